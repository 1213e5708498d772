// The array and complex functions of the function library. Arrays are one-dimensional
// lists; a complex number is a two-element list, real part first.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "taql/functions_internal.hpp"

namespace tavorine::taql {

namespace {

TaqlOutcome<TqValue> fn_array(std::string_view, FnArgs& args) { return TqArray(std::move(args)); }

TaqlOutcome<TqValue> fn_flatten(std::string_view, FnArgs& args) {
  std::vector<TqValue> out;
  for (TqValue& a : args) {
    if (auto* list = a.get_if<TqArray>()) {
      std::vector<TqValue>& items = list->boxed();
      std::move(items.begin(), items.end(), std::back_inserter(out));
    } else {
      out.push_back(std::move(a));
    }
  }
  return TqArray(std::move(out));
}

const TqArray* first_list(const FnArgs& args) { return args.empty() ? nullptr : args[0].get_if<TqArray>(); }

TaqlOutcome<TqValue> fn_shape(std::string_view, FnArgs& args) {
  const TqArray* list = first_list(args);
  if (!list) return TqArray(std::vector<std::int64_t>{});
  return TqArray(std::vector<std::int64_t>{static_cast<std::int64_t>(list->size())});
}

TaqlOutcome<TqValue> fn_ndim(std::string_view, FnArgs& args) { return std::int64_t{first_list(args) != nullptr}; }

TaqlOutcome<TqValue> fn_count(std::string_view, FnArgs& args) {
  if (args.empty()) return std::int64_t{0};
  if (const auto* list = args[0].get_if<TqArray>()) return static_cast<std::int64_t>(list->size());
  if (const auto* s = args[0].get_if<std::string>()) return char_count(*s);
  return std::int64_t{1};
}

TaqlOutcome<TqValue> fn_areverse(std::string_view, FnArgs& args) {
  if (args.empty()) return std::int64_t{0};
  const auto* list = args[0].get_if<TqArray>();
  if (!list) return std::move(args[0]);
  // A typed list stays typed.
  return std::visit(
      [](const auto& items) -> TqValue {
        auto reversed = items;
        std::reverse(reversed.begin(), reversed.end());
        if constexpr (std::is_same_v<std::decay_t<decltype(items)>, std::vector<std::uint8_t>>) {
          return TqArray::bools(std::move(reversed));
        } else {
          return TqArray(std::move(reversed));
        }
      },
      list->storage());
}

TaqlOutcome<TqValue> fn_transpose(std::string_view, FnArgs& args) {
  if (args.empty()) return std::int64_t{0};
  return std::move(args[0]);
}

TqValue complex_value(double re, double im) { return TqArray(std::vector<double>{re, im}); }

TaqlOutcome<TqValue> fn_complex(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 2));
  for (const TqValue& a : args) {
    if (!as_f(a)) return fail(eval_error(fmt::format("{}(a,b): non-number {}", name, debug_text(a))));
  }
  return complex_value(*as_f(args[0]), *as_f(args[1]));
}

template <TqValue (*F)(double re, double im)>
TaqlOutcome<TqValue> complex_function(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 1));
  const auto [re, im] = complex_parts(args[0]);
  return F(re, im);
}

TqValue real_of(double re, double) { return re; }
TqValue imag_of(double, double im) { return im; }
TqValue conj_of(double re, double im) { return complex_value(re, -im); }
TqValue ampl_of(double re, double im) { return std::hypot(re, im); }
TqValue arg_of(double re, double im) { return std::atan2(im, re); }

TaqlOutcome<TqValue> fn_norm(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 1));
  if (const auto* i = args[0].get_if<std::int64_t>()) {
    return *i == std::numeric_limits<std::int64_t>::min() || *i >= 0 ? *i : -*i;
  }
  const auto [re, im] = complex_parts(args[0]);
  return std::hypot(re, im);
}

double part_of(const TqValue& v) {
  if (v.kind() == TqKind::Bool || v.kind() == TqKind::Int || v.kind() == TqKind::Float) return *as_f(v);
  return 0.0;
}

}  // namespace

std::pair<double, double> complex_parts(const TqValue& value) {
  if (const auto* list = value.get_if<TqArray>()) {
    if (list->size() != 2) return {0.0, 0.0};
    return {part_of(list->at(0)), part_of(list->at(1))};
  }
  if (const auto x = as_f(value)) return {*x, 0.0};
  return {0.0, 0.0};
}

void add_array_functions(FunctionTable& t) {
  t["ARRAY"] = fn_array;
  t["FLATTEN"] = t["ARRAYFLATTEN"] = fn_flatten;
  t["SHAPE"] = fn_shape;
  t["NDIM"] = fn_ndim;
  t["COUNT"] = t["NELEMENTS"] = fn_count;
  t["AREVERSE"] = t["REVERSEARRAY"] = fn_areverse;
  t["TRANSPOSE"] = fn_transpose;
  t["COMPLEX"] = t["FORMCOMPLEX"] = fn_complex;
  t["REAL"] = complex_function<real_of>;
  t["IMAG"] = complex_function<imag_of>;
  t["CONJ"] = complex_function<conj_of>;
  t["AMPL"] = t["AMPLITUDE"] = complex_function<ampl_of>;
  t["NORM"] = fn_norm;
  t["ARG"] = t["PHASE"] = complex_function<arg_of>;
}

}  // namespace tavorine::taql
