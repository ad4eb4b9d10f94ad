// A node without a validator of its own that follows a network over TCP
// seals no write, whichever way the TCP link was made: named by its file's
// seed_nodes, or dialled by a producer. Knowing no primary's HTTP address, it
// refuses each write, naming the setting to add; the producer stays the one
// writer, and its chain holds no block made for a write it never saw.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace p2p_test;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kReceiver = "zPub00000000000000000000000000000000000000ee";

// The validator field of each block above genesis.
std::vector<std::string> validators_of(const NodeProcess& node) {
  std::vector<std::string> fields;
  const std::uint64_t height = tip_of(node).height;
  for (std::uint64_t i = 1; i <= height; ++i)
    fields.push_back(call(node, "get_full_block", fmt::format(R"({{"height":{}}})", i))["result"].value("validator", "?"));
  return fields;
}

// Writes of each kind a follower is sent: each is refused 503 with the
// settings that would let it pass them on, and nothing is sealed there.
// The writes are the funded account's of `secret`, its next nonce `nonce`.
void expect_writes_refused(const NodeProcess& follower, const std::string& secret, std::uint64_t nonce) {
  const Tip before = tip_of(follower);
  const struct {
    const char* what;
    const char* path;
    std::string body;
  } writes[] = {
      {"submit_transaction", "/jsonrpc",
       ztest::rpc_request("submit_transaction", signed_transfer(secret, kReceiver, 1'000'000, nonce))},
      {"mine_block", "/jsonrpc", ztest::rpc_request("mine_block", "{}")},
      {"REST payment", "/api/payments/send",
       fmt::format(R"({{"from_address":"{}","to_address":"{}","amount":1.0,"from_currency":"ZANVO",)"
                   R"("to_currency":"ZANVO","private_key":"{}"}})",
                   address_of(secret), kReceiver, secret)},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    const auto answer = follower.post(w.path, w.body);
    EXPECT_EQ(answer.status, 503) << answer.body << answer.error;
    EXPECT_NE(answer.body.find("PRIMARY_NODE_URL"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("--peers"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(tip_of(follower), before);
  EXPECT_EQ(ztest::answer_json(follower.get("/node_identity").body)["node_role"], "relay");
}

TEST(TcpFollower, JoinedByItsFilesSeedNodesItSealsNoWriteAndItsProducerStaysTheWriter) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  Producer a;
  FollowerFiles files(a.seed());
  auto b = files.start();
  EXPECT_TRUE(b->wait_for_stdout("🔗 Suiveur TCP : sans validateur, ce nœud suit le réseau de ses seed_nodes"))
      << b->stdout_text();
  ASSERT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();
  EXPECT_EQ(b->stdout_text().find("Mode standalone"), std::string::npos) << b->stdout_text();

  const Tip producer_before = tip_of(a.node);
  expect_writes_refused(*b, a.secret, a.nonce + 1);
  // Nothing of the refused writes reached the producer: every block it holds
  // is one it made.
  EXPECT_EQ(tip_of(a.node), producer_before);
  for (const auto& validator : validators_of(a.node)) EXPECT_FALSE(validator.empty());

  // The producer writes, and its follower takes the block.
  ASSERT_TRUE(a.transfer(kReceiver, "1000000000000000000").contains("result"));
  EXPECT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a.node); })) << b->stdout_text();
  EXPECT_EQ(balance(*b, kReceiver), balance(a.node, kReceiver));
}

// TCP links run both ways: a node without a validator that a producer dials
// seals no write once it takes the producer's blocks, nor after a restart,
// while its producer may tell it nothing new for a long time. A validator
// that names TCP seeds to reach its followers stays the writer.
TEST(TcpFollower, ANodeWithoutValidatorThatAProducerDialsSealsNoWriteOnceItTakesItsBlocks) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  FollowerFiles b_files("");
  auto b = b_files.start();
  EXPECT_TRUE(b->wait_for_stdout("   Sans validateur : dès qu'il prend le bloc d'un peer TCP")) << b->stdout_text();

  ztest::TempDir dir;
  const std::string validator = ztest::signer("address " + kSecret);
  NodeOptions options = ztest::validator_node_options(
      dir.path(), validator, kSecret, {.p2p_port = ztest::free_port(), .seed_node = b_files.seed()});
  options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "100"}};
  NodeProcess a(options);
  ASSERT_TRUE(a.wait_for_health()) << a.stderr_text();
  EXPECT_TRUE(a.wait_for_stdout("✍️  Nœud primaire")) << a.stdout_text();
  ASSERT_TRUE(eventually([&] { return tip_of(a).height >= 1; }, 60s)) << a.stdout_text();

  // The producer writes, and its block reaches the node it dialled.
  const json sent = call(a, "submit_transaction", signed_transfer(kSecret, kReceiver, 1'000'000, 1));
  ASSERT_EQ(sent["result"]["status"], "confirmed") << sent.dump();
  EXPECT_TRUE(b->wait_for_stdout("🔗 Bloc d'un peer TCP pris", 60s)) << b->stdout_text();
  ASSERT_TRUE(eventually([&] { return tip_of(*b) == tip_of(a); })) << b->stdout_text();

  const Tip producer_before = tip_of(a);
  expect_writes_refused(*b, kSecret, 2);
  EXPECT_EQ(tip_of(a), producer_before);
  // The block it made, and the one write it took.
  EXPECT_EQ(validators_of(a), (std::vector<std::string>{validator, ""}));

  b->kill();
  b = b_files.start();
  EXPECT_TRUE(b->wait_for_stdout("🔗 Suiveur TCP : sans validateur, ce nœud suit le réseau dont sa chaîne tient"))
      << b->stdout_text();
  expect_writes_refused(*b, kSecret, 2);
  EXPECT_EQ(tip_of(a), producer_before);
}

// How people write --peers and PRIMARY_NODE_URL into a settings file: keys
// the node does not read, named at start in one line, and a seed written as
// the HTTP address a join line shows, which seed_nodes does not take. The
// node dials no such seed, yet it means to follow a network: without a
// validator it seals no write.
TEST(TcpFollower, AFilesUnreadKeysAndAUrlSeedAreNamedAtStart) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ztest::free_port());
  FollowerFiles files(url);
  std::ofstream(files.config, std::ios::app) << "peers = [\"" << url << "\"]\nprimary_node_url = \"" << url << "\"\n";
  auto b = files.start();
  EXPECT_TRUE(b->wait_for_stderr(files.config.string() +
                                 " : clé(s) que le nœud ne lit pas, sans effet : peers (se donne par l'option --peers), "
                                 "primary_node_url (se donne par la variable PRIMARY_NODE_URL)"))
      << b->stderr_text();
  EXPECT_TRUE(b->wait_for_stderr("seed_nodes prend l'adresse TCP d'un nœud, HOST:P2P_PORT (son port P2P), pas une URL : " +
                                 url + " n'est pas contacté"))
      << b->stderr_text();
  EXPECT_TRUE(b->wait_for_stdout("🔗 Suiveur TCP")) << b->stdout_text();
  EXPECT_EQ(b->stderr_text().find("impossible de connecter"), std::string::npos) << b->stderr_text();
  expect_writes_refused(*b, kSecret, 1);
}

}  // namespace
