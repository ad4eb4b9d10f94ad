// Group commit over a store whose syncs the test can hold and fail: a waiter
// is released only by a sync that began after its write, waiters share syncs,
// a waiter does not sit out a sync that began before its write, and a failed
// sync reaches every waiter it was meant to cover. A riding waiter asks for
// no sync while one runs, yet is never left without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "storage/group_commit.hpp"
#include "storage/memory_store.hpp"
#include "support/capture_sink.hpp"
#include "support/memory_backed_store.hpp"

namespace {

// Writes go to a memory store; a sync takes the marks written before it
// starts, the next one to start can be held at a gate, and it publishes what
// it covered only once it is done, so a release can be checked against
// completed syncs.
class GatedStore final : public ztest::MemoryBackedStore {
 public:
  ztypes::Result<std::uint64_t> sync_log() override {
    auto covered = inner_.sync_log();  // the marks written so far
    std::unique_lock lock(mu_);
    const int number = ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return number != held_; });
    if (number == failing_) return ztypes::err("IO error: sync refused");
    if (covered.ok()) durable_ = std::max(durable_, *covered);
    return covered;
  }

  // The next sync to start waits for release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = started_ + 1;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = 0;
    changed_.notify_all();
  }
  // The sync with this number (from 1) fails.
  void fail_sync(int number) {
    std::lock_guard lock(mu_);
    failing_ = number;
  }
  // Waits until `count` syncs have begun.
  void wait_started(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  std::uint64_t durable() const {
    std::lock_guard lock(mu_);
    return durable_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  int started_ = 0;
  int failing_ = 0;
  std::uint64_t durable_ = 0;
};

// What one waiter saw when it was released.
struct Release {
  std::uint64_t mark = 0;
  std::uint64_t durable_then = 0;
  ztypes::Status outcome;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  // Syncs one at a time unless a test says otherwise.
  void syncs_at_once(unsigned count) { commit = std::make_unique<storage::GroupCommit>(store, &log, count); }

  // Writes one key on this thread and waits for it without blocking.
  std::uint64_t write_and_wait_async(const std::string& key) {
    EXPECT_TRUE(store->put(key, "v").ok());
    const std::uint64_t mark = store->last_write_mark();
    commit->after_sync(mark, [this, mark](const ztypes::Status& outcome) {
      std::lock_guard lock(mu);
      releases.push_back({mark, store->durable(), outcome});
      done.notify_all();
    });
    return mark;
  }
  void wait_releases(std::size_t count) {
    std::unique_lock lock(mu);
    done.wait(lock, [&] { return releases.size() >= count; });
  }
  std::vector<Release> taken() {
    std::lock_guard lock(mu);
    return releases;
  }

  std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>();
  ztest::CaptureSink log;
  std::unique_ptr<storage::GroupCommit> commit = std::make_unique<storage::GroupCommit>(store, &log, 1);
  std::mutex mu;
  std::condition_variable done;
  std::vector<Release> releases;
};

TEST_F(GroupCommitTest, ManyWritersEachReleasedOnlyAfterASyncCoveringItsWrite) {
  syncs_at_once(4);
  constexpr int kThreads = 16, kWrites = 40;
  std::atomic<int> early{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        ASSERT_TRUE(store->put(std::to_string(t) + ":" + std::to_string(i), "v").ok());
        const std::uint64_t mark = store->last_write_mark();
        if (!commit->wait(mark).ok()) ++failed;
        if (store->durable() < mark) ++early;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(early, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GE(commit->sync_count(), 1u);
  EXPECT_LE(commit->sync_count(), static_cast<std::uint64_t>(kThreads * kWrites));
}

TEST_F(GroupCommitTest, WaitersArrivingDuringASyncShareTheNextOne) {
  store->hold();
  write_and_wait_async("first");
  store->wait_started(1);
  std::vector<std::uint64_t> marks;
  for (int i = 0; i < 10; ++i) marks.push_back(write_and_wait_async("k" + std::to_string(i)));
  EXPECT_TRUE(taken().empty());  // the sync under way began before these writes
  store->release();
  wait_releases(11);
  EXPECT_EQ(commit->sync_count(), 2u);
  for (const auto& r : taken()) {
    EXPECT_TRUE(r.outcome.ok());
    EXPECT_GE(r.durable_then, r.mark);
  }
  // A mark already covered needs no further sync.
  EXPECT_TRUE(commit->wait(marks.front()).ok());
  EXPECT_TRUE(commit->wait(0).ok());
  EXPECT_EQ(commit->sync_count(), 2u);
}

TEST_F(GroupCommitTest, AWaiterNeedNotSitOutASyncThatBeganBeforeItsWrite) {
  syncs_at_once(2);
  store->hold();
  const std::uint64_t first = write_and_wait_async("first");
  store->wait_started(1);
  const std::uint64_t second = write_and_wait_async("second");
  wait_releases(1);  // while the first sync is still held
  auto now = taken();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].mark, second);
  EXPECT_GE(now[0].durable_then, second);
  store->release();
  wait_releases(2);
  EXPECT_EQ(taken()[1].mark, first);
}

TEST_F(GroupCommitTest, FailedSyncIsReportedToEveryWaiterItCoversAndLoggedOnce) {
  store->hold();
  write_and_wait_async("first");
  store->wait_started(1);
  std::vector<std::uint64_t> group;
  for (int i = 0; i < 5; ++i) group.push_back(write_and_wait_async("g" + std::to_string(i)));
  store->fail_sync(2);  // the one for the five
  store->release();
  wait_releases(6);
  const std::uint64_t after = write_and_wait_async("after");
  wait_releases(7);

  std::size_t refused = 0;
  for (const auto& r : taken()) {
    const bool in_group = std::find(group.begin(), group.end(), r.mark) != group.end();
    if (in_group) {
      ++refused;
      ASSERT_FALSE(r.outcome.ok());
      EXPECT_EQ(r.outcome.error(), "IO error: sync refused");
    } else {
      EXPECT_TRUE(r.outcome.ok()) << r.mark;  // the first, and the write after the failure
      EXPECT_GE(r.durable_then, r.mark);
    }
  }
  EXPECT_EQ(refused, group.size());
  EXPECT_GE(store->durable(), after);
  const auto lines = log.err_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("IO error: sync refused"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("5 write(s) answered with an unknown outcome"), std::string::npos) << lines[0];
}

// A riding wait on its own thread; what the store had made durable when it ended.
struct Ride {
  std::uint64_t mark = 0;
  std::future<std::pair<ztypes::Status, std::uint64_t>> ended;
};

class RidingTest : public GroupCommitTest {
 protected:
  Ride ride(const std::string& key) {
    EXPECT_TRUE(store->put(key, "v").ok());
    const std::uint64_t mark = store->last_write_mark();
    return Ride{mark, std::async(std::launch::async, [this, mark] {
                  auto outcome = commit->wait_riding(mark);
                  return std::pair{outcome, store->durable()};
                })};
  }
  // Bounded only so that a rider left without a sync fails instead of hanging.
  static std::pair<ztypes::Status, std::uint64_t> ended(Ride& r) {
    if (r.ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return {ztypes::err("no sync came"), 0};
    return r.ended.get();
  }
  // Waits until the rider is parked in the commit (it cannot be seen from outside).
  static void let_it_park() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

TEST_F(RidingTest, RidesOnTheSyncOthersAskForInsteadOfStartingOne) {
  syncs_at_once(2);
  store->hold();
  write_and_wait_async("first");
  store->wait_started(1);  // held: a second thread is idle
  Ride rider = ride("announced");
  let_it_park();
  const std::uint64_t answer = write_and_wait_async("answered");  // its own sync covers the rider's write
  const auto [outcome, durable] = ended(rider);
  EXPECT_TRUE(outcome.ok());
  EXPECT_GE(durable, rider.mark);
  store->release();
  wait_releases(2);
  EXPECT_GE(store->durable(), answer);
  EXPECT_EQ(commit->sync_count(), 2u);  // none of the rider's own
}

TEST_F(RidingTest, AsksForASyncWhenNoneRunsOrNoneIsLeftToRideOn) {
  syncs_at_once(2);
  // Nothing runs: it asks at once.
  Ride alone = ride("alone");
  auto [alone_outcome, alone_durable] = ended(alone);
  EXPECT_TRUE(alone_outcome.ok());
  EXPECT_GE(alone_durable, alone.mark);
  EXPECT_EQ(commit->sync_count(), 1u);

  // A sync runs that began before its write, and nobody else waits: once
  // it ends the rider has one of its own.
  store->hold();
  write_and_wait_async("first");
  store->wait_started(2);
  Ride late = ride("late");
  let_it_park();
  store->release();
  auto [late_outcome, late_durable] = ended(late);
  EXPECT_TRUE(late_outcome.ok());
  EXPECT_GE(late_durable, late.mark);
  EXPECT_EQ(commit->sync_count(), 3u);
}

TEST_F(RidingTest, AFailedSyncReachesTheRidersStillWaiting) {
  store->hold();
  write_and_wait_async("first");
  store->wait_started(1);
  Ride rider = ride("announced");
  let_it_park();
  store->fail_sync(1);
  store->release();
  auto [outcome, durable] = ended(rider);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "IO error: sync refused");
  wait_releases(1);
  EXPECT_FALSE(taken()[0].outcome.ok());
}

TEST_F(GroupCommitTest, StoppingSyncsForWhoeverStillWaits) {
  store->hold();
  write_and_wait_async("first");
  store->wait_started(1);
  write_and_wait_async("second");
  store->release();
  commit.reset();
  const auto all = taken();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) EXPECT_TRUE(r.outcome.ok() && r.durable_then >= r.mark);
}

}  // namespace
