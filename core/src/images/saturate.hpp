// Conversions of doubles read from files and records into integers: never undefined,
// whatever the value.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tavorine::images {

// Truncated toward zero and saturated to Int's range; NaN gives 0.
template <class Int>
Int truncate_to(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (v >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

// Rounded half away from zero and saturated to 64 bits; NaN gives 0. Stokes codes.
inline std::int64_t rounded_code(double v) { return truncate_to<std::int64_t>(std::round(v)); }

}  // namespace tavorine::images
