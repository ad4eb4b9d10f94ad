// Hex codec texts and the digests behind ids and addresses.
#include <gtest/gtest.h>

#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace ztypes {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The 0x00 byte must come out as two digits, 00; the case of the hex literals has no effect on
  // the bytes.
  std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00abcdff");
  auto back = hex_decode("00ABcdFf");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes);
  // Empty text has an even length, so it decodes to no bytes and is not an error.
  EXPECT_TRUE(hex_decode("").ok());
}

TEST(Hex, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions count from zero and in bytes. A control character or quote is shown escaped, while a
  // character of several bytes is shown whole, at the position of its first byte.
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"abg", "Odd number of digits"},  // length is checked before characters
      {"abcg", "Invalid character 'g' at position 3"},
      {"g0", "Invalid character 'g' at position 0"},
      {"0\t", "Invalid character '\\t' at position 1"},
      {"0'", "Invalid character '\\'' at position 1"},
      {std::string("0\x01", 2), "Invalid character '\\u{1}' at position 1"},
      {"00\xc3\xa9", "Invalid character '\xc3\xa9' at position 2"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Six digits make three bytes but the target holds two, so the call must fail and not cut the
  // input short.
  std::uint8_t out[2];
  auto wrong_length = hex_decode_into("aabbcc", out);
  ASSERT_FALSE(wrong_length.ok());
  EXPECT_EQ(wrong_length.error(), "Invalid string length");
}

// Keccak-256 and SHA3-256 differ only in their padding, so the differing digests for the same text
// catch one being used for the other. An id is the prefix zTx and 64 hex digits, 67 characters in
// all.
TEST(Digests, KnownVectors) {
  EXPECT_EQ(sha3_hex_id("abc"), "zTx3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(sha3_hex_id(""), "zTxa7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(sha3_hex_id("empty_state"), "zTx79ba0720bf0b378badb0d56c48867d3a543a7f2a11bcc9f4bc9e1e22797907b9");
  EXPECT_EQ(hex_encode(keccak_256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hex_encode(keccak_256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha3_hex_id("abc").size(), kIdLength);
}

}  // namespace
}  // namespace ztypes
