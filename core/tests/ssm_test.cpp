// StandardStMan files: built with our own encoders, read back in both byte orders.
#include "storage/ssm.hpp"
#include "values/byte_order.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "fuzz_ssm.hpp"
#include "scratch_dir.hpp"
#include "storage/stman_bytes.hpp"

namespace tavorine::ssm {
namespace {

using record::ArrayValue;
using record::BoolElem;
using record::DataType;
using record::RecordValue;
namespace fs = std::filesystem;

// Gives the four bytes of one word, most significant first. Serialized string arrays keep this
// order whatever the table's byte order, so the helper takes no order flag.
std::vector<uint8_t> be32(uint32_t v) {
  std::vector<uint8_t> out;
  byte_order::append<uint32_t>(out, v, true);
  return out;
}

// For a String column, max_length 0 means a 12-byte reference cell and a positive value means text
// of that fixed width inside the cell. The name COL appears literally in several expected error
// messages below, so changing it here breaks those checks.
tabledesc::ColumnDesc scalar_column(DataType type, int32_t max_length = 0) {
  tabledesc::ColumnDesc d;
  d.name = "COL";
  d.data_manager_type = "StandardStMan";
  d.data_type = type;
  d.max_length = max_length;
  return d;
}

// With direct set, option becomes 1 and a fixed shape of positive extents places the elements in
// the data bucket. Without it the cell holds an 8-byte reference into the array file. DirectArrays
// uses both forms to tell them apart.
tabledesc::ColumnDesc array_column(DataType type, std::optional<std::vector<int64_t>> shape = {},
                                   bool direct = false) {
  tabledesc::ColumnDesc d = scalar_column(type);
  d.kind = tabledesc::ArrayColumn{};
  d.option = direct ? 1 : 0;
  d.shape = std::move(shape);
  return d;
}

// Lays out a StandardStMan file: data buckets of 32 rows for one index, string buckets,
// then the index in offset mode (one bucket) or chain mode, then the header.
struct SsmFileBuilder {
  bool big = false;
  uint32_t bucket_size = 512;
  // The constructor and put_cell both divide rows by this, and the tests spell out the resulting
  // boundaries (31/32, 63/64) as literals.
  uint32_t rows_per_bucket = kRowsPerBucket;
  // The position in this vector is the bucket number stored in references, links and the index.
  // finish writes the buckets back to back after the header area, so bucket n starts at
  // kHeaderAreaSize + n * bucket_size. Buckets may be appended but not reordered.
  std::vector<std::vector<uint8_t>> buckets;
  // Runs parallel to bucket_nrs: entry k is the last row held by the bucket numbered
  // bucket_nrs[k]. Some tests overwrite both before finish to describe rows that no bucket was
  // built for.
  std::vector<uint64_t> last_rows;
  std::vector<uint32_t> bucket_nrs;

  explicit SsmFileBuilder(bool big_endian, uint64_t nrows, uint32_t size = 512)
      : big(big_endian), bucket_size(size) {
    // 40 rows give two buckets: first = 0 ends at min(40, 32) - 1 = 31, and first = 32 ends at
    // min(40, 64) - 1 = 39. With nrows 0 the loop does not run and the index stays empty.
    for (uint64_t first = 0; first < nrows; first += rows_per_bucket) {
      last_rows.push_back(std::min(nrows, first + rows_per_bucket) - 1);
      bucket_nrs.push_back(add_bucket());
    }
  }

  // Appends a zeroed bucket and returns its number. Growing the outer vector may move its
  // elements, so callers keep the number rather than a reference to the bucket.
  uint32_t add_bucket() {
    buckets.emplace_back(bucket_size, 0);
    return static_cast<uint32_t>(buckets.size() - 1);
  }
  // Copies without a range check: offset plus the data size must stay within bucket_size, and the
  // bucket must exist already.
  void put(uint32_t bucket, uint64_t offset, std::span<const uint8_t> data) {
    std::memcpy(buckets[bucket].data() + offset, data.data(), data.size());
  }
  // Cell of a column of fixed width at its slot in the row's bucket.
  void put_cell(uint32_t column_offset, uint32_t width, uint64_t row,
                std::span<const uint8_t> data) {
    // Row 33 of an 8-byte column at offset 64 goes to bucket_nrs[33 / 32], the second data bucket,
    // at byte 64 + 8 * (33 % 32) = 72.
    put(bucket_nrs[row / rows_per_bucket], column_offset + width * (row % rows_per_bucket), data);
  }
  // A string bucket holding `used` data bytes and a continuation link.
  uint32_t add_string_bucket(std::span<const uint8_t> data, int32_t next) {
    // The 16-byte header holds the used count at byte 4, the space left at byte 8 and the next
    // bucket at byte 12, where -1 ends the chain. These words are big-endian even in a
    // little-endian file, so the order is not taken from big. A 512-byte bucket with 110 bytes
    // used has 512 - 16 - 110 = 386 left. The data must fit in bucket_size - 16.
    const uint32_t b = add_bucket();
    byte_order::store<int32_t>(buckets[b].data() + 4, static_cast<int32_t>(data.size()), true);
    byte_order::store<int32_t>(buckets[b].data() + 8,
                          static_cast<int32_t>(bucket_size - 16 - data.size()), true);
    byte_order::store<int32_t>(buckets[b].data() + 12, next, true);
    put(b, 16, data);
    return b;
  }

  // A 12-byte string reference (bucket, offset, length) as the cell of a row.
  void put_string_ref(uint32_t column_offset, uint64_t row, int32_t bucket, int32_t offset,
                      int32_t length) {
    // Unlike the header words of a string bucket, the three numbers of a reference follow the
    // table's byte order.
    std::vector<uint8_t> ref(kStringRefSize);
    byte_order::store<int32_t>(ref.data(), bucket, big);
    byte_order::store<int32_t>(ref.data() + 4, offset, big);
    byte_order::store<int32_t>(ref.data() + 8, length, big);
    put_cell(column_offset, kStringRefSize, row, ref);
  }

  // Encodes last_rows and bucket_nrs as they stand at the time of the call, for an index of one
  // column. Changes made to them after finish do not reach the file.
  std::vector<uint8_t> index_bytes() const {
    return encode_ssm_index(big, rows_per_bucket, 1, last_rows, bucket_nrs);
  }

  // chain: the index in chained buckets (8-byte link header each), else in one bucket
  // from offset 8.
  std::vector<uint8_t> finish(bool chain, uint32_t version = kHeaderVersion) {
    // The index buckets are appended after the data and string buckets, so numbers already handed
    // out stay valid. Calling finish again on the same builder adds fresh index buckets and points
    // the header at those. The earlier ones remain as unused buckets, which is why one builder can
    // produce several files, as IndirectArrays does.
    const auto index = index_bytes();
    SsmHeader h;
    h.version = version;
    h.big_endian = big;
    h.bucket_size = bucket_size;
    h.index_length = static_cast<uint32_t>(index.size());
    h.nr_indices = 1;
    const uint64_t per_bucket = bucket_size - kIndexBucketHeaderSize;
    // Offset mode takes one bucket whatever the index length, and the copy below stops at
    // per_bucket bytes. The index must therefore fit in bucket_size less its header; with small
    // buckets the caller has to choose chain mode.
    const uint64_t n_index = chain ? index_bucket_count(index.size(), bucket_size) : 1;
    h.nr_idx_buckets = static_cast<uint32_t>(n_index);
    // This field selects the mode on reading: 0 means chained buckets, and a positive value is
    // where the index starts inside its single bucket.
    h.idx_bucket_offset = chain ? 0 : 8;
    std::vector<uint32_t> chain_nrs;
    // The index buckets are added together before any is filled, because the reference taken in
    // the next loop would not survive further growth of buckets, and because each link needs the
    // number of the bucket after it.
    for (uint64_t i = 0; i < n_index; ++i) chain_nrs.push_back(add_bucket());
    h.first_idx_bucket = static_cast<int32_t>(chain_nrs[0]);
    for (uint64_t i = 0; i < n_index; ++i) {
      auto& b = buckets[chain_nrs[i]];
      // The first word is filler and the second is the link. Both are stored big-endian whatever
      // the table's order.
      byte_order::store<uint32_t>(b.data(), 0xFFFFFFFF, true);
      // The two arms of the conditional meet as uint32_t, so -1 passes through 0xFFFFFFFF and
      // comes back as -1 when it is stored as int32_t.
      byte_order::store<int32_t>(b.data() + 4, i + 1 < n_index ? chain_nrs[i + 1] : -1, true);
      const uint64_t from = i * per_bucket;
      // The last piece is shorter than a full bucket; without the minimum the copy would read past
      // the end of the index bytes.
      const uint64_t n = std::min<uint64_t>(per_bucket, index.size() - from);
      std::memcpy(b.data() + 8, index.data() + from, n);
    }
    // Taken after the index buckets were added, so that the count covers them too.
    h.nr_buckets = static_cast<uint32_t>(buckets.size());
    std::vector<uint8_t> file = encode_ssm_header(h);
    // The encoded header is only 73 or 74 bytes long. Padding it to the full header area puts
    // bucket 0 where readers compute it to be.
    file.resize(kHeaderAreaSize, 0);
    for (const auto& b : buckets) file.insert(file.end(), b.begin(), b.end());
    return file;
  }
};

// Opens a file from memory. Without an array argument the file has no array index file, and seq is
// the number that shows up in the name table.f<seq>i of the error for that case.
StandardStManFile open_bytes(std::vector<uint8_t> data, bool big,
                             std::optional<std::vector<uint8_t>> array = std::nullopt,
                             uint32_t seq = 0) {
  auto file = StandardStManFile::from_bytes(std::move(data), std::move(array), seq, big);
  EXPECT_TRUE(file.has_value()) << file.error().message();
  return std::move(*file);
}

// One offset per column, with each column mapped to index 0, since the files built here hold a
// single index. The number of a column in read_cell is its position in this list.
tabledat::StandardStMan blob_of(std::vector<uint32_t> offsets) {
  tabledat::StandardStMan blob;
  blob.name = "SSM";
  blob.column_offsets = offsets;
  blob.column_index_map.assign(offsets.size(), 0);
  return blob;
}

// The parameter is the table's byte order, true for big-endian. Tests written with TEST_P run once
// for each order.
class SsmBothOrders : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ByteOrder, SsmBothOrders, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Big" : "Little"; });

// ---------------------------------------------------------------------------------------
// Header and index

TEST(SsmHeader, LittleEndianVersion3Layout) {
  SsmHeader h;
  // Four different bytes, so that a value written in the wrong order cannot read back equal. The
  // version and byte order are left at their defaults, which the checks below show to be 3 and
  // little-endian.
  h.bucket_size = 0x01020304;
  h.nr_indices = 7;
  const auto bytes = encode_ssm_header(h);
  ASSERT_EQ(bytes.size(), 74u);  // bytes 0 to 73
  EXPECT_EQ(byte_order::load<uint32_t>(bytes.data(), false), aipsio::kMagic);
  // The name takes 13 bytes from byte 12, so the version that follows starts at the unaligned byte
  // 12 + 13 = 25, and the flag byte comes straight after it at 29.
  EXPECT_EQ(byte_order::load<uint32_t>(bytes.data() + 8, false), 13u);  // name length
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 25), "StandardStMan");
  EXPECT_EQ(byte_order::load<uint32_t>(bytes.data() + 25, false), 3u);
  EXPECT_EQ(bytes[29], 0);                                        // byte-order flag
  EXPECT_EQ(byte_order::load<uint32_t>(bytes.data() + 30, false), 0x01020304u);
  EXPECT_EQ(byte_order::load<uint32_t>(bytes.data() + 70, false), 7u);  // nr_indices
}

TEST(SsmHeader, RoundTripsAndChecksByteOrderFlag) {
  SsmHeader h;
  h.bucket_size = 1024;
  h.nr_buckets = 9;
  // The negative values here and in idx_bucket_offset show that signed fields keep their sign
  // through both byte orders.
  h.first_free_bucket = -1;
  h.first_idx_bucket = 4;
  h.idx_bucket_offset = -3;
  h.last_string_bucket = 8;
  h.index_length = 77;
  // Version 2 encodes one byte shorter, 73 against 74. Both versions must read back when the
  // caller passes the order they were written in.
  for (uint32_t version : {2u, 3u}) {
    for (bool big : {false, true}) {
      h.version = version;
      h.big_endian = big;
      const auto bytes = encode_ssm_header(h);
      EXPECT_EQ(bytes.size(), version == 3 ? 74u : 73u);
      auto read = read_header(bytes, big);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->bucket_size, 1024u);
      EXPECT_EQ(read->idx_bucket_offset, -3);
      EXPECT_EQ(read->last_string_bucket, 8);
      EXPECT_EQ(read->index_length, 77u);
      EXPECT_EQ(read->version, version);
    }
  }
  // A version-3 header whose flag says big-endian, under a little-endian table.
  h.version = 3;
  // The loop left big_endian true, so it is reset here. After that the flag at byte 29 is the one
  // thing that disagrees with the table.
  h.big_endian = false;
  auto bytes = encode_ssm_header(h);
  bytes[29] = 1;
  auto mismatch = read_header(bytes, false);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "data file endian flag true does not match table flag false");
  // Another object at the start.
  auto other = read_header(encode_ssm_index(false, 32, 1, {}, {}), false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "unexpected object type \"SSMIndex\", expected \"StandardStMan\"");
  // Truncated header.
  bytes[29] = 0;
  // With the flag back at 0 the first 40 bytes are valid as far as they go, so the error comes
  // from the missing rest and is of the AipsIo kind.
  auto short_header = read_header(std::span(bytes).first(40), false);
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().kind(), SsmError::Kind::AipsIo);
}

TEST(SsmIndex, FindAndBucketCount) {
  // Two buckets: rows 0 to 31 in bucket 5 and rows 32 to 63 in bucket 9. An entry's first row is
  // not stored; it is the previous entry's last row plus one, so 31 + 1 = 32 for the second.
  SsmIndex index{{31, 63}, {5, 9}, 32, 1};
  struct Case {
    uint64_t row;
    std::optional<BucketRows> want;
  };
  const Case cases[] = {
      {0, BucketRows{0, 31, 5}},
      {31, BucketRows{0, 31, 5}},
      {32, BucketRows{32, 63, 9}},
      {64, std::nullopt},
  };
  // Besides the bucket number this checks the row range found, since the slot of a cell is counted
  // from the first row of its bucket.
  for (const auto& c : cases) {
    auto got = index.find(c.row);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.row;
    if (got) {
      EXPECT_EQ(got->first_row, c.want->first_row);
      EXPECT_EQ(got->last_row, c.want->last_row);
      EXPECT_EQ(got->bucket, c.want->bucket);
    }
  }
  // Rows out of order never give a bucket that starts after the row.
  SsmIndex damaged{{63, 31}, {1, 2}, 32, 1};
  for (uint64_t row = 0; row < 70; ++row) {
    if (auto got = damaged.find(row)) {
      EXPECT_LE(got->first_row, row);
    }
  }
  // A 64-byte bucket carries 56 bytes of index after its 8-byte link header, so 56 bytes need one
  // bucket and 57 need two. A bucket of 8 bytes or fewer has no room for index bytes, and the
  // count is then UINT64_MAX, which also avoids a division by zero.
  EXPECT_EQ(index_bucket_count(0, 64), 0u);
  EXPECT_EQ(index_bucket_count(56, 64), 1u);
  EXPECT_EQ(index_bucket_count(57, 64), 2u);
  EXPECT_EQ(index_bucket_count(1, 8), UINT64_MAX);
  EXPECT_EQ(index_bucket_count(1, 0), UINT64_MAX);
}

TEST(SsmIndex, EncodedVersionFollowsLargestRow) {
  // The two lists sit on either side of the limit of 32-bit row numbers: 4294967295 still encodes
  // as version 1, while 4294967296 needs version 2.
  const uint64_t rows32[] = {1, (uint64_t{1} << 32) - 1};
  const uint64_t rows64[] = {1, uint64_t{1} << 32};
  const uint32_t buckets[] = {0, 1};
  for (bool big : {false, true}) {
    for (auto rows : {std::span<const uint64_t>(rows32), std::span<const uint64_t>(rows64)}) {
      const auto bytes = encode_ssm_index(big, 32, 2, rows, buckets);
      // The reader's flag has the opposite sense to the encoder's: it is true for little-endian,
      // hence the negation.
      aipsio::Reader reader(bytes, !big);
      auto object = reader.read_object_start(true);
      ASSERT_TRUE(object);
      EXPECT_EQ(object->version, rows.back() > UINT32_MAX ? 2u : 1u);

      // Read back through an index bucket of a file.
      SsmFileBuilder b(big, 0, 256);
      // The builder was made for zero rows and so has no data buckets. The rows are set by hand,
      // and two empty buckets are added so that the numbers 0 and 1 named by the index exist in
      // the file. The index itself then lands in bucket 2.
      b.last_rows.assign(rows.begin(), rows.end());
      b.bucket_nrs = {0, 1};
      b.add_bucket();
      b.add_bucket();
      auto file = open_bytes(b.finish(false), big);
      ASSERT_EQ(file.indexes().size(), 1u);
      EXPECT_EQ(file.indexes()[0].last_rows, b.last_rows);
      // finish encodes its index with one column, whereas the direct encoding above was given two.
      EXPECT_EQ(file.indexes()[0].nr_columns, 1u);
    }
  }
}

TEST(SsmIndex, BuildIndexStream) {
  struct Case {
    uint64_t nrow;
    std::vector<uint64_t> last_rows;
  };
  // 100 rows end in a partly filled bucket (96 to 99), 0 rows give an index without entries, and
  // 32 rows fill one bucket exactly and must not start a second.
  const Case cases[] = {{100, {31, 63, 95, 99}}, {0, {}}, {32, {31}}};
  for (const auto& c : cases) {
    const auto bytes = build_index_stream(c.nrow, 32, 3);
    SsmHeader h;
    // Offset mode with a single bucket made to measure: 8 bytes in front, then the stream.
    h.bucket_size = static_cast<uint32_t>(bytes.size() + 8);
    h.nr_buckets = 1;
    h.nr_idx_buckets = 1;
    h.first_idx_bucket = 0;
    h.idx_bucket_offset = 8;
    h.index_length = static_cast<uint32_t>(bytes.size());
    h.nr_indices = 1;
    // The header area stays zero because read_index is given the header as a struct and does not
    // need it in the bytes.
    std::vector<uint8_t> file(kHeaderAreaSize + 8, 0);
    // Bytes 4 to 7 of the bucket hold the link; -1 marks the end of the chain.
    byte_order::store<int32_t>(file.data() + kHeaderAreaSize + 4, -1, true);
    file.insert(file.end(), bytes.begin(), bytes.end());
    auto index = read_index(file, h, false);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ((*index)[0].last_rows, c.last_rows);
    EXPECT_EQ((*index)[0].bucket_nrs.size(), c.last_rows.size());
    for (uint32_t i = 0; i < (*index)[0].bucket_nrs.size(); ++i) {
      // A fresh index numbers its data buckets from 0 in row order, with no gaps.
      EXPECT_EQ((*index)[0].bucket_nrs[i], i);
    }
    EXPECT_EQ((*index)[0].nr_columns, 3u);
  }
}

TEST(SsmIndex, FreshIndexStreamReadsInPiecesAsTheEncoderWrites) {
  for (const uint64_t nrow : {uint64_t{0}, uint64_t{1}, uint64_t{32}, uint64_t{100}, uint64_t{5000}}) {
    std::vector<uint64_t> last_rows;
    std::vector<uint32_t> bucket_nrs;
    // Builds the same lists as SsmFileBuilder's constructor, so 100 rows give last rows 31, 63, 95
    // and 99 in buckets 0 to 3.
    for (uint64_t first = 0; first < nrow; first += 32) {
      last_rows.push_back(std::min(nrow, first + 32) - 1);
      bucket_nrs.push_back(static_cast<uint32_t>(bucket_nrs.size()));
    }
    const auto want = encode_ssm_index(false, 32, 3, last_rows, bucket_nrs);
    const FreshIndexStream stream(nrow, 32, 3);
    // Has to hold before the pieces are read, because the target buffer and the read offsets are
    // sized from the expected bytes.
    ASSERT_EQ(stream.size(), want.size()) << nrow;
    // Pieces of an index bucket's size (and odd ones) start and end inside numbers.
    for (const uint64_t piece : {uint64_t{7}, uint64_t{56}, uint64_t{want.size()}}) {
      std::vector<uint8_t> got(want.size());
      for (uint64_t at = 0; at < got.size(); at += piece) {
        // Each read names its own offset, so the pieces do not depend on one another. The last one
        // is clipped to what is left, as the stream length need not be a multiple of the piece.
        stream.read(at, std::span(got).subspan(at, std::min(piece, got.size() - at)));
      }
      EXPECT_EQ(got, want) << nrow << " rows in pieces of " << piece;
    }
  }
}

TEST_P(SsmBothOrders, IndexChainSpansBucketsWithBigEndianLinks) {
  const bool big = GetParam();
  // 700 rows: 22 buckets of last rows and numbers, an index longer than one 64-byte bucket.
  SsmFileBuilder b(big, 700, 64);
  const auto index = b.index_bytes();
  // Guards the premise of the test. 22 last rows and 22 bucket numbers are already 44 * 4 = 176
  // bytes, and at 56 bytes per bucket that takes four buckets before any framing is counted.
  ASSERT_GT(index_bucket_count(index.size(), 64), 3u);
  const auto bytes = b.finish(true);
  auto file = open_bytes(bytes, big);
  ASSERT_EQ(file.indexes().size(), 1u);
  EXPECT_EQ(file.indexes()[0].last_rows, b.last_rows);
  EXPECT_EQ(file.indexes()[0].bucket_nrs, b.bucket_nrs);

  // Decoded from a row on, the index finds every later row where the whole one does and
  // none of the buckets before the row's.
  const auto header = *read_header(bytes, big);
  // The starting rows cover both sides of the first bucket boundary (31 and 32), the middle of a
  // bucket (500 lies in 480 to 511), the last row, and a row past the end, for which the tail
  // holds nothing.
  for (const uint64_t from : {uint64_t{0}, uint64_t{1}, uint64_t{31}, uint64_t{32}, uint64_t{500}, uint64_t{699},
                              uint64_t{700}}) {
    SCOPED_TRACE(from);
    auto tail = read_index(bytes, header, big, from);
    ASSERT_TRUE(tail) << tail.error().message();
    const SsmIndex& whole = file.indexes()[0];
    // Goes on past row 699 so that rows outside the table are compared too.
    for (uint64_t row = 0; row < 720; ++row) {
      const auto want = whole.find(row);
      const auto got = (*tail)[0].find(row);
      // The bucket holding the starting row is kept whole. Decoding from 500 still finds row 480,
      // because its bucket ends at 511, but not row 479, whose bucket ends before 500.
      if (want && want->last_row >= from) {
        ASSERT_TRUE(got) << row;
        // The first kept bucket must still know where it starts. If its first row were taken as 0
        // or as the starting row, cells would be read from the wrong slots.
        EXPECT_EQ(std::tie(got->first_row, got->last_row, got->bucket), std::tie(want->first_row, want->last_row, want->bucket));
      } else {
        EXPECT_FALSE(got) << row;
      }
    }
  }
}

TEST(SsmIndex, DamagedIndexesFailCleanly) {
  // A file whose index fits one chained bucket; each case damages one header field.
  SsmFileBuilder b(false, 40, 256);
  // Buckets 0 and 1 hold the 40 rows and bucket 2 holds the whole index, so that even a damaged
  // link leaves a complete stream in the first index bucket.
  const auto good = b.finish(true);
  auto header = *read_header(good, false);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*damage)(SsmHeader&, std::vector<uint8_t>&);
    // An empty text means that the read must succeed; otherwise it is the beginning of the
    // expected message.
    std::string want;
  };
  const Case cases[] = {
      {"no indexes, any fields",
       [](SsmHeader& h, std::vector<uint8_t>&) {
         // With no indexes to read, the other index fields must not matter, however wrong they
         // are.
         h.nr_indices = 0;
         h.first_idx_bucket = -5;
         h.index_length = UINT32_MAX;
       },
       ""},
      {"negative first bucket",
       [](SsmHeader& h, std::vector<uint8_t>&) { h.first_idx_bucket = -1; },
       "index says bucket 0 but the file has no such bucket"},
      {"first bucket past the file",
       [](SsmHeader& h, std::vector<uint8_t>&) { h.first_idx_bucket = 1000; },
       "index says bucket 1000 but the file has no such bucket"},
      {"offset beyond the bucket",
       [](SsmHeader& h, std::vector<uint8_t>&) { h.idx_bucket_offset = 300; },
       "corrupt StandardStMan data file: index offset 300 lies beyond the bucket size 256"},
      // A length far beyond the file: the walk ends at the chain's end and the parse
      // finds the stream complete; no buffer of that size is made.
      {"huge index length",
       [](SsmHeader& h, std::vector<uint8_t>&) { h.index_length = UINT32_MAX; }, ""},
      {"more indexes than stored",
       [](SsmHeader& h, std::vector<uint8_t>&) { h.nr_indices = 3; },
       "buffer too short: need 4 bytes at offset"},
      // The chain points back at itself: the walk stops instead of looping.
      {"looping chain",
       [](SsmHeader& h, std::vector<uint8_t>& f) {
         // Both limits that would end the walk are raised out of the way, and the link of the
         // first index bucket is pointed at that same bucket. The link is written big-endian, like
         // those the builder writes.
         h.nr_idx_buckets = UINT32_MAX;
         h.index_length = UINT32_MAX;
         const uint64_t at = kHeaderAreaSize + uint64_t{256} * h.first_idx_bucket + 4;
         byte_order::store<int32_t>(f.data() + at, h.first_idx_bucket, true);
       },
       ""},
  };
  for (const auto& c : cases) {
    SsmHeader h = header;
    // Header and file are copied for each case, so damage from one does not carry over to the
    // next.
    std::vector<uint8_t> file = good;
    c.damage(h, file);
    auto index = read_index(file, h, false);
    if (c.want.empty()) {
      EXPECT_TRUE(index) << c.name << ": " << index.error().message();
    } else {
      ASSERT_FALSE(index) << c.name;
      // Compares only the beginning, so a message may go on with details such as the offset at
      // which the buffer ended.
      EXPECT_EQ(index.error().message().substr(0, c.want.size()), c.want) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Scalar cells

TEST_P(SsmBothOrders, ScalarCellsOfEveryTypeRoundTrip) {
  const bool big = GetParam();
  struct Case {
    DataType type;
    RecordValue value;
    uint32_t width;
  };
  // The values are chosen to show errors of sign and width: 65000 and 4000000000 exceed the signed
  // range of their size, and -2^40 needs more than 32 bits.
  const Case cases[] = {
      {DataType::UChar, RecordValue(uint8_t{200}), 1},
      {DataType::Short, RecordValue(int16_t{-2}), 2},
      {DataType::UShort, RecordValue(uint16_t{65000}), 2},
      {DataType::Int, RecordValue(int32_t{-123456}), 4},
      {DataType::UInt, RecordValue(uint32_t{4000000000u}), 4},
      {DataType::Float, RecordValue(1.5f), 4},
      {DataType::Double, RecordValue(-2.25), 8},
      {DataType::Int64, RecordValue(int64_t{-1} << 40), 8},
      {DataType::Complex, RecordValue(std::complex<float>(1.0f, -2.0f)), 8},
      {DataType::DComplex, RecordValue(std::complex<double>(3.0, 4.5)), 16},
  };
  // One column per case, packed one after the other in 40-row buckets of 32.
  SsmFileBuilder b(big, 40, 2048);
  std::vector<uint32_t> offsets;
  uint32_t offset = 0;
  for (const auto& c : cases) {
    offsets.push_back(offset);
    auto cell = encode_scalar_cell(big, 0, c.type, c.value);
    ASSERT_TRUE(cell);
    ASSERT_EQ(cell->size(), c.width);
    // These are the first and last rows of each bucket: 0 and 31 in the first, 32 and 39 in the
    // second, which is only partly filled.
    for (uint64_t row : {0, 31, 32, 39}) b.put_cell(offset, c.width, row, *cell);
    // A column takes width * 32 bytes in each bucket even where the bucket has fewer rows. The
    // widths add up to 57, so the columns need 1824 of the 2048 bytes; a further wide case may
    // call for larger buckets.
    offset += c.width * 32;
  }
  auto file = open_bytes(b.finish(false), big);
  const auto blob = blob_of(offsets);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    for (uint64_t row : {0, 31, 32, 39}) {
      auto value = file.read_cell(blob, i, scalar_column(c.type), row);
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, c.value) << types::data_type_name(c.type) << " row " << row;
      auto raw = file.scalar_cell_raw(blob, i, 0, c.type, row);
      ASSERT_TRUE(raw);
      EXPECT_EQ(raw->bytes.size(), c.width);
    }
    // The batch read gives what the cell reads give, across the bucket boundary.
    auto all = file.read_cells(blob, i, scalar_column(c.type), 0, 40);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 40u);
    for (uint64_t row = 0; row < 40; ++row) {
      EXPECT_EQ((*all)[row], *file.read_cell(blob, i, scalar_column(c.type), row)) << row;
    }
    // A row never written reads as zero bytes.
    auto zero = file.scalar_cell_raw(blob, i, 0, c.type, 5);
    // Row 5 is not among the rows written above, so its slot still holds the zeros of add_bucket.
    ASSERT_TRUE(zero);
    EXPECT_TRUE(std::all_of(zero->bytes.begin(), zero->bytes.end(), [](uint8_t x) { return !x; }));
  }
  // Big-endian Int -123456 is stored most significant byte first.
  auto raw = file.scalar_cell_raw(blob, 3, 0, DataType::Int, 0);
  // Column 3 is the Int case, and -123456 is 0xFFFE1DC0. The raw bytes come back in file order,
  // without conversion.
  const uint8_t be[] = {0xFF, 0xFE, 0x1D, 0xC0};
  const uint8_t le[] = {0xC0, 0x1D, 0xFE, 0xFF};
  EXPECT_TRUE(std::equal(raw->bytes.begin(), raw->bytes.end(), big ? be : le));
  // Past the last row.
  auto beyond = file.read_cell(blob, 0, scalar_column(DataType::UChar), 40);
  // The second bucket has room for slots up to row 63, but the index ends at row 39. The index
  // decides which rows exist, not the space in the bucket.
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "row 40 not covered by any indexed bucket");
}

TEST(SsmCells, WorkedOffsets) {
  SsmFileBuilder b(false, 64, 512);
  auto file = open_bytes(b.finish(false), false);
  // The expected positions are worked out from the layout by hand and compared with the distance
  // of the returned bytes from the start of the file data, which shows that the reader hands out a
  // view into that data.
  const uint64_t bucket1 = kHeaderAreaSize + 512 * uint64_t{b.bucket_nrs[1]};
  // Row 33 of a Double column at offset 64 lies at byte 64 + 8 of the second bucket.
  auto cell = file.cell_bytes(0, 64, 33, 8);
  ASSERT_TRUE(cell);
  EXPECT_EQ(static_cast<uint64_t>(cell->bytes.data() - file.data().data()), bucket1 + 72);
  // Scalar Bool row 11 is bit 3 of byte offset + 1.
  auto bit = file.cell_bytes(0, 100, 11, 0);
  // A width of 0 asks for a Bool cell of one bit. Row 11 gives byte 11 / 8 = 1 after the column
  // offset and bit 11 % 8 = 3, counted from the least significant.
  ASSERT_TRUE(bit);
  EXPECT_EQ(static_cast<uint64_t>(bit->bytes.data() - file.data().data()),
            kHeaderAreaSize + 512 * uint64_t{b.bucket_nrs[0]} + 101);
  EXPECT_EQ(bit->start_bit, 3);
  // Bits of a 5-bit run for row 7: bits 35..39, bytes 4 of the slot.
  auto bits = file.cell_bits(0, 0, 7, 5);
  // Row 7 starts at bit 7 * 5 = 35, which is byte 4, bit 3. The run ends at bit 39, the last of
  // that same byte, so a single byte is returned.
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->start_bit, 3);
  EXPECT_EQ(bits->bytes.size(), 1u);

  // Errors of addressing.
  EXPECT_EQ(file.cell_bytes(1, 0, 0, 4).error().message(), "index 1 not found (file holds 1)");
  EXPECT_EQ(file.cell_bytes(0, 0, 64, 4).error().message(),
            "row 64 not covered by any indexed bucket");
  // A slot past the end of the last bucket of the file.
  const uint32_t last = static_cast<uint32_t>(b.buckets.size()) - 1;
  (void)last;
  auto outside = file.cell_bytes(0, 4096, 40, 8);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), SsmError::Kind::CellOutsideBucket);
  // Row 63 is slot 31, so the position is UINT32_MAX + 31 * UINT32_MAX. That does not fit in 32
  // bits, and a wrapped sum could land inside the file; it has to be refused instead.
  auto overflow = file.cell_bytes(0, UINT32_MAX, 63, UINT32_MAX);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), SsmError::Kind::CellOutsideBucket);
  // Column positions outside the blob.
  auto blob = blob_of({0});
  // Column 1 now has an entry in the index map but none among the offsets. The lookup has to check
  // both lists before using either.
  blob.column_index_map.push_back(0);
  EXPECT_EQ(file.scalar_cell_raw(blob, 1, 0, DataType::Int, 0).error().message(),
            "index 1 not found (file holds 1)");
}

TEST_P(SsmBothOrders, BoolBitsAndRunsStopAtBucketEnd) {
  const bool big = GetParam();
  // 70 rows make three buckets: 0 to 31, 32 to 63, and a last one with just rows 64 to 69.
  SsmFileBuilder b(big, 70, 256);
  // Rows 3, 11 and 40 true.
  for (uint64_t row : {3, 11, 40}) {
    // A Bool column packs 32 rows into 4 bytes, lowest bit first. Row 40 is slot 8 of the second
    // bucket, so it is bit 0 of byte 8 + 1 = 9. Using row % 8 for the bit works because 32 is a
    // multiple of 8.
    auto& byte = b.buckets[b.bucket_nrs[row / 32]][8 + (row % 32) / 8];
    byte |= static_cast<uint8_t>(1u << (row % 8));
  }
  // Int column at offset 16: value = row.
  for (uint64_t row = 0; row < 70; ++row) {
    auto cell = *encode_scalar_cell(big, 0, DataType::Int, RecordValue(int32_t(row)));
    b.put_cell(16, 4, row, cell);
  }
  auto file = open_bytes(b.finish(false), big);
  auto blob = blob_of({8, 16});
  for (uint64_t row = 0; row < 70; ++row) {
    auto value = file.read_cell(blob, 0, scalar_column(DataType::Bool), row);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, RecordValue(row == 3 || row == 11 || row == 40)) << row;
  }
  // Rows 2 to 41 start in the middle of a byte and cross into the second bucket, so the batch read
  // has to restart its bit position there.
  auto flags = file.read_cells(blob, 0, scalar_column(DataType::Bool), 2, 40);
  ASSERT_TRUE(flags);
  for (uint64_t i = 0; i < 40; ++i) {
    const uint64_t row = 2 + i;
    EXPECT_EQ((*flags)[i], RecordValue(row == 3 || row == 11 || row == 40)) << row;
  }
  // Rows 60 to 79 are asked for, and the error names 70, the first row that the index does not
  // cover.
  EXPECT_EQ(file.read_cells(blob, 0, scalar_column(DataType::Bool), 60, 20).error().message(),
            "row 70 not covered by any indexed bucket");
  // A run covers the rest of the row's bucket and no more.
  struct Case {
    uint64_t row, count, want_rows;
  };
  // From row 30 two rows remain in the bucket (30 and 31), and from row 64 six remain, since the
  // last bucket ends at row 69. Five rows from 33 fit, so the count asked for is the limit there.
  for (const Case c : {Case{0, 100, 32}, Case{30, 100, 2}, Case{33, 5, 5}, Case{64, 100, 6}}) {
    auto run = file.scalar_run(blob, 1, 0, DataType::Int, c.row, c.count);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->nrows, c.want_rows);
    ASSERT_EQ(run->bytes.size(), 4 * c.want_rows);
    for (uint64_t i = 0; i < run->nrows; ++i) {
      EXPECT_EQ(byte_order::load<int32_t>(run->bytes.data() + 4 * i, big), int32_t(c.row + i));
    }
    auto bits = file.scalar_run(blob, 0, 0, DataType::Bool, c.row, c.count);
    ASSERT_TRUE(bits);
    EXPECT_EQ(bits->nrows, c.want_rows);
    EXPECT_EQ(bits->start_bit, c.row % 8);
    // Whole bytes are returned, from the one holding the first bit to the one holding the last.
    // For row 30 with 2 rows the start bit is 6, and (6 + 2 + 7) / 8 = 1 byte.
    EXPECT_EQ(bits->bytes.size(), (c.row % 8 + c.want_rows + 7) / 8);
  }
}

TEST_P(SsmBothOrders, StringCells) {
  const bool big = GetParam();
  SsmFileBuilder b(big, 8, 512);
  // Column 0: references (12 bytes) at offset 0; column 1: fixed width 6 at offset 400.
  auto put_ref = [&](uint64_t row, int32_t bucket, int32_t offset, int32_t length) {
    b.put_string_ref(0, row, bucket, offset, length);
  };
  // Text of up to 8 bytes lives in the first 8 bytes of the reference cell itself, with its length
  // in the last 4. The next row stores exactly 8 bytes, the longest that needs no string bucket.
  b.put_cell(0, 12, 0, *encode_scalar_cell(big, 0, DataType::String, RecordValue(std::string("abc"))));
  b.put_cell(0, 12, 1, *encode_scalar_cell(big, 0, DataType::String, RecordValue(std::string("12345678"))));
  put_ref(2, 0, 0, -1);  // negative length: empty
  // A 20-byte text at offset 100 of a bucket using 110 bytes: 10 there, 10 in the next.
  std::vector<uint8_t> first(110, '.');
  const std::string text = "abcdefghijKLMNOPQRST";
  std::memcpy(first.data() + 100, text.data(), 10);
  // The continuation is added before the head because the head's link needs its number.
  const uint32_t second = b.add_string_bucket(std::span(reinterpret_cast<const uint8_t*>(text.data()) + 10, 10), -1);
  const uint32_t head = b.add_string_bucket(first, static_cast<int32_t>(second));
  put_ref(3, static_cast<int32_t>(head), 100, 20);
  // The same first bucket but without a continuation: 10 of the 20 bytes are there and then the
  // chain ends, so the read must fail rather than return half the text.
  const uint32_t broken = b.add_string_bucket(first, -1);
  put_ref(4, static_cast<int32_t>(broken), 100, 20);
  put_ref(5, static_cast<int32_t>(head), 110, 20);  // offset at the used count
  put_ref(6, static_cast<int32_t>(head), -1, 20);
  // A chain that loops back to its first bucket.
  const uint32_t loop = b.add_string_bucket(first, 0);
  byte_order::store<int32_t>(b.buckets[loop].data() + 12, static_cast<int32_t>(loop), true);
  // Going round the loop would yield 10 + 9 * 110 = 1000 bytes, exactly the length asked for. A
  // reader that simply followed the links would thus return text here instead of the error
  // expected below, which names offset 0 and not 100.
  put_ref(7, static_cast<int32_t>(loop), 100, 1000);
  for (uint64_t row = 0; row < 3; ++row) {
    // Row 0 is cut from 8 characters to the width of 6, and shorter text is padded with zero bytes
    // that do not come back on reading. The column starts at byte 400, which leaves room for the 8
    // rows of this file but not for 32 slots of 6 bytes.
    b.put_cell(400, 6, row, *encode_scalar_cell(big, 6, DataType::String, RecordValue(std::string(row == 0 ? "abcdefgh" : "xy"))));
  }
  auto file = open_bytes(b.finish(false), big);
  auto blob = blob_of({0, 400});
  struct Case {
    uint64_t column, row;
    std::string want;  // text, or the error message
    bool ok;
  };
  const Case cases[] = {
      {0, 0, "abc", true},
      {0, 1, "12345678", true},
      {0, 2, "", true},
      {0, 3, text, true},
      {0, 4, fmt::format("bad string reference: bucket {}, offset 100, length 20", broken), false},
      {0, 5, fmt::format("bad string reference: bucket {}, offset 110, length 20", head), false},
      {0, 6, fmt::format("bad string reference: bucket {}, offset -1, length 20", head), false},
      {0, 7, fmt::format("bad string reference: bucket {}, offset 0, length 1000", loop), false},
      {1, 0, "abcdef", true},
      {1, 1, "xy", true},
      {1, 5, "", true},
  };
  for (const auto& c : cases) {
    // The maximum length has to match how the column was written: 6 reads the fixed-width cells, 0
    // reads the cell as a reference.
    auto value = file.read_cell(blob, c.column, scalar_column(DataType::String, c.column == 1 ? 6 : 0), c.row);
    if (c.ok) {
      ASSERT_TRUE(value) << c.row << ": " << value.error().message();
      EXPECT_EQ(*value, RecordValue(c.want)) << c.row;
    } else {
      ASSERT_FALSE(value) << c.row;
      EXPECT_EQ(value.error().message(), c.want);
    }
  }
  // Batch reads of both string forms (references go cell by cell).
  auto fixed = file.read_cells(blob, 1, scalar_column(DataType::String, 6), 0, 3);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, (std::vector<RecordValue>{RecordValue(std::string("abcdef")),
                                              RecordValue(std::string("xy")),
                                              RecordValue(std::string("xy"))}));
  auto refs = file.read_cells(blob, 0, scalar_column(DataType::String), 0, 4);
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->back(), RecordValue(text));
  // decode_scalar alone refuses a reference to the string buckets.
  auto raw = file.scalar_cell_raw(blob, 0, 0, DataType::String, 3);
  // decode_scalar sees just the 12 bytes of the cell and has no access to the buckets, so
  // following a reference is left to the reads on the file. The order flag still matters, since
  // the bucket number and length appear in the message.
  EXPECT_EQ(decode_scalar(raw->bytes, scalar_column(DataType::String), big).error().message(),
            fmt::format("string data stored in string buckets (bucket nr {}, len 20) is not supported yet", head));
}

TEST(SsmCells, RunOfABucketEndingAtTheLastRowNumber) {
  SsmFileBuilder b(false, 1, 256);
  // The number of rows from row 0 to this last row is UINT64_MAX + 1, which wraps to 0 in 64 bits.
  // The run must still give the 5 rows asked for rather than none.
  b.last_rows = {UINT64_MAX};
  auto file = open_bytes(b.finish(false), false);
  auto run = file.cell_run(0, 0, 0, 5, 4);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->nrows, 5u);
}

TEST(SsmCells, RecordCellsHoldJsonText) {
  SsmFileBuilder b(false, 3, 256);
  // At 15 bytes the text is too long for the 8 bytes inside a cell, so it goes into a string
  // bucket and the cell refers to it.
  const std::string json = R"({"a":1,"b":"x"})";
  const uint32_t text_bucket =
      b.add_string_bucket(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()), -1);
  b.put_string_ref(0, 0, static_cast<int32_t>(text_bucket), 0, static_cast<int32_t>(json.size()));
  b.put_string_ref(0, 2, static_cast<int32_t>(text_bucket), 0, 5);  // a cut text is no JSON
  auto file = open_bytes(b.finish(false), false);
  auto col = scalar_column(DataType::Record);
  col.kind = tabledesc::RecordColumn{};
  auto value = file.read_cell(blob_of({0}), 0, col, 0);
  ASSERT_TRUE(value) << value.error().message();
  const auto* rec = value->get_if<record::TableRecord>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(*rec->get("a"), RecordValue(int32_t{1}));
  EXPECT_EQ(*rec->get("b"), RecordValue(std::string("x")));
  // Row 1 was not written. Its zero reference has length 0, and that reads as an empty record, not
  // as a JSON error.
  EXPECT_EQ(*file.read_cell(blob_of({0}), 0, col, 1), RecordValue(record::TableRecord{}));
  auto bad = file.read_cell(blob_of({0}), 0, col, 2);
  ASSERT_FALSE(bad);
  // The first 27 characters are the part that names the column; what follows depends on the JSON
  // parser and is not compared.
  EXPECT_EQ(bad.error().message().substr(0, 27), "record cell of column COL: ");
}

TEST(SsmCells, LongStringsNeedRoomForTheBucketHeader) {
  SsmHeader h;
  // A string bucket starts with a 16-byte header, so a 12-byte bucket cannot even hold that. The
  // size must be checked before the used count and link are read from it.
  h.bucket_size = 12;
  h.nr_buckets = 1;
  auto data = encode_ssm_header(h);
  data.resize(kHeaderAreaSize + 12, 0);
  auto file = open_bytes(data, false);
  auto text = file.read_long_string(0, 0, 20);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "corrupt StandardStMan data file: bucket size 12 cannot hold a string bucket");
}

// ---------------------------------------------------------------------------------------
// Arrays

// An array file of the given version holding the records at their offsets.
std::vector<uint8_t> array_file(bool big, uint32_t version,
                                const std::vector<std::vector<uint8_t>>& records,
                                std::vector<uint64_t>* offsets) {
  // The file starts with the version and, from byte 4, its total length in 8 bytes. The records
  // follow the header.
  std::vector<uint8_t> out(kArrayFileHeaderSize, 0);
  byte_order::store<uint32_t>(out.data(), version, big);
  for (const auto& r : records) {
    // The offset is that of the reference count where there is one, not of the dimensions behind
    // it. This is the value a cell stores, so a reader of version 1 has to skip 4 bytes.
    offsets->push_back(out.size());
    if (version != 0) byte_order::append<uint32_t>(out, 1, big);  // reference count
    out.insert(out.end(), r.begin(), r.end());
  }
  // Written last, because the length is known only once the records are in place.
  byte_order::store<uint64_t>(out.data() + 4, out.size(), big);
  return out;
}

TEST_P(SsmBothOrders, IndirectArrays) {
  const bool big = GetParam();
  ArrayValue ints{{2, 3}, std::vector<int32_t>{1, 2, 3, 4, 5, 6}};
  // Ten flags need two bytes, so the bits of this array go beyond a single byte.
  ArrayValue bools{{10}, std::vector<BoolElem>{true, false, true, false, false, false, false, false, true, true}};
  ArrayValue complexes{{2}, std::vector<std::complex<float>>{{1, 2}, {3, 4}}};
  for (uint32_t version : {0u, 1u}) {
    std::vector<uint64_t> at;
    const auto records = std::vector<std::vector<uint8_t>>{
        *encode_array_record(big, DataType::Int, ints),
        *encode_array_record(big, DataType::Bool, bools),
        *encode_array_record(big, DataType::Complex, complexes)};
    auto array = array_file(big, version, records, &at);
    SsmFileBuilder b(big, 6, 256);
    auto put_ref = [&](uint64_t row, int64_t ref) {
      std::vector<uint8_t> cell(8);
      byte_order::store<int64_t>(cell.data(), ref, big);
      b.put_cell(0, 8, row, cell);
    };
    put_ref(0, static_cast<int64_t>(at[0]));
    put_ref(1, static_cast<int64_t>(at[1]));
    put_ref(2, static_cast<int64_t>(at[2]));
    // row 3 stays 0: never written
    put_ref(4, static_cast<int64_t>(array.size()));
    // Row 4 refers to the first byte past the end of the array file and row 5 to a negative
    // offset; both must be refused before anything is read there.
    put_ref(5, -8);
    auto file = open_bytes(b.finish(false), big, array, 3);
    auto blob = blob_of({0});
    auto region = file.array_cell_region(blob, 0, array_column(DataType::Int), 0);
    ASSERT_TRUE(region) << region.error().message();
    // The record in the file stores the extents as 3, 2, with the fastest axis first. The region
    // gives them in the order of ArrayValue, slowest axis first.
    EXPECT_EQ(region->shape, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(region->nelem, 6u);
    // Six Int elements of 4 bytes; the dimensions in front are not part of the region.
    EXPECT_EQ(region->bytes.size(), 24u);

    EXPECT_EQ(*file.read_cell(blob, 0, array_column(DataType::Int), 0), RecordValue(ints));
    EXPECT_EQ(*file.read_cell(blob, 0, array_column(DataType::Bool), 1), RecordValue(bools));
    EXPECT_EQ(*file.read_cell(blob, 0, array_column(DataType::Complex), 2), RecordValue(complexes));
    auto empty = file.read_cell(blob, 0, array_column(DataType::Record), 3);
    ASSERT_TRUE(empty);
    // An unwritten cell comes back as an empty array of shape [0] holding doubles, here even for a
    // column of type Record.
    EXPECT_EQ(*empty, RecordValue(ArrayValue{{0}, std::vector<double>{}}));
    // The raw region of that cell: no array, rather than the file header read as one.
    EXPECT_EQ(file.array_cell_region(blob, 0, array_column(DataType::Int), 3).error().message(),
              "row 3 of COL has no array (empty reference)");
    EXPECT_EQ(file.read_cell(blob, 0, array_column(DataType::Int), 4).error().message(),
              fmt::format("array reference {} falls outside the array index file (len {})",
                          array.size(), array.size()));
    EXPECT_EQ(file.read_cell(blob, 0, array_column(DataType::Int), 5).error().message(),
              fmt::format("array reference -8 falls outside the array index file (len {})",
                          array.size()));
    // A record whose elements run past the file.
    auto cut = array;
    // Keeps the reference count if there is one, the 12 bytes of dimensions (ndim and two extents)
    // and 10 of the 24 element bytes, so the dimensions are readable but the elements are not.
    cut.resize(at[0] + (version ? 4 : 0) + 12 + 10);
    auto short_file = open_bytes(b.finish(false), big, cut);
    EXPECT_EQ(short_file.read_cell(blob, 0, array_column(DataType::Int), 0).error().kind(),
              SsmError::Kind::ArrayReferenceOutside);
    // Dimensions past the end.
    cut.resize(at[0] + (version ? 4 : 0) + 6);
    auto no_dims = open_bytes(b.finish(false), big, cut);
    EXPECT_EQ(no_dims.read_cell(blob, 0, array_column(DataType::Int), 0).error().kind(),
              SsmError::Kind::CellOutsideBucket);
    // No array file beside the data file of manager 3.
    auto bare = open_bytes(b.finish(false), big, std::nullopt, 3);
    EXPECT_EQ(bare.read_cell(blob, 0, array_column(DataType::Int), 0).error().message(),
              "array column COL needs the table.f3i array index file, which is missing");
  }
}

TEST(SsmArrays, ArrayFileTooShortForItsVersion) {
  SsmFileBuilder b(false, 1, 256);
  std::vector<uint8_t> cell(8);
  // The value 1 is not zero, so the cell counts as written. The array file has 3 bytes, fewer than
  // the version number alone takes. Opening still succeeds, and the error appears when a cell is
  // read.
  byte_order::store<int64_t>(cell.data(), 1, false);
  b.put_cell(0, 8, 0, cell);
  auto file = open_bytes(b.finish(false), false, std::vector<uint8_t>{0, 0, 0});
  EXPECT_EQ(file.read_cell(blob_of({0}), 0, array_column(DataType::Int), 0).error().message(),
            "array reference 1 falls outside the array index file (len 3)");
}

TEST_P(SsmBothOrders, DirectArrays) {
  const bool big = GetParam();
  SsmFileBuilder b(big, 40, 1024);
  // Float [3] inline at offset 0 (12 bytes per row); Bool [5] inline at offset 400.
  ArrayValue floats{{3}, std::vector<float>{1.5f, -2.0f, 3.25f}};
  ArrayValue flags{{5}, std::vector<BoolElem>{true, false, true, true, false}};
  for (uint64_t row : {0, 33}) {
    b.put_cell(0, 12, row, *encode_array_data(big, floats));
    for (uint64_t i = 0; i < 5; ++i) {
      if (!std::get<std::vector<BoolElem>>(flags.data)[i]) continue;
      // The cells of a Bool array are packed bit after bit without padding between rows. Row 33 is
      // slot 1 and takes bits 5 to 9, so it starts in byte 400 and ends in byte 401.
      const uint64_t bit = (row % 32) * 5 + i;
      b.buckets[b.bucket_nrs[row / 32]][400 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  auto file = open_bytes(b.finish(false), big);
  auto blob = blob_of({0, 400});
  const auto float_col = array_column(DataType::Float, std::vector<int64_t>{3}, true);
  const auto bool_col = array_column(DataType::Bool, std::vector<int64_t>{5}, true);
  EXPECT_TRUE(is_direct_array(float_col));
  // Three floats of 32 bits make 96. The size is given in bits because a Bool cell such as the one
  // below need not fill whole bytes.
  EXPECT_EQ(direct_cell_bits(float_col), 96u);
  EXPECT_EQ(direct_cell_bits(bool_col), 5u);
  for (uint64_t row : {0, 33}) {
    auto region = file.array_cell_region(blob, 0, float_col, row);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->bytes.size(), 12u);
    EXPECT_EQ(*file.read_cell(blob, 0, float_col, row), RecordValue(floats));
    EXPECT_EQ(*file.read_cell(blob, 1, bool_col, row), RecordValue(flags));
  }
  // A bucket's rows at once: rows 30..31 of the first bucket, then row 33 on.
  auto run = file.inline_array_run(blob, 0, float_col, 30, 10);
  // The result has two layers: the outer one reports an error, the inner one is empty when the
  // column cannot be read as a run of bytes. Of the 10 rows asked for, two are left in the bucket.
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->nrows, 2u);
  EXPECT_EQ((*run)->bytes.size(), 24u);
  run = file.inline_array_run(blob, 0, float_col, 33, 100);
  ASSERT_TRUE(run && *run);
  // Rows 33 to 39: the file has 40 rows, so the index and not the bucket's 32 slots ends this run.
  EXPECT_EQ((*run)->nrows, 7u);
  EXPECT_EQ(std::vector<uint8_t>((*run)->bytes.begin(), (*run)->bytes.begin() + 12),
            *encode_array_data(big, floats));
  // A Bool column and a column that is not direct are no errors here. They give an empty result,
  // and the caller has to read cell by cell.
  EXPECT_FALSE(*file.inline_array_run(blob, 1, bool_col, 0, 1));
  EXPECT_FALSE(*file.inline_array_run(blob, 0, array_column(DataType::Float), 0, 1));
  EXPECT_EQ(file.array_cell_region(blob, 1, bool_col, 0).error().message(),
            "array columns are not supported yet (column COL)");
  // Shapes that are not fixed make the column indirect.
  for (auto shape : {std::vector<int64_t>{}, std::vector<int64_t>{0}, std::vector<int64_t>{-1, 2},
                     std::vector<int64_t>{1ll << 40, 1ll << 40}}) {
    // Besides the empty, zero and negative shapes there is one of 2^40 by 2^40. Its element count
    // of 2^80 overflows 64 bits and must not wrap to a small size.
    auto col = array_column(DataType::Float, shape, true);
    EXPECT_FALSE(is_direct_array(col));
    EXPECT_EQ(direct_cell_bits(col), 0u);
  }
}

// Files of an older layout kept Direct cells as references in 256-byte slots.
TEST(SsmArrays, DirectCellsInlineRule) {
  const bool big = false;
  // A Double [1] column: 8 bytes per row inline, 256 bytes for 32 rows, the same as the
  // references of the older layout.
  const auto col = array_column(DataType::Double, std::vector<int64_t>{1}, true);
  ArrayValue one{{1}, std::vector<double>{2.5}};
  ArrayValue two{{2}, std::vector<double>{1, 2}};
  std::vector<uint64_t> at;
  // Version 0 records have no reference count, so each offset points directly at the dimensions.
  // The second record has shape [2], which does not match the column.
  auto array = array_file(big, 0, {*encode_array_record(big, DataType::Double, one),
                                   *encode_array_record(big, DataType::Double, two)}, &at);
  const auto record = static_cast<int64_t>(at[0]);
  struct Case {
    const char* name;
    int64_t row0;
    uint32_t next_offset;  // the next column's offset (slot width)
    uint32_t array_version;
    bool want_inline;
    int64_t row5 = 0;  // 0: never written
  };
  const Case cases[] = {
      {"reference in row 0", record, 256, 0, false},
      {"references in rows 0 and 5", record, 256, 0, false, record},
      {"value below 16", 3, 256, 0, true},
      {"value beyond the array file", 1 << 20, 256, 0, true},
      // Inline values that read as offsets into the array file but lead to no record of
      // the column's shape, or only row 0 does.
      {"value inside a record", record + 8, 256, 0, true},
      {"value at a record of another shape", static_cast<int64_t>(at[1]), 256, 0, true},
      {"row 5 not a reference", record, 256, 0, true, 12345},
      {"slot of another width", record, 200, 0, true},
      {"array file of version 1", record, 256, 1, true},
  };
  for (const auto& c : cases) {
    SsmFileBuilder b(big, 32, 1024);
    std::vector<uint8_t> cell(8);
    byte_order::store<int64_t>(cell.data(), c.row0, big);
    b.put_cell(0, 8, 0, cell);
    byte_order::store<int64_t>(cell.data(), c.row5, big);
    b.put_cell(0, 8, 5, cell);
    auto arr = array;
    byte_order::store<uint32_t>(arr.data(), c.array_version, big);
    auto file = open_bytes(b.finish(false), big, arr);
    auto blob = blob_of({0, c.next_offset});
    // Cells count as references only if the signs agree: an array file of version 0, a slot of 32
    // * 8 = 256 bytes, and each written cell leading to a record of the column's shape. A zero in
    // row 5 means unwritten and does not count against it. If one sign is missing, the bytes are
    // taken as the inline value.
    EXPECT_EQ(file.direct_cells_inline(blob, 0, col), c.want_inline) << c.name;
    if (!c.want_inline) {
      // read_cell follows the same decision, so it goes through the reference and returns the
      // array 2.5 rather than the 8 bytes read as a double.
      EXPECT_EQ(*file.read_cell(blob, 0, col, 0), RecordValue(one));
    }
  }
  // Without an array file every direct column is inline.
  SsmFileBuilder b(big, 32, 1024);
  auto file = open_bytes(b.finish(false), big);
  // The slot is 256 bytes wide here as well, but there is nothing a reference could lead to.
  EXPECT_TRUE(file.direct_cells_inline(blob_of({0, 256}), 0, col));
}

TEST_P(SsmBothOrders, StringArrays) {
  const bool big = GetParam();
  // Serialized (always big-endian): ndim 2, extents 2 and 1, the word 1, then two texts.
  std::vector<uint8_t> serialized = be32(2);
  for (uint32_t v : {2u, 1u, 1u}) {
    auto w = be32(v);
    serialized.insert(serialized.end(), w.begin(), w.end());
  }
  for (std::string s : {"first", "second"}) {
    auto n = be32(static_cast<uint32_t>(s.size()));
    serialized.insert(serialized.end(), n.begin(), n.end());
    serialized.insert(serialized.end(), s.begin(), s.end());
  }
  SsmFileBuilder b(big, 4, 64);  // the 35 serialized bytes are split over two buckets
  // The first 20 bytes are the four leading words and the length of "first", so the split falls
  // between a length and its text. The reader has to join the pieces before it decodes them.
  const uint32_t second = b.add_string_bucket(std::span(serialized).subspan(20), -1);
  const uint32_t first = b.add_string_bucket(std::span(serialized).first(20), static_cast<int32_t>(second));
  auto put_ref = [&](uint64_t row, int32_t bucket, int32_t offset, int32_t length) {
    b.put_string_ref(0, row, bucket, offset, length);
  };
  put_ref(0, static_cast<int32_t>(first), 0, static_cast<int32_t>(serialized.size()));
  // row 1 stays zero: an empty array
  put_ref(2, -1, 0, 4);
  // Chain mode is needed: a 64-byte bucket leaves 56 bytes for the index, too few for it even with
  // a single entry.
  auto file = open_bytes(b.finish(true), big);
  const auto col = array_column(DataType::String);
  auto value = file.read_cell(blob_of({0}), 0, col, 0);
  ASSERT_TRUE(value) << value.error().message();
  // The extents 2 and 1 are stored with the fastest axis first and come back as shape [1, 2].
  EXPECT_EQ(*value, RecordValue(ArrayValue{{1, 2}, std::vector<std::string>{"first", "second"}}));
  EXPECT_EQ(*file.read_cell(blob_of({0}), 0, col, 1),
            RecordValue(ArrayValue{{0}, std::vector<std::string>{}}));
  // A positive length with a negative bucket number is an error, unlike the zero reference of row
  // 1, whose length is 0.
  EXPECT_EQ(file.read_cell(blob_of({0}), 0, col, 2).error().message(),
            "bad string reference: bucket -1, offset 0, length 4");
}

TEST(SsmArrays, DecodeStringArrayContentErrors) {
  auto bytes_of = [](std::initializer_list<uint32_t> words, std::string tail = "") {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
      auto b = be32(w);
      out.insert(out.end(), b.begin(), b.end());
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;  // empty: decodes
  };
  // The offset in each message is where decoding could not go on. For the words 1, 1, 1 the
  // dimension count, the extent and the extra word are read, and the length of the first text is
  // missing at byte 12. The case with two extents of 0x7FFFFFFF promises about 2^62 texts and must
  // fail at the first missing one, at byte 16.
  const Case cases[] = {
      {bytes_of({0, 1}), ""},                       // d = 0: shape [], no elements
      {{0, 0}, "bucket 0, offset 0, length 0"},     // too short for d
      {bytes_of({0x80000000u}), "bucket 0, offset 4, length 0"},
      {bytes_of({1}), "bucket 0, offset 4, length 0"},
      {bytes_of({1, 0xFFFFFFFFu}), "bucket 0, offset 8, length 0"},
      {bytes_of({1, 1}), "bucket 0, offset 8, length 0"},  // the word after the extents
      {bytes_of({1, 1, 1}), "bucket 0, offset 12, length 0"},
      {bytes_of({1, 1, 1, 5}, "abc"), "bucket 0, offset 16, length 5"},
      {bytes_of({2, 0x7FFFFFFF, 0x7FFFFFFF, 1}), "bucket 0, offset 16, length 0"},
  };
  for (const auto& c : cases) {
    auto got = decode_string_array_content(c.bytes);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->shape.empty());
      EXPECT_TRUE(got->strings.empty());
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().message(), "bad string reference: " + c.want);
    }
  }
}

TEST(SsmArrays, DecodeArrayElements) {
  const uint32_t shape[] = {2};
  std::vector<uint8_t> ten(10, 0);
  // Two Ints take 8 bytes and ten are given, so the region must match exactly. The count present
  // in the message is 10 / 4 rounded down, which is why both numbers read 2.
  EXPECT_EQ(decode_array_elements(false, DataType::Int, shape, 2, ten).error().message(),
            "array element region is truncated: 2 elements promised, 2 present");
  EXPECT_EQ(decode_array_elements(false, DataType::String, shape, 2, ten).error().message(),
            "array elements of type String are not supported in the array index file yet");
  // Nine flags need two bytes and only one is passed.
  EXPECT_EQ(decode_array_elements(false, DataType::Bool, std::span<const uint32_t>{}, 9,
                                  std::span(ten).first(1))
                .error()
                .kind(),
            SsmError::Kind::TruncatedElements);
}

// ---------------------------------------------------------------------------------------
// Encoding

TEST(SsmEncode, ScalarCells) {
  struct Case {
    int32_t max_length;
    DataType type;
    RecordValue value;
    std::vector<uint8_t> want;  // empty with error set: fails
    std::string error;
  };
  auto text = [](std::string s) { return RecordValue(std::move(s)); };
  // A value of the wrong type does not always fail. A String cell becomes zero bytes of the full
  // width, and an Int given for a Bool column is stored as false even if it is 7, whereas a
  // nonzero UChar is stored as true. An Int column, by contrast, refuses a fractional Double.
  const Case cases[] = {
      {0, DataType::String, text("abc"), {'a', 'b', 'c', 0, 0, 0, 0, 0, 3, 0, 0, 0}, ""},
      {0, DataType::String, text("12345678"), {'1', '2', '3', '4', '5', '6', '7', '8', 8, 0, 0, 0}, ""},
      {0, DataType::String, text("123456789"), {},
       "string data stored in string buckets (bucket nr 0, len 9) is not supported yet"},
      {0, DataType::String, RecordValue(int32_t{5}), std::vector<uint8_t>(12, 0), ""},
      {4, DataType::String, text("abcdef"), {'a', 'b', 'c', 'd'}, ""},
      // Cut before a character that does not fit whole: "aé" is 61 C3 A9.
      {2, DataType::String, text("a\xC3\xA9"), {'a', 0}, ""},
      {3, DataType::String, text("a\xC3\xA9"), {'a', 0xC3, 0xA9}, ""},
      {5, DataType::String, RecordValue(1.0), std::vector<uint8_t>(5, 0), ""},
      {0, DataType::Bool, RecordValue(true), {1}, ""},
      {0, DataType::Bool, RecordValue(uint8_t{7}), {1}, ""},
      {0, DataType::Bool, RecordValue(int32_t{7}), {0}, ""},
      {0, DataType::Int, RecordValue(int32_t{-2}), {0xFE, 0xFF, 0xFF, 0xFF}, ""},
      // The record codec's refusal keeps its text.
      {0, DataType::Int, RecordValue(1.5), {}, "cannot store Double(1.5) as Int without loss"},
      {0, DataType::Record, RecordValue(int32_t{1}), {}, ""},
  };
  for (const auto& c : cases) {
    auto got = encode_scalar_cell(false, c.max_length, c.type, c.value);
    // The error text decides which way a case goes. An empty list of bytes cannot, because the
    // Record case succeeds with no bytes at all.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SsmEncode, ArrayRecordsAndData) {
  for (bool big : {false, true}) {
    ArrayValue ints{{2, 3}, std::vector<int32_t>{1, 2, 3, 4, 5, 6}};
    auto record = encode_array_record(big, DataType::Int, ints);
    ASSERT_TRUE(record);
    // The first 12 bytes are ndim and two extents, the other 24 are six Ints. The last element is
    // therefore at 12 + 5 * 4 = 32.
    ASSERT_EQ(record->size(), 12u + 24u);
    EXPECT_EQ(byte_order::load<uint32_t>(record->data(), big), 2u);
    EXPECT_EQ(byte_order::load<uint32_t>(record->data() + 4, big), 3u);  // first axis fastest
    EXPECT_EQ(byte_order::load<uint32_t>(record->data() + 8, big), 2u);
    EXPECT_EQ(byte_order::load<int32_t>(record->data() + 12 + 20, big), 6);
    ArrayValue dc{{1}, std::vector<std::complex<double>>{{1.0, -1.0}}};
    auto data = encode_array_data(big, dc);
    ASSERT_EQ(data->size(), 16u);
    // A complex number is two doubles, real part first, each in the table's byte order. Byte 8 is
    // the start of the imaginary part.
    EXPECT_EQ(std::bit_cast<double>(byte_order::load<uint64_t>(data->data() + 8, big)), -1.0);
  }
  ArrayValue flags{{3}, std::vector<BoolElem>{true, false, true}};
  // Flags fill a byte from its lowest bit: true, false, true gives 1 + 4 = 5.
  EXPECT_EQ(*encode_array_data(false, flags), std::vector<uint8_t>{5});
  ArrayValue texts{{1}, std::vector<std::string>{"x"}};
  EXPECT_EQ(encode_array_data(false, texts).error().kind(), SsmError::Kind::UnsupportedArrayElements);
  // The value holds flags, which could be encoded, so this refusal follows from the type argument
  // and not from the data.
  EXPECT_EQ(encode_array_record(false, DataType::String, flags).error().message(),
            "array elements of type String are not supported in the array index file yet");
}

// ---------------------------------------------------------------------------------------
// Opening from a directory

class SsmOpen : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file by the time a test opens it.
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Must stay declared before dir_, which is initialised from its path; members are constructed in
  // the order of declaration. The directory is removed when the fixture is destroyed after each
  // test.
  testing::ScratchDir scratch_;
  fs::path dir_{scratch_.path()};
};

TEST_F(SsmOpen, DataAndArrayFiles) {
  SsmFileBuilder b(true, 10, 256);
  auto data = b.finish(true);
  // The name carries the sequence number that is passed to open: table.f2 for the data and
  // table.f2i for the arrays.
  write("table.f2", data);
  {
    auto file = StandardStManFile::open(dir_, 2, true);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_FALSE(file->array_file().has_value());
    EXPECT_EQ(file->seq(), 2u);
    EXPECT_EQ(file->indexes()[0].last_rows, std::vector<uint64_t>{9});
  }
  // A directory in place of the array file counts as no array file.
  fs::create_directory(dir_ / "table.f2i");
  EXPECT_FALSE(StandardStManFile::open(dir_, 2, true)->array_file().has_value());
  // The directory has to go before a regular file can take its name.
  fs::remove(dir_ / "table.f2i");
  write("table.f2i", std::vector<uint8_t>(16, 0));
  EXPECT_EQ(StandardStManFile::open(dir_, 2, true)->array_file()->size(), 16u);
  // An array file that exists but cannot be opened fails the open with its own path.
  if (geteuid() != 0) {
    // Skipped for root, who can open a file whatever its permission bits say. The file stays
    // unreadable for the rest of the test.
    fs::permissions(dir_ / "table.f2i", fs::perms::none);
    auto refused = StandardStManFile::open(dir_, 2, true);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("table.f2i: "), std::string::npos);
  }
  // A big-endian table whose data file says little-endian.
  data[29] = 0;
  // The flag byte alone was changed. For an ordinary user table.f2i still cannot be opened at this
  // point, yet the byte-order error is the one expected, so the data file has to be checked before
  // the array file is opened.
  write("table.f2", data);
  EXPECT_EQ(StandardStManFile::open(dir_, 2, true).error().message(),
            "data file endian flag false does not match table flag true");
  auto missing = StandardStManFile::open(dir_, 7, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SsmError::Kind::File);
  EXPECT_EQ(missing.error().message(),
            (dir_ / "table.f7").string() + ": No such file or directory");
}

// ---------------------------------------------------------------------------------------
// Damaged files: every byte of a valid file flipped, and random damage, through the fuzz
// entry point, which decodes every cell form. Nothing may crash, hang or read outside.

TEST(SsmFuzz, MutatedFilesFailCleanly) {
  SsmFileBuilder b(false, 40, 256);
  std::vector<uint8_t> ref(12);
  byte_order::store<int32_t>(ref.data() + 8, 20, false);
  b.put_cell(0, 12, 0, ref);
  const uint8_t text[20] = {'t'};
  b.add_string_bucket(text, -1);
  const auto data = b.finish(true);
  std::vector<uint64_t> at;
  ArrayValue ints{{2}, std::vector<int32_t>{1, 2}};
  const auto array = array_file(false, 1, {*encode_array_record(false, DataType::Int, ints)}, &at);
  // Prefix: flags (bit 1: with array file), 4 column offset bytes, the data file size.
  auto input_of = [&](const std::vector<uint8_t>& d, const std::vector<uint8_t>& a) {
    // The input is a 7-byte prefix, the data file, then the array file. The data size is taken
    // from the possibly shortened copy and stored in two bytes, high byte first; it marks where
    // the array bytes begin.
    std::vector<uint8_t> in = {2, 0, 16, 40, 200, uint8_t(d.size() >> 8), uint8_t(d.size())};
    in.insert(in.end(), d.begin(), d.end());
    in.insert(in.end(), a.begin(), a.end());
    return in;
  };
  // A larger file would not fit the two size bytes, and the split between the two files would be
  // in the wrong place.
  ASSERT_LT(data.size(), 65536u);
  // A fixed seed makes the random rounds the same on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  // The first data.size() rounds each invert one byte, so each position of the data file is hit
  // once. The 1000 rounds after that overwrite four random places each.
  for (size_t i = 0; i < data.size() + 1000; ++i) {
    auto d = data;
    auto a = array;
    if (i < d.size()) {
      d[i] ^= 0xFF;
    } else {
      for (int k = 0; k < 4; ++k) {
        auto& target = next() % 4 ? d : a;
        if (!target.empty()) target[next() % target.size()] = static_cast<uint8_t>(next());
      }
      // About one round in eight also cuts the data file, possibly to nothing. The copy is at full
      // length here, so the remainder is not taken by zero.
      if (next() % 8 == 0) d.resize(next() % d.size());
    }
    const auto in = input_of(d, a);
    // There is nothing to compare: a round passes if the call returns. A build with sanitizers
    // makes reads outside the buffers visible as well.
    tavorine::fuzz::fuzz_ssm(in.data(), in.size());
  }
}

}  // namespace
}  // namespace tavorine::ssm

namespace tavorine::ssm {
namespace {

// Little-endian AipsIO pieces laid out by hand: u32 values, strings, object framing
// (u32 length from the length field to the object's end, name, version).
struct LeBytes {
  std::vector<uint8_t> out;
  LeBytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  LeBytes& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  LeBytes& object(std::string_view name, const std::vector<uint8_t>& body) {
    // The length counts its own 4 bytes, the 4 bytes of the name length, the name, the 4 bytes of
    // the version and the body. A Block with a 12-byte body has 4 + 4 + 5 + 4 + 12 = 29.
    u32(static_cast<uint32_t>(4 + 4 + name.size() + 4 + body.size()));
    str(name);
    u32(1);  // version
    out.insert(out.end(), body.begin(), body.end());
    return *this;
  }
};

// One "SSMIndex" (version 1) for 8 rows of 4 per bucket in buckets 0 and 1: 134 bytes.
std::vector<uint8_t> hand_index() {
  LeBytes map, last_rows, buckets, body;
  map.u32(0).u32(0).u32(1);               // default, count 0, increment
  last_rows.u32(2).u32(3).u32(7);         // n, last row of each bucket
  buckets.u32(2).u32(0).u32(1);           // n, bucket numbers
  body.u32(2).u32(4).u32(1);              // n_used, rows per bucket, columns
  body.object("SimpleOrderedMap", map.out).object("Block", last_rows.out).object("Block", buckets.out);
  LeBytes index;
  // The magic word stands outside the object and is not part of its length. The total is 4 + (4 +
  // 4 + 8 + 4) + body, and the body is 12 + 40 + 29 + 29 = 110, which gives 134. As the encoder is
  // not involved, an error shared by encoder and decoder would show here.
  index.u32(0xBEBEBEBE).object("SSMIndex", body.out);
  return index.out;
}

TEST(SsmIndex, ChainLinkedAtEitherPlace) {
  const std::vector<uint8_t> index = hand_index();
  ASSERT_EQ(index.size(), 134u);
  struct Case {
    uint32_t bucket_size;            // 80: two index buckets of 72 bytes; 64: three of 56
    std::vector<uint32_t> chain;     // index buckets in chain order, after data buckets 0, 1
    bool link_first;                 // the link at bytes 0-3 (another writer's layout)
    uint32_t other_word;             // what the other four bytes hold
  };
  const std::vector<Case> cases = {
      {80, {3, 2}, false, 0xFFFFFFFF},
      {64, {4, 2, 3}, false, 0xFFFFFFFF},
      {80, {3, 2}, true, 0},           // bytes 4-7 lead into a data bucket
      {64, {4, 2, 3}, true, 0},
      {64, {4, 2, 3}, true, 0x7FFFFFFF},  // bytes 4-7 leave the file
      {64, {4, 2, 3}, true, 4},        // bytes 4-7 come back to the first bucket
      {64, {2, 3, 4}, true, 0x00000003},  // bytes 4-7 chain 2 -> 3 -> 3: a loop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("bucket size {}, {} buckets, link first {}, other {:#x}", c.bucket_size, c.chain.size(),
                             c.link_first, c.other_word));
    const uint32_t nr_buckets = 2 + static_cast<uint32_t>(c.chain.size());
    // The filler is not zero, so bytes read from an unused place do not pass for an empty count or
    // a link to bucket 0.
    std::vector<uint8_t> file(512 + std::size_t{nr_buckets} * c.bucket_size, 0xA5);
    const uint32_t per_bucket = c.bucket_size - 8;
    for (std::size_t k = 0; k < c.chain.size(); ++k) {
      uint8_t* bucket = file.data() + 512 + std::size_t{c.chain[k]} * c.bucket_size;
      const int32_t next = k + 1 < c.chain.size() ? static_cast<int32_t>(c.chain[k + 1]) : -1;
      // The link goes into one of the two leading words and the case's other value into the
      // remaining one. Both are big-endian, although the index itself is little-endian.
      byte_order::store<int32_t>(bucket + (c.link_first ? 0 : 4), next, true);
      byte_order::store<uint32_t>(bucket + (c.link_first ? 4 : 0), c.other_word, true);
      const std::size_t from = k * per_bucket;
      // With 64-byte buckets the pieces are 56, 56 and 22 bytes; with 80-byte buckets they are 72
      // and 62.
      const std::size_t n = std::min<std::size_t>(per_bucket, index.size() - from);
      std::copy_n(index.begin() + static_cast<std::ptrdiff_t>(from), n, bucket + 8);
    }
    // Nothing in the header depends on link_first, so the reader has to find out from the buckets
    // themselves which of the two words is the link.
    SsmHeader h;
    h.bucket_size = c.bucket_size;
    h.nr_buckets = nr_buckets;
    h.nr_idx_buckets = static_cast<uint32_t>(c.chain.size());
    h.first_idx_bucket = static_cast<int32_t>(c.chain[0]);
    h.idx_bucket_offset = 0;
    h.last_string_bucket = -1;
    h.index_length = static_cast<uint32_t>(index.size());
    h.nr_indices = 1;
    for (bool mapped_from_row : {false, true}) {
      // Row 5 lies in the second bucket (rows 4 to 7), so reading from it may leave out the first.
      // Row 6 must be found either way, while the complete lists are compared only for the read
      // from row 0.
      auto read = read_index(file, h, false, mapped_from_row ? 5 : 0);
      ASSERT_TRUE(read) << read.error().message();
      ASSERT_EQ(read->size(), 1u);
      EXPECT_EQ((*read)[0].find(6)->bucket, 1u);
      if (!mapped_from_row) {
        EXPECT_EQ((*read)[0].last_rows, (std::vector<uint64_t>{3, 7}));
        EXPECT_EQ((*read)[0].bucket_nrs, (std::vector<uint32_t>{0, 1}));
      }
    }
  }
}

}  // namespace
}  // namespace tavorine::ssm
