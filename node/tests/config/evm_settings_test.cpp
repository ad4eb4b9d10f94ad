/*
 * Checks how the ZWBTC_MINTERS list becomes 20-byte addresses. parse_zwbtc_minters splits the text
 * at commas and sorts the entries into minters and problems; zwbtc_minters_from_environment gives
 * the same result for the variable, with no minters when it is unset.
 */
#include <gtest/gtest.h>

#include "config/evm_settings.hpp"
#include "support/env_guard.hpp"

using namespace config;

namespace {

// The bytes between stay zero. Different values at the two ends reveal an address that was read in
// reverse.
std::array<std::uint8_t, 20> bytes_ending(std::uint8_t first, std::uint8_t last) {
  std::array<std::uint8_t, 20> a{};
  a[0] = first;
  a[19] = last;
  return a;
}

}  // namespace

TEST(ZwbtcMinters, ListTable) {
  const auto a = bytes_ending(0xab, 0x01), b = bytes_ending(0x00, 0xcd);
  const std::string a_hex = "ab00000000000000000000000000000000000001";
  const std::string b_hex = "00000000000000000000000000000000000000CD";
  struct Case {
    std::string text;
    std::vector<std::array<std::uint8_t, 20>> minters;
    std::size_t problems;
  };
  // Blank entries are skipped without a problem. A bad entry costs one problem and leaves its
  // neighbours in place, as the last row shows. The row with "g" still has 40 characters, so only
  // the digit check can refuse it.
  const Case cases[] = {
      {"", {}, 0},
      {" , ,", {}, 0},
      {"0x" + a_hex, {a}, 0},
      {"zPub" + a_hex + ", 0X" + b_hex + " ,", {a, b}, 0},
      {"0x" + a_hex.substr(2), {}, 1},         // 38 digits
      {"0x" + a_hex + "00", {}, 1},            // 42 digits
      {"zpub" + a_hex, {}, 1},                 // prefix is case-sensitive
      {a_hex, {}, 1},                          // no prefix
      {"0x" + a_hex.substr(1) + "g", {}, 1},   // not hexadecimal
      {"0x" + a_hex + ",nobody,0x" + b_hex, {a, b}, 1},
  };
  for (const auto& c : cases) {
    const auto read = parse_zwbtc_minters(c.text);
    EXPECT_EQ(read.minters, c.minters) << '"' << c.text << '"';
    EXPECT_EQ(read.problems.size(), c.problems) << '"' << c.text << '"';
  }
}

TEST(ZwbtcMinters, UnsetMeansNobody) {
  EnvGuard env;
  env.unset("ZWBTC_MINTERS");
  EXPECT_TRUE(zwbtc_minters_from_environment().minters.empty());
  env.set("ZWBTC_MINTERS", "0x00000000000000000000000000000000000000Cd");
  EXPECT_EQ(zwbtc_minters_from_environment().minters, (std::vector{bytes_ending(0, 0xcd)}));
}
