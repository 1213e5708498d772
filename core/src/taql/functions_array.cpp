// The array and complex functions of the function library. Arrays are one-dimensional
// lists; a complex number is a two-element list, real part first.
#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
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

TqValue real_of(double re, double) { return re; }
TqValue imag_of(double, double im) { return im; }
TqValue conj_of(double re, double im) { return complex_value(re, -im); }
TqValue ampl_of(double re, double im) { return std::hypot(re, im); }
TqValue arg_of(double re, double im) { return std::atan2(im, re); }

TaqlOutcome<TqValue> fn_complex(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 2));
  for (const TqValue& a : args) {
    if (!as_f(a)) return fail(eval_error(fmt::format("{}(a,b): non-number {}", name, value_text(a))));
  }
  return complex_value(*as_f(args[0]), *as_f(args[1]));
}

// The complex numbers a complex function takes element by element: those of a list of
// complex elements, of a list of numbers other than a two-number list (each a real
// number), or of a boxed list of numbers and two-number lists. Nothing for a single
// number, a two-number list (one complex number) or any other value.
std::optional<std::vector<std::complex<double>>> complex_elements(const TqValue& value) {
  const auto* list = value.get_if<TqArray>();
  if (list == nullptr) return std::nullopt;
  if (const auto* z = std::get_if<std::vector<std::complex<double>>>(&list->storage())) return *z;
  const auto number = [](const TqValue& v) { return v.kind() == TqKind::Bool || v.kind() == TqKind::Int || v.kind() == TqKind::Float; };
  std::vector<std::complex<double>> out;
  out.reserve(list->size());
  bool all_numbers = true;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const TqValue v = list->at(i);
    if (number(v)) {
      out.emplace_back(*as_f(v), 0.0);
      continue;
    }
    all_numbers = false;
    const auto* pair = v.get_if<TqArray>();
    if (pair == nullptr || pair->size() != 2 || !number(pair->at(0)) || !number(pair->at(1))) return std::nullopt;
    out.emplace_back(*as_f(pair->at(0)), *as_f(pair->at(1)));
  }
  if (all_numbers && list->size() == 2) return std::nullopt;  // one complex number
  return out;
}

// Whether the value is one complex number: a number, or a list of two numbers.
bool is_complex_scalar(const TqValue& value) {
  if (as_f(value)) return true;
  const auto* list = value.get_if<TqArray>();
  return list != nullptr && list->size() == 2 && list->form() != TqArray::Form::Complex && as_f(list->at(0)) &&
         as_f(list->at(1));
}

// A function of one complex number, applied to a number, a complex number, or element
// by element to an array of them (the result then an array of as many elements).
template <TqValue (*F)(double re, double im)>
TaqlOutcome<TqValue> complex_function(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 1));
  if (is_complex_scalar(args[0])) {
    const auto [re, im] = complex_parts(args[0]);
    return F(re, im);
  }
  const auto elements = complex_elements(args[0]);
  if (!elements) return fail(refused_value(name, args[0]));
  // The result keeps the shape of the argument's cell.
  const std::vector<std::uint32_t>* shape = args[0].get_if<TqArray>()->shape();
  TqArray out = [&] {
    if constexpr (F == conj_of) {
      std::vector<std::complex<double>> values(elements->size());
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::conj((*elements)[i]);
      return TqArray(std::move(values));
    } else {
      std::vector<double> values(elements->size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = *F((*elements)[i].real(), (*elements)[i].imag()).template get_if<double>();
      }
      return TqArray(std::move(values));
    }
  }();
  if (shape != nullptr) out.set_shape(*shape);
  return out;
}

TaqlOutcome<TqValue> fn_norm(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 1));
  if (const auto* i = args[0].get_if<std::int64_t>()) {
    if (*i == std::numeric_limits<std::int64_t>::min()) return fail(integer_overflow(fmt::format("{}({})", name, *i)));
    return *i >= 0 ? *i : -*i;
  }
  return complex_function<ampl_of>(name, args);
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

TaqlOutcome<TqValue> complex_amplitude(std::string_view name, FnArgs& args) {
  return complex_function<ampl_of>(name, args);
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
