/*
 * Turns Modified Julian Dates into civil dates, times of day and week numbers, and civil dates
 * into day counts. mjd_yearweek builds on mjd_ymd and passes its error on, while civil_days works
 * the other way in checked integer arithmetic. No state is shared, so the calls need no order.
 */
#include "quanta/calendar.hpp"

#include <cmath>
#include <limits>

namespace tavorine::quanta {
namespace {

// Beyond this many days the floating-point steps below no longer hold whole days
// exactly and their integer conversions could leave 64 bits.
constexpr double kMaxCalendarDays = 4503599627370496.0;  // 2^52

// Julian day number of MJD 0's civil day, minus one (MJD starts at midnight).
constexpr std::int64_t kMjdToJdn = 2400001;
// The first Julian day number of the Gregorian calendar (1582-10-15).
constexpr std::int64_t kGregorianStartJdn = 2299161;

bool is_leap(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Rounds towards minus infinity, where C++ division rounds towards zero, so that negative years
// land in the right era: floor_div(-1, 400) is -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t saturating_int(double x) {
  if (std::isnan(x)) return 0;
  // A cast beyond 64 bits is undefined. The largest integer has no exact double, so the test is >=
  // 2^63.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

Result<CivilDate, Error> mjd_ymd(double mjd) {
  const double whole = std::isnan(mjd) ? 0.0 : std::floor(mjd);
  if (!(std::fabs(whole) <= kMaxCalendarDays)) return fail(Error::mjd_out_of_range(mjd));
  // Meeus, Astronomical Algorithms, chapter 7.
  const std::int64_t z = static_cast<std::int64_t>(whole) + kMjdToJdn;
  std::int64_t a = z;
  if (z >= kGregorianStartJdn) {
    // Puts back the leap days the Gregorian calendar drops: on its first day alpha is 11 and a
    // becomes z + 10.
    const auto alpha = static_cast<std::int64_t>(std::floor((static_cast<double>(z) - 1867216.25) / 36524.25));
    a = z + 1 + alpha - alpha / 4;
  }
  const std::int64_t b = a + 1524;
  const double c = std::floor((static_cast<double>(b) - 122.1) / 365.25);
  const double d = std::floor(365.25 * c);
  const double e = std::floor((static_cast<double>(b) - d) / 30.6001);
  const auto ie = static_cast<std::int64_t>(e);
  const std::int64_t day = b - static_cast<std::int64_t>(d) - static_cast<std::int64_t>(std::floor(30.6001 * e));
  // ie runs from 4 for March to 15 for February. MJD 51544 gives c = 6715 and ie = 14, hence
  // 2000-01-01.
  const std::int64_t month = ie < 14 ? ie - 1 : ie - 13;
  const std::int64_t year = static_cast<std::int64_t>(c) - (month > 2 ? 4716 : 4715);
  return CivilDate{year, month, day};
}

DayTime mjd_hms(double mjd) {
  double fraction = std::fmod(mjd - std::trunc(mjd), 1.0);
  // Before MJD 0 the fraction is negative: -0.25 becomes 0.75, which is 18:00:00.
  if (fraction < 0) fraction += 1.0;
  const double s = fraction * kSecondsPerDay;
  const std::int64_t hours = saturating_int(std::trunc(s / 3600.0));
  const double rest = s - static_cast<double>(hours) * 3600.0;
  const std::int64_t minutes = saturating_int(std::floor(rest / 60.0));
  return DayTime{hours, minutes, rest - static_cast<double>(minutes) * 60.0};
}

Result<std::int64_t, Error> civil_days(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Days-from-civil in 400-year eras of 146097 days, the year counted from March.
  std::int64_t y = year;
  std::int64_t mp = 0;
  std::int64_t doy = 0;
  std::int64_t era_days = 0;
  std::int64_t total = 0;
  const bool overflow =
      (month <= 2 && __builtin_sub_overflow(year, 1, &y)) ||
      __builtin_add_overflow(month, month >= 3 ? -3 : 9, &mp) ||
      __builtin_mul_overflow(mp, 153, &doy) || __builtin_add_overflow(doy, 2, &doy) ||
      __builtin_add_overflow(doy / 5, day, &doy) ||
      __builtin_mul_overflow(floor_div(y, 400), 146097, &era_days);
  if (overflow) return fail(Error::date_out_of_range(year, month, day));
  // The checked product above also bounds y, so this one cannot overflow; yoe lies in 0 to 399.
  const std::int64_t yoe = y - floor_div(y, 400) * 400;
  std::int64_t doe = 0;
  if (__builtin_add_overflow(yoe * 365 + yoe / 4 - yoe / 100, doy, &doe) ||
      __builtin_add_overflow(era_days, doe, &total) || __builtin_sub_overflow(total, 719469, &total))
    return fail(Error::date_out_of_range(year, month, day));
  // For 1970-01-01 y is 1969, doy 307 and doe 135081, so the total before the subtraction is
  // 719469 and the result 0.
  return total;
}

Result<std::int64_t, Error> mjd_yearweek(double mjd) {
  const CivilDate date = TV_TRY(mjd_ymd(mjd));
  const std::int64_t k = is_leap(date.year) ? 1 : 2;
  const std::int64_t day_of_year = 275 * date.month / 9 - k * ((date.month + 9) / 12) + date.day - 30;
  const std::int64_t whole = saturating_int(std::isnan(mjd) ? 0.0 : std::floor(mjd));
  std::int64_t weekday = (whole + 2) % 7;  // MJD 0 was a Wednesday (3)
  if (weekday < 0) weekday += 7;
  // weekday is 0 for Monday, hence the 1 added for ISO. Saturday 2000-01-01 gives (1 - 6 + 10) /
  // 7, rounded down to week 0.
  return floor_div(day_of_year - (weekday + 1) + 10, 7);
}

}  // namespace tavorine::quanta
