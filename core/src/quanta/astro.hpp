// Astrometry for one observer: sky directions between the equatorial J2000/ICRS system
// and refraction-free azimuth/elevation at a UTC instant, and the Earth-orientation data
// (UT1-UTC and polar motion) those conversions need. The IAU SOFA routines come from
// ERFA; the Earth-orientation lookup and the Earth's approximate ephemeris are our own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <erfa.h>

#include "result.hpp"

namespace tavorine::astro {

// The observer: east longitude and geodetic latitude (rad), height above the WGS84
// ellipsoid (m).
struct Site {
  double elong = 0.0;
  double phi = 0.0;
  double height = 0.0;
};

// One row of the Earth-orientation table.
struct EarthOrientationEntry {
  double mjd = 0.0;      // UTC Modified Julian Date of the row
  double x = 0.0;        // polar motion x, arcseconds
  double y = 0.0;        // polar motion y, arcseconds
  double ut1_utc = 0.0;  // UT1 - UTC, seconds
};

// The Earth orientation at one instant: UT1 - UTC in seconds, polar motion in radians.
struct EarthOrientation {
  double ut1_utc = 0.0;
  double xp = 0.0;
  double yp = 0.0;
};

class AstroError {
 public:
  // A SOFA time-scale routine refused the date (its negative status).
  static AstroError time_scale(std::int32_t status);
  // The embedded Earth-orientation table could not be unpacked; `why` says how it is bad.
  static AstroError table_unavailable(std::string why);
  // A NaN or infinite epoch, angle or site component; `what` names it.
  static AstroError non_finite(std::string what);

  // Set only for time-scale failures.
  std::int32_t status() const;
  std::string message() const;

 private:
  struct TimeScale { std::int32_t status; };
  struct TableUnavailable { std::string why; };
  struct NonFinite { std::string what; };
  using Variant = std::variant<TimeScale, TableUnavailable, NonFinite>;
  explicit AstroError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// Outside MJD 41684..61547 fixed values are used (the table is not touched); inside, the
// table's rows are interpolated linearly, clamped to its first and last rows.
inline constexpr double kEopFirstMjd = 41684.0;
inline constexpr double kEopLastMjd = 61547.0;

// UT1 - UTC and polar motion at a UTC MJD. Builds the table on the first call inside the
// table's range. REQUIRES: mjd is finite (checked by the conversions).
Result<EarthOrientation, AstroError> earth_orientation_at(double mjd);

// The embedded table, unpacked once per process on first use.
Result<std::span<const EarthOrientationEntry>, AstroError> earth_orientation_table();

// True once the embedded table has been unpacked in this process (successfully or not).
bool earth_orientation_table_built();

// Unpacks a compressed Earth-orientation table (the layout is described in
// tools/make_eop_table.py). Every count, size and step is checked; the rows come back
// strictly increasing in MJD, or the error says what is wrong.
Result<std::vector<EarthOrientationEntry>, AstroError> decode_earth_orientation(
    std::span<const unsigned char> compressed);

// Heliocentric position (au) and velocity (au/day) of the Earth from the mean Keplerian
// elements of the Earth-Moon barycentre, equatorial axes; accurate to a few 1e-4 au.
struct PositionVelocity {
  double p[3];
  double v[3];
};
PositionVelocity earth_heliocentric_pv(double utc_mjd);

// The star-independent astrometry parameters for the site at the UTC MJD, refraction
// constants zero.
Result<eraASTROM, AstroError> apco_astrom(const Site& site, double utc_mjd);

// The time scales epochs are converted between. TT also stands for TDT, its older name.
enum class TimeScale { Utc, Tai, Ut1, Tt, Tdb, Tcg };

// An MJD in one time scale as the MJD of the same instant in another, by the SOFA routines;
// UT1 takes UT1 - UTC from earth_orientation_at, TDB - TT is the geocentric series. At a
// leap second UTC is read as SOFA reads it (the day of the leap is 86401 s long). A date
// SOFA refuses is a TimeScale error.
Result<double, AstroError> convert_time_scale(double mjd, TimeScale from, TimeScale to);

// Greenwich sidereal times: mean (IAU 2006, and the IAU 1982 form), apparent (IAU 2006/2000A).
enum class SiderealTime { Gmst, Gmst1, Gast };

// The sidereal time, radians in [0, 2 pi), at the instant of an MJD in a time scale, and
// the UT1 MJD of that instant.
struct SiderealAt {
  double angle = 0.0;
  double ut1_mjd = 0.0;
};
Result<SiderealAt, AstroError> sidereal_time(double mjd, TimeScale from, SiderealTime kind);

struct Horizontal {
  double az = 0.0;  // (-pi, pi], north 0, east +pi/2
  double el = 0.0;  // [-pi/2, pi/2]
};
struct Equatorial {
  double ra = 0.0;   // [0, 2 pi)
  double dec = 0.0;
};

Result<Horizontal, AstroError> j2000_to_azel(const Site& site, double utc_mjd, double ra,
                                             double dec);
Result<Equatorial, AstroError> azel_to_j2000(const Site& site, double utc_mjd, double az,
                                             double el);

// The same conversions against parameters computed once by apco_astrom for the site and
// instant: what a fixed frame repeats for every direction is skipped, the result is the
// same to the bit.
Result<Horizontal, AstroError> j2000_to_azel(const eraASTROM& astrom, double ra, double dec);
Result<Equatorial, AstroError> azel_to_j2000(const eraASTROM& astrom, double az, double el);

}  // namespace tavorine::astro
