// The least and greatest of a run of integers, in one pass that vectorises: the
// standard's minmax_element, which finds where they lie, walks element by element and
// costs several times as much over a long column.
#pragma once

#include <algorithm>
#include <span>
#include <utility>

namespace tavorine {

// REQUIRES: !values.empty().
template <class Int>
std::pair<Int, Int> least_and_greatest(std::span<const Int> values) {
  Int low = values[0], high = values[0];
  for (const Int v : values.subspan(1)) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  return {low, high};
}

}  // namespace tavorine
