#include "src/table/raw_read.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "panic.hpp"
#include "src/convert/numpy_api.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"

namespace tavorine::py::table_raw {

namespace {

using tavorine::table::RawCell;
using tavorine::table::RawGrouping;
using tavorine::table::TableReadError;
using types::DataType;
using Dtype = numpy_api::Dtype;

// Bytes per element, and the unit an element of the other byte order is reversed in: a complex
// number's real and imaginary parts are reversed each on its own.
struct ElementForm {
  std::uint64_t size = 0;
  std::uint64_t swap_unit = 0;
};
ElementForm element_form(DataType type) {
  switch (type) {
    case DataType::Bool:
    case DataType::UChar: return {1, 1};
    case DataType::Short:
    case DataType::UShort: return {2, 2};
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float: return {4, 4};
    case DataType::Complex: return {8, 4};
    case DataType::DComplex: return {16, 8};
    default: return {8, 8};  // Int64, Double
  }
}

// Stretches of the other byte order are copied and swapped in pieces of this many bytes, a whole
// number of elements of every width that fit a core's cache, and long enough to be read
// with pread (kPreadCopyBytes).
constexpr std::uint64_t kSwapPieceBytes = tavorine::table::kPreadCopyBytes;

// `count` copies of the `width`-byte value back to back from `to`.
void fill_repeated(std::uint8_t* to, const std::uint8_t* value, std::uint64_t width, std::uint64_t count) {
  auto fill = [&]<class U>(U) {
    U v;
    std::memcpy(&v, value, sizeof v);
    for (std::uint64_t i = 0; i < count; ++i) std::memcpy(to + i * sizeof v, &v, sizeof v);
  };
  switch (width) {
    case 1: std::memset(to, value[0], count); return;
    case 2: return fill(std::uint16_t{});
    case 4: return fill(std::uint32_t{});
    case 8: return fill(std::uint64_t{});
    default:
      for (std::uint64_t i = 0; i < count; ++i) std::memcpy(to + i * width, value, width);
  }
}

TableReadError short_cell(const std::string& column, std::uint64_t have, std::uint64_t want) {
  return TableReadError::raw_unsupported(column, fmt::format("stored cell has {} bytes, expected {}", have, want));
}

// Writes the cells the gather hands on into the destination: `cell_elements` elements of
// the column's type per row, row p at element p * cell_elements.
class CellWriter {
 public:
  CellWriter(std::uint8_t* dest, std::uint64_t nrows, std::uint64_t cell_elements, DataType type, bool big_endian,
             const std::string& column)
      : dest_(dest),
        nrows_(nrows),
        n_(cell_elements),
        form_(element_form(type)),
        swap_(byte_order::swapped(big_endian) && element_form(type).swap_unit > 1),
        bool_(type == DataType::Bool),
        column_(column) {}

  // Cells of this byte order are copied as they are stored: the gather may put them in
  // place itself.
  tavorine::table::RawDirect direct() const {
    if (swap_ || bool_) return {};
    return {.base = dest_, .cell_bytes = n_ * form_.size};
  }

  Status<TableReadError> operator()(std::uint64_t position, const RawCell& cell) const {
    // The gather hands on positions within the requested range only.
    if (!cell.picks.empty()) return put_picks(position, cell);
    TV_ASSERT(position <= nrows_ && cell.count <= nrows_ - position);
    if (bool_) return put_flags(position, cell);
    const std::uint64_t want = n_ * form_.size;
    const std::uint64_t stride = cell.repeated ? cell.bytes.size() : cell.bytes.size() / cell.count;
    if (stride < want) return fail(short_cell(column_, stride, want));
    std::uint8_t* to = dest_ + position * want;
    if (!cell.repeated && stride == want) {
      // Cells back to back in the file and in the destination: one copy for the stretch.
      const auto stored = cell.bytes.first(want * cell.count);
      if (!swap_) return tavorine::table::copy_stored(cell, stored, to);
      // A file of the other byte order is copied a cache-sized piece at a time and each
      // piece swapped in place while it is still in the cache.
      for (std::uint64_t done = 0; done < stored.size();) {
        const std::uint64_t piece = std::min(kSwapPieceBytes, stored.size() - done);
        TV_CHECK(tavorine::table::copy_stored(cell, stored.subspan(done, piece), to + done));
        byte_order::swap_copy(to + done, to + done, piece, form_.swap_unit);
        done += piece;
      }
      return {};
    }
    if (cell.repeated && cell.count > 1 && want <= 16) {
      // One stored value for many rows (an IncrementalStMan run): converted once, then
      // repeated with stores of its own width.
      std::uint8_t value[16];
      if (swap_) {
        byte_order::swap_copy(value, cell.bytes.data(), want, form_.swap_unit);
      } else {
        std::memcpy(value, cell.bytes.data(), want);
      }
      fill_repeated(to, value, want, cell.count);
      return {};
    }
    for (std::uint64_t i = 0; i < cell.count; ++i, to += want) {
      const std::uint8_t* from = cell.bytes.data() + (cell.repeated ? 0 : i * stride);
      if (swap_) {
        byte_order::swap_copy(to, from, want, form_.swap_unit);
      } else if (want != 0) {
        std::memcpy(to, from, want);
      }
    }
    return {};
  }

 private:
  // Cells picked out of one stored stretch, each to its own position.
  Status<TableReadError> put_picks(std::uint64_t position, const RawCell& cell) const {
    const std::uint64_t want = bool_ ? n_ : n_ * form_.size;
    const std::uint64_t stride = cell.bytes.size() / cell.count;
    if (stride < want) return fail(short_cell(column_, stride, want));
    const std::uint8_t* from = cell.bytes.data();
    // The gather picks stored cells of the stretch for positions within the range only.
    auto each = [&](auto&& copy) {
      tavorine::table::for_each_pick(position, cell, [&](std::uint64_t index, std::uint64_t to) {
        TV_ASSERT(index < cell.count && to < nrows_);
        copy(dest_ + to * want, from + index * stride);
      });
    };
    if (bool_) {
      each([&](std::uint8_t* to, const std::uint8_t* at) {
        for (std::uint64_t e = 0; e < n_; ++e) to[e] = at[e] != 0 ? 1 : 0;
      });
    } else if (swap_) {
      each([&](std::uint8_t* to, const std::uint8_t* at) { byte_order::swap_copy(to, at, want, form_.swap_unit); });
    } else {
      // A copy of a width known here is a move of one register, not a call; the picks of
      // a permuted table land anywhere in the stretch, so the cell a few picks ahead is
      // fetched while this one is copied.
      auto fixed = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
        if (cell.pick_positions == nullptr) {
          constexpr std::size_t kAhead = 16;
          const std::uint64_t* picks = cell.picks.data();
          const std::size_t n = cell.picks.size();
          const std::uint64_t base = cell.stretch_row;
          std::uint8_t* to = dest_ + position * W;
          for (std::size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(from + (picks[i + kAhead] - base) * stride);
            const std::uint64_t index = picks[i] - base;
            TV_ASSERT(index < cell.count && position + i < nrows_);
            std::memcpy(to + i * W, from + index * stride, W);
          }
          return;
        }
        each([](std::uint8_t* to, const std::uint8_t* at) { std::memcpy(to, at, W); });
      };
      switch (want) {
        case 1: fixed(std::integral_constant<std::size_t, 1>{}); break;
        case 2: fixed(std::integral_constant<std::size_t, 2>{}); break;
        case 4: fixed(std::integral_constant<std::size_t, 4>{}); break;
        case 8: fixed(std::integral_constant<std::size_t, 8>{}); break;
        case 16: fixed(std::integral_constant<std::size_t, 16>{}); break;
        default: each([&](std::uint8_t* to, const std::uint8_t* at) { std::memcpy(to, at, want); });
      }
    }
    return {};
  }

  // Bool elements become 1 or 0: from packed bits (tiled columns) or from one stored byte
  // per element, non-zero meaning true.
  Status<TableReadError> put_flags(std::uint64_t position, const RawCell& cell) const {
    std::uint8_t* to = dest_ + position * n_;
    if (cell.bits) {
      const std::uint64_t want_bits = n_ * cell.count;
      const std::uint64_t need = (cell.first_bit + want_bits + 7) / 8;
      if (cell.bit_count != want_bits || cell.bytes.size() < need) {
        return fail(short_cell(column_, cell.bytes.size(), need));
      }
      const auto bits = TV_TRY(tavorine::table::stored_bits(cell, need, bits_buffer_));
      if (!tavorine::table::decode_raw_bits(bits, cell.first_bit, to, want_bits)) {
        return fail(short_cell(column_, bits.size(), need));
      }
      return {};
    }
    const std::uint64_t stride = cell.repeated ? cell.bytes.size() : cell.bytes.size() / cell.count;
    if (stride < n_) return fail(short_cell(column_, stride, n_));
    if (!cell.repeated && stride == n_) {
      // Cells back to back: one pass over the stretch.
      std::uint8_t* __restrict out = to;
      const std::uint8_t* __restrict from = cell.bytes.data();
      const std::uint64_t total = n_ * cell.count;
      for (std::uint64_t i = 0; i < total; ++i) out[i] = from[i] != 0 ? 1 : 0;
      return {};
    }
    for (std::uint64_t i = 0; i < cell.count; ++i) {
      const std::uint8_t* from = cell.bytes.data() + (cell.repeated ? 0 : i * stride);
      for (std::uint64_t e = 0; e < n_; ++e) *to++ = from[e] != 0 ? 1 : 0;
    }
    return {};
  }

  // The bit runs read with pread land here, one at a time.
  mutable std::vector<std::uint8_t> bits_buffer_;
  std::uint8_t* dest_;
  std::uint64_t nrows_;
  std::uint64_t n_;
  ElementForm form_;
  bool swap_;
  bool bool_;
  const std::string& column_;
};

// Writes bytes take_from .. take_from + take_bytes - 1 of each cell the gather hands on
// (a slice of the cell that lies together in storage order) into the destination, row p
// at byte p * take_bytes. For cells stored in this machine's byte order, not Bool.
class CutWriter {
 public:
  // Of each cell, `runs` runs of `run_bytes`, the first at take_from, each `run_stride`
  // bytes after the one before, go to the destination back to back.
  CutWriter(std::uint8_t* dest, std::uint64_t nrows, std::uint64_t cell_bytes, std::uint64_t take_from,
            std::uint64_t run_bytes, std::uint64_t runs, std::uint64_t run_stride, const std::string& column)
      : dest_(dest),
        nrows_(nrows),
        cell_(cell_bytes),
        from_(take_from),
        run_(run_bytes),
        runs_(runs),
        run_stride_(run_stride),
        bytes_(run_bytes * runs),
        column_(column) {}

  // One run a cell may be put in place by the gather itself.
  tavorine::table::RawDirect direct() const {
    if (runs_ > 1) return {};
    return {.base = dest_, .cell_bytes = cell_, .take_from = from_, .take_bytes = bytes_};
  }

  Status<TableReadError> operator()(std::uint64_t position, const RawCell& cell) const {
    TV_ASSERT(!cell.bits);
    const std::uint64_t stride = cell.repeated ? cell.bytes.size() : cell.bytes.size() / cell.count;
    if (stride < cell_) return fail(short_cell(column_, stride, cell_));
    const std::uint8_t* from = cell.bytes.data() + from_;
    if (!cell.picks.empty()) {
      tavorine::table::for_each_pick(position, cell, [&](std::uint64_t index, std::uint64_t to) {
        TV_ASSERT(index < cell.count && to < nrows_);
        put(dest_ + to * bytes_, from + index * stride);
      });
      return {};
    }
    TV_ASSERT(position <= nrows_ && cell.count <= nrows_ - position);
    std::uint8_t* to = dest_ + position * bytes_;
    for (std::uint64_t i = 0; i < cell.count; ++i, to += bytes_) put(to, from + (cell.repeated ? 0 : i * stride));
    return {};
  }

 private:
  // The runs of one cell, `from` at the first.
  void put(std::uint8_t* to, const std::uint8_t* from) const {
    for (std::uint64_t r = 0; r < runs_; ++r) std::memcpy(to + r * run_, from + r * run_stride_, run_);
  }

  std::uint8_t* dest_;
  std::uint64_t nrows_;
  std::uint64_t cell_;
  std::uint64_t from_;
  std::uint64_t run_;
  std::uint64_t runs_;
  std::uint64_t run_stride_;
  std::uint64_t bytes_;
  const std::string& column_;
};

// Elements per cell: 1 for a scalar column, the product of the fixed shape (0 when an
// extent is below 1) for an array column; nothing for an array without a fixed shape.
std::optional<std::uint64_t> cell_elements(const tabledesc::ColumnDesc& desc) {
  if (!desc.is_array()) return 1;
  if (!desc.shape || desc.shape->empty()) return std::nullopt;
  std::uint64_t n = 1;
  for (const std::int64_t extent : *desc.shape) {
    if (extent < 1) return 0;
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(extent), &n)) return std::nullopt;
  }
  return n;
}

bool rows_in_table(const tavorine::table::Table& table, std::uint64_t start, std::uint64_t nrows) {
  std::uint64_t end = 0;
  return !__builtin_add_overflow(start, nrows, &end) && end <= table.nrow();
}

}  // namespace

namespace {

// The fill behind fill_numpy_raw and fill_numpy_cut: `destination` checked to be a
// writable contiguous array of the column's native element type holding `elements`
// elements, borrowed, then filled by the gather into the sink make_sink(data) makes.
template <class MakeSink>
RawOutcome fill_destination(const std::shared_ptr<const tavorine::table::Table>& table, std::size_t column,
                            std::uint64_t start, std::uint64_t nrows, PyObject* destination,
                            std::uint64_t per_row, MakeSink&& make_sink) {
  const tabledesc::ColumnDesc& desc = table->desc().columns[column];
  const auto dtype = numpy_api::native_dtype(desc.data_type);
  if (!dtype) return RawOutcome::NotHandled;
  if (!numpy_api::ensure()) return RawOutcome::Failed;
  if (!PyArray_Check(destination) || !numpy_api::array_has_dtype(destination, *dtype)) return RawOutcome::NotHandled;
  auto* array = reinterpret_cast<PyArrayObject*>(destination);
  // A read-only array is left to the merged road, which refuses it with its own error.
  if (!PyArray_ISWRITEABLE(array)) return RawOutcome::NotHandled;
  if (!PyArray_IS_C_CONTIGUOUS(array) && !PyArray_IS_F_CONTIGUOUS(array)) return RawOutcome::NotHandled;
  std::uint64_t elements = 0;
  if (__builtin_mul_overflow(nrows, per_row, &elements) ||
      static_cast<std::uint64_t>(PyArray_SIZE(array)) != elements) {
    return RawOutcome::NotHandled;
  }
  numpy_api::ArrayBorrow borrow;
  if (!borrow.acquire(array, numpy_api::ArrayBorrow::Mode::Exclusive)) return RawOutcome::Failed;
  if (elements != 0 && PyArray_DATA(array) == nullptr) return RawOutcome::NotHandled;

  const auto writer = make_sink(static_cast<std::uint8_t*>(PyArray_DATA(array)));
  auto sink = [&](std::uint64_t position, const RawCell& cell) { return writer(position, cell); };
  Status<TableReadError> gathered;
  {
    // Only engine data, the mapped files and the array's memory are touched meanwhile.
    Detached detached;
    gathered = table->gather_raw(column, start, nrows, tavorine::table::RawSink(sink, writer.direct()),
                                 RawGrouping::Picks);
  }
  if (!gathered) {
    // Cells of several shapes are a property of the data, not a fault of the engine.
    const bool shapes = gathered.error().kind() == TableReadError::Kind::CellShapes;
    raise(shapes ? PyExc_ValueError : PyExc_RuntimeError, gathered.error().message());
    return RawOutcome::Failed;
  }
  return RawOutcome::Filled;
}

}  // namespace

RawOutcome fill_numpy_raw(const std::shared_ptr<const tavorine::table::Table>& table, std::size_t column,
                          std::uint64_t start, std::uint64_t nrows, PyObject* destination) {
  TV_ASSERT(column < table->desc().columns.size());
  // Every caller's road ends here, so the storage-layout check is made here once.
  if (!table->raw_column_supported(column)) return RawOutcome::NotHandled;
  const tabledesc::ColumnDesc& desc = table->desc().columns[column];
  const auto n = cell_elements(desc);
  if (!n) return RawOutcome::NotHandled;
  return fill_destination(table, column, start, nrows, destination, *n, [&](std::uint8_t* data) {
    return CellWriter(data, nrows, *n, desc.data_type, table->big_endian(), desc.name);
  });
}

RawOutcome fill_numpy_cut(const std::shared_ptr<const tavorine::table::Table>& table, std::size_t column,
                          std::uint64_t start, std::uint64_t nrows, PyObject* destination,
                          std::uint64_t first_element, std::uint64_t elements, std::uint64_t runs,
                          std::uint64_t run_stride) {
  TV_ASSERT(column < table->desc().columns.size());
  if (!table->raw_column_supported(column)) return RawOutcome::NotHandled;
  const tabledesc::ColumnDesc& desc = table->desc().columns[column];
  const auto n = cell_elements(desc);
  const ElementForm form = element_form(desc.data_type);
  // Bool cells and cells of the other byte order are converted, not copied.
  if (!n || *n == 0 || desc.data_type == DataType::Bool ||
      (byte_order::swapped(table->big_endian()) && form.swap_unit > 1)) {
    return RawOutcome::NotHandled;
  }
  TV_ASSERT(runs > 0 && elements > 0 && elements % runs == 0);
  const std::uint64_t run = elements / runs;
  // The last run ends inside the cell.
  TV_ASSERT(runs == 1 || run <= run_stride);
  TV_ASSERT(first_element <= *n && (runs - 1) <= (*n - first_element) / std::max<std::uint64_t>(run_stride, 1) &&
            run <= *n - first_element - (runs - 1) * run_stride);
  return fill_destination(table, column, start, nrows, destination, elements, [&](std::uint8_t* data) {
    return CutWriter(data, nrows, *n * form.size, first_element * form.size, run * form.size, runs,
                     run_stride * form.size, desc.name);
  });
}

namespace {

// A new array of `nrows` rows of `cell` (NumPy order) of the column's element type, filled
// by fill(array); nothing when the engine does not serve the column raw, the rows do not
// lie in the table, or the fill declines.
template <class Fill>
convert::PyResult<std::optional<Ref>> new_filled(const std::shared_ptr<const tavorine::table::Table>& table,
                                                 std::size_t column, std::uint64_t start, std::uint64_t nrows,
                                                 std::span<const std::int64_t> cell, Fill&& fill) {
  if (!table->raw_column_supported(column) || !rows_in_table(*table, start, nrows)) {
    return std::optional<Ref>();
  }
  const auto dtype = numpy_api::native_dtype(table->desc().columns[column].data_type);
  if (!dtype) return std::optional<Ref>();
  std::vector<npy_intp> dims{static_cast<npy_intp>(nrows)};
  for (const std::int64_t extent : cell) dims.push_back(static_cast<npy_intp>(std::max<std::int64_t>(extent, 0)));
  if (!numpy_api::ensure()) return convert::py_error();
  // Left unset: a successful fill writes every element, and a failed one drops the array.
  Ref array(PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), numpy_api::type_number(*dtype)));
  if (!array) return convert::py_error();
  switch (fill(array.get())) {
    case RawOutcome::Filled: return std::optional<Ref>(std::move(array));
    case RawOutcome::NotHandled: return std::optional<Ref>();
    case RawOutcome::Failed: break;
  }
  return convert::py_error();
}

}  // namespace

convert::PyResult<std::optional<Ref>> try_getcol_raw(const std::shared_ptr<const tavorine::table::Table>& table,
                                                     std::size_t column, std::uint64_t start,
                                                     std::uint64_t nrows) {
  if (column >= table->desc().columns.size()) return std::optional<Ref>();
  const tabledesc::ColumnDesc& desc = table->desc().columns[column];
  std::vector<std::int64_t> cell;
  if (desc.is_array() && desc.shape) cell.assign(desc.shape->rbegin(), desc.shape->rend());
  return new_filled(table, column, start, nrows, cell, [&](PyObject* array) {
    return fill_numpy_raw(table, column, start, nrows, array);
  });
}

convert::PyResult<std::optional<Ref>> try_getcol_cut(const std::shared_ptr<const tavorine::table::Table>& table,
                                                     std::size_t column, std::uint64_t start, std::uint64_t nrows,
                                                     std::span<const std::int64_t> cut_shape,
                                                     std::uint64_t first_element, std::uint64_t runs,
                                                     std::uint64_t run_stride) {
  std::uint64_t elements = 1;
  for (const std::int64_t extent : cut_shape) {
    if (extent < 1 || __builtin_mul_overflow(elements, static_cast<std::uint64_t>(extent), &elements)) {
      return std::optional<Ref>();
    }
  }
  return new_filled(table, column, start, nrows, cut_shape, [&](PyObject* array) {
    return fill_numpy_cut(table, column, start, nrows, array, first_element, elements, runs, run_stride);
  });
}

convert::PyResult<std::optional<Ref>> try_getcol_texts(const std::shared_ptr<const tavorine::table::Table>& table,
                                                       std::size_t column, std::uint64_t start,
                                                       std::uint64_t nrows) {
  if (!rows_in_table(*table, start, nrows)) return std::optional<Ref>();
  tavorine::table::TextColumn texts;
  tavorine::table::ReadResult<bool> gathered = false;
  {
    // Only engine data and the mapped files are touched meanwhile.
    Detached detached;
    gathered = table->gather_texts(column, start, nrows, texts);
  }
  if (!gathered) {
    raise_engine(gathered.error());
    return convert::py_error();
  }
  if (!*gathered) return std::optional<Ref>();
  Ref list(PyList_New(static_cast<Py_ssize_t>(texts.ends.size())));
  if (!list) return convert::py_error();
  std::uint64_t from = 0;
  for (std::size_t i = 0; i < texts.ends.size(); ++i) {
    const std::string_view text(texts.bytes.data() + from, texts.ends[i] - from);
    from = texts.ends[i];
    // ASCII, as most stored texts are, decodes as it stands; anything else as the cell
    // reader would give it, invalid sequences replaced.
    PyObject* item = nullptr;
    if (tavorine::text::is_ascii(text)) {
      item = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
      if (item != nullptr && !text.empty()) std::memcpy(PyUnicode_DATA(item), text.data(), text.size());
    } else {
      item = str_lossy(tavorine::text::lossy_utf8(text));
    }
    if (item == nullptr) return convert::py_error();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return std::optional<Ref>(std::move(list));
}

convert::PyResult<bool> try_fill_raw(const std::shared_ptr<const tavorine::table::Table>& table,
                                     std::size_t column, std::uint64_t start, std::uint64_t nrows,
                                     PyObject* buffer) {
  switch (fill_numpy_raw(table, column, start, nrows, buffer)) {
    case RawOutcome::Filled: return true;
    case RawOutcome::NotHandled: return false;
    case RawOutcome::Failed: break;
  }
  return convert::py_error();
}

}  // namespace tavorine::py::table_raw
