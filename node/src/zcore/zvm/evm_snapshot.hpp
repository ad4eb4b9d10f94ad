#pragma once
// The whole-state JSON document that stores kept under "evm_state" before the
// state had keys of its own (evm_store.hpp): read once at opening to convert it.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zcore/evm_seam.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace zvm {

using zcore::kEvmStateKey;

/// The whole state as the compact document (all seven members, lists in map
/// order): what the store held before the state had keys of its own, and a
/// full picture of the state for comparisons.
std::string encode_evm_state(const EvmState& state);

/// Merges a document read from the store: entries inserted or replaced,
/// never removed. False when it is unreadable (then nothing changed); after a
/// merge the line "✅ EVM state loaded: {} accounts, {} storage slots, {}
/// receipts" is printed unless all three counts are 0. A document written
/// when the EVM side kept balances of its own lists them: each non-zero one
/// goes to `held` (when given) for the caller to move to the chain's balances.
bool merge_evm_state_document(EvmState& state, std::string_view document, ztypes::LogSink& log,
                              std::vector<std::pair<Address, Word>>* held = nullptr);

}  // namespace zvm
