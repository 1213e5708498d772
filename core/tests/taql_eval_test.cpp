/*
 * Evaluates TaQL expressions over small scratch tables and checks the answers as printed text, so
 * the kind of a result (Int, Float, Bool, Arr) and the wording of an error are pinned along with
 * the value. In the fixture tests a text is parsed, evaluated for one row by a shared context and
 * turned into a string, which is matched against a table of expected strings. The later tests skip
 * the parser for the most part: they compare, index and search hand-built values, or build tables
 * of their own and hold whole-column reads against single-cell reads.
 */
#include "taql/eval.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "taql_tables.hpp"

using namespace tavorine;
using namespace tavorine::taql_testing;
using taql::EvalCtx;
using taql::TqArray;
using taql::TqValue;
using types::ArrayValue;
using types::BoolElem;

namespace {

// GoogleTest makes a new object and runs SetUp for each TEST_F, so columns loaded into the context
// by one test are not seen by the next.
class TaqlEval : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<ColumnDesc> cols = {scalar("X", DataType::Double), scalar("I", DataType::Int),
                                    scalar("S", DataType::String),
                                    array("ARR", DataType::Int, "StandardStMan", {3}),
                                    scalar("FLAG", DataType::Bool, "IncrementalStMan")};
    std::vector<std::vector<RecordValue>> values(cols.size());
    // Row r holds X = r/2, I = 10r, S = the r-th letter from 'a', ARR = [r, r+1, r+2] and FLAG
    // true for odd r. Row 1, where most expressions are evaluated, is thus 0.5, 10, "b", [1, 2, 3]
    // and true; the expected strings in the tests below depend on these numbers.
    for (int r = 0; r < 4; ++r) {
      values[0].push_back(RecordValue(0.5 * r));
      values[1].push_back(RecordValue(std::int32_t{r * 10}));
      values[2].push_back(RecordValue(std::string(1, static_cast<char>('a' + r))));
      values[3].push_back(RecordValue(ArrayValue{{3}, std::vector<std::int32_t>{r, r + 1, r + 2}}));
      values[4].push_back(RecordValue(r % 2 == 1));
    }
    // The table lives on the heap so that its address stays fixed: the list and the context are
    // both built from it next, in that order.
    table_ = std::make_unique<table::Table>(make_table(dir_ / "t", cols, std::move(values)));
    table_list_ = {table_.get()};
    ctx_ = std::make_unique<EvalCtx>(*table_, table_list_);
  }

  taql::TaqlOutcome<TqValue> eval(std::string_view text, std::int64_t row = 1) {
    return ctx_->eval_row(parse_expr(text), row);
  }
  // Folds value and failure into one string, so a single table can list both: "7 / 2" gives
  // "Int(3)" and "5 / 0" gives "error: " followed by the error's display text. That text brings
  // its own "TaQL error: " for evaluation errors, but not for unknown names.
  std::string show(std::string_view text, std::int64_t row = 1) {
    const auto v = eval(text, row);
    return v ? taql::debug_text(*v) : "error: " + v.error().display_text();
  }
  // Each expression of `cases` shown as its answer.
  void expect_shown(std::initializer_list<std::pair<const char*, const char*>> cases) {
    // `want` is a char pointer, but show returns a std::string, so the characters are compared and
    // not the addresses. EXPECT lets the loop go on after a mismatch, and the streamed text tells
    // which expression failed.
    for (const auto& [text, want] : cases) EXPECT_EQ(show(text), want) << text;
  }

  // Members are destroyed in reverse order of declaration: the context goes before the list and
  // the table it was built from, and the table before the directory that holds its files. Keep
  // this order when adding members.
  tavorine::testing::ScratchDir dir_;
  std::unique_ptr<table::Table> table_;
  std::vector<const table::Table*> table_list_;
  std::unique_ptr<EvalCtx> ctx_;
};

}  // namespace

// Integer and float arithmetic: rounding of / and %, division by zero, overflow, Bool as a number.
TEST_F(TaqlEval, Arithmetic) {
  // Integer / picks the quotient that leaves a remainder of 0 or more: -7 / 2 is -4 with 1 left,
  // and 7 / -2 is -3 with 1 left. But % takes the sign of its left side, so -7 % 2 is -1, and a /
  // b * b + a % b need not give a back. The smallest 64-bit integer is written as
  // -9223372036854775807 - 1, because its digits without the sign do not fit; divided by -1 it
  // would be 2^63, one too many, while its remainder is simply 0.
  expect_shown({
      {"7 / 2", "Int(3)"},
      {"-7 / 2", "Int(-4)"},
      {"7 / -2", "Int(-3)"},
      {"-7 % 2", "Int(-1)"},
      {"7 % -2", "Int(1)"},
      {"7.0 / 2", "Float(3.5)"},
      {"5 / 0", "error: TaQL error: division by zero"},
      {"5 % 0", "error: TaQL error: division by zero"},
      {"5.0 / 0", "Float(inf)"},
      {"5.5 % 2", "Float(1.5)"},
      {"5.5 % 0", "Float(NaN)"},
      {"9223372036854775807 + 1", "error: TaQL error: integer overflow in 9223372036854775807 + 1"},
      {"(-9223372036854775807 - 1) / -1", "error: TaQL error: integer overflow in -9223372036854775808 / -1"},
      {"(-9223372036854775807 - 1) % -1", "Int(0)"},
      {"-(-9223372036854775807 - 1)", "error: TaQL error: integer overflow in -(-9223372036854775808)"},
      {"TRUE + TRUE", "Int(2)"},
      {"TRUE / 2.0", "Float(0.5)"},
      {"-TRUE", "Int(-1)"},  // TRUE is the integer 1 as written
      {"-(1 = 1)", "error: TaQL error: cannot negate TRUE"},
      {"-'a'", "error: TaQL error: cannot negate \"a\""},
      {"'a' + 'b'", "error: TaQL error: not numeric: \"a\""},
      {"1 + 'b'", "error: TaQL error: not numeric: \"b\""},
      {"-sqrt(-1)", "Float(NaN)"},
      {"-0.0", "Float(-0.0)"},
  });
}

// AND, OR and NOT: truth of texts and numbers, arrays element by element, errors not skipped.
TEST_F(TaqlEval, Logic) {
  // At row 1 X > 0 already holds, yet the 1/0 on the right is still reported, so there is no short
  // cut. A single value is paired with each element of an array: ARR > 2 OR TRUE gives three
  // answers. NaN is not zero and counts as true, hence NOT sqrt(-1) is false.
  expect_shown({
      {"X > 0 OR 1/0 = 1", "error: TaQL error: division by zero"},
      {"NOT 'text'", "error: TaQL error: NOT needs Bool or numeric operands, got \"text\""},
      {"'a' AND TRUE", "Bool(true)"},  // a text that is not empty is true
      {"'' OR FALSE", "Bool(false)"},
      {"NOT (ARR > 1)", "Arr([Bool(true), Bool(false), Bool(false)])"},  // element by element
      {"(ARR > 1) AND (ARR < 3)", "Arr([Bool(false), Bool(true), Bool(false)])"},
      {"ARR > 2 OR TRUE", "Arr([Bool(true), Bool(true), Bool(true)])"},
      {"(ARR > 1) AND ARRAY(TRUE, FALSE)", "error: TaQL error: cannot combine an array of shape [3] with an array of shape [2]"},
      {"NOT 0.0", "Bool(true)"},
      {"NOT sqrt(-1)", "Bool(false)"},
  });
}

// Comparison: like with like (Bool and numbers as numbers, NaN as IEEE has it), other pairs refused.
TEST_F(TaqlEval, Comparison) {
  // Unlike kinds are refused by < and >, but = just answers false. 9007199254740993 is 2^53 + 1,
  // which no double holds; compared as doubles it would equal 2^53, so true here means the
  // integers were compared as integers. A real number meets a complex one as if its imaginary part
  // were 0. The subquery case fails because the fixture gives its context nothing to run a SELECT
  // with.
  expect_shown({
      {"'abc' < 'abd'", "Bool(true)"},
      {"'ab' < 'abc'", "Bool(true)"},
      {"'Z' < 'a'", "Bool(true)"},
      {"'abc' < 5", "error: TaQL error: cannot compare a text with an integer"},
      {"5 > 'abc'", "error: TaQL error: cannot compare an integer with a text"},
      {"(1 = 1) < 'true'", "error: TaQL error: cannot compare a Bool with a text"},
      {"(1 = 1) = 'true'", "Bool(false)"},  // a text never equals a number
      {"COMPLEX(1, 2) = COMPLEX(1, 2)", "Bool(true)"},
      {"COMPLEX(1, 0) != 1", "Bool(false)"},
      {"COMPLEX(1, 2) < COMPLEX(1, 3)",
       "error: TaQL error: complex values have no order: cannot evaluate COMPLEX(1.0, 2.0) < COMPLEX(1.0, 3.0)"},
      {"ARR = ARR", "Arr([Bool(true), Bool(true), Bool(true)])"},  // element by element
      {"ARR > 1", "Arr([Bool(false), Bool(true), Bool(true)])"},
      {"ARR > ARRAY(1, 2)", "error: TaQL error: cannot compare an array of shape [3] with an array of shape [2]"},
      {"ARR > 'a'", "error: TaQL error: cannot compare an integer with a text"},
      {"sqrt(-1) = 1.0", "Bool(false)"},
      {"sqrt(-1) = sqrt(-1)", "Bool(false)"},
      {"sqrt(-1) != sqrt(-1)", "Bool(true)"},
      {"sqrt(-1) < 1.0", "Bool(false)"},
      {"sqrt(-1) <= 1.0", "Bool(false)"},
      {"sqrt(-1) >= 1.0", "Bool(false)"},
      {"1 = TRUE", "Bool(true)"},
      {"0 = TRUE", "Bool(false)"},
      {"2 > TRUE", "Bool(true)"},
      {"0.5 < TRUE", "Bool(true)"},
      {"TRUE > FALSE", "Bool(true)"},
      {"9007199254740993 > 9007199254740992", "Bool(true)"},
      {"ARR = [SELECT I FROM $1]", "error: TaQL error: subquery: no SELECT executor"},
      {"ARR = ARR + 0", "Arr([Bool(true), Bool(true), Bool(true)])"},
  });
}

// Arithmetic takes arrays element by element, against a single value or an array of the
// same shape, and complex numbers as NumPy does.
TEST_F(TaqlEval, ArithmeticOverArraysAndComplexNumbers) {
  // Complex results print as an Arr of real and imaginary part, but do not follow the rule for
  // arrays: (1+2i)(3+4i) is (3-8) + (4+6)i = -5+10i, not [3, 8], and adding 1 changes the real
  // part alone.
  expect_shown({
      {"ARR * 2", "Arr([Int(2), Int(4), Int(6)])"},
      {"1.5 - ARR", "Arr([Float(0.5), Float(-0.5), Float(-1.5)])"},
      {"ARR + ARR", "Arr([Int(2), Int(4), Int(6)])"},
      {"-ARR", "Arr([Int(-1), Int(-2), Int(-3)])"},
      {"ARR / 0", "error: TaQL error: division by zero"},
      {"ARR + ARRAY(1, 2)", "error: TaQL error: cannot add an array of shape [3] and an array of shape [2]"},
      {"ARR + 'a'", "error: TaQL error: not numeric: \"a\""},
      {"COMPLEX(1, 2) * COMPLEX(3, 4)", "Arr([Float(-5.0), Float(10.0)])"},
      {"COMPLEX(1, 2) + 1", "Arr([Float(2.0), Float(2.0)])"},
      {"-COMPLEX(1, 2)", "Arr([Float(-1.0), Float(-2.0)])"},
      {"COMPLEX(1, 2) % 2", "error: TaQL error: cannot take the remainder of complex values: COMPLEX(1.0, 2.0) % 2"},
  });
}

// LIKE, IN and the regex match.
TEST_F(TaqlEval, Membership) {
  // LIKE and ~ take a number on the left as its text, but need a pattern on the right. ~ searches
  // anywhere in the text, so a full match needs ^ and $. At row 1 X is 0.5: X - X is 0.0 and X / 0
  // * 0 is inf * 0 = NaN. 2^53 + X - X comes back to 2^53, since both steps land on a tie that
  // rounds to the even neighbour.
  expect_shown({
      {"5 LIKE '5'", "Bool(true)"},
      {"'ABC' ILIKE 'a%'", "Bool(true)"},
      {"'ABC' NOT ILIKE 'a%'", "Bool(false)"},
      {"'x' LIKE 5", "error: TaQL error: LIKE pattern must be a string, got 5"},
      {"3 IN (1, 2, 3)", "Bool(true)"},
      {"3.0 IN (3)", "Bool(true)"},
      {"'a' IN ('A')", "Bool(false)"},
      {"3 IN ()", "Bool(false)"},
      {"3 NOT IN ()", "Bool(true)"},
      {"1 IN (TRUE)", "Bool(true)"},
      {"2 IN (TRUE, 2.0)", "Bool(true)"},
      // A set finds 0.0 as -0.0, as == does, and a NaN no more than == does.
      {"sqrt(-1) IN (sqrt(-1))", "Bool(false)"},
      {"-0.0 IN (0)", "Bool(true)"},
      {"-0.0 IN (0.0)", "Bool(true)"},
      {"0.0 IN (5.0, -0.0)", "Bool(true)"},
      {"-0.0 IN (X - X)", "Bool(true)"},  // a set computed per row: scanned, not looked up
      {"sqrt(-1) IN (1.0, X / 0 * 0)", "Bool(false)"},
      // An integer meets a double as == has it, converted: 2^53 + 1 rounds to 2^53. Two
      // integers meet exactly.
      {"9007199254740993 IN (9007199254740992.0)", "Bool(true)"},
      {"9007199254740993 IN (1, 9007199254740992.0 + X - X)", "Bool(true)"},
      {"9007199254740993 IN (9007199254740992)", "Bool(false)"},
      {"9007199254740993 IN (9007199254740992, 9007199254740994)", "Bool(false)"},
      {"3 IN ('3')", "Bool(false)"},  // kinds that = cannot order simply do not match
      {"'a' IN (1, 'a')", "Bool(true)"},
      {"ARR IN (1, 3)", "Arr([Bool(true), Bool(false), Bool(true)])"},
      {"COMPLEX(2, 0) IN (2)", "Bool(true)"},
      {"3 IN (1, 1/0)", "error: TaQL error: division by zero"},
      {"'xabcx' ~ 'abc'", "Bool(true)"},
      {"'xabc' !~ '^abc'", "Bool(true)"},
      {"'a' ~ 'a)'", "error: TaQL error: invalid regex pattern \"a)\""},
      {"'a' ~ 1", "error: TaQL error: ~ needs a regex/pattern/sqlpattern on the right, got 1"},
      {"12 ~ '^1.$'", "Bool(true)"},
  });
}

// Indexing: negative from the end, bounds, index kinds.
TEST_F(TaqlEval, Indexing) {
  // For three elements the valid indices run from -3 to 2. A fractional index is cut towards zero
  // before use, so 1.9 reads element 1, and the error for X[2.7] already shows [2]. The indexed
  // value is evaluated before the index is judged: (1/0)['x'] reports the division.
  expect_shown({
      {"ARR[-1]", "Int(3)"},
      {"ARR[10]", "error: TaQL error: index 10 is out of range for ARR of shape [3]"},
      {"ARR[-4]", "error: TaQL error: index -4 is out of range for ARR of shape [3]"},
      {"ARRAY(1, 2)[2]", "error: TaQL error: index 2 is out of range for an array of shape [2]"},
      {"ARR[1.9]", "Int(2)"},
      {"ARR['1']", "error: TaQL error: array index must be an integer, found \"1\""},
      {"(1/0)[ 'x' ]", "error: TaQL error: division by zero"},
      {"5[0]", "error: TaQL error: cannot index 5 with [0]"},
      {"X[2.7]", "error: TaQL error: cannot index 0.5 with [2]"},
  });
}

// Column names must match in case, so `Flag` does not find FLAG, while function names and ROWID
// match in any case.
TEST_F(TaqlEval, NamesRowsAndColumnTests) {
  // RowNr(1/0) still gives the row number, so its argument is not evaluated. ISCOLUMN looks at the
  // name it is given, bare or quoted, and not at the value of that column.
  const std::pair<const char*, const char*> cases[] = {
      {"X", "Float(0.5)"},
      {"I", "Int(10)"},
      {"S", "Str(\"b\")"},
      {"FLAG", "Bool(true)"},
      {"ARR", "Arr([Int(1), Int(2), Int(3)])"},
      {"ROWID", "Int(1)"},
      {"rowId", "Int(1)"},
      {"rowid()", "Int(1)"},
      {"ROWNUMBER()", "Int(1)"},
      {"RowNr(1/0)", "Int(1)"},
      {"Flag", "error: attribute `Flag` of table does not exist"},
      {"t.X", "error: attribute `t.X` of table does not exist"},
      {"ISCOLUMN(X)", "Bool(true)"},
      {"ISCOLUMN('X')", "Bool(true)"},
      {"iscolumn(x)", "Bool(false)"},
      {"ISCOLUMN(1)", "error: TaQL error: ISCOLUMN expects a name argument"},
      {"isColumn()", "error: TaQL error: isColumn expects a name argument"},
      {"ISKEYWORD(X)", "Bool(false)"},
      {"FOO(1)", "error: unknown column or function: FOO"},
      {"Sqrt(9)", "Float(3.0)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(show(text), want) << text;
  // Beyond the last row a column value is Int 0.
  EXPECT_EQ(show("X", 9), "Int(0)");
  // An array column too gives the single Int 0 here, not an empty array.
  EXPECT_EQ(show("ARR", 9), "Int(0)");
}

// Checks the two ways to the data: column() hands out a whole column, cell() one stored value.
TEST_F(TaqlEval, ColumnsAreReadOnceAndCellsDirectly) {
  const auto first = ctx_->column("X");
  ASSERT_TRUE(first.has_value());
  // Both sides are pointers to a column, so equality means that the second call returned the very
  // same object and did not load another.
  EXPECT_EQ(*ctx_->column("X"), *first);
  EXPECT_EQ((*first)->rows(), 4u);
  EXPECT_EQ(ctx_->cell("I", 2).value(), RecordValue(std::int32_t{20}));
  // The expected text is put together from the table's own error for column 1, which is I, so this
  // checks the prefix and leaves the table's wording free.
  EXPECT_EQ(ctx_->cell("I", 7).error().display_text(),
            "TaQL error: getcell I[7]: " + table_->getcell(1, 7).error().message());
  // An unknown name is an error of another kind, without the "TaQL error: " in front, and lookup
  // minds the case here too.
  EXPECT_EQ(ctx_->cell("i", 0).error().display_text(), "attribute `i` of table does not exist");
}

// ROUND takes halves away from zero. INT cuts towards zero, clamps 1e300 to the largest 64-bit
// integer and turns NaN into 0. SQUARE(4000000000) would be 1.6e19 and CUBE(-3000000) -2.7e19,
// both outside the 64-bit range of about 9.2e18. IIF evaluates both branches, so an error in the
// one not chosen still comes out.
TEST_F(TaqlEval, NumericFunctions) {
  // Aggregates pool all their arguments: NTRUE(ARR, 0, 'x') counts three non-zero elements and one
  // non-empty text, 4 in all, and MEDIAN(ARR, 10) is the mean of 2 and 3 from 1, 2, 3, 10. SUMS
  // works per element instead and adds 10 to each. FRACTILE takes the fraction as its last
  // argument, where 1 means the largest element.
  const std::pair<const char*, const char*> cases[] = {
      {"SQRT(4)", "Float(2.0)"},
      {"SQRT(1 = 1)", "Float(1.0)"},
      {"SQRT('4')", "error: TaQL error: SQRT on non-number \"4\""},
      {"ABS(-3)", "Int(3)"},
      {"ABS(-9223372036854775807 - 1)", "error: TaQL error: integer overflow in ABS(-9223372036854775808)"},
      {"ABS(1 = 1)", "error: TaQL error: ABS does not take TRUE"},
      {"ABS()", "error: TaQL error: ABS expects 1 argument(s), got 0"},
      {"ROUND(2.5)", "Float(3.0)"},
      {"ROUND(-2.5)", "Float(-3.0)"},
      {"ROUND(7)", "Int(7)"},
      {"CEIL(1.2)", "Float(2.0)"},
      {"floor(1 > 1)", "error: TaQL error: FLOOR does not take FALSE"},
      {"SQUARE(4000000000)", "error: TaQL error: integer overflow in SQUARE(4000000000)"},
      {"CUBE(-3000000)", "error: TaQL error: integer overflow in CUBE(-3000000)"},
      {"SQUARE(1.5)", "Float(2.25)"},
      {"INT(-2.7)", "Int(-2)"},
      {"INT(1e300)", "Int(9223372036854775807)"},
      {"INT(sqrt(-1))", "Int(0)"},
      {"SIGN(-0.0)", "Int(0)"},
      {"SIGN('abc')", "Int(0)"},
      {"SIGN(-5)", "Int(-1)"},
      {"ISNAN(1)", "Bool(false)"},
      {"ISNAN(sqrt(-1))", "Bool(true)"},
      {"ISFINITE()", "Bool(true)"},
      {"ISINF(1/0.0)", "Bool(true)"},
      {"ISNULL(X)", "Bool(false)"},
      {"PI(1, 2)", "Float(3.141592653589793)"},
      {"E()", "Float(2.718281828459045)"},
      {"C()", "Float(299792458.0)"},
      {"IIF(true, 1, SQRT('a'))", "error: TaQL error: SQRT on non-number \"a\""},
      {"IIF(0, 1, 2)", "Int(2)"},
      {"POW(2, 'a')", "error: TaQL error: POW takes two numbers, got 2 and \"a\""},
      {"POW(2)", "error: TaQL error: POW expects 2 argument(s), got 1"},
      {"LN(1)", "Float(0.0)"},
      {"LOG10(100)", "Float(2.0)"},
      {"ATAN2(1, 0)", "Float(1.5707963267948966)"},
      {"ANY(ARR)", "Bool(true)"},
      {"ALL(ARR)", "Bool(true)"},
      {"NTRUE(ARR, 0, 'x')", "Int(4)"},
      {"SUM(ARR)", "Int(6)"},
      {"SUM(ARR, 0.5)", "Float(6.5)"},
      {"SUM('a')", "error: TaQL error: SUM on non-number \"a\""},
      {"MEDIAN(ARR, 10)", "Float(2.5)"},
      {"SAMPLEVARIANCE(7)", "Float(0.0)"},
      {"FRACTILE(ARR, 1)", "Float(3.0)"},
      {"FRACTILE(ARR)", "error: TaQL error: fractile expects (array, fraction)"},
      {"SUMS(ARR, 10)", "Arr([Int(11), Int(12), Int(13)])"},
      {"RUNNINGSUM(ARR)", "Arr([Int(1), Int(3), Int(6)])"},
      {"RUNNINGFRACTILE(ARR, 0.5)", "error: unknown column or function: RUNNINGFRACTILE"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(show(text), want) << text;
}

// compare sets an order even where the query operators refuse or answer false: a text sorts before
// a number, and two NaNs are Equal although sqrt(-1) = sqrt(-1) is false in a query. It also
// differs from IN, which converts an integer to meet a double.
TEST(TaqlCompare, OrderOfKinds) {
  using taql::Ordering;
  const double nan = std::nan("");
  const TqValue three = TqArray(std::vector<std::int64_t>{1, 2, 3});
  // As long as `three`, so the first elements decide: the text "x" sorts before the number 1,
  // which makes `three` the greater one.
  const TqValue other_three = TqArray(std::vector<TqValue>{TqValue("x"), TqValue(9.5), TqValue(false)});
  // Its elements are larger than those of `three`, but it is shorter, and length comes first.
  const TqValue two = TqArray(std::vector<double>{7, 8});
  const TqValue regex = taql::TqRegex{taql::PatternKind::Regex, "a"};
  struct Case {
    TqValue a, b;
    Ordering want;
  };
  // For complex numbers the real part decides before the imaginary one: 2-1i sorts after -0.0+7i,
  // and a NaN real part puts a number after 5 whatever follows. 2^53 + 1 against the double 2^53
  // is Greater, which it would not be after rounding the integer to a double.
  const Case cases[] = {
      // Lists by length, then element by element; complex numbers as NumPy sorts them.
      {three, other_three, Ordering::Greater},  {two, three, Ordering::Less},
      {three, TqArray(std::vector<double>{1, 2, nan}), Ordering::Less},
      {TqArray::complex_number({1, 2}), TqArray::complex_number({1, nan}), Ordering::Less},
      {TqArray::complex_number({nan, 0}), TqArray::complex_number({5, nan}), Ordering::Greater},
      {TqArray::complex_number({2, -1}), TqArray::complex_number({-0.0, 7}), Ordering::Greater},
      // A total order: every NaN after every number, NaNs equal, Bool as 0 or 1 among the
      // numbers, integers against doubles exactly, lists after numbers, patterns last.
      {TqValue(nan), TqValue(5.0), Ordering::Greater}, {TqValue(-1e308), TqValue(-nan), Ordering::Less},
      {TqValue(nan), TqValue(-nan), Ordering::Equal}, {TqValue(std::int64_t{9223372036854775807}), TqValue(nan), Ordering::Less},
      {TqValue(2), TqValue(2.5), Ordering::Less}, {TqValue(-0.0), TqValue(0.0), Ordering::Equal},
      {TqValue(std::int64_t{9007199254740993}), TqValue(9007199254740992.0), Ordering::Greater},
      {TqValue(true), TqValue(2), Ordering::Less}, {TqValue(true), TqValue(1.0), Ordering::Equal},
      {TqValue(false), TqValue(true), Ordering::Less},
      {TqValue("b"), TqValue(-1e300), Ordering::Less}, {three, TqValue("a"), Ordering::Greater},
      {regex, TqValue(1), Ordering::Greater},     {TqValue(3), three, Ordering::Less},
      {TqValue(std::int64_t{9007199254740993}), TqValue(std::int64_t{9007199254740992}), Ordering::Greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(taql::compare(c.a, c.b), c.want) << taql::debug_text(c.a) << " vs " << taql::debug_text(c.b);
  }
  auto sub = std::make_shared<taql::TaqlTable>();
  sub->colnames = {"a"};
  // The outer list is by column, the inner one by row: column `a` with two rows.
  sub->columns = {{RecordValue(1.5), RecordValue(2.5)}};
  const TqValue subtable(sub);
  EXPECT_EQ(taql::compare(subtable, TqValue(std::shared_ptr<taql::TaqlTable>(new taql::TaqlTable()))),
            Ordering::Greater);
  // An index into a subquery result picks a row of its column, counted from 0.
  EXPECT_EQ(taql::index_value(subtable, TqValue(1)).value(), TqValue(2.5));
  // Negative indices do not count from the end here, as they do for arrays, where ARR[-1] is the
  // last element.
  EXPECT_EQ(taql::index_value(subtable, TqValue(-1)).error().message(),
            "index -1 is out of range for a subquery result of 2 rows");
  EXPECT_EQ(taql::index_value(TqValue(std::make_shared<taql::TaqlTable>()), TqValue(0)).error().message(),
            "subquery has no column");
  // A subquery in an IN set stands for the values of its column.
  const taql::BinOp in{taql::BinOp::Kind::In};
  EXPECT_EQ(taql::in_values(in, TqValue(4), std::vector<TqValue>{subtable}).value(), TqValue(false));
  EXPECT_EQ(taql::in_values(in, TqValue(2.5), std::vector<TqValue>{subtable}).value(), TqValue(true));
  // A result without a column is an error as a set, whereas an empty IN () simply answers false.
  EXPECT_EQ(taql::in_values(in, TqValue(1.5), std::vector<TqValue>{TqValue(std::make_shared<taql::TaqlTable>())})
                .error()
                .message(),
            "subquery has no column");
}

// Loads each column as a whole and checks each row against the same cell read alone, over many
// data types and storage managers. Values are chosen so that a wrong width, sign or row shows.
TEST(TaqlColumns, RawAndCellReadsGiveTheSameValues) {
  tavorine::testing::ScratchDir dir;
  std::vector<ColumnDesc> cols = {
      scalar("UC", DataType::UChar),        scalar("SH", DataType::Short),
      scalar("US", DataType::UShort),       scalar("UI", DataType::UInt),
      scalar("I64", DataType::Int64),       scalar("F", DataType::Float),
      scalar("C", DataType::Complex),       scalar("DC", DataType::DComplex),
      scalar("II", DataType::Int, "IncrementalStMan"),
      scalar("IB", DataType::Bool, "IncrementalStMan"),
      scalar("B", DataType::Bool),
      array("TB", DataType::Bool, "TiledShapeStMan", {3, 2}),
      array("TC", DataType::Complex, "TiledColumnStMan", {2}),
      array("AF", DataType::Float, "StandardStMan", {2}),
  };
  std::vector<std::vector<RecordValue>> values(cols.size());
  for (std::uint32_t r = 0; r < 70; ++r) {
    // Wraps past 255: row 55 holds 255, row 56 holds 0. The values above 127 would turn negative
    // if read as signed.
    values[0].push_back(RecordValue(static_cast<std::uint8_t>(200 + r)));
    // Leaves the 16-bit range at row 33, where -33000 becomes 32536, so the column holds both
    // signs over nearly the full range.
    values[1].push_back(RecordValue(static_cast<std::int16_t>(-1000 * static_cast<int>(r))));
    // The last row holds 65069, still within 16 bits, and all rows lie above 32767, the largest
    // signed value.
    values[2].push_back(RecordValue(static_cast<std::uint16_t>(65000 + r)));
    // Above the largest signed 32-bit integer, so a read as signed would come out negative.
    values[3].push_back(RecordValue(4000000000u + r));
    // Near -2^63 doubles lie 1024 apart, so a detour through double would make all 70 rows equal.
    values[4].push_back(RecordValue(std::numeric_limits<std::int64_t>::min() + r));
    values[5].push_back(RecordValue(0.1f * static_cast<float>(r)));
    values[6].push_back(RecordValue(std::complex<float>(0.1f, -static_cast<float>(r))));
    values[7].push_back(RecordValue(std::complex<double>(r, 0.3)));
    // Runs of seven equal values suit the incremental storage manager, which stores a value when
    // it changes; a read must fill in the rows between. The next column does the same with runs of
    // five.
    values[8].push_back(RecordValue(static_cast<std::int32_t>(r / 7)));
    values[9].push_back(RecordValue(r / 5 % 2 == 0));
    values[10].push_back(RecordValue(r % 3 == 0));
    std::vector<BoolElem> bits(6);
    // Six elements are not a multiple of the pattern's period of 4, so neighbouring rows differ:
    // row 0 sets elements 0 and 4, row 1 element 3.
    for (std::uint32_t e = 0; e < 6; ++e) bits[e] = (r + e) % 4 == 0;
    // The shape is {2, 3} here while the column was declared {3, 2}: cell values list their axes
    // in the opposite order to the column description.
    values[11].push_back(RecordValue(ArrayValue{{2, 3}, bits}));
    values[12].push_back(RecordValue(ArrayValue{{2}, std::vector<std::complex<float>>{{1.5f, static_cast<float>(r)}, {0, -1}}}));
    values[13].push_back(RecordValue(ArrayValue{{2}, std::vector<float>{static_cast<float>(r), 0.25f}}));
  }
  // `values` is not moved, because the second table below is filled from it again.
  const table::Table t = make_table(dir / "t", cols, values);
  // A reference table over some rows, in another order, reads through the same road.
  const auto shared = std::make_shared<const table::Table>(make_table(dir / "u", cols, values));
  // Row 0 of the reference is row 69 of the table behind it, and row 3 appears twice, so a reader
  // that assumes rising or distinct row numbers would give wrong values.
  const table::Table ref = table::Table::reference(shared, {69, 3, 3, 40, 0});
  for (const table::Table* table : {&t, &ref}) {
    EvalCtx ctx(*table, {});
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const auto column = ctx.column(cols[c].name);
      // ASSERT leaves the test on failure, so the column is not dereferenced below when it could
      // not be read.
      ASSERT_TRUE(column.has_value()) << cols[c].name << ": " << column.error().display_text();
      // Checked before the loop, which then asks for no row beyond the end of the column.
      ASSERT_EQ((*column)->rows(), table->nrow());
      for (std::uint64_t r = 0; r < table->nrow(); ++r) {
        const TqValue want = taql::cell_value(table->getcell(c, r).value());
        EXPECT_EQ((*column)->at(static_cast<std::int64_t>(r)), want) << cols[c].name << " row " << r;
      }
    }
  }
}

TEST(TaqlColumns, EmptyTable) {
  tavorine::testing::ScratchDir dir;
  // The outer braces hold one entry per column, so this is a single column with no values.
  const table::Table t = make_table(dir / "t", {scalar("X", DataType::Double)}, {{}});
  EvalCtx ctx(t, {});
  const auto column = ctx.column("X");
  ASSERT_TRUE(column.has_value());
  EXPECT_EQ((*column)->rows(), 0u);
  // With no rows, row 0 already lies beyond the last one and gives Int 0, not an error.
  EXPECT_EQ(ctx.eval_row(parse_expr("X"), 0).value(), TqValue(0));
  EXPECT_TRUE(ctx.eval_rows(parse_expr("X > 1"), 0, 0).empty());
}
