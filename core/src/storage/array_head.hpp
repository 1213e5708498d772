// The head of an array record, which a storage manager's array file writes before an
// array's elements:
//
//   u32 ndim | u32 extent[0] | ... | u32 extent[ndim - 1]
//
// every field in the file's byte order, the extents in stored order (the first axis
// varies fastest: NumPy's shape reversed). A StandardStMan array file puts a record's
// reference count, when it keeps one, before this head.
// Low level: includes only the standard library and aipsio.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavorine::array_head {

// Bytes of the head of an array of `ndim` axes.
constexpr std::uint64_t size(std::uint64_t ndim) { return 4 * (ndim + 1); }

// The head of an array whose shape is given in NumPy order.
// REQUIRES: shape.size() fits in u32.
std::vector<std::uint8_t> of_numpy_shape(std::span<const std::uint32_t> shape, bool big_endian);

// The head of a column's described shape (stored order); nothing when it has more axes
// than a u32 counts or an extent a u32 cannot hold.
std::optional<std::vector<std::uint8_t>> of_stored_shape(std::span<const std::int64_t> shape, bool big_endian);

}  // namespace tavorine::array_head
