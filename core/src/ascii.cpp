/*
 * Splits an ASCII table text into lines of tokens and converts between number tokens and values.
 * Splitting copies nothing: the tokens are views into the caller's text, so that text must outlive
 * them. Parsing tests the shape of a token before the standard conversion runs, so that trailing
 * characters or an unaccepted spelling give 0 instead of a partly read number. Both writers share
 * one template, which keeps the shortest digits for the width of the value passed in.
 */
#include "ascii.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "text.hpp"

namespace tavorine::ascii {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The code points with the Unicode White_Space property.
bool unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The length of the white-space character at text[i], or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  std::size_t next = i;
  const char32_t cp = text::decode_utf8(text, next);
  return unicode_space(cp) ? next - i : 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds A to Z only, and only in `a`; `lower` must already be lower case, or an equal word would
// not match.
bool equals_nocase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// Digits with an optional point (at least one digit), then an optional exponent.
bool decimal_form(std::string_view s) {
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "1." and ".5" pass while "." fails.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent mark needs a digit after it: "1e" and "1e+" are refused.
    if (i == start) return false;
  }
  return i == s.size();
}

template <class T>
void append_real(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation needs the most room near the smallest doubles: a sign, "0." and up to 324
  // decimals make 327 characters, which fits.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

std::vector<std::vector<std::string_view>> nonblank_lines(std::string_view text) {
  std::vector<std::vector<std::string_view>> lines;
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  std::size_t token_start = std::string_view::npos;
  const auto end_token = [&](std::size_t at) {
    if (token_start != std::string_view::npos) tokens.push_back(text.substr(token_start, at - token_start));
    token_start = std::string_view::npos;
  };
  while (i < text.size()) {
    // Tested before space_at, which also counts a line feed as white space and would join two
    // lines into one.
    if (text[i] == '\n') {
      end_token(i);
      if (!tokens.empty()) lines.push_back(std::move(tokens));
      // A moved-from vector has no specified content; clearing it makes it empty for the next
      // line.
      tokens.clear();
      ++i;
      continue;
    }
    const std::size_t space = space_at(text, i);
    if (space > 0) {
      end_token(i);
      i += space;
      continue;
    }
    if (token_start == std::string_view::npos) token_start = i;
    ++i;
  }
  end_token(text.size());
  if (!tokens.empty()) lines.push_back(std::move(tokens));
  return lines;
}

double parse_double(std::string_view token) {
  std::string_view body = token;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // The sign is taken off here because from_chars refuses a plus. Negating at the end also turns
    // "-0" into negative zero.
    body.remove_prefix(1);
  }
  double value = 0;
  if (equals_nocase(body, "inf") || equals_nocase(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_nocase(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (decimal_form(body)) {
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Beyond the range: strtod gives the infinity or the underflowed value.
      value = std::strtod(std::string(body).c_str(), nullptr);
    } else if (ec != std::errc() || end != body.data() + body.size()) {
      return 0;
    }
  } else {
    return 0;
  }
  return negative ? -value : value;
}

std::int32_t parse_int32(std::string_view token) {
  const std::size_t sign = !token.empty() && (token[0] == '+' || token[0] == '-') ? 1 : 0;
  // Catches the empty token as well as a lone sign, so token[0] below exists.
  if (token.size() == sign) return 0;
  for (std::size_t i = sign; i < token.size(); ++i)
    if (!is_digit(token[i])) return 0;
  // Only a plus is dropped. The minus stays for from_chars, so that "-2147483648" is in range
  // while "2147483648" gives 0.
  const std::string_view body = token[0] == '+' ? token.substr(1) : token;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return 0;
  return value;
}

void append_double(std::string& out, double value) { append_real(out, value); }
void append_float(std::string& out, float value) { append_real(out, value); }

}  // namespace tavorine::ascii
