// The native state behind a Python `table` object and the accessors every method uses:
// the current description, the row count, the directory, column lookup and the
// automatic lock step. Shared by the files of this folder; holds no Python object.
//
// Lock order inside one object: `autolock_mu`, then `inner_mu`, then (inside the engine)
// the read side of the directory's flush gate, then the lock file's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "src/convert/callframe.hpp"
#include "src/table/module.hpp"
#include "src/table/rows.hpp"
#include "table/lockfile.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "taql/taql.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::py::table {

using tavorine::lockfile::LockMode;
using tavorine::lockfile::LockOptions;
using EngineTable = tavorine::table::Table;

// A read-only or reference object: an engine table of its own.
struct ReadOnlyInner {
  std::shared_ptr<const EngineTable> table;
  // The directory's lock file as the object's options attach it (null in the mode
  // nolock and for reference tables). Kept while the engine table is swapped for an
  // unlocked one, so that `lock()`, `haslock()` and `ismultiused()` keep working.
  std::shared_ptr<lockfile::posix::LockFile> lock_file;
  // The lock `lock()` took for the user; given back by `unlock()`.
  lockfile::posix::LockHold user_hold;
};

// The directory a query result was written into, owned by the result's writer state:
// removed, tree and all, when that state goes.
class ScratchDir {
 public:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes a scratch directory out of the set that `_cleanup_scratch` removes at exit.
void forget_scratch_dir(const std::string& path);

// The writer state of one directory: every writable object of the process on it shares
// it, and the writer registry keeps it after its last object is gone, pending edits
// included, until a later open joins it or a read-only open flushes it.
struct WriteState {
  // Guards every field below. Lock order: an object's `inner_mu`, then the writer
  // registry (lookups only), then this, then the directory's lock file.
  FutexMutex mu;
  // Present in the state of a query result only, which leaves the registry with its
  // last object (other states stay registered for the next open). Set before the state
  // is shared, never changed afterwards. Declared first so that the directory goes after
  // the tables that map its files.
  std::unique_ptr<ScratchDir> scratch;
  // The table as last flushed, opened without locking; reads of stored cells use it.
  // Null while stale.
  std::shared_ptr<const EngineTable> snapshot;
  // Set by a flush (and by a reopen that failed): the next read that needs the snapshot
  // opens it again, so a writer that only appends and flushes never reads back the whole
  // of what it wrote.
  bool snapshot_stale = false;
  // The edits since the last flush, the row count and the write side of table.lock.
  std::optional<tavorine::table::WritableTable> store;
  // Set by every buffered write; cleared by a flush or a refresh.
  bool dirty = false;
  // A flush found the table changed by another process in a way the pending edits
  // cannot be written over: they stay for reading, and the state leaves the registry
  // when its objects are closed, so that the next open starts from the disk.
  bool conflicted = false;
  // Counts the edits; a refresh built while edits arrived is thrown away.
  std::uint64_t generation = 0;
  // Descriptor of the directory, whose device and inode tell a replaced directory
  // apart; -1 when it could not be opened.
  int pin = -1;
  // Objects holding the state (the registry's reference not counted).
  std::atomic<std::int64_t> live_objects{0};

  WriteState() = default;
  WriteState(const WriteState&) = delete;
  WriteState& operator=(const WriteState&) = delete;
  ~WriteState();

  // What a buffered write calls after changing `store`. REQUIRES: `mu` held.
  void mark_edited() {
    dirty = true;
    ++generation;
  }
};

// An object's share of a writer state; counts the state's live objects.
class StateShare {
 public:
  StateShare() = default;
  explicit StateShare(std::shared_ptr<WriteState> state) : state_(std::move(state)) {
    if (state_) state_->live_objects.fetch_add(1);
  }
  StateShare(StateShare&& other) noexcept : state_(std::move(other.state_)) {}
  StateShare& operator=(StateShare&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StateShare() { release(); }
  WriteState& operator*() const { return *state_; }
  WriteState* operator->() const { return state_.get(); }
  const std::shared_ptr<WriteState>& get() const { return state_; }

 private:
  // The last object of a scratch state takes it out of the registry, so that the state,
  // and with it the scratch directory, goes with the last reference. REQUIRES: the
  // interpreter held.
  void release();
  std::shared_ptr<WriteState> state_;
};

// A writable object (or one made by creating a table read-only): the directory's
// shared writer state.
struct WritableInner {
  StateShare state;
};

using Inner = std::variant<ReadOnlyInner, WritableInner>;

// A query result not yet written to its scratch directory: the files of its table, held
// in memory, which the object reads through a table over them until something needs the
// directory (a write, its name, a lock, a copy, any method but the plain reads).
// A small result of plain values may wait even for its table: built at the first use of
// the object, so that a result nobody reads (a count dropped at once) never pays for it.
struct PendingScratch {
  tavorine::table::TableFiles files;
  // The result while its table is not built; then `files` and the object's table are.
  std::optional<taql::TaqlTable> unbuilt;
  // The error of a build that failed, raised again at every later use.
  std::optional<std::string> refused;
};

// A selection whose rows are known, as bits, but whose reference table over `source`
// is not made yet: a count asked of it needs no list of the rows.
struct WaitingRows {
  std::shared_ptr<const EngineTable> source;
  // Row r of the source is picked when bit r % 64 of bits[r / 64] is set; `count` rows are.
  std::vector<std::uint64_t> bits;
  std::uint64_t count = 0;
};

struct Native {
  // The table's path as the object names it: the absolute directory, or the absolute
  // parent, "::" and the subtable name. Bytes: a directory need not be valid UTF-8.
  std::string path;

  // Guards `reacquire_pending`; first in the object's lock order.
  std::mutex autolock_mu;
  // The automatic step gave the read lock up; the next probing call takes it again.
  bool reacquire_pending = false;

  // Guards `inner`; after `autolock_mu`.
  FutexMutex inner_mu;
  Inner inner;

  LockOptions options;  // as given at open; never changed
  bool writable = false;
  bool reference = false;
  // A query result that copies the selected rows of stored columns of a table: it holds
  // a table of its own but takes no writes, which would never reach the source. Set
  // before the object is shared, never changed afterwards.
  bool selected_copy = false;

  // Set while the object is a query result held in memory (guarded by `inner_mu`);
  // `pending_scratch` tells so without the mutex.
  std::unique_ptr<PendingScratch> pending;
  std::atomic<bool> pending_scratch{false};
  // A reference result whose table waits for its first use but a count (guarded by
  // `inner_mu`); `pending_build` is set while it waits.
  std::unique_ptr<WaitingRows> waiting;
  // Set while `pending` (or `waiting`) holds a result whose table is not built yet.
  std::atomic<bool> pending_build{false};

  // A writable object after close(): it holds no share of its writer state (so nothing
  // of its path: no writer state, lock or registry entry stays for it), and its next
  // method opens the table again as the factory would.
  std::atomic<bool> closed{false};

  // The column the last lookup by name found: the next lookup starts just after it, so
  // that a loop over the columns in order finds each at once (col_index).
  std::atomic<std::size_t> column_hint{0};
};

// ---------------------------------------------------------------------------------------
// Accessors (Python errors are raised and null / nullopt returned)

// The directory of an object's path: the part after the first "::" joined on as a
// component (an absolute one replaces the parent).
std::string dir_of_path(std::string_view path);
inline std::string dir_of(const Native& native) { return dir_of_path(native.path); }
// Python text of a path: the UTF-8 text, or "" for bytes that are not UTF-8.
PyObject* path_to_py(std::string_view path);

// A copy of the current description.
tabledesc::TableDesc desc(Native& native);

// A column a call named, at the index its name had when the call looked it up. A call
// that reads or stores under a later hold of a lock finds it again there: another thread,
// or Python code that the call ran, may have added, removed or renamed columns in
// between, and the index may now name another column.
struct ColumnRef {
  std::size_t index = 0;
  std::string_view name;
};
// A copy of one column of the current description, found again by name (`column.index`
// set to where it is now); nothing when it is gone.
std::optional<tabledesc::ColumnDesc> column_desc(Native& native, ColumnRef& column);
// The current row count.
std::uint64_t row_count(Native& native);
// The index of the column of that name; KeyError "no such column: {}" otherwise. (Names
// are unique in every description made here; of a stored description that repeats one,
// any of its columns may be named.)
std::optional<std::size_t> col_index(Native& native, std::string_view name);
// The index of the column of that name among `columns`, searched from the column the
// object's last lookup found (which the one found becomes); nothing when none has it.
// REQUIRES: `columns` held stable by the object's or its state's mutex.
// Inline: a loop of one-cell calls looks a column up each call, and a call would return
// the answer through memory.
inline std::optional<std::size_t> find_column(Native& native, std::span<const tabledesc::ColumnDesc> columns,
                                              std::string_view name) {
  // Column names are unique, so the search may start anywhere: at the column the previous
  // lookup found, so that a loop over one column finds it at once and a loop over the
  // columns in order at the second look. Looked up in place: a copy of a description of
  // thousands of columns per call made a loop over the columns quadratic.
  const std::size_t n = columns.size();
  std::size_t i = native.column_hint.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < n; ++k, ++i) {
    if (i >= n) i = k == 0 ? 0 : i - n;  // a hint past a description that lost columns starts at 0
    if (columns[i].name == name) {
      native.column_hint.store(i, std::memory_order_relaxed);
      return i;
    }
  }
  return std::nullopt;
}
// The object's read-only engine table, when it has one.
std::shared_ptr<const EngineTable> engine_table(Native& native);

// Takes a scratch state out of the writer registry when no object holds it (any more).
// REQUIRES: the interpreter held, `state.scratch`.
void forget_scratch_state(const std::shared_ptr<WriteState>& state);
// Takes an ordinary state out of the registry when no object holds it and it has no
// pending edits that could still be written: the state goes, and with it its directory
// descriptor and its share of table.lock. REQUIRES: the interpreter held.
void forget_idle_state(const std::shared_ptr<WriteState>& state);

// The writer state of a writable object; null for a reader.
std::shared_ptr<WriteState> write_state(Native& native);

// The engine table a read of stored data uses: a reader's own table, a writer's
// snapshot (opened again when stale). Null with RuntimeError set when it cannot be opened.
std::shared_ptr<const EngineTable> source_table(Native& native);

// The engine table a query or a materialisation runs on, after the automatic step: a
// reader's own table (a reference object's reference table), or for a writer a table
// opened anew without locking after its pending edits were flushed. Null with the
// error set.
std::shared_ptr<const EngineTable> core_source(Native& native);

// Writes the pending edits of the object's writer state (nothing for a reader). False
// with RuntimeError set when the flush failed.
bool flush_object(Native& native);
// The same for one writer state: the store's flush (with the interpreter released); the
// snapshot is then stale.
bool flush_if_dirty(WriteState& state);
// At interpreter exit: flushes every registered writer state that holds pending edits,
// reporting each one that cannot be written on standard error, naming the table; false
// when the flush of one failed (edits for a directory removed or replaced since are
// reported, but were given up with their table).
bool flush_writers_at_exit();
// Opens the snapshot of a writer state again. REQUIRES: `state.mu` held, interpreter
// released.
Status<std::string> reopen_snapshot(WriteState& state);
// Takes the state out of the writer registry when it is registered there.
// REQUIRES: the interpreter held, `state.mu` not held.
void forget_state(const std::shared_ptr<WriteState>& state);
// After a wait for a lock that a signal ended: runs the signal handlers. True when they
// returned normally and the call is to be made again, false with their exception set.
// REQUIRES: the interpreter held, none of the object's or state's mutexes held.
bool retry_after_signal();
// The position of a column of the store's description in the snapshot's description
// (same name and data type), if the column is stored. REQUIRES: `state.mu` held.
std::optional<std::size_t> disk_col_index(const WriteState& state, std::size_t column);

// The error of a data-manager info dict: TypeError, KeyError or ValueError by its kind.
PyObject* raise_dm_error(const tabledesc::DmInfoError& error);

// The automatic lock step run first by the probing reads. False with RuntimeError set.
bool auto_tick(Native& native);

// ---------------------------------------------------------------------------------------
// Reads (read.cpp). The readers run with the interpreter released: they report a
// failure as a value, raised by the caller once attached again.

struct ReadFailure {
  PyObject* type;  // a built-in exception class
  std::string message;
};
template <class T>
using ReadOutcome = Result<T, ReadFailure>;

// The column's index among `columns` now, or the KeyError "no such column: {}" when it
// is gone. REQUIRES: `columns` held stable by the lock the caller reads or stores under.
ReadOutcome<std::size_t> column_again(std::span<const tabledesc::ColumnDesc> columns, const ColumnRef& column);
// The same with `column.index` set to where the column is now; false with the KeyError
// raised when it is gone. REQUIRES: the interpreter held.
bool found_again(std::span<const tabledesc::ColumnDesc> columns, ColumnRef& column);
PyObject* raise_failure(const ReadFailure& failure);

// Stages every row's cell of a scalar column from `bytes` (the column's elements in this
// machine's byte order) in a file that the next flush puts in place, when the engine takes
// the road (WritableTable::stage_column): true when staged, and the state then holds an
// edit. False leaves everything as it was: the caller buffers the cells as usual.
// REQUIRES: `state.mu` held, interpreter released.
bool stage_column(WriteState& state, std::size_t column, std::span<const std::uint8_t> bytes);
// Before the pending cells of `column` are read or edited: a staged column's cells read
// back into the buffer. REQUIRES: `state.mu` held.
std::optional<ReadFailure> settle_staged(WriteState& state, std::size_t column);

// Opens the snapshot of a writer state again when it is stale (after a flush, or a reopen
// that failed), before it is read. REQUIRES: `state.mu` held, interpreter released.
std::optional<ReadFailure> fresh_snapshot(WriteState& state);
// A state without edits takes in what another process changed: the store reloads and
// the snapshot is opened again by the next read that needs it. A state with edits is
// left alone (its flush tells). REQUIRES: `state.mu` held, interpreter released.
std::optional<ReadFailure> follow_disk(WriteState& state);
// Before an edit of a writable object whose state has no edits: the state takes in what
// other processes wrote, as a read does, so that the edit is made against the table as
// it now is. Without it, rows another process removed meanwhile would make the next
// flush refuse this edit and every one after it. False with the error raised when the
// table could not be read again; true for any other object (its edit refuses itself).
// REQUIRES: the interpreter held.
bool follow_before_edit(Native& native);

// Every cell of each of the columns, the pending cells of a writable object laid over the
// stored ones, all of them under one hold of a writer's state (or from one engine table
// of a reader): one view of the table, its rows counted in it. REQUIRES: interpreter
// released.
ReadOutcome<std::vector<std::vector<types::RecordValue>>> read_whole_columns(Native& native,
                                                                             std::span<const ColumnRef> columns);
// The cells of the rows (first, count, step) of column `column`, worked out from the row
// count of the state the read uses, under the same hold of it; the range is checked
// before anything is read. REQUIRES: interpreter released.
using RangeOfRows = std::function<RowSteps(std::uint64_t rows)>;
ReadOutcome<std::vector<types::RecordValue>> read_col_as(Native& native, const ColumnRef& column,
                                                         const RangeOfRows& range_of);
// The same read handed to `take` a chunk of up to `chunk` rows at a time (one empty chunk
// for no rows), so that the caller keeps only what it makes of each. A writer's chunks are
// all read under one hold of its state, a reader's from one engine table: together they
// are one view of the table, before or after any other thread's edit. The range is
// checked whole before the first chunk; the first failure, of the read or of `take`, ends
// the read. `take` runs under that hold: it must not call into the object. REQUIRES:
// interpreter released.
using CellChunkTaker = std::function<std::optional<ReadFailure>(std::vector<types::RecordValue> cells)>;
std::optional<ReadFailure> read_col_chunks(Native& native, const ColumnRef& column, const RangeOfRows& range_of,
                                           std::uint64_t chunk, const CellChunkTaker& take);
// A reader's stepped rows as rows of a table of their own: for step 1 the table and the
// rows as they are; otherwise a reference table over rows first, first + step, ..., read
// from its row 0. The ValueError "row range {}..{} is outside the table ({} rows)" when
// the last row lies past the table.
struct ReaderRows {
  std::shared_ptr<const EngineTable> table;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};
ReadOutcome<ReaderRows> reader_rows(std::shared_ptr<const EngineTable> table, const RowSteps& rows);
// A column read of one engine table (a reader's), range checked first.
ReadOutcome<std::vector<types::RecordValue>> read_table_col(const EngineTable& table, const ColumnRef& column,
                                                            std::uint64_t first, std::uint64_t count);
// One cell; ValueError "row {} is out of range (table has {} rows)" past the end.
// REQUIRES: interpreter released.
ReadOutcome<types::RecordValue> read_cell(Native& native, const ColumnRef& column, std::uint64_t row);
// Cells of rows first .. first + count - 1 as read_cell reads each, all under one hold of
// a writer's state (or from one engine table of a reader); the ValueError of read_cell at
// the first row past the end. REQUIRES: interpreter released.
ReadOutcome<std::vector<types::RecordValue>> read_cells(Native& native, const ColumnRef& column, std::uint64_t first,
                                                        std::uint64_t count);
// Every cell of one row in column order, beside the columns' names, as read_cell reads
// each. REQUIRES: interpreter released.
struct NamedRow {
  std::vector<std::string> names;
  std::vector<types::RecordValue> cells;
};
ReadOutcome<NamedRow> read_row(Native& native, std::uint64_t row);
// The row that `number` names (negative from the end) as a dict {column name: value},
// read as one read_row; IndexError "row {} is out of range (table has {} rows)" outside
// the table. What indexing with an integer gives. REQUIRES: the interpreter held.
PyObject* row_dict(Native& native, std::int64_t number);

// One cell as the writer state sees it (pending, stored or default); the ValueError of
// read_cell past the store's rows. REQUIRES: `state.mu` held, interpreter released.
ReadOutcome<types::RecordValue> writer_cell(WriteState& state, std::size_t column, std::uint64_t row);

// The ValueError of a column read whose array cells differ in shape (they do not form
// one array; getvarcol reads them): the first row, cell i being row first + i * step,
// whose cell has another shape than the first array cell.
std::optional<ReadFailure> mixed_shapes(std::string_view column, std::span<const types::RecordValue> cells,
                                        std::uint64_t first, std::uint64_t step = 1);
// Elements per cell of a column read: the product of the extents of the first array
// cell, at least 1; nothing when the product overflows.
std::optional<std::uint64_t> cell_element_count(std::span<const types::RecordValue> cells);
// Fills the caller's buffer with cells of a column read through the merged road, once
// the buffer is known to take them (convert::check_buffer_for_column: the buffer has the
// shape getcol would give the cells). None, or null with the error set.
PyObject* fill_column_buffer(Native& native, const ColumnRef& column, PyObject* buf,
                             std::span<const types::RecordValue> cells, std::string_view method);
// Before a reader's raw fill of `nrows` rows: the ValueError of convert::check_buffer_shape
// when the buffer lacks the shape [nrows] followed by the column's fixed cell shape.
// True when it has it or the raw fill cannot serve the column (the merged road checks).
bool check_raw_buffer_shape(const EngineTable& table, std::size_t column, std::uint64_t nrows, PyObject* buf,
                            std::string_view method);
// Runs `fill` on the buffer, or, for a Fortran-ordered buffer, on a C-ordered array of
// its shape and dtype that NumPy then copies in: the fills write cells in memory order,
// which in Fortran order would put values on the wrong axes.
PyObject* fill_in_c_order(PyObject* buf, const std::function<PyObject*(PyObject*)>& fill);
// ValueError "getcolnp: read-only buffer" for a NumPy array that cannot be written, so
// that nothing is read for a fill that must fail.
bool check_buffer_writable(PyObject* buf);

// ---------------------------------------------------------------------------------------
// Description dicts (metadata.cpp)

PyObject* self_coldesc(const tabledesc::ColumnDesc& column);
PyObject* desc_to_pydict(const tabledesc::TableDesc& desc, std::optional<std::string_view> dir);

// ---------------------------------------------------------------------------------------
// Objects

inline Native& native_of(PyObject* self) { return *reinterpret_cast<TableObject*>(self)->native; }
// A new Python object owning `native`.
PyObject* new_table_object(std::unique_ptr<Native> native);

// The native state of a reference object over `table`, an engine reference table (rows
// of a source): read-only, never locked or released (lock options of the mode nolock),
// named by the source's directory. REQUIRES: `table->view()`.
std::unique_ptr<Native> reference_native(std::shared_ptr<const EngineTable> table);

// Opens `dir` read-only with the options, with the interpreter released; the engine
// error is raised as RuntimeError.
std::shared_ptr<const EngineTable> open_engine_detached(const std::string& dir, bool read_only,
                                                        const LockOptions& options);

// The options of a snapshot or an unlocked reader: no lock file, nothing locked.
inline constexpr LockOptions kNoLockOptions{5, 0, LockMode::NoLock};

// ---------------------------------------------------------------------------------------
// Queries (query.cpp, taql.cpp)

// RuntimeError with the TaQL error's display text; returns null.
PyObject* raise_taql(const taql::TaqlError& error);
// An in-memory TaQL result written into a new scratch directory and opened as a
// writable object whose directory goes with its last object. Null with the error set.
PyObject* materialise(taql::TaqlTable result);
// A scratch table holding the object's rows in its order ("SELECT * FROM $1" materialised).
PyObject* materialise_result(Native& native);
// What a SELECT keeps of its one table when it only picks, orders and cuts its rows:
// every stored column in order (or *), some of them by name (another order, a subset,
// aliases), or anything else (computed values, UNIQUE, GROUPBY, HAVING, INTO).
enum class Picked : std::uint8_t { Computed, AllColumns, StoredColumns };
Picked picked_columns(const taql::Select& select, std::span<const tabledesc::ColumnDesc> columns);
// The reference object over the rows of `source` that `select` picks, in its order;
// the tables bound to $1, $2, ... for its expressions. Null with the error set.
PyObject* reference_selection(std::shared_ptr<const EngineTable> source, const taql::Select& select,
                              taql::TableList tables);
// Makes a query result that copies rows of a table read-only: writes to it would
// never reach that table.
void mark_selected_copy(PyObject* result);
// A read-only reference object over the rows a SELECT of stored columns of `source`
// picks, keeping those columns under the list's names (a projection), read from the
// source as a query's rows are; nothing when the list names a column twice (the caller
// copies the rows then); null with the error set when the selection fails.
std::optional<PyObject*> projected_selection(std::shared_ptr<const EngineTable> source, const taql::Select& select,
                                             taql::TableList tables);
// Runs a statement with the object as $1: a reference object for a plain selection of
// $1, a scratch result otherwise.
// `user_columns`: the statement was made from the caller's columns (query, select, sort),
// so a column the table lacks is reported as "no such column: {}".
PyObject* select_run(Native& native, std::string_view sql, bool user_columns = false);

// ---------------------------------------------------------------------------------------
// Method bodies

// Writes a query result held in memory into its scratch directory and makes the object
// its writable handle there, as every scratch result is; nothing to do for another
// object. False with a Python error set.
bool realise_scratch(Native& native);
// Builds the table of a query result held in memory that waits for it; nothing to do for
// another object. False with a Python error set.
bool build_held(Native& native);
// A cell of a query result that waits for its table, as getcell gives it, without
// building the table; null and no error when the table must answer instead.
PyObject* held_cell(Native& native, std::string_view column, std::int64_t row);
// Runs `read` with the values of the column `column` of a query result that waits for
// its table, when the result holds them typed, under the object's mutex (`read` may
// release the interpreter, not the mutex); false, nothing run, when the table must
// answer instead (the column is not held typed, or the name is not one column's).
bool with_held_column(Native& native, std::string_view column,
                      const std::function<void(const taql::TypedColumn&)>& read);
// The row count of a query result that waits for its table; nothing for any other object.
std::optional<std::uint64_t> held_rows(Native& native);
// Makes the reference table of a selection that waits for it (`waiting`). False with a
// Python error set. REQUIRES: inner_mu held.
bool build_waiting_locked(Native& native);

// Opens the table of a closed object again (its writer state joined or made, as the
// factory does); nothing to do for another object. False with a Python error set.
bool reopen_closed(Native& native);
// Gives up the writer state of a writable object that close() flushed: the object is
// closed until its next method. Nothing for other objects and query results, and nothing
// while another call of the object runs (`calls`, the object's shared-access count, counts
// more than the close): that call, on another thread or one that ran Python code which
// closed the object, goes on with the state it started with, and the object stays open.
void release_closed(Native& native, const std::atomic<std::int64_t>& calls);

// Runs `body(native)` inside the object's shared access, at the boundary. A query result
// held in memory gets its scratch directory first, a closed object its table.
template <class Body>
PyObject* method(PyObject* self, Body&& body) {
  return py::boundary([&]() -> PyObject* {
    SharedAccess access(reinterpret_cast<TableObject*>(self)->shared_access);
    Native& native = native_of(self);
    if (native.closed.load(std::memory_order_seq_cst) && !reopen_closed(native)) return nullptr;
    if (native.pending_build.load(std::memory_order_acquire) && !build_held(native)) return nullptr;
    if (native.pending_scratch.load(std::memory_order_acquire) && !realise_scratch(native)) return nullptr;
    return body(native);
  });
}

// The same for a call that edits the table: a writer state without edits first takes in
// what other processes wrote (follow_before_edit), before the call resolves its columns
// and rows.
template <class Body>
PyObject* edit_method(PyObject* self, Body&& body) {
  return method(self, [&](Native& native) -> PyObject* {
    if (!follow_before_edit(native)) return nullptr;
    return body(native);
  });
}

// The same for reads that a query result held in memory answers as it is, and for the
// calls that have nothing to write for one (flush, close, a with block): none of them
// makes its directory, which would write the whole result out. With `kBuild` false the
// body itself builds the table of a result that waits for it when it must.
template <bool kBuild = true, class Body>
PyObject* read_method(PyObject* self, Body&& body) {
  return py::boundary([&]() -> PyObject* {
    SharedAccess access(reinterpret_cast<TableObject*>(self)->shared_access);
    Native& native = native_of(self);
    if (native.closed.load(std::memory_order_seq_cst) && !reopen_closed(native)) return nullptr;
    if (kBuild && native.pending_build.load(std::memory_order_acquire) && !build_held(native)) return nullptr;
    return body(native);
  });
}

// The calls that end a use of the object (flush, close, a with block) and those that
// need nothing of its table (its name, options, writability): a closed object is not
// opened again for them.
template <class Body>
PyObject* ending_method(PyObject* self, Body&& body) {
  return py::boundary([&]() -> PyObject* {
    SharedAccess access(reinterpret_cast<TableObject*>(self)->shared_access);
    return body(native_of(self));
  });
}

}  // namespace tavorine::py::table
