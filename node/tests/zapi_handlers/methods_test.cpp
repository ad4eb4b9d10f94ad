// The native methods against a real chain on an in-memory store.
#include <gtest/gtest.h>

#include "config/network.hpp"
#include "support/genesis_vectors.hpp"
#include "support/answer_readers.hpp"
#include "test_chain.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/json_reader.hpp"

namespace zapi {
namespace {

using testing::TestChain;
using testing::TestKey;

// These fixed values tie the tests to one genesis block. A change to the block or transaction
// encoding, or to the genesis contents, shows up here as a different hash.
const std::string kGenesisHash = "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";
const std::string kGenesisTx = "zTxf802505dea4a45c4051c7a6cda3a9cb9d8c8f035e215d9469f9cd67051f523b2";
const std::string kTreasury = "zPub0000000000000000000000000000000000000001";
const std::string kVesting = "zPub0000000000000000000000000000000000000002";
const std::string kCreator = "zPub0000000000000000000000000000000000000003";
// Compared byte for byte, so the sorted key order and the absence of spaces matter. transactions
// is a count, while transaction_ids lists the hashes.
const std::string kGenesisView =
    R"({"hash":"zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293","height":0,)"
    R"("previous_hash":"genesis","stake_proof":"","state_root":"","timestamp":"2026-03-02T18:00:00+00:00",)"
    R"("transaction_ids":["zTxf802505dea4a45c4051c7a6cda3a9cb9d8c8f035e215d9469f9cd67051f523b2"],)"
    R"("transactions":1,"validator":"","version":1})";
// One coin is 10^18 units, as the balances below show: 5 coins less 1 bp read 4999500000000000000.
constexpr ztypes::Amount kCoin = ztypes::kUnitsPerCoin;

// Builds the whole answer text around a result that is already JSON. The id is fixed at 1, the id
// that the answers from TestChain::call carry.
std::string ok(const std::string& result) { return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})"; }
// The message is pasted in without escaping, so it must not contain a quote or a backslash.
std::string refused(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":1})";
}

// On a new chain the tip and height 0 are the same block, so the lookups by tip, height and hash
// must all give the identical view.
TEST(BlockMethods, FreshChainServesGenesis) {
  TestChain t;
  EXPECT_EQ(t.call("get_latest_block", "[]"), ok(kGenesisView));
  EXPECT_EQ(t.call("get_latest_block", "42"), ok(kGenesisView));  // params ignored
  EXPECT_EQ(t.call("get_block", R"({"height":0})"), ok(kGenesisView));
  // The unknown member x is ignored, and this name answers just like get_block.
  EXPECT_EQ(t.call("get_block_by_height", R"({"height":0,"x":1})"), ok(kGenesisView));
  EXPECT_EQ(t.call("get_block_by_hash", R"({"hash":")" + kGenesisHash + R"("})"), ok(kGenesisView));
  // Keys are sorted and full_transactions comes before hash, so the full view is that one member
  // followed by the plain view. substr(1) drops the plain view's opening brace, since the text in
  // front already supplies one.
  const std::string full_genesis =
      R"({"full_transactions":[{"amount":"100000000000000000000000000","data_payload":[],"fee":"0","nonce":1,)"
      R"("receiver":"zPub0000000000000000000000000000000000000002",)"
      R"("sender":"zPub0000000000000000000000000000000000000001","signature":""}],)" +
      kGenesisView.substr(1);
  EXPECT_EQ(t.call("get_full_block", R"({"height":0})"), ok(full_genesis));
}

// Peers read these two answers with their own record readers.
TEST(BlockMethods, AnswersReadBackAsPeerRecords) {
  TestChain t;
  // Funding adds block 1, so the tip read back below differs from genesis and a reader that fell
  // back to genesis would be noticed.
  t.fund("zPub" + std::string(40, '7'), kCoin);
  // Only the result member is handed on, because the record readers expect the bare record and not
  // the JSON-RPC envelope around it.
  const std::string latest = t.call_json("get_latest_block", "[]")["result"].dump();
  ztypes::JsonReader latest_reader(latest);
  auto block = ztest::read_latest_block_result(latest_reader);
  // There are two layers to check before the record may be used: ok() says the text could be read,
  // has_value() that it held a record at all.
  ASSERT_TRUE(block.ok()) << block.error();
  ASSERT_TRUE(block->has_value());
  EXPECT_EQ((*block)->height, 1u);
  EXPECT_EQ((*block)->hash, t.chain().tip_hash);
  EXPECT_EQ((*block)->transactions, 1u);
  const std::string genesis = t.call_json("get_genesis_info", "[]")["result"].dump();
  ztypes::JsonReader genesis_reader(genesis);
  auto facts = ztest::read_genesis_result(genesis_reader);
  ASSERT_TRUE(facts.ok()) << facts.error();
  ASSERT_TRUE(facts->has_value());
  EXPECT_EQ((*facts)->genesis_hash, kGenesisHash);
  EXPECT_EQ((*facts)->chain_id, zcore::kMainnetChainId);
  // The supply travels as a decimal string, since 10^27 units do not fit a 64-bit integer.
  EXPECT_EQ((*facts)->total_supply, "1000000000000000000000000000");
}

// Two kinds of refusal are kept apart: -32602 when the parameter has the wrong form, and -32000
// when the form is right but nothing is stored under it. get_full_block words its -32602
// differently from get_block.
TEST(BlockMethods, ParamErrors) {
  TestChain t;
  // The three escapes are the UTF-8 bytes of a long dash. A hex escape takes in every hex digit
  // that follows, so the space after \x94 is what ends it.
  const std::string height_required = "Invalid params \xE2\x80\x94 'height' required";
  struct Case {
    std::string method;
    std::string params;
    std::string answer;
  };
  // A height must be written as a non-negative integer within 64 bits: 1.0 and "0" are refused
  // although their values would fit, and 18446744073709551616 is 2^64, one too many. Hashes are
  // matched as exact text, so the genesis hash in capitals or without its zTx prefix is a valid
  // parameter that finds nothing.
  const std::vector<Case> cases = {
      {"get_block", R"({"height":1})", refused(-32000, "Block not found")},
      {"get_block", R"({"height":-1})", refused(-32602, "Invalid params")},
      {"get_block", R"({"height":1.0})", refused(-32602, "Invalid params")},
      {"get_block", R"({"height":"0"})", refused(-32602, "Invalid params")},
      {"get_block", R"({"height":18446744073709551616})", refused(-32602, "Invalid params")},
      {"get_block", R"({})", refused(-32602, "Invalid params")},
      {"get_block", R"([0])", refused(-32602, "Invalid params")},
      {"get_block", R"(null)", refused(-32602, "Invalid params")},
      {"get_block_by_hash", R"({"hash":5})", refused(-32602, "Invalid params")},
      {"get_block_by_hash", R"({"hash":"ZTX652990B4E20E77E7C8945E8B936776A98A90DE2990F956942F38E3EB52BC5293"})",
       refused(-32000, "Block not found")},
      {"get_block_by_hash", R"({"hash":"652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293"})",
       refused(-32000, "Block not found")},
      {"get_full_block", R"({"height":"0"})", refused(-32602, height_required)},
      {"get_full_block", R"({"height":-1})", refused(-32602, height_required)},
      {"get_full_block", R"({"height":1.0})", refused(-32602, height_required)},
      {"get_full_block", R"({})", refused(-32602, height_required)},
      {"get_full_block", R"([0])", refused(-32602, height_required)},
      {"get_full_block", R"({"height":1})", refused(-32000, "Block not found")},
      {"get_account_balance", R"({"address":7})", refused(-32602, "Invalid params")},
      {"get_account_balance", R"(["zPub"])", refused(-32602, "Invalid params")},
      {"get_transaction_details", R"([")" + std::string("zTx") + R"("])", refused(-32602, "Invalid params")},
      {"get_transaction_details", R"({"transaction_id":")" + kGenesisTx.substr(3) + R"("})",
       refused(-32000, "Transaction not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(t.call(c.method, c.params), c.answer) << c.method << " " << c.params;
}

TEST(BlockMethods, AccountBalanceForms) {
  TestChain t;
  // The same 40 digits as in native below, in capitals, so one funded account can be asked for
  // under several spellings.
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  const std::string native = "zPub" + std::string("abcdef0123456789abcdef0123456789abcdef01");
  // Of the 5 coins sent, a royalty of 1 bp is held back: 5 * 10^18 - 5 * 10^14 =
  // 4999500000000000000 units arrive.
  t.fund(native, 5 * kCoin);
  // A 0x address is turned into the native form in small letters, and both spellings in the answer
  // follow from that. substr(4) takes off the zPub prefix.
  EXPECT_EQ(t.call("get_account_balance", R"({"address":"0x)" + upper + R"("})"),
            ok(R"({"address":")" + native + R"(","balance":"4999500000000000000","evm_address":"0x)" +
               native.substr(4) + R"("})"));
  // A text that is no account has no balance to show: refused, not answered 0.
  for (const std::string& text : {"0x" + upper + "2", std::string("hello"), "zPub" + upper.substr(1), std::string("0xzz")})
    EXPECT_EQ(t.call("get_account_balance", R"({"address":")" + text + R"("})"), refused(-32602, "Invalid params"))
        << text;
  // A native address in capitals finds the same balance but is echoed as it was written, in both
  // fields, unlike the 0x form above.
  EXPECT_EQ(t.call("get_account_balance", R"({"address":"zPub)" + upper + R"("})"),
            ok(R"({"address":"zPub)" + upper + R"(","balance":"4999500000000000000","evm_address":"0x)" + upper +
               R"("})"));
}

TEST(BlockMethods, LookupsGoByIndexWhenTheWindowHasMoved) {
  TestChain t;
  // Each call adds one block with one transaction, which gives heights 1 to 5 on top of genesis.
  for (int i = 0; i < 5; ++i) t.fund("zPub" + std::string(39, '0') + "9", kCoin);
  auto& blocks = t.chain().blocks;
  ASSERT_EQ(blocks.back().index, 5u);
  // Taken while position and height still agree; once the front of the window is erased, blocks[2]
  // is a different block.
  const std::string hash_of_2 = zblock::hash_block(blocks[2]);
  // Kept from the time when genesis was still in the window, to be compared with the answer given
  // after it has left.
  const std::string genesis_tx_details =
      t.call("get_transaction_details", R"({"transaction_id":")" + kGenesisTx + R"("})");
  blocks.erase(blocks.begin(), blocks.begin() + 3);  // the window now starts at index 3
  // The blocks were erased behind the chain's back, so its figures are counted again before
  // anything is asked; the total of 3 below is one transaction for each of the blocks 3, 4 and 5.
  zchain::recount_figures(t.chain());
  // Height 2 is no longer held. Using the height as a position would return blocks[2], which is
  // now block 5, so the height and hash checks catch that mistake.
  const auto block2 = t.call_json("get_block", R"({"height":2})");
  EXPECT_EQ(block2["result"]["height"], 2);
  EXPECT_EQ(block2["result"]["hash"], hash_of_2);
  EXPECT_EQ(t.call_json("get_full_block", R"({"height":2})")["result"]["hash"], hash_of_2);
  EXPECT_EQ(t.call_json("get_latest_block", "[]")["result"]["height"], 5);
  EXPECT_EQ(t.call_json("get_chain_info", "[]")["result"]["height"], 5);
  EXPECT_EQ(t.call_json("get_chain_info", "[]")["result"]["genesis_hash"], kGenesisHash);
  EXPECT_EQ(t.call_json("get_chain_info", "[]")["result"]["total_transactions"], 3);  // the held window only
  EXPECT_EQ(t.call_json("get_genesis_info", "[]")["result"]["genesis_hash"], kGenesisHash);
  // One past the tip at height 5, which must be refused and not answered with the last block.
  EXPECT_EQ(t.call("get_block", R"({"height":6})"), refused(-32000, "Block not found"));
  // Blocks and transactions by id are found at any depth, with the same
  // answer, and follow new blocks.
  const std::string hash_of_4 = zblock::hash_block(blocks[1]);
  // Position 1 is height 4, because the window starts at 3.
  const std::string tx_of_4 = ztx::hash_tx(blocks[1].transactions[0]);
  EXPECT_EQ(t.call_json("get_block_by_hash", R"({"hash":")" + hash_of_4 + R"("})")["result"]["height"], 4);
  EXPECT_EQ(t.call_json("get_block_by_hash", R"({"hash":")" + hash_of_2 + R"("})")["result"], block2["result"]);
  EXPECT_EQ(t.call_json("get_transaction_details", R"({"transaction_id":")" + tx_of_4 + R"("})")["result"]
                ["block_height"],
            4);
  EXPECT_EQ(t.call("get_transaction_details", R"({"transaction_id":")" + kGenesisTx + R"("})"), genesis_tx_details);
  // A block added after the earlier lookups must be found by its hash as well, so an index built
  // once and then left alone would fail here.
  t.fund("zPub" + std::string(39, '0') + "9", kCoin);
  const std::string hash_of_6 = t.chain().tip_hash;
  EXPECT_EQ(t.call_json("get_block_by_hash", R"({"hash":")" + hash_of_6 + R"("})")["result"]["height"], 6);
}

TEST(ChainFacts, GenesisInfoSupplyAndTransactionDetails) {
  TestChain t;
  EXPECT_EQ(t.call("get_genesis_info", "null"), ok(ztest::genesis_info_json(zcore::kMainnetChainId)));
  // The transaction as stored, joined by its id and by the height and timestamp of the block that
  // holds it.
  EXPECT_EQ(t.call("get_transaction_details", R"({"transaction_id":")" + kGenesisTx + R"("})"),
            ok(R"({"amount":"100000000000000000000000000","block_height":0,"data_payload":[],"fee":"0","id":")" +
               kGenesisTx +
               R"(","nonce":1,"receiver":"zPub0000000000000000000000000000000000000002",)"
               R"("sender":"zPub0000000000000000000000000000000000000001","signature":"",)"
               R"("timestamp":"2026-03-02T18:00:00+00:00"})"));
  const std::string supply = R"({"circulating_supply":"1000000000000000000000000000",)"
                             R"("total_supply":"1000000000000000000000000000"})";
  EXPECT_EQ(t.call("get_total_supply", "[]"), ok(supply));
  EXPECT_EQ(t.call("zvn_getTotalSupply", "{}"), ok(supply));
  // The fee is credited to nobody and the royalty (1 bp) leaves the balances:
  // the circulating supply follows.
  ztx::ZTx tx{kTreasury, "zPub" + std::string(40, 'a'), 10 * kCoin, 3, 77, "", {}};
  ASSERT_TRUE(zchain::submit_transfer(t.chain(), tx, true).ok());
  // 10 coins are 10^19 units, and 1 bp of that is 10^15. With the fee of 3, the supply falls by
  // 1000000000000003 units from 10^27.
  EXPECT_EQ(t.call_json("get_total_supply", "[]")["result"]["circulating_supply"], "999999999998999999999999997");
  EXPECT_EQ(t.call("zvn_getTotalSupply", "[]"), t.call("get_total_supply", "[]"));
}

TEST(ChainFacts, ChainInfoOfAFreshChain) {
  TestChain t;
  // Copies the result out of a temporary answer; amm below refers into this copy.
  const json info = t.call_json("get_chain_info", "[]")["result"];
  EXPECT_EQ(info["height"], 0);
  EXPECT_EQ(info["total_transactions"], 1);
  EXPECT_EQ(info["total_supply"], "1000000000000000000000000000");
  EXPECT_EQ(info["consensus"], "ZSSP");
  EXPECT_EQ(info["version"], "2.0.0");
  EXPECT_EQ(info["genesis_hash"], kGenesisHash);
  EXPECT_EQ(info["chain_id"], zcore::kMainnetChainId);
  const json& amm = info["amm"];
  // The genesis transfer went through the trade rule, which moved the pool.
  EXPECT_EQ(amm["amm_zanvo_reserve"], "999990000");
  // The product of the reserves is held at 10^20, rounding down: 10^20 / 999990000 =
  // 100001000010.0001. Dividing the two reserves gives 100.002, which is why the nano price still
  // reads 100.
  EXPECT_EQ(amm["amm_eur_reserve_nano"], "100001000010");
  EXPECT_EQ(amm["amm_k"], "100000000000000000000");
  EXPECT_EQ(amm["current_price_nano_eur"], "100");
  EXPECT_EQ(amm["current_price_eur"], "0.00000100 EUR/ZANVO");
  EXPECT_EQ(amm["current_price_eur"], amm["genesis_price_eur"]);
  EXPECT_EQ(amm["oracle"]["history_points"], 1);
  // With a single history point the average, the low and the high are all that point.
  for (const char* key : {"twap_100_nano_eur", "all_time_low_nano_eur", "all_time_high_nano_eur"})
    EXPECT_EQ(amm["oracle"][key], "100") << key;
  // Any params give the same answer.
  EXPECT_EQ(t.call("get_chain_info", "42"), t.call("get_chain_info", "[]"));
}

// The exchange figures are edited in place without adding a block, so an answer kept from an
// earlier call must not be served again once they change.
TEST(ChainFacts, ChainInfoFollowsTheState) {
  TestChain t;
  auto& chain = t.chain();
  // 150 points, window 100: the newest 100 only.
  chain.exchange.price_history.clear();
  for (int i = 1; i <= 150; ++i) chain.exchange.price_history.push_back(zchain::PricePoint{ztypes::Amount(i)});
  json oracle = t.call_json("get_chain_info", "[]")["result"]["amm"]["oracle"];
  // The points 51 to 150 add up to 10050; the average of 100.5 is cut down to a whole number, not
  // rounded up.
  EXPECT_EQ(oracle["twap_100_nano_eur"], "100");  // (51 + ... + 150) / 100 = 100.5
  // The low of 1 lies outside the 100 newest points, which shows that low and high cover the whole
  // history and not the window.
  EXPECT_EQ(oracle["all_time_low_nano_eur"], "1");
  EXPECT_EQ(oracle["all_time_high_nano_eur"], "150");
  // resize keeps the oldest 40 points, 1 to 40. With fewer points than the window, the sum of 820
  // is divided by 40 and not by 100.
  chain.exchange.price_history.resize(40);
  oracle = t.call_json("get_chain_info", "[]")["result"]["amm"]["oracle"];
  EXPECT_EQ(oracle["twap_100_nano_eur"], "20");  // (1 + ... + 40) / 40 = 20.5
  // An empty reserve would be a division by zero in the price; the answer has to show zero for the
  // price and the market cap instead.
  chain.exchange.amm_zanvo_reserve = 0;
  const json amm = t.call_json("get_chain_info", "[]")["result"]["amm"];
  EXPECT_EQ(amm["current_price_eur"], "0.00000000 EUR/ZANVO");
  EXPECT_EQ(amm["estimated_market_cap_eur"], "0.00000000 EUR");
  // A new account shows at once.
  const auto before = t.call_json("get_chain_info", "[]")["result"]["accounts"].get<int>();
  t.fund("zPub" + std::string(39, '0') + "8", kCoin);
  EXPECT_EQ(t.call_json("get_chain_info", "[]")["result"]["accounts"].get<int>(), before + 1);
}

TEST(ChainFacts, StakingInfoAndAccountCount) {
  TestChain t;
  const json staking = t.call_json("get_staking_info", "null")["result"];
  ASSERT_EQ(staking["stakes"].size(), 1u);
  const json& stake = staking["stakes"][0];
  EXPECT_EQ(stake["staker"], kCreator);
  EXPECT_EQ(stake["staker_evm"], "0x0000000000000000000000000000000000000003");
  EXPECT_EQ(stake["amount"], "100000000000000000000000000");
  // Matches the two timestamps below: 1835200800 - 1772128800 = 63072000 seconds, or 730 days of
  // 86400. The start lies four days before the genesis block's own timestamp, so neither can be
  // derived from the other.
  EXPECT_EQ(stake["duration_days"], 730);
  EXPECT_EQ(stake["start_timestamp"], 1772128800);
  EXPECT_EQ(stake["end_timestamp"], 1835200800);
  EXPECT_EQ(stake["status"], "active");
  EXPECT_EQ(staking["pools"], json::array({"Zanvo Genesis Staking Pool"}));
  EXPECT_EQ(staking["total_staked"], "100000000000000000000000000");
  // The end second: completed; one second before: active with 0 days.
  t.clock().set({1835200800, 0});
  EXPECT_EQ(t.call_json("get_staking_info", "[]")["result"]["stakes"][0]["status"], "completed");
  // Setting the clock back makes the stake active again, so the status has to be worked out from
  // the clock at each request and not stored once it has completed.
  t.clock().set({1835200799, 0});
  const json last = t.call_json("get_staking_info", "[]")["result"]["stakes"][0];
  EXPECT_EQ(last["status"], "active");
  // One second is left, and only whole days count, so the result is 0 while the stake is still
  // active.
  EXPECT_EQ(last["remaining_days"], 0);

  const std::string count = t.call_json("zvn_getAccountCount", "[]")["result"];
  t.chain().ledger.balances["zPub" + std::string(40, 'e')] = 0;  // a zero entry does not count
  EXPECT_EQ(t.call_json("zvn_getAccountCount", "[]")["result"], count);
  // The count is a hex string with a 0x prefix, not a number. The creator's staked coins do not
  // add a third account.
  EXPECT_EQ(count, "0x2");  // treasury and vesting hold coins on a fresh chain
}

}  // namespace
}  // namespace zapi
