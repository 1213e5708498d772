// Entry points for coverage-guided fuzzing (libFuzzer signature): each runs one reader
// over arbitrary bytes and ignores its errors. A crash, hang or huge allocation here is
// a bug in the reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavorine::fuzz {

// The first byte picks the byte order and the object to read; the rest is the stream.
int fuzz_aipsio(const std::uint8_t* data, std::size_t size);
// Reads a "TableRecord" object in both byte orders and writes back what was read.
int fuzz_record(const std::uint8_t* data, std::size_t size);

// Parses the bytes as a JSON record and writes back what was parsed.
int fuzz_json(const std::uint8_t* data, std::size_t size);
// Parses the bytes as table.dat, locates its row counts, and writes back what was parsed.
int fuzz_table_dat(const std::uint8_t* data, std::size_t size);

}  // namespace tavorine::fuzz
