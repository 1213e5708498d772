// The scalar function library's dispatch, its numeric functions and the statistics.
//
// A name is resolved in a fixed order: a statistic name followed by S is a per-position
// statistic (SUMS), RUNNING or BOXED followed by a statistic other than FRACTILE a
// running one, and only then is the whole name looked up in the function table.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "quanta/calendar.hpp"
#include "taql/functions_internal.hpp"

namespace tavorine::taql {

namespace {

using Args = FnArgs;
using Fn = LibraryFn;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// The one-number functions: the double function of the numeric view.
template <double (*F)(double)>
TaqlOutcome<TqValue> unary_math(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  const auto x = as_f(args[0]);
  if (!x) return fail(eval_error(fmt::format("{} on non-number {}", name, debug_text(args[0]))));
  return F(*x);
}

double log_e(double x) { return std::log(x); }
double sqrt_of(double x) { return std::sqrt(x); }
double cbrt_of(double x) { return std::cbrt(x); }
double exp_of(double x) { return std::exp(x); }
double log10_of(double x) { return std::log10(x); }
double sin_of(double x) { return std::sin(x); }
double cos_of(double x) { return std::cos(x); }
double tan_of(double x) { return std::tan(x); }
double asin_of(double x) { return std::asin(x); }
double acos_of(double x) { return std::acos(x); }
double atan_of(double x) { return std::atan(x); }
double sinh_of(double x) { return std::sinh(x); }
double cosh_of(double x) { return std::cosh(x); }
double tanh_of(double x) { return std::tanh(x); }

template <double (*F)(double, double)>
TaqlOutcome<TqValue> binary_math(std::string_view name, Args& args, const char* message) {
  TV_CHECK(arity(name, args, 2));
  const auto x = as_f(args[0]), y = as_f(args[1]);
  if (!x || !y) return fail(eval_error(message));
  return F(*x, *y);
}
double pow_of(double x, double y) { return std::pow(x, y); }
double fmod_of(double x, double y) { return std::fmod(x, y); }
double atan2_of(double y, double x) { return std::atan2(y, x); }

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? kMinInt : kMaxInt;
}

// The Int and Float forms of the Int-or-Float functions.
std::int64_t abs_int(std::int64_t i) { return i == kMinInt || i >= 0 ? i : -i; }
double abs_float(double x) { return std::fabs(x); }
std::int64_t square_int(std::int64_t i) { return saturating_mul(i, i); }
double square_float(double x) { return x * x; }
std::int64_t cube_int(std::int64_t i) { return saturating_mul(saturating_mul(i, i), i); }
double cube_float(double x) { return x * (x * x); }
std::int64_t same_int(std::int64_t i) { return i; }

TaqlOutcome<TqValue> fn_abs(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  if (const auto* i = args[0].get_if<std::int64_t>()) return abs_int(*i);
  if (const auto* f = args[0].get_if<double>()) return abs_float(*f);
  return fail(eval_error(fmt::format("abs({})", debug_text(args[0]))));
}

TaqlOutcome<TqValue> fn_square(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  if (const auto* i = args[0].get_if<std::int64_t>()) return square_int(*i);
  if (const auto x = as_f(args[0])) return square_float(*x);
  return fail(eval_error(fmt::format("square({})", debug_text(args[0]))));
}

TaqlOutcome<TqValue> fn_cube(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  if (const auto* i = args[0].get_if<std::int64_t>()) return cube_int(*i);
  if (const auto x = as_f(args[0])) return cube_float(*x);
  return fail(eval_error(fmt::format("cube({})", debug_text(args[0]))));
}

template <double (*F)(double)>
TaqlOutcome<TqValue> rounding(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  if (const auto* i = args[0].get_if<std::int64_t>()) return *i;
  if (const auto* f = args[0].get_if<double>()) return F(*f);
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
  return fail(eval_error(fmt::format("{}({})", lower, debug_text(args[0]))));
}
double ceil_of(double x) { return std::ceil(x); }
double floor_of(double x) { return std::floor(x); }
double round_of(double x) { return std::round(x); }

TaqlOutcome<TqValue> fn_sign(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  if (const auto* i = args[0].get_if<std::int64_t>()) return std::int64_t{(*i > 0) - (*i < 0)};
  const double x = as_f(args[0]).value_or(0.0);
  return std::int64_t{x > 0 ? 1 : x < 0 ? -1 : 0};
}

TaqlOutcome<TqValue> fn_int(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  const auto x = as_f(args[0]);
  if (!x) return fail(eval_error(fmt::format("{} on non-number {}", name, debug_text(args[0]))));
  return quanta::saturating_int(*x);
}

const double* first_float(const Args& args) { return args.empty() ? nullptr : args[0].get_if<double>(); }

TaqlOutcome<TqValue> fn_iif(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 3));
  return args[0].truthy() ? std::move(args[1]) : std::move(args[2]);
}

TaqlOutcome<TqValue> fn_stat(std::string_view name, Args& args) { return stats(name, args); }

// The one-number functions: name, the double function and its library entry.
const std::unordered_map<std::string_view, std::pair<DoubleFn, Fn>>& double_functions() {
  static const std::unordered_map<std::string_view, std::pair<DoubleFn, Fn>> table = {
      {"SQRT", {sqrt_of, unary_math<sqrt_of>}},   {"CBRT", {cbrt_of, unary_math<cbrt_of>}},
      {"EXP", {exp_of, unary_math<exp_of>}},      {"LOG", {log_e, unary_math<log_e>}},
      {"LN", {log_e, unary_math<log_e>}},         {"LOG10", {log10_of, unary_math<log10_of>}},
      {"SIN", {sin_of, unary_math<sin_of>}},      {"COS", {cos_of, unary_math<cos_of>}},
      {"TAN", {tan_of, unary_math<tan_of>}},      {"ASIN", {asin_of, unary_math<asin_of>}},
      {"ACOS", {acos_of, unary_math<acos_of>}},   {"ATAN", {atan_of, unary_math<atan_of>}},
      {"SINH", {sinh_of, unary_math<sinh_of>}},   {"COSH", {cosh_of, unary_math<cosh_of>}},
      {"TANH", {tanh_of, unary_math<tanh_of>}},
  };
  return table;
}

const std::unordered_map<std::string_view, Fn>& function_table() {
  static const std::unordered_map<std::string_view, Fn> table = [] {
    std::unordered_map<std::string_view, Fn> t;
    t["C"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return 299792458.0; };
    t["E"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return 2.718281828459045; };
    t["PI"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return 3.141592653589793; };
    t["ABS"] = fn_abs;
    for (const auto& [name, entry] : double_functions()) t[name] = entry.second;
    t["SQUARE"] = t["SQR"] = fn_square;
    t["CUBE"] = fn_cube;
    t["POW"] = [](std::string_view n, Args& a) { return binary_math<pow_of>(n, a, "pow(a,b)"); };
    t["FMOD"] = [](std::string_view n, Args& a) { return binary_math<fmod_of>(n, a, "fmod(a,b)"); };
    t["ATAN2"] = [](std::string_view n, Args& a) { return binary_math<atan2_of>(n, a, "atan2(a,b)"); };
    t["CEIL"] = rounding<ceil_of>;
    t["FLOOR"] = rounding<floor_of>;
    t["ROUND"] = rounding<round_of>;
    t["SIGN"] = fn_sign;
    t["INT"] = t["INTEGER"] = fn_int;
    t["ISNAN"] = [](std::string_view, Args& a) -> TaqlOutcome<TqValue> {
      const double* f = first_float(a);
      return f && std::isnan(*f);
    };
    t["ISINF"] = [](std::string_view, Args& a) -> TaqlOutcome<TqValue> {
      const double* f = first_float(a);
      return f && std::isinf(*f);
    };
    t["ISFINITE"] = [](std::string_view, Args& a) -> TaqlOutcome<TqValue> {
      const double* f = first_float(a);
      return !f || std::isfinite(*f);
    };
    t["ISNULL"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return false; };
    t["ISDEFINED"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return true; };
    t["IIF"] = fn_iif;
    for (const std::string_view s : {"SUM", "MIN", "MAX", "AVG", "RMS", "ANY", "ALL", "MEAN", "AVDEV", "NTRUE",
                                     "SUMSQR", "STDDEV", "MEDIAN", "NFALSE", "PRODUCT", "VARIANCE", "FRACTILE",
                                     "SAMPLESTDDEV", "SAMPLEVARIANCE"}) {
      t[s] = fn_stat;
    }
    add_string_functions(t);
    add_date_functions(t);
    add_array_functions(t);
    return t;
  }();
  return table;
}

// ---- statistics --------------------------------------------------------------------

// The elements of a value: an Arr's, or the value itself.
template <class F>
void for_elements(const TqValue& v, F&& f) {
  if (const auto* a = v.get_if<TqArray>()) {
    for (std::size_t i = 0; i < a->size(); ++i) f(a->at(i));
  } else {
    f(v);
  }
}

std::size_t element_count(const TqValue& v) {
  const auto* a = v.get_if<TqArray>();
  return a ? a->size() : 1;
}

// The IEEE total order as an unsigned key, and back.
std::uint64_t total_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}
double from_total_key(std::uint64_t key) {
  return std::bit_cast<double>(key >> 63 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// The value at position k of the values in total order, without sorting them all.
// Reorders the values. REQUIRES: k < v.size().
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

double nth_total(std::vector<double>& v, std::size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), total_less);
  return v[k];
}

// The least of the values from position k on, in total order. REQUIRES: k < v.size().
double nth_total_from(const std::vector<double>& v, std::size_t k) {
  return *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), total_less);
}

TqValue number(double x, bool as_int) {
  if (as_int) return quanta::saturating_int(x);
  return x;
}

}  // namespace

TaqlOutcome<StatInput> stat_input(std::string_view name, std::span<const TqValue> args) {
  StatInput in;
  std::optional<TaqlError> error;
  for (const TqValue& arg : args) {
    // Typed numeric lists convert without boxing each element.
    if (const auto* a = arg.get_if<TqArray>()) {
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
        error = eval_error(fmt::format("{} on non-number {}", name, debug_text(v)));
      }
    });
    if (error) return fail(std::move(*error));
  }
  return in;
}

void sort_total(std::vector<double>& v) {
  // Equal keys are equal bit patterns, so an unstable sort of the keys is as good as a
  // stable sort of the values, and much faster.
  std::vector<std::uint64_t> keys(v.size());
  std::transform(v.begin(), v.end(), keys.begin(), total_key);
  std::sort(keys.begin(), keys.end());
  std::transform(keys.begin(), keys.end(), v.begin(), from_total_key);
}

double median_of(const std::vector<double>& s) {
  if (s.empty()) return 0.0;
  const std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) * 0.5;
}

Status<TaqlError> arity(std::string_view name, const FnArgs& args, std::size_t n) {
  if (args.size() == n) return {};
  return fail(eval_error(fmt::format("{} expects {} argument(s), got {}", name, n, args.size())));
}

Status<TaqlError> arity_either(std::string_view name, const FnArgs& args, std::size_t lo) {
  if (args.size() == lo || args.size() == lo + 1) return {};
  return fail(eval_error(fmt::format("{} expects {} or {} arguments, got {}", name, lo, lo + 1, args.size())));
}

std::optional<IntFloatFn> int_float_function(std::string_view name) {
  static const std::unordered_map<std::string_view, IntFloatFn> table = {
      {"ABS", {abs_int, abs_float}},       {"SQUARE", {square_int, square_float}},
      {"SQR", {square_int, square_float}}, {"CUBE", {cube_int, cube_float}},
      {"CEIL", {same_int, ceil_of}},       {"FLOOR", {same_int, floor_of}},
      {"ROUND", {same_int, round_of}},
  };
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

DoubleFn unary_double_function(std::string_view name) {
  const auto it = double_functions().find(name);
  return it == double_functions().end() ? nullptr : it->second.first;
}

bool is_stat_name(std::string_view name) {
  static constexpr std::string_view names[] = {
      "SUM",    "MIN",    "MAX",    "AVG",     "RMS",      "ANY",      "ALL",          "MEAN",          "AVDEV",
      "NTRUE",  "SUMSQR", "STDDEV", "MEDIAN",  "NFALSE",   "PRODUCT",  "VARIANCE",     "FRACTILE",
      "SAMPLESTDDEV", "SAMPLEVARIANCE"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

TaqlOutcome<TqValue> stats(std::string_view name, std::span<const TqValue> args) {
  if (name == "ANY" || name == "ALL" || name == "NTRUE" || name == "NFALSE") {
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
    // A fraction outside [0, 1] (or NaN) names no position in the list.
    if (!(*f >= 0.0 && *f <= 1.0)) {
      return fail(eval_error(fmt::format("fractile fraction {} is outside [0, 1]", stringify(*f))));
    }
    std::vector<double>& v = in.values;
    const std::size_t n = v.size();
    if (n == 0) return 0.0;
    const double u = *f * static_cast<double>(n - 1);
    // u lies in [0, n - 1], so both neighbours are inside the list.
    const auto lo = static_cast<std::size_t>(std::floor(u));
    const std::size_t hi = std::min(static_cast<std::size_t>(std::ceil(u)), n - 1);
    const double low = nth_total(v, lo);
    if (lo == hi) return low;
    // After the selection every value beyond lo is at least v[lo]: the next is their least.
    const double high = nth_total_from(v, lo + 1);
    return low + (u - static_cast<double>(lo)) * (high - low);
  }
  StatInput in = TV_TRY(stat_input(name, args));
  std::vector<double>& v = in.values;
  if (name == "MEDIAN") {
    // Only the middle values are needed, not the whole order.
    const std::size_t n = v.size();
    if (n == 0) return 0.0;
    const double upper = nth_total(v, n / 2);
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), total_less);
    return (lower + upper) * 0.5;
  }
  sort_total(v);
  const auto n = static_cast<double>(v.size());
  const auto sum = [&](auto term) {
    double s = -0.0;
    for (const double x : v) s += term(x);
    return s;
  };
  if (name == "MIN" || name == "MAX") {
    if (v.empty()) return std::int64_t{0};
    return number(name == "MIN" ? v.front() : v.back(), in.all_int);
  }
  if (name == "SUM") return number(sum([](double x) { return x; }), in.all_int);
  if (name == "SUMSQR") return number(sum([](double x) { return x * x; }), in.all_int);
  if (name == "PRODUCT") {
    double p = 1.0;
    for (const double x : v) p *= x;
    return number(p, in.all_int);
  }
  if (v.empty()) return 0.0;
  const double mean = sum([](double x) { return x; }) / n;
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

namespace {

// SUMS(a, b): the statistic at each element position across the arguments.
TaqlOutcome<TqValue> per_position(std::string_view name, std::string_view stat, const Args& args) {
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
      const auto* list = a.get_if<TqArray>();
      row.push_back(list ? list->at(list->size() == 1 ? 0 : i) : a);
    }
    out.push_back(TV_TRY(stats(stat, row)));
  }
  return TqArray(std::move(out));
}

// RUNNINGSUM(a, ...): the statistic of every prefix of the concatenated elements.
TaqlOutcome<TqValue> running(std::string_view stat, const Args& args) {
  std::vector<TqValue> values;
  for (const TqValue& a : args) for_elements(a, [&](const TqValue& v) { values.push_back(v); });
  for (const TqValue& v : values) {
    if (!as_f(v)) return fail(eval_error(fmt::format("{} on non-number {}", stat, debug_text(v))));
  }
  std::vector<TqValue> out;
  out.reserve(values.size());
  for (std::size_t k = 1; k <= values.size(); ++k) {
    out.push_back(TV_TRY(stats(stat, std::span<const TqValue>(values).first(k))));
  }
  return TqArray(std::move(out));
}

}  // namespace

TaqlOutcome<TqValue> scalar_func(std::string_view name, std::vector<TqValue> args) {
  if (name.empty()) return fail(TaqlError::unknown_column_or_function(""));
  if (name.back() == 'S' && is_stat_name(name.substr(0, name.size() - 1))) {
    return per_position(name, name.substr(0, name.size() - 1), args);
  }
  for (const std::string_view prefix : {std::string_view("RUNNING"), std::string_view("BOXED")}) {
    if (name.starts_with(prefix)) {
      const std::string_view rest = name.substr(prefix.size());
      if (rest != "FRACTILE" && is_stat_name(rest)) return running(rest, args);
    }
  }
  const auto& table = function_table();
  if (const auto it = table.find(name); it != table.end()) return it->second(name, args);
  return fail(TaqlError::unknown_column_or_function(std::string(name)));
}

}  // namespace tavorine::taql
