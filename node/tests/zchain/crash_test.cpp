// A writer killed with SIGKILL at random moments loses nothing it answered
// as done, and leaves nothing half applied.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "chain_fixture.hpp"
#include "support/capture_sink.hpp"

using namespace zchain_test;

namespace {

struct ChildRun {
  std::set<std::uint64_t> done;
  bool ready = false;
};

// Starts the child, lets it run for `run_for`, kills it, returns what it printed.
ChildRun run_and_kill(const std::string& dir, std::chrono::milliseconds run_for, const char* mode = "transfers") {
  int out_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execl(ZCHAIN_CRASH_CHILD, ZCHAIN_CRASH_CHILD, dir.c_str(), mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out_pipe[1]);
  std::string text;
  char buf[4096];
  // Wait for "ready" (bounded), then let it write for the chosen time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    ready = text.find("ready\n") != std::string::npos;
  }
  std::this_thread::sleep_for(run_for);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  for (;;) {
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  ChildRun run;
  run.ready = ready;
  std::size_t pos = 0;
  while ((pos = text.find("done ", pos)) != std::string::npos) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a line cut by the kill was never answered
    run.done.insert(std::stoull(text.substr(pos + 5, end - pos - 5)));
    pos = end;
  }
  return run;
}

}  // namespace

TEST(Crash, KilledWriterLosesNothingAnswered) {
  TempDir dir;
  std::mt19937 rng(12345);
  std::set<std::uint64_t> answered;
  const Amount treasury_start = coins(900'000'000);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto run = run_and_kill(dir.str(), std::chrono::milliseconds(5 + rng() % 120));
    ASSERT_TRUE(run.ready);
    answered.insert(run.done.begin(), run.done.end());

    auto store = storage::open_rocks_store(dir.str() + "/db");
    ASSERT_TRUE(store.ok()) << store.error();
    ztest::CaptureSink log;
    ztypes::FixedClock clock{{1773000000, 0}};
    auto chain = ztest::open_chain_on_files(validator_set(), *store, dir.str(), test_env(clock, log));
    ASSERT_TRUE(chain.ok()) << chain.error();
    auto blocks = zchain::load_stored_blocks(**store, log);
    ASSERT_TRUE(blocks.ok());
    std::set<std::uint64_t> stored;
    for (std::size_t i = 0; i < blocks->size(); ++i) {
      ASSERT_EQ((*blocks)[i].index, i);  // no gap
      if (i > 0) stored.insert((*blocks)[i].transactions.at(0).nonce);
    }
    for (auto nonce : answered) ASSERT_TRUE(stored.count(nonce)) << "lost transfer " << nonce;
    // Every stored transfer is applied exactly once, nothing more.
    const Amount n = stored.size();
    EXPECT_EQ(chain->height, blocks->size());
    EXPECT_FIGURES(*chain);
    EXPECT_EQ(zchain::held_tx_total(*chain), std::min(blocks->size(), zchain::kBlockWindow));  // one transaction a block
    EXPECT_EQ(amount_str(zchain::balance_of(*chain, "zPub" + std::string(40, 'c'))), amount_str(n * 9'999));
    EXPECT_EQ(amount_str(chain->payouts.royalty_pool), amount_str(n));
    EXPECT_EQ(amount_str(zchain::balance_of(*chain, zcore::kTreasuryAddress)), amount_str(treasury_start - n * 10'001));
  }
  EXPECT_GT(answered.size(), 0u);
}

// With produced blocks in between: the state the keys restore always equals
// the state a replay of the stored blocks rebuilds, so no batch was half written.
TEST(Crash, KilledProducerKeepsStateAndBlocksTogether) {
  TempDir dir;
  std::mt19937 rng(99);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto run = run_and_kill(dir.str(), std::chrono::milliseconds(5 + rng() % 80), "mixed");
    ASSERT_TRUE(run.ready);
    ztypes::FixedClock clock{{1773000000, 0}};
    auto open_dump = [&](const std::string& path) {
      auto store = storage::open_rocks_store(path + "/db");
      EXPECT_TRUE(store.ok());
      ztest::CaptureSink log;
      auto set = validator_set(0);
      auto chain = ztest::open_chain_on_files(set, *store, path, test_env(clock, log));
      EXPECT_TRUE(chain.ok());
      for (auto nonce : run.done) EXPECT_LT(nonce, chain->height);
      EXPECT_FIGURES(*chain);
      std::string dump = state_dump(*chain);
      return dump.substr(0, dump.find("price="));  // balances and pools
    };
    const std::string restored = open_dump(dir.str());
    TempDir copy;
    std::filesystem::copy(dir.path, copy.path, std::filesystem::copy_options::recursive |
                                                   std::filesystem::copy_options::overwrite_existing);
    {
      auto store = storage::open_rocks_store(copy.str() + "/db");
      ASSERT_TRUE(store.ok());
      ASSERT_TRUE((*store)->remove_range("state:", "state;").ok());
    }
    EXPECT_EQ(open_dump(copy.str()), restored);
  }
}
