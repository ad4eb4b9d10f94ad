#pragma once
// The one door to the EVM side: a transaction against the `EvmState`, either
// answered natively by a built-in contract or run on the engine.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  Word gas_price;
};

struct EvmLog {
  Address address{};
  std::vector<Bytes32> topics;
  Bytes data;
};

/// Native coins the caller of `execute_evm_tx` credits to a native balance.
struct NativeCredit {
  std::string address;  // "0x" + 40 lowercase hex digits
  ztypes::Amount amount = 0;
};

struct EvmOutcome {
  Bytes output;
  std::vector<EvmLog> logs;
  std::vector<NativeCredit> native_credits;
  std::uint64_t gas_used = 0;
  bool success = true;
  std::optional<Address> created_address;
};

/// Runs one transaction on `state`. A call of a built-in contract address is
/// answered by that contract alone (accounts and storage untouched); anything
/// else runs on the engine with the fixed environment (chain id 1, block 0,
/// timestamp 1, unlimited block gas, base fee 0, zero coinbase) and every
/// account it loaded is written back, also after a revert or halt (the
/// caller's nonce and gas charge stay). Failures are texts beginning
/// "EVM execution error: " (refused, nothing written), "EVM revert: 0x…" or
/// "EVM halt: ", or a built-in contract's own text.
ztypes::Result<EvmOutcome> execute_evm_tx(EvmState& state, EvmTxInput input);

// ---- ABI word readers shared by the built-in contracts ----

/// Bytes 12..31 of the first word; fewer than 32 bytes: "ABI: address too short".
ztypes::Result<Address> abi_read_address(std::span<const std::uint8_t> bytes);
/// The first word big-endian; fewer than 32 bytes: "ABI: uint256 too short".
ztypes::Result<Word> abi_read_uint256(std::span<const std::uint8_t> bytes);
/// Offset word 32, length word, then the bytes zero-padded to a multiple of 32.
Bytes abi_encode_string(std::string_view text);

}  // namespace zvm
