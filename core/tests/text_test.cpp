/*
 * Pins down the text helpers by comparing their results with literal expected values, mostly
 * through tables of cases walked in a loop. Non-ASCII input is spelled as byte escapes, so the
 * expectations don't depend on the source file's encoding. The tests share no state and can run in
 * any order. A last check covers the exception thrown by panic.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "panic.hpp"

namespace tavorine {
namespace {

TEST(Text, QuotedForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The embedded NUL case passes its length, 3, because a view built from a bare literal would end
  // at the first NUL.
  const Case cases[] = {
      {"", "\"\""},
      {"Foo", "\"Foo\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string_view("z\0z", 3), "\"z\\0z\""},
      {"\x01", "\"\\u{1}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\xA8", "\"\\u{2028}\""},   // line separator
      {"\xC2\xA0", "\"\\u{a0}\""},         // no-break space
      {"\xFF", "\"\xEF\xBF\xBD\""},        // invalid byte shows as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(Text, LossyUtf8) {
  EXPECT_EQ(text::lossy_utf8("abc"), "abc");
  EXPECT_EQ(text::lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");
  // These three bytes would decode to U+D800; the whole sequence yields one replacement character,
  // not one per byte.
  EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(text::is_utf8("\xEF\xBF\xBD"));
  EXPECT_FALSE(text::is_utf8("\xC0\x80"));  // overlong
}

TEST(Text, AsciiCase) {
  struct Case {
    std::string_view in, upper, lower;
  };
  const Case cases[] = {
      {"", "", ""},
      {"J2000 j2000", "J2000 J2000", "j2000 j2000"},
      {"@[`{", "@[`{", "@[`{"},  // the bytes around the letter ranges
      {"caf\xC3\xA9 \xC3\x89", "CAF\xC3\xA9 \xC3\x89", "caf\xC3\xA9 \xC3\x89"},  // UTF-8 stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ascii_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(text::ascii_lower(c.in), c.lower) << c.in;
    EXPECT_TRUE(text::equals_ascii_nocase(c.upper, c.lower)) << c.in;
  }
  EXPECT_FALSE(text::equals_ascii_nocase("main", "mai"));
  // The last bytes, 0xA9 and 0x89, differ only by 0x20, so folding that bit without a letter check
  // would match them.
  EXPECT_FALSE(text::equals_ascii_nocase("\xC3\xA9", "\xC3\x89"));  // é and É: not ASCII letters
  EXPECT_FALSE(text::equals_ascii_nocase("@", "`"));               // 0x40 and 0x60 differ by the case bit only
}

TEST(Text, DecimalGrammar) {
  struct Case {
    const char* token;
    std::optional<double> value;  // nothing: not a number
  };
  // Underflow still counts as a number: 1e-400 gives 0, while malformed tokens give nothing.
  const Case cases[] = {
      {"1", 1},       {"-1.5", -1.5},   {"+.5", 0.5},  {"5.", 5},        {"1e3", 1000},    {"1E-2", 0.01},
      {"2e+1", 20},   {"1e-400", 0},    {".", {}},     {"1e", {}},       {"e5", {}},       {"0x10", {}},
      {"1_0", {}},    {" 1", {}},       {"1 ", {}},    {"1.2.3", {}},    {"+-1", {}},      {"nan(1)", {}},
      {"", {}},       {"+", {}},        {"abc", {}},   {"infin", {}},    {"1e+", {}},      {"\xD9\xA1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parse_decimal(c.token), c.value) << c.token;
  EXPECT_EQ(text::parse_decimal("-1e999"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(text::parse_decimal("InFiNiTy"), std::numeric_limits<double>::infinity());
  // Negative zero compares equal to zero, so only the sign bit shows that the minus survived
  // underflow.
  EXPECT_TRUE(std::signbit(text::parse_decimal("-1e-999").value()));
  // NaN is unequal even to itself, which rules out the table's equality check.
  EXPECT_TRUE(std::isnan(text::parse_decimal("-nAn").value()));
}

TEST(Text, OsError) {
  EXPECT_EQ(text::os_error(2), "No such file or directory");
  EXPECT_EQ(text::path_error("/x", 13), "/x: Permission denied");
}

TEST(Panic, ThrowsPanic) { EXPECT_THROW(panic("broken"), Panic); }

}  // namespace
}  // namespace tavorine
