#pragma once
// What each recent block changed, so that a read can answer the state after
// any block still held in memory, not only the newest.
//
// Per block (an epoch), the value before it of every entry the block changed:
// native balances and account nonces (the chain's), EVM accounts, storage
// slots, the built-in ledgers (the EVM's). An entry is noted once per epoch,
// at its first change, so the note holds its value after the block before.
// The state after block N is then, entry by entry, the value noted by the
// first epoch after N that changed it, or the value it has now when none did.
// Changes made between blocks (records whose coins move before the block
// that carries them) belong to the next block's epoch.
//
// Epochs are kept for the blocks held in memory and dropped with them;
// only epochs that changed something take room. Each is written to the store
// with the batch of its block, so the history survives a restart.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zcore/kv_store.hpp"
#include "ztypes/result.hpp"

namespace zcore {

/// Which map an entry belongs to; the numbers are part of the stored form.
enum class HistoryDomain : std::uint8_t {
  Balance = 1,       // key: balance key text; value: 16 bytes, little-endian
  AccountNonce = 2,  // key: balance key text; value: 8 bytes, little-endian
  EvmAccount = 16,   // key: 20 address bytes; value: zvm's account form
  EvmSlot = 17,      // key: address and 32-byte slot; value: previous and present words
  WzanvoBalance = 18,
  WzanvoAllowance = 19,
  ZwbtcBalance = 20,
  ZwbtcAllowance = 21,
  AmmPool = 22,
  LpBalance = 23,
  LpSupply = 24,
  WzanvoSupply = 25,  // key: empty
  ZwbtcSupply = 26,   // key: empty
};

struct HistoryEntry {
  HistoryDomain domain = HistoryDomain::Balance;
  std::string key;
  std::optional<std::string> before;  // none: the entry did not exist before the block
};

/// The values before one block of every entry it changed, in order of first change.
struct HistoryEpoch {
  std::uint64_t block = 0;
  std::vector<HistoryEntry> entries;
};

/// The epochs after a block, newest first: applied in that order onto the
/// current state, their values give the state after that block.
using HistoryRewind = std::vector<std::shared_ptr<const HistoryEpoch>>;

/// "state:hist:" followed by the block on 20 digits: one epoch.
inline constexpr std::string_view kHistoryPrefix = "state:hist:";
/// The oldest block whose after-state the stored epochs describe, 8 bytes little-endian.
inline constexpr std::string_view kHistoryFromKey = "state:histfrom";

std::string history_key(std::uint64_t block);
std::string encode_history_epoch(const HistoryEpoch& epoch);
ztypes::Result<HistoryEpoch> decode_history_epoch(std::uint64_t block, std::string_view bytes);

class StateHistory {
 public:
  // ---- recording (under the chain lock) ----

  /// Starts recording: the next block appended is `next_block`, and reads
  /// are exact from the state after `complete_from` on. `stored` are epochs
  /// read back from the store (the newest may be `next_block`'s, changes made
  /// before a restart and not yet in a block).
  void start(std::uint64_t next_block, std::uint64_t complete_from, std::vector<HistoryEpoch> stored = {});
  bool recording() const { return recording_; }

  /// Notes the value an entry has before its first change in the open epoch;
  /// `before` is asked only then. Nothing happens while not recording.
  template <class Before>
  void note(HistoryDomain domain, std::string_view key, Before&& before) {
    if (!recording_) return;
    if (HistoryEntry* entry = claim(domain, key)) entry->before = before();
  }

  /// Entries noted so far in the open epoch: the mark a rollback returns to.
  std::size_t mark() const { return open_.entries.size(); }
  /// Forgets the entries noted since the mark (their changes were undone).
  void truncate(std::size_t mark);
  /// Block `block` was appended: the open epoch becomes its, the next opens.
  void seal(std::uint64_t block);
  /// Blocks up to `oldest_held` left memory: reads after them are no longer
  /// needed, nor are the epochs that lead to them.
  void trim(std::uint64_t oldest_held);

  // ---- reads (under the chain lock) ----

  /// The oldest block whose after-state can be read; none while not recording.
  std::optional<std::uint64_t> complete_from() const;
  /// The value the entry had after block `after`, when an epoch after it
  /// changed the entry (nullptr: no later change; the entry reads as it is
  /// now). The pointee is none when the entry did not exist then.
  const std::optional<std::string>* value_after(HistoryDomain domain, std::string_view key, std::uint64_t after) const;
  /// The epochs after block `after` that changed anything, newest first; the
  /// open one is copied. Cheap to take under the lock; applying it is the
  /// reader's, off the lock.
  HistoryRewind rewind_after(std::uint64_t after) const;

  // ---- store ----

  /// Adds to the batch the epochs changed since the last write, the removal of
  /// those emptied, and the oldest readable block when it moved. The stored
  /// start moves in steps of blocks, never past what memory reads; the epochs
  /// the window dropped stay stored until it passes them, so what the store
  /// holds after its start is whole at every batch.
  void put_changes(WriteBatch& batch) const;
  /// The batch holding the changes was written.
  void changes_stored();
  /// Reads the stored epochs after `after` and up to `next_block` (the
  /// others are old and go with the next batch). None when the store holds no
  /// history; an error when it cannot be read or an epoch is damaged.
  struct Stored {
    std::uint64_t complete_from = 0;
    std::vector<HistoryEpoch> epochs;
  };
  static ztypes::Result<std::optional<Stored>> load(KvStore& store, std::uint64_t next_block);

  /// Entries held (open epoch included), for tests and figures.
  std::size_t entry_count() const;

 private:
  struct Ref {
    std::uint64_t serial = 0;  // the epoch's serial number
    std::uint32_t position = 0;
  };
  struct KeyRefs {
    std::vector<Ref> refs;  // oldest first, from `head`
    std::uint32_t head = 0;
  };
  // The index is keyed by the domain's byte followed by the key; a probe
  // finds an entry without building that text.
  struct Probe {
    HistoryDomain domain;
    std::string_view key;
  };
  struct IndexHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view indexed) const;
    std::size_t operator()(const Probe& probe) const;
  };
  struct IndexEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const Probe& a, std::string_view b) const;
    bool operator()(std::string_view a, const Probe& b) const { return (*this)(b, a); }
  };
  using Index = std::unordered_map<std::string, KeyRefs, IndexHash, IndexEq>;

  HistoryEntry* claim(HistoryDomain domain, std::string_view key);
  const HistoryEpoch* epoch_of(std::uint64_t serial) const;
  static std::string index_key(HistoryDomain domain, std::string_view key);
  void index_epoch(const HistoryEpoch& epoch, std::uint64_t serial);
  // Whether the next batch moves the stored start, and with it removes the
  // epochs the window dropped since.
  bool from_due() const;

  bool recording_ = false;
  std::uint64_t complete_from_ = 0;
  HistoryEpoch open_;
  std::uint64_t open_serial_ = 0;
  std::deque<std::shared_ptr<const HistoryEpoch>> sealed_;  // oldest first, none empty
  std::uint64_t first_serial_ = 0;                          // serial of sealed_.front()
  Index by_key_;

  // What the next batch writes.
  bool open_dirty_ = false;
  bool from_dirty_ = false;
  bool from_forced_ = false;       // the start moved: stored with the next batch
  std::uint64_t stored_from_ = 0;  // the start as the store holds it
  std::vector<std::shared_ptr<const HistoryEpoch>> unwritten_;  // sealed before their last change was stored
  std::vector<std::uint64_t> gone_;                             // epochs emptied: removed with the next batch
  std::vector<std::uint64_t> trimmed_;  // epochs the window dropped: removed when the stored start passes them
};

}  // namespace zcore
