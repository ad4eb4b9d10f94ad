// Joining a primary as people write it, real processes on loopback: every
// form of entry a tester copies (a browser's URL, a host and port, a list
// naming the node itself by any name or through a proxy) joins the primary;
// an address that is no node's HTTP port, or an entry written so that it
// reaches no node's API, is said to be so; a node has one role whatever its
// settings; nodes that name only relays say they have no writer; and a
// former producer joined as a relay is told what to do.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace p2p_test;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The validator of the node that produced blocks of its own before joining.
const std::string kOtherSecret = "7c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362377";
const std::string kReceiver = "zPub00000000000000000000000000000000000000c9";

// The refusal's text, for a JSON-RPC or a REST route.
std::string error_of(const ztest::HttpResponse& r) {
  const json answer = ztest::answer_json(r.body);
  if (answer.contains("error") && answer["error"].is_object()) return answer["error"].value("message", "");
  return answer.value("error", "");
}

/// A primary whose validator key the test holds, with one block whose reward
/// the test spends; it makes blocks only when asked.
struct Primary {
  ztest::TempDir dir;
  std::string validator = ztest::signer("address " + kSecret);
  std::unique_ptr<NodeProcess> node;
  std::uint64_t nonce = 0;

  explicit Primary(std::map<std::string, std::string> env = {}) {
    NodeOptions options = ztest::validator_node_options(dir.path(), validator, kSecret);
    options.env = std::move(env);
    options.env["ZANVO_TEST_INITIAL_WAIT_MS"] = "600000";
    node = std::make_unique<NodeProcess>(options);
    EXPECT_TRUE(node->wait_for_health()) << node->stderr_text();
    const json mined = call(*node, "mine_block", ztest::signed_mine_block(validator, kSecret));
    EXPECT_EQ(mined["result"]["status"], "mined") << mined.dump();
  }
  std::string url() const { return node->base_url(); }
  std::string transfer_body() { return ztest::rpc_request("submit_transaction", signed_transfer(kSecret, kReceiver, 1000, ++nonce)); }
};

// This machine's host name, as the system gives it.
std::string machine_name() {
  char name[256] = {};
  EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
  return name;
}

/// A proxy on loopback in front of a port (the relay benchmark's byte pump),
/// as an address translation or a reverse proxy stands between an entry and
/// a node.
class Proxy {
 public:
  explicit Proxy(std::uint16_t target) : port_(ztest::free_port()) {
    std::string program = BYTE_PUMP, listen = std::to_string(port_), upstream = std::to_string(target);
    char* argv[] = {program.data(), listen.data(), upstream.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(eventually([&] { return accepts(); }, 20s)) << "the proxy never listened";
  }
  ~Proxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST(JoiningAPrimary, EveryFormOfEntryJoinsItAndANodesOwnEntryIsSetAside) {
  Primary primary;
  const std::string port = std::to_string(primary.node->port());
  const std::uint16_t own_port = ztest::free_port(), named_port = ztest::free_port(), proxied_port = ztest::free_port();
  const std::string host = machine_name();
  // Nothing a look at the entry shows leads here: only the request that comes back.
  const Proxy proxy(proxied_port);
  const struct {
    const char* what;
    NodeOptions options;
  } forms[] = {
      {"a URL copied from a browser", NodeOptions{.args = {"--peers", primary.url() + "/"}}},
      {"a host and port", NodeOptions{.args = {"--peers", "127.0.0.1:" + port}}},
      {"a shared list naming this node first",
       NodeOptions{.args = {"--peers", fmt::format("http://127.0.0.1:{},{}", own_port, primary.url())},
                   .env = {{"PORT", std::to_string(own_port)}}}},
      {"SEED_PEERS from a browser", NodeOptions{.env = {{"SEED_PEERS", primary.url() + "/"}}}},
      {"a shared list naming this node first by the machine's host name",
       NodeOptions{.args = {"--peers", fmt::format("http://{}:{},{}", host, named_port, primary.url())},
                   .env = {{"PORT", std::to_string(named_port)}}}},
      {"a shared list whose first entry leads back to this node through a proxy",
       NodeOptions{.args = {"--peers", proxy.url() + "," + primary.url()},
                   .env = {{"PORT", std::to_string(proxied_port)}}}},
  };
  std::vector<std::unique_ptr<NodeProcess>> relays;
  for (const auto& form : forms) relays.push_back(std::make_unique<NodeProcess>(form.options));
  for (std::size_t i = 0; i < relays.size(); ++i) {
    SCOPED_TRACE(forms[i].what);
    NodeProcess& relay = *relays[i];
    ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
    EXPECT_TRUE(eventually([&] { return tip_of(relay) == tip_of(*primary.node); }, 120s))
        << "never caught up: " << relay.stderr_text();
    const Tip before = tip_of(*primary.node);
    const auto r = relay.post("/jsonrpc", primary.transfer_body(), "application/json", 120s);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ztest::answer_json(r.body)["result"]["status"], "confirmed") << r.body;
    EXPECT_EQ(tip_of(*primary.node).height, before.height + 1) << "applied once, on the primary";
    EXPECT_TRUE(eventually([&] { return tip_of(relay) == tip_of(*primary.node); }, 120s)) << relay.stderr_text();
    EXPECT_EQ(ztest::answer_json(relay.get("/api/fork/count").body)["count"], 0);
  }
  EXPECT_NE(relays[2]->stdout_text().find(fmt::format("ℹ️  Peer écarté : http://127.0.0.1:{} désigne ce nœud lui-même",
                                                      own_port)),
            std::string::npos)
      << relays[2]->stdout_text();
  EXPECT_NE(relays[4]->stdout_text().find(
                fmt::format("ℹ️  Peer écarté : http://{}:{} désigne ce nœud lui-même", host, named_port)),
            std::string::npos)
      << relays[4]->stdout_text();
  // Said once, whether its catch-up or a write found it first.
  const std::string back = "ℹ️  Peer écarté : " + proxy.url() + " désigne ce nœud lui-même (une requête envoyée là lui est revenue)";
  const std::string out = relays[5]->stdout_text();
  EXPECT_NE(out.find(back), std::string::npos) << out;
  EXPECT_EQ(out.find(back), out.rfind(back)) << out;
}

// A node's P2P address given where its HTTP URL goes: said at start, and a
// write is refused as not applied, not "may have been applied".
TEST(JoiningAPrimary, AnAddressThatIsNoNodesHttpPortIsSaidSo) {
  NodeProcess node(NodeOptions{.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "600000"}}});
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  ASSERT_TRUE(node.wait_for_stdout(fmt::format("🔌 P2P listener on :{}", node.p2p_port()))) << node.stdout_text();
  const std::string entry = fmt::format("127.0.0.1:{}", node.p2p_port());
  NodeProcess relay(NodeOptions{.args = {"--peers", entry}});
  ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
  EXPECT_TRUE(relay.wait_for_stderr("⚠️  Peer http://" + entry + " ne répond pas en HTTP (", 60s)) << relay.stderr_text();
  const Tip before = tip_of(node);
  const std::string write = ztest::rpc_request("submit_transaction", signed_transfer(kSecret, kReceiver, 1000, 1));
  const auto r = relay.post("/jsonrpc", write, "application/json", 120s);
  EXPECT_EQ(r.status, 503) << r.body;
  const std::string said = error_of(r);
  EXPECT_EQ(said.rfind("Write not applied: http://" + entry + " does not answer as a node's HTTP API (", 0), 0u) << said;
  EXPECT_EQ(said.find("may have been applied"), std::string::npos) << said;
  EXPECT_EQ(tip_of(node), before);
}

// PRIMARY_NODE_URL naming the node itself (a fleet's shared setting) makes it
// the primary, production and writes alike, whatever entry of its own
// --peers holds; naming other nodes beside it stops the start.
TEST(OneRolePerNode, APrimaryByItsOwnUrlProducesAndConflictingSettingsStopTheStart) {
  ztest::TempDir dir;
  const std::string validator = ztest::signer("address " + kSecret);
  const std::uint16_t port = ztest::free_port();
  // As a fleet's shared setting names it: by the machine's host name.
  const std::string itself = fmt::format("http://{}:{}", machine_name(), port);
  NodeOptions options = ztest::validator_node_options(dir.path(), validator, kSecret);
  options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "100"}, {"PORT", std::to_string(port)}, {"PRIMARY_NODE_URL", itself}};
  options.args.insert(options.args.end(), {"--peers", itself + "/"});
  {
    NodeProcess node(options);
    ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
    EXPECT_TRUE(node.wait_for_stdout("📦 Bloc initial produit au démarrage", 60s)) << node.stdout_text();
    // Peers are told of it once a sync covers it, which may come just after the line.
    EXPECT_TRUE(eventually([&] { return tip_of(node).height == 1u; }, 60s)) << tip_of(node).height;
    EXPECT_EQ(json::parse(node.get("/node_identity").body)["node_role"], "primary");
    EXPECT_EQ(node.stdout_text().find("🔁 Relais"), std::string::npos) << node.stdout_text();
  }

  Primary other;
  options.args.back() = other.url();
  NodeProcess both(options);
  EXPECT_EQ(both.wait_exit(60s), std::optional<int>(1)) << both.stderr_text();
  const std::string err = both.stderr_text();
  EXPECT_NE(err.find("Conflicting settings: PRIMARY_NODE_URL (" + itself + ") names this node, which makes it the "
                     "primary, while --peers (" + other.url() + ") name other nodes"),
            std::string::npos)
      << err;
  EXPECT_EQ(tip_of(*other.node).height, 1u);
}

// A node that produced blocks of its own (its chain now longer than the
// primary's, whose tip it holds) restarted on its data folder with --peers, as
// the join line says: its start-up lines say it relays, no write reaches the
// primary, and the refusal and the log say to start on a new data folder.
TEST(FormerProducerJoinedAsARelay, IsToldItsDataFolderHoldsAChainOfItsOwn) {
  Primary primary;
  ztest::TempDir dir;
  const std::string own_validator = ztest::signer("address " + kOtherSecret);
  NodeOptions options = ztest::validator_node_options(dir.path(), own_validator, kOtherSecret);
  options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "600000"}};
  NodeOptions joining = options;
  joining.args.insert(joining.args.end(), {"--peers", primary.url()});
  {
    // First a relay of the primary, with a producer's configuration.
    NodeProcess relay(joining);
    ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
    ASSERT_TRUE(eventually([&] { return tip_of(relay) == tip_of(*primary.node); }, 120s)) << relay.stderr_text();
    ASSERT_TRUE(relay.wait_for_stdout("🎯 Nœud prêt")) << relay.stdout_text();
    const std::string out = relay.stdout_text();
    EXPECT_NE(out.find("🔄 Mode relay — pas de bloc initial"), std::string::npos) << out;
    EXPECT_EQ(out.find("⛏️  Production de blocs"), std::string::npos) << out;
    EXPECT_EQ(out.find("   Validateur: "), std::string::npos) << out;
  }
  {
    // Then a producer of its own on the same folder.
    NodeProcess producer(options);
    ASSERT_TRUE(producer.wait_for_health()) << producer.stderr_text();
    for (int i = 0; i < 2; ++i) {
      const json mined = call(producer, "mine_block", ztest::signed_mine_block(own_validator, kOtherSecret));
      ASSERT_EQ(mined["result"]["status"], "mined") << mined.dump();
    }
  }
  NodeProcess relay(joining);
  ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
  const std::string folder = options.data_dir->string();
  EXPECT_TRUE(relay.wait_for_stderr("⛔ Nœud primaire " + primary.url() + " sur une autre branche (", 60s))
      << relay.stderr_text();
  EXPECT_NE(relay.stderr_text().find("le dossier de données de ce nœud (" + folder + ") porte une chaîne à lui"),
            std::string::npos)
      << relay.stderr_text();
  EXPECT_NE(relay.stderr_text().find("démarrez ce nœud sur un nouveau dossier de données (data_dir dans " +
                                     options.args.at(1) + ")"),
            std::string::npos)
      << relay.stderr_text();
  const Tip before = tip_of(*primary.node);
  const auto r = relay.post("/jsonrpc", primary.transfer_body(), "application/json", 120s);
  EXPECT_EQ(r.status, 503) << r.body;
  const std::string said = error_of(r);
  EXPECT_EQ(said.rfind("Write not applied: the primary node " + primary.url() +
                           " is on another branch than this relay's chain (",
                       0),
            0u)
      << said;
  // It runs with a configuration file: its data_dir names the folder, not DATA_DIR.
  EXPECT_NE(said.find("this node's data folder (" + folder + ") holds a chain of its own, which the chain of " +
                      primary.url() + " does not continue: to join " + primary.url() +
                      ", start this node on a new data folder (data_dir in " + options.args.at(1) + ")"),
            std::string::npos)
      << said;
  EXPECT_EQ(tip_of(*primary.node), before) << "the write never reached the primary";
}

// An entry written so that it reaches no node's API as written is told what
// to write, at start and in each write's refusal: a node's HTTPS port given
// http:// (it closes the connection unread: nothing applied, not "may have
// been applied"), a plain HTTP port given https://, an RPC URL or a page
// path in place of the node's base URL. No write reaches the primary.
TEST(JoiningAPrimary, AnEntryWrittenWrongIsToldWhatToWrite) {
  ztest::TempDir certs;
  const auto cert = certs.path() / "cert.pem", key = certs.path() / "key.pem";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " +
                           key.string() + " -out " + cert.string() + " -days 2 -nodes -subj /CN=localhost >/dev/null 2>&1";
  ZTEST_REQUIRE(std::system(make.c_str()) == 0, "openssl is not available");
  Primary primary({{"TLS_CERT_PATH", cert.string()}, {"TLS_KEY_PATH", key.string()}});
  const std::string http_port = std::to_string(primary.node->port());
  const std::string https_port = std::to_string(primary.node->https_port());
  ASSERT_TRUE(eventually([&] { return ztest::https_get("https://127.0.0.1:" + https_port + "/health").status == 200; }))
      << primary.node->stderr_text();
  const struct {
    std::string entry;
    int status;
    std::string said;    // in the write's refusal
    std::string logged;  // in the catch-up's line
  } cases[] = {
      {"http://127.0.0.1:" + https_port, 503,
       "it is an HTTPS port, which closed the connection without reading the request as HTTP, so nothing was "
       "applied there: write the entry https://127.0.0.1:" + https_port,
       "c'est un port HTTPS, qui ferme la connexion sans lire la requête en HTTP : écrivez l'entrée https://127.0.0.1:" +
           https_port},
      {"https://127.0.0.1:" + http_port, 503,
       "it answers plain HTTP, not HTTPS: write the entry http://127.0.0.1:" + http_port,
       "il répond en HTTP simple, pas en HTTPS : écrivez l'entrée http://127.0.0.1:" + http_port},
      {primary.url() + "/jsonrpc", 502, "an entry is a node's base URL (http://HOST:PORT), without a path such as /jsonrpc",
       "une entrée est l'URL de base d'un nœud (http://HÔTE:PORT), sans chemin comme /jsonrpc"},
      {primary.url() + "/landing", 502, "an entry is a node's base URL (http://HOST:PORT), without a path such as /landing",
       "une entrée est l'URL de base d'un nœud (http://HÔTE:PORT), sans chemin comme /landing"},
  };
  std::vector<std::unique_ptr<NodeProcess>> relays;
  for (const auto& c : cases) relays.push_back(std::make_unique<NodeProcess>(NodeOptions{.args = {"--peers", c.entry}}));
  const Tip before = tip_of(*primary.node);
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.entry);
    NodeProcess& relay = *relays[i];
    ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
    EXPECT_TRUE(relay.wait_for_stderr(c.logged, 60s)) << relay.stderr_text();
    const auto r = relay.post("/jsonrpc", primary.transfer_body(), "application/json", 120s);
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string said = error_of(r);
    EXPECT_TRUE(said.starts_with("Write not applied: ")) << said;
    EXPECT_NE(said.find(c.entry + (c.status == 502 ? " does not answer as a node" : "")), std::string::npos) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find("may have been applied"), std::string::npos) << said;
  }
  EXPECT_EQ(tip_of(*primary.node), before) << "no write reached the primary";
}

// Nodes that name only each other have no writer: each says so once it has
// read the others' roles, and a write is refused naming them, not passed
// round until the hop count runs out unexplained. Nodes whose shared list
// names a primary that is down refuse naming it.
TEST(AFleetWithNoWriter, SaysSoAtStartAndInEachRefusal) {
  const std::uint16_t a_port = ztest::free_port(), b_port = ztest::free_port(), c_port = ztest::free_port(),
                      d_port = ztest::free_port(), down_port = ztest::free_port();
  const auto url = [](std::uint16_t p) { return fmt::format("http://127.0.0.1:{}", p); };
  const auto node = [&](std::uint16_t port, const std::string& peers) {
    return std::make_unique<NodeProcess>(
        NodeOptions{.args = {"--peers", peers}, .env = {{"PORT", std::to_string(port)}}});
  };
  auto a = node(a_port, url(b_port)), b = node(b_port, url(a_port));
  auto c = node(c_port, url(down_port) + "," + url(d_port)), d = node(d_port, url(down_port) + "," + url(c_port));
  for (const auto& [relay, other] : {std::pair{a.get(), b_port}, std::pair{b.get(), a_port}}) {
    ASSERT_TRUE(relay->wait_for_health()) << relay->stderr_text();
    EXPECT_TRUE(relay->wait_for_stderr("⚠️  Aucun nœud primaire parmi les nœuds que ce relais nomme (" + url(other) +
                                           " : des relais, d'après leur /node_identity)",
                                       60s))
        << relay->stderr_text();
  }
  const std::string write = ztest::rpc_request("submit_transaction", signed_transfer(kSecret, kReceiver, 1000, 1));
  const auto r = a->post("/jsonrpc", write, "application/json", 120s);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_TRUE(error_of(r).starts_with("Write not applied: no primary node among the nodes this relay names (" +
                                      url(b_port) + ": relays, by their /node_identity)"))
      << r.body;

  for (NodeProcess* relay : {c.get(), d.get()}) ASSERT_TRUE(relay->wait_for_health()) << relay->stderr_text();
  const auto refused = c->post("/jsonrpc", write, "application/json", 120s);
  EXPECT_EQ(refused.status, 503) << refused.body;
  const std::string said = error_of(refused);
  EXPECT_TRUE(said.starts_with("Write not applied: the primary node " + url(down_port) + " cannot be reached (")) << said;
  EXPECT_EQ(said.find("went through"), std::string::npos) << said;
}

}  // namespace
