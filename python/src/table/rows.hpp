// Row numbers as Python code gives them. A negative row counts from the end of the
// table, as an index of a Python sequence does; one that reaches before the first row is
// an IndexError, never row 0. Every method that takes a row or a start row resolves it
// here, so that reads and writes agree on which row a number names.
#pragma once

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "src/convert/callframe.hpp"

namespace tavorine::py::table {

// The row that `row` names in a table of `rows` rows: itself when not negative,
// rows + row when negative; nothing when a negative row reaches before row 0.
inline std::optional<std::uint64_t> row_from_end(std::int64_t row, std::uint64_t rows) {
  if (row >= 0) return static_cast<std::uint64_t>(row);
  const std::uint64_t back = static_cast<std::uint64_t>(-(row + 1)) + 1;  // |row| without overflow
  if (back > rows) return std::nullopt;
  return rows - back;
}

// The IndexError "row {} is out of range (table has {} rows)", the row as given.
inline PyObject* row_index_error(std::int64_t row, std::uint64_t rows) {
  return raise(PyExc_IndexError, fmt::format("row {} is out of range (table has {} rows)", row, rows));
}

// row_from_end, raising the IndexError above for a row before the first; false then.
inline bool resolve_row(std::int64_t row, std::uint64_t rows, std::uint64_t& resolved) {
  const auto found = row_from_end(row, rows);
  if (!found) {
    row_index_error(row, rows);
    return false;
  }
  resolved = *found;
  return true;
}

}  // namespace tavorine::py::table

namespace tavorine::py::table {

// The rows a column read takes: `count` rows from `first`, `step` apart (step >= 1).
struct RowSteps {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint64_t step = 1;

  // One past the last row read (`first` when nothing is read), saturating.
  std::uint64_t end() const {
    if (count == 0) return first;
    std::uint64_t span = 0, last = 0;
    if (__builtin_mul_overflow(count - 1, step, &span) || __builtin_add_overflow(first, span, &last) ||
        last == UINT64_MAX) {
      return UINT64_MAX;
    }
    return last + 1;
  }
};

// The rows from `first` to the end of a table of `rows` rows, `step` apart.
inline std::uint64_t rows_to_end(std::uint64_t first, std::uint64_t rows, std::uint64_t step) {
  return first < rows ? (rows - first - 1) / step + 1 : 0;
}

// The row step of a column read: at least 1; else ValueError naming the argument.
inline bool resolve_step(std::int64_t rowincr, std::uint64_t& step) {
  if (rowincr < 1) {
    raise(PyExc_ValueError, fmt::format("rowincr must be 1 or more, not {}", rowincr));
    return false;
  }
  step = static_cast<std::uint64_t>(rowincr);
  return true;
}

}  // namespace tavorine::py::table
