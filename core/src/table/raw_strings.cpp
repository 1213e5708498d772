// The texts of a StandardStMan String column, for a list of Python strings filled
// straight from the buckets: located a bucket at a time, copied back to back, with no
// value built per cell. A reference table's rows are read in ascending order, each
// bucket once, and put in the view's order afterwards when it is another.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "byte_order.hpp"
#include "panic.hpp"
#include "stman_bytes.hpp"
#include "table.hpp"
#include "table/internal/managers.hpp"
#include "table/internal/read.hpp"

namespace tavorine::table {

ReadResult<bool> Table::gather_texts(std::size_t column, std::uint64_t start, std::uint64_t count,
                                     TextColumn& out) const {
  TV_ASSERT(column < dat_.desc.columns.size());
  const ColumnDesc& desc = dat_.desc.columns[column];
  if (desc.data_type != record::DataType::String || desc.is_array() || desc.is_record()) return false;
  std::optional<PickedRows> picked;
  if (view_) {
    picked = TV_TRY(picked_rows(desc.name, start, count));
    if (picked->rows.empty()) return true;
  }
  const Table& t = storage_table();
  std::shared_lock reading(*t.gate_);
  auto source = column_source(t, column);
  if (!source) return false;
  const auto* s = std::get_if<SsmSource>(&*source);
  if (!s) return false;
  const std::uint32_t width = ssm::scalar_cell_width(desc.data_type, desc.max_length);
  const bool fixed = desc.max_length >= 1;
  if (width == 0 || (!fixed && width < ssm::kStringRefSize)) return false;
  const bool big = s->file->big_endian();

  // The string bucket the last long text lay in, and its bytes that hold texts: texts
  // written one after the other share a bucket, which is then looked up once.
  std::int32_t held_bucket = -1;
  std::span<const std::uint8_t> held_texts;
  // The mapped bytes read, let go afterwards: the cells, and apart from them the string
  // buckets, which lie after every bucket of cells (one span would hold the whole file).
  TouchedBytes touched_cells, touched_texts;
  // The text of one stored cell appended to `into`, as it is stored: the callers decode
  // it, replacing invalid sequences as the cell reader does.
  auto append = [&](const std::uint8_t* cell, std::uint64_t row, TextColumn& into) -> Status<TableReadError> {
    std::size_t length = 0;
    if (fixed) {
      // A fixed-length text ends at its first zero byte.
      length = static_cast<std::size_t>(std::find(cell, cell + width, std::uint8_t{0}) - cell);
    } else {
      const auto stored = byte_order::load<std::int32_t>(cell + 8, big);
      if (stored > static_cast<std::int32_t>(ssm::kInlineStringMax)) {
        // A longer text lies in the string buckets: taken from there when it lies in one,
        // else the cell reader follows the chain.
        const auto bucket = byte_order::load<std::int32_t>(cell, big);
        const auto offset = byte_order::load<std::int32_t>(cell + 4, big);
        if (bucket != held_bucket) {
          held_texts = s->file->string_bucket_texts(bucket).value_or(std::span<const std::uint8_t>());
          held_bucket = bucket;
          touched_texts.add(held_texts);
        }
        const auto size = static_cast<std::uint32_t>(stored);
        if (offset >= 0 && std::uint64_t{static_cast<std::uint32_t>(offset)} + size <= held_texts.size()) {
          into.bytes.append(reinterpret_cast<const char*>(held_texts.data()) + offset, size);
          into.ends.push_back(into.bytes.size());
          return {};
        }
        const auto value = TV_TRY(read_cell_from(*source, desc, row));
        if (const std::string* text = value.get_if<std::string>()) into.bytes += *text;
        into.ends.push_back(into.bytes.size());
        return {};
      }
      length = static_cast<std::size_t>(std::max(stored, 0));
    }
    into.bytes.append(reinterpret_cast<const char*>(cell), length);
    into.ends.push_back(into.bytes.size());
    return {};
  };
  // The texts of `n` ascending rows (row_at(i) is row i), each bucket located once.
  auto walk = [&](auto row_at, std::uint64_t n, TextColumn& into) -> Status<TableReadError> {
    // Bounded: rows the files cannot back fail in the storage manager, not in a reservation.
    into.ends.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{1} << 20)));
    std::uint64_t run_first = 0;
    ssm::CellRun run{};
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t row = row_at(i);
      if (run.nrows == 0 || row < run_first || row - run_first >= run.nrows) {
        run = TV_TRY(s->file->scalar_run(*s->blob, s->column, desc.max_length, desc.data_type, row,
                                         row_at(n - 1) - row + 1));
        if (run.nrows == 0 || run.bytes.size() / width < run.nrows) {
          return fail(TableReadError(ssm::SsmError::row_not_indexed(row)));
        }
        run_first = row;
        touched_cells.add(run.bytes);
      }
      TV_CHECK(append(run.bytes.data() + (row - run_first) * width, row, into));
    }
    return {};
  };

  if (!picked) {
    TV_CHECK(walk([&](std::uint64_t i) { return start + i; }, count, out));
  } else if (picked->positions == nullptr) {
    TV_CHECK(walk([&](std::uint64_t i) { return picked->rows[i]; }, picked->rows.size(), out));
  } else {
    // Read in storage order, then laid out in the view's order.
    TextColumn stored;
    TV_CHECK(walk([&](std::uint64_t i) { return picked->rows[i]; }, picked->rows.size(), stored));
    std::vector<std::size_t> from(picked->rows.size());
    for (std::size_t i = 0; i < from.size(); ++i) from[picked->positions[i]] = i;
    out.bytes.reserve(stored.bytes.size());
    out.ends.reserve(from.size());
    for (const std::size_t i : from) {
      const std::uint64_t begin = i == 0 ? 0 : stored.ends[i - 1];
      out.bytes.append(stored.bytes, begin, stored.ends[i] - begin);
      out.ends.push_back(out.bytes.size());
    }
  }
  if (count >= kDropPagesRows) {
    for (const auto& touched : {touched_cells.span(), touched_texts.span()}) {
      if (!touched.empty()) t.drop_data_file_pages(touched);
    }
  }
  return true;
}

}  // namespace tavorine::table
