#include "taql/exact_sum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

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
