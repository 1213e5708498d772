// Numbers in a stated byte order, read from and written to bytes at any alignment, one
// at a time or a run at a time. Every file format here fixes its byte order (table.dat
// and tile headers big-endian, data files in the table's order, FITS big-endian, the
// journal little-endian), and this machine's order is only known at compile time: a
// caller says which order the bytes are in and never assumes the host's.
//
// A value of T (an integer, float or double) is its sizeof(T) bytes, most significant
// first when big-endian, least significant first when little-endian. A complex number
// is its real part then its imaginary part, each in the stated order.
#pragma once

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace tavorine::byte_order {

inline constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// Whether numbers stored in the given byte order must be reversed on this machine.
constexpr bool swapped(bool big_endian) { return big_endian != kHostBigEndian; }

// The unsigned integer of N bytes.
template <std::size_t N>
using Word = std::conditional_t<
    N == 1, std::uint8_t,
    std::conditional_t<N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
concept Number = (std::is_integral_v<T> || std::is_floating_point_v<T>) &&
                 (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// The T at p, stored in the given byte order. REQUIRES: sizeof(T) bytes readable at p.
template <Number T>
inline T load(const std::uint8_t* p, bool big_endian) {
  Word<sizeof(T)> bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (sizeof(T) > 1) {
    if (swapped(big_endian)) bits = std::byteswap(bits);
  }
  return std::bit_cast<T>(bits);
}

template <Number T>
inline T load_big(const std::uint8_t* p) {
  return load<T>(p, true);
}

template <Number T>
inline T load_little(const std::uint8_t* p) {
  return load<T>(p, false);
}

// The T at pos of bytes, or nothing when it does not fit.
template <Number T>
inline std::optional<T> load_at(std::span<const std::uint8_t> bytes, std::uint64_t pos, bool big_endian) {
  if (pos > bytes.size() || bytes.size() - pos < sizeof(T)) return std::nullopt;
  return load<T>(bytes.data() + pos, big_endian);
}

// value written at p in the given byte order. REQUIRES: sizeof(T) writable bytes at p.
template <Number T>
inline void store(std::uint8_t* p, T value, bool big_endian) {
  auto bits = std::bit_cast<Word<sizeof(T)>>(value);
  if constexpr (sizeof(T) > 1) {
    if (swapped(big_endian)) bits = std::byteswap(bits);
  }
  std::memcpy(p, &bits, sizeof bits);
}

template <Number T>
inline void store_big(std::uint8_t* p, T value) {
  store<T>(p, value, true);
}

template <Number T>
inline void store_little(std::uint8_t* p, T value) {
  store<T>(p, value, false);
}

// value appended to out in the given byte order.
template <Number T>
inline void append(std::vector<std::uint8_t>& out, T value, bool big_endian) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store<T>(out.data() + at, value, big_endian);
}

// The unsigned integer of `width` bytes (1 to 8) at p, in the given byte order: a field
// whose width a version number chooses (a row count of 4 or 8 bytes).
// REQUIRES: 1 <= width <= 8, width bytes readable at p.
inline std::uint64_t load_unsigned(const std::uint8_t* p, std::size_t width, bool big_endian) {
  std::uint64_t v = 0;
  if (big_endian) {
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  } else {
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
  }
  return v;
}

// The low `width` bytes (1 to 8) of value at p, in the given byte order.
// REQUIRES: 1 <= width <= 8, width writable bytes at p.
inline void store_unsigned(std::uint8_t* p, std::size_t width, std::uint64_t value, bool big_endian) {
  for (std::size_t i = 0; i < width; ++i) {
    p[big_endian ? width - 1 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Copies `count` words of type W from `from` to `to`, each with its bytes reversed. The
// ranges are equal (a swap in place) or do not overlap. The loop is left plain so that
// the compiler turns it into byte shuffles over whole registers.
template <class W>
  requires std::is_unsigned_v<W>
inline void swap_words(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    W w;
    std::memcpy(&w, from + i * sizeof(W), sizeof w);
    w = std::byteswap(w);
    std::memcpy(to + i * sizeof(W), &w, sizeof w);
  }
}

// Copies n bytes, reversing the bytes of every `unit`-byte group (unit 1, 2, 4 or 8; n a
// multiple of unit): elements into the other byte order, a complex number as its two
// parts (unit the size of a part). The ranges are equal (a swap in place) or do not
// overlap; unit 1 is a plain copy.
inline void swap_copy(std::uint8_t* to, const std::uint8_t* from, std::size_t n, std::size_t unit) {
  switch (unit) {
    case 2: return swap_words<std::uint16_t>(to, from, n / 2);
    case 4: return swap_words<std::uint32_t>(to, from, n / 4);
    case 8: return swap_words<std::uint64_t>(to, from, n / 8);
    default:
      if (n != 0 && to != from) std::memcpy(to, from, n);
  }
}

// The bytes reversed as one word when an element of T changes byte order: the element
// itself, or each part of a complex number.
template <class T>
inline constexpr std::size_t kSwapUnit = sizeof(T);
template <Number T>
inline constexpr std::size_t kSwapUnit<std::complex<T>> = sizeof(T);

// Elements in place from native order to the given one, or back: a swap when the orders
// differ, nothing otherwise.
template <class T>
  requires Number<T> || Number<typename T::value_type>
inline void to_order(std::span<T> values, bool big_endian) {
  if (!swapped(big_endian) || values.empty()) return;
  auto* bytes = reinterpret_cast<std::uint8_t*>(values.data());
  swap_copy(bytes, bytes, values.size_bytes(), kSwapUnit<T>);
}

// Copies n bytes of elements of `unit`-byte words stored in the given byte order into
// native order (or native order into the given one): swap_copy when the orders differ,
// a plain copy otherwise.
inline void copy_in_order(std::uint8_t* to, const std::uint8_t* from, std::size_t n, std::size_t unit,
                          bool big_endian) {
  swap_copy(to, from, n, swapped(big_endian) ? unit : 1);
}

}  // namespace tavorine::byte_order
