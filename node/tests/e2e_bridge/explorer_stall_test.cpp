// A hung block explorer cannot stall the node: deposit checks wait on threads
// of their own, a few per client and in all, and those past the bound are
// refused at once, while every other route answers as fast as ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/loopback_listener.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kCustody = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
const std::string kRecipient = "zPub00000000000000000000000000000000000000aa";

std::string deposit_body(int n) {
  return ztest::rpc_request("submit_btc_deposit",
                            json{{"btc_txid", fmt::format("{:064x}", 0xabc000 + n)}, {"zanvo_recipient", kRecipient}}.dump());
}

std::chrono::milliseconds timed_get(const ztest::NodeProcess& node, const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const auto answer = node.get(path, 10s);
  EXPECT_EQ(answer.status, 200) << answer.error;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(ExplorerStall, SixteenDepositsAgainstAHungExplorerLeaveTheApiFast) {
  // The explorer accepts connections (its listen queue) and never answers.
  std::uint16_t explorer_port = 0;
  const int hung = ztest::listen_on_loopback(explorer_port);
  ASSERT_GE(hung, 0);
  ztest::NodeOptions options;
  options.env = {{"BRIDGE_VERIFICATION_API", fmt::format("http://127.0.0.1:{}/api", explorer_port)},
                 {"BRIDGE_EXPLORER_TIMEOUT_SECS", "6"},
                 {"BRIDGE_CUSTODY_ADDRESS", kCustody}};
  ztest::NodeProcess node(options);
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const std::string url = node.base_url() + "/jsonrpc";

  // Sixteen deposits in flight: six from one client, then ten from two others.
  struct Answered {
    ztest::HttpResponse answer;
    std::chrono::steady_clock::duration took;
  };
  std::vector<std::future<Answered>> deposits;
  auto send = [&](int n, const std::string& from) {
    deposits.push_back(std::async(std::launch::async, [from, url, n] {
      const auto start = std::chrono::steady_clock::now();
      auto answer = ztest::http_post_from(from, url, deposit_body(n), 30s);
      return Answered{std::move(answer), std::chrono::steady_clock::now() - start};
    }));
  };
  for (int i = 0; i < 6; ++i) send(i, "127.0.0.1");
  std::this_thread::sleep_for(1s);  // the first client's four are with the explorer
  for (int i = 6; i < 16; ++i) send(i, i % 2 ? "127.0.0.2" : "127.0.0.3");
  std::this_thread::sleep_for(500ms);
  std::vector<std::chrono::milliseconds> times;
  for (int i = 0; i < 5; ++i) times.push_back(timed_get(node, "/api/chain/info"));
  std::sort(times.begin(), times.end());
  // The median of five, so that one slow moment of a loaded machine is not taken for a stall.
  EXPECT_LT(times[2].count(), 100) << "chain info took " << times[2].count() << " ms while the explorer hung";

  int waited = 0, per_client = 0, in_all = 0;
  for (std::size_t i = 0; i < deposits.size(); ++i) {
    const auto [answer, took] = deposits[i].get();
    ASSERT_EQ(answer.status, 200) << answer.error;
    const std::string message = ztest::answer_json(answer.body)["error"].value("message", "");
    if (message.rfind("Blockstream API unreachable: ", 0) == 0) {
      ++waited;
      continue;
    }
    if (message == "Too many deposit checks from this client — retry later") ++per_client;
    else if (message == "Too many deposit checks in progress — retry later") ++in_all;
    else ADD_FAILURE() << answer.body;
    // Refused at once, not after the explorer's six seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 5) << i;
  }
  // Four per client, eight in all, were asked; the rest was refused.
  EXPECT_EQ(waited, 8);
  EXPECT_GE(per_client, 2);  // the first client's fifth and sixth
  EXPECT_EQ(per_client + in_all, 8);
  ::close(hung);
}

}  // namespace
