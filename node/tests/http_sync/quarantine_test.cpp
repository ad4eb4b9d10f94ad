// The quarantine list: levels of new and repeated sightings, the exact file,
// loading it back, and what a bad or interrupted file leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http_sync/sync_state.hpp"
#include "storage/chain_files.hpp"
#include "support/capture_sink.hpp"
#include "support/node_process.hpp"

namespace {

using http_sync::QuarantineEntry;
using http_sync::ThreatLevel;

// kOneEntryFile repeats this hash and the next one as literal text, so a change here must be made
// there too.
const std::string kLocal = "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";
const std::string kForeign = "zTx0000000000000000000000000000000000000000000000000000000000000001";

// The exact bytes a save must produce: two-space indentation, this key order and no newline at the
// end. detected_at is the fixture clock's start time.
const std::string kOneEntryFile = R"([
  {
    "peer_url": "http://127.0.0.1:18090",
    "foreign_genesis_hash": "zTx0000000000000000000000000000000000000000000000000000000000000001",
    "expected_genesis_hash": "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293",
    "detected_at": 1780000000,
    "attempt_count": 1,
    "threat_level": "Low"
  }
])";

// Each test gets its own directory, log and clock. The log and clock must stay above sync, which
// is built from them.
struct QuarantineTest : ::testing::Test {
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{1'780'000'000, 0}};
  ztest::TempDir dir;
  http_sync::HttpSync sync = http_sync::new_http_sync({}, log, clock);
  std::filesystem::path file() const { return dir.path() / "security_quarantine.json"; }
  // Replaces the whole file, in binary mode so that line ends stay as given. The stream is a
  // temporary, so the file is closed before the caller goes on to load it.
  void write_file(const std::string& text) {
    std::ofstream(file(), std::ios::binary) << text;
  }
};

TEST_F(QuarantineTest, NewSightingIsWrittenExactly) {
  // There is no file to load yet; the call is needed because it gives sync its data directory,
  // without which the save below would write nothing.
  http_sync::read_quarantine_entries(sync, dir.path().string());
  EXPECT_EQ(http_sync::quarantine_peer(sync, "http://127.0.0.1:18090", kForeign, kLocal), ThreatLevel::Low);
  http_sync::save_quarantine_entries(sync);
  EXPECT_EQ(ztest::read_file(file()), kOneEntryFile);
  // The temporary file must be gone once the save is done.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  EXPECT_EQ(http_sync::quarantine_file_text({}), "[]");
}

TEST_F(QuarantineTest, LevelsFollowTheSightingCount) {
  // Count 1 Low, 2..4 Medium, 5 on High; detected_at keeps the first sighting.
  const ThreatLevel expected[] = {ThreatLevel::Low,    ThreatLevel::Medium, ThreatLevel::Medium,
                                  ThreatLevel::Medium, ThreatLevel::High,   ThreatLevel::High};
  // The clock moves after each sighting, so detected_at would show a later time if a repeat
  // overwrote it.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(http_sync::quarantine_peer(sync, "http://p", kForeign, kLocal), expected[i]) << "sighting " << i + 1;
    clock.advance(100);
  }
  // Six sightings of one peer raise a single entry's count instead of adding entries.
  ASSERT_EQ(sync.quarantine.size(), 1u);
  EXPECT_EQ(sync.quarantine[0].attempt_count, 6u);
  EXPECT_EQ(sync.quarantine[0].detected_at, 1'780'000'000u);
}

TEST_F(QuarantineTest, ThirdPeerWithTheSameForeignGenesisStartsHigh) {
  http_sync::quarantine_peer(sync, "http://a", kForeign, kLocal);
  http_sync::quarantine_peer(sync, "http://b", kForeign, kLocal);
  // The first sighting of c is already High because a and b reported the same foreign genesis.
  // Peer d brings another hash and starts at Low.
  EXPECT_EQ(http_sync::quarantine_peer(sync, "http://c", kForeign, kLocal), ThreatLevel::High);
  EXPECT_EQ(http_sync::quarantine_peer(sync, "http://d", "zTxother", kLocal), ThreatLevel::Low);
  // The third peer's level does not reach back: the first two entries stay as they were.
  EXPECT_EQ(sync.quarantine[0].threat_level, ThreatLevel::Low);
  EXPECT_EQ(sync.quarantine[1].threat_level, ThreatLevel::Low);
  // An entry created High is set from its count alone at its next sighting.
  EXPECT_EQ(http_sync::quarantine_peer(sync, "http://c", kForeign, kLocal), ThreatLevel::Medium);
}

TEST_F(QuarantineTest, FullListRefusesNewPeersWithALine) {
  // Each peer gets its own foreign hash, so the rule for a shared genesis does not come into play.
  // ASSERT_TRUE tests that a level was returned, not which one.
  for (std::size_t i = 0; i < http_sync::kMaxQuarantineEntries; ++i)
    ASSERT_TRUE(http_sync::quarantine_peer(sync, "http://p" + std::to_string(i), "zTx" + std::to_string(i), kLocal));
  // An empty optional tells the caller that the peer was not recorded.
  EXPECT_EQ(http_sync::quarantine_peer(sync, "http://late", kForeign, kLocal), std::nullopt);
  EXPECT_EQ(sync.quarantine.size(), http_sync::kMaxQuarantineEntries);
  EXPECT_EQ(log.err_lines().back(), "⚠️  Quarantine list full (1000 entries): http://late not recorded");
  // A known peer is still counted.
  EXPECT_EQ(http_sync::quarantine_peer(sync, "http://p0", "zTx0", kLocal), ThreatLevel::Medium);
}

TEST_F(QuarantineTest, LoadingAcceptsOrRejectsTheWholeFile) {
  // The keys are in another order than the saved file, with an unknown one added. The repeated-key
  // row cuts off the last brace to append a second peer_url.
  const std::string second_entry =
      R"({"threat_level":"Medium","attempt_count":3,"detected_at":5,"expected_genesis_hash":"e","foreign_genesis_hash":"f","peer_url":"http://b","extra":[1]})";
  const struct {
    const char* name;
    std::string text;
    // In the list form the values stand by position: peer, foreign hash, expected hash, time,
    // count, level. The count 4294967296 is 2^32, one more than 32 bits hold, and rejects the file
    // instead of wrapping to 0.
    std::size_t entries;  // loaded; SIZE_MAX: rejected
  } cases[] = {
      {"one entry", kOneEntryFile, 1},
      {"empty list", " [] \n", 0},
      {"object with other key order and extra key", "[" + second_entry + "]", 1},
      {"list form", R"([["http://c","f","e",1,2,"High"]])", 1},
      {"upper-case level", R"([["http://c","f","e",1,2,"LOW"]])", SIZE_MAX},
      {"missing attempt_count",
       R"([{"peer_url":"a","foreign_genesis_hash":"f","expected_genesis_hash":"e","detected_at":1,"threat_level":"Low"}])",
       SIZE_MAX},
      {"repeated key", "[" + second_entry.substr(0, second_entry.size() - 1) + R"(,"peer_url":"x"}])", SIZE_MAX},
      {"count above u32", R"([["http://c","f","e",1,4294967296,"High"]])", SIZE_MAX},
      {"text after the list", "[] x", SIZE_MAX},
      {"cut off", kOneEntryFile.substr(0, 100), SIZE_MAX},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto loaded = http_sync::new_http_sync({}, log, clock);
    // This entry tells the outcomes apart: a good file replaces it, even with an empty list, and a
    // rejected file leaves it in place.
    loaded.quarantine.push_back({"http://kept", "f", "e", 1, 1, ThreatLevel::Low});
    // Cleared so that the checks below see only lines written by this load.
    log.clear();
    http_sync::read_quarantine_entries(loaded, dir.path().string());
    // The directory is remembered even when the file is rejected, so a later save still has a
    // place to write.
    EXPECT_EQ(loaded.data_dir, dir.path().string()) << c.name;
    if (c.entries == SIZE_MAX) {
      EXPECT_EQ(loaded.quarantine.size(), 1u) << c.name;
      EXPECT_EQ(loaded.quarantine[0].peer_url, "http://kept") << c.name;
      // A rejected file leaves no line in the log.
      EXPECT_TRUE(log.lines().empty()) << c.name;
    } else {
      EXPECT_EQ(loaded.quarantine.size(), c.entries) << c.name;
      const auto out = log.out_lines();
      // An empty list loads silently. The other branch expects a fixed count of 1 in its text, so
      // a row with more entries would need its own line.
      if (c.entries == 0) EXPECT_TRUE(out.empty()) << c.name;
      else EXPECT_EQ(out, std::vector<std::string>{"🔒 Quarantaine chargée : 1 entrée(s) de sécurité"}) << c.name;
    }
  }
}

TEST_F(QuarantineTest, ExtraKeyIsGoneAfterTheNextRewrite) {
  write_file(R"([{"peer_url":"http://127.0.0.1:18090","foreign_genesis_hash":")" + kForeign +
             R"(","expected_genesis_hash":")" + kLocal +
             R"(","detected_at":1780000000,"attempt_count":1,"threat_level":"Low","note":"hand-edited"}])");
  http_sync::read_quarantine_entries(sync, dir.path().string());
  // The same peer again, so the loaded count of 1 becomes 2 and the level rises to Medium, which
  // the last check finds in the text.
  http_sync::quarantine_peer(sync, "http://127.0.0.1:18090", kForeign, kLocal);
  http_sync::save_quarantine_entries(sync);
  const std::string text = ztest::read_file(file());
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_NE(text.find("\"attempt_count\": 2,\n    \"threat_level\": \"Medium\""), std::string::npos);
}

TEST_F(QuarantineTest, FileThatFailedToLoadIsKeptAsideBeforeItIsReplaced) {
  // Cut off in the middle of a key, so the load fails while the file stays on disk.
  write_file("[{\"peer_url\": \"http://old\", \"foreign");
  http_sync::read_quarantine_entries(sync, dir.path().string());
  http_sync::quarantine_peer(sync, "http://new", kForeign, kLocal);
  http_sync::save_quarantine_entries(sync);
  // The copy must match the old text byte for byte, although the main file now holds the new list.
  EXPECT_EQ(ztest::read_file(file().string() + ".bad"), "[{\"peer_url\": \"http://old\", \"foreign");
  EXPECT_NE(ztest::read_file(file()).find("http://new"), std::string::npos);
  // Only the unloaded file is kept: later rewrites do not touch the copy.
  http_sync::quarantine_peer(sync, "http://newer", kForeign, kLocal);
  http_sync::save_quarantine_entries(sync);
  EXPECT_EQ(ztest::read_file(file().string() + ".bad"), "[{\"peer_url\": \"http://old\", \"foreign");
}

TEST_F(QuarantineTest, LeftoverTemporaryFileDoesNotReplaceTheList) {
  // A crash after the temporary file was written but before the rename.
  write_file(kOneEntryFile);
  std::ofstream(file().string() + ".tmp", std::ios::binary) << "[{\"peer_url\": \"half";
  // Only the final file name is read, so the half-written text beside it does not matter.
  EXPECT_EQ(http_sync::load_quarantine_file(dir.path().string())->size(), 1u);
}

// No read comes first here, so sync has no data directory. The save then writes nothing, while the
// entry stays in memory.
TEST_F(QuarantineTest, WithoutDataDirectoryNothingIsWritten) {
  http_sync::quarantine_peer(sync, "http://a", kForeign, kLocal);
  http_sync::save_quarantine_entries(sync);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(sync.quarantine.size(), 1u);
}

}  // namespace
