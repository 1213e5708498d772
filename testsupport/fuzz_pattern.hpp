// Fuzz entry point (libFuzzer signature) for TaQL's pattern matchers: the regex dialect,
// file-name patterns and SQL LIKE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavorine::fuzz {

// Splits the bytes at the first NUL into a pattern and a text (no NUL: the pattern
// against itself; the text cut to keep the search short), compiles the pattern as a regular expression and searches the text,
// and matches the text against it as a file-name pattern and as a LIKE pattern both
// ways of case. A crash, hang, stack overflow or huge allocation is a bug in a matcher.
void fuzz_pattern(const std::uint8_t* data, std::size_t size);

// Seed inputs: every construct of the three pattern languages once.
std::vector<std::string> fuzz_pattern_seeds();

}  // namespace tavorine::fuzz
