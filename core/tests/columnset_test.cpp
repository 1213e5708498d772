/*
 * Checks how a StandardStMan description becomes its binary blob and comes back, and which errors
 * appear when a blob does not fit. The first test compares the written bytes with a fixture laid
 * out by hand and parses that same fixture, so writer and parser are held to fixed bytes and not
 * merely to each other. The second builds or cuts blobs that fail at one chosen point and compares
 * the message texts.
 */
#include "columnset.hpp"

#include <gtest/gtest.h>

#include "byte_fixture.hpp"

namespace tavorine {
namespace {

using namespace columnset;
using testing::Bytes;
using testing::hex;

TEST(ColumnSet, StandardStManBlobFixture) {
  const Bytes fixture = hex(
      "BE BE BE BE"                       // magic
      "00 00 00 50 00 00 00 03 53 53 4D"  // length 80, "SSM"
      "00 00 00 02"                       // version 2
      "00 00 00 03 53 53 4D"              // name "SSM"
      "00 00 00 1D 00 00 00 05 42 6C 6F 63 6B 00 00 00 01"  // Block, length 29, v1
      "00 00 00 02 00 00 00 00 00 00 00 08"                 // offsets [0, 8]
      "00 00 00 1D 00 00 00 05 42 6C 6F 63 6B 00 00 00 01"
      "00 00 00 02 00 00 00 00 00 00 00 00");               // index map [0, 0]
  // A length field counts its own 4 bytes: 4 of magic plus the outer 80 give 84, and a Block takes
  // 4 + 4 + 5 + 4 + 4 + 8 = 29.
  ASSERT_EQ(fixture.size(), 84u);
  const StandardStMan ssm{"SSM", {0, 8}, {0, 0}};
  EXPECT_EQ(write_standard_stman(ssm), fixture);
  auto parsed = parse_standard_stman(fixture, "StandardStMan");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, ssm);

  // Blocks of different lengths pass; the blob stays big-endian in any table.
  const StandardStMan uneven{"x", {1, 2, 3}, {}};
  EXPECT_EQ(*parse_standard_stman(write_standard_stman(uneven), "StandardStMan"), uneven);
}

TEST(ColumnSet, StandardStManBlobErrors) {
  aipsio::Writer ism(false);
  ism.put_u32(aipsio::kMagic);
  ism.put_object_start("ISM", 2);
  ism.put_object_end();
  auto wrong_outer = parse_standard_stman(ism.bytes(), "StandardStMan");
  ASSERT_FALSE(wrong_outer);
  EXPECT_EQ(wrong_outer.error().message(),
            "data-manager blob has type \"ISM\", expected \"SSM\" for \"StandardStMan\"");

  aipsio::Writer inner(false);
  inner.put_u32(aipsio::kMagic);
  inner.put_object_start("SSM", 2);
  inner.put_string("n");
  inner.put_object_start("Blick", 1);
  inner.put_object_end();
  inner.put_object_end();
  auto wrong_inner = parse_standard_stman(inner.bytes(), "StandardStMan");
  ASSERT_FALSE(wrong_inner);
  EXPECT_EQ(wrong_inner.error().message(), "unexpected object type \"Blick\", expected \"Block\"");

  Bytes truncated = write_standard_stman({"SSM", {0, 8}, {0, 0}});
  // The second Block starts at byte 55. Its length, name size and name end at 68, and its version
  // would take bytes 68 to 71, so a cut at 70 leaves two of the four bytes needed.
  truncated.resize(70);
  auto short_blob = parse_standard_stman(truncated, "StandardStMan");
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(short_blob.error().kind, ColumnSetError::Kind::AipsIo);
  EXPECT_EQ(short_blob.error().message(), "buffer too short: need 4 bytes at offset 68, have 70");

  EXPECT_EQ(parse_standard_stman(hex("00 00 00 00"), "StandardStMan").error().message(),
            "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000");
  EXPECT_EQ(ColumnSetError::plain_column_version(3).message(), "unsupported PlainColumn class version 3");
}

}  // namespace
}  // namespace tavorine
