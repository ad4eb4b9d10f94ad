#pragma once
// The EVM side of the history of recent blocks (zcore/state_history.hpp):
// how each changed entry is noted, and how a read finds it as it was after a
// held block, one entry at a time or as a whole view for a read-only call.
#include <cstdint>
#include <optional>

#include "zcore/state_history.hpp"
#include "zcore/zvm/evm_state.hpp"

namespace zvm {

// ---- noting (called by the journaled changes of evm_state.cpp) ----

/// Notes the account before a change; `code_changes` tells whether the
/// change gives it other code (its code is then kept with the note, since
/// no later state holds it).
void note_account(EvmState& state, const Address& address, bool code_changes);
void note_slot(EvmState& state, const SlotKey& key);
void note_token_balance(EvmState& state, Token token, const Address& holder);
void note_token_allowance(EvmState& state, Token token, const PairKey& key);
void note_total_supply(EvmState& state, Token token);
void note_amm_pool(EvmState& state, const PairKey& pair);
void note_lp_balance(EvmState& state, const LpKey& key);
void note_lp_supply(EvmState& state, const PairKey& pair);

// ---- reads of the live state (under the chain lock) ----

/// The account as it was after `block`; none when it did not exist then.
std::optional<EvmAccount> account_after(const EvmState& state, const Address& address, std::uint64_t block);
/// The slot's value after `block` (0 when it was unset).
Word slot_after(const EvmState& state, const SlotKey& key, std::uint64_t block);

/// Sets a view (a copy made by `evm_call_view`) back by the rewind's epochs,
/// newest first, so that it holds the state after the block they follow.
void rewind_view(EvmState& view, const zcore::HistoryRewind& rewind);

}  // namespace zvm
