#pragma once
// What the chain needs of the EVM: run one transaction, keep its receipt,
// roll back a failed change, and store what changed with each block.
// The engine plugs in behind this interface; tests use a fake.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zcore/chain_rules.hpp"
#include "zcore/evm_receipt.hpp"
#include "zcore/state_history.hpp"
#include "zcore/stored_records.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"
#include "ztypes/stop_signal.hpp"

namespace zcore {

class KvStore;
struct WriteBatch;

/// The store key of the whole-state document that stores held before the
/// EVM state had keys of its own.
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
  std::uint64_t gas_limit = kBlockGasLimit;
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
  /// A native transfer: the caller's account keeps the nonce it had (native
  /// transfers count their own nonces), whatever the run does.
  bool keep_caller_nonce = false;
  EvmBlock block;
  /// Asked between instruction blocks: once it says stop, the run halts
  /// ("execution stopped"). Read-only calls only; a sealed run has none.
  const ztypes::StopSignal* stop = nullptr;
  /// What a store read the run could not make does with its damage: the
  /// error the run is refused with. None: "EVM execution error: " and the
  /// damage (zcore::damaged_record).
  StoredDamage damaged;
};

struct EvmLogEntry {
  EvmAddress address{};
  std::vector<std::array<std::uint8_t, 32>> topics;
  std::vector<std::uint8_t> data;
};

/// How a run that started ended short.
enum class EvmFailure : std::uint8_t {
  None,     // it succeeded
  Revert,   // the code reverted; `output` holds the revert data
  Halt,     // an exceptional halt: out of gas, a bad instruction, …
  Refused,  // a built-in contract refused the call
};

struct EvmResult {
  std::vector<EvmLogEntry> logs;  // empty unless it succeeded
  std::uint64_t gas_used = 0;     // after the refund; what the fee is charged for
  bool success = false;
  EvmFailure failure_kind = EvmFailure::None;
  /// Why it failed: "EVM revert: 0x…", "EVM halt: …" or a built-in contract's text.
  std::string failure;
  /// A halt's reason alone ("out of gas"); empty for any other failure.
  std::string halt_reason;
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
  /// An executor over a copy of the state as it is now, for read-only calls
  /// run after the chain lock is released. The copy shares with the state
  /// what neither changes, so taking it costs little at any size; what runs
  /// on it stays in it.
  virtual std::unique_ptr<EvmExecutor> call_view() const = 0;
  /// `call_view` as the state was after a block: `rewind`, the history's
  /// epochs after it (newest first), is applied to the copy when the copy is
  /// first used, so on the caller's thread after the chain lock is released.
  virtual std::unique_ptr<EvmExecutor> call_view_after(HistoryRewind rewind) const {
    (void)rewind;
    return call_view();
  }
  /// True when `view`, taken with `call_view` from this executor, still
  /// reads as this state does, so calls may share it instead of taking their
  /// own. False whenever that cannot be told.
  virtual bool call_view_current(const EvmExecutor& view) const {
    (void)view;
    return false;
  }
  /// Sets `view`, taken with `call_view` from this executor while it has
  /// not changed, back to what it was when taken, so another call may run on
  /// it; false when it cannot (the view is then to be dropped).
  virtual bool reset_call_view(EvmExecutor& view) const {
    (void)view;
    return false;
  }
  /// Sets a view taken with `call_view_after` back now rather than at its
  /// first use: call it before changing the view, so the set-back cannot
  /// overwrite the change.
  virtual void settle_view() {}
  /// The history of recent blocks the executor notes its changes in, so that
  /// reads can answer the state after a held block; none keeps nothing.
  virtual void record_history(std::shared_ptr<StateHistory> history) { (void)history; }
  /// The nonce of an account that holds code, as it is now or, with a block,
  /// as it was after that block; none for an address that held no code then.
  virtual std::optional<std::uint64_t> code_nonce(const EvmAddress& address,
                                                  std::optional<std::uint64_t> after_block) const {
    (void)address;
    (void)after_block;
    return std::nullopt;
  }
  /// Adds the id to the block's list and stores the receipt under its id.
  virtual void record_receipt(zcore::TxReceipt receipt) = 0;
  /// A mark to return to; marks nest.
  virtual std::uint64_t checkpoint() = 0;
  /// Undoes every change made since the mark.
  virtual void revert_to(std::uint64_t mark) = 0;
  /// Keeps the changes made since the mark.
  virtual void commit(std::uint64_t mark) = 0;
  /// Adds to the batch what changed since the changes were last stored, each
  /// entry under a key of its own.
  virtual void put_changes(WriteBatch& batch) const = 0;
  /// The batch holding the changes was written.
  virtual void changes_stored() = 0;
  /// Counts the whole state as changed: the next batch writes all of it.
  virtual void mark_all_changed() = 0;
  /// Lets go of what `store` (the chain's, where the changes are written)
  /// already holds and reads of the blocks from `oldest_held_block` on do not
  /// need in memory; it is read back from there when asked for. Called
  /// between operations, once their changes are stored.
  virtual void trim(KvStore& store, std::uint64_t oldest_held_block) {
    (void)store;
    (void)oldest_held_block;
  }
  /// Reads the stored state into the state at opening. A whole-state document
  /// stored before is read and converted once; coins such a document, written
  /// when the EVM side kept balances of its own, holds move to `balances`.
  /// A record that cannot be read fails it (zcore::damaged_record): the node
  /// does not start on part of its EVM state.
  virtual ztypes::Status load_state(KvStore& store, ztypes::LogSink& log, EvmBalances& balances) = 0;
};

/// The executor used when no engine is plugged in: every call fails, nothing is stored.
std::unique_ptr<EvmExecutor> make_null_evm();

}  // namespace zcore
