#include "main/reach_out.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "config/env.hpp"
#include "main/block_production.hpp"
#include "znet/upnp.hpp"

#ifndef ZNC_HTTPS_PUBLIC_HOST
#define ZNC_HTTPS_PUBLIC_HOST ""
#endif
#ifndef ZNC_LAN_PROBE
#define ZNC_LAN_PROBE "192.0.2.1:9"
#endif
#ifndef ZNC_EXAMPLE_SEED_URL
#define ZNC_EXAMPLE_SEED_URL "https://seed.zanvo-network.example"
#endif

namespace znode {

namespace {

constexpr const char* kCommandName = "zanvo-network-chain";
const std::string kSeparator = [] {
  std::string s;
  for (int i = 0; i < 55; ++i) s += "═";
  return s;
}();

class NullPeerLayer final : public PeerLayer {
 public:
  void start_upnp(std::uint16_t, std::uint16_t, std::uint16_t, bool) override {}
  ztypes::Status connect_to_peer(const std::string&) override {
    return ztypes::err("TCP peer layer not available in this build");
  }
  void set_local_height(std::uint64_t) override {}
  void start_bootstrap(std::uint16_t) override {}
  void start_http_sync(std::vector<std::string>) override {}
};

void append_pieces(std::vector<std::string>& list, const std::string& text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    piece = config::trim_unicode(piece);
    if (!piece.empty()) list.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// PRIMARY_NODE_URL trimmed, when set and not blank.
std::optional<std::string> primary_node_url() {
  auto text = config::env_text("PRIMARY_NODE_URL");
  if (!text) return std::nullopt;
  std::string primary(config::trim_unicode(*text));
  if (primary.empty()) return std::nullopt;
  return primary;
}

bool names_this_node(const std::string& url, std::uint16_t http_port) {
  std::vector<std::string> self{fmt::format("http://localhost:{}", http_port), fmt::format("http://127.0.0.1:{}", http_port)};
  if (auto self_env = config::env_text("SELF_NODE_URL")) {
    std::string self_url(config::trim_unicode(*self_env));
    if (!self_url.empty()) self.push_back(self_url);
  }
  return std::find(self.begin(), self.end(), url) != self.end();
}

}  // namespace

std::shared_ptr<PeerLayer> make_null_peer_layer() { return std::make_shared<NullPeerLayer>(); }

const std::string& public_host_name() {
  static const std::string host = ZNC_HTTPS_PUBLIC_HOST;
  return host;
}

const std::string& example_seed_url() {
  static const std::string url = ZNC_EXAMPLE_SEED_URL;
  return url;
}

UpnpOff upnp_off_reason(const std::optional<std::string>& peers_arg) {
  if (relay_mode(peers_arg)) return UpnpOff::Relay;
  if (config::env_text("FLY_APP_NAME")) return UpnpOff::Container;
  if (config::env_text("KUBERNETES_SERVICE_HOST")) return UpnpOff::Container;
  auto disable = config::env_text("DISABLE_UPNP");
  if (disable && (ascii_iequals(*disable, "true") || *disable == "1")) return UpnpOff::Disabled;
  return UpnpOff::No;
}

bool upnp_disabled_by_env(const std::optional<std::string>& peers_arg) {
  return upnp_off_reason(peers_arg) != UpnpOff::No;
}

std::vector<std::string> http_sync_peer_list(const std::optional<std::string>& peers_arg, std::uint16_t http_port,
                                             ztypes::LogSink& log) {
  std::vector<std::string> list;
  if (auto seeds = config::env_text("SEED_PEERS")) append_pieces(list, *seeds);
  if (peers_arg) append_pieces(list, *peers_arg);
  if (auto primary = primary_node_url()) {
    log.out(fmt::format("🏠 Nœud primaire: {}", *primary));
    bool known = std::find(list.begin(), list.end(), *primary) != list.end() || names_this_node(*primary, http_port);
    if (!known) list.push_back(*primary);
  }
  return list;
}

std::vector<std::string> write_primaries(const std::optional<std::string>& peers_arg, std::uint16_t http_port) {
  if (auto primary = primary_node_url()) {
    if (names_this_node(*primary, http_port)) return {};
    return {*primary};
  }
  std::vector<std::string> seeds;
  if (auto text = config::env_text("SEED_PEERS")) append_pieces(seeds, *text);
  if (peers_arg) {
    std::vector<std::string> named;
    append_pieces(named, *peers_arg);
    for (auto& url : named)
      if (std::find(seeds.begin(), seeds.end(), url) == seeds.end()) seeds.push_back(std::move(url));
  }
  return seeds;
}

std::string join_command(config::NetworkKind network) {
  if (network == config::NetworkKind::Mainnet) return kCommandName;
  return fmt::format("{} --network testnet", kCommandName);
}

std::string lan_address(const std::string& probe) {
  auto colon = probe.rfind(':');
  if (colon == std::string::npos) return "localhost";
  auto port = config::parse_port_text(probe.substr(colon + 1));
  if (!port) return "localhost";
  return znet::find_lan_address(probe.substr(0, colon), *port).value_or("localhost");
}

namespace {

// The line says why UPnP is off: the user's own setting is not a relay or a container.
void map_ports(const ReachOutInputs& in, PeerLayer& peers, ztypes::LogSink& log) {
  switch (upnp_off_reason(in.peers_arg)) {
    case UpnpOff::Relay:
    case UpnpOff::Container:
      log.out("ℹ️  UPnP désactivé (relay/container détecté)");
      break;
    case UpnpOff::Disabled:
      log.out("ℹ️  UPnP désactivé (DISABLE_UPNP)");
      break;
    case UpnpOff::No:
      peers.start_upnp(in.http_port, in.config->p2p_port, in.https_port, in.https_bound);
      break;
  }
}

void contact_seeds(const config::Config& config, PeerLayer& peers, ztypes::LogSink& log) {
  for (const auto& seed : config.seed_nodes) {
    auto connected = peers.connect_to_peer(seed);
    if (connected) log.out(fmt::format("🔗 TCP P2P: connecté à {}", seed));
    else log.err(fmt::format("⚠️  TCP P2P: impossible de connecter à {}: {}", seed, connected.error()));
  }
}

// Local height 1 whatever the chain holds; then the peer bootstrap.
void start_peer_bootstrap(const config::Config& config, PeerLayer& peers) {
  peers.set_local_height(1);
  peers.start_bootstrap(config.p2p_port);
}

void start_http_sync(const ReachOutInputs& in, PeerLayer& peers, ztypes::LogSink& log) {
  auto sync_peers = http_sync_peer_list(in.peers_arg, in.http_port, log);
  if (!sync_peers.empty()) {
    log.out(kSeparator);
    log.out("🔄 Synchronisation HTTP P2P autonome");
    log.out(fmt::format("   {} peer(s) configuré(s)", sync_peers.size()));
    log.out("   Relay : si un peer tombe, passage au suivant");
    log.out("   Auto-reconnexion : peers morts re-essayés toutes les 60s");
    for (const auto& p : sync_peers) log.out(fmt::format("   → {}", p));
    peers.start_http_sync(std::move(sync_peers));
  } else {
    log.out("ℹ️  Mode standalone — pas de peers configurés");
    log.out("   Pour rejoindre le réseau :");
    log.out(fmt::format("   SEED_PEERS=\"{}\" {}", example_seed_url(), join_command(in.network)));
    log.out(fmt::format("   ou: {} --peers \"{}\"", join_command(in.network), example_seed_url()));
  }
}

void print_ready_report(const ReachOutInputs& in, ztypes::LogSink& log) {
  std::string lan = lan_address(in.lan_probe.value_or(ZNC_LAN_PROBE));
  log.out(kSeparator);
  log.out("🎯 Nœud prêt ! N'importe qui peut rejoindre ce réseau:");
  log.out(fmt::format("   HTTP  → http://{}:{}", lan, in.http_port));
  // The host the build names for this node, else this machine's own address,
  // as the HTTP line has it.
  if (in.https_bound)
    log.out(in.public_host.empty() ? fmt::format("   HTTPS → https://{}:{}", lan, in.https_port)
                                   : fmt::format("   HTTPS → https://{}", in.public_host));
  log.out(fmt::format("   Peer  → {} --peers \"http://{}:{}\"", join_command(in.network), lan, in.http_port));
  log.out(kSeparator);
  log.err("[STARTUP] node fully ready");
}

}  // namespace

void peer_reach_out(const ReachOutInputs& in, PeerLayer& peers, ztypes::LogSink& log) {
  map_ports(in, peers, log);
  contact_seeds(*in.config, peers, log);
  start_peer_bootstrap(*in.config, peers);
  start_http_sync(in, peers, log);
  print_ready_report(in, log);
}

}  // namespace znode
