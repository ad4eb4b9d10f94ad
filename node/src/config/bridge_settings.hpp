#pragma once
// The bridge's settings from the environment. Nothing secret has a default:
// what is not set leaves the operations that need it refusing.
#include <string>
#include <vector>

#include "zcore/zbridge/bridge_rules.hpp"

namespace config {

struct BridgeSettingsRead {
  zbridge::BridgeSettings settings;
  std::vector<std::string> set_names;  // variables that were set (never their values)
  std::vector<std::string> problems;   // values refused, defaults kept
};

/// BRIDGE_VERIFICATION_API, BRIDGE_EXPLORER_TIMEOUT_SECS, BRIDGE_EXPLORER_CA_FILE,
/// BRIDGE_CUSTODY_ADDRESS, BRIDGE_OPERATOR_ADDRESS, BRIDGE_ORACLES (comma-separated),
/// BRIDGE_ORACLE_THRESHOLD, BRIDGE_PROOF_MARKER, BRIDGE_ZWBTC_CONTRACT.
BridgeSettingsRead bridge_settings_from_environment();

}  // namespace config
