#include "os_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace common {
namespace {

bool all_zero(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(OsRandomTest, FillsTheWholeBuffer) {
  // Larger than one getrandom call may return, so short reads must be continued. A 16-byte block of zeros
  // from a working source has probability 2^-128; finding one means part of the buffer was never written.
  constexpr std::size_t kBlock = 16;
  std::vector<std::byte> buffer(32 * 1024 * 1024 + 3);
  ASSERT_TRUE(fill_os_random(buffer));
  for (std::size_t pos = 0; pos + kBlock <= buffer.size(); pos += kBlock) {
    ASSERT_FALSE(all_zero(std::span(buffer).subspan(pos, kBlock))) << "zero block at " << pos;
  }
  EXPECT_FALSE(all_zero(std::span(buffer).last(kBlock)));
}

TEST(OsRandomTest, SuccessiveDrawsDiffer) {
  std::array<std::byte, 32> a{};
  std::array<std::byte, 32> b{};
  ASSERT_TRUE(fill_os_random(a));
  ASSERT_TRUE(fill_os_random(b));
  EXPECT_NE(a, b);
  EXPECT_NE(os_random_u64(), os_random_u64());
  EXPECT_TRUE(fill_os_random({}));
}

}  // namespace
}  // namespace common
