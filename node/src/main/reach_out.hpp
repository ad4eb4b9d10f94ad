#pragma once
// The end of start-up: the UPnP decision, the TCP seed nodes, the peer
// bootstrap, the HTTP sync peers and the ready report.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

/// How a node that passes no write to a primary stands when it has no
/// validator of its own: one that follows a network over TCP seals no write.
enum class TcpFollow {
  No,         // a relay, or a node with a validator of its own
  Seeds,      // it names TCP seeds: it follows their network
  Chain,      // its chain holds a producer's blocks: it follows that network
  OnceTaken,  // nothing names a network: it writes until it takes a TCP peer's block
};

/// How this node joins others, decided once at start from all its settings
/// (PRIMARY_NODE_URL, SEED_PEERS, --peers): it is the primary when
/// PRIMARY_NODE_URL names it or when nothing names a node to join, and a
/// relay otherwise. Production, the write path, the catch-up and the start-up
/// lines all follow `relay` and `tcp_follow`.
struct NodeJoin {
  bool relay = false;
  /// Set by decide_role from the configuration (Chain by start-up, once its
  /// chain is open).
  TcpFollow tcp_follow = TcpFollow::No;
  /// PRIMARY_NODE_URL read as an entry, when set and not blank (its "🏠" line).
  std::optional<std::string> primary_node_url;
  /// Where writes go, tried in order: PRIMARY_NODE_URL when it names another
  /// node, else the SEED_PEERS entries, then the --peers entries not listed
  /// already. Empty on the primary.
  std::vector<std::string> primaries;
  /// The HTTP sync peers: SEED_PEERS entries, then --peers entries, then
  /// PRIMARY_NODE_URL unless listed already or naming this node.
  std::vector<std::string> sync_peers;
  /// Entries of SEED_PEERS or --peers that name this node, as written: set
  /// aside for writes and catch-up alike.
  std::vector<std::string> set_aside;
  /// Not empty when the settings give both roles: the line that stops the start.
  std::string conflict;
};

/// An entry of --peers, SEED_PEERS or PRIMARY_NODE_URL as the node uses it,
/// for writes and catch-up alike: trimmed, "http://" put before one written
/// without a scheme ("HOST:PORT"), and the "/" at its end taken off (a URL
/// copied from a browser).
std::string peer_entry_url(std::string_view entry);

/// Whether a read entry names this node: "localhost", a loopback address or
/// an address of this machine at its HTTP port over http, or SELF_NODE_URL.
bool names_this_node(const std::string& url, std::uint16_t http_port);

/// The decision from the environment and the --peers text (`peers_arg`).
NodeJoin decide_join(const std::optional<std::string>& peers_arg, std::uint16_t http_port);

/// decide_join, then, for a node that is no relay, what the configuration
/// adds: without `validator_address`, `seed_nodes` make it a TCP follower
/// that seals no write, and no seeds leave it writing until a TCP peer's
/// block comes. A validator stays the writer, seeds or not, and so does a
/// node that PRIMARY_NODE_URL names.
NodeJoin decide_role(const config::Config& config, const std::optional<std::string>& peers_arg,
                     std::uint16_t http_port);

/// Whether a `seed_nodes` entry is written as a URL ("http://HOST:PORT"):
/// the list takes TCP addresses, so such an entry is not dialled.
bool seed_has_scheme(std::string_view seed);

/// Why UPnP is off, tested in this order: a relay, a container
/// (FLY_APP_NAME or KUBERNETES_SERVICE_HOST set), or the user's DISABLE_UPNP
/// "true" (any case) or "1".
enum class UpnpOff { No, Relay, Container, Disabled };
UpnpOff upnp_off_reason(bool relay);
/// True when UPnP is off for any of those reasons.
bool upnp_disabled_by_env(bool relay);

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
  NodeJoin join;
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
