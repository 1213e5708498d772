#include "taql/pattern.hpp"

#include <gtest/gtest.h>

using namespace tavorine::taql;

namespace {

// Whether `~` finds the regex in the text; the parse must succeed.
bool search(std::string_view text, std::string_view regex) {
  const auto list = compile_regex(regex);
  EXPECT_TRUE(list.has_value()) << regex << ": " << (list ? "" : list.error());
  return list && regex_search(*list, chars_of(text));
}

}  // namespace

TEST(TaqlPattern, RegexSearch) {
  struct Case {
    const char* text;
    const char* regex;
    bool match;
  };
  const Case cases[] = {
      {"xabcx", "abc", true},   {"xabc", "^abc", false},  {"abcx", "abc$", false}, {"", "a*", true},
      {"a.c", "a\\.c", true},   {"abc", "a\\.c", false},  {"d", "\\d", true},      {"b", "[a-c]", true},
      {"b", "[^a-c]", false},   {"-", "[a-]", true},      {"]", "[]]", false},     {"x", "[]", false},
      {"abc", "(a|ab)c", true}, {"aa", "^(a*)a$", true},   {"aa", "^a*a$", true},   {"ac", "^a|b|c$", true},
      {"a*", "^a**$", true},    {"aa", "^a**$", false},   {"*a", "^*a", true},     {"ab", "^a+b?$", true},
      {"b", "^a+b$", false},    {"x\ny", "x.y", true},    {"héllo", "^h.l", true}, {"ab", "^(|a)b$", true},
      {"b", "^(|a)b$", true},   {"ab", "^(a|)b$", true},  {"a{2}", "a{2}", true},  {"x", "x^", false},
      // Repetitions whose operand matches empty text end, keeping the real matches.
      {"aaab", "^(a*)*b$", true}, {"aaac", "^(a*)*b$", false}, {"ab", "^()+ab$", true}, {"a", "^*$*a", true},
      {"b", "^(a?)+b", true},   {"abab", "^(ab|)*$", true},
      // Every way of matching a group or an alternative is tried, not only the first.
      {"abcabc", "^(abc|ab)*c?$", true}, {"aaa", "^(a|aa)*$", true}, {"abd", "^(ab|a)(bd|c)$", true},
      {"abx", "^(a|ab)(c|bx)$", true}, {"ab", "^(a|ab)(c|bx)$", false},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.text, c.regex), c.match) << c.text << " ~ " << c.regex;

  // Repetitions that could split a text in exponentially many ways.
  const std::string as(300, 'a');
  EXPECT_FALSE(search(as, "a*a*a*a*a*a*a*a*a*a*a*a*c"));
  EXPECT_TRUE(search(as + "c", "^a?a?a?a?a?a?a?a?a*a*a*a*a*c$"));
  EXPECT_FALSE(search(as, "(a|b)*a*a*a*a*a*a*a*a+b"));
  // Nested repetitions over a long text: each goes on from a position at most once.
  const std::string long_as(200000, 'a');
  EXPECT_TRUE(search(long_as, "^(a*)*$"));
  EXPECT_FALSE(search(long_as, "((a*)*|(aa)+)*b"));
}

TEST(TaqlPattern, RegexParseErrorsAndShape) {
  const std::pair<const char*, const char*> errors[] = {
      {"a)", "invalid regex pattern \"a)\""},
      {"(a", "regex: missing ')'"},
      {"[a", "regex: unterminated [...]"},
      {"[^", "regex: unterminated [...]"},
      {"a\\", "regex: trailing \\"},
      {"[a\\", "regex: trailing \\"},
  };
  for (const auto& [regex, message] : errors) {
    const auto r = compile_regex(regex);
    ASSERT_FALSE(r.has_value()) << regex;
    EXPECT_EQ(r.error(), message);
  }
  const std::size_t deepest = kMaxRegexNesting;
  EXPECT_EQ(compile_regex(std::string(deepest + 1, '(') + std::string(deepest + 1, ')')).error(),
            "regex: pattern nested too deeply");
  const auto deep = compile_regex(std::string(deepest, '(') + "a" + std::string(deepest, ')'));
  ASSERT_TRUE(deep.has_value());
  EXPECT_TRUE(regex_search(*deep, chars_of("xa")));
  std::string stars;
  for (int i = 0; i < 2001; ++i) stars += "a*";
  EXPECT_EQ(compile_regex(stars).error(), "regex: pattern too complex");

  const auto list = compile_regex("a**");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].kind, RNode::Kind::Star);
  EXPECT_EQ((*list)[1].kind, RNode::Kind::Char);
  EXPECT_EQ((*list)[1].ch, U'*');
  const auto alt = compile_regex("a|b|c");
  ASSERT_EQ(alt->size(), 1u);
  EXPECT_EQ((*alt)[0].kind, RNode::Kind::Alt);
  EXPECT_EQ((*alt)[0].list.at(0).kind, RNode::Kind::Alt);  // left-nested: (a|b)|c
}

TEST(TaqlPattern, LikeAndFileNamePatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    bool ci;
    bool match;
  };
  const Case like[] = {
      {"abc", "a%", false, true},      {"abc", "_b_", false, true},   {"abc", "b", false, false},
      {"a%c", "a\\%c", false, true},   {"abc", "a\\%c", false, false}, {"ABC", "abc", true, true},
      {"ABC", "abc", false, false},    {"", "%", false, true},        {"", "_", false, false},
      {"a\\", "a\\", false, true},     {"a_b", "a\\_b", false, true}, {"axb", "a\\_b", false, false},
      {"a\\b", "a\\\\b", false, true}, {"ÉTÉ", "été", true, true},    {"héllo", "h_llo", false, true},
      {"ABC", "a%", true, true},       {"aaa", "%a%a%a%", false, true}, {"aa", "%a%a%a%", false, false},
  };
  for (const Case& c : like) EXPECT_EQ(sql_like(c.text, c.pattern, c.ci), c.match) << c.text << " LIKE " << c.pattern;

  const Case file[] = {
      {"abc", "a*c", false, true},  {"ac", "a*c", false, true},  {"abcd", "a*c", false, false},
      {"abc", "a?c", false, true},  {"ac", "a?c", false, false}, {"", "*", false, true},
      {"a%c", "a%c", false, true},  {"ABC", "abc", false, false},
  };
  for (const Case& c : file) EXPECT_EQ(file_pattern_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;

  // Long cells against long patterns: two rows of pattern length, not a full table.
  const std::string text(200000, 'a');
  EXPECT_TRUE(sql_like(text, "%" + std::string(500, 'a') + "%", false));
  EXPECT_FALSE(sql_like(text, "%b%", false));
}

// A compiled regular expression of literals, "." and ".*" matches ASCII texts by wildcard
// tokens: it must find what the general search finds, anchors and all, and leave every
// other expression and every non-ASCII text to the general search.
TEST(TaqlPattern, CompiledRegexAgreesWithSearch) {
  const char* patterns[] = {"^ab.*", "^ab",  "ab",   "ab$",  "^ab$", "^a.c", "a.+c", "^.*b.*$", "",   "^",
                            "$",     "^$",   ".",    "^a\\.", "b.*a", "a*b", "^(ab)", "[ab]c", "a|b", "^é.*",
                            // The last piece may not overlap the first: "abc" is not "^ab.*bc$".
                            "^ab.*bc$", "^a.*a$"};
  const char* texts[] = {"", "a", "ab", "abc", "xab", "abx", "a.c", "aXc", "ac", "ba", "bba", "aab", "éa", "abé"};
  for (const char* p : patterns) {
    auto matcher = TextMatcher::of_kind(PatternKind::Regex, p);
    ASSERT_TRUE(matcher.has_value()) << p;
    for (const char* t : texts) EXPECT_EQ(matcher->matches(t), search(t, p)) << t << " ~ " << p;
  }
}
