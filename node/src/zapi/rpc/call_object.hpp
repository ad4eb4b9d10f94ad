#pragma once
// What eth_call and eth_estimateGas run: the call object and the state
// overrides (their third parameter), read before any lock is taken and refused
// (-32602) when malformed, never read as empty. Overrides change only the
// call's own view of the state: nothing of them reaches the chain.
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/evm_seam.hpp"
#include "zcore/zvm/engine/uint256.hpp"
#include "ztypes/amount.hpp"

namespace zapi {

struct CallObject {
  std::optional<zcore::EvmAddress> to;  // none: a creation, `data` its init code
  zcore::EvmAddress from{};             // the zero address when not given
  std::vector<std::uint8_t> data;
  ztypes::Amount value = 0;
  std::vector<zcore::EvmAccessListEntry> access_list;
};

/// Reads a call object: "to" and "from" (addresses; left out or null: a
/// creation, the zero address), "data" or "input" (hex; both given must
/// agree), "value" (a hex quantity), "accessList". "gas", "nonce",
/// "gasPrice", "maxFeePerGas" and "maxPriorityFeePerGas" are not read, but
/// refused (-32602) when they are no hex quantity; other members are not
/// looked at. A value no balance can hold (2^128 or more) is refused as
/// insufficient funds (-32000).
std::variant<CallObject, JsonRpcResponse> read_call_object(const json& object);

/// One account's overrides.
struct AccountOverride {
  std::optional<ztypes::Amount> balance;
  std::optional<std::uint64_t> nonce;
  std::optional<std::vector<std::uint8_t>> code;
  /// Slots set; with `replace_storage` every other slot reads as zero.
  std::map<zvm::uint256, zvm::uint256> slots;
  bool replace_storage = false;  // "state" rather than "stateDiff"
};

using StateOverrides = std::map<zcore::EvmAddress, AccountOverride>;

/// Reads the overrides object (absent or null: none): per address, any of
/// "balance", "nonce", "code", and "state" or "stateDiff" (not both), slots
/// and values as 32-byte hex. Members it does not know are not read, but
/// "movePrecompileToAddress", which it does not apply, is refused, as is code
/// at a built-in contract's address (those are answered natively, not by code).
std::variant<StateOverrides, JsonRpcResponse> read_state_overrides(const json* overrides);

/// Applies the overrides to a call view's EVM state and balances.
void apply_state_overrides(const StateOverrides& overrides, zcore::EvmExecutor& evm, zcore::EvmBalances& balances);

}  // namespace zapi
