// Module initialisation: PyInit_tavorine, the module body, and the type-name functions
// numpy_dtype and value_type.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "src/convert/callframe.hpp"
#include "src/helpers/helpers.hpp"
#include "src/images/module.hpp"
#include "src/lib/functions.hpp"
#include "src/measures/module.hpp"
#include "src/quanta/module.hpp"
#include "src/selftest/selftest.hpp"
#include "src/table/module.hpp"
#include "text.hpp"
#include "values/types.hpp"

namespace tavorine::py {
namespace {

constexpr const char* kVersion = "3.8.34";

// The canonical name and NumPy dtype name of each column value type, by code.
struct ValueTypeName {
  std::string_view canonical;
  std::string_view numpy;
};
constexpr ValueTypeName kValueTypeNames[] = {
    {"BOOL", "bool"},     {"BYTE", "uint8"},       {"SHORT", "int16"},   {"USHORT", "uint16"},
    {"INT", "int32"},     {"UINT", "uint32"},      {"INT64", "int64"},   {"FLOAT", "float32"},
    {"DOUBLE", "float64"}, {"COMPLEX", "complex64"}, {"DCOMPLEX", "complex128"},
    {"STRING", "object"}, {"RECORD", "record"},
};

PyObject* numpy_dtype(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"numpy_dtype()", {"value_type"}, 1};
    PyObject* argv[1];
    std::string name;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "value_type", name)) {
      return nullptr;
    }
    const auto parsed = types::from_type_name(name);
    if (!parsed) return raise(PyExc_ValueError, "unknown value type name: " + text::quoted(name));
    return str_lossy(kValueTypeNames[static_cast<std::size_t>(*parsed)].numpy);
  });
}

PyObject* value_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"value_type()", {"numpy_dtype"}, 1};
    PyObject* argv[1];
    std::string name;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "numpy_dtype", name)) {
      return nullptr;
    }
    for (const auto& row : kValueTypeNames) {
      if (name == row.numpy) return str_lossy(row.canonical);
    }
    return raise(PyExc_ValueError, "unknown numpy dtype: " + text::quoted(name));
  });
}

PyMethodDef kModuleFunctions[] = {
    {"numpy_dtype", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(numpy_dtype)),
     METH_FASTCALL | METH_KEYWORDS,
     "numpy_dtype(value_type)\n--\n\nThe NumPy dtype name of value_type, a column value type name."},
    {"value_type", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(value_type)),
     METH_FASTCALL | METH_KEYWORDS,
     "value_type(numpy_dtype)\n--\n\nThe canonical column value type name of numpy_dtype, a NumPy dtype name."},
};

// The functions of `tavorine.tables` made outside the table folder, group by group in
// their registration order (after the factory, taql and _cleanup_scratch): default_ms,
// default_ms_subtable, required_ms_desc, complete_ms_desc, tablefromascii; the
// descriptor builders; then tableexists, tabledelete, tablecopy, addImagingColumns,
// removeImagingColumns.
constexpr table::FunctionGroup kTablesFunctionGroups[] = {
    lib::ms_functions,
    lib::ascii_functions,
    helpers::descriptor_builders,
    helpers::path_functions,
    lib::imaging_functions,
};

// Each step adds one attribute; the first failure ends the body with its error.
bool module_body(PyObject* module) {
  Ref version(PyUnicode_FromString(kVersion));
  if (!version || !add_attr(module, "__version__", version.get())) return false;
  for (PyMethodDef& def : kModuleFunctions) {
    if (!add_function(module, &def)) return false;
  }
  for (PyMethodDef& def : selftest::selftest_functions()) {
    if (!add_function(module, &def)) return false;
  }
  // Submodules, in their order: tables, quanta, measures, images.
  if (!table::tables_submodule(module, kTablesFunctionGroups)) return false;
  if (!quanta::quanta_submodule(module)) return false;
  if (!measures::measures_submodule(module)) return false;
  if (!images::images_submodule(module)) return false;
  return true;
}

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "tavorine",
    "Reads, writes and queries radio-astronomy table directories (MeasurementSets, image\n"
    "tables) without an outside table library. Submodules: tables (tables and TaQL), quanta\n"
    "(quantities with units), measures (direction and epoch conversions), images (image tables\n"
    "and FITS images). Here: numpy_dtype and value_type (column type names), run_tests (the\n"
    "self-test) and run_benchmark (timings).",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first imported the module (-1 before that): a process serves
// exactly one interpreter.
std::atomic<std::int64_t> g_interpreter_id{-1};
// The module of the first successful import, built once; guarded by g_module_mutex.
PyObject* g_module = nullptr;
std::mutex g_module_mutex;

PyObject* init_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "tavorine does not support subinterpreters: it can be imported by only one "
                    "interpreter per process");
    return nullptr;
  }
  // A thread already building the module holds the mutex; wait for it detached.
  auto guard = lock_detached(g_module_mutex);
  if (g_module != nullptr) return Py_NewRef(g_module);
  Ref module(PyModule_Create2(&kModuleDef, 1013));
  if (!module || !declare_gil_free(module.get()) || !module_body(module.get())) return nullptr;
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace tavorine::py

PyMODINIT_FUNC PyInit_tavorine(void) {
  return tavorine::py::boundary([] { return tavorine::py::init_module(); });
}
