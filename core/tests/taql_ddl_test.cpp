// The table statements: CREATE TABLE, SELECT ... INTO, ALTER TABLE, DROPTABLE, and the
// looking statements COUNT, CALC and SHOW / HELP.
#include <complex>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "taql/ddl.hpp"
#include "taql_tables.hpp"
#include "writer_process.hpp"

using namespace tavorine;
using namespace tavorine::taql_testing;
using types::ArrayValue;
using types::TableRecord;
namespace fs = std::filesystem;

namespace {

// Gives each test a scratch directory of its own and runs TaQL statements on tables stored there.
// Both error_of and query go through exec, so changed_ describes the latest statement run through
// any of the three. Results are mostly checked by opening the table again from disk, which tests
// what the statement left there and not an object in memory.
class Ddl : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }

  // Runs a statement with the tables as $1, $2, ...; the changed paths land in changed_.
  taql::TaqlOutcome<taql::TaqlResult> exec(const std::string& text, std::vector<const table::Table*> tables = {}) {
    // Emptied first so that the list belongs to this statement alone; a test must read it before
    // running the next one. It can hold paths after a failure too, as the ALTER TABLE and
    // DROPTABLE tests check.
    changed_.clear();
    return taql::execute_into(text, tables, changed_);
  }
  // The error's display text, or "ok".
  std::string error_of(const std::string& text, std::vector<const table::Table*> tables = {}) {
    auto result = exec(text, std::move(tables));
    // Lets a table of cases compare one string, whether the statement is meant to fail or to
    // succeed.
    return result ? "ok" : result.error().display_text();
  }
  taql::TaqlTable query(const std::string& text, std::vector<const table::Table*> tables = {}) {
    auto result = exec(text, std::move(tables));
    EXPECT_TRUE(result) << text << ": " << result.error().display_text();
    // A failed statement, or one whose result is not a table, gives an empty table, so callers
    // check the row count before they index a cell.
    if (!result || !result->table()) return {};
    taql::TaqlTable table = std::move(*result->table());
    // The tests compare columns cell by cell as RecordValue, so the boxing is done here once for
    // them.
    table.box_columns();
    return table;
  }
  table::Table open(const std::string& name) const {
    auto t = table::Table::open(path(name), true);
    // Throws because ASSERT cannot be used in a function that returns a value; the test framework
    // reports the exception as a failure of the running test.
    if (!t) throw std::runtime_error(t.error().message());
    return std::move(*t);
  }
  // A table of rows a = 1, 2, 3 (Int) and b = 0.5, 1.5, 2.5 (Double) with the keyword
  // origin = "src".
  table::Table three_rows(const std::string& name) const {
    tabledesc::TableDesc desc;
    desc.columns = {scalar("a", DataType::Int), scalar("b", DataType::Double)};
    desc.keywords.set("origin", RecordValue(std::string("src")));
    // The outer list runs over columns and the inner one over rows, in the order of desc.columns.
    std::vector<std::vector<RecordValue>> values = {
        {RecordValue(std::int32_t{1}), RecordValue(std::int32_t{2}), RecordValue(std::int32_t{3})},
        {RecordValue(0.5), RecordValue(1.5), RecordValue(2.5)}};
    auto created = table::create_table(path(name), desc, std::move(values));
    if (!created) throw std::runtime_error(created.error().message());
    // Opened again instead of using what create_table returned, so the caller's table reflects the
    // files. It is a snapshot for the tests: after a statement changes the table, they open it
    // once more.
    return open(name);
  }
  std::vector<RecordValue> column(const table::Table& t, std::size_t c) const {
    // Reads from row 0 over the full row count, so the result has one value per row.
    auto cells = t.getcol(c, 0, t.nrow());
    if (!cells) throw std::runtime_error(cells.error().message());
    return *cells;
  }

  tavorine::testing::ScratchDir dir_;
  std::vector<std::string> changed_;
};

// Makes the held type explicit. An integer from a query is an Int64 value, so expected cells of
// Int columns have to be built as 32-bit ones.
RecordValue i32(std::int32_t v) { return RecordValue(v); }

// ---------------------------------------------------------------------------------------
// CREATE TABLE

TEST_F(Ddl, CreateTableGrammarErrorsCreateNothing) {
  struct Case {
    std::string rest;  // after CREATE TABLE 'P'
    std::string expected;
  };
  // The large numbers sit at limits: 2147483648 is one more than a signed 32-bit extent can hold,
  // and 4294967296 rows are 2^32. The 65536 by 65536 doubles have extents that fit, but the cell
  // would take 2^35 bytes. Three extents of 4294967295 multiply to almost 2^96, so the size check
  // must not let a 64-bit product wrap to something small. MAXLEN 4294967297 would become 1 if it
  // were cut to 32 bits.
  const std::vector<Case> cases = {
      {"[a ushort]", "TaQL error: unknown DDL type: ushort"},
      {"[a INT b INT]", "TaQL parse error: expected , or ] in column list, found `b`"},
      {"[a INT", "TaQL parse error: expected , or ] in column list, found the end of the statement"},
      {"[a INT, a DOUBLE]", "column a already exists"},
      {"KEYWORDS a=-1", "TaQL parse error: expected literal, found `-`"},
      {"KEYWORDS a", "TaQL parse error: expected `=`, found the end of the statement"},
      {"LIMIT x", "TaQL parse error: expected integer LIMIT, found `x`"},
      {"LIMIT 4294967296", "TaQL error: LIMIT 4294967296 is more rows than a table can hold"},
      {"[a INT [NDIM=x]]", "TaQL parse error: expected integer NDIM, found `x`"},
      {"[a INT MAXLEN=y]", "TaQL parse error: expected integer MAXLEN, found `y`"},
      {"[a INT [OPTION=]]", "TaQL parse error: expected integer OPTION, found `]`"},
      {"[a STRING [MAXLEN=4294967297]]", "TaQL parse error: MAXLEN 4294967297 is out of range"},
      {"[a INT [SHAPE=[]]]", "TaQL parse error: expected integer in SHAPE, found `]`"},
      {"[a INT [SHAPE=[2 3]]]", "TaQL parse error: expected , or ] in SHAPE, found `3`"},
      {"[a INT [SHAPE=[2,", "TaQL parse error: expected integer in SHAPE, found the end of the statement"},
      // Extents are stored in 32 bits; a cell must stay within what a flush may build.
      {"[a INT [NDIM=1, SHAPE=[2147483648]]]", "TaQL error: SHAPE too large"},
      {"[a DOUBLE [NDIM=2, SHAPE=[65536, 65536]]]", "TaQL error: SHAPE too large"},
      {"[a STRING [NDIM=1, SHAPE=[40000000]]]", "TaQL error: SHAPE too large"},
      {"[a DOUBLE [NDIM=3, SHAPE=[4294967295, 4294967295, 4294967295]]]", "TaQL error: SHAPE too large"},
      // The column list comes before the clauses.
      {"LIMIT 5 [a INT]",
       "TaQL parse error: trailing tokens after query: `[ a INT ]`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(fmt::format("CREATE TABLE '{}' {}", path("P"), c.rest)), c.expected) << c.rest;
    // The cases share one path, so nothing may be created before the whole statement has been
    // accepted. A directory left by one case would also disturb the next.
    EXPECT_FALSE(fs::exists(path("P"))) << c.rest;
    EXPECT_TRUE(changed_.empty()) << c.rest;
  }
  // A missing path and an empty one both fail where the path is expected; the message shows the
  // empty string as the token found.
  EXPECT_EQ(error_of("CREATE TABLE"), "TaQL parse error: expected table path, found the end of the statement");
  EXPECT_EQ(error_of("CREATE TABL 'x'"), "TaQL parse error: expected TABLE");
  EXPECT_EQ(error_of("CREATE TABLE ''"), "TaQL parse error: expected table path, found \"\"");
}

TEST_F(Ddl, CreateTableWithLimitAndZeroArrays) {
  const std::string p = path("P");
  // Keywords and type names are taken in any mix of cases, and column options work with or without
  // their own brackets, as NDIM=1 on v shows. LIMIT gives the number of rows to create, each
  // filled with zero values of the column's type.
  auto created = exec(fmt::format(
      "create table '{}' [a InT, b dOuble [NDIM=1, SHAPE=[4]], m c8 [NDIM=2, SHAPE=[2,3]], v r4 NDIM=1, "
      "f b, s s [COMMENT='text', MAXLEN=8], z c [NDIM=2, SHAPE=[2, 0]]] "
      "KEYWORDS k=1, s='x', f=2.5, d=true, k=7, big=3000000000 LIMIT 3",
      p));
  ASSERT_TRUE(created) << created.error().display_text();
  // Guards the dereference in the next line.
  ASSERT_NE(created->created_path(), nullptr);
  EXPECT_EQ(*created->created_path(), p);
  EXPECT_EQ(changed_, std::vector<std::string>{p});

  const table::Table t = open("P");
  ASSERT_EQ(t.nrow(), 3u);
  const auto& cols = t.desc().columns;
  ASSERT_EQ(t.colnames(), (std::vector<std::string>{"a", "b", "m", "v", "f", "s", "z"}));
  EXPECT_EQ(cols[0].data_type, DataType::Int);
  EXPECT_FALSE(cols[0].is_array());
  // Shapes are kept first axis fastest: SHAPE=[2,3] is stored as [3, 2].
  EXPECT_EQ(cols[2].shape, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(cols[2].data_type, DataType::DComplex);
  EXPECT_TRUE(cols[3].is_array());
  EXPECT_EQ(cols[3].ndim, 1);
  // An open shape may read back as missing or as an empty list; both mean that no shape is fixed.
  EXPECT_TRUE(!cols[3].shape || cols[3].shape->empty());
  // COMMENT is accepted but the column's comment stays empty, while MAXLEN is stored.
  EXPECT_EQ(cols[5].comment, "");
  EXPECT_EQ(cols[5].max_length, 8);
  for (std::uint64_t r = 0; r < 3; ++r) {
    EXPECT_EQ(*t.getcell(0, r), i32(0));
    EXPECT_EQ(*t.getcell(1, r), RecordValue(ArrayValue{{4}, std::vector<double>(4, 0.0)}));
    // Cells use the axis order of the statement, so the cell has shape {2, 3} while the
    // description above holds {3, 2}. Mixing up the two orders still gives 6 elements, which is
    // why the shape is compared as well.
    EXPECT_EQ(*t.getcell(2, r), RecordValue(ArrayValue{{2, 3}, std::vector<std::complex<double>>(6)}));
    EXPECT_EQ(t.getcell(3, r)->get_if<ArrayValue>()->data.size(), 0u);
    EXPECT_EQ(*t.getcell(4, r), RecordValue(false));
    EXPECT_EQ(*t.getcell(5, r), RecordValue(std::string()));
    // Two ways to an empty cell: column v has no fixed shape, and column z has SHAPE=[2, 0], whose
    // product is 0.
    EXPECT_EQ(t.getcell(6, r)->get_if<ArrayValue>()->data.size(), 0u);
  }
  // A repeated keyword keeps its place and takes the later value; integers beyond 32 bits
  // keep their value.
  const TableRecord& kw = t.desc().keywords;
  // Six assignments with k given twice leave five keywords.
  ASSERT_EQ(kw.size(), 5u);
  EXPECT_EQ(kw.desc.fields[0].name, "k");
  // A number that fits 32 bits is held as Int. The value 3000000000 lies above 2147483647 and is
  // held as Int64, so it neither wraps nor fails.
  EXPECT_EQ(*kw.get("k"), i32(7));
  EXPECT_EQ(*kw.get("s"), RecordValue(std::string("x")));
  EXPECT_EQ(*kw.get("f"), RecordValue(2.5));
  EXPECT_EQ(*kw.get("d"), RecordValue(true));
  EXPECT_EQ(*kw.get("big"), RecordValue(std::int64_t{3000000000}));

  // Without a column list and a LIMIT: a table of no columns and no rows.
  ASSERT_TRUE(exec(fmt::format("CREATE TABLE '{}'", path("E"))));
  EXPECT_EQ(open("E").desc().columns.size(), 0u);
  EXPECT_EQ(open("E").nrow(), 0u);
}

TEST_F(Ddl, NewTablesReplaceTablesButNoOtherDirectory) {
  // A table standing at the path is replaced as a whole: its columns and its row count
  // (which table.lock also records) are gone.
  tabledesc::TableDesc old_desc;
  old_desc.columns = {scalar("x", DataType::Double)};
  // The five old rows differ from the LIMIT 2 below, so a row count surviving from the old table
  // would show.
  ASSERT_TRUE(table::WritableTable::create_new(path("P"), old_desc, {}, 5));
  ASSERT_TRUE(exec(fmt::format("CREATE TABLE '{}' [a INT] LIMIT 2", path("P"))));
  EXPECT_EQ(open("P").colnames(), std::vector<std::string>{"a"});
  EXPECT_EQ(open("P").nrow(), 2u);
  const table::Table src = three_rows("src");
  // Seven old rows against three selected ones, for the same reason as above.
  ASSERT_TRUE(table::WritableTable::create_new(path("Q"), old_desc, {}, 7));
  ASSERT_TRUE(exec(fmt::format("SELECT a INTO '{}' FROM $1", path("Q")), {&src}));
  EXPECT_EQ(open("Q").nrow(), 3u);

  // An empty directory is taken; one holding anything but a table, or a file, is not.
  fs::create_directory(path("empty"));
  ASSERT_TRUE(exec(fmt::format("CREATE TABLE '{}' [a INT]", path("empty"))));
  fs::create_directory(path("home"));
  std::ofstream(path("home") + "/notes.txt") << "kept";
  std::ofstream(path("file")) << "kept";
  // CREATE TABLE and SELECT INTO must refuse the same targets with the same reason; just the
  // statement's name in the message differs.
  for (const std::string& target : {path("home"), path("file")}) {
    const std::string why = target == path("file") ? "it exists and is not a directory"
                                                   : "it is a directory that holds no table";
    EXPECT_EQ(error_of(fmt::format("CREATE TABLE '{}' [a INT]", target)),
              fmt::format("TaQL error: CREATE TABLE {}: {}", target, why));
    EXPECT_EQ(error_of(fmt::format("SELECT a INTO '{}' FROM $1", target), {&src}),
              fmt::format("TaQL error: SELECT INTO {}: {}", target, why));
  }
  EXPECT_TRUE(fs::exists(path("home") + "/notes.txt"));
  // The refusal has to come before any table file is written into the directory.
  EXPECT_FALSE(fs::exists(path("home") + "/table.dat"));
  // Four bytes are the word kept, so the file was neither replaced nor emptied.
  EXPECT_EQ(fs::file_size(path("file")), 4u);
}

// ---------------------------------------------------------------------------------------
// SELECT ... INTO

TEST_F(Ddl, SelectIntoTypesColumnsByTheirValues) {
  tabledesc::TableDesc desc;
  // The first three types are narrower than what arithmetic in a query gives, so the test can tell
  // a type that was kept from one that was widened. The array's description has {3, 2} for cells
  // of shape {2, 3}, the reversed axis order.
  desc.columns = {scalar("u", DataType::UChar), scalar("sh", DataType::Short), scalar("c", DataType::Complex),
                  array("arr", DataType::Double, "StandardStMan", {3, 2})};
  desc.keywords.set("origin", RecordValue(std::string("src")));
  const ArrayValue cell{{2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6}};
  ASSERT_TRUE(table::create_table(path("src"), desc,
                                  {{RecordValue(std::uint8_t{7})},
                                   {RecordValue(std::int16_t{-3})},
                                   {RecordValue(std::complex<float>{1, 2})},
                                   {RecordValue(cell)}}));
  const table::Table src = open("src");
  const std::string p = path("P");
  // An expression without AS is named by a counter of its own: u*2 is the fifth item but the first
  // unnamed one, so it becomes col0.
  auto into = exec(fmt::format("SELECT u, sh, c, arr, u*2, 'x' AS s INTO '{}' FROM $1", p), {&src});
  ASSERT_TRUE(into) << into.error().display_text();
  EXPECT_EQ(*into->created_path(), p);
  EXPECT_EQ(changed_, std::vector<std::string>{p});
  const table::Table t = open("P");
  EXPECT_EQ(t.colnames(), (std::vector<std::string>{"u", "sh", "c", "arr", "col0", "s"}));
  const std::vector<DataType> types = {DataType::UChar, DataType::Short,  DataType::Complex,
                                       DataType::Double, DataType::Int64, DataType::String};
  // Plain columns keep their types, even UChar and Short. The product u*2 is an Int64, although u
  // is a UChar.
  for (std::size_t c = 0; c < types.size(); ++c) EXPECT_EQ(t.desc().columns[c].data_type, types[c]) << c;
  EXPECT_TRUE(t.desc().columns[3].is_array());
  EXPECT_EQ(t.desc().columns[3].ndim, 2);
  EXPECT_EQ(*t.getcell(3, 0), RecordValue(cell));
  EXPECT_EQ(*t.getcell(2, 0), RecordValue(std::complex<float>{1, 2}));
  // The source's keywords stay with the source.
  EXPECT_TRUE(t.desc().keywords.empty());

  // No rows: Int64 columns of the result's names.
  ASSERT_TRUE(exec(fmt::format("SELECT u, c INTO '{}' FROM $1 WHERE u > 100", path("E")), {&src}));
  const table::Table e = open("E");
  EXPECT_EQ(e.nrow(), 0u);
  EXPECT_EQ(e.colnames(), (std::vector<std::string>{"u", "c"}));
  // Column c is Complex in the source. With no value to take a type from, the result falls back to
  // Int64.
  EXPECT_EQ(e.desc().columns[1].data_type, DataType::Int64);

  // A query that fails creates nothing.
  EXPECT_EQ(error_of(fmt::format("SELECT nosuch INTO '{}' FROM $1", path("F")), {&src}),
            "attribute `nosuch` of table does not exist");
  EXPECT_FALSE(fs::exists(path("F")));
}

TEST(ResultDescription, RecordsAndPathsAreText) {
  // The result is filled by hand, with one row and no query or file behind it, so this covers just
  // the step that chooses column types for a result. A record becomes its JSON text and a table
  // path its plain string.
  taql::TaqlTable result;
  TableRecord nested;
  nested.set("x", RecordValue(std::int32_t{1}));
  result.colnames = {"r", "p"};
  result.columns = {{RecordValue(nested)}, {RecordValue(types::TablePath{"/data/SUB"})}};
  auto described = taql::describe_result(result);
  ASSERT_TRUE(described) << described.error().display_text();
  EXPECT_EQ(described->desc.columns[0].data_type, DataType::String);
  // Both are texts, which go as text blocks.
  EXPECT_EQ(std::get<pending::CellBlock>(described->columns[0]).text(0), R"({"x":1})");
  EXPECT_EQ(std::get<pending::CellBlock>(described->columns[1]).text(0), "/data/SUB");
}

// ---------------------------------------------------------------------------------------
// ALTER TABLE

TEST_F(Ddl, AlterSubCommandsBuildOnEachOther) {
  struct Case {
    // An empty inner list leaves that column unchecked, and columns beyond the end of the outer
    // list are not compared either. The column names are compared in full.
    std::string commands;
    std::vector<std::string> columns;
    std::vector<std::vector<RecordValue>> cells;  // per column, in the new order
  };
  const auto ints = [](std::vector<std::int32_t> v) {
    std::vector<RecordValue> out;
    for (auto x : v) out.push_back(i32(x));
    return out;
  };
  // Added columns go to the end, so dropping a and adding it again puts it behind b. A rename
  // keeps the column's place and cells, and the new name can be used by the next sub-command, even
  // to rename it back. The word COLUMN is optional, and RENAME takes either TO or =.
  const std::vector<Case> cases = {
      {"ADD COLUMN c DOUBLE DROP COLUMN a RENAME b TO bb",
       {"bb", "c"},
       {{RecordValue(0.5), RecordValue(1.5), RecordValue(2.5)}, {RecordValue(0.0), RecordValue(0.0), RecordValue(0.0)}}},
      // The column added after the drop is new: no cell of the dropped one comes back.
      {"DROP a ADD a INT", {"b", "a"}, {{RecordValue(0.5), RecordValue(1.5), RecordValue(2.5)}, ints({0, 0, 0})}},
      {"RENAME a TO x ADD a INT", {"x", "b", "a"}, {ints({1, 2, 3}), {}, ints({0, 0, 0})}},
      {"RENAME a = x RENAME x TO a", {"a", "b"}, {ints({1, 2, 3})}},
      {"ADD c INT RENAME c TO d DROP d", {"a", "b"}, {ints({1, 2, 3})}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case alters a table of its own, so the cases do not depend on their order.
    const std::string name = fmt::format("t{}", i);
    const table::Table t = three_rows(name);
    auto altered = exec("ALTER TABLE $1 " + c.commands, {&t});
    ASSERT_TRUE(altered) << c.commands << ": " << altered.error().display_text();
    ASSERT_NE(altered->table(), nullptr);
    // A successful ALTER TABLE still returns a table, one without columns.
    EXPECT_EQ(altered->table()->colnames.size(), 0u);
    const table::Table now = open(name);
    EXPECT_EQ(now.colnames(), c.columns) << c.commands;
    for (std::size_t col = 0; col < c.cells.size(); ++col) {
      if (!c.cells[col].empty()) {
        EXPECT_EQ(column(now, col), c.cells[col]) << c.commands << " column " << col;
      }
    }
    // The keyword origin must survive changes to the columns.
    EXPECT_EQ(now.desc().keywords.size(), 1u) << c.commands;
  }
  // The path once per sub-command.
  const table::Table t = three_rows("paths");
  // The last two sub-commands are run even though the first two cancel out, and each of the three
  // adds its own entry to the list.
  ASSERT_TRUE(exec("ALTER TABLE $1 ADD c INT DROP c ADD d INT", {&t}));
  EXPECT_EQ(changed_, std::vector<std::string>(3, path("paths")));
}

TEST_F(Ddl, AlterKeywords) {
  const table::Table t = three_rows("t");
  // Setting version a second time replaces the value but keeps its first place, and deleting a
  // keyword that does not exist is no error. With origin removed, three keywords remain.
  ASSERT_TRUE(exec("ALTER TABLE $1 SET version = 2 CREATE name = 'x' SET ratio = 2.5 REMOVE KEYWORD origin "
                   "DELETE missing SET version = 3",
                   {&t}));
  // Copied, because the table that owns the keywords is a temporary and is gone after this line.
  const TableRecord kw = open("t").desc().keywords;
  ASSERT_EQ(kw.size(), 3u);
  EXPECT_EQ(kw.desc.fields[0].name, "version");
  // SET holds a small integer as Int64, whereas the KEYWORDS clause of CREATE TABLE holds one as
  // Int.
  EXPECT_EQ(*kw.get("version"), RecordValue(std::int64_t{3}));
  EXPECT_EQ(*kw.get("name"), RecordValue(std::string("x")));
  EXPECT_EQ(*kw.get("ratio"), RecordValue(2.5));
}

TEST_F(Ddl, AlterErrors) {
  // The count is 0 when the statement is refused before it gets to the table, by the grammar, by a
  // bad value or type, or by a missing $N. It is 1 when a sub-command fails against the table's
  // columns: the path is then listed although nothing changed.
  struct Case {
    std::string statement;
    std::string expected;
    std::size_t changed;  // entries of the changed-paths list
  };
  // SET takes a plain literal: -2 counts as an expression, and true is refused here although
  // KEYWORDS in CREATE TABLE takes it. Where a valid ADD comes before the bad part, the column
  // must not appear, so the statement is checked as a whole before anything is applied.
  const std::vector<Case> cases = {
      {"ALTER $1 ADD c INT", "TaQL parse error: expected TABLE after ALTER", 0},
      {"ALTERX TABLE $1 ADD c INT", "TaQL parse error: expected SELECT, found ALTERX", 0},
      {"ALTER TABLE $1", "TaQL parse error: ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands", 0},
      {"ALTER TABLE $1 FOO", "TaQL parse error: ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands", 0},
      // Nothing is ignored: the comma and what follows it are refused, nothing is changed.
      {"ALTER TABLE $1 ADD c INT, DROP a",
       "TaQL parse error: trailing tokens after query: `, DROP a`", 0},
      {"ALTER TABLE $1 ADD c INT SET version = -2", "TaQL error: expected a literal value in SET keyword", 0},
      {"ALTER TABLE $1 SET flag = true", "TaQL error: expected a literal value in SET keyword", 0},
      {"ALTER TABLE $1 SET v = a + 1", "TaQL error: expected a literal value in SET keyword", 0},
      {"ALTER TABLE $1 RENAME a b", "TaQL parse error: expected `=`, found `b`", 0},
      {"ALTER TABLE $1 ADD c BLOB", "TaQL error: unknown DDL type: BLOB", 0},
      {"ALTER TABLE $2 ADD c INT", "table $N references an out-of-range table (got 2)", 0},
      {"ALTER TABLE $1 ADD a INT", "TaQL error: ALTER ADD: column a already exists", 1},
      {"ALTER TABLE $1 DROP zz", "TaQL error: ALTER DROP: no column zz", 1},
      {"ALTER TABLE $1 RENAME zz TO y", "column zz does not exist", 1},
      {"ALTER TABLE $1 RENAME a = b", "column b already exists", 1},
  };
  // One table serves all the cases, so a statement that left a change behind would fail its own
  // check and also disturb the ones after it.
  const table::Table t = three_rows("t");
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.statement, {&t}), c.expected) << c.statement;
    EXPECT_EQ(changed_.size(), c.changed) << c.statement;
    // Opened again for each case, since t was read before the statement ran and would not show a
    // change.
    const table::Table now = open("t");
    EXPECT_EQ(now.colnames(), (std::vector<std::string>{"a", "b"})) << c.statement;
    EXPECT_EQ(now.desc().keywords.size(), 1u) << c.statement;
  }

  // A failing sub-command ends the statement before any is applied, each tried on the
  // table as the earlier ones leave it.
  EXPECT_EQ(error_of("ALTER TABLE $1 ADD c INT DROP zz ADD e INT", {&t}), "TaQL error: ALTER DROP: no column zz");
  EXPECT_EQ(open("t").colnames(), (std::vector<std::string>{"a", "b"}));
  // These fail just because of the sub-command before: c is taken once a has been renamed to it,
  // and in the next statement a is gone after the drop.
  EXPECT_EQ(error_of("ALTER TABLE $1 RENAME a TO c ADD c INT", {&t}), "TaQL error: ALTER ADD: column c already exists");
  EXPECT_EQ(error_of("ALTER TABLE $1 DROP a RENAME a TO d", {&t}), "column a does not exist");
  EXPECT_EQ(open("t").colnames(), (std::vector<std::string>{"a", "b"}));
  // Adds a column for real, which the statement by path further down drops again.
  ASSERT_TRUE(exec("ALTER TABLE $1 ADD c INT", {&t}));

  // A query result cannot be changed.
  auto shared = std::make_shared<const table::Table>(open("t"));
  // A view of rows 0 and 2 of the same table. It has the path of the table on disk, so the refusal
  // must look at the kind of table and not just at whether a path exists.
  const table::Table view = table::Table::reference(shared, {0, 2});
  EXPECT_EQ(error_of("ALTER TABLE $1 ADD z INT", {&view}),
            fmt::format("TaQL error: cannot modify {}: it is a reference table (query/sort result), which is read-only",
                        path("t")));
  // The path is listed even though the statement was refused.
  EXPECT_EQ(changed_, std::vector<std::string>{path("t")});

  // By path, relative to nothing but the path itself.
  ASSERT_TRUE(exec(fmt::format("ALTER TABLE '{}' DROP c", path("t"))));
  EXPECT_EQ(open("t").colnames(), (std::vector<std::string>{"a", "b"}));
  // Just the beginning of the message is compared; rfind from position 0 gives 0 if the text
  // starts with the prefix.
  EXPECT_EQ(error_of(fmt::format("ALTER TABLE '{}' DROP c", path("none"))).rfind("TaQL error: cannot open table", 0), 0u);
}

// ---------------------------------------------------------------------------------------
// DROPTABLE

TEST_F(Ddl, DropTableRefusesAllButTableDirectories) {
  // The returned table is not needed here, just its directory.
  three_rows("t");
  fs::create_directory(path("plain"));
  std::ofstream(path("plain") + "/data.txt") << "kept";
  std::ofstream(path("file")) << "kept";
  // The link leads to a real table, so a check that followed it would accept the path and the case
  // would no longer be refused.
  fs::create_directory_symlink(path("t"), path("link"));
  // A directory whose table.dat is a link to another table's.
  fs::create_directory(path("datlink"));
  fs::create_symlink(path("t") + "/table.dat", path("datlink") + "/table.dat");
  const table::Table t = open("t");

  struct Case {
    std::string statement;
    std::string expected;
  };
  const std::string d = dir_.path();
  const std::string refuse_root = "refusing to remove the root, the current or a parent directory";
  // A path ending in a dot component is refused even when it names a table, as /t/. does. The
  // trailing slash in /link/ would make the system follow the link, so it needs a case of its own.
  // A list with $1, stray text or a trailing comma is refused before anything is removed, although
  // t stands first in it. An unquoted path with a number in it is split into tokens, so it must be
  // quoted.
  const std::vector<Case> cases = {
      {"DROPTABLE ''", "TaQL parse error: expected table path, found \"\""},
      {"DROPTABLE '.'", "TaQL error: DROPTABLE .: " + refuse_root},
      {"DROPTABLE '..'", "TaQL error: DROPTABLE ..: " + refuse_root},
      {"DROPTABLE '/'", "TaQL error: DROPTABLE /: " + refuse_root},
      {"DROPTABLE '//'", "TaQL error: DROPTABLE //: " + refuse_root},
      {fmt::format("DROPTABLE '{}/t/..'", d), fmt::format("TaQL error: DROPTABLE {}/t/..: {}", d, refuse_root)},
      {fmt::format("DROPTABLE '{}/t/.'", d), fmt::format("TaQL error: DROPTABLE {}/t/.: {}", d, refuse_root)},
      {fmt::format("DROPTABLE '{}/link'", d),
       fmt::format("TaQL error: DROPTABLE {}/link: it is a symbolic link, not a table directory", d)},
      {fmt::format("DROPTABLE '{}/link/'", d),
       fmt::format("TaQL error: DROPTABLE {}/link/: it is a symbolic link, not a table directory", d)},
      {fmt::format("DROPTABLE '{}/plain'", d), fmt::format("TaQL error: DROPTABLE {}/plain: not a table directory", d)},
      {fmt::format("DROPTABLE '{}/file'", d), fmt::format("TaQL error: DROPTABLE {}/file: not a table directory", d)},
      {fmt::format("DROPTABLE '{}/datlink'", d),
       fmt::format("TaQL error: DROPTABLE {}/datlink: not a table directory", d)},
      {"DROPTABLE $1", "TaQL error: DROPTABLE requires an on-disk table path"},
      {fmt::format("DROPTABLE '{}/t', $1", d), "TaQL error: DROPTABLE requires an on-disk table path"},
      {fmt::format("DROPTABLE '{}/t' junk", d), "TaQL parse error: trailing tokens after query: `junk`"},
      {fmt::format("DROPTABLE '{}/t',", d), "TaQL parse error: expected table path, found the end of the statement"},
      {"DROPTABLE /data/2024.1/x", "TaQL parse error: trailing tokens after query: `2024.1 / x`"},
      {"DROPTABL x", "TaQL parse error: expected SELECT, found DROPTABL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.statement, {&t}), c.expected) << c.statement;
    // These checks run after every case, because a statement that gives the right message may
    // still have removed something.
    EXPECT_TRUE(fs::exists(path("t") + "/table.dat")) << c.statement;
    EXPECT_TRUE(fs::is_symlink(path("link"))) << c.statement;
    EXPECT_TRUE(fs::exists(path("plain") + "/data.txt")) << c.statement;
    EXPECT_TRUE(fs::exists(path("file"))) << c.statement;
    EXPECT_TRUE(fs::is_symlink(path("datlink") + "/table.dat")) << c.statement;
  }
}

TEST_F(Ddl, DropTableRemovesInListOrder) {
  // Both tables are removed by one statement below, and changed_ must name them in list order.
  three_rows("a");
  three_rows("b");
  // A link inside a table is removed as a link; what it points to stays.
  fs::create_directory(path("outside"));
  std::ofstream(path("outside") + "/kept.txt") << "kept";
  // Following this link while deleting would empty a directory outside the table.
  fs::create_directory_symlink(path("outside"), path("a") + "/escape");
  ASSERT_TRUE(exec(fmt::format("droptable '{}', '{}'", path("a"), path("b"))));
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_FALSE(fs::exists(path("b")));
  EXPECT_TRUE(fs::exists(path("outside") + "/kept.txt"));
  EXPECT_EQ(changed_, (std::vector<std::string>{path("a"), path("b")}));

  // A failure stops the list: the paths before it are removed, those after it are not.
  three_rows("c");
  three_rows("e");
  // Unlike an error of grammar, which stops the statement before it starts, a failure in the
  // middle of the list does not bring back what was already removed.
  EXPECT_EQ(error_of(fmt::format("DROPTABLE '{}', '{}', '{}'", path("c"), path("missing"), path("e"))),
            fmt::format("TaQL error: DROPTABLE {}: No such file or directory", path("missing")));
  EXPECT_FALSE(fs::exists(path("c")));
  EXPECT_TRUE(fs::exists(path("e") + "/table.dat"));
  // The path that failed is listed too, while the one after it, which was not tried, is absent.
  EXPECT_EQ(changed_, (std::vector<std::string>{path("c"), path("missing")}));
}

TEST_F(Ddl, DropTableRefusesATableAnotherProcessHoldsLocked) {
  three_rows("t");
  {
    // The other process holds the table's lock file while this object lives. The inner scope ends
    // that before the second half of the test, which expects the drop to succeed.
    tavorine::testing::WriterProcess other(path("t") + "/table.lock");
    EXPECT_EQ(error_of(fmt::format("DROPTABLE '{}'", path("t"))),
              fmt::format("TaQL error: DROPTABLE {}: the table is locked by another process", path("t")));
    // The refusal must come before the first file is deleted, or the other process would be left
    // with half a table.
    EXPECT_TRUE(fs::exists(path("t") + "/table.dat"));
  }
  // This process's own locks do not count.
  auto mine = table::Table::open_with_lock(path("t"), true, {5, 0, lockfile::LockMode::Auto});
  ASSERT_TRUE(mine);
  // The table in mine is still open at this point, so the lock is tried against one held by the
  // same process.
  EXPECT_EQ(error_of(fmt::format("DROPTABLE '{}'", path("t"))), "ok");
  EXPECT_FALSE(fs::exists(path("t")));
}

// ---------------------------------------------------------------------------------------
// COUNT, CALC, SHOW / HELP

TEST_F(Ddl, CountAndCalc) {
  const table::Table t = three_rows("t");
  // The conditions work on a = 1, 2, 3 and b = 0.5, 1.5, 2.5. For a > 1 && b < 2 just the second
  // row is left. The subquery gives 0.5, and two values of b are greater. Expressions listed after
  // COUNT do not change the number.
  const std::vector<std::pair<std::string, std::int64_t>> counts = {
      {"COUNT FROM $1", 3},
      {"count * FROM $1", 3},
      {"COUNT a, b*2 FROM $1", 3},
      {"COUNT FROM $1 WHERE a > 1", 2},
      {"COUNT FROM $1 WHERE a > 1 && b < 2", 1},
      {"COUNT FROM $1 WHERE b > [SELECT b FROM $1 WHERE a == 1][0]", 2},
  };
  for (const auto& [statement, n] : counts) {
    const taql::TaqlTable r = query(statement, {&t});
    EXPECT_EQ(r.colnames, std::vector<std::string>{"count"}) << statement;
    // Must stop the test before the cell in the next line is read.
    ASSERT_EQ(r.nrow(), 1u) << statement;
    EXPECT_EQ(r.columns[0][0], RecordValue(n)) << statement;
  }
  EXPECT_EQ(query(fmt::format("COUNT FROM '{}'", path("t"))).columns[0][0], RecordValue(std::int64_t{3}));
  // A condition that fails is the statement's error.
  EXPECT_EQ(error_of("COUNT FROM $1 WHERE nosuch > 1", {&t}), "attribute `nosuch` of table does not exist");
  // Rows are counted from 0 in the message: a - 2 is zero where a is 2, in the second row.
  EXPECT_EQ(error_of("COUNT FROM $1 WHERE 1 / (a - 2) > 0", {&t}), "TaQL error: row 1: division by zero");

  // CALC gives one row, evaluated at row 0 of the table: b is 0.5 there, so b*2 is 1.0.
  // Expressions that use no column come out the same way, and the names are numbered because none
  // is given.
  const taql::TaqlTable calc = query("CALC 1+2, 'a', b*2 FROM $1", {&t});
  EXPECT_EQ(calc.colnames, (std::vector<std::string>{"col0", "col1", "col2"}));
  EXPECT_EQ(calc.columns, (std::vector<std::vector<RecordValue>>{
                              {RecordValue(std::int64_t{3})}, {RecordValue(std::string("a"))}, {RecordValue(1.0)}}));
  // A table without rows is still evaluated at row 0.
  const table::Table empty = make_table(path("empty"), {scalar("a", DataType::Int)}, {{}});
  EXPECT_EQ(query("CALC 1+2 FROM $1", {&empty}).columns[0][0], RecordValue(std::int64_t{3}));

  struct Case {
    std::string statement;
    std::string expected;
  };
  // COUNT takes a WHERE but no LIMIT. CALC needs its FROM even for 1+2, which reads no column, and
  // any other word in that place gives the same error.
  const std::vector<Case> errors = {
      {"COUNT", "TaQL parse error: expected FROM after COUNT"},
      {"COUNT * IN $1", "TaQL parse error: expected FROM, found IN"},
      {"COUNT *", "TaQL parse error: expected identifier, found the end of the statement"},
      {"COUNT FROM $1 WHERE a > 1 LIMIT 1", "TaQL parse error: trailing tokens after query: `LIMIT 1`"},
      {"COUNT FROM $2", "table $N references an out-of-range table (got 2)"},
      {"CALC 1+2", "TaQL error: CALC requires FROM <table> to evaluate in a row context"},
      {"CALC 1+2 TO $1", "TaQL error: CALC requires FROM <table> to evaluate in a row context"},
      {"CALC nosuch FROM $1", "attribute `nosuch` of table does not exist"},
      {"CALC (1 FROM $1", "TaQL parse error: expected `)`, found `FROM`"},
  };
  for (const auto& c : errors) EXPECT_EQ(error_of(c.statement, {&t}), c.expected) << c.statement;
}

TEST_F(Ddl, ShowAndHelp) {
  const std::string help =
      "TaQL statements: SELECT [INTO], CREATE TABLE, COUNT, UPDATE, DELETE, INSERT INTO, DROPTABLE, ALTER TABLE "
      "(ADD/DROP/RENAME COLUMN, SET/REMOVE keyword), SHOW TABLE, CALC";
  // Guards the text of the test itself: it is split over two source lines, and a space lost where
  // they join would change the length.
  ASSERT_EQ(help.size(), 167u);
  // Words after HELP are ignored, and so is the word tables after SHOW; just SHOW TABLE with a
  // path looks at a table.
  for (const char* statement : {"SHOW", "help", "HELP select", "show tables"}) {
    const taql::TaqlTable r = query(statement);
    EXPECT_EQ(r.colnames, std::vector<std::string>{"help"}) << statement;
    EXPECT_EQ(r.columns, std::vector<std::vector<RecordValue>>{{RecordValue(help)}}) << statement;
  }

  ColumnDesc commented = scalar("flag", DataType::Bool);
  commented.comment = "set by the flagger";
  ColumnDesc spectrum = tavorine::testing::TableFixture::array("spectrum", DataType::Double, "StandardStMan", std::nullopt);
  // An array column of one dimension but without a shape, to see how the two fields are shown when
  // just one is known.
  spectrum.ndim = 1;
  // Five empty columns, so the table has no rows; SHOW TABLE has to work from the description
  // alone.
  const table::Table t = make_table(path("t"),
                                    {scalar("id", DataType::Int), array("data", DataType::Complex, "StandardStMan", {4, 2}),
                                     spectrum, commented, scalar("n", DataType::Int64)},
                                    {{}, {}, {}, {}, {}});
  const taql::TaqlTable r = query("SHOW TABLE $1", {&t});
  EXPECT_EQ(r.colnames, (std::vector<std::string>{"name", "datatype", "ndim", "shape", "comment"}));
  const auto texts = [](std::vector<std::string> v) {
    std::vector<RecordValue> out;
    for (auto& s : v) out.emplace_back(std::move(s));
    return out;
  };
  EXPECT_EQ(r.columns[0], texts({"id", "data", "spectrum", "flag", "n"}));
  EXPECT_EQ(r.columns[1], texts({"int", "complex", "double", "boolean", "int64"}));
  // A scalar shows its ndim as -1.
  EXPECT_EQ(r.columns[2], (std::vector<RecordValue>{RecordValue(std::int64_t{-1}), RecordValue(std::int64_t{2}),
                                                    RecordValue(std::int64_t{1}), RecordValue(std::int64_t{-1}),
                                                    RecordValue(std::int64_t{-1})}));
  // The shape column says scalar whenever there is no fixed shape, also for the array spectrum. To
  // tell it from a real scalar, look at ndim, which is 1 for it and -1 for the others.
  EXPECT_EQ(r.columns[3], texts({"scalar", "[4, 2]", "scalar", "scalar", "scalar"}));
  EXPECT_EQ(r.columns[4], texts({"", "", "", "set by the flagger", ""}));
  EXPECT_EQ(error_of("SHOW TABLE $1 junk", {&t}), "TaQL parse error: trailing tokens after query: `junk`");
  EXPECT_EQ(error_of("SHOW TABLE"), "TaQL parse error: expected table path, found the end of the statement");
}

TEST(NamedTablePath, TheTableAStatementNamesByPath) {
  // Quotes are taken off, so 'x y' gives a path with a space. A table passed as $1 gives nothing,
  // and neither does DROPTABLE, although a path follows it. Text that is incomplete or cannot be
  // split into tokens gives nothing as well, so a caller can ask before the statement has been
  // checked.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"SELECT a FROM /data/t WHERE a > 1", "/data/t"},
      {"count a, b FROM 'x y' WHERE a > 1", "x y"},
      {"CALC 1 FROM t.ms", "t.ms"},
      {"SHOW TABLE t", "t"},
      {"ALTER TABLE t ADD c INT", "t"},
      {"ALTER TABLE $1 ADD c INT", std::nullopt},
      {"HELP", std::nullopt},
      {"DROPTABLE t", std::nullopt},
      {"COUNT", std::nullopt},
      {"'unterminated", std::nullopt},
  };
  for (const auto& [statement, path] : cases) EXPECT_EQ(taql::named_table_path(statement), path) << statement;
}

}  // namespace
