// Fuzz entry point for the tiled storage-manager reader: any input must give a value or
// an error, never a crash, a hang or an allocation out of proportion to the input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavorine::fuzz {

// Input: u32 little-endian header length L, then L header bytes ("table.f<N>"), then the
// bytes every tile data file the header names is given. Parses the header, opens it over
// those tiles in the byte order chosen by the input's last byte and decodes every cell
// (up to a fixed number of rows) as the header's and a few other element types. A small
// header that parses is then made the manager of a table of one column that fits it, and
// that table is written once (write_one_row). Returns 0 (the libFuzzer convention).
int fuzz_tsm(const std::uint8_t* data, std::size_t size);

}  // namespace tavorine::fuzz
