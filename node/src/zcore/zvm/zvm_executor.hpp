#pragma once
// The chain's EVM seam served by the real EVM state and execute_evm_tx.
#include <memory>

#include "zcore/evm_seam.hpp"
#include "zcore/zvm/evm_state.hpp"

namespace zvm {

/// An executor over a fresh `new_evm_state()`: runs transactions with
/// `execute_evm_tx`, records receipts, checkpoints with the state's journal
/// and reads and writes the "evm_state" document.
std::unique_ptr<zcore::EvmExecutor> make_zvm_executor();

/// The EVM state behind an executor made by `make_zvm_executor`, or null for
/// any other executor (read-only calls clone it with `clone_zvm_state`).
EvmState* evm_state_of(zcore::EvmExecutor& executor);
const EvmState* evm_state_of(const zcore::EvmExecutor& executor);

}  // namespace zvm
