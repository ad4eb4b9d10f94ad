#pragma once
// Start-up's peer layer over the TCP peer network: UPnP, seed connections,
// the peer bootstrap, and the broadcast of blocks the node makes.
#include <memory>

#include "main/reach_out.hpp"
#include "node/app_state.hpp"
#include "node/write_path.hpp"

namespace storage {
class GroupCommit;
}

namespace znode {

/// The TCP peer network of this node; HTTP sync is handed to `rest`. Installs
/// the block announcer at once, so every block sealed from now on reaches the
/// connected peers, once `durable` (may be null) has synced it. The network
/// lives as long as the application state.
std::shared_ptr<PeerLayer> make_p2p_peer_layer(std::shared_ptr<node::AppState> state,
                                               std::shared_ptr<util::Shared<znet::Network>> network,
                                               std::shared_ptr<storage::GroupCommit> durable,
                                               std::shared_ptr<PeerLayer> rest);

/// The announcer make_p2p_peer_layer installs: hands sealed blocks to the
/// peers of `network`, and sets the height they hear, once `durable` (may be
/// null) has synced them (node::set_block_announcer installs it).
std::shared_ptr<node::BlockAnnouncer> make_peer_announcer(std::shared_ptr<util::Shared<znet::Network>> network,
                                                         std::shared_ptr<node::DurabilityHold> durable);

}  // namespace znode
