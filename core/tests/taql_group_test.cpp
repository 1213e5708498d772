// GROUPBY, HAVING and the group aggregates, over small tables; and the statistics'
// selection of medians and fractiles against a full sort.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "taql/eval.hpp"
#include "taql/eval_internal.hpp"
#include "taql_tables.hpp"

using namespace tavorine;
using namespace tavorine::taql_testing;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Columns K (Int), X (Double), S (String), F (Bool), C (Complex [2]) and D (Double [3]).
struct Row {
  std::int32_t k;
  double x;
  std::string s;
  bool f;
};

class Grouping : public ::testing::Test {
 protected:
  void use(const std::vector<Row>& rows) {
    std::vector<ColumnDesc> cols = {scalar("K", DataType::Int), scalar("X", DataType::Double),
                                    scalar("S", DataType::String), scalar("F", DataType::Bool),
                                    array("C", DataType::Complex, "StandardStMan", {2}),
                                    array("D", DataType::Double, "StandardStMan", {3})};
    std::vector<std::vector<RecordValue>> values(cols.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto v = static_cast<float>(r);
      values[0].push_back(RecordValue(rows[r].k));
      values[1].push_back(RecordValue(rows[r].x));
      values[2].push_back(RecordValue(rows[r].s));
      values[3].push_back(RecordValue(rows[r].f));
      values[4].push_back(RecordValue(types::ArrayValue{
          {2}, std::vector<std::complex<float>>{{v, 1.5f}, {-v, 2.5f}}}));
      values[5].push_back(RecordValue(types::ArrayValue{
          {3}, std::vector<double>{static_cast<double>(r), 10.0 - static_cast<double>(r), 0.5}}));
    }
    table_ = std::make_unique<table::Table>(make_table(dir_ / ("t" + std::to_string(count_++)), cols, std::move(values)));
    list_ = {table_.get()};
  }

  // The result's columns, one line each: the cells' debug texts; or the error's text.
  std::string run(std::string_view statement) {
    std::vector<std::string> changed;
    auto result = taql::execute_into(statement, list_, changed);
    if (!result) return "error: " + result.error().display_text();
    std::vector<std::string> lines;
    taql::TaqlTable& t = *result->table();
    t.box_columns();
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      std::vector<std::string> cells;
      for (const RecordValue& v : t.columns[c]) cells.push_back(taql::debug_text(taql::cell_value(v)));
      lines.push_back(fmt::format("{}: {}", t.colnames[c], fmt::join(cells, " ")));
    }
    return fmt::format("{}", fmt::join(lines, "; "));
  }

  tavorine::testing::ScratchDir dir_;
  int count_ = 0;
  std::unique_ptr<table::Table> table_;
  std::vector<const table::Table*> list_;
};

const std::vector<Row> kRows = {
    {2, 1.0, "b", true}, {1, 2.0, "a", false}, {2, 3.0, "a", true}, {3, 4.0, "b", false}, {1, 5.0, "a", true},
};

TEST_F(Grouping, KeysGroupRowsInOrderOfFirstRows) {
  use(kRows);
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT K, GCOUNT(), GROWID() FROM $1 GROUPBY K",
       "K: Int(2) Int(1) Int(3); col0: Int(2) Int(2) Int(1); col1: Arr([Int(0), Int(2)]) Arr([Int(1), Int(4)]) "
       "Arr([Int(3)])"},
      // Several keys, strings among them; a plain column not grouped on gives the first row's.
      {"SELECT S, K, X, GSUM(X) FROM $1 GROUPBY S, K % 2",
       "S: Str(\"b\") Str(\"a\") Str(\"a\") Str(\"b\"); K: Int(2) Int(1) Int(2) Int(3); "
       "X: Float(1.0) Float(2.0) Float(3.0) Float(4.0); col0: Float(1.0) Float(7.0) Float(3.0) Float(4.0)"},
      // WHERE first, then groups; ORDERBY, OFFSET and LIMIT over groups.
      {"SELECT K, GMAX(X) FROM $1 WHERE X > 1 GROUPBY K ORDERBY K DESC", "K: Int(3) Int(2) Int(1); col0: Float(4.0) Float(3.0) Float(5.0)"},
      {"SELECT K FROM $1 GROUPBY K ORDERBY GSUM(X) LIMIT 2 OFFSET 1", "K: Int(3) Int(1)"},
      {"SELECT K FROM $1 GROUPBY K ORDERBY K OFFSET 5", "K: "},
      // HAVING with and without aggregates; a group whose HAVING fails is left out.
      {"SELECT K FROM $1 GROUPBY K HAVING GCOUNT() > 1", "K: Int(2) Int(1)"},
      {"SELECT K FROM $1 GROUPBY K HAVING K > 1", "K: Int(2) Int(3)"},
      // A HAVING that fails for a group ends the statement.
      {"SELECT K FROM $1 GROUPBY K HAVING sqrt(S) > 0 || K == 3", "error: TaQL error: SQRT on non-number \"b\""},
      {"SELECT K FROM $1 GROUPBY K HAVING sqrt(iif(K == 1, S, 4)) > 1",
       "error: TaQL error: SQRT on non-number \"a\""},
      // Aggregates nest in expressions; other functions take their arguments' group values.
      {"SELECT sqrt(GSUMSQR(X)) AS n, GSUM(X) / GCOUNT() FROM $1 GROUPBY F ORDERBY sqrt(GSUMSQR(X))",
       "n: Float(4.47213595499958) Float(5.916079783099616); col0: Float(3.0) Float(3.0)"},
      {"SELECT median(GAGGR(X)), GAGGR(S) FROM $1 GROUPBY F",
       "col0: Float(3.0) Float(3.0); col1: Arr([Str(\"b\"), Str(\"a\"), Str(\"a\")]) Arr([Str(\"a\"), Str(\"b\")])"},
      {"SELECT rowid(), GFIRST(X), GLAST(S) FROM $1 GROUPBY S", "col0: Int(0) Int(1); col1: Float(1.0) Float(2.0); col2: Str(\"b\") Str(\"a\")"},
      // UNIQUE applies to the groups' rows too.
      {"SELECT UNIQUE GCOUNT() FROM $1 GROUPBY K", "col0: Int(2) Int(1)"},
  };
  for (const auto& [statement, want] : cases) EXPECT_EQ(run(statement), want) << statement;
}

TEST_F(Grouping, KeysCompareByValue) {
  use({{1, 0.0, "", false}, {1, -0.0, "", false}, {1, kNaN, "", false}, {1, kNaN, "", false},
       {1, -kNaN, "", false}, {1, 0.0, "", false}});
  // 0.0 and -0.0 meet, every NaN meets every other, and Int 1 meets Float 1.0, as the
  // order of values has them.
  EXPECT_EQ(run("SELECT GCOUNT() FROM $1 GROUPBY X"), "col0: Int(3) Int(3)");
  EXPECT_EQ(run("SELECT GCOUNT() FROM $1 GROUPBY iif(rowid() < 3, 1, 1.0)"), "col0: Int(6)");
  // A key of mixed kinds across the rows, and a string key.
  EXPECT_EQ(run("SELECT GCOUNT() FROM $1 GROUPBY iif(rowid() % 2 == 0, 'a', 1)"), "col0: Int(3) Int(3)");
}

TEST_F(Grouping, AggregateValuesAndKinds) {
  use({{1, 1.0, "a", true}, {1, 2.0, "b", false}, {1, 3.0, "c", true}, {1, 4.0, "d", true}});
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT GSUM(K), GSUM(X), GSUM(F), GMIN(K), GMAX(X), GPRODUCT(X) FROM $1 GROUPBY K",
       "col0: Int(4); col1: Float(10.0); col2: Int(3); col3: Int(1); col4: Float(4.0); col5: Float(24.0)"},
      {"SELECT GVARIANCE(X), GSTDDEV(X), GMEDIAN(X), GMEAN(X), GAVG(K), GRMS(X), GSUMSQR(K) FROM $1 GROUPBY K",
       "col0: Float(1.25); col1: Float(1.118033988749895); col2: Float(2.5); col3: Float(2.5); col4: Float(1.0); "
       "col5: Float(2.7386127875258306); col6: Int(4)"},
      {"SELECT GFRACTILE(X, 0.25), GFRACTILE(X), GFRACTILE(X, true), GFRACTILE(X, 'x'), GFRACTILE(X, 0) FROM $1 GROUPBY K",
       "col0: Float(1.75); col1: Float(2.5); col2: Float(4.0); col3: Float(2.5); col4: Float(1.0)"},
      {"SELECT GANY(F), GALL(F), GNTRUE(F), GNFALSE(X), GNTRUE(S) FROM $1 GROUPBY K",
       "col0: Bool(true); col1: Bool(false); col2: Int(3); col3: Int(0); col4: Int(4)"},
      // Array columns: the aggregates flatten the cells (an array has no one truth value:
      // GNTRUE counts its elements, as NumPy counts them).
      {"SELECT GSUM(D), GMAX(D), GNTRUE(D), GCOUNT() FROM $1 GROUPBY K",
       "col0: Float(42.0); col1: Float(10.0); col2: Int(11); col3: Int(4)"},
  };
  for (const auto& [statement, want] : cases) EXPECT_EQ(run(statement), want) << statement;
  use({{1, 1.0, "a", true}, {1, 2.0, "b", true}, {1, 3.0, "c", true}, {1, 4.0, "d", true}, {1, 5.0, "e", true}});
  EXPECT_EQ(run("SELECT GFRACTILE(X, 0.25), GFRACTILE(X) FROM $1 GROUPBY K"), "col0: Float(2.0); col1: Float(3.0)");
}

TEST_F(Grouping, WholeSelectionIsOneGroupWithoutGroupby) {
  use(kRows);
  EXPECT_EQ(run("SELECT GCOUNT(), GSUM(K), GMEDIAN(X), K FROM $1"),
            "col0: Int(5); col1: Int(9); col2: Float(3.0); K: Int(2)");
  EXPECT_EQ(run("SELECT GCOUNT(), GSUM(X) FROM $1 WHERE K > 1"), "col0: Int(3); col1: Float(8.0)");
  // No rows: the empty rules of each aggregate.
  EXPECT_EQ(run("SELECT GCOUNT(), GSUM(X), GMIN(X), GMEAN(X), GPRODUCT(K), GMEDIAN(X), GFRACTILE(X, 0.3), GANY(F), "
                "GALL(F), GFIRST(S), GROWID(), GAGGR(X) FROM $1 WHERE K > 10"),
            "col0: Int(0); col1: Int(0); col2: Int(0); col3: Float(0.0); col4: Int(1); col5: Float(0.0); "
            "col6: Float(0.0); col7: Bool(false); col8: Bool(true); col9: Int(0); col10: Arr([]); col11: Arr([])");
  use({});
  EXPECT_EQ(run("SELECT GCOUNT(), K FROM $1"), "col0: Int(0); K: Int(0)");
  EXPECT_EQ(run("SELECT K, GCOUNT() FROM $1 GROUPBY K"), "K: ; col0: ");
}

TEST_F(Grouping, PlainArrayColumnsKeepTheFirstRowsStoredCell) {
  use(kRows);
  std::vector<std::string> changed;
  auto result = taql::execute_into("SELECT C, D, GCOUNT() FROM $1 GROUPBY K", list_, changed);
  ASSERT_TRUE(result) << result.error().display_text();
  const auto& columns = result->table()->columns;
  // Group K = 1 starts at row 1: its complex cell as stored, not turned into numbers.
  EXPECT_EQ(columns[0][1], RecordValue(types::ArrayValue{{2}, std::vector<std::complex<float>>{{1.0f, 1.5f}, {-1.0f, 2.5f}}}));
  EXPECT_EQ(columns[1][2], RecordValue(types::ArrayValue{{3}, std::vector<double>{3.0, 7.0, 0.5}}));
}

TEST_F(Grouping, Errors) {
  use(kRows);
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT GSUM(X+1) FROM $1 GROUPBY K",
       "error: TaQL error: GSUM expects a column name, got X + 1"},
      {"SELECT GSUM(S) FROM $1 GROUPBY K", "error: TaQL error: GSUM on non-number \"b\""},
      {"SELECT GMEDIAN(C) FROM $1 GROUPBY K", "error: TaQL error: GMEDIAN on non-number COMPLEX(0.0, 1.5)"},
      {"SELECT GAGGR(1) FROM $1 GROUPBY K", "error: TaQL error: GAGGR expects a column name, got 1"},
      {"SELECT GAGGR() FROM $1 GROUPBY K", "error: TaQL error: GAGGR expects 1 argument(s), got 0"},
      {"SELECT GSUM() FROM $1 GROUPBY K", "error: TaQL error: GSUM expects 1 argument(s), got 0"},
      {"SELECT GFIRST() FROM $1", "error: TaQL error: GFIRST expects 1 argument(s), got 0"},
      {"SELECT GFRACTILE() FROM $1 GROUPBY K", "error: TaQL error: GFRACTILE expects 1 or 2 arguments, got 0"},
      {"SELECT GFRACTILE(X, 1.5) FROM $1 GROUPBY K", "error: TaQL error: fractile fraction 1.5 is outside [0, 1]"},
      {"SELECT GFRACTILE(X, -0.5) FROM $1", "error: TaQL error: fractile fraction -0.5 is outside [0, 1]"},
      {"SELECT GSUM(NOSUCH) FROM $1 GROUPBY K", "error: attribute `NOSUCH` of table does not exist"},
      {"SELECT rowid FROM $1 GROUPBY K", "error: TaQL error: rowid is only available as rowid()"},
      {"SELECT K + GrowId FROM $1 GROUPBY K", "error: TaQL error: GrowId is only available as GrowId()"},
      {"SELECT -S FROM $1 GROUPBY K", "error: TaQL error: cannot negate \"b\""},
      {"SELECT K FROM $1 GROUPBY gsum(X)", "error: TaQL error: aggregate function GSUM cannot be used in GROUPBY"},
      {"SELECT K FROM $1 GROUPBY sqrt(S)", "error: TaQL error: row 0: SQRT on non-number \"b\""},
      {"SELECT K FROM $1 GROUPBY K ORDERBY sqrt(S)", "error: TaQL error: SQRT on non-number \"b\""},
      {"SELECT K FROM $1 HAVING GCOUNT() > 1", "error: TaQL parse error: HAVING without GROUPBY"},
      {"SELECT K FROM $1 WHERE GCOUNT() > 1 GROUPBY K",
       "error: TaQL error: aggregate function GCOUNT cannot be used in WHERE"},
      // The first failing entry is reported, at its first failing group.
      {"SELECT K, sqrt(iif(K == 3, S, 1)), GSUM(S) FROM $1 GROUPBY K", "error: TaQL error: SQRT on non-number \"b\""},
  };
  for (const auto& [statement, want] : cases) EXPECT_EQ(run(statement), want) << statement;
}

// Medians and fractiles select their positions; the answer must be the sorted list's.
TEST(TaqlSelection, MediansAndFractilesMatchASortedList) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  const auto check = [&](std::vector<double> values, const std::string& what) {
    std::vector<double> sorted = values;
    taql::sort_total(sorted);
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    // The IEEE total order: negative numbers (and NaNs) with their bits reversed.
    const auto total = [&](double x) { return bits(x) >> 63 ? ~bits(x) : bits(x) | (std::uint64_t{1} << 63); };
    std::vector<double> reference = values;
    std::sort(reference.begin(), reference.end(), [&](double a, double b) { return total(a) < total(b); });
    ASSERT_TRUE(std::equal(sorted.begin(), sorted.end(), reference.begin(), reference.end(),
                           [&](double a, double b) { return bits(a) == bits(b); }))
        << what;
    EXPECT_EQ(bits(taql::median_in(values)), bits(taql::median_of(sorted))) << what;
    for (const double f : {0.0, 0.1, 0.5, 0.99, 1.0}) {
      EXPECT_EQ(bits(taql::fractile_of(values, f)), bits(taql::sorted_fractile(sorted, f))) << what << " f=" << f;
    }
    auto median = taql::scalar_func("MEDIAN", {taql::TqArray(values)});
    ASSERT_TRUE(median);
    EXPECT_EQ(bits(*median->get_if<double>()), bits(taql::median_of(sorted))) << what;
  };
  for (const std::size_t n : {1u, 2u, 7u, 1000u, 300001u}) {
    std::vector<double> v(n);
    for (double& x : v) x = normal(rng);
    check(v, fmt::format("normal {}", n));
    std::sort(v.begin(), v.end());
    check(v, fmt::format("sorted {}", n));
  }
  // Keys that differ only in some of their bits (one sign and a few exponents; short
  // mantissas; small integers, some of which differ in the lowest of them only; none),
  // at the lengths where the sort changes its digits.
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_int_distribution<std::int64_t> mantissa(1, 1 << 20);
  std::uniform_int_distribution<std::int64_t> small(1, 64);
  for (const std::size_t n : {300u, 600u, 5000u}) {
    std::vector<double> positive(n), short_mantissas(n), integers(n), equal(n, 0.1);
    for (double& x : positive) x = std::ldexp(1.0 + std::abs(normal(rng)), exponent(rng) % 4);
    for (double& x : short_mantissas) x = std::ldexp(static_cast<double>(mantissa(rng)), exponent(rng));
    for (double& x : integers) x = static_cast<double>(small(rng));
    check(positive, fmt::format("positive {}", n));
    check(short_mantissas, fmt::format("short mantissas {}", n));
    check(integers, fmt::format("integers {}", n));
    check(equal, fmt::format("equal {}", n));
  }
  // Signed zeros and NaNs in the middle of the order, and long runs of one value that
  // no sample can bracket.
  std::vector<double> zeros(300000);
  for (std::size_t i = 0; i < zeros.size(); ++i) zeros[i] = i % 3 == 0 ? -0.0 : i % 3 == 1 ? 0.0 : (i % 2 ? kNaN : -kNaN);
  check(zeros, "zeros and NaNs");
  std::vector<double> runs(400000, 1.0);
  for (std::size_t i = 0; i < runs.size(); i += 5) runs[i] = normal(rng);
  check(runs, "runs");
}

}  // namespace
