// Joining a primary as people write it, real processes on loopback: every
// form of entry a tester copies (a browser's URL, a host and port, a list
// naming the node itself) joins the primary; an address that is no node's
// HTTP port is said to be so; a node has one role whatever its settings; and
// a former producer joined as a relay is told what to do.
#include <gtest/gtest.h>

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

  Primary() {
    NodeOptions options = ztest::validator_node_options(dir.path(), validator, kSecret);
    options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "600000"}};
    node = std::make_unique<NodeProcess>(options);
    EXPECT_TRUE(node->wait_for_health()) << node->stderr_text();
    const json mined = call(*node, "mine_block", ztest::signed_mine_block(validator, kSecret));
    EXPECT_EQ(mined["result"]["status"], "mined") << mined.dump();
  }
  std::string url() const { return node->base_url(); }
  std::string transfer_body() { return ztest::rpc_request("submit_transaction", signed_transfer(kSecret, kReceiver, 1000, ++nonce)); }
};

TEST(JoiningAPrimary, EveryFormOfEntryJoinsItAndANodesOwnEntryIsSetAside) {
  Primary primary;
  const std::string port = std::to_string(primary.node->port());
  const std::uint16_t own_port = ztest::free_port();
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
  const std::string itself = fmt::format("http://127.0.0.1:{}", port);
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
  const Tip before = tip_of(*primary.node);
  const auto r = relay.post("/jsonrpc", primary.transfer_body(), "application/json", 120s);
  EXPECT_EQ(r.status, 503) << r.body;
  const std::string said = error_of(r);
  EXPECT_EQ(said.rfind("Write not applied: the primary node " + primary.url() +
                           " is on another branch than this relay's chain (",
                       0),
            0u)
      << said;
  EXPECT_NE(said.find("this node's data folder (" + folder + ") holds a chain of its own, which the chain of " +
                      primary.url() + " does not continue: to join " + primary.url() +
                      ", start this node on a new data folder (DATA_DIR)"),
            std::string::npos)
      << said;
  EXPECT_EQ(tip_of(*primary.node), before) << "the write never reached the primary";
}

}  // namespace
