// Fuzz entry point (libFuzzer signature) for the table.lock synchronisation record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavorine::fuzz {

// Parses the bytes as a synchronisation record; a record that parses is written again
// and must read back the same. A crash, hang or huge allocation is a bug in the reader.
int fuzz_lock_record(const std::uint8_t* data, std::size_t size);

}  // namespace tavorine::fuzz
