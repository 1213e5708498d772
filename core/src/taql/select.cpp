// SELECT execution: FROM resolution, one evaluation context per statement, row selection
// (or grouping), projection into result columns, and UNIQUE.
#include <algorithm>
#include <cstring>
#include <functional>
#include <type_traits>

#include <fmt/format.h>

#include <unordered_set>

#include "taql/eval.hpp"
#include "taql/eval_internal.hpp"
#include "taql/taql.hpp"
#include "values/extremes.hpp"
#include "values/json.hpp"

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

// Calls f with the values of a scalar column's typed copy and a value of the column's
// own type (the copy widened the stored values without loss, so narrowing them back
// gives the stored ones); false when the copy is not of a form the type narrows from.
// Float columns are left to the gather: a signalling NaN comes back from its widened copy
// quieted.
template <class F>
bool with_stored_values(const ColumnValues& col, types::DataType type, F&& f) {
  const ColumnValues::Storage& data = col.storage();
  const auto* flags = std::get_if<ColumnVector<std::uint8_t>>(&data);
  const auto* ints = std::get_if<ColumnVector<std::int64_t>>(&data);
  const auto* floats = std::get_if<ColumnVector<double>>(&data);
  using types::DataType;
  switch (type) {
    case DataType::Bool: if (flags) return f(*flags, bool{}), true; break;
    case DataType::UChar: if (ints) return f(*ints, std::uint8_t{}), true; break;
    case DataType::Short: if (ints) return f(*ints, std::int16_t{}), true; break;
    case DataType::UShort: if (ints) return f(*ints, std::uint16_t{}), true; break;
    case DataType::Int: if (ints) return f(*ints, std::int32_t{}), true; break;
    case DataType::UInt: if (ints) return f(*ints, std::uint32_t{}), true; break;
    case DataType::Int64: if (ints) return f(*ints, std::int64_t{}), true; break;
    case DataType::Double: if (floats) return f(*floats, double{}), true; break;
    default: break;
  }
  return false;
}

// The rows a projection takes: every row of a stretch of the table (a SELECT without
// WHERE and ORDERBY takes rows so), or a list of rows. A stretch is listed only when a
// column cannot be taken without the list.
class ProjectedRows {
 public:
  static ProjectedRows stretch(std::int64_t first, std::size_t count) {
    ProjectedRows out;
    out.first_ = first;
    out.count_ = count;
    out.stretch_ = true;
    return out;
  }
  static ProjectedRows listed(std::vector<std::int64_t> rows) {
    ProjectedRows out;
    out.count_ = rows.size();
    out.list_ = std::move(rows);
    return out;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The first row and the count, for a stretch only.
  std::optional<std::pair<std::int64_t, std::size_t>> as_stretch() const {
    if (!stretch_) return std::nullopt;
    return std::pair{first_, count_};
  }
  std::span<const std::int64_t> list() {
    if (stretch_ && list_.size() != count_) {
      list_.resize(count_);
      for (std::size_t i = 0; i < count_; ++i) list_[i] = first_ + static_cast<std::int64_t>(i);
    }
    return list_;
  }

 private:
  std::int64_t first_ = 0;
  std::size_t count_ = 0;
  bool stretch_ = false;
  std::vector<std::int64_t> list_;
};

// Whether the rows all lie within the typed copy of a scalar column.
bool within_copy(const ColumnValues& col, std::span<const std::int64_t> rows) {
  if (col.is_array() || col.cell_elements() != 1) return false;
  return std::all_of(rows.begin(), rows.end(),
                     [&](std::int64_t row) { return row >= 0 && static_cast<std::uint64_t>(row) < col.rows(); });
}

// The cells of a scalar column at the rows from the statement's typed copy of the column,
// each in the column's own type; nothing when the copy is not typed or a row lies
// outside it.
std::optional<std::vector<RecordValue>> typed_cells(const ColumnValues& col, types::DataType type,
                                                    std::span<const std::int64_t> rows) {
  if (!within_copy(col, rows)) return std::nullopt;
  std::vector<RecordValue> out;
  out.reserve(rows.size());
  const bool taken = with_stored_values(col, type, [&](const auto& values, auto as) {
    using T = decltype(as);
    for (const std::int64_t row : rows) out.emplace_back(static_cast<T>(values[static_cast<std::size_t>(row)]));
  });
  if (!taken) return std::nullopt;
  return out;
}

// The same values as one typed column.
std::optional<TypedColumn> typed_column(const ColumnValues& col, types::DataType type, ProjectedRows& rows) {
  if (rows.empty() || col.is_array() || col.cell_elements() != 1) return std::nullopt;
  // A stretch of rows, as a statement without WHERE or ORDERBY takes them, is copied
  // whole; a list row by row.
  std::optional<std::pair<std::int64_t, std::size_t>> run = rows.as_stretch();
  if (run && static_cast<std::uint64_t>(run->first) + run->second > col.rows()) return std::nullopt;
  std::span<const std::int64_t> listed;
  if (!run) {
    listed = rows.list();
    if (!within_copy(col, listed)) return std::nullopt;
  }
  std::optional<TypedColumn> out;
  const bool taken = with_stored_values(col, type, [&](const auto& values, auto as) {
    using T = decltype(as);
    // Bool values are held as bytes 0 or 1.
    using Held = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
    out = TypedColumn::unset(type, rows.size());
    const std::int64_t first = run ? run->first : 0;
    out->fill<Held>([&](Held* to, std::size_t at, std::size_t count) {
      if (run) {
        const auto* from = values.data() + first + static_cast<std::int64_t>(at);
        if constexpr (std::is_same_v<T, typename std::decay_t<decltype(values)>::value_type>) {
          std::memcpy(to, from, count * sizeof(T));
        } else {
          for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<Held>(static_cast<T>(from[i]));
        }
        return;
      }
      for (std::size_t i = 0; i < count; ++i) {
        to[i] = static_cast<Held>(static_cast<T>(values[static_cast<std::size_t>(listed[at + i])]));
      }
    });
  });
  if (!taken) return std::nullopt;
  return out;
}

// The statement's typed copy of a stored scalar column, when it holds one already or the
// rows take at least a quarter of the column (read whole then: one pass over the stored
// bytes beats a lookup per cell).
std::optional<std::pair<const ColumnValues*, types::DataType>> stored_copy(EvalCtx& ctx, const std::string& name,
                                                                           std::size_t rows) {
  const auto names = ctx.table().colnames();
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  const auto& desc = ctx.table().desc().columns[static_cast<std::size_t>(it - names.begin())];
  if (desc.is_array() || desc.is_record()) return std::nullopt;
  if (!ctx.cached(name) && rows < std::max<std::uint64_t>(ctx.table().nrow() / 4, 1)) return std::nullopt;
  auto col = ctx.column(name);
  if (!col) return std::nullopt;
  return std::pair{*col, desc.data_type};
}

// A stored array column of one fixed shape over a stretch of rows, its cells read raw in
// the column's own type into the result's column (a chunk of rows at a time, for a column
// held in a memory file); nothing when the raw road does not serve the column or refuses
// what it finds.
std::optional<TypedColumn> stored_cells_stretch(const table::Table& t, std::size_t position, std::int64_t first,
                                                std::size_t count) {
  if (!windowed_array_column(t, position)) return std::nullopt;
  auto out = TypedColumn::unset(t.desc().columns[position].data_type, count, stored_cell_shape(t, position));
  const std::size_t row_bytes = out.row_bytes();
  if (out.cell_shape.empty() || row_bytes == 0) return std::nullopt;
  const auto from = static_cast<std::uint64_t>(first);
  if (std::uint8_t* own = out.held.direct()) {
    if (!read_stored_cells(t, position, from, count, own)) return std::nullopt;
  } else {
    // A chunk small enough to stay in the core's cache between its read and its write,
    // and of enough rows that the read lets go of the stored pages it touched.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    const std::size_t chunk_rows = std::max<std::size_t>(1, kChunk / row_bytes);
    ColumnVector<std::uint64_t> buffer((std::min(count, chunk_rows) * row_bytes + 7) / 8);
    for (std::size_t at = 0; at < count; at += chunk_rows) {
      const std::size_t rows = std::min(chunk_rows, count - at);
      if (!read_stored_cells(t, position, from + at, rows, buffer.data())) return std::nullopt;
      out.held.write(at * row_bytes, buffer.data(), rows * row_bytes);
    }
  }
  out.held.seal();
  return out;
}

// A stored scalar column over a stretch of rows, read raw straight into the result's
// column (in chunks, for a column held in a memory file) rather than whole into the
// statement's copy and copied from there; nothing when the statement holds the column
// already, the column is not of a type the result holds typed, or the raw road refuses it.
std::optional<TypedColumn> stored_stretch(EvalCtx& ctx, const std::string& name, const ProjectedRows& rows) {
  const auto run = rows.as_stretch();
  if (!run || run->second == 0 || ctx.cached(name)) return std::nullopt;
  const auto names = ctx.table().colnames();
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  const auto position = static_cast<std::size_t>(it - names.begin());
  const auto& desc = ctx.table().desc().columns[position];
  using types::DataType;
  if (desc.is_record() || !TypedColumn::holds(desc.data_type)) return std::nullopt;
  if (desc.is_array()) return stored_cells_stretch(ctx.table(), position, run->first, run->second);
  if (desc.data_type == DataType::Float || desc.data_type == DataType::Complex || desc.data_type == DataType::DComplex) {
    return std::nullopt;
  }
  auto out = TypedColumn::unset(desc.data_type, run->second);
  bool read = true;
  with_held_type(desc.data_type, [&](auto held) {
    using Held = decltype(held);
    out.fill<Held>([&](Held* to, std::size_t at, std::size_t count) {
      read = read && read_stored_scalars(ctx.table(), position, static_cast<std::uint64_t>(run->first) + at, count, to);
    });
  });
  if (!read) return std::nullopt;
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
  if (const auto copy = stored_copy(ctx, name, rows.size())) {
    if (auto cells = typed_cells(*copy->first, copy->second, rows)) return std::move(*cells);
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

// Rows out of table order put in it: the positions of the rows in table order, and the
// rows so ordered.
std::pair<std::vector<std::size_t>, std::vector<std::int64_t>> in_table_order_of(std::span<const std::int64_t> rows) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
  std::vector<std::int64_t> sorted(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = rows[order[i]];
  return {std::move(order), std::move(sorted)};
}

// The values of an expression at the rows, evaluated in blocks. Rows out of table order
// (ORDERBY) are evaluated in table order and put back in theirs; when some row fails
// there, the rows are evaluated one by one in their order, so that the failure reported
// is that of the first failing row in the result's order, as it would be row by row.
TaqlOutcome<RowValues> projected_values(EvalCtx& ctx, const Expr& expr, std::span<const std::int64_t> rows) {
  if (std::is_sorted(rows.begin(), rows.end())) {
    RowValues values = ctx.eval_at(expr, rows);
    if (values.error) return fail(TaqlError::at_row(std::move(values.error->second), rows[values.error->first]));
    return values;
  }
  const auto [order, sorted] = in_table_order_of(rows);
  RowValues in_table_order = ctx.eval_at(expr, sorted);
  if (in_table_order.error) {
    for (const std::int64_t row : rows) {
      auto value = ctx.eval_row(expr, row);
      if (!value) return fail(TaqlError::at_row(std::move(value).error(), row));
    }
    return fail(TaqlError::at_row(std::move(in_table_order.error->second), sorted[in_table_order.error->first]));
  }
  RowValues out;
  out.form = in_table_order.form;
  if (out.form == RowValues::Form::Boxed) {
    out.boxed.resize(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) out.boxed[order[i]] = std::move(in_table_order.boxed[i]);
  } else {
    out.words.resize(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) out.words[order[i]] = in_table_order.words[i];
  }
  return out;
}

// Row i of the result is row where[i] of the values.
TypedColumn gathered(const TypedColumn& values, std::span<const std::size_t> where) {
  TypedColumn out = TypedColumn::unset(values.type, where.size());
  const auto reorder = [&]<class W>(std::type_identity<W>) {
    // Values moved as words of their width: the held bytes are aligned for their type.
    const auto* from = reinterpret_cast<const W*>(values.bytes().data());
    out.fill<W>([&](W* to, std::size_t at, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) to[i] = from[where[at + i]];
    });
  };
  switch (values.width()) {
    case 1: reorder(std::type_identity<std::uint8_t>{}); break;
    case 2: reorder(std::type_identity<std::uint16_t>{}); break;
    case 4: reorder(std::type_identity<std::uint32_t>{}); break;
    default: reorder(std::type_identity<std::uint64_t>{}); break;
  }
  return out;
}

// The values of an expression at the rows as one typed column, evaluated in blocks;
// nothing when they are not all of one typed kind. Rows out of table order (ORDERBY) are
// evaluated in table order and put back in theirs; when some row fails there, the values
// are left to `projected_values`, which reports the failure of the first failing row in
// the result's order.
std::optional<TaqlOutcome<TypedColumn>> projected_column(EvalCtx& ctx, const Expr& expr, ProjectedRows& rows) {
  if (const auto run = rows.as_stretch()) return ctx.eval_column(expr, run->first, static_cast<std::int64_t>(run->second));
  const std::span<const std::int64_t> listed = rows.list();
  if (std::is_sorted(listed.begin(), listed.end())) return ctx.eval_column(expr, listed);
  const auto [order, sorted] = in_table_order_of(listed);
  auto in_table_order = ctx.eval_column(expr, sorted);
  if (!in_table_order || !*in_table_order) return std::nullopt;
  const TypedColumn& values = **in_table_order;
  if (!values.cell_shape.empty()) return std::nullopt;  // array cells: put in order as values
  // Row i of the result is row where[i] of the values in table order.
  std::vector<std::size_t> where(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) where[order[i]] = i;
  return TaqlOutcome<TypedColumn>(gathered(values, where));
}

// The rows a SELECT projects: without WHERE and ORDERBY a stretch, cut by OFFSET and LIMIT
// as `select_rows` cuts its list of every row; otherwise that list.
TaqlOutcome<ProjectedRows> projected_rows(EvalCtx& ctx, const Select& select) {
  if (select.where_ || !select.orderby.empty()) return ProjectedRows::listed(TV_TRY(select_rows(ctx, select)));
  const auto nrow = static_cast<std::int64_t>(std::min<std::uint64_t>(ctx.table().nrow(), INT64_MAX));
  const std::int64_t first = select.offset ? std::clamp<std::int64_t>(*select.offset, 0, nrow) : 0;
  std::int64_t count = nrow - first;
  if (select.limit) count = std::min(count, std::max<std::int64_t>(*select.limit, 0));
  return ProjectedRows::stretch(first, static_cast<std::size_t>(count));
}

// The word by which a typed value is a key: equal words exactly for values that are the
// same key (integers and flags as themselves, floating values as `float_key_word` has
// them).
template <class T>
std::uint64_t key_word(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return float_key_word(static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  } else {
    panic("a complex value has no key word");  // keep_unique_rows compares them as values
  }
}

// The first row of each distinct key among rows 0 .. nrow - 1, in row order, where
// hash(r) is a hash of row r's key and same(a, b) finds two rows' keys equal. The slots
// of an open table, kept at most half full, hold the hash and the first row of each
// distinct key seen, so memory follows the distinct keys.
template <class Hash, class Same>
std::vector<std::size_t> first_distinct_rows(std::size_t nrow, const Hash& hash, const Same& same) {
  struct Slot {
    std::uint64_t hash;
    std::size_t row;
  };
  constexpr std::size_t kEmpty = SIZE_MAX;
  std::vector<Slot> slots(64, Slot{0, kEmpty});
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < nrow; ++r) {
    if ((kept.size() + 1) * 2 > slots.size()) {
      std::vector<Slot> grown(slots.size() * 2, Slot{0, kEmpty});
      for (const Slot& slot : slots) {
        if (slot.row == kEmpty) continue;
        std::size_t at = slot.hash & (grown.size() - 1);
        while (grown[at].row != kEmpty) at = (at + 1) & (grown.size() - 1);
        grown[at] = slot;
      }
      slots = std::move(grown);
    }
    const std::uint64_t h = hash(r);
    std::size_t at = h & (slots.size() - 1);
    while (slots[at].row != kEmpty && (slots[at].hash != h || !same(slots[at].row, r))) {
      at = (at + 1) & (slots.size() - 1);
    }
    if (slots[at].row == kEmpty) {
      slots[at] = Slot{h, r};
      kept.push_back(r);
    }
  }
  return kept;
}

// The first row of each distinct word, rows given in ascending order: an open table
// whose slots, kept at most half full, hold each distinct word and its first row.
class DistinctWords {
 public:
  void add(std::uint64_t word, std::size_t row);
  std::vector<std::size_t> take() { return std::move(kept_); }

 private:
  struct Slot {
    std::uint64_t word = 0;
    bool used = false;
  };
  std::size_t slot_of(std::uint64_t word) const;
  std::vector<Slot> slots_ = std::vector<Slot>(64);
  std::vector<std::size_t> kept_;
};

// A word's bits spread over every bit of the hash.
std::uint64_t spread(std::uint64_t h) {
  h = (h ^ (h >> 31)) * 0xff51afd7ed558ccdULL;
  h ^= h >> 29;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 32);
}

std::size_t DistinctWords::slot_of(std::uint64_t word) const {
  std::size_t at = spread(word) & (slots_.size() - 1);
  while (slots_[at].used && slots_[at].word != word) at = (at + 1) & (slots_.size() - 1);
  return at;
}

void DistinctWords::add(std::uint64_t word, std::size_t row) {
  std::size_t at = slot_of(word);
  if (slots_[at].used) return;
  if ((kept_.size() + 1) * 2 > slots_.size()) {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.used) slots_[slot_of(slot.word)] = slot;
    }
    at = slot_of(word);
  }
  slots_[at] = Slot{word, true};
  kept_.push_back(row);
}

// The first row of each distinct value of one typed column, in row order. Integers that
// lie within a span about as long as the column are marked off in a table indexed by
// value, and the scan ends once every value of the span has been seen.
template <class T>
std::vector<std::size_t> first_distinct_values(const T* values, std::size_t nrow) {
  if constexpr (std::is_integral_v<T>) {
    if (nrow > 0) {
      const auto [lo, hi] = least_and_greatest(std::span<const T>(values, nrow));
      const std::uint64_t span = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - static_cast<std::int64_t>(lo));
      if (span < std::max<std::uint64_t>(nrow, 1 << 16)) {
        std::vector<std::uint8_t> seen(span + 1, 0);
        std::vector<std::size_t> kept;
        const auto low = static_cast<std::int64_t>(lo);
        for (std::size_t r = 0; r < nrow && kept.size() <= span; ++r) {
          std::uint8_t& mark = seen[static_cast<std::size_t>(static_cast<std::int64_t>(values[r]) - low)];
          if (!mark) {
            mark = 1;
            kept.push_back(r);
          }
        }
        return kept;
      }
    }
  }
  DistinctWords distinct;
  for (std::size_t r = 0; r < nrow; ++r) distinct.add(key_word(values[r]), r);
  return distinct.take();
}

// The first row of each distinct integer, blocks of rows given in ascending order, marked
// off in a table indexed by value over the span seen so far, while that span stays
// within `limit` values; then by their words in a `DistinctWords`.
class DistinctInts {
 public:
  explicit DistinctInts(std::uint64_t limit) : limit_(limit) {}

  template <class Int>
  void add(const Int* values, std::size_t rows, std::size_t first) {
    if (!hashed_ && rows > 0 && !cover(values, rows)) {
      // Too wide a span: the keys so far go to the open table, in their order.
      hashed_.emplace();
      for (std::size_t i = 0; i < kept_.size(); ++i) hashed_->add(static_cast<std::uint64_t>(values_[i]), kept_[i]);
    }
    if (hashed_) {
      for (std::size_t k = 0; k < rows; ++k) hashed_->add(static_cast<std::uint64_t>(values[k]), first + k);
      return;
    }
    std::uint8_t* seen = seen_.data();
    for (std::size_t k = 0; k < rows; ++k) {
      const auto at = static_cast<std::size_t>(static_cast<std::uint64_t>(values[k]) - static_cast<std::uint64_t>(lo_));
      if (!seen[at]) {
        seen[at] = 1;
        kept_.push_back(first + k);
        values_.push_back(values[k]);
      }
    }
  }
  std::vector<std::size_t> take() { return hashed_ ? hashed_->take() : std::move(kept_); }

 private:
  // Widens the table to hold the values; false when the span would pass the limit.
  template <class Int>
  bool cover(const Int* values, std::size_t rows) {
    const auto [low, high] = least_and_greatest(std::span<const Int>(values, rows));
    const std::int64_t lo = seen_.empty() ? std::int64_t{low} : std::min<std::int64_t>(lo_, low);
    const std::int64_t hi = seen_.empty() ? std::int64_t{high} : std::max<std::int64_t>(hi_, high);
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span >= limit_) return false;
    if (seen_.empty() || lo < lo_ || hi > hi_) {
      std::vector<std::uint8_t> wider(span + 1, 0);
      for (const std::int64_t v : values_) wider[static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(lo)] = 1;
      seen_ = std::move(wider);
      lo_ = lo;
      hi_ = hi;
    }
    return true;
  }

  std::uint64_t limit_;
  std::int64_t lo_ = 0, hi_ = 0;
  std::vector<std::uint8_t> seen_;
  std::vector<std::size_t> kept_;
  std::vector<std::int64_t> values_;  // the value of each kept row
  std::optional<DistinctWords> hashed_;
};

// The first row of each distinct value of a stored scalar column, walked in storage
// order without a copy of the column; nothing when the storage refuses the walk.
std::optional<std::vector<std::int64_t>> first_distinct_stored(const table::Table& t, std::size_t column) {
  DistinctWords distinct;
  DistinctInts ints(std::max<std::uint64_t>(t.nrow(), 1 << 16));
  bool integers = false;
  if (t.desc().columns[column].data_type == types::DataType::Int) {
    // Taken as stored, without widening each to 64 bits.
    const auto walked = walk_int32_column(t, column, 1 << 14, [&](std::int64_t first, std::size_t rows, const std::int32_t* values) {
      ints.add(values, rows, static_cast<std::size_t>(first));
    });
    if (!walked) return std::nullopt;
    const std::vector<std::size_t> kept = ints.take();
    return std::vector<std::int64_t>(kept.begin(), kept.end());
  }
  const auto walked = walk_scalar_column(
      t, column, 1 << 14, [&](std::int64_t first, std::size_t rows, ColumnValues::Form form, const void* values) {
        const auto at = static_cast<std::size_t>(first);
        if (form == ColumnValues::Form::Int) {
          integers = true;
          ints.add(static_cast<const std::int64_t*>(values), rows, at);
          return;
        }
        const auto each = [&]<class T>(const T* v) {
          for (std::size_t k = 0; k < rows; ++k) distinct.add(key_word(v[k]), at + k);
        };
        if (form == ColumnValues::Form::Bool) {
          each(static_cast<const std::uint8_t*>(values));
        } else {
          each(static_cast<const double*>(values));
        }
      });
  if (!walked) return std::nullopt;
  const std::vector<std::size_t> kept = integers ? ints.take() : distinct.take();
  return std::vector<std::int64_t>(kept.begin(), kept.end());
}

// The first row of each distinct row of typed columns, in row order.
std::vector<std::size_t> first_distinct_typed(const std::vector<std::optional<TypedColumn>>& columns, std::size_t nrow) {
  if (columns.size() == 1) {
    return with_held_type(columns[0]->type, [&]<class T>(T) {
      return first_distinct_values(reinterpret_cast<const T*>(columns[0]->bytes().data()), nrow);
    });
  }
  // Several columns: each column's words, one word a row.
  std::vector<std::vector<std::uint64_t>> words;
  for (const auto& column : columns) {
    std::vector<std::uint64_t>& w = words.emplace_back(nrow);
    with_held_type(column->type, [&]<class T>(T) {
      const auto* values = reinterpret_cast<const T*>(column->bytes().data());
      for (std::size_t r = 0; r < nrow; ++r) w[r] = key_word(values[r]);
    });
  }
  return first_distinct_rows(
      nrow,
      [&](std::size_t r) {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL;
        for (const auto& w : words) h = spread(h ^ w[r]);
        return h;
      },
      [&](std::size_t a, std::size_t b) {
        return std::ranges::all_of(words, [&](const auto& w) { return w[a] == w[b]; });
      });
}

// Drops every result row whose values are, one by one, the same keys as those of an
// earlier row (the rule GROUPBY and IN follow: -0.0 is 0.0, NaN is NaN, 1 is 1.0).
void keep_unique_rows(TaqlTable& result) {
  const std::size_t nrow = result.nrow();
  // Words stand for single real or integer values only: array cells and complex values
  // are compared as values below.
  const auto is_word_keyed = [](const std::optional<TypedColumn>& t) {
    return t.has_value() && t->cell_shape.empty() && t->type != types::DataType::Complex &&
           t->type != types::DataType::DComplex;
  };
  const bool all_typed =
      result.typed.size() == result.columns.size() && std::ranges::all_of(result.typed, is_word_keyed);
  if (all_typed) {
    // Each column keeps one type, so its words decide alone what the rule decides.
    const std::vector<std::size_t> kept = first_distinct_typed(result.typed, nrow);
    if (kept.size() == nrow) return;
    for (auto& column : result.typed) column = gathered(*column, kept);
    return;
  }
  result.box_columns();
  const std::size_t ncol = result.columns.size();
  // The values of row r at keys[r * ncol .. (r + 1) * ncol).
  std::vector<TqValue> keys;
  keys.reserve(nrow * ncol);
  for (std::size_t r = 0; r < nrow; ++r) {
    for (const auto& column : result.columns) keys.push_back(cell_value(column[r]));
  }
  const auto row = [&](std::size_t r) { return std::span<const TqValue>(keys).subspan(r * ncol, ncol); };
  const auto hash = [&](std::size_t r) { return key_hash(row(r)); };
  const auto equal = [&](std::size_t a, std::size_t b) {
    return std::ranges::equal(row(a), row(b), [](const TqValue& x, const TqValue& y) { return same_key(x, y); });
  };
  std::unordered_set<std::size_t, decltype(hash), decltype(equal)> seen(nrow, hash, equal);
  std::vector<std::size_t> kept;
  for (std::size_t r = 0; r < nrow; ++r) {
    if (seen.insert(r).second) kept.push_back(r);
  }
  if (kept.size() == nrow) return;
  for (auto& column : result.columns) {
    std::vector<RecordValue> rebuilt;
    rebuilt.reserve(kept.size());
    for (const std::size_t r : kept) rebuilt.push_back(std::move(column[r]));
    column = std::move(rebuilt);
  }
}

// A result of the projected columns' names (an unnamed expression is col0, col1, ...)
// that keeps the source's keywords, their table references resolved against its
// directory; no rows yet.
TaqlTable named_result(const table::Table& source, const std::vector<ColumnEntry>& projection) {
  TaqlTable result;
  const std::string dir = source.name();
  const TableRecord& keywords = source.desc().keywords;
  result.source_keywords.desc = keywords.desc;
  result.source_keywords.record_type = keywords.record_type;
  for (const auto& value : keywords.values)
    result.source_keywords.values.push_back(resolve_tables_in_record(value, dir));
  int unnamed = 0;
  for (const auto& entry : projection) {
    const auto* plain = entry.expr.get_if<Expr::Name>();
    result.colnames.push_back(entry.name ? *entry.name : plain ? plain->name : fmt::format("col{}", unnamed++));
  }
  return result;
}

}  // namespace

TaqlOutcome<TaqlTable> run_select(const Select& select, TableList tables, ResultForm form) {
  std::optional<table::Table> opened;
  const table::Table* source = TV_TRY(resolve_table(select.table, tables, opened));

  EvalCtx ctx = row_ctx(*source, tables);
  ctx.run_subquery = [](const Select& sub, TableList list) { return run_select(sub, list); };

  std::vector<ColumnEntry> projection;
  if (select.columns) {
    projection = *select.columns;
  } else {
    for (auto& name : source->colnames()) projection.push_back({Expr::name(std::move(name)), std::nullopt});
  }
  TaqlTable result = named_result(*source, projection);
  if (!select.groupby.empty() || uses_aggregate(select)) {
    result.columns = TV_TRY(grouped_columns(ctx, select, projection));
    if (select.unique) keep_unique_rows(result);
    return result;
  }

  for (const auto& entry : projection) TV_CHECK(check_expression(ctx, entry.expr, false, "SELECT"));
  ProjectedRows rows = TV_TRY(projected_rows(ctx, select));
  // UNIQUE of one stored column over every row: its distinct values found by walking the
  // column, and only their first rows projected.
  bool unique = select.unique;
  if (const std::string* column = projection.size() == 1 ? stored_column(projection[0].expr) : nullptr;
      unique && column && rows.as_stretch() && rows.size() == ctx.table().nrow()) {
    if (const auto position = ctx.streamed_column(*column)) {
      if (auto kept = first_distinct_stored(ctx.table(), *position)) {
        rows = ProjectedRows::listed(std::move(*kept));
        unique = false;
      }
    }
  }
  // Results may keep what the projection evaluated column-wise as typed columns; UNIQUE
  // compares typed values as words, and cells only where a column is not typed.
  const bool typed = form == ResultForm::Typed || select.unique;
  if (typed) result.typed.resize(projection.size());
  for (std::size_t c = 0; c < projection.size(); ++c) {
    const Expr& expr = projection[c].expr;
    if (const std::string* column = stored_column(expr)) {
      if (typed) {
        if ((result.typed[c] = stored_stretch(ctx, *column, rows))) {
          result.columns.emplace_back();
          continue;
        }
        if (const auto copy = stored_copy(ctx, *column, rows.size())) {
          if ((result.typed[c] = typed_column(*copy->first, copy->second, rows))) {
            result.columns.emplace_back();
            continue;
          }
        }
      }
      result.columns.push_back(TV_TRY(stored_cells(ctx, *column, rows.list())));
      continue;
    }
    if (typed) {
      if (auto values = projected_column(ctx, expr, rows)) {
        result.typed[c] = TV_TRY(std::move(*values));
        result.columns.emplace_back();
        continue;
      }
    }
    RowValues values = TV_TRY(projected_values(ctx, expr, rows.list()));
    std::vector<RecordValue> cells;
    cells.reserve(rows.size());
    const auto listed = rows.list();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto cell = stored_cell(values.at(i));
      if (!cell) return fail(TaqlError::at_row(TaqlError::eval(std::move(cell).error()), listed[i]));
      cells.push_back(std::move(*cell));
    }
    result.columns.push_back(std::move(cells));
  }
  if (unique) keep_unique_rows(result);
  if (form != ResultForm::Typed) result.box_columns();
  return result;
}

}  // namespace tavorine::taql
