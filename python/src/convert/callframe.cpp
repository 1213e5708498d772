/*
 * Carries a Python call into C++ and its failures back out. match_args lays the arguments out in
 * signature order as borrowed references, the extract overloads turn them into C++ values, and
 * wrap_arg_error puts the parameter's name into a type error. Failure travels as a false or null
 * return with the Python error indicator set, so a caller should return at once. C++ exceptions
 * are turned into Python ones by raise_current_exception. The rest guards objects against
 * conflicting use and fills modules while the extension loads. The calling thread must be attached
 * to the interpreter.
 */
#include "src/convert/callframe.hpp"

#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "panic.hpp"
#include "table/journal.hpp"

namespace tavorine::py {

PyObject* str_lossy(std::string_view utf8) {
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

// Returns null so that a caller can write `return raise(...)`. When the text cannot be built, the
// error from building it stays set in place of `type`.
PyObject* raise(PyObject* type, std::string_view message) {
  Ref text(str_lossy(message));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

// Used while an error message is being put together, so its own failures are cleared and shown as
// "?" and do not get in the way of the error about to be raised.
std::string type_name(PyObject* o) {
  Ref name(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------------------------------
// Argument matching

namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string parameter_list(const std::vector<const char*>& names) {
  std::string out;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) {
      if (n > 2) out += ',';
      out += (i == n - 1) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

}  // namespace

// `out` must have room for sig.count() entries, and its references last only as long as the
// caller's arguments. After a false return its contents may be incomplete and are not to be used.
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  const std::size_t count = sig.count();
  const auto given = static_cast<std::size_t>(nargs);
  // Every parameter given in order, none by keyword: the form of a call in a loop.
  if (kwnames == nullptr && given == count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = args[i];
    return true;
  }
  // Null means not given. The duplicate and missing checks below and arg_opt depend on it, so the
  // slots are cleared before any is filled.
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;

  if (given > count && !sig.varargs) {
    const char* verb = given == 1 ? "was" : "were";
    if (sig.required == count) {
      raise(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given",
                                         sig.display, count, given, verb));
    } else {
      raise(PyExc_TypeError,
            fmt::format("{} takes from {} to {} positional arguments but {} {} given", sig.display,
                        sig.required, count, given, verb));
    }
    return false;
  }
  // More than `count` arguments get here only with varargs; the extra ones are dropped.
  const std::size_t positional = given < count ? given : count;
  for (std::size_t i = 0; i < positional; ++i) out[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t key_len = 0;
      const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_len);
      if (key_text == nullptr) return false;
      const std::string_view key_view(key_text, static_cast<std::size_t>(key_len));
      std::size_t slot = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (key_view == sig.names[i]) {
          slot = i;
          break;
        }
      }
      if (slot == count) {
        if (sig.varkw) continue;
        raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'",
                                           sig.display, key_view));
        return false;
      }
      // A filled slot already has its value: for f(a, b) called as f(1, a=2), out[0] is set by
      // position when the keyword a arrives.
      if (out[slot] != nullptr) {
        raise(PyExc_TypeError,
              fmt::format("{} got multiple values for argument '{}'", sig.display, key_view));
        return false;
      }
      // Keyword values follow the positional ones in `args`, in kwnames order: with nargs 2, the
      // first keyword's value is args[2].
      out[slot] = args[nargs + k];
    }
  }

  std::vector<const char*> missing;
  // Only the first `required` slots are looked at; a null beyond them is left for the caller to
  // read as the default.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (!missing.empty()) {
    raise(PyExc_TypeError, fmt::format("{} missing {} required positional {}: {}", sig.display,
                                       missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                       parameter_list(missing)));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Argument conversion

namespace {

bool wrong_kind(PyObject* o, const char* target) {
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(o), target));
  return false;
}

template <class Narrow>
bool narrow_int(PyObject* o, Narrow& out) {
  std::int64_t wide = 0;
  if (!extract(o, wide)) return false;
  // Both limits are tested in 64 bits before the cast. For uint32_t, -1 falls below the minimum 0
  // and 4294967296 exceeds 4294967295. The wide > 0 test keeps negative values out of the unsigned
  // comparison, where -5 for an int32_t would turn into a huge number and be refused.
  if (wide < static_cast<std::int64_t>(std::numeric_limits<Narrow>::min()) ||
      (wide > 0 && static_cast<std::uint64_t>(wide) > std::numeric_limits<Narrow>::max())) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<Narrow>(wide);
  return true;
}

// Items of a sequence (list, tuple or other sequence; never str or bytes).
template <class T>
bool extract_sequence(PyObject* o, std::vector<T>& out, const char* target) {
  // A str is itself a sequence of str, so without this test "abc" would be taken as three strings.
  if (PyUnicode_Check(o) || PyBytes_Check(o)) {
    raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) return wrong_kind(o, target);
  Ref seq(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Items are collected apart and moved over at the end, so that a bad item leaves `out` as it
  // was.
  std::vector<T> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    T item{};
    if (!extract(PySequence_Fast_GET_ITEM(seq.get(), i), item)) return false;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return true;
}

}  // namespace

bool extract(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) return wrong_kind(o, "PyString");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  // A lone surrogate has no UTF-8 form; CPython then sets UnicodeEncodeError, which is no
  // TypeError, so wrap_arg_error leaves it alone.
  if (text == nullptr) return false;
  out = std::string_view(text, static_cast<std::size_t>(size));
  return true;
}

bool extract(PyObject* o, std::string& out) {
  std::string_view text;
  if (!extract(o, text)) return false;
  out.assign(text);
  return true;
}

bool extract(PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    out = (o == Py_True);
    return true;
  }
  // numpy.bool_ is accepted as a bool as well.
  const std::string name = type_name(o);
  // Matched by type name, so numpy need not be imported: its scalar type is called bool_ or bool
  // depending on the numpy release. An int has neither name, so 1 and 0 are refused.
  if (name == "bool" || name == "bool_") {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  return wrong_kind(o, "PyBool");
}

bool extract(PyObject* o, std::int64_t& out) {
  // A plain int that fits ends here without a new reference. One that overflows goes on to the
  // path below, which raises the OverflowError.
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      out = value;
      return true;
    }
  }
  if (PyFloat_Check(o)) {
    raise(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    return false;
  }
  Ref index(PyNumber_Index(o));
  if (!index) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) {
    raise(PyExc_OverflowError, "Python int too large to convert to C long");
    return false;
  }
  // -1 is also a legal value, so it counts as a failure only when an error is set.
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract(PyObject* o, std::int32_t& out) { return narrow_int(o, out); }
bool extract(PyObject* o, std::uint32_t& out) { return narrow_int(o, out); }

bool extract(PyObject* o, std::uint64_t& out) {
  if (PyFloat_Check(o)) {
    raise(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
    return false;
  }
  Ref index(PyNumber_Index(o));
  if (!index) return false;
  // Sets OverflowError itself for a negative value or one above 2^64 - 1. Its error return equals
  // the largest valid value, so the error indicator decides.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const double value = PyFloat_AsDouble(o);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool extract(PyObject* o, std::vector<std::int64_t>& out) {
  return extract_sequence(o, out, "PySequence");
}

bool extract(PyObject* o, std::vector<std::uint64_t>& out) {
  return extract_sequence(o, out, "PySequence");
}

bool extract(PyObject* o, std::vector<double>& out) {
  return extract_sequence(o, out, "PySequence");
}

bool extract(PyObject* o, std::vector<std::string>& out) {
  return extract_sequence(o, out, "PySequence");
}

bool wrap_arg_error(const char* name) {
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching clears the error indicator, so PyObject_Str below runs with none pending, and hands
  // three references to this function. Normalising makes `value` a real exception instance, from
  // which the text and the cause are taken.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  // Only an exact TypeError is re-worded; subclasses pass through unchanged.
  if (type != PyExc_TypeError) {
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
    return false;
  }
  Ref text(PyObject_Str(value));
  if (!text) return false;
  Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return false;
  Ref remapped(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!remapped) return false;
  PyObject* cause = PyException_GetCause(value);  // new reference or null
  PyException_SetCause(remapped.get(), cause);   // steals cause
  PyErr_SetObject(PyExc_TypeError, remapped.get());
  return false;
}

// ---------------------------------------------------------------------------------------
// The boundary

void warn_engine_notes() noexcept {
  std::vector<std::string> notes = journal::take_notes();
  if (notes.empty()) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  // A pending exception is set aside because issuing a warning can run Python code, which must not
  // start with an error set. The restore after the loop puts it back.
  PyErr_Fetch(&type, &value, &trace);
  for (const auto& note : notes) {
    // A warning filter that makes it an error cannot raise here: it is reported instead.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, note.c_str(), 1) != 0) PyErr_WriteUnraisable(nullptr);
  }
  PyErr_Restore(type, value, trace);
}

PyObject* panic_exception() {
  // Created once per process; kept for the rest of the process.
  static PyObject* const type = [] {
    PyObject* created = PyErr_NewExceptionWithDoc(
        "tavorine.PanicException",
        "An internal invariant of tavorine failed. Derived from BaseException so that "
        "'except Exception' does not swallow it.",
        PyExc_BaseException, nullptr);
    return created;
  }();
  return type;
}

PyObject* raise_current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so this function works only when called from a catch
    // block; with none active, throw ends the process. bad_alloc is caught ahead of its base
    // std::exception so that it becomes MemoryError.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const Panic& p) {
    // The report went to standard error when the panic was raised.
    PyObject* type = panic_exception();
    if (type != nullptr) raise(type, p.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavorine: unexpected C++ exception at the Python boundary:\n%s\n", e.what());
    PyObject* type = panic_exception();
    if (type != nullptr) raise(type, e.what());
  } catch (...) {
    std::fprintf(stderr, "tavorine: unknown C++ exception at the Python boundary\n");
    PyObject* type = panic_exception();
    if (type != nullptr) raise(type, "panic in tavorine's native code");
  }
  return nullptr;
}

bool BorrowFlag::try_shared() noexcept {
  // A count above 0 is the number of shared users and -1 is one exclusive user. When another
  // thread changes the count in between, the exchange fails and reloads `current`, so the sign is
  // tested again before each new attempt.
  std::int64_t current = count_.load(std::memory_order_relaxed);
  do {
    if (current < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
  } while (!count_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
  return true;
}

bool BorrowFlag::try_exclusive() noexcept {
  std::int64_t expected = 0;
  // Only 0 can become -1, so a single user of either kind is enough to refuse. Acquire pairs with
  // the release order in release_shared and release_exclusive, which makes the former user's
  // writes visible here.
  if (!count_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Module building

bool add_attr(PyObject* module, const char* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    raise(PyExc_TypeError, "`__all__` must be a list");
    return false;
  }
  Ref name_obj(PyUnicode_FromString(name));
  if (!name_obj) panic("could not allocate an attribute name");
  // `tables` sets `table` twice (the class, then the factory that replaces it); helpers
  // such as `_cleanup_scratch` stay attributes without being public.
  const std::string_view shown(name);
  // _cleanup_scratch counts as private, while a name with two leading underscores, such as
  // __version__, is listed.
  const bool is_private = shown.starts_with("_") && !shown.starts_with("__");
  const int listed = PySequence_Contains(all.get(), name_obj.get());
  if (listed < 0) return false;
  if (!listed && !is_private && PyList_Append(all.get(), name_obj.get()) < 0) return false;
  return PyObject_SetAttr(module, name_obj.get(), value) == 0;
}

// `def` must outlive the function, as CPython keeps the pointer and does not copy the struct. The
// module becomes the function's self argument, and its name the function's __module__.
bool add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  Ref function(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!function) return false;
  return add_attr(module, def->ml_name, function.get());
}

bool declare_gil_free([[maybe_unused]] PyObject* module) {
#if PY_VERSION_HEX >= 0x030D0000 && defined(Py_GIL_DISABLED)
  // Without this declaration a free-threaded interpreter switches the global lock back on when it
  // loads an extension module.
  return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) == 0;
#else
  return true;
#endif
}

bool finish_submodule(PyObject* parent, PyObject* module, const char* short_name) {
  if (!add_attr(parent, short_name, module)) return false;
  Ref sys_modules = Ref::borrowed(PyImport_GetModuleDict());
  if (!sys_modules) return false;
  // The sys.modules entry lets `import tavorine.<short_name>` find a module that was built in
  // memory.
  const std::string dotted = std::string("tavorine.") + short_name;
  return PyDict_SetItemString(sys_modules.get(), dotted.c_str(), module) == 0;
}

}  // namespace tavorine::py
