// An in-memory result table written out as a table directory: each column's type and
// shape chosen from all of its values, the cells converted to it, the source keywords
// as the table's keywords. SELECT ... INTO describes its result the same way.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <complex>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <optional>

#include "panic.hpp"
#include "table/create.hpp"
#include "taql/taql.hpp"
#include "taql/value.hpp"
#include "values/datafile.hpp"
#include "values/json.hpp"

namespace tavorine::taql {

bool TypedColumn::holds(types::DataType type) {
  return types::is_fixed_real(type) || type == DataType::Complex || type == DataType::DComplex;
}

TypedColumn TypedColumn::unset(types::DataType type, std::size_t rows, std::vector<std::uint32_t> cell_shape) {
  TypedColumn out;
  out.type = type;
  out.rows = rows;
  out.cell_shape = std::move(cell_shape);
  out.held = HeldBytes::make(rows * out.row_bytes());
  return out;
}

std::size_t TypedColumn::width() const {
  return with_held_type(type, [](auto v) { return sizeof v; });
}

std::size_t TypedColumn::cell_elements() const {
  std::size_t n = 1;
  for (const std::uint32_t extent : cell_shape) n *= extent;
  return n;
}

RecordValue TypedColumn::at(std::size_t row) const {
  return with_held_type(type, [&](auto v) -> RecordValue {
    using T = decltype(v);
    const bool flags = type == DataType::Bool;
    if (cell_shape.empty()) {
      std::memcpy(&v, held.bytes().data() + row * sizeof v, sizeof v);
      if constexpr (std::is_same_v<T, std::uint8_t>) {
        if (flags) return v != 0;
      }
      return RecordValue(v);
    }
    const std::size_t n = cell_elements();
    const std::uint8_t* from = held.bytes().data() + row * n * sizeof(T);
    if (flags) {
      std::vector<types::BoolElem> bools(n);
      for (std::size_t e = 0; e < n; ++e) bools[e] = from[e] != 0;
      return RecordValue(types::ArrayValue{cell_shape, std::move(bools)});
    }
    std::vector<T> values(n);
    if (n != 0) std::memcpy(values.data(), from, n * sizeof(T));
    return RecordValue(types::ArrayValue{cell_shape, std::move(values)});
  });
}

void TaqlTable::box_columns() {
  for (std::size_t c = 0; c < typed.size(); ++c) {
    if (!typed[c]) continue;
    std::vector<RecordValue>& cells = columns[c];
    cells.reserve(typed[c]->rows);
    for (std::size_t row = 0; row < typed[c]->rows; ++row) cells.push_back(typed[c]->at(row));
  }
  typed.clear();
}

namespace {

using tabledesc::ColumnDesc;
using tabledesc::TableDesc;
using types::ArrayValue;
using types::DataType;

// Numeric scalar types in widening order; complex after real. Bool comes first: beside
// numbers it is the number 0 or 1, as NumPy promotes it.
int numeric_rank(DataType t) {
  switch (t) {
    case DataType::Bool: return 1;
    case DataType::UChar: return 2;
    case DataType::Short: return 3;
    case DataType::UShort: return 4;
    case DataType::Int: return 5;
    case DataType::UInt: return 6;
    case DataType::Int64: return 7;
    case DataType::Float: return 8;
    case DataType::Double: return 9;
    case DataType::Complex: return 10;
    case DataType::DComplex: return 11;
    default: return 0;
  }
}

// The type two values of one column share: the same type, or for two numbers (Bool
// among them) the wider (integers meeting floats give Double, complex numbers DComplex).
std::optional<DataType> common_type(DataType a, DataType b) {
  if (a == b) return a;
  const int ra = numeric_rank(a), rb = numeric_rank(b);
  if (ra == 0 || rb == 0) return std::nullopt;
  const DataType wide = ra > rb ? a : b, narrow = ra > rb ? b : a;
  if (wide == DataType::Float && numeric_rank(narrow) >= numeric_rank(DataType::Int)) return DataType::Double;
  if (wide == DataType::Complex && numeric_rank(narrow) >= numeric_rank(DataType::Int) &&
      narrow != DataType::Float) {
    return DataType::DComplex;
  }
  return wide;
}

// The element type of a value as a column stores it: Table paths and records as String
// (the path, the record's JSON text).
DataType element_type(const RecordValue& value) {
  if (const auto* array = value.get_if<ArrayValue>()) return types::element_data_type(array->data.kind());
  switch (value.kind()) {
    case types::ValueKind::Table:
    case types::ValueKind::Record: return DataType::String;
    default: return value.data_type();
  }
}

TaqlOutcome<ColumnDesc> column_desc(const std::string& name, const std::vector<RecordValue>& cells) {
  ColumnDesc desc;
  desc.name = name;
  desc.data_manager_type = "StandardStMan";
  desc.data_manager_group = "StandardStMan";
  const bool array = !cells.empty() && cells.front().get_if<ArrayValue>() != nullptr;
  DataType type = DataType::Int64;
  std::optional<std::vector<std::uint32_t>> shape;
  bool same_shape = true, same_ndim = true;
  const auto refused = [&](std::size_t r) {
    // The value by its kind, as a user sees it: "an array of shape [2, 2] of DOUBLE".
    const auto* array = cells[r].get_if<ArrayValue>();
    const std::string what =
        array ? fmt::format("an array of shape [{}] of {}", fmt::join(array->shape, ", "),
                            types::value_type_name(element_type(cells[r])))
              : fmt::format("a {} value", types::value_type_name(element_type(cells[r])));
    return fail(TaqlError::eval(
        fmt::format("result column {}: {} in row {} cannot be stored with the values before it", name, what, r)));
  };
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const RecordValue& cell = cells[r];
    const auto* values = cell.get_if<ArrayValue>();
    const DataType elem = element_type(cell);
    if ((values != nullptr) != array) return refused(r);
    if (r == 0) {
      type = elem;
      if (values) shape = values->shape;
      continue;
    }
    const auto common = common_type(type, elem);
    if (!common) return refused(r);
    type = *common;
    if (values && values->shape != *shape) {
      same_shape = false;
      same_ndim = same_ndim && values->shape.size() == shape->size();
    }
  }
  desc.data_type = type;
  if (!array) {
    RecordValue zero = type == DataType::String ? RecordValue(std::string()) : coerce_to(type, RecordValue(std::int64_t{0}));
    desc.kind = tabledesc::ScalarColumn{std::move(zero)};
    return desc;
  }
  desc.kind = tabledesc::ArrayColumn{};
  if (same_shape) {
    // Descriptions hold shapes first axis fastest; values hold them last axis fastest.
    desc.shape = std::vector<std::int64_t>(shape->rbegin(), shape->rend());
    desc.ndim = static_cast<std::int32_t>(shape->size());
  } else {
    desc.ndim = same_ndim ? static_cast<std::int32_t>(shape->size()) : -1;
  }
  return desc;
}

// A cell in the column's type, arrays element by element as scalars are: the column's
// type is the common type of its values, so an Int64 array beside Double ones becomes
// Double as NumPy promotes it (2**53 + 1 rounds to 2**53).
RecordValue cell_for(const ColumnDesc& column, RecordValue cell) {
  if (auto* array = cell.get_if<ArrayValue>()) {
    if (!column.is_array()) return cell;
    // The common type only widens, so the conversion is always allowed; should it not
    // be, the cell stays as it is and the creation's lossless check names the misfit.
    const auto kind = types::element_kind_of(column.data_type);
    if (!kind || array->data.kind() == *kind) return cell;
    if (auto converted = convert_elements(array->data, column.data_type)) array->data = std::move(*converted);
    return cell;
  }
  if (column.is_array()) return cell;
  if (const auto* path = cell.get_if<types::TablePath>()) return RecordValue(path->path);
  if (const auto* record = cell.get_if<TableRecord>()) return RecordValue(json::to_json(*record));
  return coerce_to(column.data_type, std::move(cell));
}

// The cells of a numeric scalar column as the bytes a data file stores them in (its
// type, little-endian), packed in one pass; none for the other columns.
template <class T>
std::vector<std::uint8_t> pack_block(const ColumnDesc& column, std::vector<RecordValue>& cells) {
  std::vector<std::uint8_t> bytes(cells.size() * sizeof(T));
  std::uint8_t* to = bytes.data();
  for (RecordValue& cell : cells) {
    const T* value = cell.get_if<T>();
    if (value == nullptr) {  // a narrower number of a mixed column
      cell = coerce_to(column.data_type, std::move(cell));
      value = cell.get_if<T>();
      if (value == nullptr) return {};
    }
    std::memcpy(to, value, sizeof(T));
    to += sizeof(T);
  }
  return bytes;
}

std::vector<std::uint8_t> scalar_block(const ColumnDesc& column, std::vector<RecordValue>& cells) {
  if constexpr (std::endian::native != std::endian::little) return {};
  if (column.is_array() || cells.empty()) return {};
  switch (column.data_type) {
    case DataType::UChar: return pack_block<std::uint8_t>(column, cells);
    case DataType::Short: return pack_block<std::int16_t>(column, cells);
    case DataType::UShort: return pack_block<std::uint16_t>(column, cells);
    case DataType::Int: return pack_block<std::int32_t>(column, cells);
    case DataType::UInt: return pack_block<std::uint32_t>(column, cells);
    case DataType::Int64: return pack_block<std::int64_t>(column, cells);
    case DataType::Float: return pack_block<float>(column, cells);
    case DataType::Double: return pack_block<double>(column, cells);
    case DataType::Complex: return pack_block<std::complex<float>>(column, cells);
    case DataType::DComplex: return pack_block<std::complex<double>>(column, cells);
    default: return {};  // Bool (stored as bits) and String
  }
}

// The result's columns for the table writers: typed columns and numeric scalar columns
// as whole blocks of stored bytes, the others as cells in their columns' types.
class ResultCells final : public table::CellSource {
 public:
  ResultCells(std::vector<std::vector<std::uint8_t>> blocks, std::vector<std::vector<RecordValue>> cells,
              std::vector<std::optional<TypedColumn>> typed)
      : blocks_(std::move(blocks)), cells_(std::move(cells)), typed_(std::move(typed)) {}
  table::CreateResult<std::span<const RecordValue>> cells(std::size_t column, std::uint64_t start,
                                                          std::uint64_t count) override {
    if (const TypedColumn* values = typed(column)) {
      boxed_.clear();
      for (std::uint64_t row = start; row < start + count; ++row) boxed_.push_back(values->at(row));
      return std::span<const RecordValue>(boxed_);
    }
    return std::span<const RecordValue>(cells_[column]).subspan(start, count);
  }
  std::optional<CellBytes> cell_bytes(std::size_t column, std::uint64_t start, std::uint64_t count) override {
    std::span<const std::uint8_t> block;
    std::size_t rows = 0;
    if (const TypedColumn* values = typed(column)) {
      if constexpr (std::endian::native != std::endian::little) return std::nullopt;
      block = values->bytes();
      rows = values->rows;
    } else {
      block = blocks_[column];
      rows = cells_[column].size();
    }
    if (block.empty() || rows == 0) return std::nullopt;
    const std::size_t width = block.size() / rows;
    return CellBytes{block.subspan(start * width, count * width), true};
  }

 private:
  const TypedColumn* typed(std::size_t column) const {
    return column < typed_.size() && typed_[column] ? &*typed_[column] : nullptr;
  }

  std::vector<std::vector<std::uint8_t>> blocks_;
  std::vector<std::vector<RecordValue>> cells_;
  std::vector<std::optional<TypedColumn>> typed_;
  // The last range of a typed column asked for as cells.
  std::vector<RecordValue> boxed_;
};

// The description of a typed column: a scalar of its type, default zero, or an array
// column of its type whose cells have the one shape.
ColumnDesc typed_column_desc(const std::string& name, const TypedColumn& values) {
  ColumnDesc desc;
  desc.name = name;
  desc.data_manager_type = "StandardStMan";
  desc.data_manager_group = "StandardStMan";
  desc.data_type = values.type;
  if (values.cell_shape.empty()) {
    desc.kind = tabledesc::ScalarColumn{coerce_to(values.type, RecordValue(std::int64_t{0}))};
    return desc;
  }
  desc.kind = tabledesc::ArrayColumn{};
  // Descriptions hold shapes first axis fastest; values hold them last axis fastest.
  desc.shape = std::vector<std::int64_t>(values.cell_shape.rbegin(), values.cell_shape.rend());
  desc.ndim = static_cast<std::int32_t>(values.cell_shape.size());
  return desc;
}

}  // namespace

namespace {

// Asks for huge pages for the whole 2 MiB stretches of [at, at + size): a large block is
// written once, front to back, and takes far fewer faults so. Memory of any other kind is
// left as it is.
void advise_huge_pages(void* at, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto from = reinterpret_cast<std::uintptr_t>(at);
  if (size < 2 * kHuge || from > std::numeric_limits<std::uintptr_t>::max() - size) return;
  const std::uintptr_t begin = (from + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (from + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A typed column's values as one block of cells (Bool values as flags).
pending::CellBlock typed_block(const TypedColumn& values) {
  pending::CellBlock block;
  block.rows = values.rows;
  block.scalar = values.cell_shape.empty();
  block.cell_shape = values.cell_shape;
  const std::size_t n = values.rows * values.cell_elements();
  const std::span<const std::uint8_t> bytes = values.bytes();
  if (values.type == DataType::Bool) {
    std::vector<types::BoolElem> flags(n);
    for (std::size_t e = 0; e < n; ++e) flags[e] = bytes[e] != 0;
    block.data = types::ArrayData(std::move(flags));
    return block;
  }
  with_held_type(values.type, [&](auto v) {
    using T = decltype(v);
    // Reserved, then filled from the range, so the elements are written once (no
    // zero-fill first) into memory that faults in huge pages.
    const T* first = reinterpret_cast<const T*>(bytes.data());
    std::vector<T> elements;
    elements.reserve(n);
    advise_huge_pages(elements.data(), n * sizeof(T));
    elements.insert(elements.end(), first, first + n);
    block.data = types::ArrayData(std::move(elements));
  });
  return block;
}

// Scalar texts as one block; nothing when a cell holds no text or they are too large for
// one block.
std::optional<pending::CellBlock> text_block(const ColumnDesc& column, const std::vector<RecordValue>& cells) {
  if (column.is_array() || column.data_type != DataType::String || cells.empty()) return std::nullopt;
  pending::TextCells texts;
  for (const RecordValue& cell : cells) {
    const auto* text = cell.get_if<std::string>();
    if (text == nullptr || !texts.add(*text)) return std::nullopt;
  }
  return pending::CellBlock::of_texts(std::move(texts));
}

}  // namespace

TaqlOutcome<ResultColumns> describe_result(TaqlTable result) {
  ResultColumns out;
  out.desc.keywords = std::move(result.source_keywords);
  out.nrow = result.colnames.empty() ? 0 : result.column_rows(0);
  result.typed.resize(result.colnames.size());
  for (std::size_t c = 0; c < result.colnames.size(); ++c) {
    const std::optional<TypedColumn>& typed = result.typed[c];
    // An empty typed column is described from its (no) values, as any empty column.
    if (typed && typed->rows > 0) {
      out.desc.columns.push_back(typed_column_desc(result.colnames[c], *typed));
      out.columns.emplace_back(typed_block(*typed));
      result.typed[c].reset();  // its copy is in the block: the held memory goes now
      continue;
    }
    std::vector<RecordValue>& cells = result.columns[c];
    ColumnDesc column = TV_TRY(column_desc(result.colnames[c], cells));
    for (auto& cell : cells) cell = cell_for(column, std::move(cell));
    if (auto texts = text_block(column, cells)) {
      out.columns.emplace_back(std::move(*texts));
    } else {
      out.columns.emplace_back(std::move(cells));
    }
    out.desc.columns.push_back(std::move(column));
  }
  return out;
}

namespace {

// A result's description and its cells as the table writers take them.
struct PreparedResult {
  TableDesc desc;
  std::uint64_t nrow = 0;
  std::optional<ResultCells> source;
};

TaqlOutcome<PreparedResult> prepare_result(TaqlTable result) {
  PreparedResult out;
  TableDesc& desc = out.desc;
  desc.name = "taql_result";
  desc.keywords = std::move(result.source_keywords);
  const std::uint64_t nrow = out.nrow = result.nrow();
  std::vector<std::vector<std::uint8_t>> blocks;
  result.typed.resize(result.colnames.size());
  for (std::size_t c = 0; c < result.colnames.size(); ++c) {
    std::vector<RecordValue>& cells = result.columns[c];
    const std::optional<TypedColumn>& typed = result.typed[c];
    ColumnDesc column = typed ? typed_column_desc(result.colnames[c], *typed)
                              : TV_TRY(column_desc(result.colnames[c], cells));
    if (result.column_rows(c) != nrow) {
      const auto refused = table::TableCreateError::row_count_mismatch(column.name, result.column_rows(c), nrow);
      return fail(TaqlError::eval(fmt::format("cannot write the result table: {}", refused.message())));
    }
    if (typed) {  // goes to the files as it is
      blocks.emplace_back();
      desc.columns.push_back(std::move(column));
      continue;
    }
    // Numeric scalars go to the files as one block; the other cells are put into their
    // column's type here.
    blocks.push_back(scalar_block(column, cells));
    if (blocks.back().empty()) {
      for (std::uint64_t row = 0; row < nrow; ++row) {
        auto cell = table::conform_cell(column, cell_for(column, std::move(cells[row])));
        if (!cell) {
          return fail(TaqlError::eval(fmt::format("cannot write the result table: {}.{}: row {}: {}", desc.name,
                                                  column.name, row, cell.error().message())));
        }
        cells[row] = std::move(*cell);
      }
    }
    desc.columns.push_back(std::move(column));
  }
  out.source.emplace(std::move(blocks), std::move(result.columns), std::move(result.typed));
  return out;
}

TaqlError write_error(const table::TableCreateError& error) {
  return TaqlError::eval(fmt::format("cannot write the result table: {}", error.message()));
}

}  // namespace

Status<TaqlError> write_result_table(const std::string& dir, TaqlTable result) {
  PreparedResult prepared = TV_TRY(prepare_result(std::move(result)));
  auto created = table::create_table_from(dir, prepared.desc, prepared.nrow, *prepared.source);
  if (!created) return fail(write_error(created.error()));
  return {};
}

TaqlOutcome<table::TableFiles> build_result_files(TaqlTable result) {
  PreparedResult prepared = TV_TRY(prepare_result(std::move(result)));
  auto files = table::build_table_files(prepared.desc, prepared.nrow, *prepared.source);
  if (!files) return fail(write_error(files.error()));
  return std::move(*files);
}

}  // namespace tavorine::taql
