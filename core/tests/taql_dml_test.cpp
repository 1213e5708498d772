// UPDATE, DELETE and INSERT over small tables written by the engine, read back from disk.
#include <sys/stat.h>

#include <complex>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "table/lockfile.hpp"
#include "taql/dml.hpp"
#include "taql_tables.hpp"

using namespace tavorine;
using namespace tavorine::taql_testing;
using types::ArrayValue;
using types::BoolElem;

namespace {

// The values are one flat list with the last axis running fastest, so shape {2, 3} needs six of
// them.
RecordValue doubles(std::vector<std::uint32_t> shape, std::vector<double> v) { return ArrayValue{std::move(shape), std::move(v)}; }

// A test first calls scalars(), arrays() or use(), which set path_, table_ and list_. It then
// edits through run() and checks through column() or ints(). Those two open path_ afresh instead
// of asking table_, so the expectations hold for what reached the disk.
class Dml : public ::testing::Test {
 protected:
  // A (Int), B (Int), X (Double): rows (a, b, x).
  void scalars(const std::vector<std::tuple<std::int32_t, std::int32_t, double>>& rows) {
    // Values are grouped by column, not by row: the outer index has to follow the order of the
    // descriptors passed to use().
    std::vector<std::vector<RecordValue>> values(3);
    for (const auto& [a, b, x] : rows) {
      values[0].push_back(a);
      values[1].push_back(b);
      values[2].push_back(x);
    }
    use({scalar("A", DataType::Int), scalar("B", DataType::Int), scalar("X", DataType::Double)}, std::move(values));
  }
  // D: Double [2, 3] fixed; C: Complex [2]; F: Bool [3]; V: Double of any shape.
  void arrays() {
    // With nullopt as its shape, V may hold a different shape in each row: [2, 2] in row 0 and [3]
    // in row 1.
    ColumnDesc v = tavorine::testing::TableFixture::array("V", DataType::Double, "StandardStMan", std::nullopt);
    std::vector<std::vector<RecordValue>> values(4);
    for (int r = 0; r < 2; ++r) {
      // The offset keeps the rows apart: D holds 0 to 5 in row 0 and 10 to 15 in row 1.
      const double o = 10.0 * r;
      values[0].push_back(doubles({2, 3}, {o, o + 1, o + 2, o + 3, o + 4, o + 5}));
      values[1].push_back(ArrayValue{{2}, std::vector<std::complex<float>>{{1.0f + r, -2.0f}, {0.5f, 3.0f}}});
      values[2].push_back(ArrayValue{{3}, std::vector<BoolElem>{true, r == 1, false}});
      values[3].push_back(r == 0 ? doubles({2, 2}, {1, 2, 3, 4}) : doubles({3}, {5, 6, 7}));
    }
    // The descriptor gives D's axes in the reverse order of its cells: {3, 2} here matches cells
    // built as {2, 3}, and error texts print [2, 3].
    use({array("D", DataType::Double, "StandardStMan", {3, 2}), array("C", DataType::Complex, "StandardStMan", {2}),
         array("F", DataType::Bool, "StandardStMan", {3}), v},
        std::move(values));
  }

  void use(std::vector<ColumnDesc> columns, std::vector<std::vector<RecordValue>> values) {
    // The counter gives each call its own path, so a second table in one test does not land on the
    // first.
    path_ = dir_ / ("t" + std::to_string(count_++));
    table_ = std::make_unique<table::Table>(make_table(path_, std::move(columns), std::move(values)));
    // list_ holds a plain pointer that table_ owns, so it has to be set again whenever table_ is
    // replaced or moved from.
    list_ = {table_.get()};
  }

  // Runs the statement with the table as $1; "ok" or the error's text. The changed paths
  // are kept in `changed_`.
  std::string run(std::string_view statement) {
    // Clearing first means changed_ tells of the latest statement only, including one that failed.
    changed_.clear();
    auto result = taql::execute_into(statement, list_, changed_);
    if (!result) return result.error().display_text();
    // A successful edit still returns a table, one without columns. The check does not abort, so
    // "ok" is returned even when it fails.
    EXPECT_TRUE(result->table() && result->table()->colnames.empty()) << statement;
    return "ok";
  }

  // The column as it is on disk now.
  std::vector<RecordValue> column(const std::string& name) {
    auto t = table::Table::open(path_, true);
    EXPECT_TRUE(t) << t.error().message();
    const auto names = t->colnames();
    // getcol takes a position, so the name is first looked up among the columns on disk.
    const auto at = static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    auto cells = t->getcol(at, 0, t->nrow());
    EXPECT_TRUE(cells) << cells.error().message();
    return *cells;
  }
  // Works for any column type, since the debug text names the type: X gives "Double(0.5)". Cells
  // are joined by one space, and a column without rows gives an empty string.
  std::string ints(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& v : column(name)) out.push_back(types::debug_text(v));
    return fmt::format("{}", fmt::join(out, " "));
  }

  // Declared ahead of table_, so it is destroyed after it: the table object is gone before its
  // directory object.
  tavorine::testing::ScratchDir dir_;
  int count_ = 0;
  std::string path_;
  std::unique_ptr<table::Table> table_;
  std::vector<const table::Table*> list_;
  std::vector<std::string> changed_;
};

TEST_F(Dml, UpdateSeesTheTableAsItWasAndConvertsToTheColumnType) {
  scalars({{1, 10, -1.9}, {2, 20, 2.5}, {3, 30, 1e30}, {4, 40, 0.5}});
  // Both assignments read the old row. Row 1 goes from (2, 20) to (20, 2); writing A before
  // reading it for B would give (20, 20).
  EXPECT_EQ(run("UPDATE $1 SET A = B, B = A WHERE A >= 2"), "ok");
  EXPECT_EQ(ints("A"), "Int(1) Int(20) Int(30) Int(40)");
  EXPECT_EQ(ints("B"), "Int(10) Int(2) Int(3) Int(4)");
  EXPECT_EQ(changed_, std::vector<std::string>{path_});
  // Floats into an Int column: truncated toward zero; one the type cannot hold refuses
  // the whole statement.
  EXPECT_EQ(run("UPDATE $1 SET A = X, X = X * 2 ORDERBY X DESC LIMIT 3"),
            "TaQL error: UPDATE: column A: the value 1e+30 is outside the range of Int");
  // The descending order picks 1e30, 2.5 and 0.5. The last two would fit an Int, yet their rows
  // keep their old A as well.
  EXPECT_EQ(ints("A"), "Int(1) Int(20) Int(30) Int(40)");
  EXPECT_EQ(run("UPDATE $1 SET A = X, X = X * 2 WHERE X < 1e9"), "ok");
  // A takes X from before the doubling: 2.5 becomes 2, not 5. The row with 1e30 fails the WHERE
  // and keeps 30.
  EXPECT_EQ(ints("A"), "Int(-1) Int(2) Int(30) Int(0)");
  EXPECT_EQ(ints("X"), "Double(-3.8) Double(5.0) Double(1e30) Double(1.0)");
}

// The device and inode of a file: a file replaced by a rewrite gets another inode.
std::pair<dev_t, ino_t> identity(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_dev, info.st_ino};
}

TEST_F(Dml, UpdatePatchesTheDataFileInPlace) {
  std::vector<std::tuple<std::int32_t, std::int32_t, double>> rows;
  for (int r = 0; r < 1000; ++r) rows.emplace_back(r, -r, r * 0.5);
  scalars(rows);
  // Only the inode shows how the write was done, as the values would be equal after a full rewrite
  // too.
  const auto before = identity(path_ + "/table.f0");
  EXPECT_EQ(run("UPDATE $1 SET X = X + 1 WHERE A >= 10"), "ok");
  EXPECT_EQ(identity(path_ + "/table.f0"), before);
  const auto x = column("X");
  // Rows 9 and 10 sit on either side of the WHERE: row 9 keeps 9 * 0.5 = 4.5, while row 10 becomes
  // 5.0 + 1 = 6.0.
  EXPECT_EQ(x[9], RecordValue(4.5));
  EXPECT_EQ(x[10], RecordValue(6.0));
  EXPECT_EQ(x[999], RecordValue(500.5));
}

TEST_F(Dml, ComplexValuesReachComplexColumns) {
  std::vector<std::vector<RecordValue>> values(2);
  values[0].push_back(std::complex<double>(1.0, 2.0));
  values[1].push_back(std::complex<float>(0.5f, -1.0f));
  use({scalar("Z", DataType::DComplex), scalar("W", DataType::Complex)}, std::move(values));
  EXPECT_EQ(run("UPDATE $1 SET Z = CONJ(Z), W = Z"), "ok");
  EXPECT_EQ(column("Z")[0], RecordValue(std::complex<double>(1.0, -2.0)));
  // W gets Z as it was before CONJ, (1, 2), narrowed to float. An imaginary part of -2 would mean
  // it had read the new Z.
  EXPECT_EQ(column("W")[0], RecordValue(std::complex<float>(1.0f, 2.0f)));
}

TEST_F(Dml, UpdateOfNoRowStillFlushesAndChecksItsColumns) {
  scalars({{1, 10, 1.0}, {2, 20, 2.0}});
  const auto before = lockfile::read_sync_data(path_).value();
  EXPECT_EQ(run("UPDATE $1 SET X = 0 WHERE A > 100"), "ok");
  const auto after = lockfile::read_sync_data(path_).value();
  ASSERT_TRUE(after);
  // The counter rises by one although no row matched. A table that had no sync data yet starts at
  // 1.
  EXPECT_EQ(after->modify_counter, before ? before->modify_counter + 1 : 1u);
  EXPECT_EQ(run("UPDATE $1 SET X = 0, Q = 1 WHERE A > 100"), "TaQL error: UPDATE: no column Q");
  EXPECT_EQ(changed_, std::vector<std::string>{path_});
  // The unknown column is found even with no row to write. The path is still listed as changed,
  // but the sync data stays as it was.
  EXPECT_EQ(lockfile::read_sync_data(path_).value(), after);
}

TEST_F(Dml, UpdateErrorsAreThoseOfTheFirstRowInStatementOrder) {
  scalars({{1, 0, 1.0}, {2, 0, 2.0}, {3, 1, 3.0}});
  // A / B fails at rows 0 and 1; in descending order row 1 comes first.
  EXPECT_EQ(run("UPDATE $1 SET A = A % B ORDERBY X DESC"), "TaQL error: row 1: division by zero");
  // Row 2 is evaluated first and 3 % 1 gives 0, but that result is dropped when row 1 fails, so A
  // still ends in 3.
  EXPECT_EQ(ints("A"), "Int(1) Int(2) Int(3)");
  // A WHERE that fails ends the statement, which writes nothing.
  EXPECT_EQ(run("UPDATE $1 SET X = 7 WHERE A % B == 0"), "TaQL error: row 0: division by zero");
  // Row 2 would have matched, since 3 % 1 is 0, yet its X stays 3.0.
  EXPECT_EQ(ints("X"), "Double(1.0) Double(2.0) Double(3.0)");
}

TEST_F(Dml, DeleteOrdersBeforeItCuts) {
  scalars({{1, 0, 0.3}, {2, 0, 0.9}, {3, 0, 0.1}, {4, 0, 0.7}});
  EXPECT_EQ(run("DELETE FROM $1 ORDERBY X DESC LIMIT 2"), "ok");
  // The two largest X, 0.9 and 0.7, belong to A = 2 and A = 4. Cutting before sorting would have
  // removed A = 1 and A = 2 instead.
  EXPECT_EQ(ints("A"), "Int(1) Int(3)");
  // An offset past the last row selects nothing, and that counts as success.
  EXPECT_EQ(run("DELETE FROM $1 OFFSET 5"), "ok");
  EXPECT_EQ(ints("A"), "Int(1) Int(3)");
  EXPECT_EQ(run("delete from $1"), "ok");
  EXPECT_EQ(ints("A"), "");
}

TEST_F(Dml, InsertByPositionAndByName) {
  scalars({{1, 10, 0.5}, {2, 20, 1.5}});
  EXPECT_EQ(run("INSERT INTO $1 SELECT * FROM $1 WHERE A == 2"), "ok");
  EXPECT_EQ(ints("A"), "Int(1) Int(2) Int(2)");
  // Names pair with result columns by position: B receives A's 1 and A receives B's 10. X is not
  // named and gets 0.0.
  EXPECT_EQ(run("INSERT INTO $1 (B, A) SELECT A, B FROM $1 LIMIT 1"), "ok");
  EXPECT_EQ(ints("A"), "Int(1) Int(2) Int(2) Int(10)");
  EXPECT_EQ(ints("B"), "Int(10) Int(20) Int(20) Int(1)");
  // Names beyond the result's columns are ignored; columns without a value get their default.
  EXPECT_EQ(run("INSERT INTO $1 (X, A, B) SELECT 7 FROM $1 LIMIT 1"), "ok");
  EXPECT_EQ(ints("X"), "Double(0.5) Double(1.5) Double(1.5) Double(0.0) Double(7.0)");
  // The last row's single value went to X, the first name in the list, so B falls back to 0.
  EXPECT_EQ(ints("B"), "Int(10) Int(20) Int(20) Int(1) Int(0)");
}

TEST_F(Dml, InsertErrorsLeaveTheTableAlone) {
  scalars({{1, 10, 0.5}});
  struct Case {
    std::string statement, error;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO $1 SELECT A, B, X, A FROM $1", "TaQL error: INSERT: result has more columns than the table"},
      {"INSERT INTO $1 (A) SELECT A, B FROM $1", "TaQL error: INSERT: result has more columns than names"},
      {"INSERT INTO $1 (A, Q) SELECT A, B FROM $1", "TaQL error: INSERT: no column Q"},
      {"INSERT $1 SELECT A FROM $1", "TaQL parse error: expected INTO after INSERT"},
      {"INSERT INTO $1 (A SELECT A FROM $1", "TaQL parse error: expected `)`, found `SELECT`"},
      {"INSERT INTO $1 SELECT Q FROM $1", "attribute `Q` of table does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.statement), c.error) << c.statement;
    // Checking A after each case catches an added row as well as a changed value, and keeps one
    // case from disturbing the next.
    EXPECT_EQ(ints("A"), "Int(1)") << c.statement;
  }
}

TEST_F(Dml, ParseErrorsComeBeforeAnythingIsTouched) {
  scalars({{1, 10, 0.5}});
  struct Case {
    std::string statement, error;
  };
  const std::vector<Case> cases = {
      {"UPDATE $1 A = 1", "TaQL parse error: expected SET"},
      {"UPDATE $1 SET A 1", "TaQL parse error: expected `=`, found `1`"},
      {"DELETE $1", "TaQL parse error: expected FROM after DELETE"},
      // A misspelt clause is refused, not ignored: it would change every row.
      {"UPDATE $1 SET A = 5 WHER A > 1", "TaQL parse error: trailing tokens after query: `WHER A > 1`"},
      {"DELETE FROM $1 LIMIT 2 junk", "TaQL parse error: trailing tokens after query: `junk`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.statement), c.error) << c.statement;
    // Unlike a statement refused after parsing, one that does not parse lists no path as changed.
    EXPECT_TRUE(changed_.empty()) << c.statement;
  }
  EXPECT_EQ(ints("A"), "Int(1)");
  std::vector<std::string> changed;
  // Called directly, run_update insists on its own kind of statement and turns down a valid
  // SELECT.
  auto refused = taql::run_update("SELECT * FROM $1", list_, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(), "TaQL parse error: expected UPDATE");
}

TEST_F(Dml, InsertOfATableIntoItselfKeepsArrayCells) {
  arrays();
  const auto stored = [&] {
    std::vector<std::vector<RecordValue>> all;
    for (const char* name : {"D", "C", "F", "V"}) all.push_back(column(name));
    return all;
  };
  const auto before = stored();
  // The table is both source and target: the two rows present at the start are appended once,
  // giving four.
  EXPECT_EQ(run("INSERT INTO $1 SELECT * FROM $1"), "ok");
  const auto after = stored();
  for (std::size_t c = 0; c < before.size(); ++c) {
    ASSERT_EQ(after[c].size(), 4u);
    for (std::size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(after[c][r], before[c][r]) << c << " " << r;
      EXPECT_EQ(after[c][r + 2], before[c][r]) << c << " " << r;
    }
  }
}

TEST_F(Dml, ArrayColumnsTakeArraysOfTheirShape) {
  arrays();
  const auto d = column("D");
  struct Case {
    std::string statement, error;
  };
  // D = C is wrong in both element type and shape, and the type is what gets reported. D = F gets
  // as far as the shape check.
  const std::vector<Case> refused = {
      {"UPDATE $1 SET D = 1", "TaQL error: UPDATE: column D: an array column cannot hold the scalar 1"},
      {"UPDATE $1 SET D = C", "TaQL error: UPDATE: column D: cannot store Complex elements as Double"},
      {"UPDATE $1 SET D = F", "TaQL error: UPDATE: column D: an array of shape [3] does not fit the cell shape [2, 3]"},
      {"UPDATE $1 SET D = 'x'", "TaQL error: UPDATE: column D: an array column cannot hold the scalar \"x\""},
      {"INSERT INTO $1 (D) SELECT X FROM $1",
       "attribute `X` of table does not exist"},
      {"INSERT INTO $1 (D) SELECT 2.5 FROM $1",
       "TaQL error: INSERT: column D: an array column cannot hold the scalar 2.5"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(run(c.statement), c.error) << c.statement;
    EXPECT_EQ(column("D"), d) << c.statement;
  }
  // Computed lists take the fixed shape, or the shape of the cell they replace.
  EXPECT_EQ(run("UPDATE $1 SET D = AREVERSE(D), V = AREVERSE(V) WHERE ROWID() == 1"), "ok");
  // AREVERSE turns both axes around, so the flat list 10 to 15 comes out backwards while the shape
  // stays [2, 3].
  EXPECT_EQ(column("D")[1], doubles({2, 3}, {15, 14, 13, 12, 11, 10}));
  EXPECT_EQ(column("V")[1], doubles({3}, {7, 6, 5}));
  EXPECT_EQ(column("D")[0], d[0]);
  // A plain column reference stores the cell as it is stored, converted element by element.
  EXPECT_EQ(run("UPDATE $1 SET V = D WHERE ROWID() == 0"), "ok");
  // V has no fixed shape, so its [2, 2] cell can become D's [2, 3].
  EXPECT_EQ(column("V")[0], d[0]);
}

TEST_F(Dml, AReferenceTableIsRefusedButCountsAsChanged) {
  scalars({{1, 10, 0.5}, {2, 20, 1.5}});
  // The table is moved out of table_, so the pointer in list_ no longer leads to a usable table;
  // it is replaced below by the view.
  auto source = std::make_shared<const table::Table>(std::move(*table_));
  // The view holds only source row 1. Errors number rows within the view, which is why the ORDERBY
  // failure below names row 0.
  table::Table view = table::Table::reference(source, {1});
  list_ = {&view};
  const std::string refusal =
      fmt::format("TaQL error: cannot modify {}: it is a reference table (query/sort result), which is read-only", path_);
  for (const char* statement : {"UPDATE $1 SET A = 5", "DELETE FROM $1", "INSERT INTO $1 SELECT * FROM $1"}) {
    EXPECT_EQ(run(statement), refusal) << statement;
    EXPECT_EQ(changed_, std::vector<std::string>{path_}) << statement;
  }
  // The rows come first: an ORDERBY error is reported before the refusal.
  EXPECT_EQ(run("DELETE FROM $1 ORDERBY A % 0"), "TaQL error: row 0: division by zero");
  // column() reads the source table at path_, so both of its rows are seen to be intact.
  EXPECT_EQ(ints("A"), "Int(1) Int(2)");
}

TEST_F(Dml, ATargetByPathIsOpenedAndEdited) {
  scalars({{1, 10, 0.5}});
  // With no tables passed in, the statement can reach its target only through the quoted path.
  list_.clear();
  EXPECT_EQ(run(fmt::format("UPDATE '{}' SET A = 9", path_)), "ok");
  EXPECT_EQ(ints("A"), "Int(9)");
  // edited_table works from the text alone: it gives a path or a $ number without a table list,
  // and nullopt for a SELECT, which edits nothing.
  EXPECT_EQ(taql::edited_table(fmt::format("delete from '{}' where A > 1", path_)), taql::TableRef::path(path_));
  EXPECT_EQ(taql::edited_table("UPDATE $2 SET A = 1"), taql::TableRef::table(2));
  EXPECT_EQ(taql::edited_table("SELECT * FROM $1"), std::nullopt);
}

}  // namespace
