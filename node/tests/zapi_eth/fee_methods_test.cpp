// Fee estimation: eth_maxPriorityFeePerGas suggests what a tip buys here
// (nothing: every valid transaction is sealed at once), however much wallets
// paid, and eth_feeHistory reports the base fee, gas used and tips per block,
// weighted by gas.
#include <gtest/gtest.h>

#include "eth_node.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

constexpr ztypes::Amount kGwei = 1'000'000'000;

class FeeMethods : public ::testing::Test {
 protected:
  void SetUp() override { node.fund(wallet.native, 10 * kCoin); }
  // A payment paying `tip` above the base fee: legacy (its price) or fee-market (its tip).
  void pay(ztypes::Amount tip, bool typed) {
    Bytes raw;
    if (typed) {
      ztx::RawEthTx tx;
      tx.type = 2;
      tx.chain_id = kChainId;
      tx.nonce = nonce++;
      tx.gas_limit = 21'000;
      tx.to = Bytes(20, 0x91);
      tx.value = 1;
      tx.max_fee_per_gas = 10 * kGwei;
      tx.max_priority_fee_per_gas = tip;
      raw = wallet.sign_typed(tx);
    } else {
      raw = wallet.sign({.nonce = nonce++, .gas_price = kGwei + tip, .to = Bytes(20, 0x91), .value = 1}, kChainId);
    }
    ASSERT_TRUE(node.call("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]").contains("result"));
  }
  std::string tip_now() { return node.result("eth_maxPriorityFeePerGas", "[]"); }

  EthNode node;
  Wallet wallet{0x91};
  std::uint64_t nonce = 0;
};

// web3.js tips 2.5 gwei whatever it is told; a suggestion drawn from what
// was paid would climb after it, and every wallet would pay that tip too.
TEST_F(FeeMethods, TheSuggestedTipDoesNotClimbWithWhatWalletsPaid) {
  const std::string fresh = tip_now();
  EXPECT_EQ(fresh, "0x0");
  const ztypes::Amount web3_tip = 5 * kGwei / 2;
  for (int i = 0; i < 100; ++i) ASSERT_NO_FATAL_FAILURE(pay(web3_tip, i % 2 == 0));
  EXPECT_EQ(tip_now(), fresh);
  // What was paid is still reported as paid.
  const json history = node.result("eth_feeHistory", "[\"0x64\",\"latest\",[0,100]]");
  ASSERT_EQ(history["reward"].size(), 100u);
  for (const json& rewards : history["reward"]) EXPECT_EQ(rewards, json({eth_quantity(web3_tip), eth_quantity(web3_tip)}));
}

TEST_F(FeeMethods, FeeHistoryOfTheHeldBlocks) {
  pay(2 * kGwei, false);
  pay(kGwei / 2, true);
  const std::uint64_t tip = node.chain().blocks.back().index;
  const json history = node.result("eth_feeHistory", "[\"0x3\",\"latest\",[0,50,100]]");
  const json block_before = node.result("eth_getBlockByNumber", "[" + q(eth_quantity(tip - 2)) + ",false]");
  const double before_ratio =
      static_cast<double>(std::stoull(block_before["gasUsed"].get<std::string>().substr(2), nullptr, 16)) / 30'000'000.0;
  const json expected = {
      {"oldestBlock", eth_quantity(tip - 2)},
      {"baseFeePerGas", {"0x3b9aca00", "0x3b9aca00", "0x3b9aca00", "0x3b9aca00"}},
      {"gasUsedRatio", {before_ratio, 0.0007, 0.0007}},
      {"reward",
       {{"0x0", "0x0", "0x0"},
        {eth_quantity(2 * kGwei), eth_quantity(2 * kGwei), eth_quantity(2 * kGwei)},
        {eth_quantity(kGwei / 2), eth_quantity(kGwei / 2), eth_quantity(kGwei / 2)}}},
  };
  EXPECT_EQ(history, expected);
  // Without percentiles there is no reward; a count past the held blocks answers those held.
  const json plain = node.result("eth_feeHistory", "[2, \"latest\"]");
  EXPECT_FALSE(plain.contains("reward"));
  EXPECT_EQ(plain["gasUsedRatio"].size(), 2u);
  const json all = node.result("eth_feeHistory", "[\"0x400\", \"latest\", []]");
  EXPECT_EQ(all["oldestBlock"], eth_quantity(node.chain().blocks.front().index));
  EXPECT_EQ(all["gasUsedRatio"].size(), node.chain().blocks.size());
  EXPECT_EQ(node.result("eth_feeHistory", "[\"0x0\", \"latest\", []]"),
            json({{"oldestBlock", "0x0"}, {"baseFeePerGas", json::array()}, {"gasUsedRatio", json::array()}, {"reward", json::array()}}));

  struct Case {
    std::string params;
    int code;
    std::string message;
  };
  const Case refusals[] = {
      {"[\"abc\", \"latest\", []]", -32602, "Invalid params: invalid blockCount"},
      {"[1]", -32602, "Invalid params: expected [blockCount, newestBlock, rewardPercentiles]"},
      {"[1, \"Latest\", []]", -32602, "Invalid params: invalid block number or tag: Latest"},
      {"[1, \"0xffff\", []]", -32000, "request beyond head block: requested 65535, head " + std::to_string(tip)},
      {"[1, \"latest\", [50, 10]]", -32602, "Invalid params: invalid reward percentile: 10"},
      {"[1, \"latest\", [101]]", -32602, "Invalid params: invalid reward percentile: 101"},
      {"[1, \"latest\", 5]", -32602, "Invalid params: rewardPercentiles must be a list"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.params);
    const json answer = node.call("eth_feeHistory", c.params);
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(answer["error"]["message"], c.message);
  }
}

}  // namespace
}  // namespace zapi::eth_testing
