#pragma once
// The node context: four separately locked parts, the settings, clock and
// log read at start-up, and the tables and caches that belong to this node
// alone. Start-up builds one and hands it down; two nodes in one process
// share nothing. A handler locks only the part it needs and never two parts
// at once.
#include <cstdint>
#include <memory>

#include "util/record.hpp"
#include "util/shared.hpp"
#include "zapi/http/client_lines.hpp"
#include "zcore/chain_settings.hpp"
#include "node/node_ports.hpp"
#include "node/node_settings.hpp"

namespace zchain {
struct Blockchain;
struct GovernanceStore;
}  // namespace zchain
namespace znet {
struct Network;
}
namespace zbridge {
struct BridgeState;
}
namespace zcore {
class GenesisLockPort;
}
namespace zbridge {
class DepositVerifier;
}

namespace zapi {

/// The method table and the answer caches of one node (defined with the
/// JSON-RPC endpoint; each guards itself).
struct RpcTables;
std::shared_ptr<RpcTables> new_rpc_tables();

/// The faucet's cooldowns and grant counts, and the promotional
/// registrations' counts (defined with them; each guards itself).
struct FaucetTables;
std::shared_ptr<FaucetTables> new_faucet_tables();
struct PromoTables;
std::shared_ptr<PromoTables> new_promo_tables();

}  // namespace zapi

namespace node {

template <class T>
using Shared = util::Shared<T>;

/// The chain's record and what is kept in step with it (node/read_indexes.hpp).
using ChainRecord = util::Record<zchain::Blockchain>;
struct ReadIndexes;

/// The sealed blocks on their way to peers, the announcer they go to, and
/// the chain's changing side (node/write_path.hpp).
struct WritePath;
std::shared_ptr<WritePath> new_write_path(std::shared_ptr<ChainRecord> chain = nullptr);

/// Passes writes to the primary (node/relay.hpp).
class WriteRelay;

struct AppState {
  /// Read only here: every change goes through the write path.
  std::shared_ptr<const ChainRecord> chain;
  /// Read only here, as the chain: the peer layer holds the changing side.
  std::shared_ptr<const Shared<znet::Network>> network;
  std::shared_ptr<Shared<zbridge::BridgeState>> bridge;
  std::shared_ptr<Shared<zchain::GovernanceStore>> governance;
  std::shared_ptr<zapi::RpcTables> rpc = zapi::new_rpc_tables();
  std::shared_ptr<zapi::FaucetTables> faucet = zapi::new_faucet_tables();
  std::shared_ptr<zapi::PromoTables> promo = zapi::new_promo_tables();
  std::shared_ptr<WritePath> writes = new_write_path();
  /// The lines clients cause, held to each one's share and a total a minute:
  /// the routes' lines and (start-up hands it to both listeners) the server's.
  std::shared_ptr<zapi::http::ClientLines> client_lines = std::make_shared<zapi::http::ClientLines>();
  /// Kept in step with the chain as it changes; read under the chain lock.
  std::shared_ptr<ReadIndexes> indexes;
  /// The chain id of the network chosen at start-up: it alone answers which
  /// network the node runs (the faucet's on or off among them).
  std::uint64_t chain_id = zcore::kMainnetChainId;
  /// Settings, clock and log, fixed at start-up.
  NodeSettings node = default_node_settings();
  /// The node's genesis lock, checked on request; none when the node has no data directory.
  std::shared_ptr<zcore::GenesisLockPort> genesis_lock;
  /// Syncs the store's log for answers to requests that wrote; none: answers
  /// do not wait (no store, or tests).
  std::shared_ptr<DurabilityHold> durable;
  /// The sync task's quarantine list, read on request; none: the list is
  /// shown empty (no data directory, or tests).
  QuarantineReader quarantine;
  /// Asks the Bitcoin explorer what a deposit paid (the bridge methods); none:
  /// deposits are refused as having no explorer.
  std::shared_ptr<zbridge::DepositVerifier> deposits;
  /// Set on a relay: requests that would append a block go to the primary.
  /// Set too on a node without a validator of its own that may follow a
  /// network over TCP: while it does, they are refused.
  std::shared_ptr<WriteRelay> relay;
};

}  // namespace node
