/*
 * Converts directions, positions and epochs between reference codes. Measures::convert dispatches
 * on the kind of the measure; conversions to or from AZEL, and local sidereal times, also read the
 * position or epoch that do_frame must have stored before. The astronomy itself is done in the
 * astro module, whose errors are wrapped as MeasuresError on the way out. AstrometryCache keeps
 * the parameters of the last site and instant, so that many directions converted in one frame
 * share a single computation.
 */
#include "quanta/measures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "text.hpp"

namespace tavorine::measures {

namespace {

// Texts of MeasuresError.
constexpr auto kQuantityPrefix = "quantity error: ";
constexpr auto kMissingFramePrefix = "missing frame information: ";
constexpr auto kBadReferencePrefix = "bad reference type: ";
constexpr auto kConversionPrefix = "conversion error: ";
// The texts with {} are formatted through fmt::runtime, which skips the compile-time check: their
// placeholders must match the arguments at the point of use in number and order, or fmt throws.
constexpr auto kAzelInputsText = "{} -> {}: only J2000/ICRS direction inputs are supported";
constexpr auto kAzelOutputsText = "AZEL -> {}: only J2000/ICRS direction outputs are supported";
constexpr auto kUnsupportedPairText = "direction {} -> {} is not in the supported subset";
constexpr auto kNoPositionText = "position frame required for AZEL";
constexpr auto kNoEpochText = "epoch frame required for AZEL";
constexpr auto kPosangleKindsText = "posangle takes direction measures";
constexpr auto kLocalSiderealText = "position frame required for {}";
constexpr auto kFromSiderealText = "epoch {} -> {}: a sidereal time converts only to itself";
constexpr auto kEpochPairText = "epoch {} -> {}: only UTC, TAI, UT1, TT, TDB and TCG epochs are converted";
constexpr auto kFrameEpochText = "epoch frame in {}: only UTC, TAI, UT1, TT, TDB and TCG epochs are converted";

// The codes a direction may name, in upper case because inputs are upper-cased before the lookup.
// Being listed does not make a code convertible: convert_direction handles J2000 and ICRS to and
// from AZEL and AZELGEO.
constexpr std::string_view kDirectionCodes[] = {
    "APP",     "AZEL",    "ICRS",     "J2000",    "JMEAN",    "JTRUE",   "B1950",
    "BMEAN",   "BTRUE",   "AZELGEO",  "APPARENT", "GALACTIC", "ECLIPTIC", "SUPERGALACTIC"};
constexpr std::string_view kEpochCodes[] = {"UTC", "TAI", "UT1",  "UT2",  "TDT", "TCG",  "TDB",
                                            "TCD", "GMST1", "GMST", "GAST", "LAST", "LMST", "TT"};
// These codes also stand in kEpochCodes, so a sidereal target has to be tested for before the
// general epoch refusal in convert.
constexpr std::string_view kSiderealCodes[] = {"GMST", "GAST", "LAST", "LMST", "GMST1"};

// WGS84 ellipsoid for the geodetic form of ITRF positions.
constexpr double kWgs84A = 6378137.0;
constexpr double kWgs84F = 1.0 / 298.257223563;

template <std::size_t N>
bool one_of(std::string_view code, const std::string_view (&codes)[N]) {
  return std::ranges::find(codes, code) != std::end(codes);
}

// The time scale an epoch code names, when it is one the conversions handle.
std::optional<astro::TimeScale> time_scale_of(std::string_view code) {
  // The code must already be in upper case. UT2, TCD and the sidereal codes give nullopt, which
  // callers have to treat as not convertible.
  if (code == "UTC") return astro::TimeScale::Utc;
  if (code == "TAI") return astro::TimeScale::Tai;
  if (code == "UT1") return astro::TimeScale::Ut1;
  if (code == "TT" || code == "TDT") return astro::TimeScale::Tt;
  if (code == "TDB") return astro::TimeScale::Tdb;
  if (code == "TCG") return astro::TimeScale::Tcg;
  return std::nullopt;
}

// The frame's epoch as a UTC MJD; an epoch in a scale we cannot convert is refused rather
// than taken for UTC.
Result<double, MeasuresError> frame_epoch_utc(const Measure& epoch) {
  // The frame's code is upper-cased here, so a lower-case one is accepted as well. UTC epochs take
  // the same path through convert_time_scale as the others.
  const auto scale = time_scale_of(text::ascii_upper(epoch.refer));
  if (!scale)
    return fail(MeasuresError::conversion(fmt::format(fmt::runtime(kFrameEpochText), epoch.refer)));
  return TV_TRY_MAP(astro::convert_time_scale(epoch.values[0], *scale, astro::TimeScale::Utc),
                    MeasuresError::from_astro);
}

// J2000 and ICRS count as the same system on the equatorial side of an AZEL conversion, yet a
// conversion from one to the other is refused as an unsupported pair.
bool is_equatorial(std::string_view code) { return code == "J2000" || code == "ICRS"; }
bool is_horizontal(std::string_view code) { return code == "AZEL" || code == "AZELGEO"; }

}  // namespace

MeasuresError MeasuresError::quantity(std::string_view text) {
  return {Kind::QuantityError, kQuantityPrefix + std::string(text)};
}
MeasuresError MeasuresError::missing_frame(std::string_view text) {
  return {Kind::MissingFrame, kMissingFramePrefix + std::string(text)};
}
MeasuresError MeasuresError::bad_reference(std::string_view code) {
  return {Kind::BadReference, kBadReferencePrefix + std::string(code)};
}
MeasuresError MeasuresError::conversion(std::string_view text) {
  return {Kind::ConversionError, kConversionPrefix + std::string(text)};
}

// Returns the upper-cased code, so callers can compare it exactly; an unknown code is reported in
// upper case too.
Result<std::string, MeasuresError> normalize_dir_refer(std::string_view code) {
  std::string upper = text::ascii_upper(code);
  if (!one_of(upper, kDirectionCodes)) return fail(MeasuresError::bad_reference(std::move(upper)));
  return upper;
}

Result<std::string, MeasuresError> normalize_epoch_refer(std::string_view code) {
  std::string upper = text::ascii_upper(code);
  if (!one_of(upper, kEpochCodes)) return fail(MeasuresError::bad_reference(std::move(upper)));
  return upper;
}

Result<astro::Site, MeasuresError> site_of(const Measure& position) {
  const auto& v = position.values;
  // WGS84 values are already longitude, latitude and height, whereas ITRF values are geocentric x,
  // y, z in metres. The codes are compared exactly, so lower case is refused.
  if (position.refer == "WGS84") return astro::Site{v[0], v[1], v[2]};
  if (position.refer == "ITRF") {
    double xyz[3] = {v[0], v[1], v[2]};
    astro::Site site;
    // Only fails for an invalid ellipsoid, and ours is fixed and valid.
    eraGc2gde(kWgs84A, kWgs84F, xyz, &site.elong, &site.phi, &site.height);
    return site;
  }
  return fail(MeasuresError::bad_reference(position.refer));
}

// A mutex cannot be copied, so the new cache gets its own and takes over just the entry. The other
// cache is locked because its get, though const, may be replacing that entry.
AstrometryCache::AstrometryCache(const AstrometryCache& other) {
  std::lock_guard lock(other.mu_);
  entry_ = other.entry_;
}

AstrometryCache& AstrometryCache::operator=(const AstrometryCache& other) {
  if (this == &other) return *this;
  std::optional<Entry> copied;
  {
    // The two locks are held one after the other, never together; otherwise a = b and b = a in two
    // threads could deadlock.
    std::lock_guard lock(other.mu_);
    copied = other.entry_;
  }
  std::lock_guard lock(mu_);
  entry_ = std::move(copied);
  return *this;
}

Result<eraASTROM, astro::AstroError> AstrometryCache::get(const astro::Site& site, double utc_mjd) const {
  // Bits are compared instead of values, so a hit needs exactly the same input: 0.0 and -0.0
  // differ, and a NaN matches itself.
  const auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  // Held during the computation as well, so threads asking for the same new frame wait and then
  // find the entry instead of computing it again.
  std::lock_guard lock(mu_);
  if (entry_ && same_bits(entry_->utc_mjd, utc_mjd) && same_bits(entry_->site.elong, site.elong) &&
      same_bits(entry_->site.phi, site.phi) && same_bits(entry_->site.height, site.height)) {
    return entry_->astrom;
  }
  // A failure returns here, before entry_ is touched, so the previous entry stays usable and
  // errors are not cached.
  eraASTROM astrom = TV_TRY(astro::apco_astrom(site, utc_mjd));
  entry_ = Entry{site, utc_mjd, astrom};
  return astrom;
}

void Measures::do_frame(Measure m) {
  // Keeps at most one measure of each kind in the frame: a second epoch replaces the first. This
  // may move the elements, so pointers from first_of do not survive the call.
  std::erase_if(frame_, [&](const Measure& e) { return e.kind == m.kind; });
  frame_.push_back(std::move(m));
}

// Null when the frame has no measure of that kind. The pointer refers into frame_ and is not owned
// by the caller.
const Measure* Measures::first_of(MeasureKind kind) const {
  const auto it = std::ranges::find(frame_, kind, &Measure::kind);
  return it == frame_.end() ? nullptr : &*it;
}

Result<Measure, MeasuresError> Measures::convert_direction(const Measure& m,
                                                           std::string_view target) const {
  const std::string to = TV_TRY(normalize_dir_refer(target));
  const std::string& from = m.refer;
  // Needs no frame and does not look at the values. Just the target was upper-cased, so m.refer
  // has to be in upper case already.
  if (from == to) return m;

  bool to_horizontal = false;
  if (is_horizontal(to)) {
    // A horizontal input fails here too, so AZEL to AZELGEO is refused although both are
    // horizontal.
    if (!is_equatorial(from))
      return fail(MeasuresError::conversion(fmt::format(fmt::runtime(kAzelInputsText), from, to)));
    to_horizontal = true;
  } else if (is_horizontal(from)) {
    if (!is_equatorial(to))
      return fail(MeasuresError::conversion(fmt::format(fmt::runtime(kAzelOutputsText), to)));
  } else {
    return fail(MeasuresError::conversion(fmt::format(fmt::runtime(kUnsupportedPairText), from, to)));
  }

  // Both the site and the instant are needed in either direction; when both are absent, the
  // position is the one reported.
  const Measure* position = first_of(MeasureKind::Position);
  if (!position) return fail(MeasuresError::missing_frame(kNoPositionText));
  const Measure* epoch = first_of(MeasureKind::Epoch);
  if (!epoch) return fail(MeasuresError::missing_frame(kNoEpochText));
  const astro::Site site = TV_TRY(site_of(*position));
  const double utc_mjd = TV_TRY(frame_epoch_utc(*epoch));

  // The result carries the requested code, so AZEL and AZELGEO hold the same numbers under
  // different names.
  Measure out{to, {0.0, 0.0, 0.0}, MeasureKind::Direction};
  // A bad direction is reported before the frame's parameters are looked at.
  if (!std::isfinite(m.values[0]) || !std::isfinite(m.values[1])) {
    return fail(MeasuresError::from_astro(astro::AstroError::non_finite("direction")));
  }
  const eraASTROM astrom = TV_TRY_MAP(astrometry_.get(site, utc_mjd), MeasuresError::from_astro);
  if (to_horizontal) {
    const auto azel = TV_TRY_MAP(astro::j2000_to_azel(astrom, m.values[0], m.values[1]),
                                 MeasuresError::from_astro);
    out.values = {azel.az, azel.el, 0.0};
  } else {
    const auto radec = TV_TRY_MAP(astro::azel_to_j2000(astrom, m.values[0], m.values[1]),
                                  MeasuresError::from_astro);
    out.values = {radec.ra, radec.dec, 0.0};
  }
  return out;
}

Result<double, MeasuresError> Measures::posangle(const Measure& m0, const Measure& m1) const {
  if (m0.kind != MeasureKind::Direction || m1.kind != MeasureKind::Direction)
    return fail(MeasuresError::conversion(kPosangleKindsText));
  Measure towards = m1;
  // Both directions must be in the same system for the angles to be comparable. If they already
  // are, no frame is needed.
  if (m1.refer != m0.refer) towards = TV_TRY(convert_direction(m1, m0.refer));

  const double a0 = m0.values[0], d0 = m0.values[1];
  const double a1 = towards.values[0], d1 = towards.values[1];
  const double delta = a1 - a0;
  // The angle at m0 from north towards increasing longitude, in [-pi, pi]. From (0, 0), a target
  // at (0, 0.1) gives 0 and one at (0.1, 0) gives pi/2.
  return std::atan2(std::sin(delta), std::tan(d1) * std::cos(d0) - std::sin(d0) * std::cos(delta));
}

// A sidereal-time epoch: the UT1 day of the instant plus the sidereal time as a fraction
// of a day. Greenwich times need nothing else; local ones add the east longitude of the
// frame's position.
Result<Measure, MeasuresError> Measures::sidereal(const Measure& m, astro::TimeScale from, std::string to) const {
  const bool apparent = to == "GAST" || to == "LAST";
  const bool local = to == "LAST" || to == "LMST";
  // LMST falls through to Gmst and LAST shares Gast with GAST; the longitude added below is what
  // makes them local.
  const astro::SiderealTime kind = apparent ? astro::SiderealTime::Gast
                                   : to == "GMST1" ? astro::SiderealTime::Gmst1
                                                   : astro::SiderealTime::Gmst;
  double longitude = 0.0;
  if (local) {
    const Measure* position = first_of(MeasureKind::Position);
    if (!position) return fail(MeasuresError::missing_frame(fmt::format(fmt::runtime(kLocalSiderealText), to)));
    longitude = TV_TRY(site_of(*position)).elong;
  }
  const astro::SiderealAt at = TV_TRY_MAP(astro::sidereal_time(m.values[0], from, kind), MeasuresError::from_astro);
  constexpr double kTurn = 2.0 * 3.141592653589793;
  // The sum can leave one turn, for example with a western, negative longitude. eraAnp brings it
  // back into [0, 2 pi), so the fraction below cannot spill into another day.
  const double angle = eraAnp(at.angle + longitude);
  // The day stays that of UT1, also for local times: UT1 51544.75 with an angle of pi gives
  // 51544.5.
  return Measure{std::move(to), {std::floor(at.ut1_mjd) + angle / kTurn, 0.0, 0.0}, MeasureKind::Epoch};
}

Result<Measure, MeasuresError> Measures::convert(const Measure& m, std::string_view target) const {
  switch (m.kind) {
    case MeasureKind::Direction: return convert_direction(m, target);
    case MeasureKind::Position: {
      std::string to = text::ascii_upper(target);
      // Positions are passed through unchanged or refused; ITRF and WGS84 are not converted into
      // each other here.
      const bool same = (m.refer == "ITRF" && to == "ITRF") || (m.refer == "WGS84" && to == "WGS84");
      if (!same) return fail(MeasuresError::bad_reference(std::move(to)));
      return m;
    }
    case MeasureKind::Epoch: {
      std::string to = text::ascii_upper(target);
      const std::string& from = m.refer;
      // Equal codes need no conversion, which lets sidereal times, UT2 and TCD through as well.
      // The first value is kept and the other two are set to zero.
      if (from == to) return Measure{std::move(to), {m.values[0], 0.0, 0.0}, MeasureKind::Epoch};
      const auto from_scale = time_scale_of(from);
      const auto to_scale = time_scale_of(to);
      // TT and TDT name the same scale, so going from one to the other also takes this branch.
      if (from_scale && to_scale) {
        const double mjd = TV_TRY_MAP(astro::convert_time_scale(m.values[0], *from_scale, *to_scale),
                                      MeasuresError::from_astro);
        return Measure{std::move(to), {mjd, 0.0, 0.0}, MeasureKind::Epoch};
      }
      if (from_scale && one_of(to, kSiderealCodes)) return sidereal(m, *from_scale, std::move(to));
      // A sidereal time gives the time of day, not the day: it has no way back.
      if (one_of(from, kSiderealCodes) && one_of(to, kEpochCodes))
        return fail(MeasuresError::conversion(fmt::format(fmt::runtime(kFromSiderealText), from, to)));
      // UT2 and TCD are epochs we have no offset for: refused, never relabelled.
      if (one_of(from, kEpochCodes) && one_of(to, kEpochCodes))
        return fail(MeasuresError::conversion(fmt::format(fmt::runtime(kEpochPairText), from, to)));
      // At least one of the two codes is not a known epoch code; the message names the target.
      return fail(MeasuresError::bad_reference(std::move(to)));
    }
  }
  return fail(MeasuresError::conversion("unknown measure kind"));
}

}  // namespace tavorine::measures
