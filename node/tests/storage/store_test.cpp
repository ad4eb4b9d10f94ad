// The RocksDB store and the in-memory fake behave alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "storage/memory_store.hpp"
#include "storage/rocks_store.hpp"
#include "storage/write_behind.hpp"
#include "support/capture_sink.hpp"
#include "zcore/stored_records.hpp"

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("storage-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto opened = storage::open_rocks_store((dir.path / "db").string());
      ASSERT_TRUE(opened.ok()) << opened.error();
      store = *opened;
    } else {
      store = std::make_shared<storage::MemoryStore>();
    }
  }
  std::vector<std::string> scan_keys(std::string_view from, std::size_t limit = 100) {
    std::vector<std::string> keys;
    auto s = store->scan(from, [&](std::string_view k, std::string_view) {
      keys.emplace_back(k);
      return keys.size() < limit;
    });
    EXPECT_TRUE(s.ok());
    return keys;
  }
  TempDir dir;
  std::shared_ptr<zcore::KvStore> store;
};

}  // namespace

TEST_P(StoreTest, GetPutRemove) {
  auto missing = store->get("a");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(store->put("a", std::string("x\0y", 3)).ok());
  ASSERT_TRUE(store->put("a", "second").ok());
  EXPECT_EQ(store->get("a")->value(), "second");
  ASSERT_TRUE(store->remove("a").ok());
  ASSERT_TRUE(store->remove("never").ok());
  EXPECT_FALSE(store->get("a")->has_value());
  ASSERT_TRUE(store->put("bin", std::string("\0\1", 2)).ok());
  EXPECT_EQ(store->get("bin")->value(), std::string("\0\1", 2));
}

TEST_P(StoreTest, BatchAndOrderedScanWithSeek) {
  zcore::WriteBatch batch;
  for (const char* k : {"block:3", "meta:x", "block:1", "state:a", "block:2", "evm_state"}) batch.put(k, k);
  batch.remove("block:2");
  ASSERT_TRUE(store->write(batch).ok());
  EXPECT_EQ(scan_keys(""), (std::vector<std::string>{"block:1", "block:3", "evm_state", "meta:x", "state:a"}));
  EXPECT_EQ(scan_keys("block:2"), (std::vector<std::string>{"block:3", "evm_state", "meta:x", "state:a"}));
  EXPECT_EQ(scan_keys("", 2).size(), 2u);
  ASSERT_TRUE(store->remove_range("block:", "block;").ok());
  EXPECT_EQ(scan_keys(""), (std::vector<std::string>{"evm_state", "meta:x", "state:a"}));
  ASSERT_TRUE(store->flush().ok());
}

// A prefix scan gives the prefix's keys alone, in order, whatever sorts
// beside them (a prefix ending in 0xff bytes included); stopped early, it
// stops. Begun at a key, it gives the prefix's keys from there, and none past
// the prefix when that key lies beyond them.
TEST_P(StoreTest, PrefixScanGivesThePrefixAlone) {
  const std::string high = "p\xff\xff";
  zcore::WriteBatch batch;
  for (const std::string& k : {std::string("p:"), std::string("p:1"), std::string("p:2"), std::string("p;"),
                               std::string("o"), high + "a", high, std::string("q")})
    batch.put(k, k);
  ASSERT_TRUE(store->write(batch).ok());
  ASSERT_TRUE(store->flush().ok());
  auto keys = [&](std::string_view prefix, std::size_t limit = 100) {
    std::vector<std::string> out;
    EXPECT_TRUE(store->scan_prefix(prefix, [&](std::string_view k, std::string_view) {
      out.emplace_back(k);
      return out.size() < limit;
    }).ok());
    return out;
  };
  EXPECT_EQ(keys("p:"), (std::vector<std::string>{"p:", "p:1", "p:2"}));
  EXPECT_EQ(keys("p:", 1), (std::vector<std::string>{"p:"}));
  EXPECT_EQ(keys(high), (std::vector<std::string>{high, high + "a"}));
  EXPECT_TRUE(keys("r").empty());

  const struct {
    std::string prefix, from;
    std::vector<std::string> keys;
  } from_cases[] = {
      {"p:", "p:1", {"p:1", "p:2"}},
      {"p:", "p:10", {"p:2"}},
      {"p:", "p:3", {}},           // past the prefix's keys: not "p;"
      {"p:", "o", {"p:", "p:1", "p:2"}},  // before the prefix: from its start
      {high, high + "a", {high + "a"}},
  };
  for (const auto& c : from_cases) {
    std::vector<std::string> out;
    EXPECT_TRUE(store->scan_prefix_from(c.prefix, c.from, [&](std::string_view k, std::string_view) {
      out.emplace_back(k);
      return true;
    }).ok());
    EXPECT_EQ(out, c.keys) << c.prefix << " from " << c.from;
  }
}

// Every kind of write moves the store's mark past the last one, whichever
// thread made it, and a sync covers what was written.
TEST_P(StoreTest, WriteMarksAreTheStoresLastWriteAndSyncsCoverThem) {
  EXPECT_EQ(store->last_write_mark(), 0u);
  std::uint64_t last = 0;
  const std::pair<const char*, std::function<ztypes::Status()>> writes[] = {
      {"put", [&] { return store->put("a", "1"); }},
      {"remove", [&] { return store->remove("a"); }},
      {"batch", [&] {
         zcore::WriteBatch batch;
         batch.put("b", "2");
         return store->write(batch);
       }},
      {"range", [&] { return store->remove_range("a", "z"); }},
  };
  for (const auto& [name, write] : writes) {
    ASSERT_TRUE(write().ok()) << name;
    EXPECT_GT(store->last_write_mark(), last) << name;
    last = store->last_write_mark();
  }
  std::thread([&] { ASSERT_TRUE(store->put("c", "3").ok()); }).join();
  const std::uint64_t later = store->last_write_mark();
  EXPECT_GT(later, last);  // seen from a thread that did not write
  auto synced = store->sync_log();
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_GE(*synced, later);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Rocks" : "Memory"; });

TEST_P(StoreTest, ASnapshotReadsItsPrefixAsItWasWhenTaken) {
  ASSERT_TRUE(store->put("p:a", "1").ok());
  ASSERT_TRUE(store->put("p:b", "2").ok());
  const auto snapshot = store->snapshot("p:");
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(store->put("p:a", "3").ok());
  ASSERT_TRUE(store->remove("p:b").ok());
  ASSERT_TRUE(store->put("p:c", "4").ok());
  EXPECT_EQ(snapshot->get("p:a")->value_or("none"), "1");
  EXPECT_EQ(snapshot->get("p:b")->value_or("none"), "2");
  EXPECT_EQ(snapshot->get("p:c")->value_or("none"), "none");
  EXPECT_EQ(store->get("p:a")->value_or("none"), "3");
  // Listed as it was too, from a key on.
  for (const auto& [from, listed] : {std::pair<std::string, std::string>{"p:", "p:a=1 p:b=2 "}, {"p:b", "p:b=2 "}}) {
    std::string seen;
    auto scanned = snapshot->scan_prefix_from("p:", from, [&](std::string_view key, std::string_view value) {
      seen += std::string(key) + "=" + std::string(value) + " ";
      return true;
    });
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    EXPECT_EQ(seen, listed) << from;
  }
}

// A reopening releases the snapshots still held: their reads fail from then
// on, rather than read a database that is gone, and fail as no damage
// (StoreReopened, with no file of the data directory named): a fresh view
// reads the same records.
TEST(RocksStore, AReopeningEndsTheSnapshotsStillHeld) {
  TempDir dir;
  auto store = storage::open_rocks_store((dir.path / "db").string());
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_TRUE((*store)->put("p:a", "1").ok());
  auto snapshot = (*store)->snapshot("p:");
  ASSERT_EQ(snapshot->get("p:a")->value_or("none"), "1");
  EXPECT_FALSE(snapshot->expired());
  auto* reopenable = dynamic_cast<storage::Reopenable*>(store->get());
  ASSERT_NE(reopenable, nullptr);
  ASSERT_TRUE(reopenable->reopen({}).ok());
  EXPECT_TRUE(snapshot->expired());
  auto read = snapshot->get("p:a");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.code(), ztypes::ErrorCode::StoreReopened);
  EXPECT_EQ(read.error().find(dir.path.string()), std::string::npos) << read.error();
  auto listed = snapshot->scan_prefix("p:", [](std::string_view, std::string_view) { return true; });
  EXPECT_EQ(listed.code(), ztypes::ErrorCode::StoreReopened) << listed.error();
  // Read as any record is read, it is passed on as it is: no damage.
  const auto failed = zcore::store_read_failed("p:a", std::move(read).take_error());
  EXPECT_EQ(failed.code, ztypes::ErrorCode::StoreReopened);
  EXPECT_EQ((*store)->get("p:a")->value_or("none"), "1");
  snapshot.reset();
  EXPECT_TRUE((*store)->snapshot("p:")->get("p:a").ok());
}

// No caller's code runs under the store's lock: a visit may read the store
// again, and a reopening asked for meanwhile (which takes that lock alone)
// goes through while the visit runs rather than wait for the walk to end.
// The store's own scans go on over the reopened store and visit every key
// once, in order; a snapshot's walk, whose view the reopening let go, ends
// as no damage (StoreReopened).
TEST(RocksStore, AWalkHoldsNoLockWhileItsVisitRuns) {
  constexpr int kKeys = 3000;
  const auto key = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "k:%05d", i);
    return std::string(text);
  };
  TempDir dir;
  auto opened = storage::open_rocks_store((dir.path / "db").string());
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::shared_ptr<zcore::KvStore> store = *opened;
  zcore::WriteBatch batch;
  for (int i = 0; i < kKeys; ++i) batch.put(key(i), key(i) + std::string(64, 'v'));
  batch.put("q:beside", "x");
  ASSERT_TRUE(store->write(batch).ok());
  auto* reopenable = dynamic_cast<storage::Reopenable*>(store.get());
  ASSERT_NE(reopenable, nullptr);

  enum class Walk { Scan, PrefixScan, Snapshot };
  const struct {
    const char* name;
    Walk walk;
  } cases[] = {{"the store's scan", Walk::Scan}, {"the store's prefix scan", Walk::PrefixScan},
               {"a snapshot's scan", Walk::Snapshot}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = store->snapshot("k:");
    std::vector<std::string> seen;
    std::thread reopening;
    std::promise<ztypes::Status> reopened;
    auto visit = [&](std::string_view k, std::string_view value) {
      if (!k.starts_with("k:")) return false;
      EXPECT_EQ(value, std::string(k) + std::string(64, 'v'));
      seen.emplace_back(k);
      if (seen.size() > 1) return true;
      reopening = std::thread([&] { reopened.set_value(reopenable->reopen({})); });
      auto done = reopened.get_future();
      // Were the store's lock held through the visit, the reopening could not end before it returns.
      EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the reopening waited for the visit";
      // The visit reads the store again, and the view whose walk it is.
      EXPECT_EQ(store->get("q:beside")->value_or(""), "x");
      auto read = view->get(key(0));
      if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        EXPECT_TRUE(done.get().ok());
        EXPECT_EQ(read.code(), ztypes::ErrorCode::StoreReopened);
      }
      return true;
    };
    ztypes::Status walked;
    switch (c.walk) {
      case Walk::Scan: walked = store->scan("k:", visit); break;
      case Walk::PrefixScan: walked = store->scan_prefix("k:", visit); break;
      case Walk::Snapshot: walked = view->scan_prefix("k:", visit); break;
    }
    if (reopening.joinable()) reopening.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end());
    if (c.walk == Walk::Snapshot) {
      EXPECT_EQ(walked.code(), ztypes::ErrorCode::StoreReopened) << walked.error();
      EXPECT_LT(seen.size(), std::size_t{kKeys});
    } else {
      EXPECT_TRUE(walked.ok()) << walked.error();
      EXPECT_EQ(seen.size(), std::size_t{kKeys});
    }
  }
  // A fresh view lists every key.
  std::size_t listed = 0;
  ASSERT_TRUE(store->snapshot("k:")->scan_prefix("k:", [&](std::string_view, std::string_view) { return ++listed; }).ok());
  EXPECT_EQ(listed, std::size_t{kKeys});
}

TEST(RocksStore, SurvivesReopenAndRefusesASecondOpener) {
  TempDir dir;
  const std::string path = (dir.path / "db").string();
  {
    auto store = storage::open_rocks_store(path);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->put("k", "v").ok());
    auto second = storage::open_rocks_store(path);  // the lock is held
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().find("lock"), std::string::npos) << second.error();
  }
  auto reopened = storage::open_rocks_store(path);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->get("k")->value(), "v");
}

// Marks belong to one store: a write to another store leaves them alone.
TEST(RocksStore, MarksArePerStoreAndSyncsAreCounted) {
  TempDir dir;
  auto first = storage::open_rocks_store((dir.path / "one").string(), {.count_log_syncs = true});
  auto second = storage::open_rocks_store((dir.path / "two").string());
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE((*first)->put("k", "v").ok());
  const std::uint64_t mark = (*first)->last_write_mark();
  ASSERT_TRUE((*second)->put("k", "v").ok());
  EXPECT_EQ((*first)->last_write_mark(), mark);

  const std::uint64_t before = storage::log_sync_count(**first).value_or(0);
  ASSERT_TRUE((*first)->sync_log().ok());
  EXPECT_GT(storage::log_sync_count(**first).value_or(0), before);
  EXPECT_EQ(storage::log_sync_count(**second), 0u);  // not counted when not asked
  EXPECT_EQ(storage::log_sync_count(storage::MemoryStore()), std::nullopt);
}

// After a failed log sync nothing more is synced from that log: the kernel
// may have dropped what the sync was to keep, and later syncs would report
// success over the gap. Reopening the store ends it.
TEST(RocksStore, FailedSyncFailsEverySyncUntilReopened) {
  TempDir dir;
  bool fail_next = false;
  storage::RocksOptions how;
  how.sync_fault = [&]() -> std::optional<std::string> {
    if (!std::exchange(fail_next, false)) return std::nullopt;
    return "IO error: injected sync failure";
  };
  auto store = storage::open_rocks_store((dir.path / "db").string(), how);
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_TRUE((*store)->put("k", "1").ok());
  fail_next = true;
  EXPECT_EQ((*store)->sync_log().error(), "IO error: injected sync failure");
  ASSERT_TRUE((*store)->put("k", "2").ok());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ((*store)->sync_log().error(),
              "IO error: a sync of the write-ahead log failed (IO error: injected sync failure); nothing more is "
              "synced until the store is reopened");
  auto* reopenable = dynamic_cast<storage::Reopenable*>(store->get());
  ASSERT_NE(reopenable, nullptr);
  zcore::WriteBatch again;
  again.put("k", "2");
  ASSERT_TRUE(reopenable->reopen({&again}).ok());
  EXPECT_TRUE((*store)->sync_log().ok());
  EXPECT_EQ((*store)->get("k")->value_or(""), "2");
}

// The real store under the write queue: an injected sync failure stops
// writes, the database is reopened from its files with the writes since the
// last good sync written again, and writes go on; all of it is on disk.
TEST(RocksStore, FailedSyncReopensTheDatabaseAndWritesAgain) {
  TempDir dir;
  const std::string path = (dir.path / "db").string();
  std::atomic<bool> fail_next{false};
  storage::RocksOptions how;
  how.sync_fault = [&]() -> std::optional<std::string> {
    if (fail_next.exchange(false)) return "IO error: injected sync failure";
    return std::nullopt;
  };
  {
    auto rocks = storage::open_rocks_store(path, how);
    ASSERT_TRUE(rocks.ok()) << rocks.error();
    ztest::CaptureSink log;
    storage::WriteBehind store(*rocks, &log);
    ASSERT_TRUE(store.put("before", "1").ok());
    ASSERT_TRUE(store.sync_log().ok());
    ASSERT_TRUE(store.put("lost", "2").ok());
    fail_next = true;
    ASSERT_FALSE(store.sync_log().ok());
    ASSERT_TRUE(log.wait_for_err("✅ Store reopened after the failed sync: 1 batch(es)", std::chrono::seconds(10)))
        << (log.err_lines().empty() ? "" : log.err_lines().back());
    EXPECT_EQ(store.get("lost")->value_or(""), "2");
    ASSERT_TRUE(store.put("after", "3").ok());
    ASSERT_TRUE(store.sync_log().ok());
  }
  auto reopened = storage::open_rocks_store(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  for (const auto& [key, value] : {std::pair{"before", "1"}, {"lost", "2"}, {"after", "3"}})
    EXPECT_EQ((*reopened)->get(key)->value_or(""), value) << key;
}

TEST(MemoryStore, FailsOnDemand) {
  storage::MemoryStore store;
  store.fail_writes = true;
  EXPECT_EQ(store.put("k", "v").error(), "IO error: injected failure");
  zcore::WriteBatch batch;
  batch.put("k", "v");
  EXPECT_FALSE(store.write(batch).ok());
  store.fail_writes = false;
  store.fail_reads = true;
  EXPECT_FALSE(store.get("k").ok());
  EXPECT_FALSE(store.scan("", [](auto, auto) { return true; }).ok());
  store.fail_reads = false;
  EXPECT_TRUE(store.entries().empty());
  store.fail_syncs = true;
  EXPECT_EQ(store.sync_log().error(), "IO error: injected failure");
}

// Keys spread over many table files, written with partitioned index and
// filter blocks or with one of each per file as older stores hold, read back
// the same after a reopening; keys never written stay absent (a filter that
// wrongly says "no" would lose stored records).
TEST(RocksStore, TableFilesOfEitherLayoutReadBackAfterReopening) {
  constexpr int kKeys = 20000;
  const auto key = [](int i) { return "state:txid:" + std::to_string(1'000'000 + i * 7); };
  const std::string value(64, 'v');
  for (const bool older_layout : {false, true}) {
    SCOPED_TRACE(older_layout ? "older layout" : "partitioned");
    TempDir dir;
    const std::string path = (dir.path / "db").string();
    {
      auto store = storage::open_rocks_store(
          path, {.write_buffer_bytes = 64 << 10, .whole_table_filters = older_layout});
      ASSERT_TRUE(store.ok()) << store.error();
      for (int i = 0; i < kKeys; i += 100) {
        zcore::WriteBatch batch;
        for (int j = i; j < i + 100; ++j) batch.put(key(j), value + std::to_string(j));
        ASSERT_TRUE((*store)->write(batch).ok());
      }
      ASSERT_TRUE((*store)->flush().ok());
    }
    std::size_t tables = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path)) tables += entry.path().extension() == ".sst";
    ASSERT_GT(tables, 1u);
    // Every opening reads with today's layout, whatever wrote the files.
    auto store = storage::open_rocks_store(path);
    ASSERT_TRUE(store.ok()) << store.error();
    for (int i = 0; i < kKeys; ++i) {
      auto got = (*store)->get(key(i));
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(got->value_or("none"), value + std::to_string(i)) << key(i);
      auto absent = (*store)->get("state:txid:" + std::to_string(1'000'000 + i * 7 + 3));
      ASSERT_TRUE(absent.ok()) << absent.error();
      ASSERT_FALSE(absent->has_value());
    }
    std::size_t scanned = 0;
    ASSERT_TRUE((*store)
                    ->scan("state:txid:",
                           [&](std::string_view k, std::string_view) {
                             scanned += k.starts_with("state:txid:");
                             return true;
                           })
                    .ok());
    EXPECT_EQ(scanned, static_cast<std::size_t>(kKeys));
  }
}

// A log written under a larger memtable than today's (as stores written
// before hold) replays into several at the next opening: every record reads
// back as last written, in the order written, whichever memtable it landed
// in; a record deleted after it was written stays deleted.
TEST(RocksStore, LogWrittenUnderALargerMemtableReplaysWhole) {
  constexpr std::size_t kOlderMemtable = std::size_t{16} << 20;
  ASSERT_LT(storage::kWriteBufferBytes, kOlderMemtable);
  // About 150 bytes of memtable a record: more than today's memtable holds,
  // less than the older one.
  const std::size_t batches = storage::kWriteBufferBytes * 5 / 4 / (100 * 150);
  const auto key = [](std::size_t i) { return "block:" + std::to_string(100'000'000 + i); };
  const std::string value(100, 'v');
  TempDir dir;
  const std::string path = (dir.path / "db").string();
  {
    auto store = storage::open_rocks_store(path, {.write_buffer_bytes = kOlderMemtable});
    ASSERT_TRUE(store.ok()) << store.error();
    for (std::size_t b = 0; b < batches; ++b) {
      zcore::WriteBatch batch;
      for (std::size_t j = b * 100; j < b * 100 + 100; ++j) batch.put(key(j), value + std::to_string(j));
      // Records of the first batches change again in the last ones.
      if (b + 2 >= batches) {
        batch.put(key(b), "rewritten");
        batch.remove(key(b + 3));
      }
      ASSERT_TRUE((*store)->write(batch).ok());
    }
    ASSERT_TRUE((*store)->sync_log().ok());
  }
  std::size_t tables = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path)) tables += entry.path().extension() == ".sst";
  ASSERT_EQ(tables, 0u) << "the records must be in the log alone";
  const auto expected = [&](std::size_t i) -> std::optional<std::string> {
    if (i + 2 >= batches && i < batches) return "rewritten";
    if (i >= batches + 1 && i < batches + 3) return std::nullopt;
    return value + std::to_string(i);
  };
  for (int opening = 0; opening < 2; ++opening) {
    SCOPED_TRACE(opening == 0 ? "replayed from the log" : "opened again");
    auto store = storage::open_rocks_store(path);
    ASSERT_TRUE(store.ok()) << store.error();
    for (std::size_t i = 0; i < batches * 100; ++i) {
      auto got = (*store)->get(key(i));
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(*got, expected(i)) << key(i);
    }
    std::size_t scanned = 0;
    ASSERT_TRUE((*store)->scan("block:", [&](std::string_view, std::string_view) {
                  ++scanned;
                  return true;
                }).ok());
    EXPECT_EQ(scanned, batches * 100 - 2);
  }
  tables = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path)) tables += entry.path().extension() == ".sst";
  EXPECT_GT(tables, 1u) << "the replay filled more than one memtable";
}
