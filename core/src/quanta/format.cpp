#include "quanta/format.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "quanta/calendar.hpp"

namespace tavorine::quanta {
namespace {

constexpr int kDisplayDigits = 5;
constexpr int kPlainDigits = 6;
constexpr double kPi = 3.141592653589793;
constexpr std::int64_t kSecondsPerDayInt = 86400;
constexpr std::int64_t kArcsecondsPerDegree = 3600;
// Below 1e-300 the power of ten no longer stays a normal number; the mantissa is then
// taken after lifting the value by this many decades.
constexpr int kTinyExponent = -300;
constexpr int kTinyLift = 20;

// 10^e by repeated multiplication; a negative power is the reciprocal.
double power_of_ten(std::int64_t e) { return int_power(10.0, e); }

// Drops trailing zeros after a decimal point, then the point itself.
void trim_fraction(std::string& digits) {
  if (digits.find('.') == std::string::npos) return;
  while (digits.back() == '0') digits.pop_back();
  if (digits.back() == '.') digits.pop_back();
}

std::string formatted_with(const Quantity& q, std::string (*other)(const Quantity&)) {
  if (q.has_dims(base_dims(kSecond))) {
    const auto days = q.value_in("d");
    return time_of_day(days ? *days : q.value);
  }
  if (q.has_dims(base_dims(kRadian))) {
    const auto radians = q.value_in("rad");
    return angle_form(radians ? *radians : q.value);
  }
  return other(q);
}

}  // namespace

std::string format_g(int digits, double x) {
  if (x == 0.0) return "0";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  const double a = std::fabs(x);
  std::int64_t e = saturating_int(std::floor(std::log10(a)));
  const double scale = power_of_ten(digits - 1);
  double m;
  if (e < kTinyExponent) {
    m = std::round(a * power_of_ten(kTinyLift) / power_of_ten(e + kTinyLift) * scale) / scale;
  } else {
    m = std::round(a / power_of_ten(e) * scale) / scale;
  }
  if (m >= 10.0) {
    m /= 10.0;
    ++e;
  }
  const std::string_view sign = x < 0 ? "-" : "";
  if (-digits <= e && e < digits) {
    const int decimals = static_cast<int>(std::max<std::int64_t>(0, digits - 1 - e));
    std::string text = fmt::format("{:.{}f}", power_of_ten(e) * m, decimals);
    trim_fraction(text);
    return fmt::format("{}{}", sign, text);
  }
  std::string text = fmt::format("{:.{}f}", m, digits - 1);
  trim_fraction(text);
  return fmt::format("{}{}e{}{:02}", sign, text, e < 0 ? "-" : "+", e < 0 ? -e : e);
}

std::string value_and_unit(std::string_view number, std::string_view unit) {
  return fmt::format("{} {}", number, unit);
}

std::string display_form(const Quantity& q) {
  return value_and_unit(format_g(kDisplayDigits, q.value), q.unit.text);
}

std::string plain_form(const Quantity& q) {
  return value_and_unit(format_g(kPlainDigits, q.value), q.unit.text);
}

std::string canonical_form(const Quantity& q) {
  return value_and_unit(format_g(kDisplayDigits, q.si_value()), q.unit.canonical_string());
}

std::string representation_form(const Quantity& q) { return formatted_with(q, plain_form); }

std::string formatted_form(const Quantity& q) { return formatted_with(q, display_form); }

// Rounds to whole seconds first and carries from there, so that a time half a second or less
// before a full minute shows the next minute (12:34:59.6 is 12:34:60 only before rounding).
std::string time_of_day(double days) {
  double fraction = std::fmod(days - std::trunc(days), 1.0);
  if (fraction < 0) fraction += 1.0;
  std::int64_t seconds = saturating_int(std::round(fraction * kSecondsPerDay));
  // A time rounded up to midnight belongs to the next day, which this form does not show.
  if (seconds >= kSecondsPerDayInt) seconds -= kSecondsPerDayInt;
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Rounds the part below a degree to whole arcseconds first, then carries into minutes and
// degrees: 29.99999999 degrees shows as +030.00.00, never +029.59.60.
std::string angle_form(double radians) {
  const double degrees = radians * 180.0 / kPi;
  const std::string_view sign = degrees < 0 ? "-" : "+";
  const double a = std::fabs(degrees);
  std::int64_t whole = saturating_int(std::floor(a));
  std::int64_t arcseconds = saturating_int(std::round((a - std::floor(a)) * kArcsecondsPerDegree));
  if (arcseconds >= kArcsecondsPerDegree) {
    arcseconds -= kArcsecondsPerDegree;
    if (whole < std::numeric_limits<std::int64_t>::max()) ++whole;
  }
  return fmt::format("{}{:03}.{:02}.{:02}", sign, whole, arcseconds / 60, arcseconds % 60);
}

}  // namespace tavorine::quanta
