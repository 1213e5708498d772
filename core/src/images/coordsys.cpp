// Coordinate systems as values: errors, the default system of a shape, Stokes names and
// angle units.
#include <fmt/format.h>

#include "images/images.hpp"
#include "text.hpp"

namespace tavorine::images::coordsys {

// ---- errors ---------------------------------------------------------------------------

CoordError CoordError::unsupported_projection(std::string projection) {
  // Each factory fills only the fields that message() reads for its kind; the rest keep their
  // defaults, so a new kind needs both a factory and a case there.
  CoordError e;
  e.kind = Kind::UnsupportedProjection;
  e.text = std::move(projection);
  return e;
}

CoordError CoordError::outside_hemisphere(double r) {
  CoordError e;
  e.kind = Kind::OutsideHemisphere;
  e.r = r;
  return e;
}

CoordError CoordError::record_field(std::string field, std::string expected) {
  CoordError e;
  e.kind = Kind::RecordField;
  e.text = std::move(field);
  e.expected = std::move(expected);
  return e;
}

// `first` is the length of the vector handed in and `second` the image's axis count; swapping them
// would turn the message round.
CoordError CoordError::vector_length(std::uint64_t first, std::uint64_t second) {
  CoordError e;
  e.kind = Kind::VectorLength;
  e.first = first;
  e.second = second;
  return e;
}

CoordError CoordError::unsupported_axis(std::string ctype) {
  CoordError e;
  e.kind = Kind::UnsupportedAxis;
  e.text = std::move(ctype);
  return e;
}

namespace {
// An error naming a header keyword and its value.
CoordError keyword_error(CoordError::Kind kind, std::string keyword, double value) {
  // The number travels in `r`, the field that outside_hemisphere uses for its radius, so `r` has a
  // meaning only together with `kind`.
  CoordError e;
  e.kind = kind;
  e.text = std::move(keyword);
  e.r = value;
  return e;
}
}  // namespace

CoordError CoordError::unsupported_parameter(std::string keyword, double value) {
  return keyword_error(Kind::UnsupportedParameter, std::move(keyword), value);
}

CoordError CoordError::coupled_axes(std::string keyword, double value) {
  return keyword_error(Kind::CoupledAxes, std::move(keyword), value);
}

std::string CoordError::message() const {
  switch (kind) {
    case Kind::UnsupportedProjection:
      // In `text::quoted(text)` the first `text` is the namespace and the second the member: a
      // name before `::` is looked up without regard to data members.
      return fmt::format("unsupported direction projection {} (SIN is implemented)", text::quoted(text));
    case Kind::OutsideHemisphere:
      return fmt::format("world coordinate is outside the projection hemisphere (r = {:.6f})", r);
    case Kind::RecordField: return fmt::format("coordinate record field {}: expected {}", text, expected);
    case Kind::VectorLength: return fmt::format("pixel/world vector length {}, image has {} axes", first, second);
    case Kind::UnsupportedAxis:
      return fmt::format("unsupported spectral axis {} (only linear axes convert)", text::quoted(text));
    case Kind::UnsupportedParameter:
      return fmt::format("unsupported projection parameter {} = {} (SIN converts with its reference point at the "
                         "native pole, native latitude 90)", text, r);
    case Kind::CoupledAxes:
      return fmt::format("unsupported matrix term {} = {}: it ties together axes of different coordinates "
                         "(only a direction's own 2x2 block converts)", text, r);
  }
  return {};
}

// ---- coordinates ----------------------------------------------------------------------

const std::string& Coordinate::name() const {
  // The spelled-out return type matters: without it the lambda would return a copy, and the caller
  // would hold a reference to a dead temporary.
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, *this);
}

// Apart from directions, the kind is read from the name's prefix: "spectral2" gives "spectral",
// and a name with no known prefix counts as "linear". Renaming a coordinate can therefore change
// its kind. The views returned point at literals and outlive the coordinate.
std::string_view Coordinate::kind_word() const {
  if (std::holds_alternative<Direction>(*this)) return "direction";
  const std::string& n = name();
  for (const std::string_view word : {"stokes", "spectral", "linear"}) {
    if (n.starts_with(word)) return word;
  }
  return "linear";
}

// The two fields are cleared independently, so an axis with another ctype but unit "Hz" still
// loses its unit.
void PerAxis::drop_default_kind() {
  if (!name.starts_with("spectral")) return;
  if (ctype == "FREQ") ctype.clear();
  if (unit == "Hz") unit.clear();
}

std::vector<std::uint64_t> Coordinate::pixel_axes() const {
  if (const auto* d = std::get_if<Direction>(this)) return {d->axes[0], d->axes[1]};
  return std::get<PerAxis>(*this).axes;
}

// ---- the default system ---------------------------------------------------------------

CoordinateSystem CoordinateSystem::default_for(std::span<const std::uint64_t> shape) {
  const std::size_t n = shape.size();
  // The shape lists its axes in the reverse of pixel-axis order: for {4, 100, 200}, length(0) is
  // 200, length(1) is 100 and length(2) is 4.
  const auto length = [&](std::size_t k) { return shape[n - 1 - k]; };
  // The division is done on integers before the conversion, so a length of 5 gives 2.0, not 2.5.
  const auto half = [](std::uint64_t len) { return static_cast<double>(len / 2); };
  CoordinateSystem cs;
  cs.naxes = n;
  // A direction takes two axes, so a lone axis becomes spectral; the test below then returns it,
  // and returns an empty system for an empty shape.
  if (n == 1) {
    cs.coords.push_back(PerAxis{"spectral0", {1.415e9}, {0.0}, {1000.0}, {1.0}, {0}, {}});
  }
  if (n < 2) return cs;
  Direction d;
  d.name = "direction0";
  d.system = "J2000";
  d.projection = "SIN";
  d.units[0] = d.units[1] = "'";
  d.crpix[0] = half(length(0));
  d.crpix[1] = half(length(1));
  d.cdelt[0] = -1.0;
  d.cdelt[1] = 1.0;
  cs.coords.push_back(std::move(d));
  for (std::size_t k = 2; k < n; ++k) {
    // Numbers count coordinates, not axes. The direction covers two axes but is one coordinate, so
    // axis 2 becomes "stokes1", axis 3 "spectral2" and axis 4 "linear3".
    const std::string number = std::to_string(cs.coords.size());
    if (k == 2) {
      cs.coords.push_back(PerAxis{"stokes" + number, {1.0}, {0.0}, {1.0}, {1.0}, {k}, {"I"}});
    } else if (k == 3) {
      cs.coords.push_back(PerAxis{"spectral" + number, {1.415e9}, {1.0}, {1000.0}, {1.0}, {k}, {}});
    } else {
      cs.coords.push_back(PerAxis{"linear" + number, {0.0}, {half(length(k))}, {1.0}, {1.0}, {k}, {}});
    }
  }
  return cs;
}

std::string stokes_name(std::int64_t code) {
  static constexpr const char* kIntensity[] = {"I", "Q", "U", "V"};
  // -1 .. -8: circular then linear correlations.
  static constexpr const char* kCorrelations[] = {"RR", "LL", "RL", "LR", "XX", "YY", "XY", "YX"};
  if (code >= 1 && code <= 4) return kIntensity[code - 1];
  // Code -5 gives index 4, "XX". The range test comes first, so the negation cannot overflow;
  // codes outside both tables, such as 0 or 5, become "S0" and "S5".
  if (code >= -8 && code <= -1) return kCorrelations[-code - 1];
  return fmt::format("S{}", code);
}

// LSRK is represented by an empty string, so an empty input and "LSRK" cannot be told apart
// afterwards.
std::string spectral_system(std::string_view text) { return text == "LSRK" ? std::string() : std::string(text); }

namespace {
// FITS SPECSYS values and the frame names of coordinate records.
constexpr std::pair<std::string_view, std::string_view> kSpectralFrames[] = {
    {"TOPOCENT", "TOPO"}, {"GEOCENTR", "GEO"},     {"BARYCENT", "BARY"}, {"LSRK", "LSRK"}, {"LSRD", "LSRD"},
    {"GALACTOC", "GALACTO"}, {"LOCALGRP", "LGROUP"}, {"CMBDIPOL", "CMB"},  {"SOURCE", "REST"},
};
}  // namespace

std::string specsys_to_frame(std::string_view specsys) {
  for (const auto& [fits, frame] : kSpectralFrames) {
    if (specsys == fits) return std::string(frame);
  }
  // An unlisted value passes through unchanged. Listed pairs survive a round trip, but a frame
  // name given here does not: "TOPO" stays "TOPO", and frame_to_specsys then makes it "TOPOCENT".
  return std::string(specsys);
}

std::string frame_to_specsys(std::string_view frame) {
  for (const auto& [fits, name] : kSpectralFrames) {
    if (frame == name) return std::string(fits);
  }
  return std::string(frame);
}

std::string telescope_name(std::string_view text) { return text == "UNKNOWN" ? std::string() : std::string(text); }

std::vector<std::string> stokes_letters(std::int64_t first, std::uint64_t count) {
  std::vector<std::string> names;
  // The whole count is reserved before any name is made, so an enormous count throws here rather
  // than partway through the loop.
  names.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Codes wrap like the 64-bit integers they are.
    names.push_back(stokes_name(static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + i)));
  }
  return names;
}

// Units are matched exactly and case-sensitively once surrounding white space is gone; 60 with
// "arcmin" gives kDegree.
double angle_to_radians(std::string_view unit, double x) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!unit.empty() && space(unit.front())) unit.remove_prefix(1);
  while (!unit.empty() && space(unit.back())) unit.remove_suffix(1);
  if (unit == "deg" || unit == "degree" || unit == "degrees") return x * kDegree;
  if (unit == "arcmin" || unit == "'") return x * kDegree / 60.0;
  if (unit == "arcsec" || unit == "\"") return x * kDegree / 3600.0;
  // Any other unit, "rad" and the empty one included, leaves the number as it is, with no error
  // reported.
  return x;
}

}  // namespace tavorine::images::coordsys
