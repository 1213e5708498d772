/*
 * Creates tables in scratch directories and checks them from two sides: the values read back
 * through Table, and the bytes, headers and indexes found in the files. Some tests call the layers
 * below create_table directly, such as the grouping of columns into data managers, the string
 * buckets, the tile writer and the window writer, and compare them with a plain reference result.
 * Others cover refused input, stale files and a write that fails half-way. The helpers here supply
 * fixed columns and values whose positions several tests rely on, so the two lists must change
 * together.
 */
#include "table/create.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "values/byte_order.hpp"
#include "file_limit.hpp"
#include "storage/inplace.hpp"
#include "storage/ism.hpp"
#include "scratch_dir.hpp"
#include "storage/ssm.hpp"
#include "storage/stman_bytes.hpp"
#include "table/table.hpp"
#include "table_fixture.hpp"
#include "create_helpers.hpp"
#include "table/internal/build.hpp"
#include "storage/tsm.hpp"

namespace tavorine::table {
namespace {

using namespace create_testing;
using record::BoolElem;
using testing::ScratchDir;

// Throws on failure so that callers can use the file at once; the exception fails the test that
// asked for it.
ssm::StandardStManFile open_ssm(const std::string& dir, std::uint32_t seq) {
  auto f = ssm::StandardStManFile::open(dir, seq, false);
  if (!f) throw std::runtime_error(f.error().message());
  return std::move(*f);
}

// ---------------------------------------------------------------------------------------

TEST(Create, EveryColumnTypeAndManagerReadsBack) {
  // The position in this list is the index used for values[...] further down, so a column put in
  // the middle shifts the value lists after it.
  std::vector<ColumnDesc> columns = {
      scalar("B", DataType::Bool),         scalar("UC", DataType::UChar),
      scalar("SH", DataType::Short),       scalar("US", DataType::UShort),
      scalar("I", DataType::Int),          scalar("UI", DataType::UInt),
      scalar("I64", DataType::Int64),      scalar("F", DataType::Float),
      scalar("D", DataType::Double),       scalar("C", DataType::Complex),
      scalar("DC", DataType::DComplex),    scalar("S", DataType::String),
      scalar("SF", DataType::String, "StandardStMan", 6),
      record_column("R"),
      array("AD", DataType::Float, "StandardStMan", std::vector<std::int64_t>{3, 2}, true),
      array("AB", DataType::Bool, "StandardStMan", std::vector<std::int64_t>{5}, true),
      array("AV", DataType::Double, "StandardStMan", std::nullopt),
      array("AS", DataType::String, "StandardStMan", std::nullopt),
      scalar("II", DataType::Int, "IncrementalStMan"),
      scalar("ID", DataType::Double, "IncrementalStMan"),
      scalar("IB", DataType::Bool, "IncrementalStMan"),
      array("TC", DataType::Complex, "TiledColumnStMan", std::vector<std::int64_t>{2, 2}),
      array("TS", DataType::Bool, "TiledShapeStMan", std::vector<std::int64_t>{3}),
  };
  columns[21].data_manager_group = "TC";  // tiled managers hold one column each
  columns[22].data_manager_group = "TS";
  const TableDesc desc = table_of(columns);

  // Zero rows checks that a table with these managers can be created and opened empty. 41 is no
  // multiple of 8, so the packed Bool values end part-way through a byte.
  for (std::uint64_t nrow : {std::uint64_t{0}, std::uint64_t{41}}) {
    SCOPED_TRACE(nrow);
    std::vector<ColumnValues> values(columns.size());
    for (std::uint64_t r = 0; r < nrow; ++r) {
      const auto i = static_cast<std::int32_t>(r);
      values[0].push_back(r % 3 == 0);
      values[1].push_back(static_cast<std::uint8_t>(r));
      values[2].push_back(static_cast<std::int16_t>(-i));
      values[3].push_back(static_cast<std::uint16_t>(r * 7));
      values[4].push_back(i * 1000);
      // Lies above 2147483647, the largest signed 32-bit value, so reading the column back as
      // signed would show.
      values[5].push_back(static_cast<std::uint32_t>(r + 4000000000u));
      // From row 31 on the value no longer fits a signed 32-bit integer; row 40 holds 2 to the
      // power 40.
      values[6].push_back(std::int64_t{1} << (r % 60));
      values[7].push_back(0.5f * static_cast<float>(r));
      values[8].push_back(1.0 / (1.0 + static_cast<double>(r)));
      values[9].push_back(std::complex<float>(static_cast<float>(r), -1));
      values[10].push_back(std::complex<double>(2, static_cast<double>(r)));
      values[11].push_back(std::string(r % 25, static_cast<char>('a' + r % 26)));
      // Lengths run from 0 to 6, so row 6 fills the column's maximum length of 6 exactly, with no
      // room for a terminator.
      values[12].push_back(std::string(r % 7, 'x').substr(0, 6));
      record::TableRecord rec;
      rec.set("n", RecordValue(i));
      rec.set("s", RecordValue(std::string("row")));
      values[13].push_back(rec);
      // The described shape is {3, 2} and the cell's is {2, 3}, because the value lists its axes
      // in the opposite order. The last element carries the row number, so cells of different rows
      // cannot be swapped unnoticed.
      values[14].push_back(arr<float>({2, 3}, {1, 2, 3, 4, 5, static_cast<float>(r)}));
      values[15].push_back(arr<BoolElem>({5}, {true, r % 2 == 0, false, true, r % 3 == 0}));
      // The column has no fixed shape, and the cells go through 1, 2 and 3 elements in turn.
      values[16].push_back(arr<double>({static_cast<std::uint32_t>(r % 3 + 1)}, std::vector<double>(r % 3 + 1, static_cast<double>(r))));
      // Every fourth row has an array with one axis of length zero, which must read back as an
      // empty array and not as a missing one. In the other rows the second string is as long as
      // the row number.
      values[17].push_back(r % 4 == 0 ? arr<std::string>({0}, {})
                                      : arr<std::string>({2}, {"a", std::string(r, 'q')}));
      // The three IncrementalStMan columns change at different rates: this one after every ten
      // rows, the next once at row 20, and the Bool in each row. A bucket must therefore serve
      // columns with different numbers of entries.
      values[18].push_back(i / 10);
      values[19].push_back(r < 20 ? 1.5 : 2.5);
      values[20].push_back(r % 2 == 1);
      values[21].push_back(arr<std::complex<float>>({2, 2}, {{1, 0}, {0, 1}, {static_cast<float>(r), 0}, {3, 3}}));
      values[22].push_back(arr<BoolElem>({3}, {true, r % 2 == 0, true}));
    }
    ScratchDir dir;
    auto created = create_table(dir.path(), desc, values);
    ASSERT_TRUE(created) << created.error().message();
    expect_reads_back(dir.path(), values);
    EXPECT_TRUE(names_in(dir.path()).contains("table.lock"));
  }
}

// The blocks create their tables in the same directory one after another, so each creation also
// replaces the table before it. The open file and the buffers of a block end with it, before the
// next table is written.
TEST(Create, StandardStManLayouts) {
  ScratchDir dir;
  {  // Three Double columns: slots of 256 bytes, 4 buckets for 100 rows.
    std::vector<ColumnValues> values(3);
    for (int r = 0; r < 100; ++r) {
      for (auto& v : values) v.push_back(static_cast<double>(r));
    }
    ASSERT_TRUE(create_table(dir.path(), table_of({scalar("A", DataType::Double), scalar("B", DataType::Double),
                                                    scalar("C", DataType::Double)}),
                             values));
    auto dat = tabledat::parse_table_dat(read_file(dir / "table.dat"));
    ASSERT_TRUE(dat);
    EXPECT_TRUE(dat->big_endian == false);
    const auto& blob = std::get<tabledat::StandardStMan>(dat->columnset.dms.at(0).blob);
    EXPECT_EQ(blob.name, "StandardStMan");
    // A column takes 32 rows x 8 bytes = 256 bytes of a bucket, so the three start at 0, 256 and
    // 512 and the bucket ends at 768.
    EXPECT_EQ(blob.column_offsets, (std::vector<std::uint32_t>{0, 256, 512}));
    auto f = open_ssm(dir.path(), 0);
    EXPECT_EQ(f.header().bucket_size, 768u);
    EXPECT_EQ(f.header().first_idx_bucket, 4);
    // The entries are the last row of each bucket, inclusive. The fourth bucket holds only rows 96
    // to 99, and the index follows the four data buckets as bucket 4.
    EXPECT_EQ(f.indexes().at(0).last_rows, (std::vector<std::uint64_t>{31, 63, 95, 99}));
  }
  {  // No rows: the index alone, in bucket 0 at offset 8.
    ASSERT_TRUE(create_table(dir.path(), table_of({scalar("A", DataType::Int)}), {{}}));
    auto f = open_ssm(dir.path(), 0);
    EXPECT_EQ(f.header().first_idx_bucket, 0);
    EXPECT_EQ(f.header().idx_bucket_offset, 8);
    EXPECT_EQ(f.header().nr_idx_buckets, 1u);
    // The buckets start after the first 512 bytes of the file, so a single bucket gives 512 plus
    // one bucket size.
    EXPECT_EQ(f.data().size(), 512u + f.header().bucket_size);
  }
  {  // One Bool column: 4 bytes per 32 rows in the smallest bucket (640 bytes), bits
     // running on across rows.
    ColumnValues flags;
    for (int r = 0; r < 40; ++r) flags.push_back(r % 3 == 1);
    ASSERT_TRUE(create_table(dir.path(), table_of({scalar("B", DataType::Bool)}), {flags}));
    auto f = open_ssm(dir.path(), 0);
    EXPECT_EQ(f.header().bucket_size, 640u);
    const auto bucket = *f.bucket_bytes(0);
    // Row r is bit r % 8 of byte r / 8, counted from the least significant bit: row 10 is bit 2 of
    // byte 1. With 40 rows the column goes on past its first 32 rows without a gap.
    EXPECT_EQ(bucket[0], 0b10010010);  // rows 1, 4, 7
    EXPECT_EQ(bucket[1], 0b00100100);  // rows 10, 13
  }
  {  // Variable-length strings: short ones inline, long ones in string bucket D + I.
    // Twenty characters cannot fit the 12 bytes a row has for its string, so this text has to go
    // to a string bucket while "abc" stays in the slot.
    const std::string twenty(20, 'z');
    ASSERT_TRUE(create_table(dir.path(), table_of({scalar("S", DataType::String)}),
                             {{std::string("abc"), twenty}}));
    auto f = open_ssm(dir.path(), 0);
    EXPECT_EQ(f.header().bucket_size, 640u);  // 32 rows x 12 bytes, in the smallest bucket
    const auto bucket = *f.bucket_bytes(0);
    EXPECT_EQ(std::string(bucket.begin(), bucket.begin() + 3), "abc");
    // A slot is 12 bytes with the length in its last four. An inline text starts at the slot's
    // first byte; for a long one the first eight bytes hold the bucket number and the offset
    // within it. Row 1 has its slot at byte 12, so its length is at 20.
    EXPECT_EQ(byte_order::load<std::uint32_t>(bucket.data() + 8, false), 3u);
    // The order in the file is data buckets, index buckets, string buckets. With one data bucket
    // the first string bucket has the number 1 + nr_idx_buckets.
    const std::uint32_t strings_at = 1 + f.header().nr_idx_buckets;
    EXPECT_EQ(byte_order::load<std::uint32_t>(bucket.data() + 12, false), strings_at);  // bucket
    EXPECT_EQ(byte_order::load<std::uint32_t>(bucket.data() + 16, false), 0u);          // offset
    EXPECT_EQ(byte_order::load<std::uint32_t>(bucket.data() + 20, false), 20u);         // length
    EXPECT_EQ(f.header().last_string_bucket, static_cast<std::int32_t>(strings_at));
  }
  {  // Indirect arrays: the array file starts with version 0 and its length.
    ASSERT_TRUE(create_table(dir.path(), table_of({array("A", DataType::Int, "StandardStMan", std::nullopt)}),
                             {{arr<std::int32_t>({2}, {7, 8})}}));
    const Bytes file = read_file(dir / "table.f0i");
    // The last 8 bytes are the two Int elements of 4 bytes each; the whole file comes to 32 bytes.
    // The length stored at byte 4 counts the entire file, its own header included.
    ASSERT_EQ(file.size(), 16u + 4 + 4 + 8);
    EXPECT_EQ(byte_order::load<std::uint32_t>(file.data(), false), 0u);
    EXPECT_EQ(byte_order::load<std::uint64_t>(file.data() + 4, false), file.size());
  }
}

// FNV-1a, 64 bits: a fingerprint of a file's bytes.
std::uint64_t fingerprint(const Bytes& bytes) {
  // The byte is mixed in before the multiplication, and the product wraps modulo 2 to the power
  // 64, which unsigned arithmetic guarantees. Empty input returns the start value. A change to
  // either constant or to the order makes the recorded fingerprints useless.
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3u;
  return h;
}

// Every kind of cell, in several managers: the columns of FilesKeepTheirBytes.
TableDesc every_kind_of_cell_desc() {
  // The order is fixed by the users of this list: every_kind_of_cell_values fills the columns by
  // number, and FilesKeepTheirBytes hands columns 0 to 9 and 11 to 13 to the builders by number.
  // Names, groups and shapes also affect the recorded fingerprints.
  std::vector<ColumnDesc> columns = {
      scalar("B", DataType::Bool),
      scalar("I", DataType::Int),
      scalar("S", DataType::String),
      record_column("R"),
      scalar("S2", DataType::String),
      array("AD", DataType::Float, "StandardStMan", std::vector<std::int64_t>{3, 2}, true),
      array("AB", DataType::Bool, "StandardStMan", std::vector<std::int64_t>{5}, true),
      array("AV", DataType::Double, "StandardStMan", std::nullopt),
      array("AS", DataType::String, "StandardStMan", std::nullopt),
      array("AI", DataType::Int, "StandardStMan", std::vector<std::int64_t>{2}),
      scalar("FLAG", DataType::Bool),  // alone in a manager of the smallest buckets: a chain of index buckets
      scalar("II", DataType::Int, "IncrementalStMan"),
      scalar("ID", DataType::Double, "IncrementalStMan"),
      scalar("IB", DataType::Bool, "IncrementalStMan"),
      array("TC", DataType::Complex, "TiledColumnStMan", std::vector<std::int64_t>{2, 2}),
      array("TS", DataType::Bool, "TiledShapeStMan", std::vector<std::int64_t>{3}),
      array("TT", DataType::Double, "TiledShapeStMan", std::vector<std::int64_t>{4, 3}),
      array("TB", DataType::Bool, "TiledColumnStMan", std::vector<std::int64_t>{3, 5}),
  };
  // Without a group of its own, FLAG would join the other StandardStMan columns in their manager.
  columns[10].data_manager_group = "F";
  // Columns 14 to 17 are the tiled ones. Each gets its own name as group, since a tiled manager
  // takes a single column.
  for (std::size_t c = 14; c < columns.size(); ++c) columns[c].data_manager_group = columns[c].name;
  // A cell of {4, 3} cut into tiles of {3, 2} needs 2 x 2 = 4 tiles, of which three reach over the
  // cell's edge. 10000 rows at 700 a tile give 15 rows of tiles, the last one only partly filled.
  columns[16].tile_shape = std::vector<std::int64_t>{3, 2, 700};  // edge tiles, several per cell
  // A tile holds 2 x 5 x 9 = 90 bits, which is no whole number of bytes, and a row takes 10 bits
  // of it, so most rows start in the middle of a byte.
  columns[17].tile_shape = std::vector<std::int64_t>{2, 5, 9};
  return table_of(columns);
}

// The values of those columns over `nrow` rows.
std::vector<ColumnValues> every_kind_of_cell_values(std::uint64_t nrow) {
  // One list for each column of every_kind_of_cell_desc, in the same order. The values depend on
  // the row number alone, so a run gives the same bytes as the run that recorded the fingerprints.
  std::vector<ColumnValues> values(18);
  for (std::uint64_t r = 0; r < nrow; ++r) {
    const auto i = static_cast<std::int32_t>(r);
    values[0].push_back(r % 3 == 0);
    // Negative up to row 714 (-2) and positive from row 715 (5) on, so both signs are stored.
    values[1].push_back(i * 7 - 5000);
    // Lengths go from 0 to 59 and in the other string column from 0 to 89, so short inline texts
    // and texts in string buckets alternate. The two columns use different steps, and their long
    // texts arrive interleaved.
    values[2].push_back(std::string(r * 7 % 60, static_cast<char>('a' + r % 26)));
    record::TableRecord rec;
    rec.set("n", RecordValue(i));
    values[3].push_back(rec);
    values[4].push_back(std::string(r * 13 % 90, static_cast<char>('A' + r % 26)));
    values[5].push_back(arr<float>({2, 3}, {1, 2, 3, 4, 5, static_cast<float>(r)}));
    values[6].push_back(arr<BoolElem>({5}, {true, r % 2 == 0, false, true, r % 3 == 0}));
    values[7].push_back(arr<double>({static_cast<std::uint32_t>(r % 3 + 1)}, std::vector<double>(r % 3 + 1, 0.5 * i)));
    values[8].push_back(r % 4 == 0 ? arr<std::string>({0}, {}) : arr<std::string>({2}, {"a", std::string(r % 40, 'q')}));
    values[9].push_back(arr<std::int32_t>({2}, {i, -i}));
    values[10].push_back(r % 5 == 2);
    values[11].push_back(i / 10);
    // A single change half-way through the rows makes two long runs, in contrast to the next
    // column, which changes in each row.
    values[12].push_back(r < 5000 ? 1.5 : 2.5);
    values[13].push_back(r % 2 == 1);
    values[14].push_back(arr<std::complex<float>>({2, 2}, {{1, 0}, {0, 1}, {static_cast<float>(r), 0}, {3, 3}}));
    values[15].push_back(arr<BoolElem>({3}, {true, r % 2 == 0, r % 7 == 0}));
    std::vector<double> t(12);
    // Steps of 0.25 are exact in a double at these sizes, so the bytes do not depend on rounding.
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = static_cast<double>(r) + 0.25 * static_cast<double>(k);
    values[16].push_back(arr<double>({3, 4}, t));
    std::vector<BoolElem> b(15);
    // Adding the element number shifts the pattern from row to row, so a tile that mixes up rows
    // or bits gets other bytes.
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = (r + k) % 3 == 0;
    values[17].push_back(arr<BoolElem>({5, 3}, b));
  }
  return values;
}

// Every kind of cell, in several managers, over more rows than the builders take from a
// source at a time; the files' fingerprints were taken when each file was still built
// whole in memory, so they pin the bytes that other programs read.
TEST(Create, FilesKeepTheirBytes) {
  const TableDesc desc = every_kind_of_cell_desc();
  // The fingerprints belong to this row count; another count changes the files and calls for new
  // ones.
  constexpr std::uint64_t nrow = 10000;
  const std::vector<ColumnValues> values = every_kind_of_cell_values(nrow);
  // Checked before the table is made, because the description and the value lists come from two
  // functions that are kept in step by hand.
  ASSERT_EQ(values.size(), desc.columns.size());
  ScratchDir dir;
  ASSERT_TRUE(create_table(dir.path(), desc, values));
  // The numbers in the names are the managers: 0 for the ungrouped StandardStMan columns, 1 for
  // FLAG, 2 for IncrementalStMan and 3 to 6 for the four tiled columns. The checks at the end of
  // this test pick entries 1, 2 and 4 by position, so the order of the list matters.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"table.dat", 0xa044a164d1dcfa0cu},      {"table.f0", 0x2b811de67e6a3630u},
      {"table.f0i", 0xb171e2402a89a39eu},      {"table.f1", 0x0f04d45296e1945au},
      {"table.f2", 0xf07ecf7cfd1c7bf8u},       {"table.f3", 0xf2c573992a75f7a2u},
      {"table.f3_TSM0", 0x7675c10076c3dd98u},  {"table.f4", 0x4b5edf6617d96696u},
      {"table.f4_TSM1", 0x7d031be553eb9d87u},  {"table.f5", 0x702849641c2cc23bu},
      {"table.f5_TSM1", 0x49687b931e72da64u},  {"table.f6", 0x73c70c1da5169005u},
      {"table.f6_TSM0", 0x86b01034ae4a232du},
  };
  auto names = names_in(dir.path());
  // The lock file is no part of the recorded bytes. With it gone, comparing the counts also shows
  // a surplus file, which the loop over the expected names would miss.
  names.erase("table.lock");
  EXPECT_EQ(names.size(), expected.size());
  for (const auto& [name, hash] : expected) {
    EXPECT_EQ(fingerprint(read_file(dir / name)), hash) << name;
  }
  expect_reads_back(dir.path(), values);

  // The same bytes from the builders that give the files in memory.
  const std::vector<std::size_t> first = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto ssm = build_ssm_data(nrow, "StandardStMan", desc, values, first);
  ASSERT_TRUE(ssm) << ssm.error().message();
  // Entry 1 is table.f0 and entry 2 is table.f0i, the file with the array values of the same
  // manager.
  EXPECT_EQ(fingerprint(ssm->data), expected[1].second);
  ASSERT_TRUE(ssm->array_file);
  EXPECT_EQ(fingerprint(*ssm->array_file), expected[2].second);
  const std::vector<std::size_t> incremental = {11, 12, 13};
  auto ism = build_ism_data(nrow, desc, values, incremental);
  ASSERT_TRUE(ism) << ism.error().message();
  // Entry 4 is table.f2, the only file of the IncrementalStMan columns.
  EXPECT_EQ(fingerprint(*ism), expected[4].second);
}

// Rows of tiles too large to hold are written in slabs of rows; the tiles come out as
// when each row of tiles is built whole.
TEST(Create, TileSlabsComposeTheSameTiles) {
  ColumnDesc doubles = array("T", DataType::Double, "TiledShapeStMan", std::vector<std::int64_t>{4, 3});
  doubles.tile_shape = std::vector<std::int64_t>{3, 2, 50};  // 4 tiles per cell, overhanging
  ColumnDesc flags = array("T", DataType::Bool, "TiledColumnStMan", std::vector<std::int64_t>{3, 5});
  flags.tile_shape = std::vector<std::int64_t>{2, 5, 40};  // 10 bits per row of a tile
  for (const ColumnDesc& col : {doubles, flags}) {
    SCOPED_TRACE(col.data_manager_type);
    // The two columns differ in cell shape as well as in type: 15 Bool elements in {5, 3} against
    // 12 Double elements in {3, 4}.
    const bool is_bool = col.data_type == DataType::Bool;
    std::vector<ColumnValues> values(1);
    // 237 rows fill no whole number of tiles in either case: 4 x 50 + 37 for the doubles and 5 x
    // 40 + 37 for the flags. The last row of tiles is therefore written short of rows.
    for (std::uint32_t r = 0; r < 237; ++r) {
      if (is_bool) {
        std::vector<BoolElem> b(15);
        for (std::size_t k = 0; k < b.size(); ++k) b[k] = (r * 7 + k) % 5 < 2;
        values[0].push_back(arr<BoolElem>({5, 3}, b));
      } else {
        std::vector<double> d(12);
        for (std::size_t k = 0; k < d.size(); ++k) d[k] = r + 0.01 * static_cast<double>(k);
        values[0].push_back(arr<double>({3, 4}, d));
      }
    }
    const TableDesc desc = table_of({col});
    const std::vector<std::size_t> columns = {0};
    // The reference result, built in memory from the same values; the slab sizes below must
    // reproduce it byte for byte.
    auto whole = build_tsm_data(col.data_manager_type, 0, "T", desc, values, columns);
    ASSERT_TRUE(whole) << whole.error().message();
    // One row of the doubles takes 4 tiles x 6 elements x 8 bytes = 192 bytes, so limits of 1 and
    // 50 are smaller than a single row and the write must still succeed. A whole row of tiles has
    // 9600 bytes for the doubles and 100 for the flags, so 5000 splits the first and holds the
    // second.
    for (std::uint64_t slab_bytes : {1, 50, 5000}) {
      SCOPED_TRACE(slab_bytes);
      ListCellSource source(values);
      MemoryFiles files;
      // On success the result is the number that ends the tile file's name, which differs between
      // the manager types, so the name is put together from it below.
      auto number = write_tsm_files(col.data_manager_type, 0, "T", desc, 237, source, columns, files, "h", slab_bytes);
      ASSERT_TRUE(number) << number.error().message();
      EXPECT_EQ(files.take("h"), whole->header);
      EXPECT_EQ(files.take(fmt::format("h_TSM{}", *number)), whole->tiles);
    }
  }
}

TEST(Create, StringBucketsContinueTexts) {
  // The second argument is the number of the first bucket. 64 bytes less 48 of data leave a
  // 16-byte head in front of the text.
  StringBuckets buckets(64, 10);  // 48 data bytes per bucket
  const Bytes hundred(100, 7);
  // The returned pair is the bucket and the offset where the text starts. The 100 bytes spread as
  // 48 + 48 + 4 over buckets 10, 11 and 12.
  EXPECT_EQ(buckets.put(hundred), (std::pair<std::uint32_t, std::uint32_t>{10, 0}));
  ASSERT_EQ(buckets.held(), 3u);
  // Reads a big-endian field at byte `at` in the head of the held bucket `b`. `b` counts the
  // buckets still held and is not the bucket's number in the file.
  auto head = [&](std::size_t b, std::size_t at) {
    return byte_order::load<std::int32_t>(buckets.bucket(b).data() + at, true);
  };
  EXPECT_EQ(head(0, 4), 48);  // used
  EXPECT_EQ(head(0, 8), 0);   // free
  // Byte 12 links to the bucket where the text goes on, by its number in the file: 10 leads to 11
  // and 11 to 12. The last one has -1, which ends the chain.
  EXPECT_EQ(head(0, 12), 11);
  EXPECT_EQ(head(1, 12), 12);
  EXPECT_EQ(head(2, 4), 4);
  EXPECT_EQ(head(2, 12), -1);
  // The finished buckets go out; the current one stays and numbering runs on.
  const auto taken = buckets.take(false);
  EXPECT_EQ(taken.first, 10u);
  EXPECT_EQ(taken.bytes.size(), 2u * 64);
  ASSERT_EQ(buckets.held(), 1u);
  // 44 bytes free: a text that does not fit starts in a new bucket...
  EXPECT_EQ(buckets.put(Bytes(45, 1)), (std::pair<std::uint32_t, std::uint32_t>{13, 0}));
  // ...while one that fits stays.
  EXPECT_EQ(buckets.put(Bytes(3, 1)), (std::pair<std::uint32_t, std::uint32_t>{13, 45}));
  // With true the current bucket goes out too. Bucket 12 comes first, with its 44 free bytes left
  // unused, and then 13.
  const auto rest = buckets.take(true);
  EXPECT_EQ(rest.first, 12u);
  EXPECT_EQ(rest.bytes.size(), 2u * 64);
  // Counts the buckets ever made, 10 to 13, including those already taken out.
  EXPECT_EQ(buckets.count(), 4u);
}

// Goes through the rules by which columns are shared out: which of them get a common manager, what
// the managers are called, which numbers they get and in what order they stand. In the results
// column_seq gives, for each column, the number of its manager.
TEST(Create, GroupingNamesManagers) {
  auto grouped = [](std::string dm, std::string group) {
    ColumnDesc c = scalar("c", DataType::Int, std::move(dm));
    c.data_manager_group = std::move(group);
    return c;
  };
  // The name G goes to the first column's StandardStMan. The two IncrementalStMan columns name the
  // same group but not the same type, and each ends up with a manager and a suffix of its own
  // instead of sharing one.
  const auto a = assign_data_managers(table_of({grouped("StandardStMan", "G"), grouped("IncrementalStMan", "G"),
                                                 grouped("IncrementalStMan", "G")}));
  ASSERT_EQ(a.managers.size(), 3u);
  EXPECT_EQ(a.managers[0].name, "G");
  EXPECT_EQ(a.managers[1].name, "G_1");
  EXPECT_EQ(a.managers[2].name, "G_2");
  EXPECT_EQ(a.column_seq, (std::vector<std::uint32_t>{0, 1, 2}));

  // Without a group, columns of one type share a manager even when another type stands between
  // them, here columns 0 and 2. The manager is then named after its type.
  const auto b = assign_data_managers(table_of({grouped("StandardStMan", ""), grouped("IncrementalStMan", ""),
                                                 grouped("StandardStMan", "")}));
  ASSERT_EQ(b.managers.size(), 2u);
  EXPECT_EQ(b.managers[0].name, "StandardStMan");
  EXPECT_EQ(b.managers[0].columns, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(b.managers[1].name, "IncrementalStMan");

  // A fixed manager keeps its columns to itself, its name, its number and its place;
  // new managers take the free numbers after it.
  const FixedManager kept{"StandardStMan", "StandardStMan", {1}, 3, std::nullopt};
  const auto c = assign_data_managers(table_of({grouped("StandardStMan", ""), grouped("StandardStMan", "")}),
                                      std::span(&kept, 1), 2);
  ASSERT_EQ(c.managers.size(), 2u);
  EXPECT_EQ(c.managers[0].name, "StandardStMan");
  EXPECT_EQ(c.managers[0].seq, 3u);
  EXPECT_EQ(c.managers[1].name, "StandardStMan_1");
  EXPECT_EQ(c.managers[1].columns, (std::vector<std::size_t>{0}));
  // Column 1 belongs to the fixed manager and keeps number 3. The new manager for column 0 gets 4,
  // past the highest fixed number, although the count passed in is only 2.
  EXPECT_EQ(c.column_seq, (std::vector<std::uint32_t>{4, 3}));
  EXPECT_EQ(c.seq_count, 5u);

  // Managers without a table.dat blob (the tiled ones) come after the others.
  const auto d = assign_data_managers(table_of({array("T", DataType::Float, "TiledShapeStMan", std::nullopt),
                                                 grouped("StandardStMan", ""), grouped("IncrementalStMan", "")}));
  ASSERT_EQ(d.managers.size(), 3u);
  EXPECT_EQ(d.managers[0].type_name, "StandardStMan");
  EXPECT_EQ(d.managers[1].type_name, "IncrementalStMan");
  EXPECT_EQ(d.managers[2].type_name, "TiledShapeStMan");
  // Numbers follow the order of the managers and not that of the columns: the tiled column comes
  // first in the table but gets number 2.
  EXPECT_EQ(d.column_seq, (std::vector<std::uint32_t>{2, 0, 1}));

  // Beside fixed managers that keep their tiled ones last, a new one with a blob goes
  // before those, a new tiled one after them.
  const std::vector<FixedManager> stored = {{"StandardStMan", "A", {0}, 1, std::nullopt}, {"TiledShapeStMan", "T", {1}, 2, std::nullopt}};
  // Columns 0 and 1 stay with their fixed managers 1 and 2. U and the ungrouped column need new
  // ones.
  const auto e = assign_data_managers(table_of({grouped("StandardStMan", "A"), array("T", DataType::Float, "TiledShapeStMan", std::nullopt),
                                                 array("U", DataType::Float, "TiledShapeStMan", std::nullopt), grouped("StandardStMan", "")}),
                                      stored, 3);
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& m : e.managers) order.emplace_back(m.type_name, m.seq);
  // New numbers start at 3, and the manager with a blob gets the first of them although its column
  // comes after U. It is placed before the fixed tiled manager, so the numbers in this list no
  // longer ascend: 1, 3, 2, 4.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"StandardStMan", 1}, {"StandardStMan", 3}, {"TiledShapeStMan", 2}, {"TiledShapeStMan", 4}}));
  EXPECT_EQ(e.column_seq, (std::vector<std::uint32_t>{1, 2, 4, 3}));
}

// Index buckets carry the next-bucket link at bytes 0-3 as well as 4-7: readers of the
// format take it from either place.
TEST(Create, IndexChainLinkedAtBothPlaces) {
  for (const std::uint64_t nrow : {std::uint64_t{1000}, std::uint64_t{20000}}) {
    SCOPED_TRACE(nrow);
    ScratchDir dir;
    ColumnValues values;
    for (std::uint64_t r = 0; r < nrow; ++r) values.push_back(static_cast<std::int32_t>(r));
    ASSERT_TRUE(create_table(dir.path(), table_of({scalar("A", DataType::Int)}), {values}));
    const Bytes file = read_file(dir / "table.f0");
    // The header supplies what the walk needs: the first index bucket, the bucket size, and the
    // offset that tells whether the index lies inside a single bucket.
    const auto h = *ssm::read_header(file, false);
    std::int64_t bucket = h.first_idx_bucket;
    std::uint32_t seen = 0;
    // Follows the index from bucket to bucket until a negative link, comparing both copies of the
    // link on the way.
    while (bucket >= 0) {
      // Stops the test before a wrong link leads to a read past the end of the buffer. Bucket n
      // takes the bytes from 512 + n x size up to 512 + (n + 1) x size.
      ASSERT_LE(512 + (static_cast<std::uint64_t>(bucket) + 1) * h.bucket_size, file.size());
      const std::uint8_t* at = file.data() + 512 + static_cast<std::uint64_t>(bucket) * h.bucket_size;
      // The links are read as big-endian, although the header of the same file is read with the
      // flag set to false.
      const auto first = byte_order::load<std::int32_t>(at, true);
      const auto second = byte_order::load<std::int32_t>(at + 4, true);
      EXPECT_EQ(first, second);
      ++seen;
      // An offset above zero means that the index shares one bucket and has no successor, so the
      // walk ends after a single step.
      bucket = h.idx_bucket_offset > 0 ? -1 : second;
    }
    // Catches a chain that ends early: the links could agree in the buckets seen and still leave
    // some out.
    EXPECT_EQ(seen, h.nr_idx_buckets);
    expect_reads_back(dir.path(), {values});
  }
}

TEST(Create, IncrementalStManRowsPerBucket) {
  ScratchDir dir;
  std::vector<ColumnValues> values(2);
  for (int r = 0; r < 10000; ++r) {
    // Column A changes in each row and B once in 100 rows, so together they show whether the
    // builder counts real entries when it decides that a bucket is full.
    values[0].push_back(r);
    values[1].push_back(r / 100);
  }
  ASSERT_TRUE(create_table(dir.path(), table_of({scalar("A", DataType::Int, "IncrementalStMan"),
                                                  scalar("B", DataType::Int, "IncrementalStMan")}),
                           values));
  auto f = ism::IsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(f);
  // One entry per run: A takes 12 bytes a row, B 12 bytes per 100 rows, so a bucket of
  // 32768 bytes holds about 2700 rows (one entry per row would give 1364), and each
  // bucket is closed only when the next row's entries no longer fit.
  const auto& starts = f->index().start_rows;
  ASSERT_EQ(f->header().nr_buckets, 4u);
  // The list has one entry more than there are buckets; the last one is the row count, which
  // closes the final bucket.
  ASSERT_EQ(starts.size(), 5u);
  // Leaves out the last bucket, which ends because the rows run out and not because it is full.
  for (std::size_t b = 0; b + 2 < starts.size(); ++b) {
    const std::uint64_t rows = starts[b + 1] - starts[b];
    // Counts the runs of B that touch the bucket. A run going on from the bucket before counts
    // again, because its value needs an entry in the new bucket too. For rows 0 to 2700 this gives
    // 2700 / 100 - 0 + 1 = 28.
    const std::uint64_t b_runs = (starts[b + 1] - 1) / 100 - starts[b] / 100 + 1;
    // For the first bucket, 2701 rows and 28 runs give 12 + 12 x 2729 = 32760 bytes, which fits
    // 32768.
    const std::uint64_t used = 4 + 2 * 4 + 12 * rows + 12 * b_runs;
    EXPECT_LE(used, ism::kBucketSize);
    // The next row always needs an entry for A, and one for B only when it starts a new hundred.
    // Row 2701 needs just the one, and 32760 + 12 = 32772 no longer fits, so the bucket was closed
    // no sooner than necessary.
    EXPECT_GT(used + 12 + (starts[b + 1] % 100 == 0 ? 12 : 0), ism::kBucketSize);
  }
  expect_reads_back(dir.path(), values);

  // A constant column over many rows is one entry.
  ScratchDir constant;
  ASSERT_TRUE(create_table(constant.path(), table_of({scalar("C", DataType::Double, "IncrementalStMan")}),
                           {ColumnValues(100000, RecordValue(2.5))}));
  auto c = ism::IsmFile::open(constant.path(), 0, false);
  ASSERT_TRUE(c);
  // One bucket holds the 100000 rows, and the column's only entry is at row 0.
  EXPECT_EQ(c->index().start_rows, (std::vector<std::uint64_t>{0, 100000}));
  ASSERT_EQ(c->column_index(0, 0)->rows, std::vector<std::uint64_t>{0});
  expect_reads_back(constant.path(), {ColumnValues(100000, RecordValue(2.5))});
}

// The index is found ascending once, when the file opens, whole or from a row on: reads
// of a few rows rely on it instead of looking at the whole index each time.
TEST(Create, StandardStManIndexOrderIsNotedWhenRead) {
  ScratchDir dir;
  std::vector<ColumnValues> values(1);
  for (int r = 0; r < 5000; ++r) values[0].push_back(RecordValue(double(r)));
  ASSERT_TRUE(create_table(dir.path(), table_of({scalar("D", DataType::Double)}), values));
  // 4000 of 5000 rows lies well inside the index, so the second pass covers a file opened with
  // part of it. The order must be noted in both cases.
  for (const std::uint64_t from : {0u, 4000u}) {
    auto f = ssm::StandardStManFile::open(dir.path(), 0, false, from);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(f->indexes().at(0).strictly_ascending) << from;
  }
}

// Each case must be refused with its message before anything is created, which is why the table
// goes to a subdirectory that does not exist yet. The last part writes to that same path, which is
// free because the refusals left nothing there.
TEST(Create, RefusalsLeaveTheDirectoryUntouched) {
  ScratchDir dir;
  ColumnDesc tc = array("A", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{2});
  ColumnDesc direct = array("D", DataType::Int, "StandardStMan", std::vector<std::int64_t>{2}, true);
  record::TableRecord lossy;
  lossy.set("f", RecordValue(2.0));  // its JSON text "2" reads back as an Int
  // One refused call: the table, its value lists, and the start of the expected message.
  struct Case {
    TableDesc desc;
    std::vector<ColumnValues> values;
    std::string message;
  };
  // The cases go from the table as a whole, such as wrong column or value counts, to single cells
  // of wrong type, range or shape, and on to types that have no writer. Messages about a cell name
  // table, column and row.
  const std::vector<Case> cases = {
      {table_of({tc, tc}), {{}, {}}, "TiledColumnStMan with 2 columns is not supported (one array column per group)"},
      {table_of({scalar("A", DataType::Int), scalar("B", DataType::Int)}), {{1}, {}},
       "value count 0 does not match row count 1 for column B"},
      {table_of({scalar("A", DataType::Int)}), {}, "value lists do not match the columns: 1 columns, 0 value lists"},
      {table_of({scalar("B", DataType::Bool)}), {{std::string("yes")}},
       "T.B: row 0: expected a Bool value, got String(\"yes\")"},
      {table_of({scalar("I", DataType::Int)}), {{2.5}}, "T.I: row 0: expected a Int value, got Double(2.5)"},
      {table_of({scalar("I", DataType::Int)}), {{std::int64_t{1} << 40}},
       "T.I: row 0: expected a Int value, got Int64(1099511627776)"},
      {table_of({direct}), {{arr<std::int32_t>({3}, {1, 2, 3})}},
       "T.D: row 0: a cell of shape [3] does not match the fixed shape [2]"},
      {table_of({direct}), {{arr<double>({2}, {1, 2})}}, "T.D: row 0: expected Int elements, got Double elements"},
      {table_of({record_column("R")}), {{std::int32_t{3}}}, "T.R: row 0: expected a record cell, got Int(3)"},
      {table_of({record_column("R")}), {{lossy}},
       "T.R: row 0: record cells are stored as JSON text, from which {\"f\":2} would read back with other "
       "value types"},
      {table_of({scalar("S", DataType::String, "IncrementalStMan")}), {{std::string("x")}},
       "IncrementalStMan string column S is not writable yet"},
      {table_of({scalar("X", DataType::Int, "MemoryStMan")}), {{1}}, "unsupported data-manager type MemoryStMan"},
  };
  for (const auto& c : cases) {
    auto created = create_table(dir / "t", c.desc, c.values);
    ASSERT_FALSE(created) << c.message;
    // Compares only as many characters as the case lists, so a message may go on with further
    // detail.
    EXPECT_EQ(created.error().message().substr(0, c.message.size()), c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "t"));
  }
  // Lossless conversions are taken: a Short into a Double column, an Int64 that fits an Int.
  ASSERT_TRUE(create_table(dir / "t",
                           table_of({scalar("D", DataType::Double), scalar("I", DataType::Int),
                                     array("A", DataType::DComplex, "StandardStMan", std::nullopt)}),
                           {{std::int16_t{-3}}, {std::int64_t{7}}, {arr<float>({1}, {0.5f})}}));
  expect_reads_back(dir / "t", {{-3.0}, {std::int32_t{7}}, {arr<std::complex<double>>({1}, {{0.5, 0}})}});
}

// Creates a table over an older one with other files around it. Files named like data files go
// even if the old table never had them, while near misses, unrelated names and subdirectories
// stay.
TEST(Create, StaleFilesOfTheOldLayoutGoOthersStay) {
  ScratchDir dir;
  // The array column gives the old table a table.f0i, which the new table with its scalar column
  // does not write and which must therefore disappear.
  ASSERT_TRUE(create_table(dir.path(), table_of({array("A", DataType::Int, "StandardStMan", std::nullopt)}),
                           {{arr<std::int32_t>({1}, {1})}}));
  struct stat lock_before {};
  ASSERT_EQ(::stat((dir / "table.lock").c_str(), &lock_before), 0);
  // Of these only table.f5 and table.f2_TSM1 have the form of a data file name; table.f1x comes
  // close but has a letter after the number.
  for (const char* name : {"table.f5", "table.f2_TSM1", "table.info", "table.fits", "table.f1x", "notes"}) {
    std::ofstream(dir / name) << "keep?";
  }
  std::filesystem::create_directory(dir / "SUB");
  ASSERT_TRUE(create_table(dir.path(), table_of({scalar("A", DataType::Int)}), {{5}}));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"table.dat", "table.f0", "table.lock", "table.info",
                                                          "table.fits", "table.f1x", "notes", "SUB"}));
  struct stat lock_after {};
  ASSERT_EQ(::stat((dir / "table.lock").c_str(), &lock_after), 0);
  // The same inode shows that the lock file was kept and not replaced. Locks belong to the inode,
  // so a process that has the old file open would otherwise no longer exclude those opening the
  // new one.
  EXPECT_EQ(lock_before.st_ino, lock_after.st_ino);
  EXPECT_EQ(lock_after.st_size, 260);

  // A data file name needs digits after the f and may end in a tile suffix. The other two fail for
  // want of digits and for a second i.
  EXPECT_TRUE(is_data_file_name("table.f12_TSM0"));
  EXPECT_FALSE(is_data_file_name("table.f_TSM0"));
  EXPECT_FALSE(is_data_file_name("table.f0ii"));
}

// The new table must be complete under other names before the old files are touched; otherwise the
// failure would leave a mixture of both tables.
TEST(Create, WriteFailureLeavesTheOldTableReadable) {
  ScratchDir dir;
  const std::vector<ColumnValues> old_values = {{1, 2, 3}};
  ASSERT_TRUE(create_table(dir.path(), table_of({scalar("A", DataType::Int)}), old_values));
  const auto before = names_in(dir.path());

  // A bigger table whose data file cannot be written: the file-size limit stops it.
  std::vector<ColumnValues> big(1);
  // 100000 Int values of 4 bytes need 400000 bytes, far above the limit of 65536, so the write
  // fails part-way through the data file and not at its start.
  for (int r = 0; r < 100000; ++r) big[0].push_back(r);
  auto created = testing::with_file_size_limit(
      64 * 1024, [&] { return create_table(dir.path(), table_of({scalar("A", DataType::Int)}), big); });
  ASSERT_FALSE(created);
  // The system's own text for exceeding the file size limit, which shows that the creation failed
  // for the intended reason.
  EXPECT_NE(created.error().message().find("File too large"), std::string::npos) << created.error().message();
  EXPECT_EQ(names_in(dir.path()), before);  // no temporaries left behind
  expect_reads_back(dir.path(), old_values);
}

}  // namespace
}  // namespace tavorine::table

namespace tavorine::table {
namespace {

using namespace create_testing;

// Cells handed out as values, and from row `from` on also as the bytes of one block, or,
// when not `lasting`, as bytes copied into one buffer that each call overwrites.
class BytesSource final : public CellSource {
 public:
  // Encodes the rows of column 0 one after another into a single block. The cells must be Double
  // arrays of equal size, because cell_ keeps just the last size and cell_bytes multiplies row
  // numbers by it. Without rows the block stays empty and cell_ stays 0.
  BytesSource(const std::vector<ColumnValues>& values, std::uint64_t from, bool lasting = true)
      : list_(values), from_(from), lasting_(lasting) {
    for (const auto& v : values[0]) {
      const auto cell = tsm::tsm_encode_cell(false, DataType::Double, *v.get_if<ArrayValue>()).value();
      bytes_.insert(bytes_.end(), cell.begin(), cell.end());
      cell_ = cell.size();
    }
  }
  CreateResult<std::span<const RecordValue>> cells(std::size_t column, std::uint64_t start,
                                                   std::uint64_t count) override {
    return list_.cells(column, start, count);
  }
  // Returns nothing for a range that starts before from_, even if it reaches beyond it, and the
  // writer then has to use cells(). The column number is ignored, as the block holds column 0
  // alone.
  std::optional<CellBytes> cell_bytes(std::size_t, std::uint64_t start, std::uint64_t count) override {
    if (start < from_) return std::nullopt;
    // Counts only the calls answered with bytes, so a test can tell that the writer took this
    // path.
    ++asked;
    // A cell of 12 doubles has 96 bytes, so row 4096 starts at byte 393216 of the block.
    const auto block = std::span<const std::uint8_t>(bytes_).subspan(start * cell_, count * cell_);
    // The flag tells the writer whether the bytes outlast the next call. Here they point into
    // bytes_, which does not change after construction.
    if (lasting_) return CellBytes{block, true};
    scratch_.assign(block.begin(), block.end());
    // The next call overwrites scratch_, so a writer that kept this span instead of using or
    // copying it at once would write the wrong rows, and the comparison of files would show it.
    return CellBytes{scratch_, false};
  }
  int asked = 0;

 private:
  ListCellSource list_;
  std::uint64_t from_;
  bool lasting_;
  Bytes scratch_;
  Bytes bytes_;
  std::size_t cell_ = 0;
};

// Cells written from a source's bytes give the files their values give: tiles whole and
// in part (the last row of tiles), tiles that are not whole cells (never from bytes),
// array-file records over more than one window of rows and inline cells, with bytes for
// every row, for the later rows only, and for a column without rows.
TEST(Create, CellsWrittenFromBytesMatchCellsFromValues) {
  // The columns share type and cell shape, so the same values serve them all; only manager, tile
  // shape and the direct flag differ.
  auto col = [](std::string dm, std::optional<std::vector<std::int64_t>> tile, bool direct = false) {
    ColumnDesc c = array("A", DataType::Double, std::move(dm), std::vector<std::int64_t>{4, 3}, direct);
    c.tile_shape = std::move(tile);
    return c;
  };
  const std::vector<ColumnDesc> cols = {
      col("TiledColumnStMan", std::nullopt), col("TiledColumnStMan", std::vector<std::int64_t>{4, 3, 50}),
      col("TiledShapeStMan", std::vector<std::int64_t>{4, 3, 50}),
      col("TiledColumnStMan", std::vector<std::int64_t>{2, 3, 50}),
      col("StandardStMan", std::nullopt), col("StandardStMan", std::nullopt, true)};
  for (const ColumnDesc& c : cols) {
    for (const std::uint64_t nrow : {0u, 5000u}) {
      // The three sources are: bytes for all rows, bytes from row 4096 on, and bytes for all rows
      // in a buffer that is reused. The second makes a writer change from values to bytes within
      // one file.
      for (const auto& [from, lasting] : {std::pair{0u, true}, {4096u, true}, {0u, false}}) {
        SCOPED_TRACE(fmt::format("{} tile {} direct {} rows {} bytes from {} lasting {}", c.data_manager_type,
                                 c.tile_shape ? c.tile_shape->size() : 0, c.option, nrow, from, lasting));
        std::vector<ColumnValues> values(1);
        for (std::uint32_t r = 0; r < nrow; ++r) {
          std::vector<double> d(12);
          for (std::size_t k = 0; k < d.size(); ++k) d[k] = r + 0.01 * static_cast<double>(k);
          values[0].push_back(arr<double>({3, 4}, d));
        }
        const TableDesc desc = table_of({c});
        const std::vector<std::size_t> columns = {0};
        ListCellSource plain(values);
        BytesSource bytes(values, from, lasting);
        // One set of files from values and one from bytes, written under the same names so that
        // they can be compared directly.
        MemoryFiles a, b;
        if (c.data_manager_type == "StandardStMan") {
          ASSERT_TRUE(write_ssm_files(nrow, "S", desc, plain, columns, a, "f"));
          ASSERT_TRUE(write_ssm_files(nrow, "S", desc, bytes, columns, b, "f"));
          // The array file belonging to "f", compared in addition to the main file below.
          EXPECT_EQ(a.take("fi"), b.take("fi"));
        } else {
          auto na = write_tsm_files(c.data_manager_type, 0, "T", desc, nrow, plain, columns, a, "f");
          auto nb = write_tsm_files(c.data_manager_type, 0, "T", desc, nrow, bytes, columns, b, "f");
          ASSERT_TRUE(na && nb);
          EXPECT_EQ(a.take(fmt::format("f_TSM{}", *na)), b.take(fmt::format("f_TSM{}", *nb)));
        }
        EXPECT_EQ(a.take("f"), b.take("f"));
        // Bytes for the later rows only reach the writers that start a piece there: not
        // the default tiles, which hold every row in one row of tiles, nor the windows of
        // a StandardStMan of fixed-width cells, one of which holds these rows.
        const bool whole_cells = !c.tile_shape || c.tile_shape->front() == 4;
        // With tiles of 50 rows a piece starts at row 4100, the first multiple of 50 past 4096,
        // and can use bytes. The low bit of option marks the direct column, whose cells lie inline
        // in the buckets.
        const bool piece_at_from = c.tile_shape || (c.data_manager_type == "StandardStMan" && (c.option & 1) == 0);
        // Without this check the test would also pass if the writers ignored the bytes and always
        // used the values. With no rows there is nothing to ask for.
        if (nrow > 0 && whole_cells && (from == 0 || piece_at_from)) {
          EXPECT_GT(bytes.asked, 0) << "the bytes were used";
        }
      }
    }
  }
}

// The window writer lands every piece where a plain copy in order would, whatever the
// window: pieces split over windows, runs of adjacent memory written at once, later
// pieces over earlier ones.
TEST(Create, WindowWriterLandsPiecesInOrder) {
  Bytes memory(300000);
  // Neighbouring bytes differ, so a piece that lands one byte off is noticed. The pattern repeats
  // every 256 bytes.
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::span<const std::uint8_t> m(memory);
  // (file offset, memory offset, length)
  const std::vector<std::array<std::uint64_t, 3>> pieces = {
      {0, 0, 10},       {10, 10, 5000},      {5010, 5010, 100000}, {200000, 3, 70000},
      {105010, 9, 17},  {105020, 500, 9},    {50, 1000, 20},       {270000, 200000, 99999}};
  Bytes expected;
  for (const auto& [at, from, n] : pieces) {
    // Only grows, since later pieces may lie further forward in the file. Gaps are filled with
    // zeros, and a later piece overwrites an earlier one.
    if (expected.size() < at + n) expected.resize(at + n, 0);
    std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(from), n, expected.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Windows of 1 and 7 bytes split nearly every piece, 4096 splits the long ones, and 8 MiB is
  // larger than the whole file of 369999 bytes.
  for (const std::uint64_t window : {1u, 7u, 4096u, 1u << 23}) {
    SCOPED_TRACE(window);
    Bytes file;
    int writes = 0;
    inplace::WindowWriter out(
        [&](std::uint64_t at, std::span<const std::uint8_t> bytes) -> Status<inplace::InplaceError> {
          // Grows and fills with zeros just as the reference copy does, so that the gap compares
          // equal.
          if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), 0);
          std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
          ++writes;
          return {};
        },
        window);
    for (const auto& [at, from, n] : pieces) ASSERT_TRUE(out.add(at, m.subspan(from, n)));
    // Needed before the comparison, because the writer may still hold bytes that have not been
    // handed to the callback.
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(file, expected);
    if (window > 4096) {
      // Eight pieces make six writes at most, because the first three are one run of adjacent
      // memory. A writer that passed on each piece by itself would need eight.
      EXPECT_LE(writes, 6);
    }
  }
}

}  // namespace
}  // namespace tavorine::table
