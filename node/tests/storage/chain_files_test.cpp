// The genesis lock file, the network record and the quarantine folder in a
// data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <random>
#include <vector>

#include "storage/chain_files.hpp"
#include "support/prerequisite.hpp"
#include "support/refused_calls.hpp"

namespace {

namespace fs = std::filesystem;
using State = zcore::GenesisLockRead::State;

// A fresh folder under the system's temporary directory for one test or one table row, removed
// with everything in it when the object goes.
struct DataDir {
  fs::path path;
  DataDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("storage-files-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~DataDir() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

// Replaces the file's content byte for byte; the stream closes on return, so a reader called next
// sees the whole text.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// Three outcomes are told apart: no file, a file whose text is handed back unchanged, and a file
// that is there but cannot be used. An empty file belongs to the second, not the first.
TEST(GenesisLockFile, ReadStates) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    State state;
    std::string text;
  };
  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character whose second byte is
  // missing here. The size rows pin the edge: kMaxBytes bytes are accepted, one more is not.
  const Case cases[] = {
      {"no file", std::nullopt, State::Absent, ""},
      {"hash with a line break, kept as stored", "zTxabc\n", State::Present, "zTxabc\n"},
      {"empty file", "", State::Present, ""},
      {"not UTF-8", std::string("zTx\xff\xfe"), State::Unreadable, ""},
      {"cut multi-byte character", std::string("zTx\xc3"), State::Unreadable, ""},
      {"exactly the size cap", std::string(storage::GenesisLockFile::kMaxBytes, 'a'), State::Present,
       std::string(storage::GenesisLockFile::kMaxBytes, 'a')},
      {"one byte past the size cap", std::string(storage::GenesisLockFile::kMaxBytes + 1, 'a'), State::Unreadable, ""},
      {"a large file", std::string(1u << 20, 'a'), State::Unreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir dir;
    // Rows without content leave the folder empty, which is what sets Absent apart from an empty
    // file.
    if (c.content) write_file(dir.path / "genesis.lock", *c.content);
    storage::GenesisLockFile lock(dir.str());
    EXPECT_EQ(lock.location(), dir.str() + "/genesis.lock");
    const auto read = lock.read();
    EXPECT_EQ(read.state, c.state);
    // An unreadable file gives empty text, so a caller has to look at the state to tell it from an
    // empty lock.
    EXPECT_EQ(read.text, c.text);
  }
}

// What stands in the lock's place and is no file (a FIFO, a folder) reads
// as unreadable at once: no reader waits for a writer that never comes.
TEST(GenesisLockFile, NoFileInItsPlaceIsUnreadableWithoutWaiting) {
  for (const bool fifo : {true, false}) {
    DataDir dir;
    const fs::path place = dir.path / "genesis.lock";
    if (fifo)
      ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
    else
      fs::create_directory(place);
    storage::GenesisLockFile lock(dir.str());
    // The read runs on another thread so that this one can give up after five seconds; a plain
    // blocking open of a FIFO for reading would wait until some writer opens it.
    auto read = std::async(std::launch::async, [&] { return lock.read(); });
    const bool answered = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A future from std::async waits for its task when destroyed, so failing while the reader is
    // stuck would hang the test. Opening the write end wakes the reader, and O_NONBLOCK keeps this
    // open from blocking if no reader is there.
    if (!answered && fifo) {
      // Let the blocked reader go before failing.
      const int writer = ::open(place.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    ASSERT_TRUE(answered) << (fifo ? "fifo" : "folder");
    EXPECT_EQ(read.get().state, State::Unreadable);
  }
}

// The old text is longer than the new one, so writing over it in place without cutting it would
// leave a tail behind.
TEST(GenesisLockFile, WriteReplacesWholeAndLeavesNoTemporaryFile) {
  DataDir dir;
  write_file(dir.path / "genesis.lock", "an older and much longer lock text\n");
  storage::GenesisLockFile lock(dir.str());
  ASSERT_TRUE(lock.write("zTx123").ok());
  EXPECT_EQ(read_file(dir.path / "genesis.lock"), "zTx123");  // no line break, nothing of the old text
  EXPECT_EQ(lock.read().state, State::Present);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"genesis.lock"});
}

// Covers two failures: the final step onto the lock's name, and a data directory in which nothing
// can be made.
TEST(GenesisLockFile, FailedWriteKeepsTheOldLockAndCleansUp) {
  DataDir dir;
  // A folder in the lock's place: the rename cannot replace it.
  fs::create_directories(dir.path / "genesis.lock" / "inside");
  storage::GenesisLockFile lock(dir.str());
  auto written = lock.write("zTx123");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  // Only the folder is left, so the temporary file was removed after the failed rename.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"genesis.lock"});
  EXPECT_TRUE(fs::is_directory(dir.path / "genesis.lock" / "inside"));

  // A data directory that is not there: reported, nothing created.
  storage::GenesisLockFile nowhere((dir.path / "missing").string());
  // The write does not make a missing data directory; it reports the system's text for ENOENT.
  auto failed = nowhere.write("zTx123");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// The temporary file is the writer's own: what a crash of an older version
// left under a fixed name (a folder, a link to a file elsewhere) neither
// stops the write nor receives it.
TEST(GenesisLockFile, WriteGoesThroughAFileOfItsOwn) {
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder at genesis.lock.tmp" : "a link at genesis.lock.tmp");
    DataDir dir, elsewhere;
    // The link's target lives in a second directory, so a write that followed the link would show
    // up as a changed config.toml.
    const fs::path outside = elsewhere.path / "config.toml";
    write_file(outside, "kept");
    if (folder)
      fs::create_directory(dir.path / "genesis.lock.tmp");
    else
      fs::create_symlink(outside, dir.path / "genesis.lock.tmp");
    storage::GenesisLockFile lock(dir.str());
    const auto written = lock.write("zTx123");
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(read_file(dir.path / "genesis.lock"), "zTx123");
    EXPECT_EQ(read_file(outside), "kept");
    // The leftover stays beside the new lock: the write neither uses it nor clears it away.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"genesis.lock", "genesis.lock.tmp"}));
  }
}

// A lock whose flush to disk fails is not written: the write says so and the
// lock before it stays, so a power loss cannot leave an empty lock behind.
TEST(GenesisLockFile, AWriteThatCannotReachTheDiskKeepsTheOldLock) {
  // A trial run that refuses no calls shows first whether filters can be set here at all.
  ZTEST_REQUIRE(ztest::run_with_refused_calls({}, [] { return 0; }) == 0, "seccomp filters cannot be set here");
  DataDir dir;
  write_file(dir.path / "genesis.lock", "zTxold");
  storage::GenesisLockFile lock(dir.str());
  // Both flush calls are made to fail with EIO, so the test holds whichever of them the write
  // uses. The outcome comes back as a status: 0 only if the write failed with the text for EIO.
  const int status = ztest::run_with_refused_calls({{__NR_fsync, EIO}, {__NR_fdatasync, EIO}}, [&] {
    const auto written = lock.write("zTxnew");
    return !written.ok() && written.error() == "Input/output error" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir.path / "genesis.lock"), "zTxold");
  // The temporary file is gone too, so a failed flush leaves the directory as it was.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"genesis.lock"});
}

// The record is read by the same rules as the genesis lock: text comes back as stored, line break
// included, so any trimming is left to the caller.
TEST(NetworkRecordFile, ReadStates) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    State state;
    std::string text;
  };
  const Case cases[] = {
      {"no file", std::nullopt, State::Absent, ""},
      {"as written", "testnet", State::Present, "testnet"},
      {"edited by hand, kept as stored", "mainnet\n", State::Present, "mainnet\n"},
      {"not UTF-8", std::string("test\xffnet"), State::Unreadable, ""},
      {"one byte past the size cap", std::string(storage::NetworkRecordFile::kMaxBytes + 1, 'a'), State::Unreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir dir;
    if (c.content) write_file(dir.path / "network.lock", *c.content);
    const storage::NetworkRecordFile record(dir.str());
    EXPECT_EQ(record.location(), dir.str() + "/network.lock");
    const auto read = record.read();
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.text, c.text);
  }
  // A folder under the record's name counts as unreadable, not absent, so it cannot be taken for a
  // first start.
  DataDir dir;
  fs::create_directory(dir.path / "network.lock");
  EXPECT_EQ(storage::NetworkRecordFile(dir.str()).read().state, State::Unreadable);
}

// The record is made once: whatever holds its name is kept and read back,
// and no temporary file is left beside it.
TEST(NetworkRecordFile, CreateMakesTheRecordOnceAndReadsBackWhatIsThere) {
  // The before step sets the scene in an empty directory. The made field says whether this call
  // created the record, while state and text describe what stands under the name afterwards.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;
    bool made;
    State state;
    std::string text;
    std::vector<std::string> names_after;
  };
  // Anything already under the name wins, even a folder or a link that leads nowhere; those two
  // read as unreadable. Leftovers under temporary names do not count as a record and are left in
  // place.
  const Case cases[] = {
      {"new directory", [](const fs::path&) {}, true, State::Present, "testnet", {"network.lock"}},
      {"another start's record already linked", [](const fs::path& d) { write_file(d / "network.lock", "mainnet"); },
       false, State::Present, "mainnet", {"network.lock"}},
      {"a same record already linked", [](const fs::path& d) { write_file(d / "network.lock", "testnet"); }, false,
       State::Present, "testnet", {"network.lock"}},
      {"a folder in the record's place", [](const fs::path& d) { fs::create_directories(d / "network.lock" / "in"); },
       false, State::Unreadable, "", {"network.lock"}},
      {"a dangling link in the record's place",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "network.lock"); }, false, State::Unreadable, "",
       {"network.lock"}},
      // What a start that crashed mid-write leaves is never the record.
      {"half a record under a temporary name",
       [](const fs::path& d) { write_file(d / "network.lock.new-Ab12Cd", "test"); }, true, State::Present, "testnet",
       {"network.lock", "network.lock.new-Ab12Cd"}},
      {"a folder under the fixed temporary name of earlier versions",
       [](const fs::path& d) { fs::create_directories(d / "network.lock.tmp"); }, true, State::Present, "testnet",
       {"network.lock", "network.lock.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir dir;
    c.before(dir.path);
    // Taken before the call so that an existing record can be compared afterwards; a folder or a
    // dangling link is no regular file and gives an empty text that is not used.
    const std::string before = fs::is_regular_file(dir.path / "network.lock") ? read_file(dir.path / "network.lock") : "";
    // Finding a record already there is still a success, even when it names another network, so
    // callers must look at made and now rather than at ok alone.
    auto created = storage::NetworkRecordFile(dir.str()).create("testnet");
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(created->made, c.made);
    EXPECT_EQ(created->now.state, c.state);
    EXPECT_EQ(created->now.text, c.text);
    EXPECT_EQ(names_in(dir.path), c.names_after);
    if (!c.made && fs::is_regular_file(dir.path / "network.lock")) EXPECT_EQ(read_file(dir.path / "network.lock"), before);
  }
}

// Here create itself fails, unlike the cases where something already holds the record's name. A
// missing directory gives the text for ENOENT, and a plain file used as a directory the one for
// ENOTDIR.
TEST(NetworkRecordFile, CreateFailsWhereNoFileCanBeMade) {
  DataDir dir;
  write_file(dir.path / "plain", "a file, not a folder");
  const struct {
    fs::path data;
    std::string error;
  } cases[] = {{dir.path / "missing", "No such file or directory"}, {dir.path / "plain", "Not a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto failed = storage::NetworkRecordFile(c.data.string()).create("testnet");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.error);
  }
  // Neither attempt made the missing directory or left a file behind.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"plain"});
}

// Constructing the object creates nothing: prepare has to make the folder before write can
// succeed, while counting works without it and gives zero.
TEST(QuarantineFiles, FolderRecordsAndCount) {
  DataDir dir;
  storage::QuarantineFiles files(dir.str());
  EXPECT_EQ(files.location(), dir.str() + "/quarantine");
  EXPECT_EQ(files.count_up_to(10), 0u);  // no folder yet
  EXPECT_EQ(files.write("1_a.json", "{}").error(), "No such file or directory");
  ASSERT_TRUE(files.prepare().ok());
  ASSERT_TRUE(files.prepare().ok());  // again: fine
  EXPECT_TRUE(fs::is_directory(dir.path / "quarantine"));

  ASSERT_TRUE(files.write("1_a.json", "{\"x\":1}").ok());
  ASSERT_TRUE(files.write("1_a.json", "{}").ok());  // replaced
  EXPECT_EQ(read_file(dir.path / "quarantine" / "1_a.json"), "{}");
  EXPECT_TRUE(files.contains("1_a.json"));
  EXPECT_FALSE(files.contains("2_a.json"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(files.write("f" + std::to_string(i), "").ok());
  // 1_a.json counts once although it was written twice, and f0 to f3 add four, which makes five.
  EXPECT_EQ(files.count_up_to(100), 5u);
  EXPECT_EQ(files.count_up_to(3), 3u);  // stops at the limit
}

// An existing folder is fine for prepare, but a plain file under that name is an error.
TEST(QuarantineFiles, PrepareReportsAFileInTheFolderPlace) {
  DataDir dir;
  write_file(dir.path / "quarantine", "not a folder");
  storage::QuarantineFiles files(dir.str());
  auto ready = files.prepare();
  ASSERT_FALSE(ready.ok());
  EXPECT_FALSE(ready.error().empty());
}
