/*
 * Tests frame-based conversion of directions, epochs and positions, along with the reference-code
 * checks and the position angle. A Measures object is first loaded through do_frame with a site
 * and an epoch, and the conversion calls then read that state, so the order of do_frame calls
 * decides the outcome. Expected numbers come from calling the astro functions directly, from ERFA
 * or from known time-scale offsets. Failures come back as values, and most are compared by their
 * full display text, so rewording a message breaks these tables. Frames are built inside each
 * test, so no changed state passes between tests.
 */
#include "quanta/measures.hpp"

#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "text.hpp"

namespace tavorine::measures {
namespace {

constexpr double kPi = std::numbers::pi;

// Angles are in radians. The code is stored unchecked, which lets the tests pass in lower-case or
// unknown ones. The third value stays 0, and converted directions are expected to keep it so.
Measure direction(std::string refer, double a, double b) {
  return {std::move(refer), {a, b, 0.0}, MeasureKind::Direction};
}
Measure position(std::string refer, double a, double b, double c) {
  return {std::move(refer), {a, b, c}, MeasureKind::Position};
}
// The date sits in the first value as a Modified Julian Date in days; the other two are unused by
// an epoch.
Measure epoch(std::string refer, double mjd) { return {std::move(refer), {mjd, 0, 0}, MeasureKind::Epoch}; }

// An observatory in WGS84 and an epoch inside the Earth-orientation table.
const Measure kSite = position("WGS84", 0.12, 0.92, 50.0);
// 0.25 is a quarter of a day, so this is 06:00 UTC on 25 February 2023.
const Measure kEpoch = epoch("UTC", 60000.25);

// Returns a fresh frame by value, so a test can replace its site or epoch without touching another
// test's frame.
Measures full_frame() {
  Measures frame;
  frame.do_frame(kSite);
  frame.do_frame(kEpoch);
  return frame;
}

TEST(MeasuresFrame, ReplacesTheSameKindAndAppends) {
  Measures frame;
  frame.do_frame(position("ITRF", 1, 0, 0));
  frame.do_frame(position("ITRF", 2, 0, 0));
  frame.do_frame(position("ITRF", 3, 0, 0));
  // Three positions leave one entry holding the last, 3: the kind decides what is replaced, not
  // the code or the values.
  ASSERT_EQ(frame.entries().size(), 1u);
  EXPECT_EQ(frame.entries()[0].values[0], 3);

  frame.do_frame(epoch("UTC", 1));
  frame.do_frame(direction("J2000", 0, 0));
  frame.do_frame(position("bogus", 4, 0, 0));  // stored as given
  // Replacing moves the entry to the end. Before the last call the order was position, epoch,
  // direction; the old position is taken out and the new one appended, giving epoch, direction,
  // position. Code that remembers an index into entries() would go stale.
  ASSERT_EQ(frame.entries().size(), 3u);
  EXPECT_EQ(frame.entries()[0].kind, MeasureKind::Epoch);
  EXPECT_EQ(frame.entries()[1].kind, MeasureKind::Direction);
  EXPECT_EQ(frame.entries()[2].refer, "bogus");
}

TEST(MeasuresCodes, DirectionAndEpochCodesAreUpperCasedAndChecked) {
  EXPECT_EQ(normalize_dir_refer("j2000").value(), "J2000");
  EXPECT_EQ(normalize_dir_refer("SuperGalactic").value(), "SUPERGALACTIC");
  EXPECT_EQ(normalize_epoch_refer("gmst1").value(), "GMST1");
  struct Case {
    std::string_view code;
    bool direction;
    const char* message;
  };
  // The message carries the upper-cased code, not the caller's spelling. ITRF and J2000 are real
  // codes but belong to another kind, so each normalizer has to refuse what the other kinds
  // accept.
  const Case cases[] = {
      {"", true, "bad reference type: "},
      {"b1950x", true, "bad reference type: B1950X"},
      {"itrf", true, "bad reference type: ITRF"},
      {"ut0", false, "bad reference type: UT0"},
      {"j2000", false, "bad reference type: J2000"},
  };
  for (const auto& c : cases) {
    const auto r = c.direction ? normalize_dir_refer(c.code) : normalize_epoch_refer(c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().kind(), MeasuresError::Kind::BadReference);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(MeasuresSite, WgsAsGivenItrfGeodeticOthersRefused) {
  // Exact equality holds because a WGS84 position already is longitude, latitude and height, and
  // no arithmetic is done on it.
  const auto wgs = site_of(kSite);
  ASSERT_TRUE(wgs);
  EXPECT_EQ(wgs->elong, 0.12);
  EXPECT_EQ(wgs->phi, 0.92);
  EXPECT_EQ(wgs->height, 50.0);

  // A geodetic point turned geocentric comes back.
  double xyz[3];
  // The first two arguments are the WGS84 equatorial radius in metres and the flattening. ERFA
  // returns 0 on success, so the assertion stops the test before a bad xyz is used.
  ASSERT_EQ(eraGd2gce(6378137.0, 1.0 / 298.257223563, -1.2, -0.4, 2500.0, xyz), 0);
  const auto itrf = site_of(position("ITRF", xyz[0], xyz[1], xyz[2]));
  ASSERT_TRUE(itrf);
  // 1e-12 rad is about 6 micrometres on the ground, in line with the 1e-6 m allowed for the
  // height.
  EXPECT_NEAR(itrf->elong, -1.2, 1e-12);
  EXPECT_NEAR(itrf->phi, -0.4, 1e-12);
  EXPECT_NEAR(itrf->height, 2500.0, 1e-6);

  // The geocentre counts as the north pole.
  const auto centre = site_of(position("ITRF", 0, 0, 0));
  ASSERT_TRUE(centre);
  EXPECT_EQ(centre->elong, 0.0);
  EXPECT_EQ(centre->phi, kPi / 2);
  // The centre lies one polar radius below the pole: 6378137 * (1 - 1/298.257223563) = 6356752.314
  // m, hence the negative height.
  EXPECT_DOUBLE_EQ(centre->height, -6356752.314245179);

  // Position codes are matched exactly. Unlike the direction and epoch normalizers, site_of does
  // not change case, and the message repeats the code as given.
  for (const char* code : {"itrf", "", "WGS 84"}) {
    const auto r = site_of(position(code, 1, 1, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("bad reference type: ") + code);
  }
}

TEST(MeasuresDirection, ChecksInOrderBeforeTouchingTheFrame) {
  Measures empty;
  Measures epoch_only;
  epoch_only.do_frame(kEpoch);
  Measures position_only;
  position_only.do_frame(kSite);
  // The lower-case position replaces the valid site, so the frame passes the check that a position
  // is present and fails later, when the site is worked out.
  Measures lower_itrf = full_frame();
  lower_itrf.do_frame(position("itrf", 4e6, 1e6, 4.8e6));

  struct Case {
    const Measures* frame;
    const char* from;
    const char* to;
    const char* message;  // nullptr: the measure comes back unchanged
  };
  // The target code is upper-cased before comparison but the measure's own code is not: J2000 to
  // j2000 is an identity, while j2000 to J2000 is refused. Unsupported pairs are reported even
  // with an empty frame, so those checks come before the frame is read. With both entries missing,
  // the position is named first, and the epoch is reported once a position is there.
  const Case cases[] = {
      {&empty, "J2000", "j2000", nullptr},
      {&empty, "GALACTIC", "galactic", nullptr},
      {&empty, "j2000", "J2000", "conversion error: direction j2000 -> J2000 is not in the supported subset"},
      {&empty, "J2000", "ICRS", "conversion error: direction J2000 -> ICRS is not in the supported subset"},
      {&empty, "ICRS", "J2000", "conversion error: direction ICRS -> J2000 is not in the supported subset"},
      {&empty, "J2000", "B1950", "conversion error: direction J2000 -> B1950 is not in the supported subset"},
      {&empty, "J2000", "FK5", "bad reference type: FK5"},
      {&empty, "AZEL", "AZELGEO",
       "conversion error: AZEL -> AZELGEO: only J2000/ICRS direction inputs are supported"},
      {&empty, "GALACTIC", "AZEL",
       "conversion error: GALACTIC -> AZEL: only J2000/ICRS direction inputs are supported"},
      {&empty, "AZELGEO", "GALACTIC",
       "conversion error: AZEL -> GALACTIC: only J2000/ICRS direction outputs are supported"},
      {&empty, "J2000", "AZEL", "missing frame information: position frame required for AZEL"},
      {&empty, "AZEL", "J2000", "missing frame information: position frame required for AZEL"},
      {&epoch_only, "J2000", "AZEL", "missing frame information: position frame required for AZEL"},
      {&position_only, "ICRS", "AZELGEO", "missing frame information: epoch frame required for AZEL"},
      {&lower_itrf, "J2000", "AZEL", "bad reference type: itrf"},
  };
  for (const auto& c : cases) {
    const Measure m = direction(c.from, 1.0, 0.5);
    const auto r = c.frame->convert_direction(m, c.to);
    if (!c.message) {
      ASSERT_TRUE(r) << c.from << " -> " << c.to;
      EXPECT_EQ(r->refer, c.from);
      EXPECT_EQ(r->values, m.values);
    } else {
      ASSERT_FALSE(r) << c.from << " -> " << c.to;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(MeasuresDirection, EquatorialAndHorizontalBothWays) {
  const Measures frame = full_frame();
  const auto site = site_of(kSite).value();
  // Computed outside Measures from the same site and UTC date, so it serves as the reference for
  // the loops and the time-scale cases below.
  const auto expected = astro::j2000_to_azel(site, kEpoch.values[0], 1.0, 0.5).value();
  for (const char* from : {"J2000", "ICRS"}) {
    for (const char* to : {"azel", "AZELGEO"}) {
      const auto azel = frame.convert_direction(direction(from, 1.0, 0.5), to);
      // The streamed text is evaluated only when the assertion fails, so error() is not read from
      // a successful result.
      ASSERT_TRUE(azel) << azel.error().message();
      EXPECT_EQ(azel->refer, text::ascii_upper(to));
      // Exact equality across all four pairs fixes that J2000 and ICRS inputs are treated alike,
      // and so are AZEL and AZELGEO outputs.
      EXPECT_EQ(azel->values[0], expected.az);
      EXPECT_EQ(azel->values[1], expected.el);
      EXPECT_EQ(azel->values[2], 0.0);
      const auto back = frame.convert_direction(*azel, from);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->refer, from);
      // The way back repeats trigonometry and so rounds; 1e-10 rad is about 0.00002 arcseconds.
      EXPECT_NEAR(back->values[0], 1.0, 1e-10);
      EXPECT_NEAR(back->values[1], 0.5, 1e-10);
    }
  }

  // A frame epoch in another time scale is converted to UTC first: TAI is 37 s ahead in
  // 2023, TT 69.184 s. A scale we cannot convert is refused, never taken for UTC.
  struct FrameEpoch {
    const char* refer;
    double seconds_ahead;
  };
  for (const auto& c : {FrameEpoch{"TAI", 37.0}, FrameEpoch{"tt", 69.184}, FrameEpoch{"TDT", 69.184},
                        FrameEpoch{"utc", 0.0}}) {
    Measures shifted = full_frame();
    // Seconds become days: TAI is set to 60000.25 + 37/86400, about 60000.250428, which is the
    // same instant as kEpoch.
    shifted.do_frame(epoch(c.refer, kEpoch.values[0] + c.seconds_ahead / 86400.0));
    const auto azel = shifted.convert_direction(direction("J2000", 1.0, 0.5), "AZEL");
    ASSERT_TRUE(azel) << c.refer << ": " << azel.error().message();
    // The sky turns about 7.3e-5 rad per second, so ignoring the 37 s would shift the result by
    // roughly 0.003 rad, far beyond this tolerance. The small allowance is needed because the
    // shifted date is rounded.
    EXPECT_NEAR(azel->values[0], expected.az, 1e-9) << c.refer;
    EXPECT_NEAR(azel->values[1], expected.el, 1e-9) << c.refer;
  }
  for (const char* refer : {"UT2", "GMST", "LAST"}) {
    Measures other = full_frame();
    other.do_frame(epoch(refer, kEpoch.values[0]));
    const auto refused = other.convert_direction(direction("J2000", 1.0, 0.5), "AZEL");
    ASSERT_FALSE(refused) << refer;
    EXPECT_EQ(refused.error().message(),
              fmt::format("conversion error: epoch frame in {}: only UTC, TAI, UT1, TT, TDB and TCG epochs "
                          "are converted", refer));
  }
  Measures ancient = full_frame();
  // This is Julian Date -599999.5, earlier than ERFA's calendar routines accept, which gives the
  // status -1 seen in the message.
  ancient.do_frame(epoch("UTC", -3e6));
  const auto failed = ancient.convert_direction(direction("J2000", 1.0, 0.5), "AZEL");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), MeasuresError::Kind::ConversionError);
  EXPECT_EQ(failed.error().message(), "conversion error: time scale conversion failed (status -1)");
}

// The parameters a frame keeps between conversions must follow every change of its site
// and epoch, survive a copy, and never keep a failure.
TEST(MeasuresDirection, KeptParametersFollowTheFrame) {
  // Recomputes everything from site and date on each call, so no kept parameter can leak into the
  // expected value.
  const auto expected = [](const Measure& site, double mjd, double ra, double dec) {
    return astro::j2000_to_azel(site_of(site).value(), mjd, ra, dec).value();
  };
  const Measure other_site = position("ITRF", 4.0e6, 1.0e6, 4.8e6);
  Measures frame = full_frame();
  // set is applied to the frame first; site and mjd then state what the frame should hold after
  // it, including whatever an earlier step left in place.
  struct Step {
    std::optional<Measure> set;
    Measure site;
    double mjd;
  };
  // The fifth step restores the very epoch used before the failure, so it catches both a
  // remembered failure and parameters left over from the bad date.
  const Step steps[] = {
      {std::nullopt, kSite, 60000.25},
      {epoch("UTC", 60000.5), kSite, 60000.5},
      {other_site, other_site, 60000.5},
      {epoch("UTC", -3e6), other_site, -3e6},  // fails, and must not stick
      {epoch("UTC", 60000.5), other_site, 60000.5},
      {kSite, kSite, 60000.5},
  };
  for (const auto& step : steps) {
    if (step.set) frame.do_frame(*step.set);
    // The first direction after a change meets new frame contents and the next two meet unchanged
    // ones, so both fresh and reused parameters are checked. In the failing step the repeats show
    // that the error comes back again.
    for (const double ra : {1.0, 2.5, -0.3}) {
      const auto got = frame.convert_direction(direction("J2000", ra, 0.5), "AZEL");
      // A negative date marks the step that must fail; skipping the rest avoids reading a value
      // that is not there.
      if (step.mjd < 0) {
        EXPECT_FALSE(got);
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      const auto want = expected(step.site, step.mjd, ra, 0.5);
      EXPECT_EQ(got->values[0], want.az);
      EXPECT_EQ(got->values[1], want.el);
      const auto back = frame.convert_direction(*got, "J2000");
      ASSERT_TRUE(back);
      // Starts from want.az and want.el rather than from ra, so both sides round alike and can be
      // compared exactly.
      const auto want_back = astro::azel_to_j2000(site_of(step.site).value(), step.mjd, want.az, want.el).value();
      EXPECT_EQ(back->values[0], want_back.ra);
      EXPECT_EQ(back->values[1], want_back.dec);
    }
  }
  // A copy converts as the original did, and its changes leave the original alone.
  Measures copy = frame;
  copy.do_frame(epoch("UTC", 60001.0));
  // The last step left the original at kSite and 60000.5, so this fails if the copy's new epoch
  // reached it.
  EXPECT_EQ(frame.convert_direction(direction("J2000", 1.0, 0.5), "AZEL")->values[0],
            expected(kSite, 60000.5, 1.0, 0.5).az);
  EXPECT_EQ(copy.convert_direction(direction("J2000", 1.0, 0.5), "AZEL")->values[0],
            expected(kSite, 60001.0, 1.0, 0.5).az);
}

TEST(MeasuresPosangle, FormulaKindsAndConversionOfTheSecond) {
  const Measures empty;
  struct Case {
    Measure m0, m1;
    double angle;
  };
  // The angle runs from north through east, in radians, seen from the first direction. Due south
  // must come out as +π, since -π would miss the tolerance, and coincident directions also give π,
  // not 0. Equal codes need no frame, so an empty one will do.
  const Case cases[] = {
      {direction("J2000", 1.0, 0.2), direction("J2000", 1.0, 0.3), 0.0},               // due north
      {direction("J2000", 1.0, 0.0), direction("J2000", 1.0 + 1e-6, 0.0), kPi / 2},   // east
      {direction("J2000", 1.0, 0.0), direction("J2000", 1.0 - 1e-6, 0.0), -kPi / 2},  // west
      {direction("J2000", 1.0, 0.2), direction("J2000", 1.0, 0.1), kPi},              // south
      {direction("J2000", 2.0, -0.3), direction("J2000", 2.0, -0.3), kPi},            // itself
  };
  for (const auto& c : cases) {
    const auto r = empty.posangle(c.m0, c.m1);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NEAR(*r, c.angle, 1e-9);
  }

  // The wrong kind is placed first in one pair and second in the other, so both arguments are
  // checked.
  for (const auto& [a, b] : {std::pair{epoch("UTC", 1), direction("J2000", 0, 0)},
                             std::pair{direction("J2000", 0, 0), position("ITRF", 1, 1, 1)}}) {
    const auto r = empty.posangle(a, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "conversion error: posangle takes direction measures");
  }

  // Mixed codes need the frame, and the second direction is the one converted.
  const Measure m0 = direction("J2000", 1.0, 0.5);
  const Measure m1_azel = direction("AZEL", 0.3, 0.4);
  EXPECT_EQ(empty.posangle(m0, m1_azel).error().message(),
            "missing frame information: position frame required for AZEL");
  EXPECT_EQ(empty.posangle(m1_azel, m0).error().message(),
            "missing frame information: position frame required for AZEL");
  const Measures frame = full_frame();
  const auto m1 = frame.convert_direction(m1_azel, "J2000").value();
  // Converting the second direction by hand and measuring in J2000 must give the identical number.
  // Converting the first to AZEL instead would measure from the zenith direction rather than from
  // celestial north.
  EXPECT_EQ(frame.posangle(m0, m1_azel).value(), empty.posangle(m0, m1).value());
}

TEST(MeasuresConvert, EpochAndPositionTables) {
  const Measures frame = full_frame();  // a position in the frame changes nothing here
  // In seconds, looked up for the same date as the table's epochs, so the UT1 rows follow the
  // Earth-orientation data rather than a fixed number.
  const double ut1_utc = astro::earth_orientation_at(60000.5)->ut1_utc;
  struct Case {
    Measure m;
    const char* to;
    const char* refer;    // result code, or nullptr for an error
    const char* message;  // the error's display text
    double seconds = 0;   // how far the result's m0 lies after the input's
  };
  // Identity is settled before scale support: LAST to last succeeds though LAST cannot be
  // converted, while GMST to GMST1 is refused. TDT counts as TT, with no offset. When both codes
  // are unusable the source picks the wording: GMST to UTC reports a sidereal time, TCD to LAST
  // lists the scales. As with directions, the target may be in lower case but the source must
  // match exactly, and a mismatch names the target.
  const Case cases[] = {
      // ΔAT is 37 s since 2017; TT - TAI is 32.184 s by definition.
      {epoch("UTC", 60000.5), "tai", "TAI", nullptr, 37.0},
      {epoch("TAI", 60000.5), "UTC", "UTC", nullptr, -37.0},
      {epoch("UTC", 60000.5), "TT", "TT", nullptr, 69.184},
      {epoch("TT", 60000.5), "tai", "TAI", nullptr, -32.184},
      {epoch("TDT", 60000.5), "TT", "TT", nullptr, 0.0},
      {epoch("UTC", 60000.5), "UT1", "UT1", nullptr, ut1_utc},
      {epoch("UT1", 60000.5), "UTC", "UTC", nullptr, -ut1_utc},
      {epoch("TDB", 60000.5), "tdb", "TDB", nullptr},
      {epoch("LAST", 60000.5), "last", "LAST", nullptr},
      {epoch("GMST", 60000.5), "gmst1", nullptr,
       "conversion error: epoch GMST -> GMST1: a sidereal time converts only to itself"},
      {epoch("UT1", 60000.5), "UT2", nullptr,
       "conversion error: epoch UT1 -> UT2: only UTC, TAI, UT1, TT, TDB and TCG epochs are converted"},
      {epoch("UT2", 60000.5), "TT", nullptr,
       "conversion error: epoch UT2 -> TT: only UTC, TAI, UT1, TT, TDB and TCG epochs are converted"},
      {epoch("UTC", -3e6), "TAI", nullptr,
       "conversion error: time scale conversion failed (status -1)"},
      {epoch("GMST", 60000.5), "UTC", nullptr,
       "conversion error: epoch GMST -> UTC: a sidereal time converts only to itself"},
      {epoch("TCD", 60000.5), "LAST", nullptr,
       "conversion error: epoch TCD -> LAST: only UTC, TAI, UT1, TT, TDB and TCG epochs are converted"},
      {epoch("UTC", 60000.5), "UT0", nullptr, "bad reference type: UT0"},
      {epoch("utc", 60000.5), "TAI", nullptr, "bad reference type: TAI"},
      {position("ITRF", 1, 2, 3), "itrf", "ITRF", nullptr},
      {position("WGS84", 1, 2, 3), "WGS84", "WGS84", nullptr},
      {position("ITRF", 1, 2, 3), "WGS84", nullptr, "bad reference type: WGS84"},
      {position("itrf", 1, 2, 3), "ITRF", nullptr, "bad reference type: ITRF"},
  };
  for (const auto& c : cases) {
    Measure m = c.m;
    // Only the local copy gets the 7s. The checks below compare with c.m, whose epochs hold zeros
    // there, so a value carried through would show up.
    if (m.kind == MeasureKind::Epoch) m.values[1] = m.values[2] = 7.0;  // dropped on output
    const auto r = frame.convert(m, c.to);
    if (c.refer) {
      ASSERT_TRUE(r) << c.m.refer << " -> " << c.to << ": " << r.error().message();
      EXPECT_EQ(r->refer, c.refer);
      EXPECT_EQ(r->kind, c.m.kind);
      // The difference in days is turned into seconds. Near 60000 a double resolves about 0.6
      // microseconds, so 1e-5 s leaves room for rounding. Positions use the default of 0 and must
      // come back unchanged.
      EXPECT_NEAR((r->values[0] - c.m.values[0]) * 86400.0, c.seconds, 1e-5)
          << c.m.refer << " -> " << c.to;
      EXPECT_EQ(r->values[1], c.m.values[1]);
      EXPECT_EQ(r->values[2], c.m.values[2]);
    } else {
      ASSERT_FALSE(r) << c.m.refer << " -> " << c.to;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tavorine::measures
