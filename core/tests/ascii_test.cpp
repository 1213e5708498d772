#include "ascii.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavorine::ascii {
namespace {

TEST(AsciiNumbers, FloatGrammar) {
  const struct {
    const char* token;
    double value;
  } cases[] = {{"1", 1},     {"-1.5", -1.5}, {"+.5", 0.5},  {"5.", 5},      {"1e3", 1000}, {"1E-2", 0.01},
               {"2e+1", 20}, {".", 0},       {"1e", 0},     {"e5", 0},      {"0x10", 0},   {"1_0", 0},
               {" 1", 0},    {"1.2.3", 0},   {"+-1", 0},    {"nan(1)", 0},  {"", 0},       {"1e-400", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_double(c.token), c.value) << c.token;
  EXPECT_EQ(parse_double("-1e999"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_double("InFiNiTy"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(parse_double("-nAn")));
}

TEST(AsciiNumbers, IntGrammar) {
  const struct {
    const char* token;
    int value;
  } cases[] = {{"12", 12}, {"+12", 12}, {"-2147483648", -2147483648}, {"2147483648", 0},
               {"+-1", 0}, {"-", 0},    {"1.0", 0},                  {"", 0}, {"１", 0}};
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
  EXPECT_EQ(f(0.1f), "0.1");
  EXPECT_EQ(f(16777216.0f), "16777216");
}

TEST(AsciiLines, BlankLinesAndUnicodeSpace) {
  const auto lines = nonblank_lines("\n a\u2003b \r\n\u3000\n\nc\r");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(lines[1], (std::vector<std::string_view>{"c"}));
}

}  // namespace
}  // namespace tavorine::ascii
