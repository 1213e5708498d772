// World coordinates of a FITS header, and the pixel/world conversions.
//
// Direction axes use the FITS linear step: intermediate (x, y) = CDELT scaling of the
// PC matrix applied to the pixel offsets, x_i = s_i * sum_j pc_ij * (p_j - r_j) (a CD
// matrix or a CROTA rotation is brought to that form when the header is read), then the
// orthographic (SIN) projection, then the rotation to celestial coordinates with the
// celestial pole at native longitude LONPOLE (default 180 degrees, 0 for a reference at
// the north pole). The longitude axis is the one whose CTYPE names a longitude (RA,
// GLON, ELON), whatever the order of the axes.
#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/saturate.hpp"
#include "panic.hpp"

namespace tavorine::images::coordsys {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// What a celestial CTYPE says: its first four characters without their trailing
// hyphens name the axis ("RA---SIN" is RA, "GLON-SIN" GLON, a bare "DEC" DEC).
struct CelestialAxis {
  bool longitude = false;
  std::string_view frame;  // "equatorial", "galactic" or "ecliptic"
};

std::optional<CelestialAxis> celestial_axis(const std::optional<std::string>& ctype) {
  if (!ctype) return std::nullopt;
  std::string_view code = std::string_view(*ctype).substr(0, 4);
  while (!code.empty() && code.back() == '-') code.remove_suffix(1);
  if (ctype->size() > 4 && (*ctype)[4] != '-' && code.size() == 4) return std::nullopt;  // "GLONG", "RAXX.."
  static constexpr struct {
    std::string_view code;
    bool longitude;
    std::string_view frame;
  } kAxes[] = {{"RA", true, "equatorial"},  {"DEC", false, "equatorial"}, {"GLON", true, "galactic"},
               {"GLAT", false, "galactic"}, {"ELON", true, "ecliptic"},   {"ELAT", false, "ecliptic"}};
  for (const auto& a : kAxes) {
    if (code == a.code) return CelestialAxis{a.longitude, a.frame};
  }
  return std::nullopt;
}

// The projection code of a celestial CTYPE: the characters after "xxxx-" (RA---SIN,
// GLON-TAN); "SIN" for a CTYPE of four characters or fewer.
std::string projection_of(const std::string& ctype) {
  if (ctype.size() <= 4) return "SIN";
  if (ctype[4] == '-') return ctype.substr(5);
  const auto first = ctype.find("---");
  if (first == std::string::npos) return "SIN";
  const std::string rest = ctype.substr(first + 3);
  return rest.substr(0, rest.find("---"));
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (const std::string_view w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// The pixel axes of a coordinate must lie in the vector.
Status<CoordError> check_axes(const Coordinate& c, std::size_t length) {
  if (const auto* d = std::get_if<Direction>(&c)) {
    const std::uint64_t top = std::max(d->axes[0], d->axes[1]);
    if (top >= length) return fail(CoordError::vector_length(top + 1, length));
    if (d->projection != "SIN") return fail(CoordError::unsupported_projection(d->projection));
    return {};
  }
  for (const std::uint64_t a : std::get<PerAxis>(c).axes) {
    if (a >= length) return fail(CoordError::vector_length(a + 1, length));
  }
  return {};
}

// Cosine and sine of an angle in degrees, exact at multiples of 90 degrees, so that the
// usual poles at 0 and 180 degrees leave no rounding residue in the rotation.
std::pair<double, double> cos_sin_degrees(double degrees) {
  const double turn = std::fmod(degrees, 360.0);
  const double d = turn < 0 ? turn + 360.0 : turn;
  if (d == 0.0) return {1.0, 0.0};
  if (d == 90.0) return {0.0, 1.0};
  if (d == 180.0) return {-1.0, 0.0};
  if (d == 270.0) return {0.0, -1.0};
  return {std::cos(degrees * kDegree), std::sin(degrees * kDegree)};
}

// The frame of an equatorial header: RADESYS (or the older RADECSYS), else by EQUINOX
// (before 1984 FK4, else FK5), else ICRS. FK5 at equinox 2000 is J2000 and FK4 at 1950
// is B1950; any other combination is kept as its RADESYS text with the equinox beside it.
std::string equatorial_system(const fits::FitsHeader& header, std::optional<double> equinox) {
  std::optional<std::string> radesys = header.string_of("RADESYS");
  if (!radesys) radesys = header.string_of("RADECSYS");
  if (!radesys) {
    if (!equinox) return "ICRS";
    radesys = *equinox < 1984.0 ? "FK4" : "FK5";
  }
  if (*radesys == "FK5" && (!equinox || *equinox == 2000.0)) return "J2000";
  if (*radesys == "FK4" && (!equinox || *equinox == 1950.0)) return "B1950";
  return *radesys;
}

// The direction's linear step from the header, as increments and a matrix applied
// before them: PCi_j with CDELTi when any PC card is there; else CDi_j split into row
// scales (the row's length, signed like its diagonal) and the unit-length rows; else
// CDELTi with the rotation of CROTA on the latitude axis.
void read_linear_step(const fits::FitsHeader& header, std::uint64_t l, std::uint64_t b, Direction& d) {
  const std::uint64_t axis[2] = {l, b};
  const auto card = [&](std::string_view prefix, int i, int j) {
    return header.f64_of(fmt::format("{}{}_{}", prefix, axis[i], axis[j]));
  };
  const auto any_of = [&](std::string_view prefix) {
    return card(prefix, 0, 0) || card(prefix, 0, 1) || card(prefix, 1, 0) || card(prefix, 1, 1);
  };
  const auto increment = [&](int i) {
    const auto v = header.axis_f64("CDELT", axis[i]);
    return v ? *v * kDegree : kDegree;
  };
  d.cdelt[0] = increment(0);
  d.cdelt[1] = increment(1);
  if (any_of("PC")) {
    for (int i = 0; i < 2; ++i) {
      for (int j = 0; j < 2; ++j) d.pc[2 * i + j] = card("PC", i, j).value_or(i == j ? 1.0 : 0.0);
    }
    return;
  }
  if (any_of("CD")) {
    for (int i = 0; i < 2; ++i) {
      const double row[2] = {card("CD", i, 0).value_or(0.0), card("CD", i, 1).value_or(0.0)};
      double scale = std::hypot(row[0], row[1]);
      if (row[i] < 0) scale = -scale;
      if (scale == 0.0 || !std::isfinite(scale)) {
        d.cdelt[i] = kDegree;
        d.pc[2 * i] = row[0];
        d.pc[2 * i + 1] = row[1];
        continue;
      }
      d.cdelt[i] = scale * kDegree;
      d.pc[2 * i] = row[0] / scale;
      d.pc[2 * i + 1] = row[1] / scale;
    }
    return;
  }
  auto rotation = header.axis_f64("CROTA", b);
  if (!rotation) rotation = header.axis_f64("CROTA", l);
  if (!rotation || *rotation == 0.0) return;
  const auto [c, s] = cos_sin_degrees(*rotation);
  const double ratio = d.cdelt[1] / d.cdelt[0];
  d.pc[0] = c;
  d.pc[1] = -ratio * s;
  d.pc[2] = s / ratio;
  d.pc[3] = c;
}

// A direction over the two celestial axes, pixel axes `lon` and `lat`.
Direction direction_of(const fits::FitsHeader& header, std::uint64_t lon, std::uint64_t lat,
                       std::string_view frame) {
  const std::uint64_t l = lon + 1, b = lat + 1;
  Direction d;
  d.name = "direction0";
  d.projection = projection_of(*header.axis_str("CTYPE", l));
  d.units[0] = d.units[1] = "rad";
  d.crval[0] = header.axis_f64("CRVAL", l).value_or(0.0) * kDegree;
  d.crval[1] = header.axis_f64("CRVAL", b).value_or(0.0) * kDegree;
  // A missing CRPIX is pixel 0 of FITS's 1-based numbering.
  d.crpix[0] = header.axis_f64("CRPIX", l).value_or(0.0) - 1.0;
  d.crpix[1] = header.axis_f64("CRPIX", b).value_or(0.0) - 1.0;
  read_linear_step(header, l, b, d);
  d.axes[0] = lon;
  d.axes[1] = lat;
  d.longpole = header.f64_of("LONPOLE");
  d.latpole = header.f64_of("LATPOLE");
  d.drop_default_poles();
  if (frame == "galactic") {
    d.system = "GALACTIC";
    return d;
  }
  d.equinox = header.f64_of("EQUINOX");
  if (!d.equinox) d.equinox = header.f64_of("EPOCH");
  d.system = frame == "ecliptic" ? "ECLIPTIC" : equatorial_system(header, d.equinox);
  return d;
}

}  // namespace

double Direction::native_longpole() const { return longpole ? *longpole : default_longpole(); }

double Direction::default_longpole() const {
  // The reference point is the native pole of a zenithal projection; at the celestial
  // north pole the two poles coincide and the native pole's longitude is 0.
  const double latitude = angle_to_radians(units[1], crval[1]) * kDegreesPerRadian;
  return latitude >= 90.0 - 1e-9 ? 0.0 : 180.0;
}

void Direction::drop_default_poles() {
  if (longpole && *longpole == default_longpole()) longpole.reset();
  if (latpole && *latpole == angle_to_radians(units[1], crval[1]) * kDegreesPerRadian) latpole.reset();
}

double Direction::native_latpole() const {
  return latpole ? *latpole : angle_to_radians(units[1], crval[1]) * kDegreesPerRadian;
}

CoordinateSystem CoordinateSystem::from_fits(const fits::FitsHeader& header,
                                             std::span<const std::uint64_t> axis_lengths) {
  const std::uint64_t n = axis_lengths.size();
  CoordinateSystem cs;
  cs.naxes = n;
  cs.telescope = telescope_name(header.string_of("TELESCOP").value_or(std::string()));
  std::vector<std::uint64_t> celestial;
  std::vector<CelestialAxis> roles;
  for (std::uint64_t j = 1; j <= n; ++j) {
    if (const auto axis = celestial_axis(header.axis_str("CTYPE", j))) {
      celestial.push_back(j - 1);
      roles.push_back(*axis);
    }
  }
  if (celestial.size() == 2) {
    // The longitude is the axis the CTYPE names so, whatever the order of the axes; a
    // pair that is not one longitude and its latitude keeps the axes' order.
    const bool paired = roles[0].longitude != roles[1].longitude && roles[0].frame == roles[1].frame;
    const bool swapped = paired && roles[1].longitude;
    cs.coords.push_back(direction_of(header, celestial[swapped ? 1 : 0], celestial[swapped ? 0 : 1],
                                     paired ? roles[0].frame : std::string_view("equatorial")));
  }
  bool spectral_seen = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (std::find(celestial.begin(), celestial.end(), i) != celestial.end()) continue;
    const auto ctype = header.axis_str("CTYPE", i + 1);
    if (!ctype || ctype->empty()) continue;
    PerAxis p;
    p.crval = {header.axis_f64("CRVAL", i + 1).value_or(0.0)};
    p.crpix = {header.axis_f64("CRPIX", i + 1).value_or(0.0) - 1.0};
    p.cdelt = {header.axis_f64("CDELT", i + 1).value_or(1.0)};
    p.pc = {1.0};
    p.axes = {i};
    const char* word = "linear";
    if (ctype->find("STOKES") != std::string::npos) {
      word = "stokes";
      // Each plane is named by its code, the world value at its pixel.
      const std::uint64_t count = std::clamp<std::uint64_t>(axis_lengths[i], 1, kMaxStokesNames);
      for (std::uint64_t k = 0; k < count; ++k) {
        const double code = (static_cast<double>(k) - p.crpix[0]) * p.cdelt[0] + p.crval[0];
        p.stokes.push_back(stokes_name(rounded_code(code)));
      }
    } else if (contains_any(*ctype, {"FREQ", "VRAD", "VELO", "WAVE", "AWAV"})) {
      word = "spectral";
      // SPECSYS names the frame of the spectral axis; a record keeps one, with the
      // first spectral coordinate.
      if (!spectral_seen) {
        p.system = spectral_system(specsys_to_frame(header.string_of("SPECSYS").value_or(std::string())));
      }
      spectral_seen = true;
    }
    // Named by position, as the record writer numbers its per-coordinate fields.
    p.name = fmt::format("{}{}", word, cs.coords.size());
    cs.coords.push_back(std::move(p));
  }
  return cs;
}

Result<std::vector<double>, CoordError> CoordinateSystem::to_world(std::span<const double> pixel) const {
  std::vector<double> world(pixel.size());
  TV_CHECK(Converter(*this).to_world(pixel, world));
  return world;
}

Result<std::vector<double>, CoordError> CoordinateSystem::to_pixel(std::span<const double> world) const {
  std::vector<double> pixel(world.size());
  TV_CHECK(Converter(*this).to_pixel(world, pixel));
  return pixel;
}

Converter::Converter(const CoordinateSystem& cs) : naxes_(cs.naxes) {
  for (const Coordinate& c : cs.coords) {
    // Checked against vectors of the system's length, the only ones converted.
    if (auto checked = check_axes(c, cs.naxes); !checked) {
      axis_error_ = std::move(checked).error();
      break;
    }
    Prepared prepared;
    if (const auto* d = std::get_if<Direction>(&c)) {
      prepared.direction = d;
      prepared.alpha0 = angle_to_radians(d->units[0], d->crval[0]);
      prepared.delta0 = angle_to_radians(d->units[1], d->crval[1]);
      prepared.step0 = angle_to_radians(d->units[0], d->cdelt[0]);
      prepared.step1 = angle_to_radians(d->units[1], d->cdelt[1]);
      prepared.cos0 = std::cos(prepared.delta0);
      prepared.sin0 = std::sin(prepared.delta0);
      prepared.det = d->pc[0] * d->pc[3] - d->pc[1] * d->pc[2];
      std::tie(prepared.cos_pole, prepared.sin_pole) = cos_sin_degrees(d->native_longpole());
    } else {
      const PerAxis& p = std::get<PerAxis>(c);
      TV_ASSERT(p.crval.size() == p.axes.size() && p.crpix.size() == p.axes.size() &&
                p.cdelt.size() == p.axes.size() && p.pc.size() == p.axes.size());
      prepared.per_axis = &p;
    }
    prepared_.push_back(prepared);
  }
}

Status<CoordError> Converter::direction_to_world(const Prepared& prep, std::span<const double> pixel,
                                                 std::span<double> world) const {
  const Direction& d = *prep.direction;
  const double p0 = pixel[d.axes[0]] - d.crpix[0];
  const double p1 = pixel[d.axes[1]] - d.crpix[1];
  const double x = (d.pc[0] * p0 + d.pc[1] * p1) * prep.step0;
  const double y = (d.pc[2] * p0 + d.pc[3] * p1) * prep.step1;
  const double r2 = x * x + y * y;
  if (r2 >= 1.0) return fail(CoordError::outside_hemisphere(std::sqrt(r2)));
  // Native latitude theta has cos = r, sin = l; (x, y) = r (sin phi, -cos phi). Then
  // the rotation by the pole: a = cos theta cos(phi - phi_p), b = cos theta sin(phi - phi_p).
  const double l = std::sqrt(1.0 - r2);
  const double a = -y * prep.cos_pole + x * prep.sin_pole;
  const double b = x * prep.cos_pole + y * prep.sin_pole;
  const double s = std::clamp(prep.cos0 * a + prep.sin0 * l, -1.0, 1.0);
  world[d.axes[0]] = prep.alpha0 + std::atan2(-b, prep.cos0 * l - prep.sin0 * a);
  world[d.axes[1]] = std::asin(s);
  return {};
}

Status<CoordError> Converter::direction_to_pixel(const Prepared& prep, std::span<const double> world,
                                                 std::span<double> pixel) const {
  const Direction& d = *prep.direction;
  const double alpha = world[d.axes[0]], delta = world[d.axes[1]];
  const double cos0 = prep.cos0, sin0 = prep.sin0;
  const double cosd = std::cos(delta), sind = std::sin(delta);
  const double cosda = std::cos(alpha - prep.alpha0);
  const double c = sin0 * sind + cos0 * cosd * cosda;
  if (c <= 0.0) return fail(CoordError::outside_hemisphere(delta));
  const double det = prep.det;
  if (std::fabs(det) < DBL_MIN) return fail(CoordError::record_field("direction.pc", "an invertible 2x2 matrix"));
  // cos theta cos(phi - phi_p) and cos theta sin(phi - phi_p), rotated to (x, y).
  const double a = cos0 * sind - sin0 * cosd * cosda;
  const double b = -cosd * std::sin(alpha - prep.alpha0);
  const double u = (b * prep.cos_pole + a * prep.sin_pole) / prep.step0;
  const double v = (b * prep.sin_pole - a * prep.cos_pole) / prep.step1;
  pixel[d.axes[0]] = (d.pc[3] * u - d.pc[1] * v) / det + d.crpix[0];
  pixel[d.axes[1]] = (d.pc[0] * v - d.pc[2] * u) / det + d.crpix[1];
  return {};
}

// Each coordinate in order over a vector of zeros; axes no coordinate claims stay 0 and
// a later coordinate overrides an earlier one on a shared axis. The first error ends it.
Status<CoordError> Converter::to_world(std::span<const double> pixel, std::span<double> world) const {
  if (pixel.size() != naxes_) return fail(CoordError::vector_length(pixel.size(), naxes_));
  TV_ASSERT(world.size() == pixel.size());
  std::fill(world.begin(), world.end(), 0.0);
  for (const Prepared& prep : prepared_) {
    if (prep.direction) {
      TV_CHECK(direction_to_world(prep, pixel, world));
      continue;
    }
    const PerAxis& p = *prep.per_axis;
    for (std::size_t e = 0; e < p.axes.size(); ++e) {
      const std::uint64_t a = p.axes[e];
      world[a] = (pixel[a] - p.crpix[e]) * p.cdelt[e] * p.pc[e] + p.crval[e];
    }
  }
  if (axis_error_) return fail(*axis_error_);
  return {};
}

Status<CoordError> Converter::to_pixel(std::span<const double> world, std::span<double> pixel) const {
  if (world.size() != naxes_) return fail(CoordError::vector_length(world.size(), naxes_));
  TV_ASSERT(pixel.size() == world.size());
  std::fill(pixel.begin(), pixel.end(), 0.0);
  for (const Prepared& prep : prepared_) {
    if (prep.direction) {
      TV_CHECK(direction_to_pixel(prep, world, pixel));
      continue;
    }
    const PerAxis& p = *prep.per_axis;
    for (std::size_t e = 0; e < p.axes.size(); ++e) {
      const std::uint64_t a = p.axes[e];
      pixel[a] = (world[a] - p.crval[e]) / (p.cdelt[e] * p.pc[e]) + p.crpix[e];
    }
  }
  if (axis_error_) return fail(*axis_error_);
  return {};
}

}  // namespace tavorine::images::coordsys
