// The conversion of Python and NumPy values into a column's cells: the range checks
// that refuse a value its column's type cannot hold (before a cast would wrap it), the
// cutting of arrays into per-row cells, and the text, object and scalar roads.
//
// Conversions run with the interpreter attached and no lock held; the caller stores the
// cells they give.
#include "src/table/put_convert.hpp"

#include <algorithm>
#include <complex>
#include <limits>
#include <type_traits>

namespace tavorine::py::table {

using convert::list_item;
using convert::py_error;
using convert::PyResult;
using numpy_api::Dtype;
using types::ArrayValue;
using types::BoolElem;
using types::DataType;
using types::RecordValue;
using types::ValueKind;

namespace {

// ---------------------------------------------------------------------------------------
// Python helpers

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
  if (cell_size == 0) {
    // Cells with a zero-length axis: each row gets an empty cell of that shape.
    const std::uint64_t rows = std::min<std::uint64_t>(nrow, static_cast<std::uint64_t>(dims[0]));
    for (std::uint64_t i = 0; i < rows; ++i) cells.emplace_back(ArrayValue{cell_shape, types::ArrayData(std::vector<T>())});
    return cells;
  }
  if (total == 0) return cells;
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

}  // namespace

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

std::optional<std::string_view> column_np_name(std::optional<DataType> type) { return types::data_type_to_np(type); }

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

PyResult<Ref> cast_to(Ref value, std::string_view name, const Placement* at) {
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

std::unexpected<convert::PyErrorSet> not_an_array(std::string_view column_name, PyObject* value) {
  raise(PyExc_TypeError, fmt::format("putcol: column {} holds arrays: expected a NumPy array, a list or a string "
                                     "array dict, got {}",
                                     column_name, type_name(value)));
  return py_error();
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

PyResult<RecordValue> cell_of(PyObject* value, const ColumnFacts& column, std::uint64_t row) {
  auto cells = TV_TRY(cells_of(value, column, row, 1, true));
  if (cells.empty()) return RecordValue(std::int32_t{0});
  return std::move(cells.back());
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

}  // namespace tavorine::py::table
