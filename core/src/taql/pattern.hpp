// TaQL's own pattern matchers: the small regular-expression dialect of `~`, file-name
// patterns with * and ?, and SQL LIKE patterns with % and _. All work on characters
// (Unicode scalar values), not bytes.
//
// A regular expression matches wherever any way of matching it does: groups and
// alternatives are tried in full ((a|ab)c matches abc, (a*)a matches aa), as in POSIX and
// Python's re. The matcher follows every way at once over sets of text positions, so a
// search costs about the text's length times the pattern's, with no backtracking, and a
// repetition whose operand matches the empty text ((a*)*, $*) ends.
//
// The wildcard matches (file-name patterns and LIKE) are a dynamic programme over text
// and pattern that keeps two rows of pattern length, never the whole table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "taql/taql.hpp"
#include "taql/value.hpp"

namespace tavorine::taql {

// The characters of a UTF-8 text (invalid sequences as U+FFFD).
std::u32string chars_of(std::string_view utf8);

struct RRange {
  char32_t low = 0;
  char32_t high = 0;
};

// One element of a compiled regular expression.
struct RNode {
  enum class Kind : std::uint8_t { Char, Any, Start, End, Class, Star, Plus, Opt, Group, Alt };
  Kind kind = Kind::Char;
  char32_t ch = 0;             // Char
  bool negated = false;        // Class
  std::vector<RRange> ranges;  // Class
  std::vector<RNode> list;     // Star, Plus, Opt: the one operand; Group: its list; Alt: left
  std::vector<RNode> right;    // Alt
};

// A regular expression with groups nested deeper than the statement's own expression
// limit ("regex: pattern nested too deeply"), or with more repetitions than this ("regex:
// pattern too complex"), is refused, so that neither parsing nor matching can run out
// of stack.
inline constexpr int kMaxRegexNesting = kMaxNesting;
inline constexpr std::size_t kMaxRegexRepeats = 2000;

// The parser state: the pattern's characters and the position.
class RParse {
 public:
  explicit RParse(std::u32string pattern) : pattern_(std::move(pattern)) {}

  // Alternatives up to a ")" or the end.
  Result<std::vector<RNode>, std::string> parse_alt();
  // One sequence up to "|", ")" or the end.
  Result<std::vector<RNode>, std::string> parse_seq();
  bool at_end() const { return pos_ >= pattern_.size(); }

 private:
  Result<RNode, std::string> parse_class();

  std::u32string pattern_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t repeats_ = 0;
};

// The whole pattern compiled; the error is the message of the failure.
Result<std::vector<RNode>, std::string> compile_regex(std::string_view pattern);

// Whether the list matches the text at p, and where the longest match ends.
std::optional<std::size_t> rmatch_seq(std::span<const RNode> list, std::u32string_view text, std::size_t p);
std::optional<std::size_t> rmatch_node(const RNode& node, std::u32string_view text, std::size_t p);

// The search of `~`: a match starting anywhere (^ matches only at the start).
bool regex_search(std::span<const RNode> list, std::u32string_view text);

// A wildcard pattern element: any run, any one character, or a literal.
struct WildTok {
  enum class Kind : std::uint8_t { Run, One, Lit };
  Kind kind;
  char32_t ch = 0;
};

// A pattern compiled once and matched against many texts, with the answers of
// `sql_like`, `file_pattern_match` and `regex_search`. ASCII texts are matched as bytes:
// a pattern of literals and runs by finding its pieces in turn, any other wildcard
// pattern by the programme over the bytes, without a conversion or an allocation per text.
class TextMatcher {
 public:
  // LIKE (case-insensitive for ILIKE) and the three kinds of `~`; a regular expression
  // that does not compile gives its message.
  static Result<TextMatcher, std::string> like(std::string_view pattern, bool case_insensitive);
  static Result<TextMatcher, std::string> of_kind(PatternKind kind, std::string_view pattern);

  bool matches(std::string_view text);
  // The same for a text known to be ASCII or not, as a caller that checked a block of
  // texts at once knows. REQUIRES: `ascii` is text::is_ascii(text).
  bool matches(std::string_view text, bool ascii);

 private:
  bool wildcard_bytes(std::string_view text);

  PatternKind kind_ = PatternKind::SqlPattern;
  bool case_insensitive_ = false;
  std::string pattern_;          // as written, for the road of other texts
  std::vector<WildTok> tokens_;  // wildcard kinds, lower-cased for ILIKE
  bool ascii_tokens_ = false;    // every literal is ASCII
  // Literal pieces between the runs, when the tokens hold no One.
  std::optional<std::vector<std::string>> pieces_;
  std::vector<RNode> regex_;
  // The regular expression is matched by the wildcard tokens in ASCII texts.
  bool regex_wildcards_ = false;
  std::u32string chars_;
  std::vector<std::uint8_t> prev_, cur_;
};

// Whole-text match of a file-name pattern (* any run, ? one character, no escapes).
bool file_pattern_match(std::string_view text, std::string_view pattern);

// Whole-text match of an SQL LIKE pattern (% any run, _ one character, backslash makes
// the next character literal); case-insensitive after full Unicode lower-casing.
bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive);

}  // namespace tavorine::taql
