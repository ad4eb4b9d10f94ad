// Native transfers to addresses that hold code: the code runs, its effects and
// receipt are sealed with the transfer, and replay and a peer reach the same
// state from the block alone; a refusal seals nothing, and a peer refuses a
// block whose payment the code refuses.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "zcore/zblock/zblock_codec.hpp"

using namespace zchain_test;
using zblock::ZBlock;
using ztx::ZTx;

namespace {

constexpr std::int64_t kStart = 1772323200;

zcore::EvmAddress bytes_of(const std::string& account_address) {
  zcore::EvmAddress out{};
  EXPECT_TRUE(ztypes::hex_decode_into(std::string_view(account_address).substr(4), out).ok());
  return out;
}

TEST(PaymentsToCode, SealedWithTheCodesEffectsAndAppliedAlikeByReplayAndPeers) {
  ztypes::FixedClock clock{{kStart, 0}};
  const std::string vault = account("vault"), no_receive = account("no receive");
  PeerNode a, b;
  for (PeerNode* node : {&a, &b}) {
    node->contracts = {bytes_of(vault), bytes_of(no_receive)};
    node->refusing = {bytes_of(no_receive)};
    node->open(clock);
  }
  std::size_t shipped = 1;
  auto ship = [&] {
    while (shipped < a.chain.blocks.size()) {
      const ZBlock& block = a.chain.blocks[shipped++];
      auto status = zchain::add_peer_block(b.chain, block);
      ASSERT_TRUE(status.ok()) << "block " << block.index << ": " << status.error();
    }
    ASSERT_EQ(state_dump(b.chain), state_dump(a.chain));
    ASSERT_EQ(fake_evm(b.chain).slots, fake_evm(a.chain).slots);
  };
  // Key 1 is paid by the faucet, whose record travels in a produced block.
  for (PeerNode* node : {&a, &b}) ASSERT_TRUE(zchain::add_validator(node->chain, kKey1Address, coins(10'000)).ok());
  ASSERT_TRUE(zchain::faucet_credit(a.chain, kKey1Address, coins(10)).ok());
  ASSERT_TRUE(zchain::produce_block(a.chain, kKey1Address, "").ok());
  ship();
  std::uint64_t nonce = 1;
  auto signed_to = [&](const std::string& to, Amount amount, Amount fee) {
    ZTx tx{kKey1Address, to, amount, fee, nonce++, "", {}};
    sign_tx(tx, secret_key(1));
    return tx;
  };

  // The vault's receive runs: it holds the whole amount, no royalty is taken,
  // the fee leaves the sender, and the receipt names the sealed block.
  const Amount sent = coins(2) + 123;
  const ZTx paid = signed_to(vault, sent, 1'000);
  const Amount pool = a.chain.payouts.royalty_pool, volume = a.chain.exchange.total_volume;
  const Amount funds = zchain::balance_of(a.chain, kKey1Address);
  auto hash = zchain::submit_transfer(a.chain, paid);
  ASSERT_TRUE(hash.ok()) << hash.error();
  EXPECT_EQ(zchain::balance_of(a.chain, vault), sent);
  EXPECT_EQ(zchain::balance_of(a.chain, kKey1Address), funds - sent - 1'000);
  EXPECT_EQ(a.chain.payouts.royalty_pool, pool);
  EXPECT_EQ(a.chain.exchange.total_volume, volume + sent);
  EXPECT_EQ(fake_evm(a.chain).slots.at("paid:" + vault.substr(4)), std::string(kKey1Address).substr(4));
  const auto& receipt = fake_evm(a.chain).receipts.at(ztx::hash_tx(paid));
  EXPECT_EQ(receipt.block_number, a.chain.blocks.back().index);
  EXPECT_EQ(receipt.block_hash, *hash);
  EXPECT_EQ(receipt.from, "0x" + std::string(kKey1Address).substr(4));
  EXPECT_EQ(receipt.to, "0x" + vault.substr(4));
  EXPECT_EQ(receipt.logs.size(), 1u);
  EXPECT_EQ(receipt.status, 1);
  // The block carries the transfer as signed, nothing more.
  ASSERT_EQ(a.chain.blocks.back().transactions.size(), 1u);
  EXPECT_EQ(a.chain.blocks.back().transactions[0], paid);
  ship();
  EXPECT_EQ(fake_evm(b.chain).receipts.count(ztx::hash_tx(paid)), 1u);

  // Refused by code without receive: no block, nothing moves on the producer...
  const std::string before = state_dump(a.chain);
  const ZTx refused = signed_to(no_receive, coins(1), 1'000);
  auto refusal = zchain::submit_transfer(a.chain, refused);
  ASSERT_FALSE(refusal.ok());
  EXPECT_EQ(refusal.error(), "Transfer refused by the receiving contract: EVM revert: 0x");
  EXPECT_EQ(state_dump(a.chain), before);
  // ... and a block that seals it anyway is refused by the peer, which keeps its state.
  ZBlock forged;
  forged.index = b.chain.height;
  forged.version = 1;
  forged.previous_hash = b.chain.tip_hash;
  forged.timestamp = clock.now();
  forged.transactions = {refused};
  const std::string peer_before = state_dump(b.chain);
  const auto peer_stored = b.store->entries();
  auto peer_refusal = zchain::add_peer_block(b.chain, forged);
  ASSERT_FALSE(peer_refusal.ok());
  EXPECT_EQ(peer_refusal.error(), "Transfer refused by the receiving contract: EVM revert: 0x");
  EXPECT_EQ(state_dump(b.chain), peer_before);
  EXPECT_EQ(b.store->entries(), peer_stored);

  // A payment to an account without code keeps the royalty.
  ASSERT_TRUE(zchain::submit_transfer(a.chain, signed_to(account("plain"), 10'000, 0)).ok());
  EXPECT_EQ(zchain::balance_of(a.chain, account("plain")), 9'999u);
  ship();

  // From the blocks alone (no state keys), both stores replay to the same state.
  const std::string final_state = state_dump(a.chain);
  for (PeerNode* node : {&a, &b}) {
    ASSERT_TRUE(node->store->remove_range("state:", "state;").ok());
    node->open(clock);
    EXPECT_EQ(state_dump(node->chain), final_state);
    EXPECT_EQ(fake_evm(node->chain).receipts.count(ztx::hash_tx(paid)), 1u);
    EXPECT_EQ(fake_evm(node->chain).slots.count("paid:" + vault.substr(4)), 1u);
    EXPECT_FIGURES(node->chain);
  }
}

}  // namespace
