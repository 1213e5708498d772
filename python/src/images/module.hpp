// Folder images/: the class `image` (image.cpp), the class `coordinates`
// (coordinates.cpp) and the submodule `tavorine.images`. May include convert/ only;
// lib/ includes it.
//
// The submodule `tavorine.images`: the classes `image` (one image table, FITS file or
// in-memory raster) and `coordinates` (one coordinate system, a snapshot taken from an
// image). Shapes, rasters and pixel/world tuples cross the boundary in NumPy axis order
// (last axis fastest); coordinate systems number axes the other way round, and this
// layer reverses at that crossing.
//
// Each object guards its state with a reader-writer lock. No Python code runs while a
// lock is held: arguments are converted before a lock is taken and results are turned
// into Python objects after it is released, so a `__float__` or `__iter__` that calls
// back into the same object cannot deadlock. No operation holds two locks at once. A
// lock is waited for with the interpreter released.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include <vector>

#include "images/images.hpp"
#include "src/convert/callframe.hpp"
#include "src/convert/convert.hpp"
#include "values/flushgate.hpp"

namespace tavorine::py::images {

using tavorine::images::coordsys::CoordError;
using tavorine::images::coordsys::CoordinateSystem;
using tavorine::images::image::Image;
using tavorine::images::image::ImageError;

// Builds the `images` submodule of `parent`.
bool images_submodule(PyObject* parent);

// A core image or coordinate error as RuntimeError with its display text: the only way
// core image errors reach Python.
PyObject* err(const CoordError& error);
PyObject* err(const ImageError& error);

// An object's reader-writer lock: a waiting writer (putdata, a setter) holds back new
// readers, so a stream of reads cannot starve it. Never taken twice by one thread.
using ObjectLock = flushgate::Gate;

// The read and the write side of an object's lock, waited for detached.
inline std::shared_lock<ObjectLock> read_lock(ObjectLock& m) {
  std::shared_lock<ObjectLock> guard(m, std::try_to_lock);
  if (!guard.owns_lock()) {
    Detached detached;
    guard.lock();
  }
  return guard;
}
inline std::unique_lock<ObjectLock> write_lock(ObjectLock& m) { return lock_detached(m); }

// The layout of both classes: the object owns its state, made with it, freed with it.
template <class State>
struct Object {
  PyObject_HEAD
  State* state;
};

template <class State>
State& state_of(PyObject* self) {
  return *reinterpret_cast<Object<State>*>(self)->state;
}

template <class State>
PyObject* new_object(PyObject* type, std::unique_ptr<State> state) {
  if (type == nullptr) return nullptr;
  auto* cls = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = cls->tp_alloc(cls, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<Object<State>*>(self)->state = state.release();
  return self;
}

template <class State>
void dealloc_object(PyObject* self) {
  delete reinterpret_cast<Object<State>*>(self)->state;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A class made from its spec on first use (by the first build of `images`) and kept for
// the rest of the process.
class ClassOnce {
 public:
  PyObject* get(PyType_Spec& spec) {
    std::lock_guard guard(creation_);
    if (type_ == nullptr) type_ = PyType_FromSpec(&spec);
    return type_;
  }

 private:
  std::mutex creation_;  // guards type_; taken alone
  PyObject* type_ = nullptr;
};

// The class `coordinates`, created once per process; null with the error set when it
// cannot be made.
PyObject* coordinates_type();
// A new `coordinates` object holding `system`.
PyObject* new_coordinates(CoordinateSystem system);
// A copy of the system of a `coordinates` object, taken under its read lock; TypeError
// (without an argument name) for any other object.
bool copy_coordinates(PyObject* object, CoordinateSystem& out);

// The value of a coordinates setter: one list of floats per item of an iterable, an item
// being a number (one value) or a sequence of numbers other than a str.
convert::PyResult<std::vector<std::vector<double>>> per_coord_values(PyObject* value);

}  // namespace tavorine::py::images
