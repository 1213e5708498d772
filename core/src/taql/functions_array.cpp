// The array and complex functions of the function library. Arrays are lists, which keep
// the shape of the cell they were read from; a complex number is a two-element list, real
// part first, marked as a number: the array functions take it as the one value it is.
#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
#include <limits>

#include <fmt/format.h>

#include "taql/functions_internal.hpp"

namespace tavorine::taql {

namespace {

// Of values, the list of them; of arrays of one shape, the array they stack to.
TaqlOutcome<TqValue> fn_array(std::string_view name, FnArgs& args) {
  auto stack = stack_values(name, std::move(args));
  if (!stack) return fail(eval_error(std::move(stack).error()));
  return std::move(*stack);
}

TaqlOutcome<TqValue> fn_flatten(std::string_view, FnArgs& args) {
  std::vector<TqValue> out;
  for (TqValue& a : args) {
    if (auto* list = element_list(a)) {
      std::vector<TqValue>& items = list->boxed();
      std::move(items.begin(), items.end(), std::back_inserter(out));
    } else {
      out.push_back(std::move(a));
    }
  }
  return TqArray(std::move(out));
}

const TqArray* first_list(const FnArgs& args) { return args.empty() ? nullptr : element_list(args[0]); }

std::vector<std::int64_t> extents(const TqArray& list) {
  const std::vector<std::uint32_t> shape = list_extents(list);
  return {shape.begin(), shape.end()};
}

TaqlOutcome<TqValue> fn_shape(std::string_view, FnArgs& args) {
  const TqArray* list = first_list(args);
  if (!list) return TqArray(std::vector<std::int64_t>{});
  return TqArray(extents(*list));
}

TaqlOutcome<TqValue> fn_ndim(std::string_view, FnArgs& args) {
  const TqArray* list = first_list(args);
  return static_cast<std::int64_t>(list ? extents(*list).size() : 0);
}

TaqlOutcome<TqValue> fn_count(std::string_view, FnArgs& args) {
  if (args.empty()) return std::int64_t{0};
  if (const auto* list = element_list(args[0])) return static_cast<std::int64_t>(list->size());
  if (const auto* s = args[0].get_if<std::string>()) return char_count(*s);
  return std::int64_t{1};
}

// The axes a reversal flips, as NumPy numbers them (negative ones from the last): those
// the arguments after the array name, each an integer or an array of integers; every
// axis when none is named.
TaqlOutcome<std::vector<bool>> flipped_axes(std::string_view name, std::span<const TqValue> named, std::size_t ndim) {
  std::vector<bool> flip(ndim, named.empty());
  const auto take = [&](const TqValue& v) -> Status<TaqlError> {
    const auto* axis = v.get_if<std::int64_t>();
    const auto n = static_cast<std::int64_t>(ndim);
    if (axis == nullptr || *axis < -n || *axis >= n) {
      return fail(eval_error(fmt::format("{}: {} is no axis of an array of {} axes", name, value_text(v), ndim)));
    }
    flip[static_cast<std::size_t>(*axis < 0 ? *axis + n : *axis)] = true;
    return {};
  };
  for (const TqValue& v : named) {
    if (const auto* list = element_list(v)) {
      for (std::size_t i = 0; i < list->size(); ++i) TV_CHECK(take(list->at(i)));
    } else {
      TV_CHECK(take(v));
    }
  }
  return flip;
}

// The strides of an array's axes in its elements, last axis fastest.
std::vector<std::ptrdiff_t> strides_of(const std::vector<std::uint32_t>& shape) {
  std::vector<std::ptrdiff_t> strides(shape.size(), 1);
  for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * static_cast<std::ptrdiff_t>(shape[d]);
  return strides;
}

// The list's elements walked into an array of `shape`: the first from element `start`,
// and each step along axis d of the result a step of `steps[d]` elements in the list.
// The form, typed or boxed, is kept.
TqArray rearranged(const TqArray& list, const std::vector<std::uint32_t>& shape, std::ptrdiff_t start,
                   const std::vector<std::ptrdiff_t>& steps) {
  TqArray out = std::visit(
      [&](const auto& items) {
        std::decay_t<decltype(items)> moved(items.size());
        std::vector<std::uint32_t> index(shape.size(), 0);
        std::ptrdiff_t from = start;
        for (std::size_t k = 0; k < moved.size(); ++k) {
          moved[k] = items[static_cast<std::size_t>(from)];
          // The next index, last axis fastest, and the element it stands on.
          for (std::size_t d = shape.size(); d-- > 0;) {
            from += steps[d];
            if (++index[d] < shape[d]) break;
            from -= steps[d] * static_cast<std::ptrdiff_t>(shape[d]);
            index[d] = 0;
          }
        }
        if constexpr (std::is_same_v<std::decay_t<decltype(items)>, std::vector<std::uint8_t>>) {
          return TqArray::bools(std::move(moved));
        } else {
          return TqArray(std::move(moved));
        }
      },
      list.storage());
  out.set_shape(shape);
  return out;
}

// AREVERSE(a) as np.flip(a): every axis reversed; AREVERSE(a, axes...) those axes alone.
TaqlOutcome<TqValue> fn_areverse(std::string_view name, FnArgs& args) {
  if (args.empty()) return std::int64_t{0};
  const auto* list = element_list(args[0]);
  if (!list) return std::move(args[0]);
  const std::vector<std::uint32_t> shape = list_extents(*list);
  const std::vector<bool> flip = TV_TRY(flipped_axes(name, std::span(args).subspan(1), shape.size()));
  std::vector<std::ptrdiff_t> steps = strides_of(shape);
  std::ptrdiff_t start = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (!flip[d] || shape[d] == 0) continue;
    start += steps[d] * (static_cast<std::ptrdiff_t>(shape[d]) - 1);
    steps[d] = -steps[d];
  }
  return rearranged(*list, shape, start, steps);
}

// TRANSPOSE(a) as np.transpose(a): the axes in reverse order.
TaqlOutcome<TqValue> fn_transpose(std::string_view, FnArgs& args) {
  if (args.empty()) return std::int64_t{0};
  const auto* list = element_list(args[0]);
  if (!list || list->shape() == nullptr) return std::move(args[0]);
  const std::vector<std::uint32_t>& shape = *list->shape();
  std::vector<std::ptrdiff_t> steps = strides_of(shape);
  std::reverse(steps.begin(), steps.end());
  return rearranged(*list, std::vector<std::uint32_t>(shape.rbegin(), shape.rend()), 0, steps);
}

TqValue complex_value(double re, double im) { return TqArray::complex_number({re, im}); }

// What each complex function gives: for a complex number (re, im), and for a real
// number x, which stays real: ABS, AMPLITUDE and NORM |x|, REAL x, IMAG 0, ARG and PHASE
// 0 or pi, CONJ x; and what it makes of an Int.
struct ComplexRule {
  enum class OnInt : std::uint8_t { Keep, AsFloat, Abs, Magnitude };
  TqValue (*on_complex)(double re, double im);
  double (*on_real)(double x);
  OnInt on_int;
  bool conjugate = false;
};

TqValue real_of(double re, double) { return re; }
TqValue imag_of(double, double im) { return im; }
TqValue conj_of(double re, double im) { return complex_value(re, -im); }
TqValue ampl_of(double re, double im) { return complex_amplitude(re, im); }
TqValue arg_of(double re, double im) { return complex_phase(re, im); }
double same_real(double x) { return x; }
double zero_imag(double) { return 0.0; }
double abs_real(double x) { return std::fabs(x); }
double arg_real(double x) { return std::atan2(0.0, x); }

using OnInt = ComplexRule::OnInt;
constexpr ComplexRule kReal{real_of, same_real, OnInt::AsFloat};
constexpr ComplexRule kImag{imag_of, zero_imag, OnInt::AsFloat};
constexpr ComplexRule kConj{conj_of, same_real, OnInt::Keep, true};
// ABS keeps an Int an Int; the amplitude of any number is a Float.
constexpr ComplexRule kAbs{ampl_of, abs_real, OnInt::Abs};
constexpr ComplexRule kAmpl{ampl_of, abs_real, OnInt::AsFloat};
constexpr ComplexRule kArg{arg_of, arg_real, OnInt::AsFloat};
constexpr ComplexRule kNorm{ampl_of, abs_real, OnInt::Magnitude};

TaqlOutcome<TqValue> fn_complex(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 2));
  if (!as_f(args[0]) || !as_f(args[1])) {
    return fail(eval_error(fmt::format("{} takes two numbers, got {} and {}", name, value_text(args[0]),
                                       value_text(args[1]))));
  }
  return complex_value(*as_f(args[0]), *as_f(args[1]));
}

// An Int under the rule: CONJ keeps it, ABS gives |x| (an error past 64 bits), NORM |x|
// with the smallest Int, whose magnitude no Int holds, given back as it is; nothing for
// the others, whose Float the number's rule gives.
std::optional<TaqlOutcome<TqValue>> integer_rule(std::string_view name, const ComplexRule& rule, std::int64_t i) {
  using Out = TaqlOutcome<TqValue>;
  switch (rule.on_int) {
    case OnInt::AsFloat: return std::nullopt;
    case OnInt::Keep: return Out(TqValue(i));
    case OnInt::Abs:
      if (i == std::numeric_limits<std::int64_t>::min()) break;
      return Out(TqValue(i < 0 ? -i : i));
    case OnInt::Magnitude: return Out(TqValue(i < 0 && i != std::numeric_limits<std::int64_t>::min() ? -i : i));
  }
  return Out(fail(integer_overflow(fmt::format("{}({})", name, i))));
}

// A function of complex numbers: on a complex number, on a real number (which stays
// real), or element by element on a list of them, the result then a list of as many
// elements and of the cell's shape.
TaqlOutcome<TqValue> complex_function(std::string_view name, FnArgs& args, const ComplexRule& rule) {
  TV_CHECK(arity(name, args, 1));
  const TqValue& arg = args[0];
  if (const auto* i = arg.get_if<std::int64_t>()) {
    if (auto r = integer_rule(name, rule, *i)) return std::move(*r);
  }
  if (const auto x = as_f(arg)) return rule.on_real(*x);
  const auto* list = arg.get_if<TqArray>();
  if (list == nullptr) return fail(refused_value(name, arg));
  if (list->is_complex_number()) {
    const auto [re, im] = complex_parts(arg);
    return rule.on_complex(re, im);
  }
  TqArray out;
  if (const auto* z = std::get_if<std::vector<std::complex<double>>>(&list->storage())) {
    if (rule.conjugate) {
      std::vector<std::complex<double>> values(z->size());
      for (std::size_t k = 0; k < values.size(); ++k) values[k] = std::conj((*z)[k]);
      out = TqArray(std::move(values));
    } else {
      std::vector<double> values(z->size());
      for (std::size_t k = 0; k < values.size(); ++k) {
        values[k] = *rule.on_complex((*z)[k].real(), (*z)[k].imag()).template get_if<double>();
      }
      out = TqArray(std::move(values));
    }
  } else if (const auto* f = std::get_if<std::vector<double>>(&list->storage())) {
    std::vector<double> values(f->size());
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = rule.on_real((*f)[k]);
    out = TqArray(std::move(values));
  } else {
    // Integers, Bools and boxed lists: each element by the rule of its own kind.
    std::vector<TqValue> values;
    values.reserve(list->size());
    for (std::size_t k = 0; k < list->size(); ++k) {
      FnArgs one{list->at(k)};
      if (one[0].kind() == TqKind::Bool) one[0] = std::int64_t{*one[0].get_if<bool>()};
      if (element_list(one[0]) != nullptr) {
        return fail(refused_value(name, arg));
      }
      values.push_back(TV_TRY(complex_function(name, one, rule)));
    }
    // A list of Ints or of Floats keeps one typed vector.
    const auto all = [&](TqKind kind) {
      return !values.empty() && std::all_of(values.begin(), values.end(), [&](const TqValue& v) { return v.kind() == kind; });
    };
    if (all(TqKind::Int)) {
      std::vector<std::int64_t> ints;
      for (const TqValue& v : values) ints.push_back(*v.get_if<std::int64_t>());
      out = TqArray(std::move(ints));
    } else if (all(TqKind::Float)) {
      std::vector<double> floats;
      for (const TqValue& v : values) floats.push_back(*v.get_if<double>());
      out = TqArray(std::move(floats));
    } else {
      out = TqArray(std::move(values));
    }
  }
  if (list->shape() != nullptr) out.set_shape(*list->shape());
  return out;
}

template <const ComplexRule& Rule>
TaqlOutcome<TqValue> complex_entry(std::string_view name, FnArgs& args) {
  return complex_function(name, args, Rule);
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
  return complex_function(name, args, kAbs);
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
  t["REAL"] = complex_entry<kReal>;
  t["IMAG"] = complex_entry<kImag>;
  t["CONJ"] = complex_entry<kConj>;
  t["AMPL"] = t["AMPLITUDE"] = complex_entry<kAmpl>;
  t["NORM"] = complex_entry<kNorm>;
  t["ARG"] = t["PHASE"] = complex_entry<kArg>;
}

}  // namespace tavorine::taql
