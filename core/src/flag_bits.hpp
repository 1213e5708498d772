// Bool values packed eight to a byte, least significant bit first, as every storage
// manager stores them, and unpacked to one byte (0 or 1) per flag, as NumPy holds them.
// The writer's cell buffer holds Bool arrays packed too, so this sits below storage.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavorine::flag_bits {

using std::uint8_t;
using std::uint16_t;
using std::uint64_t;

// Flags at which packing and unpacking go to the wide kernels (flag_bits.cpp), which use
// 256-bit registers where the processor has them: below it the choice costs more than
// it saves.
inline constexpr std::size_t kWideFlags = 256;

void pack_flags_wide(const uint8_t* flags, std::size_t n, uint8_t* out);
void unpack_flags_wide(const uint8_t* bits, std::size_t n, uint8_t* out);

// pack_flags with registers every x86-64 processor has.
inline void pack_flags_narrow(const uint8_t* flags, std::size_t n, uint8_t* out) {
  const std::size_t whole = n / 8;
  std::size_t b = 0;
#if defined(__SSE2__)
  // Sixteen flags at a time: the mask of the bytes that are not zero has flag i at bit i.
  const __m128i zero = _mm_setzero_si128();
  for (; b + 2 <= whole; b += 2) {
    const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags + 8 * b));
    const auto set = static_cast<uint16_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(sixteen, zero)));
    out[b] = static_cast<uint8_t>(set);
    out[b + 1] = static_cast<uint8_t>(set >> 8);
  }
#endif
  // Up to eight flags, the first lowest: each byte made 1 when not zero (its low seven
  // bits carried into the top one, or'd with the top one), then the product gathers flag
  // i's bit at bit 56 + i.
  auto pack = [](const uint8_t* from, std::size_t count) {
    uint64_t eight = 0;
    std::memcpy(&eight, from, count);
    if constexpr (std::endian::native == std::endian::big) eight = std::byteswap(eight);
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t set = ((((eight & kLow7) + kLow7) | eight) >> 7) & 0x0101010101010101ULL;
    return static_cast<uint8_t>((set * 0x0102040810204080ULL) >> 56);
  };
  for (; b < whole; ++b) out[b] = pack(flags + 8 * b, 8);
  if (whole * 8 < n) out[whole] = pack(flags + 8 * whole, n - 8 * whole);
}

// Packs n flags (one byte each, any byte but 0 true) eight to a byte, flag i at bit
// i % 8 of byte i / 8, least significant first, into the (n + 7) / 8 bytes at out: how
// Bool values are stored.
inline void pack_flags(const uint8_t* flags, std::size_t n, uint8_t* out) {
  if (n >= kWideFlags) return pack_flags_wide(flags, n, out);
  pack_flags_narrow(flags, n, out);
}

// A byte expanded into its eight bits, least significant first, one 0/1 byte each.
inline constexpr std::array<std::array<uint8_t, 8>, 256> kBitExpansion = [] {
  std::array<std::array<uint8_t, 8>, 256> table{};
  for (unsigned x = 0; x < 256; ++x)
    for (unsigned i = 0; i < 8; ++i) table[x][i] = static_cast<uint8_t>((x >> i) & 1);
  return table;
}();

// unpack_flags_whole_bytes with registers every x86-64 processor has.
inline void unpack_flags_narrow(const uint8_t* bits, std::size_t n, uint8_t* out) {
  std::size_t b = 0;
#if defined(__SSE2__)
  // Two bytes to sixteen flags at a time: each byte spread over eight lanes, every lane
  // tested against its own bit.
  const __m128i lane_bits = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
  const __m128i one = _mm_set1_epi8(1);
  for (; 8 * b + 16 <= n; b += 2) {
    uint16_t pair;
    std::memcpy(&pair, bits + b, 2);
    if constexpr (std::endian::native == std::endian::big) pair = std::byteswap(pair);
    __m128i v = _mm_cvtsi32_si128(pair);
    v = _mm_unpacklo_epi8(v, v);
    v = _mm_unpacklo_epi16(v, v);
    v = _mm_unpacklo_epi32(v, v);
    v = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(v, lane_bits), lane_bits), one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * b), v);
  }
#endif
  for (; 8 * b < n; ++b) std::memcpy(out + 8 * b, kBitExpansion[bits[b]].data(), 8);
}

// The inverse of pack_flags: n flags from the (n + 7) / 8 bytes at bits into one byte
// each (0 or 1), eight at a time, so that it writes (n + 7) / 8 * 8 bytes at out.
// REQUIRES: out has room for (n + 7) / 8 * 8 bytes.
inline void unpack_flags_whole_bytes(const uint8_t* bits, std::size_t n, uint8_t* out) {
  if (n >= kWideFlags) return unpack_flags_wide(bits, n, out);
  unpack_flags_narrow(bits, n, out);
}

// Flag k of packed bits (bit k % 8 of byte k / 8).
inline uint8_t flag_at(const uint8_t* bits, std::size_t k) { return (bits[k / 8] >> (k % 8)) & 1; }

// The n flags from bit first_bit of the packed bits at `bits`, one byte each (0 or 1), to
// out (exactly n bytes): the bits up to a whole byte one at a time, then whole bytes
// eight at a time.
inline void unpack_flags_at(const uint8_t* bits, std::size_t first_bit, std::size_t n, uint8_t* out) {
  std::size_t i = 0, bit = first_bit;
  for (; i < n && bit % 8 != 0; ++i, ++bit) out[i] = flag_at(bits, bit);
  if (n - i >= 8) {
    const std::size_t whole = (n - i) / 8 * 8;
    unpack_flags_whole_bytes(bits + bit / 8, whole, out + i);
    i += whole;
    bit += whole;
  }
  for (; i < n; ++i, ++bit) out[i] = flag_at(bits, bit);
}

}  // namespace tavorine::flag_bits
