// A block explorer that stops answering cannot stall the node: deposit
// checks wait on threads of their own, a few per client and in all, and
// those past the bound are refused at once, while every other route answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "zapi_bridge/fake_explorer.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kCustody = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
const std::string kRecipient = "zPub00000000000000000000000000000000000000aa";
// Only a failure guard: every wait below ends long before it.
constexpr auto kGuard = 60s;

std::string txid(int n) { return fmt::format("{:064x}", 0xabc000 + n); }

std::string deposit_body(int n) {
  return ztest::rpc_request("submit_btc_deposit", json{{"btc_txid", txid(n)}, {"zanvo_recipient", kRecipient}}.dump());
}

std::string message_of(const ztest::HttpResponse& answer) {
  return ztest::answer_json(answer.body)["error"].value("message", "");
}

struct Deposit {
  int n;
  std::string from;
  std::shared_future<ztest::HttpResponse> answer;
  bool answered() const { return answer.wait_for(0s) == std::future_status::ready; }
};

// Lets the explorer's held answers go when the test ends, however it ends,
// so no deposit outlives it waiting for one.
struct ReleaseAtEnd {
  ztest::FakeExplorer& explorer;
  ~ReleaseAtEnd() { explorer.release(); }
};

TEST(ExplorerStall, SixteenDepositsAgainstAStalledExplorerLeaveTheApiAnswering) {
  ztest::FakeExplorer explorer;
  explorer.hold();
  ztest::NodeOptions options;
  // The node's own limit on an explorer request lies past the test: only the release ends a check.
  options.env = {{"BRIDGE_VERIFICATION_API", explorer.base()},
                 {"BRIDGE_EXPLORER_TIMEOUT_SECS", "3600"},
                 {"BRIDGE_CUSTODY_ADDRESS", kCustody}};
  ztest::NodeProcess node(options);
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const std::string url = node.base_url() + "/jsonrpc";

  std::vector<Deposit> deposits;
  ReleaseAtEnd release_at_end{explorer};
  auto send = [&](int n, const std::string& from) {
    deposits.push_back({n, from, std::async(std::launch::async, [from, url, n] {
                          return ztest::http_post_from(from, url, deposit_body(n), 3 * kGuard);
                        }).share()});
  };
  auto answered_count = [&] {
    return static_cast<std::size_t>(std::count_if(deposits.begin(), deposits.end(), [](const Deposit& d) { return d.answered(); }));
  };
  // Every deposit sent so far is either with the explorer or answered.
  auto settled = [&] { return explorer.held() + answered_count() == deposits.size(); };
  auto refusals = [&](std::size_t from, std::size_t to) {
    std::vector<std::string> texts;
    for (std::size_t i = from; i < to; ++i)
      if (deposits[i].answered()) texts.push_back(message_of(deposits[i].answer.get()));
    return texts;
  };
  const std::string per_client = "Too many deposit checks from this client — retry later";
  const std::string in_all = "Too many deposit checks in progress — retry later";

  // Six from one client: four are asked of the explorer and wait there; the
  // fifth and sixth are refused while those four wait.
  for (int i = 0; i < 6; ++i) send(i, "127.0.0.1");
  ASSERT_TRUE(ztest::eventually(settled, kGuard))
      << explorer.held() << " with the explorer, " << answered_count() << " answered of " << deposits.size();
  EXPECT_EQ(explorer.held(), 4u);
  EXPECT_EQ(refusals(0, 6), std::vector<std::string>(2, per_client));

  // Ten from two other clients: four more places were left in all.
  for (int i = 6; i < 16; ++i) send(i, i % 2 ? "127.0.0.2" : "127.0.0.3");
  ASSERT_TRUE(ztest::eventually(settled, kGuard))
      << explorer.held() << " with the explorer, " << answered_count() << " answered of " << deposits.size();
  EXPECT_EQ(explorer.held(), 8u);
  EXPECT_EQ(refusals(6, 16), std::vector<std::string>(6, in_all));

  // The API answers while all eight still wait for the explorer.
  std::vector<std::chrono::microseconds> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto info = node.get("/api/chain/info", kGuard);
    ASSERT_EQ(info.status, 200) << info.error << node.stderr_text();
    times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  EXPECT_EQ(explorer.held(), 8u);
  EXPECT_EQ(answered_count(), 8u) << "a deposit was answered before the explorer";
  std::sort(times.begin(), times.end());
  std::printf("chain info beside 8 deposit checks held by the explorer: median %.2f ms of 5\n",
              static_cast<double>(times[2].count()) / 1000);

  // Once the explorer answers, each deposit that waited gets its own verdict.
  explorer.release();
  std::vector<std::string> verdicts, expected;
  for (Deposit& d : deposits) {
    const std::string message = message_of(d.answer.get());
    if (message == per_client || message == in_all) continue;
    verdicts.push_back(message);
    expected.push_back("Bitcoin transaction not found: " + txid(d.n));
  }
  std::sort(verdicts.begin(), verdicts.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(verdicts, expected);
  EXPECT_EQ(verdicts.size(), 8u);
}

}  // namespace
