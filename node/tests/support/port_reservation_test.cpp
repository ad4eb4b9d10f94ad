// The port reservation shared by test processes: lock files keep two running
// processes off the same port and go away with the process that made them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <thread>

#include "support/node_process.hpp"

extern char** environ;

using namespace ztest;
namespace fs = std::filesystem;

namespace {

// Probes run with their own temporary folder, so the lock files seen there are theirs alone.
struct ProbeFolders {
  TempDir root;
  fs::path locks = root.path() / "tmp";
  fs::path held = root.path() / "held";
  ProbeFolders() {
    fs::create_directories(locks);
    fs::create_directories(held);
  }

  // Starts a probe that reserves `port` and holds it for hold_ms; its pid.
  pid_t start_probe(std::uint16_t port, int hold_ms) const {
    std::vector<std::string> args{PORT_RESERVATION_PROBE, std::to_string(port), std::to_string(port + 1),
                                  held.string(), std::to_string(hold_ms)};
    std::vector<std::string> env{"TMPDIR=" + locks.string()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& t : texts) out.push_back(t.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
  }

  std::vector<std::string> lock_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(locks)) names.push_back(entry.path().filename().string());
    return names;
  }
};

// Exit code of the process (128 + signal when killed).
int wait_for(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// One port, many short-lived processes competing for it: the churn of lock files
// being removed and made anew must never let two of them hold it at once.
TEST(PortReservation, ProcessesNeverShareAPortAndLeaveNoLockFiles) {
  ProbeFolders folders;
  std::uint16_t port = free_port();  // keeps other test processes off it meanwhile
  std::map<int, int> outcomes;
  for (int round = 0; round < 25; ++round) {
    std::vector<pid_t> probes;
    for (int i = 0; i < 8; ++i) probes.push_back(folders.start_probe(port, 2));
    for (pid_t pid : probes) {
      ASSERT_GT(pid, 0);
      ++outcomes[wait_for(pid)];
    }
  }
  EXPECT_EQ(outcomes[2], 0) << "two processes held the port at the same time";
  EXPECT_GT(outcomes[0], 0);
  EXPECT_EQ(outcomes[0] + outcomes[3], 25 * 8) << "other exit codes (4: held without a lock file)";
  EXPECT_EQ(folders.lock_files(), std::vector<std::string>{});
}

// A process killed while holding a port leaves its lock file, but not its lock:
// the next process gets the port and clears the leftover.
TEST(PortReservation, KilledHolderBlocksNothing) {
  ProbeFolders folders;
  std::uint16_t port = free_port();
  pid_t holder = folders.start_probe(port, 600000);
  ASSERT_GT(holder, 0);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(folders.held / std::to_string(port)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ::kill(holder, SIGKILL);
  EXPECT_EQ(wait_for(holder), 128 + SIGKILL);
  ASSERT_TRUE(fs::remove(folders.held / std::to_string(port)));
  ASSERT_EQ(folders.lock_files(), std::vector<std::string>{"zanvo-test-port-" + std::to_string(port) + ".lock"});
  EXPECT_EQ(wait_for(folders.start_probe(port, 0)), 0);
  EXPECT_EQ(folders.lock_files(), std::vector<std::string>{});
}
