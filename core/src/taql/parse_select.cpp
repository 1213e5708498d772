// SELECT syntax and the pieces other statements share with it: table references, table
// paths, the column list and the WHERE / ORDERBY / LIMIT / OFFSET clauses.
#include <algorithm>
#include <array>
#include <charconv>

#include "taql/messages.hpp"
#include "taql/taql.hpp"
#include "text.hpp"

namespace tavorine::taql {
namespace {

// Recursive-descent steps that turn a token list into a Select, a Tail, a column list or a table
// reference. The steps share the parser's position: each one reads from it and moves it past what
// it took, so the order of calls is the grammar. Failures travel up as plain message strings
// through TV_TRY, and the public functions near the end pass the results through lift to give a
// TaqlOutcome. Tail clauses are read one per call, and the callers loop until a call reports that
// it took nothing.
constexpr std::array<std::string_view, 41> kClauseWords = {
    "as",      "or",      "asc",     "and",      "not",     "set",     "add",    "desc",   "from",
    "into",    "drop",    "calc",    "show",     "help",    "ndim",    "where",  "limit",  "count",
    "alter",   "table",   "shape",   "having",   "offset",  "unique",  "rename", "remove", "insert",
    "update",  "delete",  "select",  "create",   "values",  "column",  "option", "maxlen", "orderby",
    "groupby", "keyword", "comment", "keywords", "droptable"};

// Where a table is expected these operators are parts of a name, so my-data is one path and not a
// subtraction.
bool is_path_operator(const Tok& tok) {
  return tok.is_op("-") || tok.is_op(".") || tok.is_op("/") || tok.is_op(":");
}

template <class T>
using Step = Result<T, std::string>;

Step<TableRef> table_ref_step(Parser& parser);
Step<std::string> path_step(Parser& parser);

// LIMIT n / OFFSET n: the count must be an integer token.
Step<std::int64_t> parse_count(Parser& parser, std::string_view clause) {
  const Tok* tok = parser.peek();
  if (!tok || tok->kind != TokKind::Int)
    return fail(messages::expected_integer(clause, tok));
  // The token is read again after the advance, so next() must leave the token list in place.
  parser.next();
  return tok->int_value;
}

}  // namespace

bool is_clause_word(std::string_view word) {
  // The longest entry in the table is "droptable", with 9 letters, so longer words skip the
  // lower-cased copy and the search. A longer entry would never be found unless this bound grows
  // with it.
  if (word.size() > 9) return false;
  return std::ranges::find(kClauseWords, text::ascii_lower(word)) != kClauseWords.end();
}

Parser::Step<std::vector<OrderKey>> Parser::order_keys() {
  std::vector<OrderKey> keys;
  while (true) {
    OrderKey key{TV_TRY(or_level()), false};
    if (const Tok* tok = peek(); tok && tok->is_word("ASC")) {
      ++pos_;
    } else if (tok && tok->is_word("DESC")) {
      ++pos_;
      key.desc = true;
    }
    keys.push_back(std::move(key));
    if (!(peek() && peek()->is_op(","))) break;
    ++pos_;
  }
  return keys;
}

// Takes at most one clause. False means the position has not moved, so the caller can try
// something else there. A repeated WHERE, LIMIT or OFFSET replaces the earlier value, while
// ORDERBY and GROUPBY append. With a null `select`, HAVING and GROUPBY are not recognised and stay
// unread.
Parser::Step<bool> Parser::clause(std::optional<Expr>& where_, std::vector<OrderKey>& orderby,
                                  std::optional<std::int64_t>& limit, std::optional<std::int64_t>& offset,
                                  Select* select) {
  const Tok* tok = peek();
  if (!tok || !tok->is_ident()) return false;
  if (tok->is_word("WHERE")) {
    ++pos_;
    where_ = TV_TRY(or_level());
  } else if (tok->is_word("ORDERBY") || tok->is_word("ORDER")) {
    ++pos_;
    // `tok` still points at the keyword already passed, so BY is skipped only after ORDER, never
    // after ORDERBY.
    if (tok->is_word("ORDER") && peek() && peek()->is_word("BY")) ++pos_;
    for (OrderKey& key : TV_TRY(order_keys())) orderby.push_back(std::move(key));
  } else if (tok->is_word("LIMIT")) {
    ++pos_;
    limit = TV_TRY(parse_count(*this, "LIMIT"));
  } else if (tok->is_word("OFFSET")) {
    ++pos_;
    offset = TV_TRY(parse_count(*this, "OFFSET"));
  } else if (select && tok->is_word("HAVING")) {
    ++pos_;
    select->having = TV_TRY(or_level());
  } else if (select && tok->is_word("GROUPBY")) {
    ++pos_;
    while (true) {
      select->groupby.push_back(TV_TRY(or_level()));
      if (!(peek() && peek()->is_op(","))) break;
      ++pos_;
    }
  } else {
    return false;
  }
  return true;
}

Parser::Step<Select> Parser::select_statement() {
  std::string word = TV_TRY(ident());
  // ident() has just moved past the word, so the token before the position is the one to test; the
  // string serves the message.
  if (!tokens_[pos_ - 1].is_word("SELECT"))
    return fail(messages::expected_word("SELECT", word));
  Select select;
  if (peek() && peek()->is_word("UNIQUE")) {
    ++pos_;
    select.unique = true;
  }
  // A star leaves `columns` unset, which identity_projection takes to mean every column.
  if (peek() && peek()->is_op("*")) {
    ++pos_;
  } else {
    select.columns = TV_TRY(column_list());
  }
  if (peek() && peek()->is_word("INTO")) {
    ++pos_;
    select.into = TV_TRY(path_step(*this));
  }
  word = TV_TRY(ident());
  if (!tokens_[pos_ - 1].is_word("FROM"))
    return fail(messages::expected_word("FROM", word));
  select.table = TV_TRY(table_ref_step(*this));
  // Clauses are accepted in any order. HAVING may therefore come before GROUPBY, and the check
  // that pairs them has to wait until the loop ends.
  while (TV_TRY(clause(select.where_, select.orderby, select.limit, select.offset, &select))) {
  }
  // HAVING filters groups; without GROUPBY there are none to filter.
  if (select.having && select.groupby.empty()) return fail(std::string(messages::kHavingWithoutGroupby));
  return select;
}

Parser::Step<std::vector<ColumnEntry>> Parser::column_list() {
  std::vector<ColumnEntry> entries;
  while (true) {
    ColumnEntry entry{TV_TRY(or_level()), std::nullopt};
    if (peek() && peek()->is_word("AS")) {
      ++pos_;
      entry.name = TV_TRY(ident());
    }
    entries.push_back(std::move(entry));
    if (!(peek() && peek()->is_op(","))) break;
    ++pos_;
  }
  return entries;
}

namespace {

Step<TableRef> table_ref_step(Parser& parser) {
  const Tok* tok = parser.peek();
  if (!tok || !tok->is_ident() || !tok->text.starts_with('$'))
    return TableRef::path(TV_TRY(path_step(parser)));
  parser.next();
  const std::string_view digits = std::string_view(tok->text).substr(1);
  std::uint64_t index = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  const bool all_digits = std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  // from_chars stops at the first character that is not a digit and reports overflow in `ec`. So
  // "$", "$1x" and a number beyond 64 bits are refused, while "$007" gives table 7.
  if (digits.empty() || !all_digits || res.ec != std::errc() || res.ptr != digits.data() + digits.size())
    return fail(messages::invalid_table_reference(tok->text));
  if (index == 0) return fail(std::string(messages::kOneBased));
  return TableRef::table(index);
}

Step<std::string> path_step(Parser& parser) {
  const Tok* first = parser.peek();
  if (first && first->kind == TokKind::Str) {
    // A quoted path is taken as written, but never empty (that would name the current
    // directory).
    if (first->text.empty()) return fail(messages::expected_table_path(first->text));
    parser.next();
    return first->text;
  }
  if (!first || !(first->is_ident() || is_path_operator(*first)))
    return fail(messages::expected_table_path(first));
  parser.next();
  // The path is the statement's own text of one unbroken run of tokens (so /data/007
  // keeps its zeros). A blank inside an unquoted path would otherwise join two words
  // into the name of some other directory: that is refused, and the path must be quoted.
  std::string path = first->text;
  std::size_t end = first->end;
  while (const Tok* tok = parser.peek()) {
    // A clause word ends the path, so in `data/T1 LIMIT 5` the LIMIT is left for clause(). The
    // first token is not held to this test.
    const bool continues = (tok->is_ident() && !is_clause_word(tok->text)) ||
                           tok->kind == TokKind::Int || is_path_operator(*tok);
    if (!continues) break;
    // Tokens touch when one begins where the last ended. In `/data/my obs` the path ends at offset
    // 8 and obs begins at 9, so it is refused.
    if (tok->begin != end)
      return fail(messages::path_continues_after_blank(path, *tok));
    path += tok->text;
    end = tok->end;
    parser.next();
  }
  // Kept for the message, since trimming turns "/" into an empty path, which is refused;
  // "data/T1/" becomes "data/T1".
  const std::string written = path;
  while (path.ends_with('/')) path.pop_back();
  if (path.empty())
    return fail(messages::expected_table_path(written));
  return path;
}

}  // namespace

TaqlOutcome<TableRef> parse_table_ref(Parser& parser) { return Parser::lift(table_ref_step(parser)); }
TaqlOutcome<std::string> parse_table_path(Parser& parser) { return Parser::lift(path_step(parser)); }
TaqlOutcome<Select> Parser::parse_select() { return lift(select_statement()); }
TaqlOutcome<std::vector<ColumnEntry>> Parser::parse_column_list() { return lift(column_list()); }

TaqlOutcome<bool> Parser::parse_tail_clause(Tail& tail) {
  return lift(clause(tail.where_, tail.orderby, tail.limit, tail.offset, nullptr));
}

// Stops at the first token that starts no tail clause and does not check for the end of the text,
// which is left to the caller.
TaqlOutcome<Tail> parse_tail(Parser& parser) {
  Tail tail;
  while (TV_TRY(parser.parse_tail_clause(tail))) {
  }
  return tail;
}

TaqlOutcome<Select> parse_select_statement(std::string_view text) {
  Parser parser(TV_TRY(tokenize(text)));
  Select select = TV_TRY(parser.parse_select());
  // The clause loop simply stops at a word it does not know, so leftover text is caught only here.
  TV_CHECK(parser.expect_end());
  return select;
}

// True when the selection gives exactly the table's columns, in order and under their own names.
// For columns a, b, `SELECT b, a` is false, and so is `SELECT a AS a, b`, because any alias counts
// as a change.
bool identity_projection(const Select& select, std::span<const tabledesc::ColumnDesc> columns) {
  if (!select.columns) return true;
  const auto& entries = *select.columns;
  // This must come before the loop, which indexes both lists with the same i.
  if (entries.size() != columns.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto* name = entries[i].expr.get_if<Expr::Name>();
    if (entries[i].name || !name || name->name != columns[i].name) return false;
  }
  return true;
}

}  // namespace tavorine::taql
