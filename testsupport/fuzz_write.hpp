// The write step of the fuzz entries that open whole tables: a damaged table that opens
// must not be made worse by writing it.
#pragma once

#include <cstdint>
#include <string>

namespace tavorine::fuzz {

// Copies the table at `dir` beside it, adds a row to the copy and flushes. The open or
// the flush may refuse; when the flush writes, the files must not grow beyond what the
// rows justify (twice the old size and a few default tiles or buckets), and each of the
// first `rows_read` cells of every column that read before must read the same after.
// A breach is an internal panic. The copy is removed again.
void write_one_row(const std::string& dir, std::uint64_t rows_read);

// Copies the table at `dir` beside it, puts into row 0 of each column a cell read from a
// later row of that column and flushes. When the flush writes, row 0 of each column put
// must read the cell put, and every other of the first `rows_read` cells that read before
// must read the same after: a write in place goes where the records say, never into the
// bytes of another cell. A breach is an internal panic. The copy is removed again.
void put_first_cells(const std::string& dir, std::uint64_t rows_read);

}  // namespace tavorine::fuzz
