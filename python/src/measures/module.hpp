// Folder measures/: the class `measures` and the submodule `tavorine.measures`
// (module.cpp). May include convert/ and quanta/ (quantities in and out); lib/ includes it.
//
// The submodule `tavorine.measures`: the class `measures` (a measures server holding one
// frame of position and epoch) and the function `is_measure`. Measures cross the
// boundary only as measure dicts {"type", "refer", "m0", "m1", "m2"}.
#pragma once

#include "src/convert/callframe.hpp"

namespace tavorine::py::measures {

// Builds the `measures` submodule of `parent`.
bool measures_submodule(PyObject* parent);

}  // namespace tavorine::py::measures
