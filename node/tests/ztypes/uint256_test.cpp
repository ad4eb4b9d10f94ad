// uint256 against Boost.Multiprecision: edge values crossed with each other, then random words.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ztypes/uint256.hpp"

namespace {

using boost::multiprecision::cpp_int;
using ztypes::uint256;

// One past the largest 256-bit word. from_big reduces by it, to_signed splits the range at half of
// it, and the exp reference uses it as the powm modulus, because an unreduced power would be far
// too large to compute.
const cpp_int kMod = cpp_int(1) << 256;

// w[0] is the least significant limb, so the loop starts at w[3] and moves what it has up 64 bits
// before adding the next. Limbs 5, 1, 0, 0 give 2^64 + 5.
cpp_int to_big(const uint256& v) {
  cpp_int r = 0;
  for (int i = 3; i >= 0; --i) r = (r << 64) | cpp_int(v.w[i]);
  return r;
}

// Wraps any integer into a word, so the references may return negative or oversized results and
// still compare equal to wrapped 256-bit arithmetic.
uint256 from_big(cpp_int v) {
  v %= kMod;
  // The remainder takes the sign of the dividend: -1 % 2^256 is still -1, and adding the modulus
  // turns it into 2^256 - 1, the two's complement form. The limb loop below relies on v being
  // non-negative.
  if (v < 0) v += kMod;
  uint256 r;
  for (int i = 0; i < 4; ++i) {
    r.w[i] = static_cast<std::uint64_t>(v & cpp_int(~0ULL));
    v >>= 64;
  }
  return r;
}

// Two's complement reading of a word: 2^255 - 1 stays as it is, 2^255 becomes -2^255 and 2^256 - 1
// becomes -1.
cpp_int to_signed(const cpp_int& v) { return v >= (kMod >> 1) ? v - kMod : v; }

// Reference semantics of each EVM operation over unbounded integers.
struct Op {
  // Also drives the random test: it selects the number of cases and the small first operands, and
  // becomes part of the test name, so it must be unique and use letters, digits or underscores.
  const char* name;
  // Takes three words whatever the operation needs; entries with one or two operands ignore the
  // rest.
  std::function<uint256(const uint256&, const uint256&, const uint256&)> ours;
  // May return a value outside the word range, since check() wraps the result with from_big.
  std::function<cpp_int(const cpp_int&, const cpp_int&, const cpp_int&)> reference;
};

// sdiv and smod share this rounding: -7 / 2 gives -3. For -2^255 / -1 it gives +2^255, which
// from_big keeps as the word for -2^255.
cpp_int trunc_div(const cpp_int& a, const cpp_int& b) { return a / b; }  // cpp_int truncates toward zero

// Operands follow the EVM order, so the shifts take the amount in a and the value in b, and
// signextend and byte take the index in a. The random tests address entries by position.
const std::vector<Op>& ops() {
  static const std::vector<Op> list = {
      {"add", [](auto& a, auto& b, auto&) { return a + b; }, [](auto& a, auto& b, auto&) { return cpp_int(a + b); }},
      {"sub", [](auto& a, auto& b, auto&) { return a - b; }, [](auto& a, auto& b, auto&) { return cpp_int(a - b); }},
      {"mul", [](auto& a, auto& b, auto&) { return a * b; }, [](auto& a, auto& b, auto&) { return cpp_int(a * b); }},
      {"div", [](auto& a, auto& b, auto&) { return a / b; },
       [](auto& a, auto& b, auto&) { return b == 0 ? cpp_int(0) : cpp_int(a / b); }},
      {"mod", [](auto& a, auto& b, auto&) { return a % b; },
       [](auto& a, auto& b, auto&) { return b == 0 ? cpp_int(0) : cpp_int(a % b); }},
      {"sdiv", [](auto& a, auto& b, auto&) { return ztypes::sdiv(a, b); },
       [](auto& a, auto& b, auto&) { return b == 0 ? cpp_int(0) : trunc_div(to_signed(a), to_signed(b)); }},
      {"smod", [](auto& a, auto& b, auto&) { return ztypes::smod(a, b); },
       [](auto& a, auto& b, auto&) {
         // The EVM defines a zero divisor as giving zero, whereas cpp_int would throw, so this has
         // to come before the division.
         if (b == 0) return cpp_int(0);
         const cpp_int sa = to_signed(a), sb = to_signed(b);
         // The remainder follows the sign of the dividend: -7 and 3 give -7 - (-2 * 3) = -1. The
         // explicit cpp_int evaluates the Boost expression while sa and sb are still alive.
         return cpp_int(sa - trunc_div(sa, sb) * sb);
       }},
      {"addmod", [](auto& a, auto& b, auto& m) { return ztypes::addmod(a, b, m); },
       [](auto& a, auto& b, auto& m) { return m == 0 ? cpp_int(0) : cpp_int((a + b) % m); }},
      {"mulmod", [](auto& a, auto& b, auto& m) { return ztypes::mulmod(a, b, m); },
       [](auto& a, auto& b, auto& m) { return m == 0 ? cpp_int(0) : cpp_int((a * b) % m); }},
      {"exp", [](auto& a, auto& b, auto&) { return ztypes::exp(a, b); },
       [](auto& a, auto& b, auto&) { return cpp_int(boost::multiprecision::powm(a, b, kMod)); }},
      {"shl", [](auto& a, auto& b, auto&) { return ztypes::shl(b, ztypes::shift_amount(a)); },
       [](auto& a, auto& b, auto&) { return a >= 256 ? cpp_int(0) : cpp_int(b << static_cast<unsigned>(a)); }},
      {"shr", [](auto& a, auto& b, auto&) { return ztypes::shr(b, ztypes::shift_amount(a)); },
       [](auto& a, auto& b, auto&) { return a >= 256 ? cpp_int(0) : cpp_int(b >> static_cast<unsigned>(a)); }},
      {"sar", [](auto& a, auto& b, auto&) { return ztypes::sar(b, ztypes::shift_amount(a)); },
       [](auto& a, auto& b, auto&) {
         const cpp_int sb = to_signed(b);
         // The amount is unsigned and can be as large as 2^256 - 1, so big amounts must be settled
         // before the narrowing cast. A negative value leaves -1, which from_big turns into all
         // ones.
         if (a >= 256) return sb < 0 ? cpp_int(-1) : cpp_int(0);
         // Floor division by 2^a (arithmetic shift rounds toward minus infinity).
         const cpp_int d = cpp_int(1) << static_cast<unsigned>(a);
         cpp_int q = sb / d;
         // Truncation rounds a negative quotient up, so an inexact one is lowered by one: -5
         // shifted by 1 gives q = -2, and -2 * 2 != -5 makes it -3. An exact -4 stays at -2.
         if (sb < 0 && q * d != sb) q -= 1;
         return q;
       }},
      {"signextend", [](auto& a, auto& b, auto&) { return ztypes::signextend(a, b); },
       [](auto& a, auto& b, auto&) {
         // Index 31 names the top byte, so the word already has its full width and nothing is left
         // to extend.
         if (a >= 31) return cpp_int(b);
         // Index 0 keeps 8 bits and index 30 keeps 248, so bits stays below 256.
         const unsigned bits = static_cast<unsigned>(a) * 8 + 8;
         const cpp_int low = b & ((cpp_int(1) << bits) - 1);
         // With a = 0 and b = 0xff, low is 255 and bit 7 is set, giving 255 - 256 = -1, all ones
         // once wrapped. For 0x7f the bit is clear and the result stays 127.
         return bit_test(low, bits - 1) ? cpp_int(low - (cpp_int(1) << bits)) : low;
       }},
      {"byte", [](auto& a, auto& b, auto&) { return ztypes::byte_at(a, b); },
       [](auto& a, auto& b, auto&) {
         if (a >= 32) return cpp_int(0);
         // Bytes are counted from the most significant end: index 0 shifts by 248 and index 31 by
         // nothing.
         return cpp_int((b >> (8 * (31 - static_cast<unsigned>(a)))) & 0xff);
       }},
      {"slt", [](auto& a, auto& b, auto&) { return uint256(ztypes::slt(a, b) ? 1 : 0); },
       [](auto& a, auto& b, auto&) { return cpp_int(to_signed(a) < to_signed(b) ? 1 : 0); }},
      {"lt", [](auto& a, auto& b, auto&) { return uint256(a < b ? 1 : 0); },
       [](auto& a, auto& b, auto&) { return cpp_int(a < b ? 1 : 0); }},
  };
  return list;
}

std::vector<uint256> edge_values() {
  const uint256 max = uint256::max();
  const uint256 top_bit = ztypes::shl(uint256(1), 255);
  // Values sit on both sides of the limits the operations branch on: 31 and 32 for byte indexes,
  // 255 and 256 for shifts, 2^64 for carries between limbs, 2^255 for the sign.
  return {uint256(0),           uint256(1),          uint256(2),        uint256(3),
          uint256(7),           uint256(31),         uint256(32),       uint256(255),
          uint256(256),         uint256(~0ULL),      uint256(~0ULL) + uint256(2),
          uint256(~0ULL) - uint256(1), ztypes::shl(uint256(1), 64), ztypes::shl(uint256(1), 128),
          ztypes::shl(uint256(1), 192) - uint256(1),  top_bit, top_bit - uint256(1), top_bit + uint256(1),
          max,                  max - uint256(1),    ztypes::negate(uint256(2)), uint256(0, 1, 0, 1),
          uint256(0x8000000000000000ULL, 0, 0x8000000000000000ULL, 0)};
}

// A fatal assertion here returns from check() alone, not from the calling test, so a caller that
// wants to stop must look at HasFatalFailure().
void check(const Op& op, const uint256& a, const uint256& b, const uint256& c) {
  const uint256 got = op.ours(a, b, c);
  const uint256 want = from_big(op.reference(to_big(a), to_big(b), to_big(c)));
  ASSERT_EQ(got, want) << op.name << "(" << ztypes::to_hex(a) << ", " << ztypes::to_hex(b) << ", " << ztypes::to_hex(c)
                       << ") = " << ztypes::to_hex(got) << ", expected " << ztypes::to_hex(want);
}

TEST(Uint256, EdgeValuesAgainstCppInt) {
  const auto edges = edge_values();
  for (const Op& op : ops())
    for (const uint256& a : edges)
      for (const uint256& b : edges)
        for (const uint256& c : {uint256(0), uint256(1), uint256(7), ztypes::shl(uint256(1), 255), uint256::max()})
          check(op, a, b, c);
}

// Random words with random lengths, so that divisions by 1..4 limbs and short
// exponents are all exercised.
uint256 random_word(std::mt19937_64& rng) {
  uint256 v(rng(), rng(), rng(), rng());
  // A length from 0 to 256 bits; 64, for example, shifts by 192 and leaves at most one limb in
  // use.
  const unsigned bits = static_cast<unsigned>(rng() % 257);
  v = bits == 256 ? v : ztypes::shr(v, 256 - bits);
  // One word in sixteen is negated, which turns short values into small negative numbers for the
  // signed operations.
  if (rng() % 16 == 0) v = ztypes::negate(v);
  return v;
}

class Uint256Random : public ::testing::TestWithParam<std::size_t> {};

// One million random cases per operation (a tenth for EXP), each operation its own test.
TEST_P(Uint256Random, AgainstCppInt) {
  const Op& op = ops()[GetParam()];
  const std::string name = op.name;
  // A fixed seed per operation makes a failure repeatable and gives each operation its own
  // sequence.
  std::mt19937_64 rng(20261214 + GetParam());
  const int cases = name == "exp" ? 100000 : 1000000;
  const bool small_first = name == "shl" || name == "shr" || name == "sar" || name == "byte" || name == "signextend";
  for (int i = 0; i < cases; ++i) {
    uint256 a = random_word(rng), b = random_word(rng);
    const uint256 c = random_word(rng);
    // These operations read a as a shift amount or index, and a full random word would nearly
    // always exceed the limit. Three draws in four are taken below 300, which covers both sides of
    // 32 and 256.
    if (small_first && rng() % 4 != 0) a = uint256(rng() % 300);
    check(op, a, b, c);
    // Without this a broken operation would go on to report up to a million failures.
    if (HasFatalFailure()) return;
  }
}

// Range leaves out its end, so the indexes match the list exactly and a new entry in ops() gets
// its own test.
INSTANTIATE_TEST_SUITE_P(EachOperation, Uint256Random, ::testing::Range<std::size_t>(0, ops().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return std::string(ops()[info.param].name); });

TEST(Uint256, NamedEdgeCases) {
  const uint256 min_signed = ztypes::shl(uint256(1), 255);
  const uint256 minus_one = uint256::max();
  EXPECT_EQ(ztypes::sdiv(min_signed, minus_one), min_signed);  // overflow wraps
  EXPECT_EQ(ztypes::smod(min_signed, minus_one), uint256(0));
  EXPECT_EQ(ztypes::sar(minus_one, 300), minus_one);
  EXPECT_EQ(ztypes::sar(min_signed, 255), minus_one);
  EXPECT_EQ(ztypes::shl(uint256(1), 256), uint256(0));
  // 2^256 mod 12 is 4, so the largest word is 3 mod 12 and 3 * 3 = 9. A product cut to 256 bits
  // would be 1.
  EXPECT_EQ(ztypes::mulmod(minus_one, minus_one, uint256(12)), uint256(9));
  EXPECT_EQ(ztypes::addmod(minus_one, uint256(2), uint256(10)), uint256(7));  // 2^256 + 1 mod 10
}

TEST(Uint256, TextRoundTrip) {
  uint256 v;
  ASSERT_TRUE(ztypes::parse_uint256("0x00ff", v));
  EXPECT_EQ(v, uint256(255));
  ASSERT_TRUE(ztypes::parse_uint256("115792089237316195423570985008687907853269984665640564039457584007913129639935", v));
  EXPECT_EQ(v, uint256::max());
  EXPECT_FALSE(ztypes::parse_uint256("115792089237316195423570985008687907853269984665640564039457584007913129639936", v));
  // A one and 64 zeros is 2^256, the first value that needs a 65th hex digit.
  EXPECT_FALSE(ztypes::parse_uint256("0x1" + std::string(64, '0'), v));
  EXPECT_FALSE(ztypes::parse_uint256("0xg", v));
  EXPECT_EQ(ztypes::to_hex(uint256(0)), "0x0");
}

}  // namespace

namespace {

// The chain's use: sums and ⌊a × b / c⌋ over 128-bit amounts, back to 128 bits.
TEST(Uint256, WideAmountArithmeticAgainstCppInt) {
  using u128 = ztypes::u128;
  const u128 max = ~u128{0};
  const u128 amounts[] = {0, 1, 3, 80, 100, 1000, ~0ULL, u128{1} << 64, (u128{1} << 64) + 1, u128{1} << 127,
                          max / 3, max - 1, max};
  const auto big = [](u128 v) { return (cpp_int(static_cast<std::uint64_t>(v >> 64)) << 64) | cpp_int(static_cast<std::uint64_t>(v)); };
  for (const u128 a : amounts) {
    EXPECT_EQ(uint256::from_u128(a).low_u128(), a);
    EXPECT_EQ(to_big(uint256::from_u128(a)), big(a));
    for (const u128 b : amounts) {
      const uint256 sum = uint256::from_u128(a) + uint256::from_u128(b);
      // Two 128-bit amounts add up to at most 2^129 - 2, so the sum can be compared without
      // wrapping.
      EXPECT_EQ(to_big(sum), big(a) + big(b));
      for (const u128 c : amounts) {
        const uint256 divisor = uint256::from_u128(c) + uint256::from_u128(b);
        // Skips b = c = 0, where the cpp_int division below would throw.
        if (!divisor) continue;
        const cpp_int want = big(a) * big(b) / (big(c) + big(b));
        // The product is at most (2^128 - 1)^2, which is below 2^256, so the division sees the
        // full product.
        const uint256 got = uint256::from_u128(a) * uint256::from_u128(b) / divisor;
        ASSERT_EQ(to_big(got), want) << ztypes::to_hex(uint256::from_u128(a)) << " " << ztypes::to_hex(uint256::from_u128(b))
                                     << " " << ztypes::to_hex(uint256::from_u128(c));
        // b <= b + c, so the quotient fits back in 128 bits.
        EXPECT_EQ(big(got.low_u128()), want);
      }
    }
  }
}

}  // namespace
