/*
 * Feeds arbitrary bytes to the tokenizer and, when they tokenize, runs four separate parses over
 * the same token list. Text that a parse rejects just ends that parse; a SELECT or expression tree
 * that comes out must survive copying unchanged, or the run panics. The seed statements at the end
 * give the fuzzer starting text to mutate.
 */
#include "fuzz_taql.hpp"

#include <string_view>

#include "panic.hpp"
#include "taql/ddl.hpp"
#include "taql/taql.hpp"

namespace tavorine::fuzz {
namespace {

// A copy must equal its original and print the same.
template <class T>
void check_copy(const T& value) {
  const T copy = value;
  if (!(copy == value) || taql::debug_text(copy) != taql::debug_text(value))
    panic("TaQL tree copy differs from its original");
}

}  // namespace

void fuzz_taql(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = taql::tokenize(text);
  if (!tokens) return;
  (void)taql::debug_text(std::span<const taql::Tok>(*tokens));
  {
    // Each block builds its own Parser, so a parse starts at the first token however far the one
    // before it got.
    taql::Parser parser(*tokens);
    if (auto select = parser.parse_select(); select && parser.expect_end()) check_copy(*select);
  }
  {
    taql::Parser parser(*tokens);
    // There is no expect_end here: an expression followed by leftover tokens is still checked.
    if (auto expr = parser.parse_or()) {
      check_copy(*expr);
      (void)taql::literal_value(*expr);
    }
  }
  {
    taql::Parser parser(*tokens);
    (void)taql::parse_table_ref(parser);
    (void)taql::parse_tail(parser);
  }
  {
    taql::Parser parser(*tokens);
    // The literal is read by the same parser, so it starts where the column definition ended, as
    // at 'text' in the last seed.
    if (auto column = taql::parse_column_spec(parser)) (void)taql::parse_ddl_literal(parser);
  }
}

std::vector<std::string> fuzz_taql_seeds() {
  return {
      "SELECT * FROM $1",
      "select unique a as x, b from $2 where a > 1 and not b orderby a desc, b limit 5 offset 2",
      "SELECT a, count(b) FROM /data/x.ms GROUPBY a HAVING count(b) > 2 ORDER BY a ASC;",
      "SELECT * INTO '/tmp/out table' FROM $1 WHERE x IN (1, 2.5e3, 'it''s') || y NOT LIKE 'a%'",
      "SELECT m[1][2], -f(x)[0], (a+b)*c/d%e FROM $1 WHERE s ~ 'x.*' AND t !~ 'y' OR u ILIKE 'Q'",
      "SELECT a FROM $1 WHERE a IN ([SELECT b FROM $2 WHERE c <> 1]) && !d & ~e",
      "WHERE TRUE ORDERBY x LIMIT 3 OFFSET 1",
      "SELECT 1e300*1e300, 9223372036854775807, x != y, p <= q, r >= s, t == u FROM ./t",
      "data c8 [NDIM=2, SHAPE=[4, 2147483647], MAXLEN=8, OPTION=1, COMMENT='x'] 'text'",
  };
}

}  // namespace tavorine::fuzz
