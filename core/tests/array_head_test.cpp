#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/array_head.hpp"

namespace tavorine::array_head {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Heads laid out by hand: u32 ndim, then the extents with the first axis of the stored
// order (the last of NumPy's) first.
TEST(ArrayHead, LaysOutAxesAndExtentsInEitherByteOrder) {
  struct Case {
    std::vector<std::uint32_t> numpy;
    bool big_endian;
    Bytes bytes;
  };
  const Case cases[] = {
      {{3, 2}, false, {2, 0, 0, 0, /*extent 0*/ 2, 0, 0, 0, /*extent 1*/ 3, 0, 0, 0}},
      {{3, 2}, true, {0, 0, 0, 2, /*extent 0*/ 0, 0, 0, 2, /*extent 1*/ 0, 0, 0, 3}},
      {{0x01020304}, true, {0, 0, 0, 1, 0x01, 0x02, 0x03, 0x04}},
      {{0x01020304}, false, {1, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}},
      {{}, false, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ndim " << c.numpy.size() << " big_endian " << c.big_endian);
    EXPECT_EQ(of_numpy_shape(c.numpy, c.big_endian), c.bytes);
    EXPECT_EQ(c.bytes.size(), size(c.numpy.size()));
    // The same shape described in stored order gives the same head.
    const std::vector<std::int64_t> stored(c.numpy.rbegin(), c.numpy.rend());
    EXPECT_EQ(of_stored_shape(stored, c.big_endian), std::optional<Bytes>(c.bytes));
  }
}

TEST(ArrayHead, RefusesDescribedExtentsAU32CannotHold) {
  struct Case {
    std::vector<std::int64_t> stored;
    bool held;
  };
  const Case cases[] = {
      {{4, -1}, false},
      {{std::int64_t{UINT32_MAX} + 1}, false},
      {{std::int64_t{UINT32_MAX}}, true},
      {{0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.back());
    EXPECT_EQ(of_stored_shape(c.stored, false).has_value(), c.held);
  }
}

}  // namespace
}  // namespace tavorine::array_head
