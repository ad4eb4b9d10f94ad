// Checked signatures remembered across blocks: only the very transfer that
// was checked passes unchecked, however the cache's table spreads entries.
#include <gtest/gtest.h>

#include <atomic>

#include "peer_checks/signature_cache.hpp"
#include "peer_checks/work_pool.hpp"
#include "zchain/chain_fixture.hpp"
#include "zcore/zchain/prepared_block.hpp"
#include "ztypes/hex.hpp"

namespace {

using namespace zchain_test;
using peer_checks::SignatureCache;

// Every entry in one bucket: lookups must compare whole keys.
std::size_t one_bucket(std::string_view) { return 7; }

// With room for two entries and every entry in one bucket, the answers rest on comparing keys, and
// eviction has to work inside that crowded bucket.
TEST(SignatureCache, KnowsOnlyTheExactPairAndForgetsTheOldest) {
  SignatureCache cache(2, one_bucket);
  cache.remember_valid("zTx01", "zSigaa");
  // A hit needs both halves to match. The pair "zTx0" and "1zSigaa" joins into the same characters
  // as the stored pair, so a key made by plain joining would wrongly match it.
  const struct {
    std::string_view id, signature;
    bool known;
  } lookups[] = {
      {"zTx01", "zSigaa", true},  {"zTx01", "zSigab", false}, {"zTx02", "zSigaa", false},
      {"zTx0", "1zSigaa", false}, {"", "", false},
  };
  for (const auto& l : lookups) EXPECT_EQ(cache.known_valid(l.id, l.signature), l.known) << l.id << " " << l.signature;

  cache.remember_valid("zTx02", "zSigbb");
  cache.remember_valid("zTx01", "zSigaa");  // already held: not added twice
  // A third pair passes the bound of two, so the oldest goes. That is zTx01: offering it again did
  // not make it newer than zTx02.
  cache.remember_valid("zTx03", "zSigcc");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.known_valid("zTx01", "zSigaa"));
  EXPECT_TRUE(cache.known_valid("zTx02", "zSigbb"));
  EXPECT_TRUE(cache.known_valid("zTx03", "zSigcc"));
}

// Preparing a block fills the cache; each tampered copy is then prepared with that same cache and
// must still be refused.
TEST(SignatureCache, ATamperedTransferIsCheckedAfresh) {
  ztypes::FixedClock clock{{1772323200, 0}};
  PeerNode node;
  node.open(clock);
  // The sender needs funds so that the genuine transfer can be applied at the end.
  put_balance(node.chain, kKey1Address, coins(100));
  // Keys kept too: a known sender's key must not let a tampered transfer through.
  SignatureCache cache(16, one_bucket, 16);
  ztx::ZTx genuine{kKey1Address, account("bob"), coins(1), 0, 1, "", {}};
  sign_tx(genuine, secret_key(1));
  // Builds on the chain's current height and tip. Refused blocks leave both as they were, so the
  // genuine block still fits after the loop.
  auto block_of = [&](const ztx::ZTx& tx) {
    zblock::ZBlock block;
    block.index = node.chain.height;
    block.previous_hash = node.chain.tip_hash;
    block.timestamp = clock.now();
    block.transactions.push_back(tx);
    return block;
  };
  (void)zchain::prepare_peer_block(block_of(genuine), &cache);
  // Preparing alone files the signature; the block has not been added to the chain yet.
  ASSERT_EQ(cache.size(), 1u);
  ztypes::Address20 sender;
  // Skips the four-character prefix, leaving the 40 hex digits that make the 20 address bytes.
  ASSERT_TRUE(ztypes::hex_decode_into(std::string_view(kKey1Address).substr(4), sender).ok());
  ASSERT_TRUE(cache.public_keys()->known_key(sender).has_value());

  // Each row changes one thing after signing and keeps the rest. The signature row swaps the last
  // character for one that surely differs: '0' becomes '1', anything else becomes '0'.
  const struct {
    const char* name;
    void (*tamper)(ztx::ZTx&);
  } tampered[] = {
      {"amount", [](ztx::ZTx& tx) { tx.amount += 1; }},
      {"receiver", [](ztx::ZTx& tx) { tx.receiver = account("mallory"); }},
      {"nonce", [](ztx::ZTx& tx) { tx.nonce += 1; }},
      {"payload", [](ztx::ZTx& tx) { tx.data_payload = {1}; }},
      {"signature", [](ztx::ZTx& tx) { tx.signature.back() = tx.signature.back() == '0' ? '1' : '0'; }},
  };
  for (const auto& t : tampered) {
    ztx::ZTx tx = genuine;
    t.tamper(tx);
    auto added = zchain::add_peer_block(node.chain, zchain::prepare_peer_block(block_of(tx), &cache));
    ASSERT_FALSE(added.ok()) << t.name;
    EXPECT_EQ(added.error(), "Invalid transaction") << t.name;
  }
  // Still one entry: a signature that failed its check is not remembered.
  EXPECT_EQ(cache.size(), 1u);
  auto added = zchain::add_peer_block(node.chain, zchain::prepare_peer_block(block_of(genuine), &cache));
  EXPECT_TRUE(added.ok()) << added.error();
  EXPECT_GT(zchain::balance_of(node.chain, account("bob")), 0u);
}

TEST(PublicKeyCache, KeepsTheNewestAddressesUpToItsBound) {
  peer_checks::PublicKeyCache keys(2);
  // Addresses differ only in their last byte, keys only in their first.
  auto address = [](std::uint8_t b) {
    ztypes::Address20 a{};
    a[19] = b;
    return a;
  };
  auto key = [](std::uint8_t b) {
    ztypes::PublicKey64 k{};
    k[0] = b;
    return k;
  };
  keys.remember_key(address(1), key(1));
  keys.remember_key(address(2), key(2));
  keys.remember_key(address(1), key(9));  // held already: kept as first filed
  EXPECT_EQ(keys.known_key(address(1)), key(1));
  // Address 1 is dropped although it was offered last, because a repeat neither replaces its key
  // nor renews its place.
  keys.remember_key(address(3), key(3));
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_FALSE(keys.known_key(address(1)).has_value());
  EXPECT_EQ(keys.known_key(address(2)), key(2));
  EXPECT_EQ(keys.known_key(address(3)), key(3));
}

TEST(WorkPool, RunsEveryJobAndHandsBackResults) {
  std::atomic<int> ran{0};
  std::vector<std::future<int>> results;
  {
    // The inner scope ends the pool before the final count is read; ran is declared outside it and
    // so outlives every job that refers to it.
    peer_checks::WorkPool pool(3);
    for (int i = 0; i < 200; ++i) results.push_back(pool.run([i, &ran] {
      ++ran;
      return i * i;
    }));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(results[i].get(), i * i);
    // Posted jobs give back no future, so only the counter can show that they ran.
    for (int i = 0; i < 50; ++i) pool.post([&ran] { ++ran; });
  }  // jobs still queued run before the pool is gone
  // 200 jobs with results and 50 posted ones make 250.
  EXPECT_EQ(ran.load(), 250);
}

}  // namespace
