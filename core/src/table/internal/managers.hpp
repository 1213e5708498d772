// The opened storage managers of a table and the column sources over them, shared by the
// files of the table engine and by no other module: Table holds its managers behind a
// pointer, so that what includes table.hpp does not take in the managers' readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "storage/ism.hpp"
#include "storage/ssm.hpp"
#include "storage/tsm.hpp"
#include "table/table.hpp"

namespace tavorine::table {

struct SsmEntry {
  std::uint32_t seq = 0;
  ssm::StandardStManFile file;
};
struct IsmEntry {
  std::uint32_t seq = 0;
  ism::IsmFile file;
};
struct TsmEntry {
  std::uint32_t seq = 0;
  tsm::TsmFile file;
};

// One opened file per storage manager of the table (mapped once per open), by family.
struct StorageManagers {
  std::vector<SsmEntry> ssm;
  std::vector<IsmEntry> ism;
  std::vector<TsmEntry> tsm;
};

// Which opened manager serves a column; refers into its Table and lives no longer.
struct SsmSource {
  std::uint64_t column = 0;  // position among the manager's columns
  const ssm::StandardStManFile* file = nullptr;
  const tabledat::StandardStMan* blob = nullptr;
};
struct IsmSource {
  std::uint64_t column = 0;
  const ism::IsmFile* file = nullptr;
};
struct TsmSource {
  const tsm::TsmFile* file = nullptr;
};
// A class rather than an alias of the variant, so that table.hpp can name it without
// defining it; std::get_if and std::get take it as the variant it is.
struct ColumnSource : std::variant<SsmSource, IsmSource, TsmSource> {
  using variant::variant;
};

// The source of a column (an index into the description's columns) of a table that is
// not a reference table; a reference table's column is NotReadable. Checks the files the
// read is about to use against being cut short since they were mapped (unless
// `check_sizes` is false: the caller asks them itself, or t.sizes_settled()).
ReadResult<ColumnSource> column_source(const Table& t, std::size_t column, bool check_sizes = true);
// One cell through an already chosen source; takes no lock (callers hold the gate).
ReadResult<RecordValue> read_cell_from(const ColumnSource& source, const ColumnDesc& desc, std::uint64_t row);

}  // namespace tavorine::table
