// Writes queued for a writer thread: reads see them before the store does,
// runs of batches land as one store write that ends in the same state as
// writing them one by one, a sync covers every earlier write, a failed store
// write is retried in order while new writes are refused, and nothing queued
// is lost at shutdown or past the queue's bound.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "storage/memory_store.hpp"
#include "storage/rocks_store.hpp"
#include "storage/write_behind.hpp"
#include "support/capture_sink.hpp"
#include "support/full_disk_store.hpp"
#include "support/memory_backed_store.hpp"

namespace {

// A memory store whose batch writes can be held at a gate or made to fail.
class GatedStore final : public ztest::MemoryBackedStore {
 public:
  ztypes::Status write(const zcore::WriteBatch& batch) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_ || passes_ > 0; });
      if (held_) --passes_;
      batch_sizes_.push_back(batch.ops.size());
    }
    if (failing_.load()) return ztypes::err("IO error: No space left on device");
    return inner_.write(batch);
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Lets one held write through; the gate stays shut behind it.
  void let_one_through() {
    std::lock_guard lock(mu_);
    ++passes_;
    changed_.notify_all();
  }
  // Waits until `count` batch writes have reached the store (held or not).
  void wait_entered(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  std::vector<std::size_t> batch_sizes() {
    std::lock_guard lock(mu_);
    return batch_sizes_;
  }
  void fail(bool on) { failing_.store(on); }
  std::shared_ptr<zcore::KvReader> snapshot(std::string_view prefix) override { return inner_.snapshot(prefix); }
  std::map<std::string, std::string> entries() const { return inner_.entries(); }
  std::size_t syncs() const { return inner_.sync_count(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int passes_ = 0;
  int entered_ = 0;
  std::vector<std::size_t> batch_sizes_;
  std::atomic<bool> failing_{false};
};

zcore::WriteBatch batch_of(std::initializer_list<std::pair<std::string, std::optional<std::string>>> ops) {
  zcore::WriteBatch batch;
  for (const auto& [key, value] : ops) {
    if (value)
      batch.put(key, *value);
    else
      batch.remove(key);
  }
  return batch;
}

std::optional<std::string> read(zcore::KvStore& store, std::string_view key) {
  auto value = store.get(key);
  EXPECT_TRUE(value.ok());
  return value.ok() ? *value : std::nullopt;
}

struct WriteBehindTest : ::testing::Test {
  std::shared_ptr<GatedStore> inner = std::make_shared<GatedStore>();
  ztest::CaptureSink log;

  long lines_with(std::string_view text) const {
    const auto lines = log.err_lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
};

TEST_F(WriteBehindTest, ReadsSeeQueuedWritesBeforeTheStoreHoldsThem) {
  ASSERT_TRUE(inner->put("kept", "0").ok());
  storage::WriteBehind store(inner, &log);
  inner->hold();
  ASSERT_TRUE(store.write(batch_of({{"a", "1"}, {"b", "2"}})).ok());
  inner->wait_entered(1);  // the writer sits in the store with the first batch
  ASSERT_TRUE(store.write_owned(batch_of({{"a", "3"}, {"b", std::nullopt}})).ok());
  ASSERT_TRUE(store.put("c", "4").ok());
  ASSERT_TRUE(store.remove("kept").ok());

  EXPECT_EQ(inner->entries(), (std::map<std::string, std::string>{{"kept", "0"}}));
  EXPECT_EQ(read(store, "a"), "3");
  EXPECT_EQ(read(store, "b"), std::nullopt);
  EXPECT_EQ(read(store, "c"), "4");
  EXPECT_EQ(read(store, "kept"), std::nullopt);
  EXPECT_EQ(read(store, "never"), std::nullopt);

  inner->release();
  store.wait_logged();
  EXPECT_EQ(inner->entries(), (std::map<std::string, std::string>{{"a", "3"}, {"c", "4"}}));
  EXPECT_EQ(read(store, "a"), "3");
  EXPECT_EQ(read(store, "kept"), std::nullopt);
}

// A key queued again by a later batch is still read from that batch once the
// earlier one has landed and been let go (its size has the writer sync and
// drop it at once).
TEST_F(WriteBehindTest, AKeyQueuedAgainIsReadOnceTheEarlierBatchIsGone) {
  const std::string key(40, 'k');
  const std::string earlier(std::size_t{5} << 20, '1');
  const std::string later(100, '2');
  storage::WriteBehind store(inner, &log);
  inner->hold();
  ASSERT_TRUE(store.write_owned(batch_of({{key, earlier}, {"gone", "1"}})).ok());
  inner->wait_entered(1);
  ASSERT_TRUE(store.write_owned(batch_of({{"other", "x"}, {key, later}})).ok());
  inner->let_one_through();
  inner->wait_entered(2);  // the first batch landed and was synced; the second waits at the gate
  EXPECT_EQ(inner->syncs(), 1u);
  // Compared, not printed: the earlier value is megabytes long.
  EXPECT_TRUE(inner->entries()[key] == earlier);
  EXPECT_TRUE(read(store, key) == later);
  EXPECT_EQ(read(store, "gone"), "1");
  const auto snapshot = store.snapshot("");
  ASSERT_TRUE(snapshot);
  auto seen = snapshot->get(key);
  ASSERT_TRUE(seen.ok());
  EXPECT_TRUE(*seen == later);
  inner->release();
  store.wait_logged();
  EXPECT_TRUE(read(store, key) == later);
  EXPECT_TRUE(inner->entries()[key] == later);
}

// A snapshot holds the writes queued when it was taken, over what the store
// held then; later writes, queued or landed, stay unseen.
TEST_F(WriteBehindTest, ASnapshotKeepsTheQueuedWritesOfItsTime) {
  ASSERT_TRUE(inner->put("p:kept", "0").ok());
  ASSERT_TRUE(inner->put("p:old", "0").ok());
  storage::WriteBehind store(inner, &log);
  inner->hold();
  ASSERT_TRUE(store.write(batch_of({{"p:a", "1"}})).ok());
  inner->wait_entered(1);
  ASSERT_TRUE(store.write(batch_of({{"p:a", "3"}, {"p:kept", std::nullopt}, {"q:other", "9"}})).ok());
  const auto snapshot = store.snapshot("p:");
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(store.write(batch_of({{"p:a", "5"}, {"p:old", "6"}, {"p:new", "7"}})).ok());
  inner->release();
  store.wait_logged();

  for (const auto& [key, then, now] : {std::tuple<const char*, std::optional<std::string>, std::optional<std::string>>{
                                           "p:a", "3", "5"},
                                       {"p:kept", std::nullopt, std::nullopt},
                                       {"p:old", "0", "6"},
                                       {"p:new", std::nullopt, "7"}}) {
    auto read_then = snapshot->get(key);
    ASSERT_TRUE(read_then.ok()) << key;
    EXPECT_EQ(*read_then, then) << key;
    EXPECT_EQ(read(store, key), now) << key;
  }
  // Listed, the queued writes lie over the store's entries in key order.
  std::string listed;
  auto scanned = snapshot->scan_prefix("p:", [&](std::string_view key, std::string_view value) {
    listed += std::string(key) + "=" + std::string(value) + " ";
    return true;
  });
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  EXPECT_EQ(listed, "p:a=3 p:old=0 ");
}

// A snapshot shares the queued values with their batch rather than copying
// them (it is taken under the chain lock): taking one over a queued value of
// many megabytes allocates next to nothing, and it still reads that value
// after the batch has landed and been let go.
TEST_F(WriteBehindTest, ASnapshotSharesTheQueuedValuesItLaysOver) {
  const std::string large(std::size_t{32} << 20, 'v');
  storage::WriteBehind store(inner, &log);
  inner->hold();
  ASSERT_TRUE(store.write_owned(batch_of({{"p:large", large}, {"p:small", "1"}, {"q:other", "2"}})).ok());
  inner->wait_entered(1);  // the writer holds the batch at the gate, reads see it queued
  auto in_use = [] {
    const struct mallinfo2 now = mallinfo2();
    return now.uordblks + now.hblkhd;
  };
  const std::size_t before = in_use();
  const auto snapshot = store.snapshot("p:");
  const std::size_t after = in_use();
  const std::size_t taken = after > before ? after - before : 0;  // another thread may free meanwhile
  ASSERT_TRUE(snapshot);
  EXPECT_LT(taken, std::size_t{1} << 20) << "the snapshot copied the queued values";
  inner->release();
  store.wait_logged();
  ASSERT_TRUE(store.write_owned(batch_of({{"p:large", "later"}})).ok());
  store.wait_logged();
  auto read_then = snapshot->get("p:large");
  ASSERT_TRUE(read_then.ok());
  EXPECT_TRUE(*read_then == large);
  std::string listed;
  ASSERT_TRUE(snapshot
                  ->scan_prefix("p:",
                                [&](std::string_view key, std::string_view value) {
                                  listed += std::string(key) + "=" + std::to_string(value.size()) + " ";
                                  return true;
                                })
                  .ok());
  EXPECT_EQ(listed, "p:large=" + std::to_string(large.size()) + " p:small=1 ");
}

// A snapshot walks the queued writes under its own prefix alone, however
// many others wait: views are taken under the chain lock, several a request,
// while a slow disk may keep tens of megabytes of writes queued.
TEST_F(WriteBehindTest, ASnapshotWalksOnlyTheQueuedWritesUnderItsPrefix) {
  storage::WriteBehind store(inner, &log);
  inner->hold();
  ASSERT_TRUE(store.put("p:first", "0").ok());
  inner->wait_entered(1);  // what follows stays queued
  zcore::WriteBatch others;
  for (int i = 0; i < 10'000; ++i) others.put("a:" + std::to_string(i), "v");
  for (int i = 0; i < 10'000; ++i) others.put("q:" + std::to_string(i), "v");
  others.put("p:1", "1");
  others.put("p:2", "2");
  ASSERT_TRUE(store.write_owned(std::move(others)).ok());
  const std::uint64_t before = store.snapshot_entries_walked();
  const auto snapshot = store.snapshot("p:");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(store.snapshot_entries_walked() - before, 3u);
  std::string listed;
  ASSERT_TRUE(snapshot
                  ->scan_prefix("p:",
                                [&](std::string_view key, std::string_view value) {
                                  listed += std::string(key) + "=" + std::string(value) + " ";
                                  return true;
                                })
                  .ok());
  EXPECT_EQ(listed, "p:1=1 p:2=2 p:first=0 ");
  inner->release();
}

TEST_F(WriteBehindTest, RunOfBatchesLandsAsOneWriteInTheSameEndState) {
  storage::MemoryStore reference;
  std::mt19937 random(7);
  storage::WriteBehind store(inner, &log);
  inner->hold();
  ASSERT_TRUE(store.put("first", "x").ok());
  ASSERT_TRUE(reference.put("first", "x").ok());
  inner->wait_entered(1);
  std::size_t queued_ops = 0;
  for (int b = 0; b < 200; ++b) {
    zcore::WriteBatch batch;
    for (int op = 0; op < 1 + static_cast<int>(random() % 4); ++op) {
      std::string key = "k" + std::to_string(random() % 12);
      if (random() % 3 == 0)
        batch.remove(std::move(key));
      else
        batch.put(std::move(key), std::to_string(b) + "." + std::to_string(op));
    }
    queued_ops += batch.ops.size();
    ASSERT_TRUE(reference.write(batch).ok());
    ASSERT_TRUE(store.write(batch).ok());
  }
  for (int k = 0; k < 12; ++k) {
    const std::string key = "k" + std::to_string(k);
    EXPECT_EQ(read(store, key), read(reference, key)) << key;
  }
  inner->release();
  store.wait_logged();
  EXPECT_EQ(inner->entries(), reference.entries());
  // One store write for the run, one op per key it touched.
  const auto sizes = inner->batch_sizes();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_LE(sizes[1], 12u);
  EXPECT_LT(sizes[1], queued_ops);
}

TEST_F(WriteBehindTest, SyncCoversEveryWriteQueuedBeforeIt) {
  storage::WriteBehind store(inner, &log);
  EXPECT_EQ(store.last_write_mark(), 0u);
  ASSERT_TRUE(store.put("a", "1").ok());
  const std::uint64_t first = store.last_write_mark();
  std::thread([&] { ASSERT_TRUE(store.write(batch_of({{"b", "2"}})).ok()); }).join();
  const std::uint64_t second = store.last_write_mark();  // another thread's write counts
  EXPECT_GT(second, first);

  auto synced = store.sync_log();
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_GE(*synced, second);
  // The store had both writes when it was asked to sync.
  EXPECT_EQ(inner->entries(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(inner->syncs(), 1u);
}

// What is kept for a failed sync is every batch since the last sync: a node
// that never asks for one (a follower taking peer blocks) must not hold tens
// of megabytes of them. The writer syncs by itself within a few megabytes.
TEST_F(WriteBehindTest, WritesNeverSyncedAreSyncedByTheWriterWithinAFewMegabytes) {
  storage::WriteBehind store(inner, &log);
  const std::string value(64 * 1024, 'v');
  for (int i = 0; i < 8 * 16; ++i) {  // 8 MB
    ASSERT_TRUE(store.put("k" + std::to_string(i), value).ok());
    store.wait_logged();
  }
  EXPECT_GE(inner->syncs(), 1u);
  EXPECT_EQ(inner->entries().size(), 8u * 16);
}

TEST_F(WriteBehindTest, FailedWriteIsRetriedInOrderWhileNewWritesAreRefused) {
  storage::WriteBehind store(inner, &log);
  EXPECT_FALSE(store.writes_refused());
  inner->fail(true);
  ASSERT_TRUE(store.put("a", "1").ok());
  inner->wait_entered(2);  // failed once and tried again
  EXPECT_TRUE(store.writes_refused());

  // Refused with what failed and what to do; the store's own text goes to
  // the log, once, however many writes are refused.
  for (int i = 0; i < 3; ++i) {
    auto refused = store.put("b", "2");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), ztypes::ErrorCode::WritesRefused);
    EXPECT_EQ(refused.error().rfind("The store cannot take writes: its last write to disk failed", 0), 0u)
        << refused.error();
    EXPECT_EQ(refused.error().find("No space left"), std::string::npos) << refused.error();
  }
  auto synced = store.sync_log();
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.code(), ztypes::ErrorCode::WritesRefused);
  EXPECT_EQ(synced.error().find("No space left"), std::string::npos) << synced.error();
  EXPECT_EQ(read(store, "a"), "1");
  EXPECT_EQ(read(store, "b"), std::nullopt);

  inner->fail(false);
  // The writer tries again on its own; until then every sync is refused.
  while (!store.sync_log().ok()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(inner->entries(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_FALSE(store.writes_refused());
  ASSERT_TRUE(store.put("b", "2").ok());
  ASSERT_TRUE(store.sync_log().ok());
  EXPECT_EQ(inner->entries(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(lines_with("Store write failed: IO error: No space left on device"), 1);
  EXPECT_EQ(lines_with("Store writes resumed"), 1);
}

// A memory store that stops for good at a failed write, as RocksDB does
// after a failed write to its log, until it is reopened.
using StopsOnFailure = ztest::FullDiskStore;

// Once the disk has room again the writer reopens a store that stopped on
// the failure, and writes are taken again without a restart: the write that
// failed lands first, nothing is lost, and the refusal clears by itself.
TEST_F(WriteBehindTest, AStoreStoppedByAFullDiskIsReopenedOnceSpaceIsBack) {
  auto stops = std::make_shared<StopsOnFailure>();
  storage::WriteBehind store(stops, &log);
  ASSERT_TRUE(store.put("before", "0").ok());
  ASSERT_TRUE(store.sync_log().ok());
  stops->set_full(true);
  ASSERT_TRUE(store.put("a", "1").ok());
  const auto wait_until = [](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return stops->reopens() >= 2; })) << "the writer never tried to reopen the store";
  EXPECT_TRUE(store.writes_refused());
  const auto refused = store.put("b", "2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().find("000013.log"), std::string::npos) << refused.error();

  stops->set_full(false);
  ASSERT_TRUE(wait_until([&] { return !store.writes_refused(); })) << "writes stayed refused with room on the disk";
  ASSERT_TRUE(store.put("b", "2").ok());
  ASSERT_TRUE(store.sync_log().ok());
  EXPECT_EQ(stops->entries(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"before", "0"}}));
  EXPECT_EQ(lines_with("Store reopen failed"), 1);
  EXPECT_EQ(lines_with("Store reopened after the failed write"), 1);
  EXPECT_EQ(lines_with("Store writes resumed"), 1);
}

// Once a failed write is taken again, everything the store holds is synced
// without a further write or sync asked: the syncs asked for those writes
// failed meanwhile, and an idle node asks for none again. The write lands on
// a retry or once the store is reopened; a write queued behind it too.
TEST_F(WriteBehindTest, WritesTakenAgainAfterAFailureAreSyncedWithoutBeingAsked) {
  auto gated = std::make_shared<GatedStore>();
  auto stops = std::make_shared<StopsOnFailure>();
  struct Case {
    const char* name;
    std::shared_ptr<zcore::KvStore> inner;
    std::function<void(storage::WriteBehind&)> fail;  // queues "a" and "b", whose write fails
    std::function<void()> heal;
  } cases[] = {
      {"retried", gated,
       [&](storage::WriteBehind& store) {
         gated->hold();
         ASSERT_TRUE(store.put("a", "1").ok());
         gated->wait_entered(2);
         ASSERT_TRUE(store.put("b", "2").ok());  // queued behind the write that fails
         gated->fail(true);
         gated->release();
       },
       [&] { gated->fail(false); }},
      {"reopened", stops,
       [&](storage::WriteBehind& store) {
         stops->set_full(true);
         ASSERT_TRUE(store.write(batch_of({{"a", "1"}, {"b", "2"}})).ok());
       },
       [&] { stops->set_full(false); }},
  };
  const auto wait_until = [](auto done) {
    for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::WriteBehind store(c.inner, &log);
    ASSERT_TRUE(store.put("before", "0").ok());
    ASSERT_TRUE(store.sync_log().ok());
    const std::uint64_t synced_before = store.synced_mark();
    ASSERT_NO_FATAL_FAILURE(c.fail(store));
    ASSERT_TRUE(wait_until([&] { return store.writes_refused(); }));
    EXPECT_FALSE(store.sync_log().ok());
    EXPECT_EQ(store.synced_mark(), synced_before);

    c.heal();
    EXPECT_TRUE(wait_until([&] { return store.synced_mark() == store.last_write_mark(); }))
        << "what the store holds stayed unsynced: " << store.synced_mark() << " of " << store.last_write_mark();
    EXPECT_EQ(read(store, "b"), "2");
  }
}

// A store that a compaction found damaged: no write can land in it any more.
class FoundDamaged final : public ztest::MemoryBackedStore, public storage::Reopenable {
 public:
  static constexpr const char* kAnswer = "The store is damaged: the table 000042.sst cannot be read";
  ztypes::Status write(const zcore::WriteBatch& batch) override {
    ++writes;
    if (damaged) return ztypes::err(ztypes::ErrorCode::StoreDamaged, kAnswer);
    return inner_.write(batch);
  }
  ztypes::Status reopen(const std::vector<const zcore::WriteBatch*>&) override { return ztypes::err("not reopened"); }
  std::optional<std::string> damage() const override {
    if (!damaged) return std::nullopt;
    return std::string(kAnswer) + " (Corruption: block checksum mismatch in /data/000042.sst)";
  }
  std::optional<std::string> damage_answer() const override {
    if (!damaged) return std::nullopt;
    return kAnswer;
  }
  std::atomic<bool> damaged{false};
  std::atomic<int> writes{0};
};

// The store found the damage on its own (a compaction) while the writer sat
// idle: the next write is refused at once with the damage, never queued, so
// no read sees a change that could never be stored.
TEST_F(WriteBehindTest, DamageTheStoreFoundRefusesTheNextWriteBeforeItIsQueued) {
  auto found = std::make_shared<FoundDamaged>();
  storage::WriteBehind store(found, &log);
  ASSERT_TRUE(store.put("a", "1").ok());
  ASSERT_TRUE(store.sync_log().ok());
  const int writes = found->writes.load();
  found->damaged = true;
  EXPECT_TRUE(store.writes_refused());

  const auto refused = store.put("b", "2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), ztypes::ErrorCode::StoreDamaged);
  EXPECT_EQ(refused.error(), FoundDamaged::kAnswer);
  EXPECT_EQ(read(store, "b"), std::nullopt);
  store.wait_logged();
  EXPECT_EQ(found->writes.load(), writes);
  EXPECT_EQ(read(store, "a"), "1");
}

TEST_F(WriteBehindTest, ScanAndShutdownWaitForQueuedWrites) {
  {
    storage::WriteBehind store(inner, &log);
    inner->hold();
    ASSERT_TRUE(store.put("a", "1").ok());
    inner->wait_entered(1);
    ASSERT_TRUE(store.put("b", "2").ok());
    std::thread release([&] { inner->release(); });
    std::vector<std::string> keys;
    ASSERT_TRUE(store.scan("", [&](std::string_view key, std::string_view) {
                       keys.emplace_back(key);
                       return true;
                     }).ok());
    release.join();
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    inner->hold();
    ASSERT_TRUE(store.put("c", "3").ok());
    inner->wait_entered(3);
    ASSERT_TRUE(store.put("d", "4").ok());
    inner->release();
  }  // the writer stops only once everything queued is written
  EXPECT_EQ(inner->entries(),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
}

TEST_F(WriteBehindTest, WritersWaitForRoomPastTheBound) {
  storage::WriteBehind store(inner, &log, /*max_queued_bytes=*/200);
  inner->hold();
  ASSERT_TRUE(store.put("a", "1").ok());
  inner->wait_entered(1);
  ASSERT_TRUE(store.put("b", std::string(100, 'b')).ok());  // fills the queue
  std::atomic<bool> queued{false};
  std::thread late([&] {
    EXPECT_TRUE(store.put("c", "3").ok());
    queued = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(queued.load());
  inner->release();
  late.join();
  store.wait_logged();
  EXPECT_EQ(inner->entries(),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", std::string(100, 'b')}, {"c", "3"}}));
}

}  // namespace

// A memory store whose writes wait at a gate, and which a compaction can find
// damaged: from then on every write is refused for good, as RocksDB refuses
// them, and it is never reopened.
class DamagedWhileQueued final : public ztest::MemoryBackedStore, public storage::Reopenable {
 public:
  ztypes::Status write(const zcore::WriteBatch& batch) override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    if (damaged_) return ztypes::err(ztypes::ErrorCode::StoreDamaged, answer());
    return inner_.write(batch);
  }
  ztypes::Status reopen(const std::vector<const zcore::WriteBatch*>&) override {
    return ztypes::err("a damaged store is never reopened");
  }
  std::optional<std::string> damage() const override {
    std::lock_guard lock(mu_);
    if (!damaged_) return std::nullopt;
    return answer() + " (Corruption: block checksum mismatch in /srv/node/data/000017.sst offset 0 size 4096)";
  }
  std::optional<std::string> damage_answer() const override {
    std::lock_guard lock(mu_);
    if (!damaged_) return std::nullopt;
    return answer();
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // The damage is met while the held write waits; then it goes on (and fails).
  void damage_and_release() {
    std::lock_guard lock(mu_);
    damaged_ = true;
    held_ = false;
    changed_.notify_all();
  }
  void wait_entered(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  std::map<std::string, std::string> entries() const { return inner_.entries(); }
  static std::string answer() { return "The store is damaged: the table 000017.sst (the records from a to z) cannot be read"; }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool damaged_ = false;
  int entered_ = 0;
};

// A damaged table met while writes wait: those writes never land, so reads
// stop seeing them at once, and the owner is handed them, in order, before
// any sync waiting for them fails (so it can take them back first); writes
// after it are refused as damage, without the store's own text, and the
// store is neither retried nor reopened.
TEST_F(WriteBehindTest, WritesQueuedWhenADamagedTableStopsWritesGoToTheOwnerBeforeTheirSyncFails) {
  auto inner = std::make_shared<DamagedWhileQueued>();
  storage::WriteBehind store(inner, &log);
  ASSERT_TRUE(store.put("kept", "0").ok());
  ASSERT_TRUE(store.sync_log().ok());

  inner->hold();
  ASSERT_TRUE(store.put("a", "1").ok());
  inner->wait_entered(2);  // "a" is in the writer's hands; the next two wait in the queue
  ASSERT_TRUE(store.write(batch_of({{"b", "2"}, {"kept", std::nullopt}})).ok());
  ASSERT_TRUE(store.put("c", "3").ok());

  std::atomic<bool> synced{false};
  std::atomic<bool> told{false};
  std::thread sync([&] {
    EXPECT_FALSE(store.sync_log().ok());
    EXPECT_TRUE(told.load()) << "the sync failed before the owner was told";
    synced = true;
  });
  std::vector<std::vector<std::string>> handed;
  std::vector<std::optional<std::string>> seen_meanwhile;
  ztypes::Status refused_meanwhile;
  bool scanned_meanwhile = false;
  store.on_damage([&](std::vector<zcore::WriteBatch> unstored) {
    for (const auto& batch : unstored) {
      handed.emplace_back();
      for (const auto& op : batch.ops) handed.back().push_back(op.key);
    }
    for (const char* key : {"a", "b", "c", "kept"}) seen_meanwhile.push_back(read(store, key));
    scanned_meanwhile = store.scan("", [](std::string_view, std::string_view) { return true; }).ok();
    refused_meanwhile = store.put("d", "4");
    EXPECT_FALSE(synced.load());
    told = true;
  });
  inner->damage_and_release();
  sync.join();

  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"a"}, {"b", "kept"}, {"c"}}));
  EXPECT_EQ(seen_meanwhile, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt, "0"}));
  EXPECT_TRUE(scanned_meanwhile);
  EXPECT_EQ(refused_meanwhile.code(), ztypes::ErrorCode::StoreDamaged);
  EXPECT_EQ(refused_meanwhile.error(), DamagedWhileQueued::answer());
  const auto after = store.put("e", "5");
  EXPECT_EQ(after.code(), ztypes::ErrorCode::StoreDamaged);
  EXPECT_EQ(after.error(), DamagedWhileQueued::answer());
  EXPECT_TRUE(store.writes_refused());
  EXPECT_EQ(inner->entries(), (std::map<std::string, std::string>{{"kept", "0"}}));
  EXPECT_EQ(lines_with("Store"), 0) << "the store reports the damage itself";
}
