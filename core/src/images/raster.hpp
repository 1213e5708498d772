// Raster helpers shared by the image readers, writers and the resampler: element
// conversions to single and double precision, and shape arithmetic. Internal to images.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "images/images.hpp"
#include "types.hpp"

namespace tavorine::images::raster {

// UChar, Short, UShort, Int, UInt, Int64, Float and Double: the kinds a raster can be
// converted from.
inline bool is_numeric(types::ElementKind kind) {
  using K = types::ElementKind;
  switch (kind) {
    case K::UChar: case K::Short: case K::UShort: case K::Int: case K::UInt: case K::Int64:
    case K::Float: case K::Double:
      return true;
    default:
      return false;
  }
}

// The elements of a numeric array converted to T (each the nearest value of T) into
// `out`. False, with `out` untouched, for another element kind or another count.
template <class T>
bool convert_into(const types::ArrayData& data, std::span<T> out) {
  if (!is_numeric(data.kind()) || data.size() != out.size()) return false;
  std::visit(
      [&](const auto& elements) {
        using E = typename std::decay_t<decltype(elements)>::value_type;
        if constexpr (std::is_arithmetic_v<E>) {
          if constexpr (std::is_same_v<E, T>) {
            if (!elements.empty()) std::memcpy(out.data(), elements.data(), elements.size() * sizeof(T));
          } else {
            for (std::size_t i = 0; i < elements.size(); ++i) out[i] = static_cast<T>(elements[i]);
          }
        }
      },
      data.storage());
  return true;
}

// The product of the lengths, or nothing when it overflows 64 bits.
inline std::optional<std::uint64_t> element_count(std::span<const std::uint64_t> shape) {
  std::uint64_t n = 1;
  for (const std::uint64_t length : shape) {
    if (__builtin_mul_overflow(n, length, &n)) return std::nullopt;
  }
  return n;
}

// "[3, 4]".
template <class Int>
std::string shape_text(std::span<const Int> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// `count` stored elements of type S (in the file's byte order) converted to T, in the
// byte order asked for (native unless `out_big_endian` says otherwise).
template <class S, class T>
void decode_stored(const std::uint8_t* bytes, std::size_t count, bool big_endian, T* out,
                   bool out_big_endian = std::endian::native == std::endian::big) {
  using Bits = std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>;
  using OutBits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  constexpr bool native_big = std::endian::native == std::endian::big;
  const bool swap_in = big_endian != native_big;
  const bool swap_out = out_big_endian != native_big;
  if constexpr (std::is_same_v<S, T>) {
    if (swap_in == swap_out) {
      if (count != 0) std::memcpy(out, bytes, count * sizeof(T));
      return;
    }
    {
      // One swap: from the file's order straight into the other one.
      for (std::size_t i = 0; i < count; ++i) {
        Bits bits;
        std::memcpy(&bits, bytes + i * sizeof(S), sizeof(S));
        bits = std::byteswap(bits);
        std::memcpy(out + i, &bits, sizeof(S));
      }
      return;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    Bits bits;
    std::memcpy(&bits, bytes + i * sizeof(S), sizeof(S));
    if (swap_in) bits = std::byteswap(bits);
    auto value = std::bit_cast<OutBits>(static_cast<T>(std::bit_cast<S>(bits)));
    if (swap_out) value = std::byteswap(value);
    std::memcpy(out + i, &value, sizeof(T));
  }
}

// Single-precision values in place from native to big-endian byte order.
inline void to_big_endian(std::span<float> values) {
  if constexpr (std::endian::native == std::endian::little) {
    for (float& v : values) {
      std::uint32_t word;
      std::memcpy(&word, &v, sizeof word);
      word = std::byteswap(word);
      std::memcpy(&v, &word, sizeof word);
    }
  }
}

// The raster as big-endian single-precision values, as FITS stores them, handed to
// `sink` in order in pieces of at most `chunk` elements: an image table's Float or
// Double cell converted piece by piece straight from its storage bytes (so that the
// whole raster never needs a second copy), a FITS file's single-precision data region
// handed on from its map, any other raster read whole first.
using BigEndianSink = std::function<Status<image::ImageError>(std::span<const float>)>;
Status<image::ImageError> read_big_endian_chunks(const image::Image& image, std::size_t chunk,
                                                 const BigEndianSink& sink);

}  // namespace tavorine::images::raster
