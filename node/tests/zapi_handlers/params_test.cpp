// Parameter type checks and the address, hash and amount text helpers.
#include <gtest/gtest.h>

#include <cctype>

#include "zapi/rpc/normalize.hpp"
#include "zapi/rpc/params.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {
namespace {

// A text that does not parse is recorded as a failure with the reader's error, but the calling
// test goes on with a null value, so the checks after it may fail as well.
json parse(const std::string& text) {
  JsonReadError error;
  auto v = parse_json_text(text, &error);
  EXPECT_TRUE(v.has_value()) << text << ": " << error.text;
  return v.value_or(json());
}

// One JSON value and what each reader should make of it. An empty u64 or amount means that reader
// must refuse the value. is_string also decides what is expected of an amount where wide integers
// are refused.
struct TypeCase {
  const char* json_text;
  std::optional<std::uint64_t> u64;
  std::optional<std::string> amount;  // decimal digits
  bool is_string;
};

// GoogleTest finds this function by argument lookup, so it has to stay in the namespace of
// TypeCase; without it the parameter would be printed as raw bytes. The text "+7", quotes
// included, prints as __7_.
void PrintTo(const TypeCase& c, std::ostream* os) {
  // A readable test name: letters and digits of the case, the rest as "_".
  std::string name(c.json_text);
  // The cast is needed because isalnum is undefined for a negative char, which a byte above 127
  // can be.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  *os << name.substr(0, 48);
}

class ParamTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ParamTypeTest, AcceptsOnlyItsKind) {
  const auto& c = GetParam();
  const json v = parse(c.json_text);
  EXPECT_EQ(param_u64(v), c.u64) << c.json_text;
  const auto amount = param_amount(v);
  // The amount is compared as decimal text, since expected values run up to 2^128 - 1 and no
  // 64-bit literal could hold them.
  EXPECT_EQ(amount ? std::optional<std::string>(ztypes::amount_to_text(*amount)) : std::nullopt, c.amount) << c.json_text;
  // Where integer literals past 64 bits are refused, text still reads the same.
  EXPECT_EQ(param_amount(v, WideIntegers::Refused), c.u64 || c.is_string ? amount : std::nullopt) << c.json_text;
  // Being a string is judged apart from its content: "" and "abc" are accepted here although
  // param_amount refuses both.
  EXPECT_EQ(param_string(v).has_value(), c.is_string) << c.json_text;
}

constexpr std::uint64_t kU64Max = 18446744073709551615ULL;

// The rows sit on both sides of each limit. 2^64 - 1 fits both readers, 2^64 only the amount,
// 2^128 - 1 is the last amount and 2^128 is refused. A number written with a point or exponent is
// refused even when whole, as 5.0 and 1e3 are. Quoted digits give an amount but no u64; one
// leading plus is dropped, while a lone plus, a minus or a leading space is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, ParamTypeTest,
    ::testing::Values(TypeCase{"0", 0, "0", false},                                    //
                      TypeCase{"5", 5, "5", false},                                    //
                      TypeCase{"18446744073709551615", kU64Max, "18446744073709551615", false},
                      TypeCase{"18446744073709551616", std::nullopt, "18446744073709551616", false},
                      TypeCase{"1000000000000000000000", std::nullopt, "1000000000000000000000", false},
                      TypeCase{"340282366920938463463374607431768211455", std::nullopt,
                               "340282366920938463463374607431768211455", false},
                      TypeCase{"340282366920938463463374607431768211456", std::nullopt, std::nullopt, false},
                      TypeCase{"-1", std::nullopt, std::nullopt, false},            //
                      TypeCase{"5.0", std::nullopt, std::nullopt, false},           //
                      TypeCase{"1.5", std::nullopt, std::nullopt, false},           //
                      TypeCase{"1e3", std::nullopt, std::nullopt, false},           //
                      TypeCase{"\"5\"", std::nullopt, "5", true},                  //
                      TypeCase{"\"+7\"", std::nullopt, "7", true},                 //
                      TypeCase{"\"1000000000000000000000\"", std::nullopt, "1000000000000000000000", true},
                      TypeCase{"\"\"", std::nullopt, std::nullopt, true},          //
                      TypeCase{"\"+\"", std::nullopt, std::nullopt, true},         //
                      TypeCase{"\"-1\"", std::nullopt, std::nullopt, true},        //
                      TypeCase{"\"abc\"", std::nullopt, std::nullopt, true},       //
                      TypeCase{"\" 1\"", std::nullopt, std::nullopt, true},        //
                      TypeCase{"null", std::nullopt, std::nullopt, false},         //
                      TypeCase{"true", std::nullopt, std::nullopt, false},         //
                      TypeCase{"[1]", std::nullopt, std::nullopt, false},          //
                      TypeCase{"{}", std::nullopt, std::nullopt, false}));

// The last argument is a bit mask of the fields that may be missing, bit 0 being the first name; 0
// requires all three. An object may carry extra keys such as "other", but an array must have
// exactly as many items as there are fields.
TEST(ReadRecord, ObjectOrExactArray) {
  const std::initializer_list<std::string_view> fields = {"address", "stake", "signature"};
  EXPECT_TRUE(read_record(parse(R"({"address":"a","stake":1,"signature":"s","other":0})"), fields, 0));
  EXPECT_TRUE(read_record(parse(R"(["a",1,"s"])"), fields, 0));
  EXPECT_FALSE(read_record(parse(R"(["a",1])"), fields, 0));
  EXPECT_FALSE(read_record(parse(R"(["a",1,"s",4])"), fields, 0));
  EXPECT_FALSE(read_record(parse(R"({"address":"a","stake":1})"), fields, 0));
  EXPECT_FALSE(read_record(parse("null"), fields, 0));
  EXPECT_FALSE(read_record(parse("\"a\""), fields, 0));
  // Optional members: absent or null both give "none".
  auto optional = read_record(parse(R"({"sender":"x","data":null})"), {"sender", "data", "amount"}, 0b110);
  ASSERT_TRUE(optional);
  // Results follow the order of the field names, not of the JSON, so index 1 is "data", given as
  // null, and index 2 is "amount", not given.
  EXPECT_EQ((*optional)[1], nullptr);
  EXPECT_EQ((*optional)[2], nullptr);
  // ...but the array form still lists them unless the shape lets it stop early.
  EXPECT_FALSE(read_record(parse(R"(["x"])"), {"sender", "data", "amount"}, 0b110));
}

TEST(ReadRecord, ArrayStopsEarlyOnlyBeforeTrailingFields) {
  constexpr std::string_view kFields[] = {"sender", "data", "amount"};
  // Two masks with different jobs: 0b110 lets "data" and "amount" be absent or null, 0b100 lets
  // only "amount" be left off the end of an array. Arrays of two or three items therefore pass,
  // and those of one or four do not.
  const ztypes::RecordShape shape{"Sample", kFields, 0b110, 0b100};
  // Kept in a named variable because the entries are read through pointers after the call; the
  // test then holds whether or not they point into this value.
  const json params = parse(R"(["x","d"])");
  auto two = read_record(params, shape);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[1]->get<std::string>(), "d");
  EXPECT_EQ((*two)[2], nullptr);
  EXPECT_FALSE(read_record(parse(R"(["x"])"), shape));  // "data" may be missing by name, not left off
  EXPECT_FALSE(read_record(parse(R"(["x","d",1,2])"), shape));
  // A null keeps the place of "data", so the third item is still read as "amount".
  EXPECT_TRUE(read_record(parse(R"(["x",null,1])"), shape));
}

const std::string k40Upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
const std::string k64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The helper gives 40 digits for any of these inputs instead of failing. Prefixes go first: in a
// bare "zPub" the b would otherwise count as a hex digit. Other characters that are not hex are
// dropped, short input is padded with zeros on the left, and long input keeps its first 40 digits,
// so the trailing 7 is lost. Letter case stays as given.
TEST(Normalize, EvmAddress) {
  const std::string zeros40(40, '0');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "0x" + zeros40},
      {"0x", "0x" + zeros40},
      {"zPub", "0x" + zeros40},
      {"xyz", "0x" + zeros40},
      {"0x12", "0x" + std::string(38, '0') + "12"},
      {"0x0x12", "0x" + std::string(38, '0') + "12"},
      {"zPub" + k40Upper, "0x" + k40Upper},
      {"0x" + k40Upper + "7", "0x" + k40Upper},
      {"zPub0x1", "0x" + std::string(38, '0') + "01"},
      {"0X12", "0x" + std::string(37, '0') + "012"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_to_evm_address(input), expected) << input;
}

// The same padding as for addresses, but to 64 digits, and with "zTx" as the native prefix, which
// may also follow "0x".
TEST(Normalize, EvmTxHash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zTx" + k64, "0x" + k64},
      {"0xzTx" + k64, "0x" + k64},
      {"0x5", "0x" + std::string(63, '0') + "5"},
      {"", "0x" + std::string(64, '0')},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_to_evm_tx_hash(input), expected) << input;
}

// A coin has 18 decimals. Trailing zeros are cut, and the point with them for whole coins, while
// the smallest unit still shows in full. The largest amount has 39 digits, split 21 before the
// point and 18 after.
TEST(Normalize, CoinAmountText) {
  const ztypes::Amount coin = ztypes::kUnitsPerCoin;
  const std::vector<std::pair<ztypes::Amount, std::string>> cases = {
      {0, "0 ZANVO"},
      {coin, "1 ZANVO"},
      {1, "0.000000000000000001 ZANVO"},
      {15 * coin / 10, "1.5 ZANVO"},
      {coin + coin / 10 + 1, "1.100000000000000001 ZANVO"},
      {ztypes::kAmountMax, "340282366920938463463.374607431768211455 ZANVO"},
  };
  for (const auto& [amount, expected] : cases) EXPECT_EQ(format_zanvo_amount(amount), expected);
}

// Unlike coin amounts, euro text keeps all eight decimals: 2,000,000,000 / 10^8 gives 20.00000000.
// The suffix is appended as passed, so it brings its own leading space.
TEST(Normalize, EuroText) {
  EXPECT_EQ(euro_text(100, " EUR/ZANVO"), "0.00000100 EUR/ZANVO");
  EXPECT_EQ(euro_text(0, " EUR"), "0.00000000 EUR");
  EXPECT_EQ(euro_text(2'000'000'000, " EUR/ZANVO"), "20.00000000 EUR/ZANVO");
}

TEST(Normalize, AddressForms) {
  // No forms at all means the text is refused; an empty string inside the pair means the address
  // is accepted but has no form of that kind.
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> forms;
  };
  const std::string native = "zPub" + k40Upper;
  // The two directions treat letters differently: native to EVM keeps their case, EVM to native
  // lowers them. The native prefix is matched by case, so "zpub" is refused even with 40 digits
  // behind it.
  const std::vector<Case> cases = {
      {native, std::pair{native, "0x" + k40Upper}},
      {"0x" + k40Upper, std::pair{"zPub" + lower_ascii(k40Upper), "0x" + k40Upper}},
      {"zPub1234", std::pair{"zPub1234", ""}},          // eight characters: no EVM form
      {"0x1234", std::pair{"", "0x1234"}},              // six characters: no native form
      {"0x", std::pair{"", "0x"}},
      {"zPub", std::pair{"zPub", ""}},                  // four characters beginning "zPub": native
      {"a", std::nullopt},
      {"zPu", std::nullopt},
      {"zpub" + k40Upper, std::nullopt},
  };
  for (const auto& c : cases) {
    auto forms = classify_address(c.text);
    // This has to be an ASSERT: the checks below read c.forms whenever forms is set, which is
    // valid only if both agree. A mismatch ends the test, leaving later cases unchecked.
    ASSERT_EQ(forms.has_value(), c.forms.has_value()) << c.text;
    if (forms) {
      EXPECT_EQ(forms->native, c.forms->first) << c.text;
      EXPECT_EQ(forms->evm, c.forms->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace zapi
