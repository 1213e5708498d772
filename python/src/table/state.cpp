/*
 * Gives locked access to the state behind a table object, which is either a reader's own engine
 * table or a share of a writer state. The accessors take inner_mu, see which of the two is there
 * and, where they need a writer's description, rows or snapshot, take the state's mu second.
 * Results leave as copies or shared pointers, so they stay usable once the locks are gone. Engine
 * opens and reloads run inside a Detached scope that closes before a Python error is raised.
 */
#include "src/table/state.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "text.hpp"

namespace tavorine::py::table {

// Only the first "::" splits: "/data/a::SUB" gives "/data/a/SUB", and any later "::" stays in the
// subtable part.
std::string dir_of_path(std::string_view path) {
  const auto split = path.find("::");
  if (split == std::string_view::npos) return std::string(path);
  std::string parent(path.substr(0, split));
  std::string sub(path.substr(split + 2));
  if (!sub.empty() && sub.front() == '/') return sub;
  // An empty parent also gets the slash, so "::SUB" becomes "/SUB".
  if (parent.empty() || parent.back() != '/') parent.push_back('/');
  return parent + sub;
}

PyObject* path_to_py(std::string_view path) {
  // Text for Python is UTF-8; a directory whose name is not UTF-8 reads as "".
  if (!text::is_utf8(path)) return PyUnicode_FromStringAndSize("", 0);
  return PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor. The path
  // stays in the exit clean-up set until the removal has been tried.
  std::filesystem::remove_all(path_, ignored);
  forget_scratch_dir(path_);
}

void StateShare::release() {
  // A moved-from share is null, so one object's count is given back once.
  if (!state_) return;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last live object.
  if (state_->live_objects.fetch_sub(1) == 1) {
    if (state_->scratch) {
      // state_ still holds its reference during either call, so the state cannot be destroyed
      // before the Detached scope below.
      forget_scratch_state(state_);
    } else {
      forget_idle_state(state_);
    }
  }
  // The state may go with this reference: its snapshot and store give their locks back,
  // which may wait for the lock file's mutex.
  Detached detached;
  state_.reset();
}

std::shared_ptr<const EngineTable> engine_table(Native& native) {
  auto guard = lock_detached(native.inner_mu);
  if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) return ro->table;
  return nullptr;
}

std::shared_ptr<WriteState> write_state(Native& native) {
  auto guard = lock_detached(native.inner_mu);
  if (auto* w = std::get_if<WritableInner>(&native.inner)) return w->state.get();
  return nullptr;
}

std::shared_ptr<const EngineTable> source_table(Native& native) {
  auto guard = lock_detached(native.inner_mu);
  if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) return ro->table;
  const auto& state = std::get<WritableInner>(native.inner).state;
  // Taken while inner_mu is held, which also keeps the reference `state` into native.inner valid.
  auto locked = lock_detached(state->mu);
  std::optional<ReadFailure> refused;
  {
    Detached detached;
    // The failure is kept as a value because raising it needs the interpreter, which is released
    // in this block.
    refused = fresh_snapshot(*state);
  }
  if (refused) {
    raise_failure(*refused);
    return nullptr;
  }
  // The caller gets its own reference, so a snapshot replaced later does not take this table away.
  return state->snapshot;
}

namespace {

// f(current description) under the object's locks, nothing copied.
template <class F>
auto with_desc(Native& native, F&& f) {
  // The plain auto return type makes the result a value, but a view or pointer into the
  // description would still outlive the locks.
  auto guard = lock_detached(native.inner_mu);
  if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) return f(ro->table->desc());
  const auto& state = std::get<WritableInner>(native.inner).state;
  auto locked = lock_detached(state->mu);
  return f(state->store->desc);
}

}  // namespace

tabledesc::TableDesc desc(Native& native) {
  return with_desc(native, [](const tabledesc::TableDesc& d) { return d.clone(); });
}

std::uint64_t row_count(Native& native) {
  auto guard = lock_detached(native.inner_mu);
  if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) return ro->table->nrow();
  const auto& state = std::get<WritableInner>(native.inner).state;
  auto locked = lock_detached(state->mu);
  {
    // What another process changed shows; a failed reload leaves the count as it was
    // (the reads that follow report it).
    Detached detached;
    (void)follow_disk(*state);
  }
  // A table keeps its rows when its last column goes.
  return state->store->nrow;
}

std::optional<tabledesc::ColumnDesc> column_desc(Native& native, ColumnRef& column) {
  return with_desc(native, [&](const tabledesc::TableDesc& d) -> std::optional<tabledesc::ColumnDesc> {
    const auto at = column_again(d.columns, column);
    if (!at) return std::nullopt;
    // Set under the same hold as the copy, so index and description agree.
    column.index = *at;
    return d.columns[*at];
  });
}

std::optional<std::size_t> col_index(Native& native, std::string_view name) {
  // find_column needs the columns held stable, hence the lookup inside with_desc; the KeyError is
  // raised after the locks are released.
  const auto index = with_desc(native, [&](const tabledesc::TableDesc& d) { return find_column(native, d.columns, name); });
  if (!index) raise(PyExc_KeyError, fmt::format("no such column: {}", name));
  return index;
}

ReadOutcome<std::size_t> column_again(std::span<const tabledesc::ColumnDesc> columns, const ColumnRef& column) {
  // The bound is tested first because columns may have been removed. With columns A, C and a
  // reference {2, "C"}, index 2 is past the end and the search by name gives 1.
  if (column.index < columns.size() && columns[column.index].name == column.name) return column.index;
  const auto found = std::find_if(columns.begin(), columns.end(),
                                  [&](const tabledesc::ColumnDesc& c) { return c.name == column.name; });
  if (found != columns.end()) return static_cast<std::size_t>(found - columns.begin());
  return fail(ReadFailure{PyExc_KeyError, fmt::format("no such column: {}", column.name)});
}

bool found_again(std::span<const tabledesc::ColumnDesc> columns, ColumnRef& column) {
  const auto at = column_again(columns, column);
  if (!at) {
    raise(at.error().type, at.error().message);
    return false;
  }
  column.index = *at;
  return true;
}

std::unique_ptr<Native> reference_native(std::shared_ptr<const EngineTable> table) {
  auto native = std::make_unique<Native>();
  // Read before the table pointer is moved into `inner` below.
  native->path = table->dir();
  native->options = kNoLockOptions;
  native->reference = true;
  ReadOnlyInner inner;
  inner.table = std::move(table);  // no lock file: a reference table takes no lock
  native->inner = std::move(inner);
  return native;
}

std::shared_ptr<const EngineTable> open_engine_detached(const std::string& dir, bool read_only,
                                                        const LockOptions& options) {
  // The optional lets the result be built inside the Detached scope and read after it.
  std::optional<Result<EngineTable, tabledat::TableDatError>> opened;
  {
    Detached detached;
    opened.emplace(EngineTable::open_with_lock(dir, read_only, options));
  }
  // One star reaches the Result, whose failure is tested here; the second star below reaches the
  // table.
  if (!*opened) {
    raise_engine(opened->error());
    return nullptr;
  }
  return std::make_shared<const EngineTable>(std::move(**opened));
}

}  // namespace tavorine::py::table
