// Row ordering, row selection and SELECT execution over small tables.
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "taql/eval.hpp"
#include "taql_tables.hpp"

using namespace tavorine;
using namespace tavorine::taql_testing;
using taql::EvalCtx;
using types::TableRecord;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A table with columns A (Int), B (Int), X (Double) and S (String) from per-row values.
// Columns a case leaves out stay empty.
struct Rows {
  std::vector<std::int32_t> a = {}, b = {};
  std::vector<double> x = {};
  std::vector<std::string> s = {};
};

class SelectRun : public ::testing::Test {
 protected:
  void use(const Rows& rows, TableRecord keywords = {}) {
    std::vector<ColumnDesc> cols = {scalar("A", DataType::Int), scalar("B", DataType::Int),
                                    scalar("X", DataType::Double), scalar("S", DataType::String)};
    std::vector<std::vector<RecordValue>> values(4);
    for (std::size_t r = 0; r < rows.a.size(); ++r) {
      values[0].push_back(RecordValue(rows.a[r]));
      values[1].push_back(RecordValue(r < rows.b.size() ? rows.b[r] : 0));
      values[2].push_back(RecordValue(r < rows.x.size() ? rows.x[r] : 0.0));
      values[3].push_back(RecordValue(r < rows.s.size() ? rows.s[r] : std::string()));
    }
    const std::string path = dir_ / ("t" + std::to_string(count_++));
    tabledesc::TableDesc desc;
    desc.name = "T";
    desc.columns = std::move(cols);
    desc.keywords = std::move(keywords);
    auto created = table::create_table(path, desc, std::move(values));
    ASSERT_TRUE(created) << created.error().message();
    auto opened = table::Table::open(path, true);
    ASSERT_TRUE(opened);
    table_ = std::make_unique<table::Table>(std::move(*opened));
    list_ = {table_.get()};
  }

  // The selected rows, or the error's text.
  std::string rows_of(std::string_view statement) {
    auto select = taql::parse_select_statement(statement);
    if (!select) return "error: " + select.error().display_text();
    EvalCtx ctx = taql::row_ctx(*table_, list_);
    auto rows = taql::select_rows(ctx, *select);
    if (!rows) return "error: " + rows.error().display_text();
    return fmt::format("{}", fmt::join(*rows, ","));
  }

  taql::TaqlOutcome<taql::TaqlTable> run(std::string_view statement) {
    std::vector<std::string> changed;
    auto result = taql::execute_into(statement, list_, changed);
    if (!result) return fail(result.error());
    taql::TaqlTable table = std::move(*result->table());
    table.box_columns();  // the values of typed columns as the cells they stand for
    return table;
  }

  tavorine::testing::ScratchDir dir_;
  int count_ = 0;
  std::unique_ptr<table::Table> table_;
  std::vector<const table::Table*> list_;
};

TEST_F(SelectRun, OrderingIsStableAndDescReversesItsKeyOnly) {
  struct Case {
    Rows rows;
    std::string statement;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{3, 1, 2}}, "SELECT * FROM $1 ORDERBY A", "1,2,0"},
      {{{3, 1, 2}}, "SELECT * FROM $1 ORDERBY A DESC", "0,2,1"},
      {{{5, 5, 1}}, "SELECT * FROM $1 ORDERBY A", "2,0,1"},
      {{{5, 5, 1}}, "SELECT * FROM $1 ORDERBY A DESC", "0,1,2"},
      {{{1, 1, 0}, {3, 9, 5}}, "SELECT * FROM $1 ORDERBY A, B", "2,0,1"},
      {{{1, 1, 0}, {3, 9, 5}}, "SELECT * FROM $1 ORDERBY A DESC, B", "0,1,2"},
      {{{1, 1, 0}, {9, 3, 5}}, "SELECT * FROM $1 ORDERBY A DESC, B", "1,0,2"},
      {{{1, 1, 0}, {3, 9, 5}}, "SELECT * FROM $1 ORDERBY A, B DESC", "2,1,0"},
      // Typed double keys, text keys and expression keys take the same rules.
      {{{0, 0, 0}, {}, {2.5, -1.0, 2.5}}, "SELECT * FROM $1 ORDERBY X DESC", "0,2,1"},
      {{{0, 0, 0}, {}, {}, {"b", "a", "b"}}, "SELECT * FROM $1 ORDERBY S", "1,0,2"},
      {{{3, 1, 2}}, "SELECT * FROM $1 ORDERBY -A", "0,2,1"},
      // Texts before numbers: first for ASC, last for DESC.
      {{{3, 1, 2}}, "SELECT * FROM $1 ORDERBY IIF(A==1, 'x', A)", "1,2,0"},
      {{{3, 1, 2}}, "SELECT * FROM $1 ORDERBY IIF(A==1, 'x', A) DESC", "0,2,1"},
      {{{7}}, "SELECT * FROM $1 ORDERBY A", "0"},
      {{{}}, "SELECT * FROM $1 ORDERBY A", ""},
  };
  for (const auto& c : cases) {
    use(c.rows);
    EXPECT_EQ(rows_of(c.statement), c.expected) << c.statement;
  }
}

TEST_F(SelectRun, UnorderedKeysStillGiveAPermutation) {
  // NaN equals every number, Bool and Int are unordered: the comparator is not
  // transitive, yet every row comes back exactly once.
  Rows rows;
  for (int r = 0; r < 200; ++r) {
    rows.a.push_back((r * 37) % 11);
    rows.x.push_back(r % 3 == 0 ? kNaN : (r * 53) % 17);
  }
  use(rows);
  for (const char* statement : {"SELECT * FROM $1 ORDERBY X", "SELECT * FROM $1 ORDERBY X DESC, A",
                                "SELECT * FROM $1 ORDERBY IIF(A > 5, A > 7, A)", "SELECT * FROM $1 ORDERBY A, X"}) {
    auto select = taql::parse_select_statement(statement);
    ASSERT_TRUE(select);
    EvalCtx ctx = taql::row_ctx(*table_, list_);
    auto got = taql::select_rows(ctx, *select);
    ASSERT_TRUE(got) << statement;
    std::vector<std::int64_t> sorted = *got;
    std::sort(sorted.begin(), sorted.end());
    for (std::int64_t r = 0; r < 200; ++r) ASSERT_EQ(sorted[static_cast<std::size_t>(r)], r) << statement;
  }
  // Where the keys are ordered the result is ordered: A then X (no NaN in X's role here
  // since A decides first whenever the A values differ).
  EXPECT_EQ(rows_of("SELECT * FROM $1 WHERE A == 3 && !isnan(X) ORDERBY X"),
            rows_of("SELECT * FROM $1 WHERE A == 3 && !isnan(X) ORDERBY X, A"));
}

// The one order and the one notion of a key that NaN and -0.0 get everywhere: NaN after
// every number whatever its sign, DESC the reverse with equal keys in row order; -0.0 and
// 0.0 one key, every NaN one key (groups in the order of their first rows); IN finds
// 0.0 as -0.0 and never a NaN; GMIN and GMAX are NaN when any value is.
TEST_F(SelectRun, NaNAndSignedZeroKeepTheirPlaces) {
  const double inf = std::numeric_limits<double>::infinity();
  use({{0, 1, 2, 3, 4, 5}, {}, {kNaN, -0.0, 0.0, -inf, 1.0, std::copysign(kNaN, -1.0)}});
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT A AS V FROM $1 ORDERBY X", "3,1,2,4,0,5"},
      {"SELECT A AS V FROM $1 ORDERBY X DESC", "0,5,4,1,2,3"},
      {"SELECT A AS V FROM $1 ORDERBY X + 0", "3,1,2,4,0,5"},  // through the value comparator
      {"SELECT A AS V FROM $1 ORDERBY X + 0 DESC", "0,5,4,1,2,3"},
      {"SELECT A AS V FROM $1 ORDERBY X, A DESC", "3,2,1,4,5,0"},
      {"SELECT GCOUNT() AS V FROM $1 GROUPBY X", "2,2,1,1"},
      {"SELECT GROWID()[0] AS V FROM $1 GROUPBY X", "0,1,3,4"},
      {"SELECT GROWID()[0] AS V FROM $1 WHERE A >= 0 GROUPBY X + 0", "0,1,3,4"},
      {"SELECT UNIQUE X AS V FROM $1", "nan,-0,-inf,1"},
      {"SELECT GMIN(X) AS V FROM $1", "nan"},
      {"SELECT GMAX(X) AS V FROM $1", "nan"},
      {"SELECT GMIN(X) AS V FROM $1 WHERE !isnan(X)", "-inf"},
      {"SELECT GMAX(X) AS V FROM $1 WHERE !isnan(X)", "1"},
      {"SELECT A AS V FROM $1 WHERE X IN [0.0]", "1,2"},
      {"SELECT A AS V FROM $1 WHERE X IN [-0.0, 1]", "1,2,4"},
      {"SELECT A AS V FROM $1 WHERE X NOT IN [0.0]", "0,3,4,5"},
      {"SELECT A AS V FROM $1 WHERE X IN [0.0 / 0, -1.0 / 0]", "3"},
      {"SELECT A AS V FROM $1 WHERE X IN ([SELECT X FROM $1 WHERE A == 2])", "1,2"},
      {"SELECT A AS V FROM $1 WHERE X IN ([SELECT X FROM $1 WHERE A == 0])", ""},
  };
  const auto text_of = [](const RecordValue& v) {
    if (const auto* d = v.get_if<double>()) return std::isnan(*d) ? std::string("nan") : fmt::format("{}", *d);
    if (const auto* i = v.get_if<std::int32_t>()) return fmt::format("{}", *i);
    if (const auto* l = v.get_if<std::int64_t>()) return fmt::format("{}", *l);
    return std::string("?");
  };
  for (const auto& [statement, want] : cases) {
    auto result = run(statement);
    ASSERT_TRUE(result) << statement << ": " << result.error().display_text();
    std::vector<std::string> got;
    for (const auto& v : result->columns[0]) got.push_back(text_of(v));
    EXPECT_EQ(fmt::format("{}", fmt::join(got, ",")), want) << statement;
  }
}

TEST_F(SelectRun, WhereOffsetLimit) {
  use({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM $1", "0,1,2,3,4,5,6,7,8,9"},
      {"SELECT * FROM $1 OFFSET 2 LIMIT 3", "2,3,4"},
      {"SELECT * FROM $1 OFFSET 20", ""},
      {"SELECT * FROM $1 LIMIT 0", ""},
      {"SELECT * FROM $1 LIMIT 20", "0,1,2,3,4,5,6,7,8,9"},
      {"SELECT * FROM $1 WHERE A % 3 == 0 ORDERBY A DESC LIMIT 2", "9,6"},
      // A string condition is truthy; a condition that fails ends the selection.
      {"SELECT * FROM $1 WHERE 'x'", "0,1,2,3,4,5,6,7,8,9"},
      {"SELECT * FROM $1 WHERE NOSUCH > 1", "error: attribute `NOSUCH` of table does not exist"},
      {"SELECT * FROM $1 WHERE 10 / (A - 5) > 0", "error: TaQL error: row 5: division by zero"},
      // Key errors end the selection.
      {"SELECT * FROM $1 ORDERBY NOSUCH", "error: attribute `NOSUCH` of table does not exist"},
  };
  for (const auto& [statement, expected] : cases) EXPECT_EQ(rows_of(statement), expected) << statement;
  // Negative values (the parser takes none, callers may build them) count as 0.
  const std::vector<std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, std::size_t>> signed_cases = {
      {-1, std::nullopt, 10}, {std::nullopt, -5, 0}, {INT64_MIN, INT64_MAX, 10}, {INT64_MAX, 1, 0}};
  for (const auto& [offset, limit, count] : signed_cases) {
    taql::Select select;
    select.offset = offset;
    select.limit = limit;
    EvalCtx ctx = taql::row_ctx(*table_, list_);
    auto rows = taql::select_rows(ctx, select);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), count);
  }
  EXPECT_EQ(taql::execute_row_order({4, 0, 2}), (std::vector<std::uint64_t>{4, 0, 2}));
}

TEST_F(SelectRun, ProjectionNamesAndUnique) {
  TableRecord keywords;
  keywords.set("SUB", types::TablePath{"./SUB"});
  keywords.set("n", RecordValue(std::int32_t{4}));
  use({{1, 1, 2, 3}, {5, 6, 7, 8}, {0.5, 1.5, 2.5, 3.5}}, keywords);

  auto all = run("SELECT * FROM $1 WHERE A > 1");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->colnames, (std::vector<std::string>{"A", "B", "X", "S"}));
  EXPECT_EQ(all->columns[1], (std::vector<RecordValue>{RecordValue(std::int32_t{7}), RecordValue(std::int32_t{8})}));
  // Keywords travel with subtable references resolved against the source directory.
  const auto* sub = all->source_keywords.get("SUB");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(std::get<types::TablePath>(*sub).path, dir_.path() + "/SUB");

  auto named = run("SELECT A+1, B, A*2 AS x, A-1, rowid FROM $1 WHERE A > 1");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->colnames, (std::vector<std::string>{"col0", "B", "x", "col1", "rowid"}));
  EXPECT_EQ(named->columns[0], (std::vector<RecordValue>{RecordValue(std::int64_t{3}), RecordValue(std::int64_t{4})}));
  EXPECT_EQ(named->columns[4], (std::vector<RecordValue>{RecordValue(std::int64_t{2}), RecordValue(std::int64_t{3})}));

  // UNIQUE after LIMIT: the limit cuts first, then duplicates go.
  auto unique = run("SELECT UNIQUE A FROM $1 LIMIT 3");
  ASSERT_TRUE(unique);
  EXPECT_EQ(unique->columns[0], (std::vector<RecordValue>{RecordValue(std::int32_t{1}), RecordValue(std::int32_t{2})}));

  auto none = run("SELECT A, X FROM $1 WHERE A > 10");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->colnames.size(), 2u);
  EXPECT_TRUE(none->columns[0].empty() && none->columns[1].empty());
  EXPECT_FALSE(none->source_keywords.empty());

  // A subquery runs through the same executor.
  auto by_subquery = run("SELECT A FROM $1 WHERE B == [SELECT B FROM $1 WHERE A == 3][0]");
  ASSERT_TRUE(by_subquery) << by_subquery.error().display_text();
  EXPECT_EQ(by_subquery->columns[0], std::vector<RecordValue>{RecordValue(std::int32_t{3})});

  struct Failure {
    std::string statement;
    std::string prefix;
  };
  const std::vector<Failure> failures = {
      {"SELECT NOSUCH FROM $1", "attribute `NOSUCH` of table does not exist"},
      {"SELECT A FROM $3", "table $N references an out-of-range table (got 3)"},
      // Paths are quoted: the scratch directory's random name may hold a piece that reads
      // as a number (6E71) and would end an unquoted path.
      {"SELECT A FROM '" + dir_.path() + "/missing'", "TaQL error: cannot open table " + dir_.path() + "/missing: "},
      {"SELECT A FROM $1 HAVING A > 1", "TaQL parse error: HAVING without GROUPBY"},
  };
  for (const auto& f : failures) {
    auto result = run(f.statement);
    ASSERT_FALSE(result) << f.statement;
    EXPECT_EQ(result.error().display_text().substr(0, f.prefix.size()), f.prefix) << f.statement;
  }
}

TEST_F(SelectRun, FromPathAndReferenceSource) {
  use({{4, 3, 2, 1}});
  auto by_path = run("SELECT A FROM '" + table_->dir() + "' ORDERBY A LIMIT 2");
  ASSERT_TRUE(by_path) << by_path.error().display_text();
  EXPECT_EQ(by_path->columns[0], (std::vector<RecordValue>{RecordValue(std::int32_t{1}), RecordValue(std::int32_t{2})}));

  // Over a reference table, row numbers and cells are the reference's own.
  auto shared = std::make_shared<const table::Table>(std::move(*table_));
  table::Table view = table::Table::reference(shared, {3, 1});
  list_ = {&view};
  auto over_view = run("SELECT A, rowid FROM $1 ORDERBY A DESC");
  ASSERT_TRUE(over_view);
  EXPECT_EQ(over_view->columns[0], (std::vector<RecordValue>{RecordValue(std::int32_t{3}), RecordValue(std::int32_t{1})}));
  EXPECT_EQ(over_view->columns[1], (std::vector<RecordValue>{RecordValue(std::int64_t{1}), RecordValue(std::int64_t{0})}));
}

}  // namespace

namespace {

// Result columns written as a table: the type all values share, shapes fixed only when
// every cell has the same one, kinds that share no type refused before anything is written.
TEST(ResultTable, ColumnTypesComeFromAllValues) {
  using types::ArrayValue;
  using types::TablePath;
  tavorine::testing::ScratchDir dir;
  taql::TaqlTable result;
  result.colnames = {"mixed_numbers", "paths", "same_shape", "shapes", "ints", "flags_and_ints"};
  result.columns = {
      {RecordValue(std::int32_t{1}), RecordValue(2.5), RecordValue(std::int64_t{3})},
      {RecordValue(TablePath{"/a/SUB"}), RecordValue(std::string("x")), RecordValue(TablePath{"b"})},
      {RecordValue(ArrayValue{{2}, std::vector<double>{1, 2}}), RecordValue(ArrayValue{{2}, std::vector<double>{3, 4}}),
       RecordValue(ArrayValue{{2}, std::vector<double>{5, 6}})},
      {RecordValue(ArrayValue{{1}, std::vector<std::int32_t>{1}}),
       RecordValue(ArrayValue{{2}, std::vector<std::int32_t>{1, 2}}),
       RecordValue(ArrayValue{{0}, std::vector<std::int32_t>{}})},
      {RecordValue(std::int32_t{0}), RecordValue(std::int32_t{0}), RecordValue(std::int32_t{0})},
      // Bool beside numbers is the number 0 or 1, as NumPy promotes it.
      {RecordValue(true), RecordValue(std::int32_t{5}), RecordValue(false)},
  };
  const std::string path = dir / "r";
  auto written = taql::write_result_table(path, result);
  ASSERT_TRUE(written) << written.error().display_text();
  auto t = table::Table::open(path, true);
  ASSERT_TRUE(t);
  const auto& cols = t->desc().columns;
  EXPECT_EQ(cols[0].data_type, DataType::Double);
  EXPECT_EQ(cols[1].data_type, DataType::String);
  EXPECT_TRUE(cols[2].is_array() && cols[2].shape == std::vector<std::int64_t>{2});
  EXPECT_TRUE(cols[3].is_array() && cols[3].ndim == 1 && (!cols[3].shape || cols[3].shape->empty()));
  EXPECT_EQ(*t->getcell(1, 0), RecordValue(std::string("/a/SUB")));
  EXPECT_EQ(*t->getcell(0, 2), RecordValue(3.0));
  EXPECT_EQ(*t->getcell(3, 1), RecordValue(ArrayValue{{2}, std::vector<std::int32_t>{1, 2}}));
  EXPECT_EQ(cols[5].data_type, DataType::Int);
  EXPECT_EQ(*t->getcell(5, 0), RecordValue(std::int32_t{1}));

  taql::TaqlTable empty;
  empty.colnames = {"a"};
  empty.columns = {{}};
  ASSERT_TRUE(taql::write_result_table(dir / "e", empty));
  EXPECT_EQ(table::Table::open(dir / "e", true)->desc().columns[0].data_type, DataType::Int64);

  for (const auto& bad : std::vector<std::vector<RecordValue>>{
           {RecordValue(std::string("a")), RecordValue(1.0)},
           {RecordValue(true), RecordValue(std::string("a"))},
           {RecordValue(1.0), RecordValue(ArrayValue{{1}, std::vector<double>{1}})}}) {
    taql::TaqlTable mixed;
    mixed.colnames = {"m"};
    mixed.columns = {bad};
    auto refused = taql::write_result_table(dir / "m", mixed);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display_text().find("result column m:"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "m"));
  }
}

}  // namespace
