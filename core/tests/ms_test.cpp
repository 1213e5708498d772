/*
 * Pins the built-in MeasurementSet schemas and everything made from them: the descriptors looked
 * up by table name, the main-table descriptor with extra columns and data manager info merged in,
 * and the tables that default_ms puts on disk. The tests follow that order, so a wrong schema
 * shows up first in the MsSchema tests and then again in those that build on it. The disk tests
 * open the result through table::Table and compare it with the same schema descriptors, in a text
 * form that allows for what table.dat does not keep. Each disk test works in a ScratchDir of its
 * own, and no state is shared between tests.
 */
#include "table/ms.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "scratch_dir.hpp"
#include "table/dminfo.hpp"
#include "table/table.hpp"
#include "values/json.hpp"

namespace tavorine {
namespace {

using namespace ms;
using tabledesc::ColumnDesc;
using types::ArrayValue;
using types::DataType;
using types::RecordValue;

// Gives a pointer into desc.columns, or null when no column has the name. The pointer is good only
// while the descriptor lives and its column list is unchanged, which is why callers hold the
// descriptor in a named local and do not pass a temporary.
const ColumnDesc* find_column(const TableDesc& desc, std::string_view name) {
  auto it = std::ranges::find(desc.columns, name, &ColumnDesc::name);
  return it == desc.columns.end() ? nullptr : &*it;
}

std::vector<std::string> names(const TableDesc& desc) {
  std::vector<std::string> out;
  for (const auto& c : desc.columns) out.push_back(c.name);
  return out;
}

// A column as table.dat keeps it: an array column without a fixed shape reads back with
// an empty one.
std::string stored_form(const ColumnDesc& c) {
  // Both an absent and an empty shape print as the empty list for an array column, while any other
  // column prints "-". Only the index of the kind goes in, so two scalar columns that differ just
  // in their default value give the same text.
  return fmt::format("{} {} kind {} ndim {} option {} shape {} maxlen {} dm {}/{} keywords {} comment {}", c.name,
                     types::debug_text(c.data_type), c.kind.index(), c.ndim, c.option,
                     c.is_array() ? types::debug_text(c.shape.value_or(std::vector<std::int64_t>{})) : "-",
                     c.max_length, c.data_manager_type, c.data_manager_group, json::to_json(c.keywords), c.comment);
}

std::vector<std::string> stored_forms(const TableDesc& desc) {
  std::vector<std::string> out;
  for (const auto& c : desc.columns) out.push_back(stored_form(c));
  return out;
}

// A missing keyword or one that is not an array gives an empty list, so the caller's comparison
// fails with a readable message and no null is followed. An array of another element type makes
// std::get throw.
std::vector<std::string> strings(const RecordValue* value) {
  if (value == nullptr) return {};
  const auto* array = value->get_if<ArrayValue>();
  if (array == nullptr) return {};
  return std::get<std::vector<std::string>>(array->data.storage());
}

TEST(MsSchema, EveryTableInBothVariants) {
  struct Case {
    std::string_view table;
    std::size_t full, required;
  };
  // Column counts per table, first for the full variant and then for the required one; where the
  // two are equal, as for STATE with 7 and 7, the table has no optional columns.
  const Case cases[] = {
      {"ANTENNA", 11, 8},       {"DATA_DESCRIPTION", 4, 3}, {"DOPPLER", 4, 4},     {"FEED", 14, 12},
      {"FIELD", 10, 9},         {"FLAG_CMD", 8, 8},         {"FREQ_OFFSET", 7, 7}, {"HISTORY", 9, 9},
      {"MS", 39, 21},           {"OBSERVATION", 9, 9},      {"POINTING", 15, 9},   {"POLARIZATION", 4, 4},
      {"PROCESSOR", 6, 5},      {"SOURCE", 16, 10},         {"SPECTRAL_WINDOW", 20, 14},
      {"STATE", 7, 7},          {"SYSCAL", 25, 5},          {"WEATHER", 19, 3},
  };
  // 18 tables in two variants make 36 entries.
  ASSERT_EQ(ms_schema().size(), 36u);
  for (std::size_t i = 0; i < ms_schema().size(); ++i) {
    // The full variants fill entries 0 to 17 and the required ones 18 to 35, both in the order of
    // kSchemaTables: entry 20 is the required variant of table 20 % 18 = 2.
    EXPECT_EQ(ms_schema()[i].table, kSchemaTables[i % 18]);
    EXPECT_EQ(ms_schema()[i].full, i < 18);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const TableDesc full = schema_desc(c.table, true).value();
    const TableDesc required = schema_desc(c.table, false).value();
    // The two size checks must stop the test on failure, because the loop after them indexes both
    // column lists up to c.required.
    ASSERT_EQ(full.columns.size(), c.full);
    ASSERT_EQ(required.columns.size(), c.required);
    // The required columns open the full description, in the same order.
    for (std::size_t i = 0; i < c.required; ++i) EXPECT_EQ(full.columns[i].name, required.columns[i].name);
    for (const TableDesc* desc : {&full, &required}) {
      EXPECT_TRUE(desc->private_keywords.empty());
      for (const ColumnDesc& column : desc->columns) {
        SCOPED_TRACE(column.name);
        EXPECT_EQ(column.data_manager_type, "StandardStMan");
        EXPECT_EQ(column.data_manager_group, "StandardStMan");
        EXPECT_EQ(column.max_length, 0);
        EXPECT_FALSE(column.comment.empty());
        // Only fixed-shape columns are stored directly.
        EXPECT_EQ(column.option, column.shape ? 5 : 0);
      }
    }
  }
}

TEST(MsSchema, FixedShapeColumns) {
  struct Case {
    std::string_view table, column;
    std::int64_t length;
  };
  // The complete list of fixed-shape columns in the required variants; the count taken below holds
  // it to that, so a fixed-shape column added to the schema needs a row here too.
  const Case cases[] = {{"MS", "UVW", 3},         {"ANTENNA", "OFFSET", 3},   {"ANTENNA", "POSITION", 3},
                        {"FEED", "POSITION", 3},  {"OBSERVATION", "TIME_RANGE", 2},
                        {"SOURCE", "DIRECTION", 2}, {"SOURCE", "PROPER_MOTION", 2}};
  std::size_t fixed_in_schema = 0;
  // Only the required variants are counted. Their columns also open the full ones, so counting
  // both would take each of the seven twice.
  for (const SchemaEntry& entry : ms_schema())
    if (!entry.full) {
      const TableDesc desc = schema_desc(entry.table, false).value();
      for (const ColumnDesc& column : desc.columns) fixed_in_schema += column.shape ? 1 : 0;
    }
  EXPECT_EQ(fixed_in_schema, std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const TableDesc desc = schema_desc(c.table, false).value();
    const ColumnDesc* column = find_column(desc, c.column);
    ASSERT_NE(column, nullptr);
    EXPECT_TRUE(column->is_array());
    EXPECT_EQ(column->data_type, DataType::Double);
    EXPECT_EQ(column->option, 5);
    EXPECT_EQ(column->ndim, 1);
    // The shape is optional, and an empty optional differs from any vector, so this also fails
    // when the column has no shape at all.
    EXPECT_EQ(column->shape, std::vector<std::int64_t>{c.length});
  }
}

TEST(MsSchema, MainTableColumnsAndKeywords) {
  const TableDesc required = schema_desc("MS", false).value();
  EXPECT_EQ(names(required),
            (std::vector<std::string>{"UVW", "FLAG", "FLAG_CATEGORY", "WEIGHT", "SIGMA", "ANTENNA1", "ANTENNA2",
                                      "ARRAY_ID", "DATA_DESC_ID", "EXPOSURE", "FEED1", "FEED2", "FIELD_ID",
                                      "FLAG_ROW", "INTERVAL", "OBSERVATION_ID", "PROCESSOR_ID", "SCAN_NUMBER",
                                      "STATE_ID", "TIME", "TIME_CENTROID"}));
  ASSERT_EQ(required.keywords.size(), 1u);
  EXPECT_EQ(*required.keywords.get("MS_VERSION"), RecordValue(2.0));

  const ColumnDesc& uvw = required.columns[0];
  EXPECT_EQ(strings(uvw.keywords.get("QuantumUnits")), (std::vector<std::string>{"m", "m", "m"}));
  // get_if gives null when MEASINFO holds something other than a record, hence the assertion
  // before its members are read.
  const auto* measinfo = uvw.keywords.get("MEASINFO")->get_if<types::TableRecord>();
  ASSERT_NE(measinfo, nullptr);
  EXPECT_EQ(*measinfo->get("type"), RecordValue(std::string("uvw")));
  EXPECT_EQ(*measinfo->get("Ref"), RecordValue(std::string("ITRF")));

  const ColumnDesc* flag = find_column(required, "FLAG");
  EXPECT_EQ(flag->data_type, DataType::Bool);
  EXPECT_EQ(flag->ndim, 2);
  // Two dimensions but no shape: the extent of a FLAG cell is left open, and the column is
  // therefore not stored directly (option 0).
  EXPECT_FALSE(flag->shape);
  const ColumnDesc* time = find_column(required, "TIME");
  EXPECT_EQ(strings(time->keywords.get("QuantumUnits")), std::vector<std::string>{"s"});
  // The JSON text keeps the order of the members, so this pins that "type" comes before "Ref" as
  // well as their values.
  EXPECT_EQ(json::to_json(*time->keywords.get("MEASINFO")), R"({"type":"epoch","Ref":"UTC"})");
  // The default is compared as a Double zero, in keeping with the column's type; std::get throws
  // if TIME is not a scalar column.
  EXPECT_EQ(std::get<tabledesc::ScalarColumn>(time->kind).default_value, RecordValue(0.0));

  // Flag categories are named only in the full main table.
  EXPECT_TRUE(find_column(required, "FLAG_CATEGORY")->keywords.empty());
  const TableDesc full = schema_desc("MS", true).value();
  const ColumnDesc* category = find_column(full, "FLAG_CATEGORY");
  ASSERT_NE(category->keywords.get("CATEGORY"), nullptr);
  EXPECT_EQ(category->keywords.size(), 1u);
  const ColumnDesc* data = find_column(full, "DATA");
  EXPECT_EQ(data->data_type, DataType::Complex);
  // In a table description an ndim of -1 leaves the number of dimensions open, yet the column
  // still counts as an array.
  EXPECT_EQ(data->ndim, -1);
  EXPECT_TRUE(data->is_array());
}

TEST(MsSchema, VariableFrequencyReferenceAndRecordColumn) {
  const TableDesc spw = schema_desc("SPECTRAL_WINDOW", false).value();
  for (std::string_view name : {"CHAN_FREQ", "REF_FREQUENCY"}) {
    const auto* measinfo = find_column(spw, name)->keywords.get("MEASINFO");
    ASSERT_NE(measinfo, nullptr);
    // TabRefTypes and TabRefCodes are parallel: the code at a position stands for the type at the
    // same position. Codes 0 to 8 equal their position, but "Undefined", at position 9, has code
    // 64, so a position cannot be used in place of a code.
    EXPECT_EQ(json::to_json(*measinfo),
              R"({"type":"frequency","VarRefCol":"MEAS_FREQ_REF","TabRefTypes":{"shape":[10],"array":["REST","LSRK",)"
              R"("LSRD","BARY","GEO","TOPO","GALACTO","LGROUP","CMB","Undefined"]},)"
              R"("TabRefCodes":{"shape":[10],"array":[0,1,2,3,4,5,6,7,8,64]}})");
  }
  const TableDesc source = schema_desc("SOURCE", true).value();
  const ColumnDesc* model = find_column(source, "SOURCE_MODEL");
  EXPECT_TRUE(model->is_record());
  EXPECT_EQ(model->data_type, DataType::Record);
  const TableDesc syscal = schema_desc("SYSCAL", true).value();
  const ColumnDesc* tsys = find_column(syscal, "TANT_TSYS");
  EXPECT_TRUE(tsys->keywords.empty());
}

TEST(MsSchema, TableNameLookups) {
  const TableDesc main = schema_desc("MS", false).value();
  // No name at all, three spellings of "main" and "MS" itself all lead to the required variant of
  // the main table, unlike a subtable name, which is compared with the full variant below.
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"main"},
        std::optional<std::string_view>{"MAIN"}, std::optional<std::string_view>{"Main"},
        std::optional<std::string_view>{"MS"}})
    EXPECT_EQ(required_ms_desc(name).value(), main);
  EXPECT_EQ(required_ms_desc("STATE").value(), schema_desc("STATE", true).value());

  struct Case {
    std::string_view name;
    bool full;
  };
  // schema_desc matches table names exactly. It knows neither lower-case names nor the "MAIN"
  // alias, which required_ms_desc alone resolves, and an empty name is refused like an unknown
  // one.
  for (const Case& c : {Case{"ms", false}, Case{"antenna", true}, Case{"MAIN", true}, Case{"", false},
                        Case{"SYSCALL", false}}) {
    const auto got = schema_desc(c.name, c.full);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), MsError::Kind::MissingSchema);
    EXPECT_EQ(got.error().message(),
              fmt::format("descriptor for {} could not be read from the built-in schema", c.name));
  }
  // Lower-case "main" is an alias but lower-case "ms" is not, and the error repeats the name as
  // the caller gave it.
  EXPECT_EQ(required_ms_desc("ms").error().message(),
            "descriptor for ms could not be read from the built-in schema");
}

TEST(MsMainDesc, ExtraColumnsAndDmInfo) {
  // A new column is appended after TIME_CENTROID; a schema column is replaced in place;
  // special members are ignored.
  const TableDesc desc = main_table_desc(
      R"({"UVW":{"valueType":"float","ndim":1,"shape":[3]},"_keywords_":{"X":1},)"
      R"("DATA":{"valueType":"complex","ndim":2}})",
      std::nullopt).value();
  // The required main table has 21 columns. UVW replaces one of them, DATA adds one and
  // "_keywords_" adds none, which makes 22.
  ASSERT_EQ(desc.columns.size(), 22u);
  EXPECT_EQ(desc.columns[0].name, "UVW");
  EXPECT_EQ(desc.columns[0].data_type, DataType::Float);
  // The replacement takes over nothing from the schema's column: UVW was a Double with option 5
  // there, and here it has option 0 although the new description also gives a shape.
  EXPECT_EQ(desc.columns[0].option, 0);
  EXPECT_EQ(desc.columns[20].name, "TIME_CENTROID");
  EXPECT_EQ(desc.columns[21].name, "DATA");
  EXPECT_EQ(desc.columns[21].ndim, 2);
  // Still just MS_VERSION; the "X" given under "_keywords_" does not reach the table keywords.
  EXPECT_EQ(desc.keywords.size(), 1u);

  const auto dminfo = json::parse_json_record(
      R"({"*1":{"TYPE":"TiledShapeStMan","NAME":"TiledData","COLUMNS":["DATA"],)"
      R"("SPEC":{"DEFAULTTILESHAPE":[4,32,128]}}})").value();
  const TableDesc tiled = main_table_desc(R"({"DATA":{"valueType":"complex","ndim":2}})", dminfo).value();
  const ColumnDesc& data = tiled.columns.back();
  // TYPE becomes the manager type, NAME the group and SPEC's DEFAULTTILESHAPE the tile shape, for
  // the columns listed under COLUMNS. The others keep StandardStMan, as UVW shows below.
  EXPECT_EQ(data.data_manager_type, "TiledShapeStMan");
  EXPECT_EQ(data.data_manager_group, "TiledData");
  EXPECT_EQ(data.tile_shape, (std::vector<std::int64_t>{4, 32, 128}));
  EXPECT_EQ(tiled.columns[0].data_manager_type, "StandardStMan");
}

TEST(MsMainDesc, Refusals) {
  struct Case {
    std::optional<std::string_view> extra;
    std::optional<std::string_view> dminfo;
    MsError::Kind kind;
    std::string_view message;
  };
  // The kinds tell the stages apart: text that is not complete JSON is BadRecord, while JSON that
  // parses but describes no valid column is BadDesc. DATA is refused in the third case because
  // only the full main table has it and no extra column supplies it. An empty message means that
  // only the kind is checked.
  const Case cases[] = {
      {R"({"DATA":)", std::nullopt, MsError::Kind::BadRecord, ""},
      {R"({"DATA":{"valueType":"FLOAT32"}})", std::nullopt, MsError::Kind::BadDesc,
       R"(unknown column description class "column DATA: bad valueType FLOAT32")"},
      {std::nullopt, R"({"*1":{"TYPE":"StandardStMan","COLUMNS":["DATA"]}})", MsError::Kind::BadDmInfo,
       R"(dminfo names column "DATA", which is not among the columns being created)"},
      {std::nullopt, R"({"TYPE":"MemoryStMan"})", MsError::Kind::BadDmInfo, ""},
  };
  for (const Case& c : cases) {
    std::optional<types::TableRecord> dminfo;
    // The info itself must parse, so the refusal checked below comes from main_table_desc and not
    // from the JSON reader.
    if (c.dminfo) dminfo = json::parse_json_record(*c.dminfo).value();
    const auto got = main_table_desc(c.extra, dminfo);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(DefaultMs, MainTableAndSubtablesOpenAndRead) {
  testing::ScratchDir scratch;
  const std::string dir = scratch / "obs.ms";
  ASSERT_TRUE(default_ms(dir, std::nullopt, std::nullopt)) << default_ms(dir, std::nullopt, std::nullopt).error().message();

  const table::Table main = table::Table::open(dir, true).value();
  EXPECT_EQ(main.nrow(), 0u);
  // Compared as stored forms because a descriptor read from disk differs from the schema's in
  // array columns without a fixed shape.
  EXPECT_EQ(stored_forms(main.desc()), stored_forms(schema_desc("MS", false).value()));
  EXPECT_EQ(find_column(main.desc(), "DATA"), nullptr);
  const types::TableRecord& keywords = main.desc().keywords;
  // MS_VERSION and one link for each of the 12 subtables: 18 schema tables less MS and the five
  // that are not created. The loop indexes the keywords at i + 1 to step over MS_VERSION, so the
  // size is asserted first.
  ASSERT_EQ(keywords.size(), 13u);
  EXPECT_EQ(keywords.desc.fields[0].name, "MS_VERSION");
  EXPECT_EQ(keywords.values[0], RecordValue(2.0));
  for (std::size_t i = 0; i < std::size(kDefaultSubtables); ++i) {
    const std::string name(kDefaultSubtables[i]);
    SCOPED_TRACE(name);
    EXPECT_EQ(keywords.desc.fields[i + 1].name, name);
    EXPECT_EQ(keywords.values[i + 1], RecordValue(types::TablePath{"././" + name}));
    // The link is stored relative to the main table, and resolving it against that table's
    // directory gives the subtable's real path.
    EXPECT_EQ(json::resolve_subtable("././" + name, main.dir()), dir + "/" + name);

    const table::Table sub = table::Table::open(dir + "/" + name, true).value();
    EXPECT_EQ(stored_forms(sub.desc()), stored_forms(schema_desc(name, false).value()));
    EXPECT_EQ(sub.nrow(), 0u);
    // With no rows there is nothing to compare, but reading must still succeed for each column,
    // which shows that the storage behind it was written and can be opened.
    for (std::size_t c = 0; c < sub.desc().columns.size(); ++c) EXPECT_TRUE(sub.getcol(c, 0, 0));
  }
  // The five lookup-only subtables are not created.
  EXPECT_FALSE(std::filesystem::exists(dir + "/SOURCE"));
}

TEST(DefaultMs, ExtraColumnsAndDmInfoReachTheFiles) {
  testing::ScratchDir scratch;
  const std::string dir = scratch / "tiled.ms";
  const auto dminfo = json::parse_json_record(
      R"({"*1":{"TYPE":"TiledShapeStMan","NAME":"TiledData","COLUMNS":["DATA"],)"
      R"("SPEC":{"DEFAULTTILESHAPE":[4,32,128]}}})").value();
  const auto made = default_ms(dir, R"({"DATA":{"valueType":"complex","ndim":2}})", dminfo);
  ASSERT_TRUE(made) << made.error().message();
  const table::Table main = table::Table::open(dir, true).value();
  ASSERT_EQ(main.desc().columns.size(), 22u);
  EXPECT_EQ(main.desc().columns.back().name, "DATA");
  const auto managers = table::get_dminfo(main.dir(), main.dat()).value();
  ASSERT_EQ(managers.size(), 2u);
  // The key "*1" in the info passed in is not kept: once written, the manager that holds DATA is
  // listed as "*2", so look managers up by what was read back.
  EXPECT_EQ(managers.at("*2").type, "TiledShapeStMan");
  EXPECT_EQ(managers.at("*2").columns, std::vector<std::string>{"DATA"});
}

TEST(DefaultMs, RefusalsWriteNothing) {
  testing::ScratchDir scratch;
  const std::string dir = scratch / "bad.ms";
  const auto dminfo = json::parse_json_record(R"({"*1":{"TYPE":"StandardStMan","COLUMNS":["NO_SUCH"]}})").value();
  const auto made = default_ms(dir, std::nullopt, dminfo);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), MsError::Kind::BadDmInfo);
  // The info is checked before anything is created, so a refusal leaves not even an empty
  // directory. The second attempt below uses the same path and relies on that.
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Valid JSON, but DATA has no valueType, so this fails as a bad description and not as a bad
  // record.
  const auto bad_extra = default_ms(dir, R"({"DATA":{}})", std::nullopt);
  ASSERT_FALSE(bad_extra);
  EXPECT_EQ(bad_extra.error().kind(), MsError::Kind::BadDesc);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace tavorine
