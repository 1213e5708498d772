/*
 * Builds parse error texts by putting what the parser wanted and what it met into fixed sentences.
 * Tokens are rendered by the shared token helpers, while plain strings go in as given unless
 * quoted here. Query text enters only as a format argument, so braces in it are printed, not read
 * as placeholders.
 */
#include "taql/messages.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace tavorine::taql::messages {


std::string expected_identifier(const Tok* found) {
  return fmt::format("expected identifier, found {}", token_text(found));
}

std::string expected_op(std::string_view op, const Tok* found) {
  return fmt::format("expected `{}`, found {}", op, token_text(found));
}

// `found` gets no quotes: SELECT and selec give "expected SELECT, found selec".
std::string expected_word(std::string_view word, std::string_view found) {
  return fmt::format("expected {}, found {}", word, found);
}

std::string expected_integer(std::string_view clause, const Tok* found) {
  return fmt::format("expected integer {}, found {}", clause, token_text(found));
}

std::string in_expects_set(const Tok* found) {
  return fmt::format("IN expects a set, found {}", token_text(found));
}

std::string unexpected_token(const Tok* found) {
  return fmt::format("unexpected token in expression: {}", token_text(found));
}

std::string invalid_table_reference(std::string_view written) {
  return fmt::format("invalid table reference {}", written);
}

std::string expected_table_path(const Tok* found) {
  return fmt::format("expected table path, found {}", token_text(found));
}

// Quoted, so that even an empty path leaves something visible after "found".
std::string expected_table_path(std::string_view written) {
  return fmt::format("expected table path, found {}", text::quoted(written));
}

// `next` is a reference because this message needs a token after the blank.
std::string path_continues_after_blank(std::string_view path, const Tok& next) {
  return fmt::format("table path {} continues after a blank with {}; write the whole path as a quoted string",
                     path, token_text(&next));
}

std::string trailing_tokens(std::span<const Tok> rest) {
  return fmt::format("trailing tokens after query: {}", tokens_text(rest));
}

}  // namespace tavorine::taql::messages
