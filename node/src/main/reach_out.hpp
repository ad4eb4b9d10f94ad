#pragma once
// The end of start-up: the UPnP decision, the TCP seed nodes, the peer
// bootstrap, the HTTP sync peers and the ready report.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/network.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace znode {

/// What start-up asks of the peer layer. Each call returns at once; the work
/// runs in tasks of the peer layer.
class PeerLayer {
 public:
  virtual ~PeerLayer() = default;
  virtual void start_upnp(std::uint16_t http_port, std::uint16_t p2p_port, std::uint16_t https_port,
                          bool https_bound) = 0;
  /// Opens (or reuses) the TCP connection to one seed node.
  virtual ztypes::Status connect_to_peer(const std::string& address) = 0;
  virtual void set_local_height(std::uint64_t height) = 0;
  /// Starts the peer bootstrap task (TCP listener, inbox, periodic tasks).
  virtual void start_bootstrap(std::uint16_t p2p_port) = 0;
  virtual void start_http_sync(std::vector<std::string> peers) = 0;
};

/// A peer layer for builds without the peer network: nothing starts, and a
/// seed node cannot be reached.
std::shared_ptr<PeerLayer> make_null_peer_layer();

/// Why UPnP is off, tested in this order: a relay (SEED_PEERS or --peers,
/// `peers_arg`, not blank), a container (FLY_APP_NAME or
/// KUBERNETES_SERVICE_HOST set), or the user's DISABLE_UPNP "true" (any case)
/// or "1".
enum class UpnpOff { No, Relay, Container, Disabled };
UpnpOff upnp_off_reason(const std::optional<std::string>& peers_arg);
/// True when UPnP is off for any of those reasons.
bool upnp_disabled_by_env(const std::optional<std::string>& peers_arg);

/// The HTTP sync peers: SEED_PEERS pieces, then --peers pieces, then
/// PRIMARY_NODE_URL unless already listed or naming this node (its "🏠" line
/// goes to `log`).
std::vector<std::string> http_sync_peer_list(const std::optional<std::string>& peers_arg, std::uint16_t http_port,
                                             ztypes::LogSink& log);

/// Where this node passes writes: PRIMARY_NODE_URL when it names another
/// node, else the SEED_PEERS pieces, then the --peers pieces not listed
/// already (the node then follows them and makes no block of its own).
/// Empty: this node is a primary and writes itself.
std::vector<std::string> write_primaries(const std::optional<std::string>& peers_arg, std::uint16_t http_port);

/// The command the node's own lines print to join it: the program's name,
/// and the network when it is not the main one (a joiner started without it
/// would run the main network).
std::string join_command(config::NetworkKind network);

/// This node's LAN address (UDP connect to the probe address, nothing sent),
/// or "localhost".
std::string lan_address(const std::string& probe);

/// Build-time texts shown in report lines: the host name this node is reached
/// under over HTTPS from outside (empty when the build names none), and the
/// seed URL of the join hints.
const std::string& public_host_name();
const std::string& example_seed_url();

struct ReachOutInputs {
  const config::Config* config = nullptr;
  std::optional<std::string> peers_arg;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  bool cert_flag = false;
  bool https_bound = false;
  config::NetworkKind network = config::NetworkKind::Mainnet;  // named in the join lines
  /// Where the LAN address is learnt from (none: the build's probe address).
  std::optional<std::string> lan_probe;
  /// The HTTPS line's host; empty: the LAN address and the HTTPS port.
  std::string public_host = public_host_name();
};

/// Port mapping, seed nodes, peer bootstrap and HTTP sync, ending with the
/// ready report and "[STARTUP] node fully ready". Does not wait.
void peer_reach_out(const ReachOutInputs& in, PeerLayer& peers, ztypes::LogSink& log);

}  // namespace znode
