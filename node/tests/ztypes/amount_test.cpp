// Amount text rule, writers and the three JSON readers.
#include <gtest/gtest.h>

#include "ztypes/amount_codec.hpp"
#include "ztypes/amount_json.hpp"

namespace ztypes {
namespace {

// 2^128 - 1 written out digit by digit, so writers and readers are compared with fixed text and
// not with each other. One more unit no longer fits an Amount.
const std::string kMaxText = "340282366920938463463374607431768211455";

// Covers both ends of the range: zero must give one digit and not an empty text, and the largest
// value needs 39 digits.
TEST(AmountText, Writers) {
  EXPECT_EQ(amount_to_text(0), "0");
  EXPECT_EQ(amount_to_text(kAmountMax), kMaxText);
  EXPECT_EQ(amount_to_text(kUnitsPerCoin), "1000000000000000000");
  EXPECT_EQ(amount_digit_count(kAmountMax), 39u);
  EXPECT_EQ(amount_digit_count(9), 1u);
  EXPECT_EQ(amount_digit_count(10), 2u);
  // The JSON form is a string, not a number. The text writer quotes even 0, so small and large
  // amounts have the same shape.
  EXPECT_EQ(amount_to_json(kAmountMax), nlohmann::json(kMaxText));
  std::string out;
  write_amount_json_text(0, out);
  EXPECT_EQ(out, "\"0\"");
}

// The writer peels 19 digits at a time: values at and around a chunk's edge,
// and low chunks that start with zeros, must come out whole.
TEST(AmountText, DigitsAroundChunkEdges) {
  // 10^19 is the largest power of ten that fits 64 bits, whose maximum is about 1.8 * 10^19. As an
  // Amount, its products are computed in 128 bits: e19 * e19 is 10^38, still below the limit of
  // about 3.4 * 10^38.
  const Amount e19 = Amount{10'000'000'000'000'000'000ULL};
  struct Case {
    Amount value;
    std::string text;
  };
  // For 5 * e19 + 7 the chunks are 5 and 7, and the low one must be padded to 19 digits, or the
  // text would shrink to 57. e19 * e19 needs three chunks, 1, 0 and 0, where both zero chunks must
  // still be written in full.
  const Case cases[] = {
      {1, "1"},
      {9, "9"},
      {10, "10"},
      {e19 - 1, "9999999999999999999"},
      {e19, "10000000000000000000"},
      {e19 + 1, "10000000000000000001"},
      {5 * e19 + 7, "50000000000000000007"},
      {Amount{UINT64_MAX}, "18446744073709551615"},
      {Amount{UINT64_MAX} + 1, "18446744073709551616"},
      {e19 * e19, "100000000000000000000000000000000000000"},
      {e19 * e19 - 1, "99999999999999999999999999999999999999"},
      {kAmountMax - 1, "340282366920938463463374607431768211454"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amount_to_text(c.value), c.text);
    // The count must change exactly where the text grows: 39 for e19 * e19 and 38 for one less.
    EXPECT_EQ(amount_digit_count(c.value), c.text.size()) << c.text;
  }
}

// A coin has 18 decimal places. Trailing zeros of the fraction are dropped, and the point with
// them when nothing is left, but zeros of the whole part stay: 10 coins give 10, not 1.
TEST(AmountText, CoinText) {
  EXPECT_EQ(amount_to_coin_text(0), "0");
  EXPECT_EQ(amount_to_coin_text(kUnitsPerCoin), "1");
  // Multiplying before dividing keeps the integer arithmetic exact; 15 / 10 on its own would
  // already be 1.
  EXPECT_EQ(amount_to_coin_text(15 * kUnitsPerCoin / 10), "1.5");
  EXPECT_EQ(amount_to_coin_text(10 * kUnitsPerCoin), "10");
  EXPECT_EQ(amount_to_coin_text(1), "0.000000000000000001");
}

TEST(AmountText, ReadRule) {
  struct Case {
    std::string text;
    bool ok;
    Amount value;
    std::string error;
  };
  // One leading plus and leading zeros are accepted. A sign with no digits counts as an invalid
  // digit, and only a text of no characters is called empty. With 40 nines and an x, the value
  // overflows before the x is reached, so the size error is the one reported.
  const Case cases[] = {
      {"+1000", true, 1000, ""},
      {"007", true, 7, ""},
      {kMaxText, true, kAmountMax, ""},
      {"", false, 0, "cannot parse integer from empty string"},
      {"+", false, 0, "invalid digit found in string"},
      {"-", false, 0, "invalid digit found in string"},
      {"1 000", false, 0, "invalid digit found in string"},
      {"1.5", false, 0, "invalid digit found in string"},
      {"-1", false, 0, "invalid digit found in string"},
      {"0x10", false, 0, "invalid digit found in string"},
      {"++5", false, 0, "invalid digit found in string"},
      {"5 ", false, 0, "invalid digit found in string"},
      {"340282366920938463463374607431768211456", false, 0, "number too large to fit in target type"},
      {std::string(40, '9'), false, 0, "number too large to fit in target type"},
      {std::string(40, '9') + "x", false, 0, "number too large to fit in target type"},  // first fault decides
  };
  for (const auto& c : cases) {
    auto r = parse_amount_text(c.text);
    // An assert, not an expect: the lines below take the value or the error according to c.ok, so
    // a mismatch has to end the test here.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(*r == c.value) << c.text;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// Runs each token through the streaming reader and through an already parsed value. Both must
// accept the same inputs and refuse the others in the same words.
TEST(AmountJson, ReadersAgreeOnEveryKind) {
  struct Case {
    std::string json;
    bool ok;
    Amount value;
    std::string error;  // without the position suffix
  };
  // As a bare number an amount may reach 2^64 - 1; from 2^64 on the token is classed as floating
  // point and refused, so larger amounts have to come as strings. A token of -0 is also floating
  // point, while -1 is an integer and gets its own error.
  const Case cases[] = {
      {R"("+1000")", true, 1000, ""},
      {"18446744073709551615", true, 18446744073709551615ULL, ""},
      {"0", true, 0, ""},
      {"\"" + kMaxText + "\"", true, kAmountMax, ""},
      {"18446744073709551616", false, 0,
       "invalid type: floating point `18446744073709552000.0`, expected a u128 as JSON number or string"},
      {"1e3", false, 0, "invalid type: floating point `1000.0`, expected a u128 as JSON number or string"},
      {"-0", false, 0, "invalid type: floating point `-0.0`, expected a u128 as JSON number or string"},
      {"1.5", false, 0, "invalid type: floating point `1.5`, expected a u128 as JSON number or string"},
      {"-1", false, 0, "negative amount"},
      {"true", false, 0, "invalid type: boolean `true`, expected a u128 as JSON number or string"},
      {"null", false, 0, "invalid type: null, expected a u128 as JSON number or string"},
      {"[1]", false, 0, "invalid type: sequence, expected a u128 as JSON number or string"},
      {"{}", false, 0, "invalid type: map, expected a u128 as JSON number or string"},
      {R"("")", false, 0, "cannot parse integer from empty string"},
      {R"("1.5")", false, 0, "invalid digit found in string"},
      {"\"" + std::string(40, '9') + "\"", false, 0, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.json);
    auto from_text = read_amount_json_text(reader);
    auto value = parse_json_value(c.json);
    // Each case is valid JSON, so parsing has to succeed and a refusal can come only from the
    // conversion to an amount.
    ASSERT_TRUE(value.ok()) << c.json;
    auto from_value = amount_from_json_value(*value);
    ASSERT_EQ(from_text.ok(), c.ok) << c.json;
    ASSERT_EQ(from_value.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_TRUE(*from_text == c.value) << c.json;
      EXPECT_TRUE(*from_value == c.value) << c.json;
    } else {
      // A parsed value no longer knows its place in the text, so its error is compared whole. The
      // streaming reader appends a position, so its error is compared by prefix and the suffix is
      // looked for separately.
      EXPECT_EQ(from_value.error(), c.error) << c.json;
      EXPECT_EQ(from_text.error().substr(0, c.error.size()), c.error) << c.json;
      EXPECT_NE(from_text.error().find(" at line 1 column "), std::string::npos) << from_text.error();
    }
  }
}

TEST(AmountJson, TextSyntaxErrors) {
  // When the text ends too early, the column is that of the last byte present: 3 for tru.
  // Otherwise it is that of the offending byte: 4 for the x in trux.
  const std::pair<std::string, std::string> cases[] = {
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& [text, error] : cases) {
    JsonReader reader(text);
    auto r = read_amount_json_text(reader);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(AmountJson, RoundTripAboveU64) {
  // Above 2^64 a bare JSON number would be refused, so this value survives only because both
  // writers emit a string.
  Amount value = (Amount{1} << 100) + 12345;
  std::string text;
  write_amount_json_text(value, text);
  JsonReader reader(text);
  EXPECT_TRUE(*read_amount_json_text(reader) == value);
  EXPECT_TRUE(*amount_from_json_value(amount_to_json(value)) == value);
}

}  // namespace
}  // namespace ztypes
