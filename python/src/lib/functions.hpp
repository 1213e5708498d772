// Folder lib/: the top of the binding. init.cpp holds PyInit_tavorine, the body of the
// top module (which builds every submodule and hands `tables` the functions made
// outside table/) and the type-name functions; ms_functions.cpp and ascii_import.cpp
// hold the functions declared here. May include every other folder; none includes lib/.
//
// Module functions of `tavorine.tables` that build tables: the MeasurementSet functions
// and the ASCII import.
#pragma once

#include <span>

#include "src/convert/callframe.hpp"

namespace tavorine::py::lib {

// default_ms, default_ms_subtable, required_ms_desc, complete_ms_desc (their
// registration order; tablefromascii follows them).
std::span<PyMethodDef> ms_functions();
// tablefromascii.
std::span<PyMethodDef> ascii_functions();
// addImagingColumns, removeImagingColumns.
std::span<PyMethodDef> imaging_functions();

}  // namespace tavorine::py::lib
