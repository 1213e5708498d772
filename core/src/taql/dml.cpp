// UPDATE, DELETE and INSERT: parse, take the target's writable edit, change it, flush.
//
// UPDATE evaluates each right-hand side over the selected rows in blocks: numbers of a
// numeric scalar column go into the writer as typed runs of consecutive rows (one block
// of a million doubles is one vector, which the flush patches into the data file), other
// values cell by cell. When the rows are every row of the table in order (no tail, or a
// WHERE that keeps them all), no list of them is made: the expression is evaluated over
// the table as its columns are walked in storage order, and a numeric column receives
// one run of every row, which the flush writes as a whole column. Every right-hand side
// reads the table as it was before the statement, so SET a = b, b = a exchanges the two
// columns.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "quanta/calendar.hpp"
#include "taql/dml.hpp"
#include "taql/eval_internal.hpp"
#include "taql/value.hpp"
#include "values/datafile.hpp"

namespace tavorine::taql {

namespace {

using tabledesc::ColumnDesc;
using types::ArrayValue;
using types::BoolElem;

// Takes the identifier `word` (any case), or fails with the Parse error `message`.
Status<TaqlError> expect_word(Parser& parser, std::string_view word, std::string_view message) {
  const Tok* tok = parser.peek();
  if (tok == nullptr || !tok->is_word(word)) return fail(TaqlError::parse(std::string(message)));
  parser.next();
  return {};
}

bool next_is_op(const Parser& parser, std::string_view op) {
  const Tok* tok = parser.peek();
  return tok != nullptr && tok->is_op(op);
}

// The first column of exactly that name.
std::optional<std::size_t> column_position(const tabledesc::TableDesc& desc, std::string_view name) {
  for (std::size_t i = 0; i < desc.columns.size(); ++i) {
    if (desc.columns[i].name == name) return i;
  }
  return std::nullopt;
}

// The caller's tables with every plain handle of the edited directory replaced by the
// table read under the write lock, so that subqueries see what the statement changes.
std::vector<const table::Table*> rebound(TableList tables, const table::Table& fresh) {
  std::vector<const table::Table*> out(tables.begin(), tables.end());
  for (auto& t : out) {
    if (t != nullptr && !t->view() && t->dir() == fresh.dir()) t = &fresh;
  }
  return out;
}

// Resolves the target, records its directory as changed, and takes its edit. For a
// reference table the tail's rows are computed first, so that an ORDERBY error is
// reported before the refusal.
TaqlOutcome<WritableEdit> edit_target(const TableRef& ref, TableList tables, std::vector<std::string>& changed,
                                      const Tail* tail) {
  if (const std::string* path = ref.as_path()) {
    // Nothing of a table named by path is read before its write lock is held.
    WritableEdit edit = TV_TRY(writable_edit_at(*path));
    changed.push_back(edit.table().name());
    return edit;
  }
  std::optional<table::Table> slot;
  // The edit takes the write lock and reads the table again under it.
  const table::Table* target = TV_TRY(resolve_table(ref, tables, slot, PathLock::None));
  changed.push_back(target->name());
  if (target->view() && tail != nullptr) {
    EvalCtx ctx = row_ctx(*target, tables);
    TV_CHECK(selected_rows(ctx, *tail));
  }
  return writable_edit(*target);
}

void run_subqueries(EvalCtx& ctx) {
  ctx.run_subquery = [](const Select& sub, TableList list) { return run_select(sub, list); };
}

// ---------------------------------------------------------------------------------------
// UPDATE of scalar columns

// The numbers of typed blocks as coerce_to converts the cell to_record makes of them.
std::int64_t integer_value(std::uint8_t b) { return b != 0 ? 1 : 0; }
std::int64_t integer_value(std::int64_t i) { return i; }
std::int64_t integer_value(double d) { return quanta::saturating_int(d); }
double real_value(std::uint8_t b) { return b != 0 ? 1.0 : 0.0; }
double real_value(std::int64_t i) { return static_cast<double>(i); }
double real_value(double d) { return d; }

template <class E, class S>
E convert_number(S x) {
  if constexpr (std::is_same_v<E, BoolElem>) {
    return integer_value(x) != 0;
  } else if constexpr (std::is_integral_v<E>) {
    return static_cast<E>(integer_value(x));
  } else if constexpr (std::is_floating_point_v<E>) {
    return static_cast<E>(real_value(x));
  } else {
    using R = typename E::value_type;
    return E(static_cast<R>(real_value(x)), R(0));
  }
}

// Whether the type E holds x as convert_number stores it: an integer type the value
// truncated toward zero, Float and Complex a finite value that stays finite; every other
// element type takes every number.
template <class E, class S>
bool holds_number(S x) {
  if constexpr ((std::is_same_v<E, float> || std::is_same_v<E, std::complex<float>>) && std::is_floating_point_v<S>) {
    return !types::overflows_float(static_cast<double>(x));
  } else if constexpr (!std::is_integral_v<E> || std::is_same_v<S, std::uint8_t>) {
    return true;
  } else if constexpr (std::is_floating_point_v<S>) {
    return types::holds_truncated(static_cast<double>(x), static_cast<std::int64_t>(std::numeric_limits<E>::min()),
                                  static_cast<std::int64_t>(std::numeric_limits<E>::max()));
  } else {
    return std::in_range<E>(x);
  }
}

// The refusal of a value that a column cannot hold.
TaqlError update_refused(const ColumnDesc& column, std::string_view why) {
  return TaqlError::eval(fmt::format("UPDATE: column {}: {}", column.name, why));
}

// The refusal of a number the column's integer type cannot hold. Kept out of line: the
// loops that call it stay small, and GCC sees no half-built error in them.
[[gnu::noinline]] Status<TaqlError> refuse_number(const ColumnDesc& column, const RecordValue& value) {
  return fail(update_refused(column, scalar_misfit(column.data_type, value).value_or("the value does not fit")));
}

template <class E>
struct ElementTag {
  using type = E;
};

// Calls f(ElementTag<E>) with the element type of a numeric scalar column; false for the
// other types (String, Record and the rest).
template <class F>
bool with_numeric_type(DataType type, F&& f) {
  switch (type) {
    case DataType::Bool: f(ElementTag<BoolElem>{}); return true;
    case DataType::UChar: f(ElementTag<std::uint8_t>{}); return true;
    case DataType::Short: f(ElementTag<std::int16_t>{}); return true;
    case DataType::UShort: f(ElementTag<std::uint16_t>{}); return true;
    case DataType::Int: f(ElementTag<std::int32_t>{}); return true;
    case DataType::UInt: f(ElementTag<std::uint32_t>{}); return true;
    case DataType::Int64: f(ElementTag<std::int64_t>{}); return true;
    case DataType::Float: f(ElementTag<float>{}); return true;
    case DataType::Double: f(ElementTag<double>{}); return true;
    case DataType::Complex: f(ElementTag<std::complex<float>>{}); return true;
    case DataType::DComplex: f(ElementTag<std::complex<double>>{}); return true;
    default: return false;
  }
}

// Shorter runs of consecutive rows go in cell by cell.
constexpr std::size_t kMinRunRows = 16;

// Collects converted numbers of consecutive rows and stores each run as one block; or,
// over the column's stored values, writes them in place there and stores the whole
// column as one block.
template <class E>
class RunWriter {
 public:
  // `expected`: the most rows that can come, so that a run is allocated once.
  RunWriter(table::WritableTable& writer, std::size_t column, std::size_t expected)
      : writer_(writer), column_(column), expected_(expected) {}
  // Over `stored`, the column's value of every row: what is pushed replaces its rows.
  RunWriter(table::WritableTable& writer, std::size_t column, std::vector<E> stored)
      : writer_(writer), column_(column), expected_(0), run_(std::move(stored)), over_stored_(true) {}

  // Values for rows row, row + 1, ..., converted from `from` (one value standing for
  // all of them when `constant`).
  template <class S>
  Status<TaqlError> push(std::uint64_t row, const S* from, std::size_t count, bool constant) {
    // A number the column's integer type cannot hold would wrap into another one.
    for (std::size_t k = 0; k < (constant ? std::min<std::size_t>(count, 1) : count); ++k) {
      if (!holds_number<E>(from[k])) return refuse_number(writer_.desc.columns[column_], RecordValue(from[k]));
    }
    if (over_stored_) {
      TV_ASSERT(row <= run_.size() && count <= run_.size() - row);
      E* to = run_.data() + row;
      for (std::size_t k = 0; k < count; ++k) to[k] = convert_number<E>(from[constant ? 0 : k]);
      return {};
    }
    if (!run_.empty() && row != start_ + run_.size()) TV_CHECK(finish());
    if (run_.empty()) {
      start_ = row;
      run_.reserve(std::max(count, expected_));
      datafile::advise_huge_pages(run_.data(), run_.capacity() * sizeof(E));
    }
    if (constant) {
      run_.insert(run_.end(), count, convert_number<E>(*from));
    } else if constexpr (std::is_same_v<E, S>) {
      run_.insert(run_.end(), from, from + count);
    } else {
      // Sized first, then converted in one loop the compiler can vectorise.
      const std::size_t at = run_.size();
      run_.resize(at + count);
      E* to = run_.data() + at;
      for (std::size_t k = 0; k < count; ++k) to[k] = convert_number<E>(from[k]);
    }
    expected_ -= std::min(expected_, count);
    return {};
  }

  // A cell of the column's type for a row that is not in a typed block: stored now,
  // after the runs before it, or after the whole column when over the stored values.
  Status<TaqlError> put_cell(std::uint64_t row, RecordValue cell) {
    if (over_stored_) {
      later_.emplace_back(row, std::move(cell));
      return {};
    }
    TV_CHECK(finish());
    if (auto put = writer_.putcell(column_, row, std::move(cell)); !put) return fail(TaqlError(put.error()));
    return {};
  }

  // Stores what was pushed and put.
  Status<TaqlError> finish() {
    if (over_stored_) {
      start_ = 0;
      TV_CHECK(put_run());
      for (auto& [row, cell] : later_) {
        if (auto put = writer_.putcell(column_, row, std::move(cell)); !put) return fail(TaqlError(put.error()));
      }
      later_.clear();
      return {};
    }
    return put_run();
  }

 private:
  Status<TaqlError> put_run() {
    if (run_.size() >= kMinRunRows) {
      table::CellBlock block;
      block.rows = run_.size();
      block.data = std::move(run_);
      if (auto put = writer_.putblock(column_, start_, std::move(block)); !put) return fail(TaqlError(put.error()));
    } else {
      for (std::size_t k = 0; k < run_.size(); ++k) {
        RecordValue cell;
        if constexpr (std::is_same_v<E, BoolElem>) {
          cell = static_cast<bool>(run_[k]);
        } else {
          cell = run_[k];
        }
        if (auto put = writer_.putcell(column_, start_ + k, std::move(cell)); !put) return fail(TaqlError(put.error()));
      }
    }
    run_ = {};
    return {};
  }

  table::WritableTable& writer_;
  std::size_t column_;
  std::size_t expected_;
  std::vector<E> run_;
  std::uint64_t start_ = 0;
  bool over_stored_ = false;
  // Cells put over the stored values, stored after them.
  std::vector<std::pair<std::uint64_t, RecordValue>> later_;
};

// Rows of an ascending list that lie in runs of consecutive rows too short to go in as
// blocks.
std::size_t rows_in_short_runs(std::span<const std::int64_t> ascending) {
  std::size_t rows = 0;
  for (std::size_t i = 0; i < ascending.size();) {
    std::size_t j = i + 1;
    while (j < ascending.size() && ascending[j] == ascending[j - 1] + 1) ++j;
    if (j - i < kMinRunRows) rows += j - i;
    i = j;
  }
  return rows;
}

// The stored values of every row of a numeric scalar column in its own type, when rows
// scattered in short runs are many: a cell put each would cost a thousand times a row of
// the whole column written anew. Nothing otherwise, and for the types the raw read does
// not give exactly as stored (Bool, Float, the complex types).
template <class E>
std::optional<std::vector<E>> stored_values_for(const table::Table& table, std::size_t column,
                                                std::span<const std::int64_t> ascending) {
  constexpr bool read_exactly = std::is_same_v<E, std::uint8_t> || std::is_same_v<E, std::int16_t> ||
                                std::is_same_v<E, std::uint16_t> || std::is_same_v<E, std::int32_t> ||
                                std::is_same_v<E, std::uint32_t> || std::is_same_v<E, std::int64_t> ||
                                std::is_same_v<E, double>;
  constexpr std::size_t kRowsPerScatteredRow = 64;
  const std::uint64_t nrow = table.nrow();
  if constexpr (!read_exactly) {
    return std::nullopt;
  } else {
    if (nrow > SIZE_MAX / sizeof(E) || rows_in_short_runs(ascending) * kRowsPerScatteredRow < nrow) return std::nullopt;
    std::vector<E> values;
    values.reserve(static_cast<std::size_t>(nrow));
    datafile::advise_huge_pages(values.data(), values.capacity() * sizeof(E));
    values.resize(static_cast<std::size_t>(nrow));
    if (!read_stored_scalars(table, column, 0, nrow, values.data())) return std::nullopt;
    return values;
  }
}

// The failures of evaluated rows; the one reported is that of the row met first in the
// statement's row order, as a row-by-row evaluation would stop there.
class Failures {
 public:
  void add(std::uint64_t row, const TaqlError& error) { errors_.try_emplace(row, error); }
  Status<TaqlError> first_in(std::span<const std::int64_t> order) const {
    if (errors_.empty()) return {};
    for (const std::int64_t row : order) {
      if (auto it = errors_.find(static_cast<std::uint64_t>(row)); it != errors_.end()) {
        return fail(TaqlError::at_row(it->second, row));
      }
    }
    return {};
  }

 private:
  std::map<std::uint64_t, TaqlError> errors_;
};

// Hands the selected rows to `cells(row, block, k, count)` in ascending order, as runs
// of consecutive rows that evaluated without failure (row row + j is element k + j of the
// block), after noting the rows that failed.
template <class CellsFn>
Status<TaqlError> over_selected(EvalCtx& ctx, const Expr& expr, std::span<const std::int64_t> sorted,
                                Failures& failures, CellsFn&& cells) {
  std::size_t next = 0;
  std::optional<TaqlError> stop;
  ctx.eval_blocks(expr, sorted, [&](const RowBlock& block) {
    const std::int64_t end = block.first() + static_cast<std::int64_t>(block.rows());
    const bool clean = !block.has_errors();
    while (next < sorted.size() && sorted[next] < end) {
      const auto k = static_cast<std::size_t>(sorted[next] - block.first());
      std::size_t count = 1;
      if (clean) {
        while (next + count < sorted.size() && sorted[next + count] == sorted[next] + static_cast<std::int64_t>(count) &&
               sorted[next + count] < end) {
          ++count;
        }
      } else if (const TaqlError* error = block.error(k)) {
        failures.add(static_cast<std::uint64_t>(sorted[next]), *error);
        ++next;
        continue;
      }
      if (auto done = cells(static_cast<std::uint64_t>(sorted[next]), block, k, count); !done) {
        stop = std::move(done.error());
        return false;
      }
      next += count;
    }
    return true;
  });
  if (stop) return fail(std::move(*stop));
  return {};
}

// Hands every row of the table to `cells(row, block, k, count)` in ascending order, as
// runs of consecutive rows, without a list of them; the first row whose evaluation fails
// ends the walk with its error, as a row-by-row evaluation would stop there.
template <class CellsFn>
Status<TaqlError> over_every_row(EvalCtx& ctx, const Expr& expr, CellsFn&& cells) {
  return ctx.eval_table_blocks(expr, [&](const RowBlock& block) -> std::optional<TaqlError> {
    const bool clean = !block.has_errors();
    for (std::size_t k = 0; k < block.rows();) {
      const auto row = static_cast<std::uint64_t>(block.first()) + k;
      if (!clean) {
        if (const TaqlError* error = block.error(k)) return TaqlError::at_row(*error, static_cast<std::int64_t>(row));
      }
      const std::size_t count = clean ? block.rows() - k : 1;
      if (auto done = cells(row, block, k, count); !done) return std::move(done.error());
      k += count;
    }
    return std::nullopt;
  });
}

// The rows an UPDATE or DELETE acts on: every row of the table in row order, known
// without listing them, or the rows its tail selected, in the tail's order.
class Selection {
 public:
  Selection(std::vector<std::int64_t> rows, std::uint64_t nrow, bool every)
      : rows_(std::move(rows)), nrow_(nrow), every_(every) {}

  bool every_row() const { return every_; }
  // The rows in the statement's order; every row is listed on first use.
  std::span<const std::int64_t> rows() {
    if (every_ && rows_.size() != nrow_) rows_ = all_rows<std::int64_t>(static_cast<std::size_t>(nrow_));
    return rows_;
  }
  // The rows in the statement's order, taken out of the selection.
  std::vector<std::int64_t> take_rows() {
    rows();
    return std::move(rows_);
  }
  // The same rows ascending.
  std::span<const std::int64_t> ascending() {
    const auto listed = rows();
    if (std::is_sorted(listed.begin(), listed.end())) return listed;
    if (sorted_.size() != listed.size()) {
      sorted_.assign(listed.begin(), listed.end());
      std::sort(sorted_.begin(), sorted_.end());
    }
    return sorted_;
  }

 private:
  std::vector<std::int64_t> rows_;
  std::vector<std::int64_t> sorted_;
  std::uint64_t nrow_;
  bool every_;
};

// Hands the selection's rows to `cells` as over_selected or over_every_row does, and
// reports the failure of the row met first in the statement's order.
template <class CellsFn>
Status<TaqlError> over_selection(EvalCtx& ctx, const Expr& expr, Selection& selection, CellsFn&& cells) {
  if (selection.every_row()) return over_every_row(ctx, expr, cells);
  Failures failures;
  auto done = over_selected(ctx, expr, selection.ascending(), failures, cells);
  TV_CHECK(failures.first_in(selection.rows()));
  return done;
}

Status<TaqlError> update_scalars(EvalCtx& ctx, table::WritableTable& writer, std::size_t column, const Expr& expr,
                                 Selection& selection) {
  const ColumnDesc& desc = writer.desc.columns[column];
  const bool complex_column = desc.data_type == DataType::Complex || desc.data_type == DataType::DComplex;
  // Converts a value to a cell of the column and hands it to `put(row, cell)`.
  auto put_value = [&](std::uint64_t row, const TqValue& value, auto&& put) -> Status<TaqlError> {
    // A complex number is a two-number list, which to_record would make an array of; a
    // column of real numbers refuses it as the complex number it is.
    const auto* list = value.get_if<TqArray>();
    const auto z = complex_column || (list != nullptr && list->is_complex_number()) ? complex_of(value) : std::nullopt;
    RecordValue cell = z ? RecordValue(*z) : value.to_record();
    if (scalar_misfit(desc.data_type, cell)) return refuse_number(desc, cell);
    return put(row, coerce_to(desc.data_type, std::move(cell)));
  };
  Status<TaqlError> done;
  const bool numeric = with_numeric_type(desc.data_type, [&](auto tag) {
    using E = typename decltype(tag)::type;
    // Every row goes in as one run, which the flush writes as a whole column; so do rows
    // scattered over the table, put among the column's stored values.
    std::optional<std::vector<E>> stored;
    if (!selection.every_row() && ctx.table().desc().columns.size() > column &&
        ctx.table().desc().columns[column].name == desc.name) {
      stored = stored_values_for<E>(ctx.table(), column, selection.ascending());
    }
    RunWriter<E> runs = stored ? RunWriter<E>(writer, column, std::move(*stored))
                               : RunWriter<E>(writer, column, selection.every_row() ? writer.nrow : selection.rows().size());
    done = over_selection(
        ctx, expr, selection,
        [&](std::uint64_t row, const RowBlock& block, std::size_t k, std::size_t count) -> Status<TaqlError> {
          const std::size_t at = block.constant() ? 0 : k;
          switch (block.kind()) {
            case RowBlock::Kind::Bool: return runs.push(row, block.bools() + at, count, block.constant());
            case RowBlock::Kind::Int: return runs.push(row, block.ints() + at, count, block.constant());
            case RowBlock::Kind::Float: return runs.push(row, block.floats() + at, count, block.constant());
            case RowBlock::Kind::Values: break;
          }
          const auto put_cell = [&](std::uint64_t r, RecordValue cell) { return runs.put_cell(r, std::move(cell)); };
          for (std::size_t j = 0; j < count; ++j) TV_CHECK(put_value(row + j, block.value(k + j), put_cell));
          return {};
        });
    if (done) done = runs.finish();
  });
  if (!numeric) {
    done = over_selection(ctx, expr, selection,
                         [&](std::uint64_t row, const RowBlock& block, std::size_t k, std::size_t count) -> Status<TaqlError> {
                           const auto put_cell = [&](std::uint64_t r, RecordValue cell) -> Status<TaqlError> {
                             if (auto put = writer.putcell(column, r, std::move(cell)); !put) {
                               return fail(TaqlError(put.error()));
                             }
                             return {};
                           };
                           for (std::size_t j = 0; j < count; ++j) TV_CHECK(put_value(row + j, block.value(k + j), put_cell));
                           return {};
                         });
  }
  return done;
}

// ---------------------------------------------------------------------------------------
// UPDATE of array columns

std::vector<std::uint32_t> shape_of(const RecordValue& cell) {
  const auto* array = cell.get_if<ArrayValue>();
  return array ? array->shape : std::vector<std::uint32_t>{};
}

Status<TaqlError> update_arrays(EvalCtx& ctx, WritableEdit& edit, std::size_t column, const Expr& expr,
                                Selection& selection) {
  table::WritableTable& writer = edit.writer();
  const ColumnDesc& desc = writer.desc.columns[column];
  auto refused = [&](const std::string& why) { return update_refused(desc, why); };
  auto store = [&](std::uint64_t row, Result<RecordValue, std::string> value,
                   const std::vector<std::uint32_t>* fallback) -> Status<TaqlError> {
    if (!value) return fail(refused(value.error()));
    auto cell = cell_for_column(desc, std::move(*value), fallback);
    if (!cell) return fail(refused(cell.error()));
    if (auto put = writer.putcell(column, row, std::move(*cell)); !put) return fail(TaqlError(put.error()));
    return {};
  };

  // A plain column reference stores the source's cells as they are stored.
  const auto* name = expr.get_if<Expr::Name>();
  const auto source = name && !is_rowid(name->name) ? column_position(edit.table().desc(), name->name) : std::nullopt;
  if (source) {
    const auto sorted = selection.ascending();
    std::vector<std::uint64_t> ascending(sorted.begin(), sorted.end());
    auto cells = edit.table().gather_cells(*source, ascending);
    if (!cells) return fail(TaqlError(std::move(cells.error())));
    for (std::size_t i = 0; i < ascending.size(); ++i) TV_CHECK(store(ascending[i], std::move((*cells)[i]), nullptr));
    return {};
  }

  // A computed list carries no shape: without a fixed one it takes that of the cell it
  // replaces when the element counts agree.
  const bool fixed_shape = desc.shape && !desc.shape->empty();
  return over_selection(
      ctx, expr, selection,
      [&](std::uint64_t row, const RowBlock& block, std::size_t k, std::size_t count) -> Status<TaqlError> {
        for (std::size_t j = 0; j < count; ++j) {
          std::vector<std::uint32_t> fallback;
          if (!fixed_shape) {
            auto current = edit.table().getcell(column, row + j);
            if (current) fallback = shape_of(*current);
          }
          TV_CHECK(store(row + j, stored_cell(block.value(k + j)), fixed_shape ? nullptr : &fallback));
        }
        return {};
      });
}

// The shared course of UPDATE and DELETE: the target's edit, the rows its tail selects
// in the table read under the lock, `change(edit, ctx, selection)`, one flush. The
// `values` the change evaluates per row are checked before any row is read. A tail that
// selects every row in row order (none, or a WHERE that keeps every row) is known as
// such, so that a change may go over the whole table without a list of its rows.
template <class Change>
TaqlOutcome<TaqlResult> change_selected_rows(const TableRef& ref, const Tail& tail, TableList tables,
                                             std::vector<std::string>& changed, std::span<const Expr* const> values,
                                             Change&& change) {
  WritableEdit edit = TV_TRY(edit_target(ref, tables, changed, &tail));
  const auto bound = rebound(tables, edit.table());
  EvalCtx ctx = row_ctx(edit.table(), bound);
  run_subqueries(ctx);
  for (const Expr* value : values) TV_CHECK(check_expression(ctx, *value, false, "UPDATE"));
  const std::uint64_t nrow = edit.table().nrow();
  const bool untailed = !tail.where_ && tail.orderby.empty() && !tail.limit && !tail.offset;
  std::vector<std::int64_t> rows;
  if (!untailed) rows = TV_TRY(selected_rows(ctx, tail));
  // The tail's rows are distinct rows of the table: as many as it has, ascending, are
  // every row in row order.
  const bool every = untailed || (rows.size() == nrow && std::is_sorted(rows.begin(), rows.end()));
  Selection selection(std::move(rows), nrow, every);
  TV_CHECK(change(edit, ctx, selection));
  TV_CHECK(edit.flush());
  return TaqlResult::query(empty_table());
}

struct Assignment {
  std::string column;
  Expr expr;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Statements

TaqlOutcome<TaqlResult> run_update(std::string_view text, TableList tables, std::vector<std::string>& changed) {
  Parser parser(TV_TRY(tokenize(text)));
  TV_CHECK(expect_word(parser, "UPDATE", "expected UPDATE"));
  const TableRef ref = TV_TRY(parse_table_ref(parser));
  TV_CHECK(expect_word(parser, "SET", "expected SET"));
  std::vector<Assignment> assignments;
  for (;;) {
    std::string column = TV_TRY(parser.expect_ident());
    TV_CHECK(parser.expect_op("="));
    assignments.push_back({std::move(column), TV_TRY(parser.parse_or())});
    if (!next_is_op(parser, ",")) break;
    parser.next();
  }
  const Tail tail = TV_TRY(parse_tail(parser));
  // Stray tokens are refused, not ignored: "WHER x > 1" must not update every row.
  TV_CHECK(parser.expect_end());

  std::vector<const Expr*> values;
  for (const Assignment& assignment : assignments) values.push_back(&assignment.expr);
  return change_selected_rows(ref, tail, tables, changed, values,
                              [&](WritableEdit& edit, EvalCtx& ctx, Selection& selection) -> Status<TaqlError> {
    for (const Assignment& assignment : assignments) {
      const auto column = column_position(edit.writer().desc, assignment.column);
      if (!column) return fail(TaqlError::eval(fmt::format("UPDATE: no column {}", assignment.column)));
      if (edit.writer().desc.columns[*column].is_array()) {
        TV_CHECK(update_arrays(ctx, edit, *column, assignment.expr, selection));
      } else {
        TV_CHECK(update_scalars(ctx, edit.writer(), *column, assignment.expr, selection));
      }
    }
    return {};
  });
}

TaqlOutcome<TaqlResult> run_delete(std::string_view text, TableList tables, std::vector<std::string>& changed) {
  Parser parser(TV_TRY(tokenize(text)));
  TV_CHECK(expect_word(parser, "DELETE", "expected DELETE"));
  TV_CHECK(expect_word(parser, "FROM", "expected FROM after DELETE"));
  const TableRef ref = TV_TRY(parse_table_ref(parser));
  const Tail tail = TV_TRY(parse_tail(parser));
  TV_CHECK(parser.expect_end());

  return change_selected_rows(ref, tail, tables, changed, {},
                              [](WritableEdit& edit, EvalCtx&, Selection& selection) -> Status<TaqlError> {
                                if (selection.rows().empty()) return {};
                                if (auto removable = edit.writer().check_rows_removable(); !removable) {
                                  return fail(TaqlError(removable.error()));
                                }
                                edit.writer().drop_rows(execute_row_order(selection.take_rows()));
                                return {};
                              });
}

TaqlOutcome<TaqlResult> run_insert(std::string_view text, TableList tables, std::vector<std::string>& changed) {
  Parser parser(TV_TRY(tokenize(text)));
  TV_CHECK(expect_word(parser, "INSERT", "expected INSERT"));
  TV_CHECK(expect_word(parser, "INTO", "expected INTO after INSERT"));
  const TableRef ref = TV_TRY(parse_table_ref(parser));
  std::optional<std::vector<std::string>> names;
  if (next_is_op(parser, "(")) {
    parser.next();
    names.emplace();
    names->push_back(TV_TRY(parser.expect_ident()));
    while (next_is_op(parser, ",")) {
      parser.next();
      names->push_back(TV_TRY(parser.expect_ident()));
    }
    TV_CHECK(parser.expect_op(")"));
  }
  const Select select = TV_TRY(parser.parse_select());
  TV_CHECK(parser.expect_end());

  // The rows are selected before the target is locked: INSERT INTO t SELECT FROM t
  // appends the rows t had once.
  TaqlTable result = TV_TRY(run_select(select, tables));
  WritableEdit edit = TV_TRY(edit_target(ref, tables, changed, nullptr));
  if (result.columns.empty()) return TaqlResult::query(empty_table());
  table::WritableTable& writer = edit.writer();
  const std::uint64_t first = writer.nrow;
  writer.nrow += result.nrow();
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    std::size_t column = i;
    if (!names) {
      if (i >= writer.desc.columns.size()) {
        return fail(TaqlError::eval("INSERT: result has more columns than the table"));
      }
    } else {
      if (i >= names->size()) return fail(TaqlError::eval("INSERT: result has more columns than names"));
      const auto named = column_position(writer.desc, (*names)[i]);
      if (!named) return fail(TaqlError::eval(fmt::format("INSERT: no column {}", (*names)[i])));
      column = *named;
    }
    const ColumnDesc& desc = writer.desc.columns[column];
    std::vector<RecordValue>& values = result.columns[i];
    for (std::size_t r = 0; r < values.size(); ++r) {
      auto cell = cell_for_column(desc, std::move(values[r]));
      if (!cell) return fail(TaqlError::eval(fmt::format("INSERT: column {}: {}", desc.name, cell.error())));
      if (auto put = writer.putcell(column, first + r, std::move(*cell)); !put) return fail(TaqlError(put.error()));
    }
    values = {};
  }
  if (auto writable = writer.check_rows_writable(); !writable) return fail(TaqlError(writable.error()));
  TV_CHECK(edit.flush());
  return TaqlResult::query(empty_table());
}

std::optional<TableRef> changed_table(std::string_view text) { return prepare(text).changed; }

std::optional<TableRef> edited_table(std::string_view text) { return prepare(text).edited; }

}  // namespace tavorine::taql
