// The read side's own pieces, shared by the files of the table engine and by no other
// module: what the opening read of a directory gives, the storage order of a row list,
// the manager type that serves a column.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/internal/managers.hpp"
#include "table/table.hpp"

namespace tavorine::table {

// Reads of this many rows or more release the mapped pages they touched afterwards when
// they were many (see kKeepMappedBytes), so that large scans do not keep whole files
// resident.
inline constexpr std::uint64_t kDropPagesRows = 512;
// A read that touched fewer mapped bytes than this keeps them mapped, and a table whose
// data files together are smaller keeps every page mapped: dropping them costs the next
// read of the same pages a fault each (a read run in a loop pays that every time, about
// half the time of a slice of a column). Kept pages are clean pages of the page cache,
// which they occupy anyway; they count in the process's resident size (up to this much
// per read, the whole files for smaller tables) and the kernel takes them back under
// memory pressure as it takes any cached page.
inline constexpr std::uint64_t kKeepMappedBytes = std::uint64_t{256} << 20;

// The smallest span of mapped bytes that holds every span added: what a read lets the
// kernel drop afterwards (Table::drop_data_file_pages), rather than every mapping.
class TouchedBytes {
 public:
  void add(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    begin_ = std::min(begin_, at);
    end_ = std::max(end_, at + bytes.size());
  }
  // Empty when nothing was added.
  std::span<const std::uint8_t> span() const {
    if (end_ <= begin_) return {};
    return {reinterpret_cast<const std::uint8_t*>(begin_), end_ - begin_};
  }

 private:
  std::uintptr_t begin_ = UINTPTR_MAX;
  std::uintptr_t end_ = 0;
};

// The parts read_table_dir gives.
struct TableDirParts {
  TableDat dat;
  std::vector<SsmEntry> ssm;
  std::vector<IsmEntry> ism;
  std::vector<TsmEntry> tsm;
  // The row count of a synchronisation record that claims more rows than the data
  // files hold (a stale or damaged record); dat.nrow is then the rows the files hold.
  std::optional<std::uint64_t> record_claims;
};

// table.dat parsed and every storage manager's file opened, under the read side of the
// directory's flush gate. `dir` must be absolute. The row count is replaced by the one of
// the directory's synchronisation record when that holds one other than 0.
Result<TableDirParts, TableDatError> read_table_dir(const std::string& dir);

// The pairs (rows[i], i), ascending by row: in request order when the rows never
// decrease, else sorted by row (equal rows in no particular order).
std::vector<std::pair<std::uint64_t, std::uint64_t>> source_order(
    const std::vector<std::uint64_t>& rows);

// The manager type that serves a column: the type of the column set's manager with the
// column's sequence number, else the description's own.
std::string_view manager_type(const TableDat& dat, std::size_t column);

}  // namespace tavorine::table
