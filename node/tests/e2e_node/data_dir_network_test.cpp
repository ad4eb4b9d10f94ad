// A data directory keeps the network of its first start: the real program
// started on it on the other network stops with exit code 1, naming both,
// and leaves every file of the directory as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>

#include "support/node_process.hpp"

using namespace ztest;
namespace fs = std::filesystem;

namespace {

// Every file and folder under `dir`; a file by its size and a hash of its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string bytes = entry.is_regular_file() ? read_file(entry.path()) : "";
    files[fs::relative(entry.path(), dir).string()] =
        entry.is_regular_file() ? std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes))
                                : "folder";
  }
  return files;
}

NodeOptions on(const std::string& network, const fs::path& data) {
  return {.env = {{"NETWORK", network}}, .data_dir = data};
}

std::string display(const std::string& network) { return network == "testnet" ? "Testnet" : "Mainnet"; }

// Serves on `network` over `data`, then stops; its standard output.
std::string serve_once(const std::string& network, const fs::path& data) {
  NodeProcess node(on(network, data));
  EXPECT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready", 30s)) << node.stderr_text();
  EXPECT_NE(node.stdout_text().find("🚀 Zanvo Network Chain — " + display(network)), std::string::npos);
  node.stop();
  return node.stdout_text();
}

// A start on `network` over a directory of `owner` stops before touching it.
void expect_refused(const std::string& network, const fs::path& data, const std::string& owner) {
  const auto before = snapshot(data);
  NodeProcess node(on(network, data));
  EXPECT_EQ(node.wait_exit(), 1);
  const std::string err = node.stderr_text();
  EXPECT_NE(err.find("Data directory " + data.string() + " belongs to " + display(owner) + ", not to " +
                     display(network) + ", the network of this start"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Use another DATA_DIR for " + display(network)), std::string::npos) << err;
  EXPECT_EQ(err.find("[STARTUP] init storage..."), std::string::npos) << err;
  EXPECT_EQ(node.stdout_text().find("🚀 Zanvo Network Chain"), std::string::npos) << node.stdout_text();
  EXPECT_EQ(snapshot(data), before);
}

}  // namespace

TEST(DataDirNetwork, ADirectoryRefusesTheOtherNetworkAndStartsOnItsOwn) {
  for (const auto& [own, other] : {std::pair<std::string, std::string>{"testnet", "mainnet"}, {"mainnet", "testnet"}}) {
    SCOPED_TRACE(own + " directory");
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const std::string first = serve_once(own, data);
    EXPECT_NE(first.find("🔒 Network recorded: " + own + " → " + data.string() + "/network.lock"), std::string::npos)
        << first;
    EXPECT_EQ(read_file(data / "network.lock"), own);
    ASSERT_NO_FATAL_FAILURE(expect_refused(other, data, own));
    const std::string again = serve_once(own, data);
    EXPECT_NE(again.find("📦 Chaîne chargée depuis le stockage"), std::string::npos) << again;
    EXPECT_EQ(again.find("Network recorded"), std::string::npos) << again;
  }
}

// The network is settled before the node key is read or made: a directory
// recorded for one network but holding no key yet (its first start stopped
// right after the record) gets none from a start on the other network.
TEST(DataDirNetwork, ARefusedStartMakesNoKeyFile) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  std::ofstream(data / "network.lock", std::ios::binary) << "testnet";
  ASSERT_NO_FATAL_FAILURE(expect_refused("mainnet", data, "testnet"));
  EXPECT_FALSE(fs::exists(data / "node_key"));
}

// A directory written before the record was kept holds its store and its
// genesis lock alone: the network of its next start becomes its own.
TEST(DataDirNetwork, ADirectoryFromBeforeTakesTheNetworkOfItsNextStart) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  serve_once("testnet", data);
  ASSERT_TRUE(fs::remove(data / "network.lock"));
  ASSERT_TRUE(fs::exists(data / "genesis.lock"));

  const std::string taken = serve_once("mainnet", data);
  EXPECT_NE(taken.find("📦 Chaîne chargée depuis le stockage"), std::string::npos) << taken;
  EXPECT_NE(taken.find("🔒 Network recorded: mainnet → " + data.string() + "/network.lock"), std::string::npos) << taken;
  ASSERT_NO_FATAL_FAILURE(expect_refused("testnet", data, "mainnet"));

  // A record that names no network is never rewritten: the start stops and says how to mend it.
  std::ofstream(data / "network.lock", std::ios::trunc | std::ios::binary) << "Mainnet";
  const auto before = snapshot(data);
  NodeProcess damaged(on("mainnet", data));
  EXPECT_EQ(damaged.wait_exit(), 1);
  EXPECT_NE(damaged.stderr_text().find(data.string() + "/network.lock names no network"), std::string::npos)
      << damaged.stderr_text();
  EXPECT_EQ(snapshot(data), before);
}

// A configuration file names the folder itself, DATA_DIR aside: the refusal
// says to change the file's data_dir, and a start that does so serves.
TEST(DataDirNetwork, AConfigFileStartIsToldToChangeTheFilesDataDir) {
  TempDir dir;
  const fs::path data = dir.path() / "data", own = dir.path() / "data-mainnet";
  serve_once("testnet", data);
  const fs::path toml = dir.path() / "node.toml";
  const auto write_toml = [&](const fs::path& data_dir) {
    std::ofstream(toml, std::ios::trunc) << "network = \"mainnet\"\ngenesis_block = \"g\"\nseed_nodes = []\n"
                                            "p2p_port = 0\napi_port = 1\nconsensus = \"ZSSP\"\nmin_stake = 100\n"
                                            "block_time = 86400\ndata_dir = \""
                                         << data_dir.string() << "\"\nevm_enabled = true\n";
  };
  write_toml(data);
  // The advice a DATA_DIR start gets, followed here, changes nothing.
  const NodeOptions with_file{.args = {"--config", toml.string()}, .data_dir = own};
  const auto before = snapshot(data);
  NodeProcess refused(with_file);
  EXPECT_EQ(refused.wait_exit(), 1);
  const std::string err = refused.stderr_text();
  EXPECT_NE(err.find("Data directory " + data.string() + " belongs to Testnet, not to Mainnet, the network of this "
                     "start (" + data.string() + "/network.lock records \"testnet\"). Set data_dir in " + toml.string() +
                     " to another folder for Mainnet (DATA_DIR is not read when a configuration file is given), or "
                     "start on Testnet."),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Use another DATA_DIR"), std::string::npos) << err;
  EXPECT_EQ(snapshot(data), before);
  EXPECT_FALSE(fs::exists(own));

  write_toml(own);
  NodeProcess moved(with_file);
  ASSERT_TRUE(moved.wait_for_stderr("[STARTUP] node fully ready", 30s)) << moved.stderr_text();
  EXPECT_NE(moved.stdout_text().find("🔒 Network recorded: mainnet → " + own.string() + "/network.lock"),
            std::string::npos)
      << moved.stdout_text();
  EXPECT_EQ(read_file(own / "network.lock"), "mainnet");
}
