// The pieces the function library's files share: the entry signature, the table the
// dispatch looks names up in, the arity checks with their messages, and the parts of
// each group of functions that other files call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "taql/eval_internal.hpp"

namespace tavorine::taql {

using FnArgs = std::vector<TqValue>;
// One library entry: the upper-cased name it was called by and its evaluated arguments
// (which it may consume).
using LibraryFn = TaqlOutcome<TqValue> (*)(std::string_view name, FnArgs& args);
using FunctionTable = std::unordered_map<std::string_view, LibraryFn>;

inline TaqlError eval_error(std::string message) { return TaqlError::eval(std::move(message)); }

// |re + i im| as every road gives it: correctly rounded where both parts are
// single-precision values (every stored complex64 value), hypot otherwise. Defined beside
// the block kernels, which compute the same form a window at a time.
double complex_amplitude(double re, double im);
// The angle of re + i im as every road gives it: within an ulp of the correctly rounded
// angle where both parts are single-precision values (the block kernel), atan2 otherwise.
double complex_phase(double re, double im);

// Eval "NAME does not take {value}": a function given a value of a kind it does not take.
TaqlError refused_value(std::string_view name, const TqValue& value);
// Exactly n arguments, else "NAME expects n argument(s), got k".
Status<TaqlError> arity(std::string_view name, const FnArgs& args, std::size_t n);
// lo or lo + 1 arguments, else "NAME expects lo or lo+1 arguments, got k".
Status<TaqlError> arity_either(std::string_view name, const FnArgs& args, std::size_t lo);

// The groups of the library add their entries to the dispatch table.
void add_string_functions(FunctionTable& table);
void add_date_functions(FunctionTable& table);
void add_array_functions(FunctionTable& table);
void add_stat_functions(FunctionTable& table);

// SUMS(a, b, ...): the statistic `stat` at each element position across the arguments.
TaqlOutcome<TqValue> per_position(std::string_view name, std::string_view stat, const FnArgs& args);
// RUNNINGSUM(a, ...): the statistic of every prefix of the arguments' elements.
TaqlOutcome<TqValue> running(std::string_view stat, const FnArgs& args);

// The number of characters (Unicode scalar values) of a text.
std::int64_t char_count(std::string_view text);
// Text without trimmable characters: mode 1 both ends, 2 the start, 3 the end. An empty
// set means Unicode white space; otherwise the set's characters are trimmed.
std::string str_trim(std::string_view text, int mode, std::string_view set);
// Characters start..end (both included; end defaults to the last), negative positions
// counted from the end once, both clamped into the text; empty when end < start.
std::string substr_of(std::string_view text, std::int64_t start, std::optional<std::int64_t> end);

// The MJD of a date argument: a number, or a date/time text.
TaqlOutcome<double> date_arg(const TqValue& value);
// An angle in radians as hours "HHhMMmSS.sss" (within one turn), and as signed degrees
// "+DDDdMMmSS.sss"; seconds that would show as 60.000 carry into the minutes. NaN and
// the infinities are written "NaN", "inf" and "-inf".
std::string hms_str(double angle);
std::string dms_str(double angle);

// The real and imaginary parts a value stands for; (0, 0) for anything not a number or
// a two-element list.
std::pair<double, double> complex_parts(const TqValue& value);
// ABS of complex numbers and arrays: |z| of a complex number, element by element of an
// array (an Int element stays an Int, as ABS keeps one).
TaqlOutcome<TqValue> complex_amplitude(std::string_view name, FnArgs& args);

}  // namespace tavorine::taql
