// Raster helpers shared by the image readers, writers and the resampler: element
// conversions to single and double precision, and shape arithmetic. Internal to images.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "images/images.hpp"
#include "values/byte_order.hpp"
#include "values/types.hpp"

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

// The position, in NumPy order (last axis fastest), of the element at flat index `index`
// of a raster of `shape` (an index past the raster wraps; an axis of length 0 gives 0).
template <class Extent>
std::vector<std::uint64_t> position_of(std::uint64_t index, std::span<const Extent> shape) {
  std::vector<std::uint64_t> position(shape.size());
  for (std::size_t k = shape.size(); k-- > 0;) {
    const std::uint64_t length = shape[k];
    if (length == 0) continue;
    position[k] = index % length;
    index /= length;
  }
  return position;
}

// Double pixels rounded to the nearest Float into `out` (of the same length) in one pass,
// which also notes any finite pixel that single precision holds only as an infinity
// (types::overflows_float): the first such one, by its position in a raster of `shape`,
// is refused with ImageError::BeyondFloat, `out` then partly written.
template <class Extent>
Status<image::ImageError> narrow_pixels(std::span<const double> in, std::span<float> out,
                                        std::span<const Extent> shape) {
  bool beyond = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<float>(in[i]);
    beyond |= types::overflows_float(in[i]);
  }
  if (!beyond) return {};
  const auto first = static_cast<std::uint64_t>(std::ranges::find_if(in, types::overflows_float) - in.begin());
  return fail(image::ImageError::BeyondFloat{fmt::format("{}", in[first]), position_of(first, shape)});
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
                   bool out_big_endian = byte_order::kHostBigEndian) {
  auto* to = reinterpret_cast<std::uint8_t*>(out);
  if constexpr (std::is_same_v<S, T>) {
    // A copy, swapped straight from the file's order into the other one when they differ.
    byte_order::swap_copy(to, bytes, count * sizeof(T), big_endian != out_big_endian ? sizeof(T) : 1);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const auto value = static_cast<T>(byte_order::load<S>(bytes + i * sizeof(S), big_endian));
      byte_order::store<T>(to + i * sizeof(T), value, out_big_endian);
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
