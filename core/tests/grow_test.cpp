/*
 * Checks the code that finds the row count in table.dat and overwrites it in place. The count is
 * stored twice, near the start and again in the column set, and both copies have to change
 * together. One test locates the two fields in byte vectors; the other patches a file in the
 * fixture's scratch directory and reads it back to see which bytes moved. Both cover 4-byte and
 * 8-byte counts.
 */
#include "grow.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "aipsio.hpp"
#include "columnset.hpp"

namespace tavorine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class TableDatPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier process with the same id left.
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
  return *columnset::build_table_dat_with_seq_count(false, nrow, one_column(), {}, {0}, 1);
}

// A "Table" v3 file with a -3 column set: both counts 8 bytes wide.
Bytes version3(std::uint64_t nrow) {
  aipsio::Writer w(false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start("Table", 3);
  w.put_u64(nrow);
  w.put_u32(1);
  w.put_string("PlainTable");
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(tabledesc::write_table_desc(w, one_column()));
  // The column set's version word, directly followed by the second copy of the count.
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
  auto fields = grow::table_dat_nrow_fields(ours);
  ASSERT_TRUE(fields);
  // 4 bytes of magic, 4 of object length, 4 of name length, 5 for "Table" and 4 of version: 21.
  EXPECT_EQ(fields->first_offset, 21u);
  EXPECT_EQ(fields->first_width, 4u);
  EXPECT_EQ(fields->second_width, 4u);
  EXPECT_EQ(Bytes(ours.begin() + fields->second_offset, ours.begin() + fields->second_offset + 4), (Bytes{0, 0, 0, 9}));
  EXPECT_EQ(Bytes(ours.begin() + fields->second_offset - 4, ours.begin() + fields->second_offset),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));  // the version word -2

  const Bytes v3 = version3(9);
  fields = grow::table_dat_nrow_fields(v3);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->first_width, 8u);
  EXPECT_EQ(fields->second_width, 8u);

  Bytes not_table = ours;
  // Byte 12 is the "T" of "Table", after three 4-byte words.
  not_table[12] = 'X';
  EXPECT_EQ(grow::table_dat_nrow_fields(not_table), std::nullopt);
  // Forty bytes still contain the first count, at 21 to 24, but the result is all or nothing.
  EXPECT_EQ(grow::table_dat_nrow_fields(Bytes(ours.begin(), ours.begin() + 40)), std::nullopt);
}

TEST_F(TableDatPatch, PatchesInPlaceOrRefuses) {
  const Bytes before = written_by_us(3);
  write(before);
  EXPECT_TRUE(grow::table_dat_nrow_fits(dir(), 5));
  // 2^32 is one more than 4 bytes can hold.
  EXPECT_FALSE(grow::table_dat_nrow_fits(dir(), std::uint64_t{1} << 32));
  ASSERT_TRUE(grow::patch_table_dat_nrow(dir(), 5));
  const Bytes after = read();
  ASSERT_EQ(after.size(), before.size());
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) changed.push_back(i);
  const auto fields = *grow::table_dat_nrow_fields(before);
  // Counts are big-endian, so going from 3 to 5 alters just the last byte of each field, the first
  // at 21 + 3 = 24.
  EXPECT_EQ(changed, (std::vector<std::size_t>{fields.first_offset + 3, fields.second_offset + 3}));
  EXPECT_EQ(after[fields.first_offset + 3], 5);
  EXPECT_EQ(columnset::parse_table_dat(after)->nrow, 5u);

  const auto too_many = grow::patch_table_dat_nrow(dir(), std::uint64_t{1} << 32);
  EXPECT_EQ(too_many.error(), dir() + "/table.dat: 4294967296 rows do not fit");
  // A refused patch leaves the file as the previous one wrote it.
  EXPECT_EQ(read(), after);

  write(version3(3));
  EXPECT_TRUE(grow::table_dat_nrow_fits(dir(), std::uint64_t{1} << 32));
  ASSERT_TRUE(grow::patch_table_dat_nrow(dir(), std::uint64_t{1} << 32));
  auto dat = columnset::parse_table_dat(read());
  ASSERT_TRUE(dat);
  EXPECT_EQ(dat->nrow, std::uint64_t{1} << 32);
  EXPECT_EQ(dat->columnset.nrow, std::uint64_t{1} << 32);

  Bytes garbage = before;
  garbage[12] = 'X';
  write(garbage);
  EXPECT_EQ(grow::patch_table_dat_nrow(dir(), 1).error(), dir() + "/table.dat: cannot locate the row count");
  EXPECT_EQ(read(), garbage);

  fs::remove(dir_ / "table.dat");
  // False also covers a file that cannot be read; the patch call's error tells the cases apart.
  EXPECT_FALSE(grow::table_dat_nrow_fits(dir(), 1));
  EXPECT_TRUE(grow::patch_table_dat_nrow(dir(), 1).error().starts_with(dir() + "/table.dat: No such file"));
}

}  // namespace
}  // namespace tavorine
