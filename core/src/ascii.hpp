// The ASCII table file: a line of column names, a line of type letters (D double, R
// float, I int, X dcomplex as two tokens, S string; only the first character of a type
// token counts), then one line per row, tokens separated by white space. These are the
// text pieces of it: tokens, the number grammar and the number forms written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavorine::ascii {

// The lines of a text that hold something besides white space, each split into its
// tokens at runs of white space (any Unicode White_Space character). A carriage return
// before a line feed goes with the line end. REQUIRES: `text` is valid UTF-8.
std::vector<std::vector<std::string_view>> nonblank_lines(std::string_view text);

// A floating-point token: [+-] then digits with an optional point and exponent, or
// inf, infinity, nan in any case. Anything else is 0; beyond the range, an infinity.
double parse_double(std::string_view token);
// A 32-bit integer token: [+-] then ASCII digits, in range; anything else is 0.
std::int32_t parse_int32(std::string_view token);

// The shortest decimal text that reads back to the same value in its own width, in
// positional notation: 1, 0.1, 0.0000001, -0, NaN, inf, -inf.
void append_double(std::string& out, double value);
void append_float(std::string& out, float value);

}  // namespace tavorine::ascii
