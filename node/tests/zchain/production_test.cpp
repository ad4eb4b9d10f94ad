// Block production, the state root, system payouts and the vesting schedule.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/state_root_tracking.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zblock/zblock_json.hpp"
#include "ztypes/rfc3339.hpp"

using namespace zchain_test;
using zchain::Blockchain;

namespace {

constexpr std::int64_t kMar01 = 1772323200;  // 2026-03-01T00:00:00Z
constexpr std::int64_t kDay = 86'400;

struct Producer : OpenedChain {
  Producer() : OpenedChain(kMar01 + 4 * kDay + 3600) {}  // 2026-03-05: no payout is due
  // Reads through `set`, which the chain shares: a stake a test writes there counts at the next
  // produced block. at() throws for an address that is not registered, which ends the test.
  Amount stake_of(const std::string& a) { return set->validators.at(a).stake; }
};

}  // namespace

// Pins the hashes of two blocks made in a row, so a change to what goes into the stake proof, the
// state root or the block hash shows here. The reward is not a transaction: the block stays empty
// while balance, pool and stake move.
TEST_F(Producer, FirstBlocksMatchTheVectors) {
  ASSERT_TRUE(zchain::add_validator(chain, kKey1Address, coins(10'000)).ok());
  auto first = zchain::produce_block(chain, kKey1Address, "");
  ASSERT_TRUE(first.ok()) << first.error();
  const auto& b1 = chain.blocks.back();
  EXPECT_EQ(b1.index, 1u);
  EXPECT_EQ(b1.previous_hash, zcore::kGenesisHash);
  EXPECT_EQ(b1.stake_proof, "zTxe62ba1cd06a62631dec67d77f7d84034f866f4184968d2982e37755ec8106bee");
  EXPECT_EQ(b1.state_root, "zTxcbe07a0b5020bf6f885510475d3e7c9f5ccae27a76835c2eed20cd7364d45b70");
  EXPECT_TRUE(b1.transactions.empty());
  EXPECT_EQ(*first, zblock::hash_block(b1));
  // The reward of 1000 coins is split 800 to the producer and 200 to the monthly pool. The stake
  // also grows by 80 coins, from 10,000 to 10,080, and this is not taken out of the 800.
  EXPECT_EQ(amount_str(zchain::balance_of(chain, kKey1Address)), "800000000000000000000");
  EXPECT_EQ(amount_str(chain.payouts.validator_monthly_pool), "200000000000000000000");
  EXPECT_EQ(amount_str(stake_of(kKey1Address)), "10080000000000000000000");
  // An empty block prints no line. The vesting test relies on this when it expects its payout as
  // the first line of the log.
  EXPECT_TRUE(log.lines().empty());
  // The height is the index the next block will take: genesis is 0 and this block is 1, so it now
  // stands at 2.
  EXPECT_EQ(chain.height, 2u);

  ASSERT_TRUE(zchain::produce_block(chain, kKey1Address, "").ok());
  const auto& b2 = chain.blocks.back();
  EXPECT_EQ(b2.stake_proof, "zTxfbf7e3577510294acb4edf61856c97baae7a96535536b39471b145e89554aa3e");
  EXPECT_EQ(b2.state_root, "zTx9c0aac24d9217b5b65bd2552e5c706dc05e70d3ba69ad57113099e09cd06d3fc");
  EXPECT_EQ(b2.previous_hash, *first);
  // Both blocks, their stakes and the pool are stored.
  const auto entries = store->entries();
  // Keys carry the index padded to twenty digits, the width of the largest 64-bit number, so text
  // order in the store is block order.
  EXPECT_EQ(entries.count("block:00000000000000000002"), 1u);
  EXPECT_NE(entries.at("meta:validators").find("10160000000000000000000"), std::string::npos);
}

TEST_F(Producer, EligibilityAndFees) {
  ASSERT_TRUE(zchain::add_validator(chain, "zPubmin", coins(1000)).ok());
  // The stake is lowered behind the chain's back, one unit under the minimum, to pin the limit at
  // exactly 1000 coins: this value is refused and the full 1000 set further down is accepted.
  set->validators.at("zPubmin").stake = coins(1000) - 1;
  // The two fees, 3 and 4, add up to the 7 units seen in the reward. The entries are pushed
  // straight into the queue, without the checks of a submission. A refused producer must leave
  // both of them queued for the next one.
  chain.pending.push_back({"zPubx", std::string(zcore::kTreasuryAddress), 0, 3, 0, "", {}});
  chain.pending.push_back({"zPubx", std::string(zcore::kTreasuryAddress), 0, 4, 0, "", {}});
  auto refused = zchain::produce_block(chain, "zPubmin", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Validator not eligible for this block");
  EXPECT_EQ(chain.pending.size(), 2u);
  EXPECT_EQ(zchain::produce_block(chain, "zPubnobody", "").error(), "Validator not registered");

  set->validators.at("zPubmin").stake = coins(1000);
  ASSERT_TRUE(zchain::produce_block(chain, "zPubmin", "").ok());
  EXPECT_TRUE(chain.pending.empty());
  EXPECT_EQ(chain.blocks.back().transactions.size(), 2u);
  // 1000 coins + 7 units of fees: 80 % to the producer.
  EXPECT_EQ(zchain::balance_of(chain, "zPubmin"), (coins(1000) + 7) * 80 / 100);
  // The line shows the whole reward, fees included, and not the producer's part. That part is 800
  // coins and 5 units, since 80 % of the 7 units is 5.6 and the division cuts it.
  EXPECT_EQ(log.out_lines().back(), "⛏️  Bloc #1 miné par zPubmin (2 tx, récompense: 1000.000000000000000007 ZANVO, hash: " +
                                        zblock::hash_block(chain.blocks.back()).substr(0, 20) + ")");
}

TEST_F(Producer, StakeProofOfOneThousandCoins) {
  ASSERT_TRUE(zchain::add_validator(chain, "zPubv", coins(1000)).ok());
  ASSERT_TRUE(zchain::produce_block(chain, "zPubv", "").ok());
  EXPECT_EQ(chain.blocks.back().stake_proof, "zTx62821104921221f9b7f1b859b859682a875b71472bef45951aa73628ac8b8095");
}

// Computed apart from the node by fixtures/state_root_vectors.py; the odd
// counts pin the rule that pairs a lone node with itself.
// Produced and transfer blocks alike: a clock that steps back gives the
// tip's own time, one past 2262 is taken as it is (no wrap to 1677), and one
// past what the stored form carries is held at its last instant.
TEST_F(Producer, BlockTimestampsNeverGoBackAndStayInRange) {
  ASSERT_TRUE(zchain::add_validator(chain, kKey1Address, coins(10'000)).ok());
  ASSERT_TRUE(zchain::produce_block(chain, kKey1Address, "").ok());
  // A copy, not a reference: the cases below add blocks, and the first two still expect this
  // instant.
  const ztypes::UtcTime tip = chain.blocks.back().timestamp;
  constexpr ztypes::UtcTime kLatest{253'402'300'799, 999'999'999};
  struct Case {
    const char* name;
    ztypes::UtcTime clock;
    ztypes::UtcTime stamped;
  };
  // The order of the rows matters, as each one starts from the tip the previous one left. The last
  // row expects the latest instant only because the row before it moved the tip there; run alone,
  // it would give the tip's own time.
  const Case cases[] = {
      {"an hour back", {tip.seconds - 3600, 0}, tip},
      {"before 1970", {-86'400, 5}, tip},
      {"the year 2300", {10'413'792'000, 7}, {10'413'792'000, 7}},
      {"past the year 9999", {400'000'000'000, 0}, kLatest},
      {"back again after it", {tip.seconds, 0}, kLatest},
  };
  std::uint64_t nonce = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set(c.clock);
    ASSERT_TRUE(zchain::produce_block(chain, kKey1Address, "").ok());
    const std::string want = ztypes::format_rfc3339(c.stamped);
    EXPECT_EQ(ztypes::format_rfc3339(chain.blocks.back().timestamp), want);
    // The clock has not moved since the produced block, so the block of this transfer must carry
    // the same stamp.
    ASSERT_TRUE(fund(chain, account("stamped"), 1, ++nonce).ok());
    EXPECT_EQ(ztypes::format_rfc3339(chain.blocks.back().timestamp), want);
    // The stored form reads back to the same instant.
    auto stored = zblock::read_stored_block_json(store->entries().at(zchain::block_key(chain.blocks.back().index)));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(ztypes::format_rfc3339(stored->timestamp), want);
  }
}

// Three leaves leave one without a partner once; five leave one twice, as the levels hold 5, 3, 2
// and 1 nodes. An address with a balance of 0 is still a leaf, so the root of one such entry
// differs from the empty root. Any change to these roots changes what a block commits to.
TEST(StateRoot, Vectors) {
  ztypes::FixedClock clock{{kMar01, 0}};
  ztest::CaptureSink log;
  const std::string one = "zPub0000000000000000000000000000000000000001";
  const struct Case {
    const char* name;
    std::vector<std::pair<std::string, Amount>> balances;
    const char* root;
  } cases[] = {
      {"empty", {}, "zTx79ba0720bf0b378badb0d56c48867d3a543a7f2a11bcc9f4bc9e1e22797907b9"},
      {"one leaf", {{kKey1Address, 0}}, "zTx8803dd17c92d63cd93a7a2869c8fc788c0fdf8cfab6cdb8ad06df188dc96e308"},
      {"two leaves", {{kKey1Address, 0}, {one, 5}},
       "zTx6d94acd697581ba8f24ee7eb27ece3665933a69c8f8d07cb853bd6377268db26"},
      {"three leaves", {{kKey1Address, 0}, {one, 5}, {"ZPUBupper", ztypes::kAmountMax}},
       "zTx8a8006882a8088b5d03a76596201630e3ac0fa15064e0f67fc6b2cdedc4987a9"},
      {"five leaves", {{"zPub0", 0}, {"zPub1", 1000}, {"zPub2", 2000}, {"zPub3", 3000}, {"zPub4", 4000}},
       "zTx7a5b1877467e883ff5a82d3699bbb2b613a2c8bb0e073c045c42f68900add2c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = zchain::new_blockchain(validator_set(), test_env(clock, log));
    // Written straight into the map, so no change is noted for the tracked root.
    // compute_state_root has to give the right root from the balances alone.
    for (const auto& [address, value] : c.balances) chain.ledger.balances[address] = value;
    EXPECT_EQ(zchain::compute_state_root(chain), c.root);
  }
}

// Asks the same chain for its root after each round of direct edits to the map, and compares it
// with a new chain that has only a copy of the balances. Anything kept from an earlier call that
// no longer fits the map makes the two differ. The fixed seed repeats the same rounds on each run.
TEST(StateRoot, IncrementalEqualsFresh) {
  ztypes::FixedClock clock{{kMar01, 0}};
  ztest::CaptureSink log;
  auto chain = zchain::new_blockchain(validator_set(), test_env(clock, log));
  std::mt19937_64 rng(7);
  auto fresh_root = [&] {
    auto copy = zchain::new_blockchain(validator_set(), test_env(clock, log));
    copy.ledger.balances = chain.ledger.balances;
    return zchain::compute_state_root(copy);
  };
  for (int round = 0; round < 60; ++round) {
    const int op = static_cast<int>(rng() % 4);
    const std::string address = "zPub" + std::to_string(rng() % 40);
    if (op == 0)
      chain.ledger.balances.erase(address);
    else
      chain.ledger.balances[address] = rng() % 1000;
    // An entry at the front moves the lower-case leaves behind it one place on, so their pairing
    // changes although their balances do not.
    if (round % 3 == 0) chain.ledger.balances["ZPUB" + std::to_string(round)] = 1;  // upper case sorts first
    ASSERT_EQ(zchain::compute_state_root(chain), fresh_root()) << round;
  }
}

// The root kept from noted balance changes (new, removed and changed
// addresses, undone savepoints) always equals one computed from scratch.
TEST(StateRoot, NotedChangesEqualFresh) {
  ztypes::FixedClock clock{{kMar01, 0}};
  ztest::CaptureSink log;
  auto fresh_root = [&](const Blockchain& chain) {
    auto copy = zchain::new_blockchain(validator_set(), test_env(clock, log));
    copy.ledger.balances = chain.ledger.balances;
    return zchain::compute_state_root(copy);
  };
  // The rows vary how much of the tree a round touches. With 64 accounts and a range of 64, no
  // change picks an address that was not funded at the start; with 3 accounts and a range of 400,
  // 397 of the addresses are new at first.
  const struct {
    const char* name;
    int start_accounts;  // funded before the first root
    int address_range;   // changes pick among this many addresses
    int changes_per_root;
  } cases[] = {
      {"values only", 64, 64, 5},
      {"new addresses", 3, 400, 7},
      {"grows from one leaf", 1, 50, 1},
      {"shrinks to one leaf", 40, 40, 9},
      {"many changes per root", 100, 300, 200},
      {"more changes than are noted", 100, 300, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = zchain::new_blockchain(validator_set(), test_env(clock, log));
    // The fixed width makes text order follow the index: 1 gives a number ending in 1eef and 2 one
    // ending in 3dde. Addresses drawn later can therefore land between those already present, not
    // just at the end.
    auto address = [](std::uint64_t i) { return fmt::format("zPub{:040x}", i * 7919); };
    // Goes through set_balance and not the map, because the tracked root learns of a change only
    // when it is noted.
    for (int i = 0; i < c.start_accounts; ++i) zchain::detail::set_balance(chain, address(i), 1000 + i);
    ASSERT_EQ(zchain::detail::tracked_state_root(chain), fresh_root(chain));
    // The last two rows get the same seed, 100 * 31 + 300 = 3400, and differ only in how many
    // changes fall between two roots.
    std::mt19937_64 rng(c.start_accounts * 31 + c.address_range);
    for (int round = 0; round < 80; ++round) {
      // About one round in five is undone. Whether it will be is drawn before the changes, and
      // each savepoint is closed exactly once, by a rollback or a release.
      const bool undone = rng() % 5 == 0;
      auto sp = zchain::detail::open_savepoint(chain);
      for (int k = 0; k < c.changes_per_root; ++k) {
        const std::string a = address(rng() % c.address_range);
        switch (rng() % 4) {
          case 0:
            zchain::detail::credit(chain, a, rng() % 50 + 1);
            break;
          case 1:
            zchain::detail::debit(chain, a, rng() % 50);
            break;
          case 2:
            zchain::detail::set_balance(chain, a, rng() % 3000);
            break;
          default:
            // A removed entry (the first or the last one), as an undone
            // credit of a new address leaves it.
            if (std::string(c.name) == "shrinks to one leaf" && chain.ledger.balances.size() > 1) {
              auto gone = rng() % 2 ? chain.ledger.balances.begin() : std::prev(chain.ledger.balances.end());
              // The change is noted before the erase: `gone->first` lives in the entry and is no
              // longer valid after it. The erase goes round the ledger's own operations, so
              // without this note the tracked root would keep the removed leaf. The size check
              // above leaves at least one entry.
              zchain::detail::note_root_change(chain, gone->first);
              chain.ledger.balances.erase(gone);
            }
            break;
        }
      }
      if (undone)
        zchain::detail::rollback(chain, sp);
      else
        zchain::detail::release(chain, sp);
      // Compares with the balances as they now stand, so after an undone round this also shows
      // that the tracked root followed the rollback.
      ASSERT_EQ(zchain::detail::tracked_state_root(chain), fresh_root(chain)) << "round " << round;
    }
  }
}

TEST_F(Producer, MonthlyDistributionAndRoyaltyPayout) {
  struct Case {
    const char* name;
    std::vector<Amount> stakes;
    Amount pool;
    std::uint32_t last_month;
    std::vector<Amount> shares;
    Amount pool_after;
    std::uint32_t month_after;
  };
  const Amount kMax = ztypes::kAmountMax;
  // A share is pool × stake / total, rounded down: 600 × 1000 / 3000 gives 200. Shares of zero
  // make no transaction, yet the pool is emptied and the month marked. With no stake at all the
  // pool and the month stay, so a later block can still pay. In the last row (2^128 - 1)² / 2^128
  // rounds down to 2^128 - 2, which is kMax - 1, and the second validator's share is below one
  // unit.
  const Case cases[] = {
      {"two validators", {coins(1000), coins(2000)}, coins(600), 2, {coins(200), coins(400)}, 0, 3},
      {"already paid this month", {coins(1000), coins(2000)}, coins(600), 3, {}, coins(600), 3},
      {"shares all zero", {coins(1000), coins(1000), coins(1000)}, 2, 2, {}, 0, 3},
      {"zero stakes keep the pool", {0, 0}, coins(5), 2, {}, coins(5), 2},
      {"one huge stake", {Amount{1'000'000} * coins(1'000'000)}, coins(1), 2, {coins(1)}, 0, 3},
      // pool × stake and the stake total pass 2^128.
      {"three largest stakes, largest pool", {kMax, kMax, kMax}, kMax, 2, {kMax / 3, kMax / 3, kMax / 3}, 0, 3},
      {"total of exactly 2^128", {kMax, 1}, kMax, 2, {kMax - 1}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set->validators.clear();
    for (std::size_t i = 0; i < c.stakes.size(); ++i) {
      const std::string a = "zPubv" + std::to_string(i);
      set->validators[a] = {a, c.stakes[i]};
    }
    clock.set({kMar01 + 3600, 0});
    chain.payouts.validator_monthly_pool = c.pool;
    chain.payouts.last_distribution_month = c.last_month;
    zblock::ZBlock block;
    block.index = 42;
    // The payout lines are handed back here and not printed, so the caller can hold them until the
    // block is stored.
    std::vector<std::string> paid;
    zchain::detail::monthly_distribution(chain, block, paid);
    ASSERT_EQ(block.transactions.size(), c.shares.size());
    // Matching by position works because the only zero share next to a paid one belongs to the
    // last validator. A row with a zero share in front would need the receivers listed.
    for (std::size_t i = 0; i < c.shares.size(); ++i) {
      const auto& tx = block.transactions[i];
      EXPECT_EQ(tx.sender, zcore::kTreasuryAddress);
      EXPECT_EQ(tx.receiver, "zPubv" + std::to_string(i));
      EXPECT_EQ(amount_str(tx.amount), amount_str(c.shares[i]));
      EXPECT_EQ(tx.nonce, 42u);
      EXPECT_EQ(tx.fee, 0);
      EXPECT_EQ(tx.signature, zcore::kProtocolMarker);
      EXPECT_EQ(std::string(tx.data_payload.begin(), tx.data_payload.end()), "validator_monthly_reward");
    }
    EXPECT_EQ(amount_str(chain.payouts.validator_monthly_pool), amount_str(c.pool_after));
    EXPECT_EQ(chain.payouts.last_distribution_month, c.month_after);
    if (std::string(c.name) == "two validators") {
      ASSERT_EQ(paid.size(), 1u);
      EXPECT_EQ(paid[0], "💎 Distribution mensuelle validateurs (Mar — 600 ZANVO partagé entre 2 validateurs)");
    } else {
      EXPECT_TRUE(paid.size() <= 1u);
    }
  }

  // In a produced block the reward comes first, so the pool holds this block's share too.
  set->validators.clear();
  set->validators["zPubv0"] = {"zPubv0", coins(5000)};
  chain.payouts.validator_monthly_pool = coins(600);
  chain.payouts.last_distribution_month = 2;
  chain.payouts.royalty_pool = 5;
  log.clear();
  const Amount creator_before = zchain::balance_of(chain, zcore::kCreatorAddress);
  ASSERT_TRUE(zchain::produce_block(chain, "zPubv0", "").ok());
  const auto& produced = chain.blocks.back();
  ASSERT_EQ(produced.transactions.size(), 2u);
  // The pool's 600 coins plus 200 from this block's reward, all to the only validator.
  EXPECT_EQ(amount_str(produced.transactions[0].amount), amount_str(coins(800)));
  EXPECT_EQ(std::string(produced.transactions[1].data_payload.begin(), produced.transactions[1].data_payload.end()),
            "royalty_daily_distribution");
  EXPECT_EQ(zchain::balance_of(chain, zcore::kCreatorAddress) - creator_before, 5);
  EXPECT_EQ(chain.payouts.royalty_pool, 0);
  EXPECT_EQ(log.out_lines().at(1), "💰 Royalties quotidiennes : 0.000000000000000005 ZANVO → zPub0000000000000000 (distribué depuis le pool)");
  // The prefix zTx and 64 hex digits make 67 characters.
  EXPECT_EQ(produced.state_root.size(), 67u);
  EXPECT_EQ(zblock::hash_block(produced), chain.tip_hash);
}

// A block the store refuses is not made, so it pays nothing, and no line may
// say it did: what a block pays is told only once the store took it.
TEST_F(Producer, ARefusedBlockTellsOfNoPayout) {
  struct Case {
    const char* name;
    std::int64_t now;
    const char* line;  // the start of the payout line the stored block prints
  };
  const Case cases[] = {
      {"monthly distribution", kMar01 + 3600, "💎 Distribution mensuelle"},
      {"daily royalty", kMar01 + 4 * kDay, "💰 Royalties quotidiennes"},
      {"vesting claim", kMar01 + 7 * kDay, "🔓 Auto-vesting"},
  };
  ASSERT_TRUE(zchain::add_validator(chain, "zPubv", coins(1000)).ok());
  // rfind with position 0 only matches at the start of the line, so this counts lines beginning
  // with `start`, whatever amounts follow.
  const auto payout_lines = [&](const char* start) {
    std::size_t n = 0;
    for (const auto& line : log.out_lines()) n += line.rfind(start, 0) == 0;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.set({c.now, 0});
    // The payout state is set anew for each case, because the stored block of the case before has
    // spent it.
    chain.payouts.validator_monthly_pool = coins(600);
    chain.payouts.last_distribution_month = 2;
    chain.payouts.royalty_pool = 5;
    chain.vesting.claimed_amount = 0;
    log.clear();
    store->fail_writes = true;
    const std::uint64_t height = chain.height;
    // Several refusals in a row, then one success that must print its line exactly once. A refused
    // attempt that left the pool emptied or the month marked would make the later block pay
    // nothing; one that kept its line would make it appear more than once.
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(zchain::produce_block(chain, "zPubv", "").ok());
    EXPECT_EQ(chain.height, height);
    EXPECT_EQ(payout_lines(c.line), 0u);
    store->fail_writes = false;
    ASSERT_TRUE(zchain::produce_block(chain, "zPubv", "").ok());
    EXPECT_EQ(payout_lines(c.line), 1u);
  }
}

TEST(Vesting, ScheduleDates) {
  zchain::VestingSchedule v;
  struct Case {
    std::int64_t now;
    std::uint64_t months;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {kMar01 + 6 * kDay, 0, "08/03/2026"},            // 2026-03-07
      {kMar01 + 7 * kDay, 1, "08/04/2026"},            // 2026-03-08
      {1833580800, 24, std::nullopt},                  // 2028-02-08
      {1833580800 - kDay, 23, "08/02/2028"},           // 2028-02-07
  };
  for (const auto& c : cases) {
    ztypes::FixedClock clock{{c.now, 0}};
    EXPECT_EQ(zchain::vesting_months_unlocked(v, clock), c.months) << c.now;
    EXPECT_EQ(zchain::vesting_next_unlock_date(v, clock), c.next) << c.now;
  }
  // One month is 10^26 units / 24, rounded down, and earlier months are multiples of that: 23 of
  // them end in 318. The last month gives the full total instead, so the 16 units lost by rounding
  // are paid then.
  EXPECT_EQ(amount_str(zchain::vesting_unlocked_amount(v, 1)), "4166666666666666666666666");
  EXPECT_EQ(amount_str(zchain::vesting_unlocked_amount(v, 23)), "95833333333333333333333318");
  EXPECT_EQ(amount_str(zchain::vesting_unlocked_amount(v, 24)), "100000000000000000000000000");

  // Start on the unlock day itself; December start after the day; day 31.
  ztypes::FixedClock clock{{1767225600 + 40 * kDay, 0}};  // 2026-02-10
  // By 10 February a start on 8 January has unlocked twice, since the start day itself counts when
  // it is the unlock day.
  zchain::VestingSchedule on_day = v;
  on_day.start_timestamp = 1767225600 + 7 * kDay;  // 2026-01-08
  EXPECT_EQ(zchain::vesting_months_unlocked(on_day, clock), 2u);
  zchain::VestingSchedule december = v;
  december.start_timestamp = 1767225600 - 10 * kDay;  // 2025-12-22
  EXPECT_EQ(zchain::vesting_months_unlocked(december, clock), 2u);  // 8 Jan, 8 Feb
  zchain::VestingSchedule day31 = v;
  day31.unlock_day_of_month = 31;
  day31.start_timestamp = 1767225600 + 4 * kDay;  // 2026-01-05
  EXPECT_EQ(zchain::vesting_months_unlocked(day31, clock), 1u);
  // January 31 has unlocked one month, and February has no day 31, so there is no date to show. An
  // empty date therefore does not by itself mean that the vesting is complete.
  EXPECT_EQ(zchain::vesting_next_unlock_date(day31, clock), std::nullopt);
  zchain::VestingSchedule none = v;
  none.total_months = 0;
  EXPECT_EQ(zchain::vesting_months_unlocked(none, clock), 0u);
}

TEST_F(Producer, VestingAutoClaimOnTheEighth) {
  ASSERT_TRUE(zchain::add_validator(chain, "zPubv", coins(1000)).ok());
  clock.set({kMar01 + 6 * kDay, 0});  // the 7th: nothing
  ASSERT_TRUE(zchain::produce_block(chain, "zPubv", "").ok());
  EXPECT_TRUE(chain.blocks.back().transactions.empty());
  clock.set({kMar01 + 7 * kDay, 0});
  // Taken after the block of the 7th. The producer is another address, so the difference below is
  // the claim alone and not a block reward.
  const Amount creator_before = zchain::balance_of(chain, zcore::kCreatorAddress);
  ASSERT_TRUE(zchain::produce_block(chain, "zPubv", "").ok());
  const auto& block = chain.blocks.back();
  ASSERT_EQ(block.transactions.size(), 1u);
  EXPECT_EQ(amount_str(block.transactions[0].amount), "4166666666666666666666666");
  EXPECT_EQ(block.transactions[0].sender, zcore::kVestingAddress);
  EXPECT_EQ(block.transactions[0].nonce, block.index);
  EXPECT_EQ(amount_str(zchain::balance_of(chain, zcore::kCreatorAddress) - creator_before), "4166666666666666666666666");
  EXPECT_EQ(amount_str(chain.vesting.claimed_amount), "4166666666666666666666666");
  EXPECT_EQ(log.out_lines().at(0),
            "🔓 Auto-vesting : 4166666.666666666666666666 ZANVO → zPub0000000000000000 (total : "
            "4166666.666666666666666666/100000000 ZANVO, prochain unlock : 08/04/2026)");
  // Still the 8th: one month is unlocked and that amount is already claimed, so nothing is left to
  // pay.
  ASSERT_TRUE(zchain::produce_block(chain, "zPubv", "").ok());  // nothing more this month
  EXPECT_TRUE(chain.blocks.back().transactions.empty());
}

TEST_F(Producer, WindowAndStorePruning) {
  ASSERT_TRUE(zchain::add_validator(chain, "zPubv", coins(1000)).ok());
  // A chain just below 110,000 blocks: the window and pruning rules apply at that height.
  for (std::uint64_t i = 1; i < 12'000; ++i) ASSERT_TRUE(store->put(zchain::block_key(i), "{}").ok());
  // Set by hand, so the next block has index 109,999 and brings the height to 110,000 without
  // producing the blocks before it.
  chain.height = 109'999;
  ASSERT_TRUE(zchain::produce_block(chain, "zPubv", "").ok());
  EXPECT_EQ(chain.height, 110'000u);
  const auto out = log.out_lines();
  // The limit is 110,000 - 100,000 = 10,000, but one pass removes only 2000 blocks, here 1 to
  // 2000. Blocks 2001 to 9999 are still stored afterwards although the line names 10,000, and
  // genesis is kept.
  EXPECT_EQ(out.back(), "🧹 Pruning DB: 2000 blocs supprimés (gardé depuis #10000)");
  const auto entries = store->entries();
  EXPECT_EQ(entries.count("block:00000000000000000000"), 1u);
  EXPECT_EQ(entries.count("block:00000000000000002000"), 0u);
  EXPECT_EQ(entries.count("block:00000000000000002001"), 1u);
  EXPECT_EQ(store->flush_count(), 1u);
}
