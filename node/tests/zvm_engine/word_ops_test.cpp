// The interpreter's word operations against ztypes' reference operators, on values at the
// limb and half boundaries where a carry, a borrow or a shifted-in bit can go wrong.
#include <gtest/gtest.h>

#include <vector>

#include "zcore/zvm/engine/instructions.hpp"

namespace {

using zvm::uint256;
namespace word = zvm::detail::word;

std::vector<uint256> edge_values() {
  const std::uint64_t m = ~0ULL;
  return {
      uint256(0),
      uint256(1),
      uint256(2),
      uint256(m),                                    // 2^64 - 1
      uint256(0, 1, 0, 0),                           // 2^64
      uint256(m, m, 0, 0),                           // 2^128 - 1
      uint256(0, 0, 1, 0),                           // 2^128
      uint256(m, m, m, 0),                           // 2^192 - 1
      uint256(0, 0, 0, 1ULL << 63),                  // 2^255
      uint256(m, m, m, m),                           // 2^256 - 1
      uint256(m - 1, m, m, m),                       // 2^256 - 2
      uint256(0, m, 0, m),                           // alternating limbs
      uint256(m, 0, m, 0),
      uint256(0x9e3779b97f4a7c15ULL, 0x0123456789abcdefULL, 0xfedcba9876543210ULL, 0x7fffffffffffffffULL),
      uint256(0xdeadbeefULL, 0, 0xffffffff00000000ULL, 0x8000000000000001ULL),
  };
}

TEST(WordOps, ArithmeticAndComparisonMatchReference) {
  const auto values = edge_values();
  for (const uint256& a : values) {
    for (const uint256& b : values) {
      SCOPED_TRACE(zvm::to_hex(a) + " , " + zvm::to_hex(b));
      EXPECT_EQ(word::add(a, b), a + b);
      EXPECT_EQ(word::sub(a, b), a - b);
      EXPECT_EQ(word::mul(a, b), a * b);
      EXPECT_EQ(word::less(a, b), a < b);
      EXPECT_EQ(word::equal(a, b), a == b);
    }
  }
}

// DIV and MOD take a shortcut when both words fit 64 bits; a zero divisor gives 0.
TEST(WordOps, DivisionShortcutMatchesReference) {
  for (const uint256& a : edge_values()) {
    for (const uint256& b : edge_values()) {
      SCOPED_TRACE(zvm::to_hex(a) + " / " + zvm::to_hex(b));
      uint256 stack[2] = {b, a};  // a on top
      zvm::detail::instr::div(zvm::detail::StackTop{stack + 2});
      EXPECT_EQ(stack[0], a / b);
      uint256 stack2[2] = {b, a};
      zvm::detail::instr::mod(zvm::detail::StackTop{stack2 + 2});
      EXPECT_EQ(stack2[0], a % b);
    }
  }
}

TEST(WordOps, ShiftsMatchReferenceAtEveryLimbEdge) {
  const std::uint64_t amounts[] = {0, 1, 7, 63, 64, 65, 127, 128, 129, 191, 192, 193, 255, 256, 257, 1000};
  for (const uint256& x : edge_values()) {
    for (const std::uint64_t n : amounts) {
      SCOPED_TRACE(zvm::to_hex(x) + " by " + std::to_string(n));
      EXPECT_EQ(word::shr(x, uint256(n)), zvm::shr(x, static_cast<unsigned>(n)));
      EXPECT_EQ(word::shl(x, uint256(n)), zvm::shl(x, static_cast<unsigned>(n)));
    }
    // A shift word beyond 64 bits shifts everything out, whatever its low limb says.
    EXPECT_EQ(word::shr(x, uint256(3, 1, 0, 0)), uint256{});
    EXPECT_EQ(word::shl(x, uint256(3, 0, 0, 1)), uint256{});
  }
}

}  // namespace
