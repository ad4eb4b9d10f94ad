#include "main/p2p_layer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "util/mutex.hpp"
#include "util/threads.hpp"
#include "main/durability.hpp"
#include "main/panic.hpp"
#include "storage/group_commit.hpp"
#include "node/write_path.hpp"
#include "znet/network.hpp"
#include "znet/service.hpp"
#include "znet/upnp.hpp"

#ifndef ZNC_LAN_PROBE
#define ZNC_LAN_PROBE "192.0.2.1:9"
#endif

namespace znode {

namespace {

class P2pPeerLayer final : public PeerLayer {
 public:
  P2pPeerLayer(std::shared_ptr<node::AppState> state, std::shared_ptr<util::Shared<znet::Network>> network,
               std::shared_ptr<znet::PeerService> service, std::shared_ptr<PeerLayer> rest)
      : state_(std::move(state)), network_(std::move(network)), service_(std::move(service)), rest_(std::move(rest)) {}

  void start_upnp(std::uint16_t http_port, std::uint16_t p2p_port, std::uint16_t https_port,
                  bool https_bound) override {
    // Its own thread: the search waits up to 10 s on the network.
    if (upnp_.joinable()) return;
    upnp_ = util::start_named_thread("zn-upnp", [=, log = state_->node.log] {
      run_reported([&] {
        const std::string probe = ZNC_LAN_PROBE;
        znet::UpnpArgs args{http_port, p2p_port, https_port, https_bound,
                            znet::this_machine_lan_address(probe.substr(0, probe.rfind(':')))};
        auto client = znet::make_miniupnpc_client();
        znet::upnp_task(args, *client, *log);
      });
    });
  }

  ztypes::Status connect_to_peer(const std::string& address) override { return service_->connect_to_peer(address); }

  void set_local_height(std::uint64_t height) override {
    network_->with([&](znet::Network& network) { znet::set_local_height(network, height); });
  }

  void start_bootstrap(std::uint16_t p2p_port) override { service_->start_p2p(p2p_port); }

  void start_http_sync(std::vector<std::string> peers) override { rest_->start_http_sync(std::move(peers)); }

 private:
  std::shared_ptr<node::AppState> state_;
  std::shared_ptr<util::Shared<znet::Network>> network_;
  std::shared_ptr<znet::PeerService> service_;
  std::shared_ptr<PeerLayer> rest_;
  std::jthread upnp_;  // last: joined first
};

// Tells connected peers of the blocks the node sealed, from a thread of its
// own: a request or production thread only hands its block over, and never
// waits for a sync on behalf of peers. What gathered while the last batch
// waited for its sync goes as one batch after one sync that covers it all,
// so announcing costs no syncs of its own and keeps pace with group commit.
// Nothing of a block leaves before that sync, with or without peers: not
// the block, not the height peers hear, not the lines that say what it
// paid (a peer that connects later asks for the blocks it lacks).
//
// A batch whose sync failed (a full disk) is kept, and tried again once the
// store takes writes again: the store then holds its blocks, and an idle
// node has no later write whose sync would hand them on.
class PeerAnnouncer final : public node::BlockAnnouncer {
 public:
  PeerAnnouncer(std::shared_ptr<util::Shared<znet::Network>> network, std::shared_ptr<node::DurabilityHold> durable,
                std::shared_ptr<znet::PeerService> service)
      : network_(std::move(network)),
        // The record's handles are set once, when it is made.
        handles_(network_->with([](znet::Network& n) { return n; })),
        durable_(std::move(durable)),
        service_(std::move(service)) {
    thread_ = util::start_named_thread("zn-announce", [this] { run_reported([this] { run(); }); });
  }
  ~PeerAnnouncer() override {
    {
      util::MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void announce(node::BroadcastItem item) override {
    bool was_empty = false;
    {
      util::MutexLock lock(mu_);
      // Peers that missed blocks ask for them when the next one does not link.
      if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
      was_empty = waiting_.empty();
      waiting_.push_back(std::move(item));
    }
    if (was_empty) wake_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxWaiting = 10'000;
  // How often a batch whose sync failed looks whether writes are taken again.
  static constexpr std::chrono::milliseconds kFirstRetry{10};
  static constexpr std::chrono::milliseconds kLastRetry{500};

  void run() {
    auto retry_in = kFirstRetry;
    for (;;) {
      std::vector<node::BroadcastItem> fresh;
      {
        util::UniqueLock lock(mu_);
        if (held_.empty()) {
          while (!stopping_ && waiting_.empty()) lock.wait(wake_);
        } else {
          const auto until = std::chrono::steady_clock::now() + retry_in;
          while (!stopping_ && waiting_.empty() && lock.wait_until(wake_, until)) {
          }
        }
        if (stopping_) return;
        fresh.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
        waiting_.clear();
      }
      const bool handed = deliver(std::move(fresh));
      retry_in = handed ? kFirstRetry : std::min(retry_in * 2, kLastRetry);
    }
  }

  // Whether a sync that succeeded covers `mark`. The wait rides on the sync
  // the answers to the same writes wait for, and asks for none of its own
  // while one runs: extra syncs would slow them.
  bool synced(std::uint64_t mark, bool after_failure) {
    // Once a sync failed, none succeeds until the store takes writes again:
    // none is asked for meanwhile.
    if (after_failure && durable_->writes_refused()) return false;
    std::promise<ztypes::Status> outcome;
    auto ready = outcome.get_future();
    durable_->after_sync_riding(mark, [&outcome](const ztypes::Status& status) { outcome.set_value(status); });
    return ready.get().ok();
  }

  // Hands on the batch kept from a failed sync, then `fresh`; false when
  // they wait for a later sync.
  bool deliver(std::vector<node::BroadcastItem> fresh) {
    const bool after_failure = !held_.empty();
    std::vector<node::BroadcastItem> batch = std::exchange(held_, {});
    batch.insert(batch.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    if (batch.empty()) return true;
    if (batch.size() > kMaxWaiting)
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(batch.size() - kMaxWaiting));
    // Peers learn of a block only once a power loss would leave it here: a
    // block they hold and this node lost would split the chain. Items come in
    // chain order, so the last one's mark covers the batch.
    if (durable_ && !synced(batch.back().write_mark, after_failure)) {
      held_ = std::move(batch);
      return false;
    }
    // The peer service's way: the record's handles, each part locked on its own.
    znet::Network& net = handles_;
    for (const auto& item : batch) node::print_paid_lines(item);
    const bool peers = net.connections->with([](const znet::ConnectionTable& c) { return !c.empty(); }) ||
                       net.tx_pool->with([](const znet::TxPool& pool) { return !pool.entries.empty(); });
    if (peers) {
      std::vector<zblock::ZBlock> blocks;
      std::vector<ztx::ZTx> transfers;
      blocks.reserve(batch.size());
      for (auto& item : batch) {
        blocks.push_back(std::move(item.block));
        if (item.transaction) transfers.push_back(std::move(*item.transaction));
      }
      znet::broadcast_sealed(net, blocks, std::move(transfers));
    }
    znet::set_local_height(net, batch.back().height);
    return true;
  }

  std::shared_ptr<util::Shared<znet::Network>> network_;
  znet::Network handles_;  // set once; its handles are only read
  std::shared_ptr<node::DurabilityHold> durable_;
  std::shared_ptr<znet::PeerService> service_;  // kept alive with the application state
  util::Mutex mu_;
  std::condition_variable wake_;
  std::deque<node::BroadcastItem> waiting_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // The announcer thread's alone: the items of a batch whose sync failed.
  std::vector<node::BroadcastItem> held_;
  std::jthread thread_;  // last: stopped before the rest goes
};

}  // namespace

std::shared_ptr<PeerLayer> make_p2p_peer_layer(std::shared_ptr<node::AppState> state,
                                               std::shared_ptr<util::Shared<znet::Network>> network,
                                               std::shared_ptr<storage::GroupCommit> durable,
                                               std::shared_ptr<PeerLayer> rest) {
  auto service = std::make_shared<znet::PeerService>(network);
  std::shared_ptr<node::DurabilityHold> hold;
  if (durable) hold = std::make_shared<GroupCommitHold>(std::move(durable));
  node::set_block_announcer(*state, std::make_shared<PeerAnnouncer>(network, std::move(hold), service));
  return std::make_shared<P2pPeerLayer>(std::move(state), std::move(network), std::move(service), std::move(rest));
}

std::shared_ptr<node::BlockAnnouncer> make_peer_announcer(std::shared_ptr<util::Shared<znet::Network>> network,
                                                         std::shared_ptr<node::DurabilityHold> durable) {
  return std::make_shared<PeerAnnouncer>(std::move(network), std::move(durable), nullptr);
}

}  // namespace znode
