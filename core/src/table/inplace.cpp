// The in-place strategies of the flush: patching pending cells into the existing
// storage-manager files, and growing those files when rows were only appended. Until
// they are built, both answer that the table must be rewritten, which is always
// correct (only slower for large tables).
#include "table/writable.hpp"

namespace tavorine::table {

WriteResult<bool> WritableTable::flush_preserving(const columnset::TableDat& /*stored*/) { return false; }

WriteResult<bool> WritableTable::grow_in_place(const columnset::TableDat& /*stored*/, std::uint64_t /*disk_rows*/) {
  return false;
}

}  // namespace tavorine::table
