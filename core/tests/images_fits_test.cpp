// FITS cards, header checks and raster decoding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "fuzz_fits.hpp"
#include "images/images.hpp"
#include "scratch_dir.hpp"

namespace tavorine::images {
namespace {

using fits::Card;
using fits::CardValue;
using fits::FitsError;

// A card: the keyword padded to 8 bytes, then "= " and the value text, padded to 80.
std::string card(std::string_view keyword, std::string_view value) {
  std::string c(keyword);
  // resize cuts as well as pads: a keyword longer than 8 bytes, or a value longer than the 70 that
  // remain, is shortened without notice.
  c.resize(8, ' ');
  c += "= ";
  c += value;
  c.resize(80, ' ');
  return c;
}

// Writes the text exactly as given, for cards that do not have "= " in columns 9 and 10, such as
// END, or that are meant to have it in the wrong place.
std::string raw_card(std::string_view text) {
  std::string c(text);
  c.resize(80, ' ');
  return c;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Header of the given cards, END, blank-padded to whole blocks, then the data bytes.
std::vector<std::uint8_t> fits_file(const std::vector<std::string>& cards,
                                    const std::vector<std::uint8_t>& data = {}) {
  std::string header;
  for (const auto& c : cards) header += c;
  header += raw_card("END");
  // Rounds up to whole 2880-byte blocks: five cards are 400 bytes and become 2880, while a header
  // of exactly 2880 stays as it is. Data after a one-block header thus starts at byte 2880.
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  auto out = bytes_of(header);
  // The data is not padded to a block, so the file is exactly header plus data long. The messages
  // below that quote a file length depend on this.
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Axis lengths are text in FITS order, NAXIS1 first, so a test can also pass a negative or quoted
// one. One axis makes four cards, 320 bytes, and a card appended after them starts at byte 320.
std::vector<std::string> image_cards(std::string_view bitpix, std::vector<std::string_view> axes) {
  std::vector<std::string> cards{card("SIMPLE", "T"), card("BITPIX", bitpix),
                                 card("NAXIS", std::to_string(axes.size()))};
  for (std::size_t i = 0; i < axes.size(); ++i) cards.push_back(card("NAXIS" + std::to_string(i + 1), axes[i]));
  return cards;
}

template <class T>
std::vector<std::uint8_t> big_endian(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out;
  for (const T v : values) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    // Writes the bytes of each value from last to first, which turns the host's little-endian
    // layout into the big-endian order of FITS data. On a big-endian host the result would be
    // reversed.
    for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(b[i]);
  }
  return out;
}

// Works on bytes in memory; img.fits is no file but the name that the error messages begin with.
Result<fits::FitsLayout, FitsError> layout_of(const std::vector<std::uint8_t>& file) {
  return fits::read_layout(file, "img.fits");
}

std::string error_of(const std::vector<std::uint8_t>& file) {
  const auto r = layout_of(file);
  // Success gives the text ok, so a file that opens unexpectedly shows up as a plain mismatch and
  // error() is not called on a good result.
  return r ? std::string("ok") : r.error().message();
}

TEST(FitsCard, ValuesByTheCardRules) {
  // An empty value stands for a card that parses but carries no value, which is different from a
  // card that fails to parse.
  struct Case {
    std::string card;
    std::optional<CardValue> value;
  };
  // In quoted text a doubled quote is one quote, trailing blanks go and leading ones stay, a slash
  // is no comment, and a missing closing quote is accepted. D works as an exponent letter, and
  // 1E400 overflows to infinity without an error. COMMENT, HISTORY and blank keywords have no
  // value even with an equals sign in place.
  const Case cases[] = {
      {card("NAXIS", "                   2"), std::int64_t{2}},
      {card("N", "-17 / a comment"), std::int64_t{-17}},
      {card("N", "+17"), std::int64_t{17}},
      {card("S", "'O''HARA'"), std::string("O'HARA")},
      {card("S", "'abc   '"), std::string("abc")},
      {card("S", "'  abc'"), std::string("  abc")},
      {card("S", "'abc"), std::string("abc")},
      {card("S", "'a/b' / comment 'x'"), std::string("a/b")},
      {card("S", "''"), std::string()},
      {card("L", "T"), true},
      {card("L", "F / false"), false},
      {card("X", "1.5D3"), 1500.0},
      {card("X", "1.5d3"), 1500.0},
      {card("X", "-2.5E-3"), -2.5e-3},
      {card("X", ".5"), 0.5},
      {card("X", "1E400"), HUGE_VAL},
      {card("X", "   / only a comment"), std::nullopt},
      {card("X", ""), std::nullopt},
      {raw_card("X       ' no equals sign'"), std::nullopt},
      {raw_card("COMMENT = 'not a value'"), std::nullopt},
      {raw_card("HISTORY = 5"), std::nullopt},
      {raw_card("        = 5"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = fits::parse_card(bytes_of(c.card));
    // Has to stop the test on failure, because the next line reads the parsed card.
    ASSERT_TRUE(parsed) << c.card;
    EXPECT_EQ(parsed->value, c.value) << c.card;
  }
  // Leading blanks of a keyword stay; trailing ones go.
  EXPECT_EQ(fits::parse_card(bytes_of(card(" KEY", "1")))->keyword, " KEY");
}

TEST(FitsCard, MalformedValuesNameTheText) {
  // The wording shows how a number is classed: text with a point or an exponent letter is tried as
  // a float, the rest as an integer, so inf is a bad integer and E5 a bad float. The last case
  // checks that quotes and backslashes are escaped in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"12x", "bad integer \"12x\""},
      {"TRUE", "bad float \"TRUE\""},  // holds an E
      {"1.2.3", "bad float \"1.2.3\""},
      {"inf", "bad integer \"inf\""},
      {"+-5", "bad integer \"+-5\""},
      {"1 2", "bad integer \"1 2\""},
      {"E5", "bad float \"E5\""},
      {"\"q\"\\", "bad integer \"\\\"q\\\"\\\\\""},
  };
  for (const auto& [value, message] : cases) {
    const auto parsed = fits::parse_card(bytes_of(card("KEY", value)));
    ASSERT_FALSE(parsed) << value;
    EXPECT_EQ(parsed.error().message, message);
  }
  // The open of a damaged structure card names the card's offset in the file.
  auto cards = image_cards("8", {"1"});
  cards.push_back(card("BSCALE", "12x"));
  // The four structure cards take 4 * 80 = 320 bytes, which is where the BSCALE card starts.
  EXPECT_EQ(error_of(fits_file(cards, {0})), "img.fits: malformed card at byte 320: bad integer \"12x\"");
}

TEST(FitsCard, UnusedCardsNeverStopAnOpen) {
  // An integer beyond 64 bits is a number all the same; a card no reader of the image
  // looks at may hold anything.
  const auto big = fits::parse_card(bytes_of(card("BIGNUM", "-9223372036854775809")));
  ASSERT_TRUE(big);
  // The value is one below the smallest 64-bit integer, so it can be held just as a double,
  // rounded to the nearest one.
  EXPECT_EQ(std::get<double>(*big->value), -9223372036854775809.0);
  auto cards = image_cards("8", {"1"});
  cards.push_back(card("BIGNUM", "-9223372036854775809"));
  cards.push_back(card("BAD", "12x"));
  // The keyword begins like NAXIS1 but is a different one, so its damage must not count as a
  // damaged axis length.
  cards.push_back(card("NAXIS1X", "1.2.3"));
  const auto opened = layout_of(fits_file(cards, {0}));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->header.f64_of("BIGNUM"), -9223372036854775809.0);
  // The unreadable card does not stop the open, and looking it up gives null, as for a card
  // without a value.
  EXPECT_EQ(opened->header.get("BAD"), nullptr);
  // A damaged card that shapes or scales the data refuses the file; one that names or
  // places something is read as its text, with a warning, as other readers read it.
  for (const char* keyword : {"BSCALE", "BZERO", "BLANK"}) {
    auto bad = image_cards("8", {"1"});
    bad.push_back(card(keyword, "12x"));
    EXPECT_EQ(error_of(fits_file(bad, {0})), "img.fits: malformed card at byte 320: bad integer \"12x\"") << keyword;
  }
  // The kept text is 12x: the comment after the slash is cut off first. The exact comparison of
  // the warnings also shows that each such card is reported once.
  for (const char* keyword : {"CDELT1", "PC1_1", "PC001001", "RESTFRQ", "A_0_2", "OBJECT", "EQUINOX"}) {
    auto bad = image_cards("8", {"1"});
    bad.push_back(card(keyword, "12x / note"));
    const auto read = layout_of(fits_file(bad, {0}));
    ASSERT_TRUE(read) << keyword << ": " << read.error().message();
    EXPECT_EQ(read->header.string_of(keyword), "12x") << keyword;
    EXPECT_EQ(read->warnings, std::vector<std::string>{fmt::format(
                                  "card {}: bad integer \"12x\"; kept as the text \"12x\"", keyword)});
  }
  // A number where text belongs is its text; text where a number belongs is passed over.
  auto mixed = image_cards("8", {"1"});
  // The two cards are opposite mismatches: a bare 31 is usable as a name, but the quoted '4.5' is
  // not turned into a number, although it would parse as one.
  mixed.push_back(card("OBJECT", "31"));
  mixed.push_back(card("CRVAL1", "'4.5'"));
  const auto read = layout_of(fits_file(mixed, {0}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->header.string_of("OBJECT"), "31");
  EXPECT_EQ(read->header.f64_of("CRVAL1"), std::nullopt);
  EXPECT_EQ(read->warnings,
            (std::vector<std::string>{"card OBJECT: the value \"31\" is not a quoted string; kept as the text",
                                      "card CRVAL1: the value \"4.5\" is not a number; passed over"}));
}

TEST(FitsHeader, LaterCardsReplaceEarlierOnes) {
  auto cards = image_cards("8", {"1"});
  cards.push_back(card("OBJECT", "'first'"));
  cards.push_back(card("BUNIT", "'Jy'"));
  cards.push_back(card("OBJECT", "'second'"));
  cards.push_back(card("BUNIT", ""));  // a later card without value hides the earlier one
  const auto layout = layout_of(fits_file(cards, {0}));
  ASSERT_TRUE(layout) << layout.error().message();
  const auto& h = layout->header;
  // Looking up a repeated keyword gives its last card.
  EXPECT_EQ(h.string_of("OBJECT"), "second");
  // The valueless card gives null on lookup but is still in the list of cards, where it is the
  // last one.
  EXPECT_EQ(h.get("BUNIT"), nullptr);
  EXPECT_EQ(h.cards().back().keyword, "BUNIT");
  EXPECT_EQ(h.f64_of("naxis1"), 1.0);  // names are upper-cased
  EXPECT_EQ(h.axis_f64("NAXIS", 1), 1.0);
  EXPECT_EQ(h.f64_of("OBJECT"), std::nullopt);
  // The keyword and the number are looked up together; there is no falling back to the plain
  // OBJECT card, which does hold text.
  EXPECT_EQ(h.axis_str("OBJECT", 0), std::nullopt);
}

// NULs padding a text value are not part of it: a SPECSYS read with them goes into the
// coordinate record and comes back from it unchanged.
TEST(FitsHeader, TextValuesLoseTrailingNuls) {
  auto cards = image_cards("8", {"2"});
  cards.push_back(card("CTYPE1", "'FREQ'"));
  // The length is given because a view made from the bare literal would end at the first NUL and
  // lose the very bytes under test.
  cards.push_back(card("SPECSYS", std::string_view("'TOPOCENT\x08\0\0\0'", 15)));
  const auto layout = layout_of(fits_file(cards, {0, 0}));
  ASSERT_TRUE(layout) << layout.error().message();
  // Just the NULs are removed; the control byte 0x08 in front of them is part of the value.
  EXPECT_EQ(layout->header.string_of("SPECSYS"), std::string("TOPOCENT\x08"));
  const auto cs = *coordsys::CoordinateSystem::from_fits(layout->header, layout->axis_lengths);
  // The record used here is the one with _image_axes added, so the reader also has to cope with
  // that extra field.
  const auto reread = coordsys::CoordinateSystem::from_record(cs.to_record(), cs.naxes);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->coords, cs.coords);
}

// A header of many cards is read in one pass (a quadratic dedup would not finish).
TEST(FitsHeader, LargeHeadersKeepTheLastCardOfEachKeyword) {
  auto cards = image_cards("8", {"1"});
  // The format gives keywords of exactly 8 characters, the most a card holds. With i % 40000,
  // numbers 0 to 19999 appear twice, the second time with i from 40000 up, and numbers 20000 to
  // 39999 once.
  for (int i = 0; i < 60000; ++i) cards.push_back(card(fmt::format("K{:07}", i % 40000), std::to_string(i)));
  const auto layout = layout_of(fits_file(cards, {0}));
  ASSERT_TRUE(layout) << layout.error().message();
  const auto& h = layout->header;
  // Four structure cards, plus one card for each of the 40000 different keywords.
  ASSERT_EQ(h.cards().size(), 4u + 40000u);
  EXPECT_EQ(h.cards()[4].keyword, "K0020000");  // never repeated: first after the axes
  // A repeated keyword takes the place of its last card and not of its first, so the second run,
  // up to K0019999, ends the list.
  EXPECT_EQ(h.cards().back().keyword, "K0019999");
  // Keyword 7 was written with 7 and then with 40007; the later value stays. K0030000 was written
  // once and keeps 30000.
  EXPECT_EQ(h.f64_of("K0000007"), 40007.0);
  EXPECT_EQ(h.f64_of("K0030000"), 30000.0);
}

TEST(FitsHeader, RefusalsAndTheirTexts) {
  // Appends the extra cards and 64 zero bytes of data. After a one-block header the file is 2880 +
  // 64 = 2944 bytes long, the length quoted in the messages below.
  const auto with = [](std::vector<std::string> cards, std::vector<std::string> extra) {
    cards.insert(cards.end(), extra.begin(), extra.end());
    return fits_file(cards, std::vector<std::uint8_t>(64, 0));
  };
  // A valid image of two one-byte pixels, so that the card added to it is what causes the refusal.
  const auto base = image_cards("8", {"2"});
  struct Case {
    std::vector<std::uint8_t> file;
    std::string message;
  };
  // In "SIMPLE = T" the equals sign is in column 8 instead of 9, so it is no SIMPLE card. The
  // oversized BITPIX is reported clamped to the 32-bit maximum. One hundred 4-byte pixels end at
  // 2880 + 400 = 3280. Where the product of the sizes passes 64 bits, the end saturates at
  // 18446744073709551615 and so exceeds the file, instead of wrapping to a small number that would
  // fit.
  std::vector<Case> cases{
      {{}, "img.fits: not a FITS file (no SIMPLE card)"},
      {bytes_of(card("SIMPLE", "T").substr(0, 79)), "img.fits: not a FITS file (no SIMPLE card)"},
      {fits_file({raw_card("SIMPLE = T")}), "img.fits: not a FITS file (no SIMPLE card)"},
      {bytes_of(card("SIMPLE", "T")), "img.fits: not a FITS file (no END card)"},
      {fits_file({card("SIMPLE", "F"), card("NAXIS", "0")}), "img.fits: unsupported FITS feature: SIMPLE is not T"},
      {with(base, {card("GROUPS", "T")}), "img.fits: unsupported FITS feature: random-groups records"},
      {with(base, {card("XTENSION", "'IMAGE'")}), "img.fits: unsupported FITS feature: extension HDUs"},
      {fits_file({card("SIMPLE", "T")}), "img.fits: unsupported FITS feature: missing/absurd NAXIS"},
      {fits_file({card("SIMPLE", "T"), card("NAXIS", "21")}), "img.fits: unsupported FITS feature: missing/absurd NAXIS"},
      {fits_file({card("SIMPLE", "T"), card("NAXIS", "-1")}), "img.fits: unsupported FITS feature: missing/absurd NAXIS"},
      {fits_file({card("SIMPLE", "T"), card("NAXIS", "'2'")}), "img.fits: unsupported FITS feature: missing/absurd NAXIS"},
      {with(image_cards("12", {"2"}), {}), "img.fits: unsupported FITS feature: BITPIX 12"},
      {with(image_cards("99999999999", {"2"}), {}), "img.fits: unsupported FITS feature: BITPIX 2147483647"},
      // Mandatory keywords out of their domain are named.
      {with(image_cards("-32.0", {"2"}), {}), "img.fits: invalid BITPIX: not an integer"},
      {with(image_cards("'abc'", {"2"}), {}), "img.fits: invalid BITPIX: not an integer"},
      {fits_file({card("SIMPLE", "T"), card("NAXIS", "1"), card("NAXIS1", "2")}), "img.fits: invalid BITPIX: missing"},
      {with(image_cards("8", {"-5", "3"}), {}), "img.fits: invalid NAXIS1: -5 is negative"},
      {fits_file({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "4")}),
       "img.fits: invalid NAXIS2: missing (NAXIS = 2)"},
      {with(base, {card("BSCALE", "'x'")}), "img.fits: invalid BSCALE: not a number"},
      {with(base, {card("BZERO", "1E999")}), "img.fits: invalid BZERO: inf is not finite"},
      // The data after a header without axes belongs to no image.
      {fits_file({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "0")}),
       "img.fits: the primary HDU holds no data (NAXIS = 0)"},
      {with(image_cards("8", {"5000000000"}), {}), "img.fits: unsupported FITS feature: NAXIS1 above 4294967295"},
      {with(image_cards("-32", {"100"}), {}), "img.fits: data region 2880..3280 exceeds file length 2944"},
      // 20 axes whose product overflows 64 bits: no region fits.
      {with(image_cards("8", std::vector<std::string_view>(20, "4294967295")), {}),
       "img.fits: data region 2880..18446744073709551615 exceeds file length 2944"},
      {with(base, {card("PCOUNT", "1E19"), card("GCOUNT", "4")}),
       "img.fits: data region 2880..18446744073709551615 exceeds file length 2944"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.file), c.message);
}

TEST(FitsHeader, AxesSizesAndDefaults) {
  struct Case {
    std::vector<std::string> cards;
    std::vector<std::uint64_t> axes;
    std::int32_t bitpix;
    std::uint64_t data_length;
  };
  // A whole number written as 2.0 is accepted for NAXIS and NAXIS1, and BITPIX may follow the
  // axes. A zero-length axis is valid and gives no data. In the last case PCOUNT is added to the
  // pixels before multiplying: 8 bytes * 2 * (1 + 2) = 48, while plain pixels would be 16 bytes.
  const Case cases[] = {
      {{card("SIMPLE", "T"), card("BITPIX", "-32"), card("NAXIS", "2.0"), card("NAXIS1", "3"), card("NAXIS2", "2")},
       {3, 2},
       -32,
       24},
      {{card("SIMPLE", "T"), card("NAXIS", "3"), card("NAXIS1", "4"), card("NAXIS2", "1"), card("NAXIS3", "0"),
        card("BITPIX", "16")},
       {4, 1, 0},
       16,
       0},
      {{card("SIMPLE", "T"), card("NAXIS", "1"), card("NAXIS1", "2.0"), card("BITPIX", "64"), card("PCOUNT", "1"),
        card("GCOUNT", "2")},
       {2},
       64,
       48},
  };
  for (const auto& c : cases) {
    // The 64 bytes cover the largest region above, 48, so no case fails on the file length; spare
    // bytes after the region are allowed.
    const auto file = fits_file(c.cards, std::vector<std::uint8_t>(64, 0));
    const auto layout = layout_of(file);
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_EQ(layout->axis_lengths, c.axes);
    EXPECT_EQ(layout->bitpix, c.bitpix);
    EXPECT_EQ(layout->data_offset, 2880u);
    EXPECT_EQ(layout->data_length, c.data_length);
  }
  // A file that ends at the last data byte is whole.
  EXPECT_TRUE(layout_of(fits_file(image_cards("-32", {"2"}), std::vector<std::uint8_t>(8, 0))));
}

TEST(FitsDecode, ScaledIntegersAndFloats) {
  // Runs the two steps a reader of the image needs: read_layout finds the region and its scaling,
  // and decode_into fills a buffer that must already have pixel_count() elements.
  const auto decode = [](std::vector<std::string> cards, const std::vector<std::uint8_t>& data) {
    const auto file = fits_file(cards, data);
    auto layout = fits::read_layout(file, "img.fits");
    EXPECT_TRUE(layout);
    // The region is exactly the bytes the layout describes; the header in front must not be passed
    // to decode_into.
    const auto region = std::span(file).subspan(layout->data_offset, layout->data_length);
    std::vector<double> out(layout->pixel_count());
    EXPECT_TRUE(fits::decode_into(*layout, region, "img.fits", std::span(out)));
    return out;
  };
  auto c16 = image_cards("16", {"3"});
  c16.push_back(card("BSCALE", "1"));
  c16.push_back(card("BZERO", "32768"));
  // An offset of 32768 is how FITS stores unsigned 16-bit data: -32768 + 32768 = 0 and 32767 +
  // 32768 = 65535.
  EXPECT_EQ(decode(c16, big_endian<std::int16_t>({-32768, 0, 32767})), (std::vector<double>{0, 32768, 65535}));
  auto c8 = image_cards("8", {"2"});
  c8.push_back(card("BSCALE", "0.5"));
  c8.push_back(card("BZERO", "-1"));
  // Eight-bit data is unsigned: 255 * 0.5 - 1 = 126.5. Read as signed, the byte would be -1 and
  // give -1.5.
  EXPECT_EQ(decode(c8, {255, 2}), (std::vector<double>{126.5, 0.0}));
  auto c32 = image_cards("32", {"2"});
  c32.push_back(card("BSCALE", "2"));
  // With no BZERO card the offset is 0, so the stored values are just doubled.
  EXPECT_EQ(decode(c32, big_endian<std::int32_t>({-5, 7})), (std::vector<double>{-10, 14}));
  // The value is minus two to the 40th, too large for 32 bits but exact in a double.
  EXPECT_EQ(decode(image_cards("64", {"1"}), big_endian<std::int64_t>({-(std::int64_t{1} << 40)})),
            (std::vector<double>{-1099511627776.0}));
  // IEEE data is scaled as integer data is.
  auto c64f = image_cards("-64", {"3"});
  c64f.push_back(card("BSCALE", "2.5"));
  c64f.push_back(card("BZERO", "100"));
  // Scaling multiplies first and then adds: 1 * 2.5 + 100 = 102.5.
  EXPECT_EQ(decode(c64f, big_endian<double>({1, 2, 3})), (std::vector<double>{102.5, 105, 107.5}));
  auto c32f = image_cards("-32", {"3"});
  c32f.push_back(card("BZERO", "0.5"));
  // The stored float is widened to double before the offset is added, so the last value is the
  // double nearest to that sum and not a float result widened afterwards.
  EXPECT_EQ(decode(c32f, big_endian<float>({1, 2, 0.1f})), (std::vector<double>{1.5, 2.5, double{0.1f} + 0.5}));
}

TEST(FitsImageFile, OpensDecodesAndReportsFileErrors) {
  testing::ScratchDir dir;
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the path is returned and opened.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
    return dir / name;
  };
  auto cards = image_cards("-32", {"3", "2"});
  cards.push_back(card("BSCALE", "1"));
  cards.push_back(card("BMAJ", "0.001"));
  cards.push_back(card("BPA", "45"));
  cards.push_back(card("BMIN", "'wide'"));
  const std::string path = write("a.fits", fits_file(cards, big_endian<float>({1, 2, 3, 4, 5, 6.5f})));
  const auto info = image::FitsImageInfo::open(path);
  ASSERT_TRUE(info) << info.error().message();
  // The header has NAXIS1 = 3 and NAXIS2 = 2, while the shape is in NumPy order with the slowest
  // axis first, hence {2, 3}. The decoded raster uses the same order.
  EXPECT_EQ(info->shape, (std::vector<std::uint64_t>{2, 3}));
  const auto raster = info->fits.decode();
  ASSERT_TRUE(raster);
  EXPECT_EQ(raster->shape, (std::vector<std::uint32_t>{2, 3}));
  // Data with BITPIX -32 comes back as floats; the get fails for any other element type.
  EXPECT_EQ(std::get<std::vector<float>>(raster->data.storage()), (std::vector<float>{1, 2, 3, 4, 5, 6.5f}));

  const TableRecord beam = info->beam_record();
  ASSERT_EQ(beam.size(), 2u);  // BMIN is a string: left out
  EXPECT_EQ(beam.desc.fields[0].name, "major");
  EXPECT_EQ(beam.desc.fields[1].name, "positionangle");
  const auto& major = *beam.get("major")->get_if<TableRecord>();
  // FITS gives the beam in degrees; the axis is converted to arcseconds, 0.001 * 3600 = 3.6, while
  // the position angle stays in degrees.
  EXPECT_NEAR(*major.get("value")->get_if<double>(), 3.6, 1e-12);
  EXPECT_EQ(*major.get("unit")->get_if<std::string>(), "arcsec");
  EXPECT_EQ(*beam.get("positionangle")->get_if<TableRecord>()->get("unit")->get_if<std::string>(), "deg");

  // PCOUNT lengthens the region: the open succeeds, decoding does not.
  auto padded = image_cards("-32", {"2"});
  // The region becomes 4 * (1 + 2) = 12 bytes, which the file does hold, but the shape still has
  // two pixels. Decoding finds 12 / 4 = 3 values and reports the difference.
  padded.push_back(card("PCOUNT", "1"));
  const auto extra = image::FitsImageInfo::open(write("p.fits", fits_file(padded, std::vector<std::uint8_t>(12, 0))));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->fits.decode().error().message(), dir / "p.fits" + ": decoded 3 pixels, expected 2");

  const auto missing = image::FitsImageInfo::open(dir / "none.fits");
  ASSERT_FALSE(missing);
  // The kind separates a file that cannot be read from one that is not valid FITS; the message
  // then carries the system's own error text.
  EXPECT_EQ(missing.error().kind, FitsError::Kind::Io);
  EXPECT_EQ(missing.error().message(), dir / "none.fits" + ": No such file or directory");
  EXPECT_EQ(image::FitsImageInfo::open(write("t.txt", bytes_of("hello"))).error().message(),
            dir / "t.txt" + ": not a FITS file (no SIMPLE card)");
  // Truncated inside the data region: the start is the header length.
  auto full = fits_file(image_cards("-32", {"100"}), std::vector<std::uint8_t>(400, 0));
  // The whole file would be 2880 + 400 = 3280 bytes; at 3000 it ends 120 bytes into the data, so
  // the header is intact and just the region check can refuse it.
  full.resize(3000);
  EXPECT_EQ(image::FitsImageInfo::open(write("cut.fits", full)).error().message(),
            dir / "cut.fits" + ": data region 2880..3280 exceeds file length 3000");
}

// The fuzz entry over its seeds, cut short and with bytes changed: no crash, and the
// coordinate record of every opened header reads back.
TEST(FitsFuzzEntry, SeedsAndTheirDamagedForms) {
  for (const auto& seed : fuzz::fuzz_fits_seeds()) {
    // The seeds have to open undamaged; otherwise the damaged forms below would be turned away
    // early and reach little of the reader.
    ASSERT_TRUE(fits::read_layout(seed, "seed"));
    // Steps of 40 bytes, half a card, cut the seed both between cards and in the middle of them,
    // beginning with an empty input.
    for (std::size_t cut = 0; cut <= seed.size(); cut += 40) fuzz::fuzz_fits(seed.data(), cut);
    // Covers the first header block. As 7 and 80 share no factor, the steps drift through all the
    // columns of a card: keyword, equals sign and value.
    for (std::size_t at = 0; at < 2880; at += 7) {
      // A fresh copy each time, so that every run has one changed byte and damage does not pile
      // up.
      auto damaged = seed;
      // Odd offsets flip the bit that separates upper from lower case in ASCII letters, and even
      // ones flip the low four bits, which turns the digit 0 into a question mark. Both differ
      // from the original byte, so no run repeats the seed.
      damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ (at % 2 ? 0x20 : 0x0F));
      fuzz::fuzz_fits(damaged.data(), damaged.size());
    }
  }
}

}  // namespace
}  // namespace tavorine::images
