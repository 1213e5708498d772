// Units: a text such as km/s, Jy or (m/s)2 turned into the exponents of eight base
// dimensions and the factor that takes one of the unit to SI. Units are compared only
// by their exponents; the text is kept as written for display.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quanta/error.hpp"
#include "result.hpp"

namespace tavorine::quanta {

// Base dimensions, in the order of the exponent vector. Radian is a dimension of its
// own, so angles never conform with plain numbers.
enum Dimension : std::size_t { kMetre, kKilogram, kSecond, kAmpere, kKelvin, kMole, kCandela, kRadian };
inline constexpr std::size_t kDimensionCount = 8;
inline constexpr std::array<std::string_view, kDimensionCount> kDimensionNames = {
    "m", "kg", "s", "A", "K", "mol", "cd", "rad"};

using Dims = std::array<std::int32_t, kDimensionCount>;

// The exponent vector of exactly one base dimension (s, rad, ...).
constexpr Dims base_dims(Dimension d) {
  Dims dims{};
  dims[d] = 1;
  return dims;
}

struct Unit {
  std::string text;  // as written (stripped), or composed by an operation
  Dims dims{};
  double factor = 1.0;  // SI value of one of this unit

  bool conforms(const Unit& other) const { return dims == other.dims; }
  bool dimensionless() const { return dims == Dims{}; }
  // The exponents written with the base names joined by ".", e.g. m.kg.s-2; "" when
  // dimensionless. The factor plays no part.
  std::string canonical_string() const;
};

struct UnitRow {
  std::string_view name;
  Dims dims;
  double factor;
};

struct PrefixRow {
  std::string_view symbol;
  std::string_view long_name;
  double factor;
};

// The unit vocabulary, in lookup order (first match wins).
std::span<const UnitRow> unit_table();
// The prefixes, in the order they are tried ("da" before "d").
std::span<const PrefixRow> prefix_table();

// Parses a unit text. Surrounding Unicode white space is stripped; the empty text is the
// dimensionless unit. Errors carry the exact message for the user.
Result<Unit, Error> parse_unit(std::string_view text);

// The text without leading and trailing Unicode white space.
std::string_view strip_space(std::string_view text);

// x to the integer power n: repeated multiplication for small |n| (bit-identical to the
// plain loop), a general power beyond, so huge exponents finish at once. A negative n
// gives the reciprocal of the positive power.
double int_power(double x, std::int64_t n);

// Exponent arithmetic refusing results outside 32 bits: a + sign * b, and a * n.
Result<Dims, Error> combine_dims(const Dims& a, const Dims& b, int sign);
Result<Dims, Error> scale_dims(const Dims& a, std::int64_t n);

}  // namespace tavorine::quanta
