// The read indexes beside the chain (where each address appears, the ids of
// the newest blocks' transactions) answer as a walk of the held blocks after
// appends by each path that appends: the peer layer, the catch-up's carried
// blocks, the write path, the window's trim, a restart from the store, and a
// record replaced whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <vector>

#include "http_sync/carried.hpp"
#include "node/node_context.hpp"
#include "znet/net_fixture.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace {

using namespace znet_test;

// Every (block sequence, position) per address, and the ids of the kept
// blocks, found by walking the held blocks.
void expect_as_a_walk(const node::NodeContext& context, const std::string& when) {
  SCOPED_TRACE(when);
  context.chain->with([&](const zchain::Blockchain& chain) {
    std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint32_t>>> walked;
    const std::uint64_t dropped = chain.figures.dropped;
    for (std::size_t p = 0; p < chain.blocks.size(); ++p) {
      const auto& txs = chain.blocks[p].transactions;
      for (std::uint32_t i = 0; i < txs.size(); ++i) {
        walked[txs[i].sender].emplace_back(dropped + p, i);
        if (txs[i].receiver != txs[i].sender) walked[txs[i].receiver].emplace_back(dropped + p, i);
      }
    }
    auto& indexes = *context.state->indexes;
    util::MutexLock lock(indexes.mu);
    for (const auto& [address, want] : walked) {
      const auto* got = indexes.addresses.find(address);
      ASSERT_NE(got, nullptr) << address;
      std::vector<std::pair<std::uint64_t, std::uint32_t>> seen;
      for (const auto& at : *got) seen.emplace_back(at.block_sequence, at.position);
      EXPECT_EQ(seen, want) << address;
    }
    const std::size_t held = chain.blocks.size();
    for (std::size_t p = held > node::kTxIdBlocks ? held - node::kTxIdBlocks : 0; p < held; ++p) {
      const auto* ids = indexes.tx_ids.ids(dropped + p);
      ASSERT_NE(ids, nullptr) << "block " << chain.blocks[p].index;
      std::vector<std::string> want;
      for (const auto& tx : chain.blocks[p].transactions) want.push_back(ztx::hash_tx(tx));
      EXPECT_EQ(*ids, want) << "block " << chain.blocks[p].index;
    }
  });
}

std::string account(int i) { return fmt::format("zPub{:040x}", 0xa000 + i); }

struct IndexedNode : ::testing::Test {
  ztypes::FixedClock clock{{kStart, 0}};
  ManualNetClock net_clock;
  PeerNode source;  // makes the blocks the node hears of
  PeerNode local;
  node::NodeContext context;

  void SetUp() override {
    source.open(clock);
    ASSERT_TRUE(zchain::add_validator(source.chain, kValidator, coins(10'000)).ok());
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(zchain::faucet_credit(source.chain, account(i % 3), coins(1 + i)).ok());
    open_local();
  }
  void open_local() {
    local.open(clock);
    local.chain.books.env.block_window = 6;
    ASSERT_TRUE(zchain::add_validator(local.chain, kValidator, coins(10'000)).ok());
    context = node::new_node_context(std::move(local.chain));
  }
  std::uint64_t height() {
    return context.chain->with([](const zchain::Blockchain& c) { return c.height; });
  }
};

TEST_F(IndexedNode, AnswerAsAWalkAfterEveryAppendPathAndARestart) {
  expect_as_a_walk(context, "opened");
  // Peer layer: blocks told by a peer.
  znet::Network net = znet::new_network(context.chain, {}, &net_clock, &local.log);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    znet::handle_p2p_message(net, {"p:1", znet::P2pMessage(znet::NewBlock{source.chain.blocks[i]})});
    ASSERT_EQ(height(), i + 1);
  }
  expect_as_a_walk(context, "after peer blocks");
  // Catch-up: blocks a primary's answers carry.
  http_sync::CarriedBlocks carried;
  std::vector<zchain::PreparedBlock> blocks;
  for (std::uint64_t i = 4; i <= 7; ++i) blocks.push_back(zchain::prepare_peer_block(source.chain.blocks[i]));
  ASSERT_EQ(carried.offer(*context.chain, std::move(blocks)), 7u);
  expect_as_a_walk(context, "after carried blocks");
  // Write path: blocks this node seals, past the window so old blocks go.
  for (int i = 0; i < 5; ++i) {
    auto sealed = node::seal_and_announce(*context.state, node::SealedWith::BlockOnly, [&](zchain::Blockchain& c) {
      return zchain::faucet_credit(c, account(3 + i % 2), coins(20 + i));
    });
    ASSERT_TRUE(sealed.ok()) << sealed.error();
  }
  ASSERT_EQ(height(), 13u);
  context.chain->with([](const zchain::Blockchain& c) { ASSERT_GT(c.figures.dropped, 0u); });
  expect_as_a_walk(context, "after sealed blocks and a trim");
  // A change that appends nothing leaves them as they were.
  node::change_chain(*context.state, [](zchain::Blockchain& c) { return c.height; });
  expect_as_a_walk(context, "after a change without a block");
  // Restart: the held blocks read again from the store.
  context = {};
  open_local();
  expect_as_a_walk(context, "reopened");
}

TEST_F(IndexedNode, ARecordReplacedWholeIsTakenInAgain) {
  // Another chain as long as this one, whose blocks name other addresses at
  // the same sequences: nothing of the old blocks may still be found.
  PeerNode other;
  other.open(clock);
  ASSERT_TRUE(zchain::add_validator(other.chain, kValidator, coins(10'000)).ok());
  ASSERT_TRUE(zchain::faucet_credit(other.chain, account(7), coins(5)).ok());
  auto credited = node::change_chain(
      *context.state, [&](zchain::Blockchain& c) { return zchain::faucet_credit(c, account(0), coins(1)); });
  ASSERT_TRUE(credited.ok()) << credited.error();
  expect_as_a_walk(context, "before");
  ASSERT_EQ(other.chain.height, height());
  node::change_chain(*context.state, [&](zchain::Blockchain& c) { c = std::move(other.chain); });
  expect_as_a_walk(context, "replaced");
  auto& indexes = *context.state->indexes;
  util::MutexLock lock(indexes.mu);
  EXPECT_EQ(indexes.addresses.find(account(0)), nullptr);
}

}  // namespace
