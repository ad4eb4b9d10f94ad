// The test harness cleans up after a test process that is killed mid-run: its
// nodes die with it and its temporary folders go shortly after.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/node_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

template <class F>
bool eventually(F&& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

}  // namespace

TEST(Harness, KilledTestLeavesNoNodeAndNoFolder) {
  FILE* probe = ::popen(("exec " + std::string(ORPHAN_PROBE)).c_str(), "r");
  ASSERT_NE(probe, nullptr);
  int node_pid = 0;
  char folder[4096] = {};
  const int fields = std::fscanf(probe, "%d %4095s", &node_pid, folder);
  ASSERT_EQ(fields, 2) << "the probe started no node";
  ASSERT_TRUE(alive(node_pid));
  ASSERT_TRUE(fs::exists(folder));

  // popen's child is the probe itself (exec): kill it as a time-out would.
  // Its pid is not given by popen, so find it as the node's parent.
  std::string stat_line;
  {
    FILE* stat = std::fopen(("/proc/" + std::to_string(node_pid) + "/stat").c_str(), "r");
    ASSERT_NE(stat, nullptr);
    int pid = 0, ppid = 0;
    char comm[256], state;
    ASSERT_EQ(std::fscanf(stat, "%d %255s %c %d", &pid, comm, &state, &ppid), 4);
    std::fclose(stat);
    ASSERT_EQ(::kill(ppid, SIGKILL), 0);
  }
  ::pclose(probe);

  // /proc entries of zombies stay until reaped; a zombie node is reaped by init.
  EXPECT_TRUE(eventually([&] { return !alive(node_pid); }, 10s)) << "node " << node_pid << " outlived its test";
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, 10s)) << folder << " outlived its test";
}
