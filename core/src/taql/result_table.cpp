// An in-memory result table written out as a table directory: each column's type and
// shape chosen from all of its values, the cells converted to it, the source keywords
// as the table's keywords. SELECT ... INTO describes its result the same way.
#include <fmt/format.h>

#include "json.hpp"
#include "table/create.hpp"
#include "taql/taql.hpp"
#include "taql/value.hpp"

namespace tavorine::taql {

namespace {

using tabledesc::ColumnDesc;
using types::ArrayValue;
using types::DataType;

// Numeric scalar types in widening order; complex after real.
int numeric_rank(DataType t) {
  switch (t) {
    case DataType::UChar: return 1;
    case DataType::Short: return 2;
    case DataType::UShort: return 3;
    case DataType::Int: return 4;
    case DataType::UInt: return 5;
    case DataType::Int64: return 6;
    case DataType::Float: return 7;
    case DataType::Double: return 8;
    case DataType::Complex: return 9;
    case DataType::DComplex: return 10;
    default: return 0;
  }
}

// The type two values of one column share: the same type, or for two numbers the wider
// (integers meeting floats give Double, complex numbers DComplex).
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
    return fail(TaqlError::eval(fmt::format("result column {}: {} in row {} cannot be stored with the values before it",
                                            name, types::debug_text(cells[r]), r)));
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

// A cell in the column's type: scalars converted; arrays kept for the creation, which
// widens their elements where that loses nothing and refuses them otherwise.
RecordValue cell_for(const ColumnDesc& column, RecordValue cell) {
  if (column.is_array()) return cell;
  if (const auto* path = cell.get_if<types::TablePath>()) return RecordValue(path->path);
  if (const auto* record = cell.get_if<TableRecord>()) return RecordValue(json::to_json(*record));
  return coerce_to(column.data_type, std::move(cell));
}

}  // namespace

TaqlOutcome<ResultColumns> describe_result(TaqlTable result) {
  ResultColumns out;
  out.desc.keywords = std::move(result.source_keywords);
  for (std::size_t c = 0; c < result.colnames.size(); ++c) {
    std::vector<RecordValue>& cells = result.columns[c];
    ColumnDesc column = TV_TRY(column_desc(result.colnames[c], cells));
    for (auto& cell : cells) cell = cell_for(column, std::move(cell));
    out.desc.columns.push_back(std::move(column));
    out.cells.push_back(std::move(cells));
  }
  return out;
}

Status<TaqlError> write_result_table(const std::string& dir, TaqlTable result) {
  ResultColumns described = TV_TRY(describe_result(std::move(result)));
  described.desc.name = "taql_result";
  auto created = table::create_table(dir, described.desc, std::move(described.cells));
  if (!created) return fail(TaqlError::eval(fmt::format("cannot write the result table: {}", created.error().message())));
  return {};
}

}  // namespace tavorine::taql
