// The write path: what a seal queues for peers, in which order, and the
// bounded wait for the chain lock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/lock_holder.hpp"
#include "test_chain.hpp"
#include "node/write_path.hpp"
#include "storage/memory_store.hpp"
#include "zcore/zblock/zblock_codec.hpp"

namespace zapi {
namespace {

using testing::TestChain;

struct Announced final : node::BlockAnnouncer {
  std::vector<node::BroadcastItem> items;
  void announce(node::BroadcastItem item) override { items.push_back(std::move(item)); }
};

using ChainHolder = ztest::LockHolder<const util::Record<zchain::Blockchain>>;

const std::string kTreasury(zcore::kTreasuryAddress);
const std::string kPaid = "zPub" + std::string(40, 'c');

// A seal is announced only when it succeeded and appended a block; a refusal
// passes its text on unchanged.
TEST(WritePath, OnlyAppendedBlocksAreAnnounced) {
  struct Case {
    const char* name;
    std::string credited;  // faucet_credit's account ("" refuses without touching the chain)
    node::SealedWith with;
    bool announced;
  } cases[] = {
      {"refused", "", node::SealedWith::Transfer, false},
      {"done without a block", kTreasury, node::SealedWith::BlockOnly, false},
      {"block alone", kPaid, node::SealedWith::BlockOnly, true},
      {"block and its transfer", kPaid, node::SealedWith::Transfer, true},
  };
  for (const auto& c : cases) {
    TestChain t;
    auto announced = std::make_shared<Announced>();
    set_block_announcer(t.state(), announced);
    const std::uint64_t height_before = t.chain().height;
    auto sealed = seal_and_announce(t.state(), c.with, [&](zchain::Blockchain& chain) -> ztypes::Status {
      if (c.credited.empty()) return ztypes::err("refused here");
      return zchain::faucet_credit(chain, c.credited, 5);
    });
    EXPECT_EQ(sealed.ok(), !c.credited.empty()) << c.name;
    if (!sealed.ok()) {
      EXPECT_EQ(sealed.error(), "refused here");
    }
    ASSERT_EQ(announced->items.size(), c.announced ? 1u : 0u) << c.name;
    if (!c.announced) continue;
    const node::BroadcastItem& item = announced->items[0];
    EXPECT_EQ(item.height, height_before) << c.name;
    EXPECT_EQ(item.block.index, height_before) << c.name;
    EXPECT_EQ(zblock::hash_block(item.block), t.chain().tip_hash) << c.name;
    ASSERT_EQ(item.transaction.has_value(), c.with == node::SealedWith::Transfer) << c.name;
    if (item.transaction) {
      EXPECT_EQ(item.transaction->receiver, kPaid) << c.name;
    }
  }
}

// What a block paid is said once its write is synced: the line goes with the
// block to the announcer, which says it after the sync; a refused block says
// nothing of it; with no announcer to wait for the sync it is said at once.
TEST(WritePath, WhatABlockPaidIsSaidOnceItIsStored) {
  const std::string royalty = "💰 Royalties quotidiennes";
  const auto said = [&](TestChain& t) {
    std::size_t n = 0;
    for (const auto& line : t.log().out_lines()) n += line.rfind(royalty, 0) == 0;
    return n;
  };
  const auto produce = [](TestChain& t) {
    t.chain().payouts.royalty_pool = 5;
    return seal_and_announce(t.state(), node::SealedWith::BlockOnly,
                             [](zchain::Blockchain& chain) { return zchain::produce_block(chain, "zPubv", ""); });
  };
  {
    TestChain t;
    ASSERT_TRUE(zchain::add_validator(t.chain(), "zPubv", 1000 * ztypes::kUnitsPerCoin).ok());
    auto announced = std::make_shared<Announced>();
    set_block_announcer(t.state(), announced);
    auto store = std::dynamic_pointer_cast<storage::MemoryStore>(t.chain().books.store);
    ASSERT_NE(store, nullptr);
    store->fail_writes = true;
    EXPECT_FALSE(produce(t).ok());
    EXPECT_TRUE(announced->items.empty());
    EXPECT_EQ(said(t), 0u) << "refused";
    store->fail_writes = false;
    ASSERT_TRUE(produce(t).ok());
    ASSERT_EQ(announced->items.size(), 1u);
    EXPECT_EQ(said(t), 0u) << "before the sync";
    ASSERT_FALSE(announced->items[0].paid_lines.empty());
    EXPECT_EQ(announced->items[0].paid_lines.front().rfind(royalty, 0), 0u);
    node::print_paid_lines(announced->items[0]);
    EXPECT_EQ(said(t), 1u) << "after the sync";
  }
  {
    TestChain t;
    ASSERT_TRUE(zchain::add_validator(t.chain(), "zPubv", 1000 * ztypes::kUnitsPerCoin).ok());
    ASSERT_TRUE(produce(t).ok());
    EXPECT_EQ(said(t), 1u) << "no announcer";
  }
}

// Four threads seal 25 faucet blocks each; `under_lock` runs in every seal.
template <class UnderLock>
void seal_from_four_threads(TestChain& t, UnderLock under_lock) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 25; ++k)
        ASSERT_TRUE(seal_and_announce(t.state(), node::SealedWith::BlockOnly, [&](zchain::Blockchain& chain) {
                      under_lock(chain);
                      return zchain::faucet_credit(chain, kPaid, 1);
                    }).ok());
    });
  for (auto& thread : threads) thread.join();
}

// Blocks sealed by several threads reach the announcer once each, in the
// order the chain appended them.
TEST(WritePath, ConcurrentSealsAreAnnouncedInChainOrder) {
  TestChain t;
  auto announced = std::make_shared<Announced>();
  set_block_announcer(t.state(), announced);
  const std::uint64_t first = t.chain().height;
  seal_from_four_threads(t, [](zchain::Blockchain&) {});
  ASSERT_EQ(announced->items.size(), 100u);
  for (std::size_t i = 0; i < announced->items.size(); ++i) EXPECT_EQ(announced->items[i].height, first + i);
}

// What the chain prints while a seal holds its lock is written once the lock
// is let go, whether the seal succeeded or not, and seals by several threads
// print in the order the chain appended their blocks.
TEST(WritePath, ChainLinesArePrintedAfterTheLockInChainOrder) {
  TestChain t;
  for (bool refused : {false, true}) {
    t.log().clear();
    bool printed_under_lock = true;
    auto sealed = seal_and_announce(t.state(), node::SealedWith::BlockOnly, [&](zchain::Blockchain& chain) -> ztypes::Status {
      chain.books.env.log->out("sealing");
      chain.books.env.log->err("warned");
      printed_under_lock = !t.log().lines().empty();
      if (refused) return ztypes::err("refused here");
      return zchain::faucet_credit(chain, kPaid, 1);
    });
    EXPECT_EQ(sealed.ok(), !refused);
    EXPECT_FALSE(printed_under_lock) << refused;
    const auto lines = t.log().lines();
    ASSERT_EQ(lines.size(), 2u) << refused;
    EXPECT_EQ(lines[0].text, "sealing");
    EXPECT_FALSE(lines[0].is_err);
    EXPECT_EQ(lines[1].text, "warned");
    EXPECT_TRUE(lines[1].is_err);
  }

  t.log().clear();
  const std::uint64_t first = t.chain().height;
  seal_from_four_threads(t, [](zchain::Blockchain& chain) { chain.books.env.log->out(std::to_string(chain.height)); });
  const auto lines = t.log().out_lines();
  ASSERT_EQ(lines.size(), 100u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(first + i));
}

TEST(WritePath, ABusyChainRunsNothingAndIsSaidSo) {
  TestChain t;
  auto announced = std::make_shared<Announced>();
  set_block_announcer(t.state(), announced);
  bool ran = false;
  {
    ChainHolder holder(*t.state().chain);
    auto sealed = seal_and_announce_within(t.state(), node::ChainPatience{std::chrono::milliseconds(5)},
                                           node::SealedWith::BlockOnly, [&](zchain::Blockchain& chain) {
                                             ran = true;
                                             return zchain::faucet_credit(chain, kPaid, 1);
                                           });
    EXPECT_FALSE(sealed.has_value());
    EXPECT_FALSE(try_chain(t.state(), node::kChainMoment, [&](const zchain::Blockchain&) { return ran = true; }).has_value());
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(announced->items.empty());
  // A lock let go within the patience is taken.
  std::atomic<bool> started{false};
  std::optional<int> got;
  {
    ChainHolder holder(*t.state().chain);
    std::thread waiter([&] {
      started = true;
      got = try_chain(t.state(), node::ChainPatience{std::chrono::seconds(30)}, [](const zchain::Blockchain&) { return 7; });
    });
    while (!started) std::this_thread::yield();
    holder.release();
    waiter.join();
  }
  EXPECT_EQ(got, 7);
}

}  // namespace
}  // namespace zapi
