#include "taql/held_bytes.hpp"

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_limit.hpp"

using tavorine::taql::HeldBytes;
using tavorine::taql::PrivateBytes;

namespace {

// Bytes that differ from one position to the next within any page and across pages.
std::uint8_t at(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 4096); }

// A sealed column of `size` bytes, filled through `direct()`.
HeldBytes filled(std::size_t size) {
  HeldBytes held = HeldBytes::make(size);
  std::uint8_t* to = held.direct();
  for (std::size_t i = 0; i < size; ++i) to[i] = at(i);
  held.seal();
  return held;
}

bool holds_pattern(const std::uint8_t* bytes, std::size_t from, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != at(from + i)) return false;
  }
  return true;
}

// Not a whole number of pages, so that the file's last page is part of a page.
constexpr std::size_t kLarge = HeldBytes::kFileFrom + 4096 * 3 + 5;

// The first reader moves the bytes into the memory file: the bytes stay at their address
// with their values, every reader's copy is its own, and a copy outlives the column.
TEST(HeldBytes, ReadersOfALargeColumnShareItsFileAndWriteTheirOwnPages) {
  std::optional<PrivateBytes> outlives;
  {
    const HeldBytes held = filled(kLarge);
    const std::uint8_t* address = held.bytes().data();
    EXPECT_FALSE(held.in_file());
    auto whole = held.map_private(0, kLarge);
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(held.in_file());
    ASSERT_EQ(held.bytes().data(), address);
    EXPECT_TRUE(holds_pattern(held.bytes().data(), 0, kLarge));
    EXPECT_TRUE(holds_pattern(whole->data(), 0, kLarge));
    // A range that starts within a page, up to the last byte.
    const std::size_t from = 4096 + 3, n = kLarge - from;
    outlives = held.map_private(from, n);
    ASSERT_TRUE(outlives.has_value());
    // One byte written inside a 2 MiB stretch (which the file may hold as one huge page):
    // only that reader's byte changes, its neighbours stay.
    const std::size_t inside = (std::size_t{5} << 20) + 77;
    whole->data()[inside] = static_cast<std::uint8_t>(~at(inside));
    EXPECT_TRUE(holds_pattern(whole->data(), 0, inside));
    EXPECT_TRUE(holds_pattern(whole->data() + inside + 1, inside + 1, kLarge - inside - 1));
    EXPECT_TRUE(holds_pattern(held.bytes().data(), 0, kLarge));
    EXPECT_TRUE(holds_pattern(outlives->data(), from, n));
    std::memset(whole->data(), 0xEE, kLarge);
    EXPECT_TRUE(holds_pattern(held.bytes().data(), 0, kLarge));
    EXPECT_TRUE(holds_pattern(outlives->data(), from, n));
    // A copy of the column holds the bytes in a place of its own.
    const HeldBytes copy(held);
    EXPECT_NE(copy.bytes().data(), address);
    EXPECT_TRUE(holds_pattern(copy.bytes().data(), 0, kLarge));
  }
  ASSERT_EQ(outlives->size(), kLarge - (4096 + 3));
  EXPECT_TRUE(holds_pattern(outlives->data(), 4096 + 3, outlives->size()));
}

// Small columns, and small ranges of a large one, are copied by their readers.
TEST(HeldBytes, SmallColumnsAndRangesAreCopied) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{3} << 20}) {
    const HeldBytes held = filled(size);
    EXPECT_TRUE(holds_pattern(held.bytes().data(), 0, size));
    EXPECT_FALSE(held.map_private(0, size).has_value());
  }
  const HeldBytes large = filled(kLarge);
  EXPECT_FALSE(large.map_private(4096, 1 << 20).has_value());
  EXPECT_FALSE(large.in_file());
}

// Where the system refuses the file (here: a file-size limit below the column, as a
// full memory would), readers copy, and the bytes are untouched.
TEST(HeldBytes, AFileTheSystemRefusesLeavesTheBytesWhereTheyAre) {
  const HeldBytes held = filled(kLarge);
  const auto refused = tavorine::testing::with_file_size_limit(1 << 20, [&] { return held.map_private(0, kLarge); });
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(held.in_file());
  EXPECT_TRUE(holds_pattern(held.bytes().data(), 0, kLarge));
  // The refusal stands: later readers copy rather than try again.
  EXPECT_FALSE(held.map_private(0, kLarge).has_value());
}

// Readers on several threads at once make one file and each get the bytes.
TEST(HeldBytes, ReadersOnSeveralThreadsGetTheBytes) {
  const HeldBytes held = filled(kLarge);
  std::vector<std::optional<PrivateBytes>> copies(4);
  std::vector<std::thread> threads;
  for (auto& copy : copies) threads.emplace_back([&] { copy = held.map_private(0, kLarge); });
  for (auto& thread : threads) thread.join();
  for (const auto& copy : copies) {
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(holds_pattern(copy->data(), 0, kLarge));
  }
  EXPECT_TRUE(holds_pattern(held.bytes().data(), 0, kLarge));
}

}  // namespace
