// Fuzz entry point for the whole read path of a table directory: any damaged file of a
// table must give a value or an error on open and on every read, never a crash, a hang
// or an allocation out of proportion to the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavorine::fuzz {

// The first call writes a small table (every storage-manager family, a table.lock with a
// synchronisation record) into a fresh temporary directory. Each call then puts back
// the file the previous call replaced, replaces the file chosen by the input's first
// byte with the rest of the input, opens the table and reads every cell (up to a fixed
// number of rows) through getcell, getcol and gather_cells, ignoring errors; a table that
// opens is then written once (write_one_row).
void fuzz_table(const std::uint8_t* data, std::size_t size);

// Seed inputs: for each file of the seed table, its selector byte and its bytes.
std::vector<std::vector<std::uint8_t>> fuzz_table_seeds();

}  // namespace tavorine::fuzz
