// Growth in place and in-place patches of the storage-manager files: through the flush of
// a writable table (the strategy and the values read back), and byte checks of the files
// where the layout is the point.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "create_helpers.hpp"
#include "scratch_dir.hpp"
#include "storage/inplace.hpp"
#include "storage/ism.hpp"
#include "storage/stman_bytes.hpp"
#include "table/writable.hpp"
#include "values/byte_order.hpp"

namespace tavorine::table {
namespace {

using namespace create_testing;
using testing::ScratchDir;

std::uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

ColumnDesc with_default(ColumnDesc c, RecordValue v) {
  c.kind = tabledesc::ScalarColumn{std::move(v)};
  return c;
}

RecordValue i32(std::int64_t v) { return RecordValue(static_cast<std::int32_t>(v)); }

// ---------------------------------------------------------------------------------------
// Growth through the flush

// Every family of data manager that grows: appended rows get defaults, the buffered cells
// of old and new rows land, and nothing is rewritten.
TEST(GrowFlush, AppendedRowsGrowEveryManagerInPlace) {
  ScratchDir dir;
  constexpr std::int32_t kOld = 40;
  ColumnValues a, f, w, v, d, b, t;
  for (std::int32_t r = 0; r < kOld; ++r) {
    a.push_back(r);
    f.push_back(RecordValue(r % 3 == 0));
    w.push_back(arr<float>({2}, {float(r), -float(r)}));
    v.push_back(arr<std::int32_t>({static_cast<std::uint32_t>(r % 3 + 1)}, std::vector<std::int32_t>(r % 3 + 1, r)));
    d.push_back(arr<std::int32_t>({3}, {r, r, r}));
    b.push_back(r / 10);
    t.push_back(arr<float>({4}, {float(r), 1, 2, 3}));
  }
  auto desc = table_of({with_default(scalar("A", DataType::Int), i32(-5)), scalar("F", DataType::Bool),
                        array("W", DataType::Float, "StandardStMan", std::vector<std::int64_t>{2}),
                        array("V", DataType::Int, "StandardStMan", std::nullopt),
                        array("D", DataType::Int, "StandardStMan", std::vector<std::int64_t>{3}, true),
                        with_default(scalar("B", DataType::Int, "IncrementalStMan"), i32(7)),
                        array("T", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{4})});
  ASSERT_TRUE(create_table(dir.path(), desc, {a, f, w, v, d, b, t}));

  for (const std::uint64_t grown : {45u, 300u}) {
    SCOPED_TRACE(grown);
    auto wt = writer_over(dir.path());
    const std::uint64_t before = wt.nrow;
    wt.nrow = grown;
    ASSERT_TRUE(wt.putcell(0, 1, i32(1000)));           // an old row
    ASSERT_TRUE(wt.putcell(0, grown - 1, i32(2000)));   // a new row
    ASSERT_TRUE(wt.putcell(6, grown - 1, arr<float>({4}, {9, 9, 9, 9})));
    ASSERT_TRUE(wt.putcell(5, grown - 2, i32(3)));
    ASSERT_EQ(message_of(wt.flush()), "ok");
    EXPECT_EQ(wt.rewrite_count, 0u);
    a[1] = i32(1000);
    for (std::uint64_t r = before; r < grown; ++r) {
      a.push_back(i32(-5));
      f.push_back(RecordValue(false));
      w.push_back(arr<float>({2}, {0, 0}));
      v.push_back(arr<std::int32_t>({0}, {}));
      d.push_back(arr<std::int32_t>({3}, {0, 0, 0}));
      b.push_back(i32(7));
      t.push_back(arr<float>({4}, {0, 0, 0, 0}));
    }
    a[grown - 1] = i32(2000);
    t[grown - 1] = arr<float>({4}, {9, 9, 9, 9});
    b[grown - 2] = i32(3);
    expect_reads_back(dir.path(), {a, f, w, v, d, b, t});
    auto rec = lockfile::read_sync_data(dir.path());
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->nrrow, grown);
  }
}

tabledat::StandardStMan ssm_blob(const std::string& dir) {
  return std::get<tabledat::StandardStMan>(open_table(dir).dat().columnset.dms.at(0).blob);
}

// The index of a table's little-endian IncrementalStMan file "table.f0", read from the file.
ism::IsmIndex ism_index(const std::string& dir) { return ism::IsmFile::open(dir, 0, false).value().index(); }

// Files that do not match the table, and check-only calls, leave every byte as it was.
TEST(GrowFiles, SsmGrowRefusalsAndChecksWriteNothing) {
  ScratchDir dir;
  testing::TableFixture fx(false, 40);
  fx.ssm({{scalar("A", DataType::Int), std::vector<std::optional<RecordValue>>(40, i32(1))}});
  fx.write(dir.path());
  const Bytes before = read_file(dir / "table.f0");
  const auto blob = ssm_blob(dir.path());
  auto other_index = blob;
  other_index.column_index_map = {1};
  const ColumnDesc a = scalar("A", DataType::Int);
  struct Case {
    const char* name;
    tabledat::StandardStMan blob;
    std::uint64_t old_nrow;
    bool check_only, expect;
  };
  for (const auto& c : std::vector<Case>{{"row count differs", blob, 39, false, false},
                                         {"column on another index", other_index, 40, false, false},
                                         {"check only", blob, 40, true, true}}) {
    SCOPED_TRACE(c.name);
    auto grown = inplace::ssm_grow(dir.path(), 0, false, c.blob, {&a}, c.old_nrow, 100, c.check_only);
    ASSERT_TRUE(grown) << grown.error().message();
    EXPECT_EQ(*grown, c.expect);
    EXPECT_EQ(read_file(dir / "table.f0"), before);
  }
}

// An index that outgrows its bucket gets a new one after the new data buckets, linked
// from the old one; rows that fit the last bucket add no bucket.
TEST(GrowFiles, SsmGrowFillsTheLastBucketThenChainsTheIndex) {
  ScratchDir dir;
  testing::TableFixture fx(false, 20);
  fx.ssm({{scalar("F", DataType::Bool), std::vector<std::optional<RecordValue>>(20, RecordValue(true))}});
  fx.write(dir.path());
  const ColumnDesc f = scalar("F", DataType::Bool);
  auto header = [&] { return ssm::read_header(read_file(dir / "table.f0"), false).value(); };
  const auto h0 = header();
  ASSERT_TRUE(inplace::ssm_grow(dir.path(), 0, false, ssm_blob(dir.path()), {&f}, 20, 32, false).value());
  EXPECT_EQ(header().nr_buckets, h0.nr_buckets);
  ASSERT_TRUE(inplace::patch_table_dat_nrow(dir.path(), 32));

  constexpr std::uint64_t kRows = 32 * 12;  // eleven new data buckets
  ASSERT_TRUE(inplace::ssm_grow(dir.path(), 0, false, ssm_blob(dir.path()), {&f}, 32, kRows, false).value());
  ASSERT_TRUE(inplace::patch_table_dat_nrow(dir.path(), kRows));
  const auto h = header();
  const std::uint64_t k = ssm::index_bucket_count(h.index_length, h.bucket_size);
  ASSERT_GT(k, h0.nr_idx_buckets);
  EXPECT_EQ(h.nr_idx_buckets, k);
  EXPECT_EQ(h.idx_bucket_offset, 0);
  EXPECT_EQ(h.first_idx_bucket, h0.first_idx_bucket);
  EXPECT_EQ(h.nr_buckets, h0.nr_buckets + 11 + (k - h0.nr_idx_buckets));
  auto opened = ssm::StandardStManFile::open(dir.path(), 0, false);
  ASSERT_TRUE(opened);
  const auto chain = inplace::ssm_index_chain(*opened);
  ASSERT_EQ(chain.size(), k);
  EXPECT_EQ(chain[h0.nr_idx_buckets], h0.nr_buckets + 11) << "first new index bucket follows the new data";
  ColumnValues expected(20, RecordValue(true));
  expected.resize(kRows, RecordValue(false));
  expect_reads_back(dir.path(), {expected});
}

// Tiled growth keeps the tiles and lengthens the data file to what the rows need.
TEST(GrowFiles, TiledGrowthByteCounts) {
  ScratchDir dir;
  const ColumnDesc t = array("T", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{4});
  testing::TableFixture fx(false, 10);
  fx.tiled(tsm::kTiledColumnStMan, {t, std::vector<std::optional<RecordValue>>(10, arr<float>({4}, {1, 2, 3, 4}))});
  fx.write(dir.path());
  const Bytes before = read_file(dir / "table.f0");
  ASSERT_TRUE(inplace::tsm_grow(dir.path(), 0, false, tsm::kTiledColumnStMan, t, 10, 20, std::nullopt, true).value());
  EXPECT_EQ(read_file(dir / "table.f0"), before) << "check only";
  struct Step {
    std::uint64_t from, to, file_length;
  };
  for (const auto& s : {Step{10, 20, 524288}, Step{20, 40000, 1048576}}) {
    ASSERT_TRUE(inplace::tsm_grow(dir.path(), 0, false, tsm::kTiledColumnStMan, t, s.from, s.to, std::nullopt, false).value());
    EXPECT_EQ(size_of(dir / "table.f0_TSM0"), s.file_length);
    auto parsed = tsm::parse_header(read_file(dir / "table.f0")).value();
    EXPECT_EQ(parsed.row_count, s.to);
    EXPECT_EQ(parsed.cubes.at(0).cube_shape.back(), std::int64_t(s.to));
  }
  ASSERT_TRUE(inplace::patch_table_dat_nrow(dir.path(), 40000));
  auto cell = open_table(dir.path()).getcell(0, 9);
  ASSERT_TRUE(cell);
  EXPECT_EQ(*cell, arr<float>({4}, {1, 2, 3, 4}));
  // A header that no longer matches the table's row count is not growable.
  EXPECT_FALSE(inplace::tsm_grow(dir.path(), 0, false, tsm::kTiledColumnStMan, t, 10, 50000, std::nullopt, false).value());
}

// ---------------------------------------------------------------------------------------
// In-place rewrite through the flush

TEST(PatchFlush, BoolBitsSharingAByteKeepTheirNeighbours) {
  ScratchDir dir;
  ColumnValues f;
  for (int r = 0; r < 16; ++r) f.push_back(RecordValue(r % 2 == 0));
  ASSERT_TRUE(create_table(dir.path(), table_of({scalar("F", DataType::Bool)}), {f}));
  auto wt = writer_over(dir.path());
  ASSERT_TRUE(wt.putcell(0, 2, RecordValue(false)));
  ASSERT_TRUE(wt.putcell(0, 3, RecordValue(true)));
  ASSERT_TRUE(wt.putcell(0, 2, RecordValue(true)));  // the last update of a bit wins
  ASSERT_TRUE(wt.putcell(0, 5, RecordValue(true)));
  ASSERT_EQ(message_of(wt.flush()), "ok");
  EXPECT_EQ(wt.rewrite_count, 0u);
  f[3] = RecordValue(true);
  f[5] = RecordValue(true);
  expect_reads_back(dir.path(), {f});
  EXPECT_TRUE(wt.pending_cells(0).empty());
}

// A write over whole consecutive buckets that crosses a bucket with bit patches: that
// bucket takes its piece of the write through the read-patch-write path, the others
// straight, and the write's bytes win over the bits where both touch a byte.
TEST(PatchFlush, WriteOverSeveralBucketsCrossingBitPatches) {
  ScratchDir dir;
  ColumnValues x;
  std::vector<std::optional<RecordValue>> cells;
  for (int r = 0; r < 96; ++r) {
    x.push_back(RecordValue(double(r)));
    cells.emplace_back(x.back());
  }
  // Three buckets of 32 Doubles that fill them: the cells of all 96 rows lie back to back.
  testing::TableFixture fx(false, 96);
  fx.ssm({{scalar("X", DataType::Double), cells}});
  fx.write(dir.path());
  std::vector<double> values(96);
  for (int r = 0; r < 96; ++r) values[r] = -0.5 * r;
  inplace::SsmPatchPlan plan;
  plan.bucket_size = 256;
  plan.queue_elements(0, 0, {reinterpret_cast<const std::uint8_t*>(values.data()), 96 * 8}, 8);
  ASSERT_EQ(plan.writes.size(), 1u);
  plan.bits[0].set_bit(5, 0, true);
  plan.bits[1].set_bit(5, 0, true);
  plan.bits[1].set_bit(7, 7, true);
  const auto applied = inplace::apply_ssm_patch(dir.path(), std::move(plan));
  ASSERT_TRUE(applied) << applied.error().message();
  for (int r = 0; r < 96; ++r) x[r] = RecordValue(values[r]);
  expect_reads_back(dir.path(), {x});
}

TEST(PatchFlush, IndirectArraysOverwriteSameShapeAndAppendOtherShapes) {
  ScratchDir dir;
  const std::string array_file = dir / "table.f0i";
  ColumnValues v = {arr<std::int32_t>({2}, {1, 2}), arr<std::int32_t>({2}, {3, 4}), arr<std::int32_t>({0}, {})};
  ASSERT_TRUE(create_table(dir.path(), table_of({array("V", DataType::Int, "StandardStMan", std::nullopt)}), {v}));
  const std::uint64_t length = size_of(array_file);

  auto wt = writer_over(dir.path());
  ASSERT_TRUE(wt.putcell(0, 0, arr<std::int32_t>({2}, {5, 6})));
  ASSERT_EQ(message_of(wt.flush()), "ok");
  EXPECT_EQ(size_of(array_file), length) << "same shape: overwritten where it was";

  ASSERT_TRUE(wt.putcell(0, 1, arr<std::int32_t>({3}, {7, 8, 9})));   // another shape
  ASSERT_TRUE(wt.putcell(0, 2, arr<std::int32_t>({1}, {10})));        // never written before
  ASSERT_EQ(message_of(wt.flush()), "ok");
  EXPECT_EQ(size_of(array_file), length + 2 * 4 + 3 * 4 + 2 * 4 + 1 * 4);
  EXPECT_EQ(wt.rewrite_count, 0u);
  expect_reads_back(dir.path(), {{arr<std::int32_t>({2}, {5, 6}), arr<std::int32_t>({3}, {7, 8, 9}),
                                  arr<std::int32_t>({1}, {10})}});
}

// Cells the buckets cannot take in place are never dropped: the table is rewritten with
// them (and only after every check, so nothing was half patched).
TEST(PatchFlush, CellsThatDoNotFitGoToTheRewrite) {
  struct Case {
    const char* name;
    ColumnDesc column;
    RecordValue stored, pending;
  };
  const std::vector<Case> cases = {
      {"String", scalar("S", DataType::String), RecordValue(std::string("a")), RecordValue(std::string("longer text"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    constexpr std::uint64_t n = 5000;
    ASSERT_TRUE(create_table(dir.path(), table_of({c.column}), {ColumnValues(n, c.stored)}));
    auto wt = writer_over(dir.path());
    ColumnValues expected(n, c.stored);
    for (std::uint64_t r = 0; r < n; r += 2) {
      ASSERT_TRUE(wt.putcell(0, r, c.pending));
      expected[r] = c.pending;
    }
    ASSERT_EQ(message_of(wt.flush()), "ok");
    EXPECT_EQ(wt.rewrite_count, 1u);
    expect_reads_back(dir.path(), {expected});
  }
}

// Rows that no longer fit their bucket once changed go to new buckets; the table is not
// rewritten.
TEST(PatchFlush, IncrementalStManBucketOverflowSplitsInPlace) {
  ScratchDir dir;
  constexpr std::uint64_t n = 100;
  testing::TableFixture fx(false, n);
  // One 256-byte bucket holds the 100 equal values; 50 distinct ones do not fit.
  fx.ism({{with_default(scalar("B", DataType::Double, "IncrementalStMan"), RecordValue(0.0)),
           std::vector<std::optional<RecordValue>>(n, RecordValue(0.0))}},
         256);
  fx.write(dir.path());
  auto wt = writer_over(dir.path());
  ColumnValues expected(n, RecordValue(0.0));
  for (std::uint64_t r = 0; r < n; r += 2) {
    expected[r] = RecordValue(double(r));
    ASSERT_TRUE(wt.putcell(0, r, expected[r]));
  }
  ASSERT_EQ(message_of(wt.flush()), "ok");
  EXPECT_EQ(wt.rewrite_count, 0u);
  expect_reads_back(dir.path(), {expected});
  EXPECT_GT(ism_index(dir.path()).bucket_nrs.size(), 1u);
}

// A change in the middle of one bucket rewrites only that bucket.
TEST(PatchFlush, IncrementalStManChangeRewritesOnlyItsBucket) {
  ScratchDir dir;
  constexpr std::uint64_t n = 200;
  testing::TableFixture fx(false, n);
  std::vector<std::optional<RecordValue>> cells;
  ColumnValues expected;
  for (std::uint64_t r = 0; r < n; ++r) {
    cells.push_back(RecordValue(std::int32_t(r)));
    expected.push_back(RecordValue(std::int32_t(r)));
  }
  fx.ism({{scalar("B", DataType::Int, "IncrementalStMan"), cells}}, 256);
  fx.write(dir.path());
  const Bytes before = read_file(dir / "table.f0");
  const ism::IsmIndex index = ism_index(dir.path());
  ASSERT_GT(index.bucket_nrs.size(), 3u);
  const std::uint64_t row = (index.start_rows[1] + index.start_rows[2]) / 2;
  auto wt = writer_over(dir.path());
  ASSERT_TRUE(wt.putcell(0, row, RecordValue(std::int32_t(-1))));
  expected[row] = RecordValue(std::int32_t(-1));
  ASSERT_EQ(message_of(wt.flush()), "ok");
  EXPECT_EQ(wt.rewrite_count, 0u);
  const Bytes after = read_file(dir / "table.f0");
  for (std::size_t i = 0; i < index.bucket_nrs.size(); ++i) {
    const std::size_t at = 512 + index.bucket_nrs[i] * 256;
    const bool same = std::equal(before.begin() + at, before.begin() + at + 256, after.begin() + at);
    EXPECT_EQ(same, i != 1) << "bucket " << i;
  }
  expect_reads_back(dir.path(), {expected});
}

TEST(PatchFlush, TiledCellsOfAdjacentRowsAreOneSpan) {
  ScratchDir dir;
  for (const auto type : {DataType::Float, DataType::Bool}) {
    SCOPED_TRACE(types::data_type_name(type));
    const std::string path = dir / types::data_type_name(type).data();
    const auto column = array("T", type, "TiledShapeStMan", std::vector<std::int64_t>{3});
    const auto cell = [&](int r) {
      return type == DataType::Bool ? arr<BoolElem>({3}, {r % 2 == 0, true, r % 3 == 0})
                                    : arr<float>({3}, {float(r), 0.5, -1});
    };
    ColumnValues values;
    for (int r = 0; r < 10; ++r) values.push_back(cell(r));
    ASSERT_TRUE(create_table(path, table_of({column}), {values}));
    auto wt = writer_over(path);
    const ColumnDesc stored = wt.desc.columns[0];
    for (int r : {4, 5, 6}) {
      values[r] = type == DataType::Bool ? arr<BoolElem>({3}, {true, false, true}) : arr<float>({3}, {7, 7, 7});
      ASSERT_TRUE(wt.putcell(0, r, values[r]));
    }
    auto plan = inplace::plan_tsm_patch(path, 0, false, stored, 10, wt.pending_cells(0));
    ASSERT_TRUE(plan && *plan);
    ASSERT_EQ((*plan)->pieces.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
      const auto& p = (*plan)->pieces[i - 1];
      // Each piece starts where (or inside the byte where) the one before ends.
      EXPECT_LE((*plan)->pieces[i].offset, p.offset + p.length);
    }
    ASSERT_EQ(message_of(wt.flush()), "ok");
    EXPECT_EQ(wt.rewrite_count, 0u);
    expect_reads_back(path, {values});
  }
}

constexpr std::uint64_t kShapeRows = 10;
// Where each row lies in the cube whose rows 1-4 and 5-8 swapped places.
constexpr std::array<std::uint32_t, kShapeRows> kSwappedPositions = {0, 5, 6, 7, 8, 1, 2, 3, 4, 9};

// Cell r of the test's column from a base value: two floats, or two flags.
std::vector<float> block_floats(std::uint64_t r, int base) { return {float(base + r), float(base) - float(r)}; }
std::vector<BoolElem> block_flags(std::uint64_t r, int base) {
  return {(r + base) % 2 == 0, (r % 3 == 0) != (base > 50)};
}
std::uint64_t shape_tile_bytes(bool bits) { return bits ? (2 * kShapeRows + 7) / 8 : 8 * kShapeRows; }

// The stored layout: cube 1 of ten rows in one tile, each row at its position.
Bytes laid_out_tile(bool bits, bool permuted, int base) {
  Bytes tile(shape_tile_bytes(bits), 0);
  for (std::uint64_t r = 0; r < kShapeRows; ++r) {
    const std::uint64_t at = permuted ? kSwappedPositions[r] : r;
    for (std::uint64_t k = 0; k < 2; ++k) {
      if (bits) {
        tile[(2 * at + k) / 8] |= static_cast<std::uint8_t>(bool(block_flags(r, base)[k]) << ((2 * at + k) % 8));
      } else {
        byte_order::store<std::uint32_t>(tile.data() + at * 8 + k * 4,
                                         std::bit_cast<std::uint32_t>(block_floats(r, base)[k]), false);
      }
    }
  }
  return tile;
}

// The header of a TiledShapeStMan of one cube whose rows 1-4 and 5-8 swapped places,
// written over the table's own.
void write_swapped_shape_header(const std::string& path, DataType type) {
  tsm::TsmShapeHeaderParams p;
  p.hypercolumn = "T";
  p.row_count = kShapeRows;
  p.element_type = type;
  p.cubes = {tsm::TsmDataCube{{2}, {2}, kShapeRows, kShapeRows, shape_tile_bytes(type == DataType::Bool)}};
  p.row_map = {0, 4, 8, 9};  // the last row of each stretch
  p.cube_map = {1, 1, 1, 1};
  p.position_map = {0, 8, 4, 9};  // that row's position
  auto header = tsm::tsm_shape_header(p);
  ASSERT_TRUE(header);
  testing::TableFixture::write_file(path + "/table.f0", *header);
}

// A block's cells go out as one piece only where its rows lie at consecutive positions of
// one cube. A TiledShapeStMan written by another program may hold rows at positions in
// the order their cells were first written: here rows 1-4 and 5-8 of ten swapped places,
// while rows 0 and 9 sit where a run from row 0 would put them. Float cells are 8 bytes
// at 8 * position, Bool cells 2 bits at bit 2 * position.
TEST(PatchFlush, TiledBlockGoesOutAsOneRunOnlyWhereItsRowsAreOne) {
  ScratchDir dir;
  constexpr std::uint64_t n = kShapeRows;
  for (const auto type : {DataType::Float, DataType::Bool}) {
    const bool bits = type == DataType::Bool;
    const std::uint64_t tile_bytes = shape_tile_bytes(bits);
    auto cell = [&](std::uint64_t r, int base) {
      return bits ? arr<BoolElem>({2}, block_flags(r, base)) : arr<float>({2}, block_floats(r, base));
    };
    for (const bool permuted : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", types::data_type_name(type), permuted ? "permuted" : "in order"));
      const std::string path = dir / fmt::format("{}_{}", types::data_type_name(type), permuted);
      ColumnValues values;
      for (std::uint64_t r = 0; r < n; ++r) values.push_back(cell(r, 1));
      ASSERT_TRUE(create_table(path, table_of({array("T", type, "TiledShapeStMan", std::vector<std::int64_t>{2})}),
                               {values}));
      if (permuted) {
        write_swapped_shape_header(path, type);
        testing::TableFixture::write_file(path + "/table.f0_TSM1", laid_out_tile(bits, permuted, 1));
        expect_reads_back(path, {values});
      }
      // The bytes of the ten cells (the tile this system writes is longer).
      auto stored_cells = [&] {
        Bytes file = read_file(path + "/table.f0_TSM1");
        file.resize(std::min<std::size_t>(file.size(), tile_bytes));
        return file;
      };
      ASSERT_EQ(stored_cells(), laid_out_tile(bits, permuted, 1));

      auto wt = writer_over(path);
      const ColumnDesc stored = wt.desc.columns[0];
      pending::CellBlock block;
      block.rows = n;
      block.scalar = false;
      block.cell_shape = {2};
      std::vector<float> f;
      std::vector<BoolElem> b;
      for (std::uint64_t r = 0; r < n; ++r) {
        const auto fr = block_floats(r, 100);
        const auto br = block_flags(r, 100);
        f.insert(f.end(), fr.begin(), fr.end());
        b.insert(b.end(), br.begin(), br.end());
        values[r] = cell(r, 100);
      }
      block.data = bits ? types::ArrayData(std::move(b)) : types::ArrayData(std::move(f));
      ASSERT_EQ(message_of(wt.putblock(0, 0, std::move(block))), "ok");
      auto plan = inplace::plan_tsm_patch(path, 0, false, stored, n, wt.pending_cells(0));
      ASSERT_TRUE(plan && *plan);
      EXPECT_EQ((*plan)->pieces.size(), permuted ? n : 1u);
      ASSERT_EQ(message_of(wt.flush()), "ok");
      EXPECT_EQ(wt.rewrite_count, 0u);
      EXPECT_EQ(stored_cells(), laid_out_tile(bits, permuted, 100));
      expect_reads_back(path, {values});
    }
  }
}

// A reader of this process never sees a cell half written by an in-place flush.
TEST(PatchFlush, ConcurrentReaderSeesWholeCells) {
  ScratchDir dir;
  constexpr std::uint32_t kElems = 4096;
  ColumnValues d(4, arr<std::int32_t>({kElems}, std::vector<std::int32_t>(kElems, 0)));
  ASSERT_TRUE(create_table(dir.path(), table_of({array("D", DataType::Int, "StandardStMan",
                                                       std::vector<std::int64_t>{kElems}, true)}),
                           {d}));
  Table reader = open_table(dir.path());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread check([&] {
    while (!done) {
      auto cell = reader.getcell(0, 1);
      if (!cell) continue;
      const auto& data = std::get<std::vector<std::int32_t>>(cell->get_if<ArrayValue>()->data.storage());
      if (std::any_of(data.begin(), data.end(), [&](auto x) { return x != data[0]; })) ++torn;
    }
  });
  auto wt = writer_over(dir.path());
  for (std::int32_t i = 1; i <= 200; ++i) {
    ASSERT_TRUE(wt.putcell(0, 1, arr<std::int32_t>({kElems}, std::vector<std::int32_t>(kElems, i))));
    ASSERT_EQ(message_of(wt.flush()), "ok");
  }
  done = true;
  check.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(wt.rewrite_count, 0u);
}

// ---------------------------------------------------------------------------------------
// Files one at a time

void write_bytes(const std::string& path, const Bytes& bytes) { testing::TableFixture::write_file(path, bytes); }

Bytes array_header(std::uint32_t version, std::uint64_t end) {
  Bytes h(16, 0);
  byte_order::store<std::uint32_t>(h.data(), version, false);
  byte_order::store<std::uint64_t>(h.data() + 4, end, false);
  return h;
}

TEST(ArrayFile, CreatedWhenMissingCountedWhenVersioned) {
  ScratchDir dir;
  const Bytes record = {1, 0, 0, 0, 2, 0, 0, 0, 9, 9};
  {
    auto file = inplace::ArrayFile::open(dir.path(), 0, false);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->exists());
    EXPECT_EQ(file->push(record).value(), 16u);
    ASSERT_TRUE(std::move(*file).finish());
    Bytes expected = array_header(0, 26);
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(read_file(dir / "table.f0i"), expected);
  }
  {
    // A counted file: a new record gets the count 1 in front; an overwrite keeps the count.
    Bytes counted = array_header(1, 30);
    const Bytes old = {7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5, 5};
    counted.insert(counted.end(), old.begin(), old.end());
    write_bytes(dir / "table.f1i", counted);
    auto file = inplace::ArrayFile::open(dir.path(), 1, false);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->counted());
    EXPECT_EQ(file->push(record).value(), 30u);
    file->rewrite(16, {1, 0, 0, 0, 2, 0, 0, 0, 6, 6});
    ASSERT_TRUE(std::move(*file).finish());
    Bytes expected = array_header(1, 44);
    expected.insert(expected.end(), {7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 6, 6, 1, 0, 0, 0});
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(read_file(dir / "table.f1i"), expected);
  }
}

// An array file that exists but cannot be read, or that is a symbolic link, is an error:
// never taken as absent and replaced, never written through.
TEST(ArrayFile, UnreadableOrLinkedFilesAreErrors) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "table.f0i");
  EXPECT_FALSE(inplace::ArrayFile::open(dir.path(), 0, false));
  const Bytes outside = array_header(0, 16);
  write_bytes(dir / "outside", outside);
  std::filesystem::create_symlink(dir / "outside", dir / "table.f1i");
  auto linked = inplace::ArrayFile::open(dir.path(), 1, false);
  EXPECT_FALSE(linked);
  EXPECT_EQ(read_file(dir / "outside"), outside);
}

// A data file replaced by a symbolic link is read (opening follows it) but never patched.
TEST(GrowFiles, PatchedFilesAreNeverLinks) {
  ScratchDir dir;
  testing::TableFixture fx(false, 10);
  fx.ssm({{scalar("A", DataType::Int), std::vector<std::optional<RecordValue>>(10, i32(1))}}, "", 640);
  fx.write(dir.path());
  std::filesystem::rename(dir / "table.f0", dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "table.f0");
  const Bytes before = read_file(dir / "elsewhere");
  const ColumnDesc a = scalar("A", DataType::Int);
  auto grown = inplace::ssm_grow(dir.path(), 0, false, ssm_blob(dir.path()), {&a}, 10, 20, false);
  ASSERT_FALSE(grown);
  EXPECT_NE(grown.error().message().find("table.f0"), std::string::npos) << grown.error().message();
  EXPECT_EQ(read_file(dir / "elsewhere"), before);
}

// Every column kind grows, in both byte orders; fixed-shape indirect arrays get one
// zeroed record per new row, other indirect arrays an empty slot.
TEST(GrowFiles, SsmGrowthOfEveryColumnKindBothByteOrders) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    ScratchDir dir;
    constexpr std::uint64_t kOld = 40, kNew = 100;
    std::vector<std::optional<RecordValue>> a, s, w, v, d;
    ColumnValues ea, es, ew, ev, ed;
    for (std::uint64_t r = 0; r < kOld; ++r) {
      a.push_back(i32(r));
      s.push_back(RecordValue(std::string("r") + std::to_string(r)));
      w.push_back(arr<double>({2}, {double(r), 1}));
      v.push_back(arr<std::int16_t>({1}, {std::int16_t(r)}));
      d.push_back(arr<BoolElem>({3}, {true, r % 2 == 0, false}));
      ea.push_back(*a.back());
      es.push_back(*s.back());
      ew.push_back(*w.back());
      ev.push_back(*v.back());
      ed.push_back(*d.back());
    }
    const std::vector<ColumnDesc> cols = {
        with_default(scalar("A", DataType::Int), i32(3)), scalar("S", DataType::String, "StandardStMan", 4),
        array("W", DataType::Double, "StandardStMan", std::vector<std::int64_t>{2}),
        array("V", DataType::Short, "StandardStMan", std::nullopt),
        array("D", DataType::Bool, "StandardStMan", std::vector<std::int64_t>{3}, true)};
    testing::TableFixture fx(big, kOld);
    fx.ssm({{cols[0], a}, {cols[1], s}, {cols[2], w}, {cols[3], v}, {cols[4], d}});
    fx.write(dir.path());
    const std::uint64_t array_length = size_of(dir / "table.f0i");
    std::vector<const ColumnDesc*> ptrs;
    for (const auto& c : cols) ptrs.push_back(&c);
    ASSERT_TRUE(inplace::ssm_grow(dir.path(), 0, big, ssm_blob(dir.path()), ptrs, kOld, kNew, false).value());
    ASSERT_TRUE(inplace::patch_table_dat_nrow(dir.path(), kNew));
    EXPECT_EQ(size_of(dir / "table.f0i"), array_length + (kNew - kOld) * (4 + 4 + 2 * 8));
    for (std::uint64_t r = kOld; r < kNew; ++r) {
      ea.push_back(i32(3));
      es.push_back(RecordValue(std::string()));
      ew.push_back(arr<double>({2}, {0, 0}));
      ev.push_back(arr<std::int16_t>({0}, {}));
      ed.push_back(arr<BoolElem>({3}, {false, false, false}));
    }
    expect_reads_back(dir.path(), {ea, es, ew, ev, ed});
  }
}

// The index is rewritten from byte 8 of its bucket: an index stored at another offset
// would have the bytes before it overwritten, so such a file is not grown.
TEST(GrowFiles, SsmIndexAtAnotherOffsetIsNotGrowable) {
  for (const std::int32_t index_offset : {8, 16}) {
    SCOPED_TRACE(index_offset);
    ScratchDir dir;
    testing::TableFixture fx(false, 40);
    fx.ssm({{scalar("X", DataType::Double), std::vector<std::optional<RecordValue>>(40, RecordValue(1.0))}});
    fx.write(dir.path());
    Bytes file = read_file(dir / "table.f0");
    auto h = ssm::read_header(file, false).value();
    ASSERT_EQ(h.nr_idx_buckets, 1u);
    const std::size_t bucket = 512 + std::size_t(h.first_idx_bucket) * h.bucket_size;
    Bytes index(file.begin() + bucket + 8, file.begin() + bucket + 8 + h.index_length);
    std::fill(file.begin() + bucket, file.begin() + bucket + h.bucket_size, 0);
    std::copy(index.begin(), index.end(), file.begin() + bucket + index_offset);
    h.idx_bucket_offset = index_offset;
    Bytes header = ssm::encode_ssm_header(h);
    std::copy(header.begin(), header.end(), file.begin());
    write_bytes(dir / "table.f0", file);
    ASSERT_EQ(open_table(dir.path()).getcell(0, 39).value(), RecordValue(1.0));
    const ColumnDesc x = scalar("X", DataType::Double);
    EXPECT_EQ(inplace::ssm_grow(dir.path(), 0, false, ssm_blob(dir.path()), {&x}, 40, 50, false).value(),
              index_offset == 8);
  }
}

// Rows appended to an IncrementalStMan fill its last bucket and then new ones; changes
// among the new rows land there.
TEST(GrowFiles, IsmGrowthAppendsBuckets) {
  ScratchDir dir;
  constexpr std::uint64_t kOld = 100, kNew = 1000;
  const ColumnDesc b = with_default(scalar("B", DataType::Int, "IncrementalStMan"), i32(9));
  testing::TableFixture fx(false, kOld);
  std::vector<std::optional<RecordValue>> cells;
  ColumnValues expected;
  for (std::uint64_t r = 0; r < kOld; ++r) {
    cells.push_back(i32(r / 3));
    expected.push_back(i32(r / 3));
  }
  fx.ism({{b, cells}}, 256);
  fx.write(dir.path());
  const auto buckets_before = ism_index(dir.path()).bucket_nrs.size();
  inplace::IsmChanges changes;
  for (std::uint64_t r = 500; r < kNew; r += 100) changes.add(r, Bytes{1, 2, 0, 0});
  ASSERT_TRUE(inplace::ism_update(dir.path(), 0, false, {&b}, kOld, kNew, {changes}, true).value());
  ASSERT_TRUE(inplace::ism_update(dir.path(), 0, false, {&b}, kOld, kNew, {changes}, false).value());
  ASSERT_TRUE(inplace::patch_table_dat_nrow(dir.path(), kNew));
  expected.resize(kNew, i32(9));
  for (std::uint64_t r = 500; r < kNew; r += 100) expected[r] = i32(0x0201);
  expect_reads_back(dir.path(), {expected});
  EXPECT_GT(ism_index(dir.path()).bucket_nrs.size(), buckets_before);
  // A change whose size is not the column's is refused with its sizes.
  inplace::IsmChanges short_cell;
  short_cell.add(3, Bytes{1});
  auto wrong = inplace::ism_update(dir.path(), 0, false, {&b}, kNew, kNew, {short_cell}, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "ISM cell of 1 bytes, want 4");
  EXPECT_EQ(wrong.error().kind(), inplace::InplaceErrorKind::CellSize);
}

// What the IncrementalStMan update cannot do in place: "does not fit", nothing written.
// Bytes after an IncrementalStMan index (left by an update whose index came out shorter)
// are not read, and an update in place never shortens the file: a reader of this process
// may map it past the new end.
TEST(GrowFiles, IsmBytesAfterTheIndexAreIgnoredAndKept) {
  ScratchDir dir;
  constexpr std::uint64_t n = 100;
  testing::TableFixture fx(false, n);
  ColumnValues expected;
  std::vector<std::optional<RecordValue>> cells;
  for (std::uint64_t r = 0; r < n; ++r) {
    expected.push_back(i32(r / 10));
    cells.push_back(expected.back());
  }
  fx.ism({{scalar("B", DataType::Int, "IncrementalStMan"), cells}});
  fx.write(dir.path());
  Bytes file = read_file(dir / "table.f0");
  file.insert(file.end(), 300, 0xAB);
  write_bytes(dir / "table.f0", file);
  expect_reads_back(dir.path(), {expected});

  auto wt = writer_over(dir.path());
  ASSERT_TRUE(wt.putcell(0, 55, i32(-1)));
  ASSERT_EQ(message_of(wt.flush()), "ok");
  EXPECT_EQ(wt.rewrite_count, 0u);
  expected[55] = i32(-1);
  expect_reads_back(dir.path(), {expected});
  EXPECT_EQ(size_of(dir / "table.f0"), file.size());
}

TEST(GrowFiles, IsmUpdateRefusals) {
  ScratchDir dir;
  const ColumnDesc b = scalar("B", DataType::Int, "IncrementalStMan");
  testing::TableFixture fx(false, 10);
  fx.ism({{b, std::vector<std::optional<RecordValue>>(10, i32(4))}});
  fx.write(dir.path());
  const Bytes before = read_file(dir / "table.f0");
  const ColumnDesc text = scalar("B", DataType::String, "IncrementalStMan");
  const ColumnDesc cells = array("B", DataType::Int, "IncrementalStMan", std::vector<std::int64_t>{2});
  struct Case {
    const char* name;
    const ColumnDesc* column;
    std::uint64_t old_nrow;
  };
  for (const auto& c : std::vector<Case>{{"String column", &text, 10},
                                         {"array column", &cells, 10},
                                         {"index ends elsewhere", &b, 9}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(inplace::ism_update(dir.path(), 0, false, {c.column}, c.old_nrow, 20, {}, false).value());
    EXPECT_EQ(read_file(dir / "table.f0"), before);
  }
}

// A column that had no rows takes the shape of its first new cell, and stale tiles of an
// earlier life of the file are dropped; big-endian tables get TiledStMan version 1.
TEST(GrowFiles, TiledGrowthOfAnEmptyColumn) {
  ScratchDir dir;
  const ColumnDesc fixed = array("T", DataType::Float, "TiledShapeStMan", std::vector<std::int64_t>{3});
  testing::TableFixture fx(true, 0);
  fx.tiled(tsm::kTiledShapeStMan, {fixed, {}});
  fx.write(dir.path());
  write_bytes(dir / "table.f0_TSM1", Bytes(3 << 20, 0xAB));
  ColumnDesc free = fixed;
  free.shape.reset();
  free.ndim = -1;
  ASSERT_TRUE(inplace::tsm_grow(dir.path(), 0, true, tsm::kTiledShapeStMan, free, 0, 5, tsm::Shape{2}, false).value());
  const auto header = tsm::parse_header(read_file(dir / "table.f0")).value();
  EXPECT_EQ(header.version, 1u);
  EXPECT_EQ(header.cubes.at(1).cube_shape, (tsm::Shape{2, 5}));
  const Bytes tiles = read_file(dir / "table.f0_TSM1");
  ASSERT_EQ(header.files.size(), 1u);
  EXPECT_EQ(tiles.size(), header.files[0].length);
  EXPECT_LT(tiles.size(), std::size_t{3} << 20);
  EXPECT_TRUE(std::all_of(tiles.begin(), tiles.end(), [](auto b) { return b == 0; }));
}

// An empty TiledColumnStMan column without a fixed shape, given a tile shape, is stored
// as a cube of the column's dimensionality tiled as asked; its first cells keep that
// tiling, while rows added without cells do not take the cube's stand-in cell shape.
TEST(GrowFiles, EmptyTiledColumnKeepsItsTileShapeButNotItsStandInShape) {
  ScratchDir dir;
  ColumnDesc free = array("C", DataType::Float, "TiledColumnStMan", std::nullopt);
  free.ndim = 2;
  free.tile_shape = std::vector<std::int64_t>{4, 4, 16};
  auto w = WritableTable::create(dir.path(), table_of({free}));
  ASSERT_TRUE(w.flush());
  const auto made = tsm::parse_header(read_file(dir / "table.f0")).value();
  EXPECT_EQ(made.cubes.at(0).cube_shape, (tsm::Shape{4, 4, 0}));
  EXPECT_EQ(made.cubes.at(0).tile_shape, (tsm::Shape{4, 4, 16}));
  EXPECT_FALSE(inplace::tsm_grow(dir.path(), 0, false, tsm::kTiledColumnStMan, free, 0, 3, std::nullopt, true).value());
  ASSERT_TRUE(inplace::tsm_grow(dir.path(), 0, false, tsm::kTiledColumnStMan, free, 0, 3, tsm::Shape{2, 3}, false).value());
  const auto grown = tsm::parse_header(read_file(dir / "table.f0")).value();
  EXPECT_EQ(grown.cubes.at(0).cube_shape, (tsm::Shape{2, 3, 3}));
  EXPECT_EQ(grown.cubes.at(0).tile_shape, (tsm::Shape{4, 4, 16}));
}

}  // namespace
}  // namespace tavorine::table
