// What a start killed while it made its key or its network record leaves in
// the data folder (a whole unused key, a second name of the key in use, a
// record that never took its name) is removed by the next start that holds
// the folder, and by no start that does not: a start that finds another node
// on the folder stops and leaves the folder as it is, since the files there
// may be that other start's in the making.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/node_process.hpp"

using namespace ztest;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kLeftovers = {"node_key.new-Ab12Cd", "node_key.new-Zy98Xw", "network.lock.new-Qq11Ww"};

// Leaves in `data` what a start stopped while naming its files leaves.
void leave_interrupted_start(const fs::path& data) {
  fs::create_hard_link(data / "node_key", data / kLeftovers[0]);
  std::ofstream(data / kLeftovers[1], std::ios::binary)
      << "zPub" << std::string(40, '1') << ":0x" << std::string(40, '1') << ":zSec" << std::string(64, '2');
  std::ofstream(data / kLeftovers[2], std::ios::binary) << "mainnet";
}

std::vector<std::string> leftovers_in(const fs::path& data) {
  std::vector<std::string> found;
  for (const auto& name : kLeftovers)
    if (fs::exists(fs::symlink_status(data / name))) found.push_back(name);
  return found;
}

}  // namespace

TEST(StartLeftovers, OnlyTheStartThatHoldsTheFolderRemovesThem) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  {
    NodeProcess first({.data_dir = data});
    ASSERT_TRUE(first.wait_for_health()) << first.stderr_text();
    first.stop();
  }
  const std::string key = read_file(data / "node_key");
  leave_interrupted_start(data);

  NodeProcess serving({.data_dir = data});
  ASSERT_TRUE(serving.wait_for_health()) << serving.stderr_text();
  EXPECT_EQ(leftovers_in(data), std::vector<std::string>{}) << serving.stdout_text();
  for (const auto& name : kLeftovers)
    EXPECT_NE(serving.stdout_text().find("🧹 Removed " + (data / name).string()), std::string::npos) << name;
  EXPECT_EQ(read_file(data / "node_key"), key);

  // A second start while the first serves: it stops, and removes nothing.
  leave_interrupted_start(data);
  NodeProcess second({.data_dir = data});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find("another node is using the data directory"), std::string::npos)
      << second.stderr_text();
  EXPECT_EQ(leftovers_in(data), kLeftovers);
  EXPECT_EQ(second.stdout_text().find("🧹"), std::string::npos) << second.stdout_text();
  EXPECT_TRUE(serving.running());
  EXPECT_EQ(read_file(data / "node_key"), key);
}
