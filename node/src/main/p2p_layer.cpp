#include "main/p2p_layer.hpp"

#include <thread>

#include "util/threads.hpp"
#include "main/panic.hpp"
#include "storage/group_commit.hpp"
#include "zapi/write_path.hpp"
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
  P2pPeerLayer(std::shared_ptr<zapi::AppState> state, std::shared_ptr<znet::PeerService> service,
               std::shared_ptr<PeerLayer> rest)
      : state_(std::move(state)), service_(std::move(service)), rest_(std::move(rest)) {}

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
    state_->network->with([&](znet::Network& network) { znet::set_local_height(network, height); });
  }

  void start_bootstrap(std::uint16_t p2p_port) override { service_->start_p2p(p2p_port); }

  void start_http_sync(std::vector<std::string> peers) override { rest_->start_http_sync(std::move(peers)); }

 private:
  std::shared_ptr<zapi::AppState> state_;
  std::shared_ptr<znet::PeerService> service_;
  std::shared_ptr<PeerLayer> rest_;
  std::jthread upnp_;  // last: joined first
};

// Tells connected peers of the blocks the node's handlers sealed.
class PeerAnnouncer final : public zapi::BlockAnnouncer {
 public:
  PeerAnnouncer(zapi::AppState& state, std::shared_ptr<storage::GroupCommit> durable,
                std::shared_ptr<znet::PeerService> service)
      : network_(state.network), durable_(std::move(durable)), service_(std::move(service)) {}

  void announce(const zapi::BroadcastItem& item) override {
    // Peers learn of a block only once a power loss would leave it here: a
    // block they hold and this node lost would split the chain. One whose
    // sync failed is not announced (its outcome is unknown); peers catch up.
    if (durable_ && network_->with([](const znet::Network& network) {
          return network.connections->with([](const znet::ConnectionTable& c) { return !c.empty(); });
        }))
      if (!durable_->wait(item.write_mark).ok()) return;
    network_->with([&](znet::Network& network) {
      if (item.transaction) znet::broadcast_transaction(network, *item.transaction);
      znet::broadcast_block(network, item.block);
      znet::set_local_height(network, item.height);
    });
  }

 private:
  std::shared_ptr<zapi::Shared<znet::Network>> network_;
  std::shared_ptr<storage::GroupCommit> durable_;
  std::shared_ptr<znet::PeerService> service_;  // kept alive with the application state
};

}  // namespace

std::shared_ptr<PeerLayer> make_p2p_peer_layer(std::shared_ptr<zapi::AppState> state,
                                               std::shared_ptr<storage::GroupCommit> durable,
                                               std::shared_ptr<PeerLayer> rest) {
  auto service = std::make_shared<znet::PeerService>(state->network);
  zapi::set_block_announcer(*state, std::make_shared<PeerAnnouncer>(*state, std::move(durable), service));
  return std::make_shared<P2pPeerLayer>(std::move(state), std::move(service), std::move(rest));
}

}  // namespace znode
