// The statements that only look at a table: COUNT, CALC, and SHOW / HELP.
#include <fmt/format.h>

#include "taql/ddl.hpp"
#include "taql/ddl_internal.hpp"
#include "taql/eval.hpp"
#include "taql/eval_internal.hpp"
#include "taql/messages.hpp"

namespace tavorine::taql {

namespace {

constexpr std::string_view kHelp =
    "TaQL statements: SELECT [INTO], CREATE TABLE, COUNT, UPDATE, DELETE, INSERT INTO, DROPTABLE, "
    "ALTER TABLE (ADD/DROP/RENAME COLUMN, SET/REMOVE keyword), SHOW TABLE, CALC";

// Subqueries in the expressions run as SELECTs.
TaqlOutcome<TaqlTable> subquery(const Select& sub, TableList list) { return run_select(sub, list); }

// Each pass of the loop adds one cell to each of the five columns, so row i describes column i of
// the table. A new heading needs its own append in the loop, or the columns end up with different
// lengths.
TaqlTable column_table(const table::Table& table) {
  TaqlTable out;
  out.colnames = {"name", "datatype", "ndim", "shape", "comment"};
  // The loop indexes columns directly, so the five must exist first. A table without columns still
  // answers with the headings and no rows.
  out.columns.resize(out.colnames.size());
  for (const auto& column : table.desc().columns) {
    out.columns[0].emplace_back(column.name);
    out.columns[1].emplace_back(std::string(types::value_type_name(column.data_type)));
    out.columns[2].emplace_back(std::int64_t{column.ndim});
    // A column with no shape and one with an empty shape both show as "scalar"; a shape of 2 and 3
    // shows as "[2, 3]".
    const bool fixed = column.shape && !column.shape->empty();
    out.columns[3].emplace_back(fixed ? fmt::format("[{}]", fmt::join(*column.shape, ", ")) : std::string("scalar"));
    out.columns[4].emplace_back(column.comment);
  }
  return out;
}

}  // namespace

// Accepts COUNT FROM t, COUNT * FROM t and COUNT a, b FROM t, each with an optional WHERE, and
// fails on anything left over after that.
TaqlOutcome<CountQuery> parse_count(std::vector<Tok> tokens) {
  Parser parser(std::move(tokens));
  TV_CHECK(ddl::expect_word(parser, "COUNT", "expected COUNT"));
  // The next test dereferences peek(), which needs a token to be there.
  if (parser.at_end()) return fail(TaqlError::parse("expected FROM after COUNT"));
  if (parser.peek()->is_op("*")) {
    parser.next();
  } else if (!ddl::at_word(parser, "FROM")) {
    // The columns are parsed and not used: the count is of rows.
    TV_TRY(parser.parse_column_list());
  }
  // Taken before expect_ident moves on, so that the keyword test sees the token itself, while word
  // supplies the text for the error.
  const Tok* from = parser.peek();
  const std::string word = TV_TRY(parser.expect_ident());
  if (!from->is_word("FROM")) return fail(TaqlError::parse(messages::expected_word("FROM", word)));
  CountQuery count;
  count.table = TV_TRY(parse_table_ref(parser));
  // Without WHERE the field stays empty, and run_count then answers with the row count of the
  // whole table.
  if (ddl::skip_word(parser, "WHERE")) count.where_ = TV_TRY(parser.parse_or());
  TV_CHECK(parser.expect_end());
  return count;
}

TaqlOutcome<TaqlTable> run_count(const CountQuery& query, TableList tables) {
  // Declared in this scope because source may point into it, and source is used until the count is
  // done.
  std::optional<table::Table> slot;
  const table::Table* source = TV_TRY(resolve_table(query.table, tables, slot));
  const auto nrow = static_cast<std::int64_t>(source->nrow());
  std::int64_t count = nrow;
  if (const auto& where = query.where_) {
    EvalCtx ctx = row_ctx(*source, tables);
    // Has to be set before the condition is checked and evaluated, so that a subquery inside WHERE
    // can run.
    ctx.run_subquery = subquery;
    TV_CHECK(check_expression(ctx, *where, false, "WHERE"));
    count = static_cast<std::int64_t>(TV_TRY(ctx.count_where(*where)));
  }
  TaqlTable out;
  out.colnames = {"count"};
  out.columns = {{RecordValue(count)}};
  return out;
}

// The whole statement is parsed before the table is resolved, so a syntax error is reported first.
// The answer is a single row with one column per expression: two expressions give col0 and col1.
TaqlOutcome<TaqlTable> run_calc(std::vector<Tok> tokens, TableList tables) {
  Parser parser(std::move(tokens));
  TV_CHECK(ddl::expect_word(parser, "CALC", "expected CALC"));
  std::vector<Expr> exprs;
  exprs.push_back(TV_TRY(parser.parse_or()));
  while (parser.peek() && parser.peek()->is_op(",")) {
    parser.next();
    exprs.push_back(TV_TRY(parser.parse_or()));
  }
  // FROM is required even when the expressions name no column, since the evaluation context is
  // built from a table.
  if (!ddl::skip_word(parser, "FROM")) {
    return fail(TaqlError::eval("CALC requires FROM <table> to evaluate in a row context"));
  }
  const TableRef ref = TV_TRY(parse_table_ref(parser));
  TV_CHECK(parser.expect_end());

  std::optional<table::Table> slot;
  const table::Table* source = TV_TRY(resolve_table(ref, tables, slot));
  EvalCtx ctx = row_ctx(*source, tables);
  ctx.run_subquery = subquery;
  TaqlTable out;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    // Row 0 also of a table without rows: an expression of literals still has a value.
    out.colnames.push_back(fmt::format("col{}", i));
    // One expression that fails to evaluate, or whose value cannot be stored as a cell, fails the
    // whole statement; no partial row is returned.
    auto cell = stored_cell(TV_TRY(ctx.eval_row(exprs[i], 0)));
    if (!cell) return fail(TaqlError::eval(std::move(cell).error()));
    out.columns.push_back({std::move(*cell)});
  }
  return out;
}

// The first word is consumed without looking at which it is, so SHOW TABLE t and HELP TABLE t give
// the same answer.
TaqlOutcome<TaqlTable> run_show(std::vector<Tok> tokens, TableList tables) {
  Parser parser(std::move(tokens));
  TV_TRY(parser.expect_ident());
  if (ddl::skip_word(parser, "TABLE")) {
    const TableRef ref = TV_TRY(parse_table_ref(parser));
    TV_CHECK(parser.expect_end());
    std::optional<table::Table> slot;
    // The column listing is built while slot is still alive, since the resolved pointer may refer
    // to it.
    return column_table(*TV_TRY(resolve_table(ref, tables, slot)));
  }
  // SHOW or HELP followed by anything else (a topic) answers with the overview.
  TaqlTable out;
  out.colnames = {"help"};
  out.columns = {{RecordValue(std::string(kHelp))}};
  return out;
}

}  // namespace tavorine::taql
