/*
 * Keeps an undo log of recent blocks: for each key a block changes, the value held before, so that
 * the state after an earlier block can still be answered. claim adds entries to the one open
 * epoch, truncate takes them back, seal closes the epoch and trim drops the oldest. by_key_ finds
 * the epochs that touched a key by serial numbers, which stay valid as old epochs go. put_changes
 * fills a batch and changes_stored follows once it is written; at opening, load reads the records
 * and start rebuilds the index.
 */
#include "zcore/state_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "zcore/stored_records.hpp"

namespace zcore {

namespace {

constexpr std::uint8_t kEpochFormat = 1;
// Blocks the stored start may lag behind memory's: a start's scan reads at
// most this many epochs more, and most batches leave the start as it is.
constexpr std::uint64_t kFromStep = 64;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// Leaves `in` untouched on failure. The cast to uint8_t keeps a byte of 0x80 or more from
// sign-extending; bytes 2C 01 00 00 give 300.
bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool take_bytes(std::string_view& in, std::string& out) {
  std::uint32_t size = 0;
  if (!take_u32(in, size) || in.size() < size) return false;
  out.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

std::string u64_le(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

}  // namespace

// Padded to 20 digits, the length of the largest 64-bit number, so that byte order is block order:
// unpadded, block 10 would sort before block 9. load's scan relies on it.
std::string history_key(std::uint64_t block) { return fmt::format("{}{:020}", kHistoryPrefix, block); }

std::string encode_history_epoch(const HistoryEpoch& epoch) {
  std::size_t size = 1;
  for (const auto& entry : epoch.entries) size += 10 + entry.key.size() + (entry.before ? entry.before->size() + 4 : 0);
  std::string out;
  out.reserve(size);
  out += static_cast<char>(kEpochFormat);
  for (const auto& entry : epoch.entries) {
    out += static_cast<char>(entry.domain);
    put_u32(out, static_cast<std::uint32_t>(entry.key.size()));
    out += entry.key;
    out += entry.before ? '\1' : '\0';
    if (entry.before) {
      put_u32(out, static_cast<std::uint32_t>(entry.before->size()));
      out += *entry.before;
    }
  }
  return out;
}

ztypes::Result<HistoryEpoch> decode_history_epoch(std::uint64_t block, std::string_view in) {
  const auto damaged = [block] { return ztypes::err(fmt::format("state history of block {} is damaged", block)); };
  if (in.empty() || static_cast<std::uint8_t>(in[0]) != kEpochFormat) return damaged();
  in.remove_prefix(1);
  HistoryEpoch epoch;
  epoch.block = block;
  while (!in.empty()) {
    HistoryEntry entry;
    entry.domain = static_cast<HistoryDomain>(static_cast<std::uint8_t>(in[0]));
    in.remove_prefix(1);
    if (!take_bytes(in, entry.key) || in.empty()) return damaged();
    const char present = in[0];
    in.remove_prefix(1);
    if (present == '\1') {
      // The string is created before it is read, so a stored empty value stays distinct from an
      // absent one.
      if (!take_bytes(in, entry.before.emplace())) return damaged();
    } else if (present != '\0') {
      return damaged();
    }
    epoch.entries.push_back(std::move(entry));
  }
  return epoch;
}

std::string StateHistory::index_key(HistoryDomain domain, std::string_view key) {
  std::string out;
  out.reserve(key.size() + 1);
  out += static_cast<char>(domain);
  out += key;
  return out;
}

namespace {
std::size_t index_hash(std::uint8_t domain, std::string_view key) {
  return std::hash<std::string_view>{}(key) ^ (domain * std::size_t{0x9E3779B97F4A7C15ull});
}
}  // namespace

// Must equal the hash of the matching Probe, which lets a lookup by domain and key run without
// building the joined string.
std::size_t StateHistory::IndexHash::operator()(std::string_view indexed) const {
  if (indexed.empty()) return 0;
  return index_hash(static_cast<std::uint8_t>(indexed[0]), indexed.substr(1));
}

std::size_t StateHistory::IndexHash::operator()(const Probe& probe) const {
  return index_hash(static_cast<std::uint8_t>(probe.domain), probe.key);
}

bool StateHistory::IndexEq::operator()(const Probe& a, std::string_view b) const {
  return !b.empty() && static_cast<std::uint8_t>(b[0]) == static_cast<std::uint8_t>(a.domain) && b.substr(1) == a.key;
}

void StateHistory::index_epoch(const HistoryEpoch& epoch, std::uint64_t serial) {
  for (std::size_t i = 0; i < epoch.entries.size(); ++i) {
    const auto& entry = epoch.entries[i];
    auto it = by_key_.find(Probe{entry.domain, entry.key});
    if (it == by_key_.end()) it = by_key_.emplace(index_key(entry.domain, entry.key), KeyRefs{}).first;
    it->second.refs.push_back({serial, static_cast<std::uint32_t>(i)});
  }
}

// Sorts the epochs because refs must be added oldest first for value_after's binary search. With
// complete_from 100 and next_block 105, epoch 100 goes to gone_, 101 to 104 are sealed, and 105 is
// reopened with its entries indexed, so that a key it already holds is not claimed twice.
void StateHistory::start(std::uint64_t next_block, std::uint64_t complete_from, std::vector<HistoryEpoch> stored) {
  *this = StateHistory{};
  recording_ = true;
  complete_from_ = complete_from;
  from_dirty_ = true;
  from_forced_ = true;
  open_.block = next_block;
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.block < b.block; });
  for (auto& epoch : stored) {
    if (epoch.block <= complete_from || epoch.block > next_block || epoch.entries.empty()) {
      gone_.push_back(epoch.block);
    } else if (epoch.block == next_block) {
      open_ = std::move(epoch);
    } else {
      index_epoch(epoch, first_serial_ + sealed_.size());
      sealed_.push_back(std::make_shared<const HistoryEpoch>(std::move(epoch)));
    }
  }
  open_serial_ = first_serial_ + sealed_.size();
  index_epoch(open_, open_serial_);
}

// Only a key's first change in the open epoch gets an entry, whose `before` the caller fills with
// the earlier value; left unset, it says the key was absent. nullptr means the epoch already has
// the key. The pointer is into a vector, so the next claim may invalidate it.
HistoryEntry* StateHistory::claim(HistoryDomain domain, std::string_view key) {
  auto it = by_key_.find(Probe{domain, key});
  if (it == by_key_.end()) {
    it = by_key_.emplace(index_key(domain, key), KeyRefs{}).first;
  } else if (it->second.head < it->second.refs.size() && it->second.refs.back().serial == open_serial_) {
    return nullptr;
  }
  it->second.refs.push_back({open_serial_, static_cast<std::uint32_t>(open_.entries.size())});
  open_.entries.push_back(HistoryEntry{domain, std::string(key), std::nullopt});
  open_dirty_ = true;
  return &open_.entries.back();
}

// `mark` is an entry count taken earlier in this same open epoch. Entries go newest first, so each
// one's ref is the last of its key.
void StateHistory::truncate(std::size_t mark) {
  while (open_.entries.size() > mark) {
    const HistoryEntry& entry = open_.entries.back();
    auto it = by_key_.find(Probe{entry.domain, entry.key});
    if (it != by_key_.end()) {
      it->second.refs.pop_back();
      if (it->second.refs.size() <= it->second.head) by_key_.erase(it);
    }
    open_.entries.pop_back();
    open_dirty_ = true;
  }
}

void StateHistory::seal(std::uint64_t block) {
  if (!recording_) return;
  const std::size_t last = open_.entries.size();
  if (open_.entries.empty()) {
    // Nothing to keep; a stored record of it (emptied by a rollback) goes.
    if (open_dirty_) gone_.push_back(open_.block);
  } else {
    open_.block = block;
    auto sealed = std::make_shared<const HistoryEpoch>(std::move(open_));
    if (open_dirty_) unwritten_.push_back(sealed);
    sealed_.push_back(std::move(sealed));
    // An epoch without entries takes no serial, which keeps a serial minus first_serial_ equal to
    // the position in sealed_.
    ++open_serial_;
  }
  open_ = HistoryEpoch{};
  open_.block = block + 1;
  // Blocks alike change alike: the next epoch starts with the room the last took.
  open_.entries.reserve(last);
  open_dirty_ = false;
}

// An epoch holds the values from before its block, so reads of the state after block 100 need
// epochs from 101 on and epoch 100 can go. Its stored record stays until from_due lets put_changes
// delete it.
void StateHistory::trim(std::uint64_t oldest_held) {
  if (!recording_) return;
  while (!sealed_.empty() && sealed_.front()->block <= oldest_held) {
    const HistoryEpoch& epoch = *sealed_.front();
    for (const auto& entry : epoch.entries) {
      auto it = by_key_.find(Probe{entry.domain, entry.key});
      if (it == by_key_.end()) continue;
      KeyRefs& refs = it->second;
      ++refs.head;  // this epoch's ref is the key's oldest
      if (refs.head >= refs.refs.size()) {
        by_key_.erase(it);
      } else if (refs.head >= 32 && refs.head * 2 >= refs.refs.size()) {
        // Dropped refs are erased in bulk, at least 32 and half the list at a time, so a key
        // changed in every block does not shift its list at each trim.
        refs.refs.erase(refs.refs.begin(), refs.refs.begin() + refs.head);
        refs.head = 0;
      }
    }
    trimmed_.push_back(epoch.block);
    sealed_.pop_front();
    ++first_serial_;
  }
  if (oldest_held > complete_from_) {
    complete_from_ = oldest_held;
    from_dirty_ = true;
  }
}

std::optional<std::uint64_t> StateHistory::complete_from() const {
  if (!recording_) return std::nullopt;
  return complete_from_;
}

const HistoryEpoch* StateHistory::epoch_of(std::uint64_t serial) const {
  if (serial == open_serial_) return &open_;
  if (serial < first_serial_ || serial - first_serial_ >= sealed_.size()) return nullptr;
  return sealed_[serial - first_serial_].get();
}

// Answers from the first epoch after `after` that holds the key. If blocks 5 and 8 changed it, a
// read after 6 gets the value epoch 8 saved, which is what block 5 left. nullptr means no later
// change is recorded, so the current value holds; a pointer to nullopt means the key was absent.
// The caller checks `after` against complete_from(), since trimmed changes look like none.
const std::optional<std::string>* StateHistory::value_after(HistoryDomain domain, std::string_view key,
                                                            std::uint64_t after) const {
  auto it = by_key_.find(Probe{domain, key});
  if (it == by_key_.end()) return nullptr;
  const KeyRefs& refs = it->second;
  // Refs are in epoch order, and epochs in block order.
  auto first = std::partition_point(refs.refs.begin() + refs.head, refs.refs.end(), [&](const Ref& ref) {
    const HistoryEpoch* epoch = epoch_of(ref.serial);
    return epoch && epoch->block <= after;
  });
  if (first == refs.refs.end()) return nullptr;
  const HistoryEpoch* epoch = epoch_of(first->serial);
  if (!epoch || first->position >= epoch->entries.size()) return nullptr;
  return &epoch->entries[first->position].before;
}

// Newest first, so a key changed in several of these epochs ends at its oldest value when they are
// applied in turn. The open epoch is copied because it goes on changing; sealed ones are shared.
// The list is also empty when nothing is being recorded.
HistoryRewind StateHistory::rewind_after(std::uint64_t after) const {
  HistoryRewind out;
  if (!recording_) return out;
  if (open_.block > after && !open_.entries.empty()) out.push_back(std::make_shared<const HistoryEpoch>(open_));
  for (auto it = sealed_.rbegin(); it != sealed_.rend() && (*it)->block > after; ++it) out.push_back(*it);
  return out;
}

// With 1000 stored, an unforced start is rewritten at 1064, not yet at 1063.
bool StateHistory::from_due() const {
  return from_dirty_ && (from_forced_ || complete_from_ >= stored_from_ + kFromStep);
}

void StateHistory::put_changes(WriteBatch& batch) const {
  if (!recording_) return;
  for (const auto& epoch : unwritten_) batch.put(history_key(epoch->block), encode_history_epoch(*epoch));
  if (open_dirty_) {
    if (open_.entries.empty())
      batch.remove(history_key(open_.block));
    else
      batch.put(history_key(open_.block), encode_history_epoch(open_));
  }
  for (std::uint64_t block : gone_) batch.remove(history_key(block));
  if (from_due()) {
    // These deletions share the batch with the new start: made earlier, they would leave a stored
    // start whose epochs are missing. They follow the puts, so an epoch both unwritten and trimmed
    // ends up deleted.
    for (std::uint64_t block : trimmed_) batch.remove(history_key(block));
    batch.put(std::string(kHistoryFromKey), u64_le(complete_from_));
  }
}

// Call it only after the batch was written, with no change since put_changes. Until then the lists
// stay, so the next batch repeats what a failed write lost, and from_due must answer here as it
// did there.
void StateHistory::changes_stored() {
  unwritten_.clear();
  gone_.clear();
  open_dirty_ = false;
  if (from_due()) {
    trimmed_.clear();
    stored_from_ = complete_from_;
    from_dirty_ = false;
    from_forced_ = false;
  }
}

ztypes::Result<std::optional<StateHistory::Stored>> StateHistory::load(KvStore& store, std::uint64_t next_block) {
  auto from = read_record<std::uint64_t>(store, kHistoryFromKey, [](std::string_view v) -> ztypes::Result<std::uint64_t> {
    if (v.size() != 8) return ztypes::err(fmt::format("{} bytes, 8 expected", v.size()));
    std::uint64_t block = 0;
    for (int i = 0; i < 8; ++i) block |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(v[i])) << (8 * i);
    return block;
  });
  if (!from.ok()) return std::move(from).take_error();
  if (!from->has_value()) return std::optional<Stored>{};
  Stored stored;
  stored.complete_from = **from;
  // Epochs up to the one the history starts at were removed with the batch
  // that moved the start: read from there, past their deletions, whose
  // number grows with every block ever stored.
  const std::string first = history_key(stored.complete_from);
  auto scanned = read_records_from(store, kHistoryPrefix, first, [&](std::string_view key, std::string_view value) -> ztypes::Status {
    const std::string_view digits = key.substr(kHistoryPrefix.size());
    std::uint64_t block = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), block);
    if (digits.size() != 20 || ec != std::errc{} || end != digits.data() + digits.size())
      return ztypes::err("not a block number");
    // Epochs no read can need any more are not read: they go with the next batch.
    if (block <= stored.complete_from || block > next_block) {
      // Pushed without decoding, so a damaged value in such a record does not fail the load; start
      // moves its block to gone_.
      stored.epochs.push_back(HistoryEpoch{block, {}});
      return {};
    }
    auto epoch = decode_history_epoch(block, value);
    if (!epoch.ok()) return ztypes::err(epoch.error());
    stored.epochs.push_back(std::move(*epoch));
    return {};
  });
  if (!scanned.ok()) return std::move(scanned).take_error();
  return std::optional<Stored>{std::move(stored)};
}

// Counts what memory holds: trimmed epochs are left out even while their records are still stored.
std::size_t StateHistory::entry_count() const {
  std::size_t total = open_.entries.size();
  for (const auto& epoch : sealed_) total += epoch->entries.size();
  return total;
}

}  // namespace zcore
