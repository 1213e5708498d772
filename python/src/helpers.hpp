// The descriptor builders of `tavorine.tables`: plain dicts that describe columns
// (makescacoldesc, makearrcoldesc, makecoldesc), tables (maketabdesc) and data-manager
// layouts (makedminfo) before a table exists. They open nothing and keep no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "callframe.hpp"

namespace tavorine::py::helpers {

// The five builders' definitions, in their registration order: makescacoldesc,
// makearrcoldesc, makecoldesc, maketabdesc, makedminfo.
std::span<PyMethodDef> descriptor_builders();
// One of them by name; null for any other name.
PyMethodDef* method_def(std::string_view name);

// The valueType name of an example value ("boolean", "int", "double", "dcomplex",
// "string", "record"); nothing, with TypeError set, for any other kind of value.
std::optional<std::string_view> value_type_name(PyObject* value);

}  // namespace tavorine::py::helpers
