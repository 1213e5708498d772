// World coordinates of a FITS header, and the pixel/world conversions.
//
// Direction axes use the FITS linear step: intermediate (x, y) = CDELT scaling of the
// PC matrix applied to the pixel offsets, x_i = s_i * sum_j pc_ij * (p_j - r_j), then the
// orthographic (SIN) projection with the native pole at longitude 180 degrees.
#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/saturate.hpp"
#include "panic.hpp"

namespace tavorine::images::coordsys {

namespace {

bool is_celestial(const std::optional<std::string>& ctype) {
  if (!ctype) return false;
  for (const std::string_view prefix : {"RA", "DEC", "GLON", "GLAT"}) {
    if (ctype->starts_with(prefix)) return true;
  }
  return false;
}

// The projection code of a CTYPE: the text between the first "---" and the next one (or
// the end); "SIN" when the CTYPE has no "---".
std::string projection_of(const std::string& ctype) {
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

}  // namespace

CoordinateSystem CoordinateSystem::from_fits(const fits::FitsHeader& header,
                                             std::span<const std::uint64_t> axis_lengths) {
  const std::uint64_t n = axis_lengths.size();
  CoordinateSystem cs;
  cs.naxes = n;
  std::vector<std::uint64_t> celestial;
  for (std::uint64_t j = 1; j <= n; ++j) {
    if (is_celestial(header.axis_str("CTYPE", j))) celestial.push_back(j - 1);
  }
  const auto value = [&](std::string_view prefix, std::uint64_t j, double absent) {
    return header.axis_f64(prefix, j).value_or(absent);
  };
  const auto reference_pixel = [&](std::uint64_t j) {
    const auto v = header.axis_f64("CRPIX", j);
    return v ? *v - 1.0 : 0.0;
  };
  if (celestial.size() == 2) {
    const std::uint64_t l = celestial[0] + 1, b = celestial[1] + 1;
    const auto pc = [&](std::uint64_t i, std::uint64_t j) {
      return header.f64_of(fmt::format("PC{}_{}", i, j)).value_or(i == j ? 1.0 : 0.0);
    };
    Direction d;
    d.name = "direction0";
    d.system = "ICRS";
    d.projection = projection_of(*header.axis_str("CTYPE", l));
    d.units[0] = d.units[1] = "rad";
    d.crval[0] = value("CRVAL", l, 0.0) * kDegree;
    d.crval[1] = value("CRVAL", b, 0.0) * kDegree;
    d.crpix[0] = reference_pixel(l);
    d.crpix[1] = reference_pixel(b);
    d.cdelt[0] = header.axis_f64("CDELT", l) ? *header.axis_f64("CDELT", l) * kDegree : kDegree;
    d.cdelt[1] = header.axis_f64("CDELT", b) ? *header.axis_f64("CDELT", b) * kDegree : kDegree;
    d.pc[0] = pc(l, l);
    d.pc[1] = pc(l, b);
    d.pc[2] = pc(b, l);
    d.pc[3] = pc(b, b);
    d.axes[0] = celestial[0];
    d.axes[1] = celestial[1];
    cs.coords.push_back(std::move(d));
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (std::find(celestial.begin(), celestial.end(), i) != celestial.end()) continue;
    const auto ctype = header.axis_str("CTYPE", i + 1);
    if (!ctype || ctype->empty()) continue;
    PerAxis p;
    const char* word = "linear";
    if (ctype->find("STOKES") != std::string::npos) {
      word = "stokes";
      const auto crval = header.axis_f64("CRVAL", i + 1);
      const std::int64_t first = crval ? rounded_code(*crval) : 1;
      const std::uint64_t count = std::clamp<std::uint64_t>(axis_lengths[i], 1, kMaxStokesNames);
      p.stokes = stokes_letters(first, count);
    } else if (contains_any(*ctype, {"FREQ", "VRAD", "VELO", "WAVE", "AWAV"})) {
      word = "spectral";
    }
    // Named by position, as the record writer numbers its per-coordinate fields.
    p.name = fmt::format("{}{}", word, cs.coords.size());
    p.crval = {value("CRVAL", i + 1, 0.0)};
    p.crpix = {reference_pixel(i + 1)};
    p.cdelt = {value("CDELT", i + 1, 1.0)};
    p.pc = {1.0};
    p.axes = {i};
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
  const double l = std::sqrt(1.0 - r2);
  const double s = std::clamp(prep.cos0 * y + prep.sin0 * l, -1.0, 1.0);
  world[d.axes[0]] = prep.alpha0 + std::atan2(x, prep.cos0 * l - prep.sin0 * y);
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
  const double u = cosd * std::sin(alpha - prep.alpha0) / prep.step0;
  const double v = (cos0 * sind - sin0 * cosd * cosda) / prep.step1;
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
