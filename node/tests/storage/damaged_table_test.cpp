// A store whose middle table file has a damaged first block: no read that
// reaches it ends as if the keys had run out, and a read beside it says
// which records the damaged table holds.
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "storage/rocks_store.hpp"

namespace {

namespace fs = std::filesystem;

struct DamagedStore {
  fs::path dir;
  std::shared_ptr<zcore::KvStore> store;

  // Three table files at the bottom level: "a:" keys, "c:" keys (damaged), "e:" keys.
  DamagedStore() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("storage-damage-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir / "db");
    rocksdb::Options options;
    options.create_if_missing = true;
    std::vector<std::string> files;
    for (const char* part : {"a", "c", "e"}) {
      rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options);
      files.push_back((dir / (std::string(part) + ".sst")).string());
      EXPECT_TRUE(writer.Open(files.back()).ok());
      for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(writer.Put(std::string(part) + ":" + std::to_string(i), "value").ok());
      EXPECT_TRUE(writer.Finish().ok());
    }
    rocksdb::DB* raw = nullptr;
    EXPECT_TRUE(rocksdb::DB::Open(options, (dir / "db").string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::IngestExternalFileOptions ingest;
    ingest.move_files = true;
    EXPECT_TRUE(db->IngestExternalFile(files, ingest).ok());
    std::vector<rocksdb::LiveFileMetaData> live;
    db->GetLiveFilesMetaData(&live);
    fs::path damaged;
    for (const auto& file : live)
      if (file.smallestkey == "c:1") damaged = dir / "db" / fs::path(file.name).filename();
    EXPECT_TRUE(db->Close().ok());
    db.reset();
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(10);  // inside the first data block
    const char c = static_cast<char>(f.get());
    f.seekp(10);
    f.put(static_cast<char>(c ^ 0x01));
    f.close();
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

}  // namespace
