#include "src/convert/convert.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/convert/numpy_api.hpp"
#include "values/json.hpp"

namespace tavorine::py::convert {

using numpy_api::Dtype;
using types::ArrayData;
using types::BoolElem;
using types::ElementKind;
using types::TablePath;
using types::ValueKind;

namespace {

PyObject* new_int_list(std::span<const std::uint64_t> values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

std::vector<std::uint64_t> widen_extents(std::span<const std::uint32_t> shape) {
  return std::vector<std::uint64_t>(shape.begin(), shape.end());
}

// ---------------------------------------------------------------------------------------
// Element types

template <class T>
inline constexpr bool is_complex_v = false;
template <class T>
inline constexpr bool is_complex_v<std::complex<T>> = true;

// The NumPy dtype of each element type of the value model.
template <class T>
constexpr Dtype dtype_of() {
  if constexpr (std::is_same_v<T, BoolElem>) return Dtype::Bool;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return Dtype::UInt8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return Dtype::Int16;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return Dtype::UInt16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return Dtype::Int32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Dtype::UInt32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Dtype::Int64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return Dtype::UInt64;
  else if constexpr (std::is_same_v<T, float>) return Dtype::Float32;
  else if constexpr (std::is_same_v<T, double>) return Dtype::Float64;
  else if constexpr (std::is_same_v<T, std::complex<float>>) return Dtype::Complex64;
  else {
    static_assert(std::is_same_v<T, std::complex<double>>);
    return Dtype::Complex128;
  }
}

// One element brought to the target type. Integer narrowing keeps the low bits, widening
// extends by the source's signedness, conversions to floating point round to nearest, a
// Boolean target is "non-zero". The callers decide which source kinds a target takes;
// the pairs no table accepts (complex into real, real into complex, text) give zero.
template <class T, class S>
T cast_elem(const S& source) {
  if constexpr (std::is_same_v<S, std::string>) {
    return T{};
  } else if constexpr (is_complex_v<T>) {
    if constexpr (is_complex_v<S>) {
      using Part = typename T::value_type;
      return T(static_cast<Part>(source.real()), static_cast<Part>(source.imag()));
    } else {
      return T{};
    }
  } else if constexpr (is_complex_v<S>) {
    return T{};
  } else if constexpr (std::is_same_v<S, BoolElem>) {
    return cast_elem<T>(static_cast<bool>(source));
  } else if constexpr (std::is_same_v<T, BoolElem>) {
    return BoolElem(source != S{});
  } else {
    return static_cast<T>(source);
  }
}

// Sets of element kinds (and of the first twelve value kinds, which share their order).
using KindMask = std::uint16_t;
constexpr KindMask kinds(std::initializer_list<ElementKind> list) {
  KindMask mask = 0;
  for (ElementKind k : list) mask = static_cast<KindMask>(mask | (1u << static_cast<unsigned>(k)));
  return mask;
}
constexpr bool in_mask(KindMask mask, std::size_t kind_index) {
  return kind_index < 16 && ((mask >> kind_index) & 1u) != 0;
}

using EK = ElementKind;

// Writes the first `count` elements of `source` (as far as it has them) into the run at
// `out`: converted when the source kind is in `accepted`, zero otherwise. `out` need not
// be aligned.
template <class T>
void convert_run(std::byte* out, const ArrayData& source, std::size_t count, KindMask accepted) {
  const bool take = in_mask(accepted, source.index());
  std::visit(
      [&](const auto& elements) {
        const std::size_t n = std::min(count, elements.size());
        for (std::size_t j = 0; j < n; ++j) {
          const T value = take ? cast_elem<T>(elements[j]) : T{};
          std::memcpy(out + j * sizeof(T), &value, sizeof(T));
        }
      },
      source.storage());
}

// One scalar value converted, or zero when its kind is not in `accepted` (records, text,
// arrays and subtables never are).
template <class T>
T scalar_as(const RecordValue& value, KindMask accepted) {
  if (!in_mask(accepted, value.index())) return T{};
  return std::visit(
      [](const auto& payload) -> T {
        using S = std::decay_t<decltype(payload)>;
        if constexpr (std::is_arithmetic_v<S> || is_complex_v<S>) {
          return cast_elem<T>(payload);
        } else {
          return T{};
        }
      },
      value.payload());
}

// ---------------------------------------------------------------------------------------
// Checked sizes

// The product of the extents; nothing when it overflows 64 bits.
std::optional<std::uint64_t> element_count(std::span<const std::uint32_t> shape) {
  std::uint64_t count = 1;
  for (std::uint32_t extent : shape) {
    if (__builtin_mul_overflow(count, std::uint64_t{extent}, &count)) return std::nullopt;
  }
  return count;
}

PyObject* raise_too_large(std::string_view what) {
  return raise(PyExc_MemoryError, fmt::format("{} has more elements than memory can hold", what));
}

// An extent of a NumPy array or a list as the 32-bit extent of an array value.
PyResult<std::uint32_t> extent_u32(npy_intp extent) {
  if (extent < 0 || static_cast<std::uint64_t>(extent) > std::numeric_limits<std::uint32_t>::max()) {
    raise(PyExc_ValueError, fmt::format("array extent {} does not fit in 32 bits", extent));
    return py_error();
  }
  return static_cast<std::uint32_t>(extent);
}

// ---------------------------------------------------------------------------------------
// Engine values to Python

PyObject* complex_tuple(double re, double im) { return Py_BuildValue("(dd)", re, im); }

// How engine values are shown: `table_dir` is set only for keyword dicts built with the
// table's directory (cells and records inside cells keep the stored path text); keyword
// values show complex numbers as complex, cells as (re, im) tuples.
struct PyView {
  std::optional<std::string_view> table_dir;
  bool keyword = false;
};

PyObject* value_to_py(const RecordValue& value, PyView view);

PyObject* record_to_dict(const TableRecord& record, PyView view) {
  NestingGuard nesting;
  if (!nesting.enter(" while converting a record to a dict")) return nullptr;
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  const std::size_t n = record.size();
  for (std::size_t i = 0; i < n; ++i) {
    Ref item(value_to_py(record.values[i], view));
    if (!item) return nullptr;
    Ref name(str_lossy(record.desc.fields[i].name));
    if (!name || PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* value_to_py(const RecordValue& value, PyView view) {
  return std::visit(
      [&](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return PyBool_FromLong(v ? 1 : 0);
        } else if constexpr (std::is_same_v<V, std::int16_t> || std::is_same_v<V, std::int32_t> ||
                             std::is_same_v<V, std::int64_t>) {
          return PyLong_FromLongLong(v);
        } else if constexpr (std::is_integral_v<V>) {
          return PyLong_FromUnsignedLongLong(v);
        } else if constexpr (std::is_floating_point_v<V>) {
          return PyFloat_FromDouble(static_cast<double>(v));
        } else if constexpr (is_complex_v<V>) {
          if (view.keyword) return PyComplex_FromDoubles(static_cast<double>(v.real()), static_cast<double>(v.imag()));
          return complex_tuple(static_cast<double>(v.real()), static_cast<double>(v.imag()));
        } else if constexpr (std::is_same_v<V, std::string>) {
          return str_lossy(v);
        } else if constexpr (std::is_same_v<V, TablePath>) {
          if (!view.table_dir) return str_lossy(v.path);
          return str_lossy("Table: " + json::resolve_subtable(v.path, *view.table_dir));
        } else if constexpr (std::is_same_v<V, TableRecord>) {
          return record_to_dict(v, view);
        } else {
          static_assert(std::is_same_v<V, ArrayValue>);
          return array_to_ndarray(v);
        }
      },
      value.payload());
}

PyObject* string_list(const std::vector<std::string>& strings) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(strings.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    PyObject* item = str_lossy(strings[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The string-array dict: "shape" first, then "array".
PyObject* string_array_dict(std::span<const std::uint64_t> shape, PyObject* strings /* stolen */) {
  Ref array(strings);
  Ref shape_list(new_int_list(shape));
  Ref dict(PyDict_New());
  if (!shape_list || !dict || PyDict_SetItemString(dict.get(), "shape", shape_list.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "array", array.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

// Whether a new array's elements start as zeros or are left for the caller to write.
enum class Fill : bool { Zeros, Unset };

// A NumPy array of T with the given extents, or null with the error set.
template <class T>
PyObject* zeros_of(std::span<const std::uint64_t> extents, Fill fill = Fill::Zeros) {
  if (!numpy_api::ensure()) return nullptr;
  std::vector<npy_intp> dims(extents.size());
  for (std::size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] > static_cast<std::uint64_t>(std::numeric_limits<npy_intp>::max())) {
      return raise_too_large("the array");
    }
    dims[d] = static_cast<npy_intp>(extents[d]);
  }
  const int ndim = static_cast<int>(dims.size());
  return fill == Fill::Zeros ? numpy_api::zeros(dtype_of<T>(), ndim, dims.data())
                             : numpy_api::empty(dtype_of<T>(), ndim, dims.data());
}

std::byte* array_bytes(PyObject* array) {
  return static_cast<std::byte*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}
npy_intp array_size(PyObject* array) { return PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array)); }

// Which element kinds of the other cells a column's array form takes, by the element
// kind of its first array cell (the target element type is that kind's own).
constexpr KindMask kArrayFormAccepts[12] = {
    kinds({EK::Bool, EK::UChar}),                             // Bool
    kinds({EK::UChar}),                                       // UChar
    kinds({EK::Short, EK::Int}),                              // Short
    kinds({EK::UChar, EK::UShort}),                           // UShort
    kinds({EK::Bool, EK::UChar, EK::Short, EK::Int, EK::Int64}),  // Int
    kinds({EK::Int, EK::UInt}),                               // UInt
    kinds({EK::UChar, EK::Short, EK::Int, EK::Int64}),        // Int64
    kinds({EK::Float, EK::Double}),                           // Float
    kinds({EK::Int, EK::Float, EK::Double}),                  // Double
    kinds({EK::Complex, EK::DComplex}),                       // Complex
    kinds({EK::Complex, EK::DComplex}),                       // DComplex
    0,                                                        // String: the string form
};

// Array form: cell i owns elements i*g .. i*g+g-1 of a [n] + cell-shape array; shorter
// cells leave zeros, longer ones are cut, in flat order.
template <class T>
PyObject* array_form(std::span<const RecordValue> cells, std::span<const std::uint32_t> cell_shape,
                     std::uint64_t g, KindMask accepted) {
  std::vector<std::uint64_t> extents{cells.size()};
  extents.insert(extents.end(), cell_shape.begin(), cell_shape.end());
  Ref array(zeros_of<T>(extents));
  if (!array) return nullptr;
  std::byte* out = array_bytes(array.get());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto* cell = cells[i].get_if<ArrayValue>();
    if (cell == nullptr) continue;
    convert_run<T>(out + i * g * sizeof(T), cell->data, g, accepted);
  }
  return array.release();
}

// String array form: n*g strings, empty where a cell has none.
PyObject* string_array_form(std::span<const RecordValue> cells, std::span<const std::uint32_t> cell_shape,
                            std::uint64_t g, std::uint64_t total) {
  if (total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*)))) {
    return raise_too_large("the string column");
  }
  Ref list(PyList_New(static_cast<Py_ssize_t>(total)));
  if (!list) return nullptr;
  Ref empty(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto* cell = cells[i].get_if<ArrayValue>();
    const auto* strings = cell != nullptr ? std::get_if<std::vector<std::string>>(&cell->data.storage()) : nullptr;
    const std::size_t have = strings != nullptr ? std::min<std::uint64_t>(strings->size(), g) : 0;
    for (std::uint64_t j = 0; j < g; ++j) {
      PyObject* item = j < have ? str_lossy((*strings)[j]) : Ref::borrowed(empty.get()).release();
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i * g + j), item);
    }
  }
  std::vector<std::uint64_t> extents{cells.size()};
  extents.insert(extents.end(), cell_shape.begin(), cell_shape.end());
  return string_array_dict(extents, list.release());
}

PyObject* column_array(std::span<const RecordValue> cells, const ArrayValue& first) {
  const auto g = element_count(first.shape);
  std::uint64_t total = 0;
  if (!g || __builtin_mul_overflow(*g, std::uint64_t{cells.size()}, &total)) {
    return raise_too_large("the column");
  }
  if (first.data.kind() == ElementKind::String) return string_array_form(cells, first.shape, *g, total);
  const KindMask accepted = kArrayFormAccepts[static_cast<int>(first.data.kind())];
  return std::visit(
      [&](const auto& elements) -> PyObject* {
        using T = typename std::decay_t<decltype(elements)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return nullptr;  // handled above
        } else {
          return array_form<T>(cells, first.shape, *g, accepted);
        }
      },
      first.data.storage());
}

template <class Item>
PyObject* list_of_cells(std::span<const RecordValue> cells, Item&& item) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(cells.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    PyObject* converted = item(cells[i]);
    if (converted == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), converted);
  }
  return list.release();
}

// Text form: the text of String cells, the stored path of Table cells, the JSON text
// of anything else.
PyObject* text_form(std::span<const RecordValue> cells) {
  return list_of_cells(cells, [](const RecordValue& cell) -> PyObject* {
    if (const auto* s = cell.get_if<std::string>()) return str_lossy(*s);
    if (const auto* t = cell.get_if<TablePath>()) return str_lossy(t->path);
    return str_lossy(json::to_json(cell));
  });
}

template <class T>
PyObject* scalar_form(std::span<const RecordValue> cells, KindMask accepted) {
  std::vector<T> elements;
  elements.reserve(cells.size());
  for (const RecordValue& cell : cells) elements.push_back(scalar_as<T>(cell, accepted));
  const std::uint64_t extent = cells.size();
  return reshape_from(std::move(elements), std::span(&extent, 1));
}

// ---------------------------------------------------------------------------------------
// Filling caller buffers

struct FillTarget {
  Dtype dtype;
  void (*fill)(std::byte* out, std::uint64_t size, std::span<const RecordValue> cells, std::uint64_t g);
  KindMask array_kinds;   // what its array cells may hold
  KindMask scalar_kinds;  // what its scalar cells may hold
};

// The element loop of one buffer dtype; runs with the interpreter released. Array cells
// take the kinds in ArrayKinds, other cells those in ScalarKinds; nothing is written at or
// beyond `size` elements.
template <class T, KindMask ArrayKinds, KindMask ScalarKinds>
void fill_typed(std::byte* out, std::uint64_t size, std::span<const RecordValue> cells, std::uint64_t g) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (const auto* cell = cells[i].get_if<ArrayValue>()) {
      std::uint64_t start = 0;
      if (__builtin_mul_overflow(std::uint64_t{i}, g, &start) || start >= size) continue;
      convert_run<T>(out + start * sizeof(T), cell->data, std::min(g, size - start), ArrayKinds);
    } else if (i < size) {
      const T value = scalar_as<T>(cells[i], ScalarKinds);
      std::memcpy(out + i * sizeof(T), &value, sizeof(T));
    }
  }
}

// The buffer dtypes in the order they are tried, each with what its array and scalar
// cells may hold.
constexpr KindMask kComplexKinds = kinds({EK::Complex, EK::DComplex});
constexpr KindMask kInt32Kinds = kinds({EK::Bool, EK::UChar, EK::Short, EK::Int, EK::Int64});

template <class T, KindMask ArrayKinds, KindMask ScalarKinds>
constexpr FillTarget fill_target(Dtype dtype) {
  return {dtype, fill_typed<T, ArrayKinds, ScalarKinds>, ArrayKinds, ScalarKinds};
}
constexpr FillTarget kFillTargets[] = {
    fill_target<double, kinds({EK::Int, EK::Float, EK::Double}),
                kinds({EK::Bool, EK::Int, EK::Float, EK::Double})>(Dtype::Float64),
    fill_target<float, kinds({EK::Float, EK::Double}),
                kinds({EK::Int, EK::Float, EK::Double})>(Dtype::Float32),
    fill_target<std::int64_t, kinds({EK::UChar, EK::Short, EK::Int, EK::Int64}),
                kinds({EK::Bool, EK::UChar, EK::Int, EK::Int64})>(Dtype::Int64),
    fill_target<std::int32_t, kInt32Kinds, kInt32Kinds>(Dtype::Int32),
    fill_target<std::int16_t, kinds({EK::Short, EK::Int}),
                kinds({EK::UChar, EK::Short, EK::Int})>(Dtype::Int16),
    fill_target<std::uint64_t, kinds({EK::Int, EK::UInt}), kinds({EK::Int, EK::UInt})>(Dtype::UInt64),
    fill_target<std::uint32_t, kinds({EK::Int, EK::UInt}), kinds({EK::Int, EK::UInt})>(Dtype::UInt32),
    fill_target<std::uint16_t, kinds({EK::UChar, EK::UShort}),
                kinds({EK::UChar, EK::UShort, EK::Int})>(Dtype::UInt16),
    fill_target<std::uint8_t, kinds({EK::UChar}), kinds({EK::Bool, EK::UChar})>(Dtype::UInt8),
    fill_target<BoolElem, kinds({EK::Bool, EK::UChar}),
                kinds({EK::Bool, EK::UChar, EK::Int})>(Dtype::Bool),
    fill_target<std::complex<double>, kComplexKinds, kComplexKinds>(Dtype::Complex128),
    fill_target<std::complex<float>, kComplexKinds, kComplexKinds>(Dtype::Complex64),
};

// ---------------------------------------------------------------------------------------
// Reading NumPy arrays

PyResult<std::vector<std::uint32_t>> array_shape(PyArrayObject* array) {
  std::vector<std::uint32_t> shape;
  for (int d = 0; d < PyArray_NDIM(array); ++d) shape.push_back(TV_TRY(extent_u32(PyArray_DIM(array, d))));
  return shape;
}

// The elements of a NumPy array of element type S, each converted to D, in row-major
// order, read under a shared borrow.
template <class S, class D, class Convert>
PyResult<std::vector<D>> read_elements(PyArrayObject* array, Convert&& convert) {
  numpy_api::ArrayBorrow borrow;
  if (!borrow.acquire(array, numpy_api::ArrayBorrow::Mode::Shared)) return py_error();
  std::vector<D> out;
  out.reserve(static_cast<std::size_t>(PyArray_SIZE(array)));
  if constexpr (std::is_same_v<S, D> && !std::is_same_v<S, BoolElem>) {
    if (PyArray_IS_C_CONTIGUOUS(array)) {
      out.resize(static_cast<std::size_t>(PyArray_SIZE(array)));
      if (!out.empty()) std::memcpy(out.data(), PyArray_DATA(array), out.size() * sizeof(D));
      return out;
    }
  }
  numpy_api::for_each_element(array, [&](const char* p) { out.push_back(convert(numpy_api::read_elem<S>(p))); });
  return out;
}

template <class S, class D>
PyResult<RecordValue> numeric_array_value(PyArrayObject* array) {
  auto shape = TV_TRY(array_shape(array));
  auto elements = TV_TRY(read_elements<S, D>(array, [](S v) { return static_cast<D>(v); }));
  return RecordValue(ArrayValue{std::move(shape), ArrayData(std::move(elements))});
}

// An int64 array as an Int array when every element fits 32 bits, else as Int64: no
// element is cut to its low bits.
PyResult<RecordValue> int64_array_value(PyArrayObject* array) {
  RecordValue value = TV_TRY((numeric_array_value<std::int64_t, std::int64_t>(array)));
  auto& cell = *value.get_if<ArrayValue>();
  const auto& wide = std::get<std::vector<std::int64_t>>(cell.data.storage());
  if (!std::all_of(wide.begin(), wide.end(), [](std::int64_t v) { return std::in_range<std::int32_t>(v); })) {
    return value;
  }
  return RecordValue(ArrayValue{std::move(cell.shape), ArrayData(std::vector<std::int32_t>(wide.begin(), wide.end()))});
}

// An object array as strings: the text of str elements, "" for anything else.
PyResult<RecordValue> object_array_value(PyArrayObject* array) {
  auto shape = TV_TRY(array_shape(array));
  numpy_api::ArrayBorrow borrow;
  if (!borrow.acquire(array, numpy_api::ArrayBorrow::Mode::Shared)) return py_error();
  std::vector<std::string> strings;
  strings.reserve(static_cast<std::size_t>(PyArray_SIZE(array)));
  bool failed = false;
  numpy_api::for_each_element(array, [&](const char* p) {
    if (failed) return;
    Ref item = Ref::borrowed(numpy_api::read_elem<PyObject*>(p));
    if (!item || !PyUnicode_Check(item.get())) {
      strings.emplace_back();
      return;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (text == nullptr) {
      failed = true;
      return;
    }
    strings.emplace_back(text, static_cast<std::size_t>(size));
  });
  if (failed) return py_error();
  return RecordValue(ArrayValue{std::move(shape), ArrayData(std::move(strings))});
}

// ---------------------------------------------------------------------------------------
// Python values to engine values

PyResult<std::string> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) return py_error();
  return std::string(text, static_cast<std::size_t>(size));
}

// The prefix that names the keyword in a message of the Keyword form.
std::string keyword_prefix(ValueForm form);

// The integer rule: a value that fits 32 bits is Int, one that fits 64 bits Int64; a
// wider one raises OverflowError naming the value (and the keyword), since no stored
// type holds it and its low bits would be another number.
PyResult<RecordValue> integer_value(PyObject* index, ValueForm form) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (overflow == 0) {
    if (value == -1 && PyErr_Occurred()) return py_error();
    if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()) {
      return RecordValue(std::in_place_type<std::int32_t>, static_cast<std::int32_t>(value));
    }
    return RecordValue(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(value));
  }
  // Python refuses the decimal text of integers of thousands of digits.
  Ref text(PyObject_Str(index));
  auto shown = text ? utf8_of(text.get()) : PyResult<std::string>(py_error());
  if (!shown) PyErr_Clear();
  raise(PyExc_OverflowError, fmt::format("{}{} is outside the range of Int64", keyword_prefix(form),
                                         shown ? *shown : std::string("an integer")));
  return py_error();
}

// A number that became an infinity in double precision without being one: a long double
// or a Decimal beyond the largest double. It raises OverflowError naming the value (and the
// keyword) as integer_value does, since the infinity would be another number. `part`
// is what converted: the value itself, or the real or imaginary part of a complex one.
Status<PyErrorSet> refuse_rounded_infinity(PyObject* value, PyObject* part, double converted,
                                           std::string_view type_text, ValueForm form) {
  if (!std::isinf(converted)) return {};
  Ref infinity(PyFloat_FromDouble(converted));
  if (!infinity) return py_error();
  const int itself = PyObject_RichCompareBool(part, infinity.get(), Py_EQ);
  if (itself < 0) return py_error();
  if (itself == 1) return {};
  Ref text(PyObject_Str(value));
  if (!text) return py_error();
  raise(PyExc_OverflowError,
        fmt::format("{}{} is outside the range of {}", keyword_prefix(form), TV_TRY(utf8_of(text.get())), type_text));
  return py_error();
}

// NumPy objects whose generic protocols warn or depend on the NumPy version get a fixed
// reading: Boolean scalars and 0-d Boolean arrays are Bool, complex scalars and 0-d
// complex arrays DComplex. Nothing when the object is not one of those.
PyResult<std::optional<RecordValue>> numpy_scalar_value(PyObject* value, ValueForm form) {
  const bool zero_dim = PyArray_Check(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) == 0;
  const bool is_bool = PyArray_IsScalar(value, Bool) ||
                       (zero_dim && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(value)) == NPY_BOOL);
  if (is_bool) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return py_error();
    return RecordValue(truth != 0);
  }
  const bool is_complex = PyArray_IsScalar(value, ComplexFloating) ||
                          (zero_dim && PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(value)));
  if (is_complex) {
    const Py_complex c = PyComplex_AsCComplex(value);
    if (c.real == -1.0 && PyErr_Occurred()) return py_error();
    if (std::isinf(c.real) || std::isinf(c.imag)) {
      // A complex long double: each part that became an infinity must have been one.
      Ref real(PyObject_GetAttrString(value, "real"));
      Ref imag(real ? PyObject_GetAttrString(value, "imag") : nullptr);
      if (!imag) return py_error();
      TV_CHECK(refuse_rounded_infinity(value, real.get(), c.real, "DComplex", form));
      TV_CHECK(refuse_rounded_infinity(value, imag.get(), c.imag, "DComplex", form));
    }
    return RecordValue(std::complex<double>(c.real, c.imag));
  }
  return std::optional<RecordValue>();
}

// Steps 11 to 15: NumPy arrays of int32, int64, float64, float32 and bool.
PyResult<std::optional<RecordValue>> numpy_array_value(PyObject* value) {
  if (!PyArray_Check(value)) return std::optional<RecordValue>();
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  using numpy_api::array_has_dtype;
  if (array_has_dtype(value, Dtype::Int32)) return TV_TRY((numeric_array_value<std::int32_t, std::int32_t>(array)));
  if (array_has_dtype(value, Dtype::Int64)) return TV_TRY(int64_array_value(array));
  if (array_has_dtype(value, Dtype::Float64)) return TV_TRY((numeric_array_value<double, double>(array)));
  if (array_has_dtype(value, Dtype::Float32)) return TV_TRY((numeric_array_value<float, double>(array)));
  if (array_has_dtype(value, Dtype::Bool)) return TV_TRY((numeric_array_value<BoolElem, BoolElem>(array)));
  return std::optional<RecordValue>();
}

// The least magnitude that the NumPy type `name` (float32, complex64, float64 or
// complex128) holds as an infinity: halfway between its largest finite value and the next
// power of two, where rounding to nearest goes up. For double precision that lies beyond
// a double itself, so it is a long double (only long doubles are compared with it).
PyResult<Ref> rounding_limit(PyObject* numpy, std::string_view name) {
  const bool single = name == "float32" || name == "complex64";
  if (single) {
    Ref limit(PyFloat_FromDouble(0x1.ffffffp127));
    if (!limit) return py_error();
    return limit;
  }
  Ref significand(PyObject_CallMethod(numpy, "longdouble", "K", (1ULL << 54) - 1));
  Ref limit(significand ? PyObject_CallMethod(numpy, "ldexp", "Oi", significand.get(), 970) : nullptr);
  if (!limit) return py_error();
  return limit;
}

// The Boolean mask of the finite elements (real or imaginary part) of a NumPy value that
// the NumPy type `name` would hold as infinities (types::overflows_float for single
// precision).
PyResult<Ref> finite_outside(PyObject* numpy, PyObject* value, std::string_view name) {
  Ref real(PyObject_CallMethod(numpy, "real", "(O)", value));
  Ref imag(real ? PyObject_CallMethod(numpy, "imag", "(O)", value) : nullptr);
  Ref real_size(imag ? PyObject_CallMethod(numpy, "abs", "(O)", real.get()) : nullptr);
  Ref imag_size(real_size ? PyObject_CallMethod(numpy, "abs", "(O)", imag.get()) : nullptr);
  Ref size(imag_size ? PyObject_CallMethod(numpy, "maximum", "OO", real_size.get(), imag_size.get()) : nullptr);
  if (!size) return py_error();
  Ref limit = TV_TRY(rounding_limit(numpy, name));
  Ref beyond(PyObject_RichCompare(size.get(), limit.get(), Py_GE));
  Ref finite(beyond ? PyObject_CallMethod(numpy, "isfinite", "(O)", size.get()) : nullptr);
  Ref outside(finite ? PyNumber_And(beyond.get(), finite.get()) : nullptr);
  if (!outside) return py_error();
  return outside;
}

// The prefix that names the keyword in a message of the Keyword form.
std::string keyword_prefix(ValueForm form) {
  if (form.kind != ValueForm::Kind::Keyword || form.keyword.empty()) return {};
  if (!form.column.empty()) return fmt::format("keyword {} of column {}: ", form.keyword, form.column);
  return fmt::format("keyword {}: ", form.keyword);
}

// The TypeError for a keyword value that has no stored form.
std::unexpected<PyErrorSet> no_stored_form(ValueForm form, PyObject* value) {
  const int numpy_here = numpy_api::ensure_if_imported();  // never imports NumPy itself
  if (numpy_here < 0) PyErr_Clear();
  if (numpy_here == 1 && PyArray_Check(value)) {
    Ref dtype(PyObject_GetAttrString(value, "dtype"));
    Ref text(dtype ? PyObject_Str(dtype.get()) : nullptr);
    if (!text) return py_error();
    auto name = utf8_of(text.get());
    if (!name) return py_error();
    raise(PyExc_TypeError, fmt::format("{}NumPy arrays of dtype {} cannot be stored", keyword_prefix(form), *name));
  } else {
    raise(PyExc_TypeError, fmt::format("{}a value of type {} cannot be stored", keyword_prefix(form), type_name(value)));
  }
  return py_error();
}

// Bytes as the String of their UTF-8 text; TypeError when they are not UTF-8.
PyResult<RecordValue> bytes_value(PyObject* bytes, ValueForm form) {
  Ref text(PyUnicode_FromEncodedObject(bytes, "utf-8", "strict"));
  if (!text) {
    PyErr_Clear();
    Ref shown(PyObject_Repr(bytes));
    auto repr = shown ? utf8_of(shown.get()) : PyResult<std::string>(py_error());
    if (!repr) return py_error();
    raise(PyExc_TypeError, fmt::format("{}bytes {} are not UTF-8 text", keyword_prefix(form), *repr));
    return py_error();
  }
  return RecordValue(TV_TRY(utf8_of(text.get())));
}

// The items of a list or an object array as one array value of `shape`, of the element
// type every item shares: Int64 when an integer needs 64 bits (none is cut to its low
// 32 bits), else Int, Double, String or Bool; TypeError for a mix.
PyResult<RecordValue> array_of_items(std::vector<RecordValue> items, std::vector<std::uint32_t> shape) {
  auto all = [&](auto&& test) { return std::all_of(items.begin(), items.end(), test); };
  ArrayData data;
  const auto is_integer = [](const RecordValue& v) { return v.kind() == ValueKind::Int || v.kind() == ValueKind::Int64; };
  const bool wide = std::any_of(items.begin(), items.end(), [](const RecordValue& v) { return v.kind() == ValueKind::Int64; });
  if (wide && all(is_integer)) {
    std::vector<std::int64_t> longs;
    longs.reserve(items.size());
    for (const RecordValue& v : items) {
      const auto* narrow = v.get_if<std::int32_t>();
      longs.push_back(narrow != nullptr ? *narrow : *v.get_if<std::int64_t>());
    }
    data = std::move(longs);
  } else if (all(is_integer)) {
    std::vector<std::int32_t> ints;
    ints.reserve(items.size());
    for (const RecordValue& v : items) ints.push_back(*v.get_if<std::int32_t>());
    data = std::move(ints);
  } else if (all([](const RecordValue& v) { return v.kind() == ValueKind::Double; })) {
    std::vector<double> reals;
    for (const RecordValue& v : items) reals.push_back(*v.get_if<double>());
    data = std::move(reals);
  } else if (all([](const RecordValue& v) { return v.kind() == ValueKind::String; })) {
    std::vector<std::string> strings;
    for (RecordValue& v : items) strings.push_back(std::move(*v.get_if<std::string>()));
    data = std::move(strings);
  } else if (all([](const RecordValue& v) { return v.kind() == ValueKind::Bool; })) {
    std::vector<BoolElem> flags;
    for (const RecordValue& v : items) flags.push_back(*v.get_if<bool>());
    data = std::move(flags);
  } else {
    raise(PyExc_TypeError, "cannot convert mixed list to a keyword array");
    return py_error();
  }
  return RecordValue(ArrayValue{std::move(shape), std::move(data)});
}

// An object array as a keyword value: each element converted as a keyword value is (so
// None and integers beyond 64 bits are refused, naming the keyword), the array of the
// type they share, of the array's shape.
PyResult<RecordValue> keyword_object_array(PyArrayObject* array, ValueForm form) {
  auto shape = TV_TRY(array_shape(array));
  // The elements are held while they convert: a conversion runs Python code, which may
  // change the array.
  std::vector<Ref> elements;
  {
    numpy_api::ArrayBorrow borrow;
    if (!borrow.acquire(array, numpy_api::ArrayBorrow::Mode::Shared)) return py_error();
    elements.reserve(static_cast<std::size_t>(PyArray_SIZE(array)));
    numpy_api::for_each_element(array, [&](const char* p) {
      PyObject* element = numpy_api::read_elem<PyObject*>(p);
      elements.push_back(Ref::borrowed(element != nullptr ? element : Py_None));
    });
  }
  std::vector<RecordValue> items;
  items.reserve(elements.size());
  for (const Ref& element : elements) items.push_back(TV_TRY(pyobject_to_record(element.get(), form)));
  // Integers among reals are reals, as NumPy holds such an array's numbers.
  const auto number = [](const RecordValue& v) {
    return v.kind() == ValueKind::Int || v.kind() == ValueKind::Int64 || v.kind() == ValueKind::Double;
  };
  if (std::all_of(items.begin(), items.end(), number) &&
      std::any_of(items.begin(), items.end(), [](const RecordValue& v) { return v.kind() == ValueKind::Double; })) {
    for (RecordValue& v : items) v = cast_scalar_to(types::DataType::Double, v);
  }
  return array_of_items(std::move(items), std::move(shape));
}

// A NumPy array with dimensions as a keyword value, of its own element type (str arrays
// as String, the other byte order brought to this machine's); TypeError for dtypes the
// value model has no element type for.
PyResult<RecordValue> keyword_array_value(PyObject* value, ValueForm form) {
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  if (PyArray_ISBYTESWAPPED(array)) {
    Ref dtype(PyObject_GetAttrString(value, "dtype"));
    Ref native(dtype ? PyObject_CallMethod(dtype.get(), "newbyteorder", "s", "=") : nullptr);
    Ref swapped(native ? PyObject_CallMethod(value, "astype", "(O)", native.get()) : nullptr);
    if (!swapped) return py_error();
    return keyword_array_value(swapped.get(), form);
  }
  if (PyArray_TYPE(array) == NPY_UNICODE) {
    Ref objects(PyObject_CallMethod(value, "astype", "s", "O"));
    if (!objects) return py_error();
    return object_array_value(reinterpret_cast<PyArrayObject*>(objects.get()));
  }
  using numpy_api::array_has_dtype;
  if (array_has_dtype(value, Dtype::Bool)) return numeric_array_value<BoolElem, BoolElem>(array);
  if (array_has_dtype(value, Dtype::UInt8)) return numeric_array_value<std::uint8_t, std::uint8_t>(array);
  if (array_has_dtype(value, Dtype::Int16)) return numeric_array_value<std::int16_t, std::int16_t>(array);
  if (array_has_dtype(value, Dtype::UInt16)) return numeric_array_value<std::uint16_t, std::uint16_t>(array);
  if (array_has_dtype(value, Dtype::Int32)) return numeric_array_value<std::int32_t, std::int32_t>(array);
  if (array_has_dtype(value, Dtype::UInt32)) return numeric_array_value<std::uint32_t, std::uint32_t>(array);
  if (array_has_dtype(value, Dtype::Int64)) return numeric_array_value<std::int64_t, std::int64_t>(array);
  if (array_has_dtype(value, Dtype::Float32)) return numeric_array_value<float, float>(array);
  if (array_has_dtype(value, Dtype::Float64)) return numeric_array_value<double, double>(array);
  if (array_has_dtype(value, Dtype::Complex64)) {
    return numeric_array_value<std::complex<float>, std::complex<float>>(array);
  }
  if (array_has_dtype(value, Dtype::Complex128)) {
    return numeric_array_value<std::complex<double>, std::complex<double>>(array);
  }
  if (array_has_dtype(value, Dtype::Object)) return keyword_object_array(array, form);
  return no_stored_form(form, value);
}

PyResult<RecordValue> dict_value(PyObject* dict, ValueForm form) {
  Ref shape_key(PyUnicode_FromString("shape"));
  Ref array_key(PyUnicode_FromString("array"));
  if (!shape_key || !array_key) return py_error();
  const int has_shape = PyDict_Contains(dict, shape_key.get());
  if (has_shape < 0) return py_error();
  const int has_array = has_shape ? PyDict_Contains(dict, array_key.get()) : 0;
  if (has_array < 0) return py_error();
  if (has_shape && has_array) {
    Ref array = TV_TRY(dict_item(dict, "array"));
    // A string-array candidate: "array" is a list that is empty or starts with a str.
    bool candidate = false;
    if (array && PyList_Check(array.get())) {
      Ref first = list_item(array.get(), 0);
      candidate = !first || PyUnicode_Check(first.get());
    }
    if (candidate) {
      if (auto strings = py_to_string_array(dict)) return std::move(*strings);
      PyErr_Clear();
    }
  }
  return RecordValue(TV_TRY(dict_to_table_record(dict, form)));
}

PyResult<RecordValue> tuple_value(PyObject* tuple, ValueForm form) {
  Ref list(PySequence_List(tuple));
  if (!list) return py_error();
  return list_to_array(list.get(), form);
}

bool is_exact_builtin(PyObject* value) {
  return PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyComplex_CheckExact(value) ||
         PyDict_CheckExact(value) || PyList_CheckExact(value) || PyTuple_CheckExact(value);
}

// The sequence rules of the string-array dict: a str is refused, a non-sequence too;
// items are taken with the object's iterator.
template <class Item>
bool for_each_sequence_item(PyObject* sequence, Item&& item) {
  if (PyUnicode_Check(sequence)) {
    raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(sequence)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be cast as 'Sequence'", type_name(sequence)));
    return false;
  }
  Ref iterator(PyObject_GetIter(sequence));
  if (!iterator) return false;
  while (Ref next{PyIter_Next(iterator.get())}) {
    if (!item(next.get())) return false;
  }
  return !PyErr_Occurred();
}

bool shape_item(PyObject* item, std::vector<std::uint32_t>& shape) {
  Ref index(PyNumber_Index(item));
  if (!index) return false;
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < 0) {
    raise(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  if (static_cast<unsigned long>(value) > std::numeric_limits<std::uint32_t>::max()) {
    raise(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  shape.push_back(static_cast<std::uint32_t>(value));
  return true;
}

PyResult<RecordValue> string_array_from_dict(PyObject* dict) {
  Ref shape_obj = TV_TRY(dict_item(dict, "shape"));
  if (!shape_obj) {
    raise(PyExc_ValueError, "missing 'shape'");
    return py_error();
  }
  std::vector<std::uint32_t> shape;
  if (!for_each_sequence_item(shape_obj.get(), [&](PyObject* item) { return shape_item(item, shape); })) {
    return py_error();
  }
  Ref array_obj = TV_TRY(dict_item(dict, "array"));
  if (!array_obj) {
    raise(PyExc_ValueError, "missing 'array'");
    return py_error();
  }
  std::vector<std::string> strings;
  const bool read = for_each_sequence_item(array_obj.get(), [&](PyObject* item) {
    std::string text;
    if (!extract(item, text)) return false;
    strings.push_back(std::move(text));
    return true;
  });
  if (!read) return py_error();
  return RecordValue(ArrayValue{std::move(shape), ArrayData(std::move(strings))});
}

// ---------------------------------------------------------------------------------------
// Flat NumPy values

template <class T>
PyResult<std::optional<std::vector<RecordValue>>> flat_values(PyArrayObject* array) {
  auto values = TV_TRY((read_elements<T, RecordValue>(array, [](T v) {
    if constexpr (std::is_same_v<T, BoolElem>) {
      return RecordValue(static_cast<bool>(v));
    } else {
      return RecordValue(std::in_place_type<T>, v);
    }
  })));
  return std::optional(std::move(values));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Engine values to Python

PyObject* cell_to_py(const RecordValue& value) { return value_to_py(value, PyView{}); }

PyObject* table_record_to_dict_ctx(const TableRecord& record, std::optional<std::string_view> table_dir) {
  return record_to_dict(record, PyView{table_dir, true});
}

PyObject* array_to_ndarray(const ArrayValue& array) {
  if (const auto* strings = std::get_if<std::vector<std::string>>(&array.data.storage())) {
    PyObject* list = string_list(*strings);
    if (list == nullptr || array.shape.size() < 2) return list;
    return string_array_dict(widen_extents(array.shape), list);
  }
  // Zero-filled first, then the elements the value holds: a value whose element count
  // differs from its shape is padded or cut in flat order.
  return std::visit(
      [&](const auto& elements) -> PyObject* {
        using T = typename std::decay_t<decltype(elements)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return nullptr;  // handled above
        } else {
          Ref out(zeros_of<T>(widen_extents(array.shape)));
          if (!out) return nullptr;
          const std::size_t n = std::min<std::uint64_t>(elements.size(), array_size(out.get()));
          if (n != 0) std::memcpy(array_bytes(out.get()), elements.data(), n * sizeof(T));
          return out.release();
        }
      },
      array.data.storage());
}

namespace {
template <class T>
void free_vector_capsule(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "tavorine.elements"));
}
}  // namespace

template <class T>
PyObject* reshape_from(std::vector<T>&& elements, std::span<const std::uint64_t> shape) {
  if (!numpy_api::ensure()) return nullptr;
  auto owned = std::make_unique<std::vector<T>>(std::move(elements));
  npy_intp length = static_cast<npy_intp>(owned->size());
  // An empty vector may have no buffer; NumPy then makes its own (empty) one.
  void* data = owned->empty() ? nullptr : owned->data();
  Ref flat(PyArray_New(&PyArray_Type, 1, &length, numpy_api::type_number(dtype_of<T>()), nullptr, data, 0,
                       NPY_ARRAY_CARRAY, nullptr));
  if (!flat) return nullptr;
  if (data != nullptr) {
    Ref capsule(PyCapsule_New(owned.get(), "tavorine.elements", free_vector_capsule<T>));
    if (!capsule) return nullptr;
    owned.release();  // the capsule frees the vector now
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(flat.get()), capsule.release()) < 0) return nullptr;
  }
  Ref target(new_int_list(shape));
  if (!target) return nullptr;
  Ref method(PyUnicode_FromString("reshape"));
  if (!method) return nullptr;
  return PyObject_CallMethodOneArg(flat.get(), method.get(), target.get());
}

template <class T>
PyResult<std::vector<T>> ndarray_elements(PyObject* array) {
  return read_elements<T, T>(reinterpret_cast<PyArrayObject*>(array), [](T v) { return v; });
}

#define TAVORINE_CONVERT_ELEMENT_TYPE(T)                                                   \
  template PyObject* reshape_from(std::vector<T>&&, std::span<const std::uint64_t>);     \
  template PyResult<std::vector<T>> ndarray_elements(PyObject*);
TAVORINE_CONVERT_ELEMENT_TYPE(BoolElem)
TAVORINE_CONVERT_ELEMENT_TYPE(std::uint8_t)
TAVORINE_CONVERT_ELEMENT_TYPE(std::int16_t)
TAVORINE_CONVERT_ELEMENT_TYPE(std::uint16_t)
TAVORINE_CONVERT_ELEMENT_TYPE(std::int32_t)
TAVORINE_CONVERT_ELEMENT_TYPE(std::uint32_t)
TAVORINE_CONVERT_ELEMENT_TYPE(std::int64_t)
TAVORINE_CONVERT_ELEMENT_TYPE(float)
TAVORINE_CONVERT_ELEMENT_TYPE(double)
TAVORINE_CONVERT_ELEMENT_TYPE(std::complex<float>)
TAVORINE_CONVERT_ELEMENT_TYPE(std::complex<double>)
#undef TAVORINE_CONVERT_ELEMENT_TYPE

PyObject* cells_to_python(std::span<const RecordValue> cells) {
  for (const RecordValue& cell : cells) {
    if (cell.kind() == ValueKind::String) continue;
    if (const auto* first = cell.get_if<ArrayValue>()) return column_array(cells, *first);
    break;
  }
  if (!cells.empty()) {
    switch (cells.front().kind()) {
      case ValueKind::String:
      case ValueKind::Table:
        return text_form(cells);
      case ValueKind::Record:
        // Record cells read one by one give dicts; a column of them gives a list of dicts.
        return list_of_cells(cells, [](const RecordValue& cell) { return cell_to_py(cell); });
      default:
        break;
    }
  }
  return scalars_cells_to_array(cells);
}

PyObject* scalars_cells_to_array(std::span<const RecordValue> cells) {
  const ValueKind first = cells.empty() ? ValueKind::Int : cells.front().kind();
  switch (first) {
    case ValueKind::Bool: return scalar_form<BoolElem>(cells, kinds({EK::Bool}));
    case ValueKind::UChar: return scalar_form<std::uint16_t>(cells, kinds({EK::UChar}));
    case ValueKind::Short: return scalar_form<std::int16_t>(cells, kinds({EK::Short, EK::Int}));
    case ValueKind::UShort: return scalar_form<std::uint16_t>(cells, kinds({EK::UShort}));
    case ValueKind::UInt: return scalar_form<std::uint32_t>(cells, kinds({EK::Int, EK::UInt}));
    case ValueKind::Int64: return scalar_form<std::int64_t>(cells, kinds({EK::UChar, EK::Int, EK::Int64}));
    case ValueKind::Float: return scalar_form<float>(cells, kinds({EK::Float}));
    case ValueKind::Double: return scalar_form<double>(cells, kinds({EK::Float, EK::Double}));
    case ValueKind::Complex: return scalar_form<std::complex<float>>(cells, kinds({EK::Complex}));
    case ValueKind::DComplex: return scalar_form<std::complex<double>>(cells, kComplexKinds);
    default: return scalar_form<std::int32_t>(cells, kinds({EK::Int, EK::Int64}));
  }
}

namespace {

PyResult<std::optional<Ref>> array_for_column(DataType type, std::span<const std::int64_t> extents, Fill fill) {
  std::vector<std::uint64_t> dims;
  for (std::int64_t extent : extents) {
    if (extent < 0) {
      raise(PyExc_ValueError, fmt::format("negative array extent {}", extent));
      return py_error();
    }
    dims.push_back(static_cast<std::uint64_t>(extent));
  }
  PyObject* made = nullptr;
  switch (type) {
    case DataType::Bool: made = zeros_of<BoolElem>(dims, fill); break;
    case DataType::UChar: made = zeros_of<std::uint8_t>(dims, fill); break;
    case DataType::Short: made = zeros_of<std::int16_t>(dims, fill); break;
    case DataType::UShort: made = zeros_of<std::uint16_t>(dims, fill); break;
    case DataType::Int: made = zeros_of<std::int32_t>(dims, fill); break;
    case DataType::UInt: made = zeros_of<std::uint32_t>(dims, fill); break;
    case DataType::Int64: made = zeros_of<std::int64_t>(dims, fill); break;
    case DataType::Float: made = zeros_of<float>(dims, fill); break;
    case DataType::Double: made = zeros_of<double>(dims, fill); break;
    case DataType::Complex: made = zeros_of<std::complex<float>>(dims, fill); break;
    case DataType::DComplex: made = zeros_of<std::complex<double>>(dims, fill); break;
    default: return std::optional<Ref>();
  }
  if (made == nullptr) return py_error();
  return std::optional<Ref>(Ref(made));
}

}  // namespace

PyResult<std::optional<Ref>> zeros_for_column(DataType type, std::span<const std::int64_t> extents) {
  return array_for_column(type, extents, Fill::Zeros);
}

PyResult<std::optional<Ref>> empty_for_column(DataType type, std::span<const std::int64_t> extents) {
  return array_for_column(type, extents, Fill::Unset);
}

bool fill_buffer_by_dtype(PyObject* buf, std::span<const RecordValue> cells, std::uint64_t g) {
  if (!numpy_api::ensure()) return false;
  const FillTarget* target = nullptr;
  for (const FillTarget& candidate : kFillTargets) {
    if (numpy_api::array_has_dtype(buf, candidate.dtype)) {
      target = &candidate;
      break;
    }
  }
  if (target == nullptr) {
    Ref dtype(PyObject_GetAttrString(buf, "dtype"));
    if (!dtype) return false;
    Ref text(PyObject_Str(dtype.get()));
    if (!text) return false;
    const auto name = utf8_of(text.get());
    if (!name) return false;
    raise(PyExc_TypeError, fmt::format("getcolnp: unsupported buffer dtype {}", *name));
    return false;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(buf);
  if (!PyArray_IS_C_CONTIGUOUS(array) && !PyArray_IS_F_CONTIGUOUS(array)) {
    raise(PyExc_ValueError, "getcolnp: non-contiguous buffer");
    return false;
  }
  if (!PyArray_ISWRITEABLE(array)) {
    raise(PyExc_ValueError, "getcolnp: read-only buffer");
    return false;
  }
  numpy_api::ArrayBorrow borrow;
  if (!borrow.acquire(array, numpy_api::ArrayBorrow::Mode::Exclusive)) return false;
  // A contiguous buffer is one dense run of its elements in memory order.
  std::byte* out = static_cast<std::byte*>(PyArray_DATA(array));
  const auto size = static_cast<std::uint64_t>(PyArray_SIZE(array));
  {
    Detached detached;
    target->fill(out, size, cells, g);
  }
  return true;
}

std::string shape_tuple_text(std::span<const std::int64_t> shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

bool check_buffer_shape(PyObject* buf, std::span<const std::int64_t> result, std::string_view method) {
  const int available = numpy_api::ensure_if_imported();
  if (available < 0) return false;
  if (available == 0 || !PyArray_Check(buf)) return true;
  auto* array = reinterpret_cast<PyArrayObject*>(buf);
  const std::span<const npy_intp> dims(PyArray_DIMS(array), static_cast<std::size_t>(PyArray_NDIM(array)));
  if (std::equal(dims.begin(), dims.end(), result.begin(), result.end())) return true;
  const std::vector<std::int64_t> have(dims.begin(), dims.end());
  raise(PyExc_ValueError, fmt::format("{}: the buffer has shape {}, the values read have shape {}", method,
                                      shape_tuple_text(have), shape_tuple_text(result)));
  return false;
}

bool check_buffer_for_column(PyObject* buf, DataType type, bool array_cells, std::span<const std::int64_t> result,
                             std::string_view method) {
  const int available = numpy_api::ensure_if_imported();
  if (available < 0) return false;
  if (available == 0 || !PyArray_Check(buf)) return true;
  const FillTarget* target = nullptr;
  for (const FillTarget& candidate : kFillTargets) {
    if (numpy_api::array_has_dtype(buf, candidate.dtype)) {
      target = &candidate;
      break;
    }
  }
  if (target == nullptr) return true;
  auto* array = reinterpret_cast<PyArrayObject*>(buf);
  const auto column_dtype = numpy_api::native_dtype(type);
  const auto kind = types::element_kind_of(type);
  if (column_dtype && kind) {
    Ref column_descr(reinterpret_cast<PyObject*>(PyArray_DescrFromType(numpy_api::type_number(*column_dtype))));
    if (!column_descr) return false;
    const bool safe = PyArray_CanCastTypeTo(reinterpret_cast<PyArray_Descr*>(column_descr.get()), PyArray_DESCR(array),
                                            NPY_SAFE_CASTING) != 0;
    const bool converted = in_mask(array_cells ? target->array_kinds : target->scalar_kinds,
                                   static_cast<std::size_t>(*kind));
    if (!safe || !converted) {
      Ref buffer_text(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
      Ref column_text(PyObject_Str(column_descr.get()));
      if (!buffer_text || !column_text) return false;
      const auto buffer_name = utf8_of(buffer_text.get());
      const auto column_name = utf8_of(column_text.get());
      if (!buffer_name || !column_name) return false;
      raise(PyExc_TypeError, fmt::format("{}: a buffer of dtype {} cannot hold the column's {} values", method,
                                         *buffer_name, *column_name));
      return false;
    }
  }
  return check_buffer_shape(buf, result, method);
}

// ---------------------------------------------------------------------------------------
// Python values to engine values

PyResult<RecordValue> pyobject_to_record(PyObject* value, ValueForm form) {
  const bool keyword = form.kind == ValueForm::Kind::Keyword;
  if (value == Py_None) {
    if (keyword) return no_stored_form(form, value);
    return RecordValue(std::string());
  }
  if (PyBool_Check(value)) return RecordValue(value == Py_True);
  if (PyUnicode_Check(value)) return RecordValue(TV_TRY(utf8_of(value)));
  if (PyBytes_Check(value)) return bytes_value(value, form);

  NestingGuard nesting;
  if (!nesting.enter(" while converting a Python value")) return py_error();

  // NumPy objects get their fixed readings first; arrays with dimensions never go
  // through the scalar protocols (which warn on old NumPy and refuse on new).
  bool numpy_here = false;
  bool scalar_protocols = true;
  if (!is_exact_builtin(value)) {
    const int available = numpy_api::ensure_if_imported();
    if (available < 0) return py_error();
    numpy_here = available == 1;
    if (numpy_here) {
      if (auto fixed = TV_TRY(numpy_scalar_value(value, form))) return std::move(*fixed);
      scalar_protocols = !(PyArray_Check(value) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(value)) > 0);
    }
  }

  // Floats, complex numbers and containers have no index conversion.
  const bool indexable = scalar_protocols && !PyFloat_CheckExact(value) && !PyComplex_CheckExact(value) &&
                         !PyDict_CheckExact(value) && !PyList_CheckExact(value) && !PyTuple_CheckExact(value);
  if (indexable) {
    Ref index(PyNumber_Index(value));
    if (index) return integer_value(index.get(), form);
    PyErr_Clear();
  }
  if (PyFloat_Check(value)) return RecordValue(PyFloat_AS_DOUBLE(value));
  if (PyComplex_Check(value)) {
    return RecordValue(std::complex<double>(PyComplex_RealAsDouble(value), PyComplex_ImagAsDouble(value)));
  }
  if (scalar_protocols && !PyDict_CheckExact(value) && !PyList_CheckExact(value) && !PyTuple_CheckExact(value)) {
    const double real = PyFloat_AsDouble(value);
    if (!(real == -1.0 && PyErr_Occurred())) {
      TV_CHECK(refuse_rounded_infinity(value, value, real, "Double", form));
      return RecordValue(real);
    }
    PyErr_Clear();
  }
  if (PyDict_Check(value)) return dict_value(value, form);
  if (PyList_Check(value)) return list_to_array(value, form);
  if (PyTuple_Check(value)) return tuple_value(value, form);
  if (numpy_here && keyword && PyArray_Check(value)) return keyword_array_value(value, form);
  if (numpy_here) {
    if (auto array = TV_TRY(numpy_array_value(value))) return std::move(*array);
    // Any other array with axes (object, str, the other numeric dtypes) keeps its
    // elements as a keyword's array does, rather than become the text of its str(): a
    // record cell holding it would read back as another value.
    if (PyArray_Check(value)) return keyword_array_value(value, form);
  }
  if (keyword) return no_stored_form(form, value);
  Ref text(PyObject_Str(value));
  if (!text) return py_error();
  return RecordValue(TV_TRY(utf8_of(text.get())));
}

PyResult<TableRecord> dict_to_table_record(PyObject* dict, ValueForm form) {
  TableRecord record;
  const Py_ssize_t initial = PyDict_Size(dict);
  Py_ssize_t remaining = initial;
  Py_ssize_t position = 0;
  for (;;) {
    Ref key;
    Ref item;
    bool resized = false;
    bool found = false;
    {
      CriticalSection section(dict);
      if (PyDict_Size(dict) != initial) {
        resized = true;
      } else {
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        found = PyDict_Next(dict, &position, &k, &v) != 0;
        if (found) {
          key = Ref::borrowed(k);
          item = Ref::borrowed(v);
        }
      }
    }
    if (resized) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      return py_error();
    }
    if (found != (remaining > 0)) {
      raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
      return py_error();
    }
    if (!found) break;
    --remaining;
    std::optional<std::string> name;
    if (PyUnicode_Check(key.get())) {
      auto text = utf8_of(key.get());
      if (text) name = std::move(*text);
    }
    if (!name) {
      PyErr_Clear();
      raise(PyExc_TypeError, "keyword names must be strings");
      return py_error();
    }
    // A nested keyword is named by its path; the keyword records of a description are
    // taken as keywords.
    std::string nested;
    ValueForm field_form = form;
    if (form.kind == ValueForm::Kind::Keyword) {
      nested = form.keyword.empty() ? *name : fmt::format("{}.{}", form.keyword, *name);
      field_form.keyword = nested;
    } else if (form.kind == ValueForm::Kind::Description &&
               (*name == "keywords" || *name == "_keywords_" || *name == "_private_keywords_")) {
      field_form = ValueForm{ValueForm::Kind::Keyword, {}};
    }
    RecordValue converted = TV_TRY(pyobject_to_record(item.get(), field_form));
    // The keys of a dict are distinct: each is a new field, added without the lookup
    // of set(), which would make a record of n fields take n^2 steps.
    types::RecordDescField field;
    field.name = std::move(*name);
    field.data_type = converted.data_type();
    // A nested record describes itself (an empty sub-description here), as it is stored.
    if (converted.get_if<TableRecord>()) field.sub_desc = types::RecordDesc{};
    record.desc.fields.push_back(std::move(field));
    record.values.push_back(std::move(converted));
  }
  return record;
}

PyResult<RecordValue> list_to_array(PyObject* list, ValueForm form) {
  const Py_ssize_t length = PyList_GET_SIZE(list);
  std::vector<RecordValue> items;
  items.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    Ref item = list_item(list, i);
    if (!item) break;  // the list shrank meanwhile
    items.push_back(TV_TRY(pyobject_to_record(item.get(), form)));
  }
  const std::uint32_t extent = TV_TRY(extent_u32(static_cast<npy_intp>(items.size())));
  return array_of_items(std::move(items), {extent});
}

PyResult<RecordValue> py_to_string_array(PyObject* value) {
  if (PyDict_Check(value)) return string_array_from_dict(value);
  const int available = numpy_api::ensure_if_imported();
  if (available < 0) return py_error();
  if (available == 1 && numpy_api::array_has_dtype(value, Dtype::Object)) {
    return object_array_value(reinterpret_cast<PyArrayObject*>(value));
  }
  raise(PyExc_ValueError, "expected a string {shape,array} dict");
  return py_error();
}

RecordValue cast_scalar_to(DataType target, const RecordValue& value) {
  std::optional<std::int64_t> integer;
  if (const auto* i = value.get_if<std::int32_t>()) integer = *i;
  if (const auto* i = value.get_if<std::int64_t>()) integer = *i;
  const double* real = value.get_if<double>();
  const auto* dcomplex = value.get_if<std::complex<double>>();
  auto as = [](auto v) { return RecordValue(std::in_place_type<decltype(v)>, v); };
  switch (target) {
    case DataType::UChar:
      if (integer) return as(static_cast<std::uint8_t>(*integer));
      break;
    case DataType::Short:
      if (integer) return as(static_cast<std::int16_t>(*integer));
      break;
    case DataType::UShort:
      if (integer) return as(static_cast<std::uint16_t>(*integer));
      break;
    case DataType::Int:
      if (integer) return as(static_cast<std::int32_t>(*integer));
      break;
    case DataType::UInt:
      if (integer) return as(static_cast<std::uint32_t>(*integer));
      break;
    case DataType::Int64:
      if (integer) return as(*integer);
      break;
    case DataType::Float:
      if (integer) return as(static_cast<float>(*integer));
      if (real != nullptr) return as(static_cast<float>(*real));
      break;
    case DataType::Double:
      if (integer) return as(static_cast<double>(*integer));
      break;
    case DataType::Complex:
      if (integer) return as(std::complex<float>(static_cast<float>(*integer), 0.0f));
      if (real != nullptr) return as(std::complex<float>(static_cast<float>(*real), 0.0f));
      if (dcomplex != nullptr) return as(cast_elem<std::complex<float>>(*dcomplex));
      break;
    case DataType::DComplex:
      if (integer) return as(std::complex<double>(static_cast<double>(*integer), 0.0));
      if (real != nullptr) return as(std::complex<double>(*real, 0.0));
      break;
    default:
      break;
  }
  return value;
}

PyResult<std::optional<std::vector<RecordValue>>> numpy_to_record_flat(PyObject* value) {
  using Flat = std::optional<std::vector<RecordValue>>;
  const int available = numpy_api::ensure_if_imported();
  if (available < 0) return py_error();
  if (available == 0 || !PyArray_Check(value)) return Flat();
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  using numpy_api::array_has_dtype;
  if (array_has_dtype(value, Dtype::Float64)) return flat_values<double>(array);
  if (array_has_dtype(value, Dtype::Float32)) return flat_values<float>(array);
  if (array_has_dtype(value, Dtype::Int64)) return flat_values<std::int64_t>(array);
  if (array_has_dtype(value, Dtype::Int32)) return flat_values<std::int32_t>(array);
  if (array_has_dtype(value, Dtype::UInt8)) return flat_values<std::uint8_t>(array);
  if (array_has_dtype(value, Dtype::UInt16)) return flat_values<std::uint16_t>(array);
  if (array_has_dtype(value, Dtype::Bool)) return flat_values<BoolElem>(array);
  if (array_has_dtype(value, Dtype::Complex128)) return flat_values<std::complex<double>>(array);
  if (array_has_dtype(value, Dtype::Complex64)) return flat_values<std::complex<float>>(array);
  return Flat();
}

bool path_string(PyObject* name, std::string& out) {
  Ref text;
  if (PyUnicode_Check(name)) {
    text = Ref::borrowed(name);
  } else {
    text = Ref(PyOS_FSPath(name));
    if (!text || !PyUnicode_Check(text.get())) {
      if (text || PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_TypeError, "expected a str or os.PathLike");
      }
      return false;
    }
  }
  // Paths are bytes inside: the file-system encoding keeps names that are not UTF-8
  // (surrogate escapes) as the bytes they stand for.
  Ref bytes(PyUnicode_EncodeFSDefault(text.get()));
  if (!bytes) return false;
  const std::string_view path(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  // The system calls would end the path at the first zero byte: another table.
  if (path.find('\0') != std::string_view::npos) {
    raise(PyExc_ValueError, "embedded null byte");
    return false;
  }
  out.assign(path);
  return true;
}

std::optional<TableRecord> dminfo_record(PyObject* dminfo) {
  auto info = pyobject_to_record(dminfo);
  if (!info) return std::nullopt;
  auto* fields = info->get_if<TableRecord>();
  if (fields == nullptr) {
    raise(PyExc_TypeError, "dminfo must be a dict");
    return std::nullopt;
  }
  return std::move(*fields);
}

PyResult<std::optional<std::uint64_t>> first_rounded_infinity(PyObject* value, std::string_view name) {
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return py_error();
  Ref outside = TV_TRY(finite_outside(numpy.get(), value, name));
  return first_set(outside.get());
}

PyResult<std::optional<std::uint64_t>> first_set(PyObject* mask) {
  Ref numpy(PyImport_ImportModule("numpy"));
  Ref found(numpy ? PyObject_CallMethod(numpy.get(), "flatnonzero", "(O)", mask) : nullptr);
  if (!found) return py_error();
  const Py_ssize_t count = PyObject_Length(found.get());
  if (count < 0) return py_error();
  if (count == 0) return std::optional<std::uint64_t>();
  Ref first(PySequence_GetItem(found.get(), 0));
  Ref index(first ? PyNumber_Index(first.get()) : nullptr);
  if (!index) return py_error();
  const unsigned long long at = PyLong_AsUnsignedLongLong(index.get());
  if (PyErr_Occurred()) return py_error();
  return std::optional<std::uint64_t>(at);
}

}  // namespace tavorine::py::convert
