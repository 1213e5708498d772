// The ASCII table file: a line of column names, a line of type letters (D double, R
// float, I int, X dcomplex as two tokens, S string; only the first character of a type
// token counts), then one line per row, tokens separated by white space. A token that
// starts with a double quote runs to the next lone double quote, white space and line
// ends included, a doubled quote inside standing for one: "Adam Leroy", "", "say ""hi""".
// These are the text pieces of it: tokens, the number grammar and the forms written.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tavorine::ascii {

// A line that holds something besides white space: its number in the file (from 1) and
// its tokens, quoted ones without their quotes.
struct Line {
  std::size_t number = 0;
  std::vector<std::string_view> tokens;
};

// The non-blank lines of a text. Tokens view the text, or `unquoted` for a quoted token
// whose doubled quotes were folded; the value must outlive neither.
struct Lines {
  std::vector<Line> lines;
  std::deque<std::string> unquoted;
};

// The lines of a text split into tokens at runs of white space (any Unicode White_Space
// character). A carriage return before a line feed goes with the line end. Fails, with
// a message naming the line, for a quoted token without its closing quote or with text
// right after it. REQUIRES: `text` is valid UTF-8.
Result<Lines, std::string> nonblank_lines(std::string_view text);

// Floating-point tokens are read by text::parse_decimal.
// A 32-bit integer token: [+-] then ASCII digits, in range. Nothing for anything else.
std::optional<std::int32_t> parse_int32(std::string_view token);

// The shortest decimal text that reads back to the same value in its own width, in
// positional notation: 1, 0.1, 0.0000001, -0, NaN, inf, -inf.
void append_double(std::string& out, double value);
void append_float(std::string& out, float value);
// A text as one token: as it stands, or in double quotes (inner ones doubled) when it
// is empty, holds white space or starts with a double quote.
void append_text(std::string& out, std::string_view text);

}  // namespace tavorine::ascii
