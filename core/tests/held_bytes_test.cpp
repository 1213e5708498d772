#include "taql/held_bytes.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "file_limit.hpp"

using tavorine::taql::HeldBytes;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// A memory file's pages are allocated by the writes that fill them. A write the system
// refuses part way (here: past the file-size limit, as a full memory would) must leave
// every byte written before it, the bytes never written as zeros, and the refused write
// itself in place, in memory of the column's own.
TEST(HeldBytes, AWriteTheFileRefusesMovesTheBytesToOwnMemory) {
  const std::size_t size = HeldBytes::kFileFrom + 4096;
  HeldBytes held = HeldBytes::make(size);
  ASSERT_TRUE(held.in_file());
  const auto head = pattern(8192, 3);
  const auto tail = pattern(4096, 11);
  held.write(0, head.data(), head.size());
  tavorine::testing::with_file_size_limit(1 << 20, [&] {
    held.write(size - tail.size(), tail.data(), tail.size());
    return 0;
  });
  EXPECT_FALSE(held.in_file());
  held.seal();
  const auto bytes = held.bytes();
  ASSERT_EQ(bytes.size(), size);
  EXPECT_EQ(std::memcmp(bytes.data(), head.data(), head.size()), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + size - tail.size(), tail.data(), tail.size()), 0);
  const std::vector<std::uint8_t> zeros(size - head.size() - tail.size(), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + head.size(), zeros.data(), zeros.size()), 0);
  // Bytes in memory of their own are no file a reader could map: it copies them.
  EXPECT_FALSE(held.map_private(0, 4096).has_value());
}

}  // namespace
