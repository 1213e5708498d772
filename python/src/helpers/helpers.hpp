// Folder helpers/: the functions of `tavorine.tables` that need no open table: the
// descriptor builders (descriptor_builders.cpp) and tableexists, tabledelete and
// tablecopy on table directories by path (path_functions.cpp). May include convert/
// only; table/ and lib/ include it.
//
// The descriptor builders of `tavorine.tables`: plain dicts that describe columns
// (makescacoldesc, makearrcoldesc, makecoldesc), tables (maketabdesc) and data-manager
// layouts (makedminfo) before a table exists. They open nothing and keep no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/convert/callframe.hpp"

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

namespace tavorine::py::helpers {

// The path functions, in their registration order: tableexists, tabledelete, tablecopy.
std::span<PyMethodDef> path_functions();

// The body of tablecopy, shared with the method table.copy: copies the table directory
// `source` to `newtablename` (a str or os.PathLike), following subtables with `deep`,
// then rebinds the copy's columns by `dminfo` (None or a dminfo dict). Null with the
// error set on failure.
PyObject* tablecopy(PyObject* source, PyObject* newtablename, bool deep, PyObject* dminfo);

// The flags of a copy, each optional (null when not given): `deep` into `deep`, and the
// accepted but ignored valuecopy, _endian, _memorytable, _copynorows, type-checked.
bool copy_flags(PyObject* deep_arg, PyObject* valuecopy, PyObject* endian, PyObject* memorytable,
                PyObject* copynorows, bool& deep);

}  // namespace tavorine::py::helpers
