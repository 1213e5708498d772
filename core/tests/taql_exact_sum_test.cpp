// Exact sums rounded once, against answers worked out by hand: halfway cases, the
// subnormal and overflow ends, signed zeros, infinities and NaN, in either order and
// for many groups at once; and the fixed-point words read back as the value they hold.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "taql/exact_sum.hpp"

using namespace tavorine::taql;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

double two_to(int e) { return std::ldexp(1.0, e); }

bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

struct Case {
  std::string what;
  std::vector<double> values;
  double sum;
};

std::vector<Case> cases() {
  const double tiny = std::numeric_limits<double>::denorm_min();  // 2^-1074
  return {
      {"nothing", {}, -0.0},
      {"a plain sum would lose the 1", {1e16, 1.0, -1e16}, 1.0},
      // 10^6 times the double nearest 0.1 is 100000 + 5.6e-12, rounded: 100000 (a sum
      // rounded at every step drifts to 100000.0000013).
      {"a million tenths", std::vector<double>(1000000, 0.1), 100000.0},
      {"halfway rounds to the even 1", {1.0, two_to(-53)}, 1.0},
      {"halfway rounds to the even 1 + 2^-51", {1.0 + two_to(-52), two_to(-53)}, 1.0 + two_to(-51)},
      {"just above halfway rounds up", {1.0, two_to(-53), tiny}, 1.0 + two_to(-52)},
      {"just below halfway rounds down", {1.0, two_to(-53), -tiny}, 1.0},
      {"negative halfway", {-1.0, -two_to(-53)}, -1.0},
      {"two smallest subnormals", {tiny, tiny}, two_to(-1073)},
      {"the largest subnormal", {std::numeric_limits<double>::min(), -tiny}, std::nextafter(std::numeric_limits<double>::min(), 0.0)},
      {"the smallest subnormal of a negative sum", {-1.5, 1.5, -tiny}, -tiny},
      {"cancelling at the top leaves the bottom", {two_to(1023), tiny, -two_to(1023)}, tiny},
      {"partial sums beyond the largest double", {kMax, kMax, -kMax}, kMax},
      {"overflow", {kMax, kMax}, kInf},
      {"negative overflow", {-kMax, -kMax}, -kInf},
      // kMax + half its ulp is halfway to 2^1024, whose mantissa is even.
      {"halfway past the largest double", {kMax, two_to(970)}, kInf},
      {"below halfway past the largest double", {kMax, two_to(969)}, kMax},
      {"negative zeros", {-0.0, -0.0}, -0.0},
      {"a positive zero", {-0.0, 0.0}, 0.0},
      {"an exact cancellation", {1.5, -1.5}, 0.0},
      {"an exact cancellation and a negative zero", {-1.0, -0.0, 1.0}, 0.0},
      {"an infinity", {1.0, kInf, -kMax}, kInf},
      {"a negative infinity", {kMax, -kInf, kMax}, -kInf},
      {"both infinities", {kInf, 1.0, -kInf}, kNaN},
      {"NaN", {1.0, kNaN, 2.0}, kNaN},
      {"NaN and an infinity", {kInf, -kNaN}, kNaN},
  };
}

TEST(ExactSum, RoundsTheExactSumOnceInEitherOrder) {
  // One sum cleared after each case as well: it must forget every word it touched.
  ExactSum reused;
  for (const Case& c : cases()) {
    ExactSum forward, backward;
    for (const double x : c.values) forward.add(x);
    for (auto x = c.values.rbegin(); x != c.values.rend(); ++x) backward.add(*x);
    for (const double x : c.values) reused.add(x);
    EXPECT_PRED2(same, forward.value(), c.sum) << c.what;
    EXPECT_PRED2(same, backward.value(), c.sum) << c.what;
    EXPECT_PRED2(same, reused.value(), c.sum) << c.what;
    reused.clear();
  }
}

TEST(ExactSum, RoundedSumOfAgreesWithTheFixedPoint) {
  // The hand cases (halfway points among them, which the lanes cannot decide and leave
  // to the fixed point), each also spread over more numbers than there are lanes; then
  // random numbers of mixed signs and magnitudes, sums near halfway points, lengths that
  // are not a multiple of the lanes.
  for (const Case& c : cases()) {
    EXPECT_PRED2(same, rounded_sum_of(c.values.data(), c.values.size()), c.sum) << c.what;
    std::vector<double> padded(13, -0.0);
    padded.insert(padded.begin() + 5, c.values.begin(), c.values.end());
    if (!c.values.empty()) {
      EXPECT_PRED2(same, rounded_sum_of(padded.data(), padded.size()), c.sum) << c.what;
    }
  }
  std::uint64_t state = 73;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = next() % 700;
    std::vector<double> v(n);
    const int spread = static_cast<int>(next() % 4) * 20;
    for (double& x : v) {
      x = std::ldexp(static_cast<double>(next()) / 0x1p53, static_cast<int>(next() % (spread + 1)) - spread / 2);
      if (next() % 3 == 0) x = -x;
    }
    if (n >= 2 && round % 5 == 0) {
      // A sum whose exact value lies at or next to a halfway point.
      v[0] = 1.0;
      v[1] = two_to(-53) + (round % 10 == 0 ? two_to(-100) : 0.0);
      for (std::size_t i = 2; i + 1 < n; i += 2) v[i + 1] = -v[i];
    }
    ExactSum exact;
    for (const double x : v) exact.add(x);
    EXPECT_PRED2(same, rounded_sum_of(v.data(), v.size()), exact.value()) << round;
  }
}

TEST(ExactSum, ManyGroupsAtOnce) {
  // Every case a group of its own, their numbers interleaved in one stream, handed on in
  // pieces of varying length.
  const std::vector<Case> all = cases();
  std::vector<std::size_t> group;
  std::vector<double> values;
  for (std::size_t depth = 0;; ++depth) {
    bool more = false;
    for (std::size_t g = 0; g < all.size(); ++g) {
      if (depth >= all[g].values.size()) continue;
      group.push_back(g);
      values.push_back(all[g].values[depth]);
      more = true;
    }
    if (!more) break;
  }
  GroupExactSums sums(all.size());
  for (std::size_t done = 0, piece = 1; done < values.size(); piece = piece * 3 + 1) {
    const std::size_t count = std::min(piece, values.size() - done);
    sums.add(count, [&](std::size_t i) { return group[done + i]; }, [&](std::size_t i) { return values[done + i]; });
    done += count;
  }
  for (std::size_t g = 0; g < all.size(); ++g) EXPECT_PRED2(same, sums.value(g), all[g].sum) << all[g].what;
}

TEST(ExactSum, WordsReadBackAsTheirValue) {
  // Word k weighs 2^(32k - 1074); words need not be carried to be read.
  struct Words {
    std::string what;
    std::vector<std::pair<std::size_t, std::int64_t>> words;
    double value;
  };
  constexpr std::int64_t kFullest = (std::int64_t{1} << 31) - 1;  // additions before a carry
  constexpr std::int64_t kDigit = (std::int64_t{1} << 32) - 1;
  const Words table[] = {
      {"an uncarried word", {{34, std::int64_t{3} << 40}}, 3.0 * two_to(54)},
      {"a negative word", {{0, -1}}, -std::numeric_limits<double>::denorm_min()},
      {"a borrow from the word above", {{1, 1}, {0, -1}}, std::ldexp(static_cast<double>(kDigit), -1074)},
      {"a word carried into the next", {{63, std::int64_t{1} << 32}}, two_to(974)},
      {"the fullest word", {{10, kFullest * kDigit}},
       std::ldexp(static_cast<double>(static_cast<std::uint64_t>(kFullest * kDigit)), 320 - 1074)},
      {"the fullest negative word", {{10, -kFullest * kDigit}},
       -std::ldexp(static_cast<double>(static_cast<std::uint64_t>(kFullest * kDigit)), 320 - 1074)},
      {"the top word", {{kSumWords - 1, 1}}, kInf},
      {"the top word, negative, and a bottom one", {{kSumWords - 1, -1}, {0, 1}}, -kInf},
  };
  for (const Words& w : table) {
    std::vector<std::int64_t> words(kSumWords, 0);
    for (const auto& [k, v] : w.words) words[k] = v;
    EXPECT_PRED2(same, rounded_sum(words.data(), 1, kSumNotMinusZero), w.value) << w.what;
    carry_words(words.data(), 1);
    for (std::size_t k = 0; k + 1 < kSumWords; ++k) EXPECT_TRUE(words[k] >= 0 && words[k] <= kDigit) << w.what;
    EXPECT_PRED2(same, rounded_sum(words.data(), 1, kSumNotMinusZero), w.value) << w.what << " (carried)";
  }
}

}  // namespace
