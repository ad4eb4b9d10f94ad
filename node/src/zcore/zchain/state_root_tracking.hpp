#pragma once
// The state root kept from the balance changes themselves: every change made
// through the chain's balance operations names its key, so the root after a
// block rehashes only what those keys touched instead of comparing every
// balance with the cached tree.
#include <string>

namespace zchain {
struct Blockchain;
}

namespace zchain::detail {

/// Called before the balance under `key` changes (or is created or removed).
void note_root_change(Blockchain& chain, const std::string& key);

/// Stops trusting the noted changes: the next root compares every balance.
/// For code that writes `balances` directly.
void forget_root_changes(Blockchain& chain);

/// The same value as compute_state_root; from the noted changes when every
/// change since the last root was noted.
std::string tracked_state_root(Blockchain& chain);

}  // namespace zchain::detail
