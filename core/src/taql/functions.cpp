// The scalar function library's dispatch and its numeric functions.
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

// The one Int whose negation does not fit: its magnitude is 2^63, one more than the largest Int.
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// The one-number functions: the double function of the numeric view.
template <double (*F)(double)>
TaqlOutcome<TqValue> unary_math(std::string_view name, Args& args) {
  // The count is checked before args[0] is read, as the list may be empty.
  TV_CHECK(arity(name, args, 1));
  const auto x = as_f(args[0]);
  if (!x) return fail(eval_error(fmt::format("{} on non-number {}", name, value_text(args[0]))));
  // The result is passed on as the math library gives it, so a square root of -1 is NaN and not an
  // error.
  return F(*x);
}

// These wrappers exist because the std functions are overloaded. A plain double function has one
// address, which can serve both as a template argument and as an entry in a table.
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
TaqlOutcome<TqValue> binary_math(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 2));
  const auto x = as_f(args[0]), y = as_f(args[1]);
  // Both arguments need a numeric view. The error shows both values, so it does not matter which
  // of them failed.
  if (!x || !y) {
    return fail(eval_error(fmt::format("{} takes two numbers, got {} and {}", name, value_text(args[0]),
                                       value_text(args[1]))));
  }
  return F(*x, *y);
}

double pow_of(double x, double y) { return std::pow(x, y); }
// The result takes the sign of the first argument: -7 and 3 give -1, not 2.
double fmod_of(double x, double y) { return std::fmod(x, y); }
// The vertical coordinate comes first, as in std::atan2, so the arguments 1 and 0 give a quarter
// turn.
double atan2_of(double y, double x) { return std::atan2(y, x); }

// The Int and Float forms of the Int-or-Float functions; an Int result that does not
// fit in 64 bits is nothing.
std::optional<std::int64_t> abs_int(std::int64_t i) {
  // Negating this value would be signed overflow, which is undefined behavior, so it is caught
  // before the negation.
  if (i == kMinInt) return std::nullopt;
  return i >= 0 ? i : -i;
}
double abs_float(double x) { return std::fabs(x); }
std::optional<std::int64_t> square_int(std::int64_t i) {
  std::int64_t r = 0;
  // The builtin returns true when the product does not fit. 3037000499 is the largest Int whose
  // square does.
  if (__builtin_mul_overflow(i, i, &r)) return std::nullopt;
  return r;
}
double square_float(double x) { return x * x; }
std::optional<std::int64_t> cube_int(std::int64_t i) {
  std::int64_t r = 0;
  // The second product is only formed if the first one fitted. The limits differ by sign: 2097152
  // cubed is 2^63 and overflows, while -2097152 cubed is exactly the smallest Int and passes.
  if (__builtin_mul_overflow(i, i, &r) || __builtin_mul_overflow(r, i, &r)) return std::nullopt;
  return r;
}
double cube_float(double x) { return x * (x * x); }
// An Int is already whole, so the rounding functions return it as it is. The optional is there
// only to match the signature of the forms that can overflow.
std::optional<std::int64_t> same_int(std::int64_t i) { return i; }

// The Int form's value, or the overflow error naming the function and its argument.
TaqlOutcome<TqValue> checked_int(std::string_view name, std::optional<std::int64_t> r, std::int64_t i) {
  // `i` serves only the message, which shows the call that failed, such as SQUARE(3037000500).
  if (!r) return fail(integer_overflow(fmt::format("{}({})", name, i)));
  return *r;
}

TaqlOutcome<TqValue> fn_abs(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  // An Int stays an Int and a Float stays a Float. Other values are not tried through as_f, unlike
  // in fn_square, so what is neither a number of these two types nor an array is refused.
  if (const auto* i = args[0].get_if<std::int64_t>()) return checked_int(name, abs_int(*i), *i);
  if (const auto* f = args[0].get_if<double>()) return abs_float(*f);
  if (args[0].kind() == TqKind::Arr) return complex_amplitude(name, args);  // complex values, arrays
  return fail(refused_value(name, args[0]));
}

TaqlOutcome<TqValue> fn_square(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  // The Int case must come before the numeric view. A double cannot hold every integer above 2^53,
  // so going through as_f would lose digits and would hide the overflow.
  if (const auto* i = args[0].get_if<std::int64_t>()) return checked_int(name, square_int(*i), *i);
  if (const auto x = as_f(args[0])) return square_float(*x);
  return fail(refused_value(name, args[0]));
}

TaqlOutcome<TqValue> fn_cube(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  // Int first for the same reason as in fn_square: the exact product and its overflow check need
  // the integer itself.
  if (const auto* i = args[0].get_if<std::int64_t>()) return checked_int(name, cube_int(*i), *i);
  if (const auto x = as_f(args[0])) return cube_float(*x);
  return fail(refused_value(name, args[0]));
}

template <double (*F)(double)>
TaqlOutcome<TqValue> rounding(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  // An Int is returned untouched. A Float is rounded but stays a Float, so 2.1 rounded up is 3.0
  // and not the Int 3.
  if (const auto* i = args[0].get_if<std::int64_t>()) return *i;
  if (const auto* f = args[0].get_if<double>()) return F(*f);
  return fail(refused_value(name, args[0]));
}
double ceil_of(double x) { return std::ceil(x); }
double floor_of(double x) { return std::floor(x); }
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double round_of(double x) { return std::round(x); }

TaqlOutcome<TqValue> fn_sign(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  // The difference of the two tests is the sign: for -5 it is 0 - 1, for 0 it is 0 - 0.
  if (const auto* i = args[0].get_if<std::int64_t>()) return std::int64_t{(*i > 0) - (*i < 0)};
  // A value without a number is 0, but an array or a complex number has numbers that
  // one sign cannot stand for.
  if (args[0].get_if<TqArray>() != nullptr) return fail(refused_value(name, args[0]));
  const double x = as_f(args[0]).value_or(0.0);
  // A NaN fails both comparisons and so gives 0.
  return std::int64_t{x > 0 ? 1 : x < 0 ? -1 : 0};
}

TaqlOutcome<TqValue> fn_int(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 1));
  // Returned without passing through a double, which would change large Ints.
  if (const auto* i = args[0].get_if<std::int64_t>()) return *i;
  const auto x = as_f(args[0]);
  if (!x) return fail(eval_error(fmt::format("{} on non-number {}", name, value_text(args[0]))));
  return quanta::saturating_int(*x);
}

// ISNAN, ISINF and ISFINITE: the test of a number (an Int, a Bool or a text is finite
// and never NaN; a complex number by its parts, as NumPy tests them), or of each element
// of a list, the result a list of Bools of the list's shape. With no argument, the test
// of nothing: not NaN, not infinite, finite.
template <bool (*Test)(double), bool OnOther>
TaqlOutcome<TqValue> float_test(std::string_view name, const TqValue& value) {
  // `OnOther` is both the answer for values that are no Float and no list, and the choice of how
  // the two parts of a complex number combine. It is true for ISFINITE and false for the other two
  // tests.
  if (const auto* f = value.get_if<double>()) return Test(*f);
  const auto* list = value.get_if<TqArray>();
  if (list == nullptr) return TqValue(OnOther);
  if (list->is_complex_number()) {
    const auto [re, im] = complex_parts(value);
    // A complex number is finite only if both parts are, but NaN or infinite as soon as one part
    // is. With parts 1 and infinity, ISINF is true and ISFINITE false.
    return TqValue(OnOther ? Test(re) && Test(im) : Test(re) || Test(im));
  }
  // One byte per element in flat order, so position k of the result answers for position k of the
  // input whatever the shape.
  std::vector<std::uint8_t> out(list->size());
  if (const auto* f = std::get_if<std::vector<double>>(&list->storage())) {
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = Test((*f)[k]);
  } else if (const auto* z = std::get_if<std::vector<std::complex<double>>>(&list->storage())) {
    for (std::size_t k = 0; k < out.size(); ++k) {
      const bool re = Test((*z)[k].real()), im = Test((*z)[k].imag());
      out[k] = OnOther ? re && im : re || im;
    }
  } else {
    // A boxed list holds numbers, texts and complex numbers; an array among them has no
    // one answer to stand in its place.
    for (std::size_t k = 0; k < out.size(); ++k) {
      const TqValue x = list->at(k);
      // Refusing nested arrays keeps the recursion below one level deep and its result a single
      // Bool, which the unchecked dereferences rely on. The error shows the whole list and not
      // just the element.
      if (element_list(x) != nullptr) return fail(refused_value(name, value));
      out[k] = *float_test<Test, OnOther>(name, x)->template get_if<bool>();
    }
  }
  TqArray result = TqArray::bools(std::move(out));
  // The flat result would otherwise lose the rows and columns of the input. A list without a shape
  // stays without one.
  if (list->shape() != nullptr) result.set_shape(*list->shape());
  return TqValue(std::move(result));
}
bool is_nan(double x) { return std::isnan(x); }
bool is_inf(double x) { return std::isinf(x); }
bool is_finite(double x) { return std::isfinite(x); }

template <bool (*Test)(double), bool OnOther>
TaqlOutcome<TqValue> fn_float_test(std::string_view name, Args& a) {
  // The count is not checked through arity, because an empty argument list has an answer of its
  // own. Arguments after the first are not read.
  if (a.empty()) return OnOther;
  return float_test<Test, OnOther>(name, a[0]);
}

TaqlOutcome<TqValue> fn_iif(std::string_view name, Args& args) {
  TV_CHECK(arity(name, args, 3));
  // One branch for the whole value: an array condition has no one truth value.
  if (const auto* list = element_list(args[0])) {
    return fail(TaqlError::eval(fmt::format(
        "the truth value of an array is ambiguous: the condition of {} gives an array of {} elements; use any() or all()",
        name, list->size())));
  }
  // Both branches arrive as finished values, so the condition only selects between them and does
  // not prevent the other from being computed. The chosen one is moved out of `args`, which must
  // not be read afterwards.
  return args[0].truthy() ? std::move(args[1]) : std::move(args[2]);
}

// The one-number functions: name, the double function and its library entry.
const std::unordered_map<std::string_view, std::pair<DoubleFn, Fn>>& double_functions() {
  // Each row names the same function twice: the bare pointer goes to unary_double_function, and
  // the checked wrapper goes into the function table. The two must agree, or a name would give
  // different results depending on the way it is called. LOG and LN are both the natural
  // logarithm.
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
  // Built once, on first use. The keys are views that own no text, so each name must live as long
  // as the program, as string literals do.
  static const std::unordered_map<std::string_view, Fn> table = [] {
    std::unordered_map<std::string_view, Fn> t;
    t["C"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return 299792458.0; };
    t["E"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return 2.718281828459045; };
    t["PI"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return 3.141592653589793; };
    t["ABS"] = fn_abs;
    // Copies the checked wrappers, so a function added to double_functions is also callable by
    // name without a second entry here.
    for (const auto& [name, entry] : double_functions()) t[name] = entry.second;
    t["SQUARE"] = t["SQR"] = fn_square;
    t["CUBE"] = fn_cube;
    t["POW"] = binary_math<pow_of>;
    t["FMOD"] = binary_math<fmod_of>;
    t["ATAN2"] = binary_math<atan2_of>;
    t["CEIL"] = rounding<ceil_of>;
    t["FLOOR"] = rounding<floor_of>;
    t["ROUND"] = rounding<round_of>;
    t["SIGN"] = fn_sign;
    t["INT"] = t["INTEGER"] = fn_int;
    t["ISNAN"] = fn_float_test<is_nan, false>;
    t["ISINF"] = fn_float_test<is_inf, false>;
    t["ISFINITE"] = fn_float_test<is_finite, true>;
    t["ISNULL"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return false; };
    t["ISDEFINED"] = [](std::string_view, Args&) -> TaqlOutcome<TqValue> { return true; };
    t["IIF"] = fn_iif;
    // These four fill the same map, so the names they add must also outlive it.
    add_stat_functions(t);
    add_string_functions(t);
    add_date_functions(t);
    add_array_functions(t);
    return t;
  }();
  return table;
}

}  // namespace

TaqlError refused_value(std::string_view name, const TqValue& value) {
  return eval_error(fmt::format("{} does not take {}", name, value_text(value)));
}

Status<TaqlError> arity(std::string_view name, const FnArgs& args, std::size_t n) {
  if (args.size() == n) return {};
  return fail(eval_error(fmt::format("{} expects {} argument(s), got {}", name, n, args.size())));
}

Status<TaqlError> arity_either(std::string_view name, const FnArgs& args, std::size_t lo) {
  // Fits a function with one optional last argument: with lo = 2, two or three arguments pass.
  if (args.size() == lo || args.size() == lo + 1) return {};
  return fail(eval_error(fmt::format("{} expects {} or {} arguments, got {}", name, lo, lo + 1, args.size())));
}

// Gives the bare Int and Float forms to a caller that applies them itself. Such a caller gets no
// overflow error, only an empty optional from the Int form, and has to deal with that. An empty
// result here means that the name has no such pair, as with SIGN.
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

// Returns null for a name that is not a one-number function, so the pointer must be tested before
// it is called.
DoubleFn unary_double_function(std::string_view name) {
  const auto it = double_functions().find(name);
  return it == double_functions().end() ? nullptr : it->second.first;
}

// Answers whether scalar_func would find the name, without calling anything. It repeats the same
// tests in the same order, so a change to one of the two functions belongs in the other as well.
bool is_library_function(std::string_view name) {
  // back() on an empty view is undefined, so this test has to come first.
  if (name.empty()) return false;
  // The final S decides nothing alone, since COS and ABS end in one too. What is left without it
  // must be a statistic.
  if (name.back() == 'S' && is_stat_name(name.substr(0, name.size() - 1))) return true;
  for (const std::string_view prefix : {std::string_view("RUNNING"), std::string_view("BOXED")}) {
    if (name.starts_with(prefix)) {
      const std::string_view rest = name.substr(prefix.size());
      // With FRACTILE after the prefix the name is not taken here, and the table lookup of the
      // whole name decides.
      if (rest != "FRACTILE" && is_stat_name(rest)) return true;
    }
  }
  return function_table().contains(name);
}

// Names are compared exactly as given, so letter case matters. The arguments come by value because
// a library function may move from them, as fn_iif does.
TaqlOutcome<TqValue> scalar_func(std::string_view name, std::vector<TqValue> args) {
  if (name.empty()) return fail(TaqlError::unknown_column_or_function(""));
  if (name.back() == 'S' && is_stat_name(name.substr(0, name.size() - 1))) {
    // Gets the full name as well as the statistic's, for SUMS both SUMS and SUM.
    return per_position(name, name.substr(0, name.size() - 1), args);
  }
  for (const std::string_view prefix : {std::string_view("RUNNING"), std::string_view("BOXED")}) {
    if (name.starts_with(prefix)) {
      const std::string_view rest = name.substr(prefix.size());
      // Only the statistic's name is passed on, so the same name with RUNNING or BOXED in front
      // leads to the same call.
      if (rest != "FRACTILE" && is_stat_name(rest)) return running(rest, args);
    }
  }
  const auto& table = function_table();
  if (const auto it = table.find(name); it != table.end()) return it->second(name, args);
  return fail(TaqlError::unknown_column_or_function(std::string(name)));
}

}  // namespace tavorine::taql
