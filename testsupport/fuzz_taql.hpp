// Fuzz entry point (libFuzzer signature) for TaQL: tokenizer, parsers, and the
// evaluation of what parses on a small table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavorine::fuzz {

// Tokenizes the bytes as a statement and parses them as a SELECT, as an expression, as
// an UPDATE/DELETE clause tail and as a column definition; a parsed tree is copied, compared with its copy and
// printed; a parsed expression is evaluated, and a parsed SELECT of $1 run, on a small
// table of four rows. A crash, hang, stack overflow or huge allocation is a bug.
void fuzz_taql(const std::uint8_t* data, std::size_t size);

// Seed statements: every clause, operator and literal form once.
std::vector<std::string> fuzz_taql_seeds();

}  // namespace tavorine::fuzz
