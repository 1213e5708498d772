#include "fuzz_pattern.hpp"

#include <algorithm>
#include <string_view>

#include "taql/pattern.hpp"

namespace tavorine::fuzz {

void fuzz_pattern(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = bytes.find('\0');
  const std::string_view pattern = bytes.substr(0, split);
  std::string_view text = split == std::string_view::npos ? bytes : bytes.substr(split + 1);
  // A backtracking search may take time of the pattern's length times the square of the
  // text's: the text is cut so that a run stays in the milliseconds; crashes and endless
  // repetition do not need long texts to show.
  text = text.substr(0, std::max<std::size_t>(16, 16384 / std::max<std::size_t>(1, pattern.size())));
  if (const auto list = taql::compile_regex(pattern)) (void)taql::regex_search(*list, taql::chars_of(text));
  (void)taql::file_pattern_match(text, pattern);
  (void)taql::sql_like(text, pattern, false);
  (void)taql::sql_like(text, pattern, true);
}

std::vector<std::string> fuzz_pattern_seeds() {
  using namespace std::string_literals;
  return {"^(a|ab)*c$\0xababc"s, "[^a-c\\]]+x?\0zzx"s, "(a*)*b|$*\0aaab"s, "a\\%_%\0A%bc"s,
          "*?.c\0abc.c"s,        "\xc3\xa9T\xc3\x89%\0\xc3\x89t\xc3\xa9x"s};
}

}  // namespace tavorine::fuzz
