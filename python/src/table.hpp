// The Python class `table`: the object layout and the type object. The methods live in
// the table_*.cpp files beside this one, each registering its part of the method table.
#pragma once

#include "callframe.hpp"

namespace tavorine::py::table {

// The native state of one table object; defined by the opening code.
struct Native;

struct TableObject {
  PyObject_HEAD
  std::atomic<std::int64_t> shared_access;  // the call frame's shared-access counter
  Native* native;                           // owned; null only while being built
};

// The type object, created once per process on the first build of `tables`.
PyObject* table_type();

// Frees the native state of an object (defined with `Native`).
void destroy_native(Native* native) noexcept;

// Builds the `tables` submodule of `parent`.
bool tables_submodule(PyObject* parent);

}  // namespace tavorine::py::table
