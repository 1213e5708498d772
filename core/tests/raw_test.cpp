// The raw gather grouped in runs: the stretches it hands on at once hold exactly the
// bytes it hands on cell by cell, for every column the raw road serves, plain and
// reference tables, both byte orders.
#include <map>

#include <gtest/gtest.h>

#include "raw_fixture.hpp"
#include "values/datafile.hpp"
#include "scratch_dir.hpp"
#include "table/table.hpp"
#include "table/create.hpp"

namespace tavorine::table {
namespace {

using testing::ScratchDir;

// The stored bytes (or bits, one byte each) of each position, as a sink sees them.
struct Collected {
  std::map<std::uint64_t, std::vector<std::uint8_t>> cells;
  std::uint64_t calls = 0;
  std::uint64_t largest = 0;  // most cells in one call
};

Collected collect(const Table& t, std::size_t column, std::uint64_t start, std::uint64_t nrows,
                  RawGrouping grouping) {
  Collected out;
  auto sink = [&](std::uint64_t position, const RawCell& cell) -> Status<TableReadError> {
    ++out.calls;
    out.largest = std::max(out.largest, cell.count);
    for (std::uint64_t i = 0; i < cell.count; ++i) {
      std::vector<std::uint8_t> bytes;
      if (cell.bits) {
        const std::uint64_t per = cell.bit_count / cell.count;
        bytes.resize(per);
        EXPECT_TRUE(tsm::decode_bits_into(cell.bytes, cell.first_bit + i * per, bytes.data(), per));
      } else {
        const std::uint64_t per = cell.repeated ? cell.bytes.size() : cell.bytes.size() / cell.count;
        const auto from = cell.bytes.subspan(cell.repeated ? 0 : i * per, per);
        bytes.assign(from.begin(), from.end());
      }
      EXPECT_TRUE(out.cells.emplace(position + i, std::move(bytes)).second) << "position " << position + i;
    }
    return {};
  };
  const auto status = t.gather_raw(column, start, nrows, sink, grouping);
  EXPECT_TRUE(status) << status.error().message();
  return out;
}

class RawBothOrders : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ByteOrder, RawBothOrders, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Big" : "Little"; });

TEST_P(RawBothOrders, RunsHoldTheBytesOfTheCells) {
  ScratchDir dir;
  testing::raw_comparison_table(GetParam()).write(dir.path());
  auto source = std::make_shared<const Table>(*Table::open(dir.path(), true));
  const std::vector<std::uint64_t> picked = {5, 3, 4, 2, 2, 7, 69, 31, 32, 33, 64, 60, 61, 62, 0};
  const Table ref = Table::reference(source, picked);
  for (std::size_t c = 0; c < source->desc().columns.size(); ++c) {
    const ColumnDesc& desc = source->desc().columns[c];
    SCOPED_TRACE(desc.name);
    ASSERT_TRUE(source->raw_column_supported(c));
    const auto cells = collect(*source, c, 0, testing::kRawRows, RawGrouping::Cells);
    const auto runs = collect(*source, c, 0, testing::kRawRows, RawGrouping::Runs);
    EXPECT_EQ(runs.cells, cells.cells);
    EXPECT_EQ(cells.calls, testing::kRawRows);
    // Every stored form but the array file's cells and the split tiles comes in stretches.
    if (desc.name != "WAVE" && desc.name != "SPEC" && desc.name != "SPLIT") {
      EXPECT_GT(runs.largest, 1u);
      EXPECT_LT(runs.calls, cells.calls / 2);
    }
    const auto middle = collect(*source, c, 30, 7, RawGrouping::Runs);
    for (std::uint64_t p = 0; p < 7; ++p) EXPECT_EQ(middle.cells.at(p), cells.cells.at(30 + p));

    // A reference table reads its rows sorted, in runs of consecutive source rows.
    const auto mapped = collect(ref, c, 0, picked.size(), RawGrouping::Runs);
    ASSERT_EQ(mapped.cells.size(), picked.size());
    for (std::size_t p = 0; p < picked.size(); ++p) EXPECT_EQ(mapped.cells.at(p), cells.cells.at(picked[p]));
  }
}

TEST_P(RawBothOrders, ProjectionsReadTheSourceColumnsTheyKeep) {
  // Every column kept in reverse order under a new name: each read of kept column i is
  // the same read of source column n-1-i at the picked rows, also over other rows.
  ScratchDir dir;
  testing::raw_comparison_table(GetParam()).write(dir.path());
  auto source = std::make_shared<const Table>(*Table::open(dir.path(), true));
  const std::size_t n = source->desc().columns.size();
  std::vector<std::size_t> kept;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    kept.push_back(n - 1 - i);
    names.push_back("K" + std::to_string(i));
  }
  const std::vector<std::uint64_t> picked = {5, 3, 4, 2, 2, 7, 69, 31, 0};
  const Table p = Table::projection(source, picked, kept, names);
  const Table again = p.over_rows({7, 7, 1});
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = n - 1 - i;
    SCOPED_TRACE(source->desc().columns[c].name);
    EXPECT_EQ(p.desc().columns[i].name, names[i]);
    EXPECT_EQ(p.desc().columns[i].data_type, source->desc().columns[c].data_type);
    EXPECT_EQ(p.storage_column(i), c);
    const auto cells = collect(*source, c, 0, testing::kRawRows, RawGrouping::Cells);
    const auto mapped = collect(p, i, 0, picked.size(), RawGrouping::Runs);
    ASSERT_EQ(mapped.cells.size(), picked.size());
    for (std::size_t k = 0; k < picked.size(); ++k) EXPECT_EQ(mapped.cells.at(k), cells.cells.at(picked[k]));
    const auto column = p.getcol(i, 0, picked.size());
    ASSERT_TRUE(column) << column.error().message();
    for (std::size_t k = 0; k < picked.size(); ++k) {
      EXPECT_EQ((*column)[k], source->getcol(c, picked[k], 1)->front());
      EXPECT_EQ(*p.getcell(i, k), *source->getcell(c, picked[k]));
    }
    EXPECT_EQ(*again.getcell(i, 0), *source->getcell(c, 7));
    EXPECT_EQ(*again.getcell(i, 2), *source->getcell(c, 1));
  }
}

TEST_P(RawBothOrders, BucketsBackToBackGoOutAsOneStretch) {
  // A manager holding one Double column keeps its buckets' slots back to back.
  ScratchDir dir;
  testing::raw_bench_scalars(GetParam(), 100, 1).write(dir.path());
  const Table t = *Table::open(dir.path(), true);
  const auto cells = collect(t, 0, 0, 100, RawGrouping::Cells);
  const auto runs = collect(t, 0, 0, 100, RawGrouping::Runs);
  EXPECT_EQ(runs.cells, cells.cells);
  EXPECT_EQ(runs.calls, 1u);
  const auto tail = collect(t, 0, 40, 60, RawGrouping::Runs);
  EXPECT_EQ(tail.calls, 1u);
  EXPECT_EQ(tail.cells.at(59), cells.cells.at(99));
}

TEST(Raw, NeverWrittenCellsComeAsZeros) {
  ScratchDir dir;
  testing::raw_comparison_table(false).write(dir.path());
  const Table t = *Table::open(dir.path(), true);
  const auto names = t.colnames();
  const auto index = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  struct Case {
    std::string column;
    std::uint64_t row;
    std::size_t size;  // bytes, or bits of a Bool cell
  };
  const std::vector<Case> cases = {
      {"WAVE", 4, 6 * 16},                       // array file reference 0
      {"MASK", testing::kRawUnstoredFrom, 5},    // outside every hypercube
      {"MODEL", testing::kRawRows - 1, 3 * 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    const auto got = collect(t, index(c.column), c.row, 1, RawGrouping::Runs);
    EXPECT_EQ(got.cells.at(0), std::vector<std::uint8_t>(c.size, 0));
  }
}

TEST(Raw, RowsOutsideTheTable) {
  ScratchDir dir;
  testing::raw_comparison_table(false).write(dir.path());
  auto source = std::make_shared<const Table>(*Table::open(dir.path(), true));
  auto ignore = [](std::uint64_t, const RawCell&) -> Status<TableReadError> { return {}; };
  struct Case {
    std::size_t column;
    std::string message;
  };
  const std::vector<Case> cases = {
      {3, "row 70 not covered by any indexed bucket"},       // I32, StandardStMan
      {14, "row 70 not covered by any bucket"},              // SCAN, IncrementalStMan
      {16, "row 70 outside the 70 rows of the tiled data"},  // DATA, TiledColumnStMan
  };
  for (const auto& c : cases) {
    const auto status = source->gather_raw(c.column, 65, 10, ignore, RawGrouping::Runs);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
  const Table ref = Table::reference(source, {1, 2, 3, 4, 5});
  EXPECT_EQ(ref.gather_raw(3, 3, 10, ignore, RawGrouping::Runs).error().message(),
            "row 5 is out of range for column I32");
}

}  // namespace
}  // namespace tavorine::table

namespace tavorine::table {
namespace {

// A raw read fills rows of the column's fixed shape: a stored hypercube of another cell
// shape fails the read, naming the row and both shapes, instead of cutting or padding.
TEST(RawGather, TiledCellsOfAnotherShapeThanDescribedFail) {
  ScratchDir dir;
  auto desc = tabledesc::from_desc_json(
      R"({"D":{"valueType":"float","ndim":2,"shape":[],"dataManagerType":"TiledShapeStMan"}})");
  ASSERT_TRUE(desc);
  auto cell = [](std::uint32_t rows_of_cell) {
    return RecordValue(ArrayValue{{rows_of_cell, 2}, std::vector<float>(rows_of_cell * 2, 1.0f)});
  };
  ASSERT_TRUE(create_table(dir.path(), *desc, {{cell(2), cell(2), cell(4)}}));
  // Describe the column as of fixed shape (2, 2) (stored order [2, 2]).
  const std::string dat_path = dir.path() + "/table.dat";
  auto bytes = datafile::Buffer::open(dat_path);
  ASSERT_TRUE(bytes);
  auto dat = tabledat::parse_table_dat(bytes->bytes());
  ASSERT_TRUE(dat);
  dat->desc.columns[0].shape = std::vector<std::int64_t>{2, 2};
  std::vector<tabledat::DmBlob> blobs;
  for (const auto& dm : dat->columnset.dms) blobs.push_back({dm.type_name, std::get<tabledat::Blob>(dm.blob), dm.seq});
  auto rebuilt = tabledat::build_table_dat_with_seq_count(false, 3, dat->desc, blobs, {0}, 1);
  ASSERT_TRUE(rebuilt);
  ASSERT_TRUE(datafile::write_atomic(dat_path, *rebuilt));

  const Table t = *Table::open(dir.path(), true);
  auto ignore = [](std::uint64_t, const RawCell&) -> Status<TableReadError> { return {}; };
  EXPECT_TRUE(t.gather_raw(0, 0, 2, ignore));
  const auto failed = t.gather_raw(0, 0, 3, ignore);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TableReadError::Kind::CellShapes);
  EXPECT_EQ(failed.error().message(),
            "column D: row 2 holds a cell of shape (4, 2), other rows cells of shape (2, 2); cells of different "
            "shapes do not form one array: read them with getvarcol");
}

// The shapes of a column's cells come from the hypercubes and the array records
// headers, and the first row of another shape is found without decoding any cell.
TEST(ShapeMetadata, FirstRowOfAnotherShape) {
  ScratchDir dir;
  auto desc = tabledesc::from_desc_json(
      R"({"T":{"valueType":"float","ndim":2,"shape":[],"dataManagerType":"TiledShapeStMan"},)"
      R"("S":{"valueType":"float","ndim":2}})");
  ASSERT_TRUE(desc);
  auto cell = [](std::uint32_t rows_of_cell) {
    return RecordValue(ArrayValue{{rows_of_cell, 2}, std::vector<float>(rows_of_cell * 2, 1.0f)});
  };
  const ColumnValues cells = {cell(2), cell(2), cell(4), RecordValue(ArrayValue{{0}, std::vector<float>{}})};
  ASSERT_TRUE(create_table(dir.path(), *desc, {cells, cells}));
  const Table t = *Table::open(dir.path(), true);
  struct Case {
    std::uint64_t start, count;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {0, 2, std::nullopt},
      {0, 4, "row 2 holds a cell of shape (4, 2), other rows cells of shape (2, 2)"},
      {2, 2, "row 3 holds a cell of shape (0,), other rows cells of shape (4, 2)"},
      {3, 1, std::nullopt},
  };
  for (std::size_t column : {0, 1}) {
    for (const auto& c : cases) {
      auto found = t.first_shape_change(column, c.start, c.count);
      ASSERT_TRUE(found) << found.error().message();
      ASSERT_EQ(found->has_value(), c.found.has_value()) << column << " " << c.start;
      if (c.found) {
        EXPECT_NE((*found)->message().find(*c.found), std::string::npos) << (*found)->message();
      }
    }
  }
}

}  // namespace
}  // namespace tavorine::table
