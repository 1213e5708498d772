// The Python class `Quantity`: one quantity by value, its operators and methods, and the
// use counter that lets any number of readers in but only one in-place converter.
#include "src/quanta/module.hpp"

#include <atomic>
#include <cmath>
#include <new>

#include <fmt/format.h>

namespace tavorine::py::quanta {

namespace core = tavorine::quanta;

namespace {

// The memory comes from the type's allocator, which runs no C++ constructors. new_quantity
// constructs use and core in place, and quantity_dealloc destroys them by hand, so a new C++
// member needs a line in both. The Python header must stay first for the casts between PyObject
// and this struct to hold.
struct QuantityObject {
  PyObject_HEAD
  BorrowFlag use;       // shared uses, or -1 during convert/set_value
  core::Quantity core;  // written only under exclusive use
};

// An unchecked cast: the caller must already know the type, either from is_quantity or because the
// interpreter passed the object as self.
QuantityObject* as_object(PyObject* o) { return reinterpret_cast<QuantityObject*>(o); }

// A shared use of the object for a scope; ok() is false (RuntimeError set) while the
// object is in exclusive use.
class SharedUse {
 public:
  // Claims the use and remembers whether that worked. No Python reference is taken, so the caller
  // must keep the object alive for the whole scope.
  explicit SharedUse(PyObject* o) : object_(as_object(o)), ok_(object_->use.try_shared()) {}
  ~SharedUse() {
    // A claim that failed was not counted, so releasing it would take away someone else's use.
    if (ok_) object_->use.release_shared();
  }
  // A copy would release the same claim a second time.
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;
  bool ok() const { return ok_; }
  // To be read only after ok() returned true, and not kept beyond this scope, since another thread
  // may rewrite the quantity once the use is released.
  const core::Quantity& quantity() const { return object_->core; }

 private:
  // Declared before ok_ because members are initialised in declaration order and ok_ is computed
  // through this pointer.
  QuantityObject* object_;
  bool ok_;
};

// The one exclusive use of the object for a scope (RuntimeError "Already borrowed").
class ExclusiveUse {
 public:
  // Fails when the object is in use in either way, even by a reader in the same call chain.
  explicit ExclusiveUse(PyObject* o) : object_(as_object(o)), ok_(object_->use.try_exclusive()) {}
  ~ExclusiveUse() {
    if (ok_) object_->use.release_exclusive();
  }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  bool ok() const { return ok_; }
  // The method is const but the reference is not: the guard stays unchanged while the quantity
  // behind it may be written.
  core::Quantity& quantity() const { return object_->core; }

 private:
  QuantityObject* object_;
  bool ok_;
};

// Raised by set_value and convert when the dimensions differ; get_value has its own wording for
// the same case.
constexpr const char* kAssureMessage = "Quantum::assure non-conforming unit type";

PyObject* str_result(const std::string& text) { return str_lossy(text); }

// A method body under a shared use of self.
template <class Body>
PyObject* with_shared(PyObject* self, Body&& body) {
  // The use is held until body has built its result, so the quantity cannot change halfway
  // through. The body must not ask for exclusive use of the same object, as its own shared use
  // would make that fail.
  return boundary([&]() -> PyObject* {
    SharedUse use(self);
    if (!use.ok()) return nullptr;
    return body(use.quantity());
  });
}

// ----------------------------------------------------------------------------------------
// Slots

void quantity_dealloc(PyObject* self) {
  // tp_free releases raw memory and knows nothing of C++ members, so both are destroyed first. The
  // type is read before the memory goes, and its reference is dropped last, because each instance
  // of a heap type owns one.
  as_object(self)->core.~Quantity();
  as_object(self)->use.~BorrowFlag();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* quantity_str(PyObject* self) {
  return with_shared(self, [](const core::Quantity& q) { return str_result(core::display_form(q)); });
}

PyObject* quantity_repr(PyObject* self) {
  return with_shared(self, [](const core::Quantity& q) { return str_result(core::representation_form(q)); });
}

// Returns a new object; self keeps its value.
PyObject* quantity_negative(PyObject* self) {
  return with_shared(self, [](const core::Quantity& q) { return new_quantity(core::negate(q)); });
}

using BinaryOp = tavorine::Result<core::Quantity, core::Error> (*)(const core::Quantity&, const core::Quantity&);

// The left operand must be a Quantity not in exclusive use (else NotImplemented); the
// right one is taken as the other operand, so a plain number raises TypeError.
PyObject* binary(PyObject* left, PyObject* right, BinaryOp op) {
  return boundary([&]() -> PyObject* {
    // The interpreter also calls this slot when just the right operand is a Quantity, as in 2 * q.
    // Returning NotImplemented there lets it finish with its usual TypeError.
    if (!is_quantity(left)) Py_RETURN_NOTIMPLEMENTED;
    SharedUse use(left);
    if (!use.ok()) {
      // The failed claim left a RuntimeError set. It has to be cleared, since returning a value
      // with an exception pending is an error in the interpreter.
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    core::Quantity other;
    // The right operand is copied out under a shared use of its own. In q + q the same object is
    // therefore used twice at once, which shared uses allow.
    if (!get_core(right, other)) return nullptr;
    // Operators report problems such as units that do not fit through the Result, and raise_quanta
    // turns them into the exception.
    auto result = op(use.quantity(), other);
    if (!result) return raise_quanta(result.error());
    return new_quantity(std::move(*result));
  });
}

PyObject* quantity_add(PyObject* a, PyObject* b) { return binary(a, b, core::add); }
PyObject* quantity_subtract(PyObject* a, PyObject* b) { return binary(a, b, core::subtract); }
PyObject* quantity_multiply(PyObject* a, PyObject* b) { return binary(a, b, core::multiply); }
PyObject* quantity_divide(PyObject* a, PyObject* b) { return binary(a, b, core::divide); }

PyObject* quantity_richcompare(PyObject* self, PyObject* other, int op) {
  return boundary([&]() -> PyObject* {
    if (op == Py_NE) {
      // The negation of the interpreter's full == protocol on the same two objects.
      Ref equal(PyObject_RichCompare(self, other, Py_EQ));
      if (!equal) return nullptr;
      // The result of == may be any object, so its truth is asked for, and -1 means that asking
      // raised.
      const int truth = PyObject_IsTrue(equal.get());
      if (truth < 0) return nullptr;
      return Py_NewRef(truth ? Py_False : Py_True);
    }
    // The order comparisons end here, and the interpreter turns them into a TypeError when the
    // other operand has no answer either.
    if (op != Py_EQ || !is_quantity(self)) Py_RETURN_NOTIMPLEMENTED;
    SharedUse use(self);
    if (!use.ok()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    core::Quantity rhs;
    // Comparing with something that is not a Quantity raises TypeError and does not give False.
    // This also affects code that compares indirectly, such as a search through a mixed list.
    if (!get_core(other, rhs)) return nullptr;
    return PyBool_FromLong(core::equals(use.quantity(), rhs));
  });
}

// ----------------------------------------------------------------------------------------
// Methods

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* get_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"Quantity.get_value()", {"target"}, 0};
  PyObject* argv[1];
  if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
  PyObject* target = argv[0];
  // Arguments are matched before self is put in use, so a wrong call is reported even while
  // another thread converts the object. The target then selects one of three results: the stored
  // number, the value in a unit given as text, or the value in another quantity's unit.
  return with_shared(self, [&](const core::Quantity& q) -> PyObject* {
    if (target == nullptr || target == Py_None) return PyFloat_FromDouble(q.value);
    if (PyUnicode_Check(target)) {
      std::string text;
      if (!extract(target, text)) return nullptr;
      const auto value = q.value_in(text);
      if (!value) return raise_quanta(value.error());
      return PyFloat_FromDouble(*value);
    }
    // Just the unit of the target counts; its value is ignored. Since both uses are shared, the
    // target may be self.
    core::Quantity other;
    if (!get_core(target, other)) return nullptr;
    if (!q.conforms(other)) return raise(PyExc_RuntimeError, "non-conforming unit type");
    // Multiplying by the own factor gives the SI value, and dividing by the other factor gives the
    // target's: 1.5 km asked for in m is 1.5 * 1000 / 1 = 1500. The conformance check above is
    // what makes the division meaningful.
    return PyFloat_FromDouble(q.value * q.unit.factor / other.unit.factor);
  });
}

// Gives the unit text as stored, not its canonical SI form.
PyObject* get_unit(PyObject* self, PyObject*) {
  return with_shared(self, [](const core::Quantity& q) { return str_result(q.unit.text); });
}

// set_value and convert: exclusive use of self, then the other operand (so passing the
// object to itself meets its own exclusive use).
template <class Apply>
PyObject* in_place(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   const Signature& sig, Apply&& apply) {
  PyObject* argv[1];
  if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
  return boundary([&]() -> PyObject* {
    // The order matters: claim self, copy the other operand, check the dimensions, then write.
    // Each failure returns before the quantity is touched. For q.convert(q) the claim succeeds and
    // get_core then fails on it, so the call raises RuntimeError.
    ExclusiveUse use(self);
    if (!use.ok()) return nullptr;
    core::Quantity other;
    // The operand is a copy, so it stays fixed while apply writes to self.
    if (!get_core(argv[0], other)) return nullptr;
    if (!use.quantity().conforms(other)) return raise(PyExc_RuntimeError, kAssureMessage);
    if (!apply(use.quantity(), other)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* set_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"Quantity.set_value()", {"other"}, 1};
  return in_place(self, args, nargs, kwnames, sig, [](core::Quantity& q, const core::Quantity& other) {
    // The unit of self is kept and the new value is expressed in it: setting a quantity in km from
    // 500 m stores 500 * 1 / 1000 = 0.5.
    q.value = other.value * other.unit.factor / q.unit.factor;
    return true;
  });
}

// Keeps the physical amount and changes the unit, where set_value keeps the unit and changes the
// amount. The value of other is not used.
PyObject* convert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"Quantity.convert()", {"other"}, 1};
  return in_place(self, args, nargs, kwnames, sig, [](core::Quantity& q, const core::Quantity& other) {
    // The target unit is parsed again from its text, which a composed text such as
    // "/(km)" may not survive; nothing is written before that succeeds.
    auto unit = core::parse_unit(other.unit.text);
    if (!unit) {
      // The exception is set here, and false tells in_place to return null without setting
      // another.
      raise_quanta(unit.error());
      return false;
    }
    // The value must be computed before the unit is replaced, because it needs the old factor:
    // 1500 m converted to km gives 1500 * 1 / 1000 = 1.5.
    q.value = q.value * q.unit.factor / unit->factor;
    q.unit = std::move(*unit);
    return true;
  });
}

PyObject* to_string(PyObject* self, PyObject*) {
  return with_shared(self, [](const core::Quantity& q) { return str_result(core::plain_form(q)); });
}

PyObject* formatted(PyObject* self, PyObject*) {
  return with_shared(self, [](const core::Quantity& q) { return str_result(core::formatted_form(q)); });
}

PyObject* canonical(PyObject* self, PyObject*) {
  return with_shared(self, [](const core::Quantity& q) { return str_result(core::canonical_form(q)); });
}

// Differing dimensions give False, but an argument that is not a Quantity raises TypeError.
PyObject* conforms(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"Quantity.conforms()", {"other"}, 1};
  PyObject* argv[1];
  if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
  return with_shared(self, [&](const core::Quantity& q) -> PyObject* {
    core::Quantity other;
    if (!get_core(argv[0], other)) return nullptr;
    return PyBool_FromLong(q.conforms(other));
  });
}

// Writes the two keys that the module function from_dict reads. The unit is the stored text, so
// reading it back depends on that text parsing again.
PyObject* to_dict(PyObject* self, PyObject*) {
  return with_shared(self, [](const core::Quantity& q) -> PyObject* {
    Ref value(PyFloat_FromDouble(q.value));
    Ref unit(str_lossy(q.unit.text));
    Ref dict(PyDict_New());
    // The dict takes its own references to both items, so the Refs release theirs normally and
    // just the dict is handed to the caller.
    if (!value || !unit || !dict || PyDict_SetItemString(dict.get(), "value", value.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "unit", unit.get()) < 0)
      return nullptr;
    return dict.release();
  });
}

// The value as a number in a fixed unit, or the conformance error naming that unit.
template <class Make>
PyObject* in_unit(PyObject* self, std::string_view unit, Make&& make) {
  // value_in does both the conformance check and the conversion, so make receives a plain number
  // already in the fixed unit. It runs while self is still in shared use.
  return with_shared(self, [&](const core::Quantity& q) -> PyObject* {
    const auto value = q.value_in(unit);
    if (!value) return raise_quanta(value.error());
    return make(*value);
  });
}

PyObject* to_unix_time(PyObject* self, PyObject*) {
  return in_unit(self, "d", [](double days) {
    // The day count is taken as a Modified Julian Date, in which the Unix epoch is day 40587: a
    // quantity of 40588 d gives (40588 - 40587) * 86400 = 86400 seconds.
    return PyFloat_FromDouble((days - static_cast<double>(core::kUnixEpochMjd)) * core::kSecondsPerDay);
  });
}

PyObject* to_angle(PyObject* self, PyObject*) {
  return in_unit(self, "rad", [](double radians) { return str_result(core::angle_form(radians)); });
}

PyObject* to_time(PyObject* self, PyObject*) {
  return in_unit(self, "d", [](double days) { return str_result(core::time_of_day(days)); });
}

// Returns a bare float and drops the unit, whereas the module function abs returns a quantity.
PyObject* norm(PyObject* self, PyObject*) {
  return with_shared(self, [](const core::Quantity& q) { return PyFloat_FromDouble(std::fabs(q.value)); });
}

// Valid just for entries flagged kFast, which are called with four arguments. The METH_NOARGS
// methods already have the two-argument type and go into the table without a cast.
PyCFunction fast(FastMethod f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The type reads this table up to the null entry, which must stay last. The array has to be static
// because the type keeps pointing into it. get and canonical are two names for one function, so a
// change to it shows under both.
PyMethodDef quantity_methods[] = {
    {"get_value", fast(get_value), kFast,
     "get_value($self, target=None)\n--\n\n`get_value(target=None)` \u2014 the value in its own unit, or converted to\n"
     "target (a unit text, or a `Quantity` whose unit is taken)."},
    {"get_unit", get_unit, METH_NOARGS, "get_unit($self)\n--\n\n`get_unit()` \u2014 the unit string."},
    {"set_value", fast(set_value), kFast,
     "set_value($self, other)\n--\n\n`set_value(other)` \u2014 replace the value (converting `other` into this\n"
     "quantity's unit)."},
    {"to_string", to_string, METH_NOARGS,
     "to_string($self)\n--\n\n`to_string()` \u2014 `\"<value> <unit>\"` (plain form, no sexagesimal)."},
    {"formatted", formatted, METH_NOARGS,
     "formatted($self)\n--\n\n`formatted()` \u2014 the display form (sexagesimal for angle/time units)."},
    {"canonical", canonical, METH_NOARGS,
     "canonical($self)\n--\n\n`canonical()` / `get()` \u2014 the SI value and unit string."},
    {"get", canonical, METH_NOARGS, "get($self)\n--\n\n`get()` / `canonical()` \u2014 the SI value and unit string."},
    {"conforms", fast(conforms), kFast, "conforms($self, other)\n--\n\n`conforms(other)` \u2014 same dimensions."},
    {"convert", fast(convert), kFast,
     "convert($self, other)\n--\n\n`convert(other)` \u2014 convert this quantity in place to `other`'s unit;\n"
     "returns `None` (the conversion happens in place)."},
    {"to_dict", to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\n`to_dict()` \u2014 `{\"value\": ..., \"unit\": ...}`."},
    {"to_unix_time", to_unix_time, METH_NOARGS,
     "to_unix_time($self)\n--\n\n`to_unix_time()` \u2014 seconds since the Unix epoch (MJD quantity)."},
    {"to_angle", to_angle, METH_NOARGS,
     "to_angle($self)\n--\n\n`to_angle()` \u2014 the angle as a `+DDD.MM.SS` string."},
    {"to_time", to_time, METH_NOARGS,
     "to_time($self)\n--\n\n`to_time()` \u2014 the time-of-day as an `HH:MM:SS` string."},
    {"norm", norm, METH_NOARGS, "norm($self)\n--\n\n`norm()` \u2014 the absolute value (for a real quantity)."},
    {nullptr, nullptr, 0, nullptr},
};

// Slots not listed keep their defaults, so there are no reflected or in-place operator functions
// of its own to look for: a += b goes through Py_nb_add and binds a to a new object.
PyType_Slot quantity_slots[] = {
    {Py_tp_doc, const_cast<char*>("A value with an attached unit.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(quantity_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(quantity_str)},
    {Py_tp_repr, reinterpret_cast<void*>(quantity_repr)},
    {Py_nb_negative, reinterpret_cast<void*>(quantity_negative)},
    {Py_nb_add, reinterpret_cast<void*>(quantity_add)},
    {Py_nb_subtract, reinterpret_cast<void*>(quantity_subtract)},
    {Py_nb_multiply, reinterpret_cast<void*>(quantity_multiply)},
    {Py_nb_true_divide, reinterpret_cast<void*>(quantity_divide)},
    {Py_tp_richcompare, reinterpret_cast<void*>(quantity_richcompare)},
    // Equality without a hash: instances are unhashable.
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_methods, quantity_methods},
    {0, nullptr},
};

// Calling Quantity() from Python raises TypeError, so objects come from new_quantity with both C++
// members constructed. Without the base-type flag, Python classes cannot derive from it either.
// There is no garbage collector support because the struct holds no references to Python objects.
PyType_Spec quantity_spec = {
    "tavorine.quanta.Quantity",
    sizeof(QuantityObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    quantity_slots,
};

}  // namespace

PyObject* quantity_type() {
  // Created on first use and kept for the rest of the process. Lock-free, since every
  // operator asks for it: a thread that loses the race to publish its type drops it.
  static std::atomic<PyObject*> type{nullptr};
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the finished type. The pointer returned is borrowed, and callers must not
  // release it.
  PyObject* existing = type.load(std::memory_order_acquire);
  if (existing != nullptr) return existing;
  PyObject* created = PyType_FromSpec(&quantity_spec);
  if (created == nullptr) return nullptr;
  // When another thread published first, the exchange fails and writes that thread's type into
  // existing, which is then returned. All callers thus end up with the same type object, as the
  // type checks require.
  if (!type.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return existing;
  }
  return created;
}

// Also returns false when the type could not be created, in which case an exception is pending;
// get_core tests for that.
bool is_quantity(PyObject* o) {
  PyObject* type = quantity_type();
  return type != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
}

PyObject* new_quantity(core::Quantity q) {
  auto* type = reinterpret_cast<PyTypeObject*>(quantity_type());
  if (type == nullptr) return nullptr;
  // tp_alloc returns zeroed memory with the header set up and counts a reference to the type, the
  // one that quantity_dealloc gives back.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // The members are constructed in the raw memory before anyone else can see the object. Assigning
  // to them instead would run on objects that do not exist yet.
  new (&as_object(self)->use) BorrowFlag();
  new (&as_object(self)->core) core::Quantity(std::move(q));
  return self;
}

bool get_core(PyObject* o, core::Quantity& out) {
  if (!is_quantity(o)) {
    // An exception already pending comes from creating the type and is kept, as it says more than
    // the cast error would.
    if (!PyErr_Occurred()) raise(PyExc_TypeError, fmt::format("'{}' object cannot be cast as 'Quantity'", type_name(o)));
    return false;
  }
  SharedUse use(o);
  if (!use.ok()) return false;
  // A copy, so the shared use ends on return and the caller can work without blocking a converter.
  // On failure out is left as it was.
  out = use.quantity();
  return true;
}

// Sets the exception and hands back the result of raise, so callers can return it directly from a
// function that yields an object.
PyObject* raise_quanta(const core::Error& error) {
  PyObject* type = error.kind() == core::Error::Kind::bad_value ? PyExc_ValueError : PyExc_RuntimeError;
  return raise(type, error.message());
}

}  // namespace tavorine::py::quanta
