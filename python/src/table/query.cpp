// The query methods of the table class: `select_run` and the statement-building
// `query`, `select` and `sort`, and `rownumbers`. A plain selection of $1 (rows picked and
// ordered, every source column kept) is answered here as a reference table: 8 bytes per
// selected row over the shared source table, no cell copied.
#include <malloc.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "src/convert/numpy_api.hpp"
#include "src/table/module.hpp"
#include "src/table/state.hpp"
#include "taql/eval.hpp"
#include "taql/taql.hpp"

namespace tavorine::py::table {

PyObject* raise_taql(const taql::TaqlError& error) { return raise(PyExc_RuntimeError, error.display_text()); }

namespace {

// The error of a statement; when it was made from the user's columns (query, select,
// sort), a column the table lacks is named as the column reads name it.
PyObject* raise_statement(const taql::TaqlError& error, bool user_columns) {
  const auto* missing = error.get_if<taql::TaqlError::NoAttribute>();
  if (user_columns && missing != nullptr && missing->owner == "table") {
    return raise(PyExc_RuntimeError, fmt::format("no such column: {}", missing->attribute));
  }
  return raise_taql(error);
}

// The parsed statement when it is a plain selection of $1 that keeps the source
// columns; nothing (and no error) when another road must answer it, with what that
// road's result keeps of $1; a parse error raised (null with the error set) otherwise.
struct Plain {
  std::optional<taql::Select> select;
  Picked picked = Picked::Computed;
  bool failed = false;
};
Plain plain_selection(std::vector<taql::Tok> tokens, const EngineTable& source, bool user_columns) {
  if (tokens.empty() || !tokens.front().is_word("SELECT")) return {};
  taql::Parser parser(std::move(tokens));
  auto select = parser.parse_select();
  if (!select) {
    raise_statement(select.error(), user_columns);
    return {std::nullopt, Picked::Computed, true};
  }
  if (auto end = parser.expect_end(); !end) {
    raise_statement(end.error(), user_columns);
    return {std::nullopt, Picked::Computed, true};
  }
  const Picked picked = select->table.as_index() == std::optional<std::uint64_t>(1)
                            ? picked_columns(*select, source.desc().columns)
                            : Picked::Computed;
  if (picked == Picked::Computed) return {std::nullopt, picked, false};
  return {std::move(*select), picked, false};
}

// Rows of a reference source translated to rows of its underlying table: views do not
// nest. False with the error set for a row the source lacks.
bool rows_through_view(const tavorine::table::ViewOrder& view, std::vector<std::uint64_t>& rows) {
  for (auto& row : rows) {
    if (row >= view.rows.size()) {
      raise(PyExc_RuntimeError,
            fmt::format("row {} is out of range for column <reference table of {} rows>", row, view.rows.size()));
      return false;
    }
    row = view.rows[row];
  }
  return true;
}

// The reference table over the selected rows, with the source's columns (those a
// projection of it keeps, when it is one); null with the Python error set.
std::shared_ptr<const EngineTable> reference_over(const std::shared_ptr<const EngineTable>& source,
                                                  std::vector<std::uint64_t> rows) {
  const auto& view = source->view();
  if (view && !rows_through_view(*view, rows)) return nullptr;
  return std::make_shared<const EngineTable>(view ? source->over_rows(std::move(rows))
                                                  : EngineTable::reference(source, std::move(rows)));
}

// A reference object over the selected rows.
PyObject* reference_result(const std::shared_ptr<const EngineTable>& source, std::vector<std::uint64_t> rows) {
  auto table = reference_over(source, std::move(rows));
  return table ? new_table_object(reference_native(std::move(table))) : nullptr;
}

// A reference object over the rows a WHERE condition picked, the condition already
// evaluated: its table, and the list of its rows, are made at its first use but a count,
// so that counting the rows lists none.
PyObject* waiting_result(std::shared_ptr<const EngineTable> source, taql::RowFlags rows) {
  auto native = reference_native(source);
  native->inner = ReadOnlyInner{};
  native->waiting = std::make_unique<WaitingRows>(WaitingRows{std::move(source), std::move(rows.bits), rows.count});
  native->pending_build.store(true, std::memory_order_release);
  return new_table_object(std::move(native));
}

// The source columns a list of stored column names keeps and the names it gives them;
// nothing when two of the names are the same (the copy answers then).
struct Kept {
  std::vector<std::size_t> columns;
  std::vector<std::string> names;
};
std::optional<Kept> kept_columns(const taql::Select& select, std::span<const tabledesc::ColumnDesc> columns) {
  Kept kept;
  for (const taql::ColumnEntry& entry : *select.columns) {
    const auto& name = entry.expr.get_if<taql::Expr::Name>()->name;
    const auto found = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.name == name; });
    std::string given = entry.name ? *entry.name : name;
    if (std::find(kept.names.begin(), kept.names.end(), given) != kept.names.end()) return std::nullopt;
    kept.columns.push_back(static_cast<std::size_t>(found - columns.begin()));
    kept.names.push_back(std::move(given));
  }
  return kept;
}

}  // namespace

Picked picked_columns(const taql::Select& select, std::span<const tabledesc::ColumnDesc> columns) {
  if (select.into || select.unique || !select.groupby.empty() || select.having) return Picked::Computed;
  if (taql::identity_projection(select, columns)) return Picked::AllColumns;
  if (!select.columns || select.columns->empty()) return Picked::Computed;
  for (const taql::ColumnEntry& entry : *select.columns) {
    const auto* name = entry.expr.get_if<taql::Expr::Name>();
    const bool stored = name != nullptr && std::any_of(columns.begin(), columns.end(), [&](const auto& column) {
      return column.name == name->name;
    });
    if (!stored) return Picked::Computed;
  }
  return Picked::StoredColumns;
}

namespace {

// Lets a selection's context run a subquery in its expressions over the tables bound
// to $1, $2, ...
void run_subqueries(taql::EvalCtx& ctx) {
  ctx.run_subquery = [](const taql::Select& sub, taql::TableList list) { return taql::run_select(sub, list); };
}

// The rows of `source` that `select` picks, in its order.
taql::TaqlOutcome<std::vector<std::uint64_t>> picked_rows(const EngineTable& source, const taql::Select& select,
                                                          taql::TableList tables) {
  taql::EvalCtx ctx = taql::row_ctx(source, tables);
  run_subqueries(ctx);
  return taql::select_row_numbers(ctx, select);
}

}  // namespace

bool build_waiting_locked(Native& native) {
  const WaitingRows& waiting = *native.waiting;
  std::vector<std::uint64_t> rows;
  rows.reserve(static_cast<std::size_t>(waiting.count));
  const auto& bits = waiting.bits;
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      rows.push_back(std::uint64_t{w} * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
    }
  }
  auto table = reference_over(waiting.source, std::move(rows));
  if (!table) return false;
  ReadOnlyInner inner;
  inner.table = std::move(table);
  native.inner = std::move(inner);
  native.waiting.reset();
  native.pending_build.store(false, std::memory_order_release);
  return true;
}

PyObject* reference_selection(std::shared_ptr<const EngineTable> source, const taql::Select& select,
                              taql::TableList tables) {
  auto rows = picked_rows(*source, select, tables);
  if (!rows) return raise_taql(rows.error());
  return reference_result(std::move(source), std::move(*rows));
}

std::optional<PyObject*> projected_selection(std::shared_ptr<const EngineTable> source, const taql::Select& select,
                                             taql::TableList tables) {
  auto kept = kept_columns(select, source->desc().columns);
  if (!kept) return std::nullopt;
  auto rows = picked_rows(*source, select, tables);
  if (!rows) return raise_taql(rows.error());
  if (const auto& view = source->view()) {
    if (!rows_through_view(*view, *rows)) return nullptr;
    for (auto& column : kept->columns) column = source->storage_column(column);
    source = view->source;
  }
  auto table = std::make_shared<const EngineTable>(
      EngineTable::projection(std::move(source), std::move(*rows), std::move(kept->columns), std::move(kept->names)));
  PyObject* answer = new_table_object(reference_native(std::move(table)));
  if (answer != nullptr) mark_selected_copy(answer);
  return answer;
}

PyObject* select_run(Native& native, std::string_view sql, bool user_columns) {
  std::shared_ptr<const EngineTable> source = core_source(native);
  if (!source) return nullptr;
  auto tokens = taql::tokenize(sql);
  if (!tokens) return raise_statement(tokens.error(), user_columns);
  Plain plain = plain_selection(std::move(*tokens), *source, user_columns);
  if (plain.failed) return nullptr;
  if (plain.select) {
    const EngineTable* bound[] = {source.get()};
    if (plain.picked == Picked::StoredColumns) {
      if (auto projected = projected_selection(source, *plain.select, bound)) return *projected;
    } else if (plain.select->where_ && plain.select->orderby.empty() && !plain.select->offset &&
               !plain.select->limit) {
      // Only picked by a condition: the rows are listed when the result is used for more
      // than its count.
      taql::EvalCtx ctx = taql::row_ctx(*source, bound);
      run_subqueries(ctx);
      auto rows = taql::where_flags(ctx, *plain.select->where_);
      if (!rows) return raise_statement(rows.error(), user_columns);
      return waiting_result(std::move(source), std::move(*rows));
    } else {
      auto rows = picked_rows(*source, *plain.select, bound);
      if (!rows) return raise_statement(rows.error(), user_columns);
      return reference_result(std::move(source), std::move(*rows));
    }
  }
  auto result = taql::execute(sql, *source);
  if (!result) return raise_statement(result.error(), user_columns);
  if (result->created_path()) {
    return raise(PyExc_RuntimeError, "taql: expected a SELECT result, got " + taql::outcome_text(*result));
  }
  PyObject* answer = materialise(std::move(*result->table()));
  if (answer != nullptr && plain.picked == Picked::StoredColumns) mark_selected_copy(answer);
  return answer;
}

PyObject* m_select_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.select_run()", {"sql"}, 1};
    PyObject* argv[1];
    std::string sql;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "sql", sql)) return nullptr;
    return select_run(native, sql);
  });
}

namespace {

// `query`, `select` and `sort`: the argument pasted into a statement; the ignored flags,
// when given, must be bools.
template <std::size_t N>
PyObject* statement_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           const Signature& sig, const char* (&flags)[N], std::string_view pattern) {
  return method(self, [&](Native& native) -> PyObject* {
    PyObject* argv[1 + N];
    std::string text;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], sig.names[0], text)) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
      bool ignored = false;
      if (flags[i] != nullptr && argv[1 + i] != nullptr && !arg(argv[1 + i], flags[i], ignored)) return nullptr;
    }
    return select_run(native, fmt::format(fmt::runtime(pattern), text), true);
  });
}

constexpr std::string_view kWhere = "SELECT * FROM $1 WHERE {}";

}  // namespace

PyObject* m_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"table.query()", {"query", "_options"}, 1};
  static const char* flags[] = {nullptr};  // _options: anything goes
  return statement_method(self, args, nargs, kwnames, sig, flags, kWhere);
}

PyObject* m_select(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"table.select()", {"query", "_sort", "_only_unnamed"}, 1};
  static const char* flags[] = {"_sort", "_only_unnamed"};
  return statement_method(self, args, nargs, kwnames, sig, flags, kWhere);
}

PyObject* m_sort(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"table.sort()", {"column", "_addtoprefix"}, 1};
  static const char* flags[] = {"_addtoprefix"};
  return statement_method(self, args, nargs, kwnames, sig, flags, "SELECT * FROM $1 ORDERBY {}");
}

PyObject* m_rownumbers(PyObject* self, PyObject*) {
  return method(self, [&](Native& native) -> PyObject* {
    const std::uint64_t count = row_count(native);
    if (PyErr_Occurred()) return nullptr;
    // A reference table's rows are fixed when it is made: the shared table is held, not
    // its row list copied, and the numbers go once, straight into the array.
    std::shared_ptr<const EngineTable> viewed;
    {
      std::lock_guard inner(native.inner_mu);
      if (const auto* ro = std::get_if<ReadOnlyInner>(&native.inner); ro && ro->table && ro->table->view()) {
        viewed = ro->table;
      }
    }
    const std::vector<std::uint64_t>* rows = native.reference && viewed ? &viewed->view()->rows : nullptr;
    if (rows != nullptr && rows->empty()) rows = nullptr;
    if (!numpy_api::ensure()) return nullptr;
    const npy_intp dims[1] = {static_cast<npy_intp>(rows != nullptr ? rows->size() : count)};
    PyObject* array = numpy_api::zeros(numpy_api::Dtype::UInt64, 1, dims);
    if (array == nullptr) return nullptr;
    auto* out = static_cast<std::uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    if (rows != nullptr) {
      std::memcpy(out, rows->data(), rows->size() * sizeof(std::uint64_t));
    } else {
      for (std::uint64_t i = 0; i < count; ++i) out[i] = i;
    }
    return array;
  });
}

}  // namespace tavorine::py::table
