#pragma once
// The one door to the EVM side: a transaction against the `EvmState`, either
// answered natively by a built-in contract or run on the engine.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zcore/evm_seam.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/result.hpp"

namespace zvm {

struct EvmTxInput {
  Address caller{};
  std::optional<Address> target;  // none: create with `data` as init code
  Word value;
  Bytes data;
  std::uint64_t gas_limit = 0;
  /// Offered per gas (legacy: the gas price in both). Both 0: unpriced, run
  /// without the base-fee rule and charged nothing (read-only calls).
  Word max_fee_per_gas;
  Word max_priority_fee_per_gas;
  std::vector<AccessListEntry> access_list;
  zcore::EvmBlock block;
  const ztypes::StopSignal* stop = nullptr;  // see zcore::EvmCall::stop
};

struct EvmLog {
  Address address{};
  std::vector<Bytes32> topics;
  Bytes data;
};

/// Coins a built-in contract pays out of its own balance to a holder.
struct NativeCredit {
  Address address{};
  Word amount;
};

struct EvmOutcome {
  Bytes output;  // returned bytes, or the revert data
  std::vector<EvmLog> logs;
  std::vector<NativeCredit> native_credits;  // a built-in's payouts (moved by execute_evm_tx)
  std::uint64_t gas_used = 0;
  bool success = true;
  zcore::EvmFailure failure_kind = zcore::EvmFailure::None;
  std::string failure;         // "EVM revert: 0x…", "EVM halt: …" or a built-in contract's text
  std::string halt_reason;     // a halt's reason alone
  std::optional<Address> created_address;
};

/// The block environment the engine sees: the block's chain id, number and
/// timestamp, the chain's block gas limit and base fee, coinbase 0.
BlockEnv block_environment(const zcore::EvmBlock& block);

/// Runs one transaction on `state`, with `balances` as every account's
/// balance. A call of a built-in contract address is answered by that
/// contract (accounts and storage untouched; the value it takes goes to the
/// WZANVO contract's balance, which pays its withdrawals); anything else runs
/// on the engine and every account it loaded is written back. Refusals before
/// the run are errors beginning "EVM execution error: " and change nothing.
/// A run that fails keeps its fee (gas used × price, a built-in's refusal
/// using the intrinsic gas) and, on the engine, the caller's nonce; its other
/// changes are undone. Fees are burned: nobody is credited.
ztypes::Result<EvmOutcome> execute_evm_tx(EvmState& state, EvmTxInput input, zcore::EvmBalances& balances);

// ---- ABI word readers shared by the built-in contracts ----

/// Bytes 12..31 of the first word; fewer than 32 bytes: "ABI: address too short".
ztypes::Result<Address> abi_read_address(std::span<const std::uint8_t> bytes);
/// The first word big-endian; fewer than 32 bytes: "ABI: uint256 too short".
ztypes::Result<Word> abi_read_uint256(std::span<const std::uint8_t> bytes);
/// Offset word 32, length word, then the bytes zero-padded to a multiple of 32.
Bytes abi_encode_string(std::string_view text);

}  // namespace zvm
