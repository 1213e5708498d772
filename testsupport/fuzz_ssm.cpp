// Fuzz entry points of the StandardStMan and IncrementalStMan readers.
#include "fuzz_ssm.hpp"

#include <algorithm>
#include <vector>

#include "panic.hpp"
#include "storage/ism.hpp"
#include "storage/ssm.hpp"

namespace tavorine::fuzz {

namespace {

using record::DataType;

// Rows probed per index: enough to cross a few buckets, bounded so a run stays short.
constexpr uint64_t kMaxRows = 64;

// Describes a probe column, which need not match what the file holds. In probe_columns, option 1
// together with a shape gives the direct arrays, and max_length 5 the fixed-length string.
tabledesc::ColumnDesc column(DataType type, bool array, int32_t option = 0,
                             std::optional<std::vector<int64_t>> shape = std::nullopt,
                             int32_t max_length = 0) {
  tabledesc::ColumnDesc desc;
  desc.name = "c";
  desc.data_manager_type = "StandardStMan";
  desc.data_type = type;
  desc.option = option;
  desc.shape = std::move(shape);
  desc.max_length = max_length;
  if (array) desc.kind = tabledesc::ArrayColumn{};
  return desc;
}

// Every stored cell form: scalars of each width, bit Bool, both string forms, direct
// and indirect arrays, String arrays.
std::vector<tabledesc::ColumnDesc> probe_columns() {
  std::vector<tabledesc::ColumnDesc> cols;
  for (DataType t : {DataType::Bool, DataType::UChar, DataType::Short, DataType::Int,
                     DataType::Int64, DataType::Float, DataType::Double, DataType::Complex,
                     DataType::DComplex}) {
    cols.push_back(column(t, false));
  }
  cols.push_back(column(DataType::String, false));
  cols.push_back(column(DataType::String, false, 0, std::nullopt, 5));
  cols.push_back(column(DataType::Int, true));
  cols.push_back(column(DataType::Bool, true));
  cols.push_back(column(DataType::String, true));
  cols.push_back(column(DataType::Float, true, 1, std::vector<int64_t>{3}));
  cols.push_back(column(DataType::Bool, true, 1, std::vector<int64_t>{2, 3}));
  cols.push_back(column(DataType::Double, true, 1, std::vector<int64_t>{1}));
  return cols;
}

}  // namespace

int fuzz_ssm(const std::uint8_t* data, std::size_t size) {
  // Seven control bytes come first; with fewer, size - 7 below would wrap round.
  if (size < 7) return 0;
  const bool big = (data[0] & 1) != 0;
  // Bytes 5 and 6 form one big-endian number, cut to what is left: 1 and 4 ask for 260 bytes, but
  // a 107-byte input gives 100 and leaves the array file empty.
  const size_t split = std::min<size_t>(size - 7, size_t{data[5]} << 8 | data[6]);
  std::vector<uint8_t> file(data + 7, data + 7 + split);
  std::optional<std::vector<uint8_t>> array;
  // Bit 1 of byte 0 decides whether there is an array file at all; without it the bytes after the
  // split go unused.
  if (data[0] & 2) array.emplace(data + 7 + split, data + size);
  auto opened = ssm::StandardStManFile::from_bytes(std::move(file), std::move(array), 0, big);
  if (!opened) return 0;
  // Decoding the index from a row on gives the whole index's entries from that row's
  // bucket on, however the stream lies in its buckets.
  const uint64_t from_row = uint64_t{data[2]} << 8 | data[3];
  auto tail = ssm::read_index(opened->data(), opened->header(), big, from_row);
  TV_ASSERT(tail.has_value());
  TV_ASSERT(tail->size() == opened->indexes().size());
  for (size_t i = 0; i < tail->size(); ++i) {
    const auto& whole = opened->indexes()[i];
    const auto& part = (*tail)[i];
    // If the whole index has last rows 9, 19, 29 and the tail 19, 29, one entry was skipped and
    // the tail must start at row 9 + 1 = 10.
    const size_t skipped = whole.last_rows.size() - std::min(whole.last_rows.size(), part.last_rows.size());
    TV_ASSERT(std::equal(part.last_rows.begin(), part.last_rows.end(), whole.last_rows.begin() + skipped));
    TV_ASSERT(part.first_row == (skipped == 0 ? whole.first_row : whole.last_rows[skipped - 1] + 1));
  }
  const auto columns = probe_columns();
  for (uint32_t index = 0; index < opened->indexes().size(); ++index) {
    tabledat::StandardStMan blob;
    // All probe columns point at the same index in one pass, so each index is read as each cell
    // form. With byte 1 at 10, column 0 gets offset 10 and column 4 offset 50.
    for (size_t c = 0; c < columns.size(); ++c) {
      blob.column_offsets.push_back(data[1 + c % 4] * (c + 1));
      blob.column_index_map.push_back(index);
    }
    const auto& last_rows = opened->indexes()[index].last_rows;
    // Last rows are inclusive, so 39 means 40 rows. An index without entries still gets one row,
    // to try a lookup that has nothing to find.
    const uint64_t nrows = last_rows.empty() ? 1 : std::min(last_rows.back() + 1, kMaxRows);
    for (size_t c = 0; c < columns.size(); ++c) {
      for (uint64_t row = 0; row < nrows; ++row) {
        (void)opened->read_cell(blob, c, columns[c], row);
        (void)opened->scalar_cell_raw(blob, c, columns[c].max_length, columns[c].data_type, row);
        (void)opened->array_cell_region(blob, c, columns[c], row);
      }
      (void)opened->scalar_run(blob, c, 0, columns[c].data_type, 0, nrows);
      (void)opened->read_cells(blob, c, columns[c], 0, nrows);
    }
  }
  return 0;
}

int fuzz_ism(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto opened = ism::IsmFile::from_bytes(std::vector<uint8_t>(data + 1, data + size),
                                         (data[0] & 1) != 0);
  if (!opened) return 0;
  const auto columns = probe_columns();
  const auto& starts = opened->index().start_rows;
  // The last start row serves as the row count; with no start rows, row 0 is still probed.
  const uint64_t nrows = starts.empty() ? 1 : std::min(starts.back(), kMaxRows);
  // The file comes without a table description, so column numbers 0 to 3 are each read as every
  // probe type.
  for (uint64_t c = 0; c < 4; ++c) {
    for (const auto& desc : columns) {
      for (uint64_t row = 0; row < nrows; ++row) (void)opened->read_cell(c, desc, row);
      (void)opened->read_cells(c, desc, 0, nrows);
    }
    for (uint32_t b : opened->index().bucket_nrs) (void)opened->column_index(b, c);
    for (uint64_t row = 0; row < nrows;) {
      auto run = opened->value_run(c, 8, row);
      // A run of 5 rows at row 10 moves on to row 15; a failed lookup moves one row, so that later
      // rows are still tried.
      row += run ? run->nrows : 1;
    }
  }
  return 0;
}

}  // namespace tavorine::fuzz
