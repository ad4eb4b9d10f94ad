// The operating system's random source the node draws its keys from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "util/random.hpp"

namespace {

TEST(Random, FillsTheWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(util::fill_random(a).ok());
  ASSERT_TRUE(util::fill_random(b).ok());
  EXPECT_NE(a, b);
  // Past one call's worth: the tail must be written too (the odds of 4 KiB of zeros are nil).
  std::vector<std::uint8_t> big(64 * 1024 * 1024, 0);
  ASSERT_TRUE(util::fill_random(big).ok());
  EXPECT_FALSE(std::all_of(big.end() - 4096, big.end(), [](std::uint8_t v) { return v == 0; }));
}

}  // namespace
