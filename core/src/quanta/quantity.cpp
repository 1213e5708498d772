/*
 * Builds quantities from text or from a unit and a number, and computes with them.
 * quantity_from_text tries date_text_mjd first and split_quantity_string second, and
 * Quantity::make has parse_unit turn the unit part into dimensions and a factor. The arithmetic
 * then works on those parsed fields: it brings values together through the factors and composes a
 * new unit text beside them. Each operation returns a new Quantity and keeps no state, so calls
 * need no order. Failures travel back as Error values through TV_TRY.
 */
#include "quanta/quantity.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "quanta/calendar.hpp"
#include "text.hpp"

namespace tavorine::quanta {
namespace {

// Relative for SI values above 1 and absolute below, because equals never lets its scale drop
// under 1.
constexpr double kEqualityTolerance = 1e-12;
// Lower bound of the scale in near, so that values around zero are still compared against a
// nonzero allowance.
constexpr double kNearScaleFloor = 1e-300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exponents are stored in 32 bits but computed in 64; this is the check before narrowing.
bool fits_32(std::int64_t n) {
  return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
}

// A two-character month or day field of a date: two digits, or a sign and one digit.
std::optional<std::int64_t> date_field(char first, char second) {
  // A signed field such as "-1" yields a number, so date_text_mjd reports it as a day that does
  // not exist instead of treating the text as no date.
  if (is_digit(first) && is_digit(second)) return (first - '0') * 10 + (second - '0');
  if ((first == '+' || first == '-') && is_digit(second)) return first == '-' ? -(second - '0') : second - '0';
  return std::nullopt;
}

// sin .. atan: an angle in radians, or a plain number as stored (its factor unused).
Result<double, Error> angle_or_number(const Quantity& q, std::string_view function) {
  // Any nonzero exponent of the radian takes this path, and value_in then refuses what is not a
  // plain angle, such as rad2. 180 deg enters the function as 3.14159.
  if (q.unit.dims[kRadian] != 0) return q.value_in("rad");
  // The stored number goes in as it stands: 50 % is passed on as 50, not 0.5.
  if (q.unit.dimensionless()) return q.value;
  return fail(Error::illegal_unit_type(function, q.unit.text));
}

Result<double, Error> dimensionless_only(const Quantity& q, std::string_view function) {
  if (q.unit.dimensionless()) return q.value;
  return fail(Error::illegal_unit_type(function, q.unit.text));
}

Quantity dimensionless(double value) { return Quantity{Unit{}, value}; }

Result<Quantity, Error> rounded(const Quantity& q, double (*round)(double)) {
  // The rounding acts on the value in its own unit, so 1.2 km rounds up to 2 km, while the same
  // length in metres would stay 1200.
  Unit unit = TV_TRY(parse_unit(q.unit.text));
  return Quantity{std::move(unit), round(q.value)};
}

}  // namespace

Result<Quantity, Error> Quantity::make(std::string_view unit_text, double value) {
  Unit unit = TV_TRY(parse_unit(unit_text));
  return Quantity{std::move(unit), value};
}

Result<double, Error> Quantity::value_in(std::string_view target) const {
  const Unit to = TV_TRY(parse_unit(target));
  // Both factors lead to SI, so their quotient converts only between units of equal dimensions.
  // For 1.5 km in m it gives 1.5 * 1000 / 1 = 1500.
  if (!unit.conforms(to)) return fail(Error::not_conforming(to.text, unit.text));
  return value * unit.factor / to.factor;
}

Result<Quantity, Error> Quantity::root(std::int64_t n) const {
  // Zero must be refused before the loop, which divides each exponent by n.
  if (n == 0) return fail(Error::zero_root_index());
  if (!fits_32(n)) return fail(Error::index_out_of_range("root", n));
  Unit out;
  for (std::size_t i = 0; i < kDimensionCount; ++i) {
    // Euclidean division: the remainder is never negative, so m3 gives m for n = 2.
    const std::int64_t e = unit.dims[i];
    std::int64_t q = e / n;
    // C++ division truncates towards zero, so a negative remainder needs one step further: for s-3
    // and n = 2, -3 / 2 is -1 with remainder -1, and q becomes -2 with remainder 1.
    if (e % n < 0) q += n > 0 ? -1 : 1;
    // The quotient can leave 32 bits in one case, the lowest exponent divided by -1, which gives
    // 2147483648.
    if (!fits_32(q)) return fail(Error::exponents_out_of_range());
    out.dims[i] = static_cast<std::int32_t>(q);
  }
  out.text = out.canonical_string();
  // The root is taken of the SI value because the new unit keeps factor 1: the square root of 4
  // km2 is that of 4e6 m2, hence 2000 m.
  return Quantity{std::move(out), std::pow(si_value(), 1.0 / static_cast<double>(n))};
}

Quantity negate(const Quantity& q) { return Quantity{q.unit, -q.value}; }

Result<Quantity, Error> add(const Quantity& a, const Quantity& b) {
  if (!a.conforms(b)) return fail(Error::cannot_add());
  // b goes to SI and then into a's unit, so 1 km + 500 m is 1 + 500 * 1 / 1000 = 1.5 km. Swapping
  // the operands would give the sum in metres.
  return Quantity{a.unit, a.value + b.value * b.unit.factor / a.unit.factor};
}

Result<Quantity, Error> subtract(const Quantity& a, const Quantity& b) {
  if (!a.conforms(b)) return fail(Error::cannot_subtract());
  return Quantity{a.unit, a.value - b.value * b.unit.factor / a.unit.factor};
}

Result<Quantity, Error> multiply(const Quantity& a, const Quantity& b) {
  Unit unit;
  unit.dims = TV_TRY(combine_dims(a.unit.dims, b.unit.dims, 1));
  unit.factor = a.unit.factor * b.unit.factor;
  // A unit without text adds no dot, since the parser expects a name or a parenthesis on both
  // sides of an operator.
  if (a.unit.text.empty()) {
    unit.text = b.unit.text;
  } else if (b.unit.text.empty()) {
    unit.text = a.unit.text;
  } else {
    // No parentheses are needed around the right text, because the parser works left to right:
    // m.m/s is (m.m)/s, the same as m times m/s.
    unit.text = fmt::format("{}.{}", a.unit.text, b.unit.text);
  }
  return Quantity{std::move(unit), a.value * b.value};
}

Result<Quantity, Error> divide(const Quantity& a, const Quantity& b) {
  Unit unit;
  unit.dims = TV_TRY(combine_dims(a.unit.dims, b.unit.dims, -1));
  unit.factor = a.unit.factor / b.unit.factor;
  // The parentheses keep a right text with its own operators intact: km/(s.s).
  unit.text = b.unit.text.empty() ? a.unit.text : fmt::format("{}/({})", a.unit.text, b.unit.text);
  return Quantity{std::move(unit), a.value / b.value};
}

bool equals(const Quantity& a, const Quantity& b) {
  if (!a.conforms(b)) return false;
  const double x = a.si_value();
  const double y = b.si_value();
  // A NaN on either side makes the difference NaN, and the comparison is then false.
  return std::fabs(x - y) <= std::fmax(std::fabs(x), 1.0) * kEqualityTolerance;
}

bool near(const Quantity& a, const Quantity& b, double tolerance) {
  if (!a.conforms(b)) return false;
  const double x = a.si_value();
  const double y = b.si_value();
  // fmax prefers the number over a NaN on either side.
  const double scale = std::fmax(std::fmax(std::fabs(x), std::fabs(y)), kNearScaleFloor);
  return tolerance * scale >= std::fabs(x - y);
}

bool near_abs(const Quantity& a, const Quantity& b, double tolerance) {
  // The difference is taken between SI values, so a tolerance of 1 for two lengths means one metre
  // even when both are given in km.
  return tolerance >= std::fabs(b.si_value() - a.si_value());
}

std::optional<std::pair<double, std::string_view>> split_quantity_string(std::string_view text) {
  const std::string_view t = strip_space(text);
  if (t.empty()) return std::nullopt;
  const std::size_t start = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  std::size_t stop = start;
  // The run takes in x so that "0x10" reaches parse_decimal whole; stopping at the x would read it
  // as 0 with the unit x10.
  while (stop < t.size() &&
         (is_digit(t[stop]) || t[stop] == '.' || t[stop] == 'e' || t[stop] == 'E' || t[stop] == 'x'))
    ++stop;
  if (stop == start) return std::nullopt;  // also a lone sign
  const std::optional<double> number = text::parse_decimal(t.substr(0, stop));
  if (!number) return std::nullopt;
  // The unit part points into the caller's text, which must outlive the returned view.
  return std::pair{*number, strip_space(t.substr(stop))};
}

namespace {
// Days of a month of the Gregorian calendar.
std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 has not.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}
}  // namespace

// Three outcomes must be kept apart: an empty optional lets the caller try the text as a number,
// an error ends the reading, and a value is the MJD.
Result<std::optional<double>, Error> date_text_mjd(std::string_view t) {
  // Byte layout: YYYY S MM S DD [ sep h:m:s ], S being '-' or '/'.
  if (t.size() < 10) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if (!is_digit(t[i])) return std::nullopt;
  const char separator = t[4];
  if ((separator != '-' && separator != '/') || t[7] != separator) return std::nullopt;
  const auto month = date_field(t[5], t[6]);
  const auto day = date_field(t[8], t[9]);
  if (!month || !day) return std::nullopt;
  const std::int64_t year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  // The month is tested before the day because days_in_month indexes its table with month - 1.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(year, *month)) {
    return fail(Error::no_such_date(t.substr(0, 10)));
  }
  double fraction = 0.0;
  if (t.size() > 10) {
    if (t[10] != ' ' && t[10] != '/' && t[10] != 'T') return std::nullopt;
    std::string_view rest = t.substr(11);
    double hms[3];
    for (int i = 0; i < 3; ++i) {
      const std::size_t colon = rest.find(':');
      // Hours and minutes must each be followed by a colon, so "12:30" without seconds is not
      // accepted as a time. The pieces are decimals, which lets seconds carry a fraction.
      if (colon == std::string_view::npos && i < 2) return std::nullopt;
      const auto piece = text::parse_decimal(rest.substr(0, colon));
      if (!piece) return std::nullopt;
      hms[i] = *piece;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    // The time becomes a part of a day: 12:00:00 is 43200 seconds, hence 0.5.
    fraction = (hms[1] * 60.0 + hms[0] * 3600.0 + hms[2]) / kSecondsPerDay;
  }
  // A four-digit year with two-character fields cannot leave the calendar's range.
  const auto days = civil_days(year, *month, *day);
  if (!days) return std::nullopt;
  // civil_days counts from 1970-01-01, whose MJD is 40587. For 2024-01-15 it gives 19737, and the
  // sum is 60324.
  return static_cast<double>(*days + kUnixEpochMjd) + fraction;
}

Result<Quantity, Error> quantity_from_text(std::string_view text) {
  // The date has to be tried first: split_quantity_string would take "2024-01-15" for the number
  // 2024 with the unit "-01-15". A date that does not exist returns its error here.
  if (const auto mjd = TV_TRY(date_text_mjd(strip_space(text)))) return Quantity::make("d", *mjd);
  if (const auto split = split_quantity_string(text)) return Quantity::make(split->second, split->first);
  return fail(Error::invalid_quantity_string(text));
}

std::string_view elementary_name(Elementary f) {
  switch (f) {
    case Elementary::sin: return "sin";
    case Elementary::cos: return "cos";
    case Elementary::tan: return "tan";
    case Elementary::asin: return "asin";
    case Elementary::acos: return "acos";
    case Elementary::atan: return "atan";
    case Elementary::exp: return "exp";
    case Elementary::log: return "log";
    case Elementary::log10: return "log10";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

// The name is looked up once so that a refused unit can be reported together with the function
// that refused it.
Result<Quantity, Error> apply(Elementary f, const Quantity& q) {
  const std::string_view name = elementary_name(f);
  switch (f) {
    case Elementary::sin: return dimensionless(std::sin(TV_TRY(angle_or_number(q, name))));
    case Elementary::cos: return dimensionless(std::cos(TV_TRY(angle_or_number(q, name))));
    case Elementary::tan: return dimensionless(std::tan(TV_TRY(angle_or_number(q, name))));
    case Elementary::asin: return dimensionless(std::asin(TV_TRY(angle_or_number(q, name))));
    case Elementary::acos: return dimensionless(std::acos(TV_TRY(angle_or_number(q, name))));
    case Elementary::atan: return dimensionless(std::atan(TV_TRY(angle_or_number(q, name))));
    case Elementary::exp: return dimensionless(std::exp(TV_TRY(dimensionless_only(q, name))));
    case Elementary::log: return dimensionless(std::log(TV_TRY(dimensionless_only(q, name))));
    case Elementary::log10: return dimensionless(std::log10(TV_TRY(dimensionless_only(q, name))));
  }
  return dimensionless(std::numeric_limits<double>::quiet_NaN());
}

Result<Quantity, Error> atan2(const Quantity& a, const Quantity& b) {
  // Conforming operands take the same branch of angle_or_number below, both as radians or both as
  // plain numbers. Two lengths pass this test but are refused there.
  if (!a.conforms(b)) return fail(Error::atan2_must_conform());
  const double y = TV_TRY(angle_or_number(a, "atan2"));
  const double x = TV_TRY(angle_or_number(b, "atan2"));
  return dimensionless(std::atan2(y, x));
}

Result<Quantity, Error> power(const Quantity& q, std::int64_t n) {
  if (!fits_32(n)) return fail(Error::index_out_of_range("pow", n));
  Unit unit;
  unit.dims = TV_TRY(scale_dims(q.unit.dims, n));
  // Unit and value are raised separately, so the result stays in the caller's unit: 3 km to the
  // power 2 is 9 with text (km)2 and factor 1e6.
  unit.factor = int_power(q.unit.factor, n);
  unit.text = fmt::format("({}){}", q.unit.text, n);
  return Quantity{std::move(unit), int_power(q.value, n)};
}

Result<Quantity, Error> round_up(const Quantity& q) {
  // The captureless lambda picks the double overload of std::ceil and converts to the function
  // pointer that rounded takes.
  return rounded(q, [](double v) { return std::ceil(v); });
}

Result<Quantity, Error> round_down(const Quantity& q) {
  return rounded(q, [](double v) { return std::floor(v); });
}

}  // namespace tavorine::quanta
