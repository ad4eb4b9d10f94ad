// The five pages in headless Chromium against the real node on loopback. The
// browser work is in pages_check.cjs (one browser per scenario); screenshots
// at 1280 and 375 pixels are kept under <build>/artifacts/pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

namespace {

namespace fs = std::filesystem;
using ztest::NodeProcess;

// Block production waits far longer than any test, so the chain keeps the
// blocks it was given.
constexpr const char* kQuietStart = "600000";

// A validator name that is markup: every block it makes carries it.
constexpr const char* kMarkupValidator = "<img src=x onerror=window.__x=1></script><b>v</b>";

bool have_browser_tools() {
  const std::string probe = fmt::format(
      "cd {} && node -e \"require.resolve('playwright-core')\" >/dev/null 2>&1", ZANVO_SOURCE_DIR);
  return std::system(probe.c_str()) == 0;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ScriptRun {
  int exit_code = -1;
  std::string output;
};

ScriptRun run_pages(const std::string& scenario, const NodeProcess& node, const std::string& env = "") {
  const std::string artifacts = std::string(ZANVO_BINARY_DIR) + "/artifacts/pages";
  const std::string command =
      fmt::format("cd {} && {} node node/tests/e2e_pages/pages_check.cjs {} {} {} {} 2>&1", ZANVO_SOURCE_DIR, env,
                  scenario, node.base_url(), artifacts, node.pid());
  ScriptRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A data directory whose chain holds `blocks` blocks made by `validator`.
fs::path written_chain(const ztest::TempDir& dir, const std::string& validator, int blocks) {
  const fs::path data = dir.path() / "data";
  const std::string command =
      fmt::format("{} {} {} {} >/dev/null", PAGES_CHAIN_WRITER, data.string(), quoted(validator), blocks);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return data;
}

NodeProcess node_on(std::optional<fs::path> data_dir = std::nullopt, const std::string& network = "mainnet") {
  ztest::NodeOptions options;
  options.env = {{"ZANVO_TEST_INITIAL_WAIT_MS", kQuietStart}, {"NETWORK", network}};
  if (data_dir) options.data_dir = *data_dir;
  return NodeProcess(std::move(options));
}

class BrowserPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(have_browser_tools(), "node with playwright-core is not available");
    ZTEST_REQUIRE(fs::exists("/usr/bin/chromium"), "/usr/bin/chromium is not installed");
  }
};

TEST_F(BrowserPages, ExplorerViewsSearchAndUntrustedText) {
  ztest::TempDir dir;
  auto node = node_on(written_chain(dir, kMarkupValidator, 5));
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const auto run = run_pages("explorer", node, fmt::format("PAGES_MARKUP_VALIDATOR={}", quoted(kMarkupValidator)));
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(BrowserPages, StartPageStatisticsFallbacksWalletAndOffline) {
  auto node = node_on();
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const auto run = run_pages("start", node);  // stops the node near its end
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(BrowserPages, SwapPageWithoutAndWithAWallet) {
  auto node = node_on();
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const auto run = run_pages("swap", node);
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// A node on the test network: the pages name it, the swap page hands a wallet
// its chain id and URL, and a payment sent with ethers is found by its hash.
TEST_F(BrowserPages, TestNetworkPagesNameItAndFindAWalletsPayment) {
  auto node = node_on(std::nullopt, "testnet");
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const auto run = run_pages("testnet", node);
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(BrowserPages, LandingAndDownloadsPages) {
  auto node = node_on();
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  // One document on every route of each page.
  const std::pair<std::vector<std::string>, std::string> routes[] = {
      {{"/landing", "/landing/", "/landing/index.html"}, "Rejoignez le réseau"},
      {{"/downloads", "/downloads.html"}, "Formats Zanvo natifs"},
  };
  for (const auto& [paths, marker] : routes) {
    const auto first = node.get(paths.front());
    EXPECT_NE(first.body.find(marker), std::string::npos) << paths.front();
    for (const auto& p : paths) {
      const auto answer = node.get(p);
      EXPECT_EQ(answer.status, 200) << p;
      EXPECT_EQ(answer.body, first.body) << p;
    }
  }
  const auto run = run_pages("static", node);
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(BrowserPages, ExplorerHomeIsOnePageOfALongChain) {
  ztest::TempDir dir;
  auto node = node_on(written_chain(dir, "zPub00000000000000000000000000000000000000cc", 10000));
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const auto run = run_pages("explorer-timing", node);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::printf("%s", run.output.c_str());  // render time and page sizes, for the record
}

}  // namespace
