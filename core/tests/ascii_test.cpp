/*
 * Pins the text forms of table values: integer parsing, the printing of floating-point numbers,
 * and the splitting of text into numbered lines of tokens. The quoting tests tie writer and reader
 * together, as what append_text writes must come back from nonblank_lines as one unchanged token.
 */
#include "table/ascii.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace tavorine::ascii {
namespace {

TEST(AsciiNumbers, IntGrammar) {
  // The limits are exact: -2147483648 is the smallest 32-bit value and 2147483648 is one past the
  // largest. One sign is allowed, and a full-width digit is not a digit here.
  const struct {
    const char* token;
    std::optional<std::int32_t> value;  // nothing: not a 32-bit integer
  } cases[] = {{"12", 12}, {"+12", 12}, {"-2147483648", -2147483648}, {"2147483648", {}},
               {"+-1", {}}, {"-", {}},  {"1.0", {}},                 {"", {}}, {"１", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_int32(c.token), c.value) << c.token;
}

TEST(AsciiNumbers, ShortestPositionalForms) {
  const auto d = [](double v) {
    std::string s;
    append_double(s, v);
    return s;
  };
  const auto f = [](float v) {
    std::string s;
    append_float(s, v);
    return s;
  };
  EXPECT_EQ(d(1.0), "1");
  EXPECT_EQ(d(0.1), "0.1");
  EXPECT_EQ(d(1e-7), "0.0000001");
  EXPECT_EQ(d(-0.0), "-0");
  EXPECT_EQ(d(std::nan("")), "NaN");
  EXPECT_EQ(d(-INFINITY), "-inf");
  // The float needs its own path: widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(f(0.1f), "0.1");
  EXPECT_EQ(f(16777216.0f), "16777216");
}

TEST(AsciiLines, BlankLinesAndUnicodeSpace) {
  // Blank lines are dropped but still counted, so the two that remain are numbers 2 and 5. The em
  // space separates tokens, the ideographic space alone makes a blank line, and a carriage return
  // is stripped even at the end of the text.
  const auto lines = nonblank_lines("\n a\u2003b \r\n\u3000\n\nc\r");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->lines.size(), 2u);
  EXPECT_EQ(lines->lines[0].number, 2u);
  EXPECT_EQ(lines->lines[0].tokens, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(lines->lines[1].number, 5u);
  EXPECT_EQ(lines->lines[1].tokens, (std::vector<std::string_view>{"c"}));
}

TEST(AsciiLines, QuotedTokens) {
  // Written by hand: a quoted token keeps its blanks and line ends, "" inside is one
  // quote, and the line count goes on across a quoted line end.
  const auto lines = nonblank_lines("a \"Adam Leroy\" \"\" \"say \"\"hi\"\"\"\n\"x\ny\" b\nlast");
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->lines.size(), 3u);
  EXPECT_EQ(lines->lines[0].tokens, (std::vector<std::string_view>{"a", "Adam Leroy", "", "say \"hi\""}));
  EXPECT_EQ(lines->lines[1].tokens, (std::vector<std::string_view>{"x\ny", "b"}));
  EXPECT_EQ(lines->lines[2].number, 4u);
  const struct {
    const char* text;
    const char* error;
  } refused[] = {{"a\n\"open", "line 2: a quoted text has no closing quote"},
                 {"\"a\"b", "line 1: text follows a closing quote"}};
  for (const auto& c : refused) {
    const auto got = nonblank_lines(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error);
  }
  // The writer quotes exactly what the reader would otherwise split or mistake.
  const struct {
    const char* text;
    const char* written;
  } texts[] = {{"plain", "plain"}, {"", "\"\""}, {"Adam Leroy", "\"Adam Leroy\""},
               {"\"q", "\"\"\"q\""}, {"a\"b", "a\"b"}, {"tab\there", "\"tab\there\""},
               {"nb\u00a0sp", "\"nb\u00a0sp\""}};
  // The leading x keeps the line from being blank: an empty text written without quotes would then
  // show up as one token instead of two. A quote inside a word needs no quoting, because it opens
  // a quoted token only at the start.
  for (const auto& c : texts) {
    std::string out;
    append_text(out, c.text);
    EXPECT_EQ(out, c.written) << c.text;
    const std::string line = "x " + out;  // the tokens view this text
    const auto back = nonblank_lines(line);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->lines.at(0).tokens.size(), 2u) << out;
    EXPECT_EQ(back->lines[0].tokens[1], c.text);
  }
}

}  // namespace
}  // namespace tavorine::ascii
