// A relay whose chain refuses its primary's blocks, as real processes on
// loopback: the primary's clock runs ahead of the relay's by more than a
// block may be dated ahead, so every block it makes is refused there. No
// write at the relay is answered as done meanwhile: each is refused at once,
// naming the primary, the block and why. Once the primary's clock is set
// right and real time has passed its tip, the relay takes its blocks and its
// writes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e_p2p/p2p_nodes.hpp"
#include "support/prerequisite.hpp"

namespace {

using namespace p2p_test;

const std::string kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kReceiver = "zPub00000000000000000000000000000000000000a9";
// Past the 30 s a block may be dated ahead, with a few seconds to spare for
// the writes made while the relay refuses the primary's first block.
constexpr int kClockAhead = 45;

std::string transfer_body(std::uint64_t nonce) {
  return ztest::rpc_request("submit_transaction",
                            ztest::signer(fmt::format("transfer {} {} 1000 1000 {}", kSecret, kReceiver, nonce)));
}

// The refusal's text, for a JSON-RPC or a REST route.
std::string error_of(const ztest::HttpResponse& r) {
  const json answer = ztest::answer_json(r.body);
  if (answer.contains("error") && answer["error"].is_object()) return answer["error"].value("message", "");
  return answer.value("error", "");
}

std::size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST(RelayWhoseChainRefusesItsPrimarysBlocks, RefusesEveryWriteAtOnceUntilItTakesThemAgain) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  ztest::TempDir dir;
  // Signed before: a refused write changes nothing, so the same body may be sent again.
  const std::string bodies[] = {transfer_body(1), transfer_body(2)};
  const std::string validator = ztest::signer("address " + kSecret);

  NodeOptions a_options = ztest::validator_node_options(dir.path() / "a", validator, kSecret);
  a_options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "600000"},
                   {"NETWORK", "mainnet"},
                   {"ZANVO_TEST_CLOCK_AHEAD_S", std::to_string(kClockAhead)}};
  auto a = std::make_unique<NodeProcess>(a_options);
  ASSERT_TRUE(a->wait_for_health()) << a->stderr_text();
  const std::string url = a->base_url();

  NodeProcess relay(NodeOptions{.env = {{"PRIMARY_NODE_URL", url}}});
  ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
  ASSERT_TRUE(relay.wait_for_stdout("🌐 1 peer(s) en ligne")) << relay.stdout_text();
  const Tip relay_tip = tip_of(relay);
  auto write = [&](const std::string& path, const std::string& body) {
    return relay.post(path, body, "application/json", 30s);
  };

  // The primary's first block, dated ahead: the relay's chain refuses it.
  const json mined = call(*a, "mine_block", ztest::signed_mine_block(validator, kSecret));
  ASSERT_EQ(mined["result"]["status"], "mined") << mined.dump();
  const std::string refusal = "this relay's chain refuses the next block of the primary node " + url + " (block #1 ";

  // Passed on before the relay knew, the write is not confirmed; or refused,
  // when the relay's catch-up found the block first.
  const auto first = write("/jsonrpc", bodies[0]);
  EXPECT_TRUE(first.status == 502 || first.status == 503) << first.status << " " << first.body;
  EXPECT_NE(error_of(first).find(refusal), std::string::npos) << first.body;
  const bool first_applied = first.status == 502;
  const Tip a_tip = tip_of(*a);
  EXPECT_EQ(a_tip.height, first_applied ? 2u : 1u);

  // Each write now is refused at once, before it reaches the primary.
  const struct {
    const char* what;
    std::string path, body;
  } writes[] = {
      {"a transfer", "/jsonrpc", bodies[first_applied ? 1 : 0]},
      {"a promotional registration", "/api/promo/register", "{}"},
      {"a faucet claim", "/jsonrpc", ztest::rpc_request("faucet_claim", json{{"address", kReceiver}}.dump())},
  };
  for (const auto& w : writes) {
    const auto r = write(w.path, w.body);
    EXPECT_EQ(r.status, 503) << w.what << ": " << r.body;
    const std::string text = error_of(r);
    EXPECT_EQ(text.rfind("Write not applied: " + refusal, 0), 0u) << w.what << ": " << r.body;
    EXPECT_NE(text.find(": Block timestamp in the future (more than 30 s ahead))"), std::string::npos) << text;
  }
  EXPECT_EQ(tip_of(*a), a_tip) << "nothing reached the primary";
  EXPECT_EQ(tip_of(relay), relay_tip);
  EXPECT_EQ(relay.get("/health").body, "OK");
  // The refusal is told once, though the catch-up looks again and again.
  EXPECT_EQ(lines_with(relay.stderr_lines(), "bloc refusé par la chaîne de ce relais"), 1u) << relay.stderr_text();
  EXPECT_LE(lines_with(relay.stderr_lines(), "❌ Bloc #1 rejeté"), 1u) << relay.stderr_text();

  // The primary's clock set right: its blocks keep its tip's date until real
  // time passes it, and the relay takes them once they are no longer ahead.
  a->stop();
  a_options.env.erase("ZANVO_TEST_CLOCK_AHEAD_S");
  a_options.env["PORT"] = std::to_string(a->port());
  a_options.env["P2P_PORT"] = std::to_string(a->p2p_port());
  a = std::make_unique<NodeProcess>(a_options);
  ASSERT_TRUE(a->wait_for_health()) << a->stderr_text();
  ztest::HttpResponse taken;
  EXPECT_TRUE(eventually([&] {
    taken = write("/jsonrpc", bodies[first_applied ? 1 : 0]);
    EXPECT_TRUE(taken.status == 200 || taken.status == 503) << taken.body;
    return taken.status == 200;
  }, std::chrono::seconds(kClockAhead + 60)))
      << taken.body << relay.stderr_text();
  EXPECT_EQ(taken.headers.count("x-zanvo-relay-synced") ? taken.headers.at("x-zanvo-relay-synced") : "", "true");
  EXPECT_EQ(tip_of(relay), tip_of(*a));
  EXPECT_EQ(tip_of(*a).height, a_tip.height + 1) << "only the write taken once the relay follows again";
  EXPECT_EQ(balance(relay, kReceiver), first_applied ? "2000" : "1000");
  EXPECT_EQ(lines_with(relay.stdout_lines(), "son bloc est de nouveau pris par ce relais"), 1u) << relay.stdout_text();
}

// A write whose record the primary's next block carries (a vesting claim)
// waits at the relay for that block. When the relay's chain refuses it, the
// wait ends there: 502 at once, never the primary's answer as if the write
// were here, and the next write is refused before it reaches the primary.
// The primary's clock runs an hour ahead, so its block is refused however
// long the relay takes to see it, and the relay's wait for a block is made
// far longer than any machine needs to find the refusal: nothing else can
// end it.
TEST(RelayWhoseChainRefusesItsPrimarysBlocks, AWriteWaitingForTheRefusedBlockIsNotConfirmedAtOnce) {
  ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
  ztest::TempDir dir;
  const std::string validator = ztest::signer("address " + kSecret);
  NodeOptions a_options = ztest::validator_node_options(dir.path() / "a", validator, kSecret);
  a_options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "600000"},
                   {"NETWORK", "testnet"},
                   {"ZANVO_TEST_CLOCK_AHEAD_S", "3600"}};
  NodeProcess a(a_options);
  ASSERT_TRUE(a.wait_for_health()) << a.stderr_text();
  const std::string url = a.base_url();
  NodeProcess relay(NodeOptions{.env = {{"PRIMARY_NODE_URL", url},
                                        {"NETWORK", "testnet"},
                                        {"ZANVO_TEST_RELAY_BLOCK_WAIT_MS", "120000"}}});
  ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
  ASSERT_TRUE(relay.wait_for_stdout("🌐 1 peer(s) en ligne")) << relay.stdout_text();
  const Tip relay_tip = tip_of(relay);

  // Past the relay's wait, should nothing else end it.
  auto waiting = std::async(std::launch::async, [&] {
    return relay.post("/jsonrpc", ztest::rpc_request("trigger_vesting_claim", "[]"), "application/json", 240s);
  });
  ASSERT_TRUE(a.wait_for_stdout("🔓 Trigger vesting", 120s)) << a.stdout_text();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "answered before the primary's next block";
  // The block that carries the claim, dated ahead of the relay's clock.
  const json mined = call(a, "mine_block", ztest::signed_mine_block(validator, kSecret));
  ASSERT_EQ(mined["result"]["status"], "mined") << mined.dump();

  const auto answer = waiting.get();
  EXPECT_EQ(answer.status, 502) << answer.body << answer.error;
  const std::string refusal = "this relay's chain refuses the next block of the primary node " + url + " (block #1 ";
  EXPECT_EQ(error_of(answer).rfind("Write not confirmed: " + refusal, 0), 0u) << answer.body;
  EXPECT_EQ(tip_of(relay), relay_tip);

  const Tip a_tip = tip_of(a);
  const auto next = relay.post("/jsonrpc", transfer_body(1), "application/json", 120s);
  EXPECT_EQ(next.status, 503) << next.body;
  EXPECT_EQ(error_of(next).rfind("Write not applied: " + refusal, 0), 0u) << next.body;
  EXPECT_EQ(tip_of(a), a_tip) << "refused before it reached the primary";
}

}  // namespace
