// Column and cell reads: getcol, getcolnp, getcell, getvarcol and indexing, over the
// readers that lay a writable object's pending cells over the stored ones.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "panic.hpp"
#include "src/convert/convert.hpp"
#include "src/convert/numpy_api.hpp"
#include "src/table/module.hpp"
#include "src/table/put.hpp"
#include "src/table/raw_read.hpp"
#include "src/table/rows.hpp"
#include "src/table/state.hpp"

namespace tavorine::py::table {

namespace {

using types::ArrayValue;
using types::RecordValue;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

ReadFailure range_failure(std::uint64_t first, std::uint64_t end, std::uint64_t rows) {
  return {PyExc_ValueError, fmt::format("row range {}..{} is outside the table ({} rows)", first, end, rows)};
}

ReadFailure row_failure(std::uint64_t row, std::uint64_t rows) {
  return {PyExc_ValueError, fmt::format("row {} is out of range (table has {} rows)", row, rows)};
}

template <class E>
ReadFailure engine_failure(const E& error) {
  return {PyExc_RuntimeError, error.message()};
}

// Arguments shared by getcol and getcolnp after the column.
struct ColArgs {
  std::string column;
  std::int64_t startrow = 0;
  std::int64_t nrow = -1;
  std::uint64_t step = 1;
};

// Rows of getcol and getcolnp: a negative start counts from the end; a count of rows
// read, or a negative one for every step to the end. Worked out from the row count of
// the state the read uses: a start before the first row (possible only when another
// thread removed rows after the caller's check) reads nothing rather than row 0.
RowSteps getcol_range(const ColArgs& args, std::uint64_t rows) {
  RowSteps range;
  range.step = args.step;
  range.first = row_from_end(args.startrow, rows).value_or(rows);
  range.count = args.nrow >= 0 ? static_cast<std::uint64_t>(args.nrow) : rows_to_end(range.first, rows, args.step);
  return range;
}

// Automatic step and column of a column read; false with the error set. The row range
// is worked out later, from the row count of the state the read itself uses, so that a
// row removal by another thread in between cannot put the range outside the table.
bool resolve_col(Native& native, const ColArgs& args, ColumnRef& column) {
  if (!auto_tick(native)) return false;
  // A start before the first row is an IndexError, checked against the count now.
  std::uint64_t unused = 0;
  if (args.startrow < 0 && !resolve_row(args.startrow, row_count(native), unused)) return false;
  const auto index = col_index(native, args.column);
  if (!index) return false;
  column = {*index, args.column};
  return true;
}

// The merged road of a column read, the interpreter released around the engine's work.
// `first` is set to the first row the read used (for messages that name a row).
ReadOutcome<std::vector<RecordValue>> read_col_detached(Native& native, const ColumnRef& column, const ColArgs& args,
                                                        std::uint64_t& first) {
  Detached detached;
  return read_col_as(native, column, [&](std::uint64_t rows) {
    const RowSteps range = getcol_range(args, rows);
    first = range.first;
    return range;
  });
}

// A reader's column whose stored cells differ in shape, found from the storage managers'
// metadata before any cell is decoded; nothing otherwise (the read itself then reports
// whatever else is wrong).
std::optional<ReadFailure> stored_shape_change(const ReaderRows& rows, std::size_t column) {
  if (column >= rows.table->desc().columns.size()) return std::nullopt;
  Detached detached;
  auto found = rows.table->first_shape_change(column, rows.first, rows.count);
  if (!found || !*found) return std::nullopt;
  return ReadFailure{PyExc_ValueError, (*found)->message()};
}

// getcell keeps leading unit axes only up to the column's dimensionality.
void trim_to_ndim(ArrayValue& array, std::int32_t ndim) {
  if (ndim <= 0) return;
  std::size_t drop = 0;
  while (array.shape.size() - drop > static_cast<std::size_t>(ndim) && array.shape[drop] == 1) ++drop;
  array.shape.erase(array.shape.begin(), array.shape.begin() + static_cast<std::ptrdiff_t>(drop));
}

// One cell read from an attached caller: the readers' mutexes are waited for detached.
ReadOutcome<RecordValue> read_cell_attached(Native& native, const ColumnRef& column, std::uint64_t row) {
  Detached detached;
  return read_cell(native, column, row);
}

// A cell getcell read, with its column's dimensionality.
struct NamedCell {
  RecordValue value;
  std::int32_t ndim = 0;
};

// The Python value of a cell getcell gives; arrays keep leading unit axes only up to the
// column's dimensionality.
PyObject* getcell_value(RecordValue& cell, std::int32_t ndim) {
  if (auto* array = cell.get_if<ArrayValue>()) {
    trim_to_ndim(*array, ndim);
    return convert::array_to_ndarray(*array);
  }
  return convert::cell_to_py(cell);
}

// A writable object's column read typed (defined below, beside the merged road).
convert::PyResult<std::optional<Ref>> writer_getcol_typed(Native& native, const ColumnRef& column, const ColArgs& args);

// A reader's column read, all of it from one engine table (the automatic step may put
// another in the object's place meanwhile).
ReadOutcome<std::vector<RecordValue>> reader_col_detached(const ReaderRows& rows, const ColumnRef& column) {
  Detached detached;
  return read_table_col(*rows.table, column, rows.first, rows.count);
}

void drop_private_bytes(PyObject* capsule) {
  delete static_cast<taql::PrivateBytes*>(PyCapsule_GetPointer(capsule, "tavorine.private_bytes"));
}

// An array over a private copy of held bytes, which it keeps until it goes.
PyObject* private_array(numpy_api::Dtype dtype, int ndim, const npy_intp* dims, taql::PrivateBytes bytes) {
  auto owned = std::make_unique<taql::PrivateBytes>(std::move(bytes));
  void* data = owned->data();
  Ref capsule(PyCapsule_New(owned.get(), "tavorine.private_bytes", drop_private_bytes));
  if (!capsule) return nullptr;
  owned.release();  // the capsule unmaps it now
  return numpy_api::over_memory(dtype, ndim, dims, data, capsule.release());
}

// getcol of a query result's column held typed, as the built table's raw read would give
// it: a private copy-on-write mapping of the held values where they give one (a large
// column, the rows following one another), else the rows copied into a new array of the
// column's dtype.
PyObject* held_getcol(const taql::TypedColumn& values, const ColArgs& args) {
  const std::uint64_t rows = values.rows;
  std::uint64_t unused = 0;
  if (args.startrow < 0 && !resolve_row(args.startrow, rows, unused)) return nullptr;
  const RowSteps range = getcol_range(args, rows);
  if (range.count != 0 && range.end() > rows) return raise_failure(range_failure(range.first, range.end(), rows));
  const auto dtype = numpy_api::native_dtype(values.type);
  if (!dtype) panic("a typed result column without a NumPy dtype");
  if (!numpy_api::ensure()) return nullptr;
  // A row and its cell's axes; a row's bytes are its cell's elements.
  std::vector<npy_intp> dims{static_cast<npy_intp>(range.count)};
  for (const std::uint32_t extent : values.cell_shape) dims.push_back(static_cast<npy_intp>(extent));
  const auto ndim = static_cast<int>(dims.size());
  const std::size_t width = values.row_bytes();
  if (range.step == 1 && range.count != 0) {
    std::optional<taql::PrivateBytes> mapped;
    {
      Detached detached;
      mapped = values.held.map_private(range.first * width, range.count * width);
    }
    if (mapped) return private_array(*dtype, ndim, dims.data(), std::move(*mapped));
  }
  Ref array(numpy_api::empty(*dtype, ndim, dims.data()));
  if (!array) return nullptr;
  const auto* from = values.bytes().data() + range.first * width;
  auto* to = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  {
    Detached detached;
    if (range.step == 1) {
      if (range.count != 0) std::memcpy(to, from, range.count * width);
    } else {
      for (std::uint64_t i = 0; i < range.count; ++i) std::memcpy(to + i * width, from + i * range.step * width, width);
    }
  }
  return array.release();
}

PyObject* getcol_body(Native& native, const ColArgs& args) {
  // A query result held typed answers from its values, without its table.
  if (native.pending_build.load(std::memory_order_acquire)) {
    PyObject* held = nullptr;
    if (with_held_column(native, args.column, [&](const taql::TypedColumn& values) { held = held_getcol(values, args); })) {
      return held;
    }
    if (PyErr_Occurred() || !build_held(native)) return nullptr;
  }
  ColumnRef column;
  if (!resolve_col(native, args, column)) return nullptr;
  if (auto table = engine_table(native)) {
    if (!found_again(table->desc().columns, column)) return nullptr;
    const RowSteps range = getcol_range(args, table->nrow());
    if (range.count == 0) {
      // An empty read of a numeric column keeps the column's dtype; the range start is
      // not looked at.
      const auto& desc = table->desc().columns[column.index];
      const std::int64_t none[] = {0};
      auto zeros = convert::zeros_for_column(desc.data_type, none);
      if (!zeros) return nullptr;
      if (*zeros) return (*zeros)->release();
    }
    // Read-only and reference objects: straight from the stored bytes where the engine
    // serves the column raw; otherwise cell by cell.
    auto rows = reader_rows(std::move(table), range);
    if (!rows) return raise_failure(rows.error());
    auto raw = table_raw::try_getcol_raw(rows->table, column.index, rows->first, rows->count);
    if (!raw) return nullptr;
    if (*raw) return (*raw)->release();
    auto texts = table_raw::try_getcol_texts(rows->table, column.index, rows->first, rows->count);
    if (!texts) return nullptr;
    if (*texts) return (*texts)->release();
    if (auto mixed = stored_shape_change(*rows, column.index)) return raise_failure(*mixed);
    auto cells = reader_col_detached(*rows, column);
    if (!cells) return raise_failure(cells.error());
    if (auto mixed = mixed_shapes(args.column, *cells, range.first, range.step)) return raise_failure(*mixed);
    return convert::cells_to_python(*cells);
  }
  auto typed = writer_getcol_typed(native, column, args);
  if (!typed) return nullptr;
  if (*typed) return (*typed)->release();
  std::uint64_t first = 0;
  auto cells = read_col_detached(native, column, args, first);
  if (!cells) return raise_failure(cells.error());
  if (auto mixed = mixed_shapes(args.column, *cells, first, args.step)) return raise_failure(*mixed);
  return convert::cells_to_python(*cells);
}

}  // namespace

PyObject* raise_failure(const ReadFailure& failure) { return raise(failure.type, failure.message); }

namespace {

// A column index resolved against a description that a concurrent reopen has since
// replaced may lie past the table's columns.
ReadFailure gone_column_failure(std::size_t column) {
  return {PyExc_RuntimeError, fmt::format("column {} no longer exists in the table", column)};
}

// Whether the writer state still holds the column (a concurrent reopen may have replaced
// the description an index was resolved against). REQUIRES: `state.mu` held.
bool holds_column(const WriteState& state, std::size_t column) {
  return column < state.store->cells.size() && column < state.store->desc.columns.size();
}

// Rows a merged read of the column may serve: the store's row count, or none for a
// column the store does not hold. REQUIRES: `state.mu` held.
std::uint64_t store_rows(const WriteState& state, std::size_t column) {
  return column < state.store->cells.size() ? state.store->nrow : 0;
}

ReadOutcome<RecordValue> column_default(const WriteState& state, std::size_t column) {
  auto made = state.store->unwritten_cell(column);
  if (!made) return fail(engine_failure(tavorine::table::TableReadError(std::move(made.error()))));
  return std::move(*made);
}

// One cell as the writer sees it: a pending cell, else the stored cell below the
// snapshot's rows, else the column default.
// REQUIRES: `state.mu` held, row below the store's rows.
ReadOutcome<RecordValue> merged_cell(WriteState& state, std::size_t column, std::uint64_t row) {
  if (auto refused = settle_staged(state, column)) return fail(std::move(*refused));
  if (auto found = state.store->cells[column].get(row)) return std::move(*found);
  if (auto refused = fresh_snapshot(state)) return fail(std::move(*refused));
  const std::uint64_t at = state.store->stored_row(row);
  if (const auto stored = disk_col_index(state, column); stored && at < state.snapshot->nrow()) {
    auto cell = state.snapshot->getcell(*stored, at);
    if (!cell) return fail(engine_failure(cell.error()));
    return std::move(*cell);
  }
  return column_default(state, column);
}

// The cells of rows first .. end - 1: the stored ones read in one call, the rows past
// the snapshot the default, then the pending cells laid over all of them.
// REQUIRES: `state.mu` held, end within the store's rows.
ReadOutcome<std::vector<RecordValue>> merged_col(WriteState& state, std::size_t column, std::uint64_t first,
                                                 std::uint64_t end) {
  if (auto refused = fresh_snapshot(state)) return fail(std::move(*refused));
  if (auto refused = settle_staged(state, column)) return fail(std::move(*refused));
  std::vector<RecordValue> out;
  std::uint64_t stored_end = first;
  const auto stored = disk_col_index(state, column);
  if (stored && state.store->rows_dropped()) {
    // Rows were removed since the last flush: each row's stored cell is where the row
    // was then. Read as one run of the old rows, the removed ones skipped.
    const auto& store = *state.store;
    const std::uint64_t disk_rows = state.snapshot->nrow();
    while (stored_end < end && store.stored_row(stored_end) < disk_rows) ++stored_end;
    if (stored_end > first) {
      const std::uint64_t from = store.stored_row(first);
      auto cells = state.snapshot->getcol(*stored, from, store.stored_row(stored_end - 1) + 1 - from);
      if (!cells) return fail(engine_failure(cells.error()));
      out.reserve(end - first);
      for (std::uint64_t row = first; row < stored_end; ++row) {
        out.push_back(std::move((*cells)[store.stored_row(row) - from]));
      }
    }
  } else if (stored) {
    stored_end = std::max(first, std::min(state.snapshot->nrow(), end));
    if (stored_end > first) {
      auto cells = state.snapshot->getcol(*stored, first, stored_end - first);
      if (!cells) return fail(engine_failure(cells.error()));
      out = std::move(*cells);
    }
  }
  if (stored_end < end) {
    auto fallback = column_default(state, column);
    if (!fallback) return fail(std::move(fallback.error()));
    out.resize(end - first, *fallback);
  }
  state.store->cells[column].for_each(first, end, [&](std::uint64_t row, const RecordValue& value) {
    out[row - first] = value;
    return true;
  });
  return out;
}

// The element bytes of a cell of a fixed numeric form, in memory order: the scalar
// itself or an array's elements (empty for any other value).
std::span<const std::uint8_t> cell_bytes(const RecordValue& value) {
  return std::visit(
      [](const auto& v) -> std::span<const std::uint8_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::complex<float>> ||
                      std::is_same_v<T, std::complex<double>>) {
          return {reinterpret_cast<const std::uint8_t*>(&v), sizeof v};
        } else if constexpr (std::is_same_v<T, ArrayValue>) {
          return std::visit(
              [](const auto& e) -> std::span<const std::uint8_t> {
                using E = typename std::decay_t<decltype(e)>::value_type;
                if constexpr (std::is_same_v<E, std::string>) {
                  return {};
                } else {
                  return {reinterpret_cast<const std::uint8_t*>(e.data()), e.size() * sizeof(E)};
                }
              },
              v.data.storage());
        } else {
          return {};
        }
      },
      value.payload());
}

// The NumPy extents of `count` cells of the column (the rows, then the reversed fixed
// shape) and the elements of a cell; nothing for an array without a fixed shape of
// positive extents.
struct TypedExtents {
  std::vector<std::int64_t> extents;
  std::uint64_t per_cell = 1;
};
std::optional<TypedExtents> typed_extents(const tabledesc::ColumnDesc& desc, std::uint64_t count) {
  TypedExtents out{.extents = {static_cast<std::int64_t>(count)}};
  if (!desc.is_array()) return out;
  if (!desc.shape || desc.shape->empty()) return std::nullopt;
  for (auto it = desc.shape->rbegin(); it != desc.shape->rend(); ++it) {
    if (*it <= 0) return std::nullopt;
    out.extents.push_back(*it);
    out.per_cell *= static_cast<std::uint64_t>(*it);
  }
  return out;
}

// Texts of a String column, as a list straight from the snapshot's buckets, when the rows
// are all stored and none is pending.
convert::PyResult<std::optional<Ref>> writer_texts_typed(WriteState& state, std::size_t column,
                                                         std::optional<std::size_t> stored, const RowSteps& range) {
  const std::uint64_t end = range.first + range.count;
  if (!stored || state.snapshot->nrow() < end) return std::optional<Ref>();
  bool pending = false;
  state.store->cells[column].visit(
      range.first, end, [&](std::uint64_t, const RecordValue&) { return !(pending = true); },
      [&](std::uint64_t, const pending::CellBlock&, std::uint64_t, std::uint64_t) { return !(pending = true); });
  if (pending) return std::optional<Ref>();
  return table_raw::try_getcol_texts(state.snapshot, *stored, range.first, range.count);
}

// Lays the rows stored_end .. end - 1 past the snapshot as the column's default, then the
// pending cells of the range over everything, at `out` (row range.first first, cells of
// cell_size bytes). False when a value is not of the array's cell form (or the default
// cannot be built): the merged road then answers.
bool lay_writer_cells(WriteState& state, std::size_t column, const RowSteps& range, std::uint64_t stored_end,
                      std::uint8_t* out, std::uint64_t cell_size) {
  const std::uint64_t end = range.first + range.count;
  bool fits = true;
  Detached detached;
  if (stored_end < end) {
    const auto fallback = column_default(state, column);
    const auto bytes = fallback ? cell_bytes(*fallback) : std::span<const std::uint8_t>{};
    fits = fallback && bytes.size() == cell_size;
    for (std::uint64_t row = stored_end; fits && row < end; ++row)
      std::memcpy(out + (row - range.first) * cell_size, bytes.data(), cell_size);
  }
  state.store->cells[column].visit(
      range.first, end,
      [&](std::uint64_t row, const RecordValue& value) {
        const auto bytes = cell_bytes(value);
        fits = fits && bytes.size() == cell_size;
        if (fits) std::memcpy(out + (row - range.first) * cell_size, bytes.data(), cell_size);
        return fits;
      },
      [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t index, std::uint64_t count) {
        if (block.is_packed()) {
          // Flags held packed are unpacked straight into the array.
          fits = fits && block.cell_size() == cell_size;
          if (fits) block.unpack_flags(index, count, out + (row - range.first) * cell_size);
          return fits;
        }
        const auto bytes = block.bytes(index, count);
        fits = fits && bytes.size() == count * cell_size;
        if (fits) std::memcpy(out + (row - range.first) * cell_size, bytes.data(), bytes.size());
        return fits;
      });
  return fits;
}

// A writable object's column of a fixed numeric form read typed: the stored rows filled
// raw from the writer's snapshot, the rows past it the default, then the pending cells
// laid over them: what the merged road gives, without a value per cell. Nothing when the
// column is not of such a form, the snapshot does not serve it raw, or anything is off
// (the merged road then answers, errors included).
convert::PyResult<std::optional<Ref>> writer_getcol_typed(Native& native, const ColumnRef& column, const ColArgs& args) {
  using Typed = std::optional<Ref>;
  // Stepped rows are read cell by cell.
  if (args.step != 1) return Typed{};
  auto inner = lock_detached(native.inner_mu);
  auto* writable = std::get_if<WritableInner>(&native.inner);
  if (writable == nullptr) return Typed{};
  WriteState& state = *writable->state;
  auto locked = lock_detached(state.mu);
  {
    Detached detached;
    if (follow_disk(state)) return Typed{};
  }
  const auto at = column_again(state.store->desc.columns, column);
  if (!at) return Typed{};
  return writer_rows_typed(state, *at, getcol_range(args, store_rows(state, *at)));
}

}  // namespace

convert::PyResult<std::optional<Ref>> writer_rows_typed(WriteState& state, std::size_t column,
                                                        const RowSteps& range, const TypedArrayMaker& make) {
  using Typed = std::optional<Ref>;
  if (range.count == 0 || range.step != 1 || !holds_column(state, column)) return Typed{};
  const tabledesc::ColumnDesc& desc = state.store->desc.columns[column];
  const bool texts = desc.data_type == types::DataType::String && !desc.is_array() && !desc.is_record();
  const auto element = numpy_api::native_dtype(desc.data_type);
  if ((!element && !texts) || desc.is_record()) return Typed{};
  const auto shaped = typed_extents(desc, range.count);
  if (!shaped) return Typed{};
  const std::uint64_t end = saturating_add(range.first, range.count);
  if (end > store_rows(state, column)) return Typed{};
  {
    Detached detached;
    if (fresh_snapshot(state) || settle_staged(state, column)) return Typed{};
  }
  const auto stored = disk_col_index(state, column);
  if (stored && state.snapshot->desc().columns[*stored].shape != desc.shape) return Typed{};
  // Removed rows leave gaps in the stored rows: the merged road maps them.
  if (stored && state.store->rows_dropped()) return Typed{};
  if (texts) return writer_texts_typed(state, column, stored, range);
  // Every element is written below (stored rows, defaults, pending cells) before the
  // array is returned; a road that cannot write one drops the array.
  auto made = TV_TRY(make ? make(desc.data_type, shaped->extents) : convert::empty_for_column(desc.data_type, shaped->extents));
  if (!made) return Typed{};
  Ref array = std::move(*made);
  auto* typed = reinterpret_cast<PyArrayObject*>(array.get());
  const std::uint64_t cell_size = shaped->per_cell * static_cast<std::uint64_t>(PyArray_ITEMSIZE(typed));
  const std::uint64_t stored_end = stored ? std::max(range.first, std::min(state.snapshot->nrow(), end)) : range.first;
  if (stored_end > range.first) {
    Ref part(PySequence_GetSlice(array.get(), 0, static_cast<Py_ssize_t>(stored_end - range.first)));
    if (!part) return convert::py_error();
    switch (table_raw::fill_numpy_raw(state.snapshot, *stored, range.first, stored_end - range.first, part.get())) {
      case table_raw::RawOutcome::Filled: break;
      case table_raw::RawOutcome::NotHandled: return Typed{};
      case table_raw::RawOutcome::Failed: return convert::py_error();
    }
  }
  if (!lay_writer_cells(state, column, range, stored_end, static_cast<std::uint8_t*>(PyArray_DATA(typed)),
                        cell_size)) {
    return Typed{};
  }
  return Typed{std::move(array)};
}

ReadOutcome<RecordValue> writer_cell(WriteState& state, std::size_t column, std::uint64_t row) {
  const std::uint64_t rows = store_rows(state, column);
  if (row >= rows) return fail(row_failure(row, rows));
  return merged_cell(state, column, row);
}

ReadOutcome<std::vector<RecordValue>> read_table_col(const EngineTable& table, const ColumnRef& column,
                                                     std::uint64_t first, std::uint64_t count) {
  const auto at = column_again(table.desc().columns, column);
  if (!at) return fail(std::move(at.error()));
  // Checked before the engine reserves room for `count` cells; an empty read of a
  // reader is not checked: it yields the empty column.
  const std::uint64_t end = saturating_add(first, count);
  if (count != 0 && end > table.nrow()) return fail(range_failure(first, end, table.nrow()));
  auto cells = table.getcol(*at, first, count);
  if (!cells) return fail(engine_failure(cells.error()));
  return std::move(*cells);
}

namespace {

// The writer's column found again after a look at the disk, under the hold of the state's
// mutex the caller reads in. REQUIRES: `state.mu` held.
ReadOutcome<std::size_t> followed_column(WriteState& state, const ColumnRef& ref) {
  if (auto refused = follow_disk(state)) return fail(std::move(*refused));
  const auto at = column_again(state.store->desc.columns, ref);
  if (!at) return fail(std::move(at.error()));
  if (!holds_column(state, *at)) return fail(gone_column_failure(*at));
  return *at;
}

// The writer's cells of rows first, first + step, ... (count of them), each as a column
// read gives it (a never-written cell of a fixed shape as the column's default), not as
// getcell does. REQUIRES: `state.mu` held, the rows within the store's.
ReadOutcome<std::vector<RecordValue>> writer_rows(WriteState& state, std::size_t column, const RowSteps& rows) {
  if (rows.step == 1) return merged_col(state, column, rows.first, rows.end());
  std::vector<RecordValue> out;
  out.reserve(rows.count);
  for (std::uint64_t i = 0; i < rows.count; ++i) {
    const std::uint64_t row = rows.first + i * rows.step;
    auto cells = merged_col(state, column, row, row + 1);
    if (!cells) return fail(std::move(cells.error()));
    out.push_back(std::move(cells->front()));
  }
  return out;
}

}  // namespace

std::optional<ReadFailure> read_col_chunks(Native& native, const ColumnRef& ref, const RangeOfRows& range_of,
                                           std::uint64_t chunk, const CellChunkTaker& take) {
  // The rows of the next chunk of `range`; one chunk, empty, for an empty range.
  const auto chunk_at = [chunk](const RowSteps& range, std::uint64_t done) {
    return RowSteps{range.first + done * range.step, std::min(chunk, range.count - done), range.step};
  };
  std::shared_ptr<const EngineTable> table;
  {
    std::lock_guard inner(native.inner_mu);
    if (auto* w = std::get_if<WritableInner>(&native.inner)) {
      // Every chunk, and the range, under one hold of the state's mutex: one consistent
      // view, before or after any other thread's edit.
      WriteState& state = *w->state;
      std::lock_guard locked(state.mu);
      const auto column = followed_column(state, ref);
      if (!column) return std::move(column.error());
      const std::uint64_t rows = store_rows(state, *column);
      const RowSteps range = range_of(rows);
      if (range.end() > rows) return range_failure(range.first, range.end(), rows);
      std::uint64_t done = 0;
      do {
        const RowSteps part = chunk_at(range, done);
        auto cells = writer_rows(state, *column, part);
        if (!cells) return std::move(cells.error());
        if (auto refused = take(std::move(*cells))) return refused;
        done += part.count;
      } while (done < range.count);
      return std::nullopt;
    }
    table = std::get<ReadOnlyInner>(native.inner).table;
  }
  // The range is taken before the table is handed over: the order in which call
  // arguments are evaluated is unspecified, and the handle may already be moved from.
  // Checked whole before any chunk is read; an empty read of a reader is not checked.
  const RowSteps range = range_of(table->nrow());
  if (range.count != 0 && range.end() > table->nrow()) return range_failure(range.first, range.end(), table->nrow());
  auto rows = reader_rows(std::move(table), range);
  if (!rows) return std::move(rows.error());
  const RowSteps stored{rows->first, rows->count, 1};
  std::uint64_t done = 0;
  do {
    const RowSteps part = chunk_at(stored, done);
    auto cells = read_table_col(*rows->table, ref, part.first, part.count);
    if (!cells) return std::move(cells.error());
    if (auto refused = take(std::move(*cells))) return refused;
    done += part.count;
  } while (done < stored.count);
  return std::nullopt;
}

ReadOutcome<std::vector<RecordValue>> read_col_as(Native& native, const ColumnRef& ref, const RangeOfRows& range_of) {
  std::vector<RecordValue> out;
  auto refused = read_col_chunks(native, ref, range_of, std::numeric_limits<std::uint64_t>::max(),
                                 [&](std::vector<RecordValue> cells) -> std::optional<ReadFailure> {
                                   out = std::move(cells);
                                   return std::nullopt;
                                 });
  if (refused) return fail(std::move(*refused));
  return out;
}

ReadOutcome<ReaderRows> reader_rows(std::shared_ptr<const EngineTable> table, const RowSteps& rows) {
  if (rows.step == 1) return ReaderRows{std::move(table), rows.first, rows.count};
  const std::uint64_t end = rows.end();
  if (end > table->nrow()) return fail(range_failure(rows.first, end, table->nrow()));
  // Over a reference table the rows are mapped through its row list at once, so that
  // the stepped table, too, reads straight from the source.
  const std::vector<std::uint64_t>* through = table->view() ? &table->view()->rows : nullptr;
  std::vector<std::uint64_t> picked(rows.count);
  for (std::uint64_t i = 0; i < rows.count; ++i) {
    const std::uint64_t row = rows.first + i * rows.step;
    picked[i] = through != nullptr ? (*through)[row] : row;
  }
  auto stepped = std::make_shared<const EngineTable>(through != nullptr ? table->over_rows(std::move(picked))
                                                                        : EngineTable::reference(table, std::move(picked)));
  return ReaderRows{std::move(stepped), 0, rows.count};
}

ReadOutcome<std::vector<std::vector<RecordValue>>> read_whole_columns(Native& native, std::span<const ColumnRef> refs) {
  std::vector<std::vector<RecordValue>> out;
  out.reserve(refs.size());
  std::shared_ptr<const EngineTable> table;
  {
    std::lock_guard inner(native.inner_mu);
    if (auto* w = std::get_if<WritableInner>(&native.inner)) {
      WriteState& state = *w->state;
      std::lock_guard locked(state.mu);
      for (const ColumnRef& ref : refs) {
        const auto column = followed_column(state, ref);
        if (!column) return fail(std::move(column.error()));
        auto cells = writer_rows(state, *column, RowSteps{0, store_rows(state, *column), 1});
        if (!cells) return fail(std::move(cells.error()));
        out.push_back(std::move(*cells));
      }
      return out;
    }
    table = std::get<ReadOnlyInner>(native.inner).table;
  }
  for (const ColumnRef& ref : refs) {
    auto cells = read_table_col(*table, ref, 0, table->nrow());
    if (!cells) return fail(std::move(cells.error()));
    out.push_back(std::move(*cells));
  }
  return out;
}

ReadOutcome<std::vector<RecordValue>> read_cells(Native& native, const ColumnRef& ref, std::uint64_t first,
                                                 std::uint64_t count) {
  std::vector<RecordValue> out;
  // Room for the cells the table has, not for what a caller may ask past its end.
  const auto reserve = [&](std::uint64_t rows) { out.reserve(std::min(count, rows > first ? rows - first : 0)); };
  std::lock_guard inner(native.inner_mu);
  if (auto* w = std::get_if<WritableInner>(&native.inner)) {
    WriteState& state = *w->state;
    std::lock_guard locked(state.mu);
    const auto column = followed_column(state, ref);
    if (!column) return fail(std::move(column.error()));
    const std::uint64_t rows = store_rows(state, *column);
    reserve(rows);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t row = first + k;
      if (row >= rows) return fail(row_failure(row, rows));
      auto cell = merged_cell(state, *column, row);
      if (!cell) return fail(std::move(cell.error()));
      out.push_back(std::move(*cell));
    }
    return out;
  }
  const EngineTable& table = *std::get<ReadOnlyInner>(native.inner).table;
  const auto column = column_again(table.desc().columns, ref);
  if (!column) return fail(std::move(column.error()));
  const std::uint64_t rows = table.nrow();
  reserve(rows);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t row = first + k;
    if (row >= rows) return fail(row_failure(row, rows));
    auto cell = table.getcell(*column, row);
    if (!cell) return fail(engine_failure(cell.error()));
    out.push_back(std::move(*cell));
  }
  return out;
}

ReadOutcome<RecordValue> read_cell(Native& native, const ColumnRef& ref, std::uint64_t row) {
  auto cells = read_cells(native, ref, row, 1);
  if (!cells) return fail(std::move(cells.error()));
  return std::move(cells->front());
}

// Under one hold of the object's mutex (and a writer's state), where a loop of read_cell
// would take them, and a writer's look at the disk, once a cell.
ReadOutcome<NamedRow> read_row(Native& native, std::uint64_t row) {
  std::lock_guard inner(native.inner_mu);
  NamedRow out;
  auto fill = [&](const tabledesc::TableDesc& desc, auto&& cell_at) -> ReadOutcome<NamedRow> {
    out.names.reserve(desc.columns.size());
    out.cells.reserve(desc.columns.size());
    for (std::size_t c = 0; c < desc.columns.size(); ++c) {
      auto cell = cell_at(c);
      if (!cell) return fail(std::move(cell.error()));
      out.names.push_back(desc.columns[c].name);
      out.cells.push_back(std::move(*cell));
    }
    return std::move(out);
  };
  if (auto* w = std::get_if<WritableInner>(&native.inner)) {
    WriteState& state = *w->state;
    std::lock_guard locked(state.mu);
    if (auto refused = follow_disk(state)) return fail(std::move(*refused));
    return fill(state.store->desc, [&](std::size_t c) -> ReadOutcome<RecordValue> {
      if (!holds_column(state, c)) return fail(gone_column_failure(c));
      const std::uint64_t rows = store_rows(state, c);
      if (row >= rows) return fail(row_failure(row, rows));
      return merged_cell(state, c, row);
    });
  }
  const auto& ro = std::get<ReadOnlyInner>(native.inner);
  const auto& columns = ro.table->desc().columns;
  const std::uint64_t rows = ro.table->nrow();
  if (columns.empty()) return out;
  if (row >= rows) return fail(row_failure(row, rows));
  // The engine reads the row as one read: each data file's size is asked once, not once
  // a cell.
  auto cells = ro.table->getrow(row);
  if (!cells) return fail(engine_failure(cells.error()));
  out.names.reserve(columns.size());
  for (const auto& column : columns) out.names.push_back(column.name);
  out.cells = std::move(*cells);
  return out;
}

namespace {

// getcell's column found, its row resolved and its cell read under one hold of the
// object's mutex (and a writer's state), where the general road takes them for each
// step in turn: a writer without edits then asks the disk once whether another process
// changed the table, not twice. False when the general road is to answer (a name of no
// column, a row outside the table, a writer that cannot follow the disk), which raises
// its errors; otherwise `out` holds the cell or its failure, built in place since a
// cell moved costs a loop of one-cell reads as much as its lookup.
// REQUIRES: interpreter released.
bool named_cell(Native& native, std::string_view name, std::int64_t number,
                std::optional<ReadOutcome<NamedCell>>& out) {
  std::lock_guard inner(native.inner_mu);
  if (auto* w = std::get_if<WritableInner>(&native.inner)) {
    WriteState& state = *w->state;
    std::lock_guard locked(state.mu);
    if (follow_disk(state)) return false;
    const auto& columns = state.store->desc.columns;
    const auto column = find_column(native, columns, name);
    if (!column || !holds_column(state, *column)) return false;
    const std::uint64_t rows = store_rows(state, *column);
    const auto row = row_from_end(number, rows);
    if (!row || *row >= rows) return false;
    auto cell = merged_cell(state, *column, *row);
    if (cell) {
      out.emplace(std::in_place, std::move(*cell), columns[*column].ndim);
    } else {
      out.emplace(fail(std::move(cell.error())));
    }
    return true;
  }
  const EngineTable& table = *std::get<ReadOnlyInner>(native.inner).table;
  const auto& columns = table.desc().columns;
  const auto column = find_column(native, columns, name);
  if (!column) return false;
  const auto row = row_from_end(number, table.nrow());
  if (!row || *row >= table.nrow()) return false;
  auto cell = table.getcell(*column, *row);
  if (cell) {
    out.emplace(std::in_place, std::move(*cell), columns[*column].ndim);
  } else {
    out.emplace(fail(engine_failure(cell.error())));
  }
  return true;
}

}  // namespace

std::optional<ReadFailure> mixed_shapes(std::string_view column, std::span<const RecordValue> cells,
                                        std::uint64_t first, std::uint64_t step) {
  const ArrayValue* shaped = nullptr;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto* array = cells[i].get_if<ArrayValue>();
    if (array == nullptr) continue;
    if (shaped == nullptr) {
      shaped = array;
    } else if (array->shape != shaped->shape) {
      auto e = tavorine::table::TableReadError::cell_shapes(column, first + i * step, array->shape, shaped->shape);
      return ReadFailure{PyExc_ValueError, e.message()};
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cell_element_count(std::span<const RecordValue> cells) {
  for (const auto& cell : cells) {
    const auto* array = cell.get_if<ArrayValue>();
    if (array == nullptr) continue;
    std::uint64_t product = 1;
    for (const std::uint32_t extent : array->shape) {
      if (__builtin_mul_overflow(product, std::uint64_t{extent}, &product)) return std::nullopt;
    }
    return product == 0 ? 1 : product;
  }
  return 1;
}

PyObject* fill_column_buffer(Native& native, const ColumnRef& column, PyObject* buf, std::span<const RecordValue> cells,
                             std::string_view method) {
  const auto per_cell = cell_element_count(cells);
  if (!per_cell) return raise(PyExc_ValueError, "cell shape has more elements than can be counted");
  // What getcol would return for these cells: [n] followed by the first array cell's shape.
  std::vector<std::int64_t> result{static_cast<std::int64_t>(cells.size())};
  for (const auto& cell : cells) {
    if (const auto* array = cell.get_if<ArrayValue>()) {
      result.insert(result.end(), array->shape.begin(), array->shape.end());
      break;
    }
  }
  const tabledesc::TableDesc current = desc(native);
  if (const auto at = column_again(current.columns, column)) {
    const auto& target = current.columns[*at];
    if (!convert::check_buffer_for_column(buf, target.data_type, target.is_array(), result, method)) return nullptr;
  } else if (!convert::check_buffer_shape(buf, result, method)) {
    return nullptr;
  }
  if (!convert::fill_buffer_by_dtype(buf, cells, *per_cell)) return nullptr;
  Py_RETURN_NONE;
}

bool check_raw_buffer_shape(const EngineTable& table, std::size_t column, std::uint64_t nrows, PyObject* buf,
                            std::string_view method) {
  if (column >= table.desc().columns.size() || !table.raw_column_supported(column)) return true;
  const auto& desc = table.desc().columns[column];
  std::vector<std::int64_t> result{static_cast<std::int64_t>(nrows)};
  if (desc.is_array()) {
    if (!desc.shape || desc.shape->empty()) return true;
    for (auto it = desc.shape->rbegin(); it != desc.shape->rend(); ++it) result.push_back(std::max<std::int64_t>(*it, 0));
  }
  return convert::check_buffer_shape(buf, result, method);
}

PyObject* fill_in_c_order(PyObject* buf, const std::function<PyObject*(PyObject*)>& fill) {
  if (numpy_api::ensure_if_imported() <= 0 || !PyArray_Check(buf)) return fill(buf);
  auto* array = reinterpret_cast<PyArrayObject*>(buf);
  if (PyArray_NDIM(array) < 2 || PyArray_IS_C_CONTIGUOUS(array) || !PyArray_IS_F_CONTIGUOUS(array)) return fill(buf);
  // A copy, so that elements the fill leaves alone keep the buffer's values.
  Ref c_order(PyArray_NewCopy(array, NPY_CORDER));
  if (!c_order) return nullptr;
  Ref done(fill(c_order.get()));
  if (!done) return nullptr;
  numpy_api::ArrayBorrow borrow;
  if (!borrow.acquire(array, numpy_api::ArrayBorrow::Mode::Exclusive)) return nullptr;
  if (PyArray_CopyInto(array, reinterpret_cast<PyArrayObject*>(c_order.get())) < 0) return nullptr;
  return done.release();
}

bool check_buffer_writable(PyObject* buf) {
  if (numpy_api::ensure_if_imported() <= 0) return !PyErr_Occurred();
  if (PyArray_Check(buf) && !PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(buf))) {
    raise(PyExc_ValueError, "getcolnp: read-only buffer");
    return false;
  }
  return true;
}


namespace {

// column, startrow, nrow and rowincr of getcol and getcolnp.
bool col_args(PyObject* const* argv, ColArgs& out) {
  std::int64_t rowincr = 1;
  return arg(argv[0], "column", out.column) && arg_opt(argv[1], "startrow", out.startrow) &&
         arg_opt(argv[2], "nrow", out.nrow) && arg_opt(argv[3], "rowincr", rowincr) && resolve_step(rowincr, out.step);
}

}  // namespace

PyObject* m_getcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method<false>(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.getcol()", {"column", "startrow", "nrow", "rowincr"}, 1};
    PyObject* argv[4];
    ColArgs col;
    if (!match_args(sig, args, nargs, kwnames, argv) || !col_args(argv, col)) return nullptr;
    return getcol_body(native, col);
  });
}

PyObject* m_getcolnp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.getcolnp()", {"column", "buf", "startrow", "nrow", "rowincr"}, 2};
    PyObject* argv[5];
    ColArgs col;
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    PyObject* const rest_args[] = {argv[0], argv[2], argv[3], argv[4]};
    if (!col_args(rest_args, col)) return nullptr;
    ColumnRef column;
    if (!resolve_col(native, col, column) || !check_buffer_writable(argv[1])) return nullptr;
    return fill_in_c_order(argv[1], [&](PyObject* buf) -> PyObject* {
      if (auto table = engine_table(native)) {
        if (!found_again(table->desc().columns, column)) return nullptr;
        const RowSteps range = getcol_range(col, table->nrow());
        auto rows = reader_rows(std::move(table), range);
        if (!rows) return raise_failure(rows.error());
        if (!check_raw_buffer_shape(*rows->table, column.index, rows->count, buf, "getcolnp")) return nullptr;
        auto filled = table_raw::try_fill_raw(rows->table, column.index, rows->first, rows->count, buf);
        if (!filled) return nullptr;
        if (*filled) Py_RETURN_NONE;
        if (auto mixed = stored_shape_change(*rows, column.index)) return raise_failure(*mixed);
        auto cells = reader_col_detached(*rows, column);
        if (!cells) return raise_failure(cells.error());
        if (auto mixed = mixed_shapes(col.column, *cells, range.first, range.step)) return raise_failure(*mixed);
        return fill_column_buffer(native, column, buf, *cells, "getcolnp");
      }
      std::uint64_t first = 0;
      auto cells = read_col_detached(native, column, col, first);
      if (!cells) return raise_failure(cells.error());
      if (auto mixed = mixed_shapes(col.column, *cells, first, col.step)) return raise_failure(*mixed);
      return fill_column_buffer(native, column, buf, *cells, "getcolnp");
    });
  });
}

PyObject* m_getcell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method<false>(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.getcell()", {"column", "row"}, 2};
    PyObject* argv[2];
    std::string_view name;
    std::int64_t number = 0;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) ||
        !arg(argv[1], "row", number)) {
      return nullptr;
    }
    // A cell of a small result (a count) is answered before its table is built.
    if (native.pending_build.load(std::memory_order_acquire)) {
      if (PyObject* value = held_cell(native, name, number)) return value;
      if (PyErr_Occurred() || !build_held(native)) return nullptr;
    }
    if (!auto_tick(native)) return nullptr;
    std::optional<ReadOutcome<NamedCell>> named;
    {
      const std::string column_name(name);  // nothing of the str is read detached
      Detached detached;
      named_cell(native, column_name, number, named);
    }
    if (named) {
      if (!*named) return raise_failure(named->error());
      return getcell_value((*named)->value, (*named)->ndim);
    }
    const auto column = col_index(native, name);
    if (!column) return nullptr;
    std::uint64_t row = 0;
    if (!resolve_row(number, row_count(native), row)) return nullptr;
    ColumnRef found{*column, name};
    auto cell = read_cell_attached(native, found, row);
    if (!cell) return raise_failure(cell.error());
    const auto described = column_desc(native, found);
    return getcell_value(*cell, described ? described->ndim : 0);
  });
}

PyObject* m_getvarcol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.getvarcol()", {"column", "startrow", "nrow"}, 1};
    PyObject* argv[3];
    std::string name;
    std::int64_t startrow = 0, nrow = -1;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) ||
        !arg_opt(argv[1], "startrow", startrow) || !arg_opt(argv[2], "nrow", nrow)) {
      return nullptr;
    }
    const std::uint64_t rows = row_count(native);
    std::uint64_t first = 0;
    if (!resolve_row(startrow, rows, first)) return nullptr;
    const std::uint64_t count = nrow >= 0 ? static_cast<std::uint64_t>(nrow) : (first < rows ? rows - first : 0);
    const auto column = col_index(native, name);
    if (!column) return nullptr;
    // Every cell read under one hold of the table, so that another thread's edit comes
    // before or after all of them, as for a column read.
    ReadOutcome<std::vector<RecordValue>> cells = [&] {
      Detached detached;
      return read_cells(native, {*column, name}, first, count);
    }();
    if (!cells) return raise_failure(cells.error());
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    for (std::uint64_t k = 1; k <= count; ++k) {
      Ref value(convert::cell_to_py((*cells)[k - 1]));
      if (!value || PyDict_SetItemString(dict.get(), fmt::format("r{}", k).c_str(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  });
}

PyObject* table_subscript(PyObject* self, PyObject* key) {
  return read_method<false>(self, [&](Native& native) -> PyObject* {
    if (PyUnicode_Check(key)) {
      ColArgs col;
      if (!extract(key, col.column)) return nullptr;
      return getcol_body(native, col);
    }
    if (native.pending_build.load(std::memory_order_acquire) && !build_held(native)) return nullptr;
    Ref index(PyNumber_Index(key));
    const long long number = index ? PyLong_AsLongLong(index.get()) : -1;
    if (!index || (number == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return raise(PyExc_TypeError, "table key must be a column name (str) or a row number (int)");
    }
    return row_dict(native, number);
  });
}

PyObject* row_dict(Native& native, std::int64_t number) {
  // As a Python sequence: a negative key counts from the end, and a key past either
  // end is an IndexError, which also ends a for loop over the table (also one without
  // columns).
  const std::uint64_t rows = row_count(native);
  const auto row = row_from_end(number, rows);
  if (!row || *row >= rows) return row_index_error(number, rows);
  auto cells = [&] {
    Detached detached;
    return read_row(native, *row);
  }();
  if (!cells) return raise_failure(cells.error());
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t c = 0; c < cells->cells.size(); ++c) {
    Ref value(convert::cell_to_py(cells->cells[c]));
    Ref name(str_lossy(cells->names[c]));
    if (!value || !name || PyDict_SetItem(dict.get(), name.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace tavorine::py::table
