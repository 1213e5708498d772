/*
 * Exposes astronomical measures to Python as plain dicts, through a class whose instances each own
 * one changeable reference frame. The building methods turn quantities into a core Measure and
 * then into a dict; do_frame stores a measure read from a dict in the frame, and measure and
 * posangle compute against that frame, so their results can depend on earlier do_frame calls. Each
 * method of the class matches its arguments first and then takes a shared or exclusive Use of the
 * object, since reading arguments can run Python code that calls back into the same object.
 * Reading and writing dicts share the kKinds table, and errors from the frame and the code checks
 * become exceptions in merr.
 */
#include "src/measures/module.hpp"

#include <array>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quanta/measures.hpp"
#include "src/convert/convert.hpp"
#include "src/quanta/module.hpp"
#include "text.hpp"

// The core measures module, named apart from this file's namespace.
namespace core = ::tavorine::measures;

namespace tavorine::py::measures {
namespace {

using core::Measure;
using core::MeasureKind;
using core::MeasuresError;
using Quantity = ::tavorine::quanta::Quantity;

// 180 divided by pi. An angle of 0.5 rad times this is about 28.648 degrees.
constexpr double kDegreesPerRadian = 57.29577951308232;

// Messages of this layer (the frame's own texts come from MeasuresError).
constexpr auto kNoType = "measure dict has no 'type'";
constexpr auto kNoRefer = "measure dict has no 'refer'";
constexpr auto kBadType = "bad measure type {}";
constexpr auto kNoComponentValue = "measure component has no 'value'";
constexpr auto kNoQuantityValue = "quantity dict has no 'value'";
constexpr auto kNotAQuantity = "expected a Quantity, dict or number";

// Indexed in step with Measure::values and KindInfo::units: values[1] is stored under "m1".
constexpr std::array<const char*, 3> kComponentKeys = {"m0", "m1", "m2"};

// ---------------------------------------------------------------------------------------
// Errors

// A MeasuresError as a Python exception: bad values and codes are ValueError, missing
// frame information and failed conversions RuntimeError.
PyObject* merr(const MeasuresError& e) {
  // The switch lists every kind it knows and has no default, so a compiler can warn when an
  // enumerator is added. Kinds that break out, and any value not listed, end as RuntimeError.
  switch (e.kind()) {
    case MeasuresError::Kind::QuantityError:
    case MeasuresError::Kind::BadReference:
      return raise(PyExc_ValueError, e.message());
    case MeasuresError::Kind::MissingFrame:
    case MeasuresError::Kind::ConversionError:
      break;
  }
  return raise(PyExc_RuntimeError, e.message());
}

// ---------------------------------------------------------------------------------------
// Measure kinds and their dict form

struct KindInfo {
  // One row per measure kind. measure_from_dict looks rows up by name, while measure_to_dict and
  // get_value look them up by kind, so adding a kind means adding a row here.
  MeasureKind kind;
  const char* name;
  std::array<const char*, 3> units;  // unit labels of the dict's components
  std::size_t components;            // how many components the dict carries
};
// A component count below 3 leaves the remaining unit labels unused: an epoch writes only "m0",
// and a direction writes "m0" and "m1".
constexpr KindInfo kKinds[] = {
    {MeasureKind::Direction, "direction", {"rad", "rad", ""}, 2},
    {MeasureKind::Position, "position", {"rad", "rad", "m"}, 3},
    {MeasureKind::Epoch, "epoch", {"d", "", ""}, 1},
};

const KindInfo& info_of(MeasureKind kind) {
  for (const auto& info : kKinds)
    if (info.kind == kind) return info;
  // Reached only for a kind without a row. The function returns a reference, so it must have
  // something to refer to.
  return kKinds[0];
}

// Sets d[key] = value, taking ownership of value (null means a failure already raised).
bool set_owned(PyObject* d, const char* key, PyObject* value) {
  // PyDict_SetItemString takes its own reference, so the one passed in is dropped here whether or
  // not the insertion works. Callers can therefore nest the creating call in the argument without
  // checking it for null.
  Ref owned(value);
  return owned && PyDict_SetItemString(d, key, owned.get()) == 0;
}

PyObject* component_dict(double value, const char* unit) {
  // The Ref owns the half-built dict, so a failed insertion frees it on return; release() hands it
  // to the caller only once it is complete.
  Ref d(PyDict_New());
  if (!d || !set_owned(d.get(), "value", PyFloat_FromDouble(value)) ||
      !set_owned(d.get(), "unit", PyUnicode_FromString(unit)))
    return nullptr;
  return d.release();
}

// {"type", "refer", "m0"[, "m1"[, "m2"]]}, the components by kind.
PyObject* measure_to_dict(const Measure& m) {
  // The row supplies the type name, the unit labels and how many components to write. For a
  // direction the loop runs for 0 and 1, so values[2] never reaches Python.
  const KindInfo& info = info_of(m.kind);
  Ref d(PyDict_New());
  if (!d || !set_owned(d.get(), "type", PyUnicode_FromString(info.name)) ||
      !set_owned(d.get(), "refer", str_lossy(m.refer)))
    return nullptr;
  for (std::size_t i = 0; i < info.components; ++i)
    if (!set_owned(d.get(), kComponentKeys[i], component_dict(m.values[i], info.units[i])))
      return nullptr;
  return d.release();
}

// A dict argument (dict or subclass), else the argument TypeError naming it.
bool arg_dict(PyObject* o, const char* name) {
  if (PyDict_Check(o)) return true;
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(o)));
  return wrap_arg_error(name);
}

bool required_text(PyObject* d, const char* key, const char* missing, std::string& out) {
  // The result has two levels: an empty outer value means the lookup itself raised, and an empty
  // inner one means the key is absent. Only absence gets the `missing` message; the lookup's own
  // exception is left as it is.
  const auto value = convert::dict_item(d, key);
  if (!value) return false;
  if (!*value) {
    raise(PyExc_ValueError, missing);
    return false;
  }
  return extract(value->get(), out);
}

bool float_of(PyObject* o, double& out) {
  // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid number, so the error
  // indicator decides. It accepts objects with __float__, so this call can run Python code.
  out = PyFloat_AsDouble(o);
  return !(out == -1.0 && PyErr_Occurred());
}

// Reads a measure dict; the code is kept exactly as given.
bool measure_from_dict(PyObject* d, Measure& out) {
  std::string type;
  // Filled as a local and moved to `out` only at the end, so a dict that fails halfway leaves the
  // caller's measure unchanged.
  Measure m;
  if (!required_text(d, "type", kNoType, type) || !required_text(d, "refer", kNoRefer, m.refer))
    return false;
  const KindInfo* info = nullptr;
  // The comparison is exact: "epoch" matches, while "Epoch" falls through to the ValueError.
  for (const auto& k : kKinds)
    if (type == k.name) info = &k;
  if (!info) {
    raise(PyExc_ValueError, fmt::format(fmt::runtime(kBadType), type));
    return false;
  }
  m.kind = info->kind;
  // Goes through all three keys whatever the kind is. An epoch dict that also carries "m2" has
  // that entry read too, and a malformed one is an error even though an epoch uses only "m0".
  for (std::size_t i = 0; i < kComponentKeys.size(); ++i) {
    const auto component = convert::dict_item(d, kComponentKeys[i]);
    if (!component) return false;
    if (!*component) continue;  // absent components are 0
    if (!PyDict_Check(component->get())) {
      raise(PyExc_TypeError,
            fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(component->get())));
      return false;
    }
    // Only "value" is read. The component's "unit" is not looked at, so the number is taken as it
    // stands, without conversion.
    const auto value = convert::dict_item(component->get(), "value");
    if (!value) return false;
    if (!*value) {
      raise(PyExc_ValueError, kNoComponentValue);
      return false;
    }
    if (!float_of(value->get(), m.values[i])) return false;
  }
  out = std::move(m);
  return true;
}

// ---------------------------------------------------------------------------------------
// Quantities from Python: a Quantity object, a {"value", "unit"} dict, or a plain number
// taken as radians.

bool quantity_from_py(PyObject* o, Quantity& out) {
  // The order of the tests matters: a Quantity object is copied out directly, a dict is read by
  // key, and whatever is left is tried as a number. `out` is assigned in the two later cases only
  // after everything has succeeded.
  if (quanta::is_quantity(o)) return quanta::get_core(o, out);
  if (PyDict_Check(o)) {
    const auto value_object = convert::dict_item(o, "value");
    if (!value_object) return false;
    if (!*value_object) {
      raise(PyExc_ValueError, kNoQuantityValue);
      return false;
    }
    double value = 0;
    if (!float_of(value_object->get(), value)) return false;
    const auto unit_object = convert::dict_item(o, "unit");
    if (!unit_object) return false;
    std::string unit;
    // A missing unit and an explicit None are treated alike and leave the text empty. Any other
    // object must be extractable as text.
    if (*unit_object && unit_object->get() != Py_None && !extract(unit_object->get(), unit)) return false;
    // A unit that cannot be made into a quantity is a RuntimeError here, whereas a unit that fails
    // conversion later in value_in is a ValueError.
    auto q = Quantity::make(unit, value);
    if (!q) {
      raise(PyExc_RuntimeError, q.error().message());
      return false;
    }
    out = std::move(*q);
    return true;
  }
  double value = 0;
  if (!float_of(o, value)) {
    // Whatever the number conversion raised is replaced by one TypeError that lists the accepted
    // forms. In the dict case above, the original exception of a bad "value" is kept.
    PyErr_Clear();
    raise(PyExc_TypeError, kNotAQuantity);
    return false;
  }
  // A plain number gets the unit "rad" whichever method asked for it, and still passes through
  // value_in afterwards, where the method's own unit applies.
  auto q = Quantity::make("rad", value);
  if (!q) {
    raise(PyExc_RuntimeError, q.error().message());
    return false;
  }
  out = std::move(*q);
  return true;
}

// The quantity's value in a fixed unit, or ValueError "quantity error: {}".
bool value_in(const Quantity& q, std::string_view unit, double& out) {
  // Converts to the requested unit and writes `out` only on success, so callers can pass a
  // component of the measure they are building.
  auto v = q.value_in(unit);
  if (!v) {
    merr(core::qerr(v.error().message()));
    return false;
  }
  out = *v;
  return true;
}

// Wraps a number and its unit label as a Python Quantity. It returns a new reference, or null with
// the error set, so the result can go straight into a Ref.
PyObject* new_quantity(const char* unit, double value) {
  auto q = Quantity::make(unit, value);
  if (!q) return raise(PyExc_RuntimeError, q.error().message());
  return quanta::new_quantity(std::move(*q));
}

// ---------------------------------------------------------------------------------------
// The class

struct MeasuresObject {
  // Memory for this struct comes from tp_alloc, which runs no C++ constructors. measures_new
  // therefore has to set up both fields, and measures_dealloc has to delete the frame.
  PyObject_HEAD
  BorrowFlag borrow;          // shared uses, or the one exclusive use of do_frame
  core::Measures* frame;      // owned; changed only under exclusive use
};

// The cast is valid because PyObject_HEAD is the first member, so both pointers have the same
// address. It does no type check.
MeasuresObject* self_of(PyObject* self) { return reinterpret_cast<MeasuresObject*>(self); }

// Holds one shared or exclusive use of an object until the method returns.
class Use {
 public:
  // Starts out holding nothing, so a method can declare it before matching arguments and return
  // early with no effect on the borrow flag. Copying is disabled because two copies would release
  // the same borrow twice.
  Use() = default;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    // Null when no borrow was taken or the attempt failed; releasing then would upset the count of
    // a borrow that belongs to another call.
    if (!object_) return;
    if (exclusive_) {
      object_->borrow.release_exclusive();
    } else {
      object_->borrow.release_shared();
    }
  }

  // False with RuntimeError "Already mutably borrowed" while do_frame runs.
  bool shared(PyObject* self) {
    // object_ is set only after the flag accepts the borrow, since the destructor uses it as proof
    // that there is something to release. Each Use takes one borrow at most; a second success
    // would overwrite the record of the first.
    if (!self_of(self)->borrow.try_shared()) return false;
    object_ = self_of(self);
    return true;
  }
  // False with RuntimeError "Already borrowed" while any other use runs.
  bool exclusive(PyObject* self) {
    if (!self_of(self)->borrow.try_exclusive()) return false;
    object_ = self_of(self);
    exclusive_ = true;
    return true;
  }

 private:
  MeasuresObject* object_ = nullptr;
  bool exclusive_ = false;
};

PyObject* measures_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    // The type takes no arguments at all. The check is explicit so that extra ones raise an error;
    // with one argument the message ends "but 1 was given", with two "but 2 were given".
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > 0)
      return raise(PyExc_TypeError,
                   fmt::format("measures() takes 0 positional arguments but {} {} given", given,
                               given == 1 ? "was" : "were"));
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr;
      // Only the first keyword is fetched, which is enough for the message; the size test above
      // guarantees there is one.
      PyDict_Next(kwargs, &pos, &key, &value);
      std::string name;
      extract(key, name);
      // Drops any error from reading the key as text, so that the TypeError raised next is the one
      // the caller sees.
      PyErr_Clear();
      return raise(PyExc_TypeError,
                   fmt::format("measures() got an unexpected keyword argument '{}'", name));
    }
    // Created before the Python object so that an exception from `new` leaves no half-built object
    // behind. If tp_alloc then fails, the frame has no owner yet and must be deleted by hand.
    auto* frame = new core::Measures();
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
      delete frame;
      return nullptr;
    }
    // tp_alloc returns zeroed memory, not a constructed object, so the flag is constructed in
    // place before any method can use it.
    new (&self_of(self)->borrow) BorrowFlag();
    self_of(self)->frame = frame;
    return self;
  });
}

void measures_dealloc(PyObject* self) {
  delete self_of(self)->frame;
  self_of(self)->frame = nullptr;
  // The type is read before tp_free, because self must not be touched afterwards. Each instance of
  // a type made by PyType_FromSpec holds a reference to that type, which is given back last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

using Fastcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// do_frame / doframe: the measure is read completely before the frame changes.
PyObject* do_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const Signature& sig) {
  return boundary([&]() -> PyObject* {
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    Use use;
    // Exclusive use is taken before the dict is read. If a component's __float__ calls epoch() on
    // this same object, that inner call fails with "Already mutably borrowed" instead of running
    // while the frame is being replaced.
    if (!use.exclusive(self) || !arg_dict(argv[0], "m")) return nullptr;
    Measure m;
    if (!measure_from_dict(argv[0], m)) return nullptr;
    self_of(self)->frame->do_frame(std::move(m));
    Py_RETURN_TRUE;
  });
}

PyObject* do_frame_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The two spellings have separate entry points only so that argument errors name the method that
  // was called; the work is the same.
  static constexpr Signature sig{"measures.do_frame()", {"m"}, 1};
  return do_frame(self, args, nargs, kw, sig);
}

PyObject* doframe_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr Signature sig{"measures.doframe()", {"m"}, 1};
  return do_frame(self, args, nargs, kw, sig);
}

// The shared frame of the value-building methods: match, shared use, the reference
// code as a str, then the quantities in order.
template <std::size_t N>
bool code_and_quantities(PyObject* self, const Signature& sig, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, Use& use,
                         std::string& refer, std::array<Quantity, N>& quantities) {
  // Slot 0 is the reference code and slots 1 to N are the quantities: direction has N = 2 and so
  // three slots. The signature must name exactly N + 1 required arguments, because the slots are
  // used without a null test.
  PyObject* argv[N + 1];
  if (!match_args(sig, args, nargs, kwnames, argv)) return false;
  // The Use belongs to the calling method, so the borrow outlasts this function and covers the
  // rest of that method. Taking it before the arguments are converted means a borrow conflict is
  // reported ahead of a bad argument.
  if (!use.shared(self) || !arg(argv[0], "refer", refer)) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (!quantity_from_py(argv[i + 1], quantities[i])) return false;
  return true;
}

PyObject* epoch_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"measures.epoch()", {"refer", "q"}, 2};
    Use use;
    std::string refer;
    std::array<Quantity, 1> q;
    if (!code_and_quantities(self, sig, args, nargs, kw, use, refer, q)) return nullptr;
    // The upper-cased code is what the returned dict carries: "utc" comes back as "UTC". The
    // normalized code obtained below serves only as a check and is not stored.
    Measure m{text::ascii_upper(refer), {}, MeasureKind::Epoch};
    // The unit is checked before the code.
    if (!value_in(q[0], "d", m.values[0])) return nullptr;
    const auto code = core::normalize_epoch_refer(m.refer);
    if (!code) return merr(code.error());
    return measure_to_dict(m);
  });
}

PyObject* direction_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"measures.direction()", {"refer", "v0", "v1"}, 3};
    Use use;
    std::string refer;
    std::array<Quantity, 2> q;
    if (!code_and_quantities(self, sig, args, nargs, kw, use, refer, q)) return nullptr;
    // The dict carries the normalized code here, not the caller's spelling. The code is checked
    // before the units, so when both are bad the error is about the code.
    auto code = core::normalize_dir_refer(refer);
    if (!code) return merr(code.error());
    Measure m{std::move(*code), {}, MeasureKind::Direction};
    if (!value_in(q[0], "rad", m.values[0]) || !value_in(q[1], "rad", m.values[1])) return nullptr;
    return measure_to_dict(m);
  });
}

PyObject* position_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"measures.position()", {"refer", "v0", "v1", "v2"}, 4};
    Use use;
    std::string refer;
    std::array<Quantity, 3> q;
    if (!code_and_quantities(self, sig, args, nargs, kw, use, refer, q)) return nullptr;
    Measure m{text::ascii_upper(refer), {}, MeasureKind::Position};
    // The reference decides which units the quantities must convert to: two angles and a height
    // for WGS84, three lengths for ITRF. With ITRF, 2 km becomes 2000. An unknown code returns
    // before any quantity is converted.
    std::array<const char*, 3> units;
    if (m.refer == "WGS84") {
      units = {"rad", "rad", "m"};
    } else if (m.refer == "ITRF") {
      units = {"m", "m", "m"};
    } else {
      return merr(MeasuresError::bad_reference(m.refer));
    }
    for (std::size_t i = 0; i < units.size(); ++i)
      if (!value_in(q[i], units[i], m.values[i])) return nullptr;
    return measure_to_dict(m);
  });
}

PyObject* measure_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"measures.measure()", {"m", "refer"}, 2};
    PyObject* argv[2];
    if (!match_args(sig, args, nargs, kw, argv)) return nullptr;
    Use use;
    std::string refer;
    Measure m;
    // The operands run left to right and stop at the first failure, so exactly one Python error is
    // set when null is returned. Both type checks come before the dict's contents are read.
    if (!use.shared(self) || !arg_dict(argv[0], "m") || !arg(argv[1], "refer", refer) ||
        !measure_from_dict(argv[0], m))
      return nullptr;
    // Shared use is enough because the frame is only read; it keeps do_frame from replacing the
    // frame during the call.
    const auto converted = self_of(self)->frame->convert(m, refer);
    if (!converted) return merr(converted.error());
    return measure_to_dict(*converted);
  });
}

PyObject* posangle_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"measures.posangle()", {"m0", "m1"}, 2};
    PyObject* argv[2];
    if (!match_args(sig, args, nargs, kw, argv)) return nullptr;
    Use use;
    Measure m0, m1;
    // Both arguments are checked to be dicts before either is read, so a wrong type for m1 is
    // reported ahead of a bad entry inside m0.
    if (!use.shared(self) || !arg_dict(argv[0], "m0") || !arg_dict(argv[1], "m1") ||
        !measure_from_dict(argv[0], m0) || !measure_from_dict(argv[1], m1))
      return nullptr;
    const auto angle = self_of(self)->frame->posangle(m0, m1);
    if (!angle) return merr(angle.error());
    // The frame returns the angle in radians, and the Python result is in degrees.
    return new_quantity("deg", *angle * kDegreesPerRadian);
  });
}

PyObject* get_value_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"measures.get_value()", {"m"}, 1};
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kw, argv)) return nullptr;
    Use use;
    Measure m;
    if (!use.shared(self) || !arg_dict(argv[0], "m") || !measure_from_dict(argv[0], m)) return nullptr;
    // The kind sets the length of the list: one quantity for an epoch, two for a direction even if
    // its dict also held an "m2".
    const KindInfo& info = info_of(m.kind);
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < info.components; ++i) {
      Ref q(new_quantity(info.units[i], m.values[i]));
      // PyList_Append adds its own reference, so q drops its reference at the end of each pass.
      // The list is freed if any step fails.
      if (!q || PyList_Append(list.get(), q.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* is_measure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"is_measure()", {"v"}, 1};
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    // Anything that is not a dict gives False without an error, including a list that contains
    // "type". For a dict only the key's presence counts: {"type": 5} gives True although
    // measure_from_dict would reject it.
    if (!PyDict_Check(argv[0])) Py_RETURN_FALSE;
    Ref key(PyUnicode_FromString("type"));
    if (!key) return nullptr;
    // A membership test that raises (a dict subclass's own __contains__) counts as no.
    const int found = PySequence_Contains(argv[0], key.get());
    if (found < 0) PyErr_Clear();
    return PyBool_FromLong(found > 0);
  });
}

// Same double cast as is usual for keyword fastcall functions: the step through void (*)() avoids
// a warning about mismatched function types. Rows using it must carry METH_FASTCALL |
// METH_KEYWORDS, or CPython would call with the wrong arguments.
PyCFunction fastcall(Fastcall f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// CPython reads this table up to the row with a null name, so new methods go above that last row.
// The text before "--" in each doc string is what Python shows as the signature.
PyMethodDef kMethods[] = {
    {"do_frame", fastcall(do_frame_method), METH_FASTCALL | METH_KEYWORDS,
     "do_frame($self, m)\n--\n\n"
     "`do_frame(m)` / `doframe(m)` \xE2\x80\x94 record a measure as the current frame\n"
     "component; returns True."},
    {"doframe", fastcall(doframe_method), METH_FASTCALL | METH_KEYWORDS,
     "doframe($self, m)\n--\n\n"
     "`doframe(m)` / `do_frame(m)` \xE2\x80\x94 record a measure as the current frame\n"
     "component; returns True."},
    {"epoch", fastcall(epoch_method), METH_FASTCALL | METH_KEYWORDS,
     "epoch($self, refer, q)\n--\n\n"
     "`epoch(refer, q)` \xE2\x80\x94 a time measure in the reference frame refer. The quantity q is\n"
     "interpreted as **days since MJD 0** (the customary epoch-measure semantics)."},
    {"direction", fastcall(direction_method), METH_FASTCALL | METH_KEYWORDS,
     "direction($self, refer, v0, v1)\n--\n\n"
     "`direction(refer, v0, v1)` \xE2\x80\x94 a sky direction (quantities in rad, or\n"
     "raw radians)."},
    {"position", fastcall(position_method), METH_FASTCALL | METH_KEYWORDS,
     "position($self, refer, v0, v1, v2)\n--\n\n"
     "`position(refer, v0, v1, v2)` \xE2\x80\x94 ITRF Cartesian metres or WGS84\n"
     "(lon, lat, height)."},
    {"measure", fastcall(measure_method), METH_FASTCALL | METH_KEYWORDS,
     "measure($self, m, refer)\n--\n\n"
     "`measure(m, refer)` \xE2\x80\x94 convert `m` to `refer` using the frame."},
    {"posangle", fastcall(posangle_method), METH_FASTCALL | METH_KEYWORDS,
     "posangle($self, m0, m1)\n--\n\n"
     "`posangle(m0, m1)` \xE2\x80\x94 the position angle at `m0` toward `m1`, as a\n"
     "quantity in degrees (returned as a `Quantity`)."},
    {"get_value", fastcall(get_value_method), METH_FASTCALL | METH_KEYWORDS,
     "get_value($self, m)\n--\n\n"
     "`get_value(m)` \xE2\x80\x94 the measure's components as quantities (a list)."},
    {nullptr, nullptr, 0, nullptr},
};

// Has static storage because the function object built from it keeps a pointer to this entry.
PyMethodDef kIsMeasure = {"is_measure", fastcall(is_measure), METH_FASTCALL | METH_KEYWORDS,
                          "is_measure(v)\n--\n\n"
                          "`is_measure(v)` \xE2\x80\x94 whether v is a measure: a dict with a \"type\" key."};

// tp_new and tp_dealloc belong together: one creates the frame that the other deletes. The row
// with slot 0 ends the list. Without Py_TPFLAGS_BASETYPE in the spec below, Python code cannot
// subclass the type.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "measures()\n--\n\n"
                    "`tavorine.measures.measures` \xE2\x80\x94 the measures server (holds the current\n"
                    "frame: position + epoch).")},
    {Py_tp_new, reinterpret_cast<void*>(measures_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(measures_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// No __dict__, no weak references, no references to Python objects (not tracked).
PyType_Spec kSpec = {
    "tavorine.measures.measures",
    sizeof(MeasuresObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

// Builds the type when the submodule is created, then adds it and is_measure. The && chain stops
// at the first failure and returns false, leaving the Python error of that step in place.
bool measures_submodule(PyObject* parent) {
  static constexpr const char* kDoc =
      "Reference-frame conversions: the class measures, which makes direction, position and epoch\n"
      "measures and, with a frame of an epoch and an observatory position, converts directions\n"
      "between J2000 or ICRS and the observer's AZEL or AZELGEO, and epochs between time scales\n"
      "(UTC, TAI, TT, ...); and the function is_measure. Positions are the frame of direction\n"
      "conversions; they are returned in their own frame, not converted.";
  return build_submodule(parent, "measures", kDoc, [](PyObject* module) {
    // This reference is dropped when the callback returns; the module's attribute then keeps the
    // type alive, as does each instance.
    Ref type(PyType_FromSpec(&kSpec));
    return type && add_attr(module, "measures", type.get()) && add_function(module, &kIsMeasure);
  });
}

}  // namespace tavorine::py::measures
