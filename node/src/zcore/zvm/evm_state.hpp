#pragma once
// The EVM side of the node in one record: accounts and storage the engine runs
// against, receipts, the built-in token ledgers and the exchange pools.
// Changes made through the functions below are journaled while a checkpoint
// is open, so a failed transaction or a refused block can be undone exactly.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zcore/cow_map.hpp"
#include "zcore/kv_store.hpp"
#include "zcore/state_history.hpp"
#include "zcore/zvm/engine/evm.hpp"
#include "zcore/evm_receipt.hpp"
#include "ztypes/result.hpp"

namespace zvm {

using Word = uint256;

/// An account's EVM side. Its balance is the chain's balance of the address
/// (one balance per address), never kept here.
struct EvmAccount {
  std::uint64_t nonce = 0;
  Bytes32 code_hash{};
  std::shared_ptr<const Code> code;  // null: no code; present and empty is empty code
};

struct SlotKey {
  Address address{};
  Word slot;
  bool operator==(const SlotKey&) const = default;
};

struct StorageValue {
  Word previous;
  Word present;
};

/// (token_a, token_b) of a pool, or (owner, spender) of an allowance.
struct PairKey {
  Address a{};
  Address b{};
  bool operator==(const PairKey&) const = default;
};

struct LpKey {
  Address token_a{};
  Address token_b{};
  Address holder{};
  bool operator==(const LpKey&) const = default;
};

struct AmmPool {
  Word reserve_a;
  Word reserve_b;
};

// Keys hash by an xor-fold of their leading bytes.
struct AddressKeyHash {
  std::size_t operator()(const Address& a) const {
    std::uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, a.data() + 12, 8);
    return static_cast<std::size_t>(x ^ (y * 0x9e3779b97f4a7c15ULL));
  }
};
struct SlotKeyHash {
  std::size_t operator()(const SlotKey& k) const {
    return AddressKeyHash{}(k.address) ^ static_cast<std::size_t>(k.slot.w[0] * 0xff51afd7ed558ccdULL ^ k.slot.w[1] ^
                                                                   k.slot.w[2] ^ k.slot.w[3]);
  }
};
/// The slots a run read from the store, each as read (none: not stored), so
/// that holding them for the run's writes does not read them again.
using SlotReads = std::unordered_map<SlotKey, std::optional<StorageValue>, SlotKeyHash>;

struct PairKeyHash {
  std::size_t operator()(const PairKey& k) const {
    return AddressKeyHash{}(k.a) * 31 ^ AddressKeyHash{}(k.b);
  }
};
struct LpKeyHash {
  std::size_t operator()(const LpKey& k) const {
    return (AddressKeyHash{}(k.token_a) * 31 ^ AddressKeyHash{}(k.token_b)) * 31 ^ AddressKeyHash{}(k.holder);
  }
};

struct EvmState;

/// A read of the store that failed: the record (as zcore::record_name names
/// it) and its damage (zcore::damaged_record, with the store's reason).
struct FailedRead {
  std::string record;
  ztypes::Error damage;
};

/// Undo log behind checkpoints; entries are kept only while one is open.
struct EvmJournal {
  std::vector<std::function<void(EvmState&)>> undo;
  std::uint32_t open_checkpoints = 0;
};

/// The entries changed since the state was last stored (each written under
/// a key of its own), kept by every journaled change and its undo.
struct EvmChanges {
  bool everything = false;  // write every entry (a store to fill or convert)
  std::unordered_set<Address, AddressKeyHash> accounts;
  std::unordered_set<Address, AddressKeyHash> code;  // accounts whose code is new
  std::unordered_set<SlotKey, SlotKeyHash> storage;
  std::unordered_set<std::string> receipts;
  std::set<std::uint64_t> block_lists;
  std::unordered_set<Address, AddressKeyHash> wzanvo_balances, zwbtc_balances;
  std::unordered_set<PairKey, PairKeyHash> wzanvo_allowances, zwbtc_allowances, amm_pools, lp_supplies;
  std::unordered_set<LpKey, LpKeyHash> lp_balances;
  bool totals = false;
  bool drop_document = false;  // the whole-state document read at opening goes
};

using zcore::CowMap;

/// The maps share their contents with their copies until they change (see
/// cow_map.hpp), so copying a state costs the same at any size.
using AddressWords = CowMap<Address, Word, AddressKeyHash>;
using PairWords = CowMap<PairKey, Word, PairKeyHash>;

struct EvmState {
  CowMap<Address, EvmAccount, AddressKeyHash> accounts;
  CowMap<SlotKey, StorageValue, SlotKeyHash, 9> storage;
  /// Never changed once recorded (a later record replaces the pointer), so
  /// a reader may keep one after the chain lock is let go.
  CowMap<std::string, std::shared_ptr<const zcore::TxReceipt>, std::hash<std::string>> receipts;
  std::map<std::uint64_t, std::vector<std::string>> block_tx_hashes;
  AddressWords wzanvo_balances;
  PairWords wzanvo_allowances;
  AddressWords zwbtc_balances;
  PairWords zwbtc_allowances;
  CowMap<PairKey, AmmPool, PairKeyHash> amm_pools;
  CowMap<LpKey, Word, LpKeyHash> lp_balances;
  PairWords lp_supplies;
  Word wzanvo_total_supply;
  Word zwbtc_total_supply;

  // Bookkeeping, not part of the persisted record.
  EvmJournal journal;
  EvmChanges changes;
  /// Non-zero slots per address, so the engine can tell a create collision
  /// without scanning `storage`.
  CowMap<Address, std::uint64_t, AddressKeyHash> nonzero_slots;
  /// Callers allowed to mint zWBTC: the chain's list (chain_settings.hpp).
  std::unordered_set<Address, AddressKeyHash> zwbtc_minters;
  /// Where the live state notes each entry before its first change in a
  /// block (evm_history.hpp); none for copies, which keep no history.
  std::shared_ptr<zcore::StateHistory> history;

  // What is held in memory and what only the store holds (evm_store.hpp).
  /// The live state's store: receipts and slots not held are read there,
  /// and copies take their snapshots of it. None: everything is held.
  zcore::KvStore* store = nullptr;
  /// Where a slot not in `storage` is read: the store for the live state, a
  /// snapshot of it taken with a copy for the copy.
  std::shared_ptr<zcore::KvReader> backing;
  /// Some slot is held only by the store.
  bool slots_evicted = false;
  /// The store can give snapshots, so clean slots may leave memory.
  bool slots_evictable = false;
  /// Slots held after a trim at most (clean ones leave past it). Each costs
  /// a few hundred bytes; calls ran as fast at this bound as at four times it.
  std::size_t max_held_slots = std::size_t{1} << 14;
  /// Receipt lists of blocks from this one on are all held; older ones may
  /// be in the store only.
  std::uint64_t receipts_held_from = 0;
  /// Copies only: addresses whose whole storage a call's override replaced,
  /// so that the store is not asked for their slots.
  std::unordered_set<Address, AddressKeyHash> storage_replaced;
  /// The first store read that failed since it was last taken; such a read
  /// answers as if nothing were stored, so a run that met it is refused.
  mutable std::optional<FailedRead> read_failure;
};

inline constexpr Address make_builtin_address(std::uint8_t hi, std::uint8_t lo) {
  Address a{};
  a[18] = hi;
  a[19] = lo;
  return a;
}
inline constexpr Address WZANVO_CONTRACT = make_builtin_address(0x10, 0x01);
inline constexpr Address AMM_ROUTER_CONTRACT = make_builtin_address(0x10, 0x02);
inline constexpr Address ZWBTC_CONTRACT = make_builtin_address(0x10, 0x03);

/// A fresh state: the three built-in contract accounts (nonce 1, code 0xfe,
/// code hash of 32 zero bytes) and nothing else.
EvmState new_evm_state();

/// The copy a read-only call runs on: what execution reads (accounts,
/// storage, ledgers, pools, shares, supplies, minters), shared with `state`
/// until either changes, so it is made in a few microseconds at any size.
/// Receipts and the per-block lists, which no call reads, are left out.
/// When some slot is held only by the store, the copy reads such slots from
/// a snapshot of the store taken now, so a later block's writes stay unseen.
/// A view of a view reads what its source reads (the same store snapshot).
EvmState evm_call_view(const EvmState& state);

/// Sets `view`, made by `evm_call_view` from `state` (which has not changed
/// since), back to what it was when made, whatever the runs and overrides on
/// it changed; false, changing nothing, for a view that cannot be (one that
/// reads slots from a store snapshot, or with a checkpoint open).
bool evm_call_view_reset(EvmState& view, const EvmState& state);

/// True when `view`, made by `evm_call_view` from `state`, still reads as
/// `state` does: nothing execution reads has changed in either since (a
/// change undone counts), no checkpoint of the view is open, and the store
/// snapshot it reads slots from (if any) was not let go by a reopening.
bool evm_call_view_current(const EvmState& view, const EvmState& state);

/// The prepared form of code bytes with the code hash given (the built-ins
/// carry a zero hash, not the digest of their code).
std::shared_ptr<const Code> make_code_with_hash(std::span<const std::uint8_t> bytes, const Bytes32& hash);

// ---- checkpoints (undo journal) ----

struct EvmCheckpoint {
  std::size_t journal_size = 0;
};

/// Opens a checkpoint; every change made afterwards can be undone with
/// `evm_rollback`. Checkpoints nest and must be closed in reverse order.
EvmCheckpoint evm_checkpoint(EvmState& state);
/// Undoes every change since `cp` and closes it.
void evm_rollback(EvmState& state, EvmCheckpoint cp);
/// Keeps the changes since `cp` and closes it (an outer checkpoint can still undo them).
void evm_commit(EvmState& state, EvmCheckpoint cp);

// ---- journaled changes: every writer of the state goes through these ----

void put_account(EvmState& state, const Address& address, EvmAccount account);
/// `reads`: what the run that wrote the slot read of the store, if anything.
void put_slot(EvmState& state, const Address& address, const Word& slot, StorageValue value,
              const SlotReads* reads = nullptr);
/// Removes the account entry (code included), as a contract that destroys
/// itself in the transaction that created it goes; nothing when it has none.
void erase_account(EvmState& state, const Address& address);
/// Removes a slot entry; nothing when it has none.
void erase_slot(EvmState& state, const SlotKey& key);
/// The slot's entry, held or read from the backing store (a read that fails
/// is noted in `read_failure` and answers none); the entry of a slot read from
/// the store is noted in `reads`, when given.
std::optional<StorageValue> find_slot(const EvmState& state, const SlotKey& key, SlotReads* reads = nullptr);
/// The slot's present value (0 when unset).
Word slot_value(const EvmState& state, const SlotKey& key);
/// Brings a slot only the store holds into memory, clean, before a change,
/// so the count of non-zero slots and the journal see its value. False when
/// the store could not be read (noted in `read_failure`). A slot in `reads`
/// is taken as read there, not read again.
bool hold_slot(EvmState& state, const SlotKey& key, const SlotReads* reads = nullptr);
/// A copy's override of an account's whole storage: its slots are gone and
/// none is read from the store any more.
void replace_storage(EvmState& state, const Address& address);
/// A slot as a stored record gives it (previous = present): not journaled and
/// not counted as changed.
void restore_slot(EvmState& state, const SlotKey& key, const Word& value);
/// Sets or removes a slot of a copy (none: unset), keeping the count of
/// non-zero slots; not journaled, not counted as changed.
void set_slot_entry(EvmState& state, const SlotKey& key, const std::optional<StorageValue>& value);
/// Appends the id to `block_tx_hashes` under its block number, then stores
/// the receipt under its id, replacing any earlier one.
void record_receipt(EvmState& state, zcore::TxReceipt receipt);

enum class Token { wzanvo, zwbtc };
void set_token_balance(EvmState& state, Token token, const Address& holder, const Word& amount);
void set_token_allowance(EvmState& state, Token token, const Address& owner, const Address& spender,
                         const Word& amount);
void set_token_total_supply(EvmState& state, Token token, const Word& amount);
void set_amm_pool(EvmState& state, const PairKey& pair, const AmmPool& pool);
void set_lp_balance(EvmState& state, const LpKey& key, const Word& shares);
void set_lp_supply(EvmState& state, const PairKey& pair, const Word& shares);

}  // namespace zvm
