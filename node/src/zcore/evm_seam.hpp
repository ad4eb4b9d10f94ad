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

struct EvmCall {
  EvmAddress caller{};
  std::optional<EvmAddress> to;  // none: contract creation
  ztypes::Amount value = 0;
  std::vector<std::uint8_t> input;
  std::uint64_t gas_limit = 30'000'000;
  std::uint64_t gas_price = 1;
  /// A wallet's transaction: the caller's account takes this nonce before the
  /// run, so a creation lands at the address the wallet computed from it.
  std::optional<std::uint64_t> caller_nonce;
  /// A wallet's transaction: `value` comes from the caller's native balance,
  /// so it is put into the caller's EVM balance before an engine run.
  bool value_from_native = false;
};

struct EvmLogEntry {
  EvmAddress address{};
  std::vector<std::array<std::uint8_t, 32>> topics;
  std::vector<std::uint8_t> data;
};

/// Native coins the EVM side releases to an "0x" address text.
struct EvmNativeCredit {
  std::string address;
  ztypes::Amount amount = 0;
};

struct EvmResult {
  std::vector<EvmLogEntry> logs;
  std::vector<EvmNativeCredit> native_credits;
  std::uint64_t gas_used = 0;
  bool success = false;
  std::optional<EvmAddress> created;
  /// What the call returned.
  std::vector<std::uint8_t> output;
};

class EvmExecutor {
 public:
  virtual ~EvmExecutor() = default;
  /// Runs one transaction; texts begin "EVM revert: ", "EVM halt: " or "EVM execution error: ".
  virtual ztypes::Result<EvmResult> execute(const EvmCall& call) = 0;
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
  virtual void load_snapshot(KvStore& store, ztypes::LogSink& log) = 0;
};

/// The executor used when no engine is plugged in: every call fails, nothing is stored.
std::unique_ptr<EvmExecutor> make_null_evm();

}  // namespace zcore
