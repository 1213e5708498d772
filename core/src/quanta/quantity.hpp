// Quantities: a number with a unit, their conversion, arithmetic, closeness tests and
// the mathematical functions that the quanta module offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "quanta/error.hpp"
#include "quanta/unit.hpp"
#include "result.hpp"

namespace tavorine::quanta {

struct Quantity {
  Unit unit;
  double value = 0.0;  // in `unit`; infinities and NaN are carried, never refused

  // The unit parsed from the text (the parser's error unchanged).
  static Result<Quantity, Error> make(std::string_view unit_text, double value);

  double si_value() const { return value * unit.factor; }
  bool conforms(const Quantity& other) const { return unit.conforms(other.unit); }
  bool has_dims(const Dims& dims) const { return unit.dims == dims; }

  // The value expressed in the target unit (parsed from the text).
  Result<double, Error> value_in(std::string_view target) const;

  // The n-th root in SI form: exponents divided by n (Euclidean division), value
  // (value * factor)^(1/n), factor 1, canonical text. n = 0 and a quotient outside
  // 32 bits are refused.
  Result<Quantity, Error> root(std::int64_t n) const;
};

// Arithmetic. Addition and subtraction need conforming units and give the result in
// the left unit; multiplication and division compose the texts ("{}.{}", "{}/({})")
// and refuse only exponents leaving 32 bits.
Quantity negate(const Quantity& q);
Result<Quantity, Error> add(const Quantity& a, const Quantity& b);
Result<Quantity, Error> subtract(const Quantity& a, const Quantity& b);
Result<Quantity, Error> multiply(const Quantity& a, const Quantity& b);
Result<Quantity, Error> divide(const Quantity& a, const Quantity& b);
// Conforming units and |a - b| <= max(|a|, 1) * 1e-12 on the SI values (so not
// symmetric); never true for NaN.
bool equals(const Quantity& a, const Quantity& b);

// Relative closeness on the SI values (false for non-conforming units).
bool near(const Quantity& a, const Quantity& b, double tolerance);
// Absolute closeness on the SI values; the units are not compared.
bool near_abs(const Quantity& a, const Quantity& b, double tolerance);

// Splits "1.5 km" into 1.5 and "km" (a slice of the input, stripped); nothing when the
// text does not start with a plain decimal number. "42" gives 42 and "".
std::optional<std::pair<double, std::string_view>> split_quantity_string(std::string_view text);

// The quantity a text stands for: a date ("2024-01-15", "2024/01/15 12:00:00",
// "2024-01-15T12:00:00") as an MJD in days, else a number with an optional unit.
// Anything else is the bad-value error "invalid quantity string ...".
Result<Quantity, Error> quantity_from_text(std::string_view text);

// The MJD a date text stands for, or nothing when the (stripped) text is not a date. A
// text laid out as a date that names no day of the calendar (2000/02/30, month 13) is
// the bad-value error "date ... does not exist", never carried into the next month.
Result<std::optional<double>, Error> date_text_mjd(std::string_view stripped);

// Mathematical functions on quantities.
enum class Elementary { sin, cos, tan, asin, acos, atan, exp, log, log10 };
std::string_view elementary_name(Elementary f);
// sin .. atan take an angle (converted to rad) or a dimensionless number (factor not
// applied); exp, log, log10 only a dimensionless number. The result is dimensionless.
Result<Quantity, Error> apply(Elementary f, const Quantity& q);
Result<Quantity, Error> atan2(const Quantity& a, const Quantity& b);
// Integer power: text "({}){}", exponents times n, factor and value to the power n.
Result<Quantity, Error> power(const Quantity& q, std::int64_t n);
// Value rounded up or down in its own unit, the unit text parsed again.
Result<Quantity, Error> round_up(const Quantity& q);
Result<Quantity, Error> round_down(const Quantity& q);

}  // namespace tavorine::quanta
