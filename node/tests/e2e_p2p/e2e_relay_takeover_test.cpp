// A relay whose primary's address is taken over, as real processes on
// loopback: first by a node of the same network with another validator's
// chain, then by a node of the other network. Every write at the relay
// meanwhile is refused and none lands anywhere; once the first primary is
// back (same port, same data directory) the relay follows it and takes
// writes again.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace p2p_test;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// The validator of the nodes that take the primary's address.
const std::string kOtherSecret = "7c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362377";
const std::string kReceiver = "zPub00000000000000000000000000000000000000a8";

std::string transfer_body(const std::string& secret, std::uint64_t nonce) {
  return ztest::rpc_request("submit_transaction",
                            ztest::signer(fmt::format("transfer {} {} 1000 1000 {}", secret, kReceiver, nonce)));
}

// The refusal's text, for a JSON-RPC or a REST route.
std::string error_of(const ztest::HttpResponse& r) {
  const json answer = ztest::answer_json(r.body);
  if (answer.contains("error") && answer["error"].is_object()) return answer["error"].value("message", "");
  return answer.value("error", "");
}

/// A validator's key and address.
struct Validator {
  std::string secret;
  std::string address = ztest::signer("address " + secret);
};

/// Options that start a validator node at `port` on its data directory,
/// with no block of its own but those its writes make.
NodeOptions validator_at(const std::filesystem::path& dir, const Validator& validator, std::uint16_t port,
                         const std::string& network = "mainnet") {
  NodeOptions options = ztest::validator_node_options(dir, validator.address, validator.secret);
  options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "600000"}, {"NETWORK", network}};
  if (port != 0) options.env["PORT"] = std::to_string(port);
  return options;
}

TEST(RelayWhosePrimaryIsTakenOver, RefusesEveryWriteUntilItsPrimaryIsBack) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  ztest::TempDir dir;
  // Signed before: a refused write changes nothing, so the same body is sent again.
  const std::string first_write = transfer_body(kSecret, 1);
  const std::string after_return = transfer_body(kSecret, 2);
  const std::string foreign_write = transfer_body(kOtherSecret, 1);
  const Validator first{kSecret}, other{kOtherSecret};

  NodeOptions a_options = validator_at(dir.path() / "a", first, 0);
  auto a = std::make_unique<NodeProcess>(a_options);
  ASSERT_TRUE(a->wait_for_health()) << a->stderr_text();
  const std::uint16_t port = a->port();
  const std::string url = a->base_url();
  a_options.env["PORT"] = std::to_string(port);
  a_options.env["P2P_PORT"] = std::to_string(a->p2p_port());
  a_options.data_dir = a->data_dir();

  // A block whose reward the validator spends.
  auto mine = [](const NodeProcess& node, const Validator& validator) {
    const json mined = call(node, "mine_block", ztest::signed_mine_block(validator.address, validator.secret));
    EXPECT_EQ(mined["result"]["status"], "mined") << mined.dump();
  };
  mine(*a, first);

  NodeProcess relay(NodeOptions{.env = {{"PRIMARY_NODE_URL", url}}});
  ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
  ASSERT_TRUE(relay.wait_for_stdout("🌐 1 peer(s) en ligne")) << relay.stdout_text();
  auto write = [&](const std::string& path, const std::string& body) { return relay.post(path, body, "application/json", 30s); };
  const auto done = write("/jsonrpc", first_write);
  ASSERT_EQ(done.status, 200) << done.body;
  ASSERT_EQ(balance(relay, kReceiver), "1000") << done.body;
  ASSERT_EQ(done.headers.count("x-zanvo-relay-synced") ? done.headers.at("x-zanvo-relay-synced") : "", "true");
  const Tip relay_tip = tip_of(relay);

  // Another validator's chain on the same network, with a block of its own
  // before it takes the address.
  const NodeOptions b_options = validator_at(dir.path() / "b", other, port);
  {
    NodeProcess b(validator_at(dir.path() / "b", other, 0));
    ASSERT_TRUE(b.wait_for_health()) << b.stderr_text();
    mine(b, other);
  }

  a->stop();
  const auto unreachable = write("/jsonrpc", after_return);
  EXPECT_EQ(unreachable.status, 503) << unreachable.body;
  EXPECT_NE(error_of(unreachable).find("Write not applied: the primary node " + url + " cannot be reached"),
            std::string::npos)
      << unreachable.body;

  // Writes the foreign nodes would take, were they passed on.
  const struct {
    const char* what;
    std::string path, body;
  } writes[] = {
      {"a transfer from their validator", "/jsonrpc", foreign_write},
      {"a promotional registration", "/api/promo/register", "{}"},
      {"a faucet claim", "/jsonrpc", ztest::rpc_request("faucet_claim", json{{"address", kReceiver}}.dump())},
  };
  {
    NodeProcess b(b_options);
    ASSERT_TRUE(b.wait_for_health()) << b.stderr_text();
    const Tip b_tip = tip_of(b);
    for (const auto& w : writes) {
      const auto r = write(w.path, w.body);
      EXPECT_EQ(r.status, 503) << w.what << ": " << r.body;
      EXPECT_EQ(error_of(r).rfind("Write not applied: the primary node " + url +
                                      " is on another branch than this relay's chain (at height ",
                                  0),
                0u)
          << w.what << ": " << r.body;
    }
    EXPECT_EQ(tip_of(b), b_tip) << "nothing reached the other validator's node";
    EXPECT_EQ(balance(b, kReceiver), "0");
  }

  // The other network's node at the same address.
  {
    NodeProcess c(validator_at(dir.path() / "c", other, port, "testnet"));
    ASSERT_TRUE(c.wait_for_health()) << c.stderr_text();
    mine(c, other);
    const Tip c_tip = tip_of(c);
    const std::string network_text = "Write not applied: the primary node " + url +
                                     " is on another network than this relay (its chain id is ";
    std::string last;
    EXPECT_TRUE(eventually([&] {
      for (const auto& w : writes) {
        const auto r = write(w.path, w.body);
        EXPECT_EQ(r.status, 503) << w.what << ": " << r.body;
        last = error_of(r);
        if (last.rfind(network_text, 0) != 0) return false;
      }
      return true;
    }, 20s))
        << last << relay.stderr_text();
    EXPECT_EQ(tip_of(c), c_tip) << "nothing reached the other network's node";
    EXPECT_EQ(balance(c, kReceiver), "0");
  }
  EXPECT_EQ(tip_of(relay), relay_tip);

  // The first primary back: the relay takes writes again, each applied once.
  a = std::make_unique<NodeProcess>(a_options);
  ASSERT_TRUE(a->wait_for_health()) << a->stderr_text();
  ztest::HttpResponse taken;
  EXPECT_TRUE(eventually([&] {
    taken = write("/jsonrpc", after_return);
    EXPECT_TRUE(taken.status == 200 || taken.status == 503) << taken.body;
    return taken.status == 200;
  }, 20s))
      << taken.body << relay.stderr_text();
  EXPECT_EQ(taken.headers.count("x-zanvo-relay-synced") ? taken.headers.at("x-zanvo-relay-synced") : "", "true");
  EXPECT_EQ(balance(*a, kReceiver), "2000");
  EXPECT_EQ(tip_of(relay), tip_of(*a));
  EXPECT_EQ(tip_of(*a).height, relay_tip.height + 1) << "only the write taken after its return";
}

}  // namespace
