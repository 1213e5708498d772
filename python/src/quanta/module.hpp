// Folder quanta/: the class `Quantity` (quantity.cpp) and the submodule
// `tavorine.quanta` (module.cpp). May include convert/ only; measures/ and lib/ include it.
//
// The Python class `Quantity` and the submodule `tavorine.quanta`. The measures module
// takes and returns quantities through the functions below.
#pragma once

#include "quanta/calendar.hpp"
#include "quanta/format.hpp"
#include "quanta/quantity.hpp"
#include "src/convert/callframe.hpp"

namespace tavorine::py::quanta {

// The class object, created on first use and shared for the rest of the process.
PyObject* quantity_type();

// A new Quantity object holding `q`; null with an exception set on failure.
PyObject* new_quantity(tavorine::quanta::Quantity q);

// True when `o` is a Quantity object (or of a subclass).
bool is_quantity(PyObject* o);

// Copies the quantity out of a Quantity object under a short shared use. False with
// TypeError "'{}' object cannot be cast as 'Quantity'" for other objects, or RuntimeError
// "Already mutably borrowed" while the object is converted in place by another thread.
bool get_core(PyObject* o, tavorine::quanta::Quantity& out);

// Raises a quantity error: ValueError for malformed values, RuntimeError otherwise.
PyObject* raise_quanta(const tavorine::quanta::Error& error);

// Builds `tavorine.quanta` and attaches it to `parent`.
bool quanta_submodule(PyObject* parent);

}  // namespace tavorine::py::quanta
