// A failed write-ahead log sync, then a power cut: writes stop with a clear
// refusal and a log line, the store is reopened and what the failed sync may
// have lost is written again before writes are taken again, and every write
// acknowledged (by a sync that covered it) is there after the power cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/group_commit.hpp"
#include "storage/rocks_store.hpp"
#include "storage/write_behind.hpp"
#include "support/capture_sink.hpp"

namespace {

using namespace std::chrono_literals;

// A store with a write-ahead log of its own. Every write appends a record; a
// sync makes the records so far stay; a failed sync loses them, as a kernel
// that could not write its cached pages back drops them, while reads still
// see them, and every later sync fails until the store is reopened (as the
// RocksDB store does). What survives a power cut, or a reopen, is what a
// replay of the log finds up to its first lost record: later records, synced
// or not, are out of its reach.
class LogStore final : public zcore::KvStore, public storage::Reopenable {
 public:
  ztypes::Result<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto at = view_.find(key);
    if (at == view_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{at->second};
  }
  ztypes::Status put(std::string_view key, std::string_view value) override {
    zcore::WriteBatch batch;
    batch.put(std::string(key), std::string(value));
    return write(batch);
  }
  ztypes::Status remove(std::string_view key) override {
    zcore::WriteBatch batch;
    batch.remove(std::string(key));
    return write(batch);
  }
  ztypes::Status write(const zcore::WriteBatch& batch) override {
    std::lock_guard lock(mu_);
    apply(view_, batch.ops);
    log_.push_back({batch.ops, State::Unsynced});
    return {};
  }
  ztypes::Status flush() override { return {}; }
  ztypes::Result<std::uint64_t> sync_log() override {
    std::unique_lock lock(mu_);
    ++syncs_;
    if (failed_) return ztypes::err("IO error: a sync failed before");
    failed_ = fail_next_;
    fail_next_ = false;
    for (auto& record : log_)
      if (record.state == State::Unsynced) record.state = failed_ ? State::Lost : State::Synced;
    if (failed_) return ztypes::err("IO error: injected sync failure");
    if (hold_next_sync_) {
      // Done, but slow to say so: other syncs run meanwhile.
      hold_next_sync_ = false;
      sync_held_ = true;
      held_.notify_all();
      held_.wait(lock, [&] { return !sync_held_; });
    }
    return std::uint64_t{0};
  }
  ztypes::Status scan(std::string_view from,
                      const std::function<bool(std::string_view, std::string_view)>& visit) override {
    std::lock_guard lock(mu_);
    for (auto it = view_.lower_bound(from); it != view_.end(); ++it)
      if (!visit(it->first, it->second)) break;
    return {};
  }
  ztypes::Status remove_range(std::string_view, std::string_view) override { return ztypes::err("not supported"); }

  ztypes::Status reopen(const std::vector<const zcore::WriteBatch*>& rewrite) override {
    std::unique_lock lock(mu_);
    held_.wait(lock, [&] { return !hold_reopen_; });
    ++reopens_;
    if (failing_reopens_ > 0) {
      --failing_reopens_;
      return ztypes::err("IO error: No space left on device: While appending to file: /data/000014.sst");
    }
    failed_ = false;
    base_ = replayed();
    log_.clear();
    view_ = base_;
    for (const auto* batch : rewrite) {
      apply(view_, batch->ops);
      log_.push_back({batch->ops, State::Synced});
    }
    return {};
  }

  void fail_next_sync() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  // The next sync that succeeds waits before it returns, until let go.
  void hold_next_sync() {
    std::lock_guard lock(mu_);
    hold_next_sync_ = true;
  }
  void wait_until_a_sync_is_held() {
    std::unique_lock lock(mu_);
    held_.wait(lock, [&] { return sync_held_; });
  }
  void let_the_held_sync_return() {
    {
      std::lock_guard lock(mu_);
      sync_held_ = false;
    }
    held_.notify_all();
  }
  // The next `count` reopenings fail, as on a disk still full.
  void fail_reopens(int count) {
    std::lock_guard lock(mu_);
    failing_reopens_ = count;
  }
  void hold_reopen(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_reopen_ = on;
    }
    held_.notify_all();
  }
  int reopens() const {
    std::lock_guard lock(mu_);
    return reopens_;
  }
  /// What the disk holds once the power is back.
  std::map<std::string, std::string, std::less<>> after_power_cut() const {
    std::lock_guard lock(mu_);
    return replayed();
  }

 private:
  enum class State { Unsynced, Synced, Lost };
  struct Record {
    std::vector<zcore::WriteBatch::Op> ops;
    State state;
  };
  using Map = std::map<std::string, std::string, std::less<>>;
  static void apply(Map& into, const std::vector<zcore::WriteBatch::Op>& ops) {
    for (const auto& op : ops) {
      if (op.is_delete)
        into.erase(op.key);
      else
        into[op.key] = op.value;
    }
  }
  Map replayed() const {
    Map out = base_;
    for (const auto& record : log_) {
      if (record.state != State::Synced) break;
      apply(out, record.ops);
    }
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable held_;
  Map base_, view_;
  std::vector<Record> log_;
  bool fail_next_ = false, failed_ = false, hold_reopen_ = false, hold_next_sync_ = false, sync_held_ = false;
  int syncs_ = 0, reopens_ = 0, failing_reopens_ = 0;
};

struct SyncFailure : ::testing::Test {
  std::shared_ptr<LogStore> disk = std::make_shared<LogStore>();
  ztest::CaptureSink log;
  std::shared_ptr<storage::WriteBehind> store = std::make_shared<storage::WriteBehind>(disk, &log);
  storage::GroupCommit durable{store, &log, 4};

  // Writes one key and waits for the sync that covers it; true when acknowledged.
  bool write_and_sync(const std::string& key) {
    if (!store->put(key, "v-" + key).ok()) return false;
    return durable.wait(store->last_write_mark()).ok();
  }
};

TEST_F(SyncFailure, NothingIsAcknowledgedFromALogWhoseSyncFailed) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_and_sync("a" + std::to_string(i)));

  disk->hold_reopen(true);  // the test looks at the stopped store first
  disk->fail_next_sync();
  ASSERT_TRUE(store->put("b0", "v-b0").ok());
  const auto failed = durable.wait(store->last_write_mark());
  ASSERT_FALSE(failed.ok()) << "a write whose sync failed was acknowledged";
  ASSERT_TRUE(log.wait_for_err("🛑 Write-ahead log sync failed: IO error: injected sync failure", 10s));

  // Stopped: writes and syncs are refused with what failed and what to do,
  // nothing more acknowledged. The store's own text is logged, once.
  const std::string kStopped =
      "The store cannot take writes: a sync of its log to disk failed and the store is being reopened: send the "
      "change again shortly";
  EXPECT_EQ(failed.error(), kStopped);
  auto refused = store->put("b1", "v-b1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kStopped);
  auto sync = store->sync_log();
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error(), kStopped);
  EXPECT_EQ(*store->get("b0"), std::optional<std::string>("v-b0"));  // still read as written

  disk->hold_reopen(false);
  ASSERT_TRUE(log.wait_for_err("✅ Store reopened after the failed sync", 10s));
  EXPECT_EQ(disk->reopens(), 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_and_sync("c" + std::to_string(i)));

  const auto disk_after = disk->after_power_cut();
  for (const std::string prefix : {"a", "c"})
    for (int i = 0; i < 20; ++i) {
      const std::string key = prefix + std::to_string(i);
      EXPECT_EQ(disk_after.count(key), 1u) << "acknowledged write lost: " << key;
    }
  // The write answered with an unknown outcome was written again: it landed.
  EXPECT_EQ(disk_after.count("b0"), 1u);
  EXPECT_EQ(disk_after.count("b1"), 0u);
}

// A store that cannot be reopened for a while (its disk still full) is
// tried again until it opens. The failed sync and the failed reopening are
// each logged once, however often they are met; writers are refused meanwhile
// without the store's text, which names its files.
TEST_F(SyncFailure, EachCauseIsLoggedOnceWhileTheStoreStaysStopped) {
  ASSERT_TRUE(write_and_sync("a"));
  disk->hold_reopen(true);
  disk->fail_reopens(4);
  disk->fail_next_sync();
  ASSERT_TRUE(store->put("b", "v-b").ok());
  ASSERT_FALSE(durable.wait(store->last_write_mark()).ok());
  const auto refused = store->put("c", "v-c");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), ztypes::ErrorCode::WritesRefused);
  EXPECT_EQ(refused.error().find("injected"), std::string::npos) << refused.error();
  disk->hold_reopen(false);
  ASSERT_TRUE(log.wait_for_err("✅ Store reopened after the failed sync", 30s));
  EXPECT_EQ(disk->reopens(), 5);
  ASSERT_TRUE(write_and_sync("c"));

  const auto lines = log.err_lines();
  const auto count = [&](std::string_view text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_EQ(count("injected sync failure"), 1);
  EXPECT_EQ(count("Store sync failed"), 0);  // the group commit says nothing more of it
  EXPECT_EQ(count("Store reopen failed"), 1);
  EXPECT_EQ(count("000014.sst"), 1);
}

// Two syncs of one log at once: the first is held after it made its writes
// stay, the second fails, then the first reports success. The failure may
// have cost writes the first covered (a kernel that could not write pages
// back drops them, and the next sync of the file may not say so): the first
// sync's waiter is refused too, and writes are taken again once the store
// is reopened.
TEST_F(SyncFailure, ASyncThatSucceedsBesideAFailedOneAcknowledgesNothing) {
  ASSERT_TRUE(write_and_sync("a"));
  ASSERT_TRUE(store->put("b", "v-b").ok());
  disk->hold_next_sync();
  std::optional<ztypes::Result<std::uint64_t>> first;
  std::thread held([&] { first.emplace(store->sync_log()); });
  disk->wait_until_a_sync_is_held();

  ASSERT_TRUE(store->put("c", "v-c").ok());
  disk->fail_next_sync();
  const auto second = store->sync_log();
  ASSERT_FALSE(second.ok());
  disk->let_the_held_sync_return();
  held.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->ok()) << "a sync beside a failed one acknowledged writes up to mark " << **first;
  EXPECT_EQ(first->code(), ztypes::ErrorCode::WritesRefused);
  EXPECT_EQ(first->error(), second.error());

  ASSERT_TRUE(log.wait_for_err("✅ Store reopened after the failed sync", 10s));
  ASSERT_TRUE(write_and_sync("d"));
  const auto disk_after = disk->after_power_cut();
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(disk_after.count(key), 1u) << key;
}

// Many writers, four syncs at a time, one failure among them: whatever was
// acknowledged, before or after the failure, survives the power cut.
TEST_F(SyncFailure, ConcurrentWritersLoseNothingAcknowledged) {
  constexpr int kThreads = 8, kWrites = 200;
  std::mutex mu;
  std::vector<std::string> acknowledged;
  std::atomic<int> refused{0};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        if (++written == kThreads * kWrites / 3) disk->fail_next_sync();
        if (write_and_sync(key)) {
          std::lock_guard lock(mu);
          acknowledged.push_back(key);
        } else {
          ++refused;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_GT(refused.load(), 0);
  ASSERT_TRUE(log.wait_for_err("✅ Store reopened after the failed sync", 10s));
  EXPECT_EQ(disk->reopens(), 1);
  // Writes are taken and acknowledged again.
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string key = "last" + std::to_string(t);
      EXPECT_TRUE(write_and_sync(key)) << key;
      std::lock_guard lock(mu);
      acknowledged.push_back(key);
    });
  for (auto& thread : threads) thread.join();
  const auto disk_after = disk->after_power_cut();
  for (const auto& key : acknowledged) EXPECT_EQ(disk_after.count(key), 1u) << "acknowledged write lost: " << key;
}

}  // namespace
