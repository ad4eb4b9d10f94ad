// The block view of answers, and the peer answer readers that read it back.
#include <gtest/gtest.h>

#include "support/answer_readers.hpp"
#include "zapi/answers/block_view.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace zapi::answers {
namespace {

using nlohmann::json;

// Cuts an error text at the first " at line ", so the error tables compare wording without the
// reader's position. A text without that marker comes back whole.
std::string strip_position(const std::string& e) {
  auto at = e.find(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

// The values sit at edges that show in the JSON: an amount of 2^128 - 1, payload bytes 0 and 255,
// and a time with a fraction far below a millisecond.
zblock::ZBlock sample_block() {
  zblock::ZBlock b;
  b.index = 9;
  b.previous_hash = "prev";
  b.timestamp = {1772474400, 250'000};
  b.transactions.push_back(ztx::ZTx{"a", "b", ztypes::kAmountMax, 1, 2, "", {0, 255}});
  b.validator_signature = "zPubv";
  return b;
}

TEST(BlockView, GenesisTimestampUsesNumericOffset) {
  BlockView view = make_block_view(zchain::genesis_block(), false);
  // The zone is written as +00:00 rather than Z, and a time without a fraction shows no decimal
  // point.
  EXPECT_EQ(view.timestamp, "2026-03-02T18:00:00+00:00");
  EXPECT_EQ(view.hash, zcore::kGenesisHash);
  EXPECT_EQ(view.transaction_ids, std::vector<std::string>{std::string(zcore::kGenesisTxId)});
}

TEST(BlockView, KeysAndValues) {
  zblock::ZBlock b = sample_block();
  json short_view = block_view_to_json(make_block_view(b, false));
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical and says nothing
  // about the order in which the view writes them. Comparing whole lists makes an added or a
  // dropped key fail.
  for (auto& [k, v] : short_view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "height", "previous_hash", "stake_proof", "state_root",
                                            "timestamp", "transaction_ids", "transactions", "validator",
                                            "version"}));
  // 250'000 nanoseconds are 0.000250 s, so the fraction takes six digits here.
  EXPECT_EQ(short_view["timestamp"], "2026-03-02T18:00:00.000250+00:00");
  EXPECT_EQ(short_view["transactions"], 1);
  EXPECT_EQ(short_view["hash"], zblock::hash_block(b));
  EXPECT_EQ(short_view["transaction_ids"][0], ztx::hash_tx(b.transactions[0]));
  EXPECT_EQ(short_view["validator"], "zPubv");

  json full = block_view_to_json(make_block_view(b, true));
  // The ten keys above plus full_transactions.
  EXPECT_EQ(full.size(), 11u);
  // rfind with start 0 can match at the front alone, so this is a prefix test. The amount is
  // quoted because 2^128 - 1 does not fit a 64-bit JSON integer and would lose digits as a
  // floating point number.
  EXPECT_EQ(full.dump().rfind(R"({"full_transactions":[{"amount":"340282366920938463463374607431768211455",)", 0), 0u);
  EXPECT_EQ(full["full_transactions"][0]["data_payload"], json::parse("[0,255]"));

  zblock::ZBlock empty;
  json none = block_view_to_json(make_block_view(empty, false));
  EXPECT_EQ(none["transactions"], 0);
  // empty() is also true for null, and operator[] turns a missing key into null. The is_array test
  // is what tells a real [] from an absent list.
  EXPECT_TRUE(none["transaction_ids"].is_array() && none["transaction_ids"].empty());
}

TEST(PeerAnswers, LatestBlockFromAFullView) {
  // A peer's whole block view, with the full transaction list.
  std::string view = block_view_to_json(make_block_view(sample_block(), true)).dump();
  // The view is followed by the rest of an envelope, so the reader has to stop at the end of the
  // object and not demand the end of the text.
  std::string answer = view + ",\"id\":1}";
  ztypes::JsonReader r(answer);
  auto latest = ztest::read_latest_block_result(r);
  ASSERT_TRUE(latest.ok()) << latest.error();
  // Two layers: ok() says the text could be read, has_value() says the answer was not null. The
  // view's further fields, such as full_transactions, do not disturb the reading.
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->height, 9u);
  EXPECT_EQ((*latest)->transactions, 1u);
  EXPECT_EQ((*latest)->timestamp, "2026-03-02T18:00:00.000250+00:00");
  EXPECT_EQ(r.peek(), ',');  // stands just behind the value

  // The blank before null is skipped, and null is a good answer without a value, not an error.
  ztypes::JsonReader null_reader(" null");
  auto none = ztest::read_latest_block_result(null_reader);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(PeerAnswers, ReaderErrors) {
  const std::string six = R"("height":1,"hash":"h","previous_hash":"p","timestamp":"t","transactions":0,"validator":"v")";
  // Reading stops at the first fault. In the first row the list under transactions is reported
  // although hash is missing too. Missing fields are looked for after the object has been read:
  // the fifth row lacks hash and validator, and hash is named. Field names are case-sensitive, so
  // "Height" counts as unknown and height as missing.
  const std::pair<std::string, std::string> latest_cases[] = {
      {R"({"height":1,"transactions":[{"sender":"a"}]})", "invalid type: sequence, expected u64"},
      {R"({"height":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"height":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"hash":"a","hash":"a"})", "duplicate field `hash`"},
      {R"({"height":1,"previous_hash":"p","timestamp":"t","transactions":0})", "missing field `hash`"},
      {R"({"Height":1,"hash":"h","previous_hash":"p","timestamp":"t","transactions":0,"validator":"v"})",
       "missing field `height`"},
      {R"([1,"h"])", "invalid length 2, expected struct LatestBlockResult with 6 elements"},
      {R"([1,"h","p","t",0,"v","x"])", "trailing characters"},
      {R"("latest")", "invalid type: string \"latest\", expected struct LatestBlockResult"},
  };
  for (const auto& [text, error] : latest_cases) {
    ztypes::JsonReader r(text);
    auto result = ztest::read_latest_block_result(r);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(strip_position(result.error()), error) << text;
  }
  // An array is taken as well when it holds exactly the six values in the order height, hash,
  // previous_hash, timestamp, transactions, validator.
  ztypes::JsonReader list(R"([1,"h","p","t",0,"v"])");
  EXPECT_TRUE(ztest::read_latest_block_result(list).ok());
  std::string six_object = "{" + six + "}";
  ztypes::JsonReader obj(six_object);
  EXPECT_TRUE(ztest::read_latest_block_result(obj).ok());

  // total_supply has to be text, so a bare 1000 is refused even though its digits are fine.
  const std::pair<std::string, std::string> genesis_cases[] = {
      {R"({"genesis_hash":"g","chain_id":1,"total_supply":1000})", "invalid type: integer `1000`, expected a string"},
      {R"("g")", "invalid type: string \"g\", expected struct GenesisResult"},
      {R"(["g",1])", "invalid length 2, expected struct GenesisResult with 3 elements"},
  };
  for (const auto& [text, error] : genesis_cases) {
    ztypes::JsonReader r(text);
    auto result = ztest::read_genesis_result(r);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(strip_position(result.error()), error) << text;
  }
  // Keys the reader does not use are skipped, including the nested treasury object, and the order
  // of the keys is free.
  std::string facts_text = std::string(R"({"chain_id":1383295057,"genesis_hash":")") + std::string(zcore::kGenesisHash) +
                           R"(","royalty_bps":1,"staking_amount":"100","treasury":{"a":[1]},"total_supply":"1000"})";
  ztypes::JsonReader facts(facts_text);
  auto genesis = ztest::read_genesis_result(facts);
  ASSERT_TRUE(genesis.ok()) << genesis.error();
  // The first star opens the Result, the second the optional inside it.
  EXPECT_EQ(**genesis, (ztest::GenesisResult{std::string(zcore::kGenesisHash), 1383295057, "1000"}));
}

}  // namespace
}  // namespace zapi::answers
