// A store whose middle table file has a damaged first block: no read that
// reaches it ends as if the keys had run out, and a read beside it says
// which records the damaged table holds. A compaction that reads it stops
// writes for good, naming it, while reads go on.
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "storage/rocks_store.hpp"
#include "storage/write_behind.hpp"
#include "zcore/stored_records.hpp"
#include "support/capture_sink.hpp"

namespace {

namespace fs = std::filesystem;

using Table = std::vector<std::pair<std::string, std::string>>;

fs::path fresh_dir(const char* name) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / (name + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir / "db");
  return dir;
}

// A store in `dir`/db holding each table in a table file of its own, at the
// bottom level or, with `level_one`, at level 1 (where level 0 is compacted
// into); the first data block of the one whose first key is `damaged_first`
// is damaged. That table file's name.
std::string write_damaged_tables(const fs::path& dir, const std::vector<Table>& tables, const std::string& damaged_first,
                                 bool level_one = false) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.compression = rocksdb::kNoCompression;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options);
    files.push_back((dir / fmt::format("{}.sst", i)).string());
    EXPECT_TRUE(writer.Open(files.back()).ok());
    for (const auto& [key, value] : tables[i]) EXPECT_TRUE(writer.Put(key, value).ok());
    EXPECT_TRUE(writer.Finish().ok());
  }
  rocksdb::DB* raw = nullptr;
  EXPECT_TRUE(rocksdb::DB::Open(options, (dir / "db").string(), &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::IngestExternalFileOptions ingest;
  ingest.move_files = true;
  EXPECT_TRUE(db->IngestExternalFile(files, ingest).ok());
  if (level_one) {
    rocksdb::CompactRangeOptions up;  // moved as they are
    up.change_level = true;
    up.target_level = 1;
    up.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kSkip;
    EXPECT_TRUE(db->CompactRange(up, nullptr, nullptr).ok());
  }
  std::vector<rocksdb::LiveFileMetaData> live;
  db->GetLiveFilesMetaData(&live);
  std::string damaged;
  for (const auto& file : live) {
    if (level_one) EXPECT_EQ(file.level, 1) << file.name;
    if (file.smallestkey == damaged_first) damaged = fs::path(file.name).filename().string();
  }
  EXPECT_TRUE(db->Close().ok());
  db.reset();
  std::fstream f(dir / "db" / damaged, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(10);  // inside the first data block
  const char c = static_cast<char>(f.get());
  f.seekp(10);
  f.put(static_cast<char>(c ^ 0x01));
  return damaged;
}

struct DamagedStore {
  fs::path dir = fresh_dir("storage-damage-");
  std::shared_ptr<zcore::KvStore> store;

  // Three table files at the bottom level: "a:" keys, "c:" keys (damaged), "e:" keys.
  DamagedStore() {
    std::vector<Table> tables;
    for (const char* part : {"a", "c", "e"}) {
      tables.emplace_back();
      for (int i = 1; i <= 3; ++i) tables.back().emplace_back(std::string(part) + ":" + std::to_string(i), "value");
    }
    write_damaged_tables(dir, tables, "c:1");
    auto opened = storage::open_rocks_store((dir / "db").string());
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (opened.ok()) store = *opened;
  }
  ~DamagedStore() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(DamagedTable, NoReadThatReachesItEndsQuietly) {
  DamagedStore s;
  ASSERT_TRUE(s.store);
  const std::string held = "that table holds the records from c:1 to c:3";
  auto collect = [](std::vector<std::string>& keys) {
    return [&keys](std::string_view key, std::string_view) {
      keys.emplace_back(key);
      return true;
    };
  };
  struct Case {
    const char* name;
    bool prefix;
    const char* from;
    bool refused;
    std::vector<std::string> keys;  // when read whole
  };
  const Case cases[] = {
      // Passes from the "a:" table into the damaged one.
      {"whole store", false, "", true, {}},
      {"the damaged range", true, "c:", true, {}},
      // A range beside it: its own keys, bounded before the damaged table.
      {"range before", true, "a:", false, {"a:1", "a:2", "a:3"}},
      {"range after", true, "e:", false, {"e:1", "e:2", "e:3"}},
      // Nothing under "b:": the seek lands in the damaged table.
      {"empty range before it", true, "b:", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    auto status = c.prefix ? s.store->scan_prefix(c.from, collect(keys)) : s.store->scan(c.from, collect(keys));
    if (!c.refused) {
      ASSERT_TRUE(status.ok()) << status.error();
      EXPECT_EQ(keys, c.keys);
      continue;
    }
    ASSERT_FALSE(status.ok()) << keys.size() << " keys read";
    EXPECT_NE(status.error().find("Corruption"), std::string::npos) << status.error();
    EXPECT_NE(status.error().find(held), std::string::npos) << status.error();
  }
  auto got = s.store->get("c:2");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find(held), std::string::npos) << got.error();
  EXPECT_EQ(s.store->get("a:2")->value_or(""), "value");
}

// Keys "a:" in one table and "m:" to "z:" in another, both at level 1, where
// level 0 is compacted into; the second's first data block (the oldest "m:"
// records, which no read below asks for) is damaged. The memtable is small,
// so a few hundred KiB of "w:" writes bring a compaction that reads it.
struct CompactedIntoDamage {
  fs::path dir = fresh_dir("storage-compaction-");
  std::string table;  // the damaged table file's name
  ztest::CaptureSink log;

  CompactedIntoDamage() {
    std::vector<Table> tables(2);
    for (int i = 0; i < 200; ++i) tables[0].emplace_back(fmt::format("a:{:04}", i), std::string(300, 'v'));
    for (const char* prefix : {"m:", "z:"})
      for (int i = 0; i < 200; ++i) tables[1].emplace_back(fmt::format("{}{:04}", prefix, i), std::string(300, 'v'));
    table = write_damaged_tables(dir, tables, "m:0000", /*level_one=*/true);
  }
  ~CompactedIntoDamage() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::shared_ptr<storage::WriteBehind> open() {
    storage::RocksOptions how;
    how.write_buffer_bytes = std::size_t{64} << 10;
    how.log = &log;
    auto opened = storage::open_rocks_store((dir / "db").string(), how);
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (!opened.ok()) return nullptr;
    return std::make_shared<storage::WriteBehind>(*opened, &log);
  }

  // Writes until a write is refused (bounded); the refusal.
  static std::string write_until_refused(storage::WriteBehind& store, int& written) {
    for (int round = 0; round < 20'000; ++round) {
      zcore::WriteBatch batch;
      batch.put(fmt::format("w:{:06}", written), std::string(1000, 'w'));
      if (auto s = store.write(batch); !s.ok()) return s.error();
      ++written;
      if (round % 100 == 99) store.wait_logged();
    }
    return {};
  }
};

TEST(DamagedTable, ACompactionThatReadsItStopsWritesNamingItAndReadsGoOn) {
  CompactedIntoDamage s;
  ASSERT_FALSE(s.table.empty());
  const std::string named = "the table " + s.table + " (the records from m:0000 to z:0199)";
  int written = 0;
  {
    auto store = s.open();
    ASSERT_TRUE(store);
    const std::string refusal = CompactedIntoDamage::write_until_refused(*store, written);
    ASSERT_FALSE(refusal.empty()) << "no compaction reached the damaged table";
    // The writer is told the table and its keys; RocksDB's own text, which
    // names the store's files, and the way to recover go to the log.
    EXPECT_EQ(refusal, "The store is damaged: " + named + " cannot be read");
    EXPECT_TRUE(storage::writes_refused(*store));
    const std::string damage = storage::store_damage(*store).value_or("");
    EXPECT_EQ(damage.rfind("The store is damaged: " + named + " cannot be read (Corruption", 0), 0u) << damage;
    EXPECT_NE(damage.find(s.dir.string()), std::string::npos) << damage;
    EXPECT_NE(damage.find(std::string(zcore::kStoreRecovery)), std::string::npos) << damage;

    // Longer than the writer waits before it reopens a store after a failed
    // write: a reopened store would compact the same table again, and fail
    // again, for ever.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    zcore::WriteBatch more;
    more.put("w:more", "v");
    EXPECT_EQ(store->write(more).error(), refusal);
    int named_lines = 0;
    for (const auto& line : s.log.err_lines()) {
      EXPECT_EQ(line.find("Store reopen"), std::string::npos) << line;
      if (line.find(named) == std::string::npos) continue;
      ++named_lines;
      EXPECT_EQ(line, "🛑 " + damage + " Writes are refused from now on; reads go on.");
    }
    EXPECT_EQ(named_lines, 1) << "the damage is logged once, when it is met";

    // Reads go on: the other table, the writes that landed, a scan.
    EXPECT_EQ(store->get("a:0007")->value_or(""), std::string(300, 'v'));
    EXPECT_EQ(store->get("z:0150")->value_or(""), std::string(300, 'v'));
    EXPECT_EQ(store->get("w:000001")->value_or(""), std::string(1000, 'w'));
    int keys = 0;
    auto scanned = store->scan_prefix("a:", [&](std::string_view, std::string_view) { return ++keys > 0; });
    EXPECT_TRUE(scanned.ok()) << scanned.error();
    EXPECT_EQ(keys, 200);
  }
  // Opened again (a restart): level 0 still holds what the failed compaction
  // left, so one starts at once and meets the same table.
  s.log.clear();
  auto store = s.open();
  ASSERT_TRUE(store);
  const std::string refusal = CompactedIntoDamage::write_until_refused(*store, written);
  EXPECT_NE(refusal.find("The store is damaged: " + named), std::string::npos) << refusal;
}

}  // namespace
