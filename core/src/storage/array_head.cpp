/*
 * Builds the head bytes by appending u32 fields to an aipsio writer, the axis count first; one
 * function reverses the axes it is given, the other keeps their order and refuses values out of
 * range.
 */
#include "storage/array_head.hpp"

#include <utility>

#include "values/aipsio.hpp"

namespace tavorine::array_head {

std::vector<std::uint8_t> of_numpy_shape(std::span<const std::uint32_t> shape, bool big_endian) {
  aipsio::Writer head(!big_endian);
  head.put_u32(static_cast<std::uint32_t>(shape.size()));
  // A NumPy shape (2, 3, 5) gives the fields 3, 5, 3, 2.
  for (auto it = shape.rbegin(); it != shape.rend(); ++it) head.put_u32(*it);
  return std::move(head).take();
}

std::optional<std::vector<std::uint8_t>> of_stored_shape(std::span<const std::int64_t> shape, bool big_endian) {
  if (shape.size() > UINT32_MAX) return std::nullopt;
  aipsio::Writer head(!big_endian);
  head.put_u32(static_cast<std::uint32_t>(shape.size()));
  for (const std::int64_t extent : shape) {
    // Checked before the cast, which would turn -1 into 4294967295.
    if (extent < 0 || extent > UINT32_MAX) return std::nullopt;
    head.put_u32(static_cast<std::uint32_t>(extent));
  }
  return std::move(head).take();
}

}  // namespace tavorine::array_head
