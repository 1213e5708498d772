// putcolslice: writes a box of elements inside each of a run of consecutive array cells.
// The rows' cells are read as the writer sees them (as one typed array where they share
// one numeric shape, else cell by cell), the box merged into their typed elements in
// place, and the cells stored again, all three under the writer state's mutex so that
// concurrent writes of one path cannot lose each other's elements.
#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/convert/numpy_api.hpp"
#include "src/table/put.hpp"

namespace tavorine::py::table {

namespace {

using numpy_api::Dtype;
using types::ArrayValue;
using types::BoolElem;
using types::DataType;
using types::RecordValue;

constexpr std::string_view kUnsupported = "putcolslice: unsupported element type";

template <class Int>
std::string listed(const std::vector<Int>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", values[i]);
  return out + "]";
}

// The value's elements in row-major order, in the column's element type: a view of the
// cast array's memory where NumPy could give it C-ordered in this machine's byte order,
// else of a copy of them.
using SliceElements =
    std::variant<std::span<const BoolElem>, std::span<const std::uint8_t>, std::span<const std::int16_t>,
                 std::span<const std::uint16_t>, std::span<const std::int32_t>, std::span<const std::uint32_t>,
                 std::span<const std::int64_t>, std::span<const float>, std::span<const double>,
                 std::span<const std::complex<float>>, std::span<const std::complex<double>>,
                 std::span<const std::string>>;

struct SliceValue {
  std::vector<std::uint64_t> dims;  // NumPy order, first axis counts rows
  SliceElements elements;
  Ref cast;                   // the array `elements` views, when it views one
  types::ArrayStorage copied;  // the elements `elements` views otherwise
  std::string column;          // the column it was converted for, and that column's type
  DataType type = DataType::Int;
};

// Points the value's view at its copied elements.
void view_copied(SliceValue& out) {
  std::visit([&](const auto& v) { out.elements = std::span<const typename std::decay_t<decltype(v)>::value_type>(v); },
             out.copied);
}

// The value's elements viewed in place when the cast array is C-ordered, aligned and in
// this machine's byte order, as astype(copy=False) leaves an array of the column's type;
// else copied (and converted) out of it.
template <class T>
convert::PyResult<bool> typed_elements(SliceValue& out) {
  auto* array = reinterpret_cast<PyArrayObject*>(out.cast.get());
  if (PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array) && PyArray_ISNOTSWAPPED(array) &&
      static_cast<std::size_t>(PyArray_ITEMSIZE(array)) == sizeof(T)) {
    out.elements = std::span<const T>(static_cast<const T*>(PyArray_DATA(array)),
                                      static_cast<std::size_t>(PyArray_SIZE(array)));
    return true;
  }
  out.copied = TV_TRY(convert::ndarray_elements<T>(out.cast.get()));
  out.cast = Ref();
  view_copied(out);
  return true;
}

// The value as a NumPy array of the column's element type: numeric arrays are cast to it
// (NumPy's rules), a String column takes an object array (str elements, others "").
convert::PyResult<SliceValue> slice_value(PyObject* value, DataType type, std::string_view column,
                                          std::uint64_t first_row) {
  const int available = numpy_api::ensure_if_imported();
  if (available < 0) return convert::py_error();
  if (available == 0 || !PyArray_Check(value)) {
    raise(PyExc_TypeError, kUnsupported);
    return convert::py_error();
  }
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  SliceValue out;
  out.column = std::string(column);
  out.type = type;
  for (int d = 0; d < PyArray_NDIM(array); ++d) out.dims.push_back(static_cast<std::uint64_t>(PyArray_DIM(array, d)));
  if (out.dims.empty()) {
    raise(PyExc_ValueError, "putcolslice: empty value");
    return convert::py_error();
  }
  if (type == DataType::String) {
    if (!numpy_api::array_has_dtype(value, Dtype::Object)) {
      raise(PyExc_TypeError, kUnsupported);
      return convert::py_error();
    }
    std::vector<std::string> texts;
    bool failed = false;
    numpy_api::for_each_element(array, [&](const char* p) {
      PyObject* element = numpy_api::read_elem<PyObject*>(p);
      if (failed || element == nullptr || !PyUnicode_Check(element)) {
        texts.emplace_back();
        return;
      }
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(element, &size);
      failed = utf8 == nullptr;
      texts.emplace_back(failed ? "" : std::string(utf8, static_cast<std::size_t>(size)));
    });
    if (failed) return convert::py_error();
    out.copied = std::move(texts);
    view_copied(out);
    return out;
  }
  const auto target = types::data_type_to_np(type);
  Ref dtype(PyObject_GetAttrString(value, "dtype"));
  if (!dtype) return convert::py_error();
  Ref kind(PyObject_GetAttrString(dtype.get(), "kind"));
  std::string kind_text;
  if (!kind || !extract(kind.get(), kind_text)) return convert::py_error();
  // Only numbers and booleans are cast; text and objects are refused.
  if (!target || kind_text.size() != 1 || std::string_view("biufc").find(kind_text[0]) == std::string_view::npos) {
    raise(PyExc_TypeError, kUnsupported);
    return convert::py_error();
  }
  if (!check_array_fits(value, *target, column, first_row)) return convert::py_error();
  // A C-ordered array of the column's type is taken as it is: no copy of the value.
  Ref astype(PyObject_GetAttrString(value, "astype"));
  Ref cast_args(Py_BuildValue("(s#)", target->data(), static_cast<Py_ssize_t>(target->size())));
  Ref cast_kwargs(Py_BuildValue("{s:s,s:O}", "order", "C", "copy", Py_False));
  if (!astype || !cast_args || !cast_kwargs) return convert::py_error();
  out.cast = Ref(PyObject_Call(astype.get(), cast_args.get(), cast_kwargs.get()));
  if (!out.cast) return convert::py_error();
  if (!PyArray_Check(out.cast.get())) {
    raise(PyExc_TypeError, kUnsupported);
    return convert::py_error();
  }
  switch (type) {
    case DataType::Bool: TV_TRY(typed_elements<BoolElem>(out)); break;
    case DataType::UChar: TV_TRY(typed_elements<std::uint8_t>(out)); break;
    case DataType::Short: TV_TRY(typed_elements<std::int16_t>(out)); break;
    case DataType::UShort: TV_TRY(typed_elements<std::uint16_t>(out)); break;
    case DataType::Int: TV_TRY(typed_elements<std::int32_t>(out)); break;
    case DataType::UInt: TV_TRY(typed_elements<std::uint32_t>(out)); break;
    case DataType::Int64: TV_TRY(typed_elements<std::int64_t>(out)); break;
    case DataType::Float: TV_TRY(typed_elements<float>(out)); break;
    case DataType::Double: TV_TRY(typed_elements<double>(out)); break;
    case DataType::Complex: TV_TRY(typed_elements<std::complex<float>>(out)); break;
    case DataType::DComplex: TV_TRY(typed_elements<std::complex<double>>(out)); break;
    default:
      raise(PyExc_TypeError, kUnsupported);
      return convert::py_error();
  }
  return out;
}

std::size_t element_count(const SliceElements& elements) {
  return std::visit([](const auto& v) { return v.size(); }, elements);
}

// The box inside a cell: first index and extent per axis.
struct Box {
  std::vector<std::uint64_t> first;
  std::vector<std::uint64_t> extent;
};

// The box of blc/trc inside a cell of shape `cell`, checked against the cell and against
// the value's per-row shape `row_shape`.
std::optional<std::string> box_in_cell(const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc,
                                       const std::vector<std::uint32_t>& cell,
                                       const std::vector<std::uint64_t>& row_shape, Box& box) {
  if (blc.size() != cell.size() || trc.size() != cell.size()) {
    return fmt::format("putcolslice: blc {} and trc {} must have one entry per axis of the cell shape {}",
                       listed(blc), listed(trc), listed(cell));
  }
  if (row_shape.size() != cell.size()) {
    return fmt::format("putcolslice: value rows of shape {} do not have the rank of the cell shape {}",
                       listed(row_shape), listed(cell));
  }
  box = {};
  for (std::size_t j = 0; j < cell.size(); ++j) {
    const std::uint64_t b = blc[j] < 0 ? 0 : static_cast<std::uint64_t>(blc[j]);
    std::uint64_t t = 0;
    if (trc[j] >= 0) {
      t = static_cast<std::uint64_t>(trc[j]);
    } else if (row_shape[j] == 0 || __builtin_add_overflow(b, row_shape[j] - 1, &t)) {
      t = b == 0 ? 0 : b - 1;  // an empty reach: refused below
    }
    if (t < b || t >= cell[j] || (trc[j] < 0 && row_shape[j] == 0)) {
      return fmt::format("putcolslice: box {} .. {} does not lie inside the cell shape {}", listed(blc), listed(trc),
                         listed(cell));
    }
    box.first.push_back(b);
    box.extent.push_back(t - b + 1);
  }
  if (box.extent != row_shape) {
    return fmt::format("putcolslice: value rows of shape {} do not match the box shape {}", listed(row_shape),
                       listed(box.extent));
  }
  return std::nullopt;
}

// The contiguous runs of a box inside a cell of shape `shape`, in the value's order:
// each run's first element in the cell and its length. Runs along the last axis are
// contiguous in both the cell and the value, so they are the same for every cell of
// the shape and are worked out once.
struct BoxRuns {
  std::vector<std::uint64_t> starts;
  std::uint64_t run = 1;
};
BoxRuns box_runs(const std::vector<std::uint32_t>& shape, const Box& box) {
  const std::size_t rank = shape.size();
  BoxRuns out;
  if (rank == 0) {
    out.starts.push_back(0);
    return out;
  }
  std::vector<std::uint64_t> stride(rank, 1);
  for (std::size_t j = rank; j-- > 1;) stride[j - 1] = stride[j] * shape[j];
  out.run = box.extent[rank - 1];
  std::vector<std::uint64_t> index(rank, 0);
  for (;;) {
    std::uint64_t at = 0;
    for (std::size_t j = 0; j < rank; ++j) at += (box.first[j] + index[j]) * stride[j];
    out.starts.push_back(at);
    std::size_t j = rank - 1;
    while (j-- > 0) {
      if (++index[j] < box.extent[j]) break;
      index[j] = 0;
    }
    if (j == static_cast<std::size_t>(-1)) return out;
  }
}

// Copies value elements [offset, offset + box size) into the box's runs of a cell.
template <class T>
void merge_box(std::type_identity_t<std::span<T>> cell, const BoxRuns& runs,
               std::type_identity_t<std::span<const T>> value, std::uint64_t offset) {
  if (cell.empty()) return;
  for (const std::uint64_t at : runs.starts) {
    std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(offset), runs.run, cell.begin() + static_cast<std::ptrdiff_t>(at));
    offset += runs.run;
  }
}

// Reads, merges and stores the cells of rows startrow .. startrow + n - 1, all or none:
// every row is merged and checked before the first is stored.
// REQUIRES: `state.mu` held, interpreter released.
std::optional<ReadFailure> merge_rows(WriteState& state, std::size_t column, const SliceValue& value,
                                      const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc,
                                      std::uint64_t startrow, std::uint64_t n) {
  const auto now = column_again(state.store->desc.columns, {column, value.column});
  if (!now) return now.error();
  if (state.store->desc.columns[*now].data_type != value.type) {
    return column_changed(value.column);
  }
  column = *now;
  const std::vector<std::uint64_t> row_shape(value.dims.begin() + 1, value.dims.end());
  std::uint64_t per_row = 1;
  for (const auto e : row_shape) per_row *= e;  // bounded by the value's element count
  std::vector<std::pair<std::uint64_t, RecordValue>> merged_cells;
  merged_cells.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, state.store->nrow)));
  for (std::uint64_t u = 0; u < n; ++u) {
    auto& store = *state.store;
    std::uint64_t row = 0;
    if (__builtin_add_overflow(startrow, u, &row)) row = std::numeric_limits<std::uint64_t>::max();
    if (column >= store.desc.columns.size()) return ReadFailure{PyExc_RuntimeError, "column  does not exist"};
    const auto& desc = store.desc.columns[column];
    if (!desc.is_array()) {
      // The rebuilt cell is an array: the cell check names it.
      return check_cell(desc, RecordValue(ArrayValue{}));
    }
    if (row >= store.nrow) {
      return ReadFailure{PyExc_RuntimeError, fmt::format("row {} is out of range (table has {} rows)", row, store.nrow)};
    }
    auto base = writer_cell(state, column, row);
    if (!base) return std::move(base.error());
    auto* cell = base->get_if<ArrayValue>();
    if (cell == nullptr) return check_cell(desc, *base);
    Box box;
    if (auto refused = box_in_cell(blc, trc, cell->shape, row_shape, box)) return ReadFailure{PyExc_ValueError, *refused};
    bool merged = std::visit(
        [&](auto& elements) {
          using V = std::decay_t<decltype(elements)>;
          auto* source = std::get_if<std::span<const typename V::value_type>>(&value.elements);
          std::uint64_t cell_size = 1;
          for (const auto e : cell->shape) cell_size *= e;
          if (source == nullptr || elements.size() != cell_size) return false;
          merge_box<typename V::value_type>(elements, box_runs(cell->shape, box), *source, u * per_row);
          return true;
        },
        cell->data.storage());
    if (!merged) {
      return ReadFailure{PyExc_ValueError,
                         fmt::format("putcolslice: the cell of row {} does not hold {} elements of the column's type",
                                     row, listed(cell->shape))};
    }
    merged_cells.emplace_back(row, std::move(*base));
  }
  return store_cells(state, column, merged_cells);
}

// The elements of consecutive cells in a vector that becomes their pending block, and a
// NumPy array over them for the typed read to fill. Nothing for Bool and String cells,
// and for a size past the address space.
convert::PyResult<std::optional<Ref>> block_array(types::ArrayData& cells, DataType type,
                                                  std::span<const std::int64_t> extents) {
  using Made = std::optional<Ref>;
  const auto dtype = numpy_api::native_dtype(type);
  const auto kind = types::element_kind_of(type);
  if (!dtype || !kind) return Made{};
  std::uint64_t count = 1;
  for (const auto e : extents) {
    if (e < 0 || __builtin_mul_overflow(count, static_cast<std::uint64_t>(e), &count)) return Made{};
  }
  cells = types::empty_array_data(*kind);
  void* data = std::visit(
      [&]<class T>(std::vector<T>& elements) -> void* {
        if constexpr (std::is_same_v<T, BoolElem> || std::is_same_v<T, std::string>) {
          return nullptr;
        } else {
          std::uint64_t bytes = 0;
          if (count > std::numeric_limits<std::size_t>::max() / sizeof(T) ||
              __builtin_mul_overflow(count, sizeof(T), &bytes) || bytes > PTRDIFF_MAX) {
            return nullptr;
          }
          // Pages mapped in one call, on huge pages, as a putcol block's copy takes them.
          Detached detached;
          elements = pending::room_for<T>(static_cast<std::size_t>(count), static_cast<std::size_t>(count));
          elements.resize(static_cast<std::size_t>(count));
          return elements.data();
        }
      },
      cells.storage());
  if (data == nullptr) return Made{};
  const std::vector<npy_intp> dims(extents.begin(), extents.end());
  // The vector outlives the array: the caller drops the array before it moves the cells.
  Ref array(numpy_api::over_memory(*dtype, static_cast<int>(dims.size()), dims.data(), data, Py_NewRef(Py_None)));
  if (!array) return convert::py_error();
  return Made{std::move(array)};
}

// The road of cells that share one fixed numeric shape: the rows read as the writer sees
// them straight into the vector that becomes their pending block, the box merged into
// each row's cell there, and the block stored as putcol stores one, all under one hold of
// the writer state's mutex: the rows' elements are copied once. Nothing when the rows
// take the cell-by-cell road (texts, flags, cells of several shapes, rows past the end:
// merge_rows answers and refuses those); else None or null with the Python error set.
std::optional<PyObject*> merge_rows_typed(WriteState& state, std::size_t column, const SliceValue& value,
                                          const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc,
                                          std::uint64_t startrow, std::uint64_t n) {
  if (std::holds_alternative<std::span<const std::string>>(value.elements) ||
      std::holds_alternative<std::span<const BoolElem>>(value.elements)) {
    return std::nullopt;
  }
  auto locked = lock_detached(state.mu);
  // A column changed since the call found it: merge_rows answers.
  const auto& columns = state.store->desc.columns;
  if (column >= columns.size() || columns[column].name != value.column || columns[column].data_type != value.type) {
    return std::nullopt;
  }
  types::ArrayData cells;
  auto typed = writer_rows_typed(state, column, RowSteps{startrow, n, 1},
                                 [&](DataType type, std::span<const std::int64_t> extents) {
                                   return block_array(cells, type, extents);
                                 });
  if (!typed) return nullptr;
  if (!*typed) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>((*typed)->get());
  const int ndim = PyArray_NDIM(array);
  if (ndim < 2 || static_cast<std::uint64_t>(PyArray_DIM(array, 0)) != n || !PyArray_IS_C_CONTIGUOUS(array)) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> cell;
  std::uint64_t cell_size = 1;
  for (int d = 1; d < ndim; ++d) {
    cell.push_back(static_cast<std::uint32_t>(PyArray_DIM(array, d)));
    cell_size *= cell.back();
  }
  const std::vector<std::uint64_t> row_shape(value.dims.begin() + 1, value.dims.end());
  Box box;
  if (auto refused = box_in_cell(blc, trc, cell, row_shape, box)) {
    raise(PyExc_ValueError, *refused);
    return nullptr;
  }
  // Nothing but this call refers to the array: once dropped, its elements are the block's.
  typed->reset();
  const bool merged = std::visit(
      [&]<class T>(std::span<const T> source) {
        auto* elements = std::get_if<std::vector<T>>(&cells.storage());
        if (elements == nullptr || elements->size() != n * cell_size) return false;
        std::uint64_t per_row = 1;
        for (const auto e : row_shape) per_row *= e;
        const BoxRuns runs = box_runs(cell, box);
        Detached detached;
        for (std::uint64_t u = 0; u < n; ++u) {
          merge_box<T>(std::span<T>(elements->data() + u * cell_size, cell_size), runs, source, u * per_row);
        }
        return true;
      },
      value.elements);
  if (!merged) return std::nullopt;
  pending::CellBlock block;
  block.rows = n;
  block.scalar = false;
  block.cell_shape = std::move(cell);
  block.data = std::move(cells);
  std::optional<ReadFailure> failure;
  {
    Detached detached;
    failure = store_cell_block(state, column, startrow, std::move(block));
  }
  if (failure) return raise_failure(*failure);
  return Py_NewRef(Py_None);
}

}  // namespace

PyObject* m_putcolslice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.putcolslice()", {"column", "value", "blc", "trc", "startrow", "nrow"}, 4};
    PyObject* argv[6];
    std::string name;
    std::vector<std::int64_t> blc, trc;
    std::int64_t startrow = 0, nrow = 0;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", name) || !arg(argv[2], "blc", blc) ||
        !arg(argv[3], "trc", trc) || !arg_opt(argv[4], "startrow", startrow) || !arg_opt(argv[5], "nrow", nrow)) {
      return nullptr;
    }
    const auto column = col_index(native, name);
    if (!column) return nullptr;
    PyObject* value = argv[1];
    std::uint64_t start = 0;
    if (!start_row(native, startrow, start)) return nullptr;
    std::uint64_t n = 0;
    if (!rows_to_put(value, nrow, n)) return nullptr;
    const bool whole = std::all_of(blc.begin(), blc.end(), [](std::int64_t b) { return b <= 0; }) &&
                       trc.size() == blc.size() &&
                       std::all_of(trc.begin(), trc.end(), [](std::int64_t t) { return t < 0; });
    if (whole) return put_column_form(native, *column, name, value, start, n);

    DataType type = DataType::Int;
    {
      const auto d = desc(native);
      if (*column < d.columns.size()) type = d.columns[*column].data_type;
    }
    auto sliced = slice_value(value, type, name, start);
    if (!sliced) return nullptr;
    n = std::min<std::uint64_t>(n, sliced->dims[0]);
    if (n == 0 || element_count(sliced->elements) == 0) Py_RETURN_NONE;

    auto state = guarded_state_locked(native);
    if (!state) return nullptr;
    if (const auto typed = merge_rows_typed(*state, *column, *sliced, blc, trc, start, n)) return *typed;
    std::optional<ReadFailure> failure;
    {
      Detached detached;
      std::lock_guard locked(state->mu);
      failure = merge_rows(*state, *column, *sliced, blc, trc, start, n);
    }
    if (failure) return raise_failure(*failure);
    Py_RETURN_NONE;
  });
}

}  // namespace tavorine::py::table
