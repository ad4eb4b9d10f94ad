// The transaction JSON forms: exact stored text, the strict readers and the
// lenient peer reader.
#include <gtest/gtest.h>

#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/amount.hpp"

namespace ztx {
namespace {

using nlohmann::json;

// Reader errors end in a line and column. Cutting them off lets the tables hold the bare message;
// a text without a position comes back unchanged.
std::string strip_position(const std::string& e) {
  auto at = e.find(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

// Reads text as stored: one JSON array of transactions.
ztypes::Result<std::vector<ZTx>> read_stored(std::string_view text) {
  ztypes::JsonReader r(text);
  return read_tx_json(r);
}

const char* kMaxText = "340282366920938463463374607431768211455";

TEST(TxJson, StoredFormIsExactAndReadsBack) {
  ZTx tx{"a", "b", 0, ztypes::kAmountMax, 7, "\"\\\t\x01", {0, 255}};
  std::string out;
  tx_to_json(tx, out);
  EXPECT_EQ(out,
            R"({"sender":"a","receiver":"b","amount":"0","fee":"340282366920938463463374607431768211455",)"
            R"("nonce":7,"signature":"\"\\\t\u0001","data_payload":[0,255]})");
  auto back = read_stored("[" + out + "," + out + "]");
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], tx);

  ZTx empty{"s", "r", 0, 0, 0, "", {}};
  std::string e;
  tx_to_json(empty, e);
  EXPECT_EQ(e, R"({"sender":"s","receiver":"r","amount":"0","fee":"0","nonce":0,"signature":"","data_payload":[]})");
}

TEST(TxJson, StoredReaderAcceptsArrayFormAndExtraKeys) {
  // The array form goes by position: sender, receiver, amount, fee, nonce, signature, payload.
  // Amounts may be strings or numbers, here "5" and 6.
  auto arr = read_stored(R"([["a","b","5",6,7,"sig",[1,2]]])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ((*arr)[0], (ZTx{"a", "b", 5, 6, 7, "sig", {1, 2}}));
  // Unknown keys are skipped along with whatever is nested in them, and the fields after them must
  // still be read correctly.
  auto extra = read_stored(
      R"([{"x":[1,{"y":[]}],"sender":"a","receiver":"b","amount":1,"fee":"+2","nonce":3,"signature":"",)"
      R"("data_payload":[],"z":{"k":null}}])");
  ASSERT_TRUE(extra.ok()) << extra.error();
  EXPECT_EQ((*extra)[0], (ZTx{"a", "b", 1, 2, 3, "", {}}));
  EXPECT_TRUE(read_stored(" [ ] ")->empty());
}

TEST(TxJson, StoredReaderErrors) {
  // Five of the seven fields, without braces, so that a row can append what it tests.
  const std::string full = R"("sender":"a","receiver":"b","amount":"1","fee":"2","nonce":3)";
  // Seven elements with the payload before the signature, the order of the submitted form, are
  // refused here because a string is expected sixth. A bad value is reported where it stands:
  // {"nonce":-1} names the nonce although other fields are missing. A negative amount has two
  // texts, one for the string "-5" and one for the number -5.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "invalid type: map, expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {"", "EOF while parsing a value"},
      {R"([5])", "invalid type: integer `5`, expected struct ZTx"},
      {R"([["a","b","5",6,7,[1,2],"sig"]])", "invalid type: sequence, expected a string"},
      {R"([["a","b","5",6,7,"sig"]])", "invalid length 6, expected struct ZTx with 7 elements"},
      {R"([["a","b","5",6,7,"sig",[],1]])", "trailing characters"},
      {"[{" + full + R"(,"signature":""}])", "missing field `data_payload`"},
      {"[{" + full + "}]", "missing field `signature`"},
      {R"([{"fee":"1","fee":"1"}])", "duplicate field `fee`"},
      {"[{" + full + R"(,"signature":"","data_payload":[256]}])", "invalid value: integer `256`, expected u8"},
      {"[{" + full + R"(,"signature":"","data_payload":{}}])", "invalid type: map, expected a sequence"},
      {"[{" + full + R"(,"signature":null,"data_payload":[]}])", "invalid type: null, expected a string"},
      {R"([{"nonce":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"amount":"-5"}])", "invalid digit found in string"},
      {R"([{"amount":-5}])", "negative amount"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_stored(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(strip_position(r.error()), error) << text;
    // strip_position would hide a lost position, so its presence is checked separately.
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

TEST(TxJson, SubmittedForms) {
  auto obj = tx_from_json_value(json::parse(
      R"({"sender":"a","receiver":"b","amount":"18446744073709551616","fee":3,"nonce":18446744073709551615,)"
      R"("data_payload":[0,255],"signature":"","extra":[1,{"a":2}]})"));
  ASSERT_TRUE(obj.ok()) << obj.error();
  // 18446744073709551616 is 2^64, one more than 64 bits hold, so the string has to be parsed at
  // full width.
  EXPECT_TRUE(obj->amount == (ztypes::Amount{1} << 64));
  EXPECT_EQ(obj->nonce, UINT64_MAX);
  EXPECT_EQ(obj->data_payload, (std::vector<std::uint8_t>{0, 255}));

  auto arr = tx_from_json_value(json::parse(R"(["a","b","1","2",3,[9],"zSig"])"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  // In this form the payload comes sixth and the signature last, the reverse of the stored array.
  EXPECT_EQ(*arr, (TransactionRequest{"a", "b", 1, 2, 3, {9}, "zSig"}));
}

TEST(TxJson, SubmittedErrors) {
  const std::string base = R"("sender":"a","receiver":"b","amount":"1","fee":"2")";
  // With several fields absent, the first in field order is named: {"receiver":"b"} reports the
  // sender. The nonce must be an integer, so "5" and 5.0 are refused, while an amount may be a
  // number or a string. Payload elements must lie within 0 to 255; they are not truncated.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + base + R"(,"nonce":3})", "missing field `data_payload`"},
      {"{" + base + R"(,"nonce":3,"data_payload":[]})", "missing field `signature`"},
      {R"({"receiver":"b"})", "missing field `sender`"},
      {R"(["a","b","1","2",3,[],"s",8])", "invalid length 8, expected fewer elements in array"},
      {R"(["a","b","1","2",3,[]])", "invalid length 6, expected struct TransactionRequest with 7 elements"},
      {R"("tx")", "invalid type: string \"tx\", expected struct TransactionRequest"},
      {R"(null)", "invalid type: null, expected struct TransactionRequest"},
      {"{" + base + R"(,"nonce":-1,"data_payload":[],"signature":""})", "invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"nonce":5.0,"data_payload":[],"signature":""})",
       "invalid type: floating point `5.0`, expected u64"},
      {"{" + base + R"(,"nonce":"5","data_payload":[],"signature":""})", "invalid type: string \"5\", expected u64"},
      {"{" + base + R"(,"nonce":null,"data_payload":[],"signature":""})", "invalid type: null, expected u64"},
      {"{" + base + R"(,"nonce":1,"data_payload":[256],"signature":""})", "invalid value: integer `256`, expected u8"},
      {"{" + base + R"(,"nonce":1,"data_payload":[-1],"signature":""})", "invalid value: integer `-1`, expected u8"},
      {"{" + base + R"(,"nonce":1,"data_payload":["1"],"signature":""})",
       "invalid type: string \"1\", expected u8"},
      {"{" + base + R"(,"nonce":1,"data_payload":[],"signature":null})", "invalid type: null, expected a string"},
      {R"({"sender":"a","amount":true})", "invalid type: boolean `true`, expected a u128 as JSON number or string"},
  };
  for (const auto& [text, error] : cases) {
    auto value = ztypes::parse_json_value(text);
    // Parsing has to succeed first, so the error compared below comes from the conversion and not
    // from the JSON syntax.
    ASSERT_TRUE(value.ok()) << text;
    auto r = tx_from_json_value(std::move(*value));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

TEST(TxJson, Lenient) {
  auto list = txs_from_json_lenient(json::parse(R"([
    {"sender":"a","receiver":"b","amount":"+5","fee":"-5","nonce":1,"data_payload":[1,256,-1,511,"x"]},
    {"sender":"a","receiver":"b","amount":"-5"},
    {"sender":"a","receiver":"b","nonce":"7","amount":-5,"fee":1.5,"signature":5},
    {"sender":1,"receiver":"b","nonce":1},
    ["a","b","1","2",3,"s",[]],
    {"sender":"c","receiver":"d","nonce":18446744073709551615,"amount":18446744073709551615,"signature":"zSig","data_payload":{}}
  ])"));
  // Six entries go in and three come out. An unusable one, such as the entry with a numeric sender
  // or the one in array form, is dropped without failing its neighbours.
  ASSERT_EQ(list.size(), 3u);
  // "+5" reads as 5 and the negative fee becomes 0. Payload numbers keep their low 8 bits, so 256
  // gives 0 and 511 gives 255, while -1 and "x" are left out.
  EXPECT_EQ(list[0], (ZTx{"a", "b", 5, 0, 1, "", {1, 0, 255}}));
  EXPECT_EQ(list[1], (ZTx{"a", "b", 0, 0, 0, "", {}}));
  // The largest 64-bit number survives as amount and as nonce. The absent fee is 0, and a payload
  // that is an object counts as empty.
  EXPECT_EQ(list[2], (ZTx{"c", "d", UINT64_MAX, 0, UINT64_MAX, "zSig", {}}));
  EXPECT_TRUE(txs_from_json_lenient(json::parse("[1,2]")).empty());
  // A document that is no array gives an empty list, so a caller cannot tell it from a list
  // without usable entries.
  EXPECT_TRUE(txs_from_json_lenient(json::parse("{}")).empty());
  EXPECT_FALSE(tx_from_json_lenient(json::parse(R"({"sender":"a","receiver":"b"})")).has_value());
}

TEST(TxJson, AnswerObject) {
  ZTx tx{"a", "b", ztypes::kAmountMax, 0, 3, "", {0, 255}};
  // nlohmann's default object sorts its keys, so this text is alphabetical, unlike the stored
  // form, which follows the field order. The two are not interchangeable where exact text matters.
  EXPECT_EQ(tx_to_json_value(tx).dump(),
            std::string(R"({"amount":")") + kMaxText +
                R"(","data_payload":[0,255],"fee":"0","nonce":3,"receiver":"b","sender":"a","signature":""})");
}

}  // namespace
}  // namespace ztx
