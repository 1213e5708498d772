/*
 * Builds the error values of the quantities module, pairing a kind with a message that is finished
 * on the spot. The arguments are formatted into a new string, so the views passed in need not
 * outlive the call. Input text goes through text::quoted, while unit and function names in some
 * messages are inserted as they are.
 */
#include "quanta/error.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace tavorine::quanta {

Error Error::invalid_unit_string(std::string_view text) {
  return {Kind::runtime, fmt::format("invalid unit string {}", text::quoted(text))};
}

Error Error::expected_unit_name(std::string_view found) {
  return {Kind::runtime, fmt::format("expected a unit name, found {}", text::quoted(found))};
}

Error Error::unbalanced_parentheses() { return {Kind::runtime, "unbalanced parentheses in unit"}; }

Error Error::unknown_unit(std::string_view name) {
  return {Kind::runtime, fmt::format("unknown unit {}", text::quoted(name))};
}

Error Error::exponent_out_of_range(std::string_view text) {
  return {Kind::runtime, fmt::format("unit exponent out of range in {}", text::quoted(text))};
}

// The target comes first in the message and in the parameters; both are string views, so swapped
// arguments would still compile.
Error Error::not_conforming(std::string_view target, std::string_view own) {
  return {Kind::runtime, fmt::format("unit {} is not conforming to {}", target, own)};
}

Error Error::cannot_add() {
  return {Kind::runtime, "cannot add quantities of different dimensions"};
}

Error Error::cannot_subtract() {
  return {Kind::runtime, "cannot subtract quantities of different dimensions"};
}

Error Error::exponents_out_of_range() {
  return {Kind::runtime, "unit exponents out of the 32-bit range"};
}

Error Error::illegal_unit_type(std::string_view function, std::string_view unit) {
  return {Kind::runtime, fmt::format("Quantum::{} illegal unit type '{}'", function, unit)};
}

Error Error::atan2_must_conform() { return {Kind::runtime, "atan2: quantities must conform"}; }

Error Error::zero_root_index() { return {Kind::bad_value, "root: zero index"}; }

// n is 64 bits wide so that the refused value can be shown in full.
Error Error::index_out_of_range(std::string_view function, std::int64_t n) {
  return {Kind::bad_value, fmt::format("{}: {} is outside the 32-bit range", function, n)};
}

Error Error::invalid_quantity_string(std::string_view text) {
  return {Kind::bad_value, fmt::format("invalid quantity string {}", text::quoted(text))};
}

Error Error::mjd_out_of_range(double mjd) {
  return {Kind::bad_value, fmt::format("MJD {} is outside the range of the calendar", mjd)};
}

// Shows the numbers as the caller gave them, unpadded: 2024, 1, 5 reads 2024-1-5. civil_days
// passes its original arguments, not the year shifted to start in March.
Error Error::date_out_of_range(std::int64_t year, std::int64_t month, std::int64_t day) {
  return {Kind::bad_value,
          fmt::format("date {}-{}-{} is outside the range of the calendar", year, month, day)};
}

Error Error::no_such_date(std::string_view text) {
  return {Kind::bad_value, fmt::format("date {} does not exist", text::quoted(text))};
}

}  // namespace tavorine::quanta
