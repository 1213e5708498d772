// The tokenizer: statement text to a flat token list, and the debug forms of tokens.
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "taql/messages.hpp"
#include "taql/taql.hpp"
#include "text.hpp"
#include "values/types.hpp"

namespace tavorine::taql {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool starts_ident(char c) { return is_letter(c) || c == '_' || c == '$'; }
// Digits and the dot count only after the first character. So `t1.col` is one Ident, while `1a` is
// an Int followed by an Ident.
bool continues_ident(char c) { return starts_ident(c) || is_digit(c) || c == '.'; }
// ASCII punctuation other than the apostrophe, underscore and dollar sign.
bool is_operator_char(char c) {
  // Plain char may be signed, so a byte of a multi-byte UTF-8 character could be negative. As an
  // unsigned value it is 128 or more and falls outside all four ranges.
  const auto u = static_cast<unsigned char>(c);
  const bool punct = (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) ||
                     (u >= 123 && u <= 126);
  return punct && c != '\'' && c != '_' && c != '$';
}

constexpr std::string_view kTwoCharOps[] = {"==", "!=", "<=", ">=", "<>", "&&", "||", "!~", "!<", "!>"};

std::size_t operator_length(std::string_view rest) {
  // The three-character operator goes first because `<=` is a prefix of it. In the other order
  // `<=>` would be split into `<=` and `>`.
  if (rest.starts_with("<=>")) return 3;
  for (std::string_view op : kTwoCharOps)
    if (rest.starts_with(op)) return 2;
  // Punctuation that starts no listed operator becomes a token of one character, so `**` gives two
  // Op tokens.
  return 1;
}

// A number at text[pos]: digits, an optional point and digits, an optional exponent
// (taken only when a digit follows the e and its sign).
TaqlOutcome<Tok> read_number(std::string_view text, std::size_t& pos) {
  // The caller has seen a digit at pos, so the spelling is never empty. On success pos is left
  // just after the number.
  const std::size_t start = pos;
  auto digits = [&] {
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  };
  digits();
  bool is_float = false;
  if (pos < text.size() && text[pos] == '.') {
    // The digits after the point may be missing: `1.` is a Float. A number cannot begin with the
    // point, because tokenize comes here on a digit only, so `.5` is the Op `.` and the Int 5.
    ++pos;
    digits();
    is_float = true;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    // The look ahead uses its own index, and pos moves only once a digit is certain. `1e5` is a
    // Float, but in `2em` pos stays at the e, giving Int 2 and Ident em.
    std::size_t exp = pos + 1;
    if (exp < text.size() && (text[exp] == '+' || text[exp] == '-')) ++exp;
    if (exp < text.size() && is_digit(text[exp])) {
      pos = exp;
      digits();
      is_float = true;
    }
  }
  const std::string_view spelling = text.substr(start, pos - start);
  Tok tok;
  if (is_float) {
    // strtod reads every such spelling; values beyond the double range become infinity.
    // The token keeps the spelling as its text (set below), not a printed form.
    tok.kind = TokKind::Float;
    tok.float_value = text::c_locale_strtod(spelling);
  } else {
    std::int64_t value = 0;
    const auto res = std::from_chars(spelling.data(), spelling.data() + spelling.size(), value);
    // from_chars reports a whole number above 9223372036854775807 as out of range, so it is an
    // error here and does not turn into a Float. The pointer check demands that the whole spelling
    // was used.
    if (res.ec != std::errc() || res.ptr != spelling.data() + spelling.size())
      return fail(TaqlError::parse(fmt::format("invalid number {}", spelling)));
    tok.kind = TokKind::Int;
    tok.int_value = value;
  }
  tok.text = std::string(spelling);
  return tok;
}

// A string literal whose opening apostrophe is at text[pos].
TaqlOutcome<Tok> read_string(std::string_view text, std::size_t& pos) {
  std::string content;
  // Skips the opening apostrophe. On success pos ends after the closing one.
  ++pos;
  while (true) {
    const std::size_t close = text.find('\'', pos);
    if (close == std::string_view::npos)
      return fail(TaqlError::parse(std::string(messages::kUnterminatedString)));
    content.append(text.substr(pos, close - pos));
    pos = close + 1;
    // A doubled apostrophe stands for one within the text. For 'it''s' the first round appends it,
    // finds the second apostrophe and adds one, and the next round appends s, giving it's. A
    // backslash has no special meaning.
    if (pos < text.size() && text[pos] == '\'') {
      content.push_back('\'');
      ++pos;
      continue;
    }
    return Tok::str(std::move(content));
  }
}

}  // namespace

// These makers leave begin and end alone; tokenize fills them in for the tokens it reads.
Tok Tok::ident(std::string text) { return Tok{TokKind::Ident, std::move(text)}; }
Tok Tok::integer(std::int64_t value) {
  Tok t{TokKind::Int, std::to_string(value)};
  t.int_value = value;
  return t;
}
Tok Tok::floating(double value) {
  Tok t{TokKind::Float, types::debug_float(value)};
  t.float_value = value;
  return t;
}
Tok Tok::str(std::string text) { return Tok{TokKind::Str, std::move(text)}; }
Tok Tok::op(std::string text) { return Tok{TokKind::Op, std::move(text)}; }

// The kind check keeps a string literal such as 'select' from being taken for the word SELECT.
bool Tok::is_word(std::string_view upper_word) const {
  return kind == TokKind::Ident && text::equals_ascii_nocase(text, upper_word);
}

// Numbers compare by value and the other kinds by text. Positions and number spellings do not
// count, so 1.0 equals 1.00, but Int 1 and Float 1.0 differ by kind.
bool Tok::operator==(const Tok& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case TokKind::Int: return int_value == other.int_value;
    case TokKind::Float:
      // NaN is the one double unequal to itself, so the second test makes two NaN tokens equal.
      return float_value == other.float_value ||
             (float_value != float_value && other.float_value != other.float_value);
    default: return text == other.text;
  }
}

std::string debug_text(const Tok& tok) {
  switch (tok.kind) {
    case TokKind::Ident: return fmt::format("Ident({})", text::quoted(tok.text));
    case TokKind::Int: return fmt::format("Int({})", tok.int_value);
    case TokKind::Float: return fmt::format("Float({})", types::debug_float(tok.float_value));
    case TokKind::Str: return fmt::format("Str({})", text::quoted(tok.text));
    case TokKind::Op: return fmt::format("Op({})", text::quoted(tok.text));
  }
  return {};
}

namespace {

// The token as the statement spells it.
std::string token_source(const Tok& tok) {
  switch (tok.kind) {
    case TokKind::Str: {
      std::string quoted = "'";
      // Undoes what read_string did: each apostrophe of the content is doubled again, so it's is
      // written 'it''s'.
      for (const char c : tok.text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      return quoted + "'";
    }
    case TokKind::Int:
      // A number read from a statement keeps its spelling in text. The value is printed only for a
      // token that was built without one.
      if (tok.text.empty()) return std::to_string(tok.int_value);
      break;
    case TokKind::Float:
      if (tok.text.empty()) return types::plain_decimal(tok.float_value);
      break;
    default: break;
  }
  return tok.text;
}

}  // namespace

std::string token_text(const Tok* tok) {
  // A null pointer stands for having run out of tokens, so a message can name what was found
  // without a separate case.
  if (tok == nullptr) return "the end of the statement";
  return fmt::format("`{}`", token_source(*tok));
}

std::string tokens_text(std::span<const Tok> toks) {
  std::string out;
  for (const Tok& tok : toks) {
    // Tokens are joined by one space whatever separated them in the statement, so `a+1` is shown
    // as `a + 1`.
    if (!out.empty()) out += ' ';
    out += token_source(tok);
  }
  return fmt::format("`{}`", out);
}

std::string debug_text(std::span<const Tok> toks) {
  std::string out = "[";
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(toks[i]);
  }
  return out + "]";
}

// The first character of a token selects its reader, and each branch either moves pos forward or
// returns an error, so the loop ends. Spaces produce no token, and an empty text gives an empty
// list.
TaqlOutcome<std::vector<Tok>> tokenize(std::string_view text) {
  std::vector<Tok> toks;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    const std::size_t start = pos;
    if (is_space(c)) {
      ++pos;
      continue;
    }
    Tok tok;
    if (c == '\'') {
      tok = TV_TRY(read_string(text, pos));
    } else if (is_digit(c)) {
      tok = TV_TRY(read_number(text, pos));
    } else if (starts_ident(c)) {
      while (pos < text.size() && continues_ident(text[pos])) ++pos;
      tok = Tok::ident(std::string(text.substr(start, pos - start)));
    } else if (is_operator_char(c)) {
      pos += operator_length(text.substr(pos));
      tok = Tok::op(std::string(text.substr(start, pos - start)));
    } else {
      // Decodes from a copy of the position, so that pos still names the first byte of the
      // character in the message. The position counts bytes, not characters.
      std::size_t after = pos;
      const char32_t cp = text::decode_utf8(text, after);
      return fail(TaqlError::parse(
          fmt::format("unexpected character {} at position {}", text::quoted_char(cp), pos)));
    }
    // The token covers the bytes from begin up to, not including, end: in `a >= 1` the operator
    // has begin 2 and end 4.
    tok.begin = start;
    tok.end = pos;
    toks.push_back(std::move(tok));
  }
  return toks;
}

}  // namespace tavorine::taql
