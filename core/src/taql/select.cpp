// SELECT execution: FROM resolution, one evaluation context per statement, row selection
// (or grouping), projection into result columns, and UNIQUE.
#include <algorithm>

#include <fmt/format.h>

#include <unordered_set>

#include "json.hpp"
#include "taql/eval.hpp"
#include "taql/eval_internal.hpp"
#include "taql/taql.hpp"

namespace tavorine::taql {

TaqlOutcome<const table::Table*> resolve_table(const TableRef& ref, TableList tables,
                                               std::optional<table::Table>& slot, PathLock lock) {
  if (const auto index = ref.as_index()) return resolve_table_index(*index, tables);
  const std::string& path = *ref.as_path();
  auto opened = lock == PathLock::Read ? table::Table::open_with_lock(path, true, lockfile::LockOptions{})
                                       : table::Table::open(path, true);
  if (!opened) return fail(TaqlError::eval(fmt::format("cannot open table {}: {}", path, opened.error().message())));
  slot.emplace(std::move(*opened));
  return &*slot;
}

RecordValue resolve_tables_in_record(const RecordValue& value, std::string_view table_dir) {
  if (const auto* sub = value.get_if<types::TablePath>())
    return types::TablePath{json::resolve_subtable(sub->path, table_dir)};
  if (const auto* record = value.get_if<TableRecord>()) {
    TableRecord copy;
    copy.desc = record->desc;
    copy.record_type = record->record_type;
    copy.values.reserve(record->values.size());
    for (const auto& v : record->values) copy.values.push_back(resolve_tables_in_record(v, table_dir));
    return copy;
  }
  return value;
}

namespace {

// The cells of a numeric scalar column at the rows, from the statement's typed copy of
// the column, each in the column's own type (the copy widened the stored values without
// loss, so narrowing them back gives the stored ones); nothing when the copy is not typed
// or a row lies outside it. Float columns are left to the gather: a signalling NaN comes
// back from its widened copy quieted.
std::optional<std::vector<RecordValue>> typed_cells(const ColumnValues& col, types::DataType type,
                                                    std::span<const std::int64_t> rows) {
  if (col.is_array() || col.cell_elements() != 1) return std::nullopt;
  for (const std::int64_t row : rows) {
    if (row < 0 || static_cast<std::uint64_t>(row) >= col.rows()) return std::nullopt;
  }
  std::vector<RecordValue> out;
  out.reserve(rows.size());
  const auto emit = [&](const auto& values, auto as) {
    using T = decltype(as);
    for (const std::int64_t row : rows) out.emplace_back(static_cast<T>(values[static_cast<std::size_t>(row)]));
  };
  const ColumnValues::Storage& data = col.storage();
  const auto* ints = std::get_if<ColumnVector<std::int64_t>>(&data);
  const auto* floats = std::get_if<ColumnVector<double>>(&data);
  using types::DataType;
  switch (type) {
    case DataType::UChar: if (ints) emit(*ints, std::uint8_t{}); break;
    case DataType::Short: if (ints) emit(*ints, std::int16_t{}); break;
    case DataType::UShort: if (ints) emit(*ints, std::uint16_t{}); break;
    case DataType::Int: if (ints) emit(*ints, std::int32_t{}); break;
    case DataType::UInt: if (ints) emit(*ints, std::uint32_t{}); break;
    case DataType::Int64: if (ints) emit(*ints, std::int64_t{}); break;
    case DataType::Double: if (floats) emit(*floats, double{}); break;
    default: break;
  }
  if (out.size() != rows.size()) return std::nullopt;
  return out;
}

}  // namespace

// A numeric scalar column the statement holds in typed form already, or of which it
// takes at least a quarter of the rows (read whole then: one pass over the stored bytes
// beats a lookup per cell), is taken from that copy. Otherwise the cells are gathered;
// a failed gather is read again cell by cell for the message that names the failing row.
TaqlOutcome<std::vector<RecordValue>> stored_cells(EvalCtx& ctx, const std::string& name,
                                                   std::span<const std::int64_t> rows) {
  const auto names = ctx.table().colnames();
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return fail(TaqlError::no_attribute("table", name));
  const auto& desc = ctx.table().desc().columns[static_cast<std::size_t>(it - names.begin())];
  if (!desc.is_array() && !desc.is_record() &&
      (ctx.cached(name) || rows.size() >= std::max<std::uint64_t>(ctx.table().nrow() / 4, 1))) {
    if (auto col = ctx.column(name)) {
      if (auto cells = typed_cells(**col, desc.data_type, rows)) return std::move(*cells);
    }
  }
  std::vector<std::uint64_t> unsigned_rows(rows.begin(), rows.end());
  auto cells = ctx.table().gather_cells(static_cast<std::size_t>(it - names.begin()), unsigned_rows);
  if (cells) return std::move(*cells);
  std::vector<RecordValue> out;
  out.reserve(rows.size());
  for (const std::int64_t row : rows) out.push_back(TV_TRY(ctx.cell(name, row)));
  return out;  // the gather's failure did not repeat
}

namespace {

// Drops every result row equal, by the JSON texts of all its values, to an earlier one.
void keep_unique_rows(TaqlTable& result) {
  const std::size_t nrow = result.nrow();
  std::unordered_set<std::string> seen;
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < nrow; ++r) {
    // One text per row: each value's JSON text, length-prefixed, so that no two rows of
    // different values give the same text.
    std::string key;
    for (const auto& column : result.columns) {
      const std::string text = json::to_json(column[r]);
      key += fmt::format("{}:", text.size());
      key += text;
    }
    if (seen.insert(std::move(key)).second) kept.push_back(r);
  }
  if (kept.size() == nrow) return;
  for (auto& column : result.columns) {
    std::vector<RecordValue> rebuilt;
    rebuilt.reserve(kept.size());
    for (const std::size_t r : kept) rebuilt.push_back(std::move(column[r]));
    column = std::move(rebuilt);
  }
}

}  // namespace

TaqlOutcome<TaqlTable> run_select(const Select& select, TableList tables) {
  std::optional<table::Table> opened;
  const table::Table* source = TV_TRY(resolve_table(select.table, tables, opened));

  TaqlTable result;
  const std::string dir = source->name();
  const TableRecord& keywords = source->desc().keywords;
  result.source_keywords.desc = keywords.desc;
  result.source_keywords.record_type = keywords.record_type;
  for (const auto& value : keywords.values)
    result.source_keywords.values.push_back(resolve_tables_in_record(value, dir));

  EvalCtx ctx = row_ctx(*source, tables);
  ctx.run_subquery = [](const Select& sub, TableList list) { return run_select(sub, list); };

  std::vector<ColumnEntry> projection;
  if (select.columns) {
    projection = *select.columns;
  } else {
    for (auto& name : source->colnames()) projection.push_back({Expr::name(std::move(name)), std::nullopt});
  }
  int unnamed = 0;
  for (const auto& entry : projection) {
    const auto* plain = entry.expr.get_if<Expr::Name>();
    result.colnames.push_back(entry.name ? *entry.name : plain ? plain->name : fmt::format("col{}", unnamed++));
  }
  if (!select.groupby.empty() || uses_aggregate(select)) {
    result.columns = TV_TRY(grouped_columns(ctx, select, projection));
    if (select.unique) keep_unique_rows(result);
    return result;
  }

  for (const auto& entry : projection) TV_CHECK(check_expression(ctx, entry.expr, false, "SELECT"));
  const std::vector<std::int64_t> rows = TV_TRY(select_rows(ctx, select));
  // Rows in table order are evaluated in blocks; the first failing row stops the
  // statement either way.
  const bool ascending = std::is_sorted(rows.begin(), rows.end());
  for (const auto& entry : projection) {
    if (const std::string* column = stored_column(entry.expr)) {
      result.columns.push_back(TV_TRY(stored_cells(ctx, *column, rows)));
      continue;
    }
    std::vector<RecordValue> cells;
    cells.reserve(rows.size());
    if (ascending) {
      RowValues values = ctx.eval_at(entry.expr, rows);
      if (values.error) return fail(std::move(values.error->second));
      for (std::size_t i = 0; i < rows.size(); ++i) cells.push_back(values.at(i).to_record());
    } else {
      for (const std::int64_t row : rows) cells.push_back(TV_TRY(ctx.eval_row(entry.expr, row)).to_record());
    }
    result.columns.push_back(std::move(cells));
  }
  if (select.unique) keep_unique_rows(result);
  return result;
}

}  // namespace tavorine::taql
