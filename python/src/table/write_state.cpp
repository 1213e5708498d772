// Writer states: one shared state per directory for every writable object of the
// process, registered so that later opens join it; creating tables; flushing a state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "src/table/open.hpp"
#include "table/create.hpp"

namespace tavorine::py::table {

namespace {

using tavorine::table::WritableTable;

// Directory -> its writer state. Guards `states`; taken before a state's mutex and
// never while one is held.
struct WriteRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<WriteState>> states;
  // States taken out of `states` because their directory was removed or replaced while
  // objects still used them: the exit-time write reports those left with edits.
  std::vector<std::pair<std::string, std::weak_ptr<WriteState>>> displaced;

  // REQUIRES: mu held.
  void displace(const std::string& dir, const std::shared_ptr<WriteState>& state) {
    std::erase_if(displaced, [](const auto& entry) { return entry.second.expired(); });
    displaced.emplace_back(dir, state);
  }
};

WriteRegistry& registry() {
  static WriteRegistry* instance = new WriteRegistry();  // lives for the process
  return *instance;
}

// Whether the state still belongs to the directory at `dir` (not deleted and made anew).
bool pin_is_current(const WriteState& state, const std::string& dir) {
  if (state.pin < 0) return true;
  struct stat pinned {}, now {};
  if (::fstat(state.pin, &pinned) != 0 || ::stat(dir.c_str(), &now) != 0) return false;
  return pinned.st_dev == now.st_dev && pinned.st_ino == now.st_ino;
}

int open_pin(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Where the pinned directory is now, as the kernel names it; none when it was deleted or
// cannot be told.
std::optional<std::string> pinned_path(int pin) {
  char link[PATH_MAX];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", pin).c_str(), link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
  std::string path(link, static_cast<std::size_t>(n));
  if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)")) return std::nullopt;
  return path;
}

// Why a flush of the state must not write at its path: the directory opened there was
// renamed, deleted or replaced since. Writing at the path would make a new table there
// (or change another one) and report success while the table opened never gets the edits.
std::optional<std::string> moved_directory(const WriteState& state) {
  if (state.pin < 0) return std::nullopt;
  const std::string& dir = state.store->dir;
  struct stat pinned {}, now {};
  if (::fstat(state.pin, &pinned) != 0) return std::nullopt;
  const bool present = ::stat(dir.c_str(), &now) == 0;
  if (present && pinned.st_dev == now.st_dev && pinned.st_ino == now.st_ino) return std::nullopt;
  const auto where = pinned_path(state.pin);
  const std::string now_at = where ? fmt::format("is now {}", *where) : std::string("was deleted");
  if (present) {
    return fmt::format("{} is not the table directory opened there, which {}; the pending edits were not written",
                       dir, now_at);
  }
  return fmt::format("table directory {} was {} after it was opened; the pending edits were not written", dir,
                     where ? fmt::format("moved to {}", *where) : std::string("deleted"));
}

// The registered state of `dir`; a stale one is removed and none returned.
// REQUIRES: interpreter released.
std::shared_ptr<WriteState> find_write_detached(const std::string& dir) {
  auto& reg = registry();
  std::lock_guard guard(reg.mu);
  auto it = reg.states.find(dir);
  if (it == reg.states.end()) return nullptr;
  std::shared_ptr<WriteState> state = it->second;
  bool current;
  {
    std::lock_guard locked(state->mu);
    current = pin_is_current(*state, dir);
  }
  if (current) return state;
  reg.displace(dir, state);
  reg.states.erase(it);
  return nullptr;
}

std::shared_ptr<WriteState> find_write(const std::string& dir) {
  Detached detached;
  return find_write_detached(dir);
}

// Registers `state` unless a current state is registered for `dir` already; returns
// the registered one, so that two threads opening one directory share one state.
std::shared_ptr<WriteState> register_if_absent(const std::string& dir, std::shared_ptr<WriteState> state) {
  Detached detached;
  auto& reg = registry();
  std::lock_guard guard(reg.mu);
  auto [it, inserted] = reg.states.try_emplace(dir, state);
  if (!inserted) {
    bool current;
    {
      std::lock_guard locked(it->second->mu);
      current = pin_is_current(*it->second, dir);
    }
    if (current) return it->second;
    reg.displace(dir, it->second);
    it->second = state;
  }
  return state;
}

void register_replacing(const std::string& dir, std::shared_ptr<WriteState> state) {
  Detached detached;
  auto& reg = registry();
  std::lock_guard guard(reg.mu);
  auto& slot = reg.states[dir];
  if (slot && slot != state) reg.displace(dir, slot);
  slot = std::move(state);
}

bool is_permanent(LockMode mode) { return mode == LockMode::Permanent || mode == LockMode::PermanentWait; }

// A state over the table in `dir`: the table opened with the options (so that the
// store attaches table.lock as they say and starts from what it read under them), then
// the snapshot reopened without locking, so that no read lock stays with the writer.
// REQUIRES: interpreter released.
Result<std::shared_ptr<WriteState>, std::string> build_state(const std::string& dir, const LockOptions& options) {
  auto state = std::make_shared<WriteState>();
  {
    auto locked = EngineTable::open_with_lock(dir, false, options);
    if (!locked) return fail(locked.error().message());
    state->store.emplace(WritableTable::over(*locked));
  }
  // The snapshot is opened by the first read that needs it.
  state->snapshot_stale = true;
  // A record that claims rows the files do not hold is written anew by the next flush.
  state->dirty = state->store->record_needs_repair();
  state->pin = open_pin(dir);
  if (is_permanent(options.mode)) {
    const std::uint32_t attempts = options.mode == LockMode::Permanent ? 1 : 0;
    if (auto got = state->store->lock(true, attempts); !got) {
      if (got.error().interrupted()) return fail(got.error().message());
      return fail(fmt::format("Permanent lock on table {} could not be acquired", dir));
    }
  }
  return state;
}

// Whether an error text is that of a lock wait a signal ended.
bool interrupted_text(const std::string& text) { return lockfile::is_interrupted_text(text); }

// Road 1: a new table from a description.
std::unique_ptr<Native> create_road(const OpenRequest& request, const TableKey& key) {
  auto desc = tabledesc::table_desc_from_record(*request.desc);
  if (!desc) {
    raise(PyExc_RuntimeError, desc.error().message());
    return nullptr;
  }
  if (request.dminfo) {
    if (auto applied = tabledesc::apply_dminfo(*request.dminfo, desc->columns); !applied) {
      raise_dm_error(applied.error());
      return nullptr;
    }
  }
  if (auto existing = find_write(key.dir)) {
    // Creating over a table this process is still writing would lose its edits and
    // leave its objects on a table that no longer exists.
    bool busy;
    {
      auto locked = lock_detached(existing->mu);
      busy = existing->live_objects.load() > 0 || existing->dirty;
    }
    if (busy) {
      raise(PyExc_RuntimeError, fmt::format("table {} is in use", key.dir));
      return nullptr;
    }
  }
  std::shared_ptr<WriteState> state;
  std::string failure;
  {
    Detached detached;
    std::error_code ec;
    const bool made_dir = !std::filesystem::exists(key.dir, ec) && !ec;
    // A new table is built beside its path and renamed into place whole, so that a
    // creation cut short leaves nothing half made there; the writer state then opens it
    // as any writer would.
    std::optional<tavorine::table::TableSyncData> created;
    if (auto made = WritableTable::create_beside(key.dir, std::move(*desc), request.options, request.nrow,
                                                 std::vector<std::vector<tavorine::types::RecordValue>>{}, &created);
        !made) {
      failure = made.error().message();
    } else if (auto built = build_state(key.dir, request.options); !built) {
      failure = built.error();
      // A table that could not be made in full is not left half made.
      if (made_dir) tavorine::table::remove_failed_table(key.dir);
    } else {
      state = std::move(*built);
      // Its cells are the defaults the creation wrote, unless another process wrote since.
      state->store->take_created(created);
    }
  }
  if (!failure.empty()) {
    raise(PyExc_RuntimeError, failure);
    return nullptr;
  }
  register_replacing(key.dir, state);
  auto native = std::make_unique<Native>();
  native->path = key.path;
  native->options = request.options;
  native->writable = request.writable;
  native->inner = WritableInner{StateShare(std::move(state))};
  return native;
}

// Road 3: joins the directory's writer state, or makes and registers it.
std::unique_ptr<Native> open_writable_road(const OpenRequest& request, const TableKey& key) {
  std::shared_ptr<WriteState> state;
  std::string failure;
  for (;;) {
    state = find_write(key.dir);
    failure.clear();
    {
      Detached detached;
      if (state) {
        std::lock_guard locked(state->mu);
        // A clean state takes in what other processes changed behind it.
        if (auto refused = follow_disk(*state)) {
          failure = fmt::format("{}: table changed on disk and could not be reloaded", key.dir);
        } else if (is_permanent(request.options.mode)) {
          const std::uint32_t attempts = request.options.mode == LockMode::Permanent ? 1 : 0;
          if (auto got = state->store->lock(true, attempts); !got) {
            failure = got.error().interrupted()
                          ? got.error().message()
                          : fmt::format("Permanent lock on table {} could not be acquired", key.dir);
          }
        }
      } else {
        auto built = build_state(key.dir, request.options);
        if (built) {
          state = std::move(*built);
        } else {
          failure = built.error();
        }
      }
    }
    if (failure.empty()) break;
    if (!interrupted_text(failure)) {
      raise(PyExc_RuntimeError, failure);
      return nullptr;
    }
    state.reset();
    if (!retry_after_signal()) return nullptr;
  }
  state = register_if_absent(key.dir, std::move(state));
  auto native = std::make_unique<Native>();
  native->path = key.path;
  native->options = request.options;
  native->writable = true;
  native->inner = WritableInner{StateShare(std::move(state))};
  return native;
}

}  // namespace

PyObject* raise_dm_error(const tabledesc::DmInfoError& error) {
  using Kind = tabledesc::DmInfoError::Kind;
  PyObject* type = PyExc_ValueError;
  if (error.kind == Kind::NotDictWithColumns) type = PyExc_TypeError;
  if (error.kind == Kind::UnknownColumn) type = PyExc_KeyError;
  return raise(type, error.message());
}

void forget_scratch_state(const std::shared_ptr<WriteState>& state) {
  auto& reg = registry();
  auto guard = lock_detached(reg.mu);
  // An open that joined the state meanwhile keeps it registered.
  if (state->live_objects.load() > 0) return;
  auto it = reg.states.find(state->scratch->path());
  if (it != reg.states.end() && it->second == state) reg.states.erase(it);
}

void forget_idle_state(const std::shared_ptr<WriteState>& state) {
  auto& reg = registry();
  auto guard = lock_detached(reg.mu);
  // An open that joined the state meanwhile keeps it registered.
  if (state->live_objects.load() > 0) return;
  auto it = std::find_if(reg.states.begin(), reg.states.end(),
                         [&](const auto& entry) { return entry.second == state; });
  if (it == reg.states.end()) return;
  {
    // Registry before state: the allowed order.
    auto locked = lock_detached(state->mu);
    // Pending edits stay registered for a later open (or the flush at exit), unless
    // they can never be written.
    if (state->dirty && !state->conflicted) return;
  }
  reg.states.erase(it);
}

WriteState::~WriteState() {
  if (pin >= 0) ::close(pin);
}

Status<std::string> reopen_snapshot(WriteState& state) {
  auto snapshot = EngineTable::open_with_lock(state.store->dir, false, kNoLockOptions);
  if (!snapshot) {
    state.snapshot_stale = true;
    return fail(snapshot.error().message());
  }
  state.snapshot = std::make_shared<const EngineTable>(std::move(*snapshot));
  state.snapshot_stale = false;
  return {};
}

std::optional<ReadFailure> fresh_snapshot(WriteState& state) {
  if (!state.snapshot_stale) return std::nullopt;
  if (auto reopened = reopen_snapshot(state); !reopened) return ReadFailure{PyExc_RuntimeError, reopened.error()};
  return std::nullopt;
}

bool stage_column(WriteState& state, std::size_t column, std::span<const std::uint8_t> bytes) {
  // The engine refuses the road while other edits are pending (rows added or keywords
  // set are no such edit: the staged file is built for the rows and description now).
  if (!state.store || moved_directory(state)) return false;
  auto staged = state.store->stage_column(column, bytes);
  if (!staged || !*staged) return false;
  state.mark_edited();
  return true;
}

std::optional<ReadFailure> settle_staged(WriteState& state, std::size_t column) {
  if (!state.store || !state.store->is_staged(column)) return std::nullopt;
  if (auto settled = state.store->settle_staged(); !settled) {
    return ReadFailure{PyExc_RuntimeError, settled.error().message()};
  }
  return std::nullopt;
}

bool flush_if_dirty(WriteState& state) {
  for (;;) {
    std::string failure;
    bool interrupted = false;
    {
      auto locked = lock_detached(state.mu);
      if (!state.dirty) return true;
      Detached detached;
      if (auto moved = moved_directory(state)) {
        failure = std::move(*moved);
      } else if (auto flushed = state.store->flush(); !flushed) {
        failure = flushed.error().message();
        interrupted = flushed.error().interrupted();
        if (flushed.error().kind() == tavorine::table::WriteTableError::Kind::Conflict) state.conflicted = true;
      } else {
        // The edits are on disk. The old snapshot goes now (after a full rewrite it maps
        // files that are gone); the next read opens the table again.
        state.dirty = false;
        state.conflicted = false;
        state.snapshot.reset();
        state.snapshot_stale = true;
      }
    }
    if (failure.empty()) return true;
    // A signal ended the wait for the write lock: its handler runs, then the flush goes on.
    if (interrupted && retry_after_signal()) continue;
    if (!interrupted) raise(PyExc_RuntimeError, failure);
    return false;
  }
}

namespace {

// The text of the Python error set now, which is cleared.
std::string fetch_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  std::string text;
  if (value != nullptr) {
    Ref str(PyObject_Str(value));
    if (!str || !extract(str.get(), text)) text.clear();
  }
  // An error without a text (MemoryError) is named by its type.
  if (text.empty() && type != nullptr && PyType_Check(type)) text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (text.empty()) text = "unknown error";
  PyErr_Clear();
  return text;
}

}  // namespace

bool flush_writers_at_exit() {
  bool all_written = true;
  std::vector<std::pair<std::string, std::shared_ptr<WriteState>>> states;
  {
    auto& reg = registry();
    auto guard = lock_detached(reg.mu);
    for (const auto& [dir, state] : reg.states) {
      if (!state->scratch) states.emplace_back(dir, state);  // a query result has nothing to keep
    }
    for (const auto& [dir, weak] : reg.displaced) {
      auto state = weak.lock();
      const bool listed = std::any_of(states.begin(), states.end(), [&](const auto& e) { return e.second == state; });
      if (state && !state->scratch && !listed) states.emplace_back(dir, std::move(state));
    }
  }
  for (const auto& [dir, state] : states) {
    std::string failure;
    {
      auto locked = lock_detached(state->mu);
      if (!state->dirty) continue;
      // Edits meant for a directory that has since been deleted or replaced are not
      // written over whatever stands there now.
      if (!pin_is_current(*state, dir)) failure = "the table directory was removed or replaced";
    }
    // Edits written nowhere: the process must not end as if they were.
    if (!failure.empty()) all_written = false;
    if (failure.empty()) {
      // Nothing thrown here may end the process: the other tables' edits are still to
      // be written, and this one's failure to be reported.
      bool written = false;
      try {
        written = flush_if_dirty(*state);
      } catch (...) {
        raise_current_exception();
      }
      if (written) continue;
      failure = fetch_error_text();
      all_written = false;
    }
    Ref report(PyUnicode_FromString(
        fmt::format("tavorine: pending edits of table {} were not written at exit: {}\n", dir, failure).c_str()));
    PyObject* stderr_stream = PySys_GetObject("stderr");  // borrowed
    if (report && stderr_stream != nullptr && stderr_stream != Py_None) {
      Ref written(PyObject_CallMethod(stderr_stream, "write", "O", report.get()));
    }
    PyErr_Clear();
  }
  return all_written;
}

std::optional<ReadFailure> follow_disk(WriteState& state) {
  if (state.dirty || !state.store) return std::nullopt;
  auto reloaded = state.store->reload_if_changed();
  if (!reloaded) return ReadFailure{PyExc_RuntimeError, reloaded.error().message()};
  if (*reloaded) {
    state.snapshot.reset();
    state.snapshot_stale = true;
    state.conflicted = false;
    ++state.generation;
  }
  return std::nullopt;
}

bool follow_before_edit(Native& native) {
  auto inner = lock_detached(native.inner_mu);
  auto* writable = std::get_if<WritableInner>(&native.inner);
  if (writable == nullptr || native.selected_copy) return true;
  WriteState& state = *writable->state.operator->();
  auto locked = lock_detached(state.mu);
  if (state.dirty || !state.store) return true;
  std::optional<ReadFailure> refused;
  {
    Detached detached;
    refused = follow_disk(state);
  }
  if (!refused) return true;
  raise_failure(*refused);
  return false;
}

void forget_state(const std::shared_ptr<WriteState>& state) {
  auto& reg = registry();
  auto guard = lock_detached(reg.mu);
  std::erase_if(reg.states, [&](const auto& entry) { return entry.second == state; });
}

bool retry_after_signal() { return PyErr_CheckSignals() == 0; }

bool reopen_closed(Native& native) {
  OpenRequest request;
  request.name = native.path;
  request.writable = true;
  request.options = native.options;
  {
    // A close that found another call running left the state in place.
    auto guard = lock_detached(native.inner_mu);
    if (const auto* w = std::get_if<WritableInner>(&native.inner); w && w->state.get()) {
      native.closed.store(false, std::memory_order_seq_cst);
      return true;
    }
  }
  auto opened = write_roads(request, table_key(native.path));
  if (!opened) return false;
  auto guard = lock_detached(native.inner_mu);
  // Another thread may have opened it first: the later share replaces the earlier.
  native.inner = std::move(opened->inner);
  native.closed.store(false, std::memory_order_release);
  return true;
}

void release_closed(Native& native, const std::atomic<std::int64_t>& calls) {
  StateShare released;
  {
    auto guard = lock_detached(native.inner_mu);
    auto* w = std::get_if<WritableInner>(&native.inner);
    // A query result's directory goes with its last object: it stays the object's.
    if (w == nullptr || !w->state.get() || w->state->scratch) return;
    // Marked first, counted second: a call that enters after the count sees the mark and
    // opens the table again for itself.
    native.closed.store(true, std::memory_order_seq_cst);
    if (calls.load(std::memory_order_seq_cst) > 1) {
      native.closed.store(false, std::memory_order_seq_cst);
      return;
    }
    released = std::move(w->state);
  }
  // `released` goes here: the last share of a clean state takes it out of the registry,
  // and with its last reference its lock file goes.
}

bool flush_object(Native& native) {
  auto state = write_state(native);
  return !state || flush_if_dirty(*state);
}

std::shared_ptr<const EngineTable> core_source(Native& native) {
  if (!auto_tick(native)) return nullptr;
  auto inner = lock_detached(native.inner_mu);
  if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) return ro->table;
  if (!flush_if_dirty(*std::get<WritableInner>(native.inner).state)) return nullptr;
  return open_engine_detached(dir_of(native), false, kNoLockOptions);
}

std::optional<std::size_t> disk_col_index(const WriteState& state, std::size_t column) {
  const auto& edited = state.store->desc.columns;
  // Stand-ins are rows without a cell: they read as the writer's unwritten cells.
  if (column >= edited.size() || !state.snapshot || state.store->stand_in_cube(column)) return std::nullopt;
  const auto& wanted = edited[column];
  const auto& stored = state.snapshot->desc().columns;
  // The stored column this one is (a column removed and added again is not it).
  auto same = [&](const tabledesc::ColumnDesc& c) {
    return state.store->column_stored_as(c.name) == column && c.data_type == wanted.data_type;
  };
  if (column < stored.size() && same(stored[column])) return column;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (same(stored[i])) return i;
  }
  return std::nullopt;
}

std::unique_ptr<Native> write_roads(const OpenRequest& request, const TableKey& key) {
  if (request.desc) return create_road(request, key);
  return open_writable_road(request, key);
}

void flush_registered_writer(const std::string& dir) {
  auto state = find_write(dir);
  if (state && !flush_if_dirty(*state)) PyErr_Clear();
}

std::shared_ptr<WriteState> registered_writer(const std::string& dir) { return find_write(dir); }

void follow_changed_table(const std::string& dir) {
  auto state = find_write(dir);
  if (!state) return;
  bool gone = false;
  {
    Detached detached;
    std::lock_guard locked(state->mu);
    if (state->dirty || !state->store) return;
    // Also without a change in table.lock (a writer in the mode nolock attaches none).
    gone = !state->store->reload();
    state->snapshot.reset();
    state->snapshot_stale = true;
    state->conflicted = false;
    ++state->generation;
  }
  if (gone) forget_state(state);
}

}  // namespace tavorine::py::table
