// The records the node's native methods queue (paid stake, contract gas
// charge, vesting claim): peers and replay apply them as the producing node did.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "chain_fixture.hpp"
#include "zcore/zchain/raw_transfer.hpp"

using namespace zchain_test;
using zchain::Blockchain;
using zblock::ZBlock;
using ztx::ZTx;

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kMar01 = 1772323200;  // 2026-03-01T00:00:00Z
constexpr std::int64_t kStart = kMar01 - 2 * kDay;

std::string payload_text(const ZTx& tx) { return std::string(tx.data_payload.begin(), tx.data_payload.end()); }

// The lines of a state dump that replay from blocks alone restores.
std::string replayable_part(const std::string& dump) {
  std::istringstream in(dump);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("bal:", 0) == 0 || line.rfind("root=", 0) == 0 || line.rfind("vesting_claimed=", 0) == 0 ||
        line.rfind("royalty_pool=", 0) == 0 || line.rfind("nonce:", 0) == 0)
      out += line + "\n";
  return out;
}

// Ships every block A holds and B lacks, checking agreement after each one.
struct Pair {
  PeerNode a, b;
  std::size_t shipped = 1;  // genesis is common
  std::set<std::string> payloads;
  std::uint64_t nonce = 0;

  void open(const ztypes::Clock& clock) {
    a.open(clock);
    b.open(clock);
    ASSERT_TRUE(zchain::add_validator(a.chain, kKey1Address, coins(10'000)).ok());
    ASSERT_TRUE(zchain::add_validator(b.chain, kKey1Address, coins(10'000)).ok());
  }
  void ship() {
    EXPECT_FIGURES(a.chain);
    while (shipped < a.chain.blocks.size()) {
      const ZBlock& block = a.chain.blocks[shipped++];
      for (const auto& tx : block.transactions) payloads.insert(payload_text(tx));
      auto status = zchain::add_peer_block(b.chain, block);
      ASSERT_TRUE(status.ok()) << "block " << block.index << ": " << status.error();
      EXPECT_FIGURES(b.chain);
    }
    // Queued records have moved A's coins already; B sees them with the next block.
    if (a.chain.pending.empty()) {
      ASSERT_EQ(state_dump(b.chain), state_dump(a.chain)) << "at height " << a.chain.height;
    }
  }
  // A signed transfer from the validator's key, sealed on A.
  void pay(const std::string& to, Amount amount) {
    ZTx tx{kKey1Address, to, amount, 1'000, nonce++, "", {}};
    sign_tx(tx, secret_key(1));
    auto sealed = zchain::submit_transfer(a.chain, tx);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
  }
  void produce(const std::string& producer = kKey1Address) {
    auto made = zchain::produce_block(a.chain, producer, "");
    ASSERT_TRUE(made.ok()) << made.error();
  }
  // Both directories reopen to A's state; from blocks alone they reach the same balances.
  void reopen_and_replay(const ztypes::Clock& clock) {
    const std::string final_a = state_dump(a.chain);
    a.open(clock);
    b.open(clock);
    EXPECT_EQ(state_dump(a.chain), final_a);
    EXPECT_EQ(state_dump(b.chain), final_a);
    for (PeerNode* node : {&a, &b}) {
      ASSERT_TRUE(node->store->remove_range("state:", "state;").ok());
      node->open(clock);
      EXPECT_EQ(replayable_part(state_dump(node->chain)), replayable_part(final_a));
      EXPECT_FIGURES(node->chain);
    }
  }
};

}  // namespace

TEST(RecordAgreement, StakeGasAndClaimTravelAndReplay) {
  ztypes::FixedClock clock{{kStart, 0}};
  Pair p;
  p.open(clock);
  for (int step = 0; step < 100; ++step) {
    SCOPED_TRACE(step);
    clock.set({kStart + step * 43'200, 0});  // twelve hours a block: crosses 1 and 8 March, 1 and 8 April
    std::string producer = kKey1Address;
    switch (step) {
      case 3:
        p.pay(account("staker"), coins(1200));
        p.pay(account("user"), coins(5));
        ASSERT_TRUE(zchain::stake_validator(p.a.chain, account("staker"), coins(1000)).ok());
        ASSERT_TRUE(zchain::charge_contract_gas(p.a.chain, account("user"), 21'000).ok());
        ASSERT_TRUE(zchain::charge_contract_gas(p.a.chain, account("fresh"), 0).ok());  // leaves an entry at 0
        break;
      case 4:
        producer = account("staker");  // B checks its stake proof against the restored entry
        break;
      case 18: {  // 2026-03-08: claimed through the method before the producer's auto-claim
        auto claimed = zchain::claim_vesting(p.a.chain);
        ASSERT_TRUE(claimed.ok()) << claimed.error();
        break;
      }
      case 30:
        p.pay(account("staker2"), coins(1100));
        ASSERT_TRUE(zchain::stake_validator(p.a.chain, account("staker2"), coins(1000)).ok());
        ASSERT_TRUE(zchain::charge_contract_gas(p.a.chain, account("staker2"), coins(1)).ok());
        break;
      default:
        if (step % 5 == 2) p.pay(account("friend" + std::to_string(step % 3)), coins(2) + 123);
    }
    p.ship();
    p.produce(producer);
    p.ship();
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (const char* payload : {"validator_stake", "contract_gas_charge", "vesting_auto_claim", "validator_monthly_reward",
                              "royalty_daily_distribution"})
    EXPECT_TRUE(p.payloads.count(payload)) << payload;
  // The April claim was the producer's own, the March one the method's.
  EXPECT_EQ(amount_str(p.a.chain.vesting.claimed_amount), amount_str(2 * (coins(100'000'000) / 24)));
  // Only the transfers the key signed count; the records the node queued
  // for the staker, the user and the vesting account do not.
  for (Blockchain* chain : {&p.a.chain, &p.b.chain}) {
    EXPECT_EQ(zchain::eth_transaction_count(*chain, kKey1Address), p.nonce);
    for (const char* name : {"staker", "staker2", "user", "fresh"})
      EXPECT_EQ(zchain::eth_transaction_count(*chain, account(name)), 0u) << name;
    EXPECT_EQ(zchain::eth_transaction_count(*chain, std::string(zcore::kVestingAddress)), 0u);
  }
  p.reopen_and_replay(clock);
  // A store written before counts were kept counts them from its blocks once.
  const std::string counted = state_dump(p.b.chain);
  ASSERT_TRUE(p.b.store->remove_range("state:nonce", "state:noncf").ok());
  p.b.open(clock);
  EXPECT_EQ(replayable_part(state_dump(p.b.chain)), replayable_part(counted));

  // Without the stored table, replay restores what the stake records set.
  ASSERT_TRUE(p.a.store->remove("meta:validators").ok());
  ASSERT_TRUE(p.a.store->remove_range("state:", "state;").ok());
  p.a.open(clock);
  ASSERT_EQ(p.a.set->validators.count(account("staker2")), 1u);
  EXPECT_EQ(amount_str(p.a.set->validators.at(account("staker2")).stake), amount_str(coins(1000)));
  EXPECT_EQ(p.a.set->validators.count(account("staker")), 1u);
}

// Records queued before production moved their coins before the block's state
// root; the producer's own auto-claim comes after it. Peers must tell them
// apart in every arrangement a producer makes.
TEST(RecordAgreement, QueuedRecordsComeBeforeTheRoot) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> queue;
    std::vector<std::string> payloads;  // of the produced block
  };
  auto claim = [](Pair& p) {
    auto claimed = zchain::claim_vesting(p.a.chain);
    ASSERT_TRUE(claimed.ok()) << claimed.error();
  };
  auto stake = [](Pair& p) {
    p.pay(account("staker"), coins(1100));
    ASSERT_TRUE(zchain::stake_validator(p.a.chain, account("staker"), coins(1000)).ok());
  };
  auto gas = [](Pair& p, const std::string& who, Amount charge) {
    ASSERT_TRUE(zchain::charge_contract_gas(p.a.chain, who, charge).ok());
  };
  const std::vector<Case> cases = {
      {"claim alone", claim, {"vesting_auto_claim"}},
      {"claim, then the royalty payout",
       [&](Pair& p) {
         p.pay(account("friend"), coins(20));
         claim(p);
       },
       {"vesting_auto_claim", "royalty_daily_distribution"}},
      {"records around the claim",
       [&](Pair& p) {
         stake(p);
         gas(p, account("nobody"), 0);
         claim(p);
         gas(p, account("staker"), 5);
       },
       {"validator_stake", "contract_gas_charge", "vesting_auto_claim", "contract_gas_charge",
        "royalty_daily_distribution"}},
      {"the producer's auto-claim alone", [](Pair&) {}, {"vesting_auto_claim"}},
      {"records, then the producer's auto-claim",
       [&](Pair& p) {
         stake(p);
         gas(p, account("staker"), 5);
       },
       {"validator_stake", "contract_gas_charge", "royalty_daily_distribution", "vesting_auto_claim"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ztypes::FixedClock clock{{kMar01 + 5 * kDay, 0}};  // 6 March: nothing unlocked yet
    Pair p;
    p.open(clock);
    for (int i = 0; i < 3; ++i) p.produce();  // the validator's coins pay the transfers
    p.ship();
    clock.set({kMar01 + 7 * kDay + 3600, 0});  // 8 March
    c.queue(p);
    if (::testing::Test::HasFatalFailure()) return;
    p.produce();
    std::vector<std::string> payloads;
    for (const auto& tx : p.a.chain.blocks.back().transactions) payloads.push_back(payload_text(tx));
    EXPECT_EQ(payloads, c.payloads);
    p.ship();
    if (::testing::Test::HasFatalFailure()) return;
    p.produce();  // its root describes the state both now hold
    p.ship();
    if (::testing::Test::HasFatalFailure()) return;
    p.reopen_and_replay(clock);
  }
}

// Equal records queued at one height (two equal gas charges) each get an id of
// their own, and none takes the id of an equal record queued at the next height.
TEST(RecordAgreement, EqualRecordsGetIdsOfTheirOwn) {
  ztypes::FixedClock clock{{kMar01 + 3 * kDay, 0}};
  Pair p;
  p.open(clock);
  p.produce();  // the validator's coins pay the transfer
  p.ship();
  const std::string user = "zPub" + std::string(40, 'c');
  p.pay(user, coins(5));
  for (int block = 0; block < 2; ++block) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(zchain::charge_contract_gas(p.a.chain, user, 21'000).ok());
    p.produce();
    p.ship();
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::set<std::string> ids;
  std::size_t charges = 0;
  for (const auto& block : p.a.chain.blocks)
    for (const auto& tx : block.transactions) {
      EXPECT_TRUE(ids.insert(ztx::hash_tx(tx)).second) << "block " << block.index << ": " << payload_text(tx);
      charges += payload_text(tx) == "contract_gas_charge";
    }
  EXPECT_EQ(charges, 4u);
  // The peer applied all four: the transfer less its royalty, less four charges.
  EXPECT_EQ(amount_str(zchain::balance_of(p.b.chain, user)), amount_str(coins(5) - coins(5) / 10'000 - 4 * 21'000));
  p.reopen_and_replay(clock);
}
