// Blocks the node makes go to peers through one door: production's block is
// appended and queued under one hold of the chain lock, as a handler's is,
// and peers hear of blocks from the announcer's own thread once a sync
// covers them, while the thread that sealed goes on at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "main/chain_seam.hpp"
#include "main/p2p_layer.hpp"
#include "support/capture_sink.hpp"
#include "node/write_path.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "znet/message.hpp"
#include "znet/network.hpp"

using namespace znode;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kValidator = "0x00000000000000000000000000000000000000aa";
const std::string kPaid = "zPub" + std::string(40, 'c');

struct Seam {
  fs::path dir;
  std::shared_ptr<ChainSeam> chain;

  explicit Seam(const storage::RocksOptions& store_options = {}) {
    char name[] = "/tmp/znode-door-XXXXXX";
    dir = ::mkdtemp(name);
    config::Config config;
    config.min_stake = 100;
    config.block_time = 86'400;
    config.data_dir = dir.string();
    node::NodeSettings settings = node::default_node_settings();
    settings.log = std::make_shared<ztest::CaptureSink>();
    auto side = open_chain_side(config, zcore::kMainnetChainId, settings, store_options);
    EXPECT_TRUE(side.ok()) << side.error();
    if (!side.ok()) return;
    chain = *side;
    EXPECT_TRUE(chain->register_own_validator(kValidator, 1'000 * ztypes::kUnitsPerCoin).ok());
  }
  ~Seam() {
    chain.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct Recorder final : node::BlockAnnouncer {
  std::mutex mu;
  std::vector<std::uint64_t> indexes;
  void announce(node::BroadcastItem item) override {
    std::lock_guard lock(mu);
    indexes.push_back(item.block.index);
  }
};

// Holds the store's syncs back while it is closed.
struct SyncGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;

  storage::RocksOptions store_options() {
    storage::RocksOptions options;
    options.sync_fault = [this]() -> std::optional<std::string> {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return open; });
      return std::nullopt;
    };
    return options;
  }
  void set(bool opened) {
    {
      std::lock_guard lock(mu);
      open = opened;
    }
    if (opened) cv.notify_all();
  }
};

// A handler's seal of one faucet credit.
void seal(node::AppState& state) {
  ASSERT_TRUE(node::seal_and_announce(state, node::SealedWith::BlockOnly, [](zchain::Blockchain& chain) {
                return zchain::faucet_credit(chain, kPaid, 1);
              }).ok());
}
std::uint64_t tip(node::AppState& state) {
  return state.chain->with([](const zchain::Blockchain& c) { return c.height - 1; });
}
// The height peers are told, once it reaches `height` (or the wait gives up).
std::uint64_t local_once_synced(util::Shared<znet::Network>& network, std::uint64_t height) {
  auto local = [&] { return network.with([](znet::Network& n) { return znet::local_height(n); }); };
  for (int wait = 0; wait < 1000 && local() < height; ++wait) std::this_thread::sleep_for(10ms);
  return local();
}

}  // namespace

// Blocks a handler seals while production runs never overtake production's:
// every block is handed on once, in the order the chain appended it.
TEST(OneDoorForBlocks, ProducedBlocksAreAnnouncedInChainOrderBesideHandlerSeals) {
  Seam seam;
  ASSERT_TRUE(seam.chain);
  auto state = seam.chain->app_state();
  auto recorder = std::make_shared<Recorder>();
  node::set_block_announcer(*state, recorder);
  const std::uint64_t first = state->chain->with([](const zchain::Blockchain& c) { return c.height; });
  constexpr int kEach = 60;
  std::thread producer([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(seam.chain->produce(kValidator).ok());
  });
  std::thread handler([&] {
    for (int i = 0; i < kEach; ++i)
      ASSERT_NO_FATAL_FAILURE(seal(*state));
  });
  producer.join();
  handler.join();
  std::lock_guard lock(recorder->mu);
  ASSERT_EQ(recorder->indexes.size(), 2u * kEach);
  for (std::size_t i = 0; i < recorder->indexes.size(); ++i) EXPECT_EQ(recorder->indexes[i], first + i);
}

// With a peer connected and the store's sync held back, production returns
// at once; the peer gets nothing until the sync that covers the block is
// done, then gets it.
TEST(OneDoorForBlocks, PeersHearOfABlockOnlyAfterItsSyncAndTheSealerDoesNotWaitForIt) {
  SyncGate gate;
  Seam seam(gate.store_options());
  ASSERT_TRUE(seam.chain);
  auto state = seam.chain->app_state();
  auto peers = make_p2p_peer_layer(state, seam.chain->network(), seam.chain->group_commit(), nullptr);
  auto peer = seam.chain->network()->with([](znet::Network& network) { return znet::open_connection_entry(network, "peer:1"); });
  gate.set(false);
  auto made = std::async(std::launch::async, [&] { return seam.chain->produce(kValidator); });
  ASSERT_EQ(made.wait_for(10s), std::future_status::ready) << "production waited for a sync";
  ASSERT_TRUE(made.get().ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer->pop(), nullptr) << "a block went to a peer before a sync covered it";
  gate.set(true);
  std::shared_ptr<const znet::Bytes> frame;
  for (int wait = 0; wait < 1000 && !(frame = peer->pop()); ++wait) std::this_thread::sleep_for(10ms);
  ASSERT_NE(frame, nullptr);
  auto message = znet::decode_p2p_message(std::span<const std::uint8_t>(*frame).subspan(4));
  ASSERT_TRUE(message.ok()) << message.error();
  const auto* block = std::get_if<znet::NewBlock>(&*message);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->block.index, tip(*state));
}

// With no peer connected either, the height a peer is told on connecting
// does not move to a block before a sync covers it: held back, the sealer
// goes on and the height stays; once the sync is done it moves.
TEST(OneDoorForBlocks, WithNoPeerTheHeightStillWaitsForTheSync) {
  SyncGate gate;
  Seam seam(gate.store_options());
  ASSERT_TRUE(seam.chain);
  auto state = seam.chain->app_state();
  auto network = seam.chain->network();
  auto peers = make_p2p_peer_layer(state, network, seam.chain->group_commit(), nullptr);
  gate.set(false);
  ASSERT_NO_FATAL_FAILURE(seal(*state));
  EXPECT_LT(network->with([](znet::Network& n) { return znet::local_height(n); }), tip(*state))
      << "the height moved to a block no sync covered";
  gate.set(true);
  EXPECT_EQ(local_once_synced(*network, tip(*state)), tip(*state));
}

// With no peer connected the height peers will hear still moves only once a
// sync covers the block (one is asked for, riding on any other), so it
// follows every block; a peer that connects later hears of the next block.
TEST(OneDoorForBlocks, WithNoPeerTheHeightFollowsTheSyncsAndALaterPeerHearsTheNextBlock) {
  Seam seam;
  ASSERT_TRUE(seam.chain);
  auto state = seam.chain->app_state();
  auto network = seam.chain->network();
  auto peers = make_p2p_peer_layer(state, network, seam.chain->group_commit(), nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(seal(*state));
    EXPECT_EQ(local_once_synced(*network, tip(*state)), tip(*state));
  }

  auto peer = network->with([](znet::Network& n) { return znet::open_connection_entry(n, "peer:1"); });
  ASSERT_NO_FATAL_FAILURE(seal(*state));
  const std::uint64_t newest = tip(*state);
  bool heard = false;
  for (int wait = 0; wait < 1000 && !heard; ++wait) {
    while (auto frame = peer->pop()) {
      auto message = znet::decode_p2p_message(std::span<const std::uint8_t>(*frame).subspan(4));
      ASSERT_TRUE(message.ok()) << message.error();
      if (const auto* block = std::get_if<znet::NewBlock>(&*message); block && block->block.index == newest) heard = true;
    }
    if (!heard) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(heard) << "a peer connected after quiet blocks did not hear of the next one";
  EXPECT_EQ(local_once_synced(*network, newest), newest);
}
