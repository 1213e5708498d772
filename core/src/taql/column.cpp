// The column cache of an evaluation context: whole columns read once, numeric and Bool
// columns straight from the stored bytes into typed vectors.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "panic.hpp"
#include "taql/eval_internal.hpp"
#include "values/datafile.hpp"

namespace tavorine::taql {

using table::RawCell;
using table::TableReadError;
using types::DataType;

TqValue ColumnValues::at(std::int64_t row) const {
  if (row < 0 || static_cast<std::uint64_t>(row) >= rows_) return TqValue();
  const auto r = static_cast<std::size_t>(row);
  if (form() == Form::Boxed) return std::get<0>(data_)[r];
  if (!array_) {
    switch (form()) {
      case Form::Bool: return std::get<1>(data_)[r] != 0;
      case Form::Int: return std::get<2>(data_)[r];
      case Form::Float: return std::get<3>(data_)[r];
      default: {
        const std::complex<double> z = std::get<4>(data_)[r];
        return TqArray::complex_number(z);
      }
    }
  }
  return std::visit(
      [&](const auto& v) -> TqValue {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<TqValue>>) {
          return TqValue();
        } else {
          const auto* from = v.data() + r * n_;
          TqArray list = [&] {
            if constexpr (std::is_same_v<V, ColumnVector<std::uint8_t>>) {
              return TqArray::bools(std::vector<std::uint8_t>(from, from + n_));
            } else {
              return TqArray(std::vector<typename V::value_type>(from, from + n_));
            }
          }();
          if (cell_shape_.size() > 1) list.set_shape(cell_shape_);
          return list;
        }
      },
      data_);
}

namespace {

// Converts the stored elements of the cells the raw gather hands on into the typed
// destination: `n` elements of stored type S per row, row p at element p * n.
template <class S, class D>
class TypedFill {
 public:
  // `big_endian`: the table's byte order.
  TypedFill(D* dest, std::uint64_t rows, std::uint64_t n, bool big_endian, const std::string& column)
      : dest_(dest),
        rows_(rows),
        n_(n),
        big_endian_(big_endian),
        swapped_(table::stored_swapped(big_endian)),
        column_(column) {}

  Status<TableReadError> operator()(std::uint64_t position, const RawCell& cell) const {
    if (!cell.picks.empty()) return put_picks(position, cell);
    TV_ASSERT(position <= rows_ && cell.count <= rows_ - position);
    D* to = dest_ + position * n_;
    if constexpr (std::is_same_v<S, bool>) {
      if (cell.bits) {
        const std::uint64_t want_bits = n_ * cell.count;
        const std::uint64_t need = (cell.first_bit + want_bits + 7) / 8;
        if (cell.bit_count != want_bits || cell.bytes.size() < need) return fail(short_cell(cell.bytes.size(), need));
        const auto bits = TV_TRY(table::stored_bits(cell, need, bits_buffer_));
        if (!table::decode_raw_bits(bits, cell.first_bit, to, want_bits)) return fail(short_cell(bits.size(), need));
        return {};
      }
    }
    const std::uint64_t want = n_ * width();
    const std::uint64_t stride = cell.repeated ? cell.bytes.size() : cell.bytes.size() / cell.count;
    if (stride < want) return fail(short_cell(stride, want));
    if constexpr (std::is_same_v<S, D>) {
      if (!swapped_ && !cell.repeated && stride == want) {
        // Stored as held, cells back to back: one copy for the stretch, read from the
        // file as a column read does, not through the mapping.
        if (want != 0) {
          TV_CHECK(table::copy_stored(cell, cell.bytes.first(want * cell.count), reinterpret_cast<std::uint8_t*>(to)));
        }
        return {};
      }
    }
    if constexpr ((std::is_same_v<S, float> && std::is_same_v<D, double>) ||
                  (std::is_same_v<S, std::complex<float>> && std::is_same_v<D, std::complex<double>>)) {
      if (!swapped_ && !cell.repeated && stride == want) {
        // Floats back to back, in this machine's order: widened in one pass that
        // vectorises (complex parts are floats one after another too).
        widen(cell.bytes.data(), want * cell.count / sizeof(float), reinterpret_cast<double*>(to));
        return {};
      }
    }
    if constexpr (std::is_same_v<S, bool>) {
      if (!cell.repeated && stride == want) {
        // Flag bytes back to back: one pass over the stretch.
        as_flags(cell.bytes.data(), want * cell.count, to);
        return {};
      }
    }
    for (std::uint64_t i = 0; i < cell.count; ++i) {
      const std::uint8_t* from = cell.bytes.data() + (cell.repeated ? 0 : i * stride);
      for (std::uint64_t e = 0; e < n_; ++e, from += width()) *to++ = element(from);
    }
    return {};
  }

 private:
  // Cells picked out of one stored stretch, each to its own position.
  Status<TableReadError> put_picks(std::uint64_t position, const RawCell& cell) const {
    const std::uint64_t want = n_ * width();
    const std::uint64_t stride = cell.bytes.size() / cell.count;
    if (stride < want) return fail(short_cell(stride, want));
    table::for_each_pick(position, cell, [&](std::uint64_t index, std::uint64_t at) {
      TV_ASSERT(index < cell.count && at < rows_);
      const std::uint8_t* from = cell.bytes.data() + index * stride;
      D* to = dest_ + at * n_;
      for (std::uint64_t e = 0; e < n_; ++e, from += width()) *to++ = element(from);
    });
    return {};
  }

  // n floats from possibly unaligned bytes as doubles; the two never overlap.
  static void widen(const std::uint8_t* __restrict from, std::uint64_t n, double* __restrict to) {
    for (std::uint64_t k = 0; k < n; ++k) {
      float v;
      std::memcpy(&v, from + k * sizeof(float), sizeof(float));
      to[k] = v;
    }
  }
  // Each byte as a flag, 0 or 1; the two never overlap.
  static void as_flags(const std::uint8_t* __restrict from, std::uint64_t n, std::uint8_t* __restrict to) {
    for (std::uint64_t k = 0; k < n; ++k) to[k] = from[k] != 0 ? 1 : 0;
  }
  static constexpr std::uint64_t width() {
    if constexpr (std::is_same_v<S, bool>) return 1;
    else return sizeof(S);
  }
  D element(const std::uint8_t* p) const {
    if constexpr (std::is_same_v<S, bool>) {
      return *p != 0 ? 1 : 0;
    } else if constexpr (std::is_same_v<S, std::complex<float>> || std::is_same_v<S, std::complex<double>>) {
      using P = typename S::value_type;
      return D(table::load_stored<P>(p, big_endian_), table::load_stored<P>(p + sizeof(P), big_endian_));
    } else {
      return static_cast<D>(table::load_stored<S>(p, big_endian_));
    }
  }
  TableReadError short_cell(std::uint64_t have, std::uint64_t want) const {
    return TableReadError::raw_unsupported(column_, fmt::format("stored cell has {} bytes, expected {}", have, want));
  }

  // The bit runs read with pread land here, one at a time.
  mutable std::vector<std::uint8_t> bits_buffer_;
  D* dest_;
  std::uint64_t rows_;
  std::uint64_t n_;
  bool big_endian_;
  bool swapped_;  // the stored order is not this machine's
  const std::string& column_;
};

// Rows first .. first + rows - 1 of the column, typed.
template <class S, class D>
TaqlOutcome<ColumnValues> fill_typed(const table::Table& t, std::size_t column, std::uint64_t first,
                                     std::uint64_t rows, std::uint64_t n, bool array) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(rows, n, &total)) {
    return fail(TaqlError(TableReadError::cell_too_large(t.desc().columns[column].name, n)));
  }
  ColumnVector<D> data(total);
  // Every page is written once, right away: a few large pages fault in far faster than
  // thousands of small ones.
  datafile::advise_huge_pages(data.data(), data.size() * sizeof(D));
  const TypedFill<S, D> fill(data.data(), rows, n, t.big_endian(), t.desc().columns[column].name);
  auto sink = [&](std::uint64_t position, const RawCell& cell) { return fill(position, cell); };
  TV_CHECK(t.gather_raw(column, first, rows, sink, table::RawGrouping::Picks));
  return ColumnValues(std::move(data), rows, n, array);
}

// Elements per cell when the column is read raw: 1 for scalars, the fixed shape's
// product for arrays; nothing when the raw road does not serve it.
std::optional<std::uint64_t> raw_elements(const table::Table& t, std::size_t column) {
  if (!t.raw_column_supported(column)) return std::nullopt;
  const auto& desc = t.desc().columns[column];
  if (!desc.is_array()) return 1;
  // A shape the engine would not build a cell of is left to the cell reads to report.
  const auto n = table::default_cell_elements(desc, 1);
  if (!n) return std::nullopt;
  return *n;
}

// Rows first .. first + rows - 1 of the column raw into a typed vector; nothing when the
// raw road does not serve the column.
std::optional<TaqlOutcome<ColumnValues>> read_raw(const table::Table& t, std::size_t column, std::uint64_t first,
                                                  std::uint64_t rows) {
  const auto& desc = t.desc().columns[column];
  const auto n = raw_elements(t, column);
  if (!n) return std::nullopt;
  const bool array = desc.is_array();
  std::optional<TaqlOutcome<ColumnValues>> out;
  switch (desc.data_type) {
    case DataType::Bool: out = fill_typed<bool, std::uint8_t>(t, column, first, rows, *n, array); break;
    case DataType::UChar: out = fill_typed<std::uint8_t, std::int64_t>(t, column, first, rows, *n, array); break;
    case DataType::Short: out = fill_typed<std::int16_t, std::int64_t>(t, column, first, rows, *n, array); break;
    case DataType::UShort: out = fill_typed<std::uint16_t, std::int64_t>(t, column, first, rows, *n, array); break;
    case DataType::Int: out = fill_typed<std::int32_t, std::int64_t>(t, column, first, rows, *n, array); break;
    case DataType::UInt: out = fill_typed<std::uint32_t, std::int64_t>(t, column, first, rows, *n, array); break;
    case DataType::Int64: out = fill_typed<std::int64_t, std::int64_t>(t, column, first, rows, *n, array); break;
    case DataType::Float: out = fill_typed<float, double>(t, column, first, rows, *n, array); break;
    case DataType::Double: out = fill_typed<double, double>(t, column, first, rows, *n, array); break;
    case DataType::Complex:
      out = fill_typed<std::complex<float>, std::complex<double>>(t, column, first, rows, *n, array);
      break;
    case DataType::DComplex:
      out = fill_typed<std::complex<double>, std::complex<double>>(t, column, first, rows, *n, array);
      break;
    default: return std::nullopt;
  }
  // The fixed shape of an array's cells, stored first axis fastest, in NumPy order.
  if (*out && (*out)->is_array() && desc.shape && desc.shape->size() > 1) {
    std::vector<std::uint32_t> shape;
    for (auto it = desc.shape->rbegin(); it != desc.shape->rend(); ++it) {
      shape.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(*it, 0, UINT32_MAX)));
    }
    (*out)->set_cell_shape(std::move(shape));
  }
  return out;
}

// Hands a scalar column's stored cells on in blocks of typed values: copied as they lie
// when a stored run holds a whole block, or at least `kHandedFrom` rows, exactly as the
// cache would hold them (native doubles or 64-bit integers, back to back), else
// converted into the block buffer by the cache's own conversion, so both roads see the
// same values. The copy reads the file as a column read does (a whole block with
// pread), not through the mapping: a fault for every few pages, and letting them go
// afterwards, cost several times the copy, and the walk leaves nothing of the file
// mapped. Short runs (small buckets of a table with many columns hold
// a few dozen rows each) are gathered into full blocks, so that each evaluation covers as
// many rows as it can; a run of a bucket's thousands of rows is long enough as it is.
constexpr std::uint64_t kHandedFrom = 1024;
template <class S, class D>
Status<TableReadError> walk_typed(const table::Table& t, std::size_t column, std::size_t block_rows,
                                  ColumnValues::Form form, const ScalarTake& take) {
  const bool swapped = table::stored_swapped(t.big_endian());
  const std::string& name = t.desc().columns[column].name;
  ColumnVector<D> buffer(block_rows);
  // Rows buffered so far, from row `held_first` on.
  std::size_t held = 0;
  std::int64_t held_first = 0;
  const auto hand_on_held = [&] {
    if (held != 0) take(held_first, held, form, buffer.data());
    held = 0;
  };
  auto sink = [&](std::uint64_t position, const RawCell& cell) -> Status<TableReadError> {
    if (cell.bits || cell.count == 0) {
      return fail(TableReadError::raw_unsupported(name, "stored scalars are not whole bytes"));
    }
    const std::uint64_t stride = cell.repeated ? cell.bytes.size() : cell.bytes.size() / cell.count;
    constexpr std::uint64_t width = std::is_same_v<S, bool> ? 1 : sizeof(S);
    if (stride < width) {
      return fail(TableReadError::raw_unsupported(name, fmt::format("stored cell has {} bytes, expected {}", stride, width)));
    }
    for (std::uint64_t k = 0; k < cell.count;) {
      const auto first = static_cast<std::int64_t>(position + k);
      if (held != 0 && held_first + static_cast<std::int64_t>(held) != first) hand_on_held();
      const std::uint8_t* at = cell.bytes.data() + (cell.repeated ? 0 : k * stride);
      if constexpr (std::is_same_v<S, D>) {
        if (held == 0 && cell.count - k >= std::min<std::uint64_t>(block_rows, kHandedFrom) && !swapped && !cell.repeated &&
            stride == sizeof(D)) {
          const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(block_rows, cell.count - k));
          TV_CHECK(table::copy_stored(cell, std::span(at, m * sizeof(D)), reinterpret_cast<std::uint8_t*>(buffer.data())));
          take(first, m, form, buffer.data());
          k += m;
          continue;
        }
      }
      const std::uint64_t m = std::min<std::uint64_t>(block_rows - held, cell.count - k);
      RawCell part = cell;
      part.count = m;
      if (!cell.repeated) part.bytes = std::span(at, static_cast<std::size_t>(m * stride));
      const TypedFill<S, D> fill(buffer.data() + held, m, 1, t.big_endian(), name);
      TV_CHECK(fill(0, part));
      if (held == 0) held_first = first;
      held += static_cast<std::size_t>(m);
      if (held == block_rows) hand_on_held();
      k += m;
    }
    return {};
  };
  TV_CHECK(t.gather_raw(column, 0, t.nrow(), sink, table::RawGrouping::Runs));
  hand_on_held();
  return {};
}

}  // namespace

std::optional<ColumnValues::Form> walked_scalar_form(const table::Table& t, std::size_t column) {
  if (t.view() || column >= t.desc().columns.size() || !t.raw_column_supported(column)) return std::nullopt;
  const auto& desc = t.desc().columns[column];
  if (desc.is_array() || desc.is_record()) return std::nullopt;
  switch (desc.data_type) {
    case DataType::Bool: return ColumnValues::Form::Bool;
    case DataType::UChar:
    case DataType::Short:
    case DataType::UShort:
    case DataType::Int:
    case DataType::UInt:
    case DataType::Int64: return ColumnValues::Form::Int;
    case DataType::Float:
    case DataType::Double: return ColumnValues::Form::Float;
    default: return std::nullopt;
  }
}

Status<TableReadError> walk_scalar_column(const table::Table& t, std::size_t column, std::size_t block_rows,
                                          const ScalarTake& take) {
  const auto form = walked_scalar_form(t, column);
  TV_ASSERT(form.has_value() && block_rows > 0);
  switch (t.desc().columns[column].data_type) {
    case DataType::Bool: return walk_typed<bool, std::uint8_t>(t, column, block_rows, *form, take);
    case DataType::UChar: return walk_typed<std::uint8_t, std::int64_t>(t, column, block_rows, *form, take);
    case DataType::Short: return walk_typed<std::int16_t, std::int64_t>(t, column, block_rows, *form, take);
    case DataType::UShort: return walk_typed<std::uint16_t, std::int64_t>(t, column, block_rows, *form, take);
    case DataType::Int: return walk_typed<std::int32_t, std::int64_t>(t, column, block_rows, *form, take);
    case DataType::UInt: return walk_typed<std::uint32_t, std::int64_t>(t, column, block_rows, *form, take);
    case DataType::Int64: return walk_typed<std::int64_t, std::int64_t>(t, column, block_rows, *form, take);
    case DataType::Float: return walk_typed<float, double>(t, column, block_rows, *form, take);
    default: return walk_typed<double, double>(t, column, block_rows, *form, take);
  }
}

Status<TableReadError> walk_int32_column(const table::Table& t, std::size_t column, std::size_t block_rows,
                                         const Int32Take& take) {
  TV_ASSERT(walked_scalar_form(t, column).has_value() && t.desc().columns[column].data_type == DataType::Int &&
            block_rows > 0);
  return walk_typed<std::int32_t, std::int32_t>(
      t, column, block_rows, ColumnValues::Form::Int,
      [&take](std::int64_t first, std::size_t rows, ColumnValues::Form, const void* values) {
        take(first, rows, static_cast<const std::int32_t*>(values));
      });
}

namespace {

template <class S, class D>
bool fill_stored(const table::Table& t, std::size_t column, std::uint64_t first, std::uint64_t count, void* to,
                 std::uint64_t n = 1) {
  const TypedFill<S, D> fill(static_cast<D*>(to), count, n, t.big_endian(), t.desc().columns[column].name);
  auto sink = [&](std::uint64_t position, const RawCell& cell) { return fill(position, cell); };
  return t.gather_raw(column, first, count, sink, table::RawGrouping::Picks).has_value();
}

}  // namespace

bool read_stored_scalars(const table::Table& t, std::size_t column, std::uint64_t first, std::uint64_t count,
                         void* to) {
  if (column >= t.desc().columns.size() || t.desc().columns[column].is_array() || !t.raw_column_supported(column)) {
    return false;
  }
  if (first > t.nrow() || count > t.nrow() - first) return false;
  switch (t.desc().columns[column].data_type) {
    case DataType::Bool: return fill_stored<bool, std::uint8_t>(t, column, first, count, to);
    case DataType::UChar: return fill_stored<std::uint8_t, std::uint8_t>(t, column, first, count, to);
    case DataType::Short: return fill_stored<std::int16_t, std::int16_t>(t, column, first, count, to);
    case DataType::UShort: return fill_stored<std::uint16_t, std::uint16_t>(t, column, first, count, to);
    case DataType::Int: return fill_stored<std::int32_t, std::int32_t>(t, column, first, count, to);
    case DataType::UInt: return fill_stored<std::uint32_t, std::uint32_t>(t, column, first, count, to);
    case DataType::Int64: return fill_stored<std::int64_t, std::int64_t>(t, column, first, count, to);
    case DataType::Double: return fill_stored<double, double>(t, column, first, count, to);
    default: return false;
  }
}

bool read_stored_cells(const table::Table& t, std::size_t column, std::uint64_t first, std::uint64_t count,
                       void* to) {
  if (!windowed_array_column(t, column) || first > t.nrow() || count > t.nrow() - first) return false;
  const std::uint64_t n = *raw_elements(t, column);
  switch (t.desc().columns[column].data_type) {
    case DataType::Bool: return fill_stored<bool, std::uint8_t>(t, column, first, count, to, n);
    case DataType::UChar: return fill_stored<std::uint8_t, std::uint8_t>(t, column, first, count, to, n);
    case DataType::Short: return fill_stored<std::int16_t, std::int16_t>(t, column, first, count, to, n);
    case DataType::UShort: return fill_stored<std::uint16_t, std::uint16_t>(t, column, first, count, to, n);
    case DataType::Int: return fill_stored<std::int32_t, std::int32_t>(t, column, first, count, to, n);
    case DataType::UInt: return fill_stored<std::uint32_t, std::uint32_t>(t, column, first, count, to, n);
    case DataType::Int64: return fill_stored<std::int64_t, std::int64_t>(t, column, first, count, to, n);
    case DataType::Float: return fill_stored<float, float>(t, column, first, count, to, n);
    case DataType::Double: return fill_stored<double, double>(t, column, first, count, to, n);
    case DataType::Complex: return fill_stored<std::complex<float>, std::complex<float>>(t, column, first, count, to, n);
    case DataType::DComplex:
      return fill_stored<std::complex<double>, std::complex<double>>(t, column, first, count, to, n);
    default: return false;
  }
}

std::vector<std::uint32_t> stored_cell_shape(const table::Table& t, std::size_t column) {
  const auto& desc = t.desc().columns[column];
  std::vector<std::uint32_t> shape;
  if (!desc.shape) return shape;
  for (auto it = desc.shape->rbegin(); it != desc.shape->rend(); ++it) {
    shape.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(*it, 0, UINT32_MAX)));
  }
  return shape;
}

bool windowed_array_column(const table::Table& t, std::size_t column) {
  if (column >= t.desc().columns.size()) return false;
  const auto& desc = t.desc().columns[column];
  if (!desc.is_array() || !raw_elements(t, column)) return false;
  return types::is_fixed_real(desc.data_type) || desc.data_type == DataType::Complex ||
         desc.data_type == DataType::DComplex;
}

std::optional<ColumnValues> read_window(const table::Table& t, std::size_t column, std::uint64_t first,
                                        std::uint64_t count) {
  TV_ASSERT(windowed_array_column(t, column));
  if (first > t.nrow() || count > t.nrow() - first) return std::nullopt;
  auto raw = read_raw(t, column, first, count);
  if (!raw || !raw->has_value()) return std::nullopt;
  return std::move(**raw);
}

// The whole column: raw into a typed vector when the column allows, else (and when the
// raw road refuses what it finds) every cell read and converted, so the cells' own read
// decides what is an error.
TaqlOutcome<ColumnValues> read_column(const table::Table& t, std::size_t column) {
  const auto& desc = t.desc().columns[column];
  if (auto raw = read_raw(t, column, 0, t.nrow()); raw && raw->has_value()) return std::move(**raw);
  const std::uint64_t rows = t.nrow();
  std::vector<RecordValue> cells = TV_TRY(t.getcol(column, 0, rows));
  std::vector<TqValue> values;
  values.reserve(cells.size());
  for (const RecordValue& c : cells) values.push_back(cell_value(c));
  const std::size_t n = values.size();
  return ColumnValues(std::move(values), n, 0, desc.is_array());
}

}  // namespace tavorine::taql
