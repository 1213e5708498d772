// The coordinate record: field order and completion of written records, the NumPy axes
// of to_record, and reading records back.
#include <gtest/gtest.h>

#include "images/images.hpp"

namespace tavorine::images::coordsys {
namespace {

using record::ArrayValue;

// Keeps the order of desc.fields, so comparing the result with a list pins the order of a record's
// fields as well as their presence.
std::vector<std::string> field_names(const TableRecord& r) {
  std::vector<std::string> out;
  for (const auto& f : r.desc.fields) out.push_back(f.name);
  return out;
}

// The reference points into r, so the record has to outlive it; the tests keep the outer record in
// a named local for that reason.
const TableRecord& sub(const TableRecord& r, std::string_view name) {
  const RecordValue* v = r.get(name);
  EXPECT_TRUE(v && v->get_if<TableRecord>()) << name;
  return *v->get_if<TableRecord>();
}

// T has to be the exact stored element type: pixelmap2 is read as int32 and _image_axes as int64,
// so each call checks the type of the array along with its values.
template <class T>
std::vector<T> elements(const TableRecord& r, std::string_view name) {
  const RecordValue* v = r.get(name);
  EXPECT_TRUE(v && v->get_if<ArrayValue>()) << name;
  return std::get<std::vector<T>>(v->get_if<ArrayValue>()->data.storage());
}

RecordValue doubles(std::vector<double> v) {
  // The length is taken before v is moved into the array; after the move the vector's size could
  // not be relied on.
  const auto n = static_cast<std::uint32_t>(v.size());
  return ArrayValue{{n}, std::move(v)};
}

TEST(CoordinateRecord, EmptyListHasTheFixedFields) {
  EXPECT_EQ(field_names(CoordinateSystem::completed_record({})),
            (std::vector<std::string>{"telescope", "observer", "obsdate", "pointingcenter", "telescopeposition"}));
}

// The shape is in NumPy order, slowest axis first, while pixel axes count from its last entry. The
// two 32s are therefore the direction, 4 is Stokes and 8 is spectral, on pixel axis 3.
TEST(CoordinateRecord, DefaultFourAxisSystemFieldOrder) {
  const std::uint64_t shape[] = {8, 4, 32, 32};
  const TableRecord r = CoordinateSystem::completed_record(CoordinateSystem::default_for(shape).coords);
  // Each coordinate is followed by its own pixelmap, then come the worldmap, worldreplace and
  // pixelreplace triples per coordinate, and last the five fields that an empty list also gets.
  EXPECT_EQ(field_names(r),
            (std::vector<std::string>{"direction0", "pixelmap0", "stokes1", "pixelmap1", "spectral2", "pixelmap2",
                                      "worldmap0", "worldreplace0", "pixelreplace0", "worldmap1", "worldreplace1",
                                      "pixelreplace1", "worldmap2", "worldreplace2", "pixelreplace2", "telescope",
                                      "observer", "obsdate", "pointingcenter", "telescopeposition"}));
  const TableRecord& direction = sub(r, "direction0");
  EXPECT_EQ(field_names(direction),
            (std::vector<std::string>{"system", "projection", "units", "projection_parameters", "axes",
                                      "conversionSystem", "longpole", "latpole", "crval", "crpix", "cdelt", "pc"}));
  // The matrix is stored with shape 2x2, although Direction itself holds it as four flat values.
  EXPECT_EQ(direction.get("pc")->get_if<ArrayValue>()->shape, (std::vector<std::uint32_t>{2, 2}));
  // A direction's reference pixel is half the axis length, 32 / 2 = 16 on both axes.
  EXPECT_EQ(elements<double>(direction, "crpix"), (std::vector<double>{16.0, 16.0}));
  EXPECT_EQ(elements<std::int32_t>(r, "pixelmap2"), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(elements<double>(r, "pixelreplace0"), (std::vector<double>{0.0, 0.0}));
  // Here axes and pc stand before crval, while the Stokes entries of the next test, built without
  // plane names, have them after cdelt. Both orders are pinned, so giving all Stokes entries one
  // order would fail a test.
  EXPECT_EQ(field_names(sub(r, "stokes1")), (std::vector<std::string>{"axes", "pc", "crval", "crpix", "cdelt", "stokes"}));

  const TableRecord& spectral = sub(r, "spectral2");
  EXPECT_EQ(field_names(spectral),
            (std::vector<std::string>{"crval", "crpix", "cdelt", "wcs", "version", "system", "restfreq", "restfreqs",
                                      "velType", "nativeType", "velUnit", "waveUnit", "formatUnit", "unit", "name",
                                      "conversion"}));
  const TableRecord& wcs = sub(spectral, "wcs");
  // Inside wcs the values are plain scalars, not one-element arrays as in the entry around it. The
  // reference pixel is 1 although the axis is 8 long, so it does not follow the half-length rule
  // of the direction.
  EXPECT_EQ(*wcs.get("crval")->get_if<double>(), 1.415e9);
  EXPECT_EQ(*wcs.get("crpix")->get_if<double>(), 1.0);
  EXPECT_EQ(*wcs.get("cdelt")->get_if<double>(), 1000.0);
  EXPECT_EQ(*wcs.get("ctype")->get_if<std::string>(), "FREQ");
  const TableRecord& conversion = sub(spectral, "conversion");
  EXPECT_EQ(field_names(conversion), (std::vector<std::string>{"direction", "position", "epoch", "system"}));
  // The position inside conversion lists its values from m2 down to m0, whereas telescopeposition
  // lists them upwards. The two orders are separate rules and cannot share one builder without a
  // switch.
  EXPECT_EQ(field_names(sub(conversion, "position")), (std::vector<std::string>{"type", "refer", "m2", "m1", "m0"}));
  EXPECT_EQ(field_names(sub(r, "telescopeposition")), (std::vector<std::string>{"type", "refer", "m0", "m1", "m2"}));
  EXPECT_EQ(field_names(sub(r, "obsdate")), (std::vector<std::string>{"type", "refer", "m0"}));
}

TEST(CoordinateRecord, StokesAndSpectralCompletion) {
  // Builds one Stokes coordinate with no plane names, so that completion has to derive them from
  // crval. The coordinate is called stokes1 but stands first in the list, and its entry is
  // stokes0: the record numbers entries by position.
  const auto stokes_of = [](std::vector<double> crval) {
    const auto n = crval.size();
    const std::vector<Coordinate> coords{
        PerAxis{"stokes1", crval, std::vector<double>(n, 0.0), std::vector<double>(n, 1.0),
                std::vector<double>(n, 1.0), std::vector<std::uint64_t>(n, 0), {}}};
    const TableRecord r = CoordinateSystem::completed_record(coords);
    const TableRecord& entry = sub(r, "stokes0");
    EXPECT_EQ(field_names(entry), (std::vector<std::string>{"crval", "crpix", "cdelt", "axes", "pc", "stokes"}));
    // The shape stays 1x1 for zero, one or two values in crval, as the three calls below show.
    EXPECT_EQ(entry.get("pc")->get_if<ArrayValue>()->shape, (std::vector<std::uint32_t>{1, 1}));
    return elements<std::string>(entry, "stokes");
  };
  EXPECT_EQ(stokes_of({2.0}), (std::vector<std::string>{"Q"}));
  EXPECT_EQ(stokes_of({}), (std::vector<std::string>{"I"}));
  // Names run on from the first value: -1.5 rounds to -2, which is LL, and the next code, -1, is
  // RR. The second value, 0.0, is not named by itself; that would give S0.
  EXPECT_EQ(stokes_of({-1.5, 0.0}), (std::vector<std::string>{"LL", "RR"}));

  // The numbers in these names have gaps on purpose of the check below: in the record the
  // coordinates become linear0, spectral1 and spectral2, so the entry spectral2 is the one named
  // spectral5 here.
  const std::vector<Coordinate> two_spectral{
      PerAxis{"linear0", {0.0}, {0.0}, {1.0}, {1.0}, {0}, {}},
      PerAxis{"spectral2", {1e9}, {0.0}, {1.0}, {1.0}, {1}, {}},
      PerAxis{"spectral5", {2e9}, {0.0}, {1.0}, {1.0}, {2}, {}},
  };
  const TableRecord r = CoordinateSystem::completed_record(two_spectral);
  EXPECT_NE(sub(r, "spectral1").get("wcs"), nullptr);
  // The first spectral coordinate receives wcs and the other completed fields; the second keeps
  // the three it came with.
  EXPECT_EQ(field_names(sub(r, "spectral2")), (std::vector<std::string>{"crval", "crpix", "cdelt"}));
}

TEST(CoordinateRecord, ToRecordAddsNumpyAxes) {
  const std::uint64_t shape[] = {8, 4, 32, 32};
  const auto cs = CoordinateSystem::default_for(shape);
  const TableRecord r = cs.to_record();
  // A NumPy axis is naxes - 1 - pixel axis, so the direction's axes 0 and 1 of four map to 3 and
  // 2. They are listed in rising order.
  EXPECT_EQ(elements<std::int64_t>(sub(r, "direction0"), "_image_axes"), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(elements<std::int64_t>(sub(r, "stokes1"), "_image_axes"), (std::vector<std::int64_t>{1}));
  // Pixel axis 3 of four becomes 4 - 1 - 3 = 0, the slowest NumPy axis.
  EXPECT_EQ(elements<std::int64_t>(sub(r, "spectral2"), "_image_axes"), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(field_names(sub(r, "spectral2")).back(), "_image_axes");
  // A record read back returns itself, plus the axes.
  auto read = CoordinateSystem::from_record(CoordinateSystem::completed_record(cs.coords), 4);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->coords, cs.coords);
  EXPECT_EQ(read->to_record(), r);
}

TEST(CoordinateRecord, FitsCubeSavedAndReopenedKeepsItsAxes) {
  fits::FitsHeader h;
  for (auto [k, v] : {std::pair{"CTYPE1", "RA---SIN"}, {"CTYPE2", "DEC--SIN"}, {"CTYPE3", "FREQ"}, {"CTYPE4", "STOKES"}}) {
    h.put(fits::Card{k, std::string(v)});
  }
  // Lengths for from_fits go in FITS order, NAXIS1 first, the reverse of the shape that
  // default_for takes.
  const std::uint64_t lengths[] = {16, 16, 8, 4};
  const auto cs = *CoordinateSystem::from_fits(h, lengths);
  const auto reopened = CoordinateSystem::from_record(CoordinateSystem::completed_record(cs.coords), 4);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->coords, cs.coords);
  // The same holds once the direction is not first.
  auto moved = cs;
  // The order becomes spectral, Stokes, direction, while the coordinates keep their old names and
  // pixel axes. The record has to carry the axes through its pixelmaps, since position no longer
  // implies them.
  std::rotate(moved.coords.begin(), moved.coords.begin() + 1, moved.coords.end());
  const auto again = CoordinateSystem::from_record(CoordinateSystem::completed_record(moved.coords), 4);
  ASSERT_TRUE(again);
  for (std::size_t i = 0; i < moved.coords.size(); ++i) {
    // Comparing whole coordinates would fail here: the record renumbers entries by position, so
    // the direction returns as direction2 while moved still calls it direction0.
    EXPECT_EQ(again->coords[i].pixel_axes(), moved.coords[i].pixel_axes()) << i;
  }
}

// Starts from the two fields a direction cannot be read without, then applies the given ones on
// top. With crpix, pc and units left out, a test sees the reader's defaults for whatever it does
// not set.
TableRecord direction_entry(std::vector<std::pair<const char*, RecordValue>> fields) {
  TableRecord e;
  e.set("crval", doubles({1.0, 2.0}));
  e.set("cdelt", doubles({0.1, 0.1}));
  for (auto& [k, v] : fields) {
    // A bool of false asks for the field to be removed, which is how a test drops cdelt. A field
    // can therefore not be given the value false through this helper.
    if (std::holds_alternative<bool>(v) && !std::get<bool>(v)) {
      e.remove(k);
    } else {
      e.set(k, std::move(v));
    }
  }
  return e;
}

TEST(CoordinateRecord, ReaderCandidatesAndOrder) {
  TableRecord r;
  const TableRecord linear = [] {
    TableRecord e;
    e.set("crval", doubles({3.0}));
    e.set("cdelt", doubles({1.0}));
    return e;
  }();
  // None of these names counts as a coordinate: the kind is matched in lower case, and the rest
  // must be a number, so a missing number, a letter, a minus sign or a lone plus sign rules the
  // field out without an error.
  for (const char* ignored : {"Direction0", "direction", "directionX", "stokes-1", "linear+"}) r.set(ignored, linear);
  // A well-formed name whose value is not a record is skipped as well, not reported.
  r.set("linear7", std::string("not a record"));
  r.set("linear5", linear);
  // A leading plus is accepted and dropped: the coordinate is read as spectral2. In the same way
  // direction00 below becomes direction0.
  r.set("spectral+2", linear);
  r.set("spectral1", linear);
  r.set("stokes1", linear);
  r.set("direction00", direction_entry({}));
  const auto cs = CoordinateSystem::from_record(r, 3);
  ASSERT_TRUE(cs) << cs.error().message();
  std::vector<std::string> names;
  for (const auto& c : cs->coords) names.push_back(c.name());
  // Coordinates come out by number and not in the order they were set: linear5 went in first and
  // is last.
  EXPECT_EQ(names, (std::vector<std::string>{"direction0", "spectral1", "stokes1", "spectral2", "linear5"}));
  // The system keeps the record as it was given, including the fields that the reader passed over.
  EXPECT_EQ(cs->record, r);
  // The axis count is the argument of from_record. It is not derived from the coordinates, which
  // here would take six axes between them.
  EXPECT_EQ(cs->naxes, 3u);
}

TEST(CoordinateRecord, ReaderDirectionFields) {
  const auto read = [](TableRecord entry, std::optional<RecordValue> pixelmap = std::nullopt) {
    TableRecord r;
    r.set("direction0", std::move(entry));
    if (pixelmap) r.set("pixelmap0", *pixelmap);
    return CoordinateSystem::from_record(r, 2);
  };
  // Takes the error without testing for one, so it may be called just with entries the reader
  // refuses.
  const auto message = [&](TableRecord entry) { return read(std::move(entry)).error().message(); };
  EXPECT_EQ(message(direction_entry({{"cdelt", false}})),
            "coordinate record field direction0.cdelt: expected a numeric array");
  EXPECT_EQ(message(direction_entry({{"crval", std::string("x")}})),
            "coordinate record field direction0.crval: expected a numeric array");
  // Each array is numeric here, so the single checks pass; the length check covers crval and cdelt
  // together and names both.
  EXPECT_EQ(message(direction_entry({{"crval", doubles({1.0})}})),
            "coordinate record field direction0.crval/cdelt: expected two values (long, lat)");
  // Every projection reads; only the conversions refuse one they cannot compute.
  const auto tan = read(direction_entry({{"projection", std::string("TAN")}}));
  ASSERT_TRUE(tan);
  EXPECT_EQ(std::get<Direction>(tan->coords[0]).projection, "TAN");
  EXPECT_EQ(tan->to_world(std::vector<double>{0.0, 0.0}).error().kind, CoordError::Kind::UnsupportedProjection);
  // The projection name is compared with case: a lower-case sin reads but does not convert.
  EXPECT_EQ(read(direction_entry({{"projection", std::string("sin")}}))->to_world(std::vector<double>{0.0, 0.0})
                .error()
                .kind,
            CoordError::Kind::UnsupportedProjection);

  // The explicit lengths keep the trailing NULs in the strings; J2000 below shows that reading
  // strips them. The other fields are too short or scalar, to show which are filled up and which
  // are replaced.
  const auto ok = read(direction_entry({{"projection", std::string("SIN\0\0", 5)},
                                        {"system", std::string("J2000\0", 6)},
                                        {"units", ArrayValue{{1}, std::vector<std::string>{"deg"}}},
                                        {"crpix", std::int32_t{7}},
                                        {"pc", doubles({1, 2, 3})}}));
  ASSERT_TRUE(ok) << ok.error().message();
  const auto& d = std::get<Direction>(ok->coords[0]);
  EXPECT_EQ(d.system, "J2000");
  EXPECT_EQ(d.units[0], "deg");
  // One unit was given, so the second axis falls back to radians. In the same way the scalar crpix
  // sets the first axis and the second stays 0.
  EXPECT_EQ(d.units[1], "rad");
  EXPECT_EQ(d.crpix[0], 7.0);
  EXPECT_EQ(d.crpix[1], 0.0);
  EXPECT_EQ((std::vector<double>(d.pc, d.pc + 4)), (std::vector<double>{1, 0, 0, 1}));  // not four values
  EXPECT_EQ(d.axes[0], 0u);
  EXPECT_EQ(d.axes[1], 1u);

  // Pixel axes come from any numeric pixelmap: a short one leaves the second axis at its default
  // 1, 2.7 is cut to 2, negatives and NAN become 0, and 1e30 saturates. Text is ignored, which
  // leaves 0 and 1.
  const std::pair<RecordValue, std::array<std::uint64_t, 2>> maps[] = {
      {ArrayValue{{1}, std::vector<std::int32_t>{3}}, {3, 1}},
      {doubles({2.7, -1.0}), {2, 0}},
      {doubles({NAN, 1e30}), {0, UINT64_MAX}},
      {std::string("no"), {0, 1}},
  };
  for (const auto& [map, axes] : maps) {
    const auto cs = read(direction_entry({}), map);
    ASSERT_TRUE(cs);
    EXPECT_EQ(std::get<Direction>(cs->coords[0]).axes[0], axes[0]);
    EXPECT_EQ(std::get<Direction>(cs->coords[0]).axes[1], axes[1]);
  }
}

TEST(CoordinateRecord, ReaderPerAxisFields) {
  const auto read = [](TableRecord entry) {
    TableRecord r;
    r.set("spectral0", std::move(entry));
    return CoordinateSystem::from_record(r, 2);
  };
  // The length of crval decides how many values the coordinate has. A cdelt of another length is
  // dropped whole, so both increments are 1.0 and the 5.0 is not used; the names in stokes are
  // kept as they are, whatever their number.
  TableRecord lengths;
  lengths.set("crval", doubles({1e9, 2e9}));
  lengths.set("cdelt", doubles({5.0}));
  lengths.set("stokes", ArrayValue{{1}, std::vector<std::string>{"XX"}});
  EXPECT_EQ(std::get<PerAxis>(read(lengths)->coords[0]),
            (PerAxis{"spectral0", {1e9, 2e9}, {0.0, 0.0}, {1.0, 1.0}, {1.0, 1.0}, {0, 1}, {"XX"}}));

  TableRecord wcs;
  wcs.set("crval", 1.4e9);
  wcs.set("cdelt", 1e6);
  wcs.set("crpix", 0.0);
  // With a crval that does not count as numeric, the reader turns to the scalars in wcs, and
  // crval, crpix and cdelt all come from there.
  TableRecord via_wcs;
  via_wcs.set("wcs", wcs);
  via_wcs.set("crval", ArrayValue{{1}, std::vector<std::uint32_t>{7}});  // UInt is not numeric
  EXPECT_EQ(std::get<PerAxis>(read(via_wcs)->coords[0]),
            (PerAxis{"spectral0", {1.4e9}, {0.0}, {1e6}, {1.0}, {0}, {}}));

  TableRecord neither;
  // An int16 is not numeric for the reader either, and with no wcs to fall back on the entry is
  // refused.
  neither.set("crval", std::int16_t{1});
  EXPECT_EQ(read(neither).error().message(),
            "coordinate record field spectral0.crval: expected a numeric array or a wcs sub-record");
}

TEST(CoordinateRecord, NumericValues) {
  // A scalar gives a vector of one value, so callers handle scalars and arrays alike.
  EXPECT_EQ(f64s(std::int32_t{3}), (std::vector<double>{3.0}));
  EXPECT_EQ(f64s(std::int64_t{-4}), (std::vector<double>{-4.0}));
  EXPECT_EQ(f64s(1.5f), (std::vector<double>{1.5}));
  EXPECT_EQ(f64s(ArrayValue{{2}, std::vector<float>{1.0f, 2.5f}}), (std::vector<double>{1.0, 2.5}));
  // These types are refused even where the conversion would lose nothing. The empty optional is
  // what sends the reader to its fallback or its error.
  for (const RecordValue& v : {RecordValue(std::uint32_t{1}), RecordValue(std::int16_t{1}), RecordValue(true),
                               RecordValue(std::string("1")), RecordValue(ArrayValue{{1}, std::vector<std::uint8_t>{1}})}) {
    EXPECT_EQ(f64s(v), std::nullopt);
  }
}

}  // namespace
}  // namespace tavorine::images::coordsys
