// Sums of doubles rounded once: the numbers are added exactly, into a fixed-point
// integer wide enough for every finite double, and the total is rounded to the nearest
// double (ties to even) only when it is asked for. The result is the correctly rounded
// sum, as math.fsum gives it, whatever the order of the additions, so a sum over a
// group does not depend on how its rows are ordered and needs no sorting.
//
// The fixed point counts units of 2^-1074 (the smallest subnormal) in `kSumWords`
// signed 64-bit words, word k weighing 2^(32k - 1074):
//
//   word:    0        1        ...  63                   64     65     66
//   bits:    0..31    32..63        2016..2047           ...    ...    carries only
//
// A finite double is m * 2^(p - 1074) with m < 2^53 and p = max(biased exponent - 1, 0)
// (at most 2045), so its m shifted by p % 32 spans at most 85 bits and adds in three
// pieces of fewer than 2^32 to the words from p / 32 up. A word thus takes 2^31 - 1
// additions before it could overflow; after that many (`kAddsPerCarry`) the words are
// carried into digits of 0 .. 2^32 - 1 with the sign in the top word, which holds the
// carries beyond 2^(2112 - 1074) (a sum of fewer than 2^64 doubles never overflows it).
//
// NaN and the infinities are noted apart, as are numbers other than -0.0: an exact
// zero is -0.0 only when every number was -0.0 (or there was none), as in a plain sum
// that starts at -0.0.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavorine::taql {

inline constexpr std::size_t kSumWords = 67;
inline constexpr std::size_t kAddsPerCarry = (std::size_t{1} << 31) - 1;

// What a sum met besides finite numbers, as bits.
enum SumNote : std::uint8_t {
  kSumNaN = 1,
  kSumPlusInf = 2,
  kSumMinusInf = 4,
  kSumNotMinusZero = 8,
};

// Adds x to the words words[0], words[stride], ..., words[(kSumWords - 1) * stride] and
// its notes; answers the first of the three words it added to (0 for NaN and the
// infinities, which add to none). REQUIRES: fewer than kAddsPerCarry additions since the
// words were carried.
[[gnu::always_inline]] inline std::size_t add_exactly(std::int64_t* words, std::size_t stride, std::uint8_t& notes,
                                                      double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto biased = static_cast<unsigned>(bits >> 52) & 0x7ff;
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7ff) [[unlikely]] {
    notes |= m != 0 ? kSumNaN : (bits >> 63 ? kSumMinusInf : kSumPlusInf);
    return 0;
  }
  notes |= bits != (std::uint64_t{1} << 63) ? kSumNotMinusZero : 0;
  m |= std::uint64_t{biased != 0} << 52;
  const unsigned p = biased - (biased != 0);
  // The signed mantissa times 2^(p % 32) in one multiplication (a 128-bit shift by a
  // variable count costs several dependent instructions), negated without a branch:
  // (v ^ -1) + 1 is -v. Its two's complement splits into two digits of 0 .. 2^32 - 1 and
  // a signed top piece of fewer than 2^21: every piece stays below 2^32 in magnitude.
  const auto negative = -static_cast<std::int64_t>(bits >> 63);
  const std::int64_t signed_m = (static_cast<std::int64_t>(m) ^ negative) - negative;
  const __int128 scaled = static_cast<__int128>(signed_m) * (std::int64_t{1} << (p & 31));
  const auto low = static_cast<std::uint64_t>(scaled);
  const std::size_t first = p >> 5;
  std::int64_t* w = words + first * stride;
  w[0] += static_cast<std::int64_t>(low & 0xffffffff);
  w[stride] += static_cast<std::int64_t>(low >> 32);
  w[2 * stride] += static_cast<std::int64_t>(scaled >> 64);
  return first;
}

// Carries the first `count` words into digits of 0 .. 2^32 - 1 but the last, which is
// signed and takes the carry; the value is unchanged.
void carry_words(std::int64_t* words, std::size_t stride, std::size_t count = kSumWords);

// The words' value (with the notes) rounded to the nearest double, ties to even: NaN
// for a NaN or both infinities, else an infinity when one was met; a value beyond the
// largest double is an infinity. Only words first .. last are read: every other word
// must be zero. The words are left unchanged.
double rounded_sum(const std::int64_t* words, std::size_t stride, std::uint8_t notes, std::size_t first = 0,
                   std::size_t last = kSumWords - 1);

// The sum of the numbers rounded once, as an ExactSum of them gives it (NaN, infinities
// and the sign of a zero alike), most often without the fixed point: see exact_sum.cpp.
double rounded_sum_of(const double* v, std::size_t n);

// One exact sum, which keeps track of the words it has touched, so that a sum of numbers
// of a few magnitudes is read and cleared in a few words.
class ExactSum {
 public:
  void add(double x) {
    if (adds_ == kAddsPerCarry) [[unlikely]] {
      carry_words(words_.data(), 1);
      last_ = kSumWords - 1;  // the carries may reach any word above
      adds_ = 0;
    }
    ++adds_;
    const std::size_t first = add_exactly(words_.data(), 1, notes_, x);
    first_ = first < first_ ? first : first_;
    last_ = first + 2 > last_ ? first + 2 : last_;
  }
  double value() const {
    return first_ > last_ ? rounded_sum(words_.data(), 1, notes_, 0, 0)
                          : rounded_sum(words_.data(), 1, notes_, first_, last_);
  }
  // Back to the sum of no numbers.
  void clear() {
    if (first_ <= last_) std::fill(words_.begin() + first_, words_.begin() + last_ + 1, 0);
    first_ = kSumWords;
    last_ = 0;
    notes_ = 0;
    adds_ = 0;
  }

 private:
  std::array<std::int64_t, kSumWords> words_{};
  // The words touched: first_ .. last_ (none while first_ > last_).
  std::size_t first_ = kSumWords;
  std::size_t last_ = 0;
  std::uint8_t notes_ = 0;
  std::size_t adds_ = 0;
};

// The exact sums of many groups at once, each number added with its group. The words
// lie word by word (word k of every group, then word k + 1), so that numbers of similar
// magnitude, whatever their group, touch the same few stretches of memory. Takes
// kSumWords * 8 bytes per group.
class GroupExactSums {
 public:
  explicit GroupExactSums(std::size_t groups) : groups_(groups), words_(kSumWords * groups), notes_(groups) {}

  // Adds value(i) to the sum of group group(i), for i < count. REQUIRES: every group(i)
  // below the number of groups.
  template <class Group, class Value>
  void add(std::size_t count, Group group, Value value) {
    // Locals: the notes are bytes, and a store to a byte could change anything the loop
    // reads through memory.
    std::int64_t* words = words_.data();
    std::uint8_t* notes = notes_.data();
    const std::size_t stride = groups_;
    for (std::size_t done = 0; done < count;) {
      const std::size_t end = done + make_room(count - done);
      for (std::size_t i = done; i < end; ++i) {
        const std::size_t g = group(i);
        add_exactly(words + g, stride, notes[g], static_cast<double>(value(i)));
      }
      done = end;
    }
  }
  double value(std::size_t g) const { return rounded_sum(words_.data() + g, groups_, notes_[g]); }

 private:
  // Makes room for up to `count` more additions to any groups, carrying every group's
  // words when they could overflow otherwise; answers how many there is room for.
  std::size_t make_room(std::size_t count);

  std::size_t groups_;
  std::vector<std::int64_t> words_;
  std::vector<std::uint8_t> notes_;
  std::size_t adds_ = 0;
};

}  // namespace tavorine::taql
