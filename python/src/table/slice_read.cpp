// Slice reads: getcolslice, getcellslice and getcolslicenp. Cells are read whole and cut
// per cell as they arrive, so only the cut elements are kept.
#include <algorithm>

#include <fmt/format.h>

#include "src/convert/convert.hpp"
#include "src/convert/numpy_api.hpp"
#include "src/table/module.hpp"
#include "src/table/raw_read.hpp"
#include "src/table/rows.hpp"
#include "src/table/state.hpp"

namespace tavorine::py::table {

namespace {

using types::RecordValue;
using Extents = std::vector<std::int64_t>;

// Rows read per engine call before their cells are cut.
constexpr std::uint64_t kSliceChunkRows = 256;

// A negative entry of blc stands for the start of its axis, one of trc for the end.
struct Slice {
  Extents blc, trc, inc;
};

// Decodes `inc`: per-axis steps, or (the earlier positional form) the first row, in
// which case the value given as `startrow` becomes the row count.
bool split_inc_startrow_nrow(PyObject* inc, bool startrow_given, std::int64_t& startrow, std::int64_t& nrow,
                             Extents& steps) {
  if (inc == nullptr || inc == Py_None) return true;
  if (extract(inc, steps)) return true;
  PyErr_Clear();
  std::int64_t first = 0;
  if (extract(inc, first)) {
    nrow = startrow_given ? startrow : 0;
    startrow = first;
    steps.clear();
    return true;
  }
  PyErr_Clear();
  raise(PyExc_TypeError,
        "getcolslice/getcolslicenp inc must be a sequence of ints (steps per axis) "
        "or an int (legacy tavorine startrow)");
  return false;
}

ReadOutcome<std::vector<RecordValue>> cut_cells(std::vector<RecordValue> cells, const Slice& slice) {
  for (auto& cell : cells) {
    auto cut = tavorine::table::slice_stored_cell(cell, slice.blc, slice.trc, slice.inc);
    if (!cut) return fail(ReadFailure{PyExc_RuntimeError, cut.error().message()});
    cell = std::move(*cut);
  }
  return cells;
}

// The sliced cells of the rows. REQUIRES: interpreter released.
ReadOutcome<std::vector<RecordValue>> read_colslice(Native& native, const ColumnRef& ref, const Slice& slice,
                                                    const RowSteps& steps) {
  std::vector<RecordValue> out;
  const auto take = [&](std::vector<RecordValue> cells) -> std::optional<ReadFailure> {
    auto cut = cut_cells(std::move(cells), slice);
    if (!cut) return std::move(cut.error());
    if (out.empty()) out.reserve(steps.count);
    std::move(cut->begin(), cut->end(), std::back_inserter(out));
    return std::nullopt;
  };
  std::shared_ptr<const EngineTable> table;
  {
    std::lock_guard inner(native.inner_mu);
    if (auto* ro = std::get_if<ReadOnlyInner>(&native.inner)) table = ro->table;
  }
  if (!table || (steps.step == 1 && !table->view())) {
    // A writer's cells, or a plain reader's consecutive rows: read a chunk at a time and
    // cut as they come, every chunk from one view of the table.
    if (auto refused = read_col_chunks(native, ref, [&](std::uint64_t) { return steps; }, kSliceChunkRows, take)) {
      return fail(std::move(*refused));
    }
    return out;
  }
  // A reference table, or a reader's stepped rows read as the rows of a reference table
  // over them: the rows in the source, checked against the row list, gathered there.
  auto picked = reader_rows(std::move(table), steps);
  if (!picked) return fail(std::move(picked.error()));
  table = std::move(picked->table);
  const auto column = column_again(table->desc().columns, ref);
  if (!column) return fail(std::move(column.error()));
  auto rows = table->view_rows(ref.name, picked->first, picked->count);
  if (!rows) return fail(ReadFailure{PyExc_RuntimeError, rows.error().message()});
  const std::vector<std::uint64_t>& source_rows = *rows;
  for (std::uint64_t done = 0; done < source_rows.size(); done += kSliceChunkRows) {
    const std::uint64_t n = std::min<std::uint64_t>(kSliceChunkRows, source_rows.size() - done);
    const auto from = source_rows.begin() + static_cast<std::ptrdiff_t>(done);
    const std::vector<std::uint64_t> chunk(from, from + static_cast<std::ptrdiff_t>(n));
    auto cells = table->view()->source->gather_cells(table->storage_column(*column), chunk);
    if (!cells) return fail(ReadFailure{PyExc_RuntimeError, cells.error().message()});
    if (auto refused = take(std::move(*cells))) return fail(std::move(*refused));
  }
  return out;
}

// Arguments of getcolslice and getcolslicenp after their own leading ones.
struct SliceArgs {
  std::string column;
  Slice slice;
  std::int64_t startrow = 0;
  std::int64_t nrow = -1;
  std::uint64_t step = 1;
};

// Decodes the arguments at argv[first..]: column is argv[0]; blc, trc, inc, startrow,
// nrow, rowincr follow from argv[first].
bool slice_args(PyObject** argv, int first, SliceArgs& out) {
  std::int64_t rowincr = 1;
  if (!arg(argv[0], "column", out.column) || !arg(argv[first], "blc", out.slice.blc) ||
      !arg(argv[first + 1], "trc", out.slice.trc) || !arg_opt(argv[first + 3], "startrow", out.startrow) ||
      !arg_opt(argv[first + 4], "nrow", out.nrow) || !arg_opt(argv[first + 5], "rowincr", rowincr) ||
      !resolve_step(rowincr, out.step)) {
    return false;
  }
  const bool startrow_given = argv[first + 3] != nullptr && argv[first + 3] != Py_None;
  return split_inc_startrow_nrow(argv[first + 2], startrow_given, out.startrow, out.nrow, out.slice.inc);
}

// The rows and column of a slice read, after the automatic step.
struct SliceTarget {
  ColumnRef column;
  RowSteps rows;
};
std::optional<SliceTarget> slice_target(Native& native, const SliceArgs& args) {
  if (!auto_tick(native)) return std::nullopt;
  // A negative start counts from the end; a negative count means every step to the end.
  const std::uint64_t rows = row_count(native);
  SliceTarget target;
  target.rows.step = args.step;
  if (!resolve_row(args.startrow, rows, target.rows.first)) return std::nullopt;
  target.rows.count = args.nrow >= 0 ? static_cast<std::uint64_t>(args.nrow)
                                     : rows_to_end(target.rows.first, rows, args.step);
  const auto column = col_index(native, args.column);
  if (!column) return std::nullopt;
  target.column = {*column, args.column};
  return target;
}

ReadOutcome<std::vector<RecordValue>> read_colslice_detached(Native& native, const SliceArgs& args,
                                                             const SliceTarget& target) {
  Detached detached;
  return read_colslice(native, target.column, args.slice, target.rows);
}

// Whether a slice of the column asks for whole cells, so that the raw fill may serve it:
// no slice, a column that is not an array, or blc..trc (a negative entry standing for the
// start or the end of its axis) covering the described shape with unit steps.
bool slice_is_whole(const tabledesc::ColumnDesc& column, const Slice& slice) {
  if ((slice.blc.empty() && slice.trc.empty()) || !column.is_array()) return true;
  if (!column.shape) return false;
  const std::size_t d = column.shape->size();
  if (slice.blc.size() != d || slice.trc.size() != d) return false;
  for (std::size_t k = 0; k < d; ++k) {
    const std::int64_t extent = (*column.shape)[d - 1 - k];
    if (extent < 1) return false;
    const bool unit_step = k >= slice.inc.size() || slice.inc[k] < 2;
    const bool from_start = slice.blc[k] <= 0;
    const bool to_end = slice.trc[k] < 0 || slice.trc[k] == extent - 1;
    if (!from_start || !to_end || !unit_step) return false;
  }
  return true;
}

// One axis of a slice in NumPy order: its extent, first and last index and step.
struct Box {
  std::int64_t extent = 0, first = 0, last = 0, step = 1;
};

// A slice whose elements lie in equal runs in each cell's storage order (the last NumPy
// axis fastest): single indices on the leading axes, then either one run of unit step
// with whole axes after it, or an axis of any step each of whose indices starts a run
// (a unit-step range of the next axis, whole axes after that). Its shape in NumPy order,
// the first element it takes, its runs per cell and the elements from the start of one
// run to the next.
struct Together {
  std::vector<std::int64_t> shape;
  std::uint64_t first_element = 0;
  std::uint64_t runs = 1;
  std::uint64_t run_stride = 0;
};
std::optional<Together> together(std::span<const Box> box) {
  // The first axis that takes more than one index.
  std::size_t run = 0;
  while (run < box.size() && box[run].first == box[run].last) ++run;
  const auto whole_from = [&](std::size_t from) {
    for (std::size_t k = from; k < box.size(); ++k) {
      if (box[k].first != 0 || box[k].last != box[k].extent - 1 || box[k].step != 1) return false;
    }
    return true;
  };
  Together out;
  std::vector<std::uint64_t> strides(box.size());  // elements of one index of axis k
  std::uint64_t stride = 1;
  for (std::size_t k = box.size(); k-- > 0;) {
    strides[k] = stride;
    out.first_element += static_cast<std::uint64_t>(box[k].first) * stride;
    stride *= static_cast<std::uint64_t>(box[k].extent);
  }
  for (const Box& b : box) out.shape.push_back((b.last - b.first) / b.step + 1);
  if (run == box.size() || (box[run].step == 1 && whole_from(run + 1))) return out;
  if (run + 1 >= box.size() || box[run + 1].step != 1 || !whole_from(run + 2)) return std::nullopt;
  out.runs = static_cast<std::uint64_t>(out.shape[run]);
  out.run_stride = static_cast<std::uint64_t>(box[run].step) * strides[run];
  return out;
}

// The slice of every row of a numeric array column of fixed shape as NumPy's own cut of
// the column read whole by the raw fill (a block copy per bucket), which costs less than
// each cell decoded and cut on its own. Nothing when another road serves the read: a
// writable table, a column the raw fill does not take, or a slice that is not a plain
// box of unit or larger steps within the shape (whose refusals that road reports).
convert::PyResult<std::optional<Ref>> raw_slice(Native& native, const Slice& slice, const SliceTarget& target) {
  auto table = engine_table(native);
  if (!table || target.rows.count == 0) return std::optional<Ref>();
  const auto at = column_again(table->desc().columns, target.column);
  if (!at) return std::optional<Ref>();
  const tabledesc::ColumnDesc& column = table->desc().columns[*at];
  if (!column.is_array() || !column.shape || column.shape->empty()) return std::optional<Ref>();
  const std::size_t d = column.shape->size();
  if (slice.blc.size() != d || slice.trc.size() != d || slice.inc.size() > d) return std::optional<Ref>();
  std::vector<Box> box(d);
  for (std::size_t k = 0; k < d; ++k) {
    const std::int64_t extent = (*column.shape)[d - 1 - k];
    box[k] = {extent, slice.blc[k] < 0 ? 0 : slice.blc[k], slice.trc[k] < 0 ? extent - 1 : slice.trc[k],
              k < slice.inc.size() ? slice.inc[k] : 1};
    if (extent < 1 || box[k].first > box[k].last || box[k].last >= extent || box[k].step < 1) {
      return std::optional<Ref>();
    }
  }
  auto rows = reader_rows(std::move(table), target.rows);
  if (!rows) {
    raise_failure(rows.error());
    return convert::py_error();
  }
  if (const auto cut = together(box)) {
    auto part = table_raw::try_getcol_cut(rows->table, *at, rows->first, rows->count, cut->shape,
                                          cut->first_element, cut->runs, cut->run_stride);
    if (!part || *part) return part;
  }
  Ref index(PyTuple_New(static_cast<Py_ssize_t>(d + 1)));
  if (!index) return convert::py_error();
  PyTuple_SET_ITEM(index.get(), 0, PySlice_New(nullptr, nullptr, nullptr));
  for (std::size_t k = 0; k < d; ++k) {
    Ref from(PyLong_FromLongLong(box[k].first)), to(PyLong_FromLongLong(box[k].last + 1));
    Ref by(PyLong_FromLongLong(box[k].step));
    if (!from || !to || !by) return convert::py_error();
    PyTuple_SET_ITEM(index.get(), static_cast<Py_ssize_t>(k + 1), PySlice_New(from.get(), to.get(), by.get()));
  }
  auto whole = table_raw::try_getcol_raw(rows->table, *at, rows->first, rows->count);
  if (!whole || !*whole) return whole;
  Ref cut(PyObject_GetItem((*whole)->get(), index.get()));
  if (!cut) return convert::py_error();
  if (!numpy_api::ensure()) return convert::py_error();
  Ref copy(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(cut.get()), NPY_CORDER));
  if (!copy) return convert::py_error();
  return std::optional<Ref>(std::move(copy));
}

}  // namespace

PyObject* m_getcolslice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{
        "table.getcolslice()", {"column", "blc", "trc", "inc", "startrow", "nrow", "rowincr"}, 3};
    PyObject* argv[7];
    SliceArgs sliced;
    if (!match_args(sig, args, nargs, kwnames, argv) || !slice_args(argv, 1, sliced)) return nullptr;
    const auto target = slice_target(native, sliced);
    if (!target) return nullptr;
    auto raw = raw_slice(native, sliced.slice, *target);
    if (!raw) return nullptr;
    if (*raw) return (*raw)->release();
    auto cells = read_colslice_detached(native, sliced, *target);
    if (!cells) return raise_failure(cells.error());
    if (auto mixed = mixed_shapes(sliced.column, *cells, target->rows.first, target->rows.step)) {
      return raise_failure(*mixed);
    }
    return convert::cells_to_python(*cells);
  });
}

PyObject* m_getcolslicenp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{
        "table.getcolslicenp()", {"column", "buf", "blc", "trc", "inc", "startrow", "nrow", "rowincr"}, 4};
    PyObject* argv[8];
    SliceArgs sliced;
    if (!match_args(sig, args, nargs, kwnames, argv) || !slice_args(argv, 2, sliced) ||
        !check_buffer_writable(argv[1])) {
      return nullptr;
    }
    const auto target = slice_target(native, sliced);
    if (!target) return nullptr;
    return fill_in_c_order(argv[1], [&](PyObject* buf) -> PyObject* {
      auto table = engine_table(native);
      std::optional<std::size_t> at;
      if (table) {
        if (const auto found = column_again(table->desc().columns, target->column)) at = *found;
      }
      if (at && slice_is_whole(table->desc().columns[*at], sliced.slice)) {
        auto rows = reader_rows(std::move(table), target->rows);
        if (!rows) return raise_failure(rows.error());
        if (!check_raw_buffer_shape(*rows->table, *at, rows->count, buf, "getcolslicenp")) return nullptr;
        auto filled = table_raw::try_fill_raw(rows->table, *at, rows->first, rows->count, buf);
        if (!filled) return nullptr;
        if (*filled) Py_RETURN_NONE;
      }
      auto cells = read_colslice_detached(native, sliced, *target);
      if (!cells) return raise_failure(cells.error());
      if (auto mixed = mixed_shapes(sliced.column, *cells, target->rows.first, target->rows.step)) {
        return raise_failure(*mixed);
      }
      return fill_column_buffer(native, target->column, buf, *cells, "getcolslicenp");
    });
  });
}

PyObject* m_getcellslice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.getcellslice()", {"column", "row", "blc", "trc"}, 4};
    PyObject* argv[4];
    std::string name;
    std::int64_t number = 0;
    Slice slice;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) ||
        !arg(argv[1], "row", number) || !arg(argv[2], "blc", slice.blc) || !arg(argv[3], "trc", slice.trc) ||
        !auto_tick(native)) {
      return nullptr;
    }
    const auto column = col_index(native, name);
    if (!column) return nullptr;
    std::uint64_t row = 0;
    if (!resolve_row(number, row_count(native), row)) return nullptr;
    auto cell = [&]() -> ReadOutcome<RecordValue> {
      Detached detached;
      auto whole = read_cell(native, {*column, name}, row);
      if (!whole) return whole;
      auto cut = tavorine::table::slice_stored_cell(*whole, slice.blc, slice.trc, slice.inc);
      if (!cut) return fail(ReadFailure{PyExc_RuntimeError, cut.error().message()});
      return std::move(*cut);
    }();
    if (!cell) return raise_failure(cell.error());
    return convert::cell_to_py(*cell);
  });
}

}  // namespace tavorine::py::table
