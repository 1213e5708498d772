// Pieces the row evaluator shares with the block evaluator and the function library;
// not for use outside the TaQL engine.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "taql/eval.hpp"
#include "text.hpp"
#include "values/datafile.hpp"

namespace tavorine::taql {

// The row numbers 0 .. n - 1, written once (not zeroed first) into memory advised onto
// huge pages before its first touch. Row is std::int64_t or std::uint64_t.
template <class Row>
std::vector<Row> all_rows(std::size_t n) {
  std::vector<Row> rows;
  rows.reserve(n);
  datafile::advise_huge_pages(rows.data(), n * sizeof(Row));
  for (std::size_t i = 0; i < n; ++i) rows.push_back(static_cast<Row>(i));
  return rows;
}

// The elements of an IN set that names no row (literals, negated number literals and
// subqueries, whose result columns stand for their values), held to be looked up instead
// of scanned: integers in a bitmap over their span or a hash set, doubles sorted, texts in
// a hash set. Built once per statement. Membership is the equality of `=`: numbers by
// value (an integer against a double converted to a double), -0.0 the same as 0.0; a NaN
// is never found.
class ValueSet {
 public:
  ValueSet() = default;
  // Moved, never copied: the text set views the texts of the elements.
  ValueSet(ValueSet&&) = default;
  ValueSet& operator=(ValueSet&&) = default;
  ValueSet(const ValueSet&) = delete;
  ValueSet& operator=(const ValueSet&) = delete;
  // Nothing when the elements are not all numbers (Bool, Int, Float) or all texts: the
  // first refused comparison of a scan is then part of the answer.
  static std::optional<ValueSet> of(std::vector<TqValue> elements);
  // Whether an element is the same key as `value`; nothing for a value of another kind
  // than the elements, which `in_values` then answers from `elements()`.
  std::optional<bool> contains(const TqValue& value) const;
  bool contains_int(std::int64_t i) const;
  bool contains_float(double x) const;
  bool numbers() const { return !texts_; }
  std::span<const TqValue> elements() const { return elements_; }

 private:
  bool int_element(std::int64_t i) const;

  std::vector<TqValue> elements_;
  bool texts_ = false;
  // Int and Bool elements: a bitmap from lo_ when their span is narrow, else a hash set.
  std::int64_t lo_ = 0;
  std::vector<std::uint64_t> bits_;
  std::unordered_set<std::int64_t> ints_;
  // The Int elements of magnitude 2^53 or more, which a double may equal without being
  // them exactly.
  std::vector<std::int64_t> wide_ints_;
  // Float elements other than NaN, sorted, and whether a NaN is among them.
  std::vector<double> floats_;
  std::unordered_set<std::string_view> texts_of_;
};

// The name ROWID in any letter case: row evaluation answers it with the row number, even
// over a table that has a column of that name.
inline bool is_rowid(std::string_view name) {
  return text::equals_ascii_nocase(name, "rowid");
}

// The name in ASCII upper case, as the function library looks names up.
inline std::string upper_ascii(std::string_view name) { return text::ascii_upper(name); }

// Drops the first `offset` items and keeps at most `limit` of the rest (negative counts
// as 0).
template <class T>
void cut_items(std::vector<T>& items, std::optional<std::int64_t> offset, std::optional<std::int64_t> limit) {
  if (offset) {
    const auto skip = static_cast<std::size_t>(std::clamp<std::int64_t>(*offset, 0, static_cast<std::int64_t>(items.size())));
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  if (limit) {
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(*limit, 0));
    if (items.size() > keep) items.resize(keep);
  }
}

// A left-nested chain of logic, comparison and arithmetic operators (a+b+c+...), walked
// with a loop so that its length costs no stack: `eval` gives an operand's value.
inline bool chained(const Expr& e) {
  const auto* b = e.get_if<Expr::Binary>();
  return b && b->op.kind != BinOp::Kind::Like && b->op.kind != BinOp::Kind::In && b->op.kind != BinOp::Kind::Regex;
}
template <class Eval>
TaqlOutcome<TqValue> eval_chain_with(const Expr& expr, Eval&& eval) {
  std::vector<const Expr::Binary*> chain;
  const Expr* e = &expr;
  while (chained(*e)) {
    chain.push_back(e->get_if<Expr::Binary>());
    e = chain.back()->left.get();
  }
  TqValue acc = TV_TRY(eval(*e));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const TqValue right = TV_TRY(eval(*(*it)->right));
    acc = TV_TRY(binary_values((*it)->op.kind, acc, right));
  }
  return acc;
}
// LIKE/ILIKE, IN and ~ with the operands' values from `eval`.
template <class Eval>
TaqlOutcome<TqValue> like_in_with(BinOp op, const Expr& left, const Expr& right, Eval&& eval) {
  const TqValue a = TV_TRY(eval(left));
  if (op.kind == BinOp::Kind::In) {
    std::vector<TqValue> set;
    if (const auto* items = right.get_if<Expr::Set>()) {
      set.reserve(items->items.size());
      for (const Expr& item : items->items) set.push_back(TV_TRY(eval(item)));
    } else {
      set.push_back(TV_TRY(eval(right)));
    }
    return in_values(op, a, set);
  }
  const TqValue b = TV_TRY(eval(right));
  return op.kind == BinOp::Kind::Like ? like_values(op, a, b) : regex_values(op, a, b);
}

// The column an index is applied to, for its out-of-range message; empty for any other
// base.
inline std::string_view indexed_name(const Expr& base) {
  const auto* name = base.get_if<Expr::Name>();
  return name ? std::string_view(name->name) : std::string_view();
}

// The value of an expression that is neither a name nor a call (literals, operators,
// indexing, subqueries, sets), with the values of its operands from `eval`: row and group
// evaluation differ only in names, calls and where operand values come from.
template <class Eval>
TaqlOutcome<TqValue> eval_node_with(EvalCtx& ctx, const Expr& expr, Eval&& eval) {
  return std::visit(
      [&](const auto& n) -> TaqlOutcome<TqValue> {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Int> || std::is_same_v<N, Expr::Float> ||
                      std::is_same_v<N, Expr::Str>) {
          return n.value;
        } else if constexpr (std::is_same_v<N, Expr::Name> || std::is_same_v<N, Expr::Call>) {
          return eval(expr);  // not reached: the evaluators handle these themselves
        } else if constexpr (std::is_same_v<N, Expr::Unary>) {
          const TqValue operand = TV_TRY(eval(*n.operand));
          return unary_value(n.op, operand);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          if (chained(expr)) return eval_chain_with(expr, eval);
          if (const auto* items = n.right->template get_if<Expr::Set>(); items && n.op.kind == BinOp::Kind::In) {
            if (const ValueSet* set = TV_TRY(ctx.value_set(*items))) {
              const TqValue left = TV_TRY(eval(*n.left));
              if (const auto found = set->contains(left)) return *found != n.op.negated;
              return in_values(n.op, left, set->elements());
            }
          }
          return like_in_with(n.op, *n.left, *n.right, eval);
        } else if constexpr (std::is_same_v<N, Expr::Index>) {
          TqValue base = TV_TRY(eval(*n.base));
          TqValue index = TV_TRY(eval(*n.index));
          return index_value(std::move(base), std::move(index), indexed_name(*n.base));
        } else if constexpr (std::is_same_v<N, Expr::Subquery>) {
          return ctx.subquery_result(*n.select);
        } else {
          std::vector<TqValue> items;
          items.reserve(n.items.size());
          for (const Expr& item : n.items) items.push_back(TV_TRY(eval(item)));
          return TqArray(std::move(items));
        }
      },
      expr.node);
}

// A plain column reference, taken as stored cells by a projection: its name; null for
// any other expression, and for ROWID, which row evaluation answers.
inline const std::string* stored_column(const Expr& expr) {
  const auto* name = expr.get_if<Expr::Name>();
  return name && !is_rowid(name->name) ? &name->name : nullptr;
}
// The stored cells of a column at the rows, read in one gather.
TaqlOutcome<std::vector<RecordValue>> stored_cells(EvalCtx& ctx, const std::string& name,
                                                   std::span<const std::int64_t> rows);

// Whether `scalar_func` knows the upper-case name.
bool is_library_function(std::string_view upper);
// The aggregates and group functions (GSUM, GCOUNT, GROWID, GAGGR, ...), upper-case.
bool is_group_function(std::string_view upper);
// Whether the value of the expression over a group is its value at the group's first
// row: it calls no group function outside a subquery, and names neither ROWID nor
// GROWID (which group evaluation refuses).
bool same_at_first_row(const Expr& expr);

// What can be known of an expression before any row is read: every name outside a
// subquery is a column of the context's table (or ROWID), every function is known, and,
// unless `aggregates` allows them, no aggregate stands where rows are evaluated one by
// one (`clause` names the clause for that message). NoAttribute, UnknownColumnOrFunction
// or Eval "aggregate function {} cannot be used in {}".
Status<TaqlError> check_expression(const EvalCtx& ctx, const Expr& expr, bool aggregates, std::string_view clause);

// The whole column at a table position, in the cache's form.
TaqlOutcome<ColumnValues> read_column(const table::Table& t, std::size_t column);
// Rows first .. first + count - 1 of a scalar column of type Bool, UChar, Short, UShort,
// Int, UInt, Int64 or Double, the values as stored (Bool as bytes 0 or 1, the others in
// their own C++ type) at `to`, read raw; false when the raw road does not serve the
// column or refuses what it finds (the cell reads report on it then).
// REQUIRES: room for count values at `to`.
bool read_stored_scalars(const table::Table& t, std::size_t column, std::uint64_t first, std::uint64_t count,
                         void* to);
// Whether `read_window` serves the column: an array column of one fixed shape that the
// raw road reads, with a typed form (Bool, numeric or complex elements).
bool windowed_array_column(const table::Table& t, std::size_t column);
// Rows first .. first + count - 1 of such a column, the elements as stored (Bool as bytes
// 0 or 1, the others in their own C++ type) at `to`, cell after cell, read raw; false when
// the raw road refuses what it finds. REQUIRES: room for the cells at `to`.
bool read_stored_cells(const table::Table& t, std::size_t column, std::uint64_t first, std::uint64_t count,
                       void* to);
// The fixed shape of such a column's cells, in NumPy order.
std::vector<std::uint32_t> stored_cell_shape(const table::Table& t, std::size_t column);
// Rows first .. first + count - 1 of such a column, in the cache's form (row 0 of the
// window is row `first`); nothing when the storage refuses what it finds, whose cells
// the whole column's read then reports on. REQUIRES: windowed_array_column(t, column).
std::optional<ColumnValues> read_window(const table::Table& t, std::size_t column, std::uint64_t first,
                                        std::uint64_t count);

// The rows of the context's table, in order, whose WHERE condition is truthy (all rows
// without one); the first row whose condition fails gives the error.
TaqlOutcome<std::vector<std::int64_t>> where_rows(EvalCtx& ctx, const std::optional<Expr>& where);
// How many rows `where_rows` gives, counted without listing them; the same error.
TaqlOutcome<std::uint64_t> where_count(EvalCtx& ctx, const std::optional<Expr>& where);
// The ORDERBY order of items whose key values are given, `values[k][i]` the value of key
// k for item i (one list per key, all of one length): the item positions in sorted order,
// by the comparator that orders rows. REQUIRES: keys not empty.
std::vector<std::size_t> order_of_keys(std::vector<std::vector<TqValue>> values, std::span<const OrderKey> keys);
// A scalar column walked whole in storage order, without a copy of the column: the form
// its values take (as the column cache would hold them) when `walk_scalar_column` serves
// it, that is for a Bool or non-complex numeric scalar column that the raw road reads, of
// a table without a view; nothing otherwise.
std::optional<ColumnValues::Form> walked_scalar_form(const table::Table& t, std::size_t column);
// Receives rows first .. first + rows - 1 as typed values of the form: Bool bytes (0 or
// 1), 64-bit integers or doubles; valid during the call only.
using ScalarTake = std::function<void(std::int64_t first, std::size_t rows, ColumnValues::Form form, const void* values)>;
// Hands every row of the column to `take`, in ascending blocks of at most `block_rows`
// rows. Fails with the read error of the storage; blocks before it were handed on.
// REQUIRES: walked_scalar_form(t, column); block_rows > 0.
Status<table::TableReadError> walk_scalar_column(const table::Table& t, std::size_t column, std::size_t block_rows,
                                                 const ScalarTake& take);
// The same for a stored Int column, its values handed as the 32-bit integers they are
// stored as, without widening them. REQUIRES: walked_scalar_form(t, column), a column
// of data type Int; block_rows > 0.
using Int32Take = std::function<void(std::int64_t first, std::size_t rows, const std::int32_t* values)>;
Status<table::TableReadError> walk_int32_column(const table::Table& t, std::size_t column, std::size_t block_rows,
                                                const Int32Take& take);
// Follows a walk over n rows that a reader relies on to hand every row once, in order:
// whether the block of `rows` rows from `first` comes next (it starts at `walked` and
// ends within the n rows); `walked` then moves past it.
inline bool walked_on(std::size_t& walked, std::size_t n, std::int64_t first, std::size_t rows) {
  if (first < 0 || static_cast<std::uint64_t>(first) != walked || walked > n || rows > n - walked) return false;
  walked += rows;
  return true;
}

// Integer Add/Sub/Mul, Div (Euclidean) and Mod (truncated); Eval "division by zero" for
// a zero divisor, and `integer_overflow` naming the operation for a result that does not
// fit in 64 bits.
TaqlOutcome<TqValue> integer_arith(BinOp::Kind op, std::int64_t a, std::int64_t b);
// The same into `r`, without the error: false when the result does not fit in 64 bits or
// the divisor is zero (r is then unspecified). Inline: the block kernels call it for every
// element.
inline bool integer_step(BinOp::Kind op, std::int64_t a, std::int64_t b, std::int64_t& r) {
  switch (op) {
    case BinOp::Kind::Add: return !__builtin_add_overflow(a, b, &r);
    case BinOp::Kind::Sub: return !__builtin_sub_overflow(a, b, &r);
    case BinOp::Kind::Mul: return !__builtin_mul_overflow(a, b, &r);
    case BinOp::Kind::Div:
      if (b == 0) return false;
      if (b == -1) return !__builtin_sub_overflow(std::int64_t{0}, a, &r);
      r = a / b;
      if (a % b < 0) r += b > 0 ? -1 : 1;  // Euclidean: the remainder is never negative
      return true;
    default:  // Mod: truncated, the sign of the left operand
      if (b == 0) return false;
      r = b == -1 ? 0 : a % b;  // also for the smallest Int, whose quotient overflows
      return true;
  }
}
// The same operators on doubles (Mod is fmod).
double float_arith(BinOp::Kind op, double x, double y);
// The complex number a value is: a complex number's parts, or nothing.
std::optional<std::complex<double>> complex_operand(const TqValue& v);
// Add/Sub/Mul/Div of complex numbers as NumPy forms them: the product by its plain
// formula, the quotient by Smith's method. REQUIRES: op is one of those four.
std::complex<double> complex_arith(BinOp::Kind op, std::complex<double> a, std::complex<double> b);
// Whether a comparison operator holds for an ordering.
bool compare_holds(BinOp::Kind op, Ordering o);

// The double function behind a one-number function of the library (SQRT, LN, SIN, ...):
// the function's value is that of its argument's numeric view. Null for other names.
using DoubleFn = double (*)(double);
DoubleFn unary_double_function(std::string_view name);

// The functions that keep an Int an Int and a Float a Float (ABS, SQUARE, SQR, CUBE,
// CEIL, FLOOR, ROUND): their value on each; on an Int nothing when the result does not
// fit in 64 bits. Empty for other names.
struct IntFloatFn {
  std::optional<std::int64_t> (*on_int)(std::int64_t);
  double (*on_float)(double);
};
std::optional<IntFloatFn> int_float_function(std::string_view name);

// The statistic names of the function library (ANY, SUM, ...), without a suffix.
bool is_stat_name(std::string_view name);
// The numbers of values (arrays flattened one level) for a statistic, and whether all
// were integers or Bools; Eval "NAME on non-number {value}" for anything else.
struct StatInput {
  std::vector<double> values;
  bool all_int = true;
};
TaqlOutcome<StatInput> stat_input(std::string_view name, std::span<const TqValue> args);
// Sorts ascending by the IEEE total order (NaNs at the ends by their sign); equal values
// are equal bit patterns, so the order is the one a stable sort gives.
void sort_total(std::span<double> values);
// The IEEE total order as unsigned 64-bit keys (ascending keys, ascending values; equal
// keys, equal bit patterns), and back.
inline std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}
// Without a branch, so that loops over keys run several at a time: the sign bit of a
// positive number's key flipped, every bit of a negative one's.
inline double from_total_order_key(std::uint64_t key) {
  return std::bit_cast<double>(key ^ (((key >> 63) - 1) | (std::uint64_t{1} << 63)));
}
// Whether numbers sorted by `sort_total` hold a NaN, which that order puts at an end.
inline bool sorted_has_nan(std::span<const double> sorted) {
  return !sorted.empty() && (std::isnan(sorted.front()) || std::isnan(sorted.back()));
}

// MIN, MAX, SUM, SUMSQR and PRODUCT of integers, exactly: Eval "integer overflow in
// NAME" when the result does not fit in 64 bits. Nothing for any other name.
std::optional<TaqlOutcome<TqValue>> integer_stats(std::string_view name, std::span<const std::int64_t> values);
// The statistics that `integer_stats` answers for integers.
bool is_integer_stat(std::string_view name);
// Eval "integer overflow in {}".
TaqlError integer_overflow(std::string_view what);

// The exact sum, rounded once, of the numbers of each run keys[starts[g] .. starts[g + 1])
// of total-order keys.
std::vector<double> sum_key_runs(std::span<const std::uint64_t> keys, std::span<const std::size_t> starts);
// Sorts total-order keys ascending.
void sort_total_keys(std::span<std::uint64_t> keys);
// The median of sorted values: the middle one, or the mean of the two middle ones; 0.0
// for none.
double median_of(std::span<const double> sorted);
// A numeric statistic (any statistic name but ANY, ALL, NTRUE, NFALSE and FRACTILE) of
// numbers in any order, which it reorders; `all_int` makes MIN, MAX, SUM, SUMSQR and
// PRODUCT Ints.
TqValue number_stats(std::string_view name, std::span<double> values, bool all_int);
// The same over numbers already sorted by `sort_total`.
TqValue sorted_stats(std::string_view name, std::span<const double> sorted, bool all_int);
// Eval "fractile fraction {} is outside [0, 1]" for a fraction that names no position.
Status<TaqlError> check_fraction(double f);
// The fractile at a checked fraction f of numbers in any order, or sorted; the median of
// numbers in any order. Neither changes nor copies a long list.
double fractile_of(std::span<const double> values, double f);
double sorted_fractile(std::span<const double> sorted, double f);
double median_in(std::span<const double> values);
// A statistic over values, arrays flattened one level.
TaqlOutcome<TqValue> stats(std::string_view name, std::span<const TqValue> args);

}  // namespace tavorine::taql
