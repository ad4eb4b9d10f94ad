// The blocks held in memory with their hashes, and the running figures that
// let readers answer without scanning the record.
#include <fmt/format.h>

#include <algorithm>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/state_root_tracking.hpp"
#include "ztypes/amount_codec.hpp"

namespace zchain {

namespace {

// Changes A to Z only, whatever the locale; other bytes pass through.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Each party key of a transaction, once: the sender's, then the receiver's when it differs.
template <class F>
void for_each_party(const ztx::ZTx& tx, F&& visit) {
  const std::string sender = party_key(tx.sender);
  std::string receiver = party_key(tx.receiver);
  if (receiver == sender) {
    // A transfer to oneself is one visit with both flags set, so its place is listed once while
    // sent and received both grow.
    visit(sender, true, true);
  } else {
    visit(sender, true, false);
    visit(receiver, false, true);
  }
}

// A place names its block by sequence, the count of blocks dropped so far plus the position in
// memory. That number stays the same when older blocks leave, so stored places need no rewriting.
void note_activity(ChainFigures& f, const zblock::ZBlock& block, std::uint64_t sequence) {
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const ztx::ZTx& tx = block.transactions[i];
    for_each_party(tx, [&](const std::string& key, bool sends, bool receives) {
      PartyActivity& activity = f.by_party[key];
      activity.places.push_back(HeldTxPlace{sequence, static_cast<std::uint32_t>(i)});
      activity.sent += sends;
      activity.received += receives;
    });
  }
}

// The oldest held block leaves: its places are the first of each list.
void forget_activity(ChainFigures& f, const zblock::ZBlock& block) {
  // Mirrors note_activity visit for visit: one place leaves the front of the list for each one
  // that was added. This holds only for the oldest block. A party with no place left loses its
  // entry, as check_figures compares the map with one rebuilt from the held blocks alone.
  for (const ztx::ZTx& tx : block.transactions) {
    for_each_party(tx, [&](const std::string& key, bool sends, bool receives) {
      auto it = f.by_party.find(key);
      if (it == f.by_party.end()) return;
      PartyActivity& activity = it->second;
      if (!activity.places.empty()) activity.places.pop_front();
      activity.sent -= sends;
      activity.received -= receives;
      if (activity.places.empty()) f.by_party.erase(it);
    });
  }
}

// The front block and its hash are read before either is popped, and dropped is raised last: until
// then it is the front block's own sequence, which the test on held_by_hash relies on.
void drop_oldest_block(Blockchain& chain) {
  auto& f = chain.figures;
  f.held_tx_total -= chain.blocks.front().transactions.size();
  forget_activity(f, chain.blocks.front());
  // A block held twice under one hash keeps the entry of the newer copy.
  if (auto it = f.held_by_hash.find(f.held_hashes.front()); it != f.held_by_hash.end() && it->second == f.dropped)
    f.held_by_hash.erase(it);
  f.held_hashes.pop_front();
  chain.blocks.pop_front();
  ++f.dropped;
}

// A full scan, used to rebuild or check the running total; readers take balance_total instead.
Amount sum_balances(const Blockchain& chain) {
  Amount total = 0;
  for (const auto& [_, value] : chain.ledger.balances) total += value;
  return total;
}

Amount sum_stakes(const Blockchain& chain) {
  Amount total = 0;
  for (const auto& entry : chain.staking.stakes) total += entry.amount;
  return total;
}

std::uint64_t count_held_transactions(const Blockchain& chain) {
  std::uint64_t total = 0;
  for (const auto& block : chain.blocks) total += block.transactions.size();
  return total;
}

}  // namespace

// Adds a block at the tip and brings the figures along. A hash given by the caller is kept as it
// is; an empty one is computed here. The new block's sequence is worked out before the push: with
// 5 blocks dropped and 10 held it is 15. The block is moved into the chain only after the figures
// have read it.
void append_block(Blockchain& chain, zblock::ZBlock block, std::string hash) {
  if (hash.empty()) hash = zblock::hash_block(block);
  auto& f = chain.figures;
  f.held_tx_total += block.transactions.size();
  chain.history->seal(block.index);
  f.held_hashes.push_back(hash);
  f.held_by_hash.insert_or_assign(f.held_hashes.back(), f.dropped + chain.blocks.size());
  note_activity(f, block, f.dropped + chain.blocks.size());
  if (storage_enabled(chain)) {
    // The batch holding the block was handed to the store just before.
    auto& unsynced = chain.books.unsynced_blocks;
    // Entries leave from the front while their mark is synced: with synced at 7 and marks 6, 7 and
    // 9, the first two go. The new block is noted only when its own write lies past the synced
    // mark.
    const std::uint64_t synced = chain.books.store->synced_mark();
    while (!unsynced.empty() && unsynced.front().second <= synced) unsynced.pop_front();
    const std::uint64_t mark = chain.books.store->last_write_mark();
    if (mark > synced) unsynced.emplace_back(block.index, mark);
  }
  chain.blocks.push_back(std::move(block));
  chain.tip_hash = std::move(hash);
  // Older blocks stay reachable through the store.
  const std::size_t window = std::max<std::size_t>(chain.books.env.block_window, 1);
  while (chain.blocks.size() > window) drop_oldest_block(chain);
  // The window is at least one block, so the block just added is still held and front() exists.
  chain.history->trim(chain.blocks.front().index);
}

// Gives both spellings of an address one key. Lower case comes first, so an upper-case prefix
// matches too; "zpub" and 40 more characters then become "0x" and the same 40. Text of another
// length or prefix is only lower-cased.
std::string party_key(std::string_view address) {
  std::string key = lower_ascii(address);
  if (key.size() == 44 && key.starts_with("zpub")) key.replace(0, 4, "0x");
  return key;
}

// The key must already be in party_key form. The result is null when no held block names the
// party; otherwise it points into the figures and is good only until the chain changes.
const PartyActivity* held_activity(const Blockchain& chain, const std::string& key) {
  auto it = chain.figures.by_party.find(key);
  return it == chain.figures.by_party.end() ? nullptr : &it->second;
}

// Any waiting rewind is applied first, so the answer is the balance at the block asked for. An
// account without an entry has 0.
Amount CallBalances::balance(const zcore::EvmAddress& address) const {
  settle();
  auto it = values_.find(detail::evm_balance_key(address));
  return it == values_.end() ? 0 : it->second;
}

// Settling first matters here: a rewind applied after the write would overwrite the new value.
void CallBalances::set_balance(const zcore::EvmAddress& address, Amount value) {
  settle();
  values_.insert_or_assign(detail::evm_balance_key(address), value);
}

// True only with no rewind waiting and all values still shared with the chain's present ones.
bool CallBalances::current(const Blockchain& chain) const {
  return rewind_.empty() && values_.shares_all(chain.figures.shared_balances);
}

// Walks the values back by putting in what each epoch recorded as the balance before it. If a
// balance went from 5 to 8 and then to 9, the newer epoch restores 8 and the older one then
// restores 5.
void CallBalances::settle() const {
  if (rewind_.empty()) return;  // nothing written: calls may share these
  // Newest epoch first: the oldest one after the block has the last word.
  for (const auto& epoch : rewind_)
    for (const auto& entry : epoch->entries) {
      if (entry.domain != zcore::HistoryDomain::Balance) continue;
      // With no earlier value, or one that cannot be decoded, the entry is erased and the balance
      // reads as 0.
      const auto value = entry.before ? detail::u128_from_le_bytes(*entry.before) : std::nullopt;
      if (value)
        values_.insert_or_assign(entry.key, *value);
      else
        values_.erase(entry.key);
    }
  // Cleared so the rewind runs once and later writes stay.
  rewind_.clear();
}

Amount balance_total(const Blockchain& chain) { return chain.figures.balance_total; }

std::uint64_t held_tx_total(const Blockchain& chain) { return chain.figures.held_tx_total; }

Amount staked_total(const Blockchain& chain) { return chain.figures.staked_total; }

// The position counts from the oldest held block and is not the block's index. It is not checked,
// so it must be below the number of held blocks.
const std::string& held_block_hash(const Blockchain& chain, std::size_t position) {
  return chain.figures.held_hashes[position];
}

// Turns the stored sequence back into a position: sequence 15 with 6 blocks dropped is position 9.
// Entries of dropped blocks are erased as they leave, so the subtraction stays at or above 0.
std::optional<std::size_t> held_block_position(const Blockchain& chain, std::string_view hash) {
  const auto& f = chain.figures;
  auto it = f.held_by_hash.find(std::string(hash));
  if (it == f.held_by_hash.end()) return std::nullopt;
  return static_cast<std::size_t>(it->second - f.dropped);
}

// Asks the fork guard's own value first, then block 0 in memory, then block 0 looked up by index;
// the text is empty if none is found. The held hash is used only when there is one for each block,
// else the block is hashed again.
std::string canonical_genesis_hash(const Blockchain& chain) {
  if (chain.fork_guard.canonical_genesis) return *chain.fork_guard.canonical_genesis;
  if (!chain.blocks.empty() && chain.blocks.front().index == 0)
    return chain.figures.held_hashes.size() == chain.blocks.size() ? chain.figures.held_hashes.front()
                                                                    : zblock::hash_block(chain.blocks.front());
  if (auto genesis = block_by_index(chain, 0)) return zblock::hash_block(*genesis);
  return {};
}

// Keeps staked_total in step with the list; a stake pushed directly would make check_figures fail
// until a recount.
void add_stake_entry(Blockchain& chain, StakeEntry entry) {
  chain.figures.staked_total += entry.amount;
  chain.staking.stakes.push_back(std::move(entry));
}

// Rebuilds the figures from the ledger, the stakes and the held blocks, hashing each block anew.
// The count of dropped blocks stays, so sequences go on from where they were. With no block held,
// tip_hash is left alone.
void recount_figures(Blockchain& chain) {
  // Called after balances were written directly: the root compares them all next time.
  detail::forget_root_changes(chain);
  auto& f = chain.figures;
  f.balance_total = sum_balances(chain);
  f.staked_total = sum_stakes(chain);
  f.held_tx_total = count_held_transactions(chain);
  f.held_hashes.clear();
  f.held_by_hash.clear();
  f.by_party.clear();
  f.shared_balances.clear();
  for (const auto& [address, value] : chain.ledger.balances) f.shared_balances.insert_or_assign(address, value);
  for (std::size_t i = 0; i < chain.blocks.size(); ++i) {
    f.held_hashes.push_back(zblock::hash_block(chain.blocks[i]));
    f.held_by_hash.insert_or_assign(f.held_hashes.back(), f.dropped + i);
    note_activity(f, chain.blocks[i], f.dropped + i);
  }
  if (!f.held_hashes.empty()) chain.tip_hash = f.held_hashes.back();
}

// Recomputes each figure and returns the first difference as an error, without changing anything.
// The cost grows with the balances, stakes and held blocks.
ztypes::Status check_figures(const Blockchain& chain) {
  const auto& f = chain.figures;
  auto text = [](Amount a) { return ztypes::amount_to_text(a); };
  if (const Amount sum = sum_balances(chain); sum != f.balance_total)
    return ztypes::err(fmt::format("balance_total {} != {}", text(f.balance_total), text(sum)));
  if (f.shared_balances.size() != chain.ledger.balances.size())
    return ztypes::err(fmt::format("{} shared balances for {}", f.shared_balances.size(), chain.ledger.balances.size()));
  for (const auto& [address, value] : chain.ledger.balances)
    if (auto it = f.shared_balances.find(address); it == f.shared_balances.end() || it->second != value)
      return ztypes::err(fmt::format("shared balance of {} differs", address));
  if (const Amount sum = sum_stakes(chain); sum != f.staked_total)
    return ztypes::err(fmt::format("staked_total {} != {}", text(f.staked_total), text(sum)));
  if (const auto count = count_held_transactions(chain); count != f.held_tx_total)
    return ztypes::err(fmt::format("held_tx_total {} != {}", f.held_tx_total, count));
  if (f.held_hashes.size() != chain.blocks.size())
    return ztypes::err(fmt::format("{} held hashes for {} blocks", f.held_hashes.size(), chain.blocks.size()));
  // Fewer lookups than blocks is fine: two copies under one hash share an entry.
  if (f.held_by_hash.size() > chain.blocks.size())
    return ztypes::err(fmt::format("{} hash lookups for {} blocks", f.held_by_hash.size(), chain.blocks.size()));
  for (std::size_t i = 0; i < chain.blocks.size(); ++i) {
    const std::string hash = zblock::hash_block(chain.blocks[i]);
    if (hash != f.held_hashes[i]) return ztypes::err(fmt::format("held hash of block {} differs", chain.blocks[i].index));
    auto found = held_block_position(chain, hash);
    // Compares hashes, not positions, since the lookup of a block held twice leads to its newer
    // copy.
    if (!found || f.held_hashes[*found] != hash)
      return ztypes::err(fmt::format("lookup of block {} by hash fails", chain.blocks[i].index));
  }
  if (!chain.blocks.empty() && chain.tip_hash != f.held_hashes.back()) return ztypes::err("tip_hash differs");
  // Activity is rebuilt with the same sequences, so its places can be compared directly with the
  // kept ones.
  ChainFigures fresh;
  fresh.dropped = f.dropped;
  for (std::size_t i = 0; i < chain.blocks.size(); ++i) note_activity(fresh, chain.blocks[i], f.dropped + i);
  if (fresh.by_party != f.by_party) return ztypes::err("held activity by address differs");
  return {};
}

}  // namespace zchain
