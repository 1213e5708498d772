#include "taql/exact_sum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "panic.hpp"

namespace tavorine::taql {

void carry_words(std::int64_t* words, std::size_t stride, std::size_t count) {
  std::int64_t carry = 0;
  for (std::size_t k = 0; k + 1 < count; ++k) {
    const std::int64_t v = words[k * stride] + carry;
    words[k * stride] = v & 0xffffffff;
    carry = v >> 32;  // rounds toward minus infinity, so the digit left is never negative
  }
  words[(count - 1) * stride] += carry;
}

double rounded_sum(const std::int64_t* words, std::size_t stride, std::uint8_t notes, std::size_t first,
                   std::size_t last) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if ((notes & kSumNaN) != 0 || ((notes & kSumPlusInf) != 0 && (notes & kSumMinusInf) != 0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if ((notes & kSumPlusInf) != 0) return kInf;
  if ((notes & kSumMinusInf) != 0) return -kInf;

  TV_ASSERT(first <= last && last < kSumWords);
  // Words first .. last and the one above them, which takes their carries (the top word
  // itself when last is the top): d[k] is word first + k, d[top] signed.
  const std::size_t top = std::min(last + 1, kSumWords - 1) - first;
  std::array<std::int64_t, kSumWords> d;
  for (std::size_t k = 0; k <= top; ++k) d[k] = first + k <= last ? words[(first + k) * stride] : 0;
  carry_words(d.data(), 1, top + 1);
  const bool negative = d[top] < 0;
  if (negative) {
    // The magnitude, as the complement of every digit plus one.
    std::int64_t carry = 1;
    for (std::size_t k = 0; k < top; ++k) {
      const std::int64_t v = (~d[k] & 0xffffffff) + carry;
      d[k] = v & 0xffffffff;
      carry = v >> 32;
    }
    d[top] = ~d[top] + carry;
  }
  std::size_t highest = top + 1;
  while (highest > 0 && d[highest - 1] == 0) --highest;
  if (highest == 0) return (notes & kSumNotMinusZero) != 0 ? 0.0 : -0.0;
  const std::size_t t = highest - 1;

  // The top digit and the two below it (zeros below digit 0): at least 65 bits, the
  // 53 kept and the rounding bits; every digit further down only tells whether the
  // rest is exactly a half.
  const auto digit = [&d](std::size_t k, std::size_t below) -> unsigned __int128 {
    return k >= below ? static_cast<std::uint64_t>(d[k - below]) : 0;
  };
  const unsigned __int128 head = (digit(t, 0) << 64) | (digit(t, 1) << 32) | digit(t, 2);
  bool sticky = false;
  for (std::size_t k = 0; k + 2 < t; ++k) sticky |= d[k] != 0;
  const auto high = static_cast<std::uint64_t>(head >> 64);
  TV_ASSERT(high != 0);
  const int bits = 128 - std::countl_zero(high);
  const int drop = bits - 53;  // at least 12
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
  const unsigned __int128 rest = head & ((half << 1) - 1);
  auto kept = static_cast<std::uint64_t>(head >> drop);
  if (rest > half || (rest == half && (sticky || (kept & 1) != 0))) ++kept;  // 2^53 at most: still exact
  // A sum below the normal range has fewer than 53 significant bits from 2^-1074 up,
  // all of them kept: only sums in the normal range are rounded.
  const int exponent = 32 * (static_cast<int>(first + t) - 2) - 1074 + drop;
  const double magnitude = std::ldexp(static_cast<double>(kept), exponent);
  return negative ? -magnitude : magnitude;
}

namespace {

constexpr std::size_t kLanes = 8;
constexpr double kUnitRoundoff = 0x1p-53;

// The numbers summed in kLanes interleaved lanes with every rounding error kept apart
// (each addition split exactly into its rounded sum and its error), the errors summed
// plainly: `total + errors` is within a bound of the exact sum (`carry_free_sum`). Also
// the sum of the magnitudes, for that bound; it is not finite when a number is not, or
// when the sums may overflow. Only additions: nothing for the compiler to fuse.
struct LaneSums {
  double total = 0.0, errors = 0.0, magnitude = 0.0;
};

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
LaneSums lane_sums(const double* v, std::size_t n) {
  double total[kLanes] = {}, errors[kLanes] = {}, magnitude[kLanes] = {};
  const auto two_sum = [](double a, double b, double& sum, double& error) {
    sum = a + b;
    const double bv = sum - a;
    error = (a - (sum - bv)) + (b - bv);
  };
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      double sum, error;
      two_sum(total[l], v[i + l], sum, error);
      total[l] = sum;
      errors[l] += error;
      magnitude[l] += std::fabs(v[i + l]);
    }
  }
  for (std::size_t l = 0; i < n; ++i, ++l) {
    double sum, error;
    two_sum(total[l], v[i], sum, error);
    total[l] = sum;
    errors[l] += error;
    magnitude[l] += std::fabs(v[i]);
  }
  LaneSums out{total[0], errors[0], magnitude[0]};
  for (std::size_t l = 1; l < kLanes; ++l) {
    double sum, error;
    two_sum(out.total, total[l], sum, error);
    out.total = sum;
    out.errors += errors[l] + error;
    out.magnitude += magnitude[l];
  }
  return out;
}

// The correctly rounded sum of the numbers when the lanes show it beyond doubt: N
// additions whose errors are each at most u times a partial sum of magnitudes, summed
// with at most N roundings, leave total + errors within N^2 u^2 (1 + u)^2N of the sum of
// magnitudes A from the exact sum, taken here as 2 N^2 u^2 A (A itself rounded N times).
// Split into hi + lo exactly, the exact sum rounds to hi when |lo| and that bound stay
// under half the gap between hi and its neighbours: half its unit in the last place, a
// quarter when |hi| is a power of two (the gap toward zero is half as wide then).
// Nothing when a number is not finite, a partial sum may come near overflow, hi is zero
// (whose sign the fixed point decides) or too small for its unit to be formed, or the
// sum lies too near a halfway point.
std::optional<double> carry_free_sum(const double* v, std::size_t n) {
  const LaneSums lanes = lane_sums(v, n);
  if (!(lanes.magnitude <= 0x1p1000)) return std::nullopt;  // also NaN
  const double hi = lanes.total + lanes.errors;
  const double bv = hi - lanes.total;
  const double lo = (lanes.total - (hi - bv)) + (lanes.errors - bv);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(hi);
  const auto biased = static_cast<std::int64_t>((bits >> 52) & 0x7ff);
  if (hi == 0.0 || biased < 160) return std::nullopt;
  const bool power_of_two = (bits & ((std::uint64_t{1} << 52) - 1)) == 0;
  const double half_gap = std::ldexp(power_of_two ? 0.25 : 0.5, static_cast<int>(biased - 1075));
  const auto additions = static_cast<double>(n + kLanes);
  const double bound = 2.0 * additions * additions * kUnitRoundoff * kUnitRoundoff * lanes.magnitude;
  if (std::fabs(lo) + bound < half_gap) return hi;
  return std::nullopt;
}

}  // namespace

double rounded_sum_of(const double* v, std::size_t n) {
  if (n <= (std::size_t{1} << 24)) {
    if (const auto fast = carry_free_sum(v, n)) return *fast;
  }
  ExactSum sum;
  for (std::size_t i = 0; i < n; ++i) sum.add(v[i]);
  return sum.value();
}

std::size_t GroupExactSums::make_room(std::size_t count) {
  if (adds_ == kAddsPerCarry) {
    for (std::size_t g = 0; g < groups_; ++g) carry_words(words_.data() + g, groups_);
    adds_ = 0;
  }
  const std::size_t room = std::min(count, kAddsPerCarry - adds_);
  adds_ += room;
  return room;
}

}  // namespace tavorine::taql
