/*
 * Keeps what one run reads and changes in memory, on top of a state view it never writes to.
 * account and slot load an entry on first use and hand out a reference to the cached copy. The
 * setters journal the old value along with each write, and revert pops the journal back to a
 * Checkpoint. A write made directly through such a reference skips the journal and survives a
 * revert, so changes belong in the setters. Loading is not journaled: entries stay cached after a
 * revert.
 */
#pragma once
// Per-run overlay over the caller's state view: loaded accounts and slots, warm marks,
// transient storage, logs and the refund counter, all changes undone through one journal.
// Internal to the engine.
#include <cstring>
#include <unordered_map>
#include <vector>

#include "zcore/zvm/engine/evm.hpp"

namespace zvm::detail {

// Takes the last eight of the address's 20 bytes, through memcpy because a byte array need not be
// aligned for a 64-bit read. The shift folds high bits into the low ones.
struct AddressHash {
  std::size_t operator()(const Address& a) const {
    std::uint64_t v;
    std::memcpy(&v, a.data() + 12, 8);
    return static_cast<std::size_t>(v ^ (v >> 29));
  }
};

struct WordHash {
  std::size_t operator()(const uint256& w) const {
    return static_cast<std::size_t>(w.w[0] ^ (w.w[1] * 0x9e3779b97f4a7c15ULL) ^ w.w[2] ^ (w.w[3] >> 7));
  }
};

// original is filled at load; set_storage and revert write only present, so the value from before
// the run stays available for comparison.
struct SlotEntry {
  uint256 original;
  uint256 present;
  bool warm = false;
};

struct AccountEntry {
  Address address{};
  bool existed = false;  // in the state view before the run
  bool alive = false;    // exists now
  uint256 balance;
  std::uint64_t nonce = 0;
  std::shared_ptr<const Code> code;
  bool had_storage = false;
  bool warm = false;
  bool created = false;
  bool destructed = false;
  bool touched = false;
  std::unordered_map<uint256, SlotEntry, WordHash> slots;

  // Dereferences code, so the pointer must not be null: account() falls back to empty_code(), and
  // set_code needs a real object.
  bool is_empty() const { return nonce == 0 && !balance && code->size == 0; }
  bool is_dead() const { return !alive || is_empty(); }
};

enum class JournalKind : std::uint8_t {
  balance, nonce, code, storage, transient, warm_account, warm_slot, alive, created, destructed, touched, refund
};

// old holds a balance or slot value, or a nonce or refund in its lowest limb. Only refund entries
// have a null account. The raw pointer stays valid because unordered_map does not move its
// elements on a rehash.
struct JournalEntry {
  JournalKind kind;
  AccountEntry* account;
  uint256 key;
  uint256 old;
  std::shared_ptr<const Code> old_code;
};

// Two lengths instead of a copy of the state, so nested calls can each take one cheaply. Revert
// inner checkpoints before outer ones, since the journal only shrinks back to a length it has
// already had.
struct Checkpoint {
  std::size_t journal_size;
  std::size_t log_count;
};

struct TransientKey {
  Address address;
  uint256 slot;
  bool operator==(const TransientKey&) const = default;
};
struct TransientHash {
  std::size_t operator()(const TransientKey& k) const { return AddressHash{}(k.address) ^ WordHash{}(k.slot); }
};

class World {
 public:
  // Only a reference is kept, so the view must outlive this object.
  explicit World(const StateView& view) : view_(view) {}

  // An address unknown to the view is cached too, with alive false and empty code, so the view is
  // asked once per address.
  AccountEntry& account(const Address& address) {
    auto it = accounts_.find(address);
    if (it != accounts_.end()) return it->second;
    AccountEntry& e = accounts_[address];
    e.address = address;
    if (auto info = view_.account(address)) {
      e.existed = e.alive = true;
      e.balance = info->balance;
      e.nonce = info->nonce;
      e.code = info->code ? info->code : empty_code();
      e.had_storage = info->has_storage;
    } else {
      e.code = empty_code();
    }
    return e;
  }

  SlotEntry& slot(AccountEntry& acc, const uint256& key) {
    auto it = acc.slots.find(key);
    if (it != acc.slots.end()) return it->second;
    SlotEntry& s = acc.slots[key];
    // A created account starts with empty storage (a create over storage is refused).
    if (!acc.created) s.original = s.present = view_.storage(acc.address, key);
    return s;
  }

  Checkpoint checkpoint() const { return {journal_.size(), logs.size()}; }

  void revert(const Checkpoint& cp) {
    // Newest first, so the oldest value wins: a balance set from 5 to 7 to 9 left 5 and 7 in the
    // journal, and undoing restores 7, then 5.
    while (journal_.size() > cp.journal_size) {
      JournalEntry& j = journal_.back();
      AccountEntry* a = j.account;
      switch (j.kind) {
        case JournalKind::balance: a->balance = j.old; break;
        case JournalKind::nonce: a->nonce = j.old.w[0]; break;
        case JournalKind::code: a->code = std::move(j.old_code); break;
        case JournalKind::storage: a->slots[j.key].present = j.old; break;
        case JournalKind::transient: transient_[TransientKey{a->address, j.key}] = j.old; break;
        case JournalKind::warm_account: a->warm = false; break;
        case JournalKind::warm_slot: a->slots[j.key].warm = false; break;
        case JournalKind::alive: a->alive = false; break;
        case JournalKind::created: a->created = false; break;
        case JournalKind::destructed: a->destructed = false; break;
        case JournalKind::touched: a->touched = false; break;
        case JournalKind::refund: refund = static_cast<std::int64_t>(j.old.w[0]); break;
      }
      journal_.pop_back();
    }
    logs.resize(cp.log_count);
  }

  // Journals only a change from false to true, which lets revert clear the flag without a stored
  // value. A second entry for a flag already set would let an inner revert clear what an outer
  // call had set.
  void touch(AccountEntry& a) {
    if (!a.alive) {
      a.alive = true;
      journal_.push_back({JournalKind::alive, &a, {}, {}, {}});
    }
    if (!a.touched) {
      a.touched = true;
      journal_.push_back({JournalKind::touched, &a, {}, {}, {}});
    }
  }

  void set_balance(AccountEntry& a, const uint256& v) {
    touch(a);
    journal_.push_back({JournalKind::balance, &a, {}, a.balance, {}});
    a.balance = v;
  }
  void add_balance(AccountEntry& a, const uint256& v) { set_balance(a, a.balance + v); }
  void sub_balance(AccountEntry& a, const uint256& v) { set_balance(a, a.balance - v); }

  void set_nonce(AccountEntry& a, std::uint64_t n) {
    touch(a);
    journal_.push_back({JournalKind::nonce, &a, {}, uint256(a.nonce), {}});
    a.nonce = n;
  }

  void set_code(AccountEntry& a, std::shared_ptr<const Code> code) {
    touch(a);
    journal_.push_back({JournalKind::code, &a, {}, {}, a.code});
    a.code = std::move(code);
  }

  // s must be the entry of a under key, because revert finds it again by that pair.
  void set_storage(AccountEntry& a, SlotEntry& s, const uint256& key, const uint256& v) {
    journal_.push_back({JournalKind::storage, &a, key, s.present, {}});
    s.present = v;
  }

  /// Marks an account warm; answers whether it was cold.
  bool warm_account(AccountEntry& a) {
    if (a.warm) return false;
    a.warm = true;
    journal_.push_back({JournalKind::warm_account, &a, {}, {}, {}});
    return true;
  }

  bool warm_slot(AccountEntry& a, SlotEntry& s, const uint256& key) {
    if (s.warm) return false;
    s.warm = true;
    journal_.push_back({JournalKind::warm_slot, &a, key, {}, {}});
    return true;
  }

  void mark_created(AccountEntry& a) {
    touch(a);
    if (!a.created) {
      a.created = true;
      journal_.push_back({JournalKind::created, &a, {}, {}, {}});
    }
  }

  void mark_destructed(AccountEntry& a) {
    if (!a.destructed) {
      a.destructed = true;
      journal_.push_back({JournalKind::destructed, &a, {}, {}, {}});
    }
  }

  uint256 tload(const Address& addr, const uint256& key) const {
    auto it = transient_.find(TransientKey{addr, key});
    return it == transient_.end() ? uint256{} : it->second;
  }

  void tstore(AccountEntry& a, const uint256& key, const uint256& v) {
    // A missing cell is created as zero, so undoing a first write restores zero, which tload also
    // answers for an absent key.
    uint256& cell = transient_[TransientKey{a.address, key}];
    journal_.push_back({JournalKind::transient, &a, key, cell, {}});
    cell = v;
  }

  void add_refund(std::int64_t delta) {
    // A negative counter survives the trip through the unsigned word: -1 is stored as 2^64 - 1 and
    // cast back to -1 by revert.
    journal_.push_back({JournalKind::refund, nullptr, {}, uint256(static_cast<std::uint64_t>(refund)), {}});
    refund += delta;
  }

  std::unordered_map<Address, AccountEntry, AddressHash>& accounts() { return accounts_; }

  std::vector<Log> logs;
  std::int64_t refund = 0;

 private:
  const StateView& view_;
  std::unordered_map<Address, AccountEntry, AddressHash> accounts_;
  std::unordered_map<TransientKey, uint256, TransientHash> transient_;
  std::vector<JournalEntry> journal_;
};

}  // namespace zvm::detail
