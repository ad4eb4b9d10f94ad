#pragma once
// The chain's EVM seam served by the real EVM state and execute_evm_tx.
#include <memory>

#include "zcore/evm_seam.hpp"
#include "zcore/zvm/evm_state.hpp"

namespace zvm {

/// An executor over a fresh `new_evm_state()`: runs transactions with
/// `execute_evm_tx`, records receipts, checkpoints with the state's journal,
/// stores its changes entry by entry (evm_store.hpp) and converts an old
/// store's "evm_state" document once when it loads.
std::unique_ptr<zcore::EvmExecutor> make_zvm_executor();

/// The EVM state behind an executor made by `make_zvm_executor`, or null for
/// any other executor (read-only calls run on its `evm_call_view`).
EvmState* evm_state_of(zcore::EvmExecutor& executor);
const EvmState* evm_state_of(const zcore::EvmExecutor& executor);

}  // namespace zvm
