// Running figures: kept through every change, equal to a count from scratch.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "zcore/zchain/chain_internal.hpp"

using namespace zchain_test;
using zchain::Blockchain;
using ztx::ZTx;

namespace {

constexpr std::int64_t kMar05 = 1772323200 + 4 * 86'400;  // 2026-03-05: no payout is due

// Each test gets its own store, folder and chain, opened by SetUp with the clock held at this
// time.
struct Figures : OpenedChain {
  Figures() : OpenedChain(kMar05) {}
};

const Amount kSupply = coins(1'000'000'000);

}  // namespace

TEST_F(Figures, FreshChain) {
  EXPECT_EQ(amount_str(zchain::balance_total(chain)), amount_str(kSupply));
  EXPECT_EQ(zchain::held_tx_total(chain), 1u);
  EXPECT_EQ(amount_str(zchain::staked_total(chain)), amount_str(coins(100'000'000)));
  EXPECT_EQ(zchain::canonical_genesis_hash(chain), zcore::kGenesisHash);
  EXPECT_EQ(zchain::held_block_hash(chain, 0), zcore::kGenesisHash);
  EXPECT_EQ(zchain::held_block_position(chain, zcore::kGenesisHash), std::optional<std::size_t>(0));
  EXPECT_EQ(zchain::held_block_position(chain, "zTxnothing"), std::nullopt);
  EXPECT_FIGURES(chain);
}

// What each operation does to the coins in balances: a sealed transfer loses
// its fee and royalty, production adds the validator's share and the payouts.
TEST_F(Figures, FollowEveryOperation) {
  ASSERT_TRUE(zchain::add_validator(chain, "zPubv", coins(1000)).ok());
  Amount expected = kSupply;
  // Reads expected by reference, so the change has to be booked before the call. It checks the
  // total against the hand-kept sum and then all the figures against a recount.
  auto step = [&](const char* name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(amount_str(zchain::balance_total(chain)), amount_str(expected));
    EXPECT_FIGURES(chain);
  };

  ASSERT_TRUE(fund(chain, account("aaaa"), coins(30'000), 1).ok());
  // One part in 10,000 of the amount: 30,000 / 10,000 = 3 coins. The fee is 0, so nothing else
  // leaves the balances.
  expected -= coins(3);  // royalty to the pool
  step("transfer");
  ASSERT_TRUE(zchain::submit_transfer(chain, ZTx{account("aaaa"), std::string(zcore::kCreatorAddress), coins(1), 7, 2, "", {}},
                                     true)
                  .ok());
  expected -= 7 + coins(1) / 10'000;  // fee, and the royalty withheld when the creator is a party
  step("transfer to the creator");
  ASSERT_TRUE(zchain::faucet_credit(chain, "zPubtester", coins(10)).ok());
  // expected stays as it was: the 10 coins credited must be matched by a debit elsewhere in the
  // balances.
  step("faucet");
  ASSERT_TRUE(zchain::bridge_swap_zanvo_for_zwbtc(chain, "", account("aaaa"), coins(10)).ok());
  // The swap's effect is not worked out by hand. The sum restarts from the chain's own total, so
  // this step rests on the recount, and the production step counts from here.
  expected = zchain::balance_total(chain);
  step("swap");
  // Read before the block is produced, because production pays the pool out.
  const Amount pool = chain.payouts.royalty_pool;
  ASSERT_GT(pool, 0);
  ASSERT_TRUE(zchain::produce_block(chain, "zPubv", "").ok());
  expected += coins(800) + pool;  // validator share, royalty payout to the creator
  step("produced block");
  EXPECT_EQ(zchain::held_tx_total(chain), 6u);  // genesis, 2 transfers, faucet, swap record, royalty payout

  // Reopened from the state keys, and from the blocks alone.
  const std::string before = figures_text(chain);
  open();
  EXPECT_EQ(figures_text(chain), before);
  // ';' is the character after ':', so the range covers every key that starts with "state:" and
  // leaves the stored blocks in place for the replay.
  ASSERT_TRUE(store->remove_range("state:", "state;").ok());
  open();
  EXPECT_FIGURES(chain);
}

TEST_F(Figures, SavepointRollbackPutsThemBack) {
  const std::string before = figures_text(chain);
  const auto stakes = chain.staking.stakes.size();
  auto sp = zchain::detail::open_savepoint(chain);
  zchain::detail::credit(chain, "zPubnew", coins(5));
  zchain::detail::debit(chain, std::string(zcore::kTreasuryAddress), coins(1));
  zchain::detail::set_balance(chain, std::string(zcore::kVestingAddress), 0);
  zchain::add_stake_entry(chain, {coins(7), "zPubnew", "P", 0, 0});
  EXPECT_FIGURES(chain);
  // Shows that the changes did move the figures; otherwise the equality after the rollback would
  // prove nothing.
  EXPECT_NE(figures_text(chain), before);
  zchain::detail::rollback(chain, sp);
  EXPECT_EQ(figures_text(chain), before);
  EXPECT_EQ(chain.staking.stakes.size(), stakes);
  // The entry itself must be gone. One left at zero would not show in the totals.
  EXPECT_EQ(chain.ledger.balances.count("zPubnew"), 0u);
}

// Genesis plus kBlockWindow + 4 transfers makes kBlockWindow + 5 blocks, so blocks 0 to 4 drop out
// and block 5 becomes the front.
TEST_F(Figures, WindowTrimKeepsCountsAndLookups) {
  // Seeded with genesis so that a hash's place in the list equals its block's index.
  std::vector<std::string> hashes = {std::string(zcore::kGenesisHash)};
  for (std::uint64_t i = 1; i <= zchain::kBlockWindow + 4; ++i) {
    auto hash = fund(chain, account(std::to_string(i % 7)), 10'000, i);
    ASSERT_TRUE(hash.ok()) << hash.error();
    hashes.push_back(*hash);
  }
  auto check_window = [&] {
    ASSERT_EQ(chain.blocks.size(), zchain::kBlockWindow);
    EXPECT_EQ(chain.blocks.front().index, 5u);
    EXPECT_EQ(zchain::held_tx_total(chain), zchain::kBlockWindow);
    EXPECT_EQ(zchain::canonical_genesis_hash(chain), zcore::kGenesisHash);  // no longer held
    // The first and last dropped blocks; with block 5 below, they pin both sides of the cut.
    for (std::size_t index : {0, 4}) EXPECT_EQ(zchain::held_block_position(chain, hashes[index]), std::nullopt);
    EXPECT_EQ(zchain::held_block_position(chain, hashes[5]), std::optional<std::size_t>(0));
    EXPECT_EQ(zchain::held_block_position(chain, hashes.back()), std::optional<std::size_t>(zchain::kBlockWindow - 1));
    // Positions count from the front of the window: 17 + 5 dropped blocks = block 22.
    EXPECT_EQ(zchain::held_block_hash(chain, 17), hashes[22]);
    EXPECT_FIGURES(chain);
  };
  check_window();
  // Reopening must arrive at the same window, not at a longer one holding all stored blocks.
  open();
  check_window();
}

// Takes the sources away one by one: the locked value wins, then held block 0, then the store, and
// with none left the answer is an empty string.
TEST_F(Figures, CanonicalGenesisFallbacks) {
  chain.fork_guard.canonical_genesis = "zTxlocked";
  EXPECT_EQ(zchain::canonical_genesis_hash(chain), "zTxlocked");
  chain.fork_guard.canonical_genesis.reset();
  EXPECT_EQ(zchain::canonical_genesis_hash(chain), zcore::kGenesisHash);  // held block 0
  // Adds a second block, so the window is not empty once genesis is popped.
  ASSERT_TRUE(fund(chain, account("aaaa"), 1, 1).ok());
  chain.blocks.pop_front();  // as if trimmed
  // The pop goes straight to the container, past the running figures, so they must be counted
  // again.
  zchain::recount_figures(chain);
  EXPECT_EQ(zchain::canonical_genesis_hash(chain), zcore::kGenesisHash);  // from the store
  chain.books.store = nullptr;
  EXPECT_EQ(zchain::canonical_genesis_hash(chain), "");
}
