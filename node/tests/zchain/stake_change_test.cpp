// Changing an existing stake: raises paid from the balance, cuts paid back no
// further than the balance paid in, single-use signatures, and the same
// result after a restart and on a peer that applies the producer's blocks.
#include <gtest/gtest.h>

#include <functional>

#include "chain_fixture.hpp"
#include "zcore/zchain/chain_internal.hpp"

using namespace zchain_test;
using zblock::ZBlock;
using ztx::ZTx;

namespace {

// 1772323200 is 2026-03-01T00:00:00Z, and two days of 86'400 seconds are taken off it.
constexpr std::int64_t kStart = 1772323200 - 2 * 86'400;  // 2026-02-27T00:00:00Z

// Turns success into an empty string, so one comparison with the expected text checks both the
// outcome and the message.
std::string error_of(const ztypes::Status& status) { return status.ok() ? std::string() : status.error(); }

// Lists what each staker may still be paid back. Callers append it to state_dump to compare two
// chains on both.
std::string counters_text(const zchain::Blockchain& c) {
  std::string out;
  for (const auto& [address, amount] : c.staking.stake_refundable) out += "refundable:" + address + "=" + amount_str(amount) + "\n";
  return out;
}

// Everything a stake change can touch, store included.
std::string everything(const zchain::Blockchain& c, const storage::MemoryStore& store) {
  // Raw store entries are included, so a refusal that restores memory but leaves a write behind is
  // still noticed.
  std::string out = state_dump(c) + counters_text(c);
  for (const auto& tx : c.pending) out += "pending:" + zchain::detail::tx_json(tx) + "\n";
  for (const auto& [key, value] : store.entries()) out += "store:" + key + "=" + value + "\n";
  return out;
}

std::string payload_text(const ZTx& tx) { return std::string(tx.data_payload.begin(), tx.data_payload.end()); }

// Adds to the opened chain one staker and short forms for changing and reading its stake. Missing
// entries read as 0, so a test cannot tell an absent counter from an empty one.
struct StakeChange : OpenedChain {
  StakeChange() : OpenedChain(kStart) {}
  const std::string staker = account("staker");
  // Numbers the guards made by change(). It is not reset by fresh(), so a made guard does not come
  // back within a test.
  int guards = 0;

  // Puts an empty store in place before opening, so nothing from the case before survives. Calling
  // open() alone keeps the store and acts as a restart.
  void fresh() {
    store = std::make_shared<storage::MemoryStore>();
    open();
  }
  // Each call signs anew unless a guard is given.
  std::string change(Amount stake, std::string guard = "") {
    // Gives guard1, guard2 and so on. A test names its own guard when it wants to use the same one
    // twice.
    if (guard.empty()) guard = "guard" + std::to_string(++guards);
    return error_of(zchain::change_stake(chain, guard, staker, stake));
  }
  Amount stake_of(const std::string& address) {
    auto it = set->validators.find(address);
    return it == set->validators.end() ? 0 : it->second.stake;
  }
  Amount refundable(const std::string& address) {
    auto it = chain.staking.stake_refundable.find(address);
    return it == chain.staking.stake_refundable.end() ? 0 : it->second;
  }
};

}  // namespace

// Each rule from a chain in a given state: the answer, then balance, stake,
// refundable counter and the queued record; a refusal changes nothing at all.
TEST_F(StakeChange, RaisesAndCutsMoveTheDifference) {
  // Cases that expect an error leave out the later members. Those are then zero or empty and are
  // not read, because the loop moves on after a refusal.
  struct Case {
    const char* name;
    std::function<void()> setup;
    Amount request;
    std::string error;
    Amount balance, stake, counter;  // after (for a success)
    std::string record;              // payload and amount of the queued record, "" for none
  };
  // Returns a setup to run later, after fresh(). The inner lambda copies balance and stake because
  // the outer call's parameters are gone by then; some cases also run it at once as the first step
  // of a longer setup.
  const auto staked = [&](Amount balance, Amount stake) {
    return [=, this] {
      put_balance(chain, staker, balance);
      ASSERT_EQ(change(stake), "");
    };
  };
  // Takes the count of other validators: 100 fill the table before the staker comes, while 99
  // leave it the last place.
  const auto fill_table = [&](std::size_t others) {
    for (std::size_t i = 0; i < others; ++i)
      ASSERT_TRUE(zchain::add_validator(chain, account("v" + std::to_string(i)), coins(1000)).ok());
  };
  // Amounts are whole coins unless a single unit is added. In "2000 then 1500" the balance goes
  // 3000 - 2000 = 1000 and then gets 500 back, so balance, stake and counter all end at 1500. An
  // equal stake succeeds and queues no record.
  const std::vector<Case> cases = {
      {"first stake", [&] { put_balance(chain, staker, coins(3000)); }, coins(2000), "", coins(1000), coins(2000),
       coins(2000), "validator_stake 2000"},
      {"2000 then 1500", staked(coins(3000), coins(2000)), coins(1500), "", coins(1500), coins(1500), coins(1500),
       "validator_stake_refund 500"},
      {"1500 then 2500", staked(coins(3000), coins(1500)), coins(2500), "", coins(500), coins(2500), coins(2500),
       "validator_stake_raise 1000"},
      {"equal stake", staked(coins(3000), coins(2000)), coins(2000), "", coins(1000), coins(2000), coins(2000), ""},
      {"raise above the balance", staked(coins(3000), coins(2000)), coins(3000) + 1, "Insufficient balance for stake"},
      {"first stake above the balance", [&] { put_balance(chain, staker, coins(999)); }, coins(1000),
       "Insufficient balance for stake"},
      {"promotion-locked coins",
       [&] {
         put_balance(chain, staker, coins(3000));
         // Of 3000 coins 1500 are locked, which leaves 1500 to stake; the request asks for one
         // unit more.
         chain.promo.promo_locked[staker].bonus_locked = coins(1500);
       },
       coins(1500) + 1, "Insufficient balance for stake"},
      {"unlocked coins of a promotion account",
       [&] {
         put_balance(chain, staker, coins(3000));
         // The same lock, with a request for exactly the 1500 coins that are free.
         chain.promo.promo_locked[staker].bonus_locked = coins(1500);
       },
       coins(1500), "", coins(1500), coins(1500), coins(1500), "validator_stake 1500"},
      {"below the minimum, new", [&] { put_balance(chain, staker, coins(3000)); }, coins(999), "Stake too low"},
      {"below the minimum, existing", staked(coins(3000), coins(2000)), coins(999), "Stake too low"},
      {"exactly the minimum", staked(coins(3000), coins(2000)), coins(1000), "", coins(2000), coins(1000), coins(1000),
       "validator_stake_refund 1000"},
      {"full table, new address",
       [&] {
         fill_table(100);
         put_balance(chain, staker, coins(3000));
       },
       coins(1000), "Validator cap reached"},
      {"full table, existing address",
       [&] {
         // 99 others and the staker make 100 entries, and a full table refuses a raise even from
         // an address already in it.
         fill_table(99);
         staked(coins(3000), coins(2000))();
       },
       coins(2500), "Validator cap reached"},
      // Stake added by production (no coins behind it) is not paid out.
      {"cut below what the balance paid in",
       [&] {
         staked(coins(3000), coins(2000))();
         // Raises the stake behind the chain's back, so the counter stays at the 2000 paid in.
         // Cutting 4000 to 1000 would pay back 3000, more than the counter allows.
         set->validators.at(staker).stake = coins(4000);
       },
       coins(1000), "Stake refund exceeds the refundable amount"},
      {"cut of exactly what the balance paid in",
       [&] {
         staked(coins(3000), coins(2000))();
         // Cutting 4000 to 2000 pays back exactly the 2000 on the counter: the balance goes from
         // 1000 to 3000 and the counter to 0.
         set->validators.at(staker).stake = coins(4000);
       },
       coins(2000), "", coins(3000), coins(2000), 0, "validator_stake_refund 2000"},
      {"stake granted without payment", [&] { ASSERT_TRUE(zchain::add_validator(chain, staker, coins(5000)).ok()); },
       coins(4000), "Stake refund exceeds the refundable amount"},
      {"signature used before",
       [&] {
         put_balance(chain, staker, coins(3000));
         // The guard's name must match the one the loop sends for the case that expects "Signature
         // already used".
         ASSERT_EQ(change(coins(2000), "reused"), "");
       },
       coins(1500), "Signature already used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.setup();
    // A failed ASSERT inside a setup leaves only that lambda, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    // The setup may have queued a record of its own. Only a record added after this point belongs
    // to the request under test.
    const std::size_t pending = chain.pending.size();
    const std::string before = everything(chain, *store);
    EXPECT_EQ(change(c.request, c.error == "Signature already used" ? "reused" : ""), c.error);
    EXPECT_FIGURES(chain);
    if (!c.error.empty()) {
      // Covers memory, pending records and the store, so a refused request may not leave even its
      // guard behind.
      EXPECT_EQ(everything(chain, *store), before);
      continue;
    }
    EXPECT_EQ(amount_str(zchain::balance_of(chain, staker)), amount_str(c.balance));
    EXPECT_EQ(amount_str(stake_of(staker)), amount_str(c.stake));
    EXPECT_EQ(amount_str(refundable(staker)), amount_str(c.counter));
    std::string record;
    // No new record leaves the text empty, which is what the equal-stake case expects.
    if (chain.pending.size() > pending) {
      ASSERT_EQ(chain.pending.size(), pending + 1);
      const ZTx& tx = chain.pending.back();
      EXPECT_EQ(tx.sender, staker);
      EXPECT_EQ(tx.receiver, staker);
      // The division gives whole coins and drops any fraction, hence texts such as
      // "validator_stake_refund 500".
      record = payload_text(tx) + " " + amount_str(tx.amount / ztypes::kUnitsPerCoin);
    }
    EXPECT_EQ(record, c.record);
  }
}

// A store that refuses the write leaves everything as it was, the guard free.
TEST_F(StakeChange, AFailedWriteUndoesTheChange) {
  put_balance(chain, staker, coins(3000));
  ASSERT_EQ(change(coins(2000)), "");
  // From a stake of 2000 the first request is a cut and the second a raise, so both directions are
  // undone.
  for (Amount request : {coins(1500), coins(2500)}) {
    const std::string before = everything(chain, *store);
    store->fail_writes = true;
    // Both rounds send the same guard. Had the first failure used it up, the second would answer
    // "Signature already used" instead of the store's error.
    EXPECT_EQ(change(request, "once"), "Failed to store validator stake: IO error: injected failure");
    // Writes are allowed again before the comparison, so only the one call meets the failure.
    store->fail_writes = false;
    EXPECT_EQ(everything(chain, *store), before);
    EXPECT_FIGURES(chain);
  }
  // The guard that failed twice is accepted once the store takes writes.
  EXPECT_EQ(change(coins(1500), "once"), "");
}

// A restart finds balances, stakes, counters and used signatures as they were,
// whether the counters come from their key or, for a store written before
// they existed, from the stake records.
TEST_F(StakeChange, RestartKeepsStakesCountersAndGuards) {
  ASSERT_TRUE(zchain::add_validator(chain, kKey1Address, coins(10'000)).ok());
  put_balance(chain, staker, coins(5000));
  ASSERT_EQ(change(coins(2000), "first"), "");
  // Seals the first stake into a block, while the cut and the raise that follow stay pending. The
  // restart thus has to find stake records in both places.
  ASSERT_TRUE(zchain::produce_block(chain, kKey1Address, "").ok());
  ASSERT_EQ(change(coins(1200), "cut"), "");
  ASSERT_EQ(change(coins(3000), "raise"), "");  // still pending at the restart
  const std::string before = state_dump(chain) + counters_text(chain);
  // The counter went 2000, then 1200 after paying back 800, then 3000 after the raise of 1800.
  ASSERT_EQ(amount_str(refundable(staker)), amount_str(coins(3000)));

  // Opens on the same store without fresh(), which makes it a restart.
  open();
  EXPECT_EQ(state_dump(chain) + counters_text(chain), before);
  // Going from 3000 to 2500 is a cut the counter would cover, so the refusal comes from the
  // remembered guards alone.
  for (const char* used : {"first", "cut", "raise"}) EXPECT_EQ(change(coins(2500), used), "Signature already used");

  // Removes the counter key and nothing else, so the next opening has to work the counters out
  // from the records.
  ASSERT_TRUE(store->remove(std::string(zchain::detail::kStakeRefundableKey)).ok());
  open();
  EXPECT_EQ(state_dump(chain) + counters_text(chain), before);
  // Pays back 2000 of the 3000 on the rebuilt counter, which shows that the counter limits refunds
  // again and does not merely print the same.
  EXPECT_EQ(change(coins(1000), "new"), "");
  EXPECT_EQ(amount_str(refundable(staker)), amount_str(coins(1000)));
}

// A follower that applies the producer's blocks reaches the same balances,
// table, counters and root; replay from the blocks alone does too.
TEST(StakeChangePeers, FollowerAgreesAfterRaiseAndRefund) {
  ztypes::FixedClock clock{{kStart, 0}};
  PeerNode a, b;
  a.open(clock);
  b.open(clock);
  // The producer is registered on both nodes by hand; the stake changes further down are made on a
  // and reach b through blocks.
  for (PeerNode* node : {&a, &b}) ASSERT_TRUE(zchain::add_validator(node->chain, kKey1Address, coins(10'000)).ok());
  const std::string staker = account("staker");
  // Both nodes have block 0 from their own opening, so shipping starts at 1.
  std::size_t shipped = 1;
  // Collects the payload texts of all shipped transactions, to prove at the end that the three
  // kinds of stake record really travelled in blocks.
  std::set<std::string> payloads;
  // Makes one block on a, sends b every block it has not had yet in order, and compares the two. A
  // submitted transfer can have sealed a block of its own, so one call may ship more than one. An
  // ASSERT in here leaves only the lambda, hence the HasFatalFailure checks after the calls.
  auto produce_and_ship = [&] {
    auto made = zchain::produce_block(a.chain, kKey1Address, "");
    ASSERT_TRUE(made.ok()) << made.error();
    for (; shipped < a.chain.blocks.size(); ++shipped) {
      const ZBlock& block = a.chain.blocks[shipped];
      for (const auto& tx : block.transactions) payloads.insert(payload_text(tx));
      auto status = zchain::add_peer_block(b.chain, block);
      ASSERT_TRUE(status.ok()) << "block " << block.index << ": " << status.error();
    }
    ASSERT_EQ(state_dump(b.chain) + counters_text(b.chain), state_dump(a.chain) + counters_text(a.chain));
    EXPECT_FIGURES(b.chain);
  };
  auto change = [&](Amount stake, const std::string& guard) {
    ASSERT_EQ(error_of(zchain::change_stake(a.chain, guard, staker, stake)), "");
  };
  // The producer's rewards pay the staker, so the blocks alone hold every coin.
  for (int i = 0; i < 4; ++i) produce_and_ship();
  ZTx pay{kKey1Address, staker, coins(2500), 0, 1, "", {}};
  sign_tx(pay, secret_key(1));
  ASSERT_TRUE(zchain::submit_transfer(a.chain, pay).ok());
  // The staker receives at most 2500 coins and stakes 2400, so no more than 100 remain in its
  // balance.
  change(coins(2400), "g1");
  produce_and_ship();
  if (::testing::Test::HasFatalFailure()) return;
  // The refund is larger than what the balance holds when the block arrives.
  ASSERT_LT(zchain::balance_of(b.chain, staker), coins(1000));
  // Pays back 1000 coins, more than the balance holds. The raise to 1900 then follows before
  // production, so one block carries a refund and a raise whose order matters.
  change(coins(1400), "g2");
  change(coins(1900), "g3");
  produce_and_ship();
  change(coins(1000), "g4");
  produce_and_ship();
  if (::testing::Test::HasFatalFailure()) return;
  // The producer changes its own stake: the block's proof names the stake
  // its records leave, which the follower must see the same way.
  const Amount producer_stake = a.set->validators.at(kKey1Address).stake;
  // The first stake is a raise of 500. The second is a cut, since it lies 400 below the first and
  // producing a block only adds to the stake.
  for (Amount stake : {producer_stake + coins(500), producer_stake + coins(100)}) {
    // The amount is part of the guard, so the two changes do not share one.
    ASSERT_EQ(error_of(zchain::change_stake(a.chain, "p" + amount_str(stake), kKey1Address, stake)), "");
    produce_and_ship();
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (const char* label : {"validator_stake", "validator_stake_raise", "validator_stake_refund"})
    EXPECT_TRUE(payloads.count(label)) << label;
  EXPECT_EQ(amount_str(b.set->validators.at(staker).stake), amount_str(coins(1000)));
  // The counter went 2400, 1400, 1900 and 1000 through g1 to g4, in step with the stake because
  // every coin came from the balance.
  EXPECT_EQ(amount_str(b.chain.staking.stake_refundable.at(staker)), amount_str(coins(1000)));

  const std::string agreed = state_dump(a.chain) + counters_text(a.chain);
  // Deletes the follower's saved state but keeps its blocks, so the opening that follows must
  // replay them.
  ASSERT_TRUE(b.store->remove_range("state:", "state;").ok());
  b.open(clock);
  EXPECT_EQ(amount_str(zchain::balance_of(b.chain, staker)), amount_str(zchain::balance_of(a.chain, staker)));
  EXPECT_EQ(zchain::compute_state_root(b.chain), zchain::compute_state_root(a.chain));
  EXPECT_EQ(counters_text(b.chain), counters_text(a.chain));
}

// Raise and refund records from a peer count only in the shape the producer
// makes, and a refund only up to what the staker paid in.
TEST(StakeChangePeers, ForgedRecordsAreRefused) {
  ztypes::FixedClock clock{{kStart, 0}};
  PeerNode b;
  b.open(clock);
  const std::string staker = account("staker"), other = account("other");
  put_balance(b.chain, staker, coins(3000));
  // Leaves the staker with a balance of 1000 and a counter of 2000, the figures the cases below
  // push past.
  ASSERT_EQ(error_of(zchain::change_stake(b.chain, "g", staker, coins(2000))), "");
  // This stake was granted without payment, so nothing of it can be refunded.
  ASSERT_EQ(error_of(zchain::add_validator(b.chain, other, coins(5000))), "");
  const std::string marker(zcore::kProtocolMarker);
  const std::string treasury(zcore::kTreasuryAddress);
  // Builds a stake record as a peer might send it. Without a signature argument it carries the
  // protocol marker, so each case departs from the proper shape only where it says so.
  auto record = [&](std::string sender, std::string receiver, Amount amount, Amount fee, std::string_view payload,
                    std::string signature = "") {
    return ZTx{std::move(sender), std::move(receiver), amount, fee, 1, signature.empty() ? marker : signature,
               std::vector<std::uint8_t>(payload.begin(), payload.end())};
  };
  const std::string refund(zchain::kStakeRefundLabel), raise(zchain::kStakeRaiseLabel);
  struct Case {
    const char* name;
    std::vector<ZTx> txs;
    std::string error;
  };
  // Wrongly shaped records answer "Invalid transaction"; well-shaped ones that ask too much answer
  // "Invalid stake refund". Two refunds of 500 and 1500 plus one unit pass the 2000 paid in by
  // that unit. A raise of 500 lifts the limit to 2500, and the refund after it again asks for one
  // unit more.
  const Case cases[] = {
      {"refund to another account", {record(staker, other, coins(500), 0, refund)}, "Invalid transaction"},
      {"refund with a fee", {record(staker, staker, coins(500), 1, refund)}, "Invalid transaction"},
      {"refund of the treasury", {record(treasury, treasury, coins(500), 0, refund)}, "Invalid transaction"},
      {"refund without the marker", {record(staker, staker, coins(500), 0, refund, "zSig00")}, "Invalid transaction"},
      {"raise for another account", {record(staker, other, coins(500), 0, raise)}, "Invalid transaction"},
      {"raise with a fee", {record(staker, staker, coins(500), 1, raise)}, "Invalid transaction"},
      {"refund above what was paid in", {record(staker, staker, coins(2000) + 1, 0, refund)}, "Invalid stake refund"},
      {"refund of free stake", {record(other, other, coins(1), 0, refund)}, "Invalid stake refund"},
      {"refund of no entry", {record(account("nobody"), account("nobody"), 1, 0, refund)}, "Invalid stake refund"},
      // The first refund is undone with the block: coins, stake and counter.
      {"two refunds above what was paid in",
       {record(staker, staker, coins(500), 0, refund), record(staker, staker, coins(1500) + 1, 0, refund)},
       "Invalid stake refund"},
      {"raise, then a refund of more than the raise paid in",
       {record(staker, staker, coins(500), 0, raise), record(staker, staker, coins(2500) + 1, 0, refund)},
       "Invalid stake refund"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZBlock block;
    // The block takes the next index and the current tip's hash, so it fits the chain and is
    // refused for its transactions.
    block.index = b.chain.height;
    block.previous_hash = b.chain.tip_hash;
    block.validator_signature = "zPubproducer";
    block.transactions = c.txs;
    const std::string before = everything(b.chain, *b.store);
    auto status = zchain::add_peer_block(b.chain, block);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.error);
    // Nothing may change, which also lets all the cases run one after another on the same chain.
    EXPECT_EQ(everything(b.chain, *b.store), before);
  }
}
