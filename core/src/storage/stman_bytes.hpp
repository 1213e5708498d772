// storage/: the storage managers (ssm, ism, tsm: readers, writers and their errors,
// array_head, this header of what they share) and, in inplace.hpp and inplace/, the
// growth and patching of their files in place. May include values/ and the shared
// headers; the managers never include their patching.
//
// What the storage managers' file readers and encoders share beyond byte order and bits
// (byte_order.hpp, flag_bits.hpp): array-file records laid out and matched a run at a
// time, bucket offsets and overflow-checked arithmetic.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace tavorine::stman::bytes {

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

}  // namespace tavorine::stman::bytes
