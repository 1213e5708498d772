// The IncrementalStMan builder: the data file written bucket by bucket as the packer
// fills them (one entry per run of equal values), then its index and header, and the
// manager's blob in table.dat.
#include <algorithm>

#include <fmt/format.h>

#include "storage/ism.hpp"
#include "storage/ssm.hpp"
#include "table/internal/build.hpp"
#include "table/internal/builders.hpp"
#include "values/aipsio.hpp"

namespace tavorine::table {

using types::DataType;

std::vector<std::uint8_t> ism_blob(std::string_view name) {
  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start("ISM", 3);
  w.put_string(name);
  w.put_object_end();
  return std::move(w).take();
}

CreateResult<std::vector<std::uint8_t>> build_ism_data(std::uint64_t nrow, const TableDesc& desc,
                                                       const std::vector<ColumnValues>& values,
                                                       std::span<const std::size_t> columns) {
  ListCellSource source(values);
  return build_ism_data(nrow, desc, source, columns);
}

CreateResult<std::vector<std::uint8_t>> build_ism_data(std::uint64_t nrow, const TableDesc& desc,
                                                       CellSource& source, std::span<const std::size_t> columns) {
  MemorySink data;
  TV_CHECK(write_ism_file(nrow, desc, source, columns, data));
  return std::move(data.bytes());
}

namespace {

// The values of rows [at, at + n) of column `column` as the file stores them, `width`
// bytes each: the source's element bytes where it hands them on (a little-endian file
// stores one element a value), copied into `held` when the next call may replace them
// (the packer takes all columns at once); flags and other cells encoded into `held`.
CreateResult<std::span<const std::uint8_t>> stored_values(const TableDesc& desc, CellSource& source,
                                                          std::size_t column, std::uint32_t width, std::uint64_t at,
                                                          std::uint64_t n, std::vector<std::uint8_t>& held) {
  const ColumnDesc& col = desc.columns[column];
  if (col.data_type != DataType::Bool) {
    const auto raw = source.cell_bytes(column, at, n);
    if (raw && raw->bytes.size() == n * width) {
      if (raw->lasting) return raw->bytes;
      held.assign(raw->bytes.begin(), raw->bytes.end());
      return std::span<const std::uint8_t>(held);
    }
  }
  held.clear();
  for (const RecordValue& v : TV_TRY(source.cells(column, at, n))) {
    auto cell = ssm::encode_scalar_cell(kBigEndian, col.max_length, col.data_type, v);
    if (!cell) return fail(TableCreateError::io(encode_error(desc, col, cell.error().message())));
    cell->resize(width, 0);
    held.insert(held.end(), cell->begin(), cell->end());
  }
  return std::span<const std::uint8_t>(held);
}

}  // namespace

Status<TableCreateError> write_ism_file(std::uint64_t nrow, const TableDesc& desc, CellSource& source,
                                        std::span<const std::size_t> columns, FileSink& data,
                                        std::uint32_t bucket_size, bool bucket_size_asked,
                                        std::uint32_t pers_cache_size) {
  std::vector<std::uint32_t> widths;
  std::uint64_t one_row = 4;  // a bucket of one row: the index word and per column n, row, offset, value
  for (std::size_t c : columns) {
    const ColumnDesc& col = desc.columns[c];
    if (col.is_array() || col.is_record()) return fail(TableCreateError::not_scalar(col.name));
    if (col.data_type == DataType::String) {
      return fail(TableCreateError::io(fmt::format("IncrementalStMan string column {} is not writable yet", col.name)));
    }
    widths.push_back(ism::value_width(col.data_type));
    one_row += 12 + widths.back();
  }
  // A kept bucket size too small for a row of these columns gives way to the default;
  // one the caller asked for is refused.
  if (!ism::IsmBucketPacker::fits_one_row(bucket_size, widths) && !bucket_size_asked) bucket_size = ism::kBucketSize;
  if (!ism::IsmBucketPacker::fits_one_row(bucket_size, widths)) {
    return fail(TableCreateError::io(fmt::format(
        "IncrementalStMan of {} columns: one row needs {} bytes, more than a bucket of {}", columns.size(),
        one_row, bucket_size)));
  }

  // Buckets go out as the packer fills them, one entry per run of equal values; the
  // header, which counts them, is written last.
  BufferedWriter out(data, ism::kHeaderAreaSize);
  std::vector<std::uint64_t> starts;
  std::vector<std::uint32_t> numbers;
  Status<TableCreateError> written;
  ism::IsmBucketPacker packer(kBigEndian, bucket_size, widths, 0,
                              [&](std::uint64_t first, std::uint64_t, std::span<const std::uint8_t> bucket) {
                                if (numbers.size() == UINT32_MAX) {
                                  written = fail(TableCreateError::io("IncrementalStMan: too many rows for one file"));
                                  return false;
                                }
                                starts.push_back(first);
                                numbers.push_back(static_cast<std::uint32_t>(numbers.size()));
                                out.append(bucket);
                                written = out.flush_if_full();
                                return written.has_value();
                              });
  static_assert(!kBigEndian, "element bytes are handed on in little-endian order");
  std::vector<std::vector<std::uint8_t>> values(columns.size());
  std::vector<std::span<const std::uint8_t>> spans(columns.size());
  for (std::uint64_t at = 0; at < nrow; at += kCellRangeRows) {
    const std::uint64_t n = std::min(kCellRangeRows, nrow - at);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      spans[i] = TV_TRY(stored_values(desc, source, columns[i], widths[i], at, n, values[i]));
    }
    if (!packer.add(spans, n)) return written;
  }
  if (!packer.finish()) return written;
  starts.push_back(nrow);
  out.append(ism::encode_ism_index(kBigEndian, starts, numbers));
  TV_CHECK(out.flush());

  ism::IsmHeader header;
  header.bucket_size = bucket_size;
  header.nr_buckets = static_cast<std::uint32_t>(numbers.size());
  header.pers_cache_size = pers_cache_size;
  header.big_endian = kBigEndian;
  std::vector<std::uint8_t> head = ism::encode_ism_header(header);
  head.resize(ism::kHeaderAreaSize, 0);
  return data.write_at(0, head);
}

}  // namespace tavorine::table
