// Fuzz entry point (libFuzzer signature) for the TaQL front end: tokenizer and parsers,
// no execution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavorine::fuzz {

// Tokenizes the bytes as a statement and parses them as a SELECT, as an expression, as
// an UPDATE/DELETE clause tail and as a column definition; a parsed tree is copied, compared with its copy and
// printed. A crash, hang, stack overflow or huge allocation is a bug in the parser.
void fuzz_taql(const std::uint8_t* data, std::size_t size);

// Seed statements: every clause, operator and literal form once.
std::vector<std::string> fuzz_taql_seeds();

}  // namespace tavorine::fuzz
