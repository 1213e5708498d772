// Entry points for coverage-guided fuzzing of the StandardStMan and IncrementalStMan
// readers (libFuzzer signature): each opens a manager over arbitrary bytes and decodes
// every cell it can address, ignoring errors. A crash, hang, read outside the input or
// huge allocation here is a bug in the reader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavorine::fuzz {

// Byte 0: bit 0 the table's byte order; bytes 1-4: column offsets of the probed columns;
// bytes 5-6: the split between the data file and the array file; the rest: the files.
int fuzz_ssm(const std::uint8_t* data, std::size_t size);
// Byte 0: bit 0 the table's byte order; the rest: the data file.
int fuzz_ism(const std::uint8_t* data, std::size_t size);

}  // namespace tavorine::fuzz
