// What the self-test and the benchmark share: the report writer on file descriptor 1,
// the private directory their tables live in, and Python calls that pass a failure on.
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "src/selftest/selftest.hpp"

namespace tavorine::py::selftest {

void write_stdout(std::string_view text) {
  // Whatever the script printed is still in sys.stdout's buffer: it goes first. A
  // flush that fails (a closed stream, no sys.stdout) changes nothing here.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // A pending exception is set aside here and put back after the flush, so the flush runs with a
  // clear error indicator and a caller that is already failing can still write its report without
  // losing its error.
  PyErr_Fetch(&type, &value, &traceback);
  if (PyObject* stream = PySys_GetObject("stdout"); stream != nullptr && stream != Py_None) {
    Ref flushed(PyObject_CallMethod(stream, "flush", nullptr));
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  // A write may take only part of the text, to a pipe for instance: if 60 of 100 bytes go out, the
  // next round sends the other 40. An interrupted write is tried again; any other error, or a
  // write of 0 bytes, drops the rest.
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void remove_tree(const std::string& path) noexcept {
  std::error_code ignored;
  // The error_code overload reports file system errors through its argument but can still throw
  // when memory runs out, and an exception leaving this noexcept function would end the process.
  try {
    std::filesystem::remove_all(path, ignored);
  } catch (const std::bad_alloc&) {
    // Out of memory while walking the tree: what is left stays, as for any other error.
  }
}

std::optional<PrivateDir> PrivateDir::make(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes are then cut, so "/scratch//" becomes
  // "/scratch", while a lone "/" stays.
  std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // mkdtemp replaces the six X's in place, so the pattern must be a writable string; on success it
  // holds the real path, which the guard takes over.
  std::string pattern = fmt::format("{}/{}{}-XXXXXX", base, prefix, ::getpid());
  if (::mkdtemp(pattern.data()) == nullptr) {
    // Saved at once, since the formatting that follows may change errno.
    const int error = errno;
    raise(PyExc_RuntimeError,
          fmt::format("cannot create a private directory in {}: {}", base, std::strerror(error)));
    return std::nullopt;
  }
  return PrivateDir(std::move(pattern));
}

void PrivateDir::remove() noexcept {
  // An empty path marks a guard that was moved from or has already removed its directory, so the
  // destructor is harmless after an explicit call.
  if (path_.empty()) return;
  remove_tree(path_);
  path_.clear();
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs) {
  if (callable == nullptr || PyErr_Occurred()) return Ref();
  for (PyObject* a : args) {
    if (a == nullptr) return Ref();
  }
  // The arguments are borrowed, so the caller's references must live until the call returns;
  // temporaries written inside the braces do.
  return Ref(PyObject_VectorcallDict(callable, args.begin(), args.size(), kwargs));
}

Ref call_method(PyObject* self, const char* name, std::initializer_list<PyObject*> args) {
  // A failed lookup gives null, which `call` passes on with the lookup's exception still set.
  return call(attr(self, name).get(), args);
}

Ref attr(PyObject* object, const char* name) {
  if (object == nullptr || PyErr_Occurred()) return Ref();
  return Ref(PyObject_GetAttrString(object, name));
}

Ref py_str(std::string_view text) {
  if (PyErr_Occurred()) return Ref();
  return Ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref py_int(long long value) { return PyErr_Occurred() ? Ref() : Ref(PyLong_FromLongLong(value)); }

namespace {

// PyDict_SetItemString takes a reference of its own, so `value` gives up its own on return. A null
// value yields false and leaves the builder's exception in place, which lets callers nest py_str
// or py_int directly.
bool set_item(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace

Ref columns_desc(std::initializer_list<std::string_view> names, std::string_view value_type, int ndim,
                 std::initializer_list<long long> shape) {
  if (PyErr_Occurred()) return Ref();
  Ref desc(PyDict_New());
  if (!desc) return Ref();
  for (const std::string_view name : names) {
    Ref column(PyDict_New());
    if (!column || !set_item(column.get(), "valueType", py_str(value_type)) ||
        !set_item(column.get(), "option", py_int(0)) || !set_item(column.get(), "comment", py_str(""))) {
      return Ref();
    }
    // With ndim 2 and shape {4, 2} the column gets "ndim": 2 and "shape": [4, 2]; with an empty
    // shape it gets "ndim" alone.
    if (ndim > 0) {
      if (!set_item(column.get(), "ndim", py_int(ndim))) return Ref();
      if (shape.size() > 0) {
        Ref list(PyList_New(0));
        if (!list) return Ref();
        for (const long long extent : shape) {
          Ref item = py_int(extent);
          if (!item || PyList_Append(list.get(), item.get()) < 0) return Ref();
        }
        if (!set_item(column.get(), "shape", std::move(list))) return Ref();
      }
    }
    Ref key = py_str(name);
    // The column goes in under its name only once it is complete; a repeated name would replace
    // the earlier entry.
    if (!key || !set_item(column.get(), "keywords", Ref(PyDict_New())) ||
        PyDict_SetItem(desc.get(), key.get(), column.get()) < 0) {
      return Ref();
    }
  }
  return desc;
}

}  // namespace tavorine::py::selftest
