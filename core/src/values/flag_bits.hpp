// Bool values packed eight to a byte, least significant bit first, as every storage
// manager and the record codec store them, and unpacked to one byte (0 or 1) per flag,
// as NumPy holds them:
//
//   flag k  ->  bit k % 8 (value 1 << (k % 8)) of byte k / 8
//
// so flags 0..7 = 1,0,1,1,0,0,0,0 are the byte 0x0D, and a run of n flags takes
// (n + 7) / 8 bytes, the unused high bits of the last byte zero. Every packing and
// unpacking of bits goes through here, at any bit offset. The writer's cell buffer
// holds Bool arrays packed too, so this sits below storage.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// GCC 12 inlines the two packers below into callers with small buffers of a known size
// and, unable to bound the loop counts by n, warns of writes past them that no n reaches
// (the (n + 7) / 8 bytes packed lie inside out, the ored bits inside dest, as the
// contracts require): -Wstringop-overflow is off for these two functions alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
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
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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

// Packs `count` cells of n flags each (one byte per flag, 0 or 1) into (n + 7) / 8 bytes
// per cell, each cell as pack_flags packs it: how Bool array records hold their elements.
// Cells of 1, 2 or 4 flags are packed in one pass and each cell's bits then taken out.
inline void pack_flag_cells(const uint8_t* flags, std::size_t n, std::size_t count, uint8_t* out) {
  if (n > 0 && n < 8 && 8 % n == 0) {
    std::vector<uint8_t> all((count * n + 7) / 8);
    pack_flags(flags, count * n, all.data());
    const auto mask = static_cast<uint8_t>((1u << n) - 1);
    for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<uint8_t>(all[k * n / 8] >> (k * n % 8)) & mask;
    return;
  }
  const std::size_t cell = (n + 7) / 8;
  for (std::size_t k = 0; k < count; ++k) pack_flags(flags + k * n, n, out + k * cell);
}

// The `count` packed bits (1 to 8) from bit `bit` on, as the low bits of one byte, the
// rest zero. REQUIRES: they lie inside the bytes at `bits` (the byte after bit / 8 is
// read only when they reach into it).
inline uint8_t bits_at(const uint8_t* bits, std::size_t bit, std::size_t count) {
  const std::size_t shift = bit % 8;
  unsigned word = bits[bit / 8] >> shift;
  if (shift + count > 8) word |= static_cast<unsigned>(bits[bit / 8 + 1]) << (8 - shift);
  return static_cast<uint8_t>(word & ((1u << count) - 1));
}

// The eight packed bits from bit `bit` on, as one byte. REQUIRES: they lie inside the
// bytes at `bits` (a byte after bit / 8 is read only when bit % 8 != 0).
inline uint8_t bits_byte_at(const uint8_t* bits, std::size_t bit) { return bits_at(bits, bit, 8); }

// `count` whole bytes of packed bits from bit `bit` on to out: one copy when the bits
// start a byte, else each byte put together from two.
inline void copy_bits_to_bytes(const uint8_t* bits, std::size_t bit, std::size_t count, uint8_t* out) {
  if (bit % 8 == 0) {
    if (count != 0) std::memcpy(out, bits + bit / 8, count);
    return;
  }
  for (std::size_t b = 0; b < count; ++b) out[b] = bits_byte_at(bits, bit + 8 * b);
}

// pack_flag_cells from flags already packed, from bit first_bit on: `count` cells of n
// flags each to (n + 7) / 8 bytes per cell at out.
inline void flag_cells_of_bits(const uint8_t* bits, std::size_t first_bit, std::size_t n, std::size_t count,
                               uint8_t* out) {
  if (n > 0 && n < 8 && 8 % n == 0 && first_bit % n == 0) {
    // No cell crosses a byte.
    const auto mask = static_cast<uint8_t>((1u << n) - 1);
    for (std::size_t k = 0, bit = first_bit; k < count; ++k, bit += n) out[k] = (bits[bit / 8] >> (bit % 8)) & mask;
    return;
  }
  const std::size_t cell = (n + 7) / 8;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t bit = first_bit + k * n;
    uint8_t* to = out + k * cell;
    copy_bits_to_bytes(bits, bit, n / 8, to);
    if (n % 8 != 0) to[n / 8] = bits_at(bits, bit + n / 8 * 8, n % 8);
  }
}

// Clears the `count` bits from bit first_bit on. REQUIRES: they lie inside `bits`.
inline void clear_bits(uint8_t* bits, std::size_t first_bit, std::size_t count) {
  while (count > 0) {
    const std::size_t shift = first_bit % 8;
    const std::size_t chunk = std::min<std::size_t>(8 - shift, count);
    const unsigned mask = ((1u << chunk) - 1) << shift;
    bits[first_bit / 8] &= static_cast<uint8_t>(~mask);
    first_bit += chunk;
    count -= chunk;
  }
}

// ORs the `count` bits of src from bit src_bit on into dest from bit dest_bit on, up to
// a byte at a time. REQUIRES: both ranges lie inside their bytes.
inline void or_bits(uint8_t* dest, std::size_t dest_bit, const uint8_t* src, std::size_t src_bit, std::size_t count) {
  while (count > 0) {
    const std::size_t chunk = std::min<std::size_t>(8, count);
    const std::size_t d = dest_bit % 8;
    const unsigned word = bits_at(src, src_bit, chunk);
    dest[dest_bit / 8] |= static_cast<uint8_t>(word << d);
    if (d + chunk > 8) dest[dest_bit / 8 + 1] |= static_cast<uint8_t>(word >> (8 - d));
    src_bit += chunk;
    dest_bit += chunk;
    count -= chunk;
  }
}

// ORs n flags (one byte each, any byte but 0 true) into dest as packed bits from bit
// first_bit on: the bits up to a whole byte one at a time, then whole bytes packed
// eight flags at a time. REQUIRES: the bits lie inside dest.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"  // see pack_flags_narrow
#endif
inline void or_flags_at(const uint8_t* flags, std::size_t n, uint8_t* dest, std::size_t first_bit) {
  std::size_t i = 0, bit = first_bit;
  for (; i < n && bit % 8 != 0; ++i, ++bit) dest[bit / 8] |= static_cast<uint8_t>((flags[i] != 0 ? 1u : 0u) << (bit % 8));
  constexpr std::size_t kPiece = 64;
  uint8_t packed[kPiece];
  while (n - i >= 8) {
    const std::size_t bytes = std::min(kPiece, (n - i) / 8);
    pack_flags(flags + i, 8 * bytes, packed);
    for (std::size_t b = 0; b < bytes; ++b) dest[bit / 8 + b] |= packed[b];
    i += 8 * bytes;
    bit += 8 * bytes;
  }
  for (; i < n; ++i, ++bit) dest[bit / 8] |= static_cast<uint8_t>((flags[i] != 0 ? 1u : 0u) << (bit % 8));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tavorine::flag_bits
