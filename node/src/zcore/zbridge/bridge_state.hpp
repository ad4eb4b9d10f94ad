#pragma once
// The Bitcoin bridge's in-memory state. Placeholder with what start-up needs;
// the bridge fills in the oracle set, locked funds, attestations and
// withdrawal requests.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zbridge {

struct BridgeState {
  std::vector<std::string> oracles;
  std::map<std::string, std::vector<std::string>> attestations;
  std::uint32_t threshold = 2;
};

/// The state a node starts with. Writes nothing and cannot fail.
inline BridgeState new_bridge_state() { return BridgeState{}; }

}  // namespace zbridge
