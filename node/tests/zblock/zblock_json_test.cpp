// Stored block reader, block views and the peer answer readers.
#include <gtest/gtest.h>

#include "zcore/chain_settings.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zblock/zblock_json.hpp"

namespace zcore {
namespace {

using nlohmann::json;

std::string strip_position(const std::string& e) {
  auto at = e.find(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

const std::string kStored =
    R"({"index":5,"version":1,"previous_hash":"p","timestamp":"2026-03-02T18:00:00.250Z","transactions":[],)"
    R"("validator_signature":"v","stake_proof":"s","state_root":"r"})";

TEST(StoredBlock, ReaderForms) {
  auto block = read_stored_block_json(kStored + "\n");
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->index, 5u);
  EXPECT_EQ(block->timestamp.nanos, 250'000'000u);
  EXPECT_EQ(block_to_stored_json(*block), kStored);
  auto list = read_stored_block_json(R"([5,1,"p","2026-03-02T18:00:00.250Z",[],"v","s","r"])");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, *block);
  auto extra = read_stored_block_json(R"({"hash":"x",)" + kStored.substr(1));
  ASSERT_TRUE(extra.ok());
}

TEST(StoredBlock, ReaderErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {kStored + "x", "trailing characters"},
      {R"([5,1,"p","2026-03-02T18:00:00Z",[],"v","s"])", "invalid length 7, expected struct ZBlock with 8 elements"},
      {R"({"index":5})", "missing field `version`"},
      {R"({"index":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"index":1,"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"index":1,"version":1,"previous_hash":"p","timestamp":"2026-02-30T00:00:00Z"})", "input is out of range"},
      {R"({"index":1,"version":1,"previous_hash":"p","timestamp":1})", "invalid type: integer `1`, expected a string"},
      {R"({"index":1,"transactions":{}})", "invalid type: map, expected a sequence"},
      {R"({"index":1,"index":1})", "duplicate field `index`"},
      {R"("block")", "invalid type: string \"block\", expected struct ZBlock"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_stored_block_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(strip_position(r.error()), error) << text;
  }
}

ZBlock sample_block() {
  ZBlock b;
  b.index = 9;
  b.previous_hash = "prev";
  b.timestamp = {1772474400, 250'000};
  b.transactions.push_back(ZTx{"a", "b", ztypes::kAmountMax, 1, 2, "", {0, 255}});
  b.validator_signature = "zPubv";
  return b;
}

TEST(BlockView, KeysAndValues) {
  ZBlock b = sample_block();
  json short_view = block_view_to_json(make_block_view(b, false));
  std::vector<std::string> keys;
  for (auto& [k, v] : short_view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "height", "previous_hash", "stake_proof", "state_root",
                                            "timestamp", "transaction_ids", "transactions", "validator",
                                            "version"}));
  EXPECT_EQ(short_view["timestamp"], "2026-03-02T18:00:00.000250+00:00");
  EXPECT_EQ(short_view["transactions"], 1);
  EXPECT_EQ(short_view["hash"], hash_block(b));
  EXPECT_EQ(short_view["transaction_ids"][0], hash_tx(b.transactions[0]));
  EXPECT_EQ(short_view["validator"], "zPubv");

  json full = block_view_to_json(make_block_view(b, true));
  EXPECT_EQ(full.size(), 11u);
  EXPECT_EQ(full.dump().rfind(R"({"full_transactions":[{"amount":"340282366920938463463374607431768211455",)", 0), 0u);
  EXPECT_EQ(full["full_transactions"][0]["data_payload"], json::parse("[0,255]"));

  ZBlock empty;
  json none = block_view_to_json(make_block_view(empty, false));
  EXPECT_EQ(none["transactions"], 0);
  EXPECT_TRUE(none["transaction_ids"].is_array() && none["transaction_ids"].empty());
}

TEST(PeerAnswers, LatestBlockFromAFullView) {
  // A peer's whole block view, with the full transaction list.
  std::string view = block_view_to_json(make_block_view(sample_block(), true)).dump();
  std::string answer = view + ",\"id\":1}";
  ztypes::JsonReader r(answer);
  auto latest = read_latest_block_result(r);
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->height, 9u);
  EXPECT_EQ((*latest)->transactions, 1u);
  EXPECT_EQ((*latest)->timestamp, "2026-03-02T18:00:00.000250+00:00");
  EXPECT_EQ(r.peek(), ',');  // stands just behind the value

  ztypes::JsonReader null_reader(" null");
  auto none = read_latest_block_result(null_reader);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(PeerAnswers, ReaderErrors) {
  const std::string six = R"("height":1,"hash":"h","previous_hash":"p","timestamp":"t","transactions":0,"validator":"v")";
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
    auto result = read_latest_block_result(r);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(strip_position(result.error()), error) << text;
  }
  ztypes::JsonReader list(R"([1,"h","p","t",0,"v"])");
  EXPECT_TRUE(read_latest_block_result(list).ok());
  std::string six_object = "{" + six + "}";
  ztypes::JsonReader obj(six_object);
  EXPECT_TRUE(read_latest_block_result(obj).ok());

  const std::pair<std::string, std::string> genesis_cases[] = {
      {R"({"genesis_hash":"g","chain_id":1,"total_supply":1000})", "invalid type: integer `1000`, expected a string"},
      {R"("g")", "invalid type: string \"g\", expected struct GenesisResult"},
      {R"(["g",1])", "invalid length 2, expected struct GenesisResult with 3 elements"},
  };
  for (const auto& [text, error] : genesis_cases) {
    ztypes::JsonReader r(text);
    auto result = read_genesis_result(r);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(strip_position(result.error()), error) << text;
  }
  std::string facts_text = std::string(R"({"chain_id":1383295057,"genesis_hash":")") + std::string(kGenesisHash) +
                           R"(","royalty_bps":1,"staking_amount":"100","treasury":{"a":[1]},"total_supply":"1000"})";
  ztypes::JsonReader facts(facts_text);
  auto genesis = read_genesis_result(facts);
  ASSERT_TRUE(genesis.ok()) << genesis.error();
  EXPECT_EQ(**genesis, (GenesisResult{std::string(kGenesisHash), 1383295057, "1000"}));
}

}  // namespace
}  // namespace zcore
