// IncrementalStMan data files: "table.f<seq>". Scalar columns whose values seldom change
// keep one value per run of equal rows.
//
//   0        header area (512 bytes): AipsIO object "IncrementalStMan", zero-padded
//              magic, object start, [u8 byte-order flag, version >= 5]
//              u32 bucket_size  u32 nr_buckets  u32 pers_cache_size  u32 unique_nr
//              u32 nr_free_buckets  i32 first_free_bucket
//   512 + k * bucket_size   bucket k
//   512 + nr_buckets * bucket_size   "ISMIndex" object with magic:
//              u32 n_used
//              "Block": u32 m, m start rows (u32 before version 2, u64 from 2): the first
//                       row of each bucket in use, then one end mark past the last row
//              "Block": u32 k, k bucket numbers in row order
//
// Bucket:
//   0  u32 word: bits 0-27 position p of the column index; bits 28-31 non-zero when the
//      index stores row numbers as u64 (else u32)
//   4 .. p-1  values, each the column's cell width, encoded as StandardStMan scalars
//   p  per column of the manager, in order: u32 n, n row numbers (relative to the
//      bucket's first row, ascending), n u32 value offsets (from bucket byte 4)
// Entry i of a column holds for its rows from row i up to the row before entry i + 1.
//
// Every number follows the table's byte order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"
#include "storage/ism_error.hpp"
#include "storage/ssm.hpp"
#include "values/aipsio.hpp"
#include "values/datafile.hpp"
#include "values/record.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::ism {

inline constexpr uint64_t kHeaderAreaSize = 512;
inline constexpr uint32_t kHeaderVersion = 5;
// Bucket size of the files this system creates.
inline constexpr uint32_t kBucketSize = 32768;
// Bucket bytes 0-3: bits 0-27 the index position, bits 28-31 the row-number width flag.
inline constexpr uint32_t kIndexPositionMask = 0x0FFFFFFF;

struct IsmHeader {
  uint32_t version = kHeaderVersion;
  uint32_t bucket_size = 0;
  uint32_t nr_buckets = 0;
  uint32_t pers_cache_size = 0;
  uint32_t unique_nr = 0;
  uint32_t nr_free_buckets = 0;
  int32_t first_free_bucket = -1;
  bool big_endian = false;
};

// Where a row lies: its offset in the bucket, the bucket, and the rows the bucket spans.
struct BucketPlace {
  uint64_t row_offset = 0;
  uint32_t bucket = 0;
  uint64_t nrows = 0;
};

struct IsmIndex {
  std::vector<uint64_t> start_rows;  // first row of each bucket, then the end mark
  std::vector<uint32_t> bucket_nrs;
  uint32_t n_used = 0;

  std::optional<BucketPlace> bucket_for(uint64_t row) const;
};

// The entries of one column in one bucket.
struct ColumnIndex {
  std::vector<uint64_t> rows;     // relative to the bucket's first row, ascending
  std::vector<uint32_t> offsets;  // value positions, from bucket byte 4
};

// One column's input to the bucket encoder: every row's encoded value, concatenated.
struct WriteIsmColumn {
  std::vector<uint8_t> values;
  uint32_t width = 0;
};

// One column's entries in one bucket, as the bucket stores them: the rows (relative to
// the bucket's first row, ascending, the first 0) where a run of equal values starts,
// and each run's value, `width` bytes, back to back.
struct IsmRuns {
  std::vector<uint64_t> rows;
  std::vector<uint8_t> values;
  uint32_t width = 0;

  void clear() {
    rows.clear();
    values.clear();
  }
  void add(uint64_t row, const uint8_t* value) {
    rows.push_back(row);
    values.insert(values.end(), value, value + width);
  }
  // Rows row .. row + n - 1 with these values (n × width bytes): an entry wherever a value
  // differs from the one before it. REQUIRES: row above every row added before.
  void append(uint64_t row, const uint8_t* values, uint64_t n);
};

// The stored bytes of a row's value and the number of rows, from that row on inside its
// bucket, that share them.
struct ValueRun {
  std::span<const uint8_t> value;
  uint64_t nrows = 0;
};

// Bytes per stored value: Bool, Char, UChar 1; Short, UShort 2; Int, UInt, Float 4;
// Double, Complex, Int64 8; DComplex 16; other types 0.
uint32_t value_width(record::DataType type);

Result<IsmHeader, IsmError> read_header(std::span<const uint8_t> file, bool big_endian);
// The ISMIndex object after the last bucket.
Result<IsmIndex, IsmError> read_index_bytes(std::span<const uint8_t> file, uint32_t bucket_size,
                                            uint32_t nr_buckets, bool big_endian);

class IsmFile {
 public:
  static Result<IsmFile, IsmError> open(const std::filesystem::path& dir, uint32_t seq,
                                        bool big_endian);
  // A data file under any name (one a writer staged), mapped.
  static Result<IsmFile, IsmError> open_data(const std::filesystem::path& path, bool big_endian);
  // The same over bytes already in memory (tests, fuzzing).
  static Result<IsmFile, IsmError> from_bytes(std::vector<uint8_t> data, bool big_endian);

  const IsmHeader& header() const { return header_; }
  const IsmIndex& index() const { return index_; }
  bool big_endian() const { return header_.big_endian; }
  std::span<const uint8_t> data() const { return data_.bytes(); }
  void drop_pages(std::span<const uint8_t> touched = {}) const { data_.drop_pages(touched); }
  // Fails when another program cut the data file short since it was mapped.
  Status<datafile::ShrunkFile> check_size() const { return data_.check_size(); }

  // The entries of column j (position among the manager's columns) in bucket b.
  Result<ColumnIndex, IsmError> column_index(uint32_t bucket, uint64_t column) const;

  // The value of a row and the run of rows sharing it (at least 1, never past the
  // bucket), without allocating: a column read copies one value per run.
  Result<ValueRun, IsmError> value_run(uint64_t column, uint32_t width, uint64_t row) const;
  // The runs of rows row .. row + limit - 1 that lie in the bucket of `row`, in order,
  // each handed to `run` (false stops the walk); the bucket's column index is read once.
  // Gives the rows handed on. REQUIRES: limit > 0.
  Result<uint64_t, IsmError> value_runs(uint64_t column, uint32_t width, uint64_t row, uint64_t limit,
                                        const std::function<bool(const ValueRun&)>& run) const;

  // One decoded cell of a scalar column. String and non-scalar columns are refused.
  Result<record::RecordValue, IsmError> read_cell(uint64_t column,
                                                  const tabledesc::ColumnDesc& desc,
                                                  uint64_t row) const;
  // Rows start .. start + count - 1, each value decoded once per run of equal rows.
  Result<std::vector<record::RecordValue>, IsmError> read_cells(uint64_t column,
                                                                const tabledesc::ColumnDesc& desc,
                                                                uint64_t start,
                                                                uint64_t count) const;

 private:
  // One column's entries inside a bucket, read in place.
  struct Entries {
    std::span<const uint8_t> rows;     // n row numbers of row_width bytes
    std::span<const uint8_t> offsets;  // n u32
    uint32_t count = 0;
    uint32_t row_width = 4;
  };

  explicit IsmFile(ssm::FileBytes data) : data_(std::move(data)) {}
  // The stored width of a scalar column's values; String and non-scalar columns refused.
  Result<uint32_t, IsmError> scalar_width(const tabledesc::ColumnDesc& desc) const;
  static Result<IsmFile, IsmError> parse(ssm::FileBytes data, bool big_endian);
  Result<std::span<const uint8_t>, IsmError> bucket_bytes(uint32_t bucket) const;
  Result<Entries, IsmError> entries(uint32_t bucket, uint64_t column) const;
  uint64_t entry_row(const Entries& e, uint32_t i) const;
  // Whether the entries' start rows rise strictly, as in every bucket not damaged.
  bool rows_in_order(const Entries& e) const;
  uint32_t entry_offset(const Entries& e, uint32_t i) const;

  ssm::FileBytes data_;
  IsmHeader header_;
  IsmIndex index_;
};

// ---------------------------------------------------------------------------------------
// Encoding

std::vector<uint8_t> encode_ism_header(const IsmHeader& header);
// start_rows holds one more entry than bucket_nrs: the end mark.
std::vector<uint8_t> encode_ism_index(bool big_endian, std::span<const uint64_t> start_rows,
                                      std::span<const uint32_t> bucket_nrs);
// The bytes of a bucket holding nrows rows, or nothing when they do not fit.
// REQUIRES: each column's values hold nrows * width bytes.
std::optional<std::vector<uint8_t>> encode_ism_bucket(bool big_endian, uint32_t bucket_size,
                                                      uint64_t nrows,
                                                      std::span<const WriteIsmColumn> columns);
// The same from the entries of each column.
std::optional<std::vector<uint8_t>> encode_ism_bucket_runs(bool big_endian, uint32_t bucket_size,
                                                           std::span<const IsmRuns> columns);

// Bytes of a bucket whose columns hold these numbers of entries of these widths.
uint64_t ism_bucket_bytes(std::span<const IsmRuns> columns);

// Lays consecutive rows out into buckets, one entry per run of equal values: a bucket
// takes rows until the next change of a value would not fit, then the next bucket
// starts with an entry for every column. Rows come a stretch at a time, each column's
// values of the stretch back to back; `emit` gets each finished bucket.
class IsmBucketPacker {
 public:
  // (first row, rows, bucket bytes); false stops the packer.
  using Emit = std::function<bool(uint64_t, uint64_t, std::span<const uint8_t>)>;

  // REQUIRES: fits_one_row(bucket_size, widths).
  IsmBucketPacker(bool big_endian, uint32_t bucket_size, std::vector<uint32_t> widths, uint64_t first_row,
                  Emit emit);
  // Whether a bucket of one row of these widths fits.
  static bool fits_one_row(uint32_t bucket_size, std::span<const uint32_t> widths);

  // The next `n` rows. REQUIRES: one span per column of n × width bytes. False when
  // `emit` stopped it.
  bool add(std::span<const std::span<const uint8_t>> values, uint64_t n);
  // The next `n` rows as runs: per column the rows (from 0, relative to the stretch,
  // ascending, below n) where a value starts and those values. An entry equal to the
  // value before it costs nothing.
  bool add_runs(std::span<const IsmRuns> stretch, uint64_t n);
  // Hands on the last bucket, if it holds rows.
  bool finish();
  // The row after the last one added.
  uint64_t next_row() const { return next_row_; }

 private:
  bool close_bucket(uint64_t end);

  bool big_endian_;
  uint32_t bucket_size_;
  Emit emit_;
  std::vector<IsmRuns> runs_;     // the entries of the bucket being filled
  std::vector<IsmRuns> stretch_;  // scratch of add()
  std::vector<uint8_t> restart_;
  uint64_t bucket_first_ = 0;  // first row of the bucket being filled
  uint64_t next_row_ = 0;      // first row of the next stretch
  uint64_t used_ = 0;          // bytes the bucket's entries take; 0 before its first row
};

}  // namespace tavorine::ism
