// The date, time and angle functions of the function library. Dates are MJDs; the
// calendar arithmetic is the quantities module's, so TaQL and quanta agree on every date.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "quanta/calendar.hpp"
#include "quanta/unit.hpp"
#include "taql/functions_internal.hpp"
#include "text.hpp"

namespace tavorine::taql {

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Pieces of a text split at any of the separators; empty pieces kept unless dropped.
std::vector<std::string_view> split(std::string_view text, std::string_view separators, bool drop_empty) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find_first_of(separators, from);
    const std::string_view piece = text.substr(from, at == std::string_view::npos ? at : at - from);
    if (!piece.empty() || !drop_empty) pieces.push_back(piece);
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parse_seconds(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

TaqlOutcome<double> date_text(const std::string& whole) {
  const std::string quoted = text::quoted(whole);
  const auto invalid = [&] { return fail(eval_error(fmt::format("invalid date string {}", quoted))); };
  const auto invalid_field = [&](std::string_view field) {
    return fail(eval_error(fmt::format("invalid date string {}: {}", quoted, field)));
  };
  const std::vector<std::string_view> parts = split(quanta::strip_space(whole), "T ", true);
  if (parts.empty()) return invalid();
  const std::vector<std::string_view> date = split(parts[0], "-/", false);
  if (date.size() != 3) return invalid();
  const auto year = parse_integer(date[0]);
  if (!year) return invalid_field("year");
  const auto month = parse_integer(date[1]);
  if (!month) return invalid_field("month");
  const auto day = parse_integer(date[2]);
  if (!day) return invalid_field("day");
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return invalid();
  std::int64_t hours = 0, minutes = 0;
  double seconds = 0;
  if (parts.size() > 1) {
    const std::vector<std::string_view> time = split(parts[1], ":", false);
    if (time.size() > 3) return invalid();
    const auto h = parse_integer(time[0]);
    if (!h) return invalid_field("hour");
    hours = *h;
    if (time.size() > 1) {
      const auto m = parse_integer(time[1]);
      if (!m) return invalid_field("minute");
      minutes = *m;
    }
    if (time.size() > 2) {
      const auto s = parse_seconds(time[2]);
      if (!s) return invalid();
      seconds = *s;
    }
  }
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || !(seconds >= 0 && seconds < 60)) return invalid();
  // A year whose day count leaves 64 bits, or whose MJD the calendar cannot show again,
  // is refused here rather than turned into a date nobody can read back.
  const auto days = quanta::civil_days(*year, *month, *day);
  if (!days) return invalid_field("year");
  const double mjd_day = static_cast<double>(*days + quanta::kUnixEpochMjd);
  if (!quanta::mjd_ymd(mjd_day)) return invalid_field("year");
  return mjd_day + (static_cast<double>(hours) * 3600 + static_cast<double>(minutes) * 60 + seconds) /
                       quanta::kSecondsPerDay;
}

std::int64_t weekday_index(double mjd) {
  const std::int64_t d = quanta::saturating_int(std::floor(mjd));
  return ((d % 7) + 7 + 2) % 7;
}

// An MJD the calendar has: a NaN or an infinity has no date, week or time of day (rather
// than those of MJD 0 or of a day far out).
TaqlOutcome<double> calendar_mjd(double mjd) {
  if (!std::isfinite(mjd)) {
    return fail(eval_error(fmt::format("MJD {} has no calendar date", std::isnan(mjd) ? "NaN" : mjd > 0 ? "inf" : "-inf")));
  }
  return mjd;
}

// The calendar date of an MJD.
TaqlOutcome<quanta::CivilDate> civil(double mjd) {
  TV_TRY(calendar_mjd(mjd));
  auto date = quanta::mjd_ymd(mjd);
  if (!date) return fail(eval_error(date.error().message()));
  return *date;
}

// Whole units (hours or degrees), minutes and seconds as they are shown, the seconds with
// three decimals: seconds that show as 60.000 are the next minute, 60 minutes the next
// whole unit, so that no text reads 59m60.000.
struct Sexagesimal {
  std::int64_t whole;
  std::int64_t minutes;
  double seconds;
};
Sexagesimal shown(std::int64_t whole, std::int64_t minutes, double seconds) {
  seconds = std::max(seconds, 0.0);  // never -0.000 from the rounding of the subtraction
  if (fmt::format("{:.3f}", seconds) == "60.000") {
    seconds = 0.0;
    if (++minutes == 60) {
      minutes = 0;
      ++whole;
    }
  }
  return {whole, minutes, seconds};
}

// The time of day shown to the millisecond, and whether it rounded up to the next
// midnight (shown as 00:00:00.000 of the next day).
struct ShownTime {
  std::string text;
  bool next_day = false;
};
ShownTime shown_time(double mjd) {
  const quanta::DayTime t = quanta::mjd_hms(mjd);
  Sexagesimal s = shown(t.hours, t.minutes, t.seconds);
  const bool next_day = s.whole >= 24;
  if (next_day) s.whole = 0;
  return {fmt::format("{:02}:{:02}:{:06.3f}", s.whole, s.minutes, s.seconds), next_day};
}

// One date function: the MJD of its single argument turned into the result.
template <TaqlOutcome<TqValue> (*F)(double)>
TaqlOutcome<TqValue> date_function(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 1));
  return F(TV_TRY(date_arg(args[0])));
}

TaqlOutcome<TqValue> mjd_of(double m) { return m; }
TaqlOutcome<TqValue> date_of(double m) { return std::floor(TV_TRY(calendar_mjd(m))); }
TaqlOutcome<TqValue> time_of(double m) {
  TV_TRY(calendar_mjd(m));
  double f = std::fmod(m - std::trunc(m), 1.0);
  if (f < 0) f += 1.0;
  return f * 2 * std::numbers::pi;
}
TaqlOutcome<TqValue> year_of(double m) { return TV_TRY(civil(m)).year; }
TaqlOutcome<TqValue> month_of(double m) { return TV_TRY(civil(m)).month; }
TaqlOutcome<TqValue> day_of(double m) { return TV_TRY(civil(m)).day; }
TaqlOutcome<TqValue> week_of(double m) {
  TV_TRY(calendar_mjd(m));
  auto week = quanta::mjd_yearweek(m);
  if (!week) return fail(eval_error(week.error().message()));
  return *week;
}
// The weekday of a day the calendar has.
TaqlOutcome<std::int64_t> weekday_of(double m) {
  TV_TRY(civil(m));
  return weekday_index(m);
}
TaqlOutcome<TqValue> dow_of(double m) { return TV_TRY(weekday_of(m)) + 1; }
TaqlOutcome<TqValue> cdow_of(double m) { return std::string(kWeekdays[TV_TRY(weekday_of(m))]); }
TaqlOutcome<TqValue> cmonth_of(double m) {
  return std::string(kMonths[TV_TRY(civil(m)).month - 1]);
}
TaqlOutcome<TqValue> cdate_of(double m) {
  const quanta::CivilDate d = TV_TRY(civil(m));
  return fmt::format("{:02}-{}-{:04}", d.day, kMonths[d.month - 1], d.year);
}
TaqlOutcome<TqValue> ctime_of(double m) {
  TV_TRY(civil(m));
  return shown_time(m).text;
}
TaqlOutcome<TqValue> ctod_of(double m) {
  const ShownTime t = shown_time(m);
  const quanta::CivilDate d = TV_TRY(civil(t.next_day ? std::floor(m) + 1 : m));
  return fmt::format("{:04}/{:02}/{:02}/{}", d.year, d.month, d.day, t.text);
}

template <std::string (*F)(double)>
TaqlOutcome<TqValue> angle_function(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 1));
  const auto x = as_f(args[0]);
  if (!x) return fail(eval_error(fmt::format("{} on non-number", name)));
  return F(*x);
}

TaqlOutcome<TqValue> fn_hdms(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 1));
  std::vector<std::string> out;
  std::optional<TaqlError> error;
  const auto add = [&](const TqValue& v) {
    if (error) return;
    const auto x = as_f(v);
    if (!x) error = eval_error("hdms on non-number");
    else out.push_back(dms_str(*x));
  };
  // An array element by element, its shape kept; a complex number is no angle.
  const TqArray* a = element_list(args[0]);
  if (a != nullptr) {
    for (std::size_t i = 0; i < a->size(); ++i) add(a->at(i));
  } else {
    add(args[0]);
  }
  if (error) return fail(std::move(*error));
  TqArray texts(std::move(out));
  if (a != nullptr && a->shape() != nullptr) texts.set_shape(*a->shape());
  return texts;
}

}  // namespace

TaqlOutcome<double> date_arg(const TqValue& value) {
  if (const auto* i = value.get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* f = value.get_if<double>()) return *f;
  if (const auto* s = value.get_if<std::string>()) return date_text(*s);
  return fail(eval_error(fmt::format("date/time on non-date {}", value_text(value))));
}

namespace {

// The text of an angle that is no number of turns: as TaQL writes such a Float.
std::optional<std::string> not_finite_text(double angle) {
  if (std::isfinite(angle)) return std::nullopt;
  return std::string(std::isnan(angle) ? "NaN" : angle > 0 ? "inf" : "-inf");
}

}  // namespace

std::string hms_str(double angle) {
  if (auto text = not_finite_text(angle)) return *std::move(text);
  const double t = angle / (2 * std::numbers::pi);
  const double h = (t - std::floor(t)) * 24;
  const std::int64_t hours = quanta::saturating_int(std::floor(h));
  const double r = h - static_cast<double>(hours);
  const std::int64_t minutes = quanta::saturating_int(std::floor(r * 60));
  Sexagesimal s = shown(hours, minutes, r * 3600 - static_cast<double>(minutes) * 60);
  if (s.whole >= 24) s.whole = 0;  // a full turn is 0h, as every angle is taken within one
  return fmt::format("{:02}h{:02}m{:06.3f}", s.whole, s.minutes, s.seconds);
}

std::string dms_str(double angle) {
  if (auto text = not_finite_text(angle)) return *std::move(text);
  const double a = angle * 180 / std::numbers::pi;
  const double b = std::fabs(a);
  const std::int64_t degrees = quanta::saturating_int(std::floor(b));
  const double r = b - static_cast<double>(degrees);
  const std::int64_t minutes = quanta::saturating_int(std::floor(r * 60));
  const Sexagesimal s = shown(degrees, minutes, r * 3600 - static_cast<double>(minutes) * 60);
  return fmt::format("{}{:03}d{:02}m{:06.3f}", a < 0 ? '-' : '+', s.whole, s.minutes, s.seconds);
}

void add_date_functions(FunctionTable& t) {
  t["MJD"] = t["DATETIME"] = t["MJDTODATE"] = date_function<mjd_of>;
  t["DATE"] = date_function<date_of>;
  t["TIME"] = date_function<time_of>;
  t["YEAR"] = date_function<year_of>;
  t["MONTH"] = date_function<month_of>;
  t["DAY"] = date_function<day_of>;
  t["WEEK"] = date_function<week_of>;
  t["DOW"] = t["WEEKDAY"] = date_function<dow_of>;
  t["CDOW"] = t["CWEEKDAY"] = date_function<cdow_of>;
  t["CMONTH"] = date_function<cmonth_of>;
  t["CDATE"] = date_function<cdate_of>;
  t["CTIME"] = date_function<ctime_of>;
  t["CTOD"] = t["CDATETIME"] = date_function<ctod_of>;
  t["HMS"] = angle_function<hms_str>;
  t["DMS"] = angle_function<dms_str>;
  t["HDMS"] = fn_hdms;
}

}  // namespace tavorine::taql
