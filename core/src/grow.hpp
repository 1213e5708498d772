// Growth of a table in place. For now: the two row counts of table.dat (see the layout
// in columnset.hpp), located and patched without changing the file's length or layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "result.hpp"

namespace tavorine::grow {

// Where the two stored row counts lie (offsets from the start of table.dat). The first
// is in the "Table" header (4 bytes in v2, 8 in v3); the second in the column set (4
// bytes for versions 1 and 2 and the old form, 8 for versions 3 and above).
struct TableDatNrowFields {
  std::size_t first_offset = 0;
  unsigned first_width = 4;
  std::size_t second_offset = 0;
  unsigned second_width = 4;
  bool operator==(const TableDatNrowFields&) const = default;
};

// Nothing when the bytes are not a table.dat whose fields can be located.
std::optional<TableDatNrowFields> table_dat_nrow_fields(std::span<const std::uint8_t> bytes);

// Whether `nrow` can be patched into the directory's table.dat without changing its
// layout; false when the file cannot be read or located.
bool table_dat_nrow_fits(const std::string& table_dir, std::uint64_t nrow);

// Writes `nrow` into both row-count fields and replaces table.dat atomically; the file
// is left untouched on any error. Errors name the path of table.dat.
Status<std::string> patch_table_dat_nrow(const std::string& table_dir, std::uint64_t nrow);

}  // namespace tavorine::grow
