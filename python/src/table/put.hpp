// The write road from Python into a table's cells, shared by the cell, column, slice,
// keyword and column/row edit methods: the write guard, the cell check, the one-cell
// store and the conversion of Python values into per-row cells.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "src/convert/convert.hpp"
#include "src/table/state.hpp"

namespace tavorine::py::table {

// The writer state of a writable object; otherwise the write guard's ValueError is raised
// and null returned. REQUIRES: `native.inner_mu` held.
std::shared_ptr<WriteState> guarded_state(Native& native);

// The writer state through the write guard, taking the inner mutex for the lookup.
std::shared_ptr<WriteState> guarded_state_locked(Native& native);

// The kind and shape test of a cell against a column: the TypeError or ValueError the
// caller raises, or nothing when the cell fits.
std::optional<ReadFailure> check_cell(const tabledesc::ColumnDesc& column, const types::RecordValue& value);

// Checks and buffers one cell in the store, marking the state edited.
// REQUIRES: `state.mu` held.
std::optional<ReadFailure> store_cell(WriteState& state, std::size_t column, std::uint64_t row,
                                      types::RecordValue value);

// Checks and buffers cells at their rows, all or none: every row is checked against the
// row count and every cell against the column before the first is buffered, so that a
// call refused part-way leaves the table as it was. REQUIRES: `state.mu` held.
std::optional<ReadFailure> store_cells(WriteState& state, std::size_t column,
                                       std::vector<std::pair<std::uint64_t, types::RecordValue>>& cells);

// The failure of a call whose column, found again, holds cells of another form than the
// one its value was converted to.
ReadFailure column_changed(std::string_view name);

// Stores converted cells of the column `name` (found at `column`) through the write
// guard as store_cells does; nothing (and no guard) for no cells. False with the Python
// error set.
bool put_cells(Native& native, std::size_t column, std::string_view name,
               std::vector<std::pair<std::uint64_t, types::RecordValue>> cells);

// Stores one converted cell of the column `name` (found at `column`): the write guard,
// the cell check and the buffer. False with the Python error set.
bool put_cell(Native& native, std::size_t column, std::string_view name, std::uint64_t row,
              types::RecordValue value);

// The cells a Python value gives for a column, the first of them for row `first_row`
// (see put_convert.cpp).
convert::PyResult<std::vector<types::RecordValue>> value_to_cells(Native& native, std::size_t column,
                                                                   PyObject* value, std::uint64_t first_row,
                                                                   std::uint64_t nrow, bool is_array_column,
                                                                   bool single_cell);

// Before a NumPy value is cast to the NumPy type `np_name` of the array column `column`:
// false with the OverflowError naming the column and the row (counted along the first
// axis from `first_row`) of its first element the type cannot hold, which the cast would
// wrap into another number.
bool check_array_fits(PyObject* value, std::string_view np_name, std::string_view column, std::uint64_t first_row);

// Consecutive rows of a column of a fixed numeric form (or scalar texts) as the writer
// state sees them, as one NumPy array: stored rows filled raw from the snapshot, rows past
// it the default, pending cells laid over them. Nothing when the column or the rows take
// the cell-by-cell road (stepped rows among them). REQUIRES: `state.mu` held,
// interpreter attached.
// `make`, when given, makes the array to fill (of the column's element type and the
// rows' extents, its elements unset) in place of a new NumPy array; nothing from it takes
// the cell-by-cell road.
using TypedArrayMaker =
    std::function<convert::PyResult<std::optional<Ref>>(types::DataType, std::span<const std::int64_t>)>;
convert::PyResult<std::optional<Ref>> writer_rows_typed(WriteState& state, std::size_t column,
                                                        const RowSteps& range, const TypedArrayMaker& make = {});

// Stores a block of cells at `startrow`, as putcol stores it: the failure or nothing.
// REQUIRES: `state.mu` held, interpreter released.
std::optional<ReadFailure> store_cell_block(WriteState& state, std::size_t column, std::uint64_t startrow,
                                            pending::CellBlock block);

// The column form of putcol: converts `value`, then stores the cells at startrow,
// startrow + 1, ... of the column `name` (found at `column`) under one acquisition of the
// writer state with the interpreter released. Returns None or null with the Python error
// set.
PyObject* put_column_form(Native& native, std::size_t column, std::string_view name, PyObject* value,
                          std::uint64_t startrow, std::uint64_t nrow);

// A start row as given, a negative one counting from the end of the table (the writer's
// row count); false with the IndexError set when it reaches before row 0.
bool start_row(Native& native, std::int64_t startrow, std::uint64_t& start);

// The rows a column-form write covers: `nrow` when positive, else len(value). False with
// the Python error set when the value has no length.
bool rows_to_put(PyObject* value, std::int64_t nrow, std::uint64_t& rows);

// A Python value as the value of the keyword `name` (of the column `column`, when one is
// named): table objects and "Table:" texts become subtable references; a value without a
// stored form raises TypeError, an integer beyond Int64 OverflowError, naming the keyword.
convert::PyResult<types::RecordValue> keyword_value(PyObject* value, std::string_view name,
                                                    std::string_view column = {});

// The ValueError "row {} is out of range (table has {} rows)".
PyObject* row_out_of_range(std::int64_t row, std::uint64_t nrow);

}  // namespace tavorine::py::table
