// The submodule `tavorine.quanta`: the class Quantity, the 21 module functions (making,
// comparing and the mathematics of quantities) and the dicts constants, prefixes, units.
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "src/convert/convert.hpp"
#include "src/quanta/module.hpp"

namespace tavorine::py::quanta {

namespace core = tavorine::quanta;

namespace {

// Used by near alone, when prec is left out; nearabs requires its tolerance, so it never falls
// back on this value.
constexpr double kDefaultNearTolerance = 1e-13;

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Last step of the functions here that return a quantity. A failed Result becomes a Python
// exception through raise_quanta, and a good one is moved into a new object. A null return
// therefore means an exception is set, and callers can return the result as it is.
PyObject* quantity_or_raise(tavorine::Result<core::Quantity, core::Error> made) {
  if (!made) return raise_quanta(made.error());
  return new_quantity(std::move(*made));
}

// A Python number as a float, or the given TypeError in place of the conversion's own.
bool number_or(PyObject* o, double& out, const char* message) {
  // On failure the exception left by the conversion is dropped before the given one is raised, so
  // the caller sees a single message in the function's own words. The content of out is to be used
  // only after true.
  if (extract(o, out)) return true;
  PyErr_Clear();
  raise(PyExc_TypeError, message);
  return false;
}

// A str (or subclass) as UTF-8, or the given TypeError.
bool string_or(PyObject* o, std::string& out, const char* message) {
  // The type check comes first, so objects that are not str skip the conversion. A str that
  // extract refuses gets the same message as a wrong type.
  if (PyUnicode_Check(o) && extract(o, out)) return true;
  PyErr_Clear();
  raise(PyExc_TypeError, message);
  return false;
}

// ----------------------------------------------------------------------------------------
// Making and comparing quantities

PyObject* quantity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // There are two ways in: a number with a separate unit, or one text holding both. The unit
  // argument decides which, and a unit of None counts as left out.
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"quantity()", {"value", "unit"}, 1};
    PyObject* argv[2];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    static constexpr const char* kBadValue = "quantity: value must be a number or string";
    PyObject* value = argv[0];
    PyObject* unit = argv[1];
    // match_args leaves the slot of an omitted optional argument null, so both null and None have
    // to be tested before the unit is used.
    if (unit != nullptr && unit != Py_None) {
      double number;
      std::string unit_text;
      // The value is converted before the unit, so when both are wrong the message about the value
      // is the one raised.
      if (!number_or(value, number, kBadValue) || !string_or(unit, unit_text, "quantity: unit must be a string"))
        return nullptr;
      // Quantity::make takes the unit first and the number second, the reverse of the Python
      // argument order.
      return quantity_or_raise(core::Quantity::make(unit_text, number));
    }
    // Without a unit, a str is parsed whole: quantity("1.5Jy") arrives here with value "1.5Jy" and
    // unit null.
    if (PyUnicode_Check(value)) {
      std::string text;
      if (!string_or(value, text, kBadValue)) return nullptr;
      return quantity_or_raise(core::quantity_from_text(text));
    }
    // The number is converted just to pick the right error: quantity(5) fails because the unit is
    // missing, while quantity([]) fails because the value is neither a number nor a string.
    // Neither call yields a quantity.
    double number;
    if (!number_or(value, number, kBadValue)) return nullptr;
    return raise(PyExc_TypeError, "quantity: a unit is required");
  });
}

// The longer name keeps this wrapper apart from the C++ is_quantity it calls. An object of another
// type gives False here, where most functions of the module would raise TypeError through
// get_core.
PyObject* is_quantity_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"is_quantity()", {"obj"}, 1};
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    return PyBool_FromLong(is_quantity(argv[0]));
  });
}

// near and nearabs: the tolerance first, then a and b.
PyObject* closeness(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Signature& sig,
                    bool (*test)(const core::Quantity&, const core::Quantity&, double)) {
  // Shared body of near and nearabs. They differ in the signature, which says whether prec may be
  // omitted, and in the core test that receives the two quantities and the tolerance.
  return boundary([&]() -> PyObject* {
    PyObject* argv[3];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    // Set before parsing, so the default is in place when near is called with two arguments.
    double tolerance = kDefaultNearTolerance;
    core::Quantity a;
    core::Quantity b;
    // The number of required arguments tells the two callers apart: 3 means nearabs, where prec
    // must convert, and 2 means near, where it may be absent. The && chain stops at the first
    // failure, so a bad prec is reported before a or b is examined, and a before b.
    const bool ok = (sig.required == 3 ? arg(argv[2], "prec", tolerance) : arg_opt(argv[2], "prec", tolerance)) &&
                    get_core(argv[0], a) && get_core(argv[1], b);
    if (!ok) return nullptr;
    return PyBool_FromLong(test(a, b, tolerance));
  });
}

PyObject* near(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The 2 makes prec optional, and closeness reads the same number to choose its parsing. Changing
  // it changes both the argument check and the use of the default.
  static constexpr Signature sig{"near()", {"a", "b", "prec"}, 2};
  return closeness(args, nargs, kwnames, sig, core::near);
}

PyObject* nearabs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All three arguments are required; closeness relies on this 3 to treat prec as mandatory.
  static constexpr Signature sig{"nearabs()", {"a", "b", "prec"}, 3};
  return closeness(args, nargs, kwnames, sig, core::near_abs);
}

// Builds a quantity from the two keys that Quantity.to_dict writes, "value" and "unit". Other keys
// in the dict are ignored. The value is looked up and converted before the unit, so a dict with a
// bad value and no unit reports the value.
PyObject* from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"from_dict()", {"d"}, 1};
    PyObject* argv[1];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    PyObject* d = argv[0];
    // Subclasses of dict pass this check; other mappings do not.
    if (!PyDict_Check(d)) {
      raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(d)));
      // wrap_arg_error is given just the parameter name and works on the exception raised on the
      // line before, so the two calls must stay in this order.
      wrap_arg_error("d");
      return nullptr;
    }
    // An error of the lookup itself (a key whose comparison raises) is passed on as it is.
    const auto value = convert::dict_item(d, "value");
    if (!value) return nullptr;
    if (!*value) return raise(PyExc_ValueError, "from_dict: missing 'value'");
    double number;
    if (!number_or(value->get(), number, "from_dict: 'value' must be a number")) return nullptr;
    // Same three outcomes as for "value" above. Unlike in quantity(), a unit of None is not taken
    // as omitted here: it fails the string check.
    const auto unit = convert::dict_item(d, "unit");
    if (!unit) return nullptr;
    if (!*unit) return raise(PyExc_ValueError, "from_dict: missing 'unit'");
    std::string unit_text;
    if (!string_or(unit->get(), unit_text, "from_dict: 'unit' must be a string")) return nullptr;
    return quantity_or_raise(core::Quantity::make(unit_text, number));
  });
}

// ----------------------------------------------------------------------------------------
// Mathematics

// A function of one quantity argument `q`.
template <class Apply>
PyObject* unary(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Signature& sig, Apply&& apply) {
  // argv is filled by match_args, so that call has to come first in the || chain. The callable
  // gets a copy of the quantity, which means the argument object is not in use while the
  // mathematics runs and is left unchanged.
  return boundary([&]() -> PyObject* {
    PyObject* argv[1];
    core::Quantity q;
    if (!match_args(sig, args, nargs, kwnames, argv) || !get_core(argv[0], q)) return nullptr;
    return quantity_or_raise(apply(q));
  });
}

// pow and root: the integer n is converted (and for root checked) before q is looked at.
template <class Apply>
PyObject* with_index(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Signature& sig,
                     Apply&& apply) {
  return boundary([&]() -> PyObject* {
    PyObject* argv[2];
    std::int64_t n = 0;
    // The index must fit a signed 64-bit integer, the type it is converted to here.
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[1], "n", n)) return nullptr;
    core::Quantity q;
    // The shared body recognises root by the display name in its signature, so renaming that text
    // would switch this check off. The comparison goes through string_view to compare characters
    // and not pointers. For pow, n == 0 passes on to core::power.
    if (n == 0 && sig.display == std::string_view("root()")) return raise_quanta(core::Error::zero_root_index());
    if (!get_core(argv[0], q)) return nullptr;
    return quantity_or_raise(apply(q, n));
  });
}

// Registered in Python as pow. Its signature also calls itself "pow()", which keeps it clear of
// the zero check in with_index.
PyObject* pow_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"pow()", {"q", "n"}, 2};
  return with_index(args, nargs, kwnames, sig, [](const core::Quantity& q, std::int64_t n) { return core::power(q, n); });
}

PyObject* root(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The text "root()" is more than a label: with_index compares against it to refuse n == 0.
  static constexpr Signature sig{"root()", {"q", "n"}, 2};
  return with_index(args, nargs, kwnames, sig, [](const core::Quantity& q, std::int64_t n) { return q.root(n); });
}

// Defines one Python function of a single quantity. The name is turned into the text of its
// signature, so sin reports itself as "sin()", and expr is the result written in terms of q. The
// lambda names its return type because expr may be a plain Quantity, as for abs, or a Result. An
// expr with a comma inside braces needs outer parentheses, since the preprocessor would otherwise
// split it into two macro arguments.
#define TV_QUANTA_UNARY(name, expr)                                                          \
  PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {    \
    static constexpr Signature sig{#name "()", {"q"}, 1};                                    \
    return unary(args, nargs, kwnames, sig,                                                  \
                 [](const core::Quantity& q) -> tavorine::Result<core::Quantity, core::Error> { \
                   return expr;                                                              \
                 });                                                                         \
  }

// The square root is the integer root with index 2, so it follows the same unit rules as root(q,
// 2).
TV_QUANTA_UNARY(sqrt, q.root(2))
TV_QUANTA_UNARY(abs, (core::Quantity{q.unit, std::fabs(q.value)}))
TV_QUANTA_UNARY(sin, core::apply(core::Elementary::sin, q))
TV_QUANTA_UNARY(cos, core::apply(core::Elementary::cos, q))
TV_QUANTA_UNARY(tan, core::apply(core::Elementary::tan, q))
TV_QUANTA_UNARY(asin, core::apply(core::Elementary::asin, q))
TV_QUANTA_UNARY(acos, core::apply(core::Elementary::acos, q))
TV_QUANTA_UNARY(atan, core::apply(core::Elementary::atan, q))
TV_QUANTA_UNARY(exp, core::apply(core::Elementary::exp, q))
TV_QUANTA_UNARY(log, core::apply(core::Elementary::log, q))
TV_QUANTA_UNARY(log10, core::apply(core::Elementary::log10, q))
TV_QUANTA_UNARY(ceil, core::round_up(q))
TV_QUANTA_UNARY(floor, core::round_down(q))
#undef TV_QUANTA_UNARY

PyObject* atan2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The first argument is the ordinate and the second the abscissa, as in the C function. No units
  // are compared here; an error from core::atan2 comes back in its Result and is raised like the
  // others.
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"atan2()", {"a", "b"}, 2};
    PyObject* argv[2];
    core::Quantity a;
    core::Quantity b;
    if (!match_args(sig, args, nargs, kwnames, argv) || !get_core(argv[0], a) || !get_core(argv[1], b))
      return nullptr;
    return quantity_or_raise(core::atan2(a, b));
  });
}

// The table field has the two-argument type PyCFunction, while these functions take four. Going
// through void (*)() is the usual way to write that cast without a compiler warning. It is valid
// only together with kFast, which makes the interpreter call with all four arguments.
PyCFunction fast(FastFunction f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// Arguments arrive as a C array plus a tuple of keyword names, the layout that match_args reads.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// fill_module walks this array by its length, so it has no null entry at the end, and adding one
// would pass an empty definition to add_function. The entries need static storage because Python
// function objects keep pointing at their PyMethodDef. The part of each text before "--" is what
// Python shows as the call signature.
PyMethodDef kFunctions[] = {
    {"quantity", fast(quantity), kFast,
     "quantity(value, unit=None)\n--\n\nBuild a `Quantity` from a value and unit, or from a combined string\n"
     "(`quantity(\"1.5Jy\")`)."},
    {"is_quantity", fast(is_quantity_function), kFast, "is_quantity(obj)\n--\n\nWhether obj is a `Quantity`."},
    {"near", fast(near), kFast,
     "near(a, b, prec=None)\n--\n\n`near(a, b, prec=None)` \u2014 relative closeness of the quantities a and b\n"
     "within prec (default tolerance 1e-13, the customary default for quantities)."},
    {"nearabs", fast(nearabs), kFast,
     "nearabs(a, b, prec)\n--\n\n`nearabs(a, b, prec)` \u2014 absolute closeness of the quantities a and b\n"
     "within prec."},
    {"from_dict", fast(from_dict), kFast,
     "from_dict(d)\n--\n\n`from_dict(d)`: the `Quantity` of a dict d = {\"value\": v, \"unit\": u}."},
    {"pow", fast(pow_function), kFast, "pow(q, n)\n--\n\n`pow(q, n)` \u2014 integer power."},
    {"root", fast(root), kFast, "root(q, n)\n--\n\n`root(q, n)` \u2014 integer root."},
    {"sqrt", fast(sqrt), kFast, "sqrt(q)\n--\n\n`sqrt(q)`."},
    {"abs", fast(abs), kFast, "abs(q)\n--\n\n`abs(q)`."},
    {"sin", fast(sin), kFast, "sin(q)\n--\n\n`sin(q)` \u2014 the sine of an angle q (or of a plain number), dimensionless."},
    {"cos", fast(cos), kFast, "cos(q)\n--\n\n`cos(q)` \u2014 the cosine of an angle q (or of a plain number), dimensionless."},
    {"tan", fast(tan), kFast, "tan(q)\n--\n\n`tan(q)` \u2014 the tangent of an angle q (or of a plain number), dimensionless."},
    {"asin", fast(asin), kFast, "asin(q)\n--\n\n`asin(q)` \u2014 the arc sine of q, in radians, as a dimensionless quantity."},
    {"acos", fast(acos), kFast, "acos(q)\n--\n\n`acos(q)` \u2014 the arc cosine of q, in radians, as a dimensionless quantity."},
    {"atan", fast(atan), kFast, "atan(q)\n--\n\n`atan(q)` \u2014 the arc tangent of q, in radians, as a dimensionless quantity."},
    {"atan2", fast(atan2), kFast, "atan2(a, b)\n--\n\n`atan2(a, b)` \u2014 the arc tangent of a (the ordinate) over b (the abscissa),\n"
     "in radians, as a dimensionless quantity; a and b must conform."},
    {"exp", fast(exp), kFast, "exp(q)\n--\n\n`exp(q)` \u2014 dimensionless only."},
    {"log", fast(log), kFast, "log(q)\n--\n\n`log(q)` \u2014 dimensionless only."},
    {"log10", fast(log10), kFast, "log10(q)\n--\n\n`log10(q)` \u2014 dimensionless only."},
    {"ceil", fast(ceil), kFast, "ceil(q)\n--\n\n`ceil(q)` \u2014 ceiling of the value (same unit)."},
    {"floor", fast(floor), kFast, "floor(q)\n--\n\n`floor(q)` \u2014 floor of the value (same unit)."},
};

// ----------------------------------------------------------------------------------------
// The tables

struct ConstantRow {
  // A C string and not a string_view, because PyDict_SetItemString needs a terminated key.
  const char* name;
  double value;
  std::string_view unit;
};

// Every unit text here must parse: one that does not makes constants_dict fail, and with it the
// whole submodule. Names must also stay distinct, since a repeated one would replace the earlier
// entry in the dict.
constexpr ConstantRow kConstants[] = {
    {"pi", 3.141592653589793, ""},
    {"ee", 2.718281828459045, ""},  // Euler's number; "e" is the elementary charge
    {"c", 299792458, "m/s"},
    {"G", 6.67408e-11, "m3/(kg.s2)"},
    {"h", 6.62607015e-34, "J.s"},
    {"k", 1.380649e-23, "J/K"},
    {"NA", 6.02214076e23, "mol-1"},
    {"R", 8.314462618, "J/(mol.K)"},
    {"e", 1.602176634e-19, "C"},
    {"me", 9.1093837015e-31, "kg"},
    {"mp", 1.67262192369e-27, "kg"},
    {"mu0", 1.25663706212e-6, "N/A2"},
    {"eps0", 8.8541878128e-12, "F/m"},
};

struct UnitEntry {
  std::string_view symbol;
  std::string_view description;
};

// A symbol that the unit parser does not accept is left out of the dict, so an entry missing from
// Python points to its spelling here. The description is display text and takes no part in any
// conversion.
constexpr UnitEntry kUnitEntries[] = {
    {"m", "metre"},          {"km", "kilometer"},     {"cm", "centimeter"},     {"mm", "millimeter"},
    {"um", "micrometer"},    {"nm", "nanometer"},     {"pc", "parsec"},         {"kpc", "kpc"},
    {"Mpc", "Mpc"},          {"au", "astronomical unit"}, {"ly", "light year"}, {"kg", "kilogram"},
    {"g", "gram"},           {"t", "tonne"},          {"s", "second"},          {"min", "minute"},
    {"h", "hour"},           {"d", "day"},            {"yr", "year"},           {"Hz", "hertz"},
    {"N", "newton"},         {"J", "joule"},          {"W", "watt"},            {"Pa", "pascal"},
    {"T", "tesla"},          {"V", "volt"},           {"Wb", "weber"},          {"Jy", "jansky"},
    {"rad", "radian"},       {"deg", "degree"},       {"arcmin", "arcmin"},     {"arcsec", "arcsecond"},
    {"mas", "milliarcsecond"}, {"K", "kelvin"},       {"A", "ampere"},          {"mol", "mole"},
    {"cd", "candela"},       {"%", "percent"},
};

// Stores [description, quantity] under `key`.
bool set_pair(PyObject* dict, std::string_view key, std::string_view description, core::Quantity q) {
  // All four objects are made first and checked together in the return expression. Appending to a
  // list and storing in a dict both take references of their own, so the Refs can drop theirs at
  // the end of the scope.
  Ref list(PyList_New(0));
  Ref text(str_lossy(description));
  Ref quantity(new_quantity(std::move(q)));
  Ref key_obj(str_lossy(key));
  return list && text && quantity && key_obj && PyList_Append(list.get(), text.get()) == 0 &&
         PyList_Append(list.get(), quantity.get()) == 0 && PyDict_SetItem(dict, key_obj.get(), list.get()) == 0;
}

// Returns a new dict that the caller owns. On an early return the Ref frees the partly filled
// dict, so no incomplete table gets out.
PyObject* constants_dict() {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& row : kConstants) {
    auto q = core::Quantity::make(row.unit, row.value);
    if (!q) return raise_quanta(q.error());
    Ref object(new_quantity(std::move(*q)));
    if (!object || PyDict_SetItemString(dict.get(), row.name, object.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* prefixes_dict() {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& row : core::prefix_table()) {
    // The prefix's factor becomes the value, on a default-built Unit: a prefix with factor 1000 is
    // listed as its long name and a quantity of value 1000.
    if (!set_pair(dict.get(), row.symbol, row.long_name, core::Quantity{core::Unit{}, row.factor})) return nullptr;
  }
  return dict.release();
}

// Each unit as one of it in SI form: the factor as value, the canonical text as unit.
PyObject* units_dict() {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& entry : kUnitEntries) {
    const auto unit = core::parse_unit(entry.symbol);
    // An unknown symbol is skipped without an error, in contrast to constants_dict, where a bad
    // unit stops the build.
    if (!unit) continue;
    // The canonical text is parsed again by make, so that step can fail by itself and is checked.
    // For "km" the factor 1000 becomes the value and the metre the unit, giving 1000 m; for "min"
    // it is 60 s.
    auto si = core::Quantity::make(unit->canonical_string(), unit->factor * 1.0);
    if (!si) return raise_quanta(si.error());
    if (!set_pair(dict.get(), entry.symbol, entry.description, std::move(*si))) return nullptr;
  }
  return dict.release();
}

// Fills the new submodule: the class first, then the functions, then the three dicts. It stops at
// the first failure and returns false with the remaining names not added.
bool fill_module(PyObject* module) {
  // This reference belongs to quantity_type, which keeps it for the process, so it is not released
  // here.
  PyObject* type = quantity_type();
  if (type == nullptr || !add_attr(module, "Quantity", type)) return false;
  for (PyMethodDef& def : kFunctions) {
    if (!add_function(module, &def)) return false;
  }
  using Builder = PyObject* (*)();
  constexpr std::pair<const char*, Builder> kTables[] = {
      {"constants", constants_dict}, {"prefixes", prefixes_dict}, {"units", units_dict}};
  // Each dict is built once, when the module is filled, and is an ordinary mutable dict: a change
  // made from Python is seen by all its users.
  for (const auto& [name, build] : kTables) {
    Ref table(build());
    if (!table || !add_attr(module, name, table.get())) return false;
  }
  return true;
}

}  // namespace

constexpr const char* kQuantaDoc =
    "Quantities with units: the class Quantity (a value or NumPy array with a unit, converted\n"
    "and combined by unit), the functions that make, format and compute with them, and the\n"
    "dicts constants, prefixes and units that list what the unit texts may name.";

// fill_module is handed over as a callback, so the names are added while build_submodule sets the
// module up.
bool quanta_submodule(PyObject* parent) { return build_submodule(parent, "quanta", kQuantaDoc, fill_module); }

}  // namespace tavorine::py::quanta
