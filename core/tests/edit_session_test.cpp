// A pipeline's edit session on a MeasurementSet whose DATA and FLAG cells have two shapes
// (two spectral windows of 2 and 4 channels), each column in a TiledShapeStMan of its
// own, and whose optional array columns were never written.
#include <gtest/gtest.h>

#include <complex>
#include <fstream>
#include <iterator>
#include <map>

#include "create_helpers.hpp"
#include "scratch_dir.hpp"
#include "table/dminfo.hpp"
#include "table/ms.hpp"
#include "values/json.hpp"

namespace tavorine::table {
namespace {

using namespace create_testing;
using types::ArrayValue;
using types::BoolElem;
using C64 = std::complex<float>;

std::size_t index_of(const TableDesc& desc, std::string_view name) {
  const ColumnDesc* c = desc.column(name);
  if (c == nullptr) throw std::runtime_error("no column " + std::string(name));
  return static_cast<std::size_t>(c - desc.columns.data());
}

// Row r's DATA cell: 2 channels for the first spectral window, 4 for the second; the
// values say the row.
RecordValue data_cell(std::uint64_t row, std::uint32_t channels) {
  std::vector<C64> values(channels * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = C64(static_cast<float>(row), static_cast<float>(i));
  return RecordValue(ArrayValue{{channels, 2}, std::move(values)});
}
RecordValue flag_cell(std::uint64_t row, std::uint32_t channels) {
  std::vector<BoolElem> flags(channels * 2);
  for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = (row + i) % 3 == 0;
  return RecordValue(ArrayValue{{channels, 2}, std::move(flags)});
}

// The bytes of every file of one data manager ("table.f<seq>", "table.f<seq>_TSM<k>").
std::map<std::string, std::string> manager_files(const std::string& dir, std::uint32_t seq) {
  std::map<std::string, std::string> out;
  const std::string stem = "table.f" + std::to_string(seq);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != stem && !name.starts_with(stem + "_TSM")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[name.substr(stem.size())] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

std::uint32_t seq_of(const std::string& dir, std::string_view column) {
  const Table t = open_table(dir);
  const auto managers = get_dminfo(t.dir(), t.dat()).value();
  for (const auto& [key, info] : managers) {
    if (std::find(info.columns.begin(), info.columns.end(), column) != info.columns.end()) return info.sequence_number;
  }
  throw std::runtime_error("no manager for " + std::string(column));
}

// The manager `seq` of the table in `dir` has three hypercubes: ten rows of 2 channels in
// hypercube 1, ten of 4 in hypercube 2.
void expect_cubes_of_two_shapes(const std::string& dir, std::uint32_t seq) {
  const Table t = open_table(dir);
  const auto info = get_dminfo(t.dir(), t.dat()).value();
  for (const auto& [key, entry] : info) {
    if (entry.sequence_number != seq) continue;
    const auto& spec = std::get<DmSpecTiledShape>(entry.spec);
    ASSERT_EQ(spec.hypercubes.size(), 3u);
    EXPECT_EQ(spec.hypercubes[1].cube_shape, (std::vector<std::int64_t>{2, 2, 10}));
    EXPECT_EQ(spec.hypercubes[2].cube_shape, (std::vector<std::int64_t>{2, 4, 10}));
  }
}

TEST(EditSession, MeasurementSetWithCellsOfTwoShapes) {
  testing::ScratchDir scratch;
  const std::string dir = scratch / "two_windows.ms";
  const auto dminfo = json::parse_json_record(
                          R"({"*1":{"TYPE":"TiledShapeStMan","NAME":"TiledData","COLUMNS":["DATA"]},)"
                          R"("*2":{"TYPE":"TiledShapeStMan","NAME":"TiledFlag","COLUMNS":["FLAG"]}})")
                          .value();
  ASSERT_TRUE(ms::default_ms(dir, R"({"DATA":{"valueType":"complex","ndim":2}})", dminfo));

  // Twenty rows: 0-9 of 2 channels, 10-19 of 4. Every other array column (UVW, WEIGHT,
  // SIGMA, FLAG_CATEGORY, ...) is left unwritten.
  {
    auto w = writer_over(dir);
    const std::size_t data = index_of(w.desc, "DATA"), flag = index_of(w.desc, "FLAG");
    w.nrow = 20;
    for (std::uint64_t r = 0; r < 20; ++r) {
      const std::uint32_t channels = r < 10 ? 2 : 4;
      ASSERT_EQ(message_of(w.putcell(data, r, data_cell(r, channels))), "ok");
      ASSERT_EQ(message_of(w.putcell(flag, r, flag_cell(r, channels))), "ok");
    }
    ASSERT_EQ(message_of(w.flush()), "ok");
  }
  // One hypercube per cell shape, each in a tile file of its own.
  const std::uint32_t data_seq = seq_of(dir, "DATA"), flag_seq = seq_of(dir, "FLAG");
  const auto data_files = manager_files(dir, data_seq);
  const auto flag_files = manager_files(dir, flag_seq);
  EXPECT_EQ(data_files.size(), 3u);  // the header, _TSM1 and _TSM2
  expect_cubes_of_two_shapes(dir, data_seq);

  // The session: a table keyword, a new String column with one cell written; neither
  // touches DATA or FLAG, whose files stay byte for byte.
  {
    auto w = writer_over(dir);
    w.putkeyword("PIPELINE", RecordValue(std::string("calibrated")));
    ASSERT_EQ(message_of(w.addcol(tabledesc::from_desc_json(R"({"NOTE":{"valueType":"string"}})")->columns[0])),
              "ok");
    ASSERT_EQ(message_of(w.putcell(index_of(w.desc, "NOTE"), 3, RecordValue(std::string("bad antenna")))), "ok");
    ASSERT_EQ(message_of(w.flush()), "ok");
  }
  EXPECT_EQ(manager_files(dir, seq_of(dir, "DATA")), data_files);
  EXPECT_EQ(manager_files(dir, seq_of(dir, "FLAG")), flag_files);

  // Appended rows: one of 4 channels, one never written; then the first row removed.
  {
    auto w = writer_over(dir);
    w.nrow = 22;
    ASSERT_EQ(message_of(w.putcell(index_of(w.desc, "DATA"), 20, data_cell(20, 4))), "ok");
    ASSERT_EQ(message_of(w.putcell(index_of(w.desc, "FLAG"), 20, flag_cell(20, 4))), "ok");
    ASSERT_EQ(message_of(w.flush()), "ok");
    w.drop_rows({0});
    ASSERT_EQ(message_of(w.flush()), "ok");
  }

  const Table t = open_table(dir);
  ASSERT_EQ(t.nrow(), 21u);
  const std::size_t data = index_of(t.desc(), "DATA"), flag = index_of(t.desc(), "FLAG");
  for (std::uint64_t r = 0; r < 20; ++r) {
    SCOPED_TRACE(r);
    const std::uint64_t original = r + 1;  // row 0 was removed
    const std::uint32_t channels = original < 10 ? 2 : 4;
    EXPECT_EQ(*t.getcell(data, r), data_cell(original, channels));
    EXPECT_EQ(*t.getcell(flag, r), flag_cell(original, channels));
  }
  // The never-written row, and a never-written optional column, read as empty arrays.
  EXPECT_EQ(*t.getcell(data, 20), RecordValue(ArrayValue{{0}, std::vector<C64>{}}));
  const auto category = t.getcell(index_of(t.desc(), "FLAG_CATEGORY"), 5);
  ASSERT_TRUE(category) << category.error().message();
  EXPECT_EQ(category->get_if<ArrayValue>()->data.size(), 0u);
  EXPECT_EQ(*t.getcell(index_of(t.desc(), "NOTE"), 2), RecordValue(std::string("bad antenna")));
  EXPECT_EQ(*t.desc().keywords.get("PIPELINE"), RecordValue(std::string("calibrated")));
  EXPECT_NE(t.desc().keywords.get("MS_VERSION"), nullptr);
}

}  // namespace
}  // namespace tavorine::table
