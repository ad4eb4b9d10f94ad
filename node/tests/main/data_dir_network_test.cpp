// A data directory's network: recorded at the first start, checked at every
// later one before anything else in the directory is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "main/data_dir_network.hpp"
#include "support/capture_sink.hpp"

namespace {

namespace fs = std::filesystem;
using config::NetworkKind;

// Each instance gets a fresh directory, named from two random draws so that tests running at once
// do not share one.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("data-dir-network-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Binary mode returns the exact bytes, so a trailing newline or an invalid byte counts in
// comparisons. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Only a fragment of the refusal. The test below also uses it as a marker: rows with this text are
// searched for parts, other refusals are compared whole.
const std::string kNamesNone = "names no network (\"mainnet\" or \"testnet\")";

}  // namespace

// Each row runs in its own directory. Without a record the start must write one; with a record the
// bytes must stay as they were, whether the start is accepted or refused.
TEST(DataDirNetwork, RecordedOnceThenOnlyItsOwnNetworkStarts) {
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no record
    NetworkKind start;
    std::string error;                  // "" when the start goes on
    std::string recorded_after;         // the record's bytes afterwards
  };
  // {dir} stands for the directory's path, which is known only once the row runs.
  const std::string other =
      "Data directory {dir} belongs to Testnet, not to Mainnet, the network of this start ({dir}/network.lock records "
      "\"testnet\"). Use another DATA_DIR for Mainnet, or start on Testnet.";
  const std::string other_way =
      "Data directory {dir} belongs to Mainnet, not to Testnet, the network of this start ({dir}/network.lock records "
      "\"mainnet\"). Use another DATA_DIR for Testnet, or start on Mainnet.";
  // White space around a name is accepted and left in the file, but case matters: "Mainnet" is
  // refused even for a Mainnet start.
  const Case cases[] = {
      {"new directory", std::nullopt, NetworkKind::Testnet, "", "testnet"},
      {"new directory, main network", std::nullopt, NetworkKind::Mainnet, "", "mainnet"},
      {"its own network", "mainnet", NetworkKind::Mainnet, "", "mainnet"},
      {"its own network, edited by hand", " testnet\n", NetworkKind::Testnet, "", " testnet\n"},
      {"testnet directory, main network start", "testnet", NetworkKind::Mainnet, other, "testnet"},
      {"main network directory, testnet start", "mainnet\n", NetworkKind::Testnet, other_way, "mainnet\n"},
      {"not a name start-up takes", "Mainnet", NetworkKind::Mainnet, kNamesNone, "Mainnet"},
      {"empty", "", NetworkKind::Testnet, kNamesNone, ""},
      {"not UTF-8", std::string("testnet\xff"), NetworkKind::Testnet, kNamesNone, std::string("testnet\xff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir.path.string();
    const fs::path file = dir.path / "network.lock";
    // An empty string still creates a file, which differs from no record at all: the first is
    // refused, the second is recorded. The temporary stream closes at the end of the statement, so
    // the bytes are in the file before the start looks.
    if (c.record) std::ofstream(file, std::ios::binary) << *c.record;
    ztest::CaptureSink log;
    // nullopt means no configuration file was given, so the advice in a refusal speaks of
    // DATA_DIR.
    const auto settled = znode::settle_data_dir_network(data, c.start, std::nullopt, log);
    if (c.error.empty()) {
      EXPECT_TRUE(settled.ok()) << settled.error();
    } else {
      ASSERT_FALSE(settled.ok());
      std::string expected = c.error;
      // Replaces each placeholder in turn, 5 being the length of "{dir}"; the mismatch texts hold
      // two.
      for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, data);
      if (c.error == kNamesNone) {
        EXPECT_NE(settled.error().find(expected), std::string::npos) << settled.error();
        EXPECT_NE(settled.error().find(data + "/network.lock"), std::string::npos) << settled.error();
        EXPECT_NE(settled.error().find("left as it is"), std::string::npos) << settled.error();
      } else {
        EXPECT_EQ(settled.error(), expected);
      }
    }
    EXPECT_EQ(read_file(file), c.recorded_after);
    const auto out = log.out_lines();
    // Only a newly made record is logged. A start that finds one prints nothing, and a refusal
    // travels in the returned error alone.
    if (c.record)
      EXPECT_TRUE(out.empty());
    else
      EXPECT_EQ(out, std::vector<std::string>{"🔒 Network recorded: " + c.recorded_after + " → " + data + "/network.lock"});
    EXPECT_TRUE(log.err_lines().empty());
  }
}

// The advice fits how the folder was named: DATA_DIR is not read when a
// configuration file is given, so the refusal points at the file's data_dir.
TEST(DataDirNetwork, TheRefusalOfAConfigFileStartPointsAtItsDataDir) {
  TempDir dir;
  const std::string data = dir.path.string();
  std::ofstream(dir.path / "network.lock", std::ios::binary) << "testnet";
  ztest::CaptureSink log;
  // The file name given here appears in the advice in place of DATA_DIR.
  const auto settled = znode::settle_data_dir_network(data, NetworkKind::Mainnet, std::string("node.toml"), log);
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error(), "Data directory " + data + " belongs to Testnet, not to Mainnet, the network of this start (" +
                                 data + "/network.lock records \"testnet\"). Set data_dir in node.toml to another folder "
                                        "for Mainnet (DATA_DIR is not read when a configuration file is given), or start "
                                        "on Testnet.");
}

// Two first starts at once: the other start's record appears between this
// start's look at the directory and its own record. It is kept, and decides.
TEST(DataDirNetwork, ARecordMadeMeanwhileByAnotherStartDecides) {
  struct Case {
    const char* name;
    std::string other_start;
    NetworkKind start;
    bool goes_on;
  };
  const Case cases[] = {
      {"the other network recorded first", "testnet", NetworkKind::Mainnet, false},
      {"the other network recorded first, the other way", "mainnet", NetworkKind::Testnet, false},
      {"the same network recorded first", "mainnet", NetworkKind::Mainnet, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir.path.string();
    ztest::CaptureSink log;
    // The callback writes the rival record after this start has found none and before it makes its
    // own, which fixes the order of the race without threads.
    const auto settled = znode::settle_data_dir_network(data, c.start, std::nullopt, log, [&] {
      std::ofstream(dir.path / "network.lock", std::ios::binary) << c.other_start;
    });
    // This check can fail either way, so error() is read only when there is one.
    EXPECT_EQ(settled.ok(), c.goes_on) << (settled.ok() ? "" : settled.error());
    if (!c.goes_on) {
      EXPECT_NE(settled.error().find(" belongs to "), std::string::npos) << settled.error();
    }
    // The first record wins even when both starts name the same network; it is never overwritten.
    EXPECT_EQ(read_file(dir.path / "network.lock"), c.other_start);
    EXPECT_TRUE(log.out_lines().empty());  // this start recorded nothing
    // The record is the only entry left, so the attempt that lost leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  }
}

// A record that cannot be written stops the start: started again, the
// directory would be open to either network.
TEST(DataDirNetwork, ARecordThatCannotBeWrittenStopsTheStart) {
  TempDir dir;
  std::ofstream(dir.path / "plain") << "a file where a folder should be";
  // Neither path can hold a file, one because the folder is missing and one because it is a plain
  // file. Unlike permission bits, both also stop a test run as root.
  for (const auto& [data, why] : {std::pair<std::string, std::string>{(dir.path / "missing").string(),
                                                                      "No such file or directory"},
                                  {(dir.path / "plain").string(), "Not a directory"}}) {
    SCOPED_TRACE(data);
    ztest::CaptureSink log;
    const auto settled = znode::settle_data_dir_network(data, NetworkKind::Testnet, std::nullopt, log);
    ASSERT_FALSE(settled.ok());
    EXPECT_EQ(settled.error(), "Data directory " + data + ": cannot write " + data + "/network.lock, the record of its "
                                   "network (" + why + "). Nothing else in the directory was changed: make it writable, "
                                   "then start again.");
    // The caller gets the reason in the error; nothing is printed, least of all that a network was
    // recorded.
    EXPECT_TRUE(log.lines().empty());
  }
  // The refused start must not create the missing folder itself.
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

// What a start or a write stopped midway leaves beside the files written
// whole goes, named in the log, and nothing else: the key, the store's files,
// a name that only looks like ours, a folder under one of our names.
TEST(StartLeftovers, OnlyTheWritersOwnTemporaryFilesGo) {
  TempDir dir;
  const auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path / name, std::ios::binary) << text;
  };
  file("node_key", "zPubA:0xA:zSecLive");
  // Removing this name takes away one link only; the key's content must stay readable under
  // node_key, as checked below.
  fs::create_hard_link(dir.path / "node_key", dir.path / "node_key.new-Qx81Lm");  // the live key's second name
  file("node_key.new-0aZ9bY", "zPubB:0xB:zSecNeverUsed");
  file("network.lock.new-Ab12Cd", "testnet");
  file("genesis.lock.new-Zz99Yy", "zTx");
  file("security_quarantine.json.new-k3k3k3", "[]");
  // The plain .tmp ending is a leftover too, besides .new- with six letters or digits.
  file("genesis.lock.tmp", "zTx");
  // The link itself must go, not the key it points to.
  fs::create_symlink(dir.path / "node_key", dir.path / "security_quarantine.json.tmp");
  // Near misses that must stay: a five-character ending, another extension, a file of the store,
  // an unknown base name, and an ending with a hyphen in it.
  const std::vector<std::string> kept = {"node_key.new-Ab12C", "node_key.bak", "CURRENT", "other.new-Ab12Cd",
                                         "network.lock.new-Ab-2Cd"};
  for (const auto& name : kept) file(name, "x");
  // The name fits the pattern, but only files and links are removed, so this folder stays.
  fs::create_directory(dir.path / "genesis.lock.new-Fold3r");

  ztest::CaptureSink log;
  znode::remove_start_leftovers(dir.path.string(), log);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = kept;
  want.push_back("node_key");
  want.push_back("genesis.lock.new-Fold3r");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(read_file(dir.path / "node_key"), "zPubA:0xA:zSecLive");
  const auto out = log.out_lines();
  // One line for each removed name: five ending in .new- and six characters, and two ending in
  // .tmp.
  EXPECT_EQ(out.size(), 7u);
  for (const auto& line : out) {
    EXPECT_EQ(line.rfind("🧹 Removed " + dir.path.string() + "/", 0), 0u) << line;
    // Two of the removed names held key text, so a line may name the file but must not show what
    // was in it.
    EXPECT_EQ(line.find("zSec"), std::string::npos) << line;
  }
  EXPECT_TRUE(log.err_lines().empty());
}
