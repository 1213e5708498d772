/*
 * Builds small tables on disk and checks both directions of data manager information: get_dminfo
 * describing the managers a table has, and apply_dminfo_in_place moving columns to other managers.
 * TableFixture collects managers in the order of the calls and puts them on disk in write, so that
 * order decides sequence numbers and file names. The reading tests pass the parsed table.dat along
 * with the directory, because details come from the managers' own files. The rebinding tests
 * compare cells after reopening, or the bytes of table.dat when a request must be refused.
 */
#include "table/dminfo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "values/tabledat.hpp"
#include "values/datafile.hpp"
#include "values/json.hpp"
#include "scratch_dir.hpp"
#include "table_fixture.hpp"

namespace tavorine {
namespace {

using namespace table;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using testing::FixtureColumn;
using testing::ScratchDir;
using testing::TableFixture;

// Wraps each number as a present cell, the form in which the fixture takes the values of a column.
std::vector<std::optional<RecordValue>> ints(std::initializer_list<std::int32_t> values) {
  std::vector<std::optional<RecordValue>> out;
  for (auto v : values) out.emplace_back(RecordValue(v));
  return out;
}

tabledat::TableDat read_dat(const std::string& dir) {
  auto buffer = datafile::Buffer::open(dir + "/table.dat").value();
  return tabledat::parse_table_dat(buffer.bytes()).value();
}

// Keeps the map's own iteration order, so that the tests can check the order of the keys as well
// as their presence.
std::vector<std::string> keys(const DmInfoMap& map) {
  std::vector<std::string> out;
  for (const auto& [key, info] : map) out.push_back(key);
  return out;
}

TEST(GetDmInfo, ManagersOfEveryFamily) {
  ScratchDir dir;
  // The table has three rows, and this 3 returns as the last axis of the cube shapes checked
  // below.
  TableFixture fx(false, 3);
  // Column names come back sorted by bytes: upper case before lower case.
  fx.ssm({{TableFixture::scalar("b", DataType::Int), ints({1, 2, 3})},
          {TableFixture::scalar("a", DataType::Int), ints({1, 2, 3})},
          {TableFixture::scalar("C", DataType::Int), ints({1, 2, 3})}});
  fx.manager("StandardStMan", {});  // no column: no entry, and the next manager takes "*2"
  // The column is FLAG_ROW and the manager Flag_Row, so a name taken from the column or changed in
  // case would be noticed.
  fx.ism({{TableFixture::scalar("FLAG_ROW", DataType::Bool, "IncrementalStMan"),
           {RecordValue(true), RecordValue(false), RecordValue(false)}}},
         ism::kBucketSize, "Flag_Row");
  fx.tiled("TiledShapeStMan",
           {TableFixture::array("DATA", DataType::Float, "TiledShapeStMan", std::vector<std::int64_t>{4, 4}), {}});
  fx.tiled("TiledColumnStMan",
           {TableFixture::array("FLAG", DataType::Bool, "TiledColumnStMan", std::vector<std::int64_t>{2}), {}});
  fx.manager("TiledCellStMan", {TableFixture::array("MAP", DataType::Float, "TiledCellStMan", std::nullopt)});
  fx.write(dir.path());

  const auto map = get_dminfo(dir.path(), read_dat(dir.path())).value();
  // Six managers were added but five are listed, with no gap in the keys where the one without
  // columns was left out.
  ASSERT_EQ(keys(map), (std::vector<std::string>{"*1", "*2", "*3", "*4", "*5"}));

  const DmInfo& ssm = map.at("*1");
  EXPECT_EQ(ssm.type, "StandardStMan");
  EXPECT_EQ(ssm.name, "SSM0");  // the name kept in the manager's blob
  EXPECT_EQ(ssm.columns, (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_EQ(ssm.sequence_number, 0u);
  const auto& ssm_spec = std::get<DmSpecStandard>(ssm.spec);
  EXPECT_EQ(ssm_spec.max_cache_size, ssm_spec.pers_cache_size);
  // The exact sizes depend on how the fixture lays out its buckets, so only lower bounds are
  // checked.
  EXPECT_GE(ssm_spec.bucket_size, 64u);
  EXPECT_GT(ssm_spec.index_length, 0u);

  const DmInfo& ism = map.at("*2");
  EXPECT_EQ(ism.type, "IncrementalStMan");
  EXPECT_EQ(ism.name, "Flag_Row");  // the name kept in the manager's blob, as stored
  // Sequence numbers count from 0 and include the manager without columns: that one has 1, so this
  // one has 2 although its key is also "*2".
  EXPECT_EQ(ism.sequence_number, 2u);
  EXPECT_EQ(std::get<DmSpecIncremental>(ism.spec).bucket_size, ism::kBucketSize);

  const DmInfo& shape = map.at("*3");
  EXPECT_EQ(shape.name, "DATA_HC");  // the hypercolumn name of the tiled header
  EXPECT_EQ(shape.columns, std::vector<std::string>{"DATA"});
  const auto& shape_spec = std::get<DmSpecTiledShape>(shape.spec);
  EXPECT_EQ(shape_spec.sequence_number, 3u);
  ASSERT_EQ(shape_spec.hypercubes.size(), 2u);
  // Cube 0 is the empty cube this system writes: its bucket is one Float element.
  EXPECT_EQ(shape_spec.hypercubes[0], (TsmHypercube{{}, {}, {}, 4}));
  const TsmHypercube& cube = shape_spec.hypercubes[1];
  // The cube's shape is the cell shape 4 by 4 followed by the number of rows.
  EXPECT_EQ(cube.cube_shape, (DmShape{4, 4, 3}));
  EXPECT_EQ(cube.cell_shape, (DmShape{4, 4}));
  // Only the number of axes is fixed here; how many rows a tile spans is read from the result and
  // used in the next check.
  ASSERT_EQ(cube.tile_shape.size(), 3u);
  // A tile covers whole cells, so its size is 4 bytes per Float times 4 times 4 times the rows per
  // tile: three rows would give 192 bytes.
  EXPECT_EQ(cube.bucket_size, 4u * 4u * 4u * static_cast<std::uint64_t>(cube.tile_shape[2]));

  const auto& column_spec = std::get<DmSpecTiledColumn>(map.at("*4").spec);
  // The list has a single cube, two elements per cell by three rows, with no empty cube before it
  // as in the TiledShapeStMan above.
  EXPECT_EQ(column_spec.cube_shapes, std::vector<DmShape>{(DmShape{2, 3})});
  EXPECT_EQ(column_spec.tile_shapes.size(), 1u);

  const DmInfo& cell = map.at("*5");
  // No hypercolumn name or layout is reported for this manager: both its name and its spec come
  // down to the type.
  EXPECT_EQ(cell.name, "TiledCellStMan");
  EXPECT_EQ(cell.spec, DmSpec(DmSpecOther{"TiledCellStMan"}));
}

TEST(GetDmInfo, KeysInSequenceOrder) {
  ScratchDir dir;
  TableFixture fx(false, 0);
  // Eleven managers are enough to reach keys of two digits, where ordering by text and by number
  // differ.
  for (int i = 0; i < 11; ++i)
    fx.manager("TiledCellStMan", {TableFixture::array(fmt::format("C{}", i), DataType::Float, "TiledCellStMan", std::nullopt)});
  fx.write(dir.path());
  const auto map = get_dminfo(dir.path(), read_dat(dir.path())).value();
  // Sorted as plain strings, "*10" and "*11" would come between "*1" and "*2".
  EXPECT_EQ(keys(map), (std::vector<std::string>{"*1", "*2", "*3", "*4", "*5", "*6", "*7", "*8", "*9", "*10", "*11"}));
  // Keys count from 1 and the column names from 0, so the tenth manager holds C9.
  EXPECT_EQ(map.at("*10").columns, std::vector<std::string>{"C9"});
}

TEST(GetDmInfo, UnreadableManagerFileFailsTheWholeCall) {
  ScratchDir dir;
  TableFixture fx(false, 1);
  // The order of these two calls fixes the files: the IncrementalStMan is in table.f0 and the
  // StandardStMan in table.f1.
  fx.ism({{TableFixture::scalar("A", DataType::Int, "IncrementalStMan"), ints({1})}});
  fx.ssm({{TableFixture::scalar("B", DataType::Int), ints({1})}});
  fx.write(dir.path());
  const auto dat = read_dat(dir.path());
  // table.dat still lists both managers, so the lookup goes as far as opening the missing file.
  // The intact first manager must not be returned as a partial result.
  std::filesystem::remove(dir / "table.f1");
  auto missing = get_dminfo(dir.path(), dat);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TableDatError::Kind::Storage);
  EXPECT_TRUE(missing.error().message().starts_with("storage error: ")) << missing.error().message();
  EXPECT_NE(missing.error().message().find("table.f1"), std::string::npos) << missing.error().message();

  // A truncated header is refused the same way, never read past its end.
  std::ofstream(dir / "table.f1", std::ios::binary) << "\xBE\xBE\xBE\xBE";
  // Both files are now too short, table.f1 with 4 bytes and table.f0 with 20, so the call meets a
  // cut header whichever it reads first.
  std::filesystem::resize_file(dir / "table.f0", 20);
  auto truncated = get_dminfo(dir.path(), dat);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, TableDatError::Kind::Storage);
}

// Used to compare a file before and after a refused call. A missing file gives an empty vector, so
// the comparison means something only while the first reading has bytes.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ApplyDmInfoInPlace, RebindsAndKeepsEveryCell) {
  ScratchDir dir;
  constexpr std::uint64_t kRows = 40;  // more than one StandardStMan bucket
  std::vector<std::optional<RecordValue>> ids, times;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    // Each row gets its own values, up to 117 and 19.5 in row 39, so a shifted or repeated row
    // shows up. Multiples of 0.5 are exact in a double, which allows plain equality below.
    ids.emplace_back(RecordValue(static_cast<std::int32_t>(r * 3)));
    times.emplace_back(RecordValue(0.5 * static_cast<double>(r)));
  }
  TableFixture fx(false, kRows);
  fx.ssm({{TableFixture::scalar("ID", DataType::Int), ids}, {TableFixture::scalar("TIME", DataType::Double), times}});
  fx.write(dir.path());

  // Only TIME is named. ID is left out on purpose and must stay with a StandardStMan.
  const auto dminfo = json::parse_json_record(R"({"*1":{"TYPE":"IncrementalStMan","COLUMNS":["TIME"]}})").value();
  const auto applied = apply_dminfo_in_place(dir.path(), dminfo);
  ASSERT_TRUE(applied) << applied.error().message();

  // The table is opened again from its directory, so the values compared are those the rebinding
  // left on disk.
  const Table after = Table::open(dir.path(), true).value();
  ASSERT_EQ(after.nrow(), kRows);
  // Columns are addressed by position, so this also requires that ID is still column 0 and TIME
  // column 1.
  const auto id_values = after.getcol(0, 0, kRows).value();
  const auto time_values = after.getcol(1, 0, kRows).value();
  for (std::uint64_t r = 0; r < kRows; ++r) {
    EXPECT_EQ(id_values[r], *ids[r]);
    EXPECT_EQ(time_values[r], *times[r]);
  }
  const auto map = get_dminfo(after.dir(), after.dat()).value();
  ASSERT_EQ(map.size(), 2u);
  // Looks managers up by column, so the test does not depend on which of them gets which key. A
  // column that is missing would give an empty type and fail.
  std::map<std::string, std::string> type_of_column;
  for (const auto& [key, info] : map)
    for (const auto& column : info.columns) type_of_column[column] = info.type;
  EXPECT_EQ(type_of_column["TIME"], "IncrementalStMan");
  EXPECT_EQ(type_of_column["ID"], "StandardStMan");
}

TEST(ApplyDmInfoInPlace, RefusalsLeaveTheTableAlone) {
  ScratchDir dir;
  TableFixture fx(false, 2);
  fx.ssm({{TableFixture::scalar("ID", DataType::Int), ints({1, 2})}});
  fx.write(dir.path());
  const auto before = file_bytes(dir / "table.dat");

  const auto unknown = json::parse_json_record(R"({"*1":{"TYPE":"StandardStMan","COLUMNS":["NOPE"]}})").value();
  const auto refused = apply_dminfo_in_place(dir.path(), unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(storage error: dminfo names column "NOPE", which is not among the columns being created)");
  // Equal bytes show that the refused request did not rewrite the table's description.
  EXPECT_EQ(file_bytes(dir / "table.dat"), before);

  // A cell that cannot be read stops the rebinding before anything is written.
  ScratchDir broken;
  TableFixture arrays(false, 2);
  const ArrayValue cell{{2}, std::vector<double>{1.0, 2.0}};
  // The column has no fixed shape, and its cells cannot be read without table.f0i. Removing that
  // file below gives a table that still opens but fails when its cells are read.
  arrays.ssm({{TableFixture::array("DATA", DataType::Double, "StandardStMan", std::nullopt),
               {RecordValue(cell), RecordValue(cell)}}});
  arrays.write(broken.path());
  std::filesystem::remove(broken / "table.f0i");
  const auto broken_before = file_bytes(broken / "table.dat");
  // This form has TYPE at the top level and no list of columns, yet it takes in DATA, as the error
  // naming that column shows.
  const auto to_tiled = json::parse_json_record(R"({"TYPE":"TiledShapeStMan"})").value();
  const auto unreadable = apply_dminfo_in_place(broken.path(), to_tiled);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("storage error: read column DATA: "))
      << unreadable.error().message();
  EXPECT_EQ(file_bytes(broken / "table.dat"), broken_before);

  // A manager that cannot hold the column is refused before any cell is read.
  const auto to_ism = json::parse_json_record(R"({"TYPE":"IncrementalStMan"})").value();
  const auto unholdable = apply_dminfo_in_place(broken.path(), to_ism);
  ASSERT_FALSE(unholdable);
  // The cells are still unreadable here, so getting this message instead of the read error proves
  // that the check on the manager comes first.
  EXPECT_EQ(unholdable.error().message(), "storage error: column DATA: an IncrementalStMan holds scalar cells only");
  EXPECT_EQ(file_bytes(broken / "table.dat"), broken_before);

  // A directory that is no table: the open's own error, unchanged.
  const auto missing = apply_dminfo_in_place(dir / "none", unknown);
  ASSERT_FALSE(missing);
  // The request also names an unknown column, but opening fails before that matters. Comparing
  // whole errors makes sure that no "storage error" prefix is added on the way.
  EXPECT_EQ(missing.error(), Table::open(dir / "none", true).error());
}

}  // namespace
}  // namespace tavorine
