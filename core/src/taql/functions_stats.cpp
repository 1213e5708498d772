// The statistics of the function library: the whole-argument reductions (SUM, MEDIAN,
// FRACTILE, ...), the per-position ones (SUMS) and the running ones (RUNNINGSUM), and the
// numeric core that the group aggregates share.
//
// No result depends on the order of the rows: sums are exact, rounded once at the end
// (taql/exact_sum.hpp), and products accumulate in ascending IEEE total order. Only the
// statistics that need the whole order sort; MIN and MAX take the extreme and MEDIAN and
// FRACTILE select their positions without sorting the rest.
#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "quanta/calendar.hpp"
#include "taql/exact_sum.hpp"
#include "taql/functions_internal.hpp"

namespace tavorine::taql {

namespace {

using Args = FnArgs;

// The elements of a value: an Arr's, or the value itself.
template <class F>
void for_elements(const TqValue& v, F&& f) {
  if (const auto* a = element_list(v)) {
    for (std::size_t i = 0; i < a->size(); ++i) f(a->at(i));
  } else {
    f(v);
  }
}

std::size_t element_count(const TqValue& v) {
  const auto* a = element_list(v);
  return a ? a->size() : 1;
}

constexpr auto total_key = total_order_key;
constexpr auto from_total_key = from_total_order_key;

bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// The values at positions k and k + 1 (when there is one) of the total order, read
// without changing or copying the list.
//
// A sample of evenly spaced values, sorted, gives two bounds that very likely enclose
// both positions; one pass counts the values below the lower bound and collects those
// between the bounds, and a selection among the few collected finds the positions. When
// the bounds miss (an unlucky sample, or a run of equal values too long to collect), the
// whole list is copied and selected instead: slower, never wrong.
std::pair<double, double> total_pair(std::span<const double> v, std::size_t k) {
  const std::size_t n = v.size();
  const std::size_t want = std::min<std::size_t>(2, n - k);
  std::vector<std::uint64_t> keys;
  const auto answer = [&](std::size_t first) {
    const auto at = keys.begin() + static_cast<std::ptrdiff_t>(first);
    std::nth_element(keys.begin(), at, keys.end());
    const double a = from_total_key(*at);
    if (want == 1) return std::pair(a, a);
    return std::pair(a, from_total_key(*std::min_element(at + 1, keys.end())));
  };
  constexpr std::size_t kSample = 1 << 14;
  if (n > 8 * kSample) {
    std::vector<std::uint64_t> sample(kSample);
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = total_key(v[i * (n / kSample)]);
    std::sort(sample.begin(), sample.end());
    // About three standard deviations of the sample rank on each side.
    constexpr std::size_t kMargin = 400;
    const std::size_t rank = static_cast<std::size_t>(static_cast<double>(k) / static_cast<double>(n) * kSample);
    const std::uint64_t low = rank >= kMargin ? sample[rank - kMargin] : 0;
    const std::uint64_t high = rank + kMargin < kSample ? sample[rank + kMargin] : UINT64_MAX;
    const std::size_t cap = n / 16;
    keys.reserve(std::min(cap, n / 32));
    std::size_t below = 0;
    for (const double x : v) {
      const std::uint64_t key = total_key(x);
      below += key < low;
      if (key >= low && key <= high) {
        if (keys.size() == cap) break;
        keys.push_back(key);
      }
    }
    if (keys.size() < cap && below <= k && k + want <= below + keys.size()) return answer(k - below);
  }
  keys.resize(n);
  std::transform(v.begin(), v.end(), keys.begin(), total_key);
  return answer(k);
}

TqValue number(double x, bool as_int) {
  if (as_int) return quanta::saturating_int(x);
  return x;
}

bool is_count_stat(std::string_view name) {
  return name == "ANY" || name == "ALL" || name == "NTRUE" || name == "NFALSE";
}

// The fractile position of f among n values: u = f (n - 1) and its two neighbours.
struct FractilePosition {
  double u;
  std::size_t lo;
  std::size_t hi;
};
FractilePosition fractile_position(std::size_t n, double f) {
  const double u = f * static_cast<double>(n - 1);
  // A checked fraction puts u inside [0, n - 1], so both neighbours lie in the list.
  const auto lo = static_cast<std::size_t>(std::floor(u));
  return {u, lo, std::min(static_cast<std::size_t>(std::ceil(u)), n - 1)};
}

}  // namespace

TaqlOutcome<StatInput> stat_input(std::string_view name, std::span<const TqValue> args) {
  StatInput in;
  std::optional<TaqlError> error;
  for (const TqValue& arg : args) {
    // Typed numeric lists convert without boxing each element.
    if (const auto* a = element_list(arg)) {
      if (const auto* f = std::get_if<std::vector<double>>(&a->storage())) {
        in.values.insert(in.values.end(), f->begin(), f->end());
        in.all_int = in.all_int && f->empty();
        continue;
      }
      if (const auto* i = std::get_if<std::vector<std::int64_t>>(&a->storage())) {
        for (const std::int64_t x : *i) in.values.push_back(static_cast<double>(x));
        continue;
      }
      if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&a->storage())) {
        for (const std::uint8_t x : *b) in.values.push_back(x ? 1.0 : 0.0);
        continue;
      }
    }
    for_elements(arg, [&](const TqValue& v) {
      if (error) return;
      if (const auto x = as_f(v)) {
        in.values.push_back(*x);
        in.all_int = in.all_int && v.kind() != TqKind::Float;
      } else {
        error = eval_error(fmt::format("{} on non-number {}", name, value_text(v)));
      }
    });
    if (error) return fail(std::move(*error));
  }
  return in;
}

namespace {

// Sorts 64-bit keys by `Digits` digits of `Bits` bits of the keys shifted right by
// `shift`, least significant first: one counting pass per digit, of which those whose
// digit is the same in every key are skipped. REQUIRES: the bits outside those digits are
// the same in every key. `scratch` holds at least as many keys; the sorted keys end in
// `keys`.
template <int Bits, int Digits>
void radix_sort(std::span<std::uint64_t> keys, std::span<std::uint64_t> scratch, int shift) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
  const std::size_t n = keys.size();
  std::array<std::array<std::uint32_t, std::size_t{1} << Bits>, Digits> counts{};
  for (const std::uint64_t k : keys) {
    for (int d = 0; d < Digits; ++d) ++counts[d][((k >> shift) >> (Bits * d)) & kMask];
  }
  std::uint64_t* from = keys.data();
  std::uint64_t* to = scratch.data();
  for (int d = 0; d < Digits; ++d) {
    const int at = shift + Bits * d;
    // Digits from the top of the key on hold bits every key shares: nothing left to sort.
    if (at >= 64) break;
    if (counts[d][(from[0] >> at) & kMask] == n) continue;
    std::uint32_t offset = 0;
    for (std::uint32_t& c : counts[d]) offset += std::exchange(c, offset);
    std::uint32_t* next = counts[d].data();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = from[i];
      to[next[(k >> at) & kMask]++] = k;
    }
    std::swap(from, to);
  }
  if (from != keys.data()) std::copy(from, from + n, keys.data());
}

// Lists at least this long are sorted by digits (and counted in 32 bits); shorter ones by
// comparison.
constexpr std::size_t kRadixFrom = 1 << 8;
constexpr std::size_t kRadixTo = std::size_t{1} << 32;

// Scratch space that sorting many lists one after another reuses.
struct SortScratch {
  std::vector<std::uint64_t> keys;
  // The stretch of each number and the numbers of each stretch.
  std::vector<std::uint32_t> at;
  std::vector<std::uint32_t> counts;
  // For the long stretches of a spread list, sorted by digits.
  std::vector<std::uint64_t> bucket;
};

void sort_keys(std::span<std::uint64_t> keys, SortScratch& scratch);

// The stretch of x among stretches of 1 / scale from lo: its place rounded down and
// clamped to 0 .. last (NaN to 0). A greater x never has an earlier stretch.
inline std::uint32_t stretch_of(double x, double lo, double scale, double last) {
  double t = (x - lo) * scale;
  t = t > 0.0 ? t : 0.0;
  t = t < last ? t : last;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(t));
}

// The stretch of each key's number into at[0 .. n - 1]; false when a key is not a finite
// number. Kept apart from the counting, which goes a number at a time, so that the
// stretches are worked out several at once.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
bool place_all(const std::uint64_t* keys, std::size_t n, double lo, double scale, double last, std::uint32_t* at) {
  std::uint64_t odd = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = from_total_key(keys[i]);
    odd |= !(std::abs(x) <= std::numeric_limits<double>::max());
    at[i] = stretch_of(x, lo, scale, last);
  }
  return odd == 0;
}

// Sorts keys of finite numbers by the number's place in their range, cut into as many
// equal stretches as there are numbers: one pass counts the numbers of each stretch, one
// places them stretch by stretch, and an insertion sort finishes the stretches (the few
// long ones first by `sort_keys`). Numbers spread smoothly over their range sort so in
// about three passes where digits take five or six. The place is rounded, and clamped to
// the range that a sample of the numbers gives, but never against the order: a greater
// number never lands in an earlier stretch, so no number moves past a stretch's end.
// False (the keys untouched) when a key is not a finite number, the range does not divide,
// or the numbers are skewed (most of them in a few stretches), which digits sort faster.
// REQUIRES: kSpreadSample <= keys.size() < kSpreadTo.
constexpr std::size_t kSpreadSample = 64;
// Longer lists sort by digits, whose scratch space is only as long as the list, where
// this sort takes half as much again for the stretches.
constexpr std::size_t kSpreadTo = std::size_t{1} << 24;
bool spread_sort(std::span<std::uint64_t> keys, SortScratch& scratch) {
  const std::size_t n = keys.size();
  const auto sampled = [&keys, step = n / kSpreadSample](std::size_t i) { return from_total_key(keys[i * step]); };
  // The sample's range, widened a little so that few numbers fall beyond it.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (std::size_t i = 0; i < kSpreadSample; ++i) {
    const double x = sampled(i);
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
  }
  const double margin = (hi - lo) / 16;
  lo -= margin;
  hi += margin;
  const std::size_t stretches = n;
  const double scale = static_cast<double>(stretches) / (hi - lo);
  // A sample of one number, NaNs or infinities, or a range too narrow or too wide.
  if (!(scale > 0.0 && scale <= std::numeric_limits<double>::max())) return false;
  // Skewed numbers show in the sample already: a quarter of it in a sixteenth of the range.
  std::array<std::uint8_t, 16> seen{};
  for (std::size_t i = 0; i < kSpreadSample; ++i) {
    if (++seen[stretch_of(sampled(i), lo, 16.0 / (hi - lo), 15.0)] > kSpreadSample / 4) return false;
  }

  const double last = static_cast<double>(stretches - 1);
  scratch.counts.assign(stretches, 0);
  if (scratch.at.size() < n) scratch.at.resize(n);
  std::uint32_t* counts = scratch.counts.data();
  std::uint32_t* at = scratch.at.data();
  if (!place_all(keys.data(), n, lo, scale, last, at)) return false;
  for (std::size_t i = 0; i < n; ++i) ++counts[at[i]];
  // Where each stretch begins; and the numbers in long stretches, which, when many, are
  // skewed after all.
  constexpr std::uint32_t kLong = 48;
  std::size_t in_long = 0;
  std::uint32_t offset = 0;
  for (std::size_t s = 0; s < stretches; ++s) {
    in_long += counts[s] > kLong ? counts[s] : 0;
    offset += std::exchange(counts[s], offset);
  }
  if (in_long > n / 8) return false;
  if (scratch.keys.size() < n) scratch.keys.resize(n);
  std::uint64_t* to = scratch.keys.data();
  for (std::size_t i = 0; i < n; ++i) to[counts[at[i]]++] = keys[i];
  // counts[s] is now where stretch s ends.
  if (in_long > 0) {
    SortScratch deeper;
    deeper.keys.swap(scratch.bucket);
    std::uint32_t begin = 0;
    for (std::size_t s = 0; s < stretches; ++s) {
      const std::uint32_t end = counts[s];
      if (end - begin > kLong) sort_keys(std::span(to + begin, end - begin), deeper);
      begin = end;
    }
    deeper.keys.swap(scratch.bucket);
  }
  // Insertion sort, each number first swapped with the one before it without a branch:
  // in a stretch of a few numbers, one rarely moves further.
  std::uint64_t before = to[0];
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t k = to[i];
    const std::uint64_t low = k < before ? k : before;
    before = k < before ? before : k;
    to[i - 1] = low;
    to[i] = before;
    if (i >= 2 && to[i - 2] > low) [[unlikely]] {
      std::size_t j = i - 1;
      for (; j > 0 && to[j - 1] > low; --j) to[j] = to[j - 1];
      to[j] = low;
    }
  }
  std::copy(to, to + n, keys.data());
  return true;
}

// Sorts one list of keys, with scratch space for a long one.
void sort_keys(std::span<std::uint64_t> keys, SortScratch& scratch) {
  if (keys.size() < kRadixFrom || keys.size() >= kRadixTo) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  if (keys.size() < kSpreadTo && spread_sort(keys, scratch)) return;
  // Only the bits in which the keys differ are sorted by: numbers of one sign and a few
  // exponents leave the top bits alone, and integers the low ones.
  std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t any = 0;
  for (const std::uint64_t k : keys) {
    all &= k;
    any |= k;
  }
  const std::uint64_t differ = all ^ any;
  if (differ == 0) return;  // all equal
  const int shift = std::countr_zero(differ);
  const int width = 64 - std::countl_zero(differ) - shift;
  std::vector<std::uint64_t>& spare = scratch.keys;
  if (spare.size() < keys.size()) spare.resize(keys.size());
  // Wider digits take fewer passes, but their counts outweigh the passes saved on a
  // short list.
  constexpr std::size_t kWideFrom = 1 << 12;
  constexpr std::size_t kMiddleFrom = 1 << 9;
  if (keys.size() < kMiddleFrom || (keys.size() < kWideFrom && width > 60)) {
    radix_sort<8, 8>(keys, spare, shift);
  } else if (keys.size() < kWideFrom) {
    radix_sort<10, 6>(keys, spare, shift);
  } else if (width <= 60) {
    radix_sort<12, 5>(keys, spare, shift);
  } else {
    radix_sort<11, 6>(keys, spare, shift);
  }
}

}  // namespace

void sort_total_keys(std::span<std::uint64_t> keys) {
  SortScratch scratch;
  sort_keys(keys, scratch);
}

void sort_total(std::span<double> v) {
  // Equal keys are equal bit patterns, so an unstable sort of the keys is as good as a
  // stable sort of the values, and much faster.
  std::vector<std::uint64_t> keys(v.size());
  std::transform(v.begin(), v.end(), keys.begin(), total_key);
  sort_total_keys(keys);
  std::transform(keys.begin(), keys.end(), v.begin(), from_total_key);
}

std::vector<double> sum_key_runs(std::span<const std::uint64_t> keys, std::span<const std::size_t> starts) {
  std::vector<double> sums(starts.empty() ? 0 : starts.size() - 1);
  ExactSum sum;
  for (std::size_t g = 0; g < sums.size(); ++g) {
    for (const std::uint64_t k : keys.subspan(starts[g], starts[g + 1] - starts[g])) sum.add(from_total_order_key(k));
    sums[g] = sum.value();
    sum.clear();
  }
  return sums;
}

double median_of(std::span<const double> s) {
  if (s.empty()) return 0.0;
  if (sorted_has_nan(s)) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) * 0.5;
}

bool is_stat_name(std::string_view name) {
  static constexpr std::string_view names[] = {
      "SUM",    "MIN",    "MAX",    "AVG",     "RMS",      "ANY",      "ALL",          "MEAN",          "AVDEV",
      "NTRUE",  "SUMSQR", "STDDEV", "MEDIAN",  "NFALSE",   "PRODUCT",  "VARIANCE",     "FRACTILE",
      "SAMPLESTDDEV", "SAMPLEVARIANCE"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

Status<TaqlError> check_fraction(double f) {
  // A fraction outside [0, 1] (or NaN) names no position in the list.
  if (f >= 0.0 && f <= 1.0) return {};
  return fail(eval_error(fmt::format("fractile fraction {} is outside [0, 1]", stringify(f))));
}

namespace {

bool any_nan(std::span<const double> v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double fractile_of(std::span<const double> v, double f) {
  if (v.empty()) return 0.0;
  if (any_nan(v)) return kNaN;
  const FractilePosition p = fractile_position(v.size(), f);
  const auto [low, high] = total_pair(v, p.lo);
  if (p.lo == p.hi) return low;
  return low + (p.u - static_cast<double>(p.lo)) * (high - low);
}

double median_in(std::span<const double> v) {
  // Only the middle values are needed, not the whole order.
  const std::size_t n = v.size();
  if (n == 0) return 0.0;
  if (any_nan(v)) return kNaN;
  if (n % 2 == 1) return total_pair(v, n / 2).first;
  const auto [lower, upper] = total_pair(v, n / 2 - 1);
  return (lower + upper) * 0.5;
}

double sorted_fractile(std::span<const double> v, double f) {
  if (v.empty()) return 0.0;
  if (sorted_has_nan(v)) return kNaN;
  const FractilePosition p = fractile_position(v.size(), f);
  if (p.lo == p.hi) return v[p.lo];
  return v[p.lo] + (p.u - static_cast<double>(p.lo)) * (v[p.hi] - v[p.lo]);
}

TqValue sorted_stats(std::string_view name, std::span<const double> v, bool all_int) {
  const auto n = static_cast<double>(v.size());
  const auto sum = [&](auto term) {
    ExactSum s;
    for (const double x : v) s.add(term(x));
    return s.value();
  };
  // A NaN among the numbers makes every statistic of them NaN.
  if (!all_int && sorted_has_nan(v)) return kNaN;
  if (name == "MIN" || name == "MAX") {
    if (v.empty()) return std::int64_t{0};
    return number(name == "MIN" ? v.front() : v.back(), all_int);
  }
  if (name == "SUM") return number(rounded_sum_of(v.data(), v.size()), all_int);
  if (name == "SUMSQR") return number(sum([](double x) { return x * x; }), all_int);
  if (name == "PRODUCT") {
    double p = 1.0;
    for (const double x : v) p *= x;
    return number(p, all_int);
  }
  if (name == "MEDIAN") return median_of(v);
  if (v.empty()) return 0.0;
  const double mean = rounded_sum_of(v.data(), v.size()) / n;
  if (name == "AVG" || name == "MEAN") return mean;
  if (name == "RMS") return std::sqrt(sum([](double x) { return x * x; }) / n);
  if (name == "AVDEV") return sum([&](double x) { return std::fabs(x - mean); }) / n;
  const double squares = sum([&](double x) { return (x - mean) * (x - mean); });
  if (name == "VARIANCE") return squares / n;
  if (name == "STDDEV") return std::sqrt(squares / n);
  if (v.size() == 1) return 0.0;
  if (name == "SAMPLEVARIANCE") return squares / (n - 1);
  return std::sqrt(squares / (n - 1));  // SAMPLESTDDEV
}

TqValue number_stats(std::string_view name, std::span<double> v, bool all_int) {
  if (v.empty()) return sorted_stats(name, v, all_int);
  if ((name == "MIN" || name == "MAX") && any_nan(v)) return kNaN;
  if (name == "MIN") return number(*std::min_element(v.begin(), v.end(), total_less), all_int);
  if (name == "MAX") return number(*std::max_element(v.begin(), v.end(), total_less), all_int);
  if (name == "MEDIAN") return median_in(v);
  // Exact sums do not depend on the order of their terms: these need no sort.
  if (name == "SUM" || name == "SUMSQR" || name == "MEAN" || name == "AVG" || name == "RMS") {
    if (!all_int && any_nan(v)) return kNaN;
    return sorted_stats(name, v, all_int);
  }
  sort_total(v);
  return sorted_stats(name, v, all_int);
}

TaqlError integer_overflow(std::string_view what) {
  return eval_error(fmt::format("integer overflow in {}", what));
}

bool is_integer_stat(std::string_view name) {
  return name == "MIN" || name == "MAX" || name == "SUM" || name == "SUMSQR" || name == "PRODUCT";
}

std::optional<TaqlOutcome<TqValue>> integer_stats(std::string_view name, std::span<const std::int64_t> v) {
  if (!is_integer_stat(name)) return std::nullopt;
  using Out = TaqlOutcome<TqValue>;
  if (name == "MIN" || name == "MAX") {
    if (v.empty()) return Out(TqValue(std::int64_t{0}));
    return Out(TqValue(name == "MIN" ? *std::min_element(v.begin(), v.end()) : *std::max_element(v.begin(), v.end())));
  }
  if (name == "PRODUCT") {
    // A zero anywhere makes the product 0, whatever the others would overflow to; else
    // the magnitude only grows, so a partial product that overflows is the answer's.
    if (std::find(v.begin(), v.end(), 0) != v.end()) return Out(TqValue(std::int64_t{0}));
    std::int64_t p = 1;
    for (const std::int64_t x : v) {
      if (__builtin_mul_overflow(p, x, &p)) return Out(fail(integer_overflow(name)));
    }
    return Out(TqValue(p));
  }
  // SUM and SUMSQR in 128 bits: partial sums that leave 64 bits may come back.
  __int128 s = 0;
  for (const std::int64_t x : v) {
    const __int128 term = name == "SUM" ? __int128{x} : __int128{x} * x;
    if (__builtin_add_overflow(s, term, &s)) return Out(fail(integer_overflow(name)));
  }
  if (s > std::numeric_limits<std::int64_t>::max() || s < std::numeric_limits<std::int64_t>::min()) {
    return Out(fail(integer_overflow(name)));
  }
  return Out(TqValue(static_cast<std::int64_t>(s)));
}

namespace {

// The integers of the arguments (arrays flattened one level) when every element is an
// Int or a Bool; nothing otherwise.
std::optional<std::vector<std::int64_t>> all_integers(std::span<const TqValue> args) {
  std::vector<std::int64_t> out;
  for (const TqValue& arg : args) {
    if (const auto* a = arg.get_if<TqArray>()) {
      if (const auto* i = std::get_if<std::vector<std::int64_t>>(&a->storage())) {
        out.insert(out.end(), i->begin(), i->end());
        continue;
      }
      if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&a->storage())) {
        out.insert(out.end(), b->begin(), b->end());
        continue;
      }
    }
    bool integers = true;
    for_elements(arg, [&](const TqValue& v) {
      if (const auto* i = v.get_if<std::int64_t>()) {
        out.push_back(*i);
      } else if (const auto* b = v.get_if<bool>()) {
        out.push_back(*b ? 1 : 0);
      } else {
        integers = false;
      }
    });
    if (!integers) return std::nullopt;
  }
  return out;
}

}  // namespace

TaqlOutcome<TqValue> stats(std::string_view name, std::span<const TqValue> args) {
  if (is_integer_stat(name)) {
    if (const auto ints = all_integers(args)) return *integer_stats(name, *ints);
  }
  if (is_count_stat(name)) {
    std::int64_t yes = 0, no = 0;
    for (const TqValue& arg : args) {
      const auto* a = arg.get_if<TqArray>();
      const auto* bools = a ? std::get_if<std::vector<std::uint8_t>>(&a->storage()) : nullptr;
      if (bools) {
        const auto t = std::count_if(bools->begin(), bools->end(), [](std::uint8_t b) { return b != 0; });
        yes += t;
        no += static_cast<std::int64_t>(bools->size()) - t;
      } else {
        for_elements(arg, [&](const TqValue& v) { (v.truthy() ? yes : no) += 1; });
      }
    }
    if (name == "ANY") return yes > 0;
    if (name == "ALL") return no == 0;
    return name == "NTRUE" ? yes : no;
  }
  if (name == "FRACTILE") {
    if (args.size() != 2) return fail(eval_error("fractile expects (array, fraction)"));
    StatInput in = TV_TRY(stat_input(name, args.first(1)));
    const auto f = as_f(args[1]);
    if (!f) return fail(eval_error("fractile fraction must be numeric"));
    TV_CHECK(check_fraction(*f));
    return fractile_of(in.values, *f);
  }
  StatInput in = TV_TRY(stat_input(name, args));
  return number_stats(name, in.values, in.all_int);
}

namespace {

// MEDIAN(list) and FRACTILE(list, f) of one list of doubles select inside the list
// itself: no copy of the numbers is made.
const std::vector<double>* double_list(const Args& args) {
  if (args.empty()) return nullptr;
  const auto* list = element_list(args[0]);
  return list ? std::get_if<std::vector<double>>(&list->storage()) : nullptr;
}

TaqlOutcome<TqValue> fn_stat(std::string_view name, Args& args) {
  if (name == "MEDIAN" && args.size() == 1) {
    if (const std::vector<double>* v = double_list(args)) return median_in(*v);
  }
  if (name == "FRACTILE" && args.size() == 2) {
    const std::vector<double>* v = double_list(args);
    const auto f = as_f(args[1]);
    if (v && f) {
      TV_CHECK(check_fraction(*f));
      return fractile_of(*v, *f);
    }
  }
  return stats(name, args);
}

}  // namespace

void add_stat_functions(FunctionTable& table) {
  for (const std::string_view s : {"SUM", "MIN", "MAX", "AVG", "RMS", "ANY", "ALL", "MEAN", "AVDEV", "NTRUE",
                                   "SUMSQR", "STDDEV", "MEDIAN", "NFALSE", "PRODUCT", "VARIANCE", "FRACTILE",
                                   "SAMPLESTDDEV", "SAMPLEVARIANCE"}) {
    table[s] = fn_stat;
  }
}

TaqlOutcome<TqValue> per_position(std::string_view name, std::string_view stat, const FnArgs& args) {
  std::size_t length = 0;
  for (const TqValue& a : args) length = std::max(length, element_count(a));
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::size_t have = element_count(args[k]);
    if (have != 1 && have != length) {
      return fail(eval_error(fmt::format("{}: argument {} has {} elements, expected {}", name, k + 1, have, length)));
    }
  }
  std::vector<TqValue> out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::vector<TqValue> row;
    for (const TqValue& a : args) {
      const auto* list = element_list(a);
      row.push_back(list ? list->at(list->size() == 1 ? 0 : i) : a);
    }
    out.push_back(TV_TRY(stats(stat, row)));
  }
  return TqArray(std::move(out));
}

TaqlOutcome<TqValue> running(std::string_view stat, const FnArgs& args) {
  std::vector<TqValue> values;
  for (const TqValue& a : args) for_elements(a, [&](const TqValue& v) { values.push_back(v); });
  for (const TqValue& v : values) {
    if (!as_f(v)) return fail(eval_error(fmt::format("{} on non-number {}", stat, value_text(v))));
  }
  std::vector<TqValue> out;
  out.reserve(values.size());
  for (std::size_t k = 1; k <= values.size(); ++k) {
    out.push_back(TV_TRY(stats(stat, std::span<const TqValue>(values).first(k))));
  }
  return TqArray(std::move(out));
}

}  // namespace tavorine::taql
