// The writable table: a table being edited in memory (its description, the cells written
// since the last flush, the row count it is to have, its share of table.lock) and the
// flush that brings the edits to disk.
//
// A flush takes the table's write lock (unless the user holds it), compares the
// synchronisation record of table.lock with what this writer last saw (rows appended
// by another process are taken in; any other change by another process is a conflict),
// re-reads table.dat and picks the cheapest safe strategy:
//
//   in place   layout and row count unchanged: the pending cells are patched into the
//              existing files, table.dat is rewritten only when the description changed;
//   growth     layout unchanged, rows only appended: the files are grown, then patched;
//   rewrite    anything else: the table is written anew by creation. Data managers whose
//              columns and rows did not change keep their files (linked under their new
//              names); only the others are rebuilt, one at a time, from the stored table,
//              the buffered cells and the column defaults.
//
// Finally the synchronisation record gets the new row count and raised counters and the
// write lock is given back unless the user holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "values/tabledat.hpp"
#include "table/lockfile.hpp"
#include "values/module_error.hpp"
#include "values/pending.hpp"
#include "values/record.hpp"
#include "result.hpp"
#include "table/table.hpp"
#include "table/create.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::journal {
class Journal;
}  // namespace tavorine::journal

namespace tavorine::table {

// The cells of consecutive rows of one column in one typed vector, as putblock takes them.
using pending::CellBlock;

enum class WriteTableErrorKind {
  RowOutOfRange,
  NoSuchColumn,
  NoDefault,
  Create,
  Storage,
  // A value the column cannot hold (wrong kind, element type or fixed shape).
  BadCell,
  // A column name that another column already has.
  DuplicateColumn,
  // Another process changed the table in a way this writer cannot build on.
  Conflict,
  // A new table that could not be made at its path (refused there, its lock file not
  // attached, its staging directory not put in place); the message as given.
  Unmade,
};

class WriteTableError : public ModuleError<WriteTableError, WriteTableErrorKind, TableCreateError> {
 public:
  static WriteTableError row_out_of_range(std::uint64_t row, std::uint64_t nrow);
  static WriteTableError no_such_column(std::string_view name);
  static WriteTableError no_default(std::string_view name);
  static WriteTableError storage(std::string_view text);
  static WriteTableError bad_cell(std::string_view column, std::string_view detail);
  static WriteTableError duplicate_column(std::string_view name);
  static WriteTableError conflict(std::string text);
  static WriteTableError unmade(std::string text);
  // A failed lock call on `dir`, as a Storage error; one a signal interrupted says so.
  static WriteTableError lock_failed(const lockfile::LockError& error, std::string_view dir);
  WriteTableError(TableCreateError inner);  // NOLINT: wrapping is implicit, as TV_TRY needs

  // A wait for the lock that a signal ended: the caller may run the handlers and ask
  // again.
  bool interrupted() const { return interrupted_; }
  // The kind and its fields: "RowOutOfRange { row: 3, nrow: 3 }", "Storage(\"...\")",
  // "Create(\"...\")".
  const std::string& debug() const { return debug_; }
  bool operator==(const WriteTableError&) const = default;

 private:
  friend ModuleError;
  WriteTableError(Kind kind, std::string message, std::string debug)
      : ModuleError(kind, std::move(message)), debug_(std::move(debug)) {}
  std::string debug_;
  bool interrupted_ = false;
};

template <class T>
using WriteResult = Result<T, WriteTableError>;

// Table values whose absolute path lies under `dir` (or beside it) made relative:
// "{dir}/X" -> "././X", "{parent of dir}/X" -> "./X"; records are walked field by field.
RecordValue relativize_subtables(RecordValue value, const std::optional<std::string>& dir);

// Takes away a table directory that a failed creation made: the files a table holds,
// then the directory itself when nothing else is left in it.
void remove_failed_table(const std::string& dir);

class WritableTable {
 public:
  // A writable table for `path` without locking; nothing is written before flush. A
  // table at the path gives its columns the cells stored under their names.
  static WritableTable create(std::string_view path, TableDesc desc);
  // A new table for `path`, with table.lock attached as the options say (the directory
  // and table.lock are made when missing, except in the mode nolock); the permanent
  // modes take the write lock now. A table at the path gives it no cell. A refusal of
  // the path or a failed attach is Unmade.
  static Result<WritableTable, WriteTableError> create_with_lock(std::string_view path, TableDesc desc,
                                                             const LockOptions& options);
  // A writable table over an opened table: its description, row count and lock file;
  // what it read of the synchronisation record is what this writer has seen.
  static WritableTable over(const Table& table);
  // A new table written at `path` from `desc`, replacing a table that stands there:
  // table.lock attached as the options say, the table flushed with no rows first (so
  // that no cell or data file of the earlier table survives), then with `nrow` rows:
  // the given cells (one list per column, none longer than nrow) and column defaults
  // for every cell not given. A directory this call made is removed again when it
  // fails.
  static Result<WritableTable, WriteTableError> create_new(std::string_view path, TableDesc desc,
                                                       const LockOptions& options, std::uint64_t nrow,
                                                       std::vector<std::vector<RecordValue>> cells = {});
  // As create_new, for a table nobody holds open afterwards, made where no table stands
  // yet (a missing or empty directory): written whole under a hidden name beside `path`
  // and renamed into place, so that a call that fails or is killed leaves no table, half
  // made or empty, at `path`; what a failing call made is removed again. A directory that
  // holds a table is replaced in place as by create_new. `created`, when given, receives
  // the synchronisation record the creation left (see take_created).
  static Status<WriteTableError> create_beside(std::string_view path, TableDesc desc, const LockOptions& options,
                                           std::uint64_t nrow, std::vector<std::vector<RecordValue>> cells = {},
                                           std::optional<TableSyncData>* created = nullptr);
  // The cells of one column of a new table from row 0: a value per row, or one block.
  using NewColumn = std::variant<std::vector<RecordValue>, pending::CellBlock>;
  // As create_new and create_beside, each column's cells given as values or as a block
  // (a block of a column's type is buffered whole, without a value per cell).
  static Result<WritableTable, WriteTableError> create_new(std::string_view path, TableDesc desc,
                                                       const LockOptions& options, std::uint64_t nrow,
                                                       std::vector<NewColumn> columns);
  static Status<WriteTableError> create_beside(std::string_view path, TableDesc desc, const LockOptions& options,
                                           std::uint64_t nrow, std::vector<NewColumn> columns,
                                           std::optional<TableSyncData>* created = nullptr);

  WritableTable(WritableTable&&) noexcept = default;
  WritableTable& operator=(WritableTable&&) noexcept = default;
  ~WritableTable();

  // ---- edits (in memory) ----

  // Stores the value, converted to the column's exact type, at the row.
  Status<WriteTableError> putcell(std::size_t column, std::uint64_t row, RecordValue value);
  // putcell, for a scalar cell of a plain scalar column already of the column's exact
  // type (a loop of one-cell puts): nothing to convert, so none of the conversion's
  // steps. Any other value or table state takes putcell itself.
  Status<WriteTableError> putcell_exact(std::size_t column, std::uint64_t row, RecordValue value);
  // putcell_exact of a scalar held as T (double, std::int32_t or std::int64_t, the
  // column's own type) at the row after the column's last pending block, appended to it
  // without making a value of it. False (nothing done) when the put takes another road.
  template <class T>
  bool putcell_next(std::size_t column, std::uint64_t row, T value);
  // Cells at start, start + 1, ...; those stored before an error stay.
  Status<WriteTableError> putcol(std::size_t column, std::uint64_t start, const std::vector<RecordValue>& values);
  // The block's cells at start, start + 1, ...: the element type must be the column's
  // own and the cell shape one the column takes. Rows past the end are refused, those
  // before them stored.
  Status<WriteTableError> putblock(std::size_t column, std::uint64_t start, pending::CellBlock block);
  // putblock for cells in the caller's memory, copied once while the call runs (see
  // PendingColumn::put_elements).
  Status<WriteTableError> putelements(std::size_t column, std::uint64_t start, pending::ElementRun run);
  // A new column, refused (and nothing changed) when its name is taken or its storage
  // could not be made (check_new_column).
  Status<WriteTableError> addcol(ColumnDesc column);
  // Whether addcol would take the column: a new name, and storage that can be made.
  Status<WriteTableError> check_new_column(const ColumnDesc& column) const;
  // Whether the next flush can write every row of the table to be, checked by the calls
  // that add rows (after they added them and put their cells): a TiledColumnStMan column
  // without a fixed shape stores one cell shape in every row, so rows that hold no cell
  // of it are written as zeros of that shape once it is known (from a stored or a put
  // cell), else of a stand-in of one element along each of the column's axes; refused
  // for a column without a number of axes, and, while `creating` (the rows are written
  // at once), whenever no cell gives the shape. The error names the column.
  Status<WriteTableError> check_rows_writable(bool creating = false) const;
  // Whether rows may be removed: refused, naming the column, while a stored manager the
  // writer cannot rebuild would have to be (see unwritable_manager).
  Status<WriteTableError> check_rows_removable() const;
  // Whether a column may be removed: refused while it is stored in such a manager.
  Status<WriteTableError> check_removable(std::size_t column) const;
  // An index out of range does nothing.
  void removecol(std::size_t column);
  Status<WriteTableError> renamecol(std::string_view old_name, std::string_view new_name);
  void putkeyword(std::string_view name, RecordValue value);
  Status<WriteTableError> removecolkeyword(std::size_t column, std::string_view name);
  // Deletes rows (current numbering; duplicates and rows at or past nrow ignored); later
  // rows move down. REQUIRES: no staged column (settle_staged).
  void drop_rows(std::vector<std::uint64_t> rows);

  // Takes the cells one call puts into a column (`cell_of` gives each element's
  // RecordValue), all or none, before any is buffered, with the checks of putcell, so
  // that no flush refuses what the call took: none into a manager this writer cannot
  // write again, and in a column stored as one hypercube each of the cube's cell shape,
  // the first setting it while none is known. The error names the column.
  template <class Cells, class CellOf>
  Status<WriteTableError> take_cells(std::size_t column, const Cells& cells, CellOf cell_of) {
    TV_CHECK(check_frozen(column));
    if (!single_cube(column)) return {};
    const auto known = column < cube_shapes_.size() ? cube_shapes_[column] : std::nullopt;
    for (const auto& c : cells) {
      if (auto taken = take_cube_cell(column, cell_of(c)); !taken) {
        cube_shapes_[column] = known;
        return taken;
      }
    }
    return {};
  }

  // Whether the stored cells of a column stored as one hypercube are stand-ins this
  // writer flushed while no cell had given the column its shape: its rows hold no cell.
  bool stand_in_cube(std::size_t column) const {
    return column < stand_in_cubes_.size() && stand_in_cubes_[column];
  }
  // What a row of the column without a pending or a stored cell reads as: what the next
  // flush writes there. In a column stored as one hypercube that is zeros of the cube's
  // cell shape (the shape its cells gave, else the stand-in), elsewhere the default.
  Result<RecordValue, tabledesc::CellTooLarge> unwritten_cell(std::size_t column) const;

  // The pending cells of a column (none for an index out of range).
  const pending::PendingColumn& pending_cells(std::size_t column) const;
  // The column that holds the cells of the stored column `name` (a column of the table
  // as last flushed or opened): a renamed column still does; a column added since does
  // not, whatever its name.
  std::optional<std::size_t> column_stored_as(std::string_view name) const;
  // Where row `row` of the table to be was when rows were last removed before a flush:
  // its row in the table as last flushed (the row itself when none were removed).
  std::uint64_t stored_row(std::uint64_t row) const { return origin_of(row); }
  bool rows_dropped() const { return !dropped_.empty(); }

  // A cell held in the caller's memory: the elements of the column's type in the byte
  // order of a little-endian table's files, its shape in NumPy order.
  struct CellView {
    std::vector<std::uint32_t> shape;
    std::span<const std::uint8_t> bytes;
  };
  // Stores `view` as the cell of `row` of an array column and flushes. Its elements go
  // to the files from the caller's memory itself where the flush patches the cell in
  // place or builds the column anew; they are copied only where a flush needs the cell
  // as a value. Nothing of the view is kept after the call.
  // REQUIRES: no pending cell of the column at `row`.
  Status<WriteTableError> flush_with(std::size_t column, std::uint64_t row, const CellView& view);
  // Stores `bytes` as every row's cell of a scalar column of fixed width (its elements in
  // a little-endian table's byte order, row after row) without buffering a copy: the data
  // file of the column's StandardStMan or IncrementalStMan is built at once under a hidden
  // temporary name in the table directory, this column's cells from the caller's memory
  // and the other columns' with the cells they have, and the next flush renames it into
  // place. A later whole column of the same manager is written over its cells in that
  // file (a StandardStMan), or built into a new one with the staged columns read back
  // (an IncrementalStMan, whose buckets depend on every column's runs). Until the
  // flush the file is a pending edit like any other: no other process sees it, the
  // writer reads a staged column back when its pending cells are read or edited
  // (settle_staged), and a writer dropped unflushed removes the file. The manager's other
  // columns are built along only where their cells cost nothing to read (none stored, or
  // a table just made, see take_created); an IncrementalStMan is built only once its
  // last column is put (the others held until then). False, and nothing done, when the
  // road does not apply: other edits pending, a type without a fixed width, bytes that
  // are not the table's rows, a column of another manager than the staged one, or a file
  // that could not be written (the caller then buffers the cells as usual).
  WriteResult<bool> stage_column(std::size_t column, std::span<const std::uint8_t> bytes);
  // The staged columns (if any) as ordinary pending cells, read back from their file,
  // which then goes. Whatever reads or edits the pending cells of such a column calls it
  // first.
  Status<WriteTableError> settle_staged();
  // A column whose cells stage_column holds in a file, if any.
  std::optional<std::size_t> staged_column() const;
  // Whether stage_column holds the column's cells in a file.
  bool is_staged(std::size_t column) const;
  // Takes the stored cells as the defaults a creation wrote, when `created` is the
  // synchronisation record that creation left and the table still has it (no process
  // wrote the table since) and nothing is pending.
  void take_created(const std::optional<TableSyncData>& created);

  // ---- locking and writing ----

  // Takes the read or write lock (nattempts: 0 waits, 1 tries once, n tries n - 1
  // seconds). Rows another process appended meanwhile are taken in; with `reload_if_changed`
  // (a writer without edits since its last flush) any change another process made is
  // taken in by reloading (see reload). With write the lock is then held for the user
  // across flushes until unlock.
  Status<WriteTableError> lock(bool write, std::uint32_t nattempts, bool reload_if_changed = false);
  // Gives the lock back (after the caller flushed what it wanted written).
  Status<WriteTableError> unlock();
  // Takes over the write lock of this table's lock file that the caller took before it
  // opened the table this writer was made over (so nothing changed in between): held for
  // the user as after lock(true, ...). REQUIRES: hold is a write hold of lock_file.
  void adopt_write_lock(lockfile::posix::LockHold hold);
  // After a lock call a signal interrupted and that is not asked again: the next one
  // starts its tries afresh.
  void drop_interrupted_lock() { hold_.drop_interruption(); }
  Status<WriteTableError> flush();
  // The last step of every flush: the synchronisation record, then the lock.
  Status<WriteTableError> finish_write_lock();

  // ---- other processes ----

  // Whether the synchronisation record differs from the one this writer last saw:
  // another process flushed the table since.
  bool changed_on_disk() const;
  // Starts again from the table as it is on disk: its description, row count and
  // record; every buffered edit is dropped. The lock held and the lock file stay.
  // REQUIRES: nothing buffered that is meant to be written.
  Status<WriteTableError> reload();
  // Reloads when another process changed the table; true when it did.
  // REQUIRES: as reload.
  WriteResult<bool> reload_if_changed();

  // ---- state (the Python layer and the other engine writers read and set these) ----

  std::string dir;
  TableDesc desc;
  std::vector<pending::PendingColumn> cells;
  std::vector<bool> touched;
  std::uint64_t nrow = 0;
  std::uint64_t rewrite_count = 0;
  std::shared_ptr<lockfile::posix::LockFile> lock_file;
  std::uint32_t interval = 5;
  std::uint32_t maxwait = 0;
  LockMode mode = LockMode::NoLock;
  bool read_locking = false;
  bool desc_changed = false;
  bool holds_write_lock = false;
  // The synchronisation record as this writer last saw it (absent: nothing seen, as for
  // a new table; the flush then checks nothing against it).
  std::optional<TableSyncData> seen;
  // `seen` stands for a table that had no record yet: its row and column counts only.
  bool seen_without_record = false;

  // The record claims more rows than the data files hold (stale or damaged): this
  // writer works with the rows the files hold, and its next flush writes the record anew.
  bool record_needs_repair() const { return claimed_.has_value(); }

 private:
  WritableTable() = default;

  // A stored data manager this writer cannot write again (an IncrementalStMan that holds
  // a String column): its files stay as they are, so the edits that would need them
  // rebuilt or grown (cells of its columns, rows added or removed, a column of it
  // removed) are refused at the call. `columns` are the stored names of its columns,
  // `unwritable` that of the column it cannot write.
  struct FrozenManager {
    std::vector<std::string> columns;
    std::string unwritable;
  };
  std::vector<FrozenManager> frozen_;
  // The row count of the stored table `frozen_` was found in.
  std::uint64_t frozen_rows_ = 0;
  // The manager of frozen_ that stores the column, if any.
  const FrozenManager* frozen_manager(std::size_t column) const;
  static std::string frozen_reason(const FrozenManager& manager);
  // Refuses a cell of a column such a manager stores.
  Status<WriteTableError> check_frozen(std::size_t column) const;

  // The cell shape (NumPy order) a TiledColumnStMan column without a fixed shape holds
  // in every row, once a stored or a put cell has told it; none for other columns.
  std::vector<std::optional<std::vector<std::uint32_t>>> cube_shapes_;
  // Per column: the stored cube of such a column holds stand-in cells only, rows this
  // writer flushed while no cell had given the column its shape. The format keeps no
  // mark of them (a table opened afresh holds cells of its cube's shape), so only the
  // writer that wrote them knows; the first cell put lays the cube out anew at its shape.
  std::vector<bool> stand_in_cubes_;
  // The rows of the table as this writer last found or left it stored.
  std::uint64_t stored_rows_ = 0;
  // Whether a pending cell of the column gives it a shape (an unwritten one does not).
  bool holds_given_cell(std::size_t column) const;
  // Whether a pending cell must take the place of a stand-in cube: the flush then lays
  // the table out anew, reading no stand-in cell as stored.
  bool replaces_stand_in() const;
  // Whether a row of the table to be holds a cell that gives the column's cube its shape:
  // a pending one, or a stored row kept (stand-ins are none).
  bool cube_given(std::size_t column) const;
  // cube_given of every column stored as one hypercube, false for the others.
  std::vector<bool> cubes_given_cells() const;
  // Whether the column is stored as one hypercube whose cell shape its cells set.
  bool single_cube(std::size_t column) const;
  // Takes `shape` as a cell of such a column: refused when the cube's cells have another
  // shape (a hypercube holds cells of one shape), else the cube's shape from now on.
  Status<WriteTableError> take_cube_shape(std::size_t column, const std::vector<std::uint32_t>& shape);
  Status<WriteTableError> take_cube_cell(std::size_t column, const RecordValue& cell);

  // One empty cell buffer and touched flag per column, each stored under its own name.
  void empty_buffers();
  // The buffers of a new table: none of its columns is stored yet, whatever a table at
  // its path holds, so that no cell of that table reaches the new one.
  void new_table_buffers();
  // Every column is stored under its own name (after a flush, or at the start).
  void names_as_stored();

  // What a flush changed, for the counters of the synchronisation record.
  struct FlushEffects {
    bool data = false;    // every data manager's files, or table.dat, written
    bool layout = false;  // the description or the data managers changed
    std::optional<std::size_t> managers;  // data managers of the table written
    // Otherwise: the places in table.dat of the data managers patched in place.
    std::vector<std::size_t> patched;
  };

  // Rows of the table as it was before the first drop_rows since the last flush that are
  // gone, ascending. Row r of the table to be is the r-th row of that numbering not in
  // this list; rows below the stored row count there are stored rows.
  std::uint64_t origin_of(std::uint64_t row) const;

  WriteResult<bool> flush_locked();
  // Compares the record with `seen`: rows appended by another process move this
  // writer's own new rows up; anything else is a conflict.
  Status<WriteTableError> rebase(const std::optional<TableSyncData>& current);
  std::optional<TableSyncData> read_record() const;
  // A record as this writer reads it: a damaged row count replaced (see claimed_).
  std::optional<TableSyncData> read_claimed(std::optional<TableSyncData> record) const;
  std::uint64_t disk_nrow(const tabledat::TableDat& stored) const;
  bool layout_matches(const tabledat::TableDat& stored) const;
  // Per column, the row from which its pending cells are on disk already, stored by the
  // growth of the files (UINT64_MAX: none); empty when nothing grew.
  using StoredFrom = std::vector<std::uint64_t>;
  Status<WriteTableError> rewrite_in_place(const tabledat::TableDat& stored, const StoredFrom& stored_from);
  Status<WriteTableError> rewrite_table_dat(const tabledat::TableDat& stored);
  Status<WriteTableError> full_rewrite();
  struct Rewrite;  // the steps of full_rewrite
  bool has_pending() const;
  // The checks putblock makes of cells put at `start` in the column, the first of them as
  // `probe`: gives the rows from start the table has (the cells past them are refused),
  // the column marked as touched.
  WriteResult<std::uint64_t> admit_cells(std::size_t column, std::uint64_t start, const pending::CellBlock& probe);
  // The cell of flush_with while its flush runs.
  struct Borrowed {
    std::size_t column = 0;
    std::uint64_t row = 0;
    const CellView* view = nullptr;
  };
  std::optional<Borrowed> borrowed_;
  // The cell of flush_with as a pending value (a copy), for the roads that take values.
  Status<WriteTableError> own_borrowed();
  // The cell of flush_with as a value of its column's type.
  RecordValue borrowed_value() const;
  // The column of stage_column while its file is built: every row's cell in the caller's
  // memory.
  struct BorrowedColumn {
    std::size_t column = 0;
    std::span<const std::uint8_t> bytes;
    std::size_t cell_bytes = 0;
  };
  std::optional<BorrowedColumn> borrowed_column_;
  bool borrows_column(std::size_t column) const { return borrowed_column_ && borrowed_column_->column == column; }
  // Rows first .. first + count - 1 of the borrowed column as values of its type.
  std::vector<RecordValue> borrowed_column_values(std::uint64_t first, std::uint64_t count) const;
  // The manager stage_column put in a file (rewrite.cpp): shared so that the writer moves
  // with it; the file goes with the last reference unless a flush took it.
  struct StagedManager;
  std::shared_ptr<StagedManager> staged_;
  std::uint64_t staged_rows() const;
  // After column `column` was removed: its staged cells go, later columns move down.
  void unstage_removed(std::size_t column);
  // The bytes of a cell of a column stage_column takes; 0 for any other.
  std::size_t staged_width(std::size_t column) const;
  // Whether a whole column may join the staged manager: one of its columns, as it was
  // described when staged, for the same rows, and no cell pending but staged ones.
  bool joins_staged(std::size_t column) const;
  // stage_column for a column of a staged StandardStMan: written over its cells there.
  WriteResult<bool> stage_beside(std::size_t column, std::span<const std::uint8_t> bytes, std::size_t width);
  // Every stored cell is its column's default, as the creation wrote it (take_created);
  // until the next flush or reload.
  bool stored_defaults_ = false;

  // The in-place strategies. Each answers true when it wrote the pending cells (and
  // emptied their buffers) or grew the files, false when the table must be rewritten
  // instead. Growth tells in `stored_from` the pending cells it stored itself.
  WriteResult<bool> flush_preserving(const tabledat::TableDat& stored, const StoredFrom& stored_from);
  WriteResult<bool> grow_in_place(const tabledat::TableDat& stored, std::uint64_t disk_rows, StoredFrom& stored_from);

  // table.lock was removed, replaced, or made after this writer attached it: the locks
  // taken on the old file protect nothing. Attaches the file that is there now (making
  // it when missing) and takes the write lock on it when the user holds it.
  Status<WriteTableError> follow_lock_file();
  // Sets what this writer has seen of a table opened as `table`.
  void see(const Table& table);
  // After a flush: the cell shape of each single-cube column as stored, so that a later
  // cell of another shape is refused at its call and not at the next flush. A cube no
  // cell gave its shape (cubes_given_) holds stand-ins, which give no shape either. Read
  // back only where the flush may have made the cube anew. `open_stored` gives the table
  // as the flush left it (null when it cannot be opened), opened on the first call.
  void see_stand_in_shapes(const std::function<const Table*()>& open_stored);
  // After a flush that gave a single-cube column without a tile shape its cells: the tile
  // shape they were stored with, as an open of the table gives it. Once no row holds a
  // cell (all removed, rows added without cells), the column then keeps the stored cell
  // shape, as it does for a writer that opened the table afresh.
  void see_stored_tiles(const std::function<const Table*()>& open_stored);
  // cubes_given_cells as the running flush found it, once it took in what other
  // processes appended.
  std::vector<bool> cubes_given_;
  // The running flush is complete on disk: its journal goes.
  void end_journal();
  // The same for a flush that writes no table.lock record, whose journal's removal is
  // what completes it: an error there fails the flush (which is then rolled back).
  Status<WriteTableError> end_journal_without_record();
  // The running flush committed: what it wrote is pending no more.
  void release_written();

  // The journal of the flush running, while it runs: finish_write_lock ends it once the
  // record is written, before the lock is given back.
  journal::Journal* journal_ = nullptr;
  // Columns whose pending cells the running flush wrote; their buffers are emptied when
  // the whole flush succeeded (a failed one is played back and keeps them).
  std::vector<std::size_t> written_columns_;
  // The running flush rewrote the table whole: once it commits, every buffer goes.
  bool buffers_dropped_ = false;
  // The running flush wrote its record: it holds whatever fails after (its buffers are
  // released then, not played back).
  bool committed_ = false;
  // The rows the table held on disk when the running flush patched it in place (0 when it
  // was rewritten whole): a cube of stored rows patched in place keeps its cell shape.
  std::uint64_t patched_from_rows_ = 0;
  lockfile::posix::LockHold hold_;
  // The row count a damaged record claims and the rows the files held instead; the
  // record's count reads as the latter until a flush writes the record again.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> claimed_;
  std::vector<std::uint64_t> dropped_;
  FlushEffects effects_;
  // Per column: its name in the table as last flushed or opened (none for a column
  // added since), so that a flush finds the stored cells of renamed columns and never
  // gives a new column the cells of a removed one of the same name.
  std::vector<std::optional<std::string>> stored_names_;
};

// Inline: a loop of one-cell puts in row order calls it once a cell.
template <class T>
bool WritableTable::putcell_next(std::size_t column, std::uint64_t row, T value) {
  constexpr auto kType = std::is_same_v<T, double>         ? record::DataType::Double
                         : std::is_same_v<T, std::int32_t> ? record::DataType::Int
                                                           : record::DataType::Int64;
  if (column >= cells.size() || column >= desc.columns.size() || row >= nrow || !frozen_.empty()) return false;
  const tabledesc::ColumnDesc& c = desc.columns[column];
  // The same conditions as putcell_exact's own road.
  if (c.is_array() || c.is_record() || c.data_type != kType || (staged_ && is_staged(column))) return false;
  if (!cells[column].append_next(row, value)) return false;
  if (column < touched.size()) touched[column] = true;
  return true;
}

}  // namespace tavorine::table
