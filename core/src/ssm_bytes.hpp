// Byte-order loads and stores and overflow-checked arithmetic for the storage-manager
// file readers and encoders (StandardStMan and IncrementalStMan).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "flag_bits.hpp"

namespace tavorine::ssm::bytes {

// The unsigned integer of sizeof(T) bytes at p, in the given byte order.
// REQUIRES: p points at sizeof(T) readable bytes.
template <class T>
inline T load(const uint8_t* p, bool big_endian) {
  static_assert(std::is_integral_v<T>);
  std::make_unsigned_t<T> raw;
  std::memcpy(&raw, p, sizeof raw);
  if (big_endian != (std::endian::native == std::endian::big)) raw = std::byteswap(raw);
  return static_cast<T>(raw);
}

// The flag packing of Bool values, which the writer's cell buffer shares.
using flag_bits::flag_at;
using flag_bits::pack_flags;
using flag_bits::unpack_flags_at;
using flag_bits::unpack_flags_whole_bytes;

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


// The eight packed bits from bit `bit` on, as one byte. REQUIRES: they lie inside the
// bytes at `bits` (a byte after bit / 8 is read only when bit % 8 != 0).
inline uint8_t bits_byte_at(const uint8_t* bits, std::size_t bit) {
  const unsigned shift = bit % 8;
  if (shift == 0) return bits[bit / 8];
  return static_cast<uint8_t>((bits[bit / 8] >> shift) | (bits[bit / 8 + 1] << (8 - shift)));
}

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
    if (n % 8 == 0) continue;
    uint8_t last = 0;
    for (std::size_t e = n / 8 * 8; e < n; ++e) last |= static_cast<uint8_t>(flag_at(bits, bit + e) << (e % 8));
    to[n / 8] = last;
  }
}

// Whether the array-record head `head` lies at p (head.size() bytes readable there): the
// first eight bytes (the number of axes and the first length; all of a one-dimensional
// head) compared as one word.
inline bool head_matches(const uint8_t* p, std::span<const uint8_t> head) {
  if (head.size() < 8) return std::memcmp(p, head.data(), head.size()) == 0;
  uint64_t stored, wanted;
  std::memcpy(&stored, p, 8);
  std::memcpy(&wanted, head.data(), 8);
  return stored == wanted && (head.size() == 8 || std::memcmp(p + 8, head.data() + 8, head.size() - 8) == 0);
}

// Lays out n array-file records of one head each, the elements of record j being the
// `cell` bytes at cells + j * cell, back to back at out (n * (head.size() + cell) bytes).
inline void lay_records(std::span<const uint8_t> head, const uint8_t* cells, uint64_t cell, uint64_t n, uint8_t* out) {
  const uint64_t record = head.size() + cell;
  // The records of one-dimensional flag and scalar-sized cells, the common small ones,
  // with copies of widths known here: moves of a register, not calls.
  auto small = [&]<std::size_t H, std::size_t C>(std::integral_constant<std::size_t, H>,
                                                 std::integral_constant<std::size_t, C>) {
    for (uint64_t j = 0; j < n; ++j, out += H + C) {
      std::memcpy(out, head.data(), H);
      std::memcpy(out + H, cells + j * C, C);
    }
  };
  using std::integral_constant;
  if (head.size() == 8) {
    switch (cell) {
      case 1: return small(integral_constant<std::size_t, 8>{}, integral_constant<std::size_t, 1>{});
      case 2: return small(integral_constant<std::size_t, 8>{}, integral_constant<std::size_t, 2>{});
      case 4: return small(integral_constant<std::size_t, 8>{}, integral_constant<std::size_t, 4>{});
      case 8: return small(integral_constant<std::size_t, 8>{}, integral_constant<std::size_t, 8>{});
      default: break;
    }
  }
  for (uint64_t j = 0; j < n; ++j, out += record) {
    std::memcpy(out, head.data(), head.size());
    std::memcpy(out + head.size(), cells + j * cell, cell);
  }
}

// The value at pos of bytes, or nothing when it does not fit.
template <class T>
inline std::optional<T> load_at(std::span<const uint8_t> bytes, uint64_t pos, bool big_endian) {
  if (pos > bytes.size() || bytes.size() - pos < sizeof(T)) return std::nullopt;
  return load<T>(bytes.data() + pos, big_endian);
}

template <class T>
inline void store(uint8_t* p, T value, bool big_endian) {
  static_assert(std::is_integral_v<T>);
  auto raw = static_cast<std::make_unsigned_t<T>>(value);
  if (big_endian != (std::endian::native == std::endian::big)) raw = std::byteswap(raw);
  std::memcpy(p, &raw, sizeof raw);
}

template <class T>
inline void append(std::vector<uint8_t>& out, T value, bool big_endian) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  store<T>(out.data() + at, value, big_endian);
}

// Whether values stored in this byte order must be swapped on this machine.
inline bool swapped(bool big_endian) { return big_endian != (std::endian::native == std::endian::big); }

// Copies n bytes, reversing the bytes of every `unit`-byte group (unit 1, 2, 4 or 8;
// n a multiple of unit): elements into the other byte order. Complex values are
// swapped as their two halves.
inline void swap_copy(uint8_t* to, const uint8_t* from, std::size_t n, std::size_t unit) {
  auto each = [&]<class U>(U) {
    for (std::size_t i = 0; i + sizeof(U) <= n; i += sizeof(U)) {
      U v;
      std::memcpy(&v, from + i, sizeof v);
      v = std::byteswap(v);
      std::memcpy(to + i, &v, sizeof v);
    }
  };
  switch (unit) {
    case 2: each(uint16_t{}); break;
    case 4: each(uint32_t{}); break;
    case 8: each(uint64_t{}); break;
    default: if (n != 0) std::memcpy(to, from, n);
  }
}

// memcpy that accepts the null pointers of empty ranges (passing null to memcpy is
// undefined even for zero bytes).
inline void copy(void* to, const void* from, std::size_t n) {
  if (n != 0) std::memcpy(to, from, n);
}

// a + b and a * b, or nothing on overflow.
inline std::optional<uint64_t> add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// True when [pos, pos + len) lies inside a range of size bytes.
inline bool fits(uint64_t pos, uint64_t len, uint64_t size) {
  return pos <= size && len <= size - pos;
}

// File offset of bucket b: header + b * bucket_size, or nothing on overflow.
inline std::optional<uint64_t> bucket_offset(uint64_t header, uint64_t bucket,
                                             uint64_t bucket_size) {
  auto scaled = mul(bucket, bucket_size);
  if (!scaled) return std::nullopt;
  return add(header, *scaled);
}

}  // namespace tavorine::ssm::bytes
