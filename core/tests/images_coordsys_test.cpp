// Coordinate systems: defaults, Stokes names, angle units, FITS world coordinates and
// the pixel/world conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "images/images.hpp"

namespace tavorine::images::coordsys {
namespace {

using fits::Card;
using fits::FitsHeader;

// The names carry the position number, so comparing them checks the kind, the order and the
// numbering at once.
std::vector<std::string> names_of(const CoordinateSystem& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs.coords) out.push_back(c.name());
  return out;
}

// Cards go into the header as typed values, with no 80-byte text to parse. That lets a test use a
// NAN for CRVAL, or an integer where a double is usual.
FitsHeader header_of(std::initializer_list<std::pair<const char*, fits::CardValue>> cards) {
  FitsHeader h;
  for (const auto& [k, v] : cards) h.put(Card{k, v});
  return h;
}

TEST(DefaultSystem, ByNumberOfAxes) {
  // A system without axes has no coordinates at all, and no record, since it was not read from
  // one.
  EXPECT_EQ(CoordinateSystem::default_for({}), (CoordinateSystem{{}, std::nullopt, 0}));

  const std::uint64_t one[] = {7};
  const auto spectral = CoordinateSystem::default_for(one);
  ASSERT_EQ(spectral.coords.size(), 1u);
  // A lone axis is spectral, with its reference at pixel 0; in the five-axis system below the
  // spectral reference is pixel 1.
  EXPECT_EQ(std::get<PerAxis>(spectral.coords[0]),
            (PerAxis{"spectral0", {1.415e9}, {0.0}, {1000.0}, {1.0}, {0}, {}}));

  const std::uint64_t three[] = {4, 10, 21};
  const auto cube = CoordinateSystem::default_for(three);
  EXPECT_EQ(names_of(cube), (std::vector<std::string>{"direction0", "stokes1"}));
  const auto& d = std::get<Direction>(cube.coords[0]);
  // The shape is in NumPy order, so pixel axis 0 has length 21 and its reference is 21 / 2 = 10 in
  // whole numbers. Pixel axis 1 has length 10 and gives 5.
  EXPECT_EQ(d.crpix[0], 10.0);
  EXPECT_EQ(d.crpix[1], 5.0);
  EXPECT_EQ(d.system, "J2000");
  // Units are arcminutes, so the increment of -1.0 is one arcminute per pixel, with the longitude
  // falling as the pixel rises.
  EXPECT_EQ(d.units[0], "'");
  EXPECT_EQ(d.cdelt[0], -1.0);
  EXPECT_EQ(std::get<PerAxis>(cube.coords[1]), (PerAxis{"stokes1", {1.0}, {0.0}, {1.0}, {1.0}, {2}, {"I"}}));

  const std::uint64_t five[] = {2, 3, 4, 5, 6};
  const auto big = CoordinateSystem::default_for(five);
  EXPECT_EQ(big.naxes, 5u);
  // Five axes give four coordinates because the direction takes two. The number in a name is the
  // place in the list, so spectral2 lies on pixel axis 3 and linear3 on pixel axis 4.
  EXPECT_EQ(names_of(big), (std::vector<std::string>{"direction0", "stokes1", "spectral2", "linear3"}));
  EXPECT_EQ(std::get<PerAxis>(big.coords[2]), (PerAxis{"spectral2", {1.415e9}, {1.0}, {1000.0}, {1.0}, {3}, {}}));
  EXPECT_EQ(std::get<PerAxis>(big.coords[3]), (PerAxis{"linear3", {0.0}, {1.0}, {1.0}, {1.0}, {4}, {}}));
}

TEST(StokesNames, Codes) {
  EXPECT_EQ(stokes_letters(1, 4), (std::vector<std::string>{"I", "Q", "U", "V"}));
  EXPECT_EQ(stokes_letters(0, 2), (std::vector<std::string>{"S0", "I"}));
  // Codes count upwards from the first argument, so the list begins with -8, YX, and ends with -1,
  // RR.
  EXPECT_EQ(stokes_letters(-8, 8), (std::vector<std::string>{"YX", "XY", "YY", "XX", "LR", "RL", "LL", "RR"}));
  // Codes below -8 have no letters either and keep their sign in the name.
  EXPECT_EQ(stokes_letters(-9, 1), (std::vector<std::string>{"S-9"}));
  EXPECT_EQ(stokes_letters(5, 0), std::vector<std::string>{});
}

TEST(AngleUnits, ToRadians) {
  // Blanks around the unit are ignored.
  EXPECT_DOUBLE_EQ(angle_to_radians(" deg ", 180.0), std::numbers::pi);
  EXPECT_DOUBLE_EQ(angle_to_radians("degrees", 90.0), std::numbers::pi / 2);
  // Sixty arcminutes make a degree, and kDegree is one degree in radians.
  EXPECT_DOUBLE_EQ(angle_to_radians("'", 60.0), kDegree);
  EXPECT_DOUBLE_EQ(angle_to_radians("arcsec", 3600.0), kDegree);
  EXPECT_DOUBLE_EQ(angle_to_radians("\"", 3600.0), kDegree);
  // A unit that is not recognised leaves the value unchanged, just as rad does. Matching is by
  // case, so Deg and DEG are not taken as degrees.
  for (const char* unit : {"rad", "", "Deg", "DEG", "mas"}) EXPECT_EQ(angle_to_radians(unit, 2.0), 2.0) << unit;
}

TEST(FitsWorldCoordinates, CoordinatesNamedByPosition) {
  const FitsHeader h = header_of({{"CTYPE1", std::string("RA---SIN")}, {"CTYPE2", std::string("DEC--SIN")},
                                  {"CTYPE3", std::string("FREQ")}, {"CTYPE4", std::string("STOKES")},
                                  {"CRVAL1", 180.0}, {"CRVAL2", std::int64_t{-30}}, {"CDELT1", -0.5},
                                  {"CRPIX1", 1.0}, {"PC1_2", 0.25}, {"CRVAL3", 1.4e9}, {"CRPIX3", 3.0},
                                  {"CRVAL4", 1.0}, {"CRPIX4", 1.0}});
  // Lengths are in FITS order, NAXIS1 first. The 4 belongs to the Stokes axis and sets how many
  // planes are named.
  const std::uint64_t lengths[] = {10, 10, 8, 4};
  const auto cs = *CoordinateSystem::from_fits(h, lengths);
  EXPECT_EQ(cs.naxes, 4u);
  // The optional record belongs to systems read from a coordinate record; one built from a header
  // has none.
  EXPECT_FALSE(cs.record);
  ASSERT_EQ(names_of(cs), (std::vector<std::string>{"direction0", "spectral1", "stokes2"}));
  const auto& d = std::get<Direction>(cs.coords[0]);
  EXPECT_EQ(d.projection, "SIN");
  // No card here names a reference frame, and the result is ICRS, unlike the J2000 of default_for.
  EXPECT_EQ(d.system, "ICRS");
  EXPECT_EQ(d.units[0], "rad");
  EXPECT_EQ(d.crval[0], 180.0 * kDegree);
  // An integer card serves as a number: -30 is converted from degrees to radians like the double
  // before it.
  EXPECT_EQ(d.crval[1], -30.0 * kDegree);
  EXPECT_EQ(d.cdelt[0], -0.5 * kDegree);
  EXPECT_EQ(d.cdelt[1], kDegree);  // absent: one degree
  // FITS counts pixels from 1 and the system from 0, so a CRPIX of 1.0 is stored as 0.0.
  EXPECT_EQ(d.crpix[0], 0.0);
  EXPECT_EQ(d.crpix[1], -1.0);  // absent: pixel 0 of FITS's 1-based numbering
  // The matrix is stored row by row: PC1_2 is row 1, column 2, hence index 1. Elements without a
  // card keep the identity's values.
  EXPECT_EQ((std::vector<double>(d.pc, d.pc + 4)), (std::vector<double>{1.0, 0.25, 0.0, 1.0}));
  // A spectral axis is not an angle, so its values are not scaled; CRPIX3 of 3.0 becomes 2.0 and
  // the absent CDELT3 becomes 1.0.
  EXPECT_EQ(std::get<PerAxis>(cs.coords[1]), (PerAxis{"spectral1", {1.4e9}, {2.0}, {1.0}, {1.0}, {2}, {}}));
  EXPECT_EQ(std::get<PerAxis>(cs.coords[2]).stokes, (std::vector<std::string>{"I", "Q", "U", "V"}));
  EXPECT_EQ(std::get<PerAxis>(cs.coords[2]).axes, (std::vector<std::uint64_t>{3}));
}

TEST(FitsWorldCoordinates, AxisKindsAndProjections) {
  const std::uint64_t two[] = {5, 5};
  // One celestial axis: no direction, and that axis gets nothing.
  const auto one_celestial = *CoordinateSystem::from_fits(
      header_of({{"CTYPE1", std::string("RA---TAN")}, {"CTYPE2", std::string("FREQ")}}), two);
  EXPECT_EQ(names_of(one_celestial), (std::vector<std::string>{"spectral0"}));
  // The coordinate is first in the list and so numbered 0, but it stays on pixel axis 1: the
  // unused celestial axis is not closed up.
  EXPECT_EQ(std::get<PerAxis>(one_celestial.coords[0]).axes, (std::vector<std::uint64_t>{1}));
  // Declination first: the longitude is still RA, whose CTYPE names the projection.
  const auto swapped = *CoordinateSystem::from_fits(
      header_of({{"CTYPE1", std::string("DEC--TAN")}, {"CTYPE2", std::string("RA---SIN")}}), two);
  // axes[0] holds the longitude, whatever order the header has, so RA on the second FITS axis
  // gives 1 here.
  EXPECT_EQ(std::get<Direction>(swapped.coords[0]).axes[0], 1u);
  EXPECT_EQ(std::get<Direction>(swapped.coords[0]).axes[1], 0u);
  EXPECT_EQ(std::get<Direction>(swapped.coords[0]).projection, "SIN");
  // Not a longitude and its latitude: the axes keep their order.
  const auto unpaired = *CoordinateSystem::from_fits(
      header_of({{"CTYPE1", std::string("GLAT-SIN")}, {"CTYPE2", std::string("RA---SIN")}}), two);
  EXPECT_EQ(std::get<Direction>(unpaired.coords[0]).axes[0], 0u);
  // Names that merely begin like a celestial one are linear.
  const auto lookalikes = *CoordinateSystem::from_fits(
      header_of({{"CTYPE1", std::string("RAW")}, {"CTYPE2", std::string("GLONG-SIN")}}), two);
  EXPECT_EQ(names_of(lookalikes), (std::vector<std::string>{"linear0", "linear1"}));
  // The projection is everything after the axis name and its dashes, so a distortion suffix stays
  // attached, as in SIN-SIP.
  const std::pair<std::string, std::string> projections[] = {
      {"RA---SIN", "SIN"}, {"RA---TAN", "TAN"}, {"GLON-CAR", "CAR"}, {"RA---SIN-SIP", "SIN-SIP"}};
  for (const auto& [ctype, projection] : projections) {
    const auto cs = *CoordinateSystem::from_fits(
        header_of({{"CTYPE1", ctype}, {"CTYPE2", std::string("DEC--SIN")}}), two);
    // The second axis says SIN in each case, so TAN, CAR and SIN-SIP can have come from the
    // longitude's CTYPE alone.
    EXPECT_EQ(std::get<Direction>(cs.coords[0]).projection, projection) << ctype;
  }
  const auto linear = *CoordinateSystem::from_fits(
      header_of({{"CTYPE1", std::string("X")}, {"CTYPE2", std::string("Y")}}), two);
  EXPECT_EQ(names_of(linear), (std::vector<std::string>{"linear0", "linear1"}));
  // Without a projection code a celestial name is a linear axis, kept as named.
  for (const auto& [lon, lat] : {std::pair<std::string, std::string>{"RA", "DEC"}, {"RA---", "DEC--"}, {"GLON", "GLAT"}}) {
    const auto bare = *CoordinateSystem::from_fits(header_of({{"CTYPE1", lon}, {"CTYPE2", lat}}), two);
    EXPECT_EQ(names_of(bare), (std::vector<std::string>{"linear0", "linear1"})) << lon;
    // The original CTYPE is kept on the linear axis, since linear0 no longer tells what it was
    // called.
    EXPECT_EQ(std::get<PerAxis>(bare.coords[0]).ctype, lon);
  }
  // No or empty CTYPE: a linear axis, world = CRVAL + CDELT (pixel - CRPIX).
  const std::uint64_t three[] = {2, 2, 2};
  const auto sparse = *CoordinateSystem::from_fits(
      header_of({{"CTYPE2", std::string("")}, {"CTYPE3", std::string("VELO-LSR")}, {"CRVAL1", 3.0},
                 {"CDELT2", 2.0}}),
      three);
  EXPECT_EQ(names_of(sparse), (std::vector<std::string>{"linear0", "linear1", "spectral2"}));
  // A CRPIX of 0 is stored as -1, so pixel 5 is 6 steps from the reference: 3 + 1 * 6 = 9, then 0
  // + 2 * 6 = 12, and for pixel 1 of the last axis 0 + 1 * 2 = 2.
  EXPECT_EQ(*sparse.to_world(std::vector<double>{5, 5, 1}), (std::vector<double>{9, 12, 2}));  // CRPIX absent: 0
}

TEST(FitsWorldCoordinates, StokesNamesFromTheAxis) {
  // Each plane is named by its world value: CRVAL + (pixel - CRPIX) * CDELT.
  struct Case {
    // An empty optional means that no CRVAL card is written, which differs from a card holding 0
    // even though both name plane S0.
    std::optional<double> crval;
    std::uint64_t length;
    std::vector<std::string> names;
    double cdelt = 1.0;
    double crpix = 1.0;
  };
  // With an increment of -1 and a start of -5 the codes are -5, -6, -7, -8, so XX, YY, XY, YX.
  // With the reference -7 on plane 2, plane 1 is -7 + (1 - 2) = -8, so YX comes first. NAN counts
  // as code 0.
  const Case cases[] = {
      {1.0, 4, {"I", "Q", "U", "V"}},
      {-1.0, 2, {"RR", "S0"}},
      {-1.0, 4, {"RR", "LL", "RL", "LR"}, -1.0},
      {-5.0, 4, {"XX", "YY", "XY", "YX"}, -1.0},
      {-7.0, 2, {"YX", "XY"}, 1.0, 2.0},  // the reference on the second plane
      {std::nullopt, 1, {"S0"}},  // CRVAL absent: 0
      {5.5, 0, {"S6"}},  // halves away from zero; a zero-length axis still names one plane
      {NAN, 1, {"S0"}},
  };
  for (const auto& c : cases) {
    FitsHeader h = header_of({{"CTYPE1", std::string("STOKES")}, {"CDELT1", c.cdelt}, {"CRPIX1", c.crpix}});
    if (c.crval) h.put(Card{"CRVAL1", *c.crval});
    const std::uint64_t lengths[] = {c.length};
    EXPECT_EQ(std::get<PerAxis>(CoordinateSystem::from_fits(h, lengths)->coords[0]).stokes, c.names);
  }
  // The count is capped, whatever the axis length.
  const std::uint64_t huge[] = {4000000000};
  // With an axis length of four billion, a list of one name per plane would exhaust memory; the
  // length in a header must not decide the allocation.
  EXPECT_EQ(std::get<PerAxis>(CoordinateSystem::from_fits(header_of({{"CTYPE1", std::string("STOKES")}}), huge)
                                  ->coords[0])
                .stokes.size(),
            kMaxStokesNames);
}

// A three-axis system for the conversion tests: SIN projection about pixel (50, 40), with angles
// in degrees, and a spectral axis on pixel axis 2. The matrix pc is given row by row and defaults
// to the identity.
CoordinateSystem sky(double ra_deg, double dec_deg, std::array<double, 4> pc = {1, 0, 0, 1}) {
  Direction d;
  d.name = "direction0";
  d.system = "J2000";
  d.projection = "SIN";
  d.units[0] = d.units[1] = "deg";
  d.crval[0] = ra_deg;
  d.crval[1] = dec_deg;
  d.crpix[0] = 50;
  d.crpix[1] = 40;
  d.cdelt[0] = -0.1;
  d.cdelt[1] = 0.2;
  std::copy(pc.begin(), pc.end(), d.pc);
  CoordinateSystem cs;
  cs.naxes = 3;
  cs.coords.push_back(d);
  cs.coords.push_back(PerAxis{"spectral1", {1e9}, {2.0}, {1e6}, {1.0}, {2}, {}});
  return cs;
}

TEST(Conversion, ReferencePixelAndRoundTrips) {
  // Both poles are included because longitude is degenerate there; the reference pixel must still
  // return the 30 degrees it was given.
  for (const double dec : {-90.0, -45.0, 0.0, 60.0, 90.0}) {
    // The second matrix is a pure rotation, as 0.8 * 0.8 + 0.6 * 0.6 = 1, so it mixes both axes
    // and would show a swapped row and column.
    for (const auto pc : {std::array<double, 4>{1, 0, 0, 1}, std::array<double, 4>{0.8, -0.6, 0.6, 0.8}}) {
      const auto cs = sky(30.0, dec, pc);
      const auto ref = cs.to_world(std::vector<double>{50, 40, 2});
      ASSERT_TRUE(ref);
      EXPECT_NEAR((*ref)[0], 30.0 * kDegree, 1e-15);
      EXPECT_NEAR((*ref)[1], dec * kDegree, 1e-15);
      // At the reference the offset is exactly zero, so the spectral value needs no tolerance.
      EXPECT_EQ((*ref)[2], 1e9);
      // The farthest pixels are 50 * 0.1 = 5 and 40 * 0.2 = 8 degrees off, under 10 degrees
      // together, so all of them lie well inside the hemisphere that SIN can show.
      for (const double px : {0.0, 33.3, 99.0}) {
        for (const double py : {0.0, 40.5, 79.0}) {
          const std::vector<double> pixel{px, py, 7.5};
          const auto world = cs.to_world(pixel);
          ASSERT_TRUE(world);
          const auto back = cs.to_pixel(*world);
          ASSERT_TRUE(back) << back.error().message();
          // The round trip is judged in pixels, where a point has one value even close to a pole,
          // with a tolerance in pixel units.
          for (int k = 0; k < 3; ++k) EXPECT_NEAR((*back)[k], pixel[k], 1e-9);
        }
      }
    }
  }
}

TEST(Conversion, Errors) {
  const auto cs = sky(0.0, 0.0);
  // The vector must match the image's axis count exactly; both a short and a long one are refused,
  // in either direction of the conversion.
  EXPECT_EQ(cs.to_world(std::vector<double>{1, 2}).error().message(), "pixel/world vector length 2, image has 3 axes");
  EXPECT_EQ(cs.to_pixel(std::vector<double>{1, 2, 3, 4}).error().message(),
            "pixel/world vector length 4, image has 3 axes");
  // A coordinate on an axis beyond the vector.
  auto wide = cs;
  // Axis 5 needs a vector of 5 + 1 = 6 values. The message reports that needed length, although
  // the vector passed has 3 and agrees with naxes.
  std::get<PerAxis>(wide.coords[1]).axes = {5};
  EXPECT_EQ(wide.to_world(std::vector<double>{0, 0, 0}).error().message(),
            "pixel/world vector length 6, image has 3 axes");
  // 600 pixels of 0.1 degrees: r = 60 degrees in radians > 1.
  EXPECT_EQ(cs.to_world(std::vector<double>{650, 40, 0}).error().message(),
            "world coordinate is outside the projection hemisphere (r = 1.047198)");
  // 120 degrees from the reference: r shows the latitude of the point.
  EXPECT_EQ(cs.to_pixel(std::vector<double>{120 * kDegree, 0.25, 0}).error().message(),
            "world coordinate is outside the projection hemisphere (r = 0.250000)");
  // The determinant is 1 * 4 - 2 * 2 = 0. Going to world coordinates just multiplies by the matrix
  // and works; going to pixels needs its inverse and is refused.
  const auto singular = sky(0.0, 0.0, {1, 2, 2, 4});
  EXPECT_TRUE(singular.to_world(std::vector<double>{50, 40, 0}));
  EXPECT_EQ(singular.to_pixel(std::vector<double>{0, 0, 0}).error().message(),
            "coordinate record field direction.pc: expected an invertible 2x2 matrix");
  // Other projections open and read but do not convert.
  auto tan = cs;
  // The quote inside the name shows that the message escapes the text it quotes. The pixel used
  // next is the reference itself, so the refusal cannot come from the hemisphere check.
  std::get<Direction>(tan.coords[0]).projection = "TA\"N";
  EXPECT_EQ(tan.to_world(std::vector<double>{50, 40, 0}).error().message(),
            "unsupported direction projection \"TA\\\"N\" (SIN is implemented)");
  EXPECT_EQ(tan.to_pixel(std::vector<double>{0, 0, 0}).error().kind, CoordError::Kind::UnsupportedProjection);
}

TEST(Conversion, PerAxisLinesAndOverlaps) {
  CoordinateSystem cs;
  cs.naxes = 3;
  // On its own this line would give 10 + 0.5 * 4 * (3 - 2) = 12 for pixel 3, so the 4.0 expected
  // below can come just from linear1.
  cs.coords.push_back(PerAxis{"linear0", {10.0}, {2.0}, {0.5}, {4.0}, {0}, {}});
  cs.coords.push_back(PerAxis{"linear1", {1.0}, {0.0}, {1.0}, {1.0}, {0}, {}});  // later one decides axis 0
  cs.coords.push_back(PerAxis{"spectral2", {5.0}, {0.0}, {0.0}, {1.0}, {2}, {}});
  // Axis 0 is 1 + 1 * (3 - 0) = 4 by the later coordinate. Axis 1 belongs to no coordinate and is
  // 0, whatever the pixel. Axis 2 has a zero increment and stays at its reference value 5.
  EXPECT_EQ(*cs.to_world(std::vector<double>{3, 9, 1}), (std::vector<double>{4.0, 0.0, 5.0}));
  const auto pixel = *cs.to_pixel(std::vector<double>{4.0, 9.0, 6.0});
  // The later coordinate decides here too: (4 - 1) / 1 + 0 = 3, where linear0 would give (4 - 10)
  // / 2 + 2 = -1.
  EXPECT_EQ(pixel[0], 3.0);
  EXPECT_EQ(pixel[1], 0.0);  // unclaimed
  EXPECT_TRUE(std::isinf(pixel[2]));  // a zero increment divides by zero without error
}

}  // namespace
}  // namespace tavorine::images::coordsys
