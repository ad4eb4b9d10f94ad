#pragma once
// The bridge's settings from the configuration file's [bridge] table and the
// environment. Nothing secret has a default: what is not set leaves the
// operations that need it refusing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zcore/zbridge/bridge_rules.hpp"

namespace config {

/// The [bridge] table of the configuration file: the environment names
/// without "BRIDGE_", in lower case. Absent keys stay empty.
struct BridgeFileSettings {
  std::optional<std::string> verification_api;
  std::optional<std::uint64_t> explorer_timeout_secs;
  std::optional<std::string> explorer_ca_file;
  std::optional<std::string> custody_address;
  std::optional<std::string> operator_address;
  std::optional<std::vector<std::string>> oracles;
  std::optional<std::uint64_t> oracle_threshold;
  std::optional<std::string> proof_marker;
  std::optional<std::string> zwbtc_contract;
};

struct BridgeSettingsRead {
  zbridge::BridgeSettings settings;
  std::vector<std::string> set_names;  // names that were set (never their values)
  std::vector<std::string> problems;   // values refused, defaults kept
};

/// BRIDGE_VERIFICATION_API, BRIDGE_EXPLORER_TIMEOUT_SECS, BRIDGE_EXPLORER_CA_FILE,
/// BRIDGE_CUSTODY_ADDRESS, BRIDGE_OPERATOR_ADDRESS, BRIDGE_ORACLES (comma-separated),
/// BRIDGE_ORACLE_THRESHOLD, BRIDGE_PROOF_MARKER, BRIDGE_ZWBTC_CONTRACT over the
/// file's values: a variable that is set wins over the file. Empty texts count
/// as unset in both.
BridgeSettingsRead read_bridge_settings(const BridgeFileSettings& file);

}  // namespace config
