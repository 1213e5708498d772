#include "text.hpp"

#include <gtest/gtest.h>

#include "panic.hpp"

namespace tavorine {
namespace {

TEST(Text, QuotedForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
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
  EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(text::is_utf8("\xEF\xBF\xBD"));
  EXPECT_FALSE(text::is_utf8("\xC0\x80"));  // overlong
}

TEST(Text, OsError) {
  EXPECT_EQ(text::os_error(2), "No such file or directory");
  EXPECT_EQ(text::path_error("/x", 13), "/x: Permission denied");
}

TEST(Panic, ThrowsPanic) { EXPECT_THROW(panic("broken"), Panic); }

}  // namespace
}  // namespace tavorine
