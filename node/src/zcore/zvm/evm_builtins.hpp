#pragma once
// Call entries of the three built-in contracts, reached only through the
// dispatch of `execute_evm_tx`. Each changes only its own ledgers.
#include <span>

#include "zcore/zvm/evm_exec.hpp"

namespace zvm {

/// WZANVO_CONTRACT (the wrapped native coin).
ztypes::Result<EvmOutcome> call_wzanvo(EvmState& state, const Address& caller, std::span<const std::uint8_t> data,
                                       const Word& value);
/// AMM_ROUTER_CONTRACT (the exchange router).
ztypes::Result<EvmOutcome> call_amm_router(EvmState& state, const Address& caller,
                                           std::span<const std::uint8_t> data, const Word& value);
/// ZWBTC_CONTRACT (the wrapped-bitcoin token).
ztypes::Result<EvmOutcome> call_zwbtc(EvmState& state, const Address& caller, std::span<const std::uint8_t> data,
                                      const Word& value);

}  // namespace zvm
