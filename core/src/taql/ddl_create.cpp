// New tables: CREATE TABLE with its column definitions and keyword literals, and
// SELECT ... INTO. Both write through the engine's writable table (create_new), which
// replaces a table standing at the path as a whole.

#include <fmt/format.h>

#include <array>
#include <climits>
#include <cstdint>

#include "table/paths.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "taql/ddl.hpp"
#include "taql/ddl_internal.hpp"
#include "taql/messages.hpp"

namespace tavorine::taql {

namespace {

using tabledesc::ColumnDesc;
using types::DataType;

struct TypeWord {
  std::string_view word;  // upper case
  DataType type;
};
constexpr std::array<TypeWord, 31> kTypeWords = {{
    {"B", DataType::Bool},      {"BOOL", DataType::Bool},      {"BOOLEAN", DataType::Bool},
    {"U1", DataType::UChar},    {"CHAR", DataType::UChar},     {"UCHAR", DataType::UChar},
    {"I2", DataType::Short},    {"SH", DataType::Short},       {"SHORT", DataType::Short},
    {"I", DataType::Int},       {"I4", DataType::Int},         {"INT", DataType::Int},
    {"U4", DataType::UInt},     {"UINT", DataType::UInt},      {"I8", DataType::Int64},
    {"INT64", DataType::Int64}, {"F", DataType::Float},        {"R4", DataType::Float},
    {"FLOAT", DataType::Float}, {"D", DataType::Double},       {"R8", DataType::Double},
    {"DOUBLE", DataType::Double}, {"C", DataType::Complex},    {"C4", DataType::Complex},
    {"CF", DataType::Complex},  {"COMPLEX", DataType::Complex}, {"C8", DataType::DComplex},
    {"DC", DataType::DComplex}, {"DCOMPLEX", DataType::DComplex}, {"S", DataType::String},
    {"STRING", DataType::String},
}};

std::optional<DataType> type_of_word(const Tok& tok) {
  for (const auto& [word, type] : kTypeWords)
    if (tok.is_word(word)) return type;
  return std::nullopt;
}

// NDIM = n, MAXLEN = n, OPTION = n: a literal that fits a signed 32-bit field.
TaqlOutcome<std::int32_t> int_option(Parser& parser, std::string_view option) {
  const Tok* tok = parser.peek();
  if (tok == nullptr || tok->kind != TokKind::Int) {
    return fail(TaqlError::parse(messages::expected_integer(option, tok)));
  }
  const std::int64_t value = tok->int_value;
  if (value > INT32_MAX) return fail(TaqlError::parse(fmt::format("{} {} is out of range", option, value)));
  parser.next();
  return static_cast<std::int32_t>(value);
}

// SHAPE = [n, ...] after the "=": the extents as written (first axis slowest).
// GCC 12 warns that the moved error of the first TV_CHECK "may be used uninitialized"
// inside the error variant's inlined move (a known false positive of that release: the
// alternative moved is the one constructed); the warning is for this function alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TaqlOutcome<std::vector<std::int64_t>> shape_option(Parser& parser) {
  TV_CHECK(parser.expect_op("["));
  std::vector<std::int64_t> extents;
  while (true) {
    const Tok* tok = parser.peek();
    if (tok == nullptr || tok->kind != TokKind::Int) {
      return fail(TaqlError::parse(fmt::format("expected integer in SHAPE, found {}", token_text(tok))));
    }
    // Extents are stored as signed 32-bit numbers in table.dat.
    if (tok->int_value > INT32_MAX) return fail(TaqlError::eval("SHAPE too large"));
    extents.push_back(tok->int_value);
    parser.next();
    const Tok* after = parser.peek();
    if (after != nullptr && after->is_op(",")) {
      parser.next();
    } else if (after != nullptr && after->is_op("]")) {
      parser.next();
      return extents;
    } else {
      return fail(TaqlError::parse(fmt::format("expected , or ] in SHAPE, found {}", token_text(after))));
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

TaqlOutcome<RecordValue> parse_ddl_literal(Parser& parser) {
  const Tok* tok = parser.peek();
  if (tok != nullptr) {
    switch (tok->kind) {
      case TokKind::Ident:
        if (tok->is_word("TRUE") || tok->is_word("FALSE")) {
          const bool value = tok->is_word("TRUE");
          parser.next();
          return RecordValue(value);
        }
        break;
      case TokKind::Int: {
        // Integers that do not fit 32 bits keep their value as Int64.
        const std::int64_t value = tok->int_value;
        parser.next();
        if (value <= INT32_MAX) return RecordValue(static_cast<std::int32_t>(value));
        return RecordValue(value);
      }
      case TokKind::Float: {
        const double value = tok->float_value;
        parser.next();
        return RecordValue(value);
      }
      case TokKind::Str: {
        std::string value = tok->text;
        parser.next();
        return RecordValue(std::move(value));
      }
      case TokKind::Op: break;
    }
  }
  return fail(TaqlError::parse(fmt::format("expected literal, found {}", token_text(tok))));
}

TaqlOutcome<ColumnDesc> parse_column_spec(Parser& parser) {
  ColumnDesc column;
  column.name = TV_TRY(parser.expect_ident());
  column.data_manager_type = "StandardStMan";
  column.data_manager_group = "StandardStMan";
  const Tok* type_tok = parser.peek();
  const std::string type_word = TV_TRY(parser.expect_ident());
  const auto type = type_of_word(*type_tok);
  if (!type) return fail(TaqlError::eval(fmt::format("unknown DDL type: {}", type_word)));
  column.data_type = *type;

  bool ndim_given = false;
  const bool bracketed = parser.peek() && parser.peek()->is_op("[");
  if (bracketed) parser.next();
  while (const Tok* tok = parser.peek()) {
    if (tok->is_word("NDIM") || tok->is_word("SHAPE") || tok->is_word("MAXLEN") || tok->is_word("OPTION") ||
        tok->is_word("COMMENT")) {
      const Tok option = *parser.next();
      TV_CHECK(parser.expect_op("="));
      if (option.is_word("NDIM")) {
        column.ndim = TV_TRY(int_option(parser, "NDIM"));
        ndim_given = true;
      } else if (option.is_word("MAXLEN")) {
        column.max_length = TV_TRY(int_option(parser, "MAXLEN"));
      } else if (option.is_word("OPTION")) {
        column.option = TV_TRY(int_option(parser, "OPTION"));
      } else if (option.is_word("SHAPE")) {
        auto extents = TV_TRY(shape_option(parser));
        column.shape = std::vector<std::int64_t>(extents.rbegin(), extents.rend());
      } else {
        // A comment is accepted and not kept; anything but a word or a text ends the
        // options after it.
        const auto comment = parser.next();
        if (!comment || !(comment->is_ident() || comment->kind == TokKind::Str)) break;
      }
    } else if (bracketed && tok->is_op(",")) {
      parser.next();
    } else if (bracketed && tok->is_op("]")) {
      parser.next();
      break;
    } else {
      break;
    }
  }
  if (ndim_given) {
    column.kind = tabledesc::ArrayColumn{};
  } else {
    column.kind = tabledesc::ScalarColumn{tabledesc::zero_of(column.data_type)};
  }
  // Never-written cells are zeros of the fixed shape, up to the engine's largest default cell.
  if (column.shape && !tabledesc::default_cell_buildable(column)) return fail(TaqlError::eval("SHAPE too large"));
  return column;
}

TaqlOutcome<std::string> create_table(std::string_view text) {
  Parser parser(TV_TRY(tokenize(text)));
  TV_CHECK(ddl::expect_word(parser, "CREATE", "expected CREATE"));
  TV_CHECK(ddl::expect_word(parser, "TABLE", "expected TABLE"));
  std::string path = TV_TRY(parse_table_path(parser));

  tabledesc::TableDesc desc;
  if (parser.peek() && parser.peek()->is_op("[")) {
    parser.next();
    while (true) {
      desc.columns.push_back(TV_TRY(parse_column_spec(parser)));
      const Tok* tok = parser.peek();
      if (tok && tok->is_op(",")) {
        parser.next();
      } else if (tok && tok->is_op("]")) {
        parser.next();
        break;
      } else {
        return fail(TaqlError::parse(fmt::format("expected , or ] in column list, found {}", token_text(tok))));
      }
    }
  }
  std::uint64_t nrow = 0;
  while (true) {
    if (ddl::skip_word(parser, "KEYWORDS")) {
      TableRecord keywords;
      while (true) {
        const std::string name = TV_TRY(parser.expect_ident());
        TV_CHECK(parser.expect_op("="));
        keywords.set(name, TV_TRY(parse_ddl_literal(parser)));
        if (!(parser.peek() && parser.peek()->is_op(","))) break;
        parser.next();
      }
      desc.keywords = std::move(keywords);
    } else if (ddl::skip_word(parser, "LIMIT")) {
      const Tok* tok = parser.peek();
      if (tok == nullptr || tok->kind != TokKind::Int) {
        return fail(TaqlError::parse(messages::expected_integer("LIMIT", tok)));
      }
      // A table holds fewer rows than 2^32 (the row numbers of its column set).
      if (static_cast<std::uint64_t>(tok->int_value) >= tabledat::kMaxWritableRows) {
        return fail(TaqlError::eval(fmt::format("LIMIT {} is more rows than a table can hold", tok->int_value)));
      }
      nrow = static_cast<std::uint64_t>(tok->int_value);
      parser.next();
    } else {
      break;
    }
  }
  TV_CHECK(parser.expect_end());

  const std::string dir = table::absolute_dir(path);
  if (auto why = table::creation_refusal(dir)) return fail(TaqlError::eval(fmt::format("CREATE TABLE {}: {}", path, *why)));
  TV_CHECK(ddl::check_writable_here(dir));
  // A table has one column of a name.
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    for (std::size_t e = 0; e < c; ++e) {
      if (desc.columns[e].name == desc.columns[c].name) {
        return fail(table::WriteTableError::duplicate_column(desc.columns[c].name));
      }
    }
  }
  // Never-written cells are the engine's defaults: the scalar zeros of the description,
  // zeros of the fixed shape for array columns (none for arrays without one).
  auto created = table::WritableTable::create_beside(dir, std::move(desc), ddl::kStatementLock, nrow);
  if (!created) return fail(TaqlError::eval(fmt::format("CREATE TABLE {}: {}", path, created.error().message())));
  return path;
}

TaqlOutcome<std::string> run_select_into(const std::string& path, const Select& select, TableList tables) {
  TaqlTable result = TV_TRY(run_select(select, tables, ResultForm::Typed));
  // A new table starts without the source's keywords.
  result.source_keywords = TableRecord{};
  ResultColumns described = TV_TRY(describe_result(std::move(result)));
  const std::uint64_t nrow = described.nrow;
  const std::string dir = table::absolute_dir(path);
  if (auto why = table::creation_refusal(dir)) return fail(TaqlError::eval(fmt::format("SELECT INTO {}: {}", path, *why)));
  TV_CHECK(ddl::check_writable_here(dir));
  auto created = table::WritableTable::create_beside(dir, std::move(described.desc), ddl::kStatementLock, nrow,
                                                     std::move(described.columns));
  if (!created) return fail(TaqlError::eval(fmt::format("SELECT INTO {}: {}", path, created.error().message())));
  return path;
}

}  // namespace tavorine::taql
