// The coordinate record kept with image tables ("coords"): writing it from coordinates,
// adding the NumPy axes of each coordinate, and reading it back.
//
// Top level of a written record, for coordinates at positions i = 0, 1, ...:
//   {kind}{i} (sub-record) and pixelmap{i} per coordinate; then worldmap{i},
//   worldreplace{i}, pixelreplace{i} per coordinate; then telescope, observer, obsdate,
//   pointingcenter, telescopeposition.
// The reader pairs the coordinate numbered N with pixelmap{N}, so numbering both by
// position lets every written record read back with its axes.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <numbers>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/saturate.hpp"

namespace tavorine::images::coordsys {

namespace {

using record::ArrayData;

RecordValue array_of(std::vector<std::uint32_t> shape, ArrayData data) {
  return ArrayValue{std::move(shape), std::move(data)};
}
RecordValue doubles(std::vector<double> v) {
  auto n = static_cast<std::uint32_t>(v.size());
  return array_of({n}, std::move(v));
}
RecordValue strings(std::vector<std::string> v) {
  auto n = static_cast<std::uint32_t>(v.size());
  return array_of({n}, std::move(v));
}
RecordValue ints(const std::vector<std::uint64_t>& axes) {
  std::vector<std::int32_t> v;
  for (const std::uint64_t a : axes) v.push_back(static_cast<std::int32_t>(a));
  auto n = static_cast<std::uint32_t>(v.size());
  return array_of({n}, std::move(v));
}

// {"value": value, "unit": unit}
TableRecord quantity(double value, std::string unit) {
  TableRecord r;
  r.set("value", value);
  r.set("unit", std::move(unit));
  return r;
}

// A measure record: "type", "refer", then the given "m" fields in the order given.
TableRecord measure(std::string type, std::string refer,
                    std::initializer_list<std::pair<const char*, TableRecord>> values) {
  TableRecord r;
  r.set("type", std::move(type));
  r.set("refer", std::move(refer));
  for (const auto& [name, q] : values) r.set(name, q);
  return r;
}

// The latitude axis's PV(lat)_1, PV(lat)_2, ... (at least two; 0 where not given), as a
// record's projection parameters hold them: SIN's xi and eta first.
std::vector<double> projection_parameters(const Direction& d) {
  std::uint32_t top = 2;
  for (const Direction::Parameter& p : d.pv) {
    if (p.axis == 1) top = std::max(top, p.m);
  }
  std::vector<double> values;
  for (std::uint32_t m = 1; m <= top; ++m) values.push_back(d.parameter(1, m));
  return values;
}

// Every PVi_m as read, "PV1_m" for the longitude axis and "PV2_m" for the latitude axis:
// the projection parameters exactly, given or not, whatever the projection.
TableRecord parameter_record(const Direction& d) {
  TableRecord r;
  for (const Direction::Parameter& p : d.pv) r.set(fmt::format("PV{}_{}", p.axis + 1, p.m), p.value);
  return r;
}

// The names of the two sky axes as readers of the record look them up by system:
// longitude and latitude for the galactic, supergalactic and ecliptic systems, right
// ascension and declination for the equatorial ones. A galactic image whose axes are
// named "Right Ascension" does not open in other software.
std::vector<std::string> direction_axis_names(const std::string& system) {
  static constexpr std::string_view kLongitudeSystems[] = {"GALACTIC", "SUPERGAL", "ECLIPTIC", "MECLIPTIC",
                                                           "TECLIPTIC"};
  for (const std::string_view named : kLongitudeSystems) {
    if (system == named) return {"Longitude", "Latitude"};
  }
  return {"Right Ascension", "Declination"};
}

TableRecord direction_entry(const Direction& d) {
  TableRecord r;
  r.set("system", d.system);
  r.set("projection", d.projection);
  r.set("units", strings({d.units[0], d.units[1]}));
  r.set("projection_parameters", doubles(projection_parameters(d)));
  r.set("axes", strings(direction_axis_names(d.system)));
  r.set("conversionSystem", d.system);
  r.set("longpole", d.native_longpole());
  r.set("latpole", d.native_latpole());
  if (d.equinox) r.set("equinox", *d.equinox);
  r.set("crval", doubles({d.crval[0], d.crval[1]}));
  r.set("crpix", doubles({d.crpix[0], d.crpix[1]}));
  r.set("cdelt", doubles({d.cdelt[0], d.cdelt[1]}));
  r.set("pc", array_of({2, 2}, std::vector<double>{d.pc[0], d.pc[1], d.pc[2], d.pc[3]}));
  if (!d.pv.empty()) r.set("pv", parameter_record(d));
  if (!d.sip.empty()) {
    TableRecord sip;
    for (const auto& [keyword, value] : d.sip) sip.set(keyword, value);
    r.set("sip", std::move(sip));
  }
  return r;
}

TableRecord per_axis_entry(const PerAxis& p) {
  TableRecord r;
  if (!p.stokes.empty()) {
    r.set("axes", strings({"Stokes"}));
    r.set("pc", array_of({1, 1}, std::vector<double>{p.pc.empty() ? 1.0 : p.pc[0]}));
  }
  r.set("crval", doubles(p.crval));
  r.set("crpix", doubles(p.crpix));
  r.set("cdelt", doubles(p.cdelt));
  if (!p.stokes.empty()) r.set("stokes", strings(p.stokes));
  // The axis type and unit as read: a VRAD axis in m/s stays one. A linear coordinate
  // always names its axes and gives its matrix (diagonal: the entries' pc), which other
  // readers of the record require.
  const bool linear = p.stokes.empty() && !p.name.starts_with("stokes") && !p.name.starts_with("spectral");
  if (p.stokes.empty() && (linear || !p.ctype.empty() || !p.unit.empty())) {
    r.set("axes", strings(std::vector<std::string>(p.axes.size(), p.ctype)));
    r.set("units", strings(std::vector<std::string>(p.axes.size(), p.unit)));
  }
  // A spectral axis's scale beside its step is kept where it is not 1 (a header's PCi_i).
  const bool scaled = std::any_of(p.pc.begin(), p.pc.end(), [](double v) { return v != 1.0; });
  if (linear || (p.stokes.empty() && scaled)) {
    const std::size_t n = p.pc.size();
    std::vector<double> matrix(n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k) matrix[k * n + k] = p.pc[k];
    r.set("pc", array_of({static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)}, std::move(matrix)));
  }
  if (p.restwav) r.set("restwav", *p.restwav);
  return r;
}

// Names for a Stokes entry written without them, from its reference values.
void complete_stokes(TableRecord& entry, const PerAxis& p) {
  const std::vector<std::string> names =
      p.crval.empty() ? std::vector<std::string>{"I"}
                      : stokes_letters(rounded_code(p.crval[0]),
                                       std::min<std::uint64_t>(p.crval.size(), kMaxStokesNames));
  entry.set("axes", strings({"Stokes"}));
  entry.set("pc", array_of({1, 1}, std::vector<double>{1.0}));
  entry.set("stokes", strings(names));
}

void complete_spectral(TableRecord& entry, const PerAxis& p) {
  TableRecord wcs;
  wcs.set("crval", p.crval.empty() ? 1.415e9 : p.crval[0]);
  wcs.set("crpix", p.crpix.empty() ? 0.0 : p.crpix[0]);
  wcs.set("cdelt", p.cdelt.empty() ? 1000.0 : p.cdelt[0]);
  wcs.set("pc", 1.0);
  // The type as read, "FREQ" for a coordinate made without one; no padding, which a
  // reader would show as part of the text.
  wcs.set("ctype", p.ctype.empty() ? std::string("FREQ") : p.ctype);
  entry.set("wcs", std::move(wcs));
  entry.set("version", std::int32_t{2});
  entry.set("system", p.system.empty() ? std::string("LSRK") : p.system);
  entry.set("restfreq", p.restfreq.value_or(0.0));
  entry.set("restfreqs", doubles({p.restfreq.value_or(0.0)}));
  entry.set("velType", std::int32_t{0});
  entry.set("nativeType", std::int32_t{0});
  entry.set("velUnit", std::string("km/s"));
  entry.set("waveUnit", std::string("mm"));
  entry.set("formatUnit", std::string());
  entry.set("unit", p.unit.empty() ? std::string("Hz") : p.unit);
  entry.set("name", std::string("Frequency"));
  TableRecord conversion;
  conversion.set("direction", measure("direction", "J2000",
                                      {{"m1", quantity(std::numbers::pi / 2, "rad")}, {"m0", quantity(0.0, "rad")}}));
  conversion.set("position", measure("position", "ITRF",
                                     {{"m2", quantity(0.0, "m")}, {"m1", quantity(0.0, "rad")},
                                      {"m0", quantity(0.0, "rad")}}));
  conversion.set("epoch", measure("epoch", "LAST", {{"m0", quantity(0.0, "d")}}));
  conversion.set("system", std::string("LSRK"));
  entry.set("conversion", std::move(conversion));
}

std::string entry_key(const Coordinate& c, std::size_t position) {
  return fmt::format("{}{}", c.kind_word(), position);
}

// The number after a kind word: an optional single "+", then decimal digits in range.
std::optional<std::uint64_t> key_number(std::string_view suffix) {
  if (suffix.starts_with('+')) suffix.remove_prefix(1);
  if (suffix.empty() || !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), v);
  if (ec != std::errc() || end != suffix.data() + suffix.size()) return std::nullopt;
  return v;
}

std::string trim_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

const std::vector<std::string>* string_array(const RecordValue* v) {
  const auto* a = v ? v->get_if<ArrayValue>() : nullptr;
  return a ? std::get_if<std::vector<std::string>>(&a->data.storage()) : nullptr;
}

std::optional<std::vector<double>> numeric(const TableRecord& r, std::string_view name) {
  const RecordValue* v = r.get(name);
  return v ? f64s(*v) : std::nullopt;
}

std::optional<double> first_number(const TableRecord& r, std::string_view name) {
  const auto values = numeric(r, name);
  return values && !values->empty() ? std::optional<double>(values->front()) : std::nullopt;
}

// A String field without its trailing NULs; empty when missing or of another type.
std::string text_field(const TableRecord& r, std::string_view name) {
  const RecordValue* v = r.get(name);
  const auto* text = v ? v->get_if<std::string>() : nullptr;
  return text ? trim_nuls(*text) : std::string();
}

struct Candidate {
  std::string_view word;
  std::uint64_t number;
  const TableRecord* entry;
};

std::vector<Direction::Parameter> read_parameters(const TableRecord& entry) {
  std::vector<Direction::Parameter> pv;
  const RecordValue* given = entry.get("pv");
  if (const auto* cards = given ? given->get_if<TableRecord>() : nullptr) {
    for (std::size_t f = 0; f < cards->size(); ++f) {
      const std::string& name = cards->desc.fields[f].name;
      unsigned axis = 0, m = 0;
      int used = 0;
      const auto values = f64s(*cards->get(name));
      if (std::sscanf(name.c_str(), "PV%1u_%2u%n", &axis, &m, &used) == 2 && static_cast<std::size_t>(used) == name.size() &&
          (axis == 1 || axis == 2) && values && values->size() == 1) {
        pv.push_back({axis - 1, m, values->front()});
      }
    }
    return pv;
  }
  // A record written by other software: its projection parameters, those that are set.
  const auto values = numeric(entry, "projection_parameters").value_or(std::vector<double>{});
  for (std::size_t k = 0; k < values.size() && k < 99; ++k) {
    if (values[k] != 0.0) pv.push_back({1, static_cast<std::uint32_t>(k + 1), values[k]});
  }
  return pv;
}

Result<Direction, CoordError> read_direction(const std::string& name, const TableRecord& entry,
                                             const std::vector<std::uint64_t>& mapped) {
  const auto crval = numeric(entry, "crval");
  if (!crval) return fail(CoordError::record_field(name + ".crval", "a numeric array"));
  const auto crpix = numeric(entry, "crpix").value_or(std::vector<double>{0.0, 0.0});
  const auto cdelt = numeric(entry, "cdelt");
  if (!cdelt) return fail(CoordError::record_field(name + ".cdelt", "a numeric array"));
  Direction d;
  d.name = name;
  const auto* projection = entry.get("projection");
  const auto* projection_text = projection ? projection->get_if<std::string>() : nullptr;
  // Any projection opens; only the conversions refuse one they cannot compute.
  d.projection = projection_text ? trim_nuls(*projection_text) : "SIN";
  d.pv = read_parameters(entry);
  const RecordValue* sip_value = entry.get("sip");
  if (const auto* sip = sip_value ? sip_value->get_if<TableRecord>() : nullptr) {
    for (std::size_t f = 0; f < sip->size(); ++f) {
      const auto values = f64s(*sip->get(sip->desc.fields[f].name));
      if (values && values->size() == 1) d.sip.emplace_back(sip->desc.fields[f].name, values->front());
    }
  }
  const auto pc = numeric(entry, "pc");
  if (pc && pc->size() == 4) std::copy(pc->begin(), pc->end(), d.pc);
  if (crval->size() < 2 || cdelt->size() < 2) {
    return fail(CoordError::record_field(name + ".crval/cdelt", "two values (long, lat)"));
  }
  const auto* units = string_array(entry.get("units"));
  d.units[0] = units && !units->empty() ? (*units)[0] : "rad";
  d.units[1] = units && units->size() >= 2 ? (*units)[1] : "rad";
  for (int k = 0; k < 2; ++k) {
    d.crval[k] = (*crval)[k];
    d.cdelt[k] = (*cdelt)[k];
    d.crpix[k] = static_cast<std::size_t>(k) < crpix.size() ? crpix[k] : 0.0;
    d.axes[k] = static_cast<std::size_t>(k) < mapped.size() ? mapped[k] : static_cast<std::uint64_t>(k);
  }
  d.system = text_field(entry, "system");
  d.longpole = first_number(entry, "longpole");
  d.latpole = first_number(entry, "latpole");
  d.equinox = first_number(entry, "equinox");
  d.drop_default_poles();
  return d;
}

Result<PerAxis, CoordError> read_per_axis(const std::string& name, const TableRecord& entry,
                                          std::vector<std::uint64_t> mapped) {
  PerAxis p;
  p.name = name;
  auto crval = numeric(entry, "crval");
  auto cdelt = numeric(entry, "cdelt");
  if (crval && cdelt) {
    p.crval = std::move(*crval);
    p.cdelt = std::move(*cdelt);
    p.crpix = numeric(entry, "crpix").value_or(std::vector<double>(p.crval.size(), 0.0));
    p.pc = numeric(entry, "pc").value_or(std::vector<double>(p.crval.size(), 1.0));
  } else {
    const auto* wcs_value = entry.get("wcs");
    const auto* wcs = wcs_value ? wcs_value->get_if<TableRecord>() : nullptr;
    if (wcs == nullptr) {
      return fail(CoordError::record_field(name + ".crval", "a numeric array or a wcs sub-record"));
    }
    p.crval = numeric(*wcs, "crval").value_or(std::vector<double>{});
    p.crpix = numeric(*wcs, "crpix").value_or(std::vector<double>{});
    p.cdelt = numeric(*wcs, "cdelt").value_or(std::vector<double>{});
    p.pc = numeric(*wcs, "pc").value_or(std::vector<double>{1.0});
  }
  if (const auto* names = string_array(entry.get("stokes"))) p.stokes = *names;
  p.system = spectral_system(text_field(entry, "system"));
  if (p.stokes.empty() && !name.starts_with("stokes")) {
    const auto* axes = string_array(entry.get("axes"));
    const auto* units = string_array(entry.get("units"));
    const RecordValue* wcs_value = entry.get("wcs");
    const auto* wcs = wcs_value ? wcs_value->get_if<TableRecord>() : nullptr;
    if (axes && !axes->empty()) {
      p.ctype = trim_nuls((*axes)[0]);
    } else if (wcs != nullptr) {
      p.ctype = text_field(*wcs, "ctype");
    }
    if (units && !units->empty()) {
      p.unit = trim_nuls((*units)[0]);
    } else {
      p.unit = text_field(entry, "unit");
    }
    if (const auto rest = first_number(entry, "restfreq"); rest && *rest != 0.0) p.restfreq = rest;
    p.restwav = first_number(entry, "restwav");
    p.drop_default_kind();
  }
  const std::size_t n = p.crval.size();
  if (p.crpix.size() != n) p.crpix.assign(n, 0.0);
  if (p.cdelt.size() != n) p.cdelt.assign(n, 1.0);
  if (p.pc.size() == n * n && n > 1) {
    // A matrix over the entries' axes: its diagonal.
    std::vector<double> diagonal(n);
    for (std::size_t k = 0; k < n; ++k) diagonal[k] = p.pc[k * n + k];
    p.pc = std::move(diagonal);
  }
  if (p.pc.size() != n) p.pc.assign(n, 1.0);
  if (mapped.size() != n) {
    mapped.resize(n);
    for (std::size_t k = 0; k < n; ++k) mapped[k] = k;
  }
  p.axes = std::move(mapped);
  return p;
}

}  // namespace

std::optional<std::vector<double>> f64s(const RecordValue& value) {
  switch (value.kind()) {
    case record::ValueKind::Int: return std::vector<double>{static_cast<double>(*value.get_if<std::int32_t>())};
    case record::ValueKind::Int64: return std::vector<double>{static_cast<double>(*value.get_if<std::int64_t>())};
    case record::ValueKind::Float: return std::vector<double>{static_cast<double>(*value.get_if<float>())};
    case record::ValueKind::Double: return std::vector<double>{*value.get_if<double>()};
    case record::ValueKind::Array: break;
    default: return std::nullopt;
  }
  return std::visit(
      [](const auto& elements) -> std::optional<std::vector<double>> {
        using E = typename std::decay_t<decltype(elements)>::value_type;
        if constexpr (std::is_same_v<E, std::int32_t> || std::is_same_v<E, std::int64_t> ||
                      std::is_same_v<E, float> || std::is_same_v<E, double>) {
          return std::vector<double>(elements.begin(), elements.end());
        } else {
          return std::nullopt;
        }
      },
      value.get_if<ArrayValue>()->data.storage());
}

TableRecord CoordinateSystem::stored_record() const {
  if (record) return *record;
  TableRecord rec = completed_record(coords, telescope);
  if (!cross_terms.empty()) {
    TableRecord terms;
    for (const auto& [keyword, value] : cross_terms) terms.set(keyword, value);
    rec.set("crossterms", std::move(terms));
  }
  // What a FITS header said beyond the coordinates, so that a FITS copy made from the
  // image table says it the same way: the matrix as CDi_j, no SPECSYS, a rest
  // frequency or wavelength without a spectral axis.
  TableRecord header;
  if (cd_matrix) header.set("cdmatrix", true);
  if (specsys_unstated) header.set("nospecsys", true);
  if (restfreq) header.set("restfreq", *restfreq);
  if (restwav) header.set("restwav", *restwav);
  if (!header.empty()) rec.set("fitsheader", std::move(header));
  return rec;
}

TableRecord CoordinateSystem::completed_record(std::span<const Coordinate> coords, std::string_view telescope) {
  TableRecord rec;
  for (std::size_t i = 0; i < coords.size(); ++i) {
    const Coordinate& c = coords[i];
    const auto* d = std::get_if<Direction>(&c);
    rec.set(entry_key(c, i), d ? direction_entry(*d) : per_axis_entry(std::get<PerAxis>(c)));
    rec.set(fmt::format("pixelmap{}", i), ints(c.pixel_axes()));
  }
  for (std::size_t i = 0; i < coords.size(); ++i) {
    const Coordinate& c = coords[i];
    const auto* d = std::get_if<Direction>(&c);
    const std::vector<double> crval = d ? std::vector<double>{d->crval[0], d->crval[1]}
                                        : std::get<PerAxis>(c).crval;
    const std::vector<std::uint64_t> axes = c.pixel_axes();
    rec.set(fmt::format("worldmap{}", i), ints(axes));
    rec.set(fmt::format("worldreplace{}", i), doubles(crval));
    rec.set(fmt::format("pixelreplace{}", i), doubles(std::vector<double>(axes.size(), 0.0)));
  }
  rec.set("telescope", telescope.empty() ? std::string("UNKNOWN") : std::string(telescope));
  rec.set("observer", std::string("UNKNOWN"));
  rec.set("obsdate", measure("epoch", "UTC", {{"m0", quantity(0.0, "d")}}));
  TableRecord pointing;
  pointing.set("value", doubles({0.0, 0.0}));
  pointing.set("initial", true);
  rec.set("pointingcenter", std::move(pointing));
  rec.set("telescopeposition",
          measure("position", "ITRF",
                  {{"m0", quantity(0.0, "rad")}, {"m1", quantity(0.0, "rad")}, {"m2", quantity(0.0, "m")}}));

  // Only the first Stokes and the first spectral entry (in record order, which is the
  // coordinates' order) are completed.
  const auto first_of = [&](std::string_view word) -> const Coordinate* {
    for (std::size_t i = 0; i < coords.size(); ++i) {
      if (coords[i].kind_word() == word) return &coords[i];
    }
    return nullptr;
  };
  const auto complete = [&](std::string_view word, auto&& fill) {
    const Coordinate* c = first_of(word);
    if (c == nullptr) return;
    const std::string key = entry_key(*c, static_cast<std::size_t>(c - coords.data()));
    TableRecord entry = *rec.get(key)->get_if<TableRecord>();
    fill(entry, std::get<PerAxis>(*c));
    rec.set(key, std::move(entry));
  };
  complete("stokes", [](TableRecord& entry, const PerAxis& p) {
    if (entry.get("axes") == nullptr) complete_stokes(entry, p);
  });
  complete("spectral", complete_spectral);
  return rec;
}

TableRecord CoordinateSystem::to_record() const {
  TableRecord rec = stored_record();
  for (std::size_t i = 0; i < coords.size(); ++i) {
    const Coordinate& c = coords[i];
    std::vector<std::int64_t> numpy_axes;
    for (const std::uint64_t a : c.pixel_axes()) numpy_axes.push_back(static_cast<std::int64_t>(naxes - 1 - a));
    std::sort(numpy_axes.begin(), numpy_axes.end());
    // A stored record names its entries as the coordinates were read; a built one by
    // kind and position.
    RecordValue* field = rec.get(record ? c.name() : entry_key(c, i));
    auto* entry = field ? field->get_if<TableRecord>() : nullptr;
    if (entry == nullptr) continue;
    TableRecord updated = *entry;
    const auto m = static_cast<std::uint32_t>(numpy_axes.size());
    updated.set("_image_axes", array_of({m}, std::move(numpy_axes)));
    rec.set(record ? c.name() : entry_key(c, i), std::move(updated));
  }
  return rec;
}

Result<CoordinateSystem, CoordError> CoordinateSystem::from_record(const TableRecord& rec,
                                                                   std::uint64_t naxes) {
  std::vector<Candidate> candidates;
  for (std::size_t f = 0; f < rec.size(); ++f) {
    const std::string& name = rec.desc.fields[f].name;
    for (const std::string_view word : {"direction", "stokes", "spectral", "linear"}) {
      if (!name.starts_with(word)) continue;
      const auto number = key_number(std::string_view(name).substr(word.size()));
      const RecordValue* value = number ? rec.get(name) : nullptr;
      const auto* entry = value ? value->get_if<TableRecord>() : nullptr;
      if (entry != nullptr) candidates.push_back({word, *number, entry});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.number < b.number; });

  CoordinateSystem cs;
  cs.naxes = naxes;
  for (const Candidate& c : candidates) {
    const std::string name = fmt::format("{}{}", c.word, c.number);
    std::vector<std::uint64_t> mapped;
    if (const RecordValue* map = rec.get(fmt::format("pixelmap{}", c.number))) {
      for (const double v : f64s(*map).value_or(std::vector<double>{})) mapped.push_back(truncate_to<std::uint64_t>(v));
    }
    if (c.word == "direction") {
      cs.coords.push_back(TV_TRY(read_direction(name, *c.entry, mapped)));
    } else {
      cs.coords.push_back(TV_TRY(read_per_axis(name, *c.entry, std::move(mapped))));
    }
  }
  cs.telescope = telescope_name(text_field(rec, "telescope"));
  if (const RecordValue* terms_value = rec.get("crossterms")) {
    if (const auto* terms = terms_value->get_if<TableRecord>()) {
      // A rotation turns only a bare latitude axis beside its longitude; one kept by an
      // older writer on any other axis ties nothing together.
      std::vector<std::string> ctypes(naxes <= fits::kMaxAxes ? naxes : 0);
      for (const Coordinate& c : cs.coords) {
        const auto* p = std::get_if<PerAxis>(&c);
        for (std::size_t k = 0; p != nullptr && k < p->axes.size(); ++k) {
          if (p->axes[k] < ctypes.size()) ctypes[p->axes[k]] = p->ctype;
        }
      }
      for (const auto& field : terms->desc.fields) {
        std::uint64_t axis = 0;
        if (field.name.starts_with("CROTA")) {
          const std::string_view digits = std::string_view(field.name).substr(5);
          const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), axis);
          if (ec != std::errc() || end != digits.data() + digits.size() || axis == 0 ||
              !rotated_bare_latitude(ctypes, axis - 1)) {
            continue;
          }
        }
        if (const auto v = first_number(*terms, field.name)) cs.cross_terms.emplace_back(field.name, *v);
      }
    }
  }
  if (const RecordValue* header_value = rec.get("fitsheader")) {
    if (const auto* header = header_value->get_if<TableRecord>()) {
      const auto flag = [&](std::string_view name) {
        const RecordValue* v = header->get(name);
        const bool* b = v ? v->get_if<bool>() : nullptr;
        return b != nullptr && *b;
      };
      cs.cd_matrix = flag("cdmatrix");
      cs.specsys_unstated = flag("nospecsys");
      cs.restfreq = first_number(*header, "restfreq");
      cs.restwav = first_number(*header, "restwav");
    }
  }
  cs.record = rec;
  return cs;
}

}  // namespace tavorine::images::coordsys
