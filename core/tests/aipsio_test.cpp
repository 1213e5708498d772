/*
 * Checks the AipsIO stream code from both sides: values go in through a Writer, take() hands over
 * the bytes, and a Reader walks them in the order they were put. Several layouts are also pinned
 * against hex written by hand, so that a mistake shared by writer and reader would still show. An
 * object's length is known only once it ends, so starts and ends have to pair up. Bad input comes
 * back as an AipsIoError, while an unpaired end throws Panic.
 */
#include "values/aipsio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "byte_fixture.hpp"
#include "panic.hpp"

namespace tavorine {
namespace {

using aipsio::AipsIoError;
using aipsio::Reader;
using aipsio::Writer;
using testing::Bytes;
using testing::hex;

TEST(AipsIo, PrimitivesRoundTripInBothByteOrders) {
  for (bool le : {false, true}) {
    Writer w(le);
    w.put_u32(aipsio::kMagic);
    w.put_bool(true);
    w.put_u8(0xAB);
    w.put_i16(-2);
    w.put_u16(65000);
    w.put_i32(-123456);
    w.put_u32(1);
    w.put_i64(-(std::int64_t{1} << 40));
    w.put_u64(~std::uint64_t{0});
    w.put_f32(1.5f);
    w.put_f64(-0.25);
    w.put_string("h\xC3\xA9");
    Bytes bytes = std::move(w).take();
    // The u32 1 is stored most significant byte first unless the stream is little-endian.
    const Bytes one(bytes.begin() + 14, bytes.begin() + 18);
    // The value starts at byte 14: 4 for the magic, 1 each for the bool and the u8, 2 each for the
    // 16-bit values, 4 for the i32. Another put ahead of it would move this offset.
    EXPECT_EQ(one, le ? hex("01 00 00 00") : hex("00 00 00 01"));
    // The four magic bytes are equal, so they look the same in either order and cannot tell a
    // reader which one is in use; that is why Reader takes le.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), hex("BE BE BE BE"));

    Reader r(bytes, le);
    EXPECT_EQ(*r.read_u32(), aipsio::kMagic);
    EXPECT_EQ(*r.read_bool(), true);
    EXPECT_EQ(*r.read_u8(), 0xAB);
    EXPECT_EQ(*r.read_i16(), -2);
    EXPECT_EQ(*r.read_u16(), 65000);
    EXPECT_EQ(*r.read_i32(), -123456);
    EXPECT_EQ(*r.read_u32(), 1u);
    EXPECT_EQ(*r.read_i64(), -(std::int64_t{1} << 40));
    EXPECT_EQ(*r.read_u64(), ~std::uint64_t{0});
    EXPECT_EQ(*r.read_f32(), 1.5f);
    EXPECT_EQ(*r.read_f64(), -0.25);
    EXPECT_EQ(*r.read_string(), "h\xC3\xA9");
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(AipsIo, BoolReadsLowestBit) {
  const Bytes bytes = hex("02 03");
  Reader r(bytes, false);
  // 02 is non-zero but its lowest bit is clear, so it reads as false; 03 has the bit set.
  EXPECT_FALSE(*r.read_bool());
  EXPECT_TRUE(*r.read_bool());
}

TEST(AipsIo, IPositionFixtureAndVersions) {
  // A nested IPosition v1 holding 3 and 4: 33 bytes, the length counting its own field.
  const Bytes fixture = hex(
      "00 00 00 21"                        // length 33
      "00 00 00 09 49 50 6F 73 69 74 69 6F 6E"  // "IPosition"
      "00 00 00 01"                        // version 1
      "00 00 00 02"                        // count
      "00 00 00 03 00 00 00 04");          // elements
  Writer w(false);
  w.put_object_start("IPosition", 1);
  w.put_u32(2);
  w.put_i32(3);
  w.put_i32(4);
  w.put_object_end();
  // The length adds up as 4 for itself, 4 + 9 for the type name, 4 for the version, 4 for the
  // count and 2 * 4 for the elements, which is 33.
  EXPECT_EQ(w.bytes(), fixture);

  Reader r(fixture, false);
  EXPECT_EQ(*r.read_iposition(), (std::vector<std::int64_t>{3, 4}));

  // The writer supplies the header and a matching length, so a case varies only the version and
  // the hand-written body.
  const auto ipos = [](std::uint32_t version, const char* rest) {
    Writer w(false);
    w.put_object_start("IPosition", version);
    w.put_bytes(hex(rest));
    w.put_object_end();
    Bytes b = std::move(w).take();
    Reader r(b, false);
    return r.read_iposition();
  };
  EXPECT_EQ(*ipos(1, "00 00 00 01 FF FF FF FF"), std::vector<std::int64_t>{-1});
  // Version 2 elements are eight bytes wide where version 1 has four, so a one-element body is 12
  // bytes here and 8 above.
  EXPECT_EQ(*ipos(2, "00 00 00 01 00 00 01 00 00 00 00 00"), std::vector<std::int64_t>{std::int64_t{1} << 40});
  // With a count of zero there is no element whose width depends on the version, so an unknown
  // version still gives an empty position; one element is enough to make it an error.
  EXPECT_EQ(*ipos(7, "00 00 00 00"), std::vector<std::int64_t>{});
  EXPECT_EQ(ipos(7, "00 00 00 01 00 00 00 05").error(), AipsIoError::unsupported_version(7));
  // A count far beyond the data fails at the first missing element, without reserving.
  EXPECT_EQ(ipos(1, "7F FF FF FF 00 00 00 05").error().kind, AipsIoError::Kind::Truncated);
}

TEST(AipsIo, NestedObjectLengths) {
  Writer w(true);
  w.put_u32(aipsio::kMagic);
  w.put_object_start("Outer", 1);
  w.put_object_start("In", 2);
  w.put_u8(7);
  w.put_object_end();
  w.put_object_end();
  const Bytes bytes = std::move(w).take();
  Reader r(bytes, true);
  const auto outer = *r.read_object(true, "Outer");
  // The magic precedes the length field and is not counted: 36 bytes in the stream, 32 in the
  // outer object.
  EXPECT_EQ(outer.length, bytes.size() - 4);
  const auto inner = *r.read_object(false, "In");
  EXPECT_EQ(inner.version, 2u);
  EXPECT_EQ(inner.length, 4u + 4u + 2u + 4u + 1u);
  EXPECT_EQ(inner.contents, r.pos());
}

TEST(AipsIo, ErrorsAndTheirTexts) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<aipsio::AipsResult<bool>(Reader&)> read;
    AipsIoError error;
    const char* message;
  };
  // The readers return different result types; this reduces them to one, keeping the error, so
  // that the cases can share a signature.
  const auto as_bool = [](auto result) -> aipsio::AipsResult<bool> {
    if (!result) return fail(result.error());
    return true;
  };
  // In a truncation error the last number is the size of the whole buffer, not what remains: the
  // first case has 7 bytes, of which 3 follow offset 4. A bad string is reported at its count
  // field, a wrong type just past the header: 4 + 4 + 12 + 4 = 24.
  const Case cases[] = {
      {"string count beyond the data", hex("00 00 00 0A 61 62 63"),
       [&](Reader& r) { return as_bool(r.read_string()); }, AipsIoError::truncated(10, 4, 7),
       "buffer too short: need 10 bytes at offset 4, have 7"},
      {"count field itself missing", hex("00 00"), [&](Reader& r) { return as_bool(r.read_string()); },
       AipsIoError::truncated(4, 0, 2), "buffer too short: need 4 bytes at offset 0, have 2"},
      {"string not UTF-8", hex("00 00 00 02 FF FE"), [&](Reader& r) { return as_bool(r.read_string()); },
       AipsIoError::bad_string(0), "invalid string at offset 0: not valid UTF-8"},
      {"magic wrong", hex("00 00 00 2A 00 00 00 00"),
       [&](Reader& r) { return as_bool(r.read_object_start(true)); }, AipsIoError::bad_magic(0, 42),
       "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x0000002a"},
      {"type name compared exactly",
       testing::cat({hex("00 00 00 00"), testing::be_string("TableRecordX"), hex("00 00 00 01")}),
       [&](Reader& r) { return as_bool(r.read_object(false, "TableRecord")); },
       AipsIoError::unexpected_type(24, "TableRecord", "TableRecordX"),
       "unexpected object type at offset 24: expected \"TableRecord\", found \"TableRecordX\""},
      {"skip past the end", hex("00"), [&](Reader& r) { return as_bool(r.skip(3)); },
       AipsIoError::truncated(3, 0, 1), "buffer too short: need 3 bytes at offset 0, have 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes, false);
    auto result = c.read(r);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(AipsIoError::unsupported_version(7).message(), "unsupported object version 7");
}

TEST(AipsIo, ObjectEndWithoutStartIsAnInvariantBreak) {
  Writer w(false);
  // No object is open, so there is no length to complete; this is a caller's mistake and therefore
  // a Panic, not an AipsIoError.
  EXPECT_THROW(w.put_object_end(), Panic);
}

}  // namespace
}  // namespace tavorine
