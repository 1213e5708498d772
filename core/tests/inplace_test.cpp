#include "storage/inplace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "values/aipsio.hpp"
#include "values/byte_order.hpp"
#include "values/tabledat.hpp"
#include "create_helpers.hpp"
#include "scratch_dir.hpp"
#include "storage/stman_bytes.hpp"

namespace tavorine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class TableDatPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavorine-grow-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const Bytes& bytes) {
    std::ofstream out(dir_ / "table.dat", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Bytes read() const {
    std::ifstream in(dir_ / "table.dat", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir() const { return dir_.string(); }

  fs::path dir_;
};

tabledesc::TableDesc one_column() {
  tabledesc::TableDesc d;
  tabledesc::ColumnDesc c;
  c.name = "X";
  c.data_type = types::DataType::Int;
  c.kind = tabledesc::ScalarColumn{std::int32_t{0}};
  d.columns = {c};
  return d;
}

Bytes written_by_us(std::uint64_t nrow) {
  return *tabledat::build_table_dat_with_seq_count(false, nrow, one_column(), {}, {0}, 1);
}

// A "Table" v3 file with a -3 column set: both counts 8 bytes wide.
Bytes version3(std::uint64_t nrow) {
  aipsio::Writer w(false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start("Table", 3);
  w.put_u64(nrow);
  w.put_u32(1);
  w.put_string("PlainTable");
  EXPECT_TRUE(tabledesc::write_table_desc(w, one_column()));
  w.put_i32(-3);
  w.put_u64(nrow);
  w.put_i32(0);
  w.put_i32(0);
  w.put_u32(1);
  w.put_u32(0);
  w.put_u32(2);
  w.put_string("X");
  w.put_u32(1);
  w.put_i32(0);
  w.put_object_end();
  return std::move(w).take();
}

TEST_F(TableDatPatch, LocatesBothCounts) {
  const Bytes ours = written_by_us(9);
  auto fields = inplace::table_dat_nrow_fields(ours);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->first_offset, 21u);
  EXPECT_EQ(fields->first_width, 4u);
  EXPECT_EQ(fields->second_width, 4u);
  EXPECT_EQ(Bytes(ours.begin() + fields->second_offset, ours.begin() + fields->second_offset + 4), (Bytes{0, 0, 0, 9}));
  EXPECT_EQ(Bytes(ours.begin() + fields->second_offset - 4, ours.begin() + fields->second_offset),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));  // the version word -2

  const Bytes v3 = version3(9);
  fields = inplace::table_dat_nrow_fields(v3);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->first_width, 8u);
  EXPECT_EQ(fields->second_width, 8u);

  Bytes not_table = ours;
  not_table[12] = 'X';
  EXPECT_EQ(inplace::table_dat_nrow_fields(not_table), std::nullopt);
  EXPECT_EQ(inplace::table_dat_nrow_fields(Bytes(ours.begin(), ours.begin() + 40)), std::nullopt);
}

TEST_F(TableDatPatch, PatchesInPlaceOrRefuses) {
  const Bytes before = written_by_us(3);
  write(before);
  EXPECT_TRUE(inplace::table_dat_nrow_fits(dir(), 5));
  EXPECT_FALSE(inplace::table_dat_nrow_fits(dir(), std::uint64_t{1} << 32));
  ASSERT_TRUE(inplace::patch_table_dat_nrow(dir(), 5));
  const Bytes after = read();
  ASSERT_EQ(after.size(), before.size());
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) changed.push_back(i);
  const auto fields = *inplace::table_dat_nrow_fields(before);
  EXPECT_EQ(changed, (std::vector<std::size_t>{fields.first_offset + 3, fields.second_offset + 3}));
  EXPECT_EQ(after[fields.first_offset + 3], 5);
  EXPECT_EQ(tabledat::parse_table_dat(after)->nrow, 5u);

  const auto too_many = inplace::patch_table_dat_nrow(dir(), std::uint64_t{1} << 32);
  EXPECT_EQ(too_many.error().message(), dir() + "/table.dat: 4294967296 rows do not fit");
  EXPECT_EQ(too_many.error().kind(), inplace::InplaceErrorKind::Layout);
  EXPECT_EQ(read(), after);

  write(version3(3));
  EXPECT_TRUE(inplace::table_dat_nrow_fits(dir(), std::uint64_t{1} << 32));
  ASSERT_TRUE(inplace::patch_table_dat_nrow(dir(), std::uint64_t{1} << 32));
  auto dat = tabledat::parse_table_dat(read());
  ASSERT_TRUE(dat);
  EXPECT_EQ(dat->nrow, std::uint64_t{1} << 32);
  EXPECT_EQ(dat->columnset.nrow, std::uint64_t{1} << 32);

  Bytes garbage = before;
  garbage[12] = 'X';
  write(garbage);
  EXPECT_EQ(inplace::patch_table_dat_nrow(dir(), 1).error().message(), dir() + "/table.dat: cannot locate the row count");
  EXPECT_EQ(read(), garbage);

  fs::remove(dir_ / "table.dat");
  EXPECT_FALSE(inplace::table_dat_nrow_fits(dir(), 1));
  const auto missing = inplace::patch_table_dat_nrow(dir(), 1);
  EXPECT_TRUE(missing.error().message().starts_with(dir() + "/table.dat: No such file"));
  // The file's own error stays inside, path and all.
  EXPECT_EQ(missing.error().kind(), inplace::InplaceErrorKind::Io);
  ASSERT_NE(missing.error().inner<datafile::FileIoError>(), nullptr);
  EXPECT_EQ(missing.error().inner<datafile::FileIoError>()->path, dir() + "/table.dat");
}

}  // namespace
}  // namespace tavorine

// ---------------------------------------------------------------------------------------
// StandardStMan index growth: entries appended where they lie in the chain of index
// buckets, and the whole index encoded again only where that cannot be done.

namespace tavorine::table {
namespace {

using namespace create_testing;
using testing::ScratchDir;
namespace sb = stman::bytes;

RecordValue i32(std::int64_t v) { return RecordValue(static_cast<std::int32_t>(v)); }

ssm::SsmHeader header_of(const std::string& dir, bool big = false) {
  return ssm::read_header(read_file(dir + "/table.f0"), big).value();
}

std::vector<std::uint32_t> chain_of(const std::string& dir, bool big = false) {
  auto opened = ssm::StandardStManFile::open(dir, 0, big);
  if (!opened) throw std::runtime_error(opened.error().message());
  return inplace::ssm_index_chain(*opened);
}

// The index stream as its chain holds it.
Bytes stream_of(const std::string& dir) {
  const Bytes file = read_file(dir + "/table.f0");
  const auto h = header_of(dir);
  Bytes out;
  for (auto b : chain_of(dir)) {
    const std::size_t at = 512 + std::size_t{b} * h.bucket_size + 8;
    out.insert(out.end(), file.begin() + at, file.begin() + at + h.bucket_size - 8);
  }
  out.resize(h.index_length);
  return out;
}

// Replaces the index stream in place (the chain keeps its buckets) and its length in the header.
void put_stream(const std::string& dir, const Bytes& stream, std::optional<std::uint32_t> nr_idx_buckets = {},
                bool big = false) {
  Bytes file = read_file(dir + "/table.f0");
  auto h = header_of(dir, big);
  const std::uint64_t cap = h.bucket_size - 8;
  const auto chain = chain_of(dir, big);
  ASSERT_LE(stream.size(), chain.size() * cap);
  for (std::size_t i = 0; i * cap < stream.size(); ++i) {
    const std::size_t at = 512 + std::size_t{chain[i]} * h.bucket_size + 8;
    std::copy_n(stream.begin() + i * cap, std::min<std::uint64_t>(cap, stream.size() - i * cap), file.begin() + at);
  }
  h.index_length = static_cast<std::uint32_t>(stream.size());
  if (nr_idx_buckets) h.nr_idx_buckets = *nr_idx_buckets;
  const Bytes head = ssm::encode_ssm_header(h);
  std::copy(head.begin(), head.end(), file.begin());
  testing::TableFixture::write_file(dir + "/table.f0", file);
}

ssm::SsmIndex index_of(const std::string& dir) {
  auto opened = ssm::StandardStManFile::open(dir, 0, false);
  if (!opened) throw std::runtime_error(opened.error().message());
  return opened->indexes().at(0);
}

// The stream holds exactly what this system encodes for its entries.
void expect_encoded_index(const std::string& dir) {
  const auto index = index_of(dir);
  EXPECT_EQ(stream_of(dir), ssm::encode_ssm_index(false, index.rows_per_bucket, index.nr_columns, index.last_rows,
                                                  index.bucket_nrs));
}

tabledat::StandardStMan blob_of(const std::string& dir) {
  return std::get<tabledat::StandardStMan>(open_table(dir).dat().columnset.dms.at(0).blob);
}

// Old index buckets that hold only unchanged last rows are not written; the entries
// land byte for byte as the encoder lays them out, and an index that outgrows its chain
// takes new buckets after the new data, linked from the old last one.
TEST(SsmIndexGrowth, AppendsAcrossIndexBucketsWritingOnlyWhatChanges) {
  ScratchDir dir;
  constexpr std::uint64_t kOld = 3210;  // 101 entries, the last bucket partly filled
  ColumnValues x;
  std::vector<std::optional<RecordValue>> cells;
  for (std::uint64_t r = 0; r < kOld; ++r) {
    x.push_back(i32(r));
    cells.emplace_back(x.back());
  }
  // 128-byte buckets of 32 rows: the index runs over a chain of many of them.
  testing::TableFixture fx(false, kOld);
  fx.ssm({{scalar("X", DataType::Int), cells}});
  fx.write(dir.path());
  const auto h0 = header_of(dir.path());
  const auto chain0 = chain_of(dir.path());
  ASSERT_GE(chain0.size(), 6u) << "the test needs an index over several buckets";
  const std::uint64_t cap = h0.bucket_size - 8;

  // A mark in the unused first word of every old index bucket shows which were written.
  Bytes file = read_file(dir / "table.f0");
  for (auto b : chain0) byte_order::store<std::uint32_t>(file.data() + 512 + std::size_t{b} * h0.bucket_size, 0x5A5A5A5A, true);
  testing::TableFixture::write_file(dir / "table.f0", file);

  const std::uint64_t kNew = kOld + 22 + 32 * 40 + 5;  // fills the last bucket, then 41 buckets
  const ColumnDesc c = scalar("X", DataType::Int);
  ASSERT_TRUE(inplace::ssm_grow(dir.path(), 0, false, blob_of(dir.path()), {&c}, kOld, kNew, false).value());
  ASSERT_TRUE(inplace::patch_table_dat_nrow(dir.path(), kNew));

  const auto h = header_of(dir.path());
  const auto chain = chain_of(dir.path());
  const auto index = index_of(dir.path());
  ASSERT_EQ(index.last_rows.size(), 101u + 41u);
  EXPECT_EQ(index.last_rows[100], 3231u);
  EXPECT_EQ(index.last_rows.back(), kNew - 1);
  EXPECT_EQ(index.bucket_nrs[101], h0.nr_buckets) << "new data buckets follow the old buckets";
  expect_encoded_index(dir.path());
  ASSERT_GT(chain.size(), chain0.size());
  EXPECT_TRUE(std::equal(chain0.begin(), chain0.end(), chain.begin()));
  EXPECT_EQ(chain[chain0.size()], h0.nr_buckets + 41) << "the first new index bucket follows the new data";
  EXPECT_EQ(h.nr_buckets, h0.nr_buckets + 41 + (chain.size() - chain0.size()));
  EXPECT_EQ(h.nr_idx_buckets, chain.size());
  EXPECT_EQ(h.first_idx_bucket, static_cast<std::int32_t>(chain0[0]));

  // Bytes before the bucket-number block keep their place: the buckets between the one
  // with the counts (written) and the one where the last rows end were left alone.
  const std::uint64_t bucket_block_at = h0.index_length - (4 + 9 + 4 + 4 + 101 * 4);
  const std::uint64_t refilled_row_at = bucket_block_at - 4;
  file = read_file(dir / "table.f0");
  for (std::size_t i = 0; i < chain0.size(); ++i) {
    SCOPED_TRACE(i);
    const bool written = i == 0 || (i + 1) * cap > refilled_row_at;
    // A written bucket holds its link at bytes 0-3 as at 4-7.
    const std::uint8_t* bucket = file.data() + 512 + std::size_t{chain0[i]} * h0.bucket_size;
    EXPECT_EQ(byte_order::load<std::uint32_t>(bucket, true), written ? byte_order::load<std::uint32_t>(bucket + 4, true) : 0x5A5A5A5Au);
  }
  x.resize(kNew, i32(0));
  expect_reads_back(dir.path(), {x});
}

// New buckets of zeros past the file's end are left to the file's lengthening, also
// when the index keeps its old buckets and nothing else is written past them; bytes
// already past the end (a longer file) are written over with the zeros.
TEST(SsmIndexGrowth, ZeroBucketsPastTheEndReadBackAsZeros) {
  for (const bool stale_tail : {false, true}) {
    SCOPED_TRACE(stale_tail ? "stale bytes past the end" : "file ends at its last bucket");
    ScratchDir dir;
    constexpr std::uint64_t kOld = 40;
    ColumnValues x;
    for (std::uint64_t r = 0; r < kOld; ++r) x.push_back(i32(r + 1));
    ASSERT_TRUE(create_table(dir.path(), table_of({scalar("X", DataType::Int)}), {x}));
    const auto h0 = header_of(dir.path());
    Bytes file = read_file(dir / "table.f0");
    ASSERT_EQ(file.size(), 512 + std::uint64_t{h0.nr_buckets} * h0.bucket_size);
    if (stale_tail) {
      file.resize(file.size() + 5 * h0.bucket_size, 0xA5);
      testing::TableFixture::write_file(dir / "table.f0", file);
    }
    const std::uint64_t new_nrow = kOld + 24 + 32 * 2 + 3;
    const ColumnDesc c = scalar("X", DataType::Int);
    ASSERT_TRUE(inplace::ssm_grow(dir.path(), 0, false, blob_of(dir.path()), {&c}, kOld, new_nrow, false).value());
    ASSERT_TRUE(inplace::patch_table_dat_nrow(dir.path(), new_nrow));
    const auto h = header_of(dir.path());
    EXPECT_GE(read_file(dir / "table.f0").size(), 512 + std::uint64_t{h.nr_buckets} * h.bucket_size);
    expect_encoded_index(dir.path());
    x.resize(new_nrow, i32(0));
    expect_reads_back(dir.path(), {x});
  }
}

// The bucket-number block moves by the new last rows, read from the very buckets that
// are written again: by less than one index bucket's share, by several, and by many.
TEST(SsmIndexGrowth, BucketNumbersMovedByOneOrManyIndexBuckets) {
  for (const std::uint64_t added_buckets : {3u, 41u, 700u}) {
    SCOPED_TRACE(added_buckets);
    ScratchDir dir;
    constexpr std::uint64_t kOld = 32 * 100 + 7;  // small enough for 32-row buckets
    ColumnValues x;
    for (std::uint64_t r = 0; r < kOld; ++r) x.push_back(i32(r));
    ASSERT_TRUE(create_table(dir.path(), table_of({scalar("X", DataType::Int)}), {x}));
    const std::uint64_t new_nrow = kOld + 25 + 32 * (added_buckets - 1) + 9;
    const ColumnDesc c = scalar("X", DataType::Int);
    ASSERT_TRUE(inplace::ssm_grow(dir.path(), 0, false, blob_of(dir.path()), {&c}, kOld, new_nrow, false).value());
    ASSERT_TRUE(inplace::patch_table_dat_nrow(dir.path(), new_nrow));
    const auto index = index_of(dir.path());
    ASSERT_EQ(index.last_rows.size(), 101u + added_buckets);
    for (std::size_t i = 0; i + 1 < index.last_rows.size(); ++i) ASSERT_EQ(index.last_rows[i], 32 * i + 31);
    for (std::size_t i = 0; i < 101; ++i) ASSERT_EQ(index.bucket_nrs[i], i);
    expect_encoded_index(dir.path());
    x.resize(new_nrow, i32(0));
    expect_reads_back(dir.path(), {x});
  }
}

// Many small flushes of appended rows, each one growth in place: what they leave reads
// back whole, in both byte orders, with an index as the encoder writes it.
TEST(SsmIndexGrowth, ManySmallAppendsReadBack) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    ScratchDir dir;
    testing::TableFixture fx(big, 7);
    std::vector<std::optional<RecordValue>> a, f;
    ColumnValues ea, ef;
    for (std::int32_t r = 0; r < 7; ++r) {
      a.push_back(i32(r));
      f.push_back(RecordValue(r % 2 == 0));
      ea.push_back(*a.back());
      ef.push_back(*f.back());
    }
    fx.ssm({{scalar("A", DataType::Int), a}, {scalar("F", DataType::Bool), f}}, "", 640);
    fx.write(dir.path());
    std::uint64_t nrow = 7;
    for (const std::uint64_t step : {1, 24, 1, 33, 64, 5, 200, 31, 2, 97, 1, 300}) {
      auto wt = writer_over(dir.path());
      wt.nrow = nrow + step;
      for (std::uint64_t r = nrow; r < nrow + step; ++r) {
        if (r % 3 == 0) continue;  // rows left at their defaults
        ASSERT_TRUE(wt.putcell(0, r, i32(1000 + r)));
        ASSERT_TRUE(wt.putcell(1, r, RecordValue(r % 5 == 0)));
      }
      ASSERT_EQ(message_of(wt.flush()), "ok");
      EXPECT_EQ(wt.rewrite_count, 0u);
      for (std::uint64_t r = nrow; r < nrow + step; ++r) {
        ea.push_back(r % 3 == 0 ? i32(0) : i32(1000 + r));
        ef.push_back(RecordValue(r % 3 != 0 && r % 5 == 0));
      }
      nrow += step;
    }
    expect_reads_back(dir.path(), {ea, ef});
    auto opened = ssm::StandardStManFile::open(dir.path(), 0, big);
    ASSERT_TRUE(opened);
    const auto& index = opened->indexes().at(0);
    EXPECT_EQ(index.last_rows.back(), nrow - 1);
    EXPECT_EQ(index.last_rows.size(), (nrow + 31) / 32) << "every bucket filled before the next one";
  }
}

// An index that cannot take entries where they are is encoded again whole: last rows
// that outgrow 32 bits turn a version-1 index into version 2, and object lengths that
// are not the encoder's are written right. Later growth appends to it in place.
TEST(SsmIndexGrowth, WholeIndexWrittenAgainWhereAppendingCannotWork) {
  constexpr std::uint64_t kTop = std::uint64_t{1} << 32;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> last_rows;  // stored, for buckets 0 and 1
    std::uint32_t wrong_length;            // added to the stored SSMIndex length
    std::uint64_t new_nrow;
    std::vector<std::uint64_t> expected;   // last rows after growth
  };
  for (const auto& c : std::vector<Case>{
           {"rows past 32 bits", {kTop - 33, kTop - 25}, 0, kTop + 10, {kTop - 33, kTop - 1, kTop + 9}},
           {"object length of another writer", {31, 39}, 4, 70, {31, 63, 69}},
       }) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    testing::TableFixture fx(false, 40);
    fx.ssm({{scalar("A", DataType::Int), std::vector<std::optional<RecordValue>>(40, i32(4))}});
    fx.write(dir.path());
    Bytes stream = ssm::encode_ssm_index(false, 32, 1, c.last_rows, std::vector<std::uint32_t>{0, 1});
    byte_order::store<std::uint32_t>(stream.data() + 4, byte_order::load<std::uint32_t>(stream.data() + 4, false) + c.wrong_length, false);
    put_stream(dir.path(), stream);
    const ColumnDesc a = scalar("A", DataType::Int);
    const std::uint64_t old_nrow = c.last_rows.back() + 1;
    ASSERT_TRUE(inplace::ssm_grow(dir.path(), 0, false, blob_of(dir.path()), {&a}, old_nrow, c.new_nrow, false).value());
    const auto index = index_of(dir.path());
    EXPECT_EQ(index.last_rows, c.expected);
    expect_encoded_index(dir.path());
    auto opened = ssm::StandardStManFile::open(dir.path(), 0, false);
    const auto blob = blob_of(dir.path());
    for (const std::uint64_t row : {old_nrow - 1, old_nrow, c.new_nrow - 1}) {
      SCOPED_TRACE(row);
      EXPECT_EQ(opened->read_cell(blob, 0, a, row).value(), row < old_nrow ? i32(4) : i32(0));
    }
    // Written again as the encoder writes it, the index takes the next rows in place
    // (with 8-byte rows after the change of version).
    ASSERT_TRUE(inplace::ssm_grow(dir.path(), 0, false, blob, {&a}, c.new_nrow, c.new_nrow + 40, false).value());
    const auto again = index_of(dir.path());
    ASSERT_EQ(again.last_rows.size(), c.expected.size() + 1);
    EXPECT_EQ(again.last_rows.back(), c.new_nrow + 39);
    expect_encoded_index(dir.path());
  }
}

// A damaged index is never grown through: nothing is written, and a chain that links
// back to itself ends the walk instead of running on.
TEST(SsmIndexGrowth, DamagedIndexesAreNotGrown) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> last_rows;
    std::vector<std::uint32_t> bucket_nrs;
    bool loop;
    bool growable;
  };
  for (const auto& c : std::vector<Case>{
           {"last rows out of order", {39, 20}, {0, 1}, false, false},
           {"a data bucket inside the chain", {31, 39}, {0, 2}, false, false},
           {"a bucket shared with the last", {31, 39}, {1, 1}, false, false},
           {"a chain that links to itself", {31, 39}, {0, 1}, true, true},
       }) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    testing::TableFixture fx(false, 40);
    fx.ssm({{scalar("A", DataType::Int), std::vector<std::optional<RecordValue>>(40, i32(4))}});
    fx.write(dir.path());
    const auto blob = blob_of(dir.path());
    put_stream(dir.path(), ssm::encode_ssm_index(false, 32, 1, c.last_rows, c.bucket_nrs));
    if (c.loop) {
      Bytes file = read_file(dir / "table.f0");
      const auto h = header_of(dir.path());
      const auto last = chain_of(dir.path()).back();
      byte_order::store<std::int32_t>(file.data() + 512 + std::size_t{last} * h.bucket_size + 4, h.first_idx_bucket, true);
      testing::TableFixture::write_file(dir / "table.f0", file);
      put_stream(dir.path(), stream_of(dir.path()), 0xFFFFFFFF);
    }
    const Bytes before = read_file(dir / "table.f0");
    const ColumnDesc a = scalar("A", DataType::Int);
    const std::uint64_t old_nrow = c.last_rows.back() + 1;
    auto grown = inplace::ssm_grow(dir.path(), 0, false, blob, {&a}, old_nrow, old_nrow + 50, false);
    ASSERT_TRUE(grown) << grown.error().message();
    EXPECT_EQ(*grown, c.growable);
    if (!c.growable) {
      EXPECT_EQ(read_file(dir / "table.f0"), before);
      continue;
    }
    EXPECT_EQ(index_of(dir.path()).last_rows, (std::vector<std::uint64_t>{31, 63, 89}));
    const auto h = header_of(dir.path());
    EXPECT_EQ(h.nr_idx_buckets, ssm::index_bucket_count(h.index_length, h.bucket_size));
  }
}

// The bucket-number checks over an index of several entries in both byte orders: a
// number of an index bucket, one past the file, or the last bucket used twice, wherever
// the entry sits among its neighbours, keeps the file as it is.
TEST(SsmIndexGrowth, BucketNumberChecksOverManyEntries) {
  constexpr std::uint64_t kEntries = 11, kRows = 32 * kEntries;
  struct Case {
    const char* name;
    std::size_t entry;  // the entry changed
    int number;         // its new bucket number: -1 an index bucket, -2 past the file
  };
  for (const bool big : {false, true}) {
    for (const auto& c : std::vector<Case>{{"unchanged", 0, 0},
                                           {"an index bucket", 5, -1},
                                           {"an index bucket, first entry", 0, -1},
                                           {"past the file", 9, -2},
                                           {"past the file, among four", 6, -2},
                                           {"the last bucket again", 2, int(kEntries - 1)},
                                           {"the last bucket again, last but one", 9, int(kEntries - 1)}}) {
      SCOPED_TRACE(std::string(big ? "big-endian " : "little-endian ") + c.name);
      ScratchDir dir;
      testing::TableFixture fx(big, kRows);
      fx.ssm({{scalar("A", DataType::Int), std::vector<std::optional<RecordValue>>(kRows, i32(4))}});
      fx.write(dir.path());
      const auto blob = blob_of(dir.path());
      const auto h = header_of(dir.path(), big);
      std::vector<std::uint64_t> last_rows;
      std::vector<std::uint32_t> bucket_nrs;
      for (std::uint64_t e = 0; e < kEntries; ++e) {
        last_rows.push_back(32 * e + 31);
        bucket_nrs.push_back(static_cast<std::uint32_t>(e));
      }
      const bool changed = std::string_view(c.name) != "unchanged";
      if (changed) {
        bucket_nrs[c.entry] = c.number == -1 ? chain_of(dir.path(), big).front()
                              : c.number == -2 ? h.nr_buckets + 3
                                               : static_cast<std::uint32_t>(c.number);
      }
      put_stream(dir.path(), ssm::encode_ssm_index(big, 32, 1, last_rows, bucket_nrs), {}, big);
      const Bytes before = read_file(dir / "table.f0");
      const ColumnDesc a = scalar("A", DataType::Int);
      auto grown = inplace::ssm_grow(dir.path(), 0, big, blob, {&a}, kRows, kRows + 50, false);
      ASSERT_TRUE(grown) << grown.error().message();
      EXPECT_EQ(*grown, !changed);
      if (changed) {
        EXPECT_EQ(read_file(dir / "table.f0"), before);
      }
    }
  }
}

}  // namespace
}  // namespace tavorine::table
