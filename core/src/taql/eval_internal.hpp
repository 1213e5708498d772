// Pieces the row evaluator shares with the block evaluator and the function library;
// not for use outside the TaQL engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "taql/eval.hpp"

namespace tavorine::taql {

// The name ROWID in any letter case: row evaluation answers it with the row number, even
// over a table that has a column of that name.
inline bool is_rowid(std::string_view name) {
  return name.size() == 5 && (name[0] | 0x20) == 'r' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 'w' &&
         (name[3] | 0x20) == 'i' && (name[4] | 0x20) == 'd';
}

// The whole column at a table position, in the cache's form.
TaqlOutcome<ColumnValues> read_column(const table::Table& t, std::size_t column);

// Integer Add/Sub/Mul (wrapping), Div (Euclidean) and Mod (truncated); Eval "division by
// zero" for a zero divisor.
TaqlOutcome<TqValue> integer_arith(BinOp::Kind op, std::int64_t a, std::int64_t b);
// The same operators on doubles (Mod is fmod).
double float_arith(BinOp::Kind op, double x, double y);
// Whether a comparison operator holds for an ordering.
bool compare_holds(BinOp::Kind op, Ordering o);

// The double function behind a one-number function of the library (SQRT, LN, SIN, ...):
// the function's value is that of its argument's numeric view. Null for other names.
using DoubleFn = double (*)(double);
DoubleFn unary_double_function(std::string_view name);

// The functions that keep an Int an Int and a Float a Float (ABS, SQUARE, SQR, CUBE,
// CEIL, FLOOR, ROUND): their value on each. Empty for other names.
struct IntFloatFn {
  std::int64_t (*on_int)(std::int64_t);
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
// Sorts ascending by the IEEE total order (NaNs at the ends by their sign), stably.
void sort_total(std::vector<double>& values);
// The median of sorted values: the middle one, or the mean of the two middle ones; 0.0
// for none.
double median_of(const std::vector<double>& sorted);
// A statistic over values, arrays flattened one level.
TaqlOutcome<TqValue> stats(std::string_view name, std::span<const TqValue> args);

}  // namespace tavorine::taql
