// A data directory's network: recorded at the first start, checked at every
// later one before anything else in the directory is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "main/data_dir_network.hpp"
#include "support/capture_sink.hpp"

namespace {

namespace fs = std::filesystem;
using config::NetworkKind;

struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("data-dir-network-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

const std::string kNamesNone = "names no network (\"mainnet\" or \"testnet\")";

}  // namespace

TEST(DataDirNetwork, RecordedOnceThenOnlyItsOwnNetworkStarts) {
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no record
    NetworkKind start;
    std::string error;                  // "" when the start goes on
    std::string recorded_after;         // the record's bytes afterwards
  };
  const std::string other =
      "Data directory {dir} belongs to Testnet, not to Mainnet, the network of this start ({dir}/network.lock records "
      "\"testnet\"). Use another DATA_DIR for Mainnet, or start on Testnet.";
  const std::string other_way =
      "Data directory {dir} belongs to Mainnet, not to Testnet, the network of this start ({dir}/network.lock records "
      "\"mainnet\"). Use another DATA_DIR for Testnet, or start on Mainnet.";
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
    if (c.record) std::ofstream(file, std::ios::binary) << *c.record;
    ztest::CaptureSink log;
    const auto settled = znode::settle_data_dir_network(data, c.start, log);
    if (c.error.empty()) {
      EXPECT_TRUE(settled.ok()) << settled.error();
    } else {
      ASSERT_FALSE(settled.ok());
      std::string expected = c.error;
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
    if (c.record)
      EXPECT_TRUE(out.empty());
    else
      EXPECT_EQ(out, std::vector<std::string>{"🔒 Network recorded: " + c.recorded_after + " → " + data + "/network.lock"});
    EXPECT_TRUE(log.err_lines().empty());
  }
}

// A record that cannot be written does not stop the start, as a genesis lock
// that cannot be written does not; the next start records its network.
TEST(DataDirNetwork, AFailedRecordWarnsAndTheStartGoesOn) {
  TempDir dir;
  const std::string missing = (dir.path / "missing").string();
  ztest::CaptureSink log;
  EXPECT_TRUE(znode::settle_data_dir_network(missing, NetworkKind::Testnet, log).ok());
  EXPECT_EQ(log.err_lines(),
            std::vector<std::string>{"Warning: cannot write " + missing + "/network.lock: No such file or directory"});
  EXPECT_TRUE(log.out_lines().empty());
}
