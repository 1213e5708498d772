// The texts of a StandardStMan String column, for a list of Python strings filled
// straight from the buckets: located a bucket at a time, copied back to back, with no
// value built per cell. A reference table's rows are read in ascending order, each
// bucket once, and put in the view's order afterwards when it is another.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "panic.hpp"
#include "storage/stman_bytes.hpp"
#include "table/internal/managers.hpp"
#include "table/internal/read.hpp"
#include "table/table.hpp"
#include "values/byte_order.hpp"

namespace tavorine::table {

namespace {

// The texts of one StandardStMan String column, read a run of cells at a time. Each
// text is appended as it is stored: the callers decode it, replacing invalid sequences
// as the cell reader does.
class SsmTextReader {
 public:
  SsmTextReader(const ColumnSource& source, const SsmSource& ssm_source, const ColumnDesc& desc, std::uint32_t width)
      : source_(source),
        ssm_(ssm_source),
        desc_(desc),
        width_(width),
        fixed_(desc.max_length >= 1),
        big_(ssm_source.file->big_endian()) {}

  // The texts of `n` ascending rows (row_at(i) is row i), each bucket located once.
  template <class RowAt>
  Status<TableReadError> walk(RowAt row_at, std::uint64_t n, TextColumn& into) {
    // Bounded: rows the files cannot back fail in the storage manager, not in a reservation.
    into.ends.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t{1} << 20)));
    std::uint64_t run_first = 0;
    ssm::CellRun run{};
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t row = row_at(i);
      if (run.nrows == 0 || row < run_first || row - run_first >= run.nrows) {
        run = TV_TRY(ssm_.file->scalar_run(*ssm_.blob, ssm_.column, desc_.max_length, desc_.data_type, row,
                                           row_at(n - 1) - row + 1));
        if (run.nrows == 0 || run.bytes.size() / width_ < run.nrows) {
          return fail(TableReadError(ssm::SsmError::row_not_indexed(row)));
        }
        run_first = row;
        touched_cells.add(run.bytes);
      }
      TV_CHECK(append_cell(run.bytes.data() + (row - run_first) * width_, row, into));
    }
    return {};
  }

  // The mapped bytes read, let go afterwards: the cells, and apart from them the string
  // buckets, which lie after every bucket of cells (one span would hold the whole file).
  TouchedBytes touched_cells, touched_texts;

 private:
  // The text of one stored cell appended to `into`.
  Status<TableReadError> append_cell(const std::uint8_t* cell, std::uint64_t row, TextColumn& into) {
    std::size_t length = 0;
    if (fixed_) {
      // A fixed-length text ends at its first zero byte.
      length = static_cast<std::size_t>(std::find(cell, cell + width_, std::uint8_t{0}) - cell);
    } else {
      const auto stored = byte_order::load<std::int32_t>(cell + 8, big_);
      if (stored > static_cast<std::int32_t>(ssm::kInlineStringMax)) return append_long_text(cell, stored, row, into);
      length = static_cast<std::size_t>(std::max(stored, 0));
    }
    into.bytes.append(reinterpret_cast<const char*>(cell), length);
    into.ends.push_back(into.bytes.size());
    return {};
  }

  // A longer text lies in the string buckets: taken from there when it lies in one,
  // else the cell reader follows the chain.
  Status<TableReadError> append_long_text(const std::uint8_t* cell, std::int32_t stored, std::uint64_t row,
                                          TextColumn& into) {
    const auto bucket = byte_order::load<std::int32_t>(cell, big_);
    const auto offset = byte_order::load<std::int32_t>(cell + 4, big_);
    if (bucket != held_bucket_) {
      held_texts_ = ssm_.file->string_bucket_texts(bucket).value_or(std::span<const std::uint8_t>());
      held_bucket_ = bucket;
      touched_texts.add(held_texts_);
    }
    const auto size = static_cast<std::uint32_t>(stored);
    if (offset >= 0 && std::uint64_t{static_cast<std::uint32_t>(offset)} + size <= held_texts_.size()) {
      into.bytes.append(reinterpret_cast<const char*>(held_texts_.data()) + offset, size);
      into.ends.push_back(into.bytes.size());
      return {};
    }
    const auto value = TV_TRY(read_cell_from(source_, desc_, row));
    if (const std::string* text = value.get_if<std::string>()) into.bytes += *text;
    into.ends.push_back(into.bytes.size());
    return {};
  }

  const ColumnSource& source_;
  const SsmSource& ssm_;
  const ColumnDesc& desc_;
  std::uint32_t width_;
  bool fixed_;
  bool big_;
  // The string bucket the last long text lay in, and its bytes that hold texts: texts
  // written one after the other share a bucket, which is then looked up once.
  std::int32_t held_bucket_ = -1;
  std::span<const std::uint8_t> held_texts_;
};

// The texts read in storage order laid out in the view's order: text i of `stored`
// goes to position positions[i].
void put_in_view_order(const TextColumn& stored, const std::uint64_t* positions, TextColumn& out) {
  std::vector<std::size_t> from(stored.ends.size());
  for (std::size_t i = 0; i < from.size(); ++i) from[positions[i]] = i;
  out.bytes.reserve(stored.bytes.size());
  out.ends.reserve(from.size());
  for (const std::size_t i : from) {
    const std::uint64_t begin = i == 0 ? 0 : stored.ends[i - 1];
    out.bytes.append(stored.bytes, begin, stored.ends[i] - begin);
    out.ends.push_back(out.bytes.size());
  }
}

}  // namespace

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
  auto source = column_source(t, storage_column(column));
  if (!source) return false;
  const auto* s = std::get_if<SsmSource>(&*source);
  if (!s) return false;
  const std::uint32_t width = ssm::scalar_cell_width(desc.data_type, desc.max_length);
  const bool fixed = desc.max_length >= 1;
  if (width == 0 || (!fixed && width < ssm::kStringRefSize)) return false;

  SsmTextReader reader(*source, *s, desc, width);
  if (!picked) {
    TV_CHECK(reader.walk([&](std::uint64_t i) { return start + i; }, count, out));
  } else if (picked->positions == nullptr) {
    TV_CHECK(reader.walk([&](std::uint64_t i) { return picked->rows[i]; }, picked->rows.size(), out));
  } else {
    // Read in storage order, then laid out in the view's order.
    TextColumn stored;
    TV_CHECK(reader.walk([&](std::uint64_t i) { return picked->rows[i]; }, picked->rows.size(), stored));
    put_in_view_order(stored, picked->positions, out);
  }
  if (count >= kDropPagesRows) {
    for (const auto& touched : {reader.touched_cells.span(), reader.touched_texts.span()}) {
      if (!touched.empty()) t.drop_data_file_pages(touched);
    }
  }
  return true;
}

}  // namespace tavorine::table
