/*
 * Splits whitespace-separated text into numbered lines of tokens, and formats numbers and strings
 * so that they fit that syntax. Reading and quoting share one white-space test, so a string that
 * the splitter would break apart is written in quotes. Tokens are views into the input text, or
 * into strings kept in the result when doubled quotes had to be folded; the input must therefore
 * outlive the result.
 */
#include "table/ascii.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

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

// Fixed notation without a precision gives the shortest digits that read back to the same value of
// T, so a float 0.1 stays "0.1" instead of showing its double expansion. Large magnitudes are
// written out in full, up to 309 integer digits for a double, hence the wide buffer.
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
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

Result<Lines, std::string> nonblank_lines(std::string_view text) {
  Lines out;
  std::size_t current = 1;  // the line of the file at text[i]
  Line line{current, {}};
  std::size_t i = 0;
  std::size_t token_start = std::string_view::npos;
  const auto end_token = [&](std::size_t at) {
    if (token_start != std::string_view::npos) line.tokens.push_back(text.substr(token_start, at - token_start));
    token_start = std::string_view::npos;
  };
  // Blank lines are dropped but still counted, so the numbers kept match the file.
  const auto end_line = [&] {
    if (!line.tokens.empty()) out.lines.push_back(std::move(line));
    line = Line{++current, {}};
  };
  while (i < text.size()) {
    // Must come before the white-space test, which also accepts a newline and would join two
    // lines.
    if (text[i] == '\n') {
      end_token(i);
      end_line();
      ++i;
      continue;
    }
    const std::size_t space = space_at(text, i);
    if (space > 0) {
      end_token(i);
      i += space;
      continue;
    }
    if (token_start == std::string_view::npos && text[i] == '"') {
      // A quoted token: to the next quote that is not doubled.
      const std::size_t first_line = current;
      const std::size_t body = i + 1;
      std::size_t j = body;
      bool folded = false;
      for (;;) {
        if (j >= text.size()) return fail(fmt::format("line {}: a quoted text has no closing quote", first_line));
        // A quoted text may span lines; its line keeps the number it started with, while later
        // ones stay correct.
        if (text[j] == '\n') ++current;
        if (text[j] == '"') {
          if (j + 1 < text.size() && text[j + 1] == '"') {
            folded = true;
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      const std::string_view inner = text.substr(body, j - body);
      if (folded) {
        std::string& kept = out.unquoted.emplace_back();
        for (std::size_t k = 0; k < inner.size(); ++k) {
          kept += inner[k];
          // The scan ended at the first undoubled quote, so each quote in here has a partner: a""b
          // becomes a"b.
          if (inner[k] == '"') ++k;  // the second of a doubled pair
        }
        line.tokens.push_back(kept);
      } else {
        line.tokens.push_back(inner);
      }
      i = j + 1;
      if (i < text.size() && text[i] != '\n' && space_at(text, i) == 0) {
        return fail(fmt::format("line {}: text follows a closing quote", current));
      }
      continue;
    }
    if (token_start == std::string_view::npos) token_start = i;
    ++i;
  }
  end_token(text.size());
  end_line();
  return out;
}

std::optional<std::int32_t> parse_int32(std::string_view token) {
  const std::size_t sign = !token.empty() && (token[0] == '+' || token[0] == '-') ? 1 : 0;
  if (token.size() == sign) return std::nullopt;
  for (std::size_t i = sign; i < token.size(); ++i)
    if (!is_digit(token[i])) return std::nullopt;
  // from_chars accepts a minus sign but no plus. Values out of range, such as 2147483648, fail
  // below.
  const std::string_view body = token[0] == '+' ? token.substr(1) : token;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

void append_double(std::string& out, double value) { append_real(out, value); }
void append_float(std::string& out, float value) { append_real(out, value); }

void append_text(std::string& out, std::string_view text) {
  // Empty text would otherwise yield no token, and a leading quote would open a quoted one. A
  // quote further in, as in a"b, is ordinary to the splitter and needs no quoting.
  bool quote = text.empty() || text.front() == '"';
  for (std::size_t i = 0; !quote && i < text.size(); ++i) quote = text[i] == '\n' || space_at(text, i) > 0;
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
}

}  // namespace tavorine::ascii
