/*
 * Tests the conversion between J2000 and horizontal directions together with what it rests on: the
 * Earth-orientation table, the time scales and an approximate Earth ephemeris. The table is
 * checked first through lookups on the built-in data, then through its decoder with small tables
 * packed by hand. The conversions are compared with a reference chain that uses the full
 * ephemeris, and then with their own inverse. Lookups outside the table's range take fixed values,
 * so the conversion also works for those dates.
 */
#include "quanta/astro.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

namespace tavorine::astro {
namespace {

// Radians per arcsecond. One lookup test compares a product with this constant for exact equality,
// so it has to be the same double that the lookup multiplies by.
constexpr double kDas2r = 4.84813681109536e-6;
constexpr double kPi = std::numbers::pi;
constexpr double kArcsec = kDas2r;

// An observatory at mid latitude, and one in the south-west quadrant of the globe.
constexpr Site kNorthSite{6.88 * kPi / 180, 52.91 * kPi / 180, 20.0};
// Longitude is positive to the east and latitude to the north, both in radians, so this site has
// two negative angles; the height is in metres.
constexpr Site kSouthSite{-67.75 * kPi / 180, -23.02 * kPi / 180, 5060.0};

// --- Earth-orientation table ---------------------------------------------------------

TEST(AstroEop, OutsideTheRangeUsesFixedValuesAndNeverBuildsTheTable) {
  // A fresh process, so that no earlier test has built the table already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports only through its exit code, 0 when the values match and the table is still
  // unbuilt. _Exit ends it at once, without running exit handlers or static destructors. The fixed
  // pole is the same on both sides of the range, 0.035 and 0.29 arcseconds in radians, while UT1 -
  // UTC differs before and after it.
  EXPECT_EXIT(
      {
        const auto before = earth_orientation_at(kEopFirstMjd - 0.1);
        const auto after = earth_orientation_at(kEopLastMjd + 0.5);
        const auto old_conversion = j2000_to_azel(kNorthSite, 40000.0, 1.0, 0.5);
        const bool ok = before && after && old_conversion &&
                        before->ut1_utc == 0.807841 && after->ut1_utc == -0.147817 &&
                        before->xp == 1.696847883883376e-7 && after->xp == before->xp &&
                        before->yp == 1.4059596752176543e-6 && after->yp == before->yp;
        std::_Exit(ok && !earth_orientation_table_built() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AstroEop, TableLookupAtRangeEndsRowsAndBetweenRows) {
  const auto table = earth_orientation_table();
  ASSERT_TRUE(table) << table.error().message();
  // The comparison is strict, so a repeated day fails too; two rows on one day would leave no
  // interval to interpolate over.
  for (std::size_t i = 1; i < table->size(); ++i)
    ASSERT_LT((*table)[i - 1].mjd, (*table)[i].mjd) << "row " << i;
  EXPECT_EQ(table->front().mjd, kEopFirstMjd);

  struct Case {
    double mjd, ut1_utc, x, y;  // expected values, x and y in arcseconds
  };
  // Between rows the lookup is linear. At 51544.25, a quarter of the way along, UT1 - UTC is
  // 0.3554779 + 0.25 * (-0.0008766) = 0.35525875.
  const Case cases[] = {
      {41684.0, 0.8084178, 0.120733, 0.136966},  // first day of the range: the table
      {51544.0, 0.3554779, 0.043301, 0.377867},  // exactly on a row: that row unchanged
      {51544.25, 0.3554779 + 0.25 * (0.3546013 - 0.3554779), 0.043301 + 0.25 * (0.043541 - 0.043301),
       0.377867 + 0.25 * (0.377638 - 0.377867)},
      {61547.0, -0.2764493, 0.188724, 0.454913},  // last day of the range still uses the table
  };
  for (const auto& c : cases) {
    const auto eo = earth_orientation_at(c.mjd);
    ASSERT_TRUE(eo) << c.mjd;
    EXPECT_NEAR(eo->ut1_utc, c.ut1_utc, 1e-12) << c.mjd;
    EXPECT_NEAR(eo->xp, c.x * kDas2r, 1e-18) << c.mjd;
    EXPECT_NEAR(eo->yp, c.y * kDas2r, 1e-18) << c.mjd;
  }
  // On a row the values are that row's, bit for bit.
  const auto& row = (*table)[1000];
  const auto on_row = earth_orientation_at(row.mjd);
  ASSERT_TRUE(on_row);
  EXPECT_EQ(on_row->ut1_utc, row.ut1_utc);
  EXPECT_EQ(on_row->xp, row.x * kDas2r);

  // A leap second ends 2016 (MJD 57753 -> 57754): UT1 - UTC steps up by one second there,
  // and the day before it interpolates towards the later row less that second.
  const auto at = [&](double mjd) {
    // Needs a row at exactly this day, as the search result is dereferenced directly.
    return *std::ranges::find(*table, mjd, &EarthOrientationEntry::mjd);
  };
  const double before = at(57753.0).ut1_utc, after = at(57754.0).ut1_utc;
  ASSERT_NEAR(after - before, 1.0, 0.01);
  // Plain interpolation would be half a second out here: with rows of -0.4 and 0.6 it would give
  // 0.1, where the value just before the step is still -0.4.
  EXPECT_NEAR(earth_orientation_at(57753.5)->ut1_utc, before + 0.5 * (after - 1.0 - before), 1e-12);
  EXPECT_EQ(earth_orientation_at(57754.0)->ut1_utc, after);
}

// The unpacked table of tools/make_eop_table.py, built by hand for the decoder tests.
struct TableBytes {
  // The layout is these eight bytes, a row count, then four varints for each row. The count is
  // given apart from the rows, so a test can make the two disagree.
  std::vector<unsigned char> bytes{'T', 'V', 'E', 'O', 'P', '0', '0', '1'};

  // The count is a fixed four bytes, least significant first.
  explicit TableBytes(std::uint32_t rows) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(rows >> (8 * i)));
  }
  // Seven bits go in each byte, lowest group first, with the top bit set on every byte but the
  // last. 300 becomes AC 02. The loop tests at its end so that zero still takes one byte.
  TableBytes& varint(std::uint64_t v) {
    do {
      const unsigned char group = v & 0x7F;
      v >>= 7;
      bytes.push_back(v ? (group | 0x80) : group);
    } while (v);
    return *this;
  }
  // A row holds differences from the row before, with the first counted from zero. The day step is
  // unsigned; the other three can be negative and are zigzag coded, so that small values of either
  // sign stay short: 0, -1, 1 and -5 become 0, 1, 2 and 9.
  TableBytes& row(std::uint64_t step, std::int64_t dx, std::int64_t dy, std::int64_t dut1) {
    const auto zigzag = [](std::int64_t v) {
      return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    };
    return varint(step).varint(zigzag(dx)).varint(zigzag(dy)).varint(zigzag(dut1));
  }
  std::vector<unsigned char> packed() const {
    // The buffer starts at the worst-case size and is cut to the size that ZSTD_compress returns,
    // so no filler follows the frame.
    std::vector<unsigned char> out(ZSTD_compressBound(bytes.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
    return out;
  }
};

TEST(AstroEop, DecoderReadsRowsAndRejectsDamagedTables) {
  // The pole is stored in millionths of an arcsecond and UT1 - UTC in units of 1e-7 seconds. The
  // second row sums to x = 120000 - 1000 = 119000, or 0.119, and to 8084178 - 10000000 = -1915822,
  // or -0.1915822 s.
  const auto good = decode_earth_orientation(
      TableBytes(2).row(50000, 120000, -5, 8084178).row(1, -1000, 10, -10000000).packed());
  ASSERT_TRUE(good) << good.error().message();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].mjd, 50000.0);
  EXPECT_DOUBLE_EQ((*good)[0].x, 0.12);
  EXPECT_DOUBLE_EQ((*good)[0].y, -0.000005);
  EXPECT_DOUBLE_EQ((*good)[0].ut1_utc, 0.8084178);
  EXPECT_EQ((*good)[1].mjd, 50001.0);
  EXPECT_DOUBLE_EQ((*good)[1].x, 0.119);
  EXPECT_DOUBLE_EQ((*good)[1].ut1_utc, -0.1915822);

  struct Case {
    const char* what;
    std::vector<unsigned char> packed;
    const char* message;
  };
  const std::vector<unsigned char> not_zstd{'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  auto truncated_frame = TableBytes(1).row(1, 0, 0, 0).packed();
  truncated_frame.resize(truncated_frame.size() - 3);
  // A null message means that only the common prefix is checked. In the count case the one row
  // present takes four bytes, one for each varint, which is the least a row can take. A step of
  // zero repeats the day, and INT64_MAX + 1 must be caught before the running sum overflows.
  const Case cases[] = {
      {"not zstd", not_zstd, "Earth-orientation table unavailable: not a zstd frame"},
      {"empty", {}, "Earth-orientation table unavailable: not a zstd frame"},
      {"cut frame", truncated_frame, nullptr},
      {"no rows", TableBytes(0).packed(), "Earth-orientation table unavailable: no rows"},
      {"count beyond bytes", TableBytes(0xFFFFFFFFu).row(1, 0, 0, 0).packed(),
       "Earth-orientation table unavailable: 4294967295 rows cannot fit in 4 bytes"},
      {"repeated day", TableBytes(2).row(5, 0, 0, 0).row(0, 0, 0, 0).packed(),
       "Earth-orientation table unavailable: row 1: MJD does not increase"},
      {"row cut short", TableBytes(2).row(5, 0, 0, 0).row(1, 0, 0, 0).varint(1).packed(), nullptr},
      {"bytes after rows", TableBytes(1).row(5, 0, 0, 0).varint(7).packed(),
       "Earth-orientation table unavailable: 1 bytes after the last row"},
      {"overlong varint",
       TableBytes(1).varint(1).varint(UINT64_MAX).varint(0).varint(0).varint(0).varint(0).packed(), nullptr},
      {"sum overflows", TableBytes(2).row(1, INT64_MAX, 0, 0).row(1, 1, 0, 0).packed(),
       "Earth-orientation table unavailable: row 1: value out of range"},
  };
  // The assertion stops the test when a table is accepted by mistake, since there would be no
  // error to read.
  for (const auto& c : cases) {
    const auto r = decode_earth_orientation(c.packed);
    ASSERT_FALSE(r) << c.what;
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    EXPECT_TRUE(r.error().message().starts_with("Earth-orientation table unavailable: ")) << c.what;
  }
}

// --- time scales and inputs ----------------------------------------------------------

TEST(AstroTimeScale, CalendarLimitAndNonFiniteInputs) {
  // Julian Date 0 (4713 BC) still converts, with the pre-UTC warning ignored; below
  // Julian Date -68569.5 the calendar routines refuse the date.
  EXPECT_TRUE(apco_astrom(kNorthSite, -2400000.5));
  // The limit is a Julian Date, so 2400000.5 is taken off to get an MJD, and another half day puts
  // the epoch below it.
  const auto too_early = apco_astrom(kNorthSite, -68569.5 - 2400000.5 - 0.5);
  ASSERT_FALSE(too_early);
  EXPECT_EQ(too_early.error().status(), -1);
  EXPECT_EQ(too_early.error().message(), "time scale conversion failed (status -1)");
  // This is the other end: the calendar routine accepts Julian Dates up to 1e9, and 2e9 lies
  // beyond. It gives the same status as a date that is too early.
  const auto too_late = j2000_to_azel(kNorthSite, 2e9, 0.0, 0.0);
  ASSERT_FALSE(too_late);
  EXPECT_EQ(too_late.error().status(), -1);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Site site;
    double mjd, a, b;
    const char* message;
  };
  const Case cases[] = {
      {kNorthSite, nan, 0, 0, "non-finite epoch"},
      {kNorthSite, -inf, 0, 0, "non-finite epoch"},
      {kNorthSite, inf, 0, 0, "non-finite epoch"},
      {kNorthSite, 60000, nan, 0, "non-finite direction"},
      {kNorthSite, 60000, 0, inf, "non-finite direction"},
      {Site{nan, 0, 0}, 60000, 0, 0, "non-finite observer position"},
      {Site{0, 0, inf}, 60000, 0, 0, "non-finite observer position"},
  };
  // The same numbers serve as right ascension and declination one way and as azimuth and elevation
  // the other, and both directions must refuse them with the same text.
  for (const auto& c : cases) {
    const auto forward = j2000_to_azel(c.site, c.mjd, c.a, c.b);
    const auto back = azel_to_j2000(c.site, c.mjd, c.a, c.b);
    ASSERT_FALSE(forward) << c.message;
    ASSERT_FALSE(back) << c.message;
    EXPECT_EQ(forward.error().message(), c.message);
    EXPECT_EQ(back.error().message(), c.message);
  }
}

// --- ephemeris and conversions -------------------------------------------------------

TEST(AstroEphemeris, CloseToTheFullEphemeris) {
  // The epochs run from close to the table's first day to close to its last. eraEpv00 also fills a
  // barycentric pair, which is not compared; the function under test gives the heliocentric one.
  for (const double mjd : {41700.0, 51544.5, 55000.25, 60300.0, 61500.0}) {
    double pvh[2][3], pvb[2][3];
    eraEpv00(2400000.5, mjd, pvh, pvb);
    const PositionVelocity pv = earth_heliocentric_pv(mjd);
    for (int i = 0; i < 3; ++i) {
      // Mean elements of the Earth-Moon barycentre: a few 1e-4 au and 1e-5 au/day.
      EXPECT_NEAR(pv.p[i], pvh[0][i], 3e-4) << mjd << " axis " << i;
      EXPECT_NEAR(pv.v[i], pvh[1][i], 2e-5) << mjd << " axis " << i;
    }
  }
}

// The same chain through SOFA's all-in-one context routine with the full ephemeris,
// zero pressure (no refraction) and the same Earth orientation.
Horizontal reference_azel(const Site& site, double mjd, double ra, double dec) {
  const auto eo = earth_orientation_at(mjd);
  EXPECT_TRUE(eo);
  eraASTROM astrom;
  double eo_origins = 0;
  // The Julian Date goes in as two parts, with the whole days in the first, so that the time of
  // day keeps its precision.
  const double day = std::floor(mjd);
  // A positive status is only a warning, such as a year for which UTC is doubtful, and the case
  // before the table's range may raise one; a negative status is a failure.
  EXPECT_GE(eraApco13(2400000.5 + day, mjd - day, eo->ut1_utc, site.elong, site.phi, site.height,
                      eo->xp, eo->yp, 0.0, 0.0, 0.0, 0.0, &astrom, &eo_origins),
            0);
  double ri, di, az, zd, ha, dob, rob;
  // The four zeros are proper motion, parallax and radial velocity: the source is taken as fixed
  // and infinitely far away.
  eraAtciq(ra, dec, 0, 0, 0, 0, &astrom, &ri, &di);
  eraAtioq(ri, di, &astrom, &az, &zd, &ha, &dob, &rob);
  // The chain yields a zenith distance, so elevation is its complement. Its azimuth may differ
  // from the tested one by a full turn, so compare the two through angle_between.
  return {az, kPi / 2 - zd};
}

// remainder takes off the nearest whole number of turns, so the difference is measured the short
// way round: 6.28 and 0.001 are about 0.0042 apart, not 6.279.
double angle_between(double a, double b) { return std::abs(std::remainder(a - b, 2 * kPi)); }

TEST(AstroConversion, AgreesWithTheSofaChainAndRoundTrips) {
  struct Case {
    Site site;
    double mjd, ra, dec;
  };
  const Case cases[] = {
      {kNorthSite, 51544.5, 0.3, 1.1},
      {kNorthSite, 60310.8125, 5.5, -0.2},
      {kSouthSite, 58000.1, 3.0, -1.2},
      {kSouthSite, 61547.0, 1.0, 0.1},
      {kNorthSite, 30000.0, 2.0, 0.7},  // before the table: fixed Earth orientation
  };
  for (const auto& c : cases) {
    const auto azel = j2000_to_azel(c.site, c.mjd, c.ra, c.dec);
    ASSERT_TRUE(azel) << azel.error().message();
    const Horizontal ref = reference_azel(c.site, c.mjd, c.ra, c.dec);
    // A step in azimuth covers less sky the higher the target is, so it is scaled by the cosine of
    // the elevation before it is held to one arcsecond.
    EXPECT_LT(angle_between(azel->az, ref.az) * std::cos(ref.el), kArcsec) << c.mjd;
    EXPECT_LT(std::abs(azel->el - ref.el), kArcsec) << c.mjd;
    // Azimuth lies in (-pi, pi], while right ascension below lies in [0, 2 pi); callers can rely
    // on both ranges.
    EXPECT_GT(azel->az, -kPi);
    EXPECT_LE(azel->az, kPi);

    const auto back = azel_to_j2000(c.site, c.mjd, azel->az, azel->el);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_GE(back->ra, 0.0);
    EXPECT_LT(back->ra, 2 * kPi);
    // The inverse routines iterate to a few microarcseconds.
    EXPECT_LT(angle_between(back->ra, c.ra) * std::cos(c.dec), 1e-3 * kArcsec) << c.mjd;
    EXPECT_LT(std::abs(back->dec - c.dec), 1e-3 * kArcsec) << c.mjd;
  }
}

TEST(AstroConversion, AzimuthNearNorthStaysNearZero) {
  const double mjd = 59000.3;
  struct Case {
    double az, el;
  };
  // Due north on the horizon, just west of north, just east of north.
  for (const Case c : {Case{0.0, 0.0}, Case{-1e-6, 0.3}, Case{1e-6, 0.3}, Case{-1e-6, -0.2}}) {
    // Starting from the horizontal side puts the direction exactly where the azimuth could wrap.
    // The last case lies below the horizon, which both conversions accept.
    const auto radec = azel_to_j2000(kNorthSite, mjd, c.az, c.el);
    ASSERT_TRUE(radec);
    const auto azel = j2000_to_azel(kNorthSite, mjd, radec->ra, radec->dec);
    ASSERT_TRUE(azel);
    // Compared directly and not through angle_between, so that an azimuth of -1e-6 returned as 2
    // pi - 1e-6 fails. The tolerance is far below the 1e-6 offset, so the side of north is checked
    // as well.
    EXPECT_NEAR(azel->az, c.az, 1e-10) << c.az;
    EXPECT_NEAR(azel->el, c.el, 1e-10) << c.el;
  }
}

}  // namespace
}  // namespace tavorine::astro
