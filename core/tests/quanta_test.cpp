/*
 * Pins down the observable behaviour of the quanta library: how text becomes units and quantities,
 * how these combine, and how they are printed or turned into calendar dates. A parsed unit carries
 * its text, its dimension exponents and a factor to base units, and the tests check these parts
 * separately, because operations may rewrite the text yet must keep exponents and factor in step
 * with it. Most tests loop over a table of cases and stream the case's input into the failure
 * message, so a broken row can be identified. Refusals are checked as well as results, often down
 * to the exact wording of the error.
 */
#include "quanta/quanta.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

namespace tavorine::quanta {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the expected exponents with trailing zeros left out, so that d(1, 0, -1) stands for m/s
// and d(0) for a dimensionless unit. The argument order must match the member order of Dims.
Dims d(std::int32_t m, std::int32_t kg = 0, std::int32_t s = 0, std::int32_t a = 0,
       std::int32_t k = 0, std::int32_t mol = 0, std::int32_t cd = 0, std::int32_t rad = 0) {
  return Dims{m, kg, s, a, k, mol, cd, rad};
}

// Makes a quantity for use inside larger expressions. It uses EXPECT because the ASSERT macros
// return without a value and so cannot be used in a function that returns a Quantity. A unit that
// fails to parse is reported here, and the test then carries on with a default Quantity.
Quantity q(double value, std::string_view unit) {
  auto made = Quantity::make(unit, value);
  EXPECT_TRUE(made) << unit;
  return made ? *made : Quantity{};
}

TEST(QuantaUnit, ParsesGrammar) {
  struct Case {
    std::string_view text;
    // White space around the unit is removed, but the spelling inside is kept: "km*s" and "km.s"
    // have equal dimensions and factors and still store different texts.
    std::string_view stored;
    Dims dims;
    // Multiplying a value by this gives base units. For km it is 1000, and squaring the unit
    // squares it too, hence 1e6 for km2.
    double factor;
  };
  const Case cases[] = {
      {"", "", d(0), 1},
      {"   ", "", d(0), 1},
      {" km ", "km", d(1), 1000},
      {"km/s", "km/s", d(1, 0, -1), 1000},
      {"km.s", "km.s", d(1, 0, 1), 1000},
      {"km*s", "km*s", d(1, 0, 1), 1000},
      {"m/s/s", "m/s/s", d(1, 0, -2), 1},
      {"m/s2", "m/s2", d(1, 0, -2), 1},
      {"m/s.kg", "m/s.kg", d(1, 1, -1), 1},  // (m/s).kg: operators apply left to right
      {"km2", "km2", d(2), 1e6},             // the prefix binds tighter than the exponent
      {"(km)2", "(km)2", d(2), 1e6},
      {"(km)^2", "(km)^2", d(2), 1e6},
      {"km^2", "km^2", d(2), 1e6},
      {"s-1", "s-1", d(0, 0, -1), 1},
      {"s^-1", "s^-1", d(0, 0, -1), 1},
      {"(m/s)-1", "(m/s)-1", d(-1, 0, 1), 1},
      {"m^", "m^", d(1), 1},
      {"m-", "m-", d(1), 1},
      {"dam", "dam", d(1), 10},  // deca is tried before deci
      {"dm", "dm", d(1), 0.1},
      {"Mm", "Mm", d(1), 1e6},
      {"mm", "mm", d(1), 0.001},
      {"Pa", "Pa", d(-1, 1, -2), 1},
      {"cd", "cd", d(0, 0, 0, 0, 0, 0, 1), 1},
      {"Gpc", "Gpc", d(1), 3.085677581491367e16 * 1e9},
      {"mJy", "mJy", d(0, 1, -2), 1e-3 * 1e-26},
      {"\u00b5m", "\u00b5m", d(1), 1e-6},
      {"\u00b5s", "\u00b5s", d(0, 0, 1), 1e-6},
      {"m%", "m%", d(0), 1e-5},
      {"deg", "deg", d(0, 0, 0, 0, 0, 0, 0, 1), 0.017453292519943295},
      {"\u00a0m\u3000", "m", d(1), 1},  // Unicode white space is stripped
  };
  for (const auto& c : cases) {
    const auto unit = parse_unit(c.text);
    // ASSERT leaves the whole test at the first refusal, so later rows are not run. It has to come
    // before the reads through unit below.
    ASSERT_TRUE(unit) << c.text << ": " << unit.error().message();
    EXPECT_EQ(unit->text, c.stored) << c.text;
    EXPECT_EQ(unit->dims, c.dims) << c.text;
    // Factors may be products of rounded numbers, such as 1e-3 * 1e-26 for mJy, so a few units in
    // the last place of difference are allowed.
    EXPECT_DOUBLE_EQ(unit->factor, c.factor) << c.text;
  }
}

// The wording shows where parsing stopped. Text left over after a complete unit quotes the whole
// input, a missing name quotes only what was found in its place, and an unknown name quotes that
// name.
TEST(QuantaUnit, RefusesWithExactMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // White space is stripped only at the ends, so the inner space in "m/ s" is reported as the
  // thing found where a name was due. In "(m s)" the space stands where the closing parenthesis
  // should be, which makes the error one of parentheses. The last row holds a byte that is not
  // valid UTF-8, and the message shows U+FFFD in its place.
  const Case cases[] = {
      {"m s", "invalid unit string \"m s\""},
      {"m)", "invalid unit string \"m)\""},
      {"m+s", "invalid unit string \"m+s\""},
      {"m2s", "invalid unit string \"m2s\""},
      {"m/", "expected a unit name, found \"\""},
      {"*m", "expected a unit name, found \"*\""},
      {"2m", "expected a unit name, found \"2\""},
      {"()", "expected a unit name, found \")\""},
      {"m/ s", "expected a unit name, found \" \""},
      {"(m", "unbalanced parentheses in unit"},
      {"(m/s", "unbalanced parentheses in unit"},
      {"(m s)", "unbalanced parentheses in unit"},
      {"beam", "unknown unit \"beam\""},
      {"M", "unknown unit \"M\""},
      {"da", "unknown unit \"da\""},
      {"mu", "unknown unit \"mu\""},
      {"\u03bcm", "unknown unit \"\u03bcm\""},  // Greek mu is not the micro sign
      {"m\xff", "invalid unit string \"m\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    const auto unit = parse_unit(c.text);
    ASSERT_FALSE(unit) << c.text;
    EXPECT_EQ(unit.error().message(), c.message) << c.text;
  }
}

// An exponent must fit a signed 32-bit integer, both as written and after it is multiplied into
// the dimensions. The factor has no such limit and may run out to zero.
TEST(QuantaUnit, HugeExponentsFinishAndRefuseOverflow) {
  const auto start = std::chrono::steady_clock::now();
  const auto big = parse_unit("m2147483647");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->dims[kMetre], 2147483647);
  EXPECT_EQ(big->factor, 1.0);
  const auto small = parse_unit("km-2147483648");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->dims[kMetre], std::numeric_limits<std::int32_t>::min());
  // 1000 to the power -2147483648 is far below the smallest double, so the factor underflows to
  // zero and the unit is still accepted.
  EXPECT_EQ(small->factor, 0.0);
  // Bounds the time of both parses above, so the cost of an exponent must not grow in step with
  // its size. A steady clock is used because changes to the system time do not affect it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The first two numbers are too large as written. N holds s-2, so 1073741825 would need the
  // exponent -2147483650, just past the minimum of -2147483648. In the last text each exponent
  // fits, but their sum is 2147483648.
  for (std::string_view text : {"m2147483648", "m99999999999999999999", "N1073741825", "(m2147483647).m"}) {
    const auto unit = parse_unit(text);
    ASSERT_FALSE(unit) << text;
    EXPECT_EQ(unit.error().message(), Error::exponent_out_of_range(text).message());
  }
}

// The comparisons are exact, so a change in the order of multiplications that alters the last bit
// of 1.1 to the seventh fails here. A negative power equals the reciprocal of the positive one,
// and overflow gives infinity instead of an error.
TEST(QuantaUnit, IntPowerMatchesLoopAndStaysFast) {
  double loop = 1.0;
  for (int i = 0; i < 7; ++i) loop *= 1.1;
  EXPECT_EQ(int_power(1.1, 7), loop);
  EXPECT_EQ(int_power(1000, -2), 1.0 / 1e6);
  EXPECT_EQ(int_power(2, 0), 1.0);
  EXPECT_EQ(int_power(1.0, std::numeric_limits<std::int32_t>::max()), 1.0);
  EXPECT_EQ(int_power(10.0, 5000), kInf);
  EXPECT_EQ(int_power(-1.0, 2147483647), -1.0);
}

// The canonical text comes from the dimensions alone and drops the factor: km becomes "m" and %
// becomes the empty string. An exponent of 1 is not written.
TEST(QuantaUnit, CanonicalString) {
  struct Case {
    std::string_view unit;
    std::string_view canonical;
  };
  const Case cases[] = {{"W", "m2.kg.s-3"}, {"F", "m-2.kg-1.s4.A2"}, {"", ""},        {"%", ""},
                        {"km", "m"},        {"N", "m.kg.s-2"},      {"Hz", "s-1"},    {"Jy", "kg.s-2"},
                        {"rad-1", "rad-1"}};
  for (const auto& c : cases) EXPECT_EQ(parse_unit(c.unit)->canonical_string(), c.canonical) << c.unit;
}

// Conforming means having equal dimensions, whatever the factor: Jy and W/m2/Hz both reduce to
// kg.s-2 although their factors differ by 1e-26. Angle counts as a dimension of its own, so deg
// does not conform to the empty unit.
TEST(QuantaUnit, Conformance) {
  EXPECT_TRUE(parse_unit("deg")->conforms(*parse_unit("rad")));
  EXPECT_TRUE(parse_unit("deg")->conforms(*parse_unit("arcsec")));
  EXPECT_FALSE(parse_unit("deg")->conforms(*parse_unit("")));
  EXPECT_TRUE(parse_unit("Jy")->conforms(*parse_unit("W/m2/Hz")));
}

// A value is scaled by the ratio of the two factors, so 1 km in m is 1 * 1000 / 1. The target text
// goes through the unit parser, which is why " m " works and "foo" gives the parser's own message.
TEST(QuantaQuantity, ValueIn) {
  EXPECT_EQ(*q(1, "km").value_in("m"), 1000);
  EXPECT_EQ(*q(1, "km").value_in(" m "), 1000);
  EXPECT_EQ(*q(90, "deg").value_in("rad"), std::numbers::pi / 2);
  EXPECT_EQ(*q(1, "rad").value_in("deg"), 57.29577951308232);
  EXPECT_EQ(*q(5, "%").value_in(""), 0.05);
  EXPECT_EQ(q(1, "km").value_in("s").error().message(), "unit s is not conforming to km");
  // The target unit is named first. Its text is empty here, which leaves two spaces in a row in
  // the message.
  EXPECT_EQ(q(1, "m").value_in("").error().message(), "unit  is not conforming to m");
  EXPECT_EQ(q(1, "m").value_in("foo").error().message(), "unknown unit \"foo\"");
}

// The root is taken in base units, so the result has factor 1 and canonical text: 4 km2 is 4e6 m2,
// whose square root is 2000 m. Exponents are divided as integers, so the square root of m3 is
// labelled m.
TEST(QuantaQuantity, Root) {
  struct Case {
    double value;
    std::string_view unit;
    std::int64_t n;
    double out;
    std::string_view text;
  };
  const Case cases[] = {
      {16, "m2", 2, 4, "m"},     {4, "km2", 2, 2000, "m"},  {8, "m3", 2, std::sqrt(8.0), "m"},
      {8, "s-3", 3, 2, "s-1"},   {2, "s", -1, 0.5, "s-1"},  {9, "", 2, 3, ""},
      {1, "m-3", 2, 1, "m-2"},  // Euclidean: -3 = -2 * 2 + 1
  };
  for (const auto& c : cases) {
    const auto r = q(c.value, c.unit).root(c.n);
    ASSERT_TRUE(r) << c.unit;
    EXPECT_DOUBLE_EQ(r->value, c.out) << c.unit;
    EXPECT_EQ(r->unit.text, c.text) << c.unit;
    EXPECT_EQ(r->unit.factor, 1.0);
  }
  EXPECT_EQ(q(4, "m").root(0).error().message(), "root: zero index");
  // The low 32 bits of this index are all zero, so the range has to be checked before any
  // narrowing.
  EXPECT_EQ(q(4, "m").root(std::int64_t{1} << 32).error().kind(), Error::Kind::bad_value);
  // Dividing -2147483648 by -1 gives 2147483648, one more than the exponent type can hold.
  EXPECT_FALSE(q(1, "m-2147483648").root(-1));
}

TEST(QuantaQuantity, SplitQuantityString) {
  struct Case {
    std::string_view text;
    // Empty when the text must not split at all, in which case the unit column is not compared.
    std::optional<double> number;
    std::string_view unit;
  };
  // The number may carry a sign and a positive exponent, so "1e3Hz" is 1000 Hz, but "1e-3Hz" gives
  // no split. A number too large for a double becomes infinity and is not refused. The unit part
  // is only cut off here, not parsed.
  const Case cases[] = {
      {"1.5km", 1.5, "km"},    {"1.5 km", 1.5, "km"},   {" +1.5 km ", 1.5, "km"}, {".5Jy", 0.5, "Jy"},
      {"1e3Hz", 1000, "Hz"},   {"10 m/s", 10, "m/s"},   {"-3deg", -3, "deg"},      {"42", 42, ""},
      {"1.", 1, ""},           {"1e999", kInf, ""},
      {"1e-3Hz", {}, ""},      {"3Em", {}, ""},         {"2x3m", {}, ""},          {"km", {}, ""},
      {"-", {}, ""},           {"", {}, ""},            {".", {}, ""},             {"1.2.3m", {}, ""},
  };
  for (const auto& c : cases) {
    const auto split = split_quantity_string(c.text);
    // Both sides must agree on whether there is a split. After that, an expected refusal has
    // nothing more to compare.
    ASSERT_EQ(split.has_value(), c.number.has_value()) << c.text;
    if (!split) continue;
    EXPECT_EQ(split->first, *c.number) << c.text;
    EXPECT_EQ(split->second, c.unit) << c.text;
  }
}

TEST(QuantaQuantity, Arithmetic) {
  // The result keeps the unit of the left operand and the right one is converted to it: 1 m is
  // 0.001 km, giving 1.001 km. With the operands swapped the sum is 1001 m.
  const auto sum = add(q(1, "km"), q(1, "m"));
  EXPECT_DOUBLE_EQ(sum->value, 1.001);
  EXPECT_EQ(sum->unit.text, "km");
  EXPECT_DOUBLE_EQ(add(q(1, "m"), q(1, "km"))->value, 1001);
  EXPECT_DOUBLE_EQ(subtract(q(1, "km"), q(1, "m"))->value, 0.999);
  EXPECT_EQ(add(q(1, "s"), q(1, "m")).error().message(), "cannot add quantities of different dimensions");
  EXPECT_EQ(subtract(q(1, "s"), q(1, "m")).error().message(),
            "cannot subtract quantities of different dimensions");

  struct Case {
    Result<Quantity, Error> result;
    double value;
    std::string_view text;
    Dims dims;
    double factor;
  };
  // Products and quotients leave the values unscaled and combine the units instead: 1 km times 1
  // km is 1 km.km with factor 1e6. The divisor is put in parentheses because operators apply left
  // to right, so km/s.s would mean (km/s).s. An empty unit on the right, or on either side of a
  // product, leaves the other text unchanged. Dividing by a zero value gives infinity, not an
  // error.
  const Case cases[] = {
      {multiply(q(2, "m"), q(3, "")), 6, "m", d(1), 1},
      {multiply(q(3, ""), q(2, "m")), 6, "m", d(1), 1},
      {multiply(q(1, "km"), q(1, "km")), 1, "km.km", d(2), 1e6},
      {divide(q(1, ""), q(2, "km")), 0.5, "/(km)", d(-1), 1e-3},
      {divide(q(1, "km"), q(1, "s.s")), 1, "km/(s.s)", d(1, 0, -2), 1000},
      {divide(q(6, "m"), q(2, "")), 3, "m", d(1), 1},
      {divide(q(1, "m"), q(0, "s")), kInf, "m/(s)", d(1, 0, -1), 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.result);
    EXPECT_EQ(c.result->value, c.value) << c.text;
    EXPECT_EQ(c.result->unit.text, c.text);
    EXPECT_EQ(c.result->unit.dims, c.dims) << c.text;
    EXPECT_DOUBLE_EQ(c.result->unit.factor, c.factor) << c.text;
  }
  const Quantity huge = q(1, "m2147483647");
  EXPECT_EQ(multiply(huge, huge).error().message(), Error::exponents_out_of_range().message());
  // The metre exponent would be -2 - 2147483647 = -2147483649, one below the minimum.
  EXPECT_FALSE(divide(q(1, "m-2"), huge));
  const Quantity negated = negate(q(3, "km"));
  EXPECT_EQ(negated.value, -3);
  EXPECT_EQ(negated.unit.factor, 1000);
}

// The tolerance of equals is relative to the size of the values. At 1e6 a difference of 5e-7
// (5e-13 of the value) passes and 2e-6 (2e-12) does not. NaN equals nothing, itself included.
TEST(QuantaQuantity, EqualityAndNearness) {
  EXPECT_TRUE(equals(q(1, "km"), q(1000, "m")));
  EXPECT_TRUE(equals(q(1, ""), q(1 + 1e-13, "")));
  EXPECT_TRUE(equals(q(1e6, "m"), q(1e6 + 5e-7, "m")));
  EXPECT_FALSE(equals(q(1e6, "m"), q(1e6 + 2e-6, "m")));
  EXPECT_FALSE(equals(q(1, "m"), q(1, "s")));
  EXPECT_FALSE(equals(q(kNaN, "m"), q(kNaN, "m")));

  EXPECT_TRUE(near(q(1, "km"), q(1000, "m"), 1e-13));
  EXPECT_FALSE(near(q(1, "m"), q(1, "s"), 1e-13));
  EXPECT_TRUE(near(q(0, "m"), q(0, "m"), 1e-13));
  // A negative tolerance refuses even identical values.
  EXPECT_FALSE(near(q(1, "m"), q(1, "m"), -1));
  EXPECT_TRUE(near(q(1, "m"), q(1.0000000000001, "m"), 1e-13));
  EXPECT_FALSE(near(q(1, "m"), q(1.000001, "m"), 1e-13));
  EXPECT_TRUE(near(q(kNaN, "m"), q(1, "m"), kInf) == false);
  // The bound is inclusive: the difference is exactly 0.5, and all three numbers are exact in
  // binary.
  EXPECT_TRUE(near_abs(q(1, "m"), q(1.5, "m"), 0.5));
  EXPECT_TRUE(near_abs(q(1, "m"), q(1, "s"), 0));
  EXPECT_FALSE(near_abs(q(kNaN, "m"), q(1, "m"), kInf));
}

// Text laid out as a date gives a Modified Julian Date in days, with the time of day as the
// fraction: noon on 2024-01-15 is 60324.5. Other text is split into a number and a unit.
TEST(QuantaQuantity, FromText) {
  struct Case {
    std::string_view text;
    double value;
    std::string_view unit;
  };
  // Both date separators must be the same, but either kind works. The time may follow a space, a T
  // or a slash. Month and day take two characters each, and "+1" is read as 1.
  const Case cases[] = {
      {"2024-01-15", 60324, "d"},
      {"2024/01/15 12:00:00", 60324.5, "d"},
      {"2024-01-15T12:00:00", 60324.5, "d"},
      {"2024-01-15/06:00:00:99", 60324.25, "d"},  // pieces after the third are ignored
      {" 1970-01-01 ", 40587, "d"},
      {"2000/02/29", 51603, "d"},
      {"2024-+1-15", 60324, "d"},
      {"1.5Jy", 1.5, "Jy"},
      {" 3 m/s ", 3, "m/s"},
      {"1.5", 1.5, ""},
  };
  for (const auto& c : cases) {
    const auto made = quantity_from_text(c.text);
    ASSERT_TRUE(made) << c.text << ": " << made.error().message();
    EXPECT_DOUBLE_EQ(made->value, c.value) << c.text;
    EXPECT_EQ(made->unit.text, c.unit) << c.text;
  }
  struct Bad {
    std::string_view text;
    Error::Kind kind;
  };
  // The kind tells the two failures apart. Text with no leading number is a bad value, while text
  // that starts with a number but leaves something that is not a unit is a runtime error. A date
  // with a wrong layout ends up in the second group, since its year reads as the number.
  const Bad bad[] = {
      {"km", Error::Kind::bad_value},
      {"", Error::Kind::bad_value},
      {"abc", Error::Kind::bad_value},
      {"2024-1-15", Error::Kind::runtime},  // splits as 2024 with the unit "-1-15"
      {"2024-01/15", Error::Kind::runtime},
      {"2024-01-15 12:00", Error::Kind::runtime},
      {"2024-01-15X12:00:00", Error::Kind::runtime},
      {"2024-0\u00e9-15", Error::Kind::runtime},  // a multi-byte character in the month
  };
  for (const auto& c : bad) {
    const auto made = quantity_from_text(c.text);
    ASSERT_FALSE(made) << c.text;
    EXPECT_EQ(made.error().kind(), c.kind) << c.text;
  }
  EXPECT_EQ(quantity_from_text(" abc").error().message(), "invalid quantity string \" abc\"");
  // A text laid out as a date names a day of the calendar, or is refused: never carried
  // into the next month.
  for (const std::string_view text : {"2000/02/30", "2001-02-29", "1900-02-29", "2024-13-01", "2000-03-00",
                                      "2024-04-31 12:00:00"}) {
    const auto made = quantity_from_text(text);
    ASSERT_FALSE(made) << text;
    // The message quotes only the ten characters of the date, even when a time follows.
    EXPECT_EQ(made.error().message(), fmt::format("date \"{}\" does not exist", text.substr(0, 10))) << text;
  }
}

TEST(QuantaMath, ElementaryFunctions) {
  struct Case {
    Elementary f;
    Quantity arg;
    double out;
  };
  // Sine, cosine and tangent work in radians, so 30 arcmin is converted first, and a plain number
  // is taken as radians already. The result is a plain number for the inverse functions too.
  const Case cases[] = {
      {Elementary::sin, q(90, "deg"), 1},
      {Elementary::sin, q(1, "rad"), std::sin(1.0)},
      {Elementary::sin, q(30, "arcmin"), std::sin(30 * 0.0002908882086657216)},
      {Elementary::cos, q(0, "rad"), 1},
      {Elementary::tan, q(0, ""), 0},
      {Elementary::asin, q(1, ""), 1.5707963267948966},
      {Elementary::exp, q(50, "%"), std::exp(50.0)},  // the factor is not applied
      {Elementary::exp, q(1, "km/m"), std::numbers::e},
      {Elementary::log, q(0, ""), -kInf},
      {Elementary::log10, q(1000, ""), 3},
  };
  for (const auto& c : cases) {
    const auto r = apply(c.f, c.arg);
    ASSERT_TRUE(r) << elementary_name(c.f);
    EXPECT_DOUBLE_EQ(r->value, c.out) << elementary_name(c.f);
    EXPECT_EQ(r->unit.text, "");
    EXPECT_TRUE(r->unit.dimensionless());
  }
  // A value outside the domain of the function gives NaN and not an error. Errors are kept for
  // units that do not fit.
  EXPECT_TRUE(std::isnan(apply(Elementary::asin, q(90, "deg"))->value));
  EXPECT_TRUE(std::isnan(apply(Elementary::acos, q(2, ""))->value));
  // A unit that includes an angle but is not a pure angle fails with the message of a conversion
  // to rad, while a unit without any angle is refused by the function under its own name.
  EXPECT_EQ(apply(Elementary::sin, q(1, "rad.m")).error().message(), "unit rad is not conforming to rad.m");
  EXPECT_EQ(apply(Elementary::sin, q(1, "s")).error().message(), "Quantum::sin illegal unit type 's'");
  EXPECT_EQ(apply(Elementary::exp, q(0, "rad")).error().message(), "Quantum::exp illegal unit type 'rad'");

  EXPECT_EQ(atan2(q(1, "m"), q(1, "s")).error().message(), "atan2: quantities must conform");
  // Conforming is necessary but not enough. Two lengths agree with each other and are still
  // refused, because the arguments must be angles or plain numbers.
  EXPECT_EQ(atan2(q(1, "m"), q(1, "km")).error().message(), "Quantum::atan2 illegal unit type 'm'");
  // The signs of both arguments choose the quadrant, so (1, -1) lies at 135 degrees, which the
  // quotient -1 alone could not tell.
  EXPECT_DOUBLE_EQ(atan2(q(1, ""), q(-1, ""))->value, 3 * std::numbers::pi / 4);
  EXPECT_DOUBLE_EQ(atan2(q(1, "deg"), q(1, "rad"))->value, std::atan2(0.017453292519943295, 1.0));
}

// Unlike root, power does not go to base units. It raises the bare value and wraps the unit text:
// 2 km squared is 4 with the unit (km)2 and the factor 1e6. The exponent is written even when it
// is 0.
TEST(QuantaMath, PowerAndRounding) {
  struct Case {
    Quantity arg;
    std::int64_t n;
    double value;
    std::string_view text;
    Dims dims;
    double factor;
  };
  const Case cases[] = {
      {q(2, "m"), 3, 8, "(m)3", d(3), 1},
      {q(2, "km"), 2, 4, "(km)2", d(2), 1e6},
      {q(2, "m"), 0, 1, "(m)0", d(0), 1},
      {q(2, "km/s"), -2, 0.25, "(km/s)-2", d(-2, 0, 2), 1e-6},
      {q(1, ""), 2, 1, "()2", d(0), 1},
  };
  for (const auto& c : cases) {
    const auto r = power(c.arg, c.n);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->value, c.value) << c.text;
    EXPECT_EQ(r->unit.text, c.text);
    EXPECT_EQ(r->unit.dims, c.dims) << c.text;
    EXPECT_DOUBLE_EQ(r->unit.factor, c.factor) << c.text;
  }
  EXPECT_EQ(power(q(2, "m"), std::int64_t{1} << 31).error().kind(), Error::Kind::bad_value);
  EXPECT_FALSE(power(q(2, "m2"), 2147483647));  // exponent 2 * (2^31 - 1) leaves 32 bits
  const auto start = std::chrono::steady_clock::now();
  // The value overflows to infinity and is accepted. The time limit below keeps the largest
  // exponent cheap for values as well as for units.
  EXPECT_EQ(power(q(1.001, ""), 2147483647)->value, kInf);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // Up means towards positive infinity, so -1.5 becomes -1 and not -2. The unit and its factor
  // stay as they were.
  EXPECT_EQ(round_up(q(-1.5, "m"))->value, -1);
  const auto floored = round_down(q(1.5, "km"));
  EXPECT_EQ(floored->value, 1);
  EXPECT_EQ(floored->unit.factor, 1000);
  // Raising a quantity with an empty unit to a power stores the text "()2", which the unit grammar
  // does not accept, so rounding it fails with the parser's message. "(%)2" has a name inside and
  // passes.
  EXPECT_EQ(round_up(*power(q(1, ""), 2)).error().message(), "expected a unit name, found \")\"");
  EXPECT_EQ(round_up(*power(q(50, "%"), 2))->unit.text, "(%)2");
}

// The digits are significant digits, and trailing zeros are dropped. Unlike printf's %g, fixed
// notation reaches down to 1e-5, and the sign of a negative zero or a NaN is not shown.
TEST(QuantaFormat, FormatG) {
  struct Case {
    int digits;
    double x;
    std::string_view text;
  };
  // With five digits, 12345.6 still fits as 12346, but 123456 needs a sixth place before the point
  // and switches to an exponent. The exponent is written with at least two digits.
  const Case cases[] = {
      {5, 0, "0"},
      {5, -0.0, "0"},
      {5, 1, "1"},
      {5, 1.5, "1.5"},
      {5, -2.25, "-2.25"},
      {5, 0.1, "0.1"},
      {5, 1234.5678, "1234.6"},
      {5, 12345.6, "12346"},
      {5, 99999.5, "1e+05"},  // the rounding carry moves it into exponent notation
      {5, 100000, "1e+05"},
      {5, 123456, "1.2346e+05"},
      {5, 123456789, "1.2346e+08"},
      {5, 1e-5, "0.00001"},
      {5, 0.00001234, "0.00001234"},
      {5, 1e-6, "1e-06"},
      {5, 0.000001234, "1.234e-06"},
      {5, 1.5e-10, "1.5e-10"},
      {5, 6.02214076e23, "6.0221e+23"},
      {5, 1e100, "1e+100"},
      {5, -1e-300, "-1e-300"},
      {5, 4.9406564584124654e-324, "4.9407e-324"},
      {5, 2.2250738585072014e-308, "2.2251e-308"},
      {5, 1.7976931348623157e308, "1.7977e+308"},
      {5, kNaN, "NaN"},
      {5, -kNaN, "NaN"},
      {5, kInf, "inf"},
      {5, -kInf, "-inf"},
      {6, 3.14159265, "3.14159"},
      {6, 123456.7, "123457"},
      {6, 1234567, "1.23457e+06"},
      {6, 0.5, "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_g(c.digits, c.x), c.text) << c.x;
}

// The number and the unit are joined by a space that stays even when the unit is empty. The
// canonical form first multiplies by the factor, so 1 km/h prints as 0.27778 m.s-1.
TEST(QuantaFormat, QuantityForms) {
  EXPECT_EQ(display_form(q(1.5, "km")), "1.5 km");
  EXPECT_EQ(display_form(q(0.25, "")), "0.25 ");
  EXPECT_EQ(plain_form(q(3.14159265, "m")), "3.14159 m");
  EXPECT_EQ(canonical_form(q(1.5, "km")), "1500 m");
  EXPECT_EQ(canonical_form(q(2, "Jy")), "2e-26 kg.s-2");
  EXPECT_EQ(canonical_form(q(1, "km/h")), "0.27778 m.s-1");
  EXPECT_EQ(canonical_form(q(5, "%")), "0.05 ");

  struct Case {
    Quantity arg;
    std::string_view repr;
    std::string_view formatted;
  };
  // Times print as a clock reading and angles as degrees, minutes and seconds in both forms. For
  // other units the forms differ only in precision, with six significant digits in the
  // representation and five in the formatted text.
  const Case cases[] = {
      {q(0.5, "d"), "12:00:00", "12:00:00"},
      {q(90, "s"), "00:01:30", "00:01:30"},
      {q(1, "deg"), "+001.00.00", "+001.00.00"},
      {q(-0.5, "deg"), "-000.30.00", "-000.30.00"},
      {q(12.3456, "deg"), "+012.20.44", "+012.20.44"},
      {q(2, "m"), "2 m", "2 m"},
      {q(3, "m/s"), "3 m/s", "3 m/s"},
      {q(3.14159265, "m"), "3.14159 m", "3.1416 m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(representation_form(c.arg), c.repr) << c.repr;
    EXPECT_EQ(formatted_form(c.arg), c.formatted) << c.repr;
  }
}

TEST(QuantaFormat, TimeAndAngleForms) {
  struct Case {
    // In days for the times table and in radians for the angles table.
    double x;
    std::string_view text;
  };
  // Only the fraction of the day counts, so 3.75 reads as 18:00:00, and a negative value counts
  // back from midnight, which makes -0.25 the same. Half a second before midnight rounds to
  // 00:00:00. Values that are not finite print as midnight.
  const Case times[] = {
      {0.5, "12:00:00"},
      {-0.25, "18:00:00"},
      // Rounded to whole seconds first, then carried into minutes, hours and the day.
      {(12 * 3600 + 34 * 60 + 59.6) / 86400, "12:35:00"},
      {(12 * 3600 + 34 * 60 + 59.4) / 86400, "12:34:59"},
      {(23 * 3600 + 59 * 60 + 59.5) / 86400, "00:00:00"},
      {(9 * 3600 + 59 * 60 + 59.5) / 86400, "10:00:00"},
      {59376.6, "14:24:00"},
      {3.75, "18:00:00"},
      {kNaN, "00:00:00"},
      {kInf, "00:00:00"},
  };
  for (const auto& c : times) EXPECT_EQ(time_of_day(c.x), c.text) << c.x;
  const double deg = std::numbers::pi / 180;
  // Angles are not reduced to a full turn: 400 degrees stays as it is, and a value just under 360
  // rounds up to 360. The sign is written in front, degrees are padded to three digits and may
  // take more, and rounding to whole seconds carries upwards as it does for times.
  const Case angles[] = {
      {90 * deg, "+090.00.00"},
      {400 * deg, "+400.00.00"},
      {1234 * deg, "+1234.00.00"},
      {-0.0, "+000.00.00"},
      {(1 + 59.0 / 60 + 59.6 / 3600) * deg, "+002.00.00"},
      {(1 + 59.0 / 60 + 59.4 / 3600) * deg, "+001.59.59"},
      {(12 + 29.0 / 60 + 59.7 / 3600) * deg, "+012.30.00"},
      {30 * deg, "+030.00.00"},
      {-30 * deg, "-030.00.00"},
      {(360 - 0.2 / 3600) * deg, "+360.00.00"},
      {kNaN, "+000.00.00"},
      {kInf, "+9223372036854775807.00.00"},
  };
  for (const auto& c : angles) EXPECT_EQ(angle_form(c.x), c.text) << c.x;
}

TEST(QuantaCalendar, MjdToCivilDate) {
  struct Case {
    double mjd;
    CivilDate date;
  };
  // Day 0 is 17 November 1858. The day is found by rounding down, not towards zero, so -0.5 falls
  // on the 16th. NaN is treated as day 0.
  const Case cases[] = {
      {0, {1858, 11, 17}},      {51544, {2000, 1, 1}},     {59215.75, {2021, 1, 1}},
      {40587, {1970, 1, 1}},    {-0.5, {1858, 11, 16}},    {-100840, {1582, 10, 15}},
      {-100841, {1582, 10, 4}},  // the Julian 4 October is followed by the Gregorian 15th
      {-313698, {999, 12, 27}},  // Julian calendar before the reform
      {kNaN, {1858, 11, 17}},
  };
  for (const auto& c : cases) EXPECT_EQ(*mjd_ymd(c.mjd), c.date) << c.mjd;
  // The last value would fit a 64-bit integer and is refused all the same, so the accepted range
  // is narrower than the integer type. The 4e15 below must stay inside it.
  for (double bad : {kInf, -kInf, 1e300, -1e17}) {
    EXPECT_FALSE(mjd_ymd(bad)) << bad;
    EXPECT_FALSE(mjd_yearweek(bad)) << bad;
  }
  EXPECT_TRUE(mjd_ymd(4e15));
}

TEST(QuantaCalendar, DayFraction) {
  struct Case {
    double mjd;
    std::int64_t hours, minutes;
    double seconds;
  };
  // The time is measured from the start of the day, so -0.25 gives 18 hours. Seconds are not
  // rounded: 51544.999999 is 0.0864 s short of midnight and stays at 59.9136, where time_of_day
  // would carry.
  const Case cases[] = {
      {51544.5, 12, 0, 0.0},
      {51544.75, 18, 0, 0.0},
      {-0.25, 18, 0, 0.0},
      {51544.999999, 23, 59, 59.9136},
  };
  for (const auto& c : cases) {
    const DayTime t = mjd_hms(c.mjd);
    EXPECT_EQ(t.hours, c.hours) << c.mjd;
    EXPECT_EQ(t.minutes, c.minutes) << c.mjd;
    // Near 51545 neighbouring doubles are about 6e-7 s apart, so the seconds cannot be compared
    // exactly.
    EXPECT_NEAR(t.seconds, c.seconds, 1e-4) << c.mjd;
  }
}

TEST(QuantaCalendar, CivilDays) {
  struct Case {
    std::int64_t y, m, day;
    std::int64_t days;
  };
  // Days are counted from 1970-01-01, which is Modified Julian Date 40587; hence the subtraction
  // in several rows. A day of 0 is the last day of the month before, and month 13 is January of
  // the next year. The Gregorian rules apply at all dates here, so day -313698 is 1 January 1000,
  // while mjd_ymd calls it 27 December 999.
  const Case cases[] = {
      {1970, 1, 1, 0},
      {2000, 1, 1, 10957},
      {1858, 11, 17, -40587},
      {2000, 3, 0, 51603 - 40587},
      {2021, 13, 1, 59580 - 40587},
      {1000, 1, 1, -313698 - 40587},
      {-4713, 11, 24, -2440588},  // Julian day 0 in the proleptic Gregorian calendar
  };
  for (const auto& c : cases) EXPECT_EQ(*civil_days(c.y, c.m, c.day), c.days) << c.y << "-" << c.m;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Inputs whose day count would leave the 64-bit range must be refused, not wrapped round.
  EXPECT_FALSE(civil_days(kMax, 6, 1));
  EXPECT_FALSE(civil_days(kMin, 1, 1));
  EXPECT_FALSE(civil_days(2000, 1, kMax));
  EXPECT_FALSE(civil_days(2000, kMax, 1));
  EXPECT_FALSE(civil_days(2000, kMin, 1));
}

TEST(QuantaCalendar, YearWeek) {
  struct Case {
    double mjd;
    std::int64_t week;
  };
  // Weeks start on Monday, and week 1 is the one holding the first Thursday of the year. Days
  // before it are week 0, and the last days of December are never moved to week 1 of the next
  // year. 2026 starts on a Thursday, so 13 December, its 347th day, is the Sunday that ends week
  // (347 + 3) / 7 = 50.
  const Case cases[] = {
      {57023, 1},      // 2015-01-01, a Thursday
      {59215, 0},      // 2021-01-01, a Friday: week 0, not 53 of 2020
      {59218, 1},      // 2021-01-04
      {59214, 53},     // 2020-12-31
      {60675, 53},     // 2024-12-31, a Tuesday: 53, not week 1 of 2025
      {58847, 53},     // 2019-12-30, a Monday
      {61387, 50},     // 2026-12-13
      {61387.99, 50},  // the fraction plays no part
  };
  for (const auto& c : cases) EXPECT_EQ(*mjd_yearweek(c.mjd), c.week) << c.mjd;
}

}  // namespace
}  // namespace tavorine::quanta
