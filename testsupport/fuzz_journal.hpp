// Fuzz entry point (libFuzzer signature) for the flush journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavorine::fuzz {

// Lays the bytes out as the journal of a small scratch table and recovers it: with a first
// byte 0 the rest is the whole journal; otherwise the rest follows a header bound to the
// scratch table as it is (so that entries reach the checks and the play-back). Parsing,
// checking, setting aside and playing back must neither crash nor reach outside the
// scratch directory; the directory is laid out afresh for every input.
int fuzz_journal(const std::uint8_t* data, std::size_t size);

// Inputs with every kind of entry, for the seed corpus.
std::vector<std::vector<std::uint8_t>> fuzz_journal_seeds();

}  // namespace tavorine::fuzz
