// Function calls in the block evaluator: counts and statistics of array cells, the
// amplitudes, parts and phases of complex cells, and the typed one- and two-number
// functions; every other call hands each row's arguments to the function library.
#include "taql/vector_block.hpp"

#include "quanta/calendar.hpp"
#include "taql/exact_sum.hpp"
#include "taql/functions_internal.hpp"

namespace tavorine::taql::blocks {

namespace {

// Function calls: ANY, ALL, NTRUE and NFALSE over typed array cells count the
// elements directly, the numeric statistics (SUM, MEDIAN, ...) read them, and AMPLITUDE,
// ABS, REAL, IMAG and PHASE of complex or Float cells make Float cells; the
// one-number functions (SQRT, LN, SIN, ...), SIGN, INT, ISNAN, ISINF, ISFINITE, POW, FMOD,
// ATAN2 and IIF run over typed numbers, and ABS, SQUARE, CUBE, CEIL, FLOOR and ROUND over
// typed Ints and Floats; every other call hands each row's argument values to the
// function library.
// The amplitudes of `count` complex numbers whose parts (re, im after each other) are
// single-precision values widened, correctly rounded: the squares of such parts are
// exact doubles, their sum is kept exactly as a pair (s, e), and the square root of s is
// corrected by the remainder s + e - r*r (r*r split exactly, with no fused multiply-add
// needed), which leaves it wrong only within 2^-50 of an ulp of a halfway point. Several
// times faster than a hypot call per element, and as exact; an infinite part gives
// infinity even beside a NaN, as hypot does. The cases are told apart by the bits and
// chosen by masks, with no branch (nor a comparison of doubles, which may trap), so that
// the loop vectorises.
template <class P>
[[gnu::always_inline]] inline void amplitudes_of(const P* __restrict parts, std::size_t count,
                                                 double* __restrict to) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  constexpr std::uint64_t kMagnitude = 0x7fffffffffffffff, kInfBits = 0x7ff0000000000000;
  for (std::size_t e = 0; e < count; ++e) {
    const double a = static_cast<double>(parts[2 * e]), b = static_cast<double>(parts[2 * e + 1]);
    const double x = a * a, y = b * b;
    const double s = x + y;
    const double bv = s - x;
    const double err = (x - (s - bv)) + (y - bv);
    const double r = std::sqrt(s);
    const double c = kSplit * r;
    const double hi = c - (c - r), lo = r - hi;
    const double p = r * r;
    const double q = ((hi * hi - p) + 2.0 * hi * lo) + lo * lo;
    const double fixed = r + (((s - p) - q) + err) / (2.0 * r);
    const std::uint64_t sb = std::bit_cast<std::uint64_t>(s);
    const std::uint64_t finite = -static_cast<std::uint64_t>(sb - 1 < kInfBits - 1);
    // Either part infinite, as a mask; both tests are taken, so the loop keeps no branch.
    const auto infinite = [](double part) {
      return static_cast<std::uint64_t>((std::bit_cast<std::uint64_t>(part) & kMagnitude) == kInfBits);
    };
    const std::uint64_t inf = -(infinite(a) | infinite(b));
    const std::uint64_t v = (std::bit_cast<std::uint64_t>(fixed) & finite) | (std::bit_cast<std::uint64_t>(r) & ~finite);
    const std::uint64_t out = (kInfBits & inf) | (v & ~inf);
    to[e] = std::bit_cast<double>(out);
  }
}
TV_WIDE_KERNEL void single_amplitudes(const double* __restrict parts, std::size_t count, double* __restrict to) {
  amplitudes_of(parts, count, to);
}
// The same from the stored parts themselves.
TV_WIDE_KERNEL void single_amplitudes(const float* __restrict parts, std::size_t count, double* __restrict to) {
  amplitudes_of(parts, count, to);
}

// The angles of `count` complex numbers whose parts (re, im after each other) are
// single-precision values widened, within an ulp of the correctly rounded atan2(im, re)
// (a hundred million pairs over the whole single-precision range: 15 in 100 an ulp away,
// none further), about six times faster than an atan2 call per element. The quotient
// t = |im| / |re| is taken with its rounding error, found exactly (a part has 24 bits,
// so t split in halves multiplies it exactly), and atan(t) reduced to atan(c) + atan(r)
// for c = 0, 1/2, 1, 3/2 or infinity, r small, where a polynomial gives atan(r); the
// error of t is added back through the derivative 1 / (1 + t^2). The quadrant comes from
// the signs. Finite non-zero parts only: zeros, infinities and NaN are answered by atan2
// afterwards (`single_phases`). Branches and comparisons of doubles (which may trap)
// are replaced by masks, so that the loop vectorises.
template <class P>
[[gnu::always_inline]] inline void phases_of(const P* __restrict parts, std::size_t count, double* __restrict to) {
  constexpr double kPi = 3.1415926535897931160e+00, kPiLo = 1.2246467991473531772e-16;
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  // Whether t < bound, for t and bound not negative: their bits order as they do.
  const auto below = [&](double t, double bound) { return -static_cast<std::uint64_t>(bits(t) < bits(bound)); };
  const auto pick = [&](std::uint64_t mask, double a, double b) {
    return std::bit_cast<double>((bits(a) & mask) | (bits(b) & ~mask));
  };
  for (std::size_t e = 0; e < count; ++e) {
    const double x = static_cast<double>(parts[2 * e]), y = static_cast<double>(parts[2 * e + 1]);
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double t = ay / ax;
    const double c = kSplit * t, th = c - (c - t), tl = t - th;
    const double t_err = ((ay - th * ax) - tl * ax) / ax;
    const std::uint64_t b0 = below(t, 0.4375), b1 = below(t, 0.6875), b2 = below(t, 1.1875), b3 = below(t, 2.4375);
    const double num = pick(b0, t, pick(b1, 2.0 * t - 1.0, pick(b2, t - 1.0, pick(b3, t - 1.5, -1.0))));
    const double den = pick(b0, 1.0, pick(b1, 2.0 + t, pick(b2, t + 1.0, pick(b3, 1.0 + 1.5 * t, t))));
    const double r = num / den;
    const double z = r * r, w = z * z;
    const double s1 = z * (3.33333333333329318027e-01 +
                           w * (1.42857142725034663711e-01 +
                                w * (9.09088713343650656196e-02 +
                                     w * (6.66107313738753120669e-02 +
                                          w * (4.97687799461593236017e-02 + w * 1.62858201153657823623e-02)))));
    const double s2 = w * (-1.99999999998764832476e-01 +
                           w * (-1.11111104054623557880e-01 +
                                w * (-7.69187620504482999495e-02 +
                                     w * (-5.83357013379057348645e-02 + w * -3.65315727442169155270e-02))));
    // atan(c) as a pair, for c = 1/2, 1, 3/2 and infinity.
    const double hi = pick(b1, 4.63647609000806093515e-01,
                           pick(b2, 7.85398163397448278999e-01, pick(b3, 9.82793723247329054082e-01, 1.57079632679489655800e+00)));
    const double lo = pick(b1, 2.26987774529616870924e-17,
                           pick(b2, 3.06161699786838301793e-17, pick(b3, 1.39033110312309984516e-17, 6.12323399573676603587e-17)));
    const double fix = t_err / (1.0 + t * t);
    const double poly = r * (s1 + s2);
    const double a = pick(b0, r - (poly - fix), hi - ((poly - lo - fix) - r));
    const std::uint64_t left = -((bits(x) & kSign) >> 63);
    const double v = pick(left, kPi - (a - kPiLo), a);
    to[e] = std::bit_cast<double>(bits(v) | (bits(y) & kSign));
  }
}
TV_WIDE_KERNEL void phase_kernel(const double* __restrict parts, std::size_t count, double* __restrict to) {
  phases_of(parts, count, to);
}
TV_WIDE_KERNEL void phase_kernel(const float* __restrict parts, std::size_t count, double* __restrict to) {
  phases_of(parts, count, to);
}
// Whether any of `count` parts is zero, infinite or NaN, told by the bits (no comparison
// of floating values, so that the scan vectorises).
template <class P>
[[gnu::always_inline]] inline bool any_special_part(const P* __restrict parts, std::size_t count) {
  using Bits = std::conditional_t<sizeof(P) == 4, std::uint32_t, std::uint64_t>;
  constexpr auto kMagnitude = static_cast<Bits>(sizeof(P) == 4 ? 0x7fffffffULL : 0x7fffffffffffffffULL);
  constexpr auto kInfBits = static_cast<Bits>(sizeof(P) == 4 ? 0x7f800000ULL : 0x7ff0000000000000ULL);
  Bits any = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const Bits magnitude = std::bit_cast<Bits>(parts[k]) & kMagnitude;
    any |= static_cast<Bits>(magnitude - 1 >= kInfBits - 1);  // zero (wraps), or inf or NaN
  }
  return any != 0;
}
TV_WIDE_KERNEL bool any_special_part(const double* __restrict parts, std::size_t count) {
  return any_special_part<double>(parts, count);
}
TV_WIDE_KERNEL bool any_special_part(const float* __restrict parts, std::size_t count) {
  return any_special_part<float>(parts, count);
}
// The angles of complex numbers whose parts single precision holds: the kernel, then
// atan2 itself where a part is zero, infinite or NaN, looked for a stretch at a time
// (most stretches hold none).
template <class P>
void single_phases(const P* parts, std::size_t count, double* to) {
  phase_kernel(parts, count, to);
  constexpr std::size_t kStretch = 512;
  for (std::size_t from = 0; from < count; from += kStretch) {
    const std::size_t end = std::min(count, from + kStretch);
    if (!any_special_part(parts + 2 * from, 2 * (end - from))) continue;
    for (std::size_t e = from; e < end; ++e) {
      const auto x = static_cast<double>(parts[2 * e]), y = static_cast<double>(parts[2 * e + 1]);
      if (x == 0.0 || y == 0.0 || !std::isfinite(x) || !std::isfinite(y)) to[e] = std::atan2(y, x);
    }
  }
}

}  // namespace
}  // namespace tavorine::taql::blocks

namespace tavorine::taql {

// One amplitude, rounded as every road rounds it: parts that single precision holds
// exactly (every stored complex64 value, whichever road reads it) take the correctly
// rounded form of the block kernel, so a small table, a WHERE and a window of a large
// column give the same bits; other parts, and NaN, take hypot.
namespace {

// Whether single precision holds both parts exactly (every stored complex64 value,
// whichever road reads it).
bool single_parts(double re, double im) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  return std::fabs(re) <= kFloatMax && std::fabs(im) <= kFloatMax &&
         static_cast<double>(static_cast<float>(re)) == re && static_cast<double>(static_cast<float>(im)) == im;
}

// The kernel's answer for the one value re + i im.
template <class Kernel>
double of_one(double re, double im, Kernel kernel) {
  const double parts[2] = {re, im};
  double out = 0.0;
  kernel(parts, std::size_t{1}, &out);
  return out;
}

}  // namespace

double complex_amplitude(double re, double im) {
  if (!single_parts(re, im)) return std::hypot(re, im);
  return of_one(re, im, [](const double* parts, std::size_t n, double* to) { blocks::amplitudes_of(parts, n, to); });
}

// One phase, as every road computes it: parts that single precision holds take the
// block kernel (within an ulp of the correctly rounded angle), so that the same value
// gives the same bits in a small table, a WHERE and a window of a large column; other
// parts take atan2.
double complex_phase(double re, double im) {
  if (!single_parts(re, im)) return std::atan2(im, re);
  return of_one(re, im, [](const double* parts, std::size_t n, double* to) { blocks::single_phases(parts, n, to); });
}

}  // namespace tavorine::taql

namespace tavorine::taql::blocks {
namespace {

class CallNode final : public Node {
 public:
  CallNode(std::string name, std::vector<NodePtr> args) : name_(std::move(name)), args_(std::move(args)) {}

  Block eval(std::int64_t first, std::size_t rows) override {
    if (auto out = stored_parts(first, rows)) return std::move(*out);
    std::vector<Block> operands;
    operands.reserve(args_.size());
    for (const NodePtr& a : args_) operands.push_back(a->eval(first, rows));
    if (operands.size() == 1) {
      if (auto out = counted(operands[0], first, rows)) return std::move(*out);
      if (auto out = cell_stats(operands[0], rows)) return std::move(*out);
      if (auto out = complex_cells(operands[0], first, rows)) return std::move(*out);
      if (const DoubleFn f = unary_double_function(name_); f && operands[0].typed()) {
        Block out = made<double>(first, rows);
        double* to = out.values_to_write<double>();
        with_view(operands[0], [&](auto v) {
          for (std::size_t k = 0; k < rows; ++k) to[k] = f(static_cast<double>(v[k]));
        });
        out.errors = std::move(operands[0].errors);
        return out;
      }
      if (const auto g = int_float_function(name_); g && (operands[0].kind == Block::Kind::Int ||
                                                          operands[0].kind == Block::Kind::Float)) {
        return int_or_float(name_, *g, operands[0], rows);
      }
    }
    if (auto out = typed_call(operands, rows)) return std::move(*out);
    Errors known = merged(operands);
    return per_row(operands, rows, std::move(known),
                   [&](std::vector<TqValue>& v) { return scalar_func(name_, std::move(v)); });
  }

 private:
  // SIGN, INT, ISNAN, ISINF and ISFINITE of typed numbers, POW, FMOD and ATAN2 of two,
  // and IIF between two typed values of one kind; nothing for any other call.
  std::optional<Block> typed_call(std::vector<Block>& operands, std::size_t rows) const {
    if (!std::all_of(operands.begin(), operands.end(), [](const Block& b) { return b.typed(); })) return std::nullopt;
    std::optional<Block> out;
    if (operands.size() == 1) out = typed_of_one(operands[0], rows);
    if (operands.size() == 2) out = typed_of_two(operands[0], operands[1], rows);
    if (operands.size() == 3 && name_ == "IIF" && operands[1].kind == operands[2].kind) {
      out = chosen(operands[0], operands[1], operands[2], rows);
    }
    if (out) out->errors = merged(operands);
    return out;
  }

  // SIGN, INT, ISNAN, ISINF and ISFINITE of a typed block, its errors left out.
  std::optional<Block> typed_of_one(const Block& x, std::size_t rows) const {
    const auto each = [&](Block out, auto f) {
      with_view(x, [&](auto v) {
        for (std::size_t k = 0; k < rows; ++k) f(out, k, v[k]);
      });
      return out;
    };
    if (name_ == "SIGN") {
      return each(Block::ints(rows), [](Block& out, std::size_t k, auto x) {
        if constexpr (std::is_same_v<decltype(x), std::int64_t>) {
          out.own_i[k] = (x > 0) - (x < 0);
        } else {
          const auto d = static_cast<double>(x);
          out.own_i[k] = d > 0 ? 1 : d < 0 ? -1 : 0;
        }
      });
    }
    if (name_ == "INT" || name_ == "INTEGER") {
      // An integer stays itself; a double is truncated, saturating.
      return each(Block::ints(rows), [](Block& out, std::size_t k, auto x) {
        if constexpr (std::is_same_v<decltype(x), double>) {
          out.own_i[k] = quanta::saturating_int(x);
        } else {
          out.own_i[k] = static_cast<std::int64_t>(x);
        }
      });
    }
    if (name_ == "ISNAN" || name_ == "ISINF" || name_ == "ISFINITE") {
      const bool nan = name_ == "ISNAN", inf = name_ == "ISINF";
      return each(Block::bools(rows), [&](Block& out, std::size_t k, auto x) {
        if constexpr (std::is_same_v<decltype(x), double>) {
          out.own_b[k] = nan ? std::isnan(x) : inf ? std::isinf(x) : std::isfinite(x);
        } else {
          out.own_b[k] = !nan && !inf;  // an Int or a Bool is finite
        }
      });
    }
    return std::nullopt;
  }

  // POW, FMOD and ATAN2 of two typed blocks, their errors left out.
  std::optional<Block> typed_of_two(const Block& x, const Block& y, std::size_t rows) const {
    double (*f)(double, double) = nullptr;
    if (name_ == "POW") f = [](double a, double b) { return std::pow(a, b); };
    if (name_ == "FMOD") f = [](double a, double b) { return std::fmod(a, b); };
    if (name_ == "ATAN2") f = [](double y, double x) { return std::atan2(y, x); };
    if (!f) return std::nullopt;
    Block out = Block::floats(rows);
    with_view(x, [&](auto a) {
      with_view(y, [&](auto b) {
        for (std::size_t k = 0; k < rows; ++k) out.own_f[k] = f(static_cast<double>(a[k]), static_cast<double>(b[k]));
      });
    });
    return out;
  }

  // IIF(c, a, b) of typed blocks, a and b of one kind, their errors left out.
  static Block chosen(const Block& condition, const Block& a_block, const Block& b_block, std::size_t rows) {
    Block out;
    switch (a_block.kind) {
      case Block::Kind::Bool: out = Block::bools(rows); break;
      case Block::Kind::Int: out = Block::ints(rows); break;
      default: out = Block::floats(rows); break;
    }
    with_view(condition, [&](auto c) {
      with_view(a_block, [&](auto a) {
        with_view(b_block, [&](auto b) {
          for (std::size_t k = 0; k < rows; ++k) {
            const auto v = truth(c[k]) ? a[k] : b[k];
            if constexpr (std::is_same_v<decltype(v), const std::uint8_t>) {
              out.own_b[k] = v;
            } else if constexpr (std::is_same_v<decltype(v), const std::int64_t>) {
              out.own_i[k] = v;
            } else {
              out.own_f[k] = static_cast<double>(v);
            }
          }
        });
      });
    });
    return out;
  }

  static Block int_or_float(std::string_view name, const IntFloatFn& g, Block& x, std::size_t rows) {
    Block out = x.kind == Block::Kind::Int ? Block::ints(rows) : Block::floats(rows);
    if (x.kind == Block::Kind::Int) {
      ErrorSink sink(std::move(x.errors));
      for (std::size_t k = 0; k < rows; ++k) {
        const auto r = g.on_int(x.i[x.at(k)]);
        if (r) {
          out.own_i[k] = *r;
        } else {
          sink.add(k, scalar_func(name, {TqValue(x.i[x.at(k)])}).error());
        }
      }
      out.errors = sink.take();
      return out;
    } else {
      for (std::size_t k = 0; k < rows; ++k) out.own_f[k] = g.on_float(x.f[x.at(k)]);
    }
    out.errors = std::move(x.errors);
    return out;
  }

  // A numeric statistic of each cell of a typed array column or of typed cells an
  // operator made, read from the elements without building the cell's list.
  std::optional<Block> cell_stats(Block& x, std::size_t rows) const {
    if (!is_stat_name(name_) || name_ == "FRACTILE" || name_ == "ANY" || name_ == "ALL" || name_ == "NTRUE" ||
        name_ == "NFALSE") {
      return std::nullopt;
    }
    const auto c = cells_of(x);
    if (!c || c->n == 0 || c->form == ColumnValues::Form::Complex) return std::nullopt;
    const std::size_t n = c->n;
    // Every cell has n > 0 elements of one kind, so every row's value is of one kind.
    const bool all_int = c->form != ColumnValues::Form::Float;
    const bool int_result = all_int && (name_ == "MIN" || name_ == "MAX" || name_ == "SUM" || name_ == "SUMSQR" ||
                                        name_ == "PRODUCT");
    Block out = int_result ? Block::ints(rows) : Block::floats(rows);
    // The sum of Float cells read where they lie: a NaN or both infinities make it NaN,
    // as they make every statistic.
    const bool mean = name_ == "MEAN" || name_ == "AVG", sum = mean || name_ == "SUM";
    std::vector<double> scratch(n);
    std::vector<std::int64_t> integers(int_result ? n : 0);
    ErrorSink sink(std::move(x.errors));
    with_cells(*c, [&](const auto* elements) {
      using T = std::remove_cvref_t<decltype(*elements)>;
      if constexpr (!std::is_same_v<T, std::complex<double>>) {
        for (std::size_t k = 0; k < rows; ++k) {
          const T* cell = elements + k * n;
          if constexpr (std::is_same_v<T, double>) {
            if (name_ == "MEDIAN") {
              out.own_f[k] = median_in(std::span<const double>(cell, n));
              continue;
            }
            if (sum) {
              const double total = rounded_sum_of(cell, n);
              out.own_f[k] = mean ? total / static_cast<double>(n) : total;
              continue;
            }
          }
          if (int_result) {
            // Integers sum exactly, beyond the 53 bits of a double.
            std::transform(cell, cell + n, integers.begin(), [](auto e) { return static_cast<std::int64_t>(e); });
            auto v = *integer_stats(name_, integers);
            if (v) {
              out.own_i[k] = *v->template get_if<std::int64_t>();
            } else {
              sink.add(k, std::move(v).error());
            }
            continue;
          }
          std::transform(cell, cell + n, scratch.begin(), [](auto e) { return static_cast<double>(e); });
          out.own_f[k] = *number_stats(name_, scratch, all_int).get_if<double>();
        }
      }
    });
    out.errors = sink.take();
    return out;
  }

  // AMPLITUDE (AMPL, ABS), REAL, IMAG and PHASE (ARG) of complex or Float cells, element
  // by element into Float cells, by the rules of the function library (a real number
  // stays real: |x|, x, 0, the angle 0 or pi).
  std::optional<Block> complex_cells(Block& x, std::int64_t first, std::size_t rows) const {
    double (*on_complex)(std::complex<double>) = nullptr;
    double (*on_real)(double) = nullptr;
    const bool amplitude = name_ == "AMPLITUDE" || name_ == "AMPL" || name_ == "ABS";
    if (amplitude) {
      // To the last bit as the row evaluation gives it.
      on_complex = [](std::complex<double> z) { return complex_amplitude(z.real(), z.imag()); };
      on_real = [](double v) { return std::fabs(v); };
    } else if (name_ == "REAL") {
      on_complex = [](std::complex<double> z) { return z.real(); };
      on_real = [](double v) { return v; };
    } else if (name_ == "IMAG") {
      on_complex = [](std::complex<double> z) { return z.imag(); };
      on_real = [](double) { return 0.0; };
    } else if (name_ == "PHASE" || name_ == "ARG") {
      on_complex = [](std::complex<double> z) { return complex_phase(z.real(), z.imag()); };
      on_real = [](double v) { return std::atan2(0.0, v); };
    } else {
      return std::nullopt;
    }
    const auto c = cells_of(x);
    if (!c || (c->form != ColumnValues::Form::Complex && c->form != ColumnValues::Form::Float)) return std::nullopt;
    const std::size_t count = rows * c->n;
    Block out = made_cells(first, rows, c->n, *c->shape);
    double* to = out.values_to_write<double>();
    if (c->form == ColumnValues::Form::Complex) {
      const auto* z = static_cast<const std::complex<double>*>(c->data);
      const auto* parts = reinterpret_cast<const double*>(z);
      if (name_ == "REAL" || name_ == "IMAG") {
        // The parts as they lie, without a call per element.
        const std::size_t part = name_ == "IMAG" ? 1 : 0;
        for (std::size_t e = 0; e < count; ++e) to[e] = parts[2 * e + part];
      } else if (amplitude && x.single) {
        single_amplitudes(parts, count, to);
      } else if (x.single && (name_ == "PHASE" || name_ == "ARG")) {
        single_phases(parts, count, to);
      } else {
        for (std::size_t e = 0; e < count; ++e) to[e] = on_complex(z[e]);
      }
    } else {
      const auto* v = static_cast<const double*>(c->data);
      for (std::size_t e = 0; e < count; ++e) to[e] = on_real(v[e]);
    }
    out.errors = std::move(x.errors);
    return out;
  }

  // AMPLITUDE (AMPL, ABS), REAL, IMAG and PHASE (ARG) of a stored single-precision
  // complex column read a window at a time: straight from the stored parts into Float
  // cells, without widening the window to double first (the parts widen exactly as they
  // are read).
  std::optional<Block> stored_parts(std::int64_t first, std::size_t rows) {
    if (args_.size() != 1) return std::nullopt;
    const bool amplitude = name_ == "AMPLITUDE" || name_ == "AMPL" || name_ == "ABS";
    const bool phase = name_ == "PHASE" || name_ == "ARG";
    if (!amplitude && !phase && name_ != "REAL" && name_ != "IMAG") return std::nullopt;
    std::size_t n = 0;
    const std::vector<std::uint32_t>* shape = nullptr;
    const float* parts = args_[0]->stored_complex64(first, rows, n, shape);
    if (parts == nullptr) return std::nullopt;
    const std::size_t count = rows * n;
    Block out = made_cells(first, rows, n, shape->size() > 1 ? *shape : std::vector<std::uint32_t>{});
    double* to = out.values_to_write<double>();
    if (amplitude) {
      single_amplitudes(parts, count, to);
    } else if (phase) {
      single_phases(parts, count, to);
    } else {
      const std::size_t part = name_ == "IMAG" ? 1 : 0;
      for (std::size_t e = 0; e < count; ++e) to[e] = parts[2 * e + part];
    }
    return out;
  }

  std::optional<Block> counted(Block& x, std::int64_t first, std::size_t rows) const {
    const bool any = name_ == "ANY", all = name_ == "ALL", ntrue = name_ == "NTRUE", nfalse = name_ == "NFALSE";
    if (!(any || all || ntrue || nfalse)) return std::nullopt;
    const auto c = cells_of(x);
    if (!c || c->form == ColumnValues::Form::Complex) return std::nullopt;
    const std::size_t n = c->n;
    Block out = (any || all) ? made<std::uint8_t>(first, rows) : made<std::int64_t>(first, rows);
    std::uint8_t* flags = out.values_to_write<std::uint8_t>();
    std::int64_t* counts = out.values_to_write<std::int64_t>();
    with_cells(*c, [&](const auto* elements) {
      using T = std::remove_cvref_t<decltype(*elements)>;
      if constexpr (!std::is_same_v<T, std::complex<double>>) {
        for (std::size_t k = 0; k < rows; ++k) {
          const T* cell = elements + k * n;
          if (any || all) {
            flags[k] = any ? any_true(cell, n) : !any_false(cell, n);
          } else {
            const auto t = static_cast<std::int64_t>(count_true(cell, n));
            counts[k] = ntrue ? t : static_cast<std::int64_t>(n) - t;
          }
        }
      }
    });
    out.errors = std::move(x.errors);
    return out;
  }

  static bool any_true(const std::uint8_t* p, std::size_t n) {
    std::uint64_t acc = 0;
    std::size_t e = 0;
    for (; e + 8 <= n; e += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + e, 8);
      acc |= w;
    }
    for (; e < n; ++e) acc |= p[e];
    return acc != 0;
  }
  template <class T>
  static bool any_true(const T* p, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) {
      if (truth(p[e])) return true;
    }
    return false;
  }
  template <class T>
  static bool any_false(const T* p, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) {
      if (!truth(p[e])) return true;
    }
    return false;
  }
  template <class T>
  static std::size_t count_true(const T* p, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t e = 0; e < n; ++e) c += truth(p[e]) ? 1 : 0;
    return c;
  }

  std::string name_;
  std::vector<NodePtr> args_;
};

}  // namespace

NodePtr call_node(std::string name, std::vector<NodePtr> args) {
  return std::make_unique<CallNode>(std::move(name), std::move(args));
}

}  // namespace tavorine::taql::blocks
