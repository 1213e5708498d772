#include "taql/eval.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quanta/calendar.hpp"
#include "taql/eval_internal.hpp"
#include "taql/pattern.hpp"
#include "values/extremes.hpp"
#include "values/json.hpp"

namespace tavorine::taql {

// ---------------------------------------------------------------------------------------
// The context

namespace {
// Up to this many columns a statement finds a name by comparing it with each (most
// differ in length at once) instead of hashing every name of the table first.
constexpr std::size_t kScannedColumns = 32;
}  // namespace

EvalCtx::EvalCtx(const table::Table& table, TableList tables) : table_(&table), tables_(tables) {
  // The names stay at their place in the table's description while the context lives.
  const auto& columns = table.desc().columns;
  if (columns.size() <= kScannedColumns) return;
  for (std::size_t i = 0; i < columns.size(); ++i) index_[columns[i].name] = i;  // a later duplicate wins
}

EvalCtx::EvalCtx(const table::Table& table, TableList tables, SubqueryRunner runner) : EvalCtx(table, tables) {
  run_subquery = std::move(runner);
}

EvalCtx row_ctx(const table::Table& table, TableList tables) {
  // Every statement's subqueries run as SELECTs of their own, whoever evaluates them.
  return EvalCtx(table, tables, [](const Select& sub, TableList list) { return run_select(sub, list); });
}

std::optional<std::size_t> EvalCtx::find_position(std::string_view name) const {
  const auto& columns = table_->desc().columns;
  if (columns.size() > kScannedColumns) {
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = columns.size(); i-- > 0;) {
    if (columns[i].name == name) return i;
  }
  return std::nullopt;
}

TaqlOutcome<std::size_t> EvalCtx::position(std::string_view name) const {
  const auto found = find_position(name);
  if (!found) return fail(TaqlError::no_attribute("table", std::string(name)));
  return *found;
}

TaqlOutcome<const ColumnValues*> EvalCtx::column(std::string_view name) {
  const std::size_t pos = TV_TRY(position(name));
  if (const ColumnValues* held = cache_.find(pos)) return held;
  ColumnValues values = TV_TRY(read_column(*table_, pos));
  auto& slot = cache_[pos];
  slot = std::make_unique<ColumnValues>(std::move(values));
  return slot.get();
}

bool EvalCtx::cached(std::string_view name) const {
  const auto found = find_position(name);
  return found && cache_.contains(*found);
}

TaqlOutcome<TqValue> EvalCtx::subquery_result(const Select& select) {
  if (const auto it = subqueries_.find(&select); it != subqueries_.end() && it->second.first == select) {
    return it->second.second;
  }
  if (!run_subquery) return fail(TaqlError::eval("subquery: no SELECT executor"));
  auto result = std::make_shared<TaqlTable>(TV_TRY(run_subquery(select, tables_)));
  subqueries_.insert_or_assign(&select, std::pair(select, result));
  return result;
}

namespace {

// Whether an IN element names no row: a literal, a negated number literal, a subquery.
bool constant_element(const Expr& e) {
  if (e.get_if<Expr::Int>() || e.get_if<Expr::Float>() || e.get_if<Expr::Str>() || e.get_if<Expr::Subquery>()) {
    return true;
  }
  const auto* u = e.get_if<Expr::Unary>();
  return u && u->op == UnaryOp::Neg && (u->operand->get_if<Expr::Int>() || u->operand->get_if<Expr::Float>());
}

}  // namespace

TaqlOutcome<const ValueSet*> EvalCtx::value_set(const Expr::Set& set) {
  if (const auto it = value_sets_.find(&set); it != value_sets_.end() && it->second.first == set.items) {
    return it->second.second.get();
  }
  std::shared_ptr<const ValueSet> built;
  if (std::all_of(set.items.begin(), set.items.end(), constant_element)) {
    std::vector<TqValue> elements;
    elements.reserve(set.items.size());
    bool usable = true;
    for (const Expr& item : set.items) {
      TqValue v = TV_TRY(eval_row(item, 0));
      // A subquery stands for the values of its result column.
      if (const auto* sub = v.get_if<std::shared_ptr<TaqlTable>>()) {
        usable = usable && *sub && !(*sub)->columns.empty();
        if (!usable) break;
        for (const RecordValue& cell : (*sub)->columns.front()) elements.push_back(cell_value(cell));
      } else {
        elements.push_back(std::move(v));
      }
    }
    if (usable) {
      if (auto made = ValueSet::of(std::move(elements))) built = std::make_shared<const ValueSet>(std::move(*made));
    }
  }
  return value_sets_.insert_or_assign(&set, std::pair(set.items, std::move(built))).first->second.second.get();
}

std::optional<ValueSet> ValueSet::of(std::vector<TqValue> elements) {
  ValueSet out;
  const auto text = [](const TqValue& v) { return v.kind() == TqKind::Str; };
  const auto number = [](const TqValue& v) { return as_f(v).has_value(); };
  if (!elements.empty() && std::all_of(elements.begin(), elements.end(), text)) {
    out.texts_ = true;
  } else if (!std::all_of(elements.begin(), elements.end(), number)) {
    return std::nullopt;
  }
  out.elements_ = std::move(elements);
  if (out.texts_) {
    for (const TqValue& v : out.elements_) out.texts_of_.insert(*v.get_if<std::string>());
    return out;
  }
  std::vector<std::int64_t> ints;
  for (const TqValue& v : out.elements_) {
    if (const auto* f = v.get_if<double>()) {
      // A NaN element finds nothing, as NaN == NaN is false.
      if (!std::isnan(*f)) out.floats_.push_back(*f);
    } else {
      ints.push_back(v.kind() == TqKind::Bool ? std::int64_t{*v.get_if<bool>()} : *v.get_if<std::int64_t>());
    }
  }
  std::sort(out.floats_.begin(), out.floats_.end());
  for (const std::int64_t i : ints) {
    if (i >= std::int64_t{1} << 53 || i <= -(std::int64_t{1} << 53)) out.wide_ints_.push_back(i);
  }
  if (!ints.empty()) {
    const auto [lo, hi] = least_and_greatest(std::span<const std::int64_t>(ints));
    // A bitmap while the span is at most 64 bits per element (or 1 Mbit): a lookup is
    // then one load.
    const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (span < std::max<std::uint64_t>(std::uint64_t{1} << 20, 64 * ints.size())) {
      out.lo_ = lo;
      out.bits_.assign(span / 64 + 1, 0);
      for (const std::int64_t i : ints) {
        const auto at = static_cast<std::uint64_t>(i) - static_cast<std::uint64_t>(lo);
        out.bits_[at / 64] |= std::uint64_t{1} << (at % 64);
      }
    } else {
      out.ints_.insert(ints.begin(), ints.end());
    }
  }
  return out;
}

bool ValueSet::int_element(std::int64_t i) const {
  if (!bits_.empty()) {
    const auto at = static_cast<std::uint64_t>(i) - static_cast<std::uint64_t>(lo_);
    return at / 64 < bits_.size() && (bits_[at / 64] >> (at % 64) & 1) != 0;
  }
  return ints_.contains(i);
}

namespace {
constexpr double kTwo53 = 9007199254740992.0;
}  // namespace

bool ValueSet::contains_int(std::int64_t i) const {
  if (int_element(i)) return true;
  // Against a Float element as `=` has it: the integer converted to a double.
  return !floats_.empty() && std::binary_search(floats_.begin(), floats_.end(), static_cast<double>(i));
}

bool ValueSet::contains_float(double x) const {
  if (std::isnan(x)) return false;
  if (std::binary_search(floats_.begin(), floats_.end(), x)) return true;
  if (std::trunc(x) != x) return false;
  // Below 2^53 in magnitude only the integer x converts to x; beyond it several do.
  if (std::fabs(x) < kTwo53) return int_element(static_cast<std::int64_t>(x));
  return std::any_of(wide_ints_.begin(), wide_ints_.end(), [&](std::int64_t i) { return static_cast<double>(i) == x; });
}

std::optional<bool> ValueSet::contains(const TqValue& value) const {
  if (texts_) {
    if (const auto* s = value.get_if<std::string>()) return texts_of_.contains(*s);
    return std::nullopt;
  }
  if (const auto* i = value.get_if<std::int64_t>()) return contains_int(*i);
  if (const auto* b = value.get_if<bool>()) return contains_int(*b ? 1 : 0);
  if (const auto* f = value.get_if<double>()) return contains_float(*f);
  return std::nullopt;
}

TaqlOutcome<RecordValue> EvalCtx::cell(std::string_view name, std::int64_t row) const {
  const std::size_t pos = TV_TRY(position(name));
  // A negative row lies beyond every table, and the engine refuses it as such.
  auto read = table_->getcell(pos, static_cast<std::uint64_t>(row));
  if (!read) return fail(TaqlError::eval(fmt::format("getcell {}[{}]: {}", name, row, read.error().message())));
  return std::move(*read);
}

// ---------------------------------------------------------------------------------------
// Ordering and operators on values

namespace {

bool is_numeric(const TqValue& v) { return v.kind() == TqKind::Int || v.kind() == TqKind::Float; }

template <class T>
Ordering order_of(const T& a, const T& b) {
  return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal;
}

std::size_t subtable_rows(const std::shared_ptr<TaqlTable>& t) { return t ? t->nrow() : 0; }

std::optional<std::int64_t> integer_operand(const TqValue& v) {
  if (const auto* b = v.get_if<bool>()) return *b ? 1 : 0;
  if (const auto* i = v.get_if<std::int64_t>()) return *i;
  return std::nullopt;
}

}  // namespace

namespace {

// The place of a kind in the total order: texts, then numbers (Bool as 0 or 1), lists,
// subquery results and patterns.
int kind_rank(TqKind k) {
  switch (k) {
    case TqKind::Str: return 0;
    case TqKind::Bool:
    case TqKind::Int:
    case TqKind::Float: return 1;
    case TqKind::Arr: return 2;
    case TqKind::Subtable: return 3;
    case TqKind::Regex: return 4;
  }
  return 4;
}

// An integer against a double, exactly (no rounding of the integer); NaN is greater.
Ordering int_against_float(std::int64_t i, double d) {
  if (std::isnan(d)) return Ordering::Less;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return Ordering::Less;
  if (d < -kTwo63) return Ordering::Greater;
  const double whole = std::trunc(d);
  const auto w = static_cast<std::int64_t>(whole);
  if (i != w) return order_of(i, w);
  return order_of(0.0, d - whole);
}

Ordering reversed(Ordering o) { return static_cast<Ordering>(-static_cast<int>(o)); }

// Complex numbers as NumPy sorts them: those without a NaN part first, then those with
// a NaN imaginary part only, a NaN real part only, and both NaN; within each, by the
// parts that are numbers, the real part first.
Ordering complex_order(std::complex<double> a, std::complex<double> b) {
  const auto rank = [](std::complex<double> z) { return 2 * std::isnan(z.real()) + (std::isnan(z.imag()) ? 1 : 0); };
  if (rank(a) != rank(b)) return order_of(rank(a), rank(b));
  // Within a rank, a part is NaN in both or in neither.
  const auto part = [](double x, double y) { return std::isnan(x) ? Ordering::Equal : order_of(x, y); };
  const Ordering re = part(a.real(), b.real());
  return re != Ordering::Equal ? re : part(a.imag(), b.imag());
}

}  // namespace

Ordering compare(const TqValue& a, const TqValue& b) {
  const TqKind ka = a.kind(), kb = b.kind();
  const int ra = kind_rank(ka), rb = kind_rank(kb);
  if (ra != rb) return order_of(ra, rb);
  switch (ra) {
    case 0: {
      const int c = a.get_if<std::string>()->compare(*b.get_if<std::string>());
      return c < 0 ? Ordering::Less : c > 0 ? Ordering::Greater : Ordering::Equal;
    }
    case 1: {
      const auto ia = integer_operand(a), ib = integer_operand(b);
      if (ia && ib) return order_of(*ia, *ib);
      if (ia) return int_against_float(*ia, *b.get_if<double>());
      if (ib) return reversed(int_against_float(*ib, *a.get_if<double>()));
      const double x = *a.get_if<double>(), y = *b.get_if<double>();
      // Every NaN after every number, NaNs equal among themselves.
      if (std::isnan(x) || std::isnan(y)) return order_of(std::isnan(x), std::isnan(y));
      return order_of(x, y);
    }
    case 2: {
      // Lists by length, and lists of one length element by element, so that an array
      // key orders as Python orders tuples and complex numbers as NumPy sorts them (by
      // the real part, then the imaginary part, NaN parts last).
      const TqArray& x = *a.get_if<TqArray>();
      const TqArray& y = *b.get_if<TqArray>();
      if (x.is_complex_number() && y.is_complex_number()) return complex_order(*complex_operand(a), *complex_operand(b));
      if (x.size() != y.size()) return order_of(x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (const Ordering c = compare(x.at(i), y.at(i)); c != Ordering::Equal) return c;
      }
      return Ordering::Equal;
    }
    case 3:
      return order_of(subtable_rows(*a.get_if<std::shared_ptr<TaqlTable>>()),
                      subtable_rows(*b.get_if<std::shared_ptr<TaqlTable>>()));
    default: return Ordering::Equal;
  }
}

namespace {

template <class T>
bool operator_holds(BinOp::Kind op, const T& x, const T& y) {
  switch (op) {
    case BinOp::Kind::Eq: return x == y;
    case BinOp::Kind::Ne: return x != y;
    case BinOp::Kind::Lt: return x < y;
    case BinOp::Kind::Le: return x <= y;
    case BinOp::Kind::Gt: return x > y;
    default: return x >= y;  // Ge
  }
}

}  // namespace

std::optional<std::complex<double>> complex_operand(const TqValue& v) {
  const auto* list = v.get_if<TqArray>();
  if (list == nullptr || !list->is_complex_number()) return std::nullopt;
  const TqValue re = list->at(0), im = list->at(1);
  return std::complex<double>(*as_f(re), *as_f(im));
}

namespace {

std::string_view operator_text(BinOp::Kind op) {
  switch (op) {
    case BinOp::Kind::Eq: return "=";
    case BinOp::Kind::Ne: return "!=";
    case BinOp::Kind::Lt: return "<";
    case BinOp::Kind::Le: return "<=";
    case BinOp::Kind::Gt: return ">";
    case BinOp::Kind::Ge: return ">=";
    case BinOp::Kind::And: return "AND";
    case BinOp::Kind::Add: return "+";
    case BinOp::Kind::Sub: return "-";
    case BinOp::Kind::Mul: return "*";
    case BinOp::Kind::Div: return "/";
    case BinOp::Kind::Mod: return "%";
    default: return "OR";
  }
}

}  // namespace

TaqlOutcome<bool> compare_values(BinOp::Kind op, const TqValue& a, const TqValue& b) {
  const auto ia = integer_operand(a), ib = integer_operand(b);
  if (ia && ib) return operator_holds(op, *ia, *ib);
  const auto x = as_f(a), y = as_f(b);
  // IEEE: every comparison with a NaN is false but !=.
  if (x && y) return operator_holds(op, *x, *y);
  const auto* s = a.get_if<std::string>();
  const auto* t = b.get_if<std::string>();
  if (s && t) return operator_holds(op, std::string_view(*s), std::string_view(*t));
  const auto za = x ? std::optional(std::complex<double>(*x, 0.0)) : complex_operand(a);
  const auto zb = y ? std::optional(std::complex<double>(*y, 0.0)) : complex_operand(b);
  const bool equality = op == BinOp::Kind::Eq || op == BinOp::Kind::Ne;
  if (za && zb) {
    // Complex numbers are equal part by part (a real number has no imaginary part); they
    // have no order.
    if (equality) return (*za == *zb) == (op == BinOp::Kind::Eq);
    return fail(TaqlError::eval(fmt::format("complex values have no order: cannot evaluate {} {} {}", value_text(a),
                                            operator_text(op), value_text(b))));
  }
  // A text is never equal to a number, as in NumPy; only their order is refused.
  if (equality && (s || t) && (za || zb)) return op == BinOp::Kind::Ne;
  return fail(TaqlError::eval(fmt::format("cannot compare {} with {}", kind_words(a.kind()), kind_words(b.kind()))));
}

namespace {

// An operator with a list on either side: `f(x, z)` element by element against a single
// value, or against the elements of a list of the same shape; a list of Bools of that
// shape. `verb` names what the operator does in the message for lists of two shapes.
template <class F>
TaqlOutcome<TqValue> bools_over_lists(std::string_view verb, const TqValue& a, const TqValue& b, F&& f) {
  const auto* la = element_list(a);
  const auto* lb = element_list(b);
  if (la && lb && !same_shape(*la, *lb)) {
    return fail(TaqlError::eval(
        fmt::format("cannot {} an array of shape {} with an array of shape {}", verb, shape_text(*la), shape_text(*lb))));
  }
  const TqArray& shaped = la ? *la : *lb;
  std::vector<std::uint8_t> out(shaped.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const TqValue x = la ? la->at(k) : a;
    const TqValue z = lb ? lb->at(k) : b;
    if (element_list(x) || element_list(z)) {
      return fail(TaqlError::eval(fmt::format("cannot {} {} with {}", verb, value_text(x), value_text(z))));
    }
    out[k] = TV_TRY(f(x, z));
  }
  TqArray result = TqArray::bools(std::move(out));
  if (shaped.shape() != nullptr) result.set_shape(*shaped.shape());
  return result;
}

// A comparison with a list on either side, element by element.
TaqlOutcome<TqValue> compare_lists(BinOp::Kind op, const TqValue& a, const TqValue& b) {
  // A list of doubles against a number, the everyday case, without boxing.
  const auto* la = element_list(a);
  const auto* fa = la && !element_list(b) ? std::get_if<std::vector<double>>(&la->storage()) : nullptr;
  const auto y = as_f(b);
  if (fa && y && b.kind() != TqKind::Bool) {
    std::vector<std::uint8_t> out(fa->size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      const double x = (*fa)[k];
      out[k] = operator_holds(op, x, *y);
    }
    TqArray result = TqArray::bools(std::move(out));
    if (la->shape() != nullptr) result.set_shape(*la->shape());
    return result;
  }
  return bools_over_lists("compare", a, b,
                          [&](const TqValue& x, const TqValue& z) { return compare_values(op, x, z); });
}

}  // namespace

TaqlOutcome<bool> logical_truth(const TqValue& value, std::string_view op) {
  if (value.kind() == TqKind::Bool || value.kind() == TqKind::Int || value.kind() == TqKind::Float) return value.truthy();
  if (const auto z = complex_operand(value)) return *z != std::complex<double>();
  // NumPy's AND and OR take a text as true when it is not empty; its NOT refuses texts.
  if (value.kind() == TqKind::Str && op != "NOT") return value.truthy();
  return fail(TaqlError::eval(fmt::format("{} needs Bool or numeric operands, got {}", op, value_text(value))));
}

TaqlOutcome<bool> condition_truth(const TqValue& value, const Expr& condition) {
  if (element_list(value)) {
    const std::string text = source_text(condition);
    return fail(TaqlError::eval(
        fmt::format("the truth value of an array is ambiguous: {} gives an array of {} elements; use any({}) or all({})",
                    text, value.get_if<TqArray>()->size(), text, text)));
  }
  return value.truthy();
}

TaqlOutcome<TqValue> compare_operands(BinOp::Kind op, const TqValue& a, const TqValue& b) {
  // A complex number is one value, not a list to compare element by element.
  if (element_list(a) || element_list(b)) return compare_lists(op, a, b);
  return TqValue(TV_TRY(compare_values(op, a, b)));
}

bool compare_holds(BinOp::Kind op, Ordering o) {
  switch (op) {
    case BinOp::Kind::Eq: return o == Ordering::Equal;
    case BinOp::Kind::Ne: return o != Ordering::Equal;
    case BinOp::Kind::Lt: return o == Ordering::Less;
    case BinOp::Kind::Le: return o != Ordering::Greater;
    case BinOp::Kind::Gt: return o == Ordering::Greater;
    default: return o != Ordering::Less;  // Ge
  }
}

TaqlOutcome<TqValue> integer_arith(BinOp::Kind op, std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (integer_step(op, a, b, r)) return r;
  if (b == 0 && (op == BinOp::Kind::Div || op == BinOp::Kind::Mod)) return fail(TaqlError::eval("division by zero"));
  return fail(integer_overflow(fmt::format("{} {} {}", a, operator_text(op), b)));
}

double float_arith(BinOp::Kind op, double x, double y) {
  switch (op) {
    case BinOp::Kind::Add: return x + y;
    case BinOp::Kind::Sub: return x - y;
    case BinOp::Kind::Mul: return x * y;
    case BinOp::Kind::Div: return x / y;
    default: return std::fmod(x, y);
  }
}

namespace {

// The quotient of two complex numbers as NumPy forms it (Smith's method: the divisor's
// smaller part scaled by the larger, so that no square overflows), a zero divisor giving
// the parts divided by zero. The library's division differs from it in the last bits and
// at infinities and zeros.
std::complex<double> complex_quotient(std::complex<double> a, std::complex<double> b) {
  const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
  const double br_abs = std::fabs(br), bi_abs = std::fabs(bi);
  if (br_abs >= bi_abs) {
    if (br_abs == 0 && bi_abs == 0) return {ar / br_abs, ai / br_abs};
    const double rat = bi / br, scl = 1.0 / (br + bi * rat);
    return {(ar + ai * rat) * scl, (ai - ar * rat) * scl};
  }
  const double rat = br / bi, scl = 1.0 / (bi + br * rat);
  return {(ar * rat + ai) * scl, (ai * rat - ar) * scl};
}

}  // namespace

std::complex<double> complex_arith(BinOp::Kind op, std::complex<double> a, std::complex<double> b) {
  switch (op) {
    case BinOp::Kind::Add: return a + b;
    case BinOp::Kind::Sub: return a - b;
    // The plain formula: the library's product recovers infinities NumPy leaves as NaN.
    case BinOp::Kind::Mul: return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
    default: return complex_quotient(a, b);
  }
}

namespace {

// What an arithmetic operator does, as a refusal names it.
std::string_view arith_verb(BinOp::Kind op) {
  switch (op) {
    case BinOp::Kind::Add: return "add";
    case BinOp::Kind::Sub: return "subtract";
    case BinOp::Kind::Mul: return "multiply";
    case BinOp::Kind::Div: return "divide";
    default: return "take the remainder of";
  }
}

// Arithmetic with a complex number on either side, the other a complex or a real number
// (taken with a zero imaginary part), as NumPy's complex arithmetic; a remainder of
// complex values is refused, as there.
TaqlOutcome<TqValue> complex_values(BinOp::Kind op, const TqValue& left, const TqValue& right,
                                    std::complex<double> a, std::complex<double> b) {
  if (op == BinOp::Kind::Mod) {
    return fail(TaqlError::eval(
        fmt::format("cannot take the remainder of complex values: {} % {}", value_text(left), value_text(right))));
  }
  return TqValue(TqArray::complex_number(complex_arith(op, a, b)));
}

// Arithmetic with an array on either side, element by element against a single value or
// the elements of an array of the same shape (arrays of two shapes are refused, as the
// comparisons refuse them); an array of the results, of that shape. An element that
// fails fails the whole.
TaqlOutcome<TqValue> arith_over_lists(BinOp::Kind op, const TqValue& a, const TqValue& b) {
  const auto* la = element_list(a);
  const auto* lb = element_list(b);
  if (la && lb && !same_shape(*la, *lb)) {
    return fail(TaqlError::eval(fmt::format("cannot {} an array of shape {} and an array of shape {}", arith_verb(op),
                                            shape_text(*la), shape_text(*lb))));
  }
  const TqArray& shaped = la ? *la : *lb;
  const auto keep_shape = [&](TqArray out) -> TqValue {
    if (shaped.shape() != nullptr) out.set_shape(*shaped.shape());
    return TqValue(std::move(out));
  };
  // Floats with Floats or with a real number, the everyday case, without boxing.
  const auto* fa = la ? std::get_if<std::vector<double>>(&la->storage()) : nullptr;
  const auto* fb = lb ? std::get_if<std::vector<double>>(&lb->storage()) : nullptr;
  const auto ya = la ? std::nullopt : as_f(a), yb = lb ? std::nullopt : as_f(b);
  const bool real_a = fa != nullptr || (ya && a.kind() != TqKind::Str);
  const bool real_b = fb != nullptr || (yb && b.kind() != TqKind::Str);
  if ((fa || fb) && real_a && real_b) {
    std::vector<double> out(shaped.size());
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = float_arith(op, fa ? (*fa)[k] : *ya, fb ? (*fb)[k] : *yb);
    return keep_shape(TqArray(std::move(out)));
  }
  std::vector<TqValue> values;
  values.reserve(shaped.size());
  for (std::size_t k = 0; k < shaped.size(); ++k) {
    const TqValue x = la ? la->at(k) : a;
    const TqValue z = lb ? lb->at(k) : b;
    if (element_list(x) || element_list(z)) {
      return fail(TaqlError::eval(fmt::format("cannot {} {} and {}", arith_verb(op), value_text(x), value_text(z))));
    }
    values.push_back(TV_TRY(binary_values(op, x, z)));
  }
  // Results of one kind keep one typed vector.
  const auto all = [&](auto holds) { return !values.empty() && std::all_of(values.begin(), values.end(), holds); };
  if (all([](const TqValue& v) { return v.kind() == TqKind::Int; })) {
    std::vector<std::int64_t> ints(values.size());
    for (std::size_t k = 0; k < ints.size(); ++k) ints[k] = *values[k].get_if<std::int64_t>();
    return keep_shape(TqArray(std::move(ints)));
  }
  if (all([](const TqValue& v) { return v.kind() == TqKind::Float; })) {
    std::vector<double> floats(values.size());
    for (std::size_t k = 0; k < floats.size(); ++k) floats[k] = *values[k].get_if<double>();
    return keep_shape(TqArray(std::move(floats)));
  }
  if (all([](const TqValue& v) { return complex_operand(v).has_value(); })) {
    std::vector<std::complex<double>> complexes(values.size());
    for (std::size_t k = 0; k < complexes.size(); ++k) complexes[k] = *complex_operand(values[k]);
    return keep_shape(TqArray(std::move(complexes)));
  }
  return keep_shape(TqArray(std::move(values)));
}

}  // namespace

TaqlOutcome<TqValue> binary_values(BinOp::Kind op, const TqValue& left, const TqValue& right) {
  switch (op) {
    case BinOp::Kind::Or:
    case BinOp::Kind::And: {
      // Element by element over lists, as the comparisons that make them.
      const std::string_view name = operator_text(op);
      const auto logic = [&](const TqValue& x, const TqValue& z) -> TaqlOutcome<bool> {
        const bool p = TV_TRY(logical_truth(x, name)), q = TV_TRY(logical_truth(z, name));
        return op == BinOp::Kind::And ? p && q : p || q;
      };
      if (element_list(left) || element_list(right)) return bools_over_lists("combine", left, right, logic);
      return TqValue(TV_TRY(logic(left, right)));
    }
    case BinOp::Kind::Eq:
    case BinOp::Kind::Ne:
    case BinOp::Kind::Lt:
    case BinOp::Kind::Le:
    case BinOp::Kind::Gt:
    case BinOp::Kind::Ge: return compare_operands(op, left, right);
    default: break;
  }
  if (element_list(left) || element_list(right)) return arith_over_lists(op, left, right);
  const auto numeric = [](const TqValue& v) { return v.kind() == TqKind::Bool || is_numeric(v); };
  const auto za = complex_operand(left), zb = complex_operand(right);
  if (!numeric(left) && !za) return fail(TaqlError::eval("not numeric: " + value_text(left)));
  if (!numeric(right) && !zb) return fail(TaqlError::eval("not numeric: " + value_text(right)));
  if (za || zb) {
    return complex_values(op, left, right, za ? *za : std::complex<double>(*as_f(left), 0.0),
                          zb ? *zb : std::complex<double>(*as_f(right), 0.0));
  }
  const auto a = integer_operand(left), b = integer_operand(right);
  if (a && b) return integer_arith(op, *a, *b);
  return float_arith(op, *as_f(left), *as_f(right));
}

TaqlOutcome<TqValue> unary_value(UnaryOp op, const TqValue& operand) {
  if (op == UnaryOp::Not) {
    if (const auto* list = element_list(operand)) {
      std::vector<std::uint8_t> out(list->size());
      for (std::size_t k = 0; k < out.size(); ++k) {
        const TqValue x = list->at(k);
        if (element_list(x)) return fail(TaqlError::eval("NOT needs Bool or numeric operands, got " + value_text(x)));
        out[k] = !TV_TRY(logical_truth(x, "NOT"));
      }
      TqArray result = TqArray::bools(std::move(out));
      if (list->shape() != nullptr) result.set_shape(*list->shape());
      return result;
    }
    return !TV_TRY(logical_truth(operand, "NOT"));
  }
  if (const auto* i = operand.get_if<std::int64_t>()) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(std::int64_t{0}, *i, &r)) return fail(integer_overflow(fmt::format("-({})", *i)));
    return r;
  }
  if (const auto* f = operand.get_if<double>()) return -*f;
  if (const auto z = complex_operand(operand)) return TqValue(TqArray::complex_number(-*z));
  if (const auto* list = element_list(operand)) {
    // Element by element as each would be negated alone, the shape kept.
    const auto& storage = list->storage();
    TqArray result;
    if (const auto* f = std::get_if<std::vector<double>>(&storage)) {
      std::vector<double> out(f->size());
      for (std::size_t k = 0; k < out.size(); ++k) out[k] = -(*f)[k];
      result = TqArray(std::move(out));
    } else if (const auto* z = std::get_if<std::vector<std::complex<double>>>(&storage)) {
      std::vector<std::complex<double>> out(z->size());
      for (std::size_t k = 0; k < out.size(); ++k) out[k] = -(*z)[k];
      result = TqArray(std::move(out));
    } else if (const auto* i = std::get_if<std::vector<std::int64_t>>(&storage)) {
      std::vector<std::int64_t> out(i->size());
      for (std::size_t k = 0; k < out.size(); ++k) out[k] = *TV_TRY(unary_value(op, (*i)[k])).get_if<std::int64_t>();
      result = TqArray(std::move(out));
    } else {
      std::vector<TqValue> out;
      out.reserve(list->size());
      for (std::size_t k = 0; k < list->size(); ++k) {
        const TqValue x = list->at(k);
        if (element_list(x)) return fail(TaqlError::eval("cannot negate " + value_text(x)));
        out.push_back(TV_TRY(unary_value(op, x)));
      }
      result = TqArray(std::move(out));
    }
    if (list->shape() != nullptr) result.set_shape(*list->shape());
    return result;
  }
  return fail(TaqlError::eval("cannot negate " + value_text(operand)));
}

namespace {

// Whether the text form of a value matches (`matches(text)`), or, for a list, a list of
// Bools of its shape telling it of each element.
template <class Matches>
TqValue matched(const TqValue& left, Matches&& matches) {
  const auto* list = element_list(left);
  if (list == nullptr) return matches(stringify(left));
  std::vector<std::uint8_t> out(list->size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = matches(stringify(list->at(k)));
  TqArray result = TqArray::bools(std::move(out));
  if (list->shape() != nullptr) result.set_shape(*list->shape());
  return result;
}

}  // namespace

TaqlOutcome<TqValue> like_values(BinOp op, const TqValue& left, const TqValue& pattern) {
  const auto* p = pattern.get_if<std::string>();
  if (!p) return fail(TaqlError::eval("LIKE pattern must be a string, got " + value_text(pattern)));
  return matched(left, [&](const std::string& text) { return sql_like(text, *p, op.case_insensitive) != op.negated; });
}

namespace {

// Whether an IN element is the value: the equality of `=`; values that `=` cannot compare
// (a text against a number) are simply not equal.
bool in_element(const TqValue& left, const TqValue& element) {
  const auto equal = compare_values(BinOp::Kind::Eq, left, element);
  return equal && *equal;
}

// Whether the value is among the set's elements; a list element stands for its elements
// and a subquery for the values of its result column.
TaqlOutcome<bool> in_set(const TqValue& left, std::span<const TqValue> set) {
  for (const TqValue& element : set) {
    if (const auto* sub = element.get_if<std::shared_ptr<TaqlTable>>()) {
      if (!*sub || (*sub)->columns.empty()) return fail(TaqlError::eval("subquery has no column"));
      for (const RecordValue& cell : (*sub)->columns.front()) {
        const TqValue v = cell_value(cell);
        if (const auto* list = element_list(v)) {
          for (std::size_t k = 0; k < list->size(); ++k) {
            if (in_element(left, list->at(k))) return true;
          }
        } else if (in_element(left, v)) {
          return true;
        }
      }
      continue;
    }
    if (const auto* list = element_list(element)) {
      for (std::size_t k = 0; k < list->size(); ++k) {
        if (in_element(left, list->at(k))) return true;
      }
      continue;
    }
    if (in_element(left, element)) return true;
  }
  return false;
}

}  // namespace

TaqlOutcome<TqValue> in_values(BinOp op, const TqValue& left, std::span<const TqValue> set) {
  // An array on the left is looked up element by element.
  if (const auto* list = element_list(left)) {
    std::vector<std::uint8_t> out(list->size());
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = TV_TRY(in_set(list->at(k), set)) != op.negated;
    TqArray result = TqArray::bools(std::move(out));
    if (list->shape() != nullptr) result.set_shape(*list->shape());
    return result;
  }
  return TV_TRY(in_set(left, set)) != op.negated;
}

TaqlOutcome<TqValue> regex_values(BinOp op, const TqValue& left, const TqValue& pattern) {
  PatternKind kind = PatternKind::Regex;
  const std::string* source = pattern.get_if<std::string>();
  if (const auto* r = pattern.get_if<TqRegex>()) {
    kind = r->kind;
    source = &r->text;
  }
  if (!source) {
    return fail(TaqlError::eval("~ needs a regex/pattern/sqlpattern on the right, got " + value_text(pattern)));
  }
  std::optional<decltype(compile_regex(*source))> regex;
  if (kind == PatternKind::Regex) {
    regex.emplace(compile_regex(*source));
    if (!*regex) return fail(TaqlError::eval((*regex).error()));
  }
  return matched(left, [&](const std::string& text) {
    bool hit = false;
    switch (kind) {
      case PatternKind::Regex: hit = regex_search(**regex, chars_of(text)); break;
      case PatternKind::Pattern: hit = file_pattern_match(text, *source); break;
      case PatternKind::SqlPattern: hit = sql_like(text, *source, false); break;
    }
    return hit != op.negated;
  });
}

TaqlOutcome<TqValue> index_value(TqValue base, TqValue index, std::string_view what) {
  std::int64_t i = 0;
  if (const auto* n = index.get_if<std::int64_t>()) {
    i = *n;
  } else if (const auto* f = index.get_if<double>()) {
    i = quanta::saturating_int(*f);
  } else {
    return fail(TaqlError::eval("array index must be an integer, found " + value_text(index)));
  }
  // A complex number is one value, whose parts are no elements.
  if (const auto* list = element_list(base)) {
    const auto n = static_cast<std::int64_t>(list->size());
    const std::int64_t at = i < 0 ? i + n : i;
    if (at < 0 || at >= n) {
      const std::string shape =
          list->shape() != nullptr ? fmt::format("{}", fmt::join(*list->shape(), ", ")) : std::to_string(n);
      return fail(TaqlError::eval(fmt::format("index {} is out of range for {} of shape [{}]", i,
                                              what.empty() ? std::string_view("an array") : what, shape)));
    }
    return list->at(static_cast<std::size_t>(at));
  }
  if (const auto* sub = base.get_if<std::shared_ptr<TaqlTable>>()) {
    if (!*sub || (*sub)->columns.empty()) return fail(TaqlError::eval("subquery has no column"));
    const auto& first = (*sub)->columns.front();
    if (i < 0 || static_cast<std::uint64_t>(i) >= first.size()) {
      return fail(TaqlError::eval(fmt::format("index {} is out of range for a subquery result of {} rows", i, first.size())));
    }
    return cell_value(first[static_cast<std::size_t>(i)]);
  }
  return fail(TaqlError::eval(fmt::format("cannot index {} with [{}]", value_text(base), i)));
}

// ---------------------------------------------------------------------------------------
// Row evaluation

TaqlOutcome<TqValue> EvalCtx::eval_row(const Expr& expr, std::int64_t row) {
  if (const auto* n = expr.get_if<Expr::Name>()) {
    if (is_rowid(n->name)) return row;
    const ColumnValues* col = TV_TRY(column(n->name));
    return col->at(row);
  }
  if (const auto* n = expr.get_if<Expr::Call>()) return call_row(n->name, n->args, row);
  return eval_node_with(*this, expr, [&](const Expr& e) { return eval_row(e, row); });
}

TaqlOutcome<TqValue> EvalCtx::eval_chain(const Expr& expr, std::int64_t row) {
  return eval_chain_with(expr, [&](const Expr& e) { return eval_row(e, row); });
}

TaqlOutcome<TqValue> EvalCtx::eval_binary(BinOp op, const Expr& left, const Expr& right, std::int64_t row) {
  const TqValue a = TV_TRY(eval_row(left, row));
  const TqValue b = TV_TRY(eval_row(right, row));
  return binary_values(op.kind, a, b);
}

TaqlOutcome<TqValue> EvalCtx::like_in(BinOp op, const Expr& left, const Expr& right, std::int64_t row) {
  if (op.kind != BinOp::Kind::Like && op.kind != BinOp::Kind::In && op.kind != BinOp::Kind::Regex) {
    return eval_binary(op, left, right, row);
  }
  return like_in_with(op, left, right, [&](const Expr& e) { return eval_row(e, row); });
}

Status<TaqlError> check_expression(const EvalCtx& ctx, const Expr& expr, bool aggregates, std::string_view clause) {
  std::vector<const Expr*> pending{&expr};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (const auto* n = e->get_if<Expr::Name>()) {
      // Over groups GROWID written without parentheses has a message of its own.
      if (aggregates && upper_ascii(n->name) == "GROWID") continue;
      if (!is_rowid(n->name) && !ctx.has_column(n->name)) return fail(TaqlError::no_attribute("table", n->name));
      continue;
    }
    if (const auto* call = e->get_if<Expr::Call>()) {
      const std::string upper = upper_ascii(call->name);
      // Their arguments are names as written, or not looked at.
      if (upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER" || upper == "ISCOLUMN" ||
          upper == "ISKEYWORD") {
        continue;
      }
      if (is_group_function(upper)) {
        if (!aggregates) {
          return fail(TaqlError::eval(fmt::format("aggregate function {} cannot be used in {}", upper, clause)));
        }
      } else if (!is_library_function(upper)) {
        return fail(TaqlError::unknown_column_or_function(upper));
      }
    }
    push_children(*e, pending);  // a subquery is checked as the statement of its own it is
  }
  return {};
}

TaqlOutcome<TqValue> EvalCtx::call_row(std::string_view name, std::span<const Expr> args, std::int64_t row) {
  const std::string upper = upper_ascii(name);
  if (upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER") return row;
  if (upper == "ISCOLUMN" || upper == "ISKEYWORD") {
    const std::string* word = nullptr;
    if (!args.empty()) {
      if (const auto* s = args[0].get_if<Expr::Str>()) word = &s->value;
      if (const auto* s = args[0].get_if<Expr::Name>()) word = &s->name;
    }
    if (!word) return fail(TaqlError::eval(fmt::format("{} expects a name argument", name)));
    if (upper == "ISCOLUMN") return has_column(*word);
    const std::string text = json::to_json(table_->desc().keywords, std::string_view(table_->dir()));
    const auto parsed = json::parse_json_record(text);
    if (!parsed) return fail(TaqlError::eval("iskeyword: " + parsed.error().message()));
    return parsed->get(*word) != nullptr;
  }
  std::vector<TqValue> values;
  values.reserve(args.size());
  for (const Expr& arg : args) values.push_back(TV_TRY(eval_row(arg, row)));
  return scalar_func(upper, std::move(values));
}

}  // namespace tavorine::taql
