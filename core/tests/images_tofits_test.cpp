// Writing FITS files: the exact cards of the header, the data bytes, reading the file
// back, and the refusals that leave the target as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "images/images.hpp"
#include "scratch_dir.hpp"

namespace tavorine::images::write {
namespace {

namespace fs = std::filesystem;
using image::Image;
using testing::ScratchDir;

// A file that cannot be opened gives an empty string rather than an error, so a missing output
// shows up in the callers as a failed size or content check.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The header cards of a file, right-trimmed, up to and including END.
std::vector<std::string> cards_of(const std::string& bytes) {
  std::vector<std::string> cards;
  // Steps through whole 80-byte cards; a shorter tail is left out, so substr always yields a full
  // card.
  for (std::size_t at = 0; at + 80 <= bytes.size(); at += 80) {
    std::string card = bytes.substr(at, 80);
    // For an all-blank card find_last_not_of returns npos, and npos + 1 wraps to 0, so the card
    // becomes an empty string.
    card.erase(card.find_last_not_of(' ') + 1);
    cards.push_back(card);
    // Stopping here keeps the blank padding and the binary data after the header from being cut up
    // as cards.
    if (card == "END") break;
  }
  return cards;
}

Image memory_image(ArrayValue raster, coordsys::CoordinateSystem coords, ImageMeta meta = {}) {
  // The shape has to be copied out before the return statement moves the raster away.
  std::vector<std::uint64_t> shape(raster.shape.begin(), raster.shape.end());
  // Taken from the raster, so one coordinate system can serve rasters of different rank:
  // linear_and_stokes() is paired with both {2} and {3, 4} below.
  coords.naxes = shape.size();
  return Image(image::MemoryImage{std::move(raster), std::move(shape), std::move(coords), std::move(meta)});
}

// The two coordinates are listed in the opposite order to their axes: the linear one comes first
// but sits on axis 1, the Stokes one on axis 0. The header must follow the axes, so STOKES becomes
// CTYPE1 and LINEAR1 CTYPE2.
coordsys::CoordinateSystem linear_and_stokes() {
  coordsys::PerAxis linear;
  linear.name = "linear0";
  linear.crval = {1.5};
  linear.crpix = {0.0};
  linear.cdelt = {-0.001};
  linear.pc = {1.0};
  linear.axes = {1};
  coordsys::PerAxis stokes;
  stokes.name = "stokes1";
  stokes.crval = {1.0};
  // Reference pixels count from 0 here and from 1 in the header, so 2.0 is expected as CRPIX1 =
  // 3.0 and the linear axis's 0.0 as CRPIX2 = 1.0.
  stokes.crpix = {2.0};
  stokes.cdelt = {1.0};
  stokes.pc = {1.0};
  stokes.axes = {0};
  stokes.stokes = {"I", "Q", "U", "V"};
  coordsys::CoordinateSystem cs;
  cs.coords = {linear, stokes};
  return cs;
}

// The angle is a RecordValue, not a double, so that a test can choose its stored type: a double
// ends up in a BPA card, a float does not.
TableRecord beam(double major, double minor, RecordValue angle) {
  auto quantity = [](RecordValue v) {
    TableRecord q;
    q.set("value", std::move(v));
    q.set("unit", std::string("arcsec"));
    return q;
  };
  TableRecord b;
  b.set("major", quantity(major));
  b.set("minor", quantity(minor));
  b.set("positionangle", quantity(std::move(angle)));
  // Starts from the default info so that only the beam entry differs from an ordinary image.
  TableRecord info = ImageMeta::default_info();
  info.set("restoringbeam", std::move(b));
  return info;
}

TEST(FitsWriter, CardsAndDataOfATwoAxisImage) {
  ScratchDir dir;
  std::vector<float> values(12);
  // Quarters are exact in single precision, so the values can be compared with plain equality. The
  // first, -0.25, is stored as BE 80 00 00; its leading byte is not a blank, which lets the
  // padding check below find where the header ends.
  for (int i = 0; i < 12; ++i) values[i] = static_cast<float>(i) - 0.25f;
  // The beam goes from arcseconds to degrees: 3.6 / 3600 = 0.001 for BMAJ and 1.8 / 3600 = 0.0005
  // for BMIN.
  ImageMeta meta{beam(3.6, 1.8, RecordValue(30.0)), "Jy/beam", {}};
  const Image image = memory_image(ArrayValue{{3, 4}, values}, linear_and_stokes(), meta);
  const std::string path = dir / "a.fits";
  ASSERT_TRUE(tofits(image, path));
  const std::string bytes = slurp(path);
  // The 21 cards take 1680 bytes and the 12 floats 48, so header and data each fill one padded
  // block of 2880.
  ASSERT_EQ(bytes.size(), 2 * 2880u);
  // The raster's last dimension varies fastest and is therefore the first FITS axis: shape {3, 4}
  // gives NAXIS1 = 4 and NAXIS2 = 3.
  EXPECT_EQ(cards_of(bytes), (std::vector<std::string>{
                                 "SIMPLE  =                    T",
                                 "BITPIX  =                  -32",
                                 "NAXIS   =                    2",
                                 "NAXIS1  =                    4",
                                 "NAXIS2  =                    3",
                                 "EXTEND  =                    T",
                                 "CTYPE1  = 'STOKES'",
                                 "CRVAL1  =                  1.0",
                                 "CDELT1  =                  1.0",
                                 "CRPIX1  =                  3.0",
                                 "CUNIT1  = ''",
                                 "CTYPE2  = 'LINEAR1'",
                                 "CRVAL2  =                  1.5",
                                 "CDELT2  =               -0.001",
                                 "CRPIX2  =                  1.0",
                                 "CUNIT2  = ''",
                                 "BUNIT   = 'Jy/beam'",
                                 "BMAJ    =                0.001",
                                 "BMIN    =               0.0005",
                                 "BPA     =                 30.0",
                                 "END",
                             }));
  // The header block is blank-padded; the data are big-endian singles, then zeros.
  EXPECT_EQ(bytes.find_first_not_of(' ', 21 * 80), 2880u);
  for (int i = 0; i < 12; ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2880 + 4 * i;
    // Assembled from unsigned bytes by shifting, so the check gives the same result whatever the
    // byte order of the host.
    const std::uint32_t word = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    EXPECT_EQ(std::bit_cast<float>(word), values[i]);
  }
  EXPECT_EQ(bytes.find_first_not_of('\0', 2880 + 48), std::string::npos);

  // Read back: the shape, Float values, the unit and the beam.
  const Image back = *Image::open(path);
  EXPECT_EQ(back.shape(), (std::vector<std::uint64_t>{3, 4}));
  const ArrayValue raster = *back.getdata();
  ASSERT_EQ(raster.data.kind(), types::ElementKind::Float);
  // The unit read back keeps the quotes of the card's text, unlike the plain Jy/beam that was
  // written.
  EXPECT_EQ(back.unit(), "'Jy/beam'");
  const TableRecord info = back.imageinfo();
  EXPECT_NE(info.get("restoringbeam"), nullptr);
}

TEST(FitsWriter, DirectionAxesInDegreesAndNoOptionalCards) {
  ScratchDir dir;
  const std::vector<std::uint64_t> shape{2, 2};
  const Image image = memory_image(ArrayValue{{2, 2}, std::vector<float>(4, 1.0f)},
                                   coordsys::CoordinateSystem::default_for(shape),
                                   ImageMeta{beam(1.0, 1.0, RecordValue(1.0f)), "", {}});
  const std::string path = dir / "d.fits";
  ASSERT_TRUE(tofits(image, path));
  const auto cards = cards_of(slurp(path));
  // Six cards, SIMPLE to EXTEND, come first and each axis then takes five, so axis 1 fills cards 6
  // to 10 and axis 2 starts at 11.
  EXPECT_EQ(cards[6], "CTYPE1  = 'RA---SIN'");
  EXPECT_EQ(cards[10], "CUNIT1  = 'deg'");
  EXPECT_EQ(cards[11], "CTYPE2  = 'DEC--SIN'");
  // No unit, and a single-precision position angle: no BUNIT and no BPA.
  for (const auto& card : cards) {
    EXPECT_FALSE(card.starts_with("BUNIT")) << card;
    EXPECT_FALSE(card.starts_with("BPA")) << card;
  }
  EXPECT_TRUE(std::ranges::find(cards, "BMAJ    = 2.777777777777778E-4") != cards.end());
}

TEST(FitsWriter, FloatCardText) {
  struct Case {
    double value;
    std::string text;
  };
  // The shortest text that reads back as the same double, fixed or exponent form.
  for (const Case& c : {Case{1.5, "1.5"}, Case{-0.001, "-0.001"}, Case{1e100, "1E100"}, Case{0.0, "0.0"},
                        Case{201.365062881234, "201.365062881234"}, Case{1.0 / 3600, "2.777777777777778E-4"},
                        Case{1.4e9, "1400000000.0"}, Case{1e-300, "1E-300"}, Case{-2.7777777777777778e-05, "-2.777777777777778E-5"},
                        Case{0.1 + 0.2, "0.30000000000000004"}, Case{NAN, "NaN"}, Case{-INFINITY, "-inf"}}) {
    EXPECT_EQ(Card::floating_text(c.value), c.text);
    // NaN never equals itself, so the round trip is checked for finite values only.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value) << c.text;
    }
  }
  // Keyword and "= " take 10 columns, the number is right-aligned in the next 20, and 50 blanks
  // complete the 80.
  EXPECT_EQ(Card::floating("CRVAL1", 1.5), "CRVAL1  =                  1.5" + std::string(50, ' '));
  // A quote inside the text is doubled: 10 columns plus the 9 of 'O''Neil' make 19, and the last
  // two of the 21 compared are padding.
  EXPECT_EQ(Card::quoted("CTYPE1", "O'Neil").substr(0, 21), "CTYPE1  = 'O''Neil'  ");
  EXPECT_EQ(Card::quoted("X", std::string(68, 'a')).size(), 80u);
  // The limit is what one card holds: 80 - 10 - 2 quotes = 68 characters. A control character such
  // as a tab is refused at any length.
  EXPECT_TRUE(Card::quoted_fits(std::string(68, 'a')));
  EXPECT_FALSE(Card::quoted_fits(std::string(69, 'a')));
  EXPECT_FALSE(Card::quoted_fits("tab\there"));
}

TEST(FitsWriter, EmptyRasterHasNoDataBlock) {
  ScratchDir dir;
  const Image image = memory_image(ArrayValue{{0, 3}, std::vector<float>()},
                                   coordsys::CoordinateSystem::default_for(std::vector<std::uint64_t>{0, 3}));
  const std::string path = dir / "e.fits";
  ASSERT_TRUE(tofits(image, path));
  EXPECT_EQ(slurp(path).size(), 2880u);
}

TEST(FitsWriter, RefusalsWriteNothing) {
  ScratchDir dir;
  // The target holds known text beforehand, so a refusal that had already opened it for writing
  // would be noticed at the end.
  const std::string target = dir / "keep.fits";
  { std::ofstream(target) << "old"; }
  auto bad_crval = linear_and_stokes();
  // Entry 0 is the linear coordinate on axis 1, which is why the expected message names CRVAL2 and
  // not CRVAL1.
  std::get<coordsys::PerAxis>(bad_crval.coords[0]).crval = {NAN};
  struct Case {
    Image image;
    std::string message;
  };
  std::vector<Case> cases;
  // An image in memory has no path, so nothing precedes the colon in this message.
  cases.push_back({memory_image(ArrayValue{{2}, std::vector<std::int32_t>{1, 2}}, linear_and_stokes()),
                   ": only numeric rasters export to FITS"});
  cases.push_back({memory_image(ArrayValue{{3, 4}, std::vector<float>(12)}, bad_crval),
                   target + ": cannot write the non-finite value NaN as FITS card CRVAL2"});
  for (const Case& c : cases) {
    auto written = tofits(c.image, target);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.message);
  }
  // An image table storing Int values names its own directory.
  const std::string int_image = dir / "int.im";
  ASSERT_TRUE(create_image_table(int_image, std::vector<std::uint64_t>{2},
                                 coordsys::CoordinateSystem::default_for(std::vector<std::uint64_t>{2}), {}));
  {
    // The table is created as a normal image, then its column is redeclared as Int and given an
    // Int cell. The flush comes before Image::open below, which reads the table from disk.
    const table::Table t = *table::Table::open(int_image, false);
    auto w = table::WritableTable::over(t);
    w.desc.columns[0].data_type = types::DataType::Int;
    w.desc_changed = true;
    ASSERT_TRUE(w.putcell(0, 0, ArrayValue{{2}, std::vector<std::int32_t>{1, 2}}));
    ASSERT_TRUE(w.flush());
  }
  auto from_table = tofits(*Image::open(int_image), target);
  ASSERT_FALSE(from_table);
  EXPECT_EQ(from_table.error().message(), int_image + ": only numeric rasters export to FITS");
  const Image fine = memory_image(ArrayValue{{2}, std::vector<float>{1, 2}}, linear_and_stokes());
  auto no_dir = tofits(fine, dir / "missing/x.fits");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), dir / "missing/x.fits" + ": cannot create FITS: No such file or directory");
  EXPECT_EQ(slurp(target), "old");
  // The two entries are keep.fits and int.im; a temporary file left behind by a refused export
  // would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}


TEST(FitsWriter, CrossTermsAreWrittenOnlyUnderTheirOwnNames) {
  // A record from elsewhere may name its cross terms anything: only matrix and rotation
  // keywords of the image's axes become cards, in the form the header is written in.
  ScratchDir dir;
  coordsys::CoordinateSystem cs = linear_and_stokes();
  // Only PC1_2, CROTA2 and CD2_1 should survive, in list order. CD9_1 names an axis the image
  // lacks, and PC_1, CROTA-1 and PC1_2x are malformed. CD2_1 is turned into PC form by dividing by
  // CDELT2: 0.002 / -0.001 = -2.
  cs.cross_terms = {{"C_x", 1.0},     {"PC1_2", 0.5}, {"CD9_1", 2.0},        {"PC_1", 3.0}, {"CROTA2", 30.0},
                    {"CROTA-1", 4.0}, {"PC1_2x", 5.0}, {"SIMPLE", 6.0}, {"CD2_1", 0.002}};
  const Image image = memory_image(ArrayValue{{3, 4}, std::vector<double>(12)}, cs);
  // Shows that the foreign term blocks coordinate conversion, while the export below still
  // succeeds without it.
  ASSERT_EQ(image.coords().to_world(std::vector<double>{0.0, 0.0}).error().message(),
            "unsupported matrix term C_x = 1: it ties together axes of different coordinates (only a direction's "
            "own 2x2 block converts)");
  const std::string path = dir / "a.fits";
  ASSERT_TRUE(tofits(image, path));
  std::vector<std::string> terms;
  for (const std::string& c : cards_of(slurp(path))) {
    // CDELT cards also begin with CD but belong to every axis, so they are kept out of the
    // collected terms.
    if (c.starts_with("PC") || (c.starts_with("CD") && !c.starts_with("CDELT")) || c.starts_with("CROTA")) {
      terms.push_back(c);
    }
  }
  // CD2_1 over the written CDELT2 of -0.001.
  EXPECT_EQ(terms, (std::vector<std::string>{"PC1_2   =                  0.5", "CROTA2  =                 30.0",
                                             "PC2_1   =                 -2.0"}));
}

}  // namespace
}  // namespace tavorine::images::write
