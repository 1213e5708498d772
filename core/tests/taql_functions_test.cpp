// The string, date, angle, array and complex functions and the statistics' values,
// evaluated from expression text on a one-row table.
#include <memory>

#include <gtest/gtest.h>

#include "taql/eval.hpp"
#include "taql_tables.hpp"

using namespace tavorine;
using namespace tavorine::taql_testing;

namespace {

// Evaluates TaQL expression text through the parser and evaluator and compares the printed result,
// or the error's text, with a literal string. SetUp builds a one-row table and an evaluation
// context over it; the tests then hand tables of expression and expected text to check, which
// calls show for each entry. The context is shared by the cases of one test, while GoogleTest
// makes a new fixture for the next. Expected strings carry the value's kind as well as its digits,
// so a result that turns from Int to Float fails even when the number is equal.
class TaqlFunctions : public ::testing::Test {
 protected:
  // The order matters: the context is built from the table and the list, so both must be filled
  // before it.
  void SetUp() override {
    std::vector<ColumnDesc> cols = {scalar("X", DataType::Double)};
    // One row is enough, because show evaluates at row 0 only. None of the expressions below reads
    // X.
    std::vector<std::vector<RecordValue>> values = {{RecordValue(1.5)}};
    table_ = std::make_unique<table::Table>(make_table(dir_ / "t", cols, std::move(values)));
    table_list_ = {table_.get()};
    ctx_ = std::make_unique<taql::EvalCtx>(*table_, table_list_);
  }

  // Success and failure both become a string, so one case table can hold values and errors side by
  // side. The "error: " prefix keeps a failure apart from a Str result, which prints as
  // Str("...").
  std::string show(std::string_view text) {
    const auto v = ctx_->eval_row(parse_expr(text), 0);
    return v ? taql::debug_text(*v) : "error: " + v.error().display_text();
  }

  void check(std::span<const std::pair<const char*, const char*>> cases) {
    // EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after a mismatch, and the
    // streamed text names the expression that failed. The left side is a std::string, so contents
    // are compared and not pointers.
    for (const auto& [text, want] : cases) EXPECT_EQ(show(text), want) << text;
  }

  // Members are destroyed in reverse order: the context goes first, then the list and the table,
  // and the directory holding the table's files last. Keep this order when adding members.
  tavorine::testing::ScratchDir dir_;
  std::unique_ptr<table::Table> table_;
  std::vector<const table::Table*> table_list_;
  std::unique_ptr<taql::EvalCtx> ctx_;
};

using Cases = std::pair<const char*, const char*>;

// Pins which functions check their argument count and how they word it. A fixed count reads
// "expects 1 argument(s)", a range reads "expects 1 or 2 arguments". The name is printed in upper
// case even when written as real(). LEN, SHAPE and COUNT are looser: LEN ignores extra arguments,
// and the other two accept none at all.
TEST_F(TaqlFunctions, ArityMessages) {
  const Cases cases[] = {
      {"STR(1, 2)", "error: TaQL error: STR expects 1 argument(s), got 2"},
      {"LEN()", "error: TaQL error: LEN expects 1 argument(s), got 0"},
      {"LEN('ab', 1, 2)", "Int(2)"},
      {"TRIM()", "error: TaQL error: TRIM expects 1 or 2 arguments, got 0"},
      {"RTRIM('a', 'b', 'c')", "error: TaQL error: RTRIM expects 1 or 2 arguments, got 3"},
      {"SUBSTR('a')", "error: TaQL error: SUBSTR expects 2 or 3 arguments, got 1"},
      {"REPLACE('a', 'b')", "error: TaQL error: REPLACE expects 3 argument(s), got 2"},
      {"MJD()", "error: TaQL error: MJD expects 1 argument(s), got 0"},
      {"HDMS(1, 2)", "error: TaQL error: HDMS expects 1 argument(s), got 2"},
      {"COMPLEX(1)", "error: TaQL error: COMPLEX expects 2 argument(s), got 1"},
      {"real()", "error: TaQL error: REAL expects 1 argument(s), got 0"},
      {"SHAPE()", "Arr([])"},
      {"COUNT()", "Int(0)"},
  };
  check(cases);
}

// Positions and lengths count characters, not UTF-8 bytes: 'héllo' has 5 characters in 6 bytes.
// Case mapping touches ASCII letters only, so ß, À and é stay as they are, whereas the default
// trim also strips the Unicode spaces U+3000 and U+00A0.
TEST_F(TaqlFunctions, Strings) {
  // SUBSTR takes an inclusive end, not a length: (1, 3) on 'hello' gives positions 1 to 3, "ell",
  // and (3, 1) is empty. A negative start counts from the end, and a start out of range is
  // clamped, so 10 gives the last character and -100 the whole text. TRIM's second argument is a
  // set of characters, so 'yx' strips 'xyaxy' down to "a"; an empty set acts like the default.
  // REPLACE scans from the left without overlap, turning 'aaa' into "ba", and an empty pattern
  // matches around every character.
  const Cases cases[] = {
      {"STR(2.5)", "Str(\"2.5\")"},
      {"LEN('')", "Int(0)"},
      {"LEN('héllo')", "Int(5)"},
      {"LEN(5)", "error: TaQL error: LEN on non-string 5"},
      {"UPPER('straße')", "Str(\"STRAßE\")"},
      {"LOWER('ÀB')", "Str(\"Àb\")"},
      {"CAPITALIZE('hELLO wORLD')", "Str(\"Hello world\")"},
      {"CAPITALIZE('')", "Str(\"\")"},
      {"CAPITALIZE('élan')", "Str(\"élan\")"},
      {"SREVERSE('aéb')", "Str(\"béa\")"},
      {"TRIM('  a b  ')", "Str(\"a b\")"},
      {"TRIM('\u3000a\u00a0')", "Str(\"a\")"},
      {"LTRIM('xxaxx', 'x')", "Str(\"axx\")"},
      {"RTRIM('xxaxx', 'x')", "Str(\"xxa\")"},
      {"TRIM('xyaxy', 'yx')", "Str(\"a\")"},
      {"TRIM('   ')", "Str(\"\")"},
      {"TRIM(' ab ', '')", "Str(\"ab\")"},
      {"TRIM('a', 1)", "error: TaQL error: TRIM on non-string 1"},
      {"SUBSTR('hello', 1, 3)", "Str(\"ell\")"},
      {"SUBSTR('hello', -3)", "Str(\"llo\")"},
      {"SUBSTR('hello', 10)", "Str(\"o\")"},
      {"SUBSTR('hello', 3, 1)", "Str(\"\")"},
      {"SUBSTR('hello', -100)", "Str(\"hello\")"},
      {"SUBSTR('héllo', 1, 1 = 1)", "Str(\"é\")"},
      {"SUBSTR('', 2)", "Str(\"\")"},
      {"SUBSTR('hello', 1.0)", "error: TaQL error: SUBSTR: start must be an integer"},
      {"SUBSTRING('hello', 1, '2')", "error: TaQL error: SUBSTRING: end must be an integer"},
      {"REPLACE('aaa', 'aa', 'b')", "Str(\"ba\")"},
      {"REPLACE('abc', 'x', 'y')", "Str(\"abc\")"},
      {"REPLACE('aé', '', '-')", "Str(\"-a-é-\")"},
      {"REPLACE('a', 'a', 1)", "error: TaQL error: REPLACE on non-string 1"},
      {"REGEX('a.*')", "Regex(Regex, \"a.*\")"},
      {"SQLPATTERN('a%')", "Regex(SqlPattern, \"a%\")"},
      {"REGEX(1)", "error: TaQL error: REGEX expects a string pattern, got 1"},
  };
  check(cases);
}

// Date texts become days counted from 1858-11-17, so noon of that day is 0.5; numbers pass through
// as day counts, but a Bool is refused. Months must be 1 to 12 and the time must stay below 24:00,
// yet a day past the month's end rolls over: in the leap year 2024, 02-31 is 03-02.
TEST_F(TaqlFunctions, DateArguments) {
  // The differences are not the exact fractions because a double near 60000 has steps of 2^-37,
  // about 7e-12: 7 hours gives 0.29166666666424135, not 7/24 to full precision. Some errors end
  // with the field that could not be read. A lower-case t does not separate date from time, so
  // '01t12' is reported as a bad day.
  const Cases cases[] = {
      {"MJD('1970-01-01')", "Float(40587.0)"},
      {"MJD('1858-11-17T12:00')", "Float(0.5)"},
      {"MJD('2024/03/05 12:30:15.25') - MJD('2024-3-5')", "Float(0.5210098379611736)"},
      {"MJD('2024-3-5T7') - MJD('2024-03-05')", "Float(0.29166666666424135)"},
      {"MJD(51544.5)", "Float(51544.5)"},
      {"MJD(1 = 1)", "error: TaQL error: date/time on non-date TRUE"},
      {"MJD('2024-02-31') = MJD('2024-03-02')", "Bool(true)"},
      {"MJD('2024-13-01')", "error: TaQL error: invalid date string \"2024-13-01\""},
      {"MJD('2024-00-10')", "error: TaQL error: invalid date string \"2024-00-10\""},
      {"MJD('2024-01-01 24:00')", "error: TaQL error: invalid date string \"2024-01-01 24:00\""},
      {"MJD('2024-01-01 23:59:59.999') < MJD('2024-01-02')", "Bool(true)"},
      {"MJD('2024-01-01T12:')", "error: TaQL error: invalid date string \"2024-01-01T12:\": minute"},
      {"MJD('2024-01-01T12:00:x')", "error: TaQL error: invalid date string \"2024-01-01T12:00:x\""},
      {"MJD('2024-01-01 1:2:3:4')", "error: TaQL error: invalid date string \"2024-01-01 1:2:3:4\""},
      {"MJD('  2024-01-01  ')", "Float(60310.0)"},
      {"MJD('2024-01-01t12')", "error: TaQL error: invalid date string \"2024-01-01t12\": day"},
      {"MJD('')", "error: TaQL error: invalid date string \"\""},
      {"MJD('-2024-01-01')", "error: TaQL error: invalid date string \"-2024-01-01\""},
      {"MJD('+2024-01-01')", "Float(60310.0)"},
      {"MJD('x-01-01')", "error: TaQL error: invalid date string \"x-01-01\": year"},
      {"MJD('2024-1.5-01')", "error: TaQL error: invalid date string \"2024-1.5-01\": month"},
      {"MJD('99999999999999999999-01-01')",
       "error: TaQL error: invalid date string \"99999999999999999999-01-01\": year"},
      {"MJD('9000000000000000000-01-01')",
       "error: TaQL error: invalid date string \"9000000000000000000-01-01\": year"},
      {"MJD('20000000000000-01-01')", "error: TaQL error: invalid date string \"20000000000000-01-01\": year"},
  };
  check(cases);
}

// Date functions take a text or a day number, while HMS, DMS and TIME work in radians: TIME(0.5)
// is half a turn, pi, and TIME(-0.25) wraps to three quarters of a turn, 4.712. HMS wraps negative
// angles into the day, so -pi/2 shows as 18h, but DMS keeps the sign.
TEST_F(TaqlFunctions, DatesTimesAndAngles) {
  // Day 59214 is 2020-12-31, in week 53, and the next day starts the new year in week 0. Day 0 was
  // a Wednesday, numbered 3, so Monday is 1. Texts are read in the Gregorian calendar, but days
  // before 1582-10-15 are shown in the Julian one: 1582-10-14 prints ten days earlier as
  // 04-Oct-1582, and 1500-01-01 nine days earlier.
  const Cases cases[] = {
      {"YEAR('2024-03-05')", "Int(2024)"},
      {"MONTH('2024-03-05')", "Int(3)"},
      {"DAY('2024-03-05')", "Int(5)"},
      {"WEEK(59214)", "Int(53)"},
      {"WEEK('2021-01-01')", "Int(0)"},
      {"DOW(0)", "Int(3)"},
      {"CDOW(0)", "Str(\"Wed\")"},
      {"WEEKDAY(-1)", "Int(2)"},
      {"CMONTH('2024-03-05')", "Str(\"Mar\")"},
      {"CDATE(0)", "Str(\"17-Nov-1858\")"},
      {"CTIME(0.25)", "Str(\"06:00:00.000\")"},
      {"CDATETIME(0.25)", "Str(\"1858/11/17/06:00:00.000\")"},
      // Seconds that show as 60.000 are the next minute: here the next midnight.
      {"CTIME(1 - 1e-9)", "Str(\"00:00:00.000\")"},
      {"CDATETIME(1 - 1e-9)", "Str(\"1858/11/18/00:00:00.000\")"},
      {"CTIME(0.5 - 1e-9)", "Str(\"12:00:00.000\")"},
      {"DATE(51544.75)", "Float(51544.0)"},
      {"TIME(0.5)", "Float(3.141592653589793)"},
      {"TIME(-0.25)", "Float(4.71238898038469)"},
      // A NaN or infinite date has no day, week, weekday or time of day.
      {"DOW(sqrt(-1))", "error: TaQL error: MJD NaN has no calendar date"},
      {"CDATE(sqrt(-1))", "error: TaQL error: MJD NaN has no calendar date"},
      {"CTIME(sqrt(-1))", "error: TaQL error: MJD NaN has no calendar date"},
      {"DATE(sqrt(-1))", "error: TaQL error: MJD NaN has no calendar date"},
      {"WEEK(1.0 / 0.0)", "error: TaQL error: MJD inf has no calendar date"},
      {"TIME(-1.0 / 0.0)", "error: TaQL error: MJD -inf has no calendar date"},
      {"YEAR(1.0 / 0.0)", "error: TaQL error: MJD inf has no calendar date"},
      {"CDATE(MJD('1582-10-14'))", "Str(\"04-Oct-1582\")"},
      {"CDATE(MJD('1500-01-01'))", "Str(\"23-Dec-1499\")"},
      {"CDATE(MJD('-44-03-15'))", "error: TaQL error: invalid date string \"-44-03-15\""},
      {"YEAR(-1000000)", "Int(-880)"},
      {"CDATE(-1000000)", "Str(\"29-Dec--880\")"},
      {"YEAR(1e300)", "error: TaQL error: MJD 1e+300 is outside the range of the calendar"},
      {"HMS(0)", "Str(\"00h00m00.000\")"},
      {"HMS(1)", "Str(\"03h49m10.987\")"},
      {"HMS(-PI()/2)", "Str(\"18h00m00.000\")"},
      {"HMS('x')", "error: TaQL error: HMS on non-number"},
      {"DMS(0)", "Str(\"+000d00m00.000\")"},
      {"DMS(-0.5)", "Str(\"-028d38m52.403\")"},
      {"HDMS(1)", "Arr([Str(\"+057d17m44.806\")])"},
      {"HDMS(ARRAY('x'))", "error: TaQL error: hdms on non-number"},
  };
  check(cases);
}

// A complex number prints as a pair of Floats, the same text as an array of two reals, so these
// cases tell the two apart by what functions do: REAL of COMPLEX(1,2) is one number, whereas IMAG
// of two reals gives two zeros.
TEST_F(TaqlFunctions, ArraysAndComplexNumbers) {
  // ARRAY brings its parts to one kind: a single Float makes Floats of Ints and Bools, and a
  // single complex number makes the rest complex. That is why CONJ turns the 1 beside COMPLEX(3,4)
  // into the pair 1.0, -0.0, while CONJ(1) alone stays Int. Parts of different shapes, or texts
  // with numbers, are refused.
  const Cases cases[] = {
      {"ARRAY(1, 'a')", "error: TaQL error: ARRAY cannot stack texts with numbers"},
      {"ARRAY(1, ARRAY(2))", "error: TaQL error: ARRAY cannot stack parts of different shapes: an array of shape [1] and 1"},
      {"ARRAY(1, 2.5, 1 = 1)", "Arr([Float(1.0), Float(2.5), Float(1.0)])"},
      {"ARRAY()", "Arr([])"},
      {"FLATTEN(ARRAY(ARRAY(1, 2), ARRAY(3, 4)), 5)", "Arr([Int(1), Int(2), Int(3), Int(4), Int(5)])"},
      {"SHAPE(ARRAY())", "Arr([Int(0)])"},
      {"SHAPE(5)", "Arr([])"},
      {"NDIM(ARRAY(1,2))", "Int(1)"},
      {"NDIM(3)", "Int(0)"},
      {"COUNT('héllo')", "Int(5)"},
      {"NELEMENTS(true)", "Int(1)"},
      {"AREVERSE(ARRAY(1,2,3))", "Arr([Int(3), Int(2), Int(1)])"},
      {"AREVERSE(HDMS(ARRAY(0, 1)))", "Arr([Str(\"+057d17m44.806\"), Str(\"+000d00m00.000\")])"},
      {"AREVERSE('abc')", "Str(\"abc\")"},
      {"AREVERSE()", "Int(0)"},
      {"TRANSPOSE(ARRAY(1,2))", "Arr([Int(1), Int(2)])"},
      {"COMPLEX(1, 2)", "Arr([Float(1.0), Float(2.0)])"},
      {"COMPLEX(1, 'a')", "error: TaQL error: COMPLEX takes two numbers, got 1 and \"a\""},
      {"REAL(COMPLEX(1,2))", "Float(1.0)"},
      {"IMAG(3)", "Float(0.0)"},
      {"REAL('x')", "error: TaQL error: REAL does not take \"x\""},
      {"AMPLITUDE(ARRAY('a', 'b', 'c'))", "error: TaQL error: AMPLITUDE does not take \"a\""},
      {"REAL(ARRAY(1,2,3))", "Arr([Float(1.0), Float(2.0), Float(3.0)])"},
      {"AMPL(ARRAY(COMPLEX(3,4), -2))", "Arr([Float(5.0), Float(2.0)])"},  // an amplitude is a Float
      {"ABS(ARRAY(COMPLEX(3,4), -2))", "Arr([Float(5.0), Float(2.0)])"},   // one complex array
      {"CONJ(ARRAY(COMPLEX(3,4), 1))", "Arr([Arr([Float(3.0), Float(-4.0)]), Arr([Float(1.0), Float(-0.0)])])"},
      {"ABS(COMPLEX(3,4))", "Float(5.0)"},
      {"IMAG(ARRAY(1, 1 = 1))", "Arr([Float(0.0), Float(0.0)])"},  // two reals, no complex number
      {"AMPL(COMPLEX(3,4))", "Float(5.0)"},
      {"ARG(COMPLEX(0,1))", "Float(1.5707963267948966)"},
      {"CONJ(COMPLEX(1,2))", "Arr([Float(1.0), Float(-2.0)])"},
      {"CONJ(1)", "Int(1)"},  // a real number stays real
      {"NORM(-3)", "Int(3)"},
      {"NORM(-3.0)", "Float(3.0)"},
      {"NORM(COMPLEX(3,4))", "Float(5.0)"},
      {"NORM(ARRAY(-2.5, 3))", "Arr([Float(2.5), Float(3.0)])"},
      // The smallest Int has no magnitude among Ints: it is given back as it is.
      {"NORM(-9223372036854775807 - 1)", "Int(-9223372036854775808)"},
      {"ABS(-9223372036854775807 - 1)", "error: TaQL error: integer overflow in ABS(-9223372036854775808)"},
  };
  check(cases);
}

// Statistics accept separate arguments or one array. With no elements they return fixed values
// instead of failing: 0 for MIN, 1 for PRODUCT, 0.0 for MEAN, false for ANY and true for ALL.
TEST_F(TaqlFunctions, StatisticValues) {
  // Plain double addition would lose the 1.0 beside 1e16, where doubles are 2 apart, and
  // 9007199254740993 is 2^53 + 1, which no double holds. Overflow is judged on the final result,
  // so a sum may pass the Int maximum and come back, and a last factor of 0 rescues a huge
  // product. A fractile interpolates at position f * (n - 1) of the sorted values: 0.3 of six
  // values is position 1.5, halfway between 2 and 3. Ordering puts -0.0 below 0.0, and NTRUE
  // counts NaN as true.
  const Cases cases[] = {
      {"SUM(ARRAY(1, 2, 3))", "Int(6)"},
      {"SUM(ARRAY(1, 2.5))", "Float(3.5)"},
      {"SUM(ARRAY(true, true, false))", "Int(2)"},
      // Sums are exactly rounded and integers exact.
      {"SUM(1e16, 1.0, -1e16)", "Float(1.0)"},
      {"SUM(9007199254740993, 0)", "Int(9007199254740993)"},
      {"SUM(9223372036854775807, 1, -1)", "Int(9223372036854775807)"},
      {"SUM(9223372036854775807, 1)", "error: TaQL error: integer overflow in SUM"},
      {"MIN(ARRAY())", "Int(0)"},
      {"PRODUCT(ARRAY())", "Int(1)"},
      {"PRODUCT(4000000000, 4000000000, 4000000000)", "error: TaQL error: integer overflow in PRODUCT"},
      {"PRODUCT(4000000000, 4000000000, 4000000000, 0)", "Int(0)"},
      {"MEAN(ARRAY())", "Float(0.0)"},
      {"VARIANCE(1, 2, 3, 4)", "Float(1.25)"},
      {"SAMPLEVARIANCE(1, 2, 3, 4)", "Float(1.6666666666666667)"},
      {"STDDEV(2, 4)", "Float(1.0)"},
      {"AVDEV(1, 2, 3, 6)", "Float(1.5)"},
      {"RMS(3, 4)", "Float(3.5355339059327378)"},
      {"MEDIAN(3, 1, 2)", "Float(2.0)"},
      {"MEDIAN(4, 1, 3, 2)", "Float(2.5)"},
      {"FRACTILE(ARRAY(1, 2, 3, 4, 5), 0.5)", "Float(3.0)"},
      {"FRACTILE(ARRAY(1, 2, 3, 4, 5), 0.1)", "Float(1.4)"},
      {"FRACTILE(ARRAY(5, 1), 1)", "Float(5.0)"},
      {"FRACTILE(ARRAY(9, 1, 5, 3, 7, 2), 0.3)", "Float(2.5)"},
      {"MEDIAN(9, 1, 5, 3, 7, 2)", "Float(4.0)"},
      {"MEDIAN(0.0, -0.0, -0.0)", "Float(-0.0)"},
      {"MIN(3, 0.0, -0.0)", "Float(-0.0)"},
      {"MAX(-0.0, 0.0, -1)", "Float(0.0)"},
      {"MIN(-1/0.0, 2, 1/0.0)", "Float(-inf)"},
      {"FRACTILE(ARRAY(1, 2), -0.5)", "error: TaQL error: fractile fraction -0.5 is outside [0, 1]"},
      {"FRACTILE(ARRAY(1, 2), 2)", "error: TaQL error: fractile fraction 2 is outside [0, 1]"},
      {"FRACTILE(ARRAY(1, 2), sqrt(-1))", "error: TaQL error: fractile fraction NaN is outside [0, 1]"},
      {"FRACTILE(ARRAY(1, 2), 'x')", "error: TaQL error: fractile fraction must be numeric"},
      {"ANY(ARRAY())", "Bool(false)"},
      {"ALL(ARRAY())", "Bool(true)"},
      {"NTRUE(ARRAY(0, 1, 2.0, 0.0 / 0))", "Int(3)"},
      {"SUMS(ARRAY(1,2,3), ARRAY(1,2))", "error: TaQL error: SUMS: argument 2 has 2 elements, expected 3"},
      {"SUMS()", "Arr([])"},
      {"MEANS(5)", "Arr([Float(5.0)])"},
      {"SUMS(ARRAY(), 1)", "error: TaQL error: SUMS: argument 1 has 0 elements, expected 1"},
      {"BOXEDSUM(ARRAY(1,2,3), 2)", "Arr([Int(1), Int(3), Int(6), Int(8)])"},
      {"RUNNINGMAX(3, 1, 4)", "Arr([Int(3), Int(3), Int(4)])"},
      {"RUNNINGSUM(ARRAY('a'))", "error: TaQL error: SUM on non-number \"a\""},
  };
  // For SUMS the expected length need not be the first argument's: with ARRAY() and 1, it is the
  // empty first argument that is reported.
  check(cases);
}

}  // namespace
