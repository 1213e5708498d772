// The texts of a StandardStMan String column, for a list of Python strings filled
// straight from the buckets: located a bucket at a time, copied back to back, with no
// value built per cell.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "panic.hpp"
#include "ssm_bytes.hpp"
#include "table.hpp"

namespace tavorine::table {

ReadResult<bool> Table::gather_texts(std::size_t column, std::uint64_t start, std::uint64_t count,
                                     TextColumn& out) const {
  TV_ASSERT(column < dat_.desc.columns.size());
  const ColumnDesc& desc = dat_.desc.columns[column];
  if (view_ || desc.data_type != record::DataType::String || desc.is_array() || desc.is_record()) return false;
  std::shared_lock reading(*gate_);
  auto source = column_source(column);
  if (!source) return false;
  const auto* s = std::get_if<SsmSource>(&*source);
  if (!s) return false;
  const std::uint32_t width = ssm::scalar_cell_width(desc.data_type, desc.max_length);
  const bool fixed = desc.max_length >= 1;
  if (width == 0 || (!fixed && width < ssm::kStringRefSize)) return false;
  const bool big = s->file->big_endian();

  // Bounded: rows the files cannot back fail in the storage manager, not in a reservation.
  out.ends.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, std::uint64_t{1} << 20)));
  for (std::uint64_t k = 0; k < count;) {
    const std::uint64_t row = start + k;
    const auto run = TV_TRY(s->file->scalar_run(*s->blob, s->column, desc.max_length, desc.data_type, row, count - k));
    if (run.nrows == 0 || run.bytes.size() / width < run.nrows) {
      return fail(TableReadError(ssm::SsmError::row_not_indexed(row)));
    }
    for (std::uint64_t i = 0; i < run.nrows; ++i) {
      const std::uint8_t* cell = run.bytes.data() + i * width;
      std::size_t length = 0;
      if (fixed) {
        // A fixed-length text ends at its first zero byte.
        length = static_cast<std::size_t>(std::find(cell, cell + width, std::uint8_t{0}) - cell);
      } else {
        const auto stored = ssm::bytes::load<std::int32_t>(cell + 8, big);
        if (stored > static_cast<std::int32_t>(ssm::kInlineStringMax)) {
          // A longer text lies in the string buckets: the cell reader follows them.
          const auto value = TV_TRY(read_cell_from(*source, desc, row + i));
          const std::string* text = value.get_if<std::string>();
          if (text) out.bytes += *text;
          out.ends.push_back(out.bytes.size());
          continue;
        }
        length = static_cast<std::size_t>(std::max(stored, 0));
      }
      out.bytes.append(reinterpret_cast<const char*>(cell), length);
      out.ends.push_back(out.bytes.size());
    }
    k += run.nrows;
  }
  if (count >= kDropPagesRows) drop_data_file_pages();
  return true;
}

}  // namespace tavorine::table
