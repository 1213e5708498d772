// Calendar conversions between Modified Julian Dates (days since 1858-11-17 00:00, the
// fraction being the time of day) and civil dates. Dates before 1582-10-15 are shown in
// the Julian calendar; day counts from civil dates use the proleptic Gregorian one.
#pragma once

#include <cstdint>

#include "quanta/error.hpp"
#include "result.hpp"

namespace tavorine::quanta {

// MJD of 1970-01-01: civil_days() + kUnixEpochMjd is an MJD.
inline constexpr std::int64_t kUnixEpochMjd = 40587;
inline constexpr double kSecondsPerDay = 86400.0;

struct CivilDate {
  std::int64_t year;
  std::int64_t month;  // 1 to 12
  std::int64_t day;    // 1 to 31
  bool operator==(const CivilDate&) const = default;
};

struct DayTime {
  std::int64_t hours;    // 0 to 23 (24 only for a negative fraction too small to add to 1)
  std::int64_t minutes;  // 0 to 59
  double seconds;        // unrounded, [0, 60)
};

// The integer part of x, saturating at the 64-bit limits; NaN gives 0.
std::int64_t saturating_int(double x);

// Year, month and day of the MJD's civil day (the fraction is ignored). MJDs beyond
// about 4.5e15 days (or infinite) are refused; NaN counts as 0.
Result<CivilDate, Error> mjd_ymd(double mjd);

// The time of day of the MJD's fraction (also for negative MJDs).
DayTime mjd_hms(double mjd);

// Days since 1970-01-01 in the proleptic Gregorian calendar. The day is counted on
// linearly (day 0 is the last day of the previous month), months 13 and 14 are those
// of the next year; dates whose count would leave 64 bits are refused.
Result<std::int64_t, Error> civil_days(std::int64_t year, std::int64_t month, std::int64_t day);

// The ISO 8601 week number without its wrap into neighbouring years: 0 for days before
// the year's first week, 53 for late-December days whose week belongs to the next year.
Result<std::int64_t, Error> mjd_yearweek(double mjd);

}  // namespace tavorine::quanta
