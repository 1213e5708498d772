// Folder selftest/: `run_tests` (run_tests.cpp), `run_benchmark` (run_benchmark.cpp)
// and what they share (shared.cpp). They reach the tables through Python calls only, so
// they may include convert/ alone; lib/ includes it.
//
// The self-test (`tavorine.run_tests`) and the benchmark (`tavorine.run_benchmark`) of the
// top module. Both drive the tables only through Python-level calls, as a user's script
// does, so they exercise argument conversion as well as the engine; both write their
// report to the process's standard output (file descriptor 1) themselves, not through
// `sys.stdout`. Their tables live in a private directory (mkdtemp, mode 0700) under the
// system temporary directory, which goes, tree and all, before the call returns.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/convert/callframe.hpp"

namespace tavorine::py::selftest {

// run_tests, run_benchmark, in their registration order.
std::span<PyMethodDef> selftest_functions();

// ---------------------------------------------------------------------------------------
// Shared by the self-test and the benchmark (shared.cpp)

// Writes `text` whole to file descriptor 1, after flushing `sys.stdout` so that what a
// script printed before comes first. Write errors are ignored: there is nowhere to
// report them.
void write_stdout(std::string_view text);

// A new private directory "{TMPDIR or /tmp}/{prefix}{pid}-XXXXXX" (mode 0700), removed
// with everything below it (links removed as links) when the guard goes.
class PrivateDir {
 public:
  // Nothing, with RuntimeError set, when the directory cannot be made.
  static std::optional<PrivateDir> make(std::string_view prefix);
  PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() { remove(); }

  const std::string& path() const { return path_; }
  // `path()` joined with one more name.
  std::string join(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Removes the directory now (errors ignored); later calls do nothing.
  void remove() noexcept;

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes a tree without following links; errors are ignored.
void remove_tree(const std::string& path) noexcept;

// Python calls that pass failure on: each returns null, with the exception set, when the
// call raises, and also, without calling anything, when `callable`, `self` or any
// argument is null or an exception is already set (an earlier step raised).
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr);
Ref call_method(PyObject* self, const char* name, std::initializer_list<PyObject*> args = {});
Ref attr(PyObject* object, const char* name);

// New values; null, without trying, while an earlier step's exception is set.
Ref py_str(std::string_view text);
Ref py_int(long long value);
template <class... Args>
Ref build(const char* format, Args... args) {
  return PyErr_Occurred() ? Ref() : Ref(Py_BuildValue(format, args...));
}

// The table descriptor {name: {"valueType": type, "option": 0, "comment": "",
// ["ndim": ndim, ["shape": shape,]] "keywords": {}}, ...}, one entry per name, each
// column alike: scalar when `ndim` is 0, else an array column of the fixed shape given,
// or of variable shape when `shape` is empty. Null like py_str.
Ref columns_desc(std::initializer_list<std::string_view> names, std::string_view value_type, int ndim = 0,
                 std::initializer_list<long long> shape = {});

}  // namespace tavorine::py::selftest
