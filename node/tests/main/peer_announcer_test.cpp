// The node's real announcer between the write path and its peers: nothing
// of a block leaves before a sync covers it (not the block, not the height
// peers hear, not the lines saying what it paid), and a block whose sync
// failed is handed on, and its lines said once, as soon as the store takes
// writes again, with no later write to carry it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "main/durability.hpp"
#include "main/p2p_layer.hpp"
#include "node/node_context.hpp"
#include "node/write_path.hpp"
#include "storage/group_commit.hpp"
#include "storage/rocks_store.hpp"
#include "storage/write_behind.hpp"
#include "support/capture_sink.hpp"
#include "support/chain_on_files.hpp"
#include "support/full_disk_store.hpp"
#include "util/console.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "znet/handling.hpp"
#include "znet/message.hpp"
#include "znet/network.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kValidator = "0x00000000000000000000000000000000000000aa";

// Polls `done` until it holds or a generous guard runs out.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using Disk = ztest::FullDiskStore;

// The node's durability hold, with the announcer's waits seen: how many it
// began, and how many ended in a failed sync.
class WatchedHold final : public node::DurabilityHold {
 public:
  explicit WatchedHold(std::shared_ptr<node::DurabilityHold> real) : real_(std::move(real)) {}
  WatchedHold(const WatchedHold&) = delete;
  WatchedHold& operator=(const WatchedHold&) = delete;
  std::uint64_t last_write_mark() const override { return real_->last_write_mark(); }
  void after_sync(std::uint64_t mark, Done done) override { real_->after_sync(mark, std::move(done)); }
  bool writes_refused() const override { return real_->writes_refused(); }
  void sync_soon(std::uint64_t mark) override { real_->sync_soon(mark); }
  void after_sync_riding(std::uint64_t mark, Done done) override {
    {
      std::lock_guard lock(mu_);
      ++asked_;
    }
    real_->after_sync_riding(mark, [this, done = std::move(done)](const ztypes::Status& status) {
      {
        std::lock_guard lock(mu_);
        failed_ += !status.ok();
      }
      done(status);
    });
  }
  int asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  mutable std::mutex mu_;
  int asked_ = 0;
  int failed_ = 0;
  std::shared_ptr<node::DurabilityHold> real_;  // last: a wait it ends counts above
};

// A producing node as start-up builds it (queued writes, group commit, the
// chain record's sync asks, the peer record), over a Disk, with the real
// announcer and one connected peer whose out-queue the test reads.
struct AnnouncingNode {
  ztest::CaptureSink console;  // first: the chain and the announcer print to it
  fs::path dir;
  std::shared_ptr<Disk> disk = std::make_shared<Disk>();
  std::shared_ptr<storage::WriteBehind> store = std::make_shared<storage::WriteBehind>(disk, &console);
  std::shared_ptr<WatchedHold> hold;
  std::shared_ptr<node::AppState> state;
  std::shared_ptr<util::Shared<znet::Network>> network;
  std::shared_ptr<znet::OutQueue> peer;

  AnnouncingNode() {
    char name[] = "/tmp/znode-announce-XXXXXX";
    dir = ::mkdtemp(name);
    auto validators = std::make_shared<zchain::ValidatorSet>();
    validators->min_stake = 100 * ztypes::kUnitsPerCoin;
    zchain::ChainEnv env;
    env.log = &console;
    env.clock = &util::system_clock();
    env.chain_id = zcore::kMainnetChainId;
    auto opened = ztest::open_chain_on_files(validators, store, dir.string(), env);
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (!opened.ok()) return;
    node::NodeContext context = node::new_node_context(std::move(*opened));
    state = context.state;
    network = std::make_shared<util::Shared<znet::Network>>(znet::new_network(context.chain, {}, nullptr, &console));
    state->network = network;
    auto commit = std::make_shared<storage::GroupCommit>(store, &console);
    state->durable = std::make_shared<znode::GroupCommitHold>(commit);
    hold = std::make_shared<WatchedHold>(state->durable);
    node::set_block_announcer(*state, znode::make_peer_announcer(network, hold));
    EXPECT_TRUE(node::change_chain(*state, [](zchain::Blockchain& chain) {
                  return zchain::add_validator_if_absent(chain, kValidator, 1'000 * ztypes::kUnitsPerCoin);
                }).ok());
    peer = network->with([](znet::Network& n) { return znet::open_connection_entry(n, "peer:1"); });
  }
  ~AnnouncingNode() {
    // Nothing may wait on a held sync while the node goes.
    disk->hold_syncs(false);
    state.reset();
    network.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Seals a block that pays the royalty pool, as production does: its
  // lines are the reward's and the royalty's. Its index.
  std::uint64_t produce() {
    auto made = node::seal_and_announce(*state, node::SealedWith::BlockOnly, [](zchain::Blockchain& chain) {
      chain.payouts.royalty_pool = 5;
      return zchain::produce_block(chain, kValidator, "");
    });
    EXPECT_TRUE(made.ok()) << made.error();
    return tip();
  }
  template <class Read>
  auto read_chain(Read read) {
    return state->chain->with([&](const zchain::Blockchain& chain) { return read(chain); });
  }
  std::uint64_t tip() { return read_chain([](const zchain::Blockchain& c) { return zchain::tip_block_index(c); }); }
  std::uint64_t stored_tip() {
    return read_chain([](const zchain::Blockchain& c) { return zchain::stored_tip_index(c); });
  }
  std::uint64_t told_height() { return network->with([](znet::Network& n) { return znet::local_height(n); }); }

  // The lines saying what block `index` paid, each counted.
  std::size_t reward_lines(std::uint64_t index) const { return count(fmt::format("⛏️  Bloc #{} miné par", index)); }
  std::size_t royalty_lines() const { return count("💰 Royalties quotidiennes"); }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : console.lines()) n += line.text.find(text) != std::string::npos;
    return n;
  }

  // What the peer was sent since the last look: blocks by index, heights told.
  struct Sent {
    std::vector<std::uint64_t> blocks;
    std::vector<std::uint64_t> heights;
  };
  Sent sent() {
    Sent got;
    while (auto frame = peer->pop()) {
      auto message = znet::decode_p2p_message(std::span<const std::uint8_t>(*frame).subspan(4));
      EXPECT_TRUE(message.ok()) << message.error();
      if (!message.ok()) continue;
      if (const auto* block = std::get_if<znet::NewBlock>(&*message)) got.blocks.push_back(block->block.index);
      if (const auto* height = std::get_if<znet::Height>(&*message)) got.heights.push_back(height->height);
    }
    return got;
  }
  // Waits until the peer was sent block `index`; everything sent meanwhile.
  Sent sent_once_it_has(std::uint64_t index) {
    Sent all;
    const bool got = eventually([&] {
      Sent more = sent();
      all.blocks.insert(all.blocks.end(), more.blocks.begin(), more.blocks.end());
      all.heights.insert(all.heights.end(), more.heights.begin(), more.heights.end());
      return std::find(all.blocks.begin(), all.blocks.end(), index) != all.blocks.end();
    });
    EXPECT_TRUE(got) << "block #" << index << " never reached the peer";
    return all;
  }
};

bool holds(const std::vector<std::uint64_t>& indexes, std::uint64_t index) {
  return std::find(indexes.begin(), indexes.end(), index) != indexes.end();
}

// Until its sync is done a block is the node's alone: the announcer waits
// for that sync before the peer hears of the block or its height and before
// what the block paid is said; then everything goes once.
TEST(PeerAnnouncer, NothingOfABlockLeavesBeforeItsSync) {
  AnnouncingNode node;
  ASSERT_TRUE(node.state);
  const std::uint64_t before = node.produce();
  node.sent_once_it_has(before);
  const std::size_t royalties_before = node.royalty_lines();

  node.disk->hold_syncs(true);
  const int asked_before = node.hold->asked();
  const std::uint64_t index = node.produce();
  ASSERT_TRUE(eventually([&] { return node.hold->asked() > asked_before; })) << "the announcer never waited";
  // The announcer now waits for the held sync.
  EXPECT_EQ(node.told_height(), before) << "the height moved before the sync";
  const auto early = node.sent();
  EXPECT_FALSE(holds(early.blocks, index)) << "the block left before the sync";
  EXPECT_EQ(node.reward_lines(index), 0u) << "the reward line was said before the sync";
  EXPECT_EQ(node.royalty_lines(), royalties_before) << "a payout was said before the sync";

  node.disk->hold_syncs(false);
  node.sent_once_it_has(index);
  EXPECT_TRUE(eventually([&] { return node.told_height() == index; })) << node.told_height();
  EXPECT_EQ(node.reward_lines(index), 1u);
  EXPECT_EQ(node.royalty_lines(), royalties_before + 1);
  // Said once: a later block's sync says only that block's lines.
  const std::uint64_t next = node.produce();
  node.sent_once_it_has(next);
  EXPECT_EQ(node.reward_lines(index), 1u);
  EXPECT_EQ(node.reward_lines(next), 1u);
  EXPECT_EQ(node.royalty_lines(), royalties_before + 2);
}

// A peer's block taken on top of one made here that no sync covers yet is
// the network's, but the height peers hear stays at what the store holds:
// neither the block made here nor the peer's goes out, by the announcer, by
// the passing on of the taken block or by the height tick, until the sync.
TEST(PeerAnnouncer, TheHeightPeersHearStaysAtTheStoredTipAfterAPeersBlockOnAnUnsyncedOne) {
  AnnouncingNode node;
  ASSERT_TRUE(node.state);
  const std::uint64_t stored = node.produce();
  node.sent_once_it_has(stored);

  node.disk->hold_syncs(true);
  const int asked_before = node.hold->asked();
  const std::uint64_t unsynced = node.produce();
  ASSERT_TRUE(eventually([&] { return node.hold->asked() > asked_before; })) << "the announcer never waited";
  // The next block, as another node that took the unsynced one made it.
  zblock::ZBlock theirs = node.read_chain([](const zchain::Blockchain& chain) {
    zblock::ZBlock block;
    block.index = chain.height;
    block.previous_hash = chain.tip_hash;
    block.timestamp = zchain::tip_block(chain)->timestamp;
    block.version = 1;
    block.validator_signature = kValidator;
    block.state_root = zchain::compute_state_root(chain);
    return block;
  });
  znet::Network net = node.network->with([](znet::Network& n) { return n; });
  znet::handle_p2p_message(net, {"peer:2", znet::NewBlock{theirs}});
  ASSERT_EQ(node.tip(), unsynced + 1) << "the peer's block was not taken";
  EXPECT_EQ(node.stored_tip(), stored);
  EXPECT_LE(node.told_height(), stored) << "taking the peer's block told a height above the stored tip";
  znet::announce_height_tick(net);
  auto early = node.sent();
  for (std::uint64_t height : early.heights) EXPECT_LE(height, stored) << "a height above the stored tip was told";
  EXPECT_FALSE(holds(early.blocks, unsynced)) << "the unsynced block left";
  EXPECT_FALSE(holds(early.blocks, unsynced + 1)) << "the peer's block was passed on above an unsynced one";

  node.disk->hold_syncs(false);
  node.sent_once_it_has(unsynced);
  EXPECT_LE(node.told_height(), node.stored_tip());
  ASSERT_TRUE(eventually([&] { return node.stored_tip() == unsynced + 1; }));
  znet::announce_height_tick(net);
  const auto after = node.sent();
  ASSERT_FALSE(after.heights.empty());
  EXPECT_EQ(after.heights.back(), unsynced + 1);
}

// The sync asked for a block fails (a full disk, a failed log sync); once
// the store takes writes again, with no write after it: the node's stored
// tip reaches the block, the peer gets it and its height, and what it paid
// is said once.
TEST(PeerAnnouncer, ABlockWhoseSyncFailedIsHandedOnOnceTheStoreTakesWritesAgain) {
  struct Case {
    const char* name;
    void (Disk::*fail)(bool);
  } cases[] = {
      {"full disk", &Disk::set_full},
      {"failed log sync", &Disk::fail_syncs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnnouncingNode node;
    ASSERT_TRUE(node.state);
    const std::uint64_t before = node.produce();
    node.sent_once_it_has(before);
    const std::size_t royalties_before = node.royalty_lines();

    ((*node.disk).*c.fail)(true);
    const std::uint64_t index = node.produce();
    ASSERT_TRUE(eventually([&] { return node.hold->failed() > 0; })) << "the block's sync did not fail";
    EXPECT_EQ(node.told_height(), before);
    EXPECT_FALSE(holds(node.sent().blocks, index)) << "a block whose sync failed left";
    EXPECT_EQ(node.reward_lines(index), 0u);
    EXPECT_EQ(node.royalty_lines(), royalties_before);

    ((*node.disk).*c.fail)(false);
    const auto sent = node.sent_once_it_has(index);
    EXPECT_EQ(std::count(sent.blocks.begin(), sent.blocks.end(), index), 1);
    EXPECT_TRUE(eventually([&] { return node.told_height() == index; })) << node.told_height();
    EXPECT_TRUE(eventually([&] { return node.stored_tip() == index; })) << "the stored tip stayed below";
    EXPECT_EQ(node.reward_lines(index), 1u);
    EXPECT_EQ(node.royalty_lines(), royalties_before + 1);
    // The next block's sync says nothing more of it.
    const std::uint64_t next = node.produce();
    node.sent_once_it_has(next);
    EXPECT_EQ(node.reward_lines(index), 1u);
    EXPECT_EQ(node.royalty_lines(), royalties_before + 2);
  }
}

}  // namespace
