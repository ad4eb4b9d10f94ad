// A wallet transaction is proven once: at the door for a local send, where a
// peer's block is prepared for one that arrives. Under the chain lock the
// proven form is used as it is; a form that does not belong to the block's
// transfer, or to this chain, is refused; and every answer by Ethereum hash is
// the same on the node that sealed the transaction and on the peer.
#include <gtest/gtest.h>

#include <type_traits>

#include "eth_node.hpp"
#include "zcore/zchain/prepared_block.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "ztypes/hash.hpp"

namespace zapi::eth_testing {
namespace {

// Only the decoders make a proven form: it cannot be built or filled in by hand.
static_assert(!std::is_default_constructible_v<ztx::SignedRawTx>);
static_assert(!std::is_aggregate_v<ztx::SignedRawTx>);

// Ethereum's recovery, counting the calls.
ztx::SignerRecovery counting(std::shared_ptr<int> calls) {
  return [calls](const ztypes::Digest32& digest, const ztypes::Scalar32& r, const ztypes::Scalar32& s, int id) {
    ++*calls;
    return ztypes::recover_signer(digest, r, s, id);
  };
}

ztx::RawEthTx typed(std::uint8_t type, std::uint64_t chain_id, std::uint64_t nonce, const Bytes& to) {
  ztx::RawEthTx tx;
  tx.type = type;
  tx.chain_id = chain_id;
  tx.nonce = nonce;
  tx.gas_limit = 21'000;
  tx.to = to;
  tx.value = kCoin / 4;
  tx.gas_price = 1'000'000'000;
  tx.max_fee_per_gas = 2'000'000'000;
  tx.max_priority_fee_per_gas = 1'000'000'000;
  return tx;
}

class WalletProof : public ::testing::Test {
 protected:
  void SetUp() override {
    for (EthNode* n : {&producer, &follower}) {
      n->fund(wallet.native, 10 * kCoin);
      n->fund(other.native, 10 * kCoin);
    }
  }
  // A block that links to the follower's tip holding `tx` alone.
  zblock::ZBlock next_block(const ztx::ZTx& tx) {
    zblock::ZBlock block;
    block.index = follower.chain().height;
    block.version = 1;
    block.previous_hash = follower.chain().tip_hash;
    block.timestamp = follower.chain().blocks.back().timestamp;
    block.transactions.push_back(tx);
    return block;
  }

  EthNode producer;
  EthNode follower;
  const Wallet wallet{0x61};
  const Wallet other{0x62};
  const Bytes to = Bytes(20, 0x44);
};

// Each kind of wallet signature, sealed by the producer, reaches the follower
// as a peer block. Prepared on the check pool, the block is applied with the
// signer recovered there: the chain recovers none. Prepared before it linked,
// or handed over bare, the chain recovers it once. Both nodes then answer the
// same by Ethereum hash.
TEST_F(WalletProof, PeerBlocksAreAppliedWithTheSignerRecoveredOnce) {
  auto producer_calls = std::make_shared<int>(0);
  auto follower_calls = std::make_shared<int>(0);
  producer.chain().books.env.recover_signer = counting(producer_calls);
  follower.chain().books.env.recover_signer = counting(follower_calls);

  const std::vector<Bytes> raws = {
      wallet.sign({.nonce = 0, .to = to, .value = kCoin}, kChainId),
      wallet.sign_typed(typed(2, kChainId, 1, to)),
      wallet.sign_typed(typed(1, kChainId, 2, to)),
      wallet.sign({.nonce = 3, .to = to, .value = kCoin}, std::nullopt),
  };
  const std::uint64_t first = producer.chain().height;
  std::vector<std::string> hashes;
  for (const Bytes& raw : raws) {
    hashes.push_back(producer.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]"));
    const auto digest = ztypes::keccak_256(raw);
    EXPECT_EQ(hashes.back(), hex0x(Bytes(digest.begin(), digest.end())));
  }
  // The door proved each one; the chain proved none again.
  EXPECT_EQ(*producer_calls, 0);
  ASSERT_EQ(producer.chain().height, first + raws.size());

  enum class Mode { OnThePool, BeforeItLinked, Bare };
  const struct {
    Mode mode;
    int recovered_by_chain;
  } modes[] = {{Mode::OnThePool, 0}, {Mode::BeforeItLinked, 1}, {Mode::Bare, 1}, {Mode::OnThePool, 0}};
  for (std::size_t i = 0; i < raws.size(); ++i) {
    SCOPED_TRACE(i);
    const zblock::ZBlock& block = producer.chain().blocks[first + i];
    const int before = *follower_calls;
    ztypes::Status added;
    switch (modes[i].mode) {
      case Mode::OnThePool:
        added = zchain::add_peer_block(follower.chain(), zchain::prepare_peer_block(block));
        break;
      case Mode::BeforeItLinked:
        added = zchain::add_peer_block(follower.chain(), zchain::prepare_peer_block(block, nullptr, false));
        break;
      case Mode::Bare:
        added = zchain::add_peer_block(follower.chain(), block);
        break;
    }
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ(*follower_calls - before, modes[i].recovered_by_chain);
  }
  EXPECT_EQ(follower.chain().ledger.balances, producer.chain().ledger.balances);
  EXPECT_EQ(zchain::compute_state_root(follower.chain()), zchain::compute_state_root(producer.chain()));

  for (const std::string& hash : hashes) {
    SCOPED_TRACE(hash);
    const std::string params = "[" + q(hash) + "]";
    const json tx = producer.result("eth_getTransactionByHash", params);
    EXPECT_EQ(tx["hash"], hash);
    EXPECT_EQ(tx["from"], wallet.evm);
    const json receipt = producer.result("eth_getTransactionReceipt", params);
    EXPECT_EQ(receipt["transactionHash"], hash);
    EXPECT_EQ(receipt["status"], "0x1");
    EXPECT_EQ(follower.result("eth_getTransactionByHash", params), tx);
    EXPECT_EQ(follower.result("eth_getTransactionReceipt", params), receipt);
  }
}

// A peer block whose wallet transaction is not what its raw bytes prove, or
// was signed for another chain, is refused whole, prepared on the pool or not.
TEST_F(WalletProof, PeerBlocksWhoseWalletTransactionDoesNotProveItselfAreRefused) {
  const ztx::ZTx genuine = ztx::read_raw_eth_tx(wallet.sign({.to = to, .value = kCoin}, kChainId), kChainId)->tx();
  const ztx::ZTx others = ztx::read_raw_eth_tx(other.sign({.to = to, .value = kCoin}, kChainId), kChainId)->tx();
  ztx::ZTx raised = genuine;
  raised.amount += 1;
  ztx::ZTx claimed = genuine;
  claimed.sender = other.native;
  ztx::ZTx borrowed = genuine;  // another wallet's raw bytes under this wallet's name
  borrowed.signature = others.signature;
  const ztx::ZTx chain_one = ztx::read_raw_eth_tx(wallet.sign({.to = to, .value = kCoin}, 1), 1)->tx();
  const ztx::ZTx typed_elsewhere =
      ztx::read_raw_eth_tx(wallet.sign_typed(typed(2, kChainId + 1, 0, to)), kChainId + 1)->tx();
  const struct {
    const char* name;
    const ztx::ZTx& tx;
  } cases[] = {
      {"amount raised", raised},
      {"sender renamed", claimed},
      {"another wallet's bytes", borrowed},
      {"EIP-155 signature for chain 1", chain_one},
      {"typed transaction for another chain", typed_elsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool on_the_pool : {true, false}) {
      const Snapshot before = snapshot(follower.chain());
      auto added = zchain::add_peer_block(follower.chain(),
                                          zchain::prepare_peer_block(next_block(c.tx), nullptr, on_the_pool));
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error(), "Invalid transaction");
      EXPECT_EQ(snapshot(follower.chain()), before);
    }
  }
  ASSERT_TRUE(zchain::add_peer_block(follower.chain(), zchain::prepare_peer_block(next_block(genuine))).ok());
}

// The proven form of one transfer does not stand for another, and a peer's
// sealed wallet transaction is not applied without one.
TEST_F(WalletProof, AProvenFormAppliesOnlyToItsOwnTransfer) {
  auto mine = ztx::read_raw_eth_tx(wallet.sign({.to = to, .value = kCoin}, kChainId), kChainId);
  auto theirs = ztx::read_raw_eth_tx(other.sign({.to = to, .value = kCoin}, kChainId), kChainId);
  ASSERT_TRUE(mine.ok() && theirs.ok());
  const zblock::ZBlock block = next_block(mine->tx());
  const Snapshot before = snapshot(follower.chain());
  const ztx::SignedRawTx* forms[] = {&*theirs, nullptr};
  for (const ztx::SignedRawTx* proven : forms) {
    auto applied = zchain::detail::apply_sealed_wallet_tx(follower.chain(), block, /*from_peer=*/true, proven);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), "Invalid transaction");
    EXPECT_EQ(snapshot(follower.chain()), before);
  }
}

}  // namespace
}  // namespace zapi::eth_testing
