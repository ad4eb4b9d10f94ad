/*
 * Follows the bridge settings from TOML text and BRIDGE_* variables to the final BridgeSettings.
 * There are two stages: parse_config_text checks the [bridge] table and fails on a bad value, then
 * read_bridge_settings lays the environment over what the file gave, with defaults for the rest. A
 * bad variable does not fail the read; it is reported in `problems` and the value beneath it
 * stays. The tests share kBase, a valid file without the table, and clear the bridge variables
 * before they read settings.
 */
#include <gtest/gtest.h>

#include "config/bridge_settings.hpp"
#include "config/config.hpp"
#include "support/env_guard.hpp"

using namespace config;

namespace {

const std::string kBase = R"(network = "Mainnet"
genesis_block = "mainnet_genesis_hash"
seed_nodes = []
p2p_port = 9080
api_port = 9000
consensus = "ZSSP"
min_stake = 1000
block_time = 0
data_dir = "/var/zanvo"
evm_enabled = true
)";

// Unset before each read, so that values from the shell running the tests cannot leak in. A
// variable missing from this list could change the results from outside.
const char* kBridgeVariables[] = {"BRIDGE_VERIFICATION_API", "BRIDGE_EXPLORER_TIMEOUT_SECS", "BRIDGE_EXPLORER_CA_FILE",
                                  "BRIDGE_CUSTODY_ADDRESS",  "BRIDGE_OPERATOR_ADDRESS",      "BRIDGE_ORACLES",
                                  "BRIDGE_ORACLE_THRESHOLD", "BRIDGE_PROOF_MARKER",          "BRIDGE_ZWBTC_CONTRACT"};

// Some values are written so that reading must tidy them: the slashes at the end of the URL go,
// oracle names are trimmed and the blank one is dropped. The unknown last key must not make the
// file fail.
const std::string kFullTable = R"(
[bridge]
verification_api = "https://explorer.test/api//"
explorer_timeout_secs = 5
explorer_ca_file = "/etc/zanvo/ca.pem"
custody_address = "bc1qcustody"
operator_address = "zPub_operator_from_file"
oracles = [" zPub_o1 ", "", "zPub_o2"]
oracle_threshold = 3
proof_marker = "file-marker"
zwbtc_contract = "0xfile"
something_later = "ignored"
)";

}  // namespace

TEST(BridgeFileTable, FileThenEnvironmentOverIt) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::pair<std::string, std::string>> env;
    zbridge::BridgeSettings want;
    std::vector<std::string> problems;
  };
  const zbridge::BridgeSettings defaults;
  zbridge::BridgeSettings from_file = defaults;
  from_file.verification_api = "https://explorer.test/api";
  from_file.explorer_timeout_secs = 5;
  from_file.explorer_ca_file = "/etc/zanvo/ca.pem";
  from_file.custody_address = "bc1qcustody";
  from_file.operator_address = "zPub_operator_from_file";
  from_file.oracles = {"zPub_o1", "zPub_o2"};
  from_file.oracle_threshold = 3;
  from_file.proof_marker = "file-marker";
  from_file.zwbtc_contract = "0xfile";
  // Built on from_file, so fields not changed below must keep the file's value. That covers the
  // operator address, whose variable is set but empty, and the threshold, which stays 3 because
  // "zero" is not a number.
  zbridge::BridgeSettings env_wins = from_file;
  env_wins.custody_address = "bc1qfromenv";
  env_wins.oracles = {"zPub_e1", "zPub_e2", "zPub_e3"};
  env_wins.explorer_timeout_secs = 9;
  env_wins.proof_marker = "env-marker";
  // The timeout is left at its default on purpose: the case sets its variable to "-1", which is
  // refused.
  zbridge::BridgeSettings env_only = defaults;
  env_only.custody_address = "bc1qfromenv";
  env_only.oracle_threshold = 4;

  // The two expected problems end differently. The text names what was kept: the file's value when
  // the file gave one, otherwise the default.
  const Case cases[] = {
      {"no table", "", {}, defaults, {}},
      {"empty table", "[bridge]\n", {}, defaults, {}},
      {"every key from the file", kFullTable, {}, from_file, {}},
      {"set variables win, empty ones do not",
       kFullTable,
       {{"BRIDGE_CUSTODY_ADDRESS", "bc1qfromenv"},
        {"BRIDGE_ORACLES", "zPub_e1, zPub_e2,zPub_e3"},
        {"BRIDGE_EXPLORER_TIMEOUT_SECS", "9"},
        {"BRIDGE_PROOF_MARKER", "env-marker"},
        {"BRIDGE_OPERATOR_ADDRESS", ""},
        {"BRIDGE_ORACLE_THRESHOLD", "zero"}},
       env_wins,
       {"BRIDGE_ORACLE_THRESHOLD is not a positive integer; configuration file value kept"}},
      {"environment alone",
       "",
       {{"BRIDGE_CUSTODY_ADDRESS", "bc1qfromenv"}, {"BRIDGE_ORACLE_THRESHOLD", "4"}, {"BRIDGE_EXPLORER_TIMEOUT_SECS", "-1"}},
       env_only,
       {"BRIDGE_EXPLORER_TIMEOUT_SECS is not a positive integer; default kept"}},
      {"empty file texts and lists count as unset",
       "[bridge]\ncustody_address = \"\"\nproof_marker = \"\"\noracles = []\n",
       {},
       defaults,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    // Clearing must come before setting, or it would wipe the variables the case has just defined.
    for (const char* name : kBridgeVariables) env.unset(name);
    for (const auto& [name, value] : c.env) env.set(name, value);
    auto config = parse_config_text(kBase + c.table, "node.toml", std::nullopt);
    ASSERT_TRUE(config) << config.error();
    const auto read = read_bridge_settings(config->bridge);
    const auto& got = read.settings;
    EXPECT_EQ(got.verification_api, c.want.verification_api);
    EXPECT_EQ(got.explorer_timeout_secs, c.want.explorer_timeout_secs);
    EXPECT_EQ(got.explorer_ca_file, c.want.explorer_ca_file);
    EXPECT_EQ(got.custody_address, c.want.custody_address);
    EXPECT_EQ(got.operator_address, c.want.operator_address);
    EXPECT_EQ(got.oracles, c.want.oracles);
    EXPECT_EQ(got.oracle_threshold, c.want.oracle_threshold);
    EXPECT_EQ(got.proof_marker, c.want.proof_marker);
    EXPECT_EQ(got.zwbtc_contract, c.want.zwbtc_contract);
    EXPECT_EQ(read.problems, c.problems);
  }
}

TEST(BridgeFileTable, SetNamesSayWhereEachValueCameFrom) {
  EnvGuard env;
  for (const char* name : kBridgeVariables) env.unset(name);
  env.set("BRIDGE_CUSTODY_ADDRESS", "bc1qfromenv");
  auto config = parse_config_text(kBase + "[bridge]\nproof_marker = \"secret-marker\"\n", "node.toml", std::nullopt);
  ASSERT_TRUE(config) << config.error();
  const auto read = read_bridge_settings(config->bridge);
  // Only names are listed, so the marker's value does not show up. A value from the environment
  // goes by its variable name, one from the file by its dotted key.
  EXPECT_EQ(read.set_names, (std::vector<std::string>{"BRIDGE_CUSTODY_ADDRESS", "bridge.proof_marker"}));
}

TEST(BridgeFileTable, BadValuesStopTheRead) {
  // Whole messages are compared, positions included. In `oracles = ["a", 2]` the 2 is the 17th
  // character of its line, so the column points at the wrong element while the key names only the
  // list. A number out of range is an "invalid value", another kind of value an "invalid type";
  // the quoted "5" is therefore a type error although its digits would do.
  const std::pair<std::string, std::string> cases[] = {
      {"bridge = 5\n", "invalid type: integer `5`, expected a map for key `bridge` at line 11 column 10"},
      {"[bridge]\ncustody_address = 1\n",
       "invalid type: integer `1`, expected a string for key `bridge.custody_address` at line 12 column 19"},
      {"[bridge]\noracles = \"a,b\"\n",
       "invalid type: string \"a,b\", expected a sequence for key `bridge.oracles` at line 12 column 11"},
      {"[bridge]\noracles = [\"a\", 2]\n",
       "invalid type: integer `2`, expected a string for key `bridge.oracles` at line 12 column 17"},
      {"[bridge]\noracle_threshold = 0\n",
       "invalid value: integer `0`, expected a positive integer for key `bridge.oracle_threshold` at line 12 column 20"},
      {"[bridge]\nexplorer_timeout_secs = -3\n",
       "invalid value: integer `-3`, expected a positive integer for key `bridge.explorer_timeout_secs` at line 12 "
       "column 25"},
      {"[bridge]\nexplorer_timeout_secs = \"5\"\n",
       "invalid type: string \"5\", expected a positive integer for key `bridge.explorer_timeout_secs` at line 12 "
       "column 25"},
  };
  for (const auto& [table, want] : cases) {
    auto r = parse_config_text(kBase + table, "node.toml", std::nullopt);
    ASSERT_FALSE(r) << table;
    EXPECT_EQ(r.error(), want) << table;
  }
}
