#pragma once
// The EVM state kept across restarts: one compact JSON document under the
// store key "evm_state".
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zcore/evm_seam.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace zvm {

using zcore::kEvmStateKey;

/// The two store operations the snapshot needs.
class EvmSnapshotStore {
 public:
  virtual ~EvmSnapshotStore() = default;
  /// The value under `key`, none when absent, or the store's error.
  virtual ztypes::Result<std::optional<std::string>> get(std::string_view key) = 0;
  /// Writes `value` under `key`, replacing the old value.
  virtual ztypes::Status put(std::string_view key, std::string_view value) = 0;
};

/// The whole state as the compact document (all seven members, lists in map
/// order). Callers that write the block in the same store batch use this.
std::string encode_evm_state(const EvmState& state);

/// The same document for a state saved after every block: each part keeps its
/// text until the state's `part_changed` says it moved, so a block that
/// changed one holder re-encodes that ledger alone, not the receipts of every
/// earlier block. Every writer of the state goes through the journaled
/// functions, which is what keeps the cached parts true.
class EvmSnapshotEncoder {
 public:
  std::string encode(const EvmState& state);

 private:
  const EvmState* state_ = nullptr;
  bool primed_ = false;
  std::array<std::uint64_t, kSnapshotParts> seen_{};
  std::array<std::string, kSnapshotParts> parts_;
};

/// Writes the document under "evm_state". A failed write prints
/// "⚠️  EVM state save failed: {}" on standard error; the old document stays.
void save_evm_state(const EvmState& state, EvmSnapshotStore& store, ztypes::LogSink& log);

/// Merges the stored document into `state`. No entry, a store error or an
/// unreadable document change nothing and print nothing; after a merge the
/// line "✅ EVM state loaded: {} accounts, {} storage slots, {} receipts" is
/// printed unless all three counts are 0. A document written when the EVM
/// side kept balances of its own lists them: each non-zero one goes to `held`
/// (when given) for the caller to move to the chain's balances.
void load_evm_state(EvmState& state, EvmSnapshotStore& store, ztypes::LogSink& log,
                    std::vector<std::pair<Address, Word>>* held = nullptr);

/// Merges a document already read from the store; false when it is unreadable
/// (then nothing changed).
bool merge_evm_state_document(EvmState& state, std::string_view document, ztypes::LogSink& log,
                              std::vector<std::pair<Address, Word>>* held = nullptr);

/// Word text of the snapshot: lowercase hex without leading zeros, "0" for 0.
std::string word_text(const Word& value);

}  // namespace zvm
