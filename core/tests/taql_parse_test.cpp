// The TaQL front end: tokens, expressions, SELECT statements, table paths, the statement
// entry and its refusals, checked through the debug forms that messages embed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "taql/taql.hpp"

namespace {

using namespace tavorine;
using taql::Expr;
using taql::Parser;
using taql::TaqlError;

// The token list's debug form, or the error's message.
std::string tokens_or_error(std::string_view text) {
  auto toks = taql::tokenize(text);
  // Both outcomes fold into one string, so a single table can hold good and bad inputs. A token
  // list begins with "[", which keeps it distinct from the "error: " prefix.
  if (!toks) return "error: " + toks.error().message();
  return taql::debug_text(std::span<const taql::Tok>(*toks));
}

// Each row pins one decision of the tokenizer. Operators take the longest match, so "a<=>b" yields
// one "<=>" and not "<=" then ">". An exponent needs digits, so "1e+" falls back to Int(1),
// Ident("e"), Op("+"). A number cannot start with a dot, so ".5" is Op(".") then Int(5).
TEST(TaqlTokenize, TokenTable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A doubled quote inside a string stands for one quote, which is why "'abc''" is unterminated:
  // its last two quotes are content and no closer is left. The sign is a separate token, so the
  // largest integer accepted is 9223372036854775807, and one more is an error rather than a wrap
  // or a float. An invalid byte such as \xff is reported as the replacement character.
  const std::vector<Case> cases = {
      {"", "[]"},
      {" \t\r\n\v\f", "[]"},
      {"'it''s'", R"([Str("it's")])"},
      {"''", R"([Str("")])"},
      {"'abc", "error: unterminated string"},
      {"'abc''", "error: unterminated string"},
      {"'é\t\"'", R"([Str("é\t\"")])"},
      {"\"x\"", R"([Op("\""), Ident("x"), Op("\"")])"},
      {"12 12.5 12. 1e3 1E+3 2.5e-5 1e16", "[Int(12), Float(12.5), Float(12.0), Float(1000.0), Float(1000.0), "
                                          "Float(2.5e-5), Float(1e16)]"},
      {"1e", R"([Int(1), Ident("e")])"},
      {"1e+", R"([Int(1), Ident("e"), Op("+")])"},
      {".5", R"([Op("."), Int(5)])"},
      {"1e999", "[Float(inf)]"},
      {"9223372036854775807", "[Int(9223372036854775807)]"},
      {"9223372036854775808", "error: invalid number 9223372036854775808"},
      {"-5", R"([Op("-"), Int(5)])"},
      {"a<=>b", R"([Ident("a"), Op("<=>"), Ident("b")])"},
      {"a<>b a!=b a<=b a<b", R"([Ident("a"), Op("<>"), Ident("b"), Ident("a"), Op("!="), Ident("b"), )"
                             R"(Ident("a"), Op("<="), Ident("b"), Ident("a"), Op("<"), Ident("b")])"},
      {"a!<b a!<", R"([Ident("a"), Op("!<"), Ident("b"), Ident("a"), Op("!<")])"},
      {"a=!b a=-1", R"([Ident("a"), Op("="), Op("!"), Ident("b"), Ident("a"), Op("="), Op("-"), Int(1)])"},
      {"x||y|z&&w&v", R"([Ident("x"), Op("||"), Ident("y"), Op("|"), Ident("z"), Op("&&"), Ident("w"), )"
                      R"(Op("&"), Ident("v")])"},
      {"MAIN.DATA $1 _a$b.c 3x", R"([Ident("MAIN.DATA"), Ident("$1"), Ident("_a$b.c"), Int(3), Ident("x")])"},
      {"`\\;[]{}@?^", R"([Op("`"), Op("\\"), Op(";"), Op("["), Op("]"), Op("{"), Op("}"), Op("@"), Op("?"), )"
                      R"(Op("^")])"},
      {"a \x07", R"(error: unexpected character '\u{7}' at position 2)"},
      {"x=€", "error: unexpected character '€' at position 2"},
      {"ab\x7f", R"(error: unexpected character '\u{7f}' at position 2)"},
      {"x \xff", "error: unexpected character '\xEF\xBF\xBD' at position 2"},
  };
  // The input is streamed into the failure message because the rows share this one line, and the
  // line number alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(tokens_or_error(c.text), c.expected) << c.text;
}

// Offsets count from zero and `end` is one past the last character. In this text "007" fills
// positions 4 to 6, giving 4 and 7, and the string with both its outer quotes fills 10 to 15,
// giving 10 and 16.
TEST(TaqlTokenize, TokensKeepTheirSpellingAndPlace) {
  auto toks = taql::tokenize("x = 007 + 'a''b'");
  ASSERT_TRUE(toks);
  ASSERT_EQ(toks->size(), 5u);
  // The spelling survives beside the value: int_value is 7, yet the text stays "007". A table path
  // such as /data/007/x, tested below, could not be rebuilt from the number alone.
  EXPECT_EQ((*toks)[2].text, "007");
  EXPECT_EQ((*toks)[2].int_value, 7);
  EXPECT_EQ((*toks)[2].begin, 4u);
  EXPECT_EQ((*toks)[2].end, 7u);
  EXPECT_EQ((*toks)[4].begin, 10u);
  EXPECT_EQ((*toks)[4].end, 16u);
  // Token equality leaves position out: the right side is built from the unescaped value and knows
  // nothing of offsets 10 and 16, yet the two must compare equal.
  EXPECT_EQ((*toks)[4], taql::Tok::str("a'b"));
}

// The expression's debug form and the tokens left after it, or the error's message.
std::string expr_or_error(std::string_view text) {
  auto toks = taql::tokenize(text);
  if (!toks) return "error: " + toks.error().message();
  // The parser takes over the token list, so `toks` must not be read after this line.
  Parser parser(std::move(*toks));
  // parse_or is the entry for the loosest binding operator, so it covers the whole expression
  // grammar.
  auto expr = parser.parse_or();
  if (!expr) return "error: " + expr.error().message();
  std::string out = taql::debug_text(*expr);
  // Leftover tokens are no error at this level; refusing them is the statement's job. Showing them
  // reveals where the expression stopped: "a NOT b" gives Name("a") with NOT and b still unread.
  if (!parser.at_end()) out += " rest " + taql::debug_text(parser.remaining());
  return out;
}

// From loosest to tightest the rows fix: OR, AND, comparison, + and -, then * / %, then unary
// operators, then indexing. NOT sits with the unary operators, so "NOT a = b" is (NOT a) = b,
// unlike standard SQL. Operators of equal rank group to the left: 7-2-1 is (7-2)-1.
TEST(TaqlExpr, PrecedenceAndForms) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Comparisons do not chain: "a = b = c" stops after the first and leaves "= c". The right side
  // of LIKE is narrower than a sum, so "+ 'y'" is left over as well. TRUE and FALSE become Int(1)
  // and Int(0), except before a parenthesis, where "true(1)" is a call. A bracket at the start of
  // an operand opens a subquery, so "[1]" fails, while after IN it may open a set.
  const std::vector<Case> cases = {
      {"a OR b AND c", R"(Binary(Or, Name("a"), Binary(And, Name("b"), Name("c"))))"},
      {"a || b | c", R"(Binary(Or, Binary(Or, Name("a"), Name("b")), Name("c")))"},
      {"a & b && c", R"(Binary(And, Binary(And, Name("a"), Name("b")), Name("c")))"},
      {"1+2*3", "Binary(Add, Int(1), Binary(Mul, Int(2), Int(3)))"},
      {"7-2-1", "Binary(Sub, Binary(Sub, Int(7), Int(2)), Int(1))"},
      {"8/4/2", "Binary(Div, Binary(Div, Int(8), Int(4)), Int(2))"},
      {"5%3*2", "Binary(Mul, Binary(Mod, Int(5), Int(3)), Int(2))"},
      {"-a[1]", R"(Unary(Neg, Index(Name("a"), Int(1))))"},
      {"-2*3", "Binary(Mul, Unary(Neg, Int(2)), Int(3))"},
      {"!a", R"(Unary(Not, Name("a")))"},
      {"~a", R"(Unary(Not, Name("a")))"},
      {"NOT NOT a", R"(Unary(Not, Unary(Not, Name("a"))))"},
      {"--a", R"(Unary(Neg, Unary(Neg, Name("a"))))"},
      {"NOT a = b", R"(Binary(Eq, Unary(Not, Name("a")), Name("b")))"},
      {"a ~ 'x.*'", R"(Binary(Regex { negated: false }, Name("a"), Str("x.*")))"},
      {"a !~ 'x'", R"(Binary(Regex { negated: true }, Name("a"), Str("x")))"},
      {"a NOT LIKE 'x%'", R"(Binary(Like { case_insensitive: false, negated: true }, Name("a"), Str("x%")))"},
      {"a not ilike 'x%'", R"(Binary(Like { case_insensitive: true, negated: true }, Name("a"), Str("x%")))"},
      {"a LIKE 'x' + 'y'",
       R"(Binary(Like { case_insensitive: false, negated: false }, Name("a"), Str("x")) rest [Op("+"), Str("y")])"},
      {"a NOT IN (1,2)", R"(Binary(In { negated: true }, Name("a"), Set([Int(1), Int(2)])))"},
      {"a in [1, b+1]", R"(Binary(In { negated: false }, Name("a"), Set([Int(1), Binary(Add, Name("b"), Int(1))])))"},
      {"a IN ()", R"(Binary(In { negated: false }, Name("a"), Set([])))"},
      {"a IN []", R"(Binary(In { negated: false }, Name("a"), Set([])))"},
      {"a NOT b", R"(Name("a") rest [Ident("NOT"), Ident("b")])"},
      {"a = b = c", R"(Binary(Eq, Name("a"), Name("b")) rest [Op("="), Ident("c")])"},
      {"a == b <> c", R"(Binary(Eq, Name("a"), Name("b")) rest [Op("<>"), Ident("c")])"},
      {"a<=b", R"(Binary(Le, Name("a"), Name("b")))"},
      {"a>=b", R"(Binary(Ge, Name("a"), Name("b")))"},
      {"a!=b", R"(Binary(Ne, Name("a"), Name("b")))"},
      {"f()", R"(Call("f", []))"},
      {"max(a, 1)", R"(Call("max", [Name("a"), Int(1)]))"},
      {"TRUE + true + True + FALSE", "Binary(Add, Binary(Add, Binary(Add, Int(1), Int(1)), Int(1)), Int(0))"},
      {"true(1)", R"(Call("true", [Int(1)]))"},
      {"m[1][2]", R"(Index(Index(Name("m"), Int(1)), Int(2)))"},
      {"f(x)[0]", R"(Index(Call("f", [Name("x")]), Int(0)))"},
      {"(a+b)[1]", R"(Index(Binary(Add, Name("a"), Name("b")), Int(1)))"},
      {"$1 + t.col + NULL", R"(Binary(Add, Binary(Add, Name("$1"), Name("t.col")), Name("NULL")))"},
      {"2.5e-5 + 'a\"b'", R"(Binary(Add, Float(2.5e-5), Str("a\"b")))"},
      {"[SELECT a FROM $1][0]",
       R"(Index(Subquery(Select { unique: false, columns: Some([(Name("a"), None)]), table: Table(1), )"
       R"(where_: None, orderby: [], groupby: [], having: None, limit: None, offset: None, into: None }), Int(0)))"},
      {"a IN 1", "error: IN expects a set, found `1`"},
      {"a IN", "error: IN expects a set, found the end of the statement"},
      {"a IN (1, 2]", "error: expected `)`, found `]`"},
      {"f(a,)", "error: unexpected token in expression: `)`"},
      {"()", "error: unexpected token in expression: `)`"},
      {"m[1,2]", "error: expected `]`, found `,`"},
      {"(a", "error: expected `)`, found the end of the statement"},
      {"[1]", "error: expected identifier, found `1`"},
      {"[SELECT a FROM $1", "error: expected `]`, found the end of the statement"},
      {"a +", "error: unexpected token in expression: the end of the statement"},
      {"+a", "error: unexpected token in expression: `+`"},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_or_error(c.text), c.expected) << c.text;
}

// Only bare literal nodes have a value here. A negative number parses as Neg over Int, so even -1
// is refused, just like a name.
TEST(TaqlExpr, LiteralValues) {
  EXPECT_EQ(*taql::literal_value(Expr::integer(3)), record::RecordValue(std::int64_t{3}));
  EXPECT_EQ(*taql::literal_value(Expr::floating(2.5)), record::RecordValue(2.5));
  EXPECT_EQ(*taql::literal_value(Expr::str("x")), record::RecordValue(std::string("x")));
  for (const Expr& e : {Expr::unary(taql::UnaryOp::Neg, Expr::integer(1)), Expr::name("x")}) {
    auto v = taql::literal_value(e);
    ASSERT_FALSE(v);
    // The kind of error is checked as well as its text, since callers can tell errors apart
    // through get_if.
    EXPECT_NE(v.error().get_if<TaqlError::Eval>(), nullptr);
    EXPECT_EQ(v.error().message(), "expected a literal value in SET keyword");
  }
}

// A chain of n terms joined by `op`, e.g. 1+1+...+1.
std::string chain(std::size_t n, std::string_view op) {
  // The first term is placed before the loop, so n terms get n - 1 operators: n = 3 with "+" gives
  // 1+1+1. An n of 0 would still give "1".
  std::string text = "1";
  // This is a slight overestimate, as there is one operator fewer than terms: for 100000 terms and
  // "+", 200000 is reserved and 199999 used.
  text.reserve(n * (op.size() + 1));
  for (std::size_t i = 1; i < n; ++i) (text += op) += "1";
  return text;
}

// A chain groups to the left, so its tree is about 100000 levels deep although the text has no
// nesting. Code that called itself once per level to copy, compare, print or free it could exhaust
// the stack. The two operators take different precedence levels of the parser.
TEST(TaqlExpr, LongChainsParseCopyCompareAndFreeWithoutRecursion) {
  for (std::string_view op : {"+", " AND "}) {
    auto toks = taql::tokenize(chain(100000, op));
    ASSERT_TRUE(toks);
    Parser parser(std::move(*toks));
    auto expr = parser.parse_or();
    ASSERT_TRUE(expr) << expr.error().message();
    EXPECT_TRUE(parser.at_end());
    // The copy must own its nodes, because it is taken apart below while *expr has to stay whole.
    Expr copy = *expr;
    EXPECT_EQ(copy, *expr);
    // Printing walks the full depth too. Comparing the sizes keeps two very long texts out of a
    // failure message.
    EXPECT_EQ(taql::debug_text(copy).size(), taql::debug_text(*expr).size());
    // Moving a subtree over its own root frees the rest of the chain.
    copy = std::move(*copy.get_if<Expr::Binary>()->left);
    // The copy has lost its last term and holds 99999, while the original still has 100000. Had
    // the two shared nodes, the move would have damaged *expr as well.
    EXPECT_NE(copy, *expr);
  }
}

// An expression as messages show it: as a user writes it, and read back by the parser
// as the same tree.
TEST(TaqlExpr, SourceTextReadsBackAsTheSameTree) {
  // The left text is what is parsed and the right is what source_text must print. Parentheses
  // appear only where the tree needs them: "(a-b)-c" loses them, since left grouping is the
  // default, but "a-(b-c)" keeps them. Some spellings are normalised: = prints as ==, and sets
  // print in square brackets. 3.0 keeps its decimal so that it reads back as a float.
  const std::pair<const char*, const char*> cases[] = {
      {"a+b*c", "a + b * c"},
      {"(a+b)*c", "(a + b) * c"},
      {"a-(b-c)", "a - (b - c)"},
      {"(a-b)-c", "a - b - c"},
      {"-(x+1)", "-(x + 1)"},
      {"- -x", "-(-x)"},
      {"NOT a AND b OR c", "NOT a AND b OR c"},
      {"a OR b AND c", "a OR b AND c"},
      {"(a OR b) AND c", "(a OR b) AND c"},
      {"x IN (1, 2.5, 'a')", "x IN [1, 2.5, 'a']"},
      {"x NOT IN [1]", "x NOT IN [1]"},
      {"gsum(d[1+2])", "gsum(d[1 + 2])"},
      {"s NOT ILIKE 'it''s'", "s NOT ILIKE 'it''s'"},
      {"s !~ p", "s !~ p"},
      {"3.0 * 1e-7", "3.0 * 0.0000001"},
      {"(a < b) = (c > d)", "(a < b) == (c > d)"},
      {"x IN ([SELECT a FROM $1])", "x IN [[SELECT ...]]"},
  };
  for (const auto& [text, want] : cases) {
    // EXPECT is used because the ASSERT macros contain a plain return and so cannot stand in a
    // lambda that returns a value. A failed parse gives a default Expr.
    const auto parse = [](std::string_view t) {
      auto toks = taql::tokenize(t);
      EXPECT_TRUE(toks);
      Parser parser(std::move(*toks));
      auto e = parser.parse_or();
      EXPECT_TRUE(e) << t;
      return e ? std::move(*e) : Expr();
    };
    const Expr e = parse(text);
    EXPECT_EQ(taql::source_text(e), want) << text;
    // A subquery prints shortened as [SELECT ...], which is not valid input, so that row checks
    // the text alone.
    if (std::string_view(want).find("...") == std::string_view::npos) {
      // The printed text is parsed here, not the input. "a - b - c" must give the very tree that
      // "(a-b)-c" gave, which shows that no needed parenthesis was dropped.
      EXPECT_EQ(parse(want), e) << want;
    }
  }
  auto toks = taql::tokenize(chain(100000, "+"));
  ASSERT_TRUE(toks);
  Parser parser(std::move(*toks));
  const auto deep = parser.parse_or();
  ASSERT_TRUE(deep);
  // One digit per term plus " + " between terms makes 399997 characters. A single needless pair of
  // parentheses would change the size.
  EXPECT_EQ(taql::source_text(*deep).size(), 100000 + 99999 * 3);  // 1 + 1 + ...
}

// Long chains are allowed to any depth of tree tested above, but real nesting makes the parser
// descend into itself, so it is capped. The rows take different routes into that descent:
// parentheses, unary operators, calls, indexes, sets and subqueries.
TEST(TaqlExpr, NestingDeeperThanTheCapIsRefused) {
  // Repeats `open` and `close` n times around `inner`: "(", "1", ")" and 2 give ((1)). An empty
  // `close` suits prefix operators.
  const auto nested = [](std::string_view open, std::string_view inner, std::string_view close, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += open;
    text += inner;
    for (int i = 0; i < n; ++i) text += close;
    return text;
  };
  const int cap = taql::kMaxNesting;
  struct Case {
    std::string text;
    bool ok;
  };
  // The first two rows mark the exact edge for parentheses: cap - 1 pairs pass and cap pairs fail.
  const std::vector<Case> cases = {
      {nested("(", "1", ")", cap - 1), true},
      {nested("(", "1", ")", cap), false},
      {nested("(", "1", ")", 100000), false},
      {nested("-", "1", "", cap - 1), true},
      {nested("-", "1", "", 100000), false},
      {nested("NOT ", "1", "", 100000), false},
      {nested("f(", "1", ")", 100000), false},
      {nested("a[", "1", "]", 100000), false},
      {nested("x IN (", "1", ")", 100000), false},
      {nested("[SELECT a FROM $1 WHERE ", "1", "]", 100000), false},
      {nested("(-", "1", ")", 100000), false},
  };
  for (const auto& c : cases) {
    // Failure messages get only the first 30 characters, because some of these inputs run to
    // hundreds of thousands.
    const std::string head = c.text.substr(0, 30);
    auto toks = taql::tokenize(c.text);
    ASSERT_TRUE(toks) << head;
    Parser parser(std::move(*toks));
    auto expr = parser.parse_or();
    if (c.ok) {
      ASSERT_TRUE(expr) << head << ": " << expr.error().message();
      // Copying and comparing must also cope with the deepest accepted tree. The row of minus
      // signs matters here, since parentheses add no node of their own.
      Expr copy = *expr;
      EXPECT_EQ(copy, *expr) << head;
    } else {
      ASSERT_FALSE(expr) << head;
      // The exact message matters: a refusal for some other syntax error would otherwise pass as a
      // working cap.
      EXPECT_EQ(expr.error().message(), "expression nested too deeply") << head;
    }
  }
}

// The parsed statement's debug form, or the error's message (trailing tokens refused).
std::string select_or_error(std::string_view text) {
  auto select = taql::parse_select_statement(text);
  if (!select) return "error: " + select.error().message();
  return taql::debug_text(*select);
}

// Expected text for a SELECT * with no clauses. Despite its name, `rest` fills only the `into`
// field, and an empty one stands for None.
std::string plain_select(std::string_view table, std::string_view rest = "") {
  // Doubled braces are how fmt writes literal ones; the single pairs are the two places filled in.
  return fmt::format(
      "Select {{ unique: false, columns: None, table: {}, where_: None, orderby: [], groupby: [], "
      "having: None, limit: None, offset: None, into: {} }}",
      table, rest.empty() ? "None" : rest);
}

TEST(TaqlSelect, StatementsAndErrors) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Repeated clauses follow two rules. WHERE, HAVING, LIMIT and OFFSET hold one value, and where a
  // row repeats one the last wins: LIMIT 5 LIMIT 3 gives 3. GROUPBY and ORDERBY add to their
  // lists. ORDERBY, ORDER and ORDER BY are all accepted, but GROUP BY as two words is not. "SELECT
  // FROM $1" reads FROM as a column name, hence its odd message. One closing semicolon is allowed,
  // a second is trailing.
  const std::vector<Case> cases = {
      {"SELECT * FROM $1", plain_select("Table(1)")},
      {"select * from $1;", plain_select("Table(1)")},
      {"select unique a as x, b from $2",
       R"(Select { unique: true, columns: Some([(Name("a"), Some("x")), (Name("b"), None)]), table: Table(2), )"
       R"(where_: None, orderby: [], groupby: [], having: None, limit: None, offset: None, into: None })"},
      {"SELECT * FROM $1 GROUPBY a, b GROUPBY c HAVING x HAVING y WHERE a WHERE b LIMIT 5 LIMIT 3 OFFSET 1",
       R"(Select { unique: false, columns: None, table: Table(1), where_: Some(Name("b")), orderby: [], )"
       R"(groupby: [Name("a"), Name("b"), Name("c")], having: Some(Name("y")), limit: Some(3), offset: Some(1), )"
       R"(into: None })"},
      {"SELECT * FROM $1 ORDERBY a, b ASC, c DESC ORDER d ORDER BY e desc",
       R"(Select { unique: false, columns: None, table: Table(1), where_: None, orderby: [)"
       R"(OrderKey { expr: Name("a"), desc: false }, OrderKey { expr: Name("b"), desc: false }, )"
       R"(OrderKey { expr: Name("c"), desc: true }, OrderKey { expr: Name("d"), desc: false }, )"
       R"(OrderKey { expr: Name("e"), desc: true }], groupby: [], having: None, limit: None, offset: None, )"
       R"(into: None })"},
      {"SELECT * INTO $2 FROM $1", plain_select("Table(1)", R"(Some("$2"))")},
      {"SELECT * INTO '/tmp/my t' FROM $01", plain_select("Table(1)", R"(Some("/tmp/my t"))")},
      {"SELECT FROM $1", "error: expected FROM, found $1"},
      {"SELECT *, a FROM $1", "error: expected identifier, found `,`"},
      {"SELECT", "error: unexpected token in expression: the end of the statement"},
      {"FOO", "error: expected SELECT, found FOO"},
      {"1", "error: expected identifier, found `1`"},
      {"SELECT a AS 'x' FROM $1", "error: expected identifier, found `'x'`"},
      {"SELECT * WHERE x", "error: expected FROM, found WHERE"},
      {"SELECT * FROM $0", "error: table references are 1-based"},
      {"SELECT * FROM $", "error: invalid table reference $"},
      {"SELECT * FROM $x", "error: invalid table reference $x"},
      {"SELECT * FROM $1.5", "error: invalid table reference $1.5"},
      {"SELECT * FROM $1a", "error: invalid table reference $1a"},
      {"SELECT * FROM $99999999999999999999", "error: invalid table reference $99999999999999999999"},
      {"SELECT * FROM $1 LIMIT 2.5", "error: expected integer LIMIT, found `2.5`"},
      {"SELECT * FROM $1 LIMIT", "error: expected integer LIMIT, found the end of the statement"},
      {"SELECT * FROM $1 LIMIT -1", "error: expected integer LIMIT, found `-`"},
      {"SELECT * FROM $1 OFFSET x", "error: expected integer OFFSET, found `x`"},
      {"SELECT * FROM $1;;", "error: trailing tokens after query: `;`"},
      {"SELECT * FROM $1 GROUP BY x",
       "error: trailing tokens after query: `GROUP BY x`"},
      {"SELECT * INTO /tmp/t FROM $1 junk", "error: trailing tokens after query: `junk`"},
      {"SELECT * FROM $1 WHERE a < b < c", "error: trailing tokens after query: `< c`"},
      {"SELECT * FROM $1 WERE x > 5",
       "error: trailing tokens after query: `WERE x > 5`"},
      {"SELECT * FROM $1; x", "error: trailing tokens after query: `x`"},
  };
  for (const auto& c : cases) EXPECT_EQ(select_or_error(c.text), c.expected) << c.text;
}

TEST(TaqlSelect, ClausesInAnyOrderGiveTheSameStatement) {
  const auto a = taql::parse_select_statement("SELECT a FROM $1 WHERE a > 1 ORDERBY a DESC LIMIT 5 OFFSET 2");
  const auto b = taql::parse_select_statement("SELECT a FROM $1 OFFSET 2 LIMIT 5 ORDER BY a DESC WHERE a > 1");
  // Both results are checked before they are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  taql::Select copy = *a;
  EXPECT_EQ(copy, *a);
}

TEST(TaqlSelect, TablePaths) {
  struct Case {
    std::string from;
    std::string expected;  // the path, or "error: ..."
  };
  // A bare path runs up to the first blank. Trailing slashes are dropped, so "data///" is "data",
  // and a path of slashes alone is refused because nothing remains. After a bare path ORDERBY is
  // accepted, but ORDER BY is taken for a path with a blank in it and refused, though it works
  // after $1. A path that starts with a digit or contains blanks has to be quoted.
  const std::vector<Case> cases = {
      {"'/data/my table.ms'", "/data/my table.ms"},
      {"'/data/select/x.ms'", "/data/select/x.ms"},
      {"/data/007/x", "/data/007/x"},
      {"data/", "data"},
      {"data///", "data"},
      {"/data/tab WHERE x", "/data/tab"},
      {"/data/tab ORDERBY x", "/data/tab"},
      {"data/x.ms", "data/x.ms"},
      {"./t", "./t"},
      {"c:/t", "c:/t"},
      {"../a-b/c.d", "../a-b/c.d"},
      {"table/x", "table/x"},
      {"/data/tab1.5", "/data/tab1.5"},
      {"2024/x", "error: expected table path, found `2024`"},
      {"", "error: expected table path, found the end of the statement"},
      {"'x' y", "error: trailing tokens after query: `y`"},
      {"/", "error: expected table path, found \"/\""},
      {"///", "error: expected table path, found \"///\""},
      {"''", "error: expected table path, found \"\""},
      {"/data/my table", "error: trailing tokens after query: `table`"},
      {"/data/my tab", "error: table path /data/my continues after a blank with `tab`; write the whole path "
                       "as a quoted string"},
      {"/data/tab ORDER BY x", "error: table path /data/tab continues after a blank with `ORDER`; write the "
                               "whole path as a quoted string"},
      {"/data /x", "error: table path /data continues after a blank with `/`; write the whole path as a "
                   "quoted string"},
      {"a 1", "error: table path a continues after a blank with `1`; write the whole path as a quoted string"},
  };
  for (const auto& c : cases) {
    const std::string statement = "SELECT * FROM " + c.from;
    auto select = taql::parse_select_statement(statement);
    // The prefix of the expected text decides which outcome the row demands.
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(select) << statement;
      EXPECT_EQ("error: " + select.error().message(), c.expected) << statement;
      continue;
    }
    ASSERT_TRUE(select) << statement << ": " << select.error().message();
    // A null here means the table was not read as a path, which has to stop the test before the
    // dereference below.
    ASSERT_NE(select->table.as_path(), nullptr) << statement;
    EXPECT_EQ(*select->table.as_path(), c.expected) << statement;
  }
}

TEST(TaqlSelect, TailOfUpdateAndDelete) {
  auto toks = taql::tokenize("WHERE a ORDER BY b DESC LIMIT 3 WHERE c OFFSET 1 ORDERBY d GROUPBY e");
  ASSERT_TRUE(toks);
  Parser parser(std::move(*toks));
  // The tail parser works on the caller's parser and stops at the first token it does not know,
  // without reporting an error.
  auto tail = taql::parse_tail(parser);
  ASSERT_TRUE(tail);
  // As in SELECT, the second WHERE replaces the first, while the two ORDER BY clauses below add up
  // to two keys.
  EXPECT_EQ(tail->where_, Expr::name("c"));
  EXPECT_EQ(tail->limit, 3);
  EXPECT_EQ(tail->offset, 1);
  ASSERT_EQ(tail->orderby.size(), 2u);
  EXPECT_TRUE(tail->orderby[0].desc);
  EXPECT_EQ(tail->orderby[1].expr, Expr::name("d"));
  // GROUPBY is no clause of the tail: it is left, and the statement refuses it.
  auto end = parser.expect_end();
  // The refusal comes from expect_end alone, as parse_tail succeeded. A caller that skipped this
  // step would silently ignore the leftover clause.
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "trailing tokens after query: `GROUPBY e`");
}

TEST(TaqlSelect, IdentityProjection) {
  std::vector<tabledesc::ColumnDesc> columns(2);
  columns[0].name = "a";
  columns[1].name = "b";
  struct Case {
    std::string statement;
    bool identity;
  };
  // True demands the table's columns in table order, each once, by exact name and without an
  // alias. Even "a AS a" fails, as do a different letter case, a subset and an extra repeat. The
  // star qualifies by itself.
  const std::vector<Case> cases = {
      {"SELECT * FROM $1", true},          {"SELECT a, b FROM $1", true},
      {"SELECT b, a FROM $1", false},      {"SELECT a FROM $1", false},
      {"SELECT a AS a, b FROM $1", false}, {"SELECT A, b FROM $1", false},
      {"SELECT a, b+0 FROM $1", false},    {"SELECT a, b, a FROM $1", false},
  };
  for (const auto& c : cases) {
    auto select = taql::parse_select_statement(c.statement);
    ASSERT_TRUE(select) << c.statement;
    EXPECT_EQ(taql::identity_projection(*select, columns), c.identity) << c.statement;
  }
}

TEST(TaqlEntry, DispatchAndRefusals) {
  struct Case {
    std::string text;
    std::string expected;  // display text of the error
  };
  // No tables are supplied, so for a well-formed statement the out-of-range error shows that it
  // parsed and reached its handler. Syntax is refused first: "SELECT * FROM $1;;" reports the
  // trailing semicolon and not the absent table. Text that does not begin with a word, such as
  // "1+1", counts as an empty query. Command words match in any letter case.
  const std::vector<Case> cases = {
      {"", "TaQL parse error: empty query"},
      {"   ", "TaQL parse error: empty query"},
      {"(SELECT * FROM $1)", "TaQL parse error: empty query"},
      {"1+1", "TaQL parse error: empty query"},
      {"FOO", "TaQL parse error: expected SELECT, found FOO"},
      {"SELECT * FROM $1", "table $N references an out-of-range table (got 1)"},
      {"select * from $2;", "table $N references an out-of-range table (got 2)"},
      {"SELECT * FROM $1;;", "TaQL parse error: trailing tokens after query: `;`"},
      {"SELECT * INTO /tmp/t FROM $1 junk", "TaQL parse error: trailing tokens after query: `junk`"},
      {"SELECT * INTO /tmp/t FROM $1", "table $N references an out-of-range table (got 1)"},
      {"count * FROM $1", "table $N references an out-of-range table (got 1)"},
      {"Create TABLE", "TaQL parse error: expected table path, found the end of the statement"},
      {"show table $1", "table $N references an out-of-range table (got 1)"},
      {"help TABLE $3", "table $N references an out-of-range table (got 3)"},
      {"calc 1+1", "TaQL error: CALC requires FROM <table> to evaluate in a row context"},
      {"alter table $1", "TaQL parse error: ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands"},
      {"UPDATE $1 SET x=1", "table $N references an out-of-range table (got 1)"},
      {"DELETE FROM $1 WERE x > 5",
       "TaQL parse error: trailing tokens after query: `WERE x > 5`"},
      {"insert into $1", "TaQL parse error: expected identifier, found the end of the statement"},
      {"DropTable $1", "TaQL error: DROPTABLE requires an on-disk table path"},
      {"x = \x01", "TaQL parse error: unexpected character '\\u{1}' at position 4"},
  };
  for (const auto& c : cases) {
    // A fresh list for each row, so an entry left by one statement cannot be blamed on the next.
    std::vector<std::string> changed;
    auto result = taql::execute_into(c.text, {}, changed);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().display_text(), c.expected) << c.text;
    // A refused statement must not report any table as changed, whatever stage it failed at.
    EXPECT_TRUE(changed.empty()) << c.text;
  }
}

TEST(TaqlEntry, OutcomeAndErrorTexts) {
  EXPECT_EQ(taql::debug_text(taql::TaqlResult::created("/tmp/a\"b")), R"(Created("/tmp/a\"b"))");
  const taql::TaqlResult query = taql::TaqlResult::query({});
  // A query result carries a table and no created path, so callers can tell the outcomes apart by
  // which pointer is null. The table is present even when it has no rows.
  ASSERT_NE(query.table(), nullptr);
  EXPECT_EQ(query.table()->nrow(), 0u);
  EXPECT_EQ(query.created_path(), nullptr);
  // Only the evaluation error gains the "TaQL error: " prefix here; the two below it speak for
  // themselves.
  EXPECT_EQ(TaqlError::eval("x").display_text(), "TaQL error: x");
  EXPECT_EQ(TaqlError::unknown_column_or_function("F").display_text(), "unknown column or function: F");
  EXPECT_EQ(TaqlError::no_attribute("table", "FLAG").display_text(), "attribute `FLAG` of table does not exist");
  // Table errors convert implicitly to TaqlError, and their message passes through unchanged, with
  // no prefix. The write error below follows the same rule.
  const TaqlError read = table::TableReadError::no_such_column("X");
  EXPECT_EQ(read.display_text(), table::TableReadError::no_such_column("X").message());
  const TaqlError write = table::WriteTableError::no_such_column("Y");
  EXPECT_EQ(write.display_text(), table::WriteTableError::no_such_column("Y").message());
}

}  // namespace
