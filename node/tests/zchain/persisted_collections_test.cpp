// The table of persisted collections: for every row, a change that fails to
// be stored leaves the collection (and every other one) as it was, and a
// change that is stored survives a reopening. Driven by the table: a new row
// is checked here once it has a probe below.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "chain_fixture.hpp"
#include "support/raw_wallet.hpp"
#include "zcore/zchain/governance.hpp"
#include "zcore/zchain/persisted_collections.hpp"
#include "zcore/zchain/promo.hpp"
#include "zcore/zchain/tx_pool.hpp"
#include "zcore/stored_records.hpp"

using namespace zchain_test;
using zchain::detail::CollectionField;
using zchain::detail::CollectionRollback;
using zchain::detail::kCollections;

namespace {

constexpr std::uint64_t kNow = 1773000000;

/// A chain of its own for one row: memory store, data folder, reopened as a restart does.
struct RowChain {
  ztypes::FixedClock clock{{kNow, 0}};
  ztest::CaptureSink log;
  TempDir dir;
  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  zchain::Blockchain chain;
  std::uint64_t nonce = 0;

  ::testing::AssertionResult open() {
    auto opened = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
    if (!opened.ok()) return ::testing::AssertionFailure() << "open: " << opened.error();
    chain = std::move(*opened);
    return ::testing::AssertionSuccess();
  }
  ztypes::Status give(const std::string& to, Amount amount) {
    auto sent = fund(chain, to, amount, ++nonce);
    return sent.ok() ? ztypes::Status{} : ztypes::err(sent.code(), sent.error());
  }
};

ztypes::Status status_of(const ztypes::Status& s) { return s; }
template <class T>
ztypes::Status status_of(const ztypes::Result<T>& r) {
  return r.ok() ? ztypes::Status{} : ztypes::err(r.code(), r.error());
}

/// What makes a row's collection change: `prepare` runs with a working
/// store, `change` is the operation under test (its store write fails in the
/// rollback test). Each goes through the record's own operations.
struct Probe {
  std::function<ztypes::Status(RowChain&)> prepare;
  std::function<ztypes::Status(RowChain&)> change;
};

const std::string kHolder = account("holder");
const std::string kGuard = "guard-1";

ztypes::Status wrap(RowChain& r) { return zchain::bridge_wrap(r.chain, "wrap-guard", kHolder, 50'000); }

ztypes::Status open_promo(RowChain& r) { return zchain::open_promo_account(r.chain, kHolder, "test"); }

ztypes::Status fund_holder(RowChain& r) { return r.give(kHolder, coins(5000)); }

// A wallet transaction queued for a later nonce.
ztypes::Status queue_raw(RowChain& r) {
  const ztest::RawWallet wallet(7);
  const auto raw = wallet.sign({.nonce = 3, .to = ztest::RawWallet::Bytes(20, 0x42), .value = 1}, 1383295057);
  auto read = ztx::read_raw_eth_tx(raw, 1383295057);
  if (!read.ok()) return ztypes::err(read.error());
  return status_of(zchain::submit_or_queue_raw_eth_tx(r.chain, *read));
}

const std::map<std::string_view, Probe>& probes() {
  static const std::map<std::string_view, Probe> table{
      {"ledger.balances", {{}, fund_holder}},
      {"ledger.account_nonces", {{}, fund_holder}},
      {"ledger.vote_snapshots.before",
       {[](RowChain& r) { return status_of(zchain::take_vote_snapshot(r.chain)); }, fund_holder}},
      {"zwbtc.zwbtc_balances", {{}, wrap}},
      // Large enough to move the price, which records a point.
      {"exchange.price_history", {{}, [](RowChain& r) { return r.give(kHolder, coins(20'000)); }}},
      {"pending",
       {fund_holder,
        [](RowChain& r) { return status_of(zchain::bridge_swap_zanvo_for_zwbtc(r.chain, kGuard, kHolder, coins(10))); }}},
      {"validators", {fund_holder, [](RowChain& r) { return zchain::change_stake(r.chain, kGuard, kHolder, coins(2000)); }}},
      {"staking.stake_refundable",
       {fund_holder, [](RowChain& r) { return zchain::change_stake(r.chain, kGuard, kHolder, coins(2000)); }}},
      {"staking.used_stake_signatures",
       {fund_holder, [](RowChain& r) { return zchain::change_stake(r.chain, kGuard, kHolder, coins(2000)); }}},
      // At a price where the fee is 1000 coins.
      {"staking.used_enrolment_signatures",
       {[](RowChain& r) {
          r.chain.exchange.amm_zanvo_reserve = 1;
          r.chain.exchange.amm_eur_reserve = 1'000'000'000;
          return r.give(kKey1Address, coins(5000));
        },
        [](RowChain& r) { return status_of(zchain::enroll_paid_validator(r.chain, kKey1Address, kKey1EnrolSig)); }}},
      {"bridge.used_bridge_signatures", {{}, wrap}},
      {"bridge.btc_withdrawals",
       {wrap,
        [](RowChain& r) {
          return status_of(zchain::bridge_queue_withdrawal(r.chain, kGuard, kHolder, 20'000,
                                                           "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq"));
        }}},
      {"bridge.processed_btc_deposits",
       {{}, [](RowChain& r) { return zchain::bridge_credit_deposit(r.chain, std::string(64, 'a'), kHolder, 70'000); }}},
      {"promo.promo_locked", {{}, open_promo}},
      {"promo.promo_emails",
       {open_promo,
        [](RowChain& r) {
          return status_of(zchain::record_promo_identity(r.chain, kHolder, "Ann Example", "ann@example.org", "0612345678"));
        }}},
      {"promo.promo_phones",
       {open_promo,
        [](RowChain& r) {
          return status_of(zchain::record_promo_identity(r.chain, kHolder, "Ann Example", "ann@example.org", "0612345678"));
        }}},
      {"contracts.contracts",
       {fund_holder,
        [](RowChain& r) { return status_of(zchain::deploy_contract(r.chain, kHolder, "6080", 1, coins(1))); }}},
      {"tx_pool.by_hash",
       {[](RowChain& r) { return r.give(ztest::RawWallet(7).native, coins(100)); }, queue_raw}},
  };
  return table;
}

std::vector<std::any> save_all(const zchain::Blockchain& chain) {
  std::vector<std::any> out;
  for (const auto& row : kCollections) out.push_back(row.save(chain));
  return out;
}

// Opens a chain for `probe` and makes what it needs first.
void open_for(RowChain& r, const Probe& probe) {
  ASSERT_TRUE(r.open());
  if (probe.prepare) ASSERT_TRUE(probe.prepare(r).ok());
}

TEST(PersistedCollections, EveryRowHasAProbe) {
  for (const auto& row : kCollections)
    EXPECT_TRUE(probes().count(row.name)) << row.name << ": add a probe that changes it through the chain's operations";
}

TEST(PersistedCollections, AChangeThatFailsToBeStoredLeavesEveryCollectionAsItWas) {
  for (const CollectionField& row : kCollections) {
    SCOPED_TRACE(std::string(row.name));
    auto probe = probes().find(row.name);
    if (probe == probes().end()) continue;
    RowChain r;
    ASSERT_NO_FATAL_FAILURE(open_for(r, probe->second));
    const auto before = save_all(r.chain);
    // The store's code comes back: callers tell a store that takes no writes
    // for now from a refusal of the operation itself.
    r.store->fail_writes = true;
    r.store->fail_code = ztypes::ErrorCode::WritesRefused;
    const auto refused = probe->second.change(r);
    EXPECT_FALSE(refused.ok()) << "the probe did not reach the store";
    EXPECT_EQ(refused.code(), ztypes::ErrorCode::WritesRefused) << refused.error();
    r.store->fail_writes = false;
    for (std::size_t k = 0; k < kCollections.size(); ++k) {
      const auto& other = kCollections[k];
      // A noted vote value stays true whatever followed; it is not put back.
      if (other.on_rollback == CollectionRollback::Kept) continue;
      EXPECT_TRUE(other.same(r.chain, before[k])) << other.name << " changed (undone by " << other.undone_by << ")";
    }
    EXPECT_FIGURES(r.chain);
  }
}

TEST(PersistedCollections, AStoredChangeSurvivesAReopening) {
  for (const auto& row : kCollections) {
    SCOPED_TRACE(std::string(row.name));
    auto probe = probes().find(row.name);
    if (probe == probes().end()) continue;
    RowChain r;
    ASSERT_NO_FATAL_FAILURE(open_for(r, probe->second));
    const auto before = row.save(r.chain);
    auto changed = probe->second.change(r);
    ASSERT_TRUE(changed.ok()) << changed.error();
    ASSERT_FALSE(row.same(r.chain, before)) << "the probe does not change the collection";
    // The row names where the collection is stored.
    const auto entries = r.store->entries();
    auto at = entries.lower_bound(std::string(row.store_key));
    EXPECT_TRUE(at != entries.end() && at->first.starts_with(row.store_key)) << "nothing stored under " << row.store_key;
    const auto after = save_all(r.chain);
    ASSERT_TRUE(r.open());
    for (std::size_t k = 0; k < kCollections.size(); ++k)
      EXPECT_TRUE(kCollections[k].same(r.chain, after[k])) << kCollections[k].name << " not read back as stored";
  }
}

// Runs of white space as one space: the README wraps its lines.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// A node started on a fresh data directory that catches up from a peer holds
// what the blocks carry and nothing else: each collection a change leaves
// behind in the old node alone is named among what that way of recovering
// loses, in the node's text and in the README alike.
TEST(PersistedCollections, WhatTheBlocksDoNotCarryIsNamedInTheRecoveryText) {
  // How the recovery text names each collection the blocks do not carry.
  const std::map<std::string_view, std::string_view> named{
      {"ledger.vote_snapshots.before", "governance proposals and votes"},
      {"pending", "the changes not yet in a block"},
      {"validators", "validator stakes"},
      {"staking.stake_refundable", "stake changes"},
      {"staking.used_stake_signatures", "the signatures already used for stake changes"},
      {"staking.used_enrolment_signatures", "enrolments"},
      {"bridge.used_bridge_signatures", "bridge requests"},
      {"zwbtc.zwbtc_balances", "zWBTC balances"},
      {"bridge.btc_withdrawals", "withdrawal requests"},
      {"bridge.processed_btc_deposits", "credited Bitcoin deposits"},
      {"promo.promo_locked", "promotional accounts"},
      {"promo.promo_emails", "promotional accounts"},
      {"promo.promo_phones", "promotional accounts"},
      {"contracts.contracts", "contracts deployed with deploy_contract"},
      {"tx_pool.by_hash", "wallet transactions queued ahead of their nonce"},
  };
  const std::string text(zcore::kStoreRecovery);
  for (const auto& row : kCollections) {
    SCOPED_TRACE(std::string(row.name));
    auto probe = probes().find(row.name);
    if (probe == probes().end()) continue;
    RowChain node;
    ASSERT_NO_FATAL_FAILURE(open_for(node, probe->second));
    auto changed = probe->second.change(node);
    ASSERT_TRUE(changed.ok()) << changed.error();
    const auto held = row.save(node.chain);
    RowChain caught_up;  // its store holds the blocks alone
    for (const auto& [key, value] : node.store->entries())
      if (key.starts_with("block:")) ASSERT_TRUE(caught_up.store->put(key, value).ok());
    ASSERT_TRUE(caught_up.open());
    if (row.same(caught_up.chain, held)) continue;
    const auto words = named.find(row.name);
    if (words == named.end()) {
      ADD_FAILURE() << "the blocks do not carry it, and the recovery text does not say so";
      continue;
    }
    EXPECT_NE(text.find(words->second), std::string::npos) << text;
  }

  std::ifstream readme(ZANVO_README);
  ASSERT_TRUE(readme) << ZANVO_README;
  std::stringstream read;
  read << readme.rdbuf();
  const std::string lead = "beside its blocks: ", end = "bridge requests.";
  const auto from = text.find(lead), to = text.find(end);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << text;
  const std::string losses = one_line(text.substr(from, to + end.size() - from));
  EXPECT_NE(one_line(read.str()).find(losses), std::string::npos) << "the README says otherwise than: " << losses;
}

}  // namespace
