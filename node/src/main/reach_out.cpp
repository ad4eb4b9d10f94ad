/*
 * Turns the peer settings into the node's role, then runs the last steps of start-up by that role.
 * decide_role calls decide_join, which normalizes each entry, sets aside those that name this node
 * and fills the lists of primaries and sync peers, or a conflict line that leaves the lists empty.
 * The resulting NodeJoin travels inside ReachOutInputs to peer_reach_out, which drives a PeerLayer
 * and logs each step. The caller must check the conflict before using the rest, and in.config must
 * point to a live configuration, because it is dereferenced without a test.
 */
#include "main/reach_out.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/env.hpp"
#include "http_client/http_client.hpp"
#include "http_sync/sync_state.hpp"
#include "main/block_production.hpp"
#include "main/tcp_follower.hpp"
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

// The calls without a result do nothing and say nothing; connect_to_peer returns an error, so
// contact_seeds logs a failure line for a seed it tries through this layer.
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

// Splits at commas, trims each piece and drops blank ones, appending to what the list already
// holds. " a, ,b," adds "a" and "b": the space between the commas and the empty tail after the
// last one both vanish.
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

// The sizes are compared first because std::equal takes its length from a alone and would read
// past a shorter b. The casts matter too: tolower is undefined for a negative char, which a UTF-8
// byte can be.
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

// Whether a numeric address is this machine's: a loopback one, the
// unspecified one (which reaches this machine), or one of its interfaces'.
bool is_this_machine(const std::string& host) {
  // Only numeric addresses are recognised. A host name fails both inet_pton calls and gives false
  // without any lookup, so this never waits on a name server.
  in_addr v4{};
  in6_addr v6{};
  int family = AF_UNSPEC;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const std::uint32_t host_order = ntohl(v4.s_addr);
    if ((host_order >> 24) == 127 || host_order == 0) return true;
    family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    family = AF_INET6;
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, the address is taken for another machine's.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    // An interface may have no address, so the pointer is tested before its family is read. The
    // family match is also what makes the casts below valid, and both sides are then compared in
    // network byte order.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != family) continue;
    if (family == AF_INET)
      found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    else
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

// What names a setting in the conflict line: its entries, printable.
std::string listed(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& url : urls) out += (out.empty() ? "" : ", ") + http_sync::printable_url(url);
  return out;
}

}  // namespace

std::shared_ptr<PeerLayer> make_null_peer_layer() { return std::make_shared<NullPeerLayer>(); }

std::string peer_entry_url(std::string_view entry) {
  std::string url(config::trim_unicode(entry));
  if (url.empty()) return url;
  if (url.find("://") == std::string::npos) url.insert(0, "http://");
  const std::size_t authority = url.find("://") + 3;
  while (url.size() > authority && url.back() == '/') url.pop_back();
  return url;
}

// SELF_NODE_URL is tried first and compared as a whole, ignoring ASCII case, so it can match an
// https URL or a port other than http_port. Without that match, the entry must parse as http at
// exactly http_port, whatever its host.
bool names_this_node(const std::string& url, std::uint16_t http_port) {
  const std::string read = peer_entry_url(url);
  if (auto self_env = config::env_text("SELF_NODE_URL")) {
    const std::string self = peer_entry_url(*self_env);
    if (!self.empty() && ascii_iequals(self, read)) return true;
  }
  const auto named = http_client::parse_url(read);
  if (!named || named->scheme != "http" || named->port != http_port) return false;
  // An IPv6 host comes in its brackets.
  std::string_view host = named->host;
  // inet_pton does not accept brackets, so "[::1]" is cut to "::1" before the address test.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || is_this_machine(std::string(host));
}

NodeJoin decide_join(const std::optional<std::string>& peers_arg, std::uint16_t http_port) {
  NodeJoin join;
  // Each entry once, however often SEED_PEERS and --peers write it.
  std::vector<std::string> read_already;
  auto read = [&](const std::optional<std::string>& text) {
    std::vector<std::string> pieces, urls;
    if (text) append_pieces(pieces, *text);
    for (auto& piece : pieces) {
      std::string url = peer_entry_url(piece);
      if (std::find(read_already.begin(), read_already.end(), url) != read_already.end()) continue;
      read_already.push_back(url);
      if (names_this_node(url, http_port)) join.set_aside.push_back(std::move(piece));
      else urls.push_back(std::move(url));
    }
    return urls;
  };
  // SEED_PEERS must be read before --peers: an entry written in both belongs to the first one
  // read, which settles the order of the lists and which setting the conflict line names.
  const std::vector<std::string> seeds = read(config::env_text("SEED_PEERS"));
  const std::vector<std::string> named = read(peers_arg);
  if (auto primary = primary_node_url()) join.primary_node_url = peer_entry_url(*primary);
  const bool primary_is_this_node = join.primary_node_url && names_this_node(*join.primary_node_url, http_port);

  // Entries set aside do not count here. A primary whose SEED_PEERS lists only itself has both
  // lists empty and starts normally.
  if (primary_is_this_node && (!seeds.empty() || !named.empty())) {
    std::string others = seeds.empty() ? "--peers (" + listed(named) + ")"
                         : named.empty() ? "SEED_PEERS (" + listed(seeds) + ")"
                                         : "SEED_PEERS (" + listed(seeds) + ") and --peers (" + listed(named) + ")";
    join.conflict = fmt::format(
        "Conflicting settings: PRIMARY_NODE_URL ({}) names this node, which makes it the primary, while {} name other "
        "nodes for it to join as a relay. A node has one role: remove PRIMARY_NODE_URL to join them, or {} to run as "
        "the primary.",
        http_sync::printable_url(*join.primary_node_url), others,
        seeds.empty() ? "--peers" : named.empty() ? "SEED_PEERS" : "SEED_PEERS and --peers");
    // This returns before the lists are filled, so relay is still false here. That must not be
    // read as the primary's role while conflict holds text.
    return join;
  }

  // With SEED_PEERS "a,b" and PRIMARY_NODE_URL "p", sync_peers becomes a, b, p while primaries
  // holds p alone: catch-up may use every node, but writes go only to the named one. Without
  // PRIMARY_NODE_URL, both lists are a, b.
  join.sync_peers = seeds;
  join.sync_peers.insert(join.sync_peers.end(), named.begin(), named.end());
  if (join.primary_node_url && !primary_is_this_node) {
    join.primaries = {*join.primary_node_url};
    if (std::find(join.sync_peers.begin(), join.sync_peers.end(), *join.primary_node_url) == join.sync_peers.end())
      join.sync_peers.push_back(*join.primary_node_url);
  } else if (!primary_is_this_node) {
    // When PRIMARY_NODE_URL names this node, neither branch runs and primaries stays empty, which
    // is what makes relay false below.
    join.primaries = join.sync_peers;
  }
  join.relay = !join.primaries.empty();
  return join;
}

// tcp_follow stays No for a relay, a conflict, a node named by PRIMARY_NODE_URL or one with a
// validator. Otherwise any seed_nodes entry gives Seeds, even one that contact_seeds will later
// skip for its scheme.
NodeJoin decide_role(const config::Config& config, const std::optional<std::string>& peers_arg,
                     std::uint16_t http_port) {
  NodeJoin join = decide_join(peers_arg, http_port);
  // PRIMARY_NODE_URL naming this node makes it the writer, validator or not.
  if (join.relay || !join.conflict.empty() || join.primary_node_url || config.validator_address) return join;
  // An entry written as a URL still says the node means to follow a network.
  join.tcp_follow = config.seed_nodes.empty() ? TcpFollow::OnceTaken : TcpFollow::Seeds;
  return join;
}

bool seed_has_scheme(std::string_view seed) { return seed.find("://") != std::string_view::npos; }

const std::string& public_host_name() {
  static const std::string host = ZNC_HTTPS_PUBLIC_HOST;
  return host;
}

const std::string& example_seed_url() {
  static const std::string url = ZNC_EXAMPLE_SEED_URL;
  return url;
}

// The first match wins, so a relay with DISABLE_UPNP set is reported as a relay. The value of
// DISABLE_UPNP is not trimmed: "TRUE" and "1" turn UPnP off, while "yes" or " 1" leaves it on.
UpnpOff upnp_off_reason(bool relay) {
  if (relay) return UpnpOff::Relay;
  if (config::env_text("FLY_APP_NAME")) return UpnpOff::Container;
  if (config::env_text("KUBERNETES_SERVICE_HOST")) return UpnpOff::Container;
  auto disable = config::env_text("DISABLE_UPNP");
  if (disable && (ascii_iequals(*disable, "true") || *disable == "1")) return UpnpOff::Disabled;
  return UpnpOff::No;
}

bool upnp_disabled_by_env(bool relay) { return upnp_off_reason(relay) != UpnpOff::No; }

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
  switch (upnp_off_reason(in.join.relay)) {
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

// A seed that is skipped or fails costs one log line and the loop goes on; start-up does not
// depend on reaching any of them.
void contact_seeds(const config::Config& config, PeerLayer& peers, ztypes::LogSink& log) {
  for (const auto& seed : config.seed_nodes) {
    // No host is named "http": dialling it would only fail again and again.
    if (seed_has_scheme(seed)) {
      log.err(fmt::format("⚠️  TCP P2P: seed_nodes prend l'adresse TCP d'un nœud, HOST:P2P_PORT (son port P2P), pas "
                          "une URL : {} n'est pas contacté (l'adresse HTTP d'un nœud se donne dans PRIMARY_NODE_URL "
                          "ou --peers)",
                          seed));
      continue;
    }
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

// A node without HTTP sync peers: what it is to its TCP peers, if any.
void say_tcp_role(const ReachOutInputs& in, ztypes::LogSink& log) {
  if (in.join.tcp_follow == TcpFollow::Seeds || in.join.tcp_follow == TcpFollow::Chain) {
    log.out(in.join.tcp_follow == TcpFollow::Seeds
                ? "🔗 Suiveur TCP : sans validateur, ce nœud suit le réseau de ses seed_nodes et ne scelle aucune écriture"
                : "🔗 Suiveur TCP : sans validateur, ce nœud suit le réseau dont sa chaîne tient les blocs et ne scelle "
                  "aucune écriture");
    log.out(kFollowerRemedyLine);
    return;
  }
  if (!in.config->seed_nodes.empty()) {
    log.out("✍️  Nœud primaire : ce nœud écrit (validateur) et ses peers TCP (seed_nodes) suivent ses blocs");
    return;
  }
  log.out("ℹ️  Mode standalone — pas de peers configurés");
  log.out("   Pour rejoindre le réseau :");
  log.out(fmt::format("   SEED_PEERS=\"{}\" {}", example_seed_url(), join_command(in.network)));
  log.out(fmt::format("   ou: {} --peers \"{}\"", join_command(in.network), example_seed_url()));
  if (in.join.tcp_follow == TcpFollow::OnceTaken)
    log.out("   Sans validateur : dès qu'il prend le bloc d'un peer TCP, ce nœud ne scelle plus aucune écriture");
}

void start_http_sync(const ReachOutInputs& in, PeerLayer& peers, ztypes::LogSink& log) {
  if (in.join.primary_node_url) log.out(fmt::format("🏠 Nœud primaire: {}", *in.join.primary_node_url));
  for (const auto& entry : in.join.set_aside)
    log.out(fmt::format("ℹ️  Peer écarté : {} désigne ce nœud lui-même", http_sync::printable_url(entry)));
  // Copied because the inputs are const and the list is moved into the peer layer at the end. The
  // count and the entries must be logged before that move, which leaves the vector unspecified.
  auto sync_peers = in.join.sync_peers;
  if (!sync_peers.empty()) {
    log.out(kSeparator);
    log.out("🔄 Synchronisation HTTP P2P autonome");
    log.out(fmt::format("   {} peer(s) configuré(s)", sync_peers.size()));
    log.out("   Relay : si un peer tombe, passage au suivant");
    log.out("   Auto-reconnexion : peers morts re-essayés toutes les 60s");
    for (const auto& p : sync_peers) log.out(fmt::format("   → {}", p));
    peers.start_http_sync(std::move(sync_peers));
  } else {
    say_tcp_role(in, log);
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

// The ready report comes last because its closing line says the node is fully ready. Nothing here
// returns an error: failures to reach a peer show up only in the log.
void peer_reach_out(const ReachOutInputs& in, PeerLayer& peers, ztypes::LogSink& log) {
  map_ports(in, peers, log);
  contact_seeds(*in.config, peers, log);
  start_peer_bootstrap(*in.config, peers);
  start_http_sync(in, peers, log);
  print_ready_report(in, log);
}

}  // namespace znode
