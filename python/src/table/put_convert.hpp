// The conversion of Python and NumPy values into a column's cells, as the put methods
// use it beside the conversions put.hpp offers to the rest of the binding. Internal to
// the write road: put.cpp and put_convert.cpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/convert/numpy_api.hpp"
#include "src/table/put.hpp"
#include "text.hpp"

namespace tavorine::py::table {

// The name of a value kind in messages.
std::string_view value_kind_text(types::ValueKind kind);

// The value kind a scalar column of the data type holds; nothing for types that hold
// none (Char among them).
std::optional<types::ValueKind> scalar_kind(types::DataType type);

// The name of a column's data type in messages.
std::string_view column_type_text(types::DataType type);

// The NumPy type name of a column's data type, nothing for types NumPy has none for.
std::optional<std::string_view> column_np_name(std::optional<types::DataType> type);

template <class Int>
std::string bracketed(const std::vector<Int>& extents) {
  std::string out = "[";
  for (std::size_t i = 0; i < extents.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", extents[i]);
  return out + "]";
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

// str(kind) of `value.dtype`, or nothing (no error) when the value has no dtype.
convert::PyResult<std::optional<std::string>> dtype_kind(PyObject* value, Ref& dtype_out);

// Where the elements of a NumPy value of extents `dims` land: one row each in a scalar
// column, one row per index of the first axis in an array column, all in the first row
// for a single cell.
Placement placement_of(PyObject* value, std::string_view column, std::uint64_t first_row, bool is_array,
                       bool single_cell);

// `value.astype(name)` unless the value's dtype already has that name; with `at`, a value
// that the cast would wrap is refused first (check_fits).
convert::PyResult<Ref> cast_to(Ref value, std::string_view name, const Placement* at = nullptr);

// Whether the value is a NumPy array (false, no error, when NumPy is not imported).
bool is_ndarray(PyObject* value);

// The TypeError for a value that cannot be the cells of an array column.
std::unexpected<convert::PyErrorSet> not_an_array(std::string_view column_name, PyObject* value);

// The cells of the string array dict form {"shape": ..., "array": ...}: one cell, its
// strings as many as its shape needs (else ValueError).
convert::PyResult<std::vector<types::RecordValue>> string_array_cell(PyObject* dict);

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

// What the conversion needs to know of a column (no type for a column the description
// no longer has).
struct ColumnFacts {
  std::optional<types::DataType> type;
  bool is_array = false;
  std::string name;
};

// Read under the object's locks from the current description, without copying it whole
// (a cell write asks for every cell).
ColumnFacts column_facts(Native& native, std::size_t column);

// The cells of a value for a column: one per row along the first axis, or the whole
// value as one cell (`single_cell`); the first of them for row `first_row` (named when
// a value does not fit the column's type).
convert::PyResult<std::vector<types::RecordValue>> cells_of(PyObject* value_in, const ColumnFacts& column, std::uint64_t first_row,
                                            std::uint64_t nrow, bool single_cell);

// The one cell a value gives when the whole value is a cell (putcell, the dict forms):
// the last of the cells the conversion makes, or an Int 0 when it makes none.
convert::PyResult<types::RecordValue> cell_of(PyObject* value, const ColumnFacts& column, std::uint64_t row);

}  // namespace tavorine::py::table
