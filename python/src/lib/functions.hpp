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
