// Wallet transactions ahead of their sender's next nonce: they wait in the
// queue, are found by hash while they wait, are replaced only by a better
// offer, are bounded, expire, survive a restart, and are sealed in nonce
// order, each in a block of its own, once the gap fills.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "ztypes/hex.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "zcore/zchain/tx_pool.hpp"
#include "ztypes/hash.hpp"

namespace zapi::eth_testing {
namespace {

constexpr ztypes::Amount kGwei = 1'000'000'000;

class TxQueue : public ::testing::Test {
 protected:
  void SetUp() override { node.fund(wallet.native, 10 * kCoin); }

  Bytes payment(std::uint64_t nonce, ztypes::Amount value = 1, ztypes::Amount gas_price = kGwei) const {
    return wallet.sign({.nonce = nonce, .gas_price = gas_price, .to = to, .value = value}, kChainId);
  }
  json send(const Bytes& raw) { return node.call("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]"); }
  static std::string hash_of(const Bytes& raw) {
    const auto digest = ztypes::keccak_256(raw);
    return hex0x(Bytes(digest.begin(), digest.end()));
  }
  json tx_by_hash(const std::string& hash) { return node.result("eth_getTransactionByHash", "[" + q(hash) + "]"); }
  std::string count(const char* tag) {
    return node.result("eth_getTransactionCount", "[" + q(wallet.evm) + "," + q(tag) + "]").get<std::string>();
  }
  std::size_t stored_entries() {
    std::size_t n = 0;
    EXPECT_TRUE(node.store()
                    .scan(zchain::kTxPoolPrefix,
                          [&](std::string_view key, std::string_view) {
                            if (!key.starts_with(zchain::kTxPoolPrefix)) return false;
                            ++n;
                            return true;
                          })
                    .ok());
    return n;
  }

  EthNode node;
  Wallet wallet{0x61};
  Bytes to = Bytes(20, 0x62);
};

// Five sends signed with nonces n+4 … n, sent in that order: the first four
// wait (found by hash, block null, not counted by "pending" behind the gap),
// and the fifth seals all five, in nonce order, each in its own block.
TEST_F(TxQueue, ReversedNoncesAllSealInNonceOrder) {
  ASSERT_TRUE(send(payment(0)).contains("result"));
  const std::uint64_t n = 1;
  std::vector<Bytes> raws;
  for (std::uint64_t i = 0; i < 5; ++i) raws.push_back(payment(n + i, 100 + i));
  const std::uint64_t height = node.chain().height;
  for (int i = 4; i >= 1; --i) {
    const json answer = send(raws[i]);
    ASSERT_EQ(answer.value("result", json()), hash_of(raws[i])) << answer.dump();
    const json waiting = tx_by_hash(hash_of(raws[i]));
    EXPECT_TRUE(waiting["blockNumber"].is_null()) << waiting.dump();
    EXPECT_TRUE(waiting["blockHash"].is_null());
    EXPECT_TRUE(waiting["transactionIndex"].is_null());
    EXPECT_EQ(waiting["nonce"], eth_quantity(n + i));
    EXPECT_EQ(waiting["from"], wallet.evm);
    EXPECT_TRUE(node.result("eth_getTransactionReceipt", "[" + q(hash_of(raws[i])) + "]").is_null());
  }
  EXPECT_EQ(node.chain().height, height);
  EXPECT_EQ(stored_entries(), 4u);
  EXPECT_EQ(count("latest"), "0x1");
  EXPECT_EQ(count("pending"), "0x1");  // behind the gap: the wallet's next send fills it

  ASSERT_TRUE(send(raws[0]).contains("result"));
  ASSERT_EQ(node.chain().height, height + 5);
  for (std::uint64_t i = 0; i < 5; ++i) {
    const json receipt = node.result("eth_getTransactionReceipt", "[" + q(hash_of(raws[i])) + "]");
    ASSERT_TRUE(receipt.is_object()) << i;
    EXPECT_EQ(receipt["status"], "0x1");
    EXPECT_EQ(quantity(receipt["blockNumber"]), height + i) << "nonce " << n + i;
    EXPECT_EQ(node.chain().blocks[node.chain().blocks.size() - 5 + i].transactions.size(), 1u);
  }
  EXPECT_EQ(count("latest"), "0x6");
  EXPECT_EQ(count("pending"), "0x6");
  EXPECT_EQ(node.chain().tx_pool.count, 0u);
  EXPECT_EQ(stored_entries(), 0u);
}

// The rules of the queue: a copy is known, a same-nonce offer needs 10 % more
// in fee cap and tip, an unfunded one is refused, and the bounds per sender
// and in all hold. Refusals leave the queue as it was.
TEST_F(TxQueue, ReplacementsAndBounds) {
  const Bytes first = payment(3, 1, 10 * kGwei);
  ASSERT_TRUE(send(first).contains("result"));
  struct Case {
    const char* name;
    Bytes raw;
    std::string refusal;  // empty: taken
  };
  ztx::RawEthTx typed;
  typed.type = 2;
  typed.chain_id = kChainId;
  typed.nonce = 3;
  typed.gas_limit = 21'000;
  typed.to = to;
  typed.value = 1;
  typed.max_fee_per_gas = 11 * kGwei;
  typed.max_priority_fee_per_gas = 11 * kGwei;
  ztx::RawEthTx tip_short = typed;
  tip_short.max_fee_per_gas = 50 * kGwei;
  tip_short.max_priority_fee_per_gas = 11 * kGwei - 1;
  const Case cases[] = {
      {"the same bytes", first, "already known"},
      {"9.99 % more", payment(3, 1, 11 * kGwei - 1), "replacement transaction underpriced"},
      {"a fee cap 10 % higher with a tip short of it", wallet.sign_typed(tip_short), "replacement transaction underpriced"},
      {"unfunded", payment(4, 10 * kCoin), "insufficient funds for gas * price + value: balance 10000000000000000000, "
                                           "cost 10000021000000000000"},
      {"10 % more in both", wallet.sign_typed(typed), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = send(c.raw);
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.value("result", json()), hash_of(c.raw)) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"]["code"], -32000);
      EXPECT_EQ(answer["error"]["message"], c.refusal);
    }
  }
  EXPECT_TRUE(tx_by_hash(hash_of(first)).is_null());
  EXPECT_EQ(tx_by_hash(hash_of(wallet.sign_typed(typed)))["maxPriorityFeePerGas"], eth_quantity(11 * kGwei));
  EXPECT_EQ(node.chain().tx_pool.count, 1u);
  EXPECT_EQ(stored_entries(), 1u);

  auto& limits = node.chain().tx_pool.limits;
  limits.per_sender = 2;
  ASSERT_TRUE(send(payment(4)).contains("result"));
  EXPECT_EQ(send(payment(5))["error"]["message"], "account limit exceeded: at most 2 queued transactions per sender");
  limits.per_sender = 64;
  limits.total = 3;
  const Wallet other(0x63);
  node.fund(other.native, kCoin);
  ASSERT_TRUE(send(other.sign({.nonce = 1, .to = to, .value = 1}, kChainId)).contains("result"));
  EXPECT_EQ(send(other.sign({.nonce = 2, .to = to, .value = 1}, kChainId))["error"]["message"],
            "txpool is full: at most 3 queued transactions");
  EXPECT_EQ(node.chain().tx_pool.count, 3u);
}

// A queued transaction is stored until sealed or dropped: it survives a
// restart and is sealed once its gap fills; one whose nonce another
// transaction took, or whose time ran out, is dropped and no longer found.
TEST_F(TxQueue, SurvivesARestartAndExpires) {
  const Bytes ahead = payment(1, 7);
  const Bytes later = payment(2, 8);
  ASSERT_TRUE(send(ahead).contains("result"));
  ASSERT_TRUE(send(later).contains("result"));
  node.reopen();
  EXPECT_EQ(node.chain().tx_pool.count, 2u);
  EXPECT_TRUE(tx_by_hash(hash_of(ahead))["blockNumber"].is_null());
  const std::uint64_t height = node.chain().height;
  ASSERT_TRUE(send(payment(0)).contains("result"));
  EXPECT_EQ(node.chain().height, height + 3);
  EXPECT_EQ(node.result("eth_getTransactionReceipt", "[" + q(hash_of(later)) + "]")["status"], "0x1");
  EXPECT_EQ(stored_entries(), 0u);

  // Its lifetime passes: no longer found, and gone from the store at the next write.
  const Bytes stale = payment(9);
  ASSERT_TRUE(send(stale).contains("result"));
  node.advance_clock(node.chain().tx_pool.limits.lifetime_secs);
  EXPECT_TRUE(tx_by_hash(hash_of(stale)).is_null());
  ASSERT_TRUE(send(payment(5)).contains("result"));
  EXPECT_EQ(node.chain().tx_pool.count, 1u);
  EXPECT_EQ(stored_entries(), 1u);
}

// A queued transaction that can no longer pay when its turn comes leaves the
// queue with a line; the transaction that filled the gap stands.
TEST_F(TxQueue, OneThatCannotPayWhenItsTurnComesIsDropped) {
  const Bytes rich = payment(1, 6 * kCoin);
  ASSERT_TRUE(send(rich).contains("result"));
  const Bytes spend = payment(0, 5 * kCoin);
  ASSERT_TRUE(send(spend).contains("result"));
  EXPECT_EQ(node.result("eth_getTransactionReceipt", "[" + q(hash_of(spend)) + "]")["status"], "0x1");
  EXPECT_TRUE(tx_by_hash(hash_of(rich)).is_null());
  EXPECT_EQ(node.chain().tx_pool.count, 0u);
  EXPECT_EQ(stored_entries(), 0u);
  EXPECT_NE(node.log_text().find("Queued transaction " + hash_of(rich) + " dropped: insufficient funds"),
            std::string::npos)
      << node.log_text();
}

// The pending count goes on through the queued transactions that continue
// the sender's count, and stops at one whose lifetime ran out: that one will
// never be sealed, even while it still sits at the count (its turn came with
// a block sealed for its sender, and the queue was not looked at yet).
TEST_F(TxQueue, PendingCountStopsAtAQueuedTransactionWhoseTimeRanOut) {
  struct Case {
    const char* name;
    std::int64_t aged;  // seconds since it was queued, when its turn comes
    std::string pending;
  };
  const std::int64_t lifetime = node.chain().tx_pool.limits.lifetime_secs;
  const Case cases[] = {
      {"queued a moment ago", 1, "0x2"},
      {"its lifetime just over", lifetime, "0x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EthNode fresh;
    fresh.fund(wallet.native, 10 * kCoin);
    const json queued = fresh.call("eth_sendRawTransaction", "[" + q(hex0x(payment(1))) + "]");
    ASSERT_TRUE(queued.contains("result")) << queued.dump();
    fresh.advance_clock(c.aged);
    auto turn = ztx::read_raw_eth_tx(payment(0), kChainId);
    ASSERT_TRUE(turn.ok()) << turn.error();
    ASSERT_TRUE(zchain::submit_raw_eth_tx(fresh.chain(), *turn).ok());
    ASSERT_EQ(fresh.chain().tx_pool.count, 1u);  // still queued, at the count
    EXPECT_EQ(fresh.result("eth_getTransactionCount", "[" + q(wallet.evm) + ",\"latest\"]"), "0x1");
    EXPECT_EQ(fresh.result("eth_getTransactionCount", "[" + q(wallet.evm) + ",\"pending\"]"), c.pending);
  }
}

// A stored entry that cannot be read stops the opening with a message naming it.
TEST_F(TxQueue, ADamagedEntryStopsTheOpening) {
  ASSERT_TRUE(send(payment(1)).contains("result"));
  const std::string key = zchain::tx_pool_key(wallet.native, 1);
  ASSERT_TRUE(node.store().put(key, "1772712000 f8zz").ok());
  try {
    node.reopen();
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to load the queue of future nonces: record " + key), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zapi::eth_testing
