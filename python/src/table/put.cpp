// Cell writes from Python: the write guard, the cell check, the conversion of Python and
// NumPy values into per-row cells, and the methods putcell, putcol, putcolnp, putvarcol
// and store_col_len.
//
// Every stored cell lands in the directory's shared writer state and stays pending until
// a flush. Conversions run with the interpreter attached and no lock held; the column
// form then stores all its cells under one acquisition of the writer state's mutex with
// the interpreter released.
#include "src/table/put.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "src/convert/numpy_api.hpp"
#include "values/flag_bits.hpp"
#include "src/table/rows.hpp"
#include "text.hpp"

namespace tavorine::py::table {

using convert::list_item;
using convert::py_error;
using convert::PyResult;
using numpy_api::Dtype;
using tabledesc::ColumnDesc;
using types::ArrayValue;
using types::BoolElem;
using types::DataType;
using types::ElementKind;
using types::RecordValue;
using types::TablePath;
using types::ValueKind;

namespace {

constexpr std::string_view kNotWritable = "table is not writable";
constexpr std::string_view kReferenceReadOnly =
    "this is a reference table (a query()/sort() result): tavorine does not route writes through its row "
    "order yet, so it is read-only \xe2\x80\x94 write through the source table instead";

constexpr std::string_view kSelectedCopyReadOnly =
    "this is a copy of the selected rows (a selection of stored columns): writes to it would never reach "
    "the source table, so it is read-only \xe2\x80\x94 write through the source table instead";

std::string_view value_kind_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::Bool: return "boolean";
    case ValueKind::UChar: return "uchar";
    case ValueKind::Short: return "short";
    case ValueKind::UShort: return "ushort";
    case ValueKind::Int: return "int";
    case ValueKind::UInt: return "uint";
    case ValueKind::Int64: return "int64";
    case ValueKind::Float: return "float";
    case ValueKind::Double: return "double";
    case ValueKind::Complex: return "complex";
    case ValueKind::DComplex: return "dcomplex";
    case ValueKind::String: return "string";
    case ValueKind::Record: return "record";
    case ValueKind::Table: return "string";
    case ValueKind::Array: return "array";
  }
  return "unknown";
}

// The value kind a scalar column of the data type holds; nothing for types that hold
// none (Char among them).
std::optional<ValueKind> scalar_kind(DataType type) {
  switch (type) {
    case DataType::Bool: return ValueKind::Bool;
    case DataType::UChar: return ValueKind::UChar;
    case DataType::Short: return ValueKind::Short;
    case DataType::UShort: return ValueKind::UShort;
    case DataType::Int: return ValueKind::Int;
    case DataType::UInt: return ValueKind::UInt;
    case DataType::Int64: return ValueKind::Int64;
    case DataType::Float: return ValueKind::Float;
    case DataType::Double: return ValueKind::Double;
    case DataType::Complex: return ValueKind::Complex;
    case DataType::DComplex: return ValueKind::DComplex;
    case DataType::String: return ValueKind::String;
    default: return std::nullopt;
  }
}

std::string_view column_type_text(DataType type) {
  if (type == DataType::Char) return "uchar";
  if (type == DataType::Record) return "record";
  const auto kind = scalar_kind(type);
  return kind ? value_kind_text(*kind) : "unknown";
}

bool record_fits_column(const ColumnDesc& column, const RecordValue& value) {
  if (column.is_record()) return value.kind() == ValueKind::Record;
  const auto wanted = scalar_kind(column.data_type);
  if (!wanted) return false;
  if (!column.is_array()) return value.kind() == *wanted;
  const auto* array = value.get_if<ArrayValue>();
  return array != nullptr && types::element_data_type(array->data.kind()) == column.data_type;
}

template <class Int>
std::string bracketed(const std::vector<Int>& extents) {
  std::string out = "[";
  for (std::size_t i = 0; i < extents.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", extents[i]);
  return out + "]";
}

// The column's fixed shape in NumPy order, negative extents as 0.
std::vector<std::uint64_t> fixed_shape_np(const ColumnDesc& column) {
  std::vector<std::uint64_t> shape;
  if (!column.shape) return shape;
  for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it) {
    shape.push_back(*it < 0 ? 0 : static_cast<std::uint64_t>(*it));
  }
  return shape;
}

ReadFailure engine_write_failure(const tavorine::table::WriteTableError& error) {
  return ReadFailure{PyExc_RuntimeError, error.message()};
}

std::optional<std::string_view> column_np_name(std::optional<DataType> type) { return types::data_type_to_np(type); }

// ---------------------------------------------------------------------------------------
// Python helpers

// str(kind) of `value.dtype`, or nothing (no error) when the value has no dtype.
PyResult<std::optional<std::string>> dtype_kind(PyObject* value, Ref& dtype_out) {
  // Python's own scalars and containers have none; asking would build an AttributeError.
  if (value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
      PyComplex_CheckExact(value) || PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) ||
      PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value)) {
    return std::optional<std::string>();
  }
  Ref dtype(PyObject_GetAttrString(value, "dtype"));
  if (!dtype) {
    PyErr_Clear();
    return std::optional<std::string>();
  }
  Ref kind(PyObject_GetAttrString(dtype.get(), "kind"));
  if (!kind) return py_error();
  std::string text;
  if (!extract(kind.get(), text)) return py_error();
  dtype_out = std::move(dtype);
  return std::optional(std::move(text));
}

// The canonical NumPy name of a dtype's kind and item size, or nothing.
PyResult<std::optional<std::string>> dtype_name(PyObject* dtype) {
  Ref kind(PyObject_GetAttrString(dtype, "kind"));
  if (!kind) return py_error();
  Ref size(PyObject_GetAttrString(dtype, "itemsize"));
  if (!size) return py_error();
  std::string kind_text;
  std::uint64_t itemsize = 0;
  if (!extract(kind.get(), kind_text) || !extract(size.get(), itemsize)) return py_error();
  const auto name = types::np_kind_itemsize(kind_text, itemsize);
  if (!name) return std::optional<std::string>();
  return std::optional(std::string(*name));
}

// Where the elements of a value land: the column (its name for messages) and the row of
// element 0; each row takes `per_row` elements in logical order (0: all of them land in
// the first row).
struct Placement {
  std::string_view column;
  std::uint64_t first_row = 0;
  std::uint64_t per_row = 1;

  std::uint64_t row_of(std::uint64_t element) const {
    const std::uint64_t offset = per_row == 0 ? 0 : element / per_row;
    return first_row + offset;
  }
};

// The OverflowError for a value the column's integer type cannot hold: stored, it would
// wrap into another number.
std::unexpected<convert::PyErrorSet> does_not_fit(PyObject* value, std::string_view type_name, const Placement& at,
                                                  std::uint64_t element) {
  Ref text(PyObject_Str(value));
  if (!text) return py_error();
  std::string shown;
  if (!extract(text.get(), shown)) return py_error();
  raise(PyExc_OverflowError, fmt::format("{} does not fit column {} of type {} (row {})", shown, at.column, type_name,
                                         at.row_of(element)));
  return py_error();
}

// The integer range of a column's NumPy type name; nothing for a non-integer type.
std::optional<std::pair<std::int64_t, std::int64_t>> integer_range(std::string_view name) {
  if (name == "uint8") return std::pair<std::int64_t, std::int64_t>{0, UINT8_MAX};
  if (name == "int16") return std::pair<std::int64_t, std::int64_t>{INT16_MIN, INT16_MAX};
  if (name == "uint16") return std::pair<std::int64_t, std::int64_t>{0, UINT16_MAX};
  if (name == "int32") return std::pair<std::int64_t, std::int64_t>{INT32_MIN, INT32_MAX};
  if (name == "uint32") return std::pair<std::int64_t, std::int64_t>{0, UINT32_MAX};
  if (name == "int64") return std::pair<std::int64_t, std::int64_t>{INT64_MIN, INT64_MAX};
  return std::nullopt;
}

// The column type text of a NumPy type name of a column ("double" for "float64").
std::string_view np_column_type_text(std::string_view name) {
  for (const DataType type : {DataType::Bool, DataType::UChar, DataType::Short, DataType::UShort, DataType::Int,
                              DataType::UInt, DataType::Int64, DataType::Float, DataType::Double}) {
    if (column_np_name(type) == name) return column_type_text(type);
  }
  return "unknown";
}

// The TypeError of the cell check for complex values bound for a column of real numbers,
// Bools or integers: astype would drop their imaginary parts with no more than a warning.
std::unexpected<convert::PyErrorSet> complex_into_real(PyObject* dtype, std::string_view name, const Placement& at) {
  Ref size(PyObject_GetAttrString(dtype, "itemsize"));
  if (!size) return py_error();
  std::uint64_t itemsize = 0;
  if (!extract(size.get(), itemsize)) return py_error();
  raise(PyExc_TypeError, fmt::format("putcol/putcell: {} cannot be stored in column {} (valueType {})",
                                     value_kind_text(itemsize == 8 ? ValueKind::Complex : ValueKind::DComplex),
                                     at.column, np_column_type_text(name)));
  return py_error();
}

// The Boolean mask of the elements of a NumPy value outside an integer range, compared
// exactly. Integers are held against the bounds as Python ints. A real number lands as
// the whole number astype keeps (truncated toward zero), which must lie from the low
// bound up to below high + 1: both bounds are 0 or powers of two, which every floating
// type holds exactly, where high itself (2^63 - 1 as a double) would round up to the
// first value outside.
PyResult<Ref> integer_outside(PyObject* value, PyObject* dtype, std::string_view kind_text,
                              std::pair<std::int64_t, std::int64_t> range) {
  Ref low;
  Ref high;
  Ref compared = Ref::borrowed(value);
  int past_high = Py_LE;
  if (kind_text == "f") {
    Ref size(PyObject_GetAttrString(dtype, "itemsize"));
    if (!size) return py_error();
    std::uint64_t itemsize = 0;
    if (!extract(size.get(), itemsize)) return py_error();
    // Half and single precision widen to double exactly (and compare without casting a
    // bound down to their own range).
    if (itemsize < sizeof(double)) {
      compared = Ref(PyObject_CallMethod(value, "astype", "s", "float64"));
      if (!compared) return py_error();
    }
    Ref numpy(PyImport_ImportModule("numpy"));
    Ref whole(numpy ? PyObject_CallMethod(numpy.get(), "trunc", "(O)", compared.get()) : nullptr);
    if (!whole) return py_error();
    compared = std::move(whole);
    low = Ref(PyFloat_FromDouble(static_cast<double>(range.first)));
    high = Ref(PyFloat_FromDouble(2.0 * static_cast<double>(range.second / 2 + 1)));
    past_high = Py_LT;
  } else {
    low = Ref(PyLong_FromLongLong(range.first));
    high = Ref(PyLong_FromLongLong(range.second));
  }
  if (!low || !high) return py_error();
  Ref above_low(PyObject_RichCompare(compared.get(), low.get(), Py_GE));
  Ref below_high(above_low ? PyObject_RichCompare(compared.get(), high.get(), past_high) : nullptr);
  Ref inside(below_high ? PyNumber_And(above_low.get(), below_high.get()) : nullptr);
  Ref outside(inside ? PyNumber_Invert(inside.get()) : nullptr);
  if (!outside) return py_error();
  return outside;
}

// The flat index (in logical order) of the first element of a float64 or complex128 array
// that single precision would hold as an infinity, found in one pass without temporaries;
// nothing inside when every element fits, nothing at all for other values
// (convert::first_rounded_infinity serves them).
std::optional<std::optional<std::uint64_t>> first_single_overflow(PyObject* value) {
  if (numpy_api::ensure_if_imported() != 1 || !PyArray_Check(value)) return std::nullopt;
  const bool real = numpy_api::array_has_dtype(value, Dtype::Float64);
  if (!real && !numpy_api::array_has_dtype(value, Dtype::Complex128)) return std::nullopt;
  std::uint64_t k = 0;
  std::optional<std::uint64_t> first;
  numpy_api::for_each_element(reinterpret_cast<PyArrayObject*>(value), [&](const char* p) {
    if (!first && (types::overflows_float(numpy_api::read_elem<double>(p)) ||
                   (!real && types::overflows_float(numpy_api::read_elem<double>(p + sizeof(double)))))) {
      first = k;
    }
    ++k;
  });
  return std::optional(first);
}

// The OverflowError of does_not_fit for element `index` (a flat index) of a NumPy value.
std::unexpected<convert::PyErrorSet> refuse_element(PyObject* value, std::uint64_t index, std::string_view name,
                                                    const Placement& at) {
  Ref flat(PyObject_CallMethod(value, "ravel", nullptr));
  Ref element(flat ? PySequence_GetItem(flat.get(), static_cast<Py_ssize_t>(index)) : nullptr);
  if (!element) return py_error();
  return does_not_fit(element.get(), name, at, index);
}

// The check of check_fits for an array of Python objects bound for single precision
// (a list holding an integer beyond 64 bits becomes one): its numbers widened to double
// precision first, where they stay finite. Objects that do not widen are left to the
// cast, which refuses them itself.
Status<convert::PyErrorSet> check_objects_fit_single(PyObject* value, std::string_view name, const Placement& at) {
  Ref wide(PyObject_CallMethod(value, "astype", "s", name == "float32" ? "float64" : "complex128"));
  if (!wide) {
    PyErr_Clear();
    return {};
  }
  const auto scanned = first_single_overflow(wide.get());
  if (!scanned || !*scanned) return {};
  return refuse_element(value, **scanned, name, at);
}

// Before a NumPy value is cast to a column's type: the TypeError of complex_into_real for
// complex values bound for a column without an imaginary part; for an integer type, the
// OverflowError of does_not_fit for its first element outside the type's range (NaN
// included), since astype would wrap it silently; for the real and complex types, the same
// for its first finite element that would become an infinity (a long double beyond double
// precision for Double and DComplex). Types that cast safely are not looked at.
Status<convert::PyErrorSet> check_fits(PyObject* value, PyObject* dtype, std::string_view name, const Placement& at) {
  Ref kind(PyObject_GetAttrString(dtype, "kind"));
  if (!kind) return py_error();
  std::string kind_text;
  if (!extract(kind.get(), kind_text)) return py_error();
  if (kind_text == "c" && !name.starts_with("complex")) return complex_into_real(dtype, name, at);
  const auto range = integer_range(name);
  // Finite values beyond a floating type's range would become infinities: doubles going
  // to single precision, long doubles to either. Integers (at most 2^64) are all inside.
  const bool single = name == "float32" || name == "complex64";
  const bool floating = single || name == "float64" || name == "complex128";
  if (single && kind_text == "O") return check_objects_fit_single(value, name, at);
  if (range ? kind_text != "i" && kind_text != "u" && kind_text != "f"
            : !floating || (kind_text != "f" && kind_text != "c")) {
    return {};
  }
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return py_error();
  Ref safe(PyObject_CallMethod(numpy.get(), "can_cast", "Oss", dtype, std::string(name).c_str(), "safe"));
  if (!safe) return py_error();
  if (safe.get() == Py_True) return {};
  if (single) {
    if (const auto scanned = first_single_overflow(value)) {
      if (!*scanned) return {};
      return refuse_element(value, **scanned, name, at);
    }
  }
  std::optional<std::uint64_t> found;
  if (range) {
    Ref outside = TV_TRY(integer_outside(value, dtype, kind_text, *range));
    found = TV_TRY(convert::first_set(outside.get()));
  } else {
    found = TV_TRY(convert::first_rounded_infinity(value, name));
  }
  if (!found) return {};
  return refuse_element(value, *found, name, at);
}

// Where the elements of a NumPy value of extents `dims` land: one row each in a scalar
// column, one row per index of the first axis in an array column, all in the first row
// for a single cell.
Placement placement_of(PyObject* value, std::string_view column, std::uint64_t first_row, bool is_array,
                       bool single_cell) {
  Placement at{column, first_row, 1};
  if (single_cell) {
    at.per_row = 0;
  } else if (is_array && numpy_api::ensure_if_imported() == 1 && PyArray_Check(value)) {
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    const npy_intp rows = PyArray_NDIM(array) > 0 ? PyArray_DIMS(array)[0] : 0;
    at.per_row = rows > 0 ? static_cast<std::uint64_t>(PyArray_SIZE(array) / rows) : 0;
  }
  return at;
}

// Before a list or tuple bound for an integer column meets asarray: its first Python int
// (at any depth, counted in logical order) outside the column type's range is refused.
// NumPy holds a list that mixes ints beyond 64 bits with others as float64 or objects,
// where 2^63 - 1 and 2^63 are one number; here each is the number it is.
Status<convert::PyErrorSet> check_listed_integers(PyObject* value, std::pair<std::int64_t, std::int64_t> range,
                                                  std::string_view name, const Placement& at, std::uint64_t& index) {
  convert::NestingGuard nesting;
  if (!nesting.enter(" while checking a list")) return py_error();
  Ref items(PySequence_Fast(value, "expected a list"));
  if (!items) return py_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (PyList_Check(item) || PyTuple_Check(item)) {
      TV_CHECK(check_listed_integers(item, range, name, at, index));
      continue;
    }
    if (PyLong_Check(item) && !PyBool_Check(item)) {
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (number == -1 && PyErr_Occurred()) return py_error();
      if (overflow != 0 || number < range.first || number > range.second) return does_not_fit(item, name, at, index);
    }
    ++index;
  }
  return {};
}

// `value.astype(name)` unless the value's dtype already has that name; with `at`, a value
// that the cast would wrap is refused first (check_fits).
PyResult<Ref> cast_to(Ref value, std::string_view name, const Placement* at = nullptr) {
  Ref dtype(PyObject_GetAttrString(value.get(), "dtype"));
  if (!dtype) return py_error();
  auto current = TV_TRY(dtype_name(dtype.get()));
  if (current && *current == name) return value;
  if (at != nullptr) TV_CHECK(check_fits(value.get(), dtype.get(), name, *at));
  Ref result(PyObject_CallMethod(value.get(), "astype", "s#", name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!result) return py_error();
  return result;
}

bool is_ndarray(PyObject* value) {
  const int available = numpy_api::ensure_if_imported();
  if (available < 0) PyErr_Clear();
  return available == 1 && PyArray_Check(value);
}

// Calls f(std::type_identity<T>{}) for the element type of a NumPy array in native
// byte order among the twelve numeric ones; nothing for any other object.
template <class F>
auto with_numeric_dtype(PyObject* value, F&& f) -> std::optional<decltype(f(std::type_identity<double>{}))> {
  if (!is_ndarray(value)) return std::nullopt;
  using numpy_api::array_has_dtype;
  if (array_has_dtype(value, Dtype::Complex64)) return f(std::type_identity<std::complex<float>>{});
  if (array_has_dtype(value, Dtype::Complex128)) return f(std::type_identity<std::complex<double>>{});
  if (array_has_dtype(value, Dtype::Float64)) return f(std::type_identity<double>{});
  if (array_has_dtype(value, Dtype::Float32)) return f(std::type_identity<float>{});
  if (array_has_dtype(value, Dtype::UInt8)) return f(std::type_identity<std::uint8_t>{});
  if (array_has_dtype(value, Dtype::Int16)) return f(std::type_identity<std::int16_t>{});
  if (array_has_dtype(value, Dtype::UInt32)) return f(std::type_identity<std::uint32_t>{});
  if (array_has_dtype(value, Dtype::UInt16)) return f(std::type_identity<std::uint16_t>{});
  if (array_has_dtype(value, Dtype::Int64)) return f(std::type_identity<std::int64_t>{});
  if (array_has_dtype(value, Dtype::Int32)) return f(std::type_identity<std::int32_t>{});
  if (array_has_dtype(value, Dtype::Bool)) return f(std::type_identity<BoolElem>{});
  return std::nullopt;
}

bool is_object_array(PyObject* value) { return is_ndarray(value) && numpy_api::array_has_dtype(value, Dtype::Object); }

// The text of an object-array element bound for a String array column, as the same
// element is stored in a String scalar column: a str's own text, bytes as UTF-8 text,
// None as the empty string, another object by the one conversion of values; a number
// (or any value that is no text) is refused, not stored as "".
PyResult<std::string> object_element_text(PyObject* element, std::string_view column) {
  if (element == nullptr || element == Py_None) return std::string();
  if (PyUnicode_Check(element)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(element, &size);
    if (utf8 == nullptr) return py_error();
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  RecordValue cell = TV_TRY(convert::pyobject_to_record(element));
  if (auto* text = cell.get_if<std::string>()) return std::move(*text);
  raise(PyExc_TypeError, fmt::format("putcol/putcell: {} cannot be stored in column {} (valueType string)",
                                     value_kind_text(cell.kind()), column));
  return py_error();
}

PyResult<std::vector<std::string>> object_array_texts(PyArrayObject* array, std::string_view column) {
  // The elements are held while they convert: a conversion may run Python code, which
  // may change the array.
  std::vector<Ref> elements;
  elements.reserve(static_cast<std::size_t>(PyArray_SIZE(array)));
  numpy_api::for_each_element(array, [&](const char* p) {
    elements.push_back(Ref::borrowed(numpy_api::read_elem<PyObject*>(p)));
  });
  std::vector<std::string> texts;
  texts.reserve(elements.size());
  for (const Ref& element : elements) texts.push_back(TV_TRY(object_element_text(element.get(), column)));
  return texts;
}

// Calls take(text) with the UTF-8 text of each element of a NumPy str array with axes, in
// logical order, read from its buffer of fixed-width UCS-4 elements as tolist() would give
// them (trailing NUL characters are padding), without a Python object per element. False
// when `take` says no, or when the array is in the other byte order, is borrowed by a
// writer or holds a code point UTF-8 has no form for: tolist() then takes it, and the
// conversion of its strs reports what is wrong.
template <class Take>
bool for_each_unicode_text(PyObject* value, Take&& take) {
  if (!is_ndarray(value)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_TYPE(array) != NPY_UNICODE || PyArray_NDIM(array) == 0 || !PyArray_ISNOTSWAPPED(array)) return false;
  const std::size_t width = static_cast<std::size_t>(PyArray_ITEMSIZE(array)) / sizeof(std::uint32_t);
  numpy_api::ArrayBorrow borrow;
  if (!borrow.acquire(array, numpy_api::ArrayBorrow::Mode::Shared)) {
    PyErr_Clear();
    return false;
  }
  bool going = true;
  std::vector<std::uint32_t> units(width);
  std::string text(width * 4, '\0');  // room for the longest text: 4 bytes a code point
  std::string wide;
  numpy_api::for_each_element(array, [&](const char* p) {
    if (!going) return;
    if (width != 0) std::memcpy(units.data(), p, width * sizeof(std::uint32_t));
    std::size_t n = width;
    while (n > 0 && units[n - 1] == 0) --n;
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= units[i];
    std::size_t used = 0;
    if (any < 0x80) {
      // ASCII, the common case: one byte a code point, in a loop the compiler vectorizes.
      for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(units[i]);
      used = n;
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = units[i];
        // A surrogate or a number past U+10FFFF is no character a str can encode.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
          going = false;
          return;
        }
        wide.clear();
        text::append_utf8(wide, static_cast<char32_t>(c));
        std::memcpy(text.data() + used, wide.data(), wide.size());
        used += wide.size();
      }
    }
    going = take(std::string_view(text.data(), used));
  });
  return going;
}

// The texts of for_each_unicode_text, or nothing.
std::optional<std::vector<std::string>> unicode_array_texts(PyObject* value) {
  std::vector<std::string> texts;
  if (is_ndarray(value)) texts.reserve(static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(value))));
  if (!for_each_unicode_text(value, [&](std::string_view text) { return (texts.emplace_back(text), true); })) {
    return std::nullopt;
  }
  return texts;
}

// The element of the ArrayData variant for a NumPy element type.
template <class T>
RecordValue scalar_cell(T v) {
  if constexpr (std::is_same_v<T, BoolElem>) {
    return RecordValue(static_cast<bool>(v));
  } else {
    return RecordValue(std::in_place_type<T>, v);
  }
}

// Cuts the flat elements of an array of extents `dims` into cells: whole when
// `single_cell`, else one per index of the first axis, at most `nrow`. A zero-element
// array in the single-cell form is one empty cell of its shape, so that an empty cell
// read back is written back as it was.
template <class T>
PyResult<std::vector<RecordValue>> cut_cells(std::vector<T> elements, std::span<const npy_intp> dims,
                                             std::uint64_t nrow, bool single_cell) {
  std::vector<RecordValue> cells;
  if (dims.empty()) return cells;
  std::vector<std::uint32_t> cell_shape;
  std::uint64_t cell_size = 1;
  for (std::size_t d = single_cell ? 0 : 1; d < dims.size(); ++d) {
    if (dims[d] > static_cast<npy_intp>(std::numeric_limits<std::uint32_t>::max())) {
      raise(PyExc_ValueError, fmt::format("putcol: extent {} exceeds the largest cell extent", dims[d]));
      return py_error();
    }
    cell_shape.push_back(static_cast<std::uint32_t>(dims[d]));
    cell_size *= static_cast<std::uint64_t>(dims[d]);  // bounded by the array's size
  }
  const std::uint64_t total = elements.size();
  if (single_cell) {
    if (nrow >= 1) cells.emplace_back(ArrayValue{std::move(cell_shape), types::ArrayData(std::move(elements))});
    return cells;
  }
  if (total == 0) return cells;
  if (cell_size == 0) cell_size = 1;
  cells.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nrow, total / cell_size + 1)));
  for (std::uint64_t i = 0; i < nrow; ++i) {
    const std::uint64_t start = i * cell_size;
    if (start >= total) break;
    const std::uint64_t end = std::min(start + cell_size, total);
    std::vector<T> part(elements.begin() + static_cast<std::ptrdiff_t>(start),
                        elements.begin() + static_cast<std::ptrdiff_t>(end));
    cells.emplace_back(ArrayValue{cell_shape, types::ArrayData(std::move(part))});
  }
  return cells;
}

std::span<const npy_intp> dims_of(PyObject* array) {
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  return {PyArray_DIMS(a), static_cast<std::size_t>(PyArray_NDIM(a))};
}

PyResult<std::vector<RecordValue>> string_array_cell(PyObject* dict);

// The TypeError for a NumPy object whose element type no cell holds.
std::unexpected<convert::PyErrorSet> unsupported_array(PyObject* value) {
  Ref dtype(PyObject_GetAttrString(value, "dtype"));
  Ref text(dtype ? PyObject_Str(dtype.get()) : nullptr);
  if (!text) return py_error();
  std::string name;
  if (!extract(text.get(), name)) return py_error();
  raise(PyExc_TypeError, fmt::format("putcol: unsupported array data {}", name));
  return py_error();
}

// The TypeError for a value that cannot be the cells of an array column.
std::unexpected<convert::PyErrorSet> not_an_array(std::string_view column_name, PyObject* value) {
  raise(PyExc_TypeError, fmt::format("putcol: column {} holds arrays: expected a NumPy array, a list or a string "
                                     "array dict, got {}",
                                     column_name, type_name(value)));
  return py_error();
}

PyResult<std::vector<RecordValue>> array_column_cells(Ref value, std::optional<DataType> type,
                                                      std::string_view column_name, std::uint64_t first_row,
                                                      std::uint64_t nrow, bool single_cell) {
  if (PyDict_Check(value.get())) return string_array_cell(value.get());
  if (PyList_Check(value.get()) || PyTuple_Check(value.get())) {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return py_error();
    Ref array(PyObject_CallMethod(numpy.get(), "asarray", "(O)", value.get()));
    if (!array) return py_error();
    std::optional<std::string_view> target = column_np_name(type);
    if (!target && type == DataType::String) target = "object";
    if (target) {
      const Placement at = placement_of(array.get(), column_name, first_row, true, single_cell);
      if (const auto range = integer_range(*target)) {
        std::uint64_t index = 0;
        TV_CHECK(check_listed_integers(value.get(), *range, *target, at, index));
      }
      array = TV_TRY(cast_to(std::move(array), *target, &at));
    }
    value = std::move(array);
  }
  auto typed = with_numeric_dtype(value.get(), [&]<class T>(std::type_identity<T>) -> PyResult<std::vector<RecordValue>> {
    auto elements = TV_TRY(convert::ndarray_elements<T>(value.get()));
    return cut_cells(std::move(elements), dims_of(value.get()), nrow, single_cell);
  });
  if (typed) return std::move(*typed);
  if (is_object_array(value.get())) {
    auto texts = TV_TRY(object_array_texts(reinterpret_cast<PyArrayObject*>(value.get()), column_name));
    return cut_cells(std::move(texts), dims_of(value.get()), nrow, single_cell);
  }
  if (!PyObject_HasAttrString(value.get(), "dtype")) return not_an_array(column_name, value.get());
  return unsupported_array(value.get());
}

// An integer of Python or NumPy (not a Boolean) as a Python int; null when `item` is none.
Ref integer_of(PyObject* item) {
  if (PyBool_Check(item)) return Ref();
  const bool numpy_integer = numpy_api::ensure_if_imported() == 1 && PyArray_IsScalar(item, Integer);
  if (!PyLong_Check(item) && !numpy_integer) return Ref();
  return Ref(PyNumber_Index(item));
}

// A real number of Python or NumPy (a float, not an integer or a complex number).
bool is_real_scalar(PyObject* item) {
  if (PyFloat_Check(item)) return true;
  const int available = numpy_api::ensure_if_imported();
  if (available < 0) PyErr_Clear();
  return available == 1 && PyArray_IsScalar(item, Floating);
}

// Whether a Double or DComplex cell would hold an infinity in a Float or Complex column
// where it holds a finite value.
bool single_overflows(DataType type, const RecordValue& cell) {
  return (type == DataType::Float || type == DataType::Complex) && types::cell_overflows_float(cell);
}

// One item of a scalar column's value, element `index` of the value. An integer the
// column's integer type cannot hold is refused (does_not_fit) rather than wrapped; one
// beyond 64 bits for a floating-point column is taken as the nearest double.
PyResult<RecordValue> item_cell(PyObject* item, std::optional<DataType> type, const Placement& at,
                                std::uint64_t index) {
  const auto name = column_np_name(type);
  if (name && numpy_api::ensure_if_imported() == 1 && PyArray_IsScalar(item, Generic)) {
    // A NumPy scalar inside a list is cast as the same scalar given alone is: one road
    // for np.True_ or np.float64(1.5) into an integer column, whatever holds it.
    const Placement here{at.column, at.row_of(index), 1};
    Ref cast = TV_TRY(cast_to(Ref::borrowed(item), *name, &here));
    auto cell = TV_TRY(convert::pyobject_to_record(cast.get()));
    return convert::cast_scalar_to(*type, cell);
  }
  if (type) {
    if (Ref integer = integer_of(item)) {
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
      if (number == -1 && PyErr_Occurred()) return py_error();
      const auto range = name ? integer_range(*name) : std::nullopt;
      if (range && (overflow != 0 || number < range->first || number > range->second)) {
        return does_not_fit(integer.get(), *name, at, index);
      }
      if (overflow != 0 && (type == DataType::Float || type == DataType::Double || type == DataType::Complex ||
                            type == DataType::DComplex)) {
        const double nearest = PyLong_AsDouble(integer.get());
        if (nearest == -1.0 && PyErr_Occurred()) {
          PyErr_Clear();
          return does_not_fit(integer.get(), *name, at, index);
        }
        if (single_overflows(*type, RecordValue(nearest))) return does_not_fit(integer.get(), *name, at, index);
        return convert::cast_scalar_to(*type, RecordValue(nearest));
      }
    } else if (PyErr_Occurred()) {
      return py_error();
    } else if (name && integer_range(*name) && is_real_scalar(item)) {
      // A real number beyond the integer type (or not finite) is refused as a too-large
      // integer is, whatever else the column makes of reals.
      const double real = PyFloat_AsDouble(item);
      if (real == -1.0 && PyErr_Occurred()) return py_error();
      const auto [low, high] = *integer_range(*name);
      if (!types::holds_truncated(real, low, high)) {
        return does_not_fit(item, *name, at, index);
      }
    }
  }
  auto cell = TV_TRY(convert::pyobject_to_record(item));
  if (!type) return cell;
  if (single_overflows(*type, cell)) return does_not_fit(item, *name, at, index);
  return convert::cast_scalar_to(*type, cell);
}

PyResult<std::vector<RecordValue>> scalar_column_cells(Ref value, std::optional<DataType> type, const Placement& at) {
  std::vector<RecordValue> cells;
  PyObject* v = value.get();
  if (PyList_Check(v)) {
    const Py_ssize_t initial = PyList_Size(v);
    cells.reserve(static_cast<std::size_t>(initial));
    for (Py_ssize_t i = 0; i < initial; ++i) {
      Ref item = list_item(v, i);
      if (!item) break;  // the list became shorter meanwhile
      cells.push_back(TV_TRY(item_cell(item.get(), type, at, static_cast<std::uint64_t>(i))));
    }
    return cells;
  }
  if (PyTuple_Check(v)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(v);
    cells.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      cells.push_back(TV_TRY(item_cell(PyTuple_GET_ITEM(v, i), type, at, static_cast<std::uint64_t>(i))));
    }
    return cells;
  }
  if (is_object_array(v)) {
    auto* array = reinterpret_cast<PyArrayObject*>(v);
    cells.reserve(static_cast<std::size_t>(PyArray_SIZE(array)));
    bool failed = false;
    numpy_api::for_each_element(array, [&](const char* p) {
      if (failed) return;
      PyObject* element = numpy_api::read_elem<PyObject*>(p);
      auto cell = convert::pyobject_to_record(element != nullptr ? element : Py_None);
      if (!cell) {
        failed = true;
        return;
      }
      cells.push_back(std::move(*cell));
    });
    if (failed) return py_error();
    return cells;
  }
  auto typed = with_numeric_dtype(v, [&]<class T>(std::type_identity<T>) -> PyResult<std::vector<RecordValue>> {
    auto elements = TV_TRY(convert::ndarray_elements<T>(v));
    std::vector<RecordValue> out;
    out.reserve(elements.size());
    for (const T& e : elements) out.push_back(scalar_cell<T>(e));
    return out;
  });
  if (typed) return std::move(*typed);
  // Any other array with axes would reach the conversion of one value, which makes the
  // text of its str(): a String column would store "[1 2]".
  if (is_ndarray(v) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(v)) > 0) return unsupported_array(v);
  auto cell = TV_TRY(item_cell(v, type, at, 0));
  if (cell.kind() == ValueKind::Array) {
    raise(PyExc_TypeError, "putcol: unexpected array for a scalar column");
    return py_error();
  }
  cells.push_back(std::move(cell));
  return cells;
}

// What the conversion needs to know of a column (no type for a column the description
// no longer has).
struct ColumnFacts {
  std::optional<DataType> type;
  bool is_array = false;
  std::string name;
};

// Read under the object's locks from the current description, without copying it whole
// (a cell write asks for every cell).
ColumnFacts column_facts(Native& native, std::size_t column) {
  auto of = [&](const tabledesc::TableDesc& d) -> ColumnFacts {
    if (column >= d.columns.size()) return {};
    return {d.columns[column].data_type, d.columns[column].is_array(), d.columns[column].name};
  };
  auto inner = lock_detached(native.inner_mu);
  if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) return of(ro->table->desc());
  const auto& state = std::get<WritableInner>(native.inner).state;
  auto locked = lock_detached(state->mu);
  return of(state->store->desc);
}

// The cells of a value for a column: one per row along the first axis, or the whole
// value as one cell (`single_cell`); the first of them for row `first_row` (named when
// a value does not fit the column's type).
PyResult<std::vector<RecordValue>> cells_of(PyObject* value_in, const ColumnFacts& column, std::uint64_t first_row,
                                            std::uint64_t nrow, bool single_cell) {
  const std::optional<DataType> type = column.type;
  Ref value = Ref::borrowed(value_in);
  Ref dtype;
  const auto kind = TV_TRY(dtype_kind(value.get(), dtype));
  if (kind && *kind == "U" && type == DataType::String) {
    // Straight from the array's buffer: the same texts as its tolist() below, at a
    // fraction of the cost.
    if (auto texts = unicode_array_texts(value.get())) {
      if (column.is_array) return cut_cells(std::move(*texts), dims_of(value.get()), nrow, single_cell);
      std::vector<RecordValue> cells;
      cells.reserve(texts->size());
      for (std::string& text : *texts) cells.emplace_back(std::move(text));
      return cells;
    }
  }
  bool text_array = false;
  if (kind && (*kind == "U" || *kind == "S")) {
    Ref list(PyObject_CallMethod(value.get(), "tolist", nullptr));
    if (!list) return py_error();
    value = std::move(list);
    text_array = true;
  }
  const auto target = column_np_name(type);
  if (!text_array && target && kind && !PyList_Check(value.get()) && !PyDict_Check(value.get())) {
    const Placement at = placement_of(value.get(), column.name, first_row, column.is_array, single_cell);
    value = TV_TRY(cast_to(std::move(value), *target, &at));
  }
  if (column.is_array) return array_column_cells(std::move(value), type, column.name, first_row, nrow, single_cell);
  const Placement at{column.name, first_row, 1};
  return scalar_column_cells(std::move(value), type, at);
}

// The one cell a value gives when the whole value is a cell (putcell, the dict forms):
// the last of the cells the conversion makes, or an Int 0 when it makes none.
PyResult<RecordValue> cell_of(PyObject* value, const ColumnFacts& column, std::uint64_t row) {
  auto cells = TV_TRY(cells_of(value, column, row, 1, true));
  if (cells.empty()) return RecordValue(std::int32_t{0});
  return std::move(cells.back());
}

// ---------------------------------------------------------------------------------------
// The dict forms

// A row key: "r" and a decimal number, optionally signed with a plus. With
// `strip_all`, every leading r is removed (the getvarcol form); otherwise exactly one r,
// and keys without it are skipped (nothing returned, no error).
PyResult<std::optional<std::uint64_t>> parse_row_key(PyObject* key, bool strip_all) {
  std::string text;
  if (!extract(key, text)) return py_error();
  std::string_view rest = text;
  if (strip_all) {
    while (!rest.empty() && rest.front() == 'r') rest.remove_prefix(1);
  } else {
    if (rest.empty() || rest.front() != 'r') return std::optional<std::uint64_t>();
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::uint64_t number = 0;
  bool ok = !rest.empty();
  for (const char c : rest) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(number, 10u, &number) ||
        __builtin_add_overflow(number, static_cast<std::uint64_t>(c - '0'), &number)) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    raise(PyExc_ValueError, fmt::format("bad row key {}", text));
    return py_error();
  }
  return std::optional(number);
}

// The (row number, value) pairs of a row dict, sorted stably by number.
PyResult<std::vector<std::pair<std::uint64_t, Ref>>> row_entries(PyObject* dict, bool strip_all) {
  Ref items(PyDict_Items(dict));  // a snapshot taken under the dict's own lock
  if (!items) return py_error();
  std::vector<std::pair<std::uint64_t, Ref>> entries;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  entries.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    auto number = TV_TRY(parse_row_key(PyTuple_GET_ITEM(pair, 0), strip_all));
    if (number) entries.emplace_back(*number, Ref::borrowed(PyTuple_GET_ITEM(pair, 1)));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Stores each entry's value as one cell at startrow + number - base.
PyObject* put_entries(Native& native, std::size_t column,
                      const std::vector<std::pair<std::uint64_t, Ref>>& entries, std::uint64_t startrow,
                      std::uint64_t base) {
  const ColumnFacts facts = column_facts(native, column);
  // Every entry is converted before the first is stored: a value that does not convert
  // leaves the table as it was.
  std::vector<std::pair<std::uint64_t, RecordValue>> cells;
  cells.reserve(entries.size());
  for (const auto& [number, value] : entries) {
    const std::uint64_t row = saturating_add(startrow, number - base);
    auto cell = cell_of(value.get(), facts, row);
    if (!cell) return nullptr;
    cells.emplace_back(row, std::move(*cell));
  }
  if (!put_cells(native, column, std::move(cells))) return nullptr;
  Py_RETURN_NONE;
}

PyResult<std::vector<RecordValue>> string_array_cell(PyObject* dict) {
  auto array = TV_TRY(convert::py_to_string_array(dict));
  const auto* value = array.get_if<ArrayValue>();
  if (value != nullptr) {
    std::uint64_t needed = 1;
    for (const std::uint32_t extent : value->shape) {
      if (__builtin_mul_overflow(needed, std::uint64_t{extent}, &needed)) needed = std::numeric_limits<std::uint64_t>::max();
    }
    if (needed != value->data.size()) {
      raise(PyExc_ValueError, fmt::format("string array dict holds {} strings, its shape {} needs {}",
                                          value->data.size(), bracketed(value->shape), needed));
      return py_error();
    }
  }
  std::vector<RecordValue> cells;
  cells.push_back(std::move(array));
  return cells;
}

// The string array form of putcol: one cell per first-axis index.
PyObject* put_string_array(Native& native, std::size_t column, PyObject* dict, std::uint64_t startrow) {
  auto converted = convert::pyobject_to_record(dict);
  if (!converted) return nullptr;
  auto* array = converted->get_if<ArrayValue>();
  if (array == nullptr) {
    return raise(PyExc_TypeError, fmt::format("expected a string array dict, got {}", types::debug_text(*converted)));
  }
  auto* strings = std::get_if<std::vector<std::string>>(&array->data.storage());
  if (strings == nullptr) return raise(PyExc_TypeError, "expected string array data");
  if (array->shape.empty()) return raise(PyExc_ValueError, "string array dict has no shape");
  const std::uint64_t rows = array->shape[0];
  const std::vector<std::uint32_t> cell_shape(array->shape.begin() + 1, array->shape.end());
  std::uint64_t per = 1, needed = 0;
  bool overflow = false;
  for (const std::uint32_t extent : cell_shape) overflow |= __builtin_mul_overflow(per, std::uint64_t{extent}, &per);
  overflow |= __builtin_mul_overflow(rows, per, &needed);
  if (overflow || needed > strings->size()) {
    return raise(PyExc_ValueError, fmt::format("string array dict holds {} strings, its shape {} needs more",
                                               strings->size(), bracketed(array->shape)));
  }
  std::vector<std::pair<std::uint64_t, RecordValue>> cells;
  cells.reserve(static_cast<std::size_t>(rows));
  for (std::uint64_t i = 0; i < rows; ++i) {
    const auto first = strings->begin() + static_cast<std::ptrdiff_t>(i * per);
    ArrayValue cell{cell_shape, types::ArrayData(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(per)))};
    cells.emplace_back(saturating_add(startrow, i), RecordValue(std::move(cell)));
  }
  if (!put_cells(native, column, std::move(cells))) return nullptr;
  Py_RETURN_NONE;
}

PyResult<bool> has_key(PyObject* dict, const char* key) {
  Ref name(PyUnicode_FromString(key));
  if (!name) return py_error();
  const int found = PyDict_Contains(dict, name.get());
  if (found < 0) return py_error();
  return found == 1;
}


// The body of putcol and putcolnp.
PyObject* putcol_body(const char* display, Native& native, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  const Signature sig{display, {"column", "value", "startrow", "nrow"}, 2};
  PyObject* argv[4];
  std::string name;
  std::int64_t startrow = 0, nrow = 0;
  if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) ||
      !arg_opt(argv[2], "startrow", startrow) || !arg_opt(argv[3], "nrow", nrow)) {
    return nullptr;
  }
  const auto column = col_index(native, name);
  if (!column) return nullptr;
  PyObject* value = argv[1];
  std::uint64_t start = 0;
  if (!start_row(native, startrow, start)) return nullptr;
  if (PyDict_Check(value)) {
    auto shape = has_key(value, "shape");
    if (!shape) return nullptr;
    auto array = *shape ? has_key(value, "array") : PyResult<bool>(false);
    if (!array) return nullptr;
    if (*shape && *array) return put_string_array(native, *column, value, start);
    auto entries = row_entries(value, false);
    if (!entries) return nullptr;
    return put_entries(native, *column, *entries, start, 0);
  }
  std::uint64_t n = 0;
  if (!rows_to_put(value, nrow, n)) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
    // A value without a length (a number, a 0-d array) is one cell of a scalar column;
    // an array column needs an array of cells.
    const ColumnFacts facts = column_facts(native, *column);
    if (facts.is_array) {
      (void)not_an_array(facts.name, value);
      return nullptr;
    }
    n = 1;
  }
  return put_column_form(native, *column, value, start, n);
}

}  // namespace

bool start_row(Native& native, std::int64_t startrow, std::uint64_t& start) {
  return resolve_row(startrow, startrow < 0 ? row_count(native) : 0, start);
}

bool rows_to_put(PyObject* value, std::int64_t nrow, std::uint64_t& rows) {
  if (nrow > 0) {
    rows = static_cast<std::uint64_t>(nrow);
    return true;
  }
  const Py_ssize_t length = PyObject_Length(value);
  if (length < 0) return false;
  rows = static_cast<std::uint64_t>(length);
  return true;
}

// ---------------------------------------------------------------------------------------
// The write guard and the one-cell store

std::shared_ptr<WriteState> guarded_state(Native& native) {
  if (native.selected_copy) {
    raise(PyExc_ValueError, kSelectedCopyReadOnly);
    return nullptr;
  }
  if (auto* w = std::get_if<WritableInner>(&native.inner)) return w->state.get();
  raise(PyExc_ValueError, native.reference ? kReferenceReadOnly : kNotWritable);
  return nullptr;
}

std::shared_ptr<WriteState> guarded_state_locked(Native& native) {
  auto inner = lock_detached(native.inner_mu);
  return guarded_state(native);
}

std::optional<ReadFailure> check_cell(const ColumnDesc& column, const RecordValue& value) {
  if (!record_fits_column(column, value)) {
    return ReadFailure{PyExc_TypeError,
                       fmt::format("putcol/putcell: {} cannot be stored in column {} (valueType {})",
                                   value_kind_text(value.kind()), column.name, column_type_text(column.data_type))};
  }
  const auto* array = value.get_if<ArrayValue>();
  if (array == nullptr || !column.shape) return std::nullopt;
  const auto fixed = fixed_shape_np(column);
  if (fixed.empty()) return std::nullopt;
  bool same = fixed.size() == array->shape.size();
  for (std::size_t i = 0; same && i < fixed.size(); ++i) same = fixed[i] == array->shape[i];
  if (same) return std::nullopt;
  return ReadFailure{PyExc_ValueError, fmt::format("putcol: cell shape {} does not match column {} fixed shape {}",
                                                   bracketed(array->shape), column.name, bracketed(fixed))};
}

std::optional<ReadFailure> store_cell(WriteState& state, std::size_t column, std::uint64_t row, RecordValue value) {
  auto& store = *state.store;
  if (column < store.desc.columns.size()) {
    if (auto refused = check_cell(store.desc.columns[column], value)) return refused;
  }
  if (auto stored = store.putcell(column, row, std::move(value)); !stored) return engine_write_failure(stored.error());
  state.mark_edited();
  return std::nullopt;
}

namespace {

// A cell checked against the column and brought to its exact form for the row, before
// anything of its call is buffered. REQUIRES: `state.mu` held.
std::optional<ReadFailure> prepare_cell(const tavorine::table::WritableTable& store, const ColumnDesc& desc,
                                        std::uint64_t row, RecordValue& cell) {
  if (row >= store.nrow) {
    return engine_write_failure(tavorine::table::WriteTableError::row_out_of_range(row, store.nrow));
  }
  if (auto refused = check_cell(desc, cell)) return refused;
  auto conformed = tavorine::table::conform_cell(desc, std::move(cell));
  if (!conformed) {
    return engine_write_failure(tavorine::table::WriteTableError::bad_cell(desc.name, conformed.error().message()));
  }
  cell = std::move(*conformed);
  return std::nullopt;
}

// The column's buffer of a store whose description has the column; nothing otherwise.
// REQUIRES: `state.mu` held.
const ColumnDesc* stored_column(const WriteState& state, std::size_t column) {
  const auto& store = *state.store;
  if (column >= store.desc.columns.size() || column >= store.cells.size()) return nullptr;
  return &store.desc.columns[column];
}

void mark_column_edited(WriteState& state, std::size_t column) {
  auto& store = *state.store;
  if (column < store.touched.size()) store.touched[column] = true;
  state.mark_edited();
}

// Stores cells at rows startrow, startrow + 1, ..., all or none: the whole row range and
// every cell are checked before the first is buffered. REQUIRES: `state.mu` held.
std::optional<ReadFailure> store_run(WriteState& state, std::size_t column, std::uint64_t startrow,
                                     std::vector<RecordValue>& cells) {
  auto& store = *state.store;
  if (cells.empty()) return std::nullopt;
  const ColumnDesc* desc = stored_column(state, column);
  if (desc == nullptr) return store_cell(state, column, startrow, std::move(cells[0]));  // the engine's refusal
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (auto refused = prepare_cell(store, *desc, saturating_add(startrow, i), cells[i])) return refused;
  }
  if (auto refused = settle_staged(state, column)) return refused;
  auto& buffer = store.cells[column];
  for (std::size_t i = 0; i < cells.size(); ++i) buffer.put(startrow + i, std::move(cells[i]));
  mark_column_edited(state, column);
  return std::nullopt;
}

}  // namespace

std::optional<ReadFailure> store_cells(WriteState& state, std::size_t column,
                                       std::vector<std::pair<std::uint64_t, RecordValue>>& cells) {
  auto& store = *state.store;
  if (cells.empty()) return std::nullopt;
  const ColumnDesc* desc = stored_column(state, column);
  if (desc == nullptr) return store_cell(state, column, cells[0].first, std::move(cells[0].second));
  for (auto& [row, cell] : cells) {
    if (auto refused = prepare_cell(store, *desc, row, cell)) return refused;
  }
  if (auto refused = settle_staged(state, column)) return refused;
  auto& buffer = store.cells[column];
  for (auto& [row, cell] : cells) buffer.put(row, std::move(cell));
  mark_column_edited(state, column);
  return std::nullopt;
}

bool put_cells(Native& native, std::size_t column, std::vector<std::pair<std::uint64_t, RecordValue>> cells) {
  if (cells.empty()) return true;
  auto inner = lock_detached(native.inner_mu);
  auto state = guarded_state(native);
  if (!state) return false;
  auto locked = lock_detached(state->mu);
  if (auto refused = store_cells(*state, column, cells)) {
    raise_failure(*refused);
    return false;
  }
  return true;
}

bool put_cell(Native& native, std::size_t column, std::uint64_t row, RecordValue value) {
  auto inner = lock_detached(native.inner_mu);
  auto state = guarded_state(native);
  if (!state) return false;
  auto locked = lock_detached(state->mu);
  if (auto refused = store_cell(*state, column, row, std::move(value))) {
    raise_failure(*refused);
    return false;
  }
  return true;
}

bool check_array_fits(PyObject* value, std::string_view np_name, std::string_view column, std::uint64_t first_row) {
  Ref dtype(PyObject_GetAttrString(value, "dtype"));
  if (!dtype) return false;
  const Placement at = placement_of(value, column, first_row, true, false);
  return check_fits(value, dtype.get(), np_name, at).has_value();
}

PyResult<std::vector<RecordValue>> value_to_cells(Native& native, std::size_t column, PyObject* value,
                                                  std::uint64_t first_row, std::uint64_t nrow, bool is_array_column,
                                                  bool single_cell) {
  ColumnFacts facts = column_facts(native, column);
  facts.is_array = is_array_column;
  return cells_of(value, facts, first_row, nrow, single_cell);
}

namespace {

// The bytes of a NumPy Boolean array read as flags (any byte other than zero is true),
// for building a vector of flags in one pass.
struct FlagReader {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = BoolElem;
  using difference_type = std::ptrdiff_t;
  using pointer = const BoolElem*;
  using reference = BoolElem;
  const std::uint8_t* at;
  BoolElem operator*() const { return BoolElem(*at != 0); }
  FlagReader& operator++() {
    ++at;
    return *this;
  }
  FlagReader operator++(int) { return FlagReader{at++}; }
  difference_type operator-(const FlagReader& other) const { return at - other.at; }
  bool operator==(const FlagReader& other) const = default;
};

// A C-ordered NumPy array that already holds the column's element type in this
// machine's byte order, as one block of cells: its bytes copied once, no value per
// cell. Cells are cut as the general conversion cuts them (a scalar column takes every
// element, an array column one cell per index of the first axis, at most `nrow`).
// Nothing when the value takes the general conversion.
std::optional<pending::CellBlock> block_of(PyObject* value, const ColumnDesc& column, std::uint64_t nrow) {
  if (column.is_record() || numpy_api::ensure_if_imported() != 1 || !PyArray_Check(value)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  const auto dtype = numpy_api::native_dtype(column.data_type);
  const int ndim = PyArray_NDIM(array);
  if (!dtype || !numpy_api::array_has_dtype(value, *dtype) || !PyArray_IS_C_CONTIGUOUS(array) ||
      !PyArray_ISALIGNED(array) || ndim < (column.is_array() ? 2 : 1) || PyArray_SIZE(array) == 0) {
    return std::nullopt;
  }
  pending::CellBlock block;
  const npy_intp* dims = PyArray_DIMS(array);
  std::uint64_t elements = static_cast<std::uint64_t>(PyArray_SIZE(array));
  if (column.is_array()) {
    block.scalar = false;
    for (int d = 1; d < ndim; ++d) {
      if (dims[d] > static_cast<npy_intp>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
      block.cell_shape.push_back(static_cast<std::uint32_t>(dims[d]));
    }
    block.rows = std::min(nrow, static_cast<std::uint64_t>(dims[0]));
    elements = block.rows * (elements / static_cast<std::uint64_t>(dims[0]));
  } else {
    block.rows = elements;
  }
  const auto* data = static_cast<const char*>(PyArray_DATA(array));
  std::visit(
      [&]<class T>(std::vector<T>&) {
        if constexpr (!std::is_same_v<T, std::string>) {
          const auto* first = reinterpret_cast<const T*>(data);
          Detached detached;
          if constexpr (std::is_same_v<T, BoolElem>) {
            // Bytes of a Boolean array other than 0 and 1 are true. Array cells are held
            // packed, as they are stored: one pass over the array's bytes, and no copy of
            // them a byte per flag to be packed again at the flush.
            if (!block.scalar) {
              auto bits = std::make_shared<std::vector<std::uint8_t>>((elements + 7) / 8);
              flag_bits::pack_flags(reinterpret_cast<const std::uint8_t*>(data), elements, bits->data());
              block = pending::CellBlock::of_flags(block.rows, std::move(block.cell_shape), std::move(bits));
              return;
            }
            // Scalar flags: the vector is built straight from the array's bytes, each made
            // a flag as it is placed: one pass rather than one clearing them and one
            // writing them.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
            block.data = types::ArrayData(std::vector<BoolElem>(FlagReader{bytes}, FlagReader{bytes + elements}));
          } else {
            block.data = types::ArrayData(pending::copy_elements(first, elements));
          }
        }
      },
      types::empty_array_data(*types::element_kind_of(column.data_type)).storage());
  return block;
}

// A list or tuple of str put into a scalar String column, as one block of texts: their
// UTF-8 bytes copied once, no value per cell. Nothing when an item is not a str or has
// no UTF-8 form, or when the texts are too large for one block: those take the general
// conversion, which makes the same cells or raises its own error.
std::optional<pending::CellBlock> text_block_of(PyObject* value, const ColumnDesc& column) {
  if (column.data_type != DataType::String || column.is_array() || column.is_record()) return std::nullopt;
  if (is_ndarray(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 1) {
    // A str array's texts straight from its buffer.
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    const auto n = static_cast<std::uint64_t>(PyArray_SIZE(array));
    if (n == 0) return std::nullopt;
    // Room for texts of one byte a character, which most are; others grow the block.
    const std::uint64_t characters = static_cast<std::uint64_t>(PyArray_ITEMSIZE(array)) / 4 * n;
    pending::TextCells texts;
    texts.reserve(n, std::min(characters, pending::TextCells::kMaxBytes));
    if (!for_each_unicode_text(value, [&](std::string_view text) { return texts.add(text); }) || texts.size() != n) {
      return std::nullopt;
    }
    return pending::CellBlock::of_texts(std::move(texts));
  }
  const bool list = PyList_Check(value);
  if (!list && !PyTuple_Check(value)) return std::nullopt;
  const Py_ssize_t n = list ? PyList_Size(value) : PyTuple_GET_SIZE(value);
  if (n <= 0) return std::nullopt;
  // Each text's UTF-8 bytes in turn (stopping where `take` says no); false when an item
  // has none.
  auto each_text = [&](auto&& take) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = list ? list_item(value, i) : Ref::borrowed(PyTuple_GET_ITEM(value, i));
      if (!item || !PyUnicode_CheckExact(item.get())) return false;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
      if (text == nullptr) {
        PyErr_Clear();
        return false;
      }
      if (!take(std::string_view(text, static_cast<std::size_t>(size)))) return false;
    }
    return true;
  };
  // The bytes are counted first, so that the block is allocated once at its size.
  std::uint64_t bytes = 0;
  if (!each_text([&](std::string_view text) { return (bytes += text.size()) <= pending::TextCells::kMaxBytes; }))
    return std::nullopt;
  pending::TextCells texts;
  texts.reserve(static_cast<std::uint64_t>(n), bytes);
  // A list changed meanwhile (by another thread) takes the general conversion.
  if (!each_text([&](std::string_view text) { return texts.add(text); }) ||
      texts.size() != static_cast<std::uint64_t>(n))
    return std::nullopt;
  return pending::CellBlock::of_texts(std::move(texts));
}

// A numeric NumPy array brought to the column's element type and C order as the general
// conversion would bring it (the same cast, so the same values and errors), ready to be
// stored as a block; a null reference for values that take the general conversion.
PyResult<Ref> block_candidate(PyObject* value, const ColumnDesc& column, std::uint64_t first_row) {
  const auto target = column_np_name(column.data_type);
  if (!is_ndarray(value) || column.is_record() || !target) return Ref();
  Ref dtype;
  const auto kind = TV_TRY(dtype_kind(value, dtype));
  if (!kind || kind->size() != 1 || std::string_view("biufc").find((*kind)[0]) == std::string_view::npos) return Ref();
  const Placement at = placement_of(value, column.name, first_row, column.is_array(), false);
  Ref cast = TV_TRY(cast_to(Ref::borrowed(value), *target, &at));
  if (PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(cast.get()))) return cast;
  Ref ordered(reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(reinterpret_cast<PyArrayObject*>(cast.get()))));
  if (!ordered) return py_error();
  return ordered;
}

// Stores a block at startrow as store_run stores its cells: the row checks, then the
// cell check of the first cell (every cell has its form), then the cells up to the end
// of the table. REQUIRES: `state.mu` held.
std::optional<ReadFailure> store_block(WriteState& state, std::size_t column, std::uint64_t startrow,
                                       pending::CellBlock block) {
  auto& store = *state.store;
  if (block.rows == 0) return std::nullopt;
  if (column >= store.desc.columns.size()) return store_cell(state, column, startrow, block.cell(0));  // the engine's refusal
  // The whole row range first: a block that runs past the end stores none of its rows.
  if (block.rows > store.nrow || startrow > store.nrow - block.rows) {
    const std::uint64_t past = std::max(startrow, store.nrow);
    return engine_write_failure(tavorine::table::WriteTableError::row_out_of_range(past, store.nrow));
  }
  if (auto refused = check_cell(store.desc.columns[column], block.cell(0))) return refused;
  auto stored = store.putblock(column, startrow, std::move(block));
  state.mark_edited();
  if (!stored) return engine_write_failure(stored.error());
  return std::nullopt;
}

// Below this a column is buffered: a file of its own per putcol would cost more than the
// copy it saves.
constexpr std::uint64_t kStagedBytes = std::uint64_t{4} << 20;

// The bytes of a candidate array that could be staged (a scalar column's elements in this
// machine's byte order, the whole array from row 0, the rows asked for); none otherwise. The engine decides
// whether they are the table's rows.
std::optional<std::span<const std::uint8_t>> staged_bytes(PyObject* candidate, const ColumnDesc& column,
                                                          std::uint64_t startrow, std::uint64_t nrow) {
  if (startrow != 0 || column.is_array() || column.is_record() || numpy_api::ensure_if_imported() != 1 ||
      !PyArray_Check(candidate)) {
    return std::nullopt;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(candidate);
  const auto dtype = numpy_api::native_dtype(column.data_type);
  if (!dtype || !numpy_api::array_has_dtype(candidate, *dtype) || !PyArray_IS_C_CONTIGUOUS(array) ||
      !PyArray_ISALIGNED(array) || PyArray_NDIM(array) != 1 || static_cast<std::uint64_t>(PyArray_DIM(array, 0)) != nrow) {
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(PyArray_NBYTES(array));
  if (size < kStagedBytes) return std::nullopt;
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(PyArray_DATA(array)), size);
}

// A whole scalar column put into a table with no other edits is written from the array's
// memory into a staged file that the next flush puts in place: no pending copy. True when
// it was; false (nothing changed, no error set) when the cells are to be buffered instead.
bool put_staged(Native& native, std::size_t column, PyObject* candidate, const ColumnDesc& target,
                std::uint64_t startrow, std::uint64_t nrow) {
  const auto bytes = staged_bytes(candidate, target, startrow, nrow);
  if (!bytes) return false;
  auto state = guarded_state_locked(native);
  if (!state) {
    PyErr_Clear();  // the buffered road raises it again
    return false;
  }
  // The array stays referenced by the caller while the interpreter is released.
  Detached detached;
  std::lock_guard locked(state->mu);
  return stage_column(*state, column, *bytes);
}

}  // namespace

std::optional<std::optional<ReadFailure>> store_array_block(WriteState& state, std::size_t column,
                                                            std::uint64_t startrow, PyObject* array,
                                                            std::uint64_t nrow) {
  const ColumnDesc* desc = stored_column(state, column);
  if (desc == nullptr) return std::nullopt;
  auto block = block_of(array, *desc, nrow);
  if (!block) return std::nullopt;
  Detached detached;
  return std::optional<ReadFailure>(store_block(state, column, startrow, std::move(*block)));
}

PyObject* put_column_form(Native& native, std::size_t column, PyObject* value, std::uint64_t startrow,
                          std::uint64_t nrow) {
  const auto copied = column_desc(native, column);
  const ColumnDesc* target = copied ? &*copied : nullptr;
  // A numeric array or a list of texts goes in whole as a block; anything else is
  // converted cell by cell.
  std::optional<pending::CellBlock> block;
  if (target != nullptr) {
    auto candidate = block_candidate(value, *target, startrow);
    if (!candidate) return nullptr;
    if (*candidate && put_staged(native, column, candidate->get(), *target, startrow, nrow)) Py_RETURN_NONE;
    if (*candidate) block = block_of(candidate->get(), *target, nrow);
    if (!block) block = text_block_of(value, *target);
  }
  std::vector<RecordValue> cells;
  if (!block) {
    const ColumnFacts facts = target != nullptr ? ColumnFacts{target->data_type, target->is_array(), target->name}
                                                : ColumnFacts{};
    auto converted = cells_of(value, facts, startrow, nrow, false);
    if (!converted) return nullptr;
    cells = std::move(*converted);
  }
  auto state = guarded_state_locked(native);
  if (!state) return nullptr;
  std::optional<ReadFailure> failure;
  {
    Detached detached;
    std::lock_guard locked(state->mu);
    failure = block ? store_block(*state, column, startrow, std::move(*block)) : store_run(*state, column, startrow, cells);
    // The cells are freed here, away from the interpreter.
    block.reset();
    cells.clear();
    cells.shrink_to_fit();
  }
  if (failure) return raise_failure(*failure);
  Py_RETURN_NONE;
}

PyResult<RecordValue> keyword_value(PyObject* value, std::string_view name, std::string_view column) {
  const int is_table = PyObject_IsInstance(value, table_type());
  if (is_table < 0) return py_error();
  if (is_table == 1) {
    Ref table_name(PyObject_CallMethod(value, "name", nullptr));
    if (!table_name) return py_error();
    Ref text(PyObject_Str(table_name.get()));
    if (!text) return py_error();
    std::string path;
    if (!extract(text.get(), path)) return py_error();
    return RecordValue(TablePath{std::move(path)});
  }
  auto converted = TV_TRY(convert::pyobject_to_record(value, {convert::ValueForm::Kind::Keyword, name, column}));
  if (const auto* text = converted.get_if<std::string>(); text != nullptr && text->starts_with("Table:")) {
    std::string_view rest = std::string_view(*text).substr(6);
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = rest.find_first_not_of(kSpace);
    rest = first == std::string_view::npos ? std::string_view() : rest.substr(first, rest.find_last_not_of(kSpace) - first + 1);
    return RecordValue(TablePath{std::string(rest)});
  }
  return converted;
}

PyObject* row_out_of_range(std::int64_t row, std::uint64_t nrow) {
  return raise(PyExc_ValueError, fmt::format("row {} is out of range (table has {} rows)", row, nrow));
}

// ---------------------------------------------------------------------------------------
// Methods

PyObject* m_putcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) { return putcol_body("table.putcol()", native, args, nargs, kwnames); });
}

PyObject* m_putcolnp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) { return putcol_body("table.putcolnp()", native, args, nargs, kwnames); });
}

PyObject* m_putvarcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.putvarcol()", {"column", "rows", "startrow", "nrow"}, 2};
    PyObject* argv[4];
    std::string name;
    std::int64_t startrow = 0, nrow = -1;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) ||
        !arg_opt(argv[2], "startrow", startrow) || !arg_opt(argv[3], "nrow", nrow)) {
      return nullptr;
    }
    if (!PyDict_Check(argv[1])) {
      return raise(PyExc_TypeError, fmt::format("argument 'rows': '{}' object cannot be converted to 'PyDict'",
                                                type_name(argv[1])));
    }
    const auto column = col_index(native, name);
    if (!column) return nullptr;
    auto entries = row_entries(argv[1], true);
    if (!entries) return nullptr;
    const std::uint64_t base = entries->empty() ? 0 : entries->front().first;
    std::uint64_t start = 0;
    if (!start_row(native, startrow, start)) return nullptr;
    return put_entries(native, *column, *entries, start, base);
  });
}

namespace {

// A Python float or int as the cell of a scalar column of Double, Int or Int64, as the
// general conversion makes it; nothing for any other value or column (those take the
// general conversion, which makes the same cell or raises its error).
std::optional<RecordValue> plain_number_cell(PyObject* value, const ColumnDesc& column) {
  if (column.is_array() || column.is_record()) return std::nullopt;
  if (PyFloat_CheckExact(value)) {
    if (column.data_type != DataType::Double) return std::nullopt;
    return RecordValue(PyFloat_AS_DOUBLE(value));
  }
  if (!PyLong_CheckExact(value)) return std::nullopt;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  switch (column.data_type) {
    case DataType::Int:
      if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      return RecordValue(static_cast<std::int32_t>(number));
    case DataType::Int64: return RecordValue(static_cast<std::int64_t>(number));
    case DataType::Double: return convert::cast_scalar_to(DataType::Double, RecordValue(static_cast<std::int64_t>(number)));
    default: return std::nullopt;
  }
}

// putcell of a plain number at a row counted from 0 into a scalar numeric column of a
// writable table: the column found, the cell made and stored under one hold of the
// locks, as no Python code runs for such a value. False when the call takes the general
// road instead (nothing done, no error set); otherwise true, with `failed` set when the
// store refused the cell (its error raised).
bool put_plain_number(Native& native, std::string_view name, std::int64_t row, PyObject* value, bool& failed) {
  if (row < 0 || !(PyFloat_CheckExact(value) || PyLong_CheckExact(value)) || native.selected_copy) return false;
  auto inner = lock_detached(native.inner_mu);
  auto* writable = std::get_if<WritableInner>(&native.inner);
  if (writable == nullptr) return false;
  WriteState* state = writable->state.operator->();
  auto locked = lock_detached(state->mu);
  const auto& columns = state->store->desc.columns;
  const std::size_t n = columns.size();
  const std::size_t hint = native.column_hint.load(std::memory_order_relaxed);
  std::optional<std::size_t> column;
  for (std::size_t k = 0; k < n && !column; ++k) {
    if (columns[(hint + k) % n].name == name) column = (hint + k) % n;
  }
  if (!column || static_cast<std::uint64_t>(row) >= state->store->nrow) return false;
  auto cell = plain_number_cell(value, columns[*column]);
  if (!cell) return false;
  native.column_hint.store(*column, std::memory_order_relaxed);
  if (auto refused = store_cell(*state, *column, static_cast<std::uint64_t>(row), std::move(*cell))) {
    raise_failure(*refused);
    failed = true;
  }
  return true;
}

}  // namespace

PyObject* m_putcell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.putcell()", {"column", "row", "value"}, 3};
    PyObject* argv[3];
    std::string name;
    std::int64_t number = 0;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) ||
        !arg(argv[1], "row", number)) {
      return nullptr;
    }
    bool failed = false;
    if (put_plain_number(native, name, number, argv[2], failed)) {
      if (failed) return nullptr;
      Py_RETURN_NONE;
    }
    const auto column = col_index(native, name);
    if (!column) return nullptr;
    std::uint64_t row = 0;
    if (!start_row(native, number, row)) return nullptr;
    // The value takes the road of one putcol cell: the same casts and the same checks.
    const ColumnFacts facts = column_facts(native, *column);
    auto cells = cells_of(argv[2], facts, row, 1, true);
    if (!cells) return nullptr;
    if (cells->size() != 1) {
      return raise(PyExc_ValueError, fmt::format("putcell: column {} takes one {} per cell, got {} values",
                                                 facts.name, facts.is_array ? "array" : "value", cells->size()));
    }
    if (!put_cell(native, *column, row, std::move(cells->front()))) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* m_store_col_len(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.store_col_len()", {"col_idx"}, 1};
    PyObject* argv[1];
    std::uint64_t index = 0;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "col_idx", index)) return nullptr;
    std::uint64_t rows = 0;
    {
      auto inner = lock_detached(native.inner_mu);
      if (auto* w = std::get_if<WritableInner>(&native.inner)) {
        auto locked = lock_detached(w->state->mu);
        if (index < w->state->store->desc.columns.size()) rows = w->state->store->nrow;
      }
    }
    return PyLong_FromUnsignedLongLong(rows);
  });
}

}  // namespace tavorine::py::table
