// Text forms of numbers and quantities: the significant-digit number formatter and the
// display, plain, canonical, time-of-day and angle forms built on it.
#pragma once

#include <string>
#include <string_view>

#include "quanta/quantity.hpp"

namespace tavorine::quanta {

// x with `digits` significant digits: fixed notation for exponents -digits to
// digits-1, exponent notation (1.2346e+05) otherwise; trailing zeros dropped.
// Zero is "0", NaN "NaN", infinities "inf" and "-inf".
std::string format_g(int digits, double x);

// "{number} {unit}"; with an empty unit the number and one trailing blank.
std::string value_and_unit(std::string_view number, std::string_view unit);

std::string display_form(const Quantity& q);    // 5 digits: str()
std::string plain_form(const Quantity& q);      // 6 digits: to_string()
std::string canonical_form(const Quantity& q);  // SI value (5 digits) and canonical unit
// Time-of-day "HH:MM:SS" for times (exponents exactly s), angle "+DDD.MM.SS" for
// angles (exactly rad), else the plain form: repr().
std::string representation_form(const Quantity& q);
// As representation_form, but the display form for other units.
std::string formatted_form(const Quantity& q);

// "HH:MM:SS" of the fraction of a day; nothing carries, so 60 can show in the seconds.
std::string time_of_day(double days);
// "+DDD.MM.SS" of an angle in radians, not reduced into a range; nothing carries.
std::string angle_form(double radians);

}  // namespace tavorine::quanta
