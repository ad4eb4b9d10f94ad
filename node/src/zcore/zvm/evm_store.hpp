#pragma once
// The EVM state in the store, one record per entry under "state:evm:": an
// EVM transaction writes what it changed (its accounts, slots, code, receipt
// and the ledgers it moved) in the batch of its block, never the whole state.
//   a:<address>           nonce (8 bytes), code hash (32), has code (1); balances are the chain's
//   c:<address>           the account's code bytes
//   s:<address><slot>     the slot's value (32 bytes)
//   r:<tx id>             the receipt (JSON, with its logs)
//   b:<block, 20 digits>  the ids of the block's receipts in recording order (JSON)
//   wb: zb:<holder>       WZANVO / zWBTC balance; wa: za:<owner><spender> allowance
//   p:<token a><token b>  pool reserves (2 × 32 bytes)
//   lb:<a><b><holder>     pool share; ls:<a><b> total shares
//   meta                  format 1 (1 byte), the WZANVO and zWBTC supplies; its presence marks the records
// Addresses and slots are lower-case hex, numbers big-endian.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zcore/kv_store.hpp"
#include "zcore/stored_records.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "ztypes/result.hpp"

namespace zvm {

inline constexpr std::string_view kEvmRecordPrefix = "state:evm:";
inline constexpr std::string_view kEvmMetaKey = "state:evm:meta";
inline constexpr std::string_view kEvmSlotPrefix = "state:evm:s:";
inline constexpr std::string_view kEvmReceiptPrefix = "state:evm:r:";
inline constexpr std::string_view kEvmBlockListPrefix = "state:evm:b:";

/// Adds every entry changed since the changes were last stored (every entry
/// after `mark_all_evm_changed`) to the batch: its record, or its removal
/// when a rollback took the entry away.
void put_evm_changes(const EvmState& state, zcore::WriteBatch& batch);

/// The batch holding the changes was written: nothing is changed any more.
void evm_changes_stored(EvmState& state);

/// Counts every entry as changed (a store to fill or to convert).
void mark_all_evm_changed(EvmState& state);

/// What the store holds, for the opening line.
struct EvmRecordCounts {
  std::size_t accounts = 0;
  std::size_t slots = 0;
  std::size_t receipts = 0;
};

/// Reads the records into the state (entries replaced, nothing removed), with
/// no entry counted as changed. Receipts and block lists stay in the store,
/// read when asked for; slots past the state's bound too (each record is
/// still read once, so damage stops the opening). False when the store holds
/// no records; an error when it cannot be read (the state may then be partly
/// read). From then on the state reads what it does not hold from `store`.
ztypes::Result<bool> load_evm_records(EvmState& state, zcore::KvStore& store, EvmRecordCounts* counts = nullptr);

// ---- held in memory or read from the store ----

/// A receipt held in memory or read from the store, shared: it stays valid
/// and unchanged however the state changes after.
using ReceiptRef = std::shared_ptr<const zcore::TxReceipt>;

/// The receipt stored under the id; null when there is none.
ztypes::Result<ReceiptRef> find_receipt(const EvmState& state, std::string_view id);
/// The receipts of a block, in recording order.
ztypes::Result<std::vector<ReceiptRef>> block_receipts(const EvmState& state, std::uint64_t block);

/// A receipt found under the chain's lock, to be read after it on any thread
/// while the state goes on changing: one held in memory is shared, and one
/// only the store holds is read from a snapshot of the store taken when it
/// was found, so that reading it, the costly part, needs no lock. A store
/// that keeps no snapshots is read when the receipt is found. Damage met in
/// the store is answered as the `damaged` given to the read (or the take,
/// for a store read at once) answers it.
class LaterReceipt {
 public:
  /// No receipt.
  LaterReceipt() = default;
  explicit LaterReceipt(ReceiptRef held) : held_(std::move(held)) {}
  LaterReceipt(std::shared_ptr<zcore::KvReader> snapshot, std::string id)
      : snapshot_(std::move(snapshot)), id_(std::move(id)) {}

  /// The receipt held when it was found: null when there is none, or when
  /// it is still to be read from the store.
  const ReceiptRef& held() const { return held_; }
  /// The store is still to be read.
  bool in_store() const { return snapshot_ != nullptr; }
  /// The receipt; null when there is none; the store's damage as the error.
  ztypes::Result<ReceiptRef> read(const zcore::StoredDamage& damaged) const;
  /// The same receipt, read from what `wrap` makes of the snapshot when it
  /// is still to be read from the store (a view that bounds what is read).
  LaterReceipt through(const std::function<std::shared_ptr<zcore::KvReader>(std::shared_ptr<zcore::KvReader>)>& wrap) const {
    return snapshot_ ? LaterReceipt(wrap(snapshot_), id_) : *this;
  }

 private:
  ReceiptRef held_;
  std::shared_ptr<zcore::KvReader> snapshot_;
  std::string id_;
};

/// find_receipt, its read of the store left for later.
ztypes::Result<LaterReceipt> take_receipt(const EvmState& state, std::string_view id,
                                          const zcore::StoredDamage& damaged);

/// Reads the receipts taken, in order, leaving out those that are none.
ztypes::Result<std::vector<ReceiptRef>> read_later_receipts(const std::vector<LaterReceipt>& receipts,
                                                            const zcore::StoredDamage& damaged);

/// A block's receipts found under the chain's lock, in recording order.
struct LaterBlockReceipts {
  std::uint64_t block = 0;
  std::vector<LaterReceipt> receipts;
};

/// The lists of the blocks `from` to `to` that only the store holds, to be
/// read after the chain's lock on any thread: snapshots of the store's lists
/// and receipts taken under it, with what memory held apart then.
struct LaterStoredLists {
  std::shared_ptr<zcore::KvReader> lists;
  std::shared_ptr<zcore::KvReader> receipts;
  std::uint64_t from = 0, to = 0;
  /// Blocks of the range whose lists are not the store's: held in memory
  /// (taken with them) or changed and not yet written.
  std::set<std::uint64_t> apart;
  /// Receipts changed and not yet written, as memory held them (null: none).
  std::map<std::string, ReceiptRef, std::less<>> unwritten;
};

/// The receipts of a range of blocks found under the chain's lock: those of
/// the blocks whose lists memory holds, and the older lists only the store
/// holds, none of them read yet.
struct LaterRange {
  std::vector<LaterBlockReceipts> blocks;
  std::optional<LaterStoredLists> stored;
  /// Something is still to be read from the store.
  bool in_store() const;
};

/// Most blocks whose lists a range takes from memory: a wider range takes
/// the store's view of them all (every list and receipt is written through),
/// those changed and not yet written aside, so the chain's lock is held for
/// no longer than a narrow range holds it.
inline constexpr std::size_t kHeldListsTakenAtMost = 256;

/// The blocks in [from, to] that hold receipts, in ascending order, however
/// wide the range (only such blocks are listed), as LaterReceipt takes them,
/// under the chain's lock: nothing is read from the store then, unless the
/// store keeps no snapshots.
ztypes::Result<LaterRange> take_range_receipts(const EvmState& state, std::uint64_t from, std::uint64_t to,
                                               const zcore::StoredDamage& damaged);
/// The same for one block.
ztypes::Result<LaterRange> take_block_receipts(const EvmState& state, std::uint64_t block,
                                               const zcore::StoredDamage& damaged);
/// Reads the blocks' receipts from the block `from` on, in order, visiting
/// each block that holds any until `visit` returns false; the receipts that
/// are none are left out. The store's damage met is the error, as `damaged`
/// answers it.
ztypes::Status visit_later_receipts(const LaterRange& range,
                                    const std::function<bool(std::uint64_t, std::vector<ReceiptRef>)>& visit,
                                    const zcore::StoredDamage& damaged, std::uint64_t from = 0);
/// The receipts of every block of the range, in order.
ztypes::Result<std::vector<ReceiptRef>> read_later_range(const LaterRange& range, const zcore::StoredDamage& damaged);

/// The receipts of a block the state no longer holds (below the blocks held),
/// for a read made once the chain's lock is let go: its list is read from
/// `lists` (a snapshot of the entries under kEvmBlockListPrefix taken under
/// the lock, or the store) and its receipts are left to be read from
/// `receipts` (the same for kEvmReceiptPrefix). Empty for a block with no list.
ztypes::Result<std::vector<LaterReceipt>> take_stored_block_receipts(zcore::KvReader& lists,
                                                                    const std::shared_ptr<zcore::KvReader>& receipts,
                                                                    std::uint64_t block,
                                                                    const zcore::StoredDamage& damaged);

/// Brings a block's list and an earlier receipt under the id, held only by
/// the store, into memory before a receipt is recorded.
void hold_receipt_entries(EvmState& state, std::uint64_t block, const std::string& id);

/// From now on the state reads what it does not hold from `store`, where
/// its changes are written (done by `load_evm_records`).
void attach_evm_store(EvmState& state, zcore::KvStore& store);

/// Lets go of what the store holds and no read needs in memory: receipts
/// and lists of blocks before `oldest_held`, and clean slots once more than
/// `max_held_slots` are held. Entries changed since the last write stay, and
/// nothing goes while a checkpoint is open or without a store.
void trim_evm_state(EvmState& state, std::uint64_t oldest_held);

}  // namespace zvm
