// Measures: values with a reference frame (sky directions, observatory positions,
// epochs), the frame of position and epoch against which they are converted, and the
// conversions this library supports: J2000/ICRS directions to and from an observer's
// azimuth/elevation, the position angle between two directions, epochs between the time
// scales UTC, TAI, UT1 and TT, and the trivial position conversions. The astronomy itself
// lives in astro.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quanta/astro.hpp"
#include "result.hpp"
#include "values/module_error.hpp"

namespace tavorine::measures {

enum class MeasureKind { Direction = 0, Position = 1, Epoch = 2 };

// Components by kind and code:
//   direction:       longitude/RA/azimuth (rad), latitude/dec/elevation (rad), 0
//   position WGS84:  east longitude (rad), geodetic latitude (rad), height (m)
//   position ITRF:   geocentric x, y, z (m)
//   epoch:           Modified Julian Date (days), 0, 0
struct Measure {
  std::string refer;
  std::array<double, 3> values{};
  MeasureKind kind = MeasureKind::Direction;
};

enum class MeasuresErrorKind { QuantityError, MissingFrame, BadReference, ConversionError };

class MeasuresError : public ModuleError<MeasuresError, MeasuresErrorKind> {
 public:
  static MeasuresError quantity(std::string_view text);
  static MeasuresError missing_frame(std::string_view text);
  static MeasuresError bad_reference(std::string_view code);
  static MeasuresError conversion(std::string_view text);
  // A failed astrometric computation, shown with the astrometry error's own text.
  static MeasuresError from_astro(const astro::AstroError& e) { return conversion(e.message()); }

 private:
  friend ModuleError;
  using ModuleError::ModuleError;
};

// The error of a component that cannot be expressed in the unit required.
inline MeasuresError qerr(std::string text) { return MeasuresError::quantity(std::move(text)); }

// A direction code upper-cased, if it is one of the 14 known ones; else BadReference
// carrying the upper-cased text.
Result<std::string, MeasuresError> normalize_dir_refer(std::string_view code);

// An epoch code upper-cased, if it is one of the known ones (TT among them); else BadReference.
Result<std::string, MeasuresError> normalize_epoch_refer(std::string_view code);

// The observer of a "WGS84" or "ITRF" position (code compared exactly); else
// BadReference carrying the position's code.
Result<astro::Site, MeasuresError> site_of(const Measure& position);

// The astrometry parameters of the last site and instant a conversion needed, so that
// conversions in an unchanged frame skip their setup (precession-nutation, Earth
// rotation and position: almost all of a conversion's cost). An entry is used only for
// the very inputs (bit for bit) it was computed from; failures are not kept. A copy
// starts with the same entry.
class AstrometryCache {
 public:
  AstrometryCache() = default;
  AstrometryCache(const AstrometryCache& other);
  AstrometryCache& operator=(const AstrometryCache& other);

  Result<eraASTROM, astro::AstroError> get(const astro::Site& site, double utc_mjd) const;

 private:
  struct Entry {
    astro::Site site;
    double utc_mjd = 0.0;
    eraASTROM astrom{};
  };
  // Guards `entry_`; held alone, while the parameters are looked up or computed, so that
  // conversions of one frame from several threads compute them once.
  mutable std::mutex mu_;
  mutable std::optional<Entry> entry_;
};

// The frame: at most one measure of each kind, the most recently set kind last.
class Measures {
 public:
  // Replaces any entry of m's kind and appends m; m is stored as given.
  void do_frame(Measure m);

  const std::vector<Measure>& entries() const { return frame_; }

  // A direction in the target reference: unchanged when the codes agree, else only
  // J2000/ICRS <-> AZEL/AZELGEO, which needs a position and an epoch in the frame.
  Result<Measure, MeasuresError> convert_direction(const Measure& m, std::string_view target) const;

  // Position angle at m0 towards m1 (rad, north through east); m1 is converted to m0's
  // code first when the codes differ.
  Result<double, MeasuresError> posangle(const Measure& m0, const Measure& m1) const;

  // Converts any measure: directions as convert_direction; positions only to their own
  // code (ITRF or WGS84); epochs between UTC, TAI, UT1, TT (TDT), TDB and TCG, with the
  // offsets between those scales, and from those to the sidereal times GMST, GMST1 and
  // GAST (and LMST, LAST with a position in the frame): the UT1 day plus the sidereal
  // time as a fraction of a day. A sidereal time converts only to itself.
  Result<Measure, MeasuresError> convert(const Measure& m, std::string_view target) const;

 private:
  const Measure* first_of(MeasureKind kind) const;
  Result<Measure, MeasuresError> sidereal(const Measure& m, astro::TimeScale from, std::string to) const;

  std::vector<Measure> frame_;
  AstrometryCache astrometry_;
};

}  // namespace tavorine::measures
