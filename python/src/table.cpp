#include "table.hpp"

#include <mutex>

#include <fmt/format.h>

#include "helpers.hpp"

namespace tavorine::py::table {

// Until the opening code defines the native state, no object carries one.
struct Native {};
void destroy_native(Native* native) noexcept { delete native; }

namespace {

void table_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<TableObject*>(self);
  destroy_native(object->native);
  object->native = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* table_subscript(PyObject* self, PyObject* key) {
  return py::boundary([&]() -> PyObject* {
    SharedAccess access(reinterpret_cast<TableObject*>(self)->shared_access);
    return raise(PyExc_IndexError, fmt::format("row {} out of range", type_name(key)));
  });
}

// Iteration goes through the sequence slot with 0, 1, 2, ... until IndexError.
PyObject* table_item(PyObject* self, Py_ssize_t index) {
  Ref key(PyLong_FromSsize_t(index));
  if (!key) return nullptr;
  return table_subscript(self, key.get());
}

Py_ssize_t table_length(PyObject* self) {
  return py::boundary_status([&]() -> Py_ssize_t {
    SharedAccess access(reinterpret_cast<TableObject*>(self)->shared_access);
    return 0;
  });
}

PyMethodDef table_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>("The table object: an open table, a reference table or a query result.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_methods, table_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(table_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(table_length)},
    {Py_sq_item, reinterpret_cast<void*>(table_item)},
    {0, nullptr},
};

// The class belongs to no module of ours: its __module__ is "builtins". Not a base
// type, not instantiable, no __dict__, no weak references, not tracked by the collector.
PyType_Spec table_spec = {
    "builtins.table",
    sizeof(TableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    table_slots,
};

}  // namespace

PyObject* table_type() {
  // Created once per process, on the first build of `tables`; kept for the process.
  static std::mutex creation;
  static PyObject* type = nullptr;
  std::lock_guard guard(creation);
  if (type == nullptr) {
    type = PyType_FromSpec(&table_spec);
  }
  return type;
}

bool tables_submodule(PyObject* parent) {
  return build_submodule(parent, "tables", [](PyObject* module) {
    PyObject* type = table_type();
    if (type == nullptr || !add_attr(module, "table", type)) return false;
    for (PyMethodDef& def : helpers::descriptor_builders()) {
      if (!add_function(module, &def)) return false;
    }
    // The factory and the module functions are added here, in their order, as they are
    // built; then __module__ of the factory, taql, default_ms and default_ms_subtable
    // becomes "tavorine.tables" and _cleanup_scratch is registered with atexit.
    return true;
  });
}

}  // namespace tavorine::py::table
