// The call frame shared by every Python-visible function and method: argument matching
// with CPython's own wording for argument errors, argument conversion with the
// "argument '{}': {}" wrapping, and the boundary that turns C++ failures into Python
// exceptions. Also the small owned-reference and interpreter-release helpers the rest of
// the extension uses.
//
// A function body looks like this:
//
//   PyObject* numpy_dtype(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
//     return py::boundary([&]() -> PyObject* {
//       static constexpr py::Signature sig{"numpy_dtype()", {"value_type"}, 1};
//       PyObject* argv[1];
//       std::string name;
//       if (!py::match_args(sig, args, nargs, kw, argv) || !py::arg(argv[0], "value_type", name))
//         return nullptr;
//       ...
//     });
//   }
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavorine::py {

// ---------------------------------------------------------------------------------------
// Owned references

// An owned (strong) reference; null when empty.
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null).
  explicit Ref(PyObject* owned) noexcept : p_(owned) {}
  static Ref borrowed(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Raising

// Sets `type` with `message` (UTF-8; invalid bytes replaced) and returns null.
PyObject* raise(PyObject* type, std::string_view message);

// A new str from UTF-8 bytes, invalid sequences replaced by U+FFFD.
PyObject* str_lossy(std::string_view utf8);

// Any engine error value: raised as RuntimeError with its display text.
template <class E>
PyObject* raise_engine(const E& error) {
  return raise(PyExc_RuntimeError, error.message());
}

// ---------------------------------------------------------------------------------------
// Argument matching

// The parameter list of a callable: every parameter may be given positionally or by
// keyword; the first `required` have no default. `varargs`/`varkw` accept and ignore
// further positional or keyword arguments (a signature ending "*_args, **_kwargs").
struct Signature {
  static constexpr std::size_t kMaxParams = 12;
  const char* display;  // "table.getcol()" for a method, "numpy_dtype()" for a function
  std::array<const char*, kMaxParams> names;
  std::size_t required;
  bool varargs = false;
  bool varkw = false;

  constexpr std::size_t count() const {
    std::size_t n = 0;
    while (n < kMaxParams && names[n] != nullptr) ++n;
    return n;
  }
};

// Matches vectorcall arguments against `sig`. On success fills out[0..count) with
// borrowed references (null where a parameter with a default was not given) and returns
// true; otherwise raises CPython's TypeError for the mismatch and returns false.
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);

// ---------------------------------------------------------------------------------------
// Argument conversion
//
// extract(): false with TypeError (wrong kind) or OverflowError (out of range) set.
// arg(): extract() with the TypeError re-raised as "argument '{name}': {text}".

bool extract(PyObject* o, std::string& out);       // str (UTF-8; surrogates refused)
// The same, as a view of the UTF-8 text the str object keeps: valid while `o` lives.
bool extract(PyObject* o, std::string_view& out);
bool extract(PyObject* o, bool& out);              // bool only (also numpy.bool_)
bool extract(PyObject* o, std::int64_t& out);      // int (or __index__)
bool extract(PyObject* o, std::int32_t& out);
bool extract(PyObject* o, std::uint32_t& out);
bool extract(PyObject* o, std::uint64_t& out);
bool extract(PyObject* o, double& out);            // float, int or __float__
bool extract(PyObject* o, std::vector<std::int64_t>& out);  // sequence of ints, not str
bool extract(PyObject* o, std::vector<std::uint64_t>& out);  // sequence of ints >= 0, not str
bool extract(PyObject* o, std::vector<double>& out);         // sequence of numbers, not str
bool extract(PyObject* o, std::vector<std::string>& out);   // sequence of str, not str

// Replaces a pending TypeError by "argument '{name}': {text}" keeping its cause; any
// other pending exception is left as it is. Always returns false.
bool wrap_arg_error(const char* name);

template <class T>
bool arg(PyObject* o, const char* name, T& out) {
  return extract(o, out) || wrap_arg_error(name);
}

// An optional parameter: absent (null) or None leaves `out` as it is.
template <class T>
bool arg_opt(PyObject* o, const char* name, T& out) {
  if (o == nullptr || o == Py_None) return true;
  return arg(o, name, out);
}

// The name of an object's type, for messages.
std::string type_name(PyObject* o);

// ---------------------------------------------------------------------------------------
// The boundary

// The panic exception class (derived from BaseException), created on first use.
PyObject* panic_exception();

// Raises the pending C++ exception as a Python exception: Panic (and any other stray
// exception) as the panic exception, std::bad_alloc as MemoryError. Returns null.
PyObject* raise_current_exception() noexcept;

// Runs a body returning a new reference or null with an exception set. C++ exceptions
// never cross into CPython; a null result with no exception becomes SystemError.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
  PyObject* result;
  try {
    result = body();
  } catch (...) {
    return raise_current_exception();
  }
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return result;
}

// The same for slots returning an int status (-1 on error) or a length.
template <class Body>
auto boundary_status(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    raise_current_exception();
    return -1;
  }
}

// ---------------------------------------------------------------------------------------
// Shared access of an object (the call frame's steps 4 and 7): every method takes shared
// access; -1 would mark exclusive use, which no table method takes. The count is taken in
// the one total order of sequentially consistent operations: a close that marks the
// object closed and then finds no other call counted knows that every later call sees
// the mark.
class SharedAccess {
 public:
  explicit SharedAccess(std::atomic<std::int64_t>& counter) noexcept : counter_(counter) {
    counter_.fetch_add(1, std::memory_order_seq_cst);
  }
  ~SharedAccess() { counter_.fetch_sub(1, std::memory_order_release); }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  std::atomic<std::int64_t>& counter_;
};

// Exclusive use of an object (quantity and measures setters): a second user while one
// holds it gets RuntimeError "Already borrowed" / "Already mutably borrowed".
class BorrowFlag {
 public:
  // Shared use; false with RuntimeError "Already mutably borrowed" when held exclusively.
  bool try_shared() noexcept;
  void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }
  // Exclusive use; false with RuntimeError "Already borrowed" when any use is active.
  bool try_exclusive() noexcept;
  void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> count_{0};
};

// ---------------------------------------------------------------------------------------
// Releasing the interpreter

// Turns what the engine noted on this thread while detached (a journal of another
// table set aside) into warnings; a pending exception stays as it was.
void warn_engine_notes() noexcept;

// Detaches the thread from the interpreter for the guard's lifetime. No Python object
// may be touched while detached.
class Detached {
 public:
  Detached() noexcept : state_(PyEval_SaveThread()) {}
  ~Detached() {
    PyEval_RestoreThread(state_);
    warn_engine_notes();
  }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

// A mutex whose lock and unlock without a rival are one atomic instruction each, inline.
// A table object's mutexes are taken on every call, a one-cell put among them, where the
// C library's mutex (a call each way, through its checks of the mutex's kind) cost as
// much as the put's own work. A thread that finds it held sleeps in the kernel until the
// holder lets go, as with the C library's.
class FutexMutex {
 public:
  FutexMutex() = default;
  FutexMutex(const FutexMutex&) = delete;
  FutexMutex& operator=(const FutexMutex&) = delete;

  bool try_lock() noexcept {
    int free = kFree;
    return state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() noexcept {
    if (!try_lock()) lock_waiting();
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }

 private:
  // Marks the mutex waited for, so that its holder wakes a sleeper when it lets go, and
  // sleeps until it is free. A woken thread marks it again: others may still sleep.
  [[gnu::noinline]] void lock_waiting() noexcept {
    while (state_.exchange(kWaited, std::memory_order_acquire) != kFree) state_.wait(kWaited, std::memory_order_relaxed);
  }

  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kWaited = 2;  // held, and a thread may sleep on it
  std::atomic<int> state_{kFree};
};

// Waits for `guard`'s mutex detached from the interpreter. Out of line: lock_detached's
// first try is the one taken almost always, and stays small enough to inline.
template <class Mutex>
[[gnu::noinline]] void lock_after_detaching(std::unique_lock<Mutex>& guard) {
  Detached detached;
  guard.lock();
}

// Locks `m` without holding the interpreter while waiting: try first, else detach, wait,
// re-attach. The interpreter must be held on entry.
template <class Mutex>
std::unique_lock<Mutex> lock_detached(Mutex& m) {
  std::unique_lock<Mutex> guard(m, std::try_to_lock);
  if (!guard.owns_lock()) [[unlikely]] lock_after_detaching(guard);
  return guard;
}

// ---------------------------------------------------------------------------------------
// Module building

// Appends `name` to the module's __all__ (created as a list when missing; TypeError when
// it is not a list) unless it is there already or private (one leading underscore), then
// sets the attribute. Steals nothing: `value` is borrowed.
bool add_attr(PyObject* module, const char* name, PyObject* value);

// Creates a built-in function bound to `module` and adds it under its own name.
bool add_function(PyObject* module, PyMethodDef* def);

// Declares the module free of the global interpreter lock where the interpreter knows
// the notion.
bool declare_gil_free(PyObject* module);

// Builds the submodule "tavorine.<short_name>" with the docstring `doc`, calls
// fill(module) to add its contents, adds it to `parent` as `short_name` and enters it in
// sys.modules under its name.
template <class Fill>
bool build_submodule(PyObject* parent, const char* short_name, const char* doc, Fill&& fill);
bool finish_submodule(PyObject* parent, PyObject* module, const char* short_name);

template <class Fill>
bool build_submodule(PyObject* parent, const char* short_name, const char* doc, Fill&& fill) {
  const std::string dotted = std::string("tavorine.") + short_name;
  Ref module(PyModule_New(dotted.c_str()));
  if (!module || PyModule_SetDocString(module.get(), doc) < 0 || !declare_gil_free(module.get()) ||
      !fill(module.get())) {
    return false;
  }
  return finish_submodule(parent, module.get(), short_name);
}

}  // namespace tavorine::py
