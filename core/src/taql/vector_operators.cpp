// The operators of the block evaluator: the unary operators, left-nested chains of
// logic, comparison and arithmetic operators with their typed kernels, IN over a set
// that names no row, and LIKE, ~, IN and indexing row by row.
#include "taql/vector_block.hpp"

#include <array>
#include <bit>

namespace tavorine::taql::blocks {

namespace {

// Truncated remainders and Euclidean quotients of integers by one divisor of at least
// 2, as integer_step has them, through a multiplication by the divisor's reciprocal
// rounded up (Granlund and Montgomery) instead of a division, which costs ten times as
// much, per row. The magnitude is divided, without a branch on the sign: neither result
// can overflow, so there is nothing to refuse.
class ConstantDivisor {
 public:
  static bool suits(std::int64_t d) { return d >= 2; }
  explicit ConstantDivisor(std::int64_t d) : d_(static_cast<std::uint64_t>(d)) {
    const int bits = 64 - std::countl_zero(d_ - 1);  // 2^(bits - 1) < d <= 2^bits, bits <= 63
    shift_ = bits - 1;
    const unsigned __int128 above = static_cast<unsigned __int128>((std::uint64_t{1} << bits) - d_) << 64;
    multiplier_ = static_cast<std::uint64_t>(above / d_) + 1;
  }
  std::int64_t remainder(std::int64_t a) const {
    const auto [sign, magnitude] = split(a);
    const std::uint64_t r = magnitude - quotient_of(magnitude) * d_;
    return static_cast<std::int64_t>((r ^ sign) - sign);
  }
  std::int64_t floor_quotient(std::int64_t a) const {
    const auto [sign, magnitude] = split(a);
    const std::uint64_t q = quotient_of(magnitude);
    // A negative number with a remainder goes one further from zero.
    const std::uint64_t away = q + (sign & std::uint64_t{magnitude != q * d_});
    return static_cast<std::int64_t>((away ^ sign) - sign);
  }

 private:
  // All ones for a negative number, and its magnitude (2^63 for the smallest Int).
  static std::pair<std::uint64_t, std::uint64_t> split(std::int64_t a) {
    const auto sign = static_cast<std::uint64_t>(a >> 63);
    return {sign, (static_cast<std::uint64_t>(a) ^ sign) - sign};
  }
  std::uint64_t quotient_of(std::uint64_t n) const {
    const auto t = static_cast<std::uint64_t>((static_cast<unsigned __int128>(multiplier_) * n) >> 64);
    return (t + ((n - t) >> 1)) >> shift_;
  }

  std::uint64_t d_;
  std::uint64_t multiplier_ = 0;
  int shift_ = 0;
};

// ---- operators ---------------------------------------------------------------------

class UnaryNode final : public Node {
 public:
  UnaryNode(UnaryOp op, NodePtr operand) : op_(op), operand_(std::move(operand)) {}
  Block eval(std::int64_t first, std::size_t rows) override {
    Block x = operand_->eval(first, rows);
    const bool numeric = x.kind == Block::Kind::Int || x.kind == Block::Kind::Float;
    if (op_ == UnaryOp::Not && x.typed()) {
      Block out = Block::bools(rows);
      with_view(x, [&](auto v) {
        for (std::size_t k = 0; k < rows; ++k) out.own_b[k] = !truth(v[k]);
      });
      out.errors = std::move(x.errors);
      return out;
    }
    if (op_ == UnaryOp::Not) {
      if (const auto c = cells_of(x); c && c->form != ColumnValues::Form::Complex) {
        Block out = Block::cells<std::uint8_t>(rows, c->n, *c->shape);
        with_elements(x, c, [&](auto e) {
          for (std::size_t k = 0; k < rows; ++k) {
            for (std::size_t j = 0; j < c->n; ++j) out.own_b[k * c->n + j] = !truth(e(k, j));
          }
        });
        out.errors = std::move(x.errors);
        return out;
      }
    }
    if (op_ == UnaryOp::Neg) {
      // Cells of floats or complex numbers, element by element; integer cells (which may
      // overflow) and Bool cells (refused) go row by row.
      const auto c = cells_of(x);
      const auto negated = [&]<class T>(T* to) {
        const auto* from = static_cast<const T*>(c->data);
        for (std::size_t e = 0; e < rows * c->n; ++e) to[e] = -from[e];
      };
      if (c && (c->form == ColumnValues::Form::Float || c->form == ColumnValues::Form::Complex)) {
        const bool real = c->form == ColumnValues::Form::Float;
        Block out = real ? Block::cells<double>(rows, c->n, *c->shape)
                         : Block::cells<std::complex<double>>(rows, c->n, *c->shape);
        if (real) {
          negated(out.own_f.data());
        } else {
          negated(out.own_z.data());
        }
        out.errors = std::move(x.errors);
        return out;
      }
    }
    if (op_ == UnaryOp::Neg && numeric) {
      if (x.kind == Block::Kind::Int) {
        Block out = Block::ints(rows);
        ErrorSink sink(std::move(x.errors));
        for (std::size_t k = 0; k < rows; ++k) {
          if (__builtin_sub_overflow(std::int64_t{0}, x.i[x.at(k)], &out.own_i[k])) {
            sink.add(k, unary_value(op_, x.i[x.at(k)]).error());
          }
        }
        out.errors = sink.take();
        return out;
      }
      Block out = Block::floats(rows);
      for (std::size_t k = 0; k < rows; ++k) out.own_f[k] = -x.f[x.at(k)];
      out.errors = std::move(x.errors);
      return out;
    }
    Errors known = std::move(x.errors);
    return per_row(std::span<const Block>(&x, 1), rows, std::move(known),
                   [&](std::vector<TqValue>& a) { return unary_value(op_, a[0]); });
  }

 private:
  UnaryOp op_;
  NodePtr operand_;
};

// The comparison of typed operands row by row, one operator per instance so that the
// loop vectorises.
template <BinOp::Kind Op, class A, class B>
[[gnu::always_inline]] inline void compare_kernel(A a, B b, std::size_t rows, std::uint8_t* out) {
  constexpr bool ints =
      !std::is_same_v<typename A::Value, double> && !std::is_same_v<typename B::Value, double>;
  // Integers as integers; else doubles, as IEEE compares them: a NaN on either side makes
  // all but != false.
  using Common = std::conditional_t<ints, std::int64_t, double>;
  for (std::size_t k = 0; k < rows; ++k) {
    const auto x = static_cast<Common>(a[k]), y = static_cast<Common>(b[k]);
    if constexpr (Op == BinOp::Kind::Eq) out[k] = x == y;
    if constexpr (Op == BinOp::Kind::Ne) out[k] = x != y;
    if constexpr (Op == BinOp::Kind::Lt) out[k] = x < y;
    if constexpr (Op == BinOp::Kind::Le) out[k] = x <= y;
    if constexpr (Op == BinOp::Kind::Gt) out[k] = x > y;
    if constexpr (Op == BinOp::Kind::Ge) out[k] = x >= y;
  }
}

template <class A, class B>
[[gnu::always_inline]] inline void compare_rows(BinOp::Kind op, A a, B b, std::size_t rows, std::uint8_t* out) {
  switch (op) {
    case BinOp::Kind::Eq: return compare_kernel<BinOp::Kind::Eq>(a, b, rows, out);
    case BinOp::Kind::Ne: return compare_kernel<BinOp::Kind::Ne>(a, b, rows, out);
    case BinOp::Kind::Lt: return compare_kernel<BinOp::Kind::Lt>(a, b, rows, out);
    case BinOp::Kind::Le: return compare_kernel<BinOp::Kind::Le>(a, b, rows, out);
    case BinOp::Kind::Gt: return compare_kernel<BinOp::Kind::Gt>(a, b, rows, out);
    default: return compare_kernel<BinOp::Kind::Ge>(a, b, rows, out);
  }
}

template <class T>
[[gnu::always_inline]] inline void compare_pointers(BinOp::Kind op, const T* a, bool a_same, const T* b, bool b_same,
                                                    std::size_t rows, std::uint8_t* out) {
  if (a_same && b_same) return compare_rows(op, Same<T>{*a}, Same<T>{*b}, rows, out);
  if (a_same) return compare_rows(op, Same<T>{*a}, Span<T>{b}, rows, out);
  if (b_same) return compare_rows(op, Span<T>{a}, Same<T>{*b}, rows, out);
  return compare_rows(op, Span<T>{a}, Span<T>{b}, rows, out);
}

// The comparisons of numbers that conditions use most: Float against Float, Int against
// Int, and a Float against an Int literal (converted once, as the ordering converts it
// for every row). False for any other pairing.
TV_WIDE_KERNEL bool compare_numbers(BinOp::Kind op, const Block& a, const Block& b, std::size_t rows,
                                    std::uint8_t* out) {
  using K = Block::Kind;
  if (a.kind == K::Int && b.kind == K::Int) {
    compare_pointers(op, a.i, a.constant, b.i, b.constant, rows, out);
    return true;
  }
  double a_value = 0, b_value = 0;
  const double* pa = a.f;
  const double* pb = b.f;
  if (a.kind == K::Float && b.kind == K::Int && b.constant) {
    b_value = static_cast<double>(b.i[0]);
    pb = &b_value;
  } else if (a.kind == K::Int && a.constant && b.kind == K::Float) {
    a_value = static_cast<double>(a.i[0]);
    pa = &a_value;
  } else if (a.kind != K::Float || b.kind != K::Float) {
    return false;
  }
  compare_pointers(op, pa, a.constant, pb, b.constant, rows, out);
  return true;
}

// Float arithmetic of typed operands row by row, one operator per instance so that the
// loop vectorises; the remainder is the row evaluator's own.
template <BinOp::Kind Op, class A, class B>
[[gnu::always_inline]] inline void float_kernel(A a, B b, std::size_t rows, double* __restrict out) {
  for (std::size_t k = 0; k < rows; ++k) {
    const auto x = static_cast<double>(a[k]), y = static_cast<double>(b[k]);
    if constexpr (Op == BinOp::Kind::Add) out[k] = x + y;
    if constexpr (Op == BinOp::Kind::Sub) out[k] = x - y;
    if constexpr (Op == BinOp::Kind::Mul) out[k] = x * y;
    if constexpr (Op == BinOp::Kind::Div) out[k] = x / y;
  }
}

template <class A, class B>
void float_rows(BinOp::Kind op, A a, B b, std::size_t rows, double* out) {
  switch (op) {
    case BinOp::Kind::Add: return float_kernel<BinOp::Kind::Add>(a, b, rows, out);
    case BinOp::Kind::Sub: return float_kernel<BinOp::Kind::Sub>(a, b, rows, out);
    case BinOp::Kind::Mul: return float_kernel<BinOp::Kind::Mul>(a, b, rows, out);
    case BinOp::Kind::Div: return float_kernel<BinOp::Kind::Div>(a, b, rows, out);
    default:
      for (std::size_t k = 0; k < rows; ++k) out[k] = float_arith(op, static_cast<double>(a[k]), static_cast<double>(b[k]));
  }
}

void combine_flags(bool both, const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                   std::uint8_t* __restrict out, std::size_t rows) {
  if (both) {
    for (std::size_t k = 0; k < rows; ++k) out[k] = a[k] & b[k];
  } else {
    for (std::size_t k = 0; k < rows; ++k) out[k] = a[k] | b[k];
  }
}

// A left-nested chain of logic, comparison and arithmetic operators (a+b+c+..., and a
// single operator as a chain of one): the operands are evaluated and combined in a loop,
// so that neither evaluating nor freeing a chain of any length recurses along it.
class BinaryNode final : public Node {
 public:
  BinaryNode(NodePtr first, std::vector<std::pair<BinOp::Kind, NodePtr>> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}

  Block eval(std::int64_t first, std::size_t rows) override {
    Block acc = first_->eval(first, rows);
    for (std::size_t step = 0; step < rest_.size(); ++step) {
      op_ = rest_[step].first;
      Block both[] = {std::move(acc), rest_[step].second->eval(first, rows)};
      // Only the last step's values may go where the node's owner wants them: the steps
      // before it make that step's operands.
      last_step_ = step + 1 == rest_.size();
      acc = combine(both, first, rows);
    }
    return acc;
  }

 private:
  Block combine(Block (&both)[2], std::int64_t first, std::size_t rows) {
    Errors known = merged(both);
    if (both[0].typed() && both[1].typed()) return typed(both[0], both[1], first, rows, known);
    // Cells by whole blocks where a kernel takes the pairing, the first that does.
    for (const auto cells : {&BinaryNode::over_cells, &BinaryNode::float_cells, &BinaryNode::complex_cells,
                             &BinaryNode::int_cells}) {
      if (auto out = (this->*cells)(both[0], both[1], rows)) {
        out->errors = std::move(known);
        return std::move(*out);
      }
    }
    return per_row(both, rows, std::move(known),
                   [&](std::vector<TqValue>& v) { return binary_values(op_, v[0], v[1]); });
  }

  bool comparison() const { return op_ >= BinOp::Kind::Eq && op_ <= BinOp::Kind::Ge; }

  // A comparison, AND or OR of real cells with cells of the same shape or with a typed
  // value per row, element by element as the row evaluation has it: Bools and integers
  // as integers, else as doubles. Nothing for any other pairing.
  std::optional<Block> over_cells(const Block& a, const Block& b, std::size_t rows) const {
    const bool logic = op_ == BinOp::Kind::And || op_ == BinOp::Kind::Or;
    if (!logic && !comparison()) return std::nullopt;
    const auto ca = cells_of(a), cb = cells_of(b);
    if (!ca && !cb) return std::nullopt;
    const auto real = [](const Block& x, const std::optional<CellsView>& c) {
      return c ? c->form != ColumnValues::Form::Complex : x.typed();
    };
    if (!real(a, ca) || !real(b, cb) || (ca && cb && !ca->same_shape(*cb))) return std::nullopt;
    const CellsView& shaped = ca ? *ca : *cb;
    const std::size_t n = shaped.n;
    Block out = Block::cells<std::uint8_t>(rows, n, *shaped.shape);
    std::uint8_t* to = out.own_b.data();
    with_elements(a, ca, [&](auto x) {
      with_elements(b, cb, [&](auto y) {
        using X = typename decltype(x)::Value;
        using Y = typename decltype(y)::Value;
        constexpr bool integers = !std::is_same_v<X, double> && !std::is_same_v<Y, double>;
        using C = std::conditional_t<integers, std::int64_t, double>;
        const auto each = [&](auto holds) {
          for (std::size_t k = 0; k < rows; ++k) {
            for (std::size_t e = 0; e < n; ++e) {
              to[k * n + e] = holds(static_cast<C>(x(k, e)), static_cast<C>(y(k, e)));
            }
          }
        };
        switch (op_) {
          case BinOp::Kind::And: each([](C p, C q) { return truth(p) && truth(q); }); break;
          case BinOp::Kind::Or: each([](C p, C q) { return truth(p) || truth(q); }); break;
          case BinOp::Kind::Eq: each([](C p, C q) { return p == q; }); break;
          case BinOp::Kind::Ne: each([](C p, C q) { return p != q; }); break;
          case BinOp::Kind::Lt: each([](C p, C q) { return p < q; }); break;
          case BinOp::Kind::Le: each([](C p, C q) { return p <= q; }); break;
          case BinOp::Kind::Gt: each([](C p, C q) { return p > q; }); break;
          default: each([](C p, C q) { return p >= q; }); break;
        }
      });
    });
    return out;
  }

  // The cells of an arithmetic step's operands (none for an operand that is no cells),
  // when the operator is one of Add .. `last`, an operand is cells, and both are of one
  // shape where both are; nothing else.
  std::optional<std::array<std::optional<CellsView>, 2>> arith_cells(const Block& a, const Block& b,
                                                                     BinOp::Kind last) const {
    if (op_ < BinOp::Kind::Add || op_ > last) return std::nullopt;
    std::array<std::optional<CellsView>, 2> c{cells_of(a), cells_of(b)};
    if (!c[0] && !c[1]) return std::nullopt;
    if (c[0] && c[1] && !c[0]->same_shape(*c[1])) return std::nullopt;
    return c;
  }
  // Whether an operand's numbers are of one of `forms`: its cells' form, or the form of
  // its typed value per row.
  static bool number_of(const Block& x, const std::optional<CellsView>& c,
                        std::initializer_list<ColumnValues::Form> forms) {
    using enum ColumnValues::Form;
    if (!c && !x.typed()) return false;
    const ColumnValues::Form form = c                              ? c->form
                                    : x.kind == Block::Kind::Bool  ? Bool
                                    : x.kind == Block::Kind::Int   ? Int
                                                                   : Float;
    return std::ranges::find(forms, form) != forms.end();
  }

  // Arithmetic of real cells with cells of the same shape or with a typed value per row
  // whose answer is Float (a Float on either side), element by element as the row
  // evaluation has it (a Bool as 0 or 1). Nothing for any other pairing: integer answers,
  // which may overflow or divide by zero, complex cells and cells of two shapes go row by
  // row, which answers or refuses them.
  std::optional<Block> float_cells(const Block& a, const Block& b, std::size_t rows) const {
    const auto c = arith_cells(a, b, BinOp::Kind::Mod);
    if (!c) return std::nullopt;
    const auto& [ca, cb] = *c;
    using enum ColumnValues::Form;
    if (!number_of(a, ca, {Bool, Int, Float}) || !number_of(b, cb, {Bool, Int, Float}) ||
        (!number_of(a, ca, {Float}) && !number_of(b, cb, {Float}))) {
      return std::nullopt;
    }
    const CellsView& shaped = ca ? *ca : *cb;
    const std::size_t n = shaped.n;
    Block out = Block::cells<double>(rows, n, *shaped.shape);
    double* to = out.own_f.data();
    with_elements(a, ca, [&](auto x) {
      with_elements(b, cb, [&](auto y) {
        const auto each = [&](auto apply) {
          for (std::size_t k = 0; k < rows; ++k) {
            for (std::size_t e = 0; e < n; ++e) {
              to[k * n + e] = apply(static_cast<double>(x(k, e)), static_cast<double>(y(k, e)));
            }
          }
        };
        switch (op_) {
          case BinOp::Kind::Add: each([](double p, double q) { return p + q; }); break;
          case BinOp::Kind::Sub: each([](double p, double q) { return p - q; }); break;
          case BinOp::Kind::Mul: each([](double p, double q) { return p * q; }); break;
          case BinOp::Kind::Div: each([](double p, double q) { return p / q; }); break;
          default: each([](double p, double q) { return std::fmod(p, q); }); break;
        }
      });
    });
    return out;
  }

  // Arithmetic of integer or Bool cells (a Bool as 0 or 1) with cells of the same shape
  // or an integer or Bool value per row: Int cells, element by element as integer_step
  // has it. Nothing when an element overflows or divides by zero (the row evaluation then
  // reports the row that does), or for any other pairing.
  std::optional<Block> int_cells(const Block& a, const Block& b, std::size_t rows) const {
    const auto c = arith_cells(a, b, BinOp::Kind::Mod);
    if (!c) return std::nullopt;
    const auto& [ca, cb] = *c;
    using enum ColumnValues::Form;
    if (!number_of(a, ca, {Bool, Int}) || !number_of(b, cb, {Bool, Int})) return std::nullopt;
    const CellsView& shaped = ca ? *ca : *cb;
    const std::size_t n = shaped.n;
    Block out = Block::cells<std::int64_t>(rows, n, *shaped.shape);
    std::int64_t* to = out.own_i.data();
    bool refused = false;
    with_elements(a, ca, [&](auto x) {
      with_elements(b, cb, [&](auto y) {
        // `apply` answers whether the element fails; the first failure ends the walk.
        const auto each = [&](auto apply) {
          for (std::size_t k = 0; k < rows && !refused; ++k) {
            bool failed = false;
            for (std::size_t e = 0; e < n; ++e) {
              failed |= apply(static_cast<std::int64_t>(x(k, e)), static_cast<std::int64_t>(y(k, e)), to[k * n + e]);
            }
            refused = failed;
          }
        };
        // One instance per operator, so that the sums, differences and products vectorise.
        using I = std::int64_t;
        switch (op_) {
          case BinOp::Kind::Add: each([](I p, I q, I& r) { return !integer_step(BinOp::Kind::Add, p, q, r); }); break;
          case BinOp::Kind::Sub: each([](I p, I q, I& r) { return !integer_step(BinOp::Kind::Sub, p, q, r); }); break;
          case BinOp::Kind::Mul: each([](I p, I q, I& r) { return !integer_step(BinOp::Kind::Mul, p, q, r); }); break;
          default: each([op = op_](I p, I q, I& r) { return !integer_step(op, p, q, r); }); break;
        }
      });
    });
    if (refused) return std::nullopt;
    return out;
  }

  // Add, Sub, Mul and Div of cells with complex elements on either side, against cells of
  // the same shape, a typed value per row or one complex number, element by element as
  // the row evaluation has it. Nothing for any other pairing (the row evaluation answers
  // or refuses it, a remainder of complex values among them).
  std::optional<Block> complex_cells(const Block& a, const Block& b, std::size_t rows) const {
    const auto c = arith_cells(a, b, BinOp::Kind::Div);
    if (!c) return std::nullopt;
    const auto& [ca, cb] = *c;
    const auto complex = [](const std::optional<CellsView>& c) { return c && c->form == ColumnValues::Form::Complex; };
    if (!complex(ca) && !complex(cb)) return std::nullopt;
    const CellsView& shaped = ca ? *ca : *cb;
    const std::size_t n = shaped.n;
    Block out = Block::cells<std::complex<double>>(rows, n, *shaped.shape);
    std::complex<double>* to = out.own_z.data();
    const BinOp::Kind op = op_;
    const bool done = with_complex_elements(a, ca, [&](auto x) {
      return with_complex_elements(b, cb, [&](auto y) {
        const auto each = [&](auto apply) {
          for (std::size_t k = 0; k < rows; ++k) {
            for (std::size_t e = 0; e < n; ++e) to[k * n + e] = apply(x(k, e), y(k, e));
          }
        };
        using Z = std::complex<double>;
        switch (op) {
          case BinOp::Kind::Add: each([](Z p, Z q) { return p + q; }); break;
          case BinOp::Kind::Sub: each([](Z p, Z q) { return p - q; }); break;
          // The plain product, as complex_arith forms it, inlined into the loop.
          case BinOp::Kind::Mul:
            each([](Z p, Z q) {
              return Z(p.real() * q.real() - p.imag() * q.imag(), p.real() * q.imag() + p.imag() * q.real());
            });
            break;
          default: each([op](Z p, Z q) { return complex_arith(op, p, q); }); break;
        }
        return true;
      });
    });
    if (!done) return std::nullopt;
    return out;
  }

  // Calls f with an accessor (k, e) -> complex<double> of an operand of complex arithmetic:
  // cells of any number form, a typed value per row, or one complex number for every row;
  // false (f not called) for any other block.
  template <class F>
  static bool with_complex_elements(const Block& x, const std::optional<CellsView>& c, F&& f) {
    using Z = std::complex<double>;
    if (c) {
      bool called = false;
      with_cells(*c, [&](const auto* p) {
        const std::size_t n = c->n;
        called = f([p, n](std::size_t k, std::size_t e) { return Z(p[k * n + e]); });
      });
      return called;
    }
    if (x.typed()) {
      bool called = false;
      with_view(x, [&](auto v) { called = f([v](std::size_t k, std::size_t) { return Z(static_cast<double>(v[k])); }); });
      return called;
    }
    if (x.kind == Block::Kind::Boxed && x.constant && !x.boxed.empty()) {
      const auto z = complex_operand(x.boxed[0]);
      if (!z) return false;
      return f([z = *z](std::size_t, std::size_t) { return z; });
    }
    return false;
  }

  // The block of the step's values: where the node's owner wants them for the last step.
  template <class T>
  Block step_block(std::int64_t first, std::size_t rows) const {
    return last_step_ ? made<T>(first, rows) : Block::owned<T>(rows);
  }

  Block typed(const Block& a, const Block& b, std::int64_t first, std::size_t rows, Errors& known) {
    if (op_ == BinOp::Kind::And || op_ == BinOp::Kind::Or) {
      Block out = step_block<std::uint8_t>(first, rows);
      std::uint8_t* to = out.values_to_write<std::uint8_t>();
      if (a.kind == Block::Kind::Bool && b.kind == Block::Kind::Bool && !a.constant && !b.constant) {
        // Bool bytes hold 0 or 1: the bitwise operator is the logical one.
        combine_flags(op_ == BinOp::Kind::And, a.b, b.b, to, rows);
        out.errors = std::move(known);
        return out;
      }
      with_view(a, [&](auto x) {
        with_view(b, [&](auto y) {
          if (op_ == BinOp::Kind::And) {
            // Bitwise on purpose: both sides are cheap, and no branch per row.
            for (std::size_t k = 0; k < rows; ++k) to[k] = int{truth(x[k])} & int{truth(y[k])};
          } else {
            for (std::size_t k = 0; k < rows; ++k) to[k] = int{truth(x[k])} | int{truth(y[k])};
          }
        });
      });
      out.errors = std::move(known);
      return out;
    }
    if (comparison()) {
      // A Bool compares as the number 0 or 1.
      Block out = step_block<std::uint8_t>(first, rows);
      std::uint8_t* to = out.values_to_write<std::uint8_t>();
      if (!compare_numbers(op_, a, b, rows, to)) {
        with_view(a, [&](auto x) { with_view(b, [&](auto y) { compare_rows(op_, x, y, rows, to); }); });
      }
      out.errors = std::move(known);
      return out;
    }
    // Arithmetic: integers (Bool counting as 0 or 1) stay integers, else doubles.
    if (a.kind != Block::Kind::Float && b.kind != Block::Kind::Float) {
      Block out = step_block<std::int64_t>(first, rows);
      std::int64_t* to = out.values_to_write<std::int64_t>();
      ErrorSink sink(std::move(known));
      with_view(a, [&](auto x) {
        with_view(b, [&](auto y) {
          if constexpr (std::is_same_v<decltype(y), Same<std::int64_t>>) {
            if ((op_ == BinOp::Kind::Mod || op_ == BinOp::Kind::Div) && ConstantDivisor::suits(y.v)) {
              const ConstantDivisor by(y.v);
              if (op_ == BinOp::Kind::Mod) {
                for (std::size_t k = 0; k < rows; ++k) to[k] = by.remainder(static_cast<std::int64_t>(x[k]));
              } else {
                for (std::size_t k = 0; k < rows; ++k) to[k] = by.floor_quotient(static_cast<std::int64_t>(x[k]));
              }
              return;
            }
          }
          for (std::size_t k = 0; k < rows; ++k) {
            const auto p = static_cast<std::int64_t>(x[k]), q = static_cast<std::int64_t>(y[k]);
            if (!integer_step(op_, p, q, to[k])) [[unlikely]] sink.add(k, integer_arith(op_, p, q).error());
          }
        });
      });
      out.errors = sink.take();
      return out;
    }
    Block out = step_block<double>(first, rows);
    double* to = out.values_to_write<double>();
    with_view(a, [&](auto x) { with_view(b, [&](auto y) { float_rows(op_, x, y, rows, to); }); });
    out.errors = std::move(known);
    return out;
  }

  NodePtr first_;
  std::vector<std::pair<BinOp::Kind, NodePtr>> rest_;
  BinOp::Kind op_ = BinOp::Kind::Or;  // the operator being applied
  bool last_step_ = false;            // whether it is the chain's last
};

// IN over a set that names no row: the left side as a block, each value looked up.
class SetNode final : public Node {
 public:
  SetNode(BinOp op, NodePtr left, const ValueSet& set) : op_(op), left_(std::move(left)), set_(set) {}

  Block eval(std::int64_t first, std::size_t rows) override {
    Block x = left_->eval(first, rows);
    const bool negated = op_.negated;
    if (set_.numbers() && x.typed()) {
      Block out = Block::bools(rows);
      with_view(x, [&](auto v) {
        for (std::size_t k = 0; k < rows; ++k) {
          bool found = false;
          if constexpr (std::is_same_v<typename decltype(v)::Value, double>) {
            found = set_.contains_float(v[k]);
          } else {
            found = set_.contains_int(static_cast<std::int64_t>(v[k]));
          }
          out.own_b[k] = found != negated;
        }
      });
      out.errors = std::move(x.errors);
      return out;
    }
    Errors known = std::move(x.errors);
    return per_row(std::span<const Block>(&x, 1), rows, std::move(known), [&](std::vector<TqValue>& v) -> TaqlOutcome<TqValue> {
      if (const auto found = set_.contains(v[0])) return *found != negated;
      return in_values(op_, v[0], set_.elements());
    });
  }

 private:
  BinOp op_;
  NodePtr left_;
  const ValueSet& set_;
};

// LIKE, ~, IN and [...]: both sides as blocks, the operator row by row.
class PairNode final : public Node {
 public:
  PairNode(BinOp op, NodePtr left, std::vector<NodePtr> right, bool index, std::string indexed = {})
      : op_(op), left_(std::move(left)), right_(std::move(right)), index_(index), indexed_(std::move(indexed)) {}

  Block eval(std::int64_t first, std::size_t rows) override {
    std::vector<Block> operands;
    operands.reserve(right_.size() + 1);
    operands.push_back(left_->eval(first, rows));
    for (const NodePtr& r : right_) operands.push_back(r->eval(first, rows));
    Errors known = merged(operands);
    if (index_) {
      return per_row(operands, rows, std::move(known),
                     [&](std::vector<TqValue>& v) { return index_value(std::move(v[0]), std::move(v[1]), indexed_); });
    }
    switch (op_.kind) {
      case BinOp::Kind::Like:
        return per_row(operands, rows, std::move(known),
                       [&](std::vector<TqValue>& v) { return like_values(op_, v[0], v[1]); });
      case BinOp::Kind::Regex:
        return per_row(operands, rows, std::move(known),
                       [&](std::vector<TqValue>& v) { return regex_values(op_, v[0], v[1]); });
      default:
        return per_row(operands, rows, std::move(known), [&](std::vector<TqValue>& v) -> TaqlOutcome<TqValue> {
          return in_values(op_, v[0], std::span<const TqValue>(v).subspan(1));
        });
    }
  }

 private:
  BinOp op_;
  NodePtr left_;
  std::vector<NodePtr> right_;
  bool index_;
  std::string indexed_;
};

}  // namespace

NodePtr unary_node(UnaryOp op, NodePtr operand) { return std::make_unique<UnaryNode>(op, std::move(operand)); }
NodePtr binary_node(NodePtr first, std::vector<std::pair<BinOp::Kind, NodePtr>> rest) {
  return std::make_unique<BinaryNode>(std::move(first), std::move(rest));
}
NodePtr set_node(BinOp op, NodePtr left, const ValueSet& set) {
  return std::make_unique<SetNode>(op, std::move(left), set);
}
NodePtr pair_node(BinOp op, NodePtr left, std::vector<NodePtr> right, bool index, std::string indexed) {
  return std::make_unique<PairNode>(op, std::move(left), std::move(right), index, std::move(indexed));
}

}  // namespace tavorine::taql::blocks
