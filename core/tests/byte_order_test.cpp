// Numbers and bits against bytes laid out by hand: every field below is written out in
// the order a file holds it, never produced by the code under test.
#include "values/byte_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstring>
#include <span>
#include <string>

#include "byte_fixture.hpp"
#include "values/flag_bits.hpp"

namespace {

using namespace tavorine;
using tavorine::testing::Bytes;
using tavorine::testing::cat;
using tavorine::testing::hex;

// The bytes at `offset` of a buffer that starts with `offset` bytes of 0xEE: the value
// lies at an address of every alignment the cases ask for.
Bytes at_offset(const Bytes& bytes, std::size_t offset) {
  Bytes out(offset + bytes.size(), 0xEE);
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
  return out;
}

template <class T>
void expect_both_ways(const std::string& what, const Bytes& bytes, bool big, T value) {
  for (std::size_t offset : {0u, 1u, 3u}) {
    const Bytes in = at_offset(bytes, offset);
    if constexpr (std::is_floating_point_v<T>) {
      EXPECT_EQ(std::bit_cast<byte_order::Word<sizeof(T)>>(byte_order::load<T>(in.data() + offset, big)),
                std::bit_cast<byte_order::Word<sizeof(T)>>(value))
          << what << " at " << offset;
    } else {
      EXPECT_EQ(byte_order::load<T>(in.data() + offset, big), value) << what << " at " << offset;
    }
    Bytes out(offset + sizeof(T) + 1, 0xEE);
    byte_order::store<T>(out.data() + offset, value, big);
    EXPECT_EQ(out, cat({at_offset(bytes, offset), {0xEE}})) << what << " at " << offset;
    Bytes appended = {0xEE};
    byte_order::append<T>(appended, value, big);
    EXPECT_EQ(appended, cat({{0xEE}, bytes})) << what;
  }
}

TEST(ByteOrder, NumbersAtAnyAlignmentInEitherOrder) {
  // (what, bytes as stored, big-endian, value)
  expect_both_ways<std::uint16_t>("u16 big", hex("12 34"), true, 0x1234);
  expect_both_ways<std::uint16_t>("u16 little", hex("34 12"), false, 0x1234);
  expect_both_ways<std::int16_t>("i16 -2 big", hex("FF FE"), true, -2);
  expect_both_ways<std::uint32_t>("u32 big", hex("DE AD BE EF"), true, 0xDEADBEEF);
  expect_both_ways<std::uint32_t>("u32 little", hex("EF BE AD DE"), false, 0xDEADBEEF);
  expect_both_ways<std::int32_t>("i32 -3 little", hex("FD FF FF FF"), false, -3);
  expect_both_ways<std::uint64_t>("u64 big", hex("01 02 03 04 05 06 07 08"), true, 0x0102030405060708ULL);
  expect_both_ways<std::uint64_t>("u64 little", hex("08 07 06 05 04 03 02 01"), false, 0x0102030405060708ULL);
  expect_both_ways<std::int64_t>("i64 min big", hex("80 00 00 00 00 00 00 00"), true, INT64_MIN);
  // IEEE singles and doubles: 1.5f is 0x3FC00000, -2.0 is 0xC000000000000000.
  expect_both_ways<float>("f32 big", hex("3F C0 00 00"), true, 1.5f);
  expect_both_ways<float>("f32 little", hex("00 00 C0 3F"), false, 1.5f);
  expect_both_ways<double>("f64 big", hex("C0 00 00 00 00 00 00 00"), true, -2.0);
  expect_both_ways<double>("f64 little", hex("00 00 00 00 00 00 00 C0"), false, -2.0);
  expect_both_ways<std::uint8_t>("u8", hex("A5"), true, 0xA5);
}

TEST(ByteOrder, FieldsOfChosenWidthAndBoundedLoads) {
  struct Case {
    Bytes bytes;
    std::size_t width;
    bool big;
    std::uint64_t value;
  };
  const Case cases[] = {
      {hex("00 00 01 02"), 4, true, 0x0102},  // a version 2 row count of table.dat
      {hex("00 00 00 00 00 01 00 00"), 8, true, 0x10000},
      {hex("02 01 00"), 3, false, 0x0102},
      {hex("FF"), 1, true, 0xFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(byte_order::load_unsigned(c.bytes.data(), c.width, c.big), c.value) << c.width;
    Bytes out(c.width, 0xEE);
    byte_order::store_unsigned(out.data(), c.width, c.value, c.big);
    EXPECT_EQ(out, c.bytes) << c.width;
  }
  const Bytes four = hex("00 00 00 2A");
  EXPECT_EQ(byte_order::load_at<std::uint32_t>(four, 0, true), 42u);
  EXPECT_FALSE(byte_order::load_at<std::uint32_t>(four, 1, true).has_value());
  EXPECT_FALSE(byte_order::load_at<std::uint16_t>(four, UINT64_MAX, true).has_value());
}

TEST(ByteOrder, BulkSwapsReverseEachWordOnly) {
  // Three Shorts, two Floats-worth of words, a Complex as its two parts, one Double:
  // each unit reversed on its own, nothing past n touched, from and to unaligned.
  struct Case {
    Bytes stored;
    std::size_t unit;
    Bytes swapped;
  };
  const Case cases[] = {
      {hex("01 02 03 04 05 06"), 2, hex("02 01 04 03 06 05")},
      {hex("01 02 03 04 05 06 07 08"), 4, hex("04 03 02 01 08 07 06 05")},
      {hex("3F C0 00 00 C0 00 00 00"), 4, hex("00 00 C0 3F 00 00 00 C0")},  // Complex(1.5, -2)
      {hex("01 02 03 04 05 06 07 08 11 12 13 14 15 16 17 18"), 8,
       hex("08 07 06 05 04 03 02 01 18 17 16 15 14 13 12 11")},
      {hex("01 02 03"), 1, hex("01 02 03")},
  };
  for (const auto& c : cases) {
    const Bytes from = at_offset(c.stored, 1);
    Bytes to(c.stored.size() + 4, 0xEE);
    byte_order::swap_copy(to.data() + 3, from.data() + 1, c.stored.size(), c.unit);
    EXPECT_EQ(to, cat({{0xEE, 0xEE, 0xEE}, c.swapped, {0xEE}})) << c.unit;
    Bytes in_place = from;
    byte_order::swap_copy(in_place.data() + 1, in_place.data() + 1, c.stored.size(), c.unit);
    EXPECT_EQ(in_place, at_offset(c.swapped, 1)) << c.unit;
    // copy_in_order swaps only when the stored order is not this machine's.
    for (bool big : {false, true}) {
      Bytes copied(c.stored.size());
      byte_order::copy_in_order(copied.data(), c.stored.data(), c.stored.size(), c.unit, big);
      EXPECT_EQ(copied, big == byte_order::kHostBigEndian ? c.stored : c.swapped) << c.unit << big;
    }
  }
  // Complex values into big-endian order, part by part: (1.5, -2) as FITS would hold it.
  std::vector<std::complex<float>> values = {{1.5f, -2.0f}};
  byte_order::to_order(std::span(values), true);
  Bytes held(8);
  std::memcpy(held.data(), values.data(), 8);
  EXPECT_EQ(held, hex("3F C0 00 00 C0 00 00 00"));
  byte_order::to_order(std::span(values), true);  // and back
  EXPECT_EQ(values[0], std::complex<float>(1.5f, -2.0f));
}

// Bits: flag k is bit k % 8 of byte k / 8, least significant first. The bytes
//   0D = 1011 0000 (flags 0..7), A5 = 1010 0101 (8..15), 03 = 1100 0000 (16..23)
// read as flags in file order:
const char* const kFlags = "101100001010010111000000";
const Bytes kPacked = {0x0D, 0xA5, 0x03};

std::vector<std::uint8_t> flags_of(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (char c : text) out.push_back(c == '1' ? 1 : 0);
  return out;
}

TEST(FlagBits, UnpackAndPackAtEveryOffsetAndLength) {
  // (first bit, count): runs starting inside a byte, ending inside one, of lengths that
  // are no multiple of 8, and crossing both byte boundaries.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 24}, {0, 3}, {3, 5}, {3, 13}, {5, 19}, {7, 1},
                                                       {8, 8},  {9, 0}, {1, 22}, {2, 17}};
  for (const auto& [first, count] : cases) {
    const auto want = flags_of(std::string_view(kFlags).substr(first, count));
    std::vector<std::uint8_t> got(count + 8, 9);
    flag_bits::unpack_flags_at(kPacked.data(), first, count, got.data());
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(count)), want)
        << first << "+" << count;
    EXPECT_EQ(got[count], 9) << "written past the run at " << first << "+" << count;
    for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(flag_bits::flag_at(kPacked.data(), first + k), want[k]);

    // Packed back at the same bit offset into zeros: the same bits, no others.
    Bytes ored(3, 0);
    flag_bits::or_flags_at(want.data(), count, ored.data(), first);
    Bytes expected(3, 0);
    for (std::size_t k = first; k < first + count; ++k) expected[k / 8] |= kPacked[k / 8] & (1u << (k % 8));
    EXPECT_EQ(ored, expected) << first << "+" << count;

    // The run cleared, then copied back bit for bit from the packed bytes.
    Bytes cleared = kPacked;
    flag_bits::clear_bits(cleared.data(), first, count);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(cleared[k], kPacked[k] & ~expected[k]) << first << "+" << count;
    flag_bits::or_bits(cleared.data(), first, kPacked.data(), first, count);
    EXPECT_EQ(cleared, kPacked) << first << "+" << count;
  }
  // Whole-byte packing from flags: eleven flags take two bytes, the high bits zero, any
  // non-zero byte a true flag.
  std::vector<std::uint8_t> eleven = flags_of("10110000101");
  eleven[0] = 0xFF;
  Bytes two(2, 0xEE);
  flag_bits::pack_flags(eleven.data(), eleven.size(), two.data());
  EXPECT_EQ(two, hex("0D 05"));
}

TEST(FlagBits, BytesAndCellsFromAnyBit) {
  // Eight bits from bit 3 on: flags 3..10 = 1000 0101 -> 0xA1; from bit 12: 0101 1100
  // -> 0x3A; four from bit 6: 0010 -> 0x04 (the rest of the byte zero).
  EXPECT_EQ(flag_bits::bits_byte_at(kPacked.data(), 3), 0xA1);
  EXPECT_EQ(flag_bits::bits_byte_at(kPacked.data(), 12), 0x3A);
  EXPECT_EQ(flag_bits::bits_at(kPacked.data(), 6, 4), 0x04);
  Bytes two(2);
  flag_bits::copy_bits_to_bytes(kPacked.data(), 3, 2, two.data());
  EXPECT_EQ(two, hex("A1 74"));  // flags 11..18 = 0010 1110 -> 0x74

  // Cells of three flags each (no multiple of 8): each cell to one byte, its flags from
  // bit 0. From bit 1: cells 011, 000, 010, 100 -> 06, 00, 02, 01.
  Bytes cells(4, 0xEE);
  flag_bits::flag_cells_of_bits(kPacked.data(), 1, 3, 4, cells.data());
  EXPECT_EQ(cells, hex("06 00 02 01"));
  Bytes from_flags(4, 0xEE);
  const auto unpacked = flags_of(std::string_view(kFlags).substr(1, 12));
  flag_bits::pack_flag_cells(unpacked.data(), 3, 4, from_flags.data());
  EXPECT_EQ(from_flags, cells);
  // Cells of two flags (which never cross a byte) and of ten (a byte and two bits).
  Bytes pairs(3);
  flag_bits::flag_cells_of_bits(kPacked.data(), 2, 2, 3, pairs.data());
  EXPECT_EQ(pairs, hex("03 00 00"));  // 11, 00, 00
  Bytes tens(4);
  flag_bits::flag_cells_of_bits(kPacked.data(), 1, 10, 2, tens.data());
  EXPECT_EQ(tens, hex("86 02 74 00"));  // flags 1..10 = 0110000101, 11..20 = 0010111000
}

}  // namespace
