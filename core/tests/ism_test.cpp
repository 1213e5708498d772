// IncrementalStMan files: built with our own encoders, read back in both byte orders.
#include "storage/ism.hpp"
#include "values/byte_order.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "fuzz_ssm.hpp"
#include "scratch_dir.hpp"
#include "storage/stman_bytes.hpp"

namespace tavorine::ism {
namespace {

using record::DataType;
using record::RecordValue;
namespace bytes = stman::bytes;

tabledesc::ColumnDesc column(DataType type,
                             tabledesc::ColumnKind kind = tabledesc::ScalarColumn{}) {
  tabledesc::ColumnDesc d;
  d.name = "COL";
  d.data_manager_type = "IncrementalStMan";
  d.data_type = type;
  d.kind = kind;
  return d;
}

// The encoded values of rows of one column, concatenated.
WriteIsmColumn values_of(bool big, DataType type, const std::vector<RecordValue>& rows) {
  WriteIsmColumn col{{}, value_width(type)};
  for (const auto& v : rows) {
    auto cell = ssm::encode_scalar_cell(big, 0, type, v);
    EXPECT_TRUE(cell);
    col.values.insert(col.values.end(), cell->begin(), cell->end());
  }
  return col;
}

// Header, the given buckets, then the index over them.
std::vector<uint8_t> build_file(bool big, uint32_t bucket_size,
                                const std::vector<std::vector<uint8_t>>& buckets,
                                const std::vector<uint64_t>& start_rows,
                                const std::vector<uint32_t>& bucket_nrs,
                                uint32_t version = kHeaderVersion) {
  IsmHeader h;
  h.version = version;
  h.big_endian = big;
  h.bucket_size = bucket_size;
  h.nr_buckets = static_cast<uint32_t>(buckets.size());
  auto file = encode_ism_header(h);
  file.resize(kHeaderAreaSize, 0);
  for (const auto& b : buckets) file.insert(file.end(), b.begin(), b.end());
  auto index = encode_ism_index(big, start_rows, bucket_nrs);
  file.insert(file.end(), index.begin(), index.end());
  return file;
}

IsmFile open_bytes(std::vector<uint8_t> data, bool big) {
  auto file = IsmFile::from_bytes(std::move(data), big);
  EXPECT_TRUE(file.has_value()) << file.error().message();
  return std::move(*file);
}

// A bucket laid out by hand: values from byte 4, then the column entries at `index_at`.
struct RawBucket {
  bool big;
  std::vector<uint8_t> bytes;
  uint64_t pos;
  RawBucket(bool big_endian, uint32_t size, uint32_t word)
      : big(big_endian), bytes(size, 0), pos(word & kIndexPositionMask) {
    byte_order::store<uint32_t>(bytes.data(), word, big);
  }
  template <class T>
  void put(T v) {
    byte_order::store<T>(bytes.data() + pos, v, big);
    pos += sizeof(T);
  }
};

class IsmBothOrders : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ByteOrder, IsmBothOrders, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Big" : "Little"; });

TEST(IsmIndex, BucketFor) {
  IsmIndex index{{0, 100, 250}, {0, 1}, 2};
  struct Case {
    uint64_t row;
    std::optional<BucketPlace> want;
  };
  const Case cases[] = {
      {0, BucketPlace{0, 0, 100}},   {99, BucketPlace{99, 0, 100}},
      {100, BucketPlace{0, 1, 150}}, {150, BucketPlace{50, 1, 150}},
      {250, std::nullopt},           {400, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = index.bucket_for(c.row);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.row;
    if (got) {
      EXPECT_EQ(got->row_offset, c.want->row_offset) << c.row;
      EXPECT_EQ(got->bucket, c.want->bucket) << c.row;
      EXPECT_EQ(got->nrows, c.want->nrows) << c.row;
    }
  }
  EXPECT_FALSE(IsmIndex{}.bucket_for(0));
  // A first bucket that starts after row 0, and more start rows than buckets.
  EXPECT_FALSE((IsmIndex{{5, 10}, {0}, 1}.bucket_for(3)));
  EXPECT_FALSE((IsmIndex{{0, 10, 20}, {0}, 1}.bucket_for(15)));
}

TEST(IsmEncode, BucketEntriesAndOverflow) {
  const std::vector<RecordValue> rows = {RecordValue(int32_t{7}), RecordValue(int32_t{7}),
                                         RecordValue(int32_t{9}), RecordValue(int32_t{9})};
  const WriteIsmColumn cols[] = {values_of(false, DataType::Int, rows)};
  auto bucket = encode_ism_bucket(false, 64, 4, cols);
  ASSERT_TRUE(bucket);
  ASSERT_EQ(bucket->size(), 64u);
  const auto u32 = [&](size_t at) { return byte_order::load<uint32_t>(bucket->data() + at, false); };
  EXPECT_EQ(u32(0), 12u);                     // index after 8 data bytes
  EXPECT_EQ(u32(4), 7u);
  EXPECT_EQ(u32(8), 9u);
  EXPECT_EQ(u32(12), 2u);                     // two entries
  EXPECT_EQ(u32(16), 0u);                     // rows 0 and 2
  EXPECT_EQ(u32(20), 2u);
  EXPECT_EQ(u32(24), 0u);                     // offsets 0 and 4
  EXPECT_EQ(u32(28), 4u);
  // 4 + 8 data + 4 + 16 index = 32 bytes: one byte less does not fit.
  EXPECT_TRUE(encode_ism_bucket(false, 32, 4, cols));
  EXPECT_FALSE(encode_ism_bucket(false, 31, 4, cols));
  // No rows: only the empty column index.
  auto empty = encode_ism_bucket(false, 16, 0, cols);
  ASSERT_TRUE(empty);
  EXPECT_EQ(byte_order::load<uint32_t>(empty->data(), false), 4u);
}

TEST(IsmEncode, HeaderAndIndexVersions) {
  IsmHeader h;
  h.bucket_size = 32768;
  h.nr_buckets = 3;
  for (uint32_t version : {4u, 5u}) {
    for (bool big : {false, true}) {
      h.version = version;
      h.big_endian = big;
      const auto bytes = encode_ism_header(h);
      // magic, length, "IncrementalStMan", version, [flag], six fields
      EXPECT_EQ(bytes.size(), 4u + 4 + 4 + 16 + 4 + (version == 5 ? 1 : 0) + 24);
      auto read = read_header(bytes, big);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->bucket_size, 32768u);
      EXPECT_EQ(read->nr_buckets, 3u);
      EXPECT_EQ(read->first_free_bucket, -1);
    }
  }
  h.version = 5;
  h.big_endian = false;
  auto flagged = encode_ism_header(h);
  flagged[32] = 1;
  EXPECT_EQ(read_header(flagged, false).error().message(),
            "data file endian flag true does not match table flag false");
  // A version 4 header has no flag to disagree with.
  h.version = 4;
  h.big_endian = true;
  EXPECT_TRUE(read_header(encode_ism_header(h), true));

  for (uint64_t last : {uint64_t{UINT32_MAX}, uint64_t{1} << 32}) {
    const uint64_t starts[] = {0, last};
    const uint32_t nrs[] = {4};
    std::vector<uint8_t> file(kHeaderAreaSize, 0);
    auto index = encode_ism_index(true, starts, nrs);
    file.insert(file.end(), index.begin(), index.end());
    auto read = read_index_bytes(file, 0, 0, true);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->start_rows, (std::vector<uint64_t>{0, last}));
    EXPECT_EQ(read->bucket_nrs, std::vector<uint32_t>{4});
    EXPECT_EQ(read->n_used, 1u);
    aipsio::Reader reader(index, false);
    EXPECT_EQ(reader.read_object_start(true)->version, last > UINT32_MAX ? 2u : 1u);
  }
}

TEST_P(IsmBothOrders, FileRoundTrip) {
  const bool big = GetParam();
  // Three buckets of 10, 10 and 5 rows; Int changes every 4 rows, Double every 7, Bool
  // alternates in runs of 3, DComplex is constant.
  const uint64_t nrow = 25;
  auto int_of = [](uint64_t r) { return RecordValue(int32_t(r / 4)); };
  auto double_of = [](uint64_t r) { return RecordValue(double(r / 7) + 0.5); };
  auto bool_of = [](uint64_t r) { return RecordValue((r / 3) % 2 == 1); };
  auto dc_of = [](uint64_t) { return RecordValue(std::complex<double>(1.0, -2.0)); };
  const std::vector<uint64_t> starts = {0, 10, 20, nrow};
  std::vector<std::vector<uint8_t>> buckets;
  for (size_t b = 0; b + 1 < starts.size(); ++b) {
    std::vector<RecordValue> ints, doubles, bools, dcs;
    for (uint64_t r = starts[b]; r < starts[b + 1]; ++r) {
      ints.push_back(int_of(r));
      doubles.push_back(double_of(r));
      bools.push_back(bool_of(r));
      dcs.push_back(dc_of(r));
    }
    const WriteIsmColumn cols[] = {values_of(big, DataType::Int, ints),
                                   values_of(big, DataType::Double, doubles),
                                   values_of(big, DataType::Bool, bools),
                                   values_of(big, DataType::DComplex, dcs)};
    auto bucket = encode_ism_bucket(big, 512, starts[b + 1] - starts[b], cols);
    ASSERT_TRUE(bucket);
    buckets.push_back(std::move(*bucket));
  }
  // Buckets stored in reverse order: the index maps rows to them.
  std::reverse(buckets.begin(), buckets.end());
  auto file = open_bytes(build_file(big, 512, buckets, starts, {2, 1, 0}), big);
  EXPECT_EQ(file.header().nr_buckets, 3u);
  const DataType types[] = {DataType::Int, DataType::Double, DataType::Bool, DataType::DComplex};
  for (uint64_t r = 0; r < nrow; ++r) {
    const RecordValue want[] = {int_of(r), double_of(r), bool_of(r), dc_of(r)};
    for (uint64_t c = 0; c < 4; ++c) {
      auto value = file.read_cell(c, column(types[c]), r);
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, want[c]) << "column " << c << " row " << r;
    }
  }
  // Batch reads over bucket boundaries give the cell reads' values.
  for (uint64_t c = 0; c < 4; ++c) {
    auto all = file.read_cells(c, column(types[c]), 3, nrow - 3);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), nrow - 3);
    for (uint64_t i = 0; i < all->size(); ++i) {
      EXPECT_EQ((*all)[i], *file.read_cell(c, column(types[c]), 3 + i)) << c << " " << i;
    }
  }
  EXPECT_EQ(file.read_cells(0, column(DataType::Int), 20, 6).error().message(),
            "row 25 not covered by any bucket");
  EXPECT_EQ(file.read_cells(0, column(DataType::Int, tabledesc::ArrayColumn{}), 0, 1).error().message(),
            "column COL is not a scalar IncrementalStMan column");
  // Runs: the Int value of row 5 holds for rows 5..7; the DComplex one to the bucket end.
  auto run = file.value_run(0, 4, 5);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->nrows, 3u);
  EXPECT_EQ(byte_order::load<int32_t>(run->value.data(), big), 1);
  EXPECT_EQ(file.value_run(3, 16, 12)->nrows, 8u);
  EXPECT_EQ(file.value_run(0, 4, 24)->nrows, 1u);
  // The Int column of the first row bucket (stored as bucket 2).
  auto index = file.column_index(2, 0);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->rows, (std::vector<uint64_t>{0, 4, 8}));
  EXPECT_EQ(index->offsets.size(), 3u);
  EXPECT_EQ(file.read_cell(0, column(DataType::Int), nrow).error().message(),
            "row 25 not covered by any bucket");
}

TEST_P(IsmBothOrders, WideRowNumbersAndLateFirstEntry) {
  const bool big = GetParam();
  // Word 0x10000010: column index at byte 16, row numbers u64. One column whose first
  // entry starts at row 3 (value 42 at offset 0), the next at row 6 (43 at offset 4).
  RawBucket b(big, 128, 0x10000010);
  byte_order::store<int32_t>(b.bytes.data() + 4, 42, big);
  byte_order::store<int32_t>(b.bytes.data() + 8, 43, big);
  b.put<uint32_t>(2);
  b.put<uint64_t>(3);
  b.put<uint64_t>(6);
  b.put<uint32_t>(0);
  b.put<uint32_t>(4);
  auto file = open_bytes(build_file(big, 128, {b.bytes}, {0, 10}, {0}), big);
  auto index = file.column_index(0, 0);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->rows, (std::vector<uint64_t>{3, 6}));
  EXPECT_EQ(index->offsets, (std::vector<uint32_t>{0, 4}));
  for (uint64_t row = 0; row < 10; ++row) {
    auto value = file.read_cell(0, column(DataType::Int), row);
    if (row < 3) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().message(),
                fmt::format("column 0 of the IncrementalStMan has no data for row {}", row));
    } else {
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, RecordValue(int32_t(row < 6 ? 42 : 43)));
    }
  }
}

TEST(IsmFile, DamagedFilesAndRefusedColumns) {
  const bool big = false;
  const WriteIsmColumn cols[] = {values_of(big, DataType::Int, {RecordValue(int32_t{1})})};
  const auto bucket = *encode_ism_bucket(big, 64, 1, cols);
  const auto good = build_file(big, 64, {bucket}, {0, 1}, {0});
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string open_error;  // empty: opens
    uint64_t ordinal = 0;
    tabledesc::ColumnDesc desc = column(DataType::Int);
    std::string read_error = "";
  };
  auto with = [&](auto edit) {
    auto f = good;
    edit(f);
    return f;
  };
  auto index_at = kHeaderAreaSize + 64;
  const Case cases[] = {
      {"truncated before the index", std::vector<uint8_t>(good.begin(), good.begin() + 540),
       "corrupt IncrementalStMan data file: 1 buckets of 64 bytes do not fit in a file of 540 bytes"},
      {"truncated index", std::vector<uint8_t>(good.begin(), good.end() - 3),
       "buffer too short: need 4 bytes at offset"},
      {"index object of another type",
       with([&](auto& f) { std::memcpy(f.data() + index_at + 12, "XSM", 3); }),
       "unexpected object type at offset"},
      {"block of another type",
       with([&](auto& f) { std::memcpy(f.data() + index_at + 36, "Blick", 5); }),
       "unexpected object type \"Blick\", expected \"Block\""},
      {"index naming a bucket past the file",
       build_file(big, 64, {bucket}, {0, 1}, {9}), "", 0, column(DataType::Int),
       "bucket 9 is out of range (file has 1)"},
      {"column index past the bucket end",
       with([&](auto& f) { byte_order::store<uint32_t>(f.data() + kHeaderAreaSize, 62, big); }), "",
       0, column(DataType::Int),
       "corrupt IncrementalStMan data file: the column index of bucket 0 runs past the bucket's end"},
      // The zero bytes after the last column read as columns without entries.
      {"column beyond the stored ones", good, "", 1, column(DataType::Int),
       "column 1 of the IncrementalStMan has no data for row 0"},
      {"entry count past the bucket end",
       with([&](auto& f) { byte_order::store<uint32_t>(f.data() + kHeaderAreaSize + 8, 1000, big); }),
       "", 0, column(DataType::Int),
       "corrupt IncrementalStMan data file: the column index of bucket 0 runs past the bucket's end"},
      {"value offset past the bucket end",
       with([&](auto& f) { byte_order::store<uint32_t>(f.data() + kHeaderAreaSize + 16, 58, big); }),
       "", 0, column(DataType::Int), "column 0 of the IncrementalStMan has no data for row 0"},
      {"string column", good, "", 0, column(DataType::String),
       "IncrementalStMan strings are not supported yet"},
      {"array column", good, "", 0, column(DataType::Int, tabledesc::ArrayColumn{}),
       "column COL is not a scalar IncrementalStMan column"},
      {"record column", good, "", 0, column(DataType::Record, tabledesc::RecordColumn{}),
       "column COL is not a scalar IncrementalStMan column"},
      {"value wider than stored", good, "", 0, column(DataType::DComplex), ""},
  };
  for (const auto& c : cases) {
    auto file = IsmFile::from_bytes(c.file, big);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error().message().substr(0, c.open_error.size()), c.open_error) << c.name;
      continue;
    }
    ASSERT_TRUE(file) << c.name << ": " << file.error().message();
    auto value = file->read_cell(c.ordinal, c.desc, 0);
    if (c.read_error.empty()) {
      EXPECT_TRUE(value) << c.name << ": " << value.error().message();
    } else {
      ASSERT_FALSE(value) << c.name;
      EXPECT_EQ(value.error().message(), c.read_error) << c.name;
    }
  }
  // A bucket size below the 4-byte word.
  auto tiny = IsmFile::from_bytes(build_file(big, 2, {{0, 0}}, {0, 1}, {0}), big);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->column_index(0, 0).error().kind(), IsmError::Kind::Corrupt);
}

// A bucket of two columns with runs, written out byte by byte: A (Int) is 7 for rows 0-2
// and 9 for rows 3-9; B (Short) is 1 for rows 0-5 and 2 for rows 6-9.
std::vector<uint8_t> runs_fixture_bucket() {
  return {
      16, 0, 0, 0,  // bucket word: the column index at byte 16, u32 row numbers
      // values, from byte 4, in row order and for one row in column order
      7, 0, 0, 0,  // offset 0: A from row 0
      1, 0,        // offset 4: B from row 0
      9, 0, 0, 0,  // offset 6: A from row 3
      2, 0,        // offset 10: B from row 6
      // column index of A: two entries, rows 0 and 3, values at offsets 0 and 6
      2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0,
      // column index of B: two entries, rows 0 and 6, values at offsets 4 and 10
      2, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 4, 0, 0, 0, 10, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0,  // the rest of the 64-byte bucket
  };
}

// Runs read back through the cell reader, the run reader and the column index, and our
// encoders write exactly the bucket a reader of the format expects.
TEST(IsmRuns, HandMadeBucketReadsAndIsWrittenAlike) {
  const std::vector<int32_t> a = {7, 7, 7, 9, 9, 9, 9, 9, 9, 9};
  const std::vector<int16_t> b = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2};
  const auto bucket = runs_fixture_bucket();
  ASSERT_EQ(bucket.size(), 64u);
  const IsmFile file = open_bytes(build_file(false, 64, {bucket}, {0, 10}, {0}), false);
  const auto int_col = column(DataType::Int);
  const auto short_col = column(DataType::Short);
  for (uint64_t r = 0; r < 10; ++r) {
    EXPECT_EQ(file.read_cell(0, int_col, r).value(), RecordValue(a[r])) << r;
    EXPECT_EQ(file.read_cell(1, short_col, r).value(), RecordValue(b[r])) << r;
  }
  EXPECT_EQ(file.column_index(0, 1)->rows, (std::vector<uint64_t>{0, 6}));
  std::vector<std::pair<int32_t, uint64_t>> runs;
  auto covered = file.value_runs(0, 4, 1, 8, [&](const ValueRun& run) {
    runs.emplace_back(byte_order::load<int32_t>(run.value.data(), false), run.nrows);
    return true;
  });
  EXPECT_EQ(covered.value(), 8u);
  EXPECT_EQ(runs, (std::vector<std::pair<int32_t, uint64_t>>{{7, 2}, {9, 6}}));

  std::vector<RecordValue> av(a.begin(), a.end()), bv(b.begin(), b.end());
  const WriteIsmColumn cols[] = {values_of(false, DataType::Int, av), values_of(false, DataType::Short, bv)};
  EXPECT_EQ(encode_ism_bucket(false, 64, 10, cols), bucket);
  // The packer, given the rows in two stretches, closes one bucket: the same bytes.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> emitted;
  IsmBucketPacker packer(false, 64, {4, 2}, 0, [&](uint64_t first, uint64_t n, std::span<const uint8_t> bytes) {
    EXPECT_EQ(n, 10u);
    emitted.emplace_back(first, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return true;
  });
  for (const uint64_t from : {0u, 4u}) {
    const uint64_t n = from == 0 ? 4 : 6;
    const std::span<const uint8_t> parts[] = {std::span(cols[0].values).subspan(from * 4, n * 4),
                                              std::span(cols[1].values).subspan(from * 2, n * 2)};
    ASSERT_TRUE(packer.add(parts, n));
  }
  ASSERT_TRUE(packer.finish());
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, 0u);
  EXPECT_EQ(emitted[0].second, bucket);
}

// A bucket is closed when the next change would not fit, and the next one starts with
// an entry for every column.
// Entries wherever a value differs from the one before: long runs, runs ending on and
// beside the ends of 64-byte stretches, single rows, and a second call continuing the run
// the first one ended with.
template <class U>
void expect_runs_of(uint64_t n) {
  std::vector<U> values(n);
  uint64_t row = 0;
  U v = 1;
  for (const uint64_t length : {37u, 16u, 1u, 15u, 17u, 64u, 1u, 1u, 100u, 3u, 250u}) {
    for (uint64_t k = 0; k < length && row < n; ++k) values[row++] = v;
    v = static_cast<U>(v * 3 + 1);
  }
  for (; row < n; ++row) values[row] = static_cast<U>(row % 5 == 0 ? v + 1 : v);
  // The second call starts with the value the first ended with.
  const uint64_t split = 200;
  ASSERT_EQ(values[split - 1], values[split]);
  IsmRuns runs;
  runs.width = sizeof(U);
  const auto* raw = reinterpret_cast<const uint8_t*>(values.data());
  runs.append(1000, raw, split);
  runs.append(1000 + split, raw + split * sizeof(U), n - split);
  std::vector<uint64_t> want_rows;
  std::vector<U> want_values;
  for (uint64_t i = 0; i < n; ++i) {
    if (i == 0 || values[i] != values[i - 1]) {
      want_rows.push_back(1000 + i);
      want_values.push_back(values[i]);
    }
  }
  EXPECT_EQ(runs.rows, want_rows) << sizeof(U);
  std::vector<U> got(runs.values.size() / sizeof(U));
  std::memcpy(got.data(), runs.values.data(), runs.values.size());
  EXPECT_EQ(got, want_values) << sizeof(U);
}

TEST(IsmRuns, AppendFindsEveryChangeOfValue) {
  expect_runs_of<uint8_t>(700);
  expect_runs_of<uint16_t>(700);
  expect_runs_of<uint32_t>(700);
  expect_runs_of<uint64_t>(701);
}

TEST(IsmRuns, PackerStartsANewBucketWhereTheNextChangeDoesNotFit) {
  // A bucket of 40 bytes: the word, and per column 4 + 12 bytes for each Int entry: two
  // entries of one column fit (4 + 4 + 24 = 32), three do not (44).
  std::vector<std::pair<uint64_t, uint64_t>> buckets;
  std::vector<std::vector<uint8_t>> images;
  IsmBucketPacker packer(false, 40, {4}, 100, [&](uint64_t first, uint64_t n, std::span<const uint8_t> bytes) {
    buckets.emplace_back(first, n);
    images.emplace_back(bytes.begin(), bytes.end());
    return true;
  });
  const std::vector<RecordValue> rows = {RecordValue(1), RecordValue(1), RecordValue(2), RecordValue(2),
                                         RecordValue(3), RecordValue(3), RecordValue(3)};
  const auto col = values_of(false, DataType::Int, rows);
  const std::span<const uint8_t> all[] = {col.values};
  ASSERT_TRUE(packer.add(all, rows.size()));
  ASSERT_TRUE(packer.finish());
  EXPECT_EQ(buckets, (std::vector<std::pair<uint64_t, uint64_t>>{{100, 4}, {104, 3}}));
  const IsmFile file = open_bytes(build_file(false, 40, images, {100, 104, 107}, {0, 1}), false);
  for (uint64_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(file.read_cell(0, column(DataType::Int), 100 + r).value(), rows[r]) << r;
  }
}

TEST(IsmFile, OpenFromDirectory) {
  testing::ScratchDir dir;
  const WriteIsmColumn cols[] = {values_of(true, DataType::Short, {RecordValue(int16_t{-3})})};
  const auto file = build_file(true, 64, {*encode_ism_bucket(true, 64, 1, cols)}, {0, 1}, {0});
  std::ofstream(dir / "table.f1", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  auto opened = IsmFile::open(dir.path(), 1, true);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened->read_cell(0, column(DataType::Short), 0), RecordValue(int16_t{-3}));
  EXPECT_FALSE(IsmFile::open(dir.path(), 1, false));  // the header read in the wrong order
  auto missing = IsmFile::open(dir.path(), 2, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), dir / "table.f2" + ": No such file or directory");
}

// Every byte of a valid file flipped, and random damage, through the fuzz entry point.
TEST(IsmFuzz, MutatedFilesFailCleanly) {
  std::vector<std::vector<uint8_t>> buckets;
  for (int b = 0; b < 2; ++b) {
    const WriteIsmColumn cols[] = {
        values_of(false, DataType::Int, {RecordValue(int32_t{1}), RecordValue(int32_t{2})}),
        values_of(false, DataType::Double, {RecordValue(1.0), RecordValue(1.0)})};
    buckets.push_back(*encode_ism_bucket(false, 64, 2, cols));
  }
  const auto data = build_file(false, 64, buckets, {0, 2, 4}, {0, 1});
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (size_t i = 0; i < data.size() + 1000; ++i) {
    std::vector<uint8_t> in = {0};
    in.insert(in.end(), data.begin(), data.end());
    if (i < data.size()) {
      in[1 + i] ^= 0xFF;
    } else {
      for (int k = 0; k < 4; ++k) in[1 + next() % data.size()] = static_cast<uint8_t>(next());
      if (next() % 8 == 0) in.resize(1 + next() % data.size());
    }
    tavorine::fuzz::fuzz_ism(in.data(), in.size());
  }
}

}  // namespace
}  // namespace tavorine::ism
