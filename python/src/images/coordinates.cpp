// The class `coordinates`: one coordinate system, read as a record dict and read and
// changed coordinate by coordinate (reference values, reference pixels, increments).
//
// The per-coordinate lists run in reverse order of the system's coordinates: the first
// entry belongs to the last coordinate, so a default system reads spectral, Stokes,
// direction, the NumPy order of their axes.
#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/convert/convert.hpp"
#include "src/images/module.hpp"

namespace tavorine::py::images {
namespace {

using tavorine::images::coordsys::Coordinate;
using tavorine::images::coordsys::Direction;
using tavorine::images::coordsys::PerAxis;

struct CoordinatesState {
  // Guards `system`. Innermost: nothing else is taken while it is held.
  ObjectLock lock;
  CoordinateSystem system;
};

CoordinatesState& state_of(PyObject* self) { return images::state_of<CoordinatesState>(self); }

// The field a getter or setter moves, in every coordinate.
enum class Field { Crval, Crpix, Cdelt };

// The field of a coordinate of either case: two doubles of a direction, the list of a
// per-axis coordinate.
auto& values_of(auto& coordinate, Field f) {
  if (f == Field::Crval) return coordinate.crval;
  return f == Field::Crpix ? coordinate.crpix : coordinate.cdelt;
}

// A NaN never equals the stored value, so setting one always counts as a change.
bool same_values(std::span<const double> stored, std::span<const double> given) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!(stored[i] == given[i])) return false;
  }
  return true;
}

// One entry of a getter's list: a float for a one-value spectral coordinate, otherwise
// a one-dimensional float64 array.
struct Entry {
  std::vector<double> values;
  bool as_float = false;
};

bool is_spectral(std::string_view name) { return name.size() >= 8 && name.starts_with("spectral"); }

PyObject* get_field(PyObject* self, Field field) {
  std::vector<Entry> entries;
  {
    CoordinatesState& st = state_of(self);
    auto guard = read_lock(st.lock);
    for (auto it = st.system.coords.crbegin(); it != st.system.coords.crend(); ++it) {
      const Coordinate& c = *it;
      Entry entry;
      if (const auto* d = std::get_if<Direction>(&c)) {
        const auto& v = values_of(*d, field);
        entry.values.assign(std::begin(v), std::end(v));
      } else {
        const auto& p = std::get<PerAxis>(c);
        entry.values = values_of(p, field);
        entry.as_float = entry.values.size() == 1 && is_spectral(p.name);
      }
      entries.push_back(std::move(entry));
    }
  }
  Ref list(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    PyObject* item;
    if (e.as_float) {
      item = PyFloat_FromDouble(e.values[0]);
    } else {
      const std::uint64_t extent = e.values.size();
      item = convert::reshape_from(std::move(e.values), std::span(&extent, 1));
    }
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* set_field(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const Signature& sig, Field field) {
  return boundary([&]() -> PyObject* {
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    auto given = per_coord_values(argv[0]);
    if (!given) return nullptr;
    // Entry j now belongs to coordinate j; a short list is matched from its end.
    std::ranges::reverse(*given);
    CoordinatesState& st = state_of(self);
    auto guard = write_lock(st.lock);
    bool changed = false;
    const std::size_t n = std::min(given->size(), st.system.coords.size());
    for (std::size_t j = 0; j < n; ++j) {
      const std::vector<double>& entry = (*given)[j];
      if (auto* d = std::get_if<Direction>(&st.system.coords[j])) {
        auto& stored = values_of(*d, field);
        if (entry.size() != std::size(stored) || same_values(stored, entry)) continue;
        std::ranges::copy(entry, std::begin(stored));
      } else {
        auto& stored = values_of(std::get<PerAxis>(st.system.coords[j]), field);
        if (entry.empty() || entry.size() != stored.size() || same_values(stored, entry)) continue;
        stored = entry;
      }
      changed = true;
    }
    // The stored record would still describe the old values.
    if (changed) st.system.record.reset();
    Py_RETURN_NONE;
  });
}

// The record of the system as a dict: `dict()` and the attribute `_csys`.
PyObject* record_dict(PyObject* self) {
  types::TableRecord record;
  {
    CoordinatesState& st = state_of(self);
    auto guard = read_lock(st.lock);
    record = st.system.to_record();
  }
  return convert::table_record_to_dict_ctx(record, std::nullopt);
}

PyObject* dict_method(PyObject* self, PyObject*) {
  return boundary([&] { return record_dict(self); });
}

#define TAVORINE_COORD_GETTER(fn, field) \
  PyObject* fn(PyObject* self, PyObject*) { \
    return boundary([&] { return get_field(self, field); }); \
  }
TAVORINE_COORD_GETTER(get_increment, Field::Cdelt)
TAVORINE_COORD_GETTER(get_referencevalue, Field::Crval)
TAVORINE_COORD_GETTER(get_referencepixel, Field::Crpix)
#undef TAVORINE_COORD_GETTER

PyObject* set_increment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature sig{"coordinates.set_increment()", {"value"}, 1};
  return set_field(self, args, nargs, kw, sig, Field::Cdelt);
}
PyObject* set_referencevalue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature sig{"coordinates.set_referencevalue()", {"value"}, 1};
  return set_field(self, args, nargs, kw, sig, Field::Crval);
}
PyObject* set_referencepixel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature sig{"coordinates.set_referencepixel()", {"value"}, 1};
  return set_field(self, args, nargs, kw, sig, Field::Crpix);
}

// Methods and the type's attributes first; "_csys" is the record; any other name is an
// AttributeError whose text is the name alone.
PyObject* coordinates_getattro(PyObject* self, PyObject* name) {
  return boundary([&]() -> PyObject* {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    std::string text;
    if (!arg(name, "name", text)) return nullptr;
    if (text == "_csys") return record_dict(self);
    PyErr_SetObject(PyExc_AttributeError, name);
    return nullptr;
  });
}

using Fastcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyCFunction fastcall(Fastcall f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

PyMethodDef kMethods[] = {
    {"dict", dict_method, METH_NOARGS, "dict($self)\n--\n\nThe coordinate record as a dict."},
    {"get_increment", get_increment, METH_NOARGS,
     "get_increment($self)\n--\n\nThe increment of each coordinate, last coordinate first."},
    {"set_increment", fastcall(set_increment), METH_FASTCALL | METH_KEYWORDS,
     "set_increment($self, value)\n--\n\nSets the increments from value, a list in the order get_increment gives."},
    {"get_referencevalue", get_referencevalue, METH_NOARGS,
     "get_referencevalue($self)\n--\n\nThe reference value of each coordinate, last coordinate first."},
    {"set_referencevalue", fastcall(set_referencevalue), METH_FASTCALL | METH_KEYWORDS,
     "set_referencevalue($self, value)\n--\n\nSets the reference values from value, a list in the order "
     "get_referencevalue gives."},
    {"get_referencepixel", get_referencepixel, METH_NOARGS,
     "get_referencepixel($self)\n--\n\nThe reference pixel of each coordinate, last coordinate first."},
    {"set_referencepixel", fastcall(set_referencepixel), METH_FASTCALL | METH_KEYWORDS,
     "set_referencepixel($self, value)\n--\n\nSets the reference pixels from value, a list in the order "
     "get_referencepixel gives."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("The coordinate system of an image, a copy made by image.coordinates().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<CoordinatesState>)},
    {Py_tp_getattro, reinterpret_cast<void*>(coordinates_getattro)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "tavorine.images.coordinates",
    sizeof(Object<CoordinatesState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kSlots,
};

}  // namespace

convert::PyResult<std::vector<std::vector<double>>> per_coord_values(PyObject* value) {
  Ref iterator(PyObject_GetIter(value));
  if (!iterator) return convert::py_error();
  std::vector<std::vector<double>> result;
  while (Ref item{PyIter_Next(iterator.get())}) {
    if (PyFloat_CheckExact(item.get())) {
      result.push_back({PyFloat_AS_DOUBLE(item.get())});
      continue;
    }
    const double scalar = PyFloat_AsDouble(item.get());
    if (!(scalar == -1.0 && PyErr_Occurred())) {
      result.push_back({scalar});
      continue;
    }
    PyErr_Clear();
    std::vector<double> values;
    if (!extract(item.get(), values)) return convert::py_error();
    result.push_back(std::move(values));
  }
  if (PyErr_Occurred()) return convert::py_error();
  return result;
}

PyObject* coordinates_type() {
  static ClassOnce type;
  return type.get(kSpec);
}

PyObject* new_coordinates(CoordinateSystem system) {
  auto state = std::make_unique<CoordinatesState>();
  state->system = std::move(system);
  return new_object(coordinates_type(), std::move(state));
}

bool copy_coordinates(PyObject* object, CoordinateSystem& out) {
  PyObject* type = coordinates_type();
  if (type == nullptr) return false;
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'coordinates'", type_name(object)));
    return false;
  }
  CoordinatesState& st = state_of(object);
  auto guard = read_lock(st.lock);
  out = st.system;
  return true;
}

}  // namespace tavorine::py::images
