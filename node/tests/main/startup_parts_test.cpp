#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdlib.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "support/env_guard.hpp"
#include "support/prerequisite.hpp"
#include "main/block_production.hpp"
#include "main/https_setup.hpp"
#include "main/panic.hpp"
#include "main/reach_out.hpp"
#include "main/tcp_follower.hpp"

using namespace znode;

TEST(PanicReport, TwoWritesWithAndWithoutMessage) {
  auto [first, second] = panic_report_texts({std::string("lock poisoned"), "src/a.cpp", 12, 5});
  EXPECT_EQ(first, "\n[FATAL PANIC] panicked at src/a.cpp:12:5:\nlock poisoned\n");
  EXPECT_EQ(second, "[FATAL PANIC] at src/a.cpp:12:5\n");
  auto [bare, bare2] = panic_report_texts({std::nullopt, "b.cpp", 1, 2});
  EXPECT_EQ(bare, "\n[FATAL PANIC] panicked at b.cpp:1:2\n");
  EXPECT_EQ(bare2, "[FATAL PANIC] at b.cpp:1:2\n");
}

namespace {

// Records what start-up asks of the peer layer; starts nothing.
struct RecordingPeers final : PeerLayer {
  int upnp_starts = 0;
  std::vector<std::string> dialled;
  void start_upnp(std::uint16_t, std::uint16_t, std::uint16_t, bool) override { ++upnp_starts; }
  ztypes::Status connect_to_peer(const std::string& address) override {
    dialled.push_back(address);
    return {};
  }
  void set_local_height(std::uint64_t) override {}
  void start_bootstrap(std::uint16_t) override {}
  void start_http_sync(std::vector<std::string>) override {}
};

// Start-up's inputs on ports 18080 and 18443, HTTPS off.
// The role and peers come from the environment as it is when this is called.
ReachOutInputs inputs(const config::Config& config, std::optional<std::string> peers_arg = std::nullopt) {
  ReachOutInputs in;
  in.config = &config;
  in.join = decide_join(peers_arg, 18080);
  in.http_port = 18080;
  in.https_port = 18443;
  return in;
}

}  // namespace

// UPnP starts only when nothing turns it off, and its line names the reason
// that holds: the user's own DISABLE_UPNP is not a relay or a container. A
// node that joins peers, by SEED_PEERS or by --peers, is a relay, and its
// block production makes no block either.
TEST(PeerReachOut, UpnpDecisionTableAndItsLine) {
  const std::string by_role = "ℹ️  UPnP désactivé (relay/container détecté)";
  const std::string by_user = "ℹ️  UPnP désactivé (DISABLE_UPNP)";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> peers_arg;
    UpnpOff reason;
    std::string line;  // "" when UPnP starts
  };
  const Case cases[] = {
      {{}, std::nullopt, UpnpOff::No, ""},
      {{{"SEED_PEERS", "   "}}, std::nullopt, UpnpOff::No, ""},
      {{{"SEED_PEERS", "http://127.0.0.1:1"}}, std::nullopt, UpnpOff::Relay, by_role},
      {{}, "http://127.0.0.1:1", UpnpOff::Relay, by_role},
      {{}, " \u00a0 ", UpnpOff::No, ""},
      {{{"DISABLE_UPNP", "1"}}, "http://127.0.0.1:1", UpnpOff::Relay, by_role},
      {{{"FLY_APP_NAME", ""}}, std::nullopt, UpnpOff::Container, by_role},
      {{{"KUBERNETES_SERVICE_HOST", "x"}}, std::nullopt, UpnpOff::Container, by_role},
      {{{"DISABLE_UPNP", "TRUE"}}, std::nullopt, UpnpOff::Disabled, by_user},
      {{{"DISABLE_UPNP", "1"}}, std::nullopt, UpnpOff::Disabled, by_user},
      {{{"DISABLE_UPNP", "1"}, {"SEED_PEERS", "http://127.0.0.1:1"}}, std::nullopt, UpnpOff::Relay, by_role},
      {{{"DISABLE_UPNP", "yes"}}, std::nullopt, UpnpOff::No, ""},
      {{{"DISABLE_UPNP", "0"}}, std::nullopt, UpnpOff::No, ""},
  };
  ztest::CaptureSink quiet;
  const config::Config config = config::default_config(true, quiet);
  for (const auto& c : cases) {
    SCOPED_TRACE((c.env.empty() ? "none" : c.env[0].first + "=" + c.env[0].second) + " --peers " +
                 c.peers_arg.value_or("(none)"));
    EnvGuard env;
    for (const char* name : {"SEED_PEERS", "FLY_APP_NAME", "KUBERNETES_SERVICE_HOST", "DISABLE_UPNP",
                             "PRIMARY_NODE_URL"})
      env.unset(name);
    for (const auto& [k, v] : c.env) env.set(k, v);
    const NodeJoin join = decide_join(c.peers_arg, 18080);
    EXPECT_EQ(upnp_off_reason(join.relay), c.reason);
    EXPECT_EQ(upnp_disabled_by_env(join.relay), c.reason != UpnpOff::No);
    EXPECT_EQ(join.relay, c.reason == UpnpOff::Relay);
    RecordingPeers peers;
    ztest::CaptureSink log;
    peer_reach_out(inputs(config, c.peers_arg), peers, log);
    const auto out = log.out_lines();
    EXPECT_EQ(peers.upnp_starts, c.line.empty() ? 1 : 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), by_role) + std::count(out.begin(), out.end(), by_user),
              c.line.empty() ? 0 : 1);
    if (!c.line.empty()) EXPECT_NE(std::find(out.begin(), out.end(), c.line), out.end());
  }
}

// The ready report names an HTTPS address only while HTTPS runs, and only
// one that is this node's: the host the build names for it, else this
// machine's address and the HTTPS port, as the HTTP line has them.
TEST(PeerReachOut, ReadyReportNamesThisNodesHttpsOnlyWhenItRuns) {
  EnvGuard env;
  env.set("DISABLE_UPNP", "1");
  for (const char* name : {"SEED_PEERS", "FLY_APP_NAME", "KUBERNETES_SERVICE_HOST", "PRIMARY_NODE_URL"}) env.unset(name);
  ztest::CaptureSink quiet;
  const config::Config config = config::default_config(true, quiet);
  struct Case {
    bool https_runs;
    std::string public_host;
    std::string line;  // "" when none
  };
  const Case cases[] = {
      {false, "", ""},
      {false, "node.example.org", ""},
      {true, "", "   HTTPS → https://127.0.0.1:18443"},
      {true, "node.example.org", "   HTTPS → https://node.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.https_runs) + " " + c.public_host);
    RecordingPeers peers;
    ztest::CaptureSink log;
    ReachOutInputs in = inputs(config);
    in.lan_probe = "127.0.0.1:9";
    in.cert_flag = in.https_bound = c.https_runs;
    in.public_host = c.public_host;
    peer_reach_out(in, peers, log);
    const auto out = log.out_lines();
    std::vector<std::string> https;
    std::copy_if(out.begin(), out.end(), std::back_inserter(https),
                 [](const std::string& l) { return l.starts_with("   HTTPS → "); });
    EXPECT_EQ(https, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_NE(std::find(out.begin(), out.end(), "   HTTP  → http://127.0.0.1:18080"), out.end());
  }
}

namespace {

// This machine's host name, as the system gives it.
std::string machine_name() {
  char name[256] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  return name;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// One decision from PRIMARY_NODE_URL, SEED_PEERS and --peers: the role, where
// writes go, the catch-up's peers, and the entries naming this node, read
// once the same way for all of them (a "/" at the end or a missing scheme
// changes nothing). Settings that give both roles stop the start.
TEST(PeerReachOut, OneRoleFromAllTheSettings) {
  struct Case {
    const char* what;
    std::optional<std::string> seeds, peers_arg, primary, self;
    bool relay;
    std::vector<std::string> primaries, sync_peers, set_aside;
    std::string conflict;  // a text the stopping line holds
  };
  const std::string p1 = "http://127.0.0.1:1", p2 = "http://127.0.0.1:2", p5 = "http://127.0.0.1:5",
                    p7 = "http://127.0.0.1:7";
  const std::string host = machine_name();
  const Case cases[] = {
      {"nothing to join", {}, {}, {}, {}, false, {}, {}, {}, ""},
      {"blank SEED_PEERS", "   ", {}, {}, {}, false, {}, {}, {}, ""},
      {"blank --peers", {}, " , ", {}, {}, false, {}, {}, {}, ""},
      {"blank PRIMARY_NODE_URL", {}, {}, "   ", {}, false, {}, {}, {}, ""},
      {"seeds and --peers", "http://127.0.0.1:1, http://127.0.0.1:2", "http://127.0.0.1:2, http://127.0.0.1:5", {}, {},
       true, {p1, p2, p5}, {p1, p2, p5}, {}, ""},
      {"one node written three ways", "127.0.0.1:5, http://127.0.0.1:5/", "http://127.0.0.1:5", {}, {}, true, {p5},
       {p5}, {}, ""},
      {"this node written twice", {}, "localhost:18080,http://localhost:18080/,127.0.0.1:5", {}, {}, true, {p5}, {p5},
       {"localhost:18080"}, ""},
      {"--peers from a browser", {}, "http://127.0.0.1:5/", {}, {}, true, {p5}, {p5}, {}, ""},
      {"--peers without a scheme", {}, "127.0.0.1:5", {}, {}, true, {p5}, {p5}, {}, ""},
      {"PRIMARY_NODE_URL of another node", {}, {}, " http://127.0.0.1:5/ ", {}, true, {p5}, {p5}, {}, ""},
      {"PRIMARY_NODE_URL listed in the seeds", "127.0.0.1:5", {}, "http://127.0.0.1:5", {}, true, {p5}, {p5}, {}, ""},
      {"PRIMARY_NODE_URL beside seeds", "http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:7", {}, true,
       {p7}, {p1, p2, p7}, {}, ""},
      {"PRIMARY_NODE_URL naming this node", {}, {}, "http://127.0.0.1:18080", {}, false, {}, {}, {}, ""},
      {"PRIMARY_NODE_URL naming this node by SELF_NODE_URL", {}, {}, "https://me.example/", "https://me.example", false,
       {}, {}, {}, ""},
      {"a fleet's PRIMARY_NODE_URL naming this node by SELF_NODE_URL in another case", {}, {}, "HTTPS://Me.Example/",
       "https://me.EXAMPLE", false, {}, {}, {}, ""},
      {"a fleet's PRIMARY_NODE_URL naming this node by its host name", {}, {}, "http://" + host + ":18080", {}, false,
       {}, {}, {}, ""},
      {"a shared list naming this node by its host name first", {}, "http://" + host + ":18080,http://127.0.0.1:5", {},
       {}, true, {p5}, {p5}, {"http://" + host + ":18080"}, ""},
      {"SEED_PEERS naming this node by its host name in capitals", "http://127.0.0.1:5, " + upper(host) + ":18080", {},
       {}, {}, true, {p5}, {p5}, {upper(host) + ":18080"}, ""},
      {"this node by the unspecified address", {}, "0.0.0.0:18080,http://127.0.0.1:5", {}, {}, true, {p5}, {p5},
       {"0.0.0.0:18080"}, ""},
      {"this machine's host name at another port", {}, "http://" + host + ":18081", {}, {}, true,
       {"http://" + host + ":18081"}, {"http://" + host + ":18081"}, {}, ""},
      {"a shared list naming this node first", {}, "http://127.0.0.1:18080/,http://127.0.0.1:5", {}, {}, true, {p5},
       {p5}, {"http://127.0.0.1:18080/"}, ""},
      // The HTTP listener takes IPv4 only: such an entry cannot reach this node.
      {"an IPv6 loopback entry at this node's port", {}, "http://[::1]:18080,http://127.0.0.1:5", {}, {}, true,
       {"http://[::1]:18080", p5}, {"http://[::1]:18080", p5}, {}, ""},
      {"a list naming only this node", "localhost:18080", "HTTP://127.0.0.1:18080", {}, {}, false, {}, {},
       {"localhost:18080", "HTTP://127.0.0.1:18080"}, ""},
      {"this node's own P2P address is no HTTP port of its", {}, "127.0.0.1:18081", {}, {}, true,
       {"http://127.0.0.1:18081"}, {"http://127.0.0.1:18081"}, {}, ""},
      {"PRIMARY_NODE_URL naming this node and --peers naming another", {}, "http://127.0.0.1:2",
       "http://127.0.0.1:18080", {}, false, {}, {}, {},
       "PRIMARY_NODE_URL (http://127.0.0.1:18080) names this node, which makes it the primary, while --peers "
       "(http://127.0.0.1:2) name other nodes"},
      {"PRIMARY_NODE_URL naming this node and SEED_PEERS naming another", "http://127.0.0.1:1",
       "http://127.0.0.1:18080", "localhost:18080", {}, false, {}, {}, {"http://127.0.0.1:18080"},
       "while SEED_PEERS (http://127.0.0.1:1) name other nodes"},
      {"PRIMARY_NODE_URL and every entry naming this node", "http://127.0.0.1:18080", {}, "http://localhost:18080/",
       {}, false, {}, {}, {"http://127.0.0.1:18080"}, ""},
  };
  ztest::CaptureSink quiet;
  const config::Config config = config::default_config(true, quiet);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    env.set("DISABLE_UPNP", "1");
    c.seeds ? env.set("SEED_PEERS", *c.seeds) : env.unset("SEED_PEERS");
    c.primary ? env.set("PRIMARY_NODE_URL", *c.primary) : env.unset("PRIMARY_NODE_URL");
    c.self ? env.set("SELF_NODE_URL", *c.self) : env.unset("SELF_NODE_URL");
    const NodeJoin join = decide_join(c.peers_arg, 18080);
    if (!c.conflict.empty()) {
      EXPECT_NE(join.conflict.find(c.conflict), std::string::npos) << join.conflict;
      EXPECT_NE(join.conflict.find("A node has one role"), std::string::npos) << join.conflict;
      continue;
    }
    EXPECT_EQ(join.conflict, "");
    EXPECT_EQ(join.relay, c.relay);
    EXPECT_EQ(join.primaries, c.primaries);
    EXPECT_EQ(join.sync_peers, c.sync_peers);
    EXPECT_EQ(join.set_aside, c.set_aside);

    // The start-up lines say so: the primary named, each entry set aside.
    RecordingPeers peers;
    ztest::CaptureSink log;
    peer_reach_out(inputs(config, c.peers_arg), peers, log);
    const auto out = log.out_lines();
    auto count = [&](std::string_view start) {
      return std::count_if(out.begin(), out.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_EQ(count("🏠 Nœud primaire: "), join.primary_node_url ? 1 : 0);
    EXPECT_EQ(count("ℹ️  Peer écarté : "), static_cast<long>(c.set_aside.size()));
    EXPECT_EQ(count("ℹ️  Mode standalone"), c.sync_peers.empty() ? 1 : 0);
    if (!c.sync_peers.empty())
      EXPECT_EQ(count(fmt::format("   {} peer(s) configuré(s)", c.sync_peers.size())), 1);
  }
}

// Without a validator of its own, a node that passes no write to a primary
// follows a network over TCP when it names TCP seeds: it seals no write and
// its start lines say so. With no seeds it writes until a TCP peer's block
// comes. A validator stays the writer, seeds or not, and so does the node
// PRIMARY_NODE_URL names; a node that knows a primary is a relay, as before.
TEST(PeerReachOut, TcpFollowerFromTheConfiguration) {
  const std::string seed = "127.0.0.1:9";
  const std::string url_seed = "http://127.0.0.1:8080";
  struct Case {
    const char* what;
    bool validator;
    std::vector<std::string> seed_nodes;
    std::optional<std::string> peers_arg, primary;
    bool relay;
    TcpFollow follow;
    std::string line;  // a start line it prints
    bool standalone;   // the standalone hints
  };
  const std::string follower = "🔗 Suiveur TCP : sans validateur, ce nœud suit le réseau de ses seed_nodes";
  const Case cases[] = {
      {"a validator alone", true, {}, {}, {}, false, TcpFollow::No, "", true},
      {"a validator reaching its followers", true, {seed}, {}, {}, false, TcpFollow::No, "✍️  Nœud primaire", false},
      {"no validator, TCP seeds", false, {seed}, {}, {}, false, TcpFollow::Seeds, follower, false},
      {"no validator, a seed written as a URL", false, {url_seed}, {}, {}, false, TcpFollow::Seeds, follower, false},
      {"no validator, nothing to join", false, {}, {}, {}, false, TcpFollow::OnceTaken,
       "   Sans validateur : dès qu'il prend le bloc d'un peer TCP", true},
      {"no validator, TCP seeds and --peers", false, {seed}, "http://127.0.0.1:5", {}, true, TcpFollow::No, "", false},
      {"no validator, TCP seeds and PRIMARY_NODE_URL", false, {seed}, {}, "http://127.0.0.1:5", true, TcpFollow::No,
       "", false},
      {"no validator, named by PRIMARY_NODE_URL", false, {seed}, {}, "http://127.0.0.1:18080", false, TcpFollow::No,
       "✍️  Nœud primaire", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    env.set("DISABLE_UPNP", "1");
    for (const char* name : {"SEED_PEERS", "SELF_NODE_URL"}) env.unset(name);
    c.primary ? env.set("PRIMARY_NODE_URL", *c.primary) : env.unset("PRIMARY_NODE_URL");
    ztest::CaptureSink quiet;
    config::Config config = config::default_config(false, quiet);
    if (!c.validator) config.validator_address.reset();
    config.seed_nodes = c.seed_nodes;
    const NodeJoin join = decide_role(config, c.peers_arg, 18080);
    EXPECT_EQ(join.relay, c.relay);
    EXPECT_EQ(join.tcp_follow, c.follow);

    RecordingPeers peers;
    ztest::CaptureSink log;
    ReachOutInputs in = inputs(config, c.peers_arg);
    in.join = join;
    peer_reach_out(in, peers, log);
    const auto out = log.out_lines();
    std::string printed;
    for (const auto& line : out) printed += line + "\n";
    auto holds = [&](std::string_view start) {
      return std::any_of(out.begin(), out.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    if (!c.line.empty()) EXPECT_TRUE(holds(c.line)) << printed;
    EXPECT_EQ(holds("ℹ️  Mode standalone"), c.standalone) << printed;
    EXPECT_EQ(holds(kFollowerRemedyLine), c.follow == TcpFollow::Seeds) << printed;
  }
}

// A seed_nodes entry written as a URL (the HTTP address a join line shows) is
// not dialled: the line says what the list takes instead of a failure that
// would come again at every redial. The other entries are dialled as before.
TEST(PeerReachOut, ASeedWrittenAsAUrlIsNotDialled) {
  EnvGuard env;
  env.set("DISABLE_UPNP", "1");
  for (const char* name : {"SEED_PEERS", "PRIMARY_NODE_URL"}) env.unset(name);
  ztest::CaptureSink quiet;
  config::Config config = config::default_config(false, quiet);
  config.seed_nodes = {"http://127.0.0.1:8080", "127.0.0.1:9", "HTTPS://node.example"};
  RecordingPeers peers;
  ztest::CaptureSink log;
  peer_reach_out(inputs(config), peers, log);
  EXPECT_EQ(peers.dialled, std::vector<std::string>{"127.0.0.1:9"});
  const auto err = log.err_lines();
  for (const std::string url : {"http://127.0.0.1:8080", "HTTPS://node.example"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(std::count_if(err.begin(), err.end(),
                            [&](const std::string& l) {
                              return l.find("seed_nodes prend l'adresse TCP d'un nœud, HOST:P2P_PORT") !=
                                         std::string::npos &&
                                     l.find(url) != std::string::npos;
                            }),
              1);
  }
}

namespace {

// The IPv4 addresses the system gives for a name, as a client would reach it.
std::vector<std::string> ipv4_of(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

// An IPv4 address of one of this machine's interfaces other than loopback ("" when none).
std::string interface_address() {
  ifaddrs* list = nullptr;
  std::string found;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto& address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

// This machine by whatever leads here: its host name, resolved as any name
// is; an interface's address; a loopback or the unspecified address. Not a
// name or address that leads elsewhere or nowhere, nor IPv6, which the HTTP
// listener does not take.
TEST(ThisNode, RecognisedByItsHostNameAndItsAddresses) {
  using namespace std::chrono_literals;
  const std::string host = machine_name();
  // A host name that resolves to nothing here leads nowhere: it is not this node.
  const auto addresses = ipv4_of(host);
  const bool host_here = !addresses.empty();
  EXPECT_EQ(resolves_to_this_machine(host, 10s), host_here)
      << host << " resolves here to " << (host_here ? addresses.front() : std::string("nothing"));
  EXPECT_TRUE(resolves_to_this_machine("localhost", 10s));
  EXPECT_FALSE(resolves_to_this_machine("192.0.2.1", 10s)) << "an address of no interface here";

  struct Case {
    std::string host;
    bool here;
  } cases[] = {
      {host, host_here}, {upper(host), host_here},          {"localhost", true}, {"127.0.0.2", true},
      {"0.0.0.0", true}, {"192.0.2.1", false},              {"::1", false},      {"[::1]", false},
      {"", false},       {"no-such-host.invalid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(leads_to_this_machine(c.host), c.here) << c.host;
  if (const std::string own = interface_address(); !own.empty()) EXPECT_TRUE(leads_to_this_machine(own)) << own;
}

// The lines that tell how to join a node name the network it runs when it is
// not the main one: a joiner started without it would run the main network.
TEST(PeerReachOut, JoinLinesNameTheNetworkWhenNotTheMainOne) {
  EnvGuard env;
  env.set("DISABLE_UPNP", "1");
  for (const char* name : {"SEED_PEERS", "FLY_APP_NAME", "KUBERNETES_SERVICE_HOST", "PRIMARY_NODE_URL"}) env.unset(name);
  const std::string seed = example_seed_url();
  struct Case {
    config::NetworkKind network;
    std::string command;
  };
  const Case cases[] = {
      {config::NetworkKind::Mainnet, "zanvo-network-chain"},
      {config::NetworkKind::Testnet, "zanvo-network-chain --network testnet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(join_command(c.network), c.command);
    ztest::CaptureSink quiet;
    const config::Config config = config::default_config(c.network == config::NetworkKind::Testnet, quiet);
    for (const bool standalone : {true, false}) {
      RecordingPeers peers;
      ztest::CaptureSink log;
      ReachOutInputs in = inputs(config, standalone ? std::nullopt : std::optional<std::string>("http://127.0.0.1:1"));
      in.network = c.network;
      in.lan_probe = "127.0.0.1:9";
      peer_reach_out(in, peers, log);
      const auto out = log.out_lines();
      auto holds = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
      std::string printed;
      for (const auto& line : out) printed += line + "\n";
      EXPECT_TRUE(holds("   Peer  → " + c.command + " --peers \"http://127.0.0.1:18080\"")) << printed;
      EXPECT_EQ(holds("   SEED_PEERS=\"" + seed + "\" " + c.command), standalone) << printed;
      EXPECT_EQ(holds("   ou: " + c.command + " --peers \"" + seed + "\""), standalone) << printed;
    }
  }
}

// The probe is "ip:port"; anything that does not read as one gives
// "localhost", and a loopback probe routes from the loopback address.
TEST(PeerReachOut, LanAddressFromProbe) {
  struct Case {
    const char* probe;
    const char* address;
  } cases[] = {
      {"127.0.0.1:9", "127.0.0.1"},
      {"127.0.0.1", "localhost"},
      {"127.0.0.1:port", "localhost"},
      {"127.0.0.1:70000", "localhost"},
      {"host.example:9", "localhost"},
      {"", "localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(lan_address(c.probe), c.address) << c.probe;
}

// With both files present the starter decides: a refused port turns HTTPS off
// with the starter's line and start-up goes on; any other failure ends it.
TEST(HttpsSetup, BindFailureOnlyTurnsHttpsOff) {
  char name[] = "/tmp/znode-https-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(name);
  std::ofstream(dir / "cert.pem") << "x";
  std::ofstream(dir / "key.pem") << "x";
  HttpsSettings settings{(dir / "cert.pem").string(), (dir / "key.pem").string(), 8443, ""};
  const std::string bind_line = "[HTTPS] Cannot bind port 8443: Address already in use (os error 98) — running HTTP only";
  struct Case {
    const char* what;
    ztypes::Status started;
    bool bound;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"served", {}, true, {}},
      {"port refused", ztypes::err(ztypes::ErrorCode::HttpsBindFailed, bind_line), false, {bind_line}},
  };
  for (const auto& c : cases) {
    ztest::CaptureSink log;
    HttpsOutcome out = https_setup(settings, [&](const HttpsSettings&) { return c.started; }, log);
    EXPECT_EQ(out.port, 8443) << c.what;
    EXPECT_TRUE(out.cert_flag) << c.what;
    EXPECT_EQ(out.bound, c.bound) << c.what;
    EXPECT_EQ(log.err_lines(), c.err) << c.what;
    EXPECT_TRUE(log.out_lines().empty()) << c.what;
  }
  // The wording of a bind failure without its code is not enough to go on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ztest::CaptureSink log;
        (void)https_setup(settings, [&](const HttpsSettings&) -> ztypes::Status { return ztypes::err(bind_line); }, log);
      },
      testing::ExitedWithCode(1), "");
  std::filesystem::remove_all(dir);
}

// The hint printed when HTTPS is off works when pasted as it is: its folder
// need not exist yet, and it writes where this node will look.
TEST(HttpsSetup, TheGenerateHintMakesTheFilesTheNodeLooksFor) {
  ZTEST_REQUIRE(std::system("openssl version >/dev/null 2>&1") == 0, "the openssl command is not available");
  char name[] = "/tmp/znode-hint-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(name);
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {"default layout", "./ssl/cert.pem", "./ssl/key.pem"},
      {"relative, no ./", "ssl2/cert.pem", "ssl2/key.pem"},
      {"two folders, one with a space", (dir / "certs dir/c.pem").string(), (dir / "keys/k.pem").string()},
  };
  for (const auto& c : cases) {
    ztest::CaptureSink log;
    HttpsOutcome out = https_setup(HttpsSettings{c.cert, c.key, 8443, ""}, [](const HttpsSettings&) -> ztypes::Status {
      ADD_FAILURE() << "HTTPS started without its files";
      return {};
    }, log);
    EXPECT_FALSE(out.cert_flag) << c.what;
    const auto lines = log.out_lines();
    ASSERT_EQ(lines.size(), 2u) << c.what;
    const std::string prefix = "   Generate: ";
    ASSERT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
    const std::string command =
        "cd '" + dir.string() + "' && { " + lines[1].substr(prefix.size()) + "; } >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << c.what << ": " << lines[1];
    auto at = [&](const std::string& p) { return std::filesystem::path(p).is_absolute() ? p : (dir / p).string(); };
    EXPECT_TRUE(std::filesystem::exists(at(c.cert))) << c.what << ": " << lines[1];
    EXPECT_TRUE(std::filesystem::exists(at(c.key))) << c.what << ": " << lines[1];
  }
  std::filesystem::remove_all(dir);
}
