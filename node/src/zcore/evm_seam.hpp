#pragma once
// What the chain needs of the EVM: run one transaction, keep its receipt,
// roll back a failed change, and give the snapshot stored under "evm_state".
// The engine plugs in behind this interface; tests use a fake.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zcore/evm_receipt.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace zcore {

class KvStore;

/// The store key of the EVM snapshot document.
inline constexpr std::string_view kEvmStateKey = "evm_state";

using EvmAddress = std::array<std::uint8_t, 20>;

/// The block a transaction runs in, as the EVM sees it; the gas limit and
/// base fee are the chain's own (chain_settings.hpp).
struct EvmBlock {
  std::uint64_t chain_id = 0;
  std::uint64_t number = 0;
  std::uint64_t timestamp = 0;
};

/// The chain's balances. An address has one balance, which the EVM reads and
/// changes through this: what BALANCE answers is the account's balance.
class EvmBalances {
 public:
  virtual ~EvmBalances() = default;
  virtual ztypes::Amount balance(const EvmAddress& address) const = 0;
  virtual void set_balance(const EvmAddress& address, ztypes::Amount value) = 0;
};

struct EvmAccessListEntry {
  EvmAddress address{};
  std::vector<std::array<std::uint8_t, 32>> storage_keys;
};

struct EvmCall {
  EvmAddress caller{};
  std::optional<EvmAddress> to;  // none: contract creation
  ztypes::Amount value = 0;
  std::vector<std::uint8_t> input;
  std::uint64_t gas_limit = 30'000'000;
  /// What the caller offers per gas (a legacy transaction its gas price in
  /// both); it pays min(max fee, base fee + priority fee) for each gas used.
  /// Both 0: the call runs unpriced, without the base-fee rule (read-only
  /// calls, and native methods whose fee is charged on the native side).
  ztypes::Amount max_fee_per_gas = 0;
  ztypes::Amount max_priority_fee_per_gas = 0;
  std::vector<EvmAccessListEntry> access_list;
  /// A wallet's transaction: the caller's account takes this nonce before the
  /// run, so a creation lands at the address the wallet computed from it.
  std::optional<std::uint64_t> caller_nonce;
  EvmBlock block;
};

struct EvmLogEntry {
  EvmAddress address{};
  std::vector<std::array<std::uint8_t, 32>> topics;
  std::vector<std::uint8_t> data;
};

struct EvmResult {
  std::vector<EvmLogEntry> logs;  // empty unless it succeeded
  std::uint64_t gas_used = 0;     // after the refund; what the fee is charged for
  bool success = false;
  /// Why it failed: "EVM revert: 0x…", "EVM halt: …" or a built-in contract's text.
  std::string failure;
  std::optional<EvmAddress> created;
  /// What the call returned, or the revert data.
  std::vector<std::uint8_t> output;
};

class EvmExecutor {
 public:
  virtual ~EvmExecutor() = default;
  /// Runs one transaction against the EVM state and `balances`. A refusal
  /// before it runs ("EVM execution error: …") changes nothing. Once it runs,
  /// the fee (gas used × price) and the caller's nonce stay whether it
  /// succeeds or fails; its value and other changes only when it succeeds.
  virtual ztypes::Result<EvmResult> execute(const EvmCall& call, EvmBalances& balances) = 0;
  /// True when code is held at the address (the built-in contracts included).
  virtual bool has_code(const EvmAddress& address) const = 0;
  /// Adds the id to the block's list and stores the receipt under its id.
  virtual void record_receipt(zcore::TxReceipt receipt) = 0;
  /// A mark to return to; marks nest.
  virtual std::uint64_t checkpoint() = 0;
  /// Undoes every change made since the mark.
  virtual void revert_to(std::uint64_t mark) = 0;
  /// Keeps the changes made since the mark.
  virtual void commit(std::uint64_t mark) = 0;
  /// Moves whenever anything the snapshot holds changes.
  virtual std::uint64_t mutation_count() const = 0;
  /// The compact JSON stored under "evm_state"; empty when there is nothing to store.
  virtual std::string snapshot_json() const = 0;
  /// Reads "evm_state" into the state; any problem leaves the state as it was.
  /// Coins a document written before balances were one per address holds on
  /// the EVM side move to `balances`; answers whether any did (the document
  /// must then be written again).
  virtual bool load_snapshot(KvStore& store, ztypes::LogSink& log, EvmBalances& balances) = 0;
};

/// The executor used when no engine is plugged in: every call fails, nothing is stored.
std::unique_ptr<EvmExecutor> make_null_evm();

}  // namespace zcore
