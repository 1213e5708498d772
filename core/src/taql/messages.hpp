// The Parse messages of the tokenizer and the parsers, in one place. They are built out
// of line: formatting needs a sizeable buffer, and the parsers' recursive frames must
// stay small.
#pragma once

#include <string>
#include <string_view>

#include "taql/taql.hpp"

namespace tavorine::taql::messages {

inline constexpr std::string_view kNestedTooDeeply = "expression nested too deeply";
inline constexpr std::string_view kEmptyQuery = "empty query";
inline constexpr std::string_view kUnterminatedString = "unterminated string";
inline constexpr std::string_view kOneBased = "table references are 1-based";
inline constexpr std::string_view kHavingWithoutGroupby = "HAVING without GROUPBY";
inline constexpr std::string_view kInBracketSubquery =
    "IN takes a subquery inside a set: write x IN ([SELECT ...]), not x IN [SELECT ...]";

// "expected identifier, found {}" with the optional-token form.
[[gnu::noinline]] std::string expected_identifier(const Tok* found);
// "expected `{}`, found {}".
[[gnu::noinline]] std::string expected_op(std::string_view op, const Tok* found);
// "expected {word}, found {}" with the identifier as written (SELECT, FROM).
[[gnu::noinline]] std::string expected_word(std::string_view word, std::string_view found);
// "expected integer {LIMIT|OFFSET}, found {}".
[[gnu::noinline]] std::string expected_integer(std::string_view clause, const Tok* found);
// "IN expects a set, found {}".
[[gnu::noinline]] std::string in_expects_set(const Tok* found);
// "unexpected token in expression: {}".
[[gnu::noinline]] std::string unexpected_token(const Tok* found);
// "invalid table reference {}".
[[gnu::noinline]] std::string invalid_table_reference(std::string_view written);
// "expected table path, found {}": the token, or the quoted text of a path that is
// empty once its trailing slashes are gone.
[[gnu::noinline]] std::string expected_table_path(const Tok* found);
[[gnu::noinline]] std::string expected_table_path(std::string_view written);
// An unquoted path interrupted by a blank.
[[gnu::noinline]] std::string path_continues_after_blank(std::string_view path, const Tok& next);
// "trailing tokens after query: {}".
[[gnu::noinline]] std::string trailing_tokens(std::span<const Tok> rest);

}  // namespace tavorine::taql::messages
