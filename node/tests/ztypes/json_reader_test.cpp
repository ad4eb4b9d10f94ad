// The common reading rules: record forms, the error texts and their
// positions, nesting, number classes.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "ztypes/json_reader.hpp"

namespace ztypes {
namespace {

// A small record of three fields, the last optional, read by the rules.
struct Sample {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> note;
};

// Reads a whole text as one Sample. read_record deals with the object or array form and calls the
// lambda with a field's index in the name list; the lambda must consume exactly that field's
// value. The first error ends the reading and is handed up unchanged.
Result<Sample> read_sample(std::string_view text) {
  JsonReader r(text);
  Sample s;
  // Bit i of the mask belongs to field i, so 0b100 lets only note be absent. Reordering the names
  // means changing both the mask and the indexes in the lambda.
  auto status = read_record(r, "Sample", {"id", "name", "note"}, 0b100, [&](std::size_t field) -> Status {
    if (field == 0) {
      auto v = r.read_u64();
      if (!v) return std::move(v).take_error();
      s.id = *v;
    } else if (field == 1) {
      auto v = r.read_string();
      if (!v) return std::move(v).take_error();
      s.name = *v;
    } else {
      // Accepts null as well as a string, so a note given as null and one left out both pass.
      auto v = r.read_optional_string();
      if (!v) return std::move(v).take_error();
      s.note = *v;
    }
    return {};
  });
  if (!status) return std::move(status).take_error();
  // The record reader stops after its closing bracket. Without this check, text after the record,
  // as in the case ending in x, would be accepted.
  if (auto end = r.expect_end(); !end) return std::move(end).take_error();
  return s;
}

// Lets tests compare the message alone. An error with no position comes back whole, which is why
// ErrorTexts checks for the suffix separately.
std::string strip_position(const std::string& e) {
  auto at = e.find(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

TEST(JsonRecord, AcceptedForms) {
  // Keys may come in either order, and an array gives the fields by position. Names are
  // case-sensitive: Id is an unknown key, and its nested value is skipped without disturbing id.
  const std::string ok_cases[] = {
      R"({"id":1,"name":"a","note":"n"})",
      R"({"name":"a","id":1})",
      R"({"id":1,"name":"a","note":null})",
      R"({"id":1,"Id":[1,{"x":[null,true,-1.5e3]}],"name":"a"})",
      R"( [1, "a", null] )",
      "\n{ \"id\" : 1 ,\t\"name\" : \"a\" }\r\n",
  };
  for (const auto& text : ok_cases) {
    auto r = read_sample(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(r->id, 1u);
    EXPECT_EQ(r->name, "a");
  }
}

TEST(JsonRecord, ErrorTexts) {
  // A field counts as seen even when its value was null, so a second note is a duplicate. With
  // several fields missing, the first in the name list is reported, as the empty object shows. For
  // a u64, -1 is an integer outside the range and gives an invalid value, while 1.5 is of the
  // wrong class and gives an invalid type; 2^64 also lands in the floating point class. Text that
  // ends too early is reported by what was open: a value, an object, a list, a string or a hex
  // escape.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"id":1,"name":"a"})", "duplicate field `id`"},
      {R"({"id":1,"name":"a","note":null,"note":"x"})", "duplicate field `note`"},
      {R"({"ID":1,"name":"a"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"name":"a"})", "missing field `id`"},
      {R"([1])", "invalid length 1, expected struct Sample with 3 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 3 elements"},
      {R"([1,"a",null,4])", "trailing characters"},
      {R"([1,"a",null,])", "trailing comma"},
      {R"({"id":1,"name":"a",})", "trailing comma"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1.5,"name":"a"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":18446744073709551616,"name":"a"})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"id":"1","name":"a"})", "invalid type: string \"1\", expected u64"},
      {R"({"id":[1],"name":"a"})", "invalid type: sequence, expected u64"},
      {R"({"id":1,"name":{}})", "invalid type: map, expected a string"},
      {R"({"id":1,"name":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"id":1,"name":"a","note":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":1,"name":"a"} x)", "trailing characters"},
      {R"({"id":1 "name":"a"})", "expected `,` or `}`"},
      {R"({"id" 1})", "expected `:`"},
      {R"({id:1})", "key must be a string"},
      {R"({"id":1,)", "EOF while parsing a value"},
      {R"({"id":1)", "EOF while parsing an object"},
      {R"([1,"a")", "EOF while parsing a list"},
      {R"({"id":1,"name":"a)", "EOF while parsing a string"},
      {R"({"id":1,"name":"\q"})", "invalid escape"},
      {R"({"id":1,"name":"\u12)", "unexpected end of hex escape"},
      {R"({"id":1,"name":"\u12"})", "invalid escape"},
      {R"({"id":1,"name":"\ud800"})", "lone leading surrogate in hex escape"},
      {"{\"id\":1,\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"id\":1,\"name\":\"\xff\"}", "invalid unicode code point"},
      {R"({"id":01,"name":"a"})", "invalid number"},
      {R"({"id":1.,"name":"a"})", "invalid number"},
      {R"({"id":1e,"name":"a"})", "invalid number"},
      {R"({"id":1e999,"name":"a"})", "number out of range"},
      {R"({"id":nul,"name":"a"})", "expected ident"},
      {R"({"id":1,"name":"a","x":[1 2]})", "expected `,` or `]`"},
      {R"({"id":1,"name":"a","x":})", "expected value"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_sample(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(strip_position(r.error()), error) << text;
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(JsonRecord, OneFieldLengthTextIsSingular) {
  EXPECT_EQ(struct_length_text("FaucetReq", 1), "struct FaucetReq with 1 element");
  EXPECT_EQ(struct_length_text("GenesisResult", 3), "struct GenesisResult with 3 elements");
}

TEST(JsonRecord, PositionsInDocumentedCases) {
  // Column 12 is the closing quote of the second key, so the duplicate is reported before its
  // value is read.
  EXPECT_EQ(read_sample(R"({"id":1,"id":2})").error(), "duplicate field `id` at line 1 column 12");
  // A line break restarts the column count at 1. Column 10 of the second line is the last digit of
  // the number, not its minus sign.
  EXPECT_EQ(read_sample("{\n  \"id\": -1}").error(), "invalid value: integer `-1`, expected u64 at line 2 column 10");
  // Absence is known only once the object closes, so the position is that of the closing brace.
  EXPECT_EQ(read_sample(R"({"name":"a"})").error(), "missing field `id` at line 1 column 12");
  EXPECT_EQ(read_sample("{").error(), "EOF while parsing an object at line 1 column 1");
}

// Builds balanced empty arrays: a depth of 2 gives [[]].
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// Pins both sides of the limit: 127 open brackets pass and 128 fail. The record takes up one level
// itself, so an unknown key inside it may hold 126 more.
TEST(JsonNesting, LimitIs127Levels) {
  EXPECT_TRUE(parse_json_value(nested(127)).ok());
  auto deep = parse_json_value(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(strip_position(deep.error()), "recursion limit exceeded");
  // Skipped values count too: an unknown key nested one level inside the record.
  std::string skipped = R"({"id":1,"name":"a","x":)" + nested(126) + "}";
  EXPECT_TRUE(read_sample(skipped).ok());
  std::string too_deep = R"({"id":1,"name":"a","x":)" + nested(127) + "}";
  EXPECT_EQ(strip_position(read_sample(too_deep).error()), "recursion limit exceeded");
  // Thousands of levels fail cleanly without exhausting the stack.
  EXPECT_FALSE(parse_json_value(std::string(100000, '[')).ok());
}

TEST(JsonValue, NumberClassesFollowTheTokenizer) {
  // The token's form and size choose the class. Whole numbers from -2^63 to 2^64 - 1 stay
  // integers, and one step beyond either end becomes floating point. So does -0, which keeps its
  // sign that way, and 1e3, although its value is whole.
  auto v = parse_json_value(R"([18446744073709551615, 18446744073709551616, -9223372036854775808,
                                  -9223372036854775809, -0, 1e3, 0.5, 7])")
               .value();
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_integer());
  EXPECT_EQ(v[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[7].is_number_unsigned());
  // Errors show floating point values with the fewest digits that identify the double, padded with
  // zeros and never with an exponent: 2^64 ends in 552000.0, and 1e-7 is written out in full.
  EXPECT_EQ(describe_json_value(v[4]), "floating point `-0.0`");
  EXPECT_EQ(describe_json_value(v[1]), "floating point `18446744073709552000.0`");
  EXPECT_EQ(describe_json_value(parse_json_value("1e-7").value()), "floating point `0.0000001`");
  // In a free value the last of two equal keys wins, whereas read_record refuses the duplicate.
  auto dup = parse_json_value(R"({"a":1,"a":2})").value();
  EXPECT_EQ(dup["a"], 2);
  // The two escapes d83d and de00 are a surrogate pair and must join into one character of four
  // UTF-8 bytes; 00e9 alone gives two bytes.
  auto escapes = parse_json_value(R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")").value();
  EXPECT_EQ(escapes.get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t\"\\");
}

// A number a double cannot hold: too large is malformed, too small reads as
// zero of its sign. Which one is decided by the value, not by the sign of
// its exponent.
TEST(JsonValue, NumbersPastTheDoubleRange) {
  // Long enough to outweigh an exponent. A 1 after 400 zeros behind the point is 10^-401, so with
  // e400 the value is 0.1, although neither part alone suggests it.
  const std::string zeros(400, '0');
  struct Case {
    std::string token;
    std::optional<double> value;  // none: "number out of range"
  };
  // 1e-18446744073709551617 has the exponent 2^64 + 1; a 64-bit counter that wrapped would turn it
  // into 1e-1, or 0.1, instead of zero. A zero mantissa stays zero however large the exponent is.
  const Case cases[] = {
      {"1e309", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},  // rounds past the largest double
      {"1845e944073709551616", std::nullopt},
      {"1" + zeros + "e-5", std::nullopt},  // 1e395
      {"1" + zeros + ".5e-90", std::nullopt},
      {"1" + zeros, std::nullopt},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-18446744073709551617", 0.0},
      {"0." + zeros + "1e5", 0.0},  // 1e-396
      {"0." + zeros + "1e400", 0.1},
      {"0e99999999999999999999", 0.0},
      {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : cases) {
    // Tokens can run to hundreds of characters, so the failure trace keeps the first 20 and the
    // last 10.
    SCOPED_TRACE(c.token.size() > 40 ? c.token.substr(0, 20) + "…" + c.token.substr(c.token.size() - 10) : c.token);
    auto read = parse_json_value(c.token);
    // Puts the same token under an unknown key: skipping a value must still check its numbers, so
    // a bad one fails the record.
    auto skipped = read_sample(R"({"id":1,"name":"a","x":[)" + c.token + "]}");
    if (!c.value) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(strip_position(read.error()), "number out of range");
      ASSERT_FALSE(skipped.ok());
      EXPECT_EQ(strip_position(skipped.error()), "number out of range");
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->get<double>(), *c.value);
    // 0.0 and -0.0 compare equal, so the check above cannot notice a lost sign; -1e-400 needs this
    // one.
    EXPECT_EQ(std::signbit(read->get<double>()), std::signbit(*c.value));
    EXPECT_TRUE(skipped.ok()) << skipped.error();
  }
}

TEST(JsonValue, U128Integers) {
  // read_u128 takes a bare integer up to 2^128 - 1, well past the 2^64 - 1 where a parsed value
  // turns to floating point. One more unit falls into the floating point class and is refused.
  JsonReader r("340282366920938463463374607431768211455");
  auto v = r.read_u128();
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(*v == kAmountMax);
  JsonReader over("340282366920938463463374607431768211456");
  EXPECT_EQ(strip_position(over.read_u128().error()),
            "invalid type: floating point `340282366920938500000000000000000000000.0`, expected u128");
  // 10^22 is 10000 coins of 10^18 units, already too large for 64 bits.
  JsonReader stake("10000000000000000000000");
  EXPECT_TRUE(*stake.read_u128() == Amount{10000} * kUnitsPerCoin);
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // The explicit length of 13 takes in the literal's own terminating zero, which must be written
  // as an escape and not end the string. The slash and the two UTF-8 bytes pass through unchanged.
  append_json_string(out, std::string("\"\\\t\x01\b\f\n\r\x1f\xc3\xa9/", 13));
  EXPECT_EQ(out, R"("\"\\\t\u0001\b\f\n\r\u001f)" "\xc3\xa9" R"(/\u0000")");
}

}  // namespace
}  // namespace ztypes

namespace ztypes {
namespace {

// A variant is returned as its index in the given list, and names are case-sensitive: High is 2,
// but high is unknown. The error joins two names with or, and lists three after one of.
TEST(JsonVariant, NamesAndErrors) {
  JsonReader ok(R"("High")");
  EXPECT_EQ(*ok.read_variant({"Low", "Medium", "High"}), 2u);
  JsonReader three(R"("high")");
  EXPECT_EQ(strip_position(three.read_variant({"Low", "Medium", "High"}).error()),
            "unknown variant `high`, expected one of `Low`, `Medium`, `High`");
  JsonReader two(R"("x")");
  EXPECT_EQ(strip_position(two.read_variant({"a", "b"}).error()), "unknown variant `x`, expected `a` or `b`");
}

}  // namespace
}  // namespace ztypes
