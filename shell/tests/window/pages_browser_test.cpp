// The program's own pages in headless Chromium, with the bytes and the policy
// the program serves them with, under a stand-in of the window's page API.
// The browser work is in tests/pages/pages_check.cjs, one browser per case.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "core/assets.hpp"
#include "core/embedded.hpp"
#include "core/settings.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

namespace fs = std::filesystem;

namespace {

bool have_browser_tools() {
  std::string probe = std::string("cd '") + ZANVO_SOURCE_DIR +
                      "' && node -e \"require.resolve('playwright-core')\" >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0 && fs::exists("/usr/bin/chromium");
}

class ShellPagesInBrowser : public ::testing::TestWithParam<const char*> {
 protected:
  // Every asset as the window would receive it: its bytes, type and policy.
  static void SetUpTestSuite() {
    dir_ = new ztest::TempDir();
    zshell::AssetTable table(zshell::embedded_assets());
    nlohmann::json manifest = nlohmann::json::object();
    int index = 0;
    for (const auto& asset : zshell::embedded_assets()) {
      auto response = table.respond(asset.key, zshell::content_security_policy(), zshell::os_random_u64);
      fs::path file = dir_->path() / ("asset-" + std::to_string(index++));
      std::ofstream(file, std::ios::binary) << response.body;
      manifest[asset.key] = {{"file", file.string()}, {"type", response.content_type}, {"csp", response.csp}};
    }
    std::ofstream(dir_->path() / "manifest.json") << manifest.dump();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ZTEST_REQUIRE(have_browser_tools(), "node with playwright-core, or chromium, is missing"); }
  static ztest::TempDir* dir_;
};
ztest::TempDir* ShellPagesInBrowser::dir_ = nullptr;

TEST_P(ShellPagesInBrowser, Scenario) {
  std::string command = std::string("cd '") + ZANVO_SOURCE_DIR + "' && node shell/tests/pages/pages_check.cjs " +
                        GetParam() + " '" + (dir_->path() / "manifest.json").string() + "' https://" +
                        std::string(zshell::public_node_host()) + " https://" + std::string(zshell::relay_node_host()) +
                        " " + std::string(zshell::lan_node_base()) + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

// The current and the earlier web-app start page, the update offer, the
// exchange panel, the older explorer online, offline and after its first node
// failed, and the node's own pages turning to the nodes the policy allows.
INSTANTIATE_TEST_SUITE_P(Pages, ShellPagesInBrowser,
                         ::testing::Values("current", "accept", "failover", "exchange", "earlier", "explorer",
                                           "offline", "explorerFailover", "nodePages"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
