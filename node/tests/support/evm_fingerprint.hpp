#pragma once
// The EVM state as its whole-state document, parsed with every list sorted:
// two states compare equal whatever the order of their maps.
#include <algorithm>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "zcore/zvm/evm_snapshot.hpp"

namespace ztest {

/// A document parsed, with every list sorted.
inline nlohmann::json canonical_json(const std::string& document) {
  nlohmann::json j = nlohmann::json::parse(document);
  std::function<void(nlohmann::json&)> sort_all = [&](nlohmann::json& v) {
    if (v.is_array()) {
      for (auto& e : v) sort_all(e);
      std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
    } else if (v.is_object()) {
      for (auto& [k, e] : v.items()) sort_all(e);
    }
  };
  sort_all(j);
  return j;
}

/// The persisted part of the state, order-free.
inline nlohmann::json fingerprint(const zvm::EvmState& state) { return canonical_json(zvm::encode_evm_state(state)); }

}  // namespace ztest
