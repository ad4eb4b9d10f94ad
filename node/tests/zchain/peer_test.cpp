// Peer block acceptance: two nodes agree, refused blocks change nothing.
#include <gtest/gtest.h>

#include <set>

#include "chain_fixture.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/prepared_block.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "zcore/zchain/state_at.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"

using namespace zchain_test;
using zchain::Blockchain;
using zblock::ZBlock;
using ztx::ZTx;

namespace {

constexpr std::int64_t kStart = 1772323200 - 2 * 86'400;  // 2026-02-27T00:00:00Z

std::string payload_text(const ZTx& tx) { return std::string(tx.data_payload.begin(), tx.data_payload.end()); }

}  // namespace

TEST(PeerBlocks, TwoNodesAgreeAndTamperedBlocksChangeNothing) {
  ztypes::FixedClock clock{{kStart, 0}};
  PeerNode a, b;
  a.open(clock);
  b.open(clock);
  // Key 1 produces under its "0x" address, as a node on its defaults does, and
  // spends its rewards; friends are paid under several spellings of their addresses.
  const std::string validator = "0x" + std::string(kKey1Address).substr(4);
  ASSERT_TRUE(zchain::add_validator(a.chain, validator, coins(10'000)).ok());
  ASSERT_TRUE(zchain::add_validator(b.chain, validator, coins(10'000)).ok());
  auto friend_spelling = [](int step) {
    const std::string address = account("friend" + std::to_string(step % 4));
    std::string upper_digits = address.substr(4);
    for (char& c : upper_digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return step % 2 == 0 ? address : (step % 4 == 1 ? "0x" : "zPub") + upper_digits;
  };

  const std::pair<Amount, Amount> a_reserves{a.chain.exchange.amm_zanvo_reserve, a.chain.exchange.amm_eur_reserve};
  std::uint64_t nonce = 0;
  std::size_t shipped = 1;  // genesis is common
  std::set<std::string> payloads_seen;
  auto ship = [&] {
    while (shipped < a.chain.blocks.size()) {
      const ZBlock& block = a.chain.blocks[shipped++];
      for (const auto& tx : block.transactions) payloads_seen.insert(payload_text(tx));
      auto status = zchain::add_peer_block(b.chain, block);
      ASSERT_TRUE(status.ok()) << "block " << block.index << ": " << status.error();
      ASSERT_EQ(state_dump(b.chain), state_dump(a.chain)) << "after block " << block.index;
      EXPECT_FIGURES(b.chain);
    }
    EXPECT_FIGURES(a.chain);
  };
  auto refused_unchanged = [&](ZBlock block, const std::string& error) {
    const std::string before = state_dump(b.chain);
    const auto stored = b.store->entries();
    auto status = zchain::add_peer_block(b.chain, std::move(block));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), error);
    EXPECT_EQ(state_dump(b.chain), before);
    EXPECT_EQ(b.store->entries(), stored);
    EXPECT_FIGURES(b.chain);
  };
  auto signed_transfer = [&](const std::string& to, Amount amount) {
    ZTx tx{kKey1Address, to, amount, 1'000, nonce++, "", {}};
    sign_tx(tx, secret_key(1));
    return tx;
  };

  for (int step = 0; step < 50; ++step) {
    clock.set({kStart + step * 43'200, 0});  // twelve hours a block: crosses 1 and 8 March
    if (step % 3 == 1 && zchain::balance_of(a.chain, kKey1Address) > coins(10)) {
      const ZTx tx = signed_transfer(friend_spelling(step), coins(2) + 123);
      ASSERT_TRUE(zchain::submit_transfer(a.chain, tx).ok());
      ship();
      if (step == 4) {
        // Tampered copies of the next sealed transfer.
        ZTx next = signed_transfer(account("friend9"), coins(1));
        ZBlock sealed;
        sealed.index = a.chain.height;
        sealed.previous_hash = a.chain.tip_hash;
        sealed.timestamp = clock.now();
        sealed.transactions = {next};
        sealed.transactions[0].amount += 1;
        refused_unchanged(sealed, "Invalid transaction");
        sealed.transactions = {next};
        sealed.transactions[0].receiver = account("thief");
        refused_unchanged(sealed, "Invalid transaction");
        sealed.transactions = {ZTx{std::string(zcore::kTreasuryAddress), account("thief"), coins(5), 0, 1, "", {}}};
        refused_unchanged(sealed, "Invalid transaction");
        sealed.transactions = {tx};  // already applied
        refused_unchanged(sealed, "Transaction already processed");
        // The same transfer with its signature spelled in upper case: a new
        // id, so only the signature check stops it from paying twice.
        for (std::size_t i = 4; i < tx.signature.size(); ++i)
          sealed.transactions[0].signature[i] = static_cast<char>(std::toupper(tx.signature[i]));
        ASSERT_NE(sealed.transactions[0].signature, tx.signature);
        refused_unchanged(sealed, "Invalid transaction");
        sealed.transactions = {next, next};
        refused_unchanged(sealed, "Transaction already processed");
        sealed.transactions = {next};
        sealed.index += 1;
        refused_unchanged(sealed, "Invalid block index (expected=" + std::to_string(a.chain.height) +
                                      ", got=" + std::to_string(a.chain.height + 1) + ")");
        sealed.index = a.chain.height - 1;  // linked to the tip, numbered below it
        refused_unchanged(sealed, "Invalid block index (expected=" + std::to_string(a.chain.height) +
                                      ", got=" + std::to_string(a.chain.height - 1) + ")");
        nonce--;  // `next` was never submitted
      }
    }
    if (step == 10) {
      ASSERT_TRUE(zchain::faucet_credit(a.chain, "zPubtester", coins(10)).ok());
      ship();
    }
    if (step == 31) {
      // A paid enrolment, at a price that makes the fee 100 coins on both
      // sides; the price goes back once its record has travelled.
      for (PeerNode* node : {&a, &b}) {
        node->chain.exchange.amm_zanvo_reserve = 1;
        node->chain.exchange.amm_eur_reserve = 10'000'000'000;
      }
      ASSERT_GT(zchain::balance_of(a.chain, kKey1Address), coins(100));
      auto stake = zchain::enroll_paid_validator(a.chain, kKey1Address, kKey1EnrolSig);
      ASSERT_TRUE(stake.ok()) << stake.error();
      // Blocks carry the payment; the validator table is each node's own.
      ASSERT_TRUE(zchain::add_validator(b.chain, kKey1Address, *stake).ok());
    }
    ASSERT_TRUE(zchain::produce_block(a.chain, validator, "").ok());
    if (step == 20) {
      ZBlock wrong_root = a.chain.blocks.back();
      wrong_root.state_root = "zTx" + std::string(64, '0');
      wrong_root.stake_proof.clear();
      // B has not seen this block yet: a wrong root is refused whole.
      ZBlock copy = wrong_root;
      refused_unchanged(copy, "Invalid state root");
    }
    ship();
    if (step == 31) {
      for (PeerNode* node : {&a, &b}) {
        node->chain.exchange.amm_zanvo_reserve = a_reserves.first;
        node->chain.exchange.amm_eur_reserve = a_reserves.second;
      }
    }
  }
  // Everything the producer can pay or record has travelled at least once.
  for (const char* p : {"validator_monthly_reward", "royalty_daily_distribution", "vesting_auto_claim", "faucet_credit",
                        "validator_registration_paid"})
    EXPECT_TRUE(payloads_seen.count(p)) << p;
  EXPECT_EQ(zchain::compute_state_root(a.chain), zchain::compute_state_root(b.chain));
  for (int step : {1, 3, 4, 6}) EXPECT_GT(zchain::balance_of(b.chain, friend_spelling(step)), 0) << friend_spelling(step);
  EXPECT_EQ(b.chain.ledger.balances.count(validator), 0u);

  // Both data directories reopen to the same state.
  const std::string final_a = state_dump(a.chain);
  a.open(clock);
  b.open(clock);
  EXPECT_EQ(state_dump(a.chain), final_a);
  EXPECT_EQ(state_dump(b.chain), final_a);
  EXPECT_FIGURES(a.chain);
  EXPECT_FIGURES(b.chain);
  // ... and from blocks alone (replay), as a directory without state keys would.
  for (PeerNode* node : {&a, &b}) {
    ASSERT_TRUE(node->store->remove_range("state:", "state;").ok());
    node->open(clock);
    EXPECT_EQ(zchain::compute_state_root(node->chain), zchain::compute_state_root(a.chain));
    EXPECT_FIGURES(node->chain);
  }
}

TEST(PeerBlocks, PreviousHashRuleAndStake) {
  ztypes::FixedClock clock{{kStart, 0}};
  PeerNode b;
  b.open(clock);
  const std::string tip = b.chain.tip_hash;
  struct Case {
    const char* name;
    std::uint64_t index;
    std::string previous;
    std::uint64_t height;  // chain height at the time
    std::string error_prefix;
    std::optional<zfork_guard::ForkEventKind> kind;
  };
  const Case cases[] = {
      {"index 0", 0, tip, 1, "FORK_GUARD: Tentative d'ajout d'un bloc d'index 0 — réécriture du genesis refusée.",
       zfork_guard::ForkEventKind::GenesisOverwriteAttempt},
      {"unlinked ahead", 5, "zTxdeadbeef", 4,
       "FORK_GUARD: Bloc #5 : previous_hash non canonique. Attendu=" + tip.substr(0, 20) +
           " Reçu=zTxdeadbeef. Type=UNAUTHORIZED_FORK.",
       zfork_guard::ForkEventKind::UnauthorizedFork},
      {"unlinked behind", 5, "zTxdeadbeef", 5, "FORK_GUARD: Bloc #5 : previous_hash non canonique.",
       zfork_guard::ForkEventKind::HistoryRewrite},
      {"linked, wrong index", 5, tip, 4, "Invalid block index (expected=4, got=5)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.chain.height = c.height;
    const auto events = b.chain.fork_guard.events.size();
    ZBlock block;
    block.index = c.index;
    block.previous_hash = c.previous;
    const std::string before = state_dump(b.chain);
    auto status = zchain::add_peer_block(b.chain, block);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().rfind(c.error_prefix, 0), 0u) << status.error();
    EXPECT_EQ(state_dump(b.chain), before);
    if (c.kind) {
      ASSERT_EQ(b.chain.fork_guard.events.size(), events + 1);
      EXPECT_EQ(b.chain.fork_guard.events.back().kind, *c.kind);
    } else {
      EXPECT_EQ(b.chain.fork_guard.events.size(), events);
    }
  }
  b.chain.height = 1;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(b.dir.path / "quarantine"),
                          std::filesystem::directory_iterator()),
            2);  // same second, same block hash for the two unlinked blocks: one file replaced

  // A registered producer needs 1000 coins staked and a matching proof.
  b.set->validators["zPubp"] = {"zPubp", coins(1000) - 1};
  ZBlock produced;
  produced.index = 1;
  produced.previous_hash = tip;
  produced.validator_signature = "zPubp";
  EXPECT_EQ(zchain::add_peer_block(b.chain, produced).error(), "Insufficient stake");
  b.set->validators["zPubp"].stake = coins(1000);
  produced.stake_proof = "zTxwrong";
  EXPECT_EQ(zchain::add_peer_block(b.chain, produced).error(), "Invalid stake proof");
  produced.stake_proof = ztypes::sha3_hex_id(ztypes::amount_to_text(coins(1000)));
  ASSERT_TRUE(zchain::add_peer_block(b.chain, produced).ok());
  EXPECT_EQ(b.chain.height, 2u);
  EXPECT_EQ(zchain::balance_of(b.chain, "zPubp"), coins(800));
  EXPECT_EQ(b.set->validators["zPubp"].stake, coins(1080));
}

// Where a peer block stands is known from its index and hashes alone.
TEST(PeerBlocks, PlaceFromIndexAndHashes) {
  ztypes::FixedClock clock{{kStart, 0}};
  PeerNode b;
  b.open(clock);
  ASSERT_TRUE(zchain::add_validator(b.chain, kKey1Address, coins(10'000)).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(zchain::produce_block(b.chain, kKey1Address, "").ok());
  const std::string tip = b.chain.tip_hash;
  const std::string older = zchain::held_block_hash(b.chain, 1);
  using P = zchain::PeerBlockPlace;
  const struct {
    const char* name;
    std::uint64_t index;
    std::string previous, hash;
    P place;
  } cases[] = {
      {"the tip itself", 3, "x", tip, P::Held},
      {"an older held block", 1, "x", older, P::Held},
      {"next, on the tip", 4, tip, "zTxnew", P::Links},
      {"next index on another branch", 4, "zTxother", "zTxnew", P::Fork},
      {"the tip's index on another branch", 3, "zTxother", "zTxnew", P::Fork},
      {"below the tip", 2, "zTxother", "zTxnew", P::Stale},
      {"genesis index", 0, "", "zTxnew", P::Stale},
      {"beyond the next index", 6, "zTxother", "zTxnew", P::Ahead},
  };
  for (const auto& c : cases) EXPECT_EQ(zchain::place_peer_block(b.chain, c.index, c.previous, c.hash), c.place) << c.name;
}

// A block prepared without its signatures (it did not link when it came, or
// its hash was needed first) has them checked later: by the preparing side
// once it links, or by the chain. Every path reaches the same verdict, and a
// forged signature is refused whichever path it takes.
TEST(PeerBlocks, SignaturesCheckedLateReachTheSameVerdict) {
  ztypes::FixedClock clock{{kStart, 0}};
  PeerNode a;
  a.open(clock);
  ASSERT_TRUE(zchain::add_validator(a.chain, kKey1Address, coins(10'000)).ok());
  ASSERT_TRUE(zchain::produce_block(a.chain, kKey1Address, "").ok());
  const ZBlock first = a.chain.blocks.back();
  ZTx tx{kKey1Address, account("friend"), coins(1), 0, 1, "", {}};
  sign_tx(tx, secret_key(1));
  ASSERT_TRUE(zchain::submit_transfer(a.chain, tx).ok());
  const ZBlock good = a.chain.blocks.back();
  ZBlock forged = good;
  forged.transactions[0].signature = "zSig" + std::string(128, '1');

  // Remembers what it is told is valid, so a check that skipped the
  // signature shows as a missing entry.
  struct Memo final : zchain::SignatureMemo {
    std::set<std::pair<std::string, std::string>> valid;
    bool known_valid(std::string_view id, std::string_view sig) override {
      return valid.contains({std::string(id), std::string(sig)});
    }
    void remember_valid(std::string_view id, std::string_view sig) override { valid.emplace(id, sig); }
  };
  enum class Path { AtPrepare, AfterHashing, ByTheChain };
  const struct {
    const char* name;
    Path path;
  } paths[] = {{"checked as prepared", Path::AtPrepare},
               {"hashed, then checked", Path::AfterHashing},
               {"hashed, checked by the chain", Path::ByTheChain}};
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    PeerNode b;
    b.open(clock);
    ASSERT_TRUE(zchain::add_validator(b.chain, kKey1Address, coins(10'000)).ok());
    ASSERT_TRUE(zchain::add_peer_block(b.chain, first).ok());
    auto prepare = [&](const ZBlock& block, Memo& memo) {
      auto prepared = zchain::prepare_peer_block(block, &memo, p.path == Path::AtPrepare);
      EXPECT_EQ(prepared.hash(), zblock::hash_block(block));
      if (p.path == Path::AfterHashing) {
        zchain::check_peer_block_signatures(prepared, &memo);
        zchain::check_peer_block_signatures(prepared, &memo);  // a second call changes nothing
      }
      return prepared;
    };
    Memo memo;
    const std::string before = state_dump(b.chain);
    auto refused = zchain::add_peer_block(b.chain, prepare(forged, memo));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Invalid transaction");
    EXPECT_EQ(state_dump(b.chain), before);
    EXPECT_TRUE(memo.valid.empty());
    ASSERT_TRUE(zchain::add_peer_block(b.chain, prepare(good, memo)).ok());
    EXPECT_EQ(b.chain.tip_hash, a.chain.tip_hash);
    // The checks made before the chain's lock remember the valid signature.
    EXPECT_EQ(memo.valid.size(), p.path == Path::ByTheChain ? 0u : 1u);
  }
}

TEST(PeerBlocks, FromTheFutureIsMoreThanThirtySecondsAhead) {
  ZBlock block;
  block.timestamp = {kStart + 30, 999'999'999};
  EXPECT_FALSE(zchain::from_the_future(block, {kStart, 999'999'999}));
  block.timestamp.nanos = 0;
  block.timestamp.seconds = kStart + 31;
  EXPECT_TRUE(zchain::from_the_future(block, {kStart, 999'999'999}));
}

TEST(PeerBlocks, FailureInsideTheBlockRollsEverythingBack) {
  ztypes::FixedClock clock{{kStart, 0}};
  PeerNode b;
  b.open(clock);
  // Two transfers of one sender, each within its balance, together above it.
  const std::string evm_sender = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";
  put_balance(b.chain, kKey1Address, coins(3));
  ZTx first{kKey1Address, "zPubx", coins(2), 0, 1, "", {}};
  ZTx second{kKey1Address, "zPuby", coins(2), 0, 2, "", {}};
  sign_tx(first, secret_key(1));
  sign_tx(second, secret_key(1));
  ZBlock block;
  block.index = 1;
  block.previous_hash = b.chain.tip_hash;
  block.transactions = {first, second};
  const std::string before = state_dump(b.chain);
  const auto stored = b.store->entries();
  const std::size_t history_entries = b.chain.history->entry_count();
  auto status = zchain::add_peer_block(b.chain, block);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Insufficient balance for transaction");
  EXPECT_EQ(state_dump(b.chain), before);  // balances, counts and the history of blocks among them
  EXPECT_EQ(b.store->entries(), stored);
  EXPECT_EQ(zchain::eth_transaction_count(b.chain, evm_sender), 0u);
  EXPECT_EQ(b.chain.history->entry_count(), history_entries);
  EXPECT_FIGURES(b.chain);
  // Now the first one alone goes through, and its id is then refused.
  block.transactions = {first};
  ASSERT_TRUE(zchain::add_peer_block(b.chain, block).ok());
  EXPECT_EQ(zchain::eth_transaction_count(b.chain, evm_sender), 1u);
  EXPECT_EQ(zchain::balance_after(b.chain, kKey1Address, 0), coins(3));
  EXPECT_EQ(zchain::balance_after(b.chain, kKey1Address, 1), coins(1));
  block.index = 2;
  block.previous_hash = b.chain.tip_hash;
  EXPECT_EQ(zchain::add_peer_block(b.chain, block).error(), "Transaction already processed");
}

// The system records a peer may send: the stake and gas records a node
// queues for its own accounts, accepted in their one shape (the stake entry
// as the producer set it), refused in any other, and undone with the block
// when a later transaction fails; faucet records up to the faucet's cap.
TEST(PeerBlocks, SystemRecordShapes) {
  ztypes::FixedClock clock{{kStart, 0}};
  PeerNode b;
  b.open(clock);
  put_balance(b.chain, "zPubstaker", coins(1500));
  put_balance(b.chain, kKey1Address, coins(3));
  const std::string marker(zcore::kProtocolMarker);
  auto record = [&](std::string sender, std::string receiver, Amount amount, Amount fee, const std::string& payload) {
    return ZTx{std::move(sender), std::move(receiver), amount, fee, 1, marker,
               std::vector<std::uint8_t>(payload.begin(), payload.end())};
  };
  ZTx spend_two{kKey1Address, "zPubx", coins(2), 0, 1, "", {}};
  ZTx spend_two_more{kKey1Address, "zPuby", coins(2), 0, 2, "", {}};
  sign_tx(spend_two, secret_key(1));
  sign_tx(spend_two_more, secret_key(1));
  const std::string treasury(zcore::kTreasuryAddress);
  const std::string vesting(zcore::kVestingAddress);
  struct Case {
    const char* name;
    std::vector<ZTx> txs;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"stake for another account", {record("zPubstaker", "zPubother", coins(1000), 0, "validator_stake")},
       "Invalid transaction"},
      {"stake with a fee", {record("zPubstaker", "zPubstaker", coins(1000), 1, "validator_stake")}, "Invalid transaction"},
      {"stake of the treasury", {record(treasury, treasury, coins(1000), 0, "validator_stake")}, "Invalid transaction"},
      {"gas of the vesting account", {record(vesting, vesting, 1, 0, "contract_gas_charge")}, "Invalid transaction"},
      {"gas paid to another account", {record("zPubstaker", treasury, 1, 0, "contract_gas_charge")},
       "Invalid transaction"},
      {"another payload", {record("zPubstaker", "zPubstaker", 1, 0, "validator_unstake")}, "Invalid transaction"},
      {"stake above the balance", {record("zPubstaker", "zPubstaker", coins(1501), 0, "validator_stake")},
       "Insufficient balance for tx"},
      {"stake, then a transfer that fails",
       {record("zPubstaker", "zPubstaker", coins(1000), 0, "validator_stake"), spend_two, spend_two_more},
       "Insufficient balance for transaction"},
      {"stake and gas", {record("zPubstaker", "zPubstaker", coins(1000), 0, "validator_stake"),
                         record("zPubstaker", "zPubstaker", 7, 0, "contract_gas_charge"),
                         record("zPubnew", "zPubnew", 0, 0, "contract_gas_charge")}, ""},
      // An entry this node already holds takes the record's amount, as on the producer.
      {"restake, then a transfer that fails",
       {record("zPubstaker", "zPubstaker", coins(200), 0, "validator_stake"), spend_two, spend_two_more},
       "Insufficient balance for transaction"},
      {"restake", {record("zPubstaker", "zPubstaker", coins(200), 0, "validator_stake")}, ""},
      // Above the cap, faucet records could drain the treasury.
      {"faucet above the cap", {record(treasury, "zPubtester", coins(100) + 1, 0, "faucet_credit")},
       "Invalid transaction"},
      {"faucet at the cap", {record(treasury, "zPubtester", coins(100), 0, "faucet_credit")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZBlock block;
    block.index = b.chain.height;
    block.previous_hash = b.chain.tip_hash;
    block.validator_signature = "zPubproducer";  // not registered here: no stake check
    block.transactions = c.txs;
    const std::string before = state_dump(b.chain);
    const auto stored = b.store->entries();
    auto status = zchain::add_peer_block(b.chain, block);
    EXPECT_FIGURES(b.chain);
    if (!c.error.empty()) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), c.error);
      EXPECT_EQ(state_dump(b.chain), before);
      EXPECT_EQ(b.store->entries(), stored);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.error();
  }
  EXPECT_EQ(amount_str(zchain::balance_of(b.chain, "zPubstaker")), amount_str(coins(300) - 7));
  EXPECT_EQ(b.chain.ledger.balances.count("zPubnew"), 1u);
  EXPECT_EQ(amount_str(zchain::balance_of(b.chain, "zPubtester")), amount_str(coins(100)));  // a charge of 0 leaves the entry, as on the producer
  ASSERT_EQ(b.set->validators.count("zPubstaker"), 1u);
  EXPECT_EQ(amount_str(b.set->validators.at("zPubstaker").stake), amount_str(coins(200)));
  // The table went into the block's batch.
  EXPECT_NE(b.store->entries().at("meta:validators").find("\"zPubstaker\""), std::string::npos);
}
