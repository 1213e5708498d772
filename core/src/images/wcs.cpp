// World coordinates of a FITS header, and the pixel/world conversions.
//
// Direction axes use the FITS linear step: intermediate (x, y) = CDELT scaling of the
// PC matrix applied to the pixel offsets, x_i = s_i * sum_j pc_ij * (p_j - r_j) (a CD
// matrix or a CROTA rotation is brought to that form when the header is read), then the
// orthographic (SIN) projection, then the rotation to celestial coordinates with the
// celestial pole at native longitude LONPOLE (default 180 degrees, 0 for a reference at
// the north pole). The longitude axis is the one whose CTYPE names a longitude (RA,
// GLON, ELON), whatever the order of the axes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/saturate.hpp"
#include "panic.hpp"
#include "text.hpp"

namespace tavorine::images::coordsys {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// How far behind a slanted SIN's limb (in sin theta) a point still counts as on it.
constexpr double kLimbSlack = 1e-12;

// What a celestial CTYPE says: its first four characters without their trailing
// hyphens name the axis ("RA---SIN" is RA, "GLON-SIN" GLON). Only the standard's
// "xxxx-ppp" form, with a projection code, is celestial: a bare "RA" or "DEC" (or
// "RA--") is a linear axis, as the standard reads it.
struct CelestialAxis {
  bool longitude = false;
  std::string_view frame;  // "equatorial", "galactic" or "ecliptic"
};

std::optional<CelestialAxis> celestial_axis(const std::optional<std::string>& ctype) {
  if (!ctype || ctype->size() < 8 || (*ctype)[4] != '-') return std::nullopt;
  std::string_view code = std::string_view(*ctype).substr(0, 4);
  while (!code.empty() && code.back() == '-') code.remove_suffix(1);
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

}  // namespace

std::optional<bool> bare_celestial(std::string_view ctype) {
  while (ctype.size() > 1 && ctype.back() == '-') ctype.remove_suffix(1);
  for (const auto& [code, longitude] : {std::pair<std::string_view, bool>{"RA", true}, {"DEC", false},
                                        {"GLON", true}, {"GLAT", false}, {"ELON", true}, {"ELAT", false}}) {
    if (ctype == code) return longitude;
  }
  return std::nullopt;
}

bool rotated_bare_latitude(std::span<const std::string> ctypes, std::uint64_t axis) {
  if (axis >= ctypes.size() || bare_celestial(ctypes[axis]) != false) return false;
  return std::any_of(ctypes.begin(), ctypes.end(), [](const std::string& t) { return bare_celestial(t) == true; });
}

namespace {

// The projection code of a celestial CTYPE: the characters after "xxxx-" (RA---SIN,
// GLON-TAN, RA---TAN-SIP).
std::string projection_of(const std::string& ctype) { return ctype.substr(5); }

// How a header gives its linear transformation: PCi_j with CDELTi (also when none of
// either is there, with CROTA), or CDi_j alone. A header with both is read by its PC
// cards, as other readers do.
enum class MatrixForm { Pc, Cd };

// PCi_j or CDi_j, or their older spelling PCiiijjj / CDiiijjj.
std::optional<double> matrix_card(const fits::FitsHeader& header, std::string_view prefix, std::uint64_t i,
                                  std::uint64_t j) {
  if (const auto v = header.f64_of(fmt::format("{}{}_{}", prefix, i, j))) return v;
  if (i <= 999 && j <= 999) return header.f64_of(fmt::format("{}{:03}{:03}", prefix, i, j));
  return std::nullopt;
}

bool any_matrix_card(const fits::FitsHeader& header, std::string_view prefix, std::uint64_t n) {
  for (std::uint64_t i = 1; i <= n; ++i) {
    for (std::uint64_t j = 1; j <= n; ++j) {
      if (matrix_card(header, prefix, i, j)) return true;
    }
  }
  return false;
}

MatrixForm matrix_form(const fits::FitsHeader& header, std::uint64_t n) {
  return !any_matrix_card(header, "PC", n) && any_matrix_card(header, "CD", n) ? MatrixForm::Cd : MatrixForm::Pc;
}

// CDi_j of a CD header: a row of axis i with no non-zero entry among the n axes stands
// for a unit step on that axis (CDi_i = 1), as other readers take it.
double cd_element(const fits::FitsHeader& header, std::uint64_t n, std::uint64_t i, std::uint64_t j) {
  for (std::uint64_t k = 1; k <= n; ++k) {
    if (matrix_card(header, "CD", i, k).value_or(0.0) != 0.0) return matrix_card(header, "CD", i, j).value_or(0.0);
  }
  return i == j ? 1.0 : 0.0;
}

// ---- units ------------------------------------------------------------------------------

// What an axis measures, and so which CUNIT fits it; values are kept in the base unit.
enum class Measures { Angle, Frequency, Velocity, Wavelength, Nothing, Anything };

std::string_view base_unit(Measures m) {
  switch (m) {
    case Measures::Angle: return "rad";
    case Measures::Frequency: return "Hz";
    case Measures::Velocity: return "m/s";
    case Measures::Wavelength: return "m";
    default: return "";
  }
}

// The SI prefixes a FITS unit may carry, with their factors.
std::optional<double> prefix_factor(std::string_view prefix) {
  static constexpr std::pair<std::string_view, double> kPrefixes[] = {
      {"", 1.0},     {"da", 1e1},  {"h", 1e2},   {"k", 1e3},   {"M", 1e6},   {"G", 1e9},   {"T", 1e12},
      {"P", 1e15},   {"E", 1e18},  {"Z", 1e21},  {"Y", 1e24},  {"d", 1e-1},  {"c", 1e-2},  {"m", 1e-3},
      {"u", 1e-6},   {"n", 1e-9},  {"p", 1e-12}, {"f", 1e-15}, {"a", 1e-18}, {"z", 1e-21}, {"y", 1e-24},
  };
  for (const auto& [text, factor] : kPrefixes) {
    if (prefix == text) return factor;
  }
  return std::nullopt;
}

// A unit made of an SI prefix and one of `symbols`: its factor to the symbol's unit.
std::optional<double> prefixed(std::string_view unit, std::initializer_list<std::string_view> symbols) {
  for (const std::string_view symbol : symbols) {
    if (unit.size() >= symbol.size() && unit.ends_with(symbol)) {
      if (const auto f = prefix_factor(unit.substr(0, unit.size() - symbol.size()))) return f;
    }
  }
  return std::nullopt;
}

// The factor that takes a value in `unit` (trimmed) to the base unit of what the axis
// measures; absent when the unit does not fit. An empty unit is the FITS default (degrees
// for angles, SI otherwise).
std::optional<double> unit_factor(std::string_view unit, Measures m) {
  const auto space = [](char c) { return c == ' '; };
  while (!unit.empty() && space(unit.front())) unit.remove_prefix(1);
  while (!unit.empty() && space(unit.back())) unit.remove_suffix(1);
  // The upper-case spellings older writers use, read as the standard's units are.
  static constexpr std::pair<std::string_view, std::string_view> kUpperCase[] = {
      {"DEG", "deg"},       {"DEGREE", "deg"},   {"DEGREES", "deg"}, {"RAD", "rad"},   {"ARCMIN", "arcmin"},
      {"ARCSEC", "arcsec"}, {"HZ", "Hz"},        {"KHZ", "kHz"},     {"MHZ", "MHz"},   {"GHZ", "GHz"},
      {"M/S", "m/s"},       {"KM/S", "km/s"},    {"M", "m"},         {"CM", "cm"},     {"MM", "mm"},
      {"UM", "um"},         {"NM", "nm"},        {"ANGSTROM", "Angstrom"},
  };
  for (const auto& [upper, standard] : kUpperCase) {
    if (unit == upper) {
      unit = standard;
      break;
    }
  }
  switch (m) {
    case Measures::Anything: return 1.0;
    case Measures::Nothing: return unit.empty() ? std::optional<double>(1.0) : std::nullopt;
    case Measures::Angle:
      if (unit.empty() || unit == "deg" || unit == "degree" || unit == "degrees") return kDegree;
      if (unit == "arcmin") return kDegree / 60.0;
      if (unit == "arcsec") return kDegree / 3600.0;
      if (unit == "mas") return kDegree / 3600e3;
      if (unit == "rad") return 1.0;
      return std::nullopt;
    case Measures::Frequency:
      if (unit.empty()) return 1.0;
      return prefixed(unit, {"Hz"});
    case Measures::Velocity:
      if (unit.empty()) return 1.0;
      return prefixed(unit, {"m/s", "m s-1", "m.s-1", "m s^-1", "m.s**-1"});
    case Measures::Wavelength:
      if (unit.empty()) return 1.0;
      if (unit == "Angstrom" || unit == "angstrom") return 1e-10;
      return prefixed(unit, {"m"});
  }
  return std::nullopt;
}

// The unit of axis j converted to its base, or the refusal naming CUNITj.
Result<double, fits::FitsError> axis_unit(const fits::FitsHeader& header, std::uint64_t j, Measures m,
                                          std::string_view what, std::string_view path) {
  const std::string unit = header.axis_str("CUNIT", j).value_or(std::string());
  if (const auto factor = unit_factor(unit, m)) return *factor;
  return fail(fits::FitsError::keyword(path, fmt::format("CUNIT{}", j),
                                       fmt::format("{} does not fit {}", text::quoted(unit), what)));
}

// The spectral axis types, by the first four characters of CTYPE (the standard's
// "VOPT-F2W", AIPS's "FREQ-LSR"), and what their values measure.
std::optional<Measures> spectral_measures(std::string_view ctype) {
  static constexpr std::pair<std::string_view, Measures> kTypes[] = {
      {"FREQ", Measures::Frequency}, {"VRAD", Measures::Velocity},  {"VOPT", Measures::Velocity},
      {"VELO", Measures::Velocity},  {"FELO", Measures::Velocity},  {"WAVE", Measures::Wavelength},
      {"AWAV", Measures::Wavelength}, {"ZOPT", Measures::Nothing},  {"BETA", Measures::Nothing},
  };
  const std::string_view code = ctype.substr(0, 4);
  for (const auto& [type, measures] : kTypes) {
    if (code == type) return measures;
  }
  // Other types that name a spectral quantity somewhere keep their values as they are.
  for (const auto& [type, measures] : kTypes) {
    if (ctype.find(type) != std::string_view::npos) return Measures::Anything;
  }
  return std::nullopt;
}

// Whether a spectral axis type is a line in its pixels: no algorithm code, or one of the
// frame suffixes of the older convention ("FREQ-LSR", "VELO-HEL").
bool linear_spectral(std::string_view ctype) {
  if (ctype.starts_with("FELO")) return false;  // optical velocity sampled in frequency
  if (ctype.size() <= 5 || ctype[4] != '-') return true;
  std::string_view code = ctype.substr(5);
  while (!code.empty() && code.front() == '-') code.remove_prefix(1);
  for (const std::string_view frame : {"LSR", "LSRK", "LSRD", "HEL", "BAR", "OBS", "GEO", "TOP", "SOU"}) {
    if (code == frame) return true;
  }
  return false;
}

// The pixel axes of a coordinate must lie in the vector.
Status<CoordError> check_axes(const Coordinate& c, std::size_t length) {
  if (const auto* d = std::get_if<Direction>(&c)) {
    const std::uint64_t top = std::max(d->axes[0], d->axes[1]);
    if (top >= length) return fail(CoordError::vector_length(top + 1, length));
    if (d->projection != "SIN") return fail(CoordError::unsupported_projection(d->projection));
    // The longitude axis's PV_2 is the native latitude of the reference point: any but the
    // pole moves it off the projection's centre, which the formulas here do not do.
    if (const auto theta0 = d->given_parameter(0, 2); theta0 && *theta0 != 90.0) {
      return fail(CoordError::unsupported_parameter(fmt::format("PV{}_2", d->axes[0] + 1), *theta0));
    }
    return {};
  }
  const PerAxis& p = std::get<PerAxis>(c);
  for (const std::uint64_t a : p.axes) {
    if (a >= length) return fail(CoordError::vector_length(a + 1, length));
  }
  if (c.kind_word() == "spectral" && !linear_spectral(p.ctype)) return fail(CoordError::unsupported_axis(p.ctype));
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
// before them: PCi_j with CDELTi in the PC form; in the CD form CDi_j split into row
// scales (the row's length, signed like its diagonal) and the unit-length rows; with
// neither, CDELTi with the rotation of CROTA on the latitude axis.
void read_linear_step(const fits::FitsHeader& header, std::uint64_t n, MatrixForm form, std::uint64_t l,
                      std::uint64_t b, const double factor[2], Direction& d) {
  const std::uint64_t axis[2] = {l, b};
  const auto increment = [&](int i) {
    const auto v = header.axis_f64("CDELT", axis[i]);
    return v ? *v * factor[i] : factor[i];
  };
  d.cdelt[0] = increment(0);
  d.cdelt[1] = increment(1);
  if (form == MatrixForm::Cd) {
    for (int i = 0; i < 2; ++i) {
      const double row[2] = {cd_element(header, n, axis[i], axis[0]), cd_element(header, n, axis[i], axis[1])};
      double scale = std::hypot(row[0], row[1]);
      if (row[i] < 0) scale = -scale;
      if (scale == 0.0 || !std::isfinite(scale)) {
        d.cdelt[i] = factor[i];
        d.pc[2 * i] = row[0];
        d.pc[2 * i + 1] = row[1];
        continue;
      }
      d.cdelt[i] = scale * factor[i];
      d.pc[2 * i] = row[0] / scale;
      d.pc[2 * i + 1] = row[1] / scale;
    }
    return;
  }
  bool any_pc = false;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      const auto v = matrix_card(header, "PC", axis[i], axis[j]);
      any_pc = any_pc || v.has_value();
      d.pc[2 * i + j] = v.value_or(i == j ? 1.0 : 0.0);
    }
  }
  if (any_pc) return;
  // The rotation is the latitude axis's CROTA, as the standard reads it: a CROTA on the
  // longitude axis (or on any other axis) turns nothing.
  const auto rotation = header.axis_f64("CROTA", b);
  if (!rotation || *rotation == 0.0) return;
  const auto [c, s] = cos_sin_degrees(*rotation);
  const double ratio = d.cdelt[1] / d.cdelt[0];
  d.pc[0] = c;
  d.pc[1] = -ratio * s;
  d.pc[2] = s / ratio;
  d.pc[3] = c;
}

// PVi_m of the two axes, m = 0 .. 99, as the standard numbers them.
constexpr std::uint32_t kMaxParameter = 99;

std::vector<Direction::Parameter> projection_parameters(const fits::FitsHeader& header, std::uint64_t l,
                                                        std::uint64_t b) {
  std::vector<Direction::Parameter> pv;
  const std::uint64_t axis[2] = {l, b};
  for (std::uint32_t role = 0; role < 2; ++role) {
    for (std::uint32_t m = 0; m <= kMaxParameter; ++m) {
      if (const auto v = header.f64_of(fmt::format("PV{}_{}", axis[role], m))) pv.push_back({role, m, *v});
    }
  }
  return pv;
}

// Whether a keyword is one of the SIP distortion's: A_ORDER or A_p_q, and the same for B,
// AP and BP.
bool is_sip_keyword(std::string_view keyword) {
  for (const std::string_view prefix : {"AP_", "BP_", "A_", "B_"}) {
    if (!keyword.starts_with(prefix)) continue;
    const std::string_view rest = keyword.substr(prefix.size());
    if (rest == "ORDER") return true;
    const auto sep = rest.find('_');
    const auto digits = [](std::string_view t) {
      return !t.empty() && t.size() <= 2 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return sep != std::string_view::npos && digits(rest.substr(0, sep)) && digits(rest.substr(sep + 1));
  }
  return false;
}

std::vector<std::pair<std::string, double>> sip_cards(const fits::FitsHeader& header) {
  std::vector<std::pair<std::string, double>> cards;
  for (const fits::Card& card : header.cards()) {
    if (!is_sip_keyword(card.keyword)) continue;
    if (const auto v = header.f64_of(card.keyword)) cards.emplace_back(card.keyword, *v);
  }
  return cards;
}

// The non-zero matrix terms between axes of different coordinates: off the direction's
// 2x2 block and off the diagonal. A CD term is in the units of its row's axis, and is
// kept in the units that axis is written in (`written_factor`); and the rotation of a
// bare celestial pair.
std::vector<std::pair<std::string, double>> coupling_terms(const fits::FitsHeader& header, std::uint64_t n,
                                                        MatrixForm form, const std::vector<Coordinate>& coords,
                                                        std::span<const double> written_factor) {
  const Direction* d = coords.empty() ? nullptr : std::get_if<Direction>(&coords.front());
  const auto in_direction = [&](std::uint64_t axis) { return d && (d->axes[0] == axis || d->axes[1] == axis); };
  const std::string_view prefix = form == MatrixForm::Cd ? "CD" : "PC";
  std::vector<std::pair<std::string, double>> terms;
  for (std::uint64_t i = 1; i <= n; ++i) {
    for (std::uint64_t j = 1; j <= n; ++j) {
      if (i == j || (in_direction(i - 1) && in_direction(j - 1))) continue;
      const double v = matrix_card(header, prefix, i, j).value_or(0.0);
      if (v == 0.0) continue;
      terms.emplace_back(fmt::format("{}{}_{}", prefix, i, j), form == MatrixForm::Cd ? v * written_factor[i - 1] : v);
    }
  }
  // Without a matrix, the rotation of a bare latitude axis (CTYPE "DEC" beside "RA",
  // linear axes that other readers still rotate as a celestial pair) turns it with its
  // longitude. A CROTA anywhere else turns nothing.
  if (form == MatrixForm::Pc && !any_matrix_card(header, "PC", n)) {
    std::vector<std::string> ctypes;
    for (std::uint64_t k = 1; k <= n; ++k) ctypes.push_back(header.axis_str("CTYPE", k).value_or(std::string()));
    for (std::uint64_t k = 1; k <= n; ++k) {
      const double v = header.axis_f64("CROTA", k).value_or(0.0);
      if (v != 0.0 && !in_direction(k - 1) && rotated_bare_latitude(ctypes, k - 1)) {
        terms.emplace_back(fmt::format("CROTA{}", k), v);
      }
    }
  }
  return terms;
}

// RESTFRQ, or the older RESTFREQ; 0 is the usual way of saying "no rest frequency".
std::optional<double> rest_frequency(const fits::FitsHeader& header) {
  auto rest = header.f64_of("RESTFRQ");
  if (!rest) rest = header.f64_of("RESTFREQ");
  if (rest == 0.0) rest.reset();
  return rest;
}

// A direction over the two celestial axes, pixel axes `lon` and `lat`.
Result<Direction, fits::FitsError> direction_of(const fits::FitsHeader& header, std::uint64_t n, MatrixForm form,
                                                std::uint64_t lon, std::uint64_t lat, std::string_view frame,
                                                std::string_view path) {
  const std::uint64_t l = lon + 1, b = lat + 1;
  const double factor[2] = {TV_TRY(axis_unit(header, l, Measures::Angle, "a celestial axis", path)),
                            TV_TRY(axis_unit(header, b, Measures::Angle, "a celestial axis", path))};
  Direction d;
  d.name = "direction0";
  d.projection = projection_of(*header.axis_str("CTYPE", l));
  d.units[0] = d.units[1] = "rad";
  d.crval[0] = header.axis_f64("CRVAL", l).value_or(0.0) * factor[0];
  d.crval[1] = header.axis_f64("CRVAL", b).value_or(0.0) * factor[1];
  // A missing CRPIX is pixel 0 of FITS's 1-based numbering.
  d.crpix[0] = header.axis_f64("CRPIX", l).value_or(0.0) - 1.0;
  d.crpix[1] = header.axis_f64("CRPIX", b).value_or(0.0) - 1.0;
  read_linear_step(header, n, form, l, b, factor, d);
  d.pv = projection_parameters(header, l, b);
  if (d.projection.ends_with("-SIP")) d.sip = sip_cards(header);
  // NCP is the slant orthographic projection with the slant of the reference latitude:
  // SIN with PV2_1 = 0, PV2_2 = cot(latitude), as the standard rewrites it.
  if (d.projection == "NCP" && std::sin(d.crval[1]) != 0.0) {
    d.projection = "SIN";
    std::erase_if(d.pv, [](const Direction::Parameter& p) { return p.axis == 1 && (p.m == 1 || p.m == 2); });
    d.pv.push_back({1, 1, 0.0});
    d.pv.push_back({1, 2, std::cos(d.crval[1]) / std::sin(d.crval[1])});
  }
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

// The axes with a world coordinate: pixel axes beyond WCSAXES have none.
std::uint64_t world_axis_count(const fits::FitsHeader& header, std::uint64_t naxes) {
  std::uint64_t n = naxes;
  if (const auto wcsaxes = header.f64_of("WCSAXES"); wcsaxes && *wcsaxes >= 0.0 && *wcsaxes < static_cast<double>(n)) {
    n = static_cast<std::uint64_t>(*wcsaxes);
  }
  return n;
}

// The direction over the celestial axes among the first n, added to cs when there are two
// of them; the celestial axes (0-based) either way.
Result<std::vector<std::uint64_t>, fits::FitsError> add_direction(const fits::FitsHeader& header, std::uint64_t n,
                                                                  MatrixForm form, std::string_view path,
                                                                  CoordinateSystem& cs) {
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
    cs.coords.push_back(TV_TRY(direction_of(header, n, form, celestial[swapped ? 1 : 0], celestial[swapped ? 0 : 1],
                                            paired ? roles[0].frame : std::string_view("equatorial"), path)));
  }
  return celestial;
}

// The reference value and pixel, the step and the axis's diagonal entry of pixel axis i,
// its values multiplied by `factor`; its terms with other axes are cross terms.
PerAxis axis_terms(const fits::FitsHeader& header, std::uint64_t n, MatrixForm form, std::uint64_t i, double factor) {
  const std::uint64_t j = i + 1;
  PerAxis p;
  p.crval = {header.axis_f64("CRVAL", j).value_or(0.0) * factor};
  p.crpix = {header.axis_f64("CRPIX", j).value_or(0.0) - 1.0};
  if (form == MatrixForm::Cd) {
    p.cdelt = {cd_element(header, n, j, j) * factor};
    p.pc = {1.0};
  } else {
    p.cdelt = {header.axis_f64("CDELT", j).value_or(1.0) * factor};
    p.pc = {matrix_card(header, "PC", j, j).value_or(1.0)};
  }
  p.axes = {i};
  return p;
}

// Each plane of a Stokes axis is named by its code, the world value at its pixel.
void name_stokes_planes(PerAxis& p, std::uint64_t axis_length) {
  const std::uint64_t count = std::clamp<std::uint64_t>(axis_length, 1, kMaxStokesNames);
  for (std::uint64_t k = 0; k < count; ++k) {
    const double code = (static_cast<double>(k) - p.crpix[0]) * p.cdelt[0] * p.pc[0] + p.crval[0];
    p.stokes.push_back(stokes_name(rounded_code(code)));
  }
}

// SPECSYS and the rest frequency or wavelength belong to the spectral axis; a record
// keeps them with the first spectral coordinate.
void take_spectral_frame(const fits::FitsHeader& header, PerAxis& p, CoordinateSystem& cs) {
  const auto specsys = header.string_of("SPECSYS");
  p.system = spectral_system(specsys_to_frame(specsys.value_or(std::string())));
  cs.specsys_unstated = !specsys.has_value();
  p.restfreq = rest_frequency(header);
  p.restwav = header.f64_of("RESTWAV");
}

}  // namespace

double Direction::parameter(std::uint32_t axis, std::uint32_t m) const {
  return given_parameter(axis, m).value_or(0.0);
}

std::optional<double> Direction::given_parameter(std::uint32_t axis, std::uint32_t m) const {
  for (const Parameter& p : pv) {
    if (p.axis == axis && p.m == m) return p.value;
  }
  return std::nullopt;
}

double Direction::native_longpole() const {
  if (const auto given = given_parameter(0, 3)) return *given;
  return longpole ? *longpole : default_longpole();
}

double Direction::default_longpole() const {
  // The reference point is the native pole of a zenithal projection; at the celestial
  // north pole the two poles coincide and the native pole's longitude is 0. Both count
  // from the native longitude given to the reference point.
  const double latitude = angle_to_radians(units[1], crval[1]) * kDegreesPerRadian;
  return (latitude >= 90.0 - 1e-9 ? 0.0 : 180.0) + parameter(0, 1);
}

void Direction::drop_default_poles() {
  if (longpole && *longpole == default_longpole()) longpole.reset();
  if (latpole && *latpole == angle_to_radians(units[1], crval[1]) * kDegreesPerRadian) latpole.reset();
}

double Direction::native_latpole() const {
  return latpole ? *latpole : angle_to_radians(units[1], crval[1]) * kDegreesPerRadian;
}

Result<CoordinateSystem, fits::FitsError> CoordinateSystem::from_fits(const fits::FitsHeader& header,
                                                                      std::span<const std::uint64_t> axis_lengths,
                                                                      std::string_view path) {
  CoordinateSystem cs;
  cs.naxes = axis_lengths.size();
  const std::uint64_t n = world_axis_count(header, cs.naxes);
  cs.telescope = telescope_name(header.string_of("TELESCOP").value_or(std::string()));
  const MatrixForm form = matrix_form(header, n);
  cs.cd_matrix = form == MatrixForm::Cd;
  const std::vector<std::uint64_t> celestial = TV_TRY(add_direction(header, n, form, path, cs));
  // Per axis, the factor from the header's unit to the one a FITS copy writes: degrees
  // for the direction, the base unit of a spectral axis, a linear axis's own.
  std::vector<double> written_factor(n, 1.0);
  for (const std::uint64_t a : celestial) {
    if (cs.coords.empty()) break;
    written_factor[a] = TV_TRY(axis_unit(header, a + 1, Measures::Angle, "a celestial axis", path)) / kDegree;
  }
  bool spectral_seen = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (std::find(celestial.begin(), celestial.end(), i) != celestial.end()) continue;
    // An axis without a type is linear, as the standard reads it.
    const std::string ctype = header.axis_str("CTYPE", i + 1).value_or(std::string());
    const std::uint64_t j = i + 1;
    const bool stokes = ctype.find("STOKES") != std::string::npos;
    const auto spectral = stokes ? std::nullopt : spectral_measures(ctype);
    const Measures measures = stokes ? Measures::Nothing : spectral ? *spectral : Measures::Anything;
    const std::string what = fmt::format("a {} axis", ctype.empty() ? "linear" : text::quoted(ctype));
    const double factor = TV_TRY(axis_unit(header, j, measures, what, path));
    written_factor[i] = factor;
    PerAxis p = axis_terms(header, n, form, i, factor);
    if (!stokes) p.ctype = ctype;
    p.unit = measures == Measures::Anything ? header.axis_str("CUNIT", j).value_or(std::string())
                                            : std::string(base_unit(measures));
    while (!p.unit.empty() && p.unit.back() == ' ') p.unit.pop_back();
    const char* word = "linear";
    if (stokes) {
      word = "stokes";
      name_stokes_planes(p, axis_lengths[i]);
    } else if (spectral) {
      word = "spectral";
      if (!spectral_seen) take_spectral_frame(header, p, cs);
      spectral_seen = true;
    }
    // Named by position, as the record writer numbers its per-coordinate fields.
    p.name = fmt::format("{}{}", word, cs.coords.size());
    p.drop_default_kind();
    cs.coords.push_back(std::move(p));
  }
  cs.cross_terms = coupling_terms(header, n, form, cs.coords, written_factor);
  if (!spectral_seen) {
    cs.restfreq = rest_frequency(header);
    cs.restwav = header.f64_of("RESTWAV");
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
  if (!cs.cross_terms.empty()) {
    axis_error_ = CoordError::coupled_axes(cs.cross_terms.front().first, cs.cross_terms.front().second);
    return;
  }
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
      prepared.xi = d->parameter(1, 1);
      prepared.eta = d->parameter(1, 2);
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
  double x = (d.pc[0] * p0 + d.pc[1] * p1) * prep.step0;
  double y = (d.pc[2] * p0 + d.pc[3] * p1) * prep.step1;
  const double r2 = x * x + y * y;
  double l = 0.0;  // sin of the native latitude theta
  if (prep.xi == 0.0 && prep.eta == 0.0) {
    if (r2 >= 1.0) return fail(CoordError::outside_hemisphere(std::sqrt(r2)));
    l = std::sqrt(1.0 - r2);
  } else {
    // The slant form: x = cos theta sin phi + xi (1 - sin theta), y = -cos theta cos phi
    // + eta (1 - sin theta). sin theta solves a s^2 + 2 b s + c = 0; the root nearer
    // the native pole is the visible one.
    const double u = x - prep.xi, v = y - prep.eta;
    const double a = 1.0 + prep.xi * prep.xi + prep.eta * prep.eta;
    const double b = u * prep.xi + v * prep.eta;
    const double c = u * u + v * v - 1.0;
    const double disc = b * b - a * c;
    if (!(disc >= 0.0)) return fail(CoordError::outside_hemisphere(std::sqrt(r2)));
    l = (-b + std::sqrt(disc)) / a;
    if (!(l > -1.0 && l <= 1.0)) return fail(CoordError::outside_hemisphere(std::sqrt(r2)));
    x -= prep.xi * (1.0 - l);
    y -= prep.eta * (1.0 - l);
  }
  // With (x, y) = cos theta (sin phi, -cos phi), the rotation by the pole:
  // a = cos theta cos(phi - phi_p), b = cos theta sin(phi - phi_p).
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
  // cos theta cos(phi - phi_p) and cos theta sin(phi - phi_p), rotated to
  // (x0, y0) = cos theta (sin phi, -cos phi).
  const double a = cos0 * sind - sin0 * cosd * cosda;
  const double b = -cosd * std::sin(alpha - prep.alpha0);
  const double x0 = b * prep.cos_pole + a * prep.sin_pole;
  const double y0 = b * prep.sin_pole - a * prep.cos_pole;
  if (prep.xi == 0.0 && prep.eta == 0.0) {
    if (c <= 0.0) return fail(CoordError::outside_hemisphere(delta));
  } else if (c + prep.xi * x0 + prep.eta * y0 < -kLimbSlack) {
    // A slanted plane sees the point when theta >= -atan(xi sin phi - eta cos phi): there
    // sin theta is the larger root that to_world takes. Points on the limb, which
    // to_world gives, may land a rounding error behind it.
    return fail(CoordError::outside_hemisphere(delta));
  }
  const double det = prep.det;
  if (std::fabs(det) < DBL_MIN) return fail(CoordError::record_field("direction.pc", "an invertible 2x2 matrix"));
  // c is sin theta; the slant form shifts (x, y) by (xi, eta) (1 - sin theta).
  const double u = (x0 + prep.xi * (1.0 - c)) / prep.step0;
  const double v = (y0 + prep.eta * (1.0 - c)) / prep.step1;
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
