// The raw road of the column reads: NumPy arrays filled straight from the stored bytes of
// the storage-manager files, with no value built per cell. Read-only and reference
// tables only (a writable table reads through its pending cells); whenever the road
// cannot serve a request it says so and the caller takes the merged road, which gives
// the same values more slowly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "src/convert/callframe.hpp"
#include "src/convert/convert.hpp"
#include "table/table.hpp"

namespace tavorine::py::table_raw {

enum class RawOutcome : std::uint8_t {
  Filled,      // the destination holds the values
  NotHandled,  // nothing useful written; take the merged road
  Failed,      // a Python error is set (RuntimeError with the engine's text, or a borrow refusal)
};

// Fills `destination` with rows start .. start + nrows - 1 of the column: a NumPy array of
// exactly the column's native element type, contiguous (C or Fortran order) and
// writable, holding nrows times the cell's element count elements, cell after cell in
// storage order. The interpreter is released during the gather; the array is borrowed
// exclusively meanwhile. Rows the table lacks fail with the storage manager's error.
// REQUIRES: the interpreter is attached; column < table->desc().columns.size().
RawOutcome fill_numpy_raw(const std::shared_ptr<const tavorine::table::Table>& table, std::size_t column,
                          std::uint64_t start, std::uint64_t nrows, PyObject* destination);

// fill_numpy_raw of elements first_element .. first_element + elements - 1 of each cell
// (in storage order), row after row: the destination holds nrows times `elements`. Not
// handled for Bool columns and tables of the other byte order, besides what
// fill_numpy_raw does not handle.
// REQUIRES: 0 < elements and first_element + elements <= the cell's element count.
RawOutcome fill_numpy_cut(const std::shared_ptr<const tavorine::table::Table>& table, std::size_t column,
                          std::uint64_t start, std::uint64_t nrows, PyObject* destination,
                          std::uint64_t first_element, std::uint64_t elements, std::uint64_t runs = 1,
                          std::uint64_t run_stride = 0);

// getcol's raw road: a new array of shape [nrows] followed by the column's fixed cell
// shape in NumPy order, filled. Nothing (no error) when the engine does not serve
// the column raw, the rows do not lie in the table, or the fill declines.
convert::PyResult<std::optional<Ref>> try_getcol_raw(const std::shared_ptr<const tavorine::table::Table>& table,
                                                     std::size_t column, std::uint64_t start,
                                                     std::uint64_t nrows);

// try_getcol_raw of a part of each cell that lies in `runs` equal runs in storage order,
// the first from element first_element on, each next one `run_stride` elements after the
// one before, together as many elements as `cut_shape` (the part's shape in NumPy order)
// holds, in an array of shape [nrows] followed by cut_shape. REQUIRES: the part lies
// inside the cell, and runs divides its elements.
convert::PyResult<std::optional<Ref>> try_getcol_cut(const std::shared_ptr<const tavorine::table::Table>& table,
                                                     std::size_t column, std::uint64_t start, std::uint64_t nrows,
                                                     std::span<const std::int64_t> cut_shape,
                                                     std::uint64_t first_element, std::uint64_t runs = 1,
                                                     std::uint64_t run_stride = 0);

// getcol of a String column that a StandardStMan stores: a list of str made straight
// from the stored texts. Nothing (no error) when the engine does not serve it so.
convert::PyResult<std::optional<Ref>> try_getcol_texts(const std::shared_ptr<const tavorine::table::Table>& table,
                                                       std::size_t column, std::uint64_t start,
                                                       std::uint64_t nrows);

// getcolnp's (and a whole-cell getcolslicenp's) raw road into the caller's buffer: true
// when filled, false when the merged road must serve the request.
convert::PyResult<bool> try_fill_raw(const std::shared_ptr<const tavorine::table::Table>& table,
                                     std::size_t column, std::uint64_t start, std::uint64_t nrows,
                                     PyObject* buffer);

}  // namespace tavorine::py::table_raw
