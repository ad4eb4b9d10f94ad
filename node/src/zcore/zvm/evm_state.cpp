#include "zcore/zvm/evm_state.hpp"

#include "zcore/zvm/evm_history.hpp"
#include "zcore/zvm/evm_store.hpp"

#include <utility>

namespace zvm {

namespace {

bool journaling(const EvmState& s) { return s.journal.open_checkpoints > 0; }

// The change set of each field (several fields share a map type).
auto& changed(EvmState& s, decltype(&EvmState::receipts)) { return s.changes.receipts; }
auto& changed(EvmState& s, decltype(&EvmState::lp_balances)) { return s.changes.lp_balances; }
auto& changed(EvmState& s, decltype(&EvmState::wzanvo_balances) field) {
  return field == &EvmState::wzanvo_balances ? s.changes.wzanvo_balances : s.changes.zwbtc_balances;
}
auto& changed(EvmState& s, decltype(&EvmState::wzanvo_allowances) field) {
  return field == &EvmState::wzanvo_allowances ? s.changes.wzanvo_allowances
         : field == &EvmState::zwbtc_allowances ? s.changes.zwbtc_allowances
                                                : s.changes.lp_supplies;
}
auto& changed(EvmState& s, decltype(&EvmState::amm_pools)) { return s.changes.amm_pools; }

// Records how to restore one map entry (to its old value, or to absent).
template <class Map, class Key>
void journal_entry(EvmState& s, Map EvmState::*field, const Key& key) {
  changed(s, field).insert(key);
  if (!journaling(s)) return;
  const auto& map = s.*field;
  std::optional<typename Map::mapped_type> old;
  if (auto it = map.find(key); it != map.end()) old = it->second;
  s.journal.undo.push_back([field, key, old = std::move(old)](EvmState& st) {
    changed(st, field).insert(key);
    auto& m = st.*field;
    if (old)
      m.insert_or_assign(key, *old);
    else
      m.erase(key);
  });
}

void journal_word(EvmState& s, Word EvmState::*field) {
  s.changes.totals = true;
  if (!journaling(s)) return;
  s.journal.undo.push_back([field, old = s.*field](EvmState& st) {
    st.changes.totals = true;
    st.*field = old;
  });
}

// Sets or removes a slot, keeping the per-address count of non-zero slots.
void set_slot_raw(EvmState& s, const SlotKey& key, const std::optional<StorageValue>& value) {
  auto it = s.storage.find(key);
  const bool was_nonzero = it != s.storage.end() && static_cast<bool>(it->second.present);
  const bool is_nonzero = value && static_cast<bool>(value->present);
  if (value)
    s.storage.insert_or_assign(key, *value);
  else
    s.storage.erase(key);
  if (was_nonzero != is_nonzero) {
    auto counted = s.nonzero_slots.find(key.address);
    const std::uint64_t before = counted == s.nonzero_slots.end() ? 0 : counted->second;
    const std::uint64_t after = is_nonzero ? before + 1 : before - 1;
    if (after == 0)
      s.nonzero_slots.erase(key.address);
    else
      s.nonzero_slots.insert_or_assign(key.address, after);
  }
}

}  // namespace

std::shared_ptr<const Code> make_code_with_hash(std::span<const std::uint8_t> bytes, const Bytes32& hash) {
  auto prepared = make_code(bytes);
  if (prepared->hash == hash) return prepared;
  auto relabelled = std::make_shared<Code>(*prepared);
  relabelled->hash = hash;
  return relabelled;
}

EvmState new_evm_state() {
  EvmState s;
  static const std::uint8_t kInvalid[1] = {0xfe};
  const auto code = make_code_with_hash(kInvalid, Bytes32{});
  for (const Address& a : {WZANVO_CONTRACT, AMM_ROUTER_CONTRACT, ZWBTC_CONTRACT})
    s.accounts.emplace(a, EvmAccount{1, Bytes32{}, code});
  return s;
}

namespace {

// What a call reads of the state, each part of a view beside the same part
// of its source: one list for copying, comparing and setting back, so that a
// part added to the state is seen by all three.
template <class View, class Source, class F>
void for_each_read_part(View& view, Source& state, F&& f) {
  f(view.accounts, state.accounts);
  f(view.storage, state.storage);
  f(view.wzanvo_balances, state.wzanvo_balances);
  f(view.wzanvo_allowances, state.wzanvo_allowances);
  f(view.zwbtc_balances, state.zwbtc_balances);
  f(view.zwbtc_allowances, state.zwbtc_allowances);
  f(view.amm_pools, state.amm_pools);
  f(view.lp_balances, state.lp_balances);
  f(view.lp_supplies, state.lp_supplies);
  f(view.wzanvo_total_supply, state.wzanvo_total_supply);
  f(view.zwbtc_total_supply, state.zwbtc_total_supply);
  f(view.nonzero_slots, state.nonzero_slots);
  f(view.zwbtc_minters, state.zwbtc_minters);
}

// A map shares its source's shards (no change on either side since the
// copy); a plain value equals its source's.
template <class T>
bool same_part(const T& mine, const T& theirs) {
  if constexpr (requires { mine.shares_all(theirs); })
    return mine.shares_all(theirs);
  else
    return mine == theirs;
}

// A view's part no longer what it was when taken from its source, which has
// not changed since: a map tells so itself.
template <class T>
bool changed_since_taken(const T& mine, const T& theirs) {
  if constexpr (requires { mine.changed_since_copied(); })
    return mine.changed_since_copied();
  else
    return !(mine == theirs);
}

}  // namespace

EvmState evm_call_view(const EvmState& state) {
  EvmState view;
  for_each_read_part(view, state, [](auto& mine, const auto& theirs) { mine = theirs; });
  if (state.slots_evicted && state.store) {
    view.backing = state.store->snapshot(kEvmSlotPrefix);
    view.slots_evicted = true;
    view.changes.storage = state.changes.storage;  // removals not yet in the snapshot
  } else if (state.slots_evicted && state.backing) {
    // A view of a view reads the same snapshot.
    view.backing = state.backing;
    view.slots_evicted = true;
    view.changes.storage = state.changes.storage;
    view.storage_replaced = state.storage_replaced;
  }
  return view;
}

bool evm_call_view_current(const EvmState& view, const EvmState& state) {
  // A change to any map takes a shard of its own while the view shares it,
  // so sharing every shard means nothing execution reads has changed; the
  // store's slots change only with a change to `storage` (written or let go).
  bool same = true;
  for_each_read_part(view, state, [&](const auto& mine, const auto& theirs) { same = same && same_part(mine, theirs); });
  // A snapshot of the slots that a reopening of the store let go reads no more.
  if (view.backing && view.backing->expired()) return false;
  return same && view.slots_evicted == (state.slots_evicted && state.store) && view.storage_replaced.empty() &&
         view.journal.open_checkpoints == 0 && view.journal.undo.empty();
}

bool evm_call_view_reset(EvmState& view, const EvmState& state) {
  // Slots read from a store snapshot depend on more than the maps (the
  // removals noted beside it): such a view is not reset, nor one still in a
  // run, nor one that holds what views never hold.
  if (view.slots_evicted || state.slots_evicted || view.journal.open_checkpoints != 0 || !view.journal.undo.empty() ||
      !view.receipts.empty() || !view.block_tx_hashes.empty() || view.history || view.store)
    return false;
  // What `evm_call_view` copies, taken again where a run or an override
  // changed it (undone or not); the parts nothing touched stay, unread.
  for_each_read_part(view, state, [](auto& mine, const auto& theirs) {
    if (changed_since_taken(mine, theirs)) mine = theirs;
  });
  view.changes = EvmChanges{};
  view.storage_replaced.clear();
  view.read_failure.reset();
  return true;
}

EvmCheckpoint evm_checkpoint(EvmState& state) {
  ++state.journal.open_checkpoints;
  return EvmCheckpoint{state.journal.undo.size()};
}

void evm_rollback(EvmState& state, EvmCheckpoint cp) {
  auto& undo = state.journal.undo;
  while (undo.size() > cp.journal_size) {
    auto step = std::move(undo.back());
    undo.pop_back();
    step(state);
  }
  if (state.journal.open_checkpoints > 0) --state.journal.open_checkpoints;
  if (state.journal.open_checkpoints == 0) undo.clear();
}

void evm_commit(EvmState& state, EvmCheckpoint) {
  if (state.journal.open_checkpoints > 0) --state.journal.open_checkpoints;
  if (state.journal.open_checkpoints == 0) state.journal.undo.clear();
}

void put_account(EvmState& state, const Address& address, EvmAccount account) {
  auto it = state.accounts.find(address);
  if (it != state.accounts.end()) {
    const EvmAccount& held = it->second;
    // The engine writes back every account it loaded, most of them unchanged.
    if (held.nonce == account.nonce && held.code_hash == account.code_hash && held.code == account.code)
      return;
  }
  const bool new_code = it == state.accounts.end() || it->second.code != account.code;
  note_account(state, address, new_code);
  auto note = [address, new_code](EvmState& st) {
    st.changes.accounts.insert(address);
    if (new_code) st.changes.code.insert(address);
  };
  note(state);
  if (journaling(state)) {
    std::optional<EvmAccount> old;
    if (it != state.accounts.end()) old = it->second;
    state.journal.undo.push_back([address, note, old = std::move(old)](EvmState& st) {
      note(st);
      if (old)
        st.accounts.insert_or_assign(address, *old);
      else
        st.accounts.erase(address);
    });
  }
  state.accounts.insert_or_assign(address, std::move(account));
}

void put_slot(EvmState& state, const Address& address, const Word& slot, StorageValue value,
              const SlotReads* reads) {
  const SlotKey key{address, slot};
  const bool known = hold_slot(state, key, reads);
  auto it = state.storage.find(key);
  if (it != state.storage.end() && it->second.present == value.present && it->second.previous == value.previous) return;
  note_slot(state, key);
  state.changes.storage.insert(key);
  if (journaling(state)) {
    std::optional<StorageValue> old;
    if (it != state.storage.end()) old = it->second;
    if (!known)
      // What the store holds could not be read (the run is refused): undone,
      // the slot is left to the store as it stands rather than removed.
      state.journal.undo.push_back([key](EvmState& st) {
        set_slot_raw(st, key, std::nullopt);
        st.changes.storage.erase(key);
      });
    else
      state.journal.undo.push_back([key, old](EvmState& st) {
        st.changes.storage.insert(key);
        set_slot_raw(st, key, old);
      });
  }
  set_slot_raw(state, key, value);
}

void erase_account(EvmState& state, const Address& address) {
  auto it = state.accounts.find(address);
  if (it == state.accounts.end()) return;
  note_account(state, address, /*code_changes=*/true);
  auto note = [address](EvmState& st) {
    st.changes.accounts.insert(address);
    st.changes.code.insert(address);
  };
  note(state);
  if (journaling(state))
    state.journal.undo.push_back([address, note, old = it->second](EvmState& st) {
      note(st);
      st.accounts.insert_or_assign(address, old);
    });
  state.accounts.erase(address);
}

void erase_slot(EvmState& state, const SlotKey& key) {
  hold_slot(state, key);
  auto it = state.storage.find(key);
  if (it == state.storage.end()) return;
  note_slot(state, key);
  state.changes.storage.insert(key);
  if (journaling(state))
    state.journal.undo.push_back([key, old = it->second](EvmState& st) {
      st.changes.storage.insert(key);
      set_slot_raw(st, key, old);
    });
  set_slot_raw(state, key, std::nullopt);
}

void restore_slot(EvmState& state, const SlotKey& key, const Word& value) {
  hold_slot(state, key);
  set_slot_raw(state, key, StorageValue{value, value});
}

void set_slot_entry(EvmState& state, const SlotKey& key, const std::optional<StorageValue>& value) {
  hold_slot(state, key);
  set_slot_raw(state, key, value);
}

void record_receipt(EvmState& state, zcore::TxReceipt receipt) {
  const std::uint64_t block = receipt.block_number;
  hold_receipt_entries(state, block, receipt.tx_hash);
  state.changes.block_lists.insert(block);
  if (journaling(state)) {
    const bool had_list = state.block_tx_hashes.count(block) != 0;
    state.journal.undo.push_back([block, had_list](EvmState& st) {
      st.changes.block_lists.insert(block);
      auto it = st.block_tx_hashes.find(block);
      if (it == st.block_tx_hashes.end()) return;
      if (!it->second.empty()) it->second.pop_back();
      if (!had_list && it->second.empty()) st.block_tx_hashes.erase(it);
    });
  }
  state.block_tx_hashes[block].push_back(receipt.tx_hash);
  const std::string key = receipt.tx_hash;
  journal_entry(state, &EvmState::receipts, key);
  state.receipts.insert_or_assign(key, std::make_shared<const zcore::TxReceipt>(std::move(receipt)));
}

void set_token_balance(EvmState& state, Token token, const Address& holder, const Word& amount) {
  note_token_balance(state, token, holder);
  auto field = token == Token::wzanvo ? &EvmState::wzanvo_balances : &EvmState::zwbtc_balances;
  journal_entry(state, field, holder);
  (state.*field).insert_or_assign(holder, amount);
}

void set_token_allowance(EvmState& state, Token token, const Address& owner, const Address& spender,
                         const Word& amount) {
  note_token_allowance(state, token, PairKey{owner, spender});
  auto field = token == Token::wzanvo ? &EvmState::wzanvo_allowances : &EvmState::zwbtc_allowances;
  const PairKey key{owner, spender};
  journal_entry(state, field, key);
  (state.*field).insert_or_assign(key, amount);
}

void set_token_total_supply(EvmState& state, Token token, const Word& amount) {
  note_total_supply(state, token);
  auto field = token == Token::wzanvo ? &EvmState::wzanvo_total_supply : &EvmState::zwbtc_total_supply;
  journal_word(state, field);
  state.*field = amount;
}

void set_amm_pool(EvmState& state, const PairKey& pair, const AmmPool& pool) {
  note_amm_pool(state, pair);
  journal_entry(state, &EvmState::amm_pools, pair);
  state.amm_pools.insert_or_assign(pair, pool);
}

void set_lp_balance(EvmState& state, const LpKey& key, const Word& shares) {
  note_lp_balance(state, key);
  journal_entry(state, &EvmState::lp_balances, key);
  state.lp_balances.insert_or_assign(key, shares);
}

void set_lp_supply(EvmState& state, const PairKey& pair, const Word& shares) {
  note_lp_supply(state, pair);
  journal_entry(state, &EvmState::lp_supplies, pair);
  state.lp_supplies.insert_or_assign(pair, shares);
}

}  // namespace zvm
