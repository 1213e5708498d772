// Locking from Python: the automatic release of a reader's lock when another process
// waits, lock/unlock/haslock, the lock options, the in-use probe, flush, close and the
// context manager.
//
// A read-only object holds the table lock in two ways: its engine table keeps the lock
// its open mode took (the read lock in the modes auto and default), and `user_hold`
// keeps what `lock()` asked for. Giving the engine table's lock up means swapping the
// engine table for one opened without locking; taking it back means opening again with
// the object's options.
#include <malloc.h>

#include <fmt/format.h>

#include "src/table/module.hpp"
#include "src/table/open.hpp"
#include "src/table/state.hpp"

namespace tavorine::py::table {

namespace {

using lockfile::Held;
using lockfile::LockError;
using lockfile::posix::LockFile;

// A lock-file call that may wait for the file's mutex, made without the interpreter.
template <class Call>
auto detached_call(Call&& call) {
  Detached detached;
  return call();
}

// Replaces the object's engine table; the old one goes without the interpreter, since
// giving its lock back takes the lock file's mutex.
void swap_engine_table(ReadOnlyInner& inner, std::shared_ptr<const EngineTable> table) {
  std::shared_ptr<const EngineTable> old = std::exchange(inner.table, std::move(table));
  Detached detached;
  old.reset();
}

// Gives up the read lock the engine table took at open: a table without lock takes its
// place. True when nothing had to be done or the swap succeeded.
bool drop_engine_read_lock(Native& native, ReadOnlyInner& inner) {
  if (inner.table->held() != Held::Read) return true;
  auto unlocked = open_engine_detached(dir_of(native), true, kNoLockOptions);
  if (!unlocked) return false;
  swap_engine_table(inner, std::move(unlocked));
  return true;
}

bool raise_lock_error(const LockError& error) {
  raise(PyExc_RuntimeError, error.message());
  return false;
}

PyObject* lockoptions_dict(const LockOptions& options) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  Ref word(PyUnicode_FromStringAndSize(lockfile::lock_mode_word(options.mode).data(),
                                       static_cast<Py_ssize_t>(lockfile::lock_mode_word(options.mode).size())));
  Ref interval(PyLong_FromUnsignedLong(options.interval));
  Ref maxwait(PyLong_FromUnsignedLong(options.maxwait));
  if (!word || !interval || !maxwait || PyDict_SetItemString(dict.get(), "option", word.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "interval", interval.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "maxwait", maxwait.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The automatic step

bool auto_tick(Native& native) {
  // Only an object opened in an automatic mode ever holds an engine table that yields
  // its read lock or probes for waiting processes (any other mode opens its tables with
  // its own options or without a lock), and only such a table sets reacquire_pending:
  // the other objects have nothing to do here, and a one-cell loop pays no mutexes.
  if (lockfile::effective_mode(native.options.mode) != LockMode::Auto) return true;
  auto autolock = lock_detached(native.autolock_mu);
  if (!native.reacquire_pending) {
    // A writer of this process took the read lock away while it waited for the table:
    // taken again now, as after an automatic release.
    auto inner = lock_detached(native.inner_mu);
    const auto* ro = std::get_if<ReadOnlyInner>(&native.inner);
    if (ro != nullptr && !native.reference && ro->table->lock_yielded()) {
      native.reacquire_pending = true;
    }
  }
  if (native.reacquire_pending) {
    // Waits for the read lock in the modes auto and default. The flag stays set until
    // the lock is back, so a failed attempt is retried by the next call.
    auto table = open_engine_detached(dir_of(native), true, native.options);
    if (!table) return false;
    auto inner = lock_detached(native.inner_mu);
    if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) swap_engine_table(*ro, std::move(table));
    native.reacquire_pending = false;
    return true;
  }
  std::shared_ptr<LockFile> file;
  {
    auto inner = lock_detached(native.inner_mu);
    const auto* ro = std::get_if<ReadOnlyInner>(&native.inner);
    if (ro == nullptr || native.reference) return true;
    const EngineTable& table = *ro->table;
    if (table.mode() != LockMode::Auto || !table.read_locking() || !table.lock_file()) return true;
    // A lock taken with lock() is the user's until unlock() or close(): giving up only the
    // open's read lock would leave it held anyway, and giving it up too would let the
    // table change under reads the user meant to keep consistent.
    if (ro->user_hold.held() != Held::None) return true;
    file = table.lock_file();
  }
  auto waiting = detached_call([&] { return file->others_waiting(); });
  if (!waiting) return raise_lock_error(waiting.error());
  if (!*waiting) return true;
  // Somebody waits: read on without a lock until the next probing call.
  native.reacquire_pending = true;
  auto unlocked = open_engine_detached(dir_of(native), true, kNoLockOptions);
  if (!unlocked) return false;
  auto inner = lock_detached(native.inner_mu);
  if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) swap_engine_table(*ro, std::move(unlocked));
  return true;
}

// ---------------------------------------------------------------------------------------
// Methods

PyObject* m_iswritable(PyObject* self, PyObject*) {
  return ending_method(self, [](Native& native) -> PyObject* { return PyBool_FromLong(native.writable); });
}

PyObject* m_lockoptions(PyObject* self, PyObject*) {
  return ending_method(self, [](Native& native) -> PyObject* { return lockoptions_dict(native.options); });
}

PyObject* m_setmaxcachesize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native&) -> PyObject* {
    static constexpr Signature sig{"table.setmaxcachesize()", {"_col", "_size"}, 2};
    PyObject* argv[2];
    std::string column;
    std::int64_t size = 0;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "_col", column) ||
        !arg(argv[1], "_size", size)) {
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

namespace {

// One attempt of lock(): an error set and false, or true; `interrupted` when a signal
// ended the wait (nothing set then: the caller runs the handlers and asks again).
bool lock_once(Native& native, bool write, std::uint32_t nattempts, bool& interrupted) {
  interrupted = false;
  // The automatic step is held off for the whole call, so that it neither releases
  // the lock being taken nor reopens behind it.
  auto autolock = lock_detached(native.autolock_mu);
  auto inner = lock_detached(native.inner_mu);
  const std::string dir = dir_of(native);
  if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) {
    if (!ro->lock_file) return true;
    if (ro->lock_file->disabled()) {
      // No table.lock: a lock asked for is taken on the file made now, or refused.
      auto attached =
          detached_call([&] { return lockfile::posix::attach(dir, native.options.interval, LockMode::Auto, true); });
      if (!attached) return raise(PyExc_RuntimeError, attached.error().message_for(dir)), false;
      if ((*attached)->disabled()) {
        return raise(PyExc_RuntimeError, fmt::format("{}: no table.lock, and it cannot be made here", dir)), false;
      }
      ro->user_hold = lockfile::posix::LockHold();
      ro->lock_file = std::move(*attached);
    }
    if (!ro->user_hold.file()) ro->user_hold = lockfile::posix::LockHold(ro->lock_file);
    auto got = detached_call([&] { return ro->user_hold.acquire(write, nattempts, native.options.maxwait); });
    if (!got) {
      interrupted = got.error().interrupted();
      if (!interrupted) raise(PyExc_RuntimeError, got.error().message());
      return false;
    }
    if (!*got) {
      raise(PyExc_RuntimeError, fmt::format("Error (gave up acquiring the lock) when acquiring {}-lock on {}",
                                            write ? "write" : "read", dir));
      return false;
    }
    // Under the new lock the object reads the table as it is now, through a table
    // opened with its own options (which also leaves an automatic release behind).
    auto table = open_engine_detached(dir_of(native), true, native.options);
    if (!table) return false;
    swap_engine_table(*ro, std::move(table));
    native.reacquire_pending = false;
    return true;
  }
  WriteState& state = *std::get<WritableInner>(native.inner).state;
  auto locked = lock_detached(state.mu);
  std::string failure;
  {
    Detached detached;
    const auto seen_before = state.store->seen;
    const std::uint64_t rows_before = state.store->nrow;
    if (auto got = state.store->lock(write, nattempts, !state.dirty); !got) {
      failure = got.error().message();
      interrupted = got.error().interrupted();
    } else if (state.store->lock_file && state.store->lock_file->disabled()) {
      // No table.lock could be made: nothing is locked, and lock() does not say so.
      (void)state.store->unlock();
      failure = fmt::format("{}: no table.lock, and it cannot be made here", dir);
    } else if (state.store->seen != seen_before || state.store->nrow != rows_before) {
      // Another process changed the table: reads from now on see it as it is.
      state.snapshot.reset();
      state.snapshot_stale = true;
      if (!state.dirty) state.conflicted = false;
    }
  }
  if (interrupted) return false;
  if (!failure.empty()) return raise(PyExc_RuntimeError, failure), false;
  return true;
}

}  // namespace

PyObject* m_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.lock()", {"write", "nattempts"}, 0};
    PyObject* argv[2];
    bool write = true;
    std::uint32_t nattempts = 0;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg_opt(argv[0], "write", write) ||
        !arg_opt(argv[1], "nattempts", nattempts)) {
      return nullptr;
    }
    for (;;) {
      bool interrupted = false;
      if (lock_once(native, write, nattempts, interrupted)) Py_RETURN_NONE;
      // A signal ended the wait: its handler runs (without our locks), then the wait
      // goes on where it stopped.
      if (!interrupted) return nullptr;
      if (!retry_after_signal()) {
        // The handler raised: the wait is over, and a later lock() starts afresh.
        auto inner = lock_detached(native.inner_mu);
        if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) {
          ro->user_hold.drop_interruption();
        } else {
          WriteState& state = *std::get<WritableInner>(native.inner).state;
          auto locked = lock_detached(state.mu);
          state.store->drop_interrupted_lock();
        }
        return nullptr;
      }
    }
  });
}

PyObject* m_unlock(PyObject* self, PyObject*) {
  return method(self, [](Native& native) -> PyObject* {
    auto inner = lock_detached(native.inner_mu);
    if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) {
      if (!ro->lock_file) Py_RETURN_NONE;
      auto released = detached_call([&] { return ro->user_hold.release(); });
      if (!released) return raise(PyExc_RuntimeError, released.error().message());
      if (!drop_engine_read_lock(native, *ro)) return nullptr;
      Py_RETURN_NONE;
    }
    // Pending cells go through the same flush as flush(); then the lock the user took.
    WriteState& state = *std::get<WritableInner>(native.inner).state;
    if (!flush_if_dirty(state)) return nullptr;
    auto locked = lock_detached(state.mu);
    if (!state.store->holds_write_lock) Py_RETURN_NONE;
    auto released = detached_call([&] { return state.store->unlock(); });
    if (!released) return raise(PyExc_RuntimeError, released.error().message());
    Py_RETURN_NONE;
  });
}

PyObject* m_haslock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.haslock()", {"write"}, 0};
    PyObject* argv[1];
    bool write = true;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg_opt(argv[0], "write", write)) return nullptr;
    auto inner = lock_detached(native.inner_mu);
    if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) {
      // Without table.lock (a disabled lock file) nothing is ever locked.
      if (!ro->lock_file || ro->lock_file->disabled()) Py_RETURN_FALSE;
      // The process's state of the table lock: locks belong to the process.
      const Held held = detached_call([&] { return ro->lock_file->held(); });
      return PyBool_FromLong(held == Held::Write || (held == Held::Read && !write));
    }
    WriteState& state = *std::get<WritableInner>(native.inner).state;
    auto locked = lock_detached(state.mu);
    const auto& file = state.store->lock_file;
    return PyBool_FromLong(state.store->holds_write_lock && !(file && file->disabled()));
  });
}

PyObject* m_ismultiused(PyObject* self, PyObject*) {
  return method(self, [](Native& native) -> PyObject* {
    auto inner = lock_detached(native.inner_mu);
    std::shared_ptr<LockFile> file;
    if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) {
      file = ro->lock_file;
    } else {
      WriteState& state = *std::get<WritableInner>(native.inner).state;
      auto locked = lock_detached(state.mu);
      file = state.store->lock_file;
    }
    if (!file) Py_RETURN_FALSE;
    // Asks whether another process holds the in-use range; changes no lock.
    auto used = detached_call([&] { return file->is_multi_used(); });
    if (!used) {
      return raise(PyExc_RuntimeError, fmt::format("storage error: {}", used.error().message_for(file->dir())));
    }
    return PyBool_FromLong(*used);
  });
}


PyObject* m_flush(PyObject* self, PyObject*) {
  return ending_method(self, [](Native& native) -> PyObject* {
    if (!flush_object(native)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* m_close(PyObject* self, PyObject*) {
  return ending_method(self, [self](Native& native) -> PyObject* {
    if (!flush_object(native)) {
      // Edits another process's change made impossible to write: the state leaves the
      // registry, so that the next open starts from the table as it is.
      if (auto state = write_state(native)) {
        bool conflicted;
        {
          auto locked = lock_detached(state->mu);
          conflicted = state->conflicted;
        }
        if (conflicted) forget_state(state);
      }
      return nullptr;
    }
    release_closed(native, reinterpret_cast<TableObject*>(self)->shared_access);
    {
      auto inner = lock_detached(native.inner_mu);
      if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner); ro && ro->lock_file) {
        auto released = detached_call([&] { return ro->user_hold.release_read(); });
        if (!released) return raise(PyExc_RuntimeError, released.error().message());
        if (!drop_engine_read_lock(native, *ro)) return nullptr;
      }
    }
    malloc_trim(0);
    Py_RETURN_NONE;
  });
}

PyObject* m_enter(PyObject* self, PyObject*) {
  return ending_method(self, [&](Native&) -> PyObject* { return Py_NewRef(self); });
}

PyObject* m_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return ending_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.__exit__()", {"_ty", "_value", "_tb"}, 3};
    PyObject* argv[3];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    if (!flush_object(native)) return nullptr;
    Py_RETURN_NONE;
  });
}

}  // namespace tavorine::py::table
