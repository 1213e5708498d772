// TaQL statements from Python (`tables.taql`, `table.taql`) and the scratch tables that
// hold their in-memory results: one private directory per result under the system
// temporary directory, removed with the result's last object, by `_cleanup_scratch` at
// exit, or by a later process's sweep once its owner is gone and a day has passed.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include "src/convert/convert.hpp"
#include "src/table/module.hpp"
#include "src/table/open.hpp"
#include "src/table/put.hpp"
#include "src/table/state.hpp"
#include "taql/ddl.hpp"
#include "taql/dml.hpp"
#include "taql/taql.hpp"

namespace tavorine::py::table {

namespace {

constexpr std::string_view kScratchPrefix = "tavorine-taql-";
constexpr std::int64_t kStaleSeconds = 86400;

// The scratch directories of this process that are still there. Guards `paths`; taken
// alone, never while waiting for anything else.
struct ScratchDirs {
  std::mutex mu;
  std::set<std::string> paths;
};
ScratchDirs& scratch_dirs() {
  static ScratchDirs* dirs = new ScratchDirs();  // lives for the process
  return *dirs;
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = base && *base ? base : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// This process's id, asked of the kernel once (and once more in a forked child): every
// result held in memory names its directory after it.
std::atomic<pid_t> known_pid{0};
pid_t own_pid() {
  static const int forget_in_child = ::pthread_atfork(nullptr, nullptr, [] { known_pid.store(0); });
  (void)forget_in_child;
  pid_t pid = known_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    known_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Removes a tree without following links: a link is removed as a link.
bool remove_tree(const std::string& path) {
  std::error_code error;
  return std::filesystem::remove_all(path, error) != static_cast<std::uintmax_t>(-1) && !error;
}

// Scratch directories of processes that are gone and untouched for more than a day.
// Only real directories owned by this user are removed; links are never followed.
void sweep_stale_scratch() {
  struct stat self {};
  if (::stat("/proc/self", &self) != 0) return;
  const std::string base = temp_dir();
  DIR* listing = ::opendir(base.c_str());
  if (listing == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  const auto self_pid = static_cast<std::uint64_t>(own_pid());
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kScratchPrefix)) continue;
    const std::string_view rest = name.substr(kScratchPrefix.size());
    const std::string_view digits = rest.substr(0, rest.find('-'));
    std::uint64_t pid = 0;
    bool number = !digits.empty() && digits.size() <= 10;
    for (const char c : digits) {
      number = number && c >= '0' && c <= '9';
      pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!number || pid > UINT32_MAX || pid == self_pid) continue;
    struct stat owner {};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &owner) == 0) continue;
    struct stat info {};
    const std::string path = base + "/" + std::string(name);
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (modified > now || now - modified <= std::chrono::seconds(kStaleSeconds)) continue;
    stale.push_back(path);
  }
  ::closedir(listing);
  for (const auto& path : stale) remove_tree(path);
}

void sweep_once() {
  static std::once_flag swept;
  std::call_once(swept, sweep_stale_scratch);
}

template <class Number>
void append_number(std::string& out, Number value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The name of a new private directory for one result held in memory:
// "tavorine-taql-{pid}-{ns}-{n}", n counting this process's names, so that two results
// that read the same clock value differ. Every small statement names one: it is put
// together by hand rather than formatted.
std::string scratch_name() {
  static std::atomic<std::uint64_t> count{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string name = temp_dir();
  name.reserve(name.size() + 1 + kScratchPrefix.size() + 3 * 21);
  name += '/';
  name += kScratchPrefix;
  append_number(name, own_pid());
  name += '-';
  append_number(name, ns);
  name += '-';
  append_number(name, count.fetch_add(1));
  return name;
}

void enter_scratch_dir(const std::string& path) {
  auto& dirs = scratch_dirs();
  std::lock_guard guard(dirs.mu);
  dirs.paths.insert(path);
}

bool typed_column(const taql::TaqlTable& result, std::size_t c) { return c < result.typed.size() && result.typed[c]; }

// Results of at most this many cells held as values (and no arrays) are held in memory
// until they need their directory; larger ones are written out at once rather than held
// twice. Typed columns count for nothing: each is one block of its values' bytes, as
// compact as its table's file, and getcol reads it as it is.
constexpr std::uint64_t kHeldCells = std::uint64_t{1} << 18;

bool held_in_memory(const taql::TaqlTable& result) {
  std::uint64_t cells = 0;
  for (std::size_t c = 0; c < result.columns.size(); ++c) {
    if (typed_column(result, c)) continue;
    cells += result.columns[c].size();
    for (const auto& cell : result.columns[c]) {
      if (cell.get_if<types::ArrayValue>() != nullptr) return false;
    }
  }
  return cells <= kHeldCells;
}

// A new private directory for one result: "tavorine-taql-{pid}-{ns}-XXXXXX", mode 0700,
// entered in the set of live scratch directories. Empty with RuntimeError set.
std::optional<std::string> make_scratch_dir() {
  sweep_once();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string pattern = fmt::format("{}/{}{}-{}-XXXXXX", temp_dir(), kScratchPrefix, own_pid(), ns);
  if (::mkdtemp(pattern.data()) == nullptr) {
    raise(PyExc_RuntimeError, fmt::format("cannot create a scratch directory {}: {}", pattern, std::strerror(errno)));
    return std::nullopt;
  }
  enter_scratch_dir(pattern);
  return pattern;
}

// Whether the table of a result cannot be refused: every column is typed or its cells
// are plain values of one kind, all columns have its rows, and the keywords that travel
// with it are taken by a table of its column names without rows. Such a result may wait
// for its table; the others are built at once, so that a refusal is the statement's
// error.
bool builds_surely(const taql::TaqlTable& result) {
  if (result.colnames.size() != result.columns.size()) return false;
  for (std::size_t c = 0; c < result.columns.size(); ++c) {
    if (result.column_rows(c) != result.nrow()) return false;
    if (typed_column(result, c)) continue;
    const auto& column = result.columns[c];
    for (const auto& cell : column) {
      if (cell.kind() != column.front().kind() || cell.kind() > types::ValueKind::String) return false;
    }
  }
  if (result.source_keywords.empty()) return true;
  // The keywords are all that the columns' checks above leave open: written once into
  // an empty table of the same names, they are known to be taken.
  taql::TaqlTable empty;
  empty.colnames = result.colnames;
  empty.columns.resize(result.colnames.size());
  empty.source_keywords = result.source_keywords;
  return taql::build_result_files(std::move(empty)).has_value();
}

// The result's files and the object's table over them, or the text of the RuntimeError
// that refuses them. REQUIRES: inner_mu held (or the object not yet shared).
std::optional<std::string> build_table_of(Native& native, taql::TaqlTable result, PendingScratch& pending) {
  auto files = taql::build_result_files(std::move(result));
  if (!files) return files.error().display_text();
  auto table = EngineTable::from_memory(native.path, files->dat, files->files);
  if (!table) return table.error().message();
  ReadOnlyInner inner;
  inner.table = std::make_shared<const EngineTable>(std::move(*table));
  native.inner = std::move(inner);
  pending.files = std::move(*files);
  return std::nullopt;
}

// Builds a waiting result's table. REQUIRES: inner_mu held.
bool build_held_locked(Native& native) {
  if (native.waiting) return build_waiting_locked(native);
  if (!native.pending || !native.pending->unbuilt) return true;
  if (!native.pending->refused) {
    // A refusal leaves the result without a table: every later use meets the same error.
    native.pending->refused = build_table_of(native, std::move(*native.pending->unbuilt), *native.pending);
  }
  if (native.pending->refused) {
    raise(PyExc_RuntimeError, *native.pending->refused);
    return false;
  }
  native.pending->unbuilt.reset();
  native.pending_build.store(false, std::memory_order_release);
  return true;
}

// A table object over a result held in memory, whose directory is made when needed.
PyObject* held_result(taql::TaqlTable result) {
  auto native = std::make_unique<Native>();
  native->path = scratch_name();
  native->options = kNoLockOptions;
  native->writable = true;
  native->pending = std::make_unique<PendingScratch>();
  if (builds_surely(result)) {
    native->pending->unbuilt = std::move(result);
    native->pending_build.store(true, std::memory_order_release);
  } else if (auto refused = build_table_of(*native, std::move(result), *native->pending)) {
    return raise(PyExc_RuntimeError, *refused);
  }
  native->pending_scratch.store(true, std::memory_order_release);
  return new_table_object(std::move(native));
}

// The statements prepared last, by their text, the latest first: a statement run in a
// loop is tokenized and parsed once. Only the parse is kept; the tables, their locks and
// flushes, and everything the run binds to them are taken anew on every call. Guards
// `statements`; taken alone, never while waiting for anything else.
struct PreparedStatements {
  std::mutex mu;
  std::vector<std::shared_ptr<const taql::Statement>> statements;
};
// Few entries, each of a short text: a long statement's parse is kept by nobody, and the
// list is searched by comparing texts.
constexpr std::size_t kPreparedKept = 16;
constexpr std::size_t kPreparedTextBytes = 4096;

std::shared_ptr<const taql::Statement> prepared(std::string_view text) {
  if (text.size() > kPreparedTextBytes) return std::make_shared<const taql::Statement>(taql::prepare(text));
  static PreparedStatements* kept = new PreparedStatements();  // lives for the process
  {
    auto guard = lock_detached(kept->mu);
    auto& list = kept->statements;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i]->text != text) continue;
      const auto found = list.begin() + static_cast<std::ptrdiff_t>(i);
      std::rotate(list.begin(), found, found + 1);
      return list.front();
    }
  }
  auto statement = std::make_shared<const taql::Statement>(taql::prepare(text));
  auto guard = lock_detached(kept->mu);
  auto& list = kept->statements;
  if (list.size() == kPreparedKept) list.pop_back();
  list.insert(list.begin(), statement);
  return statement;
}

// The table a SELECT picks rows of: the object bound to $N, or the table at a path,
// opened without locking for its description only; null when there is none (the
// statement then reports it).
std::shared_ptr<const EngineTable> selection_source(const taql::TableRef& ref,
                                                    const std::vector<std::shared_ptr<const EngineTable>>& held) {
  if (const auto index = ref.as_index()) return *index >= 1 && *index <= held.size() ? held[*index - 1] : nullptr;
  auto opened = EngineTable::open(*ref.as_path(), true);
  if (!opened) return nullptr;
  return std::make_shared<const EngineTable>(std::move(*opened));
}

}  // namespace

void mark_selected_copy(PyObject* result) {
  Native& native = native_of(result);
  native.selected_copy = true;
  native.writable = false;
}

void forget_scratch_dir(const std::string& path) {
  auto& dirs = scratch_dirs();
  std::lock_guard guard(dirs.mu);
  dirs.paths.erase(path);
}

bool build_held(Native& native) {
  auto inner = lock_detached(native.inner_mu);
  return build_held_locked(native);
}

namespace {

// The result a query result object waits with and the position of its column `column`;
// nothing for another object, a name given twice or one the result lacks (the table
// answers, and refuses, those). REQUIRES: inner_mu held.
std::optional<std::pair<const taql::TaqlTable&, std::size_t>> held_column_locked(Native& native,
                                                                                std::string_view column) {
  if (!native.pending || !native.pending->unbuilt || native.pending->refused) return std::nullopt;
  const taql::TaqlTable& result = *native.pending->unbuilt;
  const auto& names = result.colnames;
  const auto named = std::find(names.begin(), names.end(), column);
  if (named == names.end() || std::find(named + 1, names.end(), column) != names.end()) return std::nullopt;
  return std::pair<const taql::TaqlTable&, std::size_t>(result, static_cast<std::size_t>(named - names.begin()));
}

}  // namespace

std::optional<std::uint64_t> held_rows(Native& native) {
  auto inner = lock_detached(native.inner_mu);
  if (native.waiting) return native.waiting->count;
  if (!native.pending || !native.pending->unbuilt || native.pending->refused) return std::nullopt;
  return native.pending->unbuilt->nrow();
}

PyObject* held_cell(Native& native, std::string_view column, std::int64_t row) {
  auto inner = lock_detached(native.inner_mu);
  const auto found = held_column_locked(native, column);
  if (!found) return nullptr;
  const auto& [result, c] = *found;
  // A row the result lacks: the table answers (and refuses).
  const std::size_t rows = result.column_rows(c);
  const auto at = row_from_end(row, rows);
  if (!at || *at >= rows) return nullptr;
  // The column's type is its typed values' or the kind all its cells share: the cell is
  // the value stored.
  if (typed_column(result, c)) return convert::cell_to_py(result.typed[c]->at(*at));
  return convert::cell_to_py(result.columns[c][*at]);
}

bool with_held_column(Native& native, std::string_view column,
                      const std::function<void(const taql::TypedColumn&)>& read) {
  auto inner = lock_detached(native.inner_mu);
  const auto found = held_column_locked(native, column);
  if (!found || !typed_column(found->first, found->second)) return false;
  const auto& [result, c] = *found;
  read(*result.typed[c]);
  return true;
}

bool realise_scratch(Native& native) {
  auto inner = lock_detached(native.inner_mu);
  if (!build_held_locked(native)) return false;
  if (!native.pending) return true;
  const std::string& dir = native.path;
  sweep_once();
  // The name was never made before: anything already there is not ours.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    raise(PyExc_RuntimeError, fmt::format("cannot create a scratch directory {}: {}", dir, std::strerror(errno)));
    return false;
  }
  enter_scratch_dir(dir);
  // From here on every failure removes the directory again.
  auto scratch = std::make_unique<ScratchDir>(dir);
  if (auto lock = lockfile::posix::create_unsynced(dir); !lock) {
    raise(PyExc_RuntimeError, lock.error().message());
    return false;
  }
  if (auto written = tavorine::table::write_table_files(dir, native.pending->files); !written) {
    raise(PyExc_RuntimeError, fmt::format("cannot write the result table: {}", written.error().message()));
    return false;
  }
  OpenRequest request;
  request.name = dir;
  request.writable = true;
  request.options = kNoLockOptions;
  std::unique_ptr<Native> opened = open_or_create(request);
  if (!opened) return false;
  auto state = write_state(*opened);
  if (!state) {
    raise(PyExc_RuntimeError, "cannot open the scratch table " + dir + " for writing");
    return false;
  }
  {
    std::lock_guard locked(state->mu);
    state->scratch = std::move(scratch);
  }
  native.inner = std::move(opened->inner);
  native.pending.reset();
  native.pending_scratch.store(false, std::memory_order_release);
  return true;
}

PyObject* materialise(taql::TaqlTable result) {
  if (held_in_memory(result)) return held_result(std::move(result));
  const auto dir = make_scratch_dir();
  if (!dir) return nullptr;
  // From here on every failure removes the directory again.
  auto scratch = std::make_unique<ScratchDir>(*dir);
  // The directory is private and goes with this process: its table.lock is made here
  // without the sync that a lasting table's gets (the table writer then leaves it be).
  if (auto lock = lockfile::posix::create_unsynced(*dir); !lock) {
    return raise(PyExc_RuntimeError, lock.error().message());
  }
  if (auto written = taql::write_result_table(*dir, std::move(result)); !written) return raise_taql(written.error());
  OpenRequest request;
  request.name = *dir;
  request.writable = true;
  request.options = kNoLockOptions;
  std::unique_ptr<Native> native = open_or_create(request);
  if (!native) return nullptr;
  if (auto state = write_state(*native)) {
    std::lock_guard locked(state->mu);
    state->scratch = std::move(scratch);
  }
  return new_table_object(std::move(native));
}

PyObject* materialise_result(Native& native) {
  auto source = core_source(native);
  if (!source) return nullptr;
  auto result = taql::execute("SELECT * FROM $1", *source);
  if (!result) return raise_taql(result.error());
  if (result->created_path()) {
    return raise(PyExc_RuntimeError, "taql: expected a SELECT result, got " + taql::outcome_text(*result));
  }
  PyObject* copy = materialise(std::move(*result->table()));
  // A copy of a whole table leaves a heap as large as the table behind; small statements
  // keep theirs, which the next one reuses instead of faulting it in again.
  if (copy != nullptr) malloc_trim(0);
  return copy;
}

PyObject* m_materialise_result(PyObject* self, PyObject*) {
  return method(self, [&](Native& native) -> PyObject* { return materialise_result(native); });
}

// The table objects of a statement's list, each flushed first, so that the statement
// reads what the objects show; false, with the Python error set, when an item is no
// table object or cannot be flushed. Each object is counted as in use (`accesses`, to go
// before `objects`) while the statement runs, as a method of it would be: a close from
// another thread or a signal handler then leaves its writer state in place.
bool take_flushed_tables(PyObject* list, std::vector<Ref>& objects, std::deque<SharedAccess>& accesses) {
  if (list == nullptr || list == Py_None) return true;
  const Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    const int is_table = PyObject_IsInstance(item, table_type());
    if (is_table < 0) return false;
    if (is_table == 0) {
      raise(PyExc_ValueError, "taql: expected table objects");
      return false;
    }
    Py_INCREF(item);
    objects.emplace_back(item);
    accesses.emplace_back(reinterpret_cast<TableObject*>(item)->shared_access);
    // A statement may change or name the table: a result held in memory gets its
    // directory first, a closed object its table.
    Native& native = native_of(item);
    if (native.closed.load(std::memory_order_seq_cst) && !reopen_closed(native)) return false;
    if (!realise_scratch(native) || !flush_object(native)) return false;
  }
  return true;
}

// The writer state this process keeps of the table a changing statement edits, if any:
// one named by path may have pending edits in this process too, which are flushed.
std::string edited_dir(const taql::Statement& statement, std::span<const EngineTable* const> tables) {
  const auto& edited = statement.edited;
  if (!edited) return {};
  if (const std::string* path = edited->as_path()) return tavorine::table::absolute_dir(*path);
  if (*edited->as_index() >= 1 && *edited->as_index() <= tables.size()) return tables[*edited->as_index() - 1]->dir();
  return {};
}

std::shared_ptr<WriteState> edited_table_writer(const taql::Statement& statement,
                                                std::span<const EngineTable* const> tables) {
  const std::string dir = edited_dir(statement, tables);
  if (dir.empty()) return nullptr;
  if (statement.edited->as_path()) flush_registered_writer(dir);
  return registered_writer(dir);
}

// Edits that signal handlers made, while the statement waited, to the table it changes:
// written before it goes on, so that it changes the table with them, not under them.
// False, with the flush's error set, when they cannot be written: the statement stops.
bool flush_handlers_edits(const taql::Statement& statement, std::span<const EngineTable* const> tables) {
  const std::string dir = edited_dir(statement, tables);
  if (dir.empty()) return true;
  auto state = registered_writer(dir);
  return !state || flush_if_dirty(*state);
}

// The table a statement created (SELECT ... INTO, CREATE TABLE), opened for writing.
PyObject* open_created_table(const std::string& created) {
  OpenRequest request;
  request.name = created;
  request.writable = true;
  request.options = kNoLockOptions;
  std::unique_ptr<Native> native = open_or_create(request);
  return native ? new_table_object(std::move(native)) : nullptr;
}

// Whether a statement may go on with the objects bound to it: one that changes a table
// given as a read-only object is refused as a write to that object is, before it can
// touch the files (false, with the Python error set).
bool may_change_bound_table(const taql::Statement& statement, const std::vector<Ref>& objects) {
  const auto& target = statement.changed;
  if (!target || !target->as_index()) return true;
  const std::uint64_t n = *target->as_index();
  if (n < 1 || n > objects.size()) return true;
  Native& native = native_of(objects[n - 1].get());
  return (native.reference && !native.selected_copy) || guarded_state_locked(native);
}

// The tables a statement runs over: each object's table as it now is on disk (an object
// given twice is simply bound twice). They are shared snapshots, kept alive by `held`,
// so nothing stays locked while the statement runs.
struct BoundTables {
  std::vector<std::shared_ptr<const EngineTable>> held;
  std::vector<const EngineTable*> tables;
};

std::optional<BoundTables> bind_tables(const std::vector<Ref>& objects) {
  BoundTables bound;
  for (const Ref& object : objects) {
    auto table = source_table(native_of(object.get()));
    if (!table) return std::nullopt;
    bound.tables.push_back(table.get());
    bound.held.push_back(std::move(table));
  }
  return bound;
}

// A SELECT that only picks rows of one table answers with those rows of the table
// itself, as a query does, never with a writable copy that would take writes meant for
// the table and keep them from it. Gives that answer (null with the Python error set)
// when the statement is such a selection, else none; `picked` says how the statement
// picks its columns.
std::optional<PyObject*> answer_as_selection(const taql::Statement& statement, const BoundTables& bound,
                                             Picked& picked) {
  picked = Picked::Computed;
  const taql::Select* select = statement.select && *statement.select && statement.select_end
                                   ? &**statement.select
                                   : nullptr;
  std::shared_ptr<const EngineTable> source = select ? selection_source(select->table, bound.held) : nullptr;
  if (!source) return std::nullopt;
  picked = picked_columns(*select, source->desc().columns);
  // A table named by path is read under its read lock, so that another process's flush
  // is seen whole or not at all: its rows are copied then, not read later.
  if (picked == Picked::AllColumns && select->table.as_path()) picked = Picked::StoredColumns;
  if (picked == Picked::AllColumns) return reference_selection(std::move(source), *select, bound.tables);
  if (picked == Picked::StoredColumns && select->table.as_index()) {
    return projected_selection(std::move(source), *select, bound.tables);
  }
  return std::nullopt;
}

// Runs a statement through the engine; the paths of the tables it changed go to
// `changed`, also when it fails. A writer state of the table a changing statement edits
// that holds the write lock for its user is lent to the statement, held for it. None,
// with the Python error set, when a signal handler raised.
std::optional<taql::TaqlOutcome<taql::TaqlResult>> execute_lending_writer(const taql::Statement& statement,
                                                                         taql::TableList tables,
                                                                         std::vector<std::string>& changed) {
  std::shared_ptr<WriteState> lender;
  std::unique_lock<FutexMutex> lent;
  // Held from here to the end of the statement's run; let go while signal handlers
  // run, since a handler may use the same table.
  const auto lend = [&] {
    lender = edited_table_writer(statement, tables);
    if (!lender) return;
    lent = lock_detached(lender->mu);
    if (lender->dirty || !lender->store || !lender->store->holds_write_lock) {
      lent.unlock();
      lender.reset();
    }
  };
  lend();
  auto run = [&] {
    // A changing statement waits for the table's write lock.
    Detached detached;
    std::optional<taql::LentWriter> loan;
    if (lender) loan.emplace(*lender->store);
    return taql::execute_into(statement, tables, changed);
  };
  auto result = run();
  // A signal ended that wait before anything was written: its handlers run, and the
  // statement starts again unless one of them raised.
  while (!result && lockfile::is_interrupted_text(result.error().message())) {
    if (lent.owns_lock()) lent.unlock();
    lender.reset();
    if (!retry_after_signal() || !flush_handlers_edits(statement, tables)) return std::nullopt;
    lend();
    result = run();
  }
  return result;
}

PyObject* run_taql(std::string_view query, PyObject* list) {
  // The text is tokenized (and a SELECT or COUNT parsed) once: what the steps below
  // decide from it and what runs come from that one reading, kept for the next call of
  // the same text.
  const std::shared_ptr<const taql::Statement> prepared_statement = prepared(query);
  const taql::Statement& statement = *prepared_statement;
  std::vector<Ref> objects;
  std::deque<SharedAccess> accesses;
  if (!take_flushed_tables(list, objects, accesses) || !may_change_bound_table(statement, objects)) return nullptr;
  std::optional<BoundTables> bound = bind_tables(objects);
  if (!bound) return nullptr;
  // A table the statement names by path may have pending edits in this process.
  if (const auto& path = statement.named_path) flush_registered_writer(tavorine::table::absolute_dir(*path));
  Picked picked = Picked::Computed;
  if (auto selection = answer_as_selection(statement, *bound, picked)) return *selection;
  std::vector<std::string> changed;
  auto result = execute_lending_writer(statement, bound->tables, changed);
  if (!result) return nullptr;
  // Also after a failure: sub-commands of an ALTER before the failing one are on disk.
  for (const std::string& path : changed) follow_changed_table(tavorine::table::absolute_dir(path));
  if (!*result) return raise_taql(result->error());
  if (const std::string* created = (*result)->created_path()) return open_created_table(*created);
  PyObject* answer = materialise(std::move(*(*result)->table()));
  if (answer != nullptr && picked == Picked::StoredColumns) mark_selected_copy(answer);
  return answer;
}

PyObject* f_taql(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"taql()", {"query", "tables", "style", "_readonly"}, 1};
    PyObject* argv[4];
    std::string query, style;
    bool readonly = false;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "query", query) ||
        (argv[2] != nullptr && !arg(argv[2], "style", style)) || !arg_opt(argv[3], "_readonly", readonly)) {
      return nullptr;
    }
    PyObject* list = argv[1];
    if (list != nullptr && list != Py_None && !PyList_Check(list)) {
      return raise(PyExc_TypeError, "argument 'tables': expected a list of tables, got " + type_name(list));
    }
    return run_taql(query, list);
  });
}

PyObject* m_taql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"table.taql()", {"query"}, 1};
  PyObject* argv[1];
  std::string query;
  return boundary([&]() -> PyObject* {
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "query", query)) return nullptr;
    Ref list(PyList_New(1));
    if (!list) return nullptr;
    Py_INCREF(self);
    PyList_SET_ITEM(list.get(), 0, self);
    return run_taql(query, list.get());
  });
}

PyObject* f_cleanup_scratch(PyObject*, PyObject*) {
  return boundary([&]() -> PyObject* {
    std::set<std::string> paths;
    {
      auto& dirs = scratch_dirs();
      std::lock_guard guard(dirs.mu);
      paths.swap(dirs.paths);
    }
    long removed = 0;
    for (const auto& path : paths) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) == 0 && remove_tree(path)) ++removed;
    }
    return PyLong_FromLong(removed);
  });
}

}  // namespace tavorine::py::table
