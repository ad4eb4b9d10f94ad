/*
 * Turns the EVM state into one store record per entry and back, and answers for entries that have
 * left memory. A write puts the entries named in the state's change sets into a batch; the sets
 * are to be cleared once that batch is stored, and a trim afterwards may drop what the store now
 * holds. Lookups of slots, receipts and block lists try the held map first, then the change set,
 * and only then the store or a snapshot of it. An entry that is marked changed but not held is a
 * removal not yet written, so its old record must not answer. Receipt reads can also be split in
 * two: a take that captures pointers and snapshots from the state, and a later read that needs the
 * state no more.
 */
#include "zcore/zvm/evm_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "zcore/evm_seam.hpp"
#include "zcore/stored_records.hpp"
#include "zcore/zvm/records/evm_records.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/json_reader.hpp"

namespace zvm {

namespace {

// First byte of the meta record. A load refuses a store whose meta record starts with another
// value, so changing it shuts out stores already written.
constexpr std::uint8_t kMetaFormat = 1;

// The parts are joined as hex with no separator. Each part has a fixed width, 40 digits for an
// address and 64 for a word, so a reader splits the key by length: a slot key carries 40 + 64 =
// 104 digits after its kind.
std::string key_of(std::string_view kind, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::string key(kEvmRecordPrefix);
  key += kind;
  key += ':';
  for (auto part : parts) key += ztypes::hex_encode(part);
  return key;
}

// 32 bytes, highest first; `word_of` is its inverse.
std::string word_bytes(const Word& w) {
  const auto be = to_be32(w);
  return std::string(be.begin(), be.end());
}

// Reads 32 bytes without looking at the length, so callers check the size of the value before they
// come here.
Word word_of(std::string_view bytes) { return from_be32(reinterpret_cast<const std::uint8_t*>(bytes.data())); }

std::string account_key(const Address& a) { return key_of("a", {a}); }
std::string code_key(const Address& a) { return key_of("c", {a}); }
std::string slot_key(const SlotKey& k) { return key_of("s", {k.address, to_be32(k.slot)}); }
std::string receipt_key(const std::string& id) { return std::string(kEvmRecordPrefix) + "r:" + id; }
// Padded to 20 digits, the width of the largest 64-bit number, so that keys sort as their block
// numbers do. Unpadded, block 10 would sort before block 9, and the range scans below, which stop
// at the first key past the last block, would miss blocks.
std::string block_key(std::uint64_t block) { return fmt::format("{}b:{:020}", kEvmRecordPrefix, block); }

// 41 bytes: the nonce in 8 bytes, highest first, the code hash in 32, and one flag. A nonce of 258
// is written as six zero bytes, then 1 and 2.
std::string account_value(const EvmAccount& a) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(a.nonce >> shift);
  out.append(a.code_hash.begin(), a.code_hash.end());
  // Tells no code from empty code. The code itself has a record of its own, so a nonce change does
  // not write it again.
  out += a.code ? '\1' : '\0';
  return out;
}

std::string receipt_value(const zcore::TxReceipt& r) {
  std::string out;
  append_receipt_json(out, r);
  return out;
}

std::string block_list_value(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    ztypes::append_json_string(out, ids[i]);
  }
  out += ']';
  return out;
}

// 1 + 32 + 32 = 65 bytes, the length the load asks for.
std::string meta_value(const EvmState& s) {
  return std::string(1, static_cast<char>(kMetaFormat)) + word_bytes(s.wzanvo_total_supply) +
         word_bytes(s.zwbtc_total_supply);
}

// Every changed entry of one map: its record, or its removal when it is gone.
template <class Map, class Changed, class Key, class Value>
void put_entries(zcore::WriteBatch& batch, bool everything, const Map& map, const Changed& changed, Key&& key,
                 Value&& value) {
  // Writing everything covers only what the map still holds. The changed keys are walked in either
  // case, because an entry that is gone shows up only there and its old record must be removed.
  if (everything)
    for (const auto& [k, v] : map) batch.put(key(k), value(v));
  for (const auto& k : changed) {
    auto it = map.find(k);
    if (it == map.end())
      batch.remove(key(k));
    else if (!everything)
      batch.put(key(k), value(it->second));
  }
}

// ---- reading ----

std::optional<Address> address_at(std::string_view hex) {
  // Exactly 20 bytes of hex or nothing; a key cut short or too long is refused rather than padded.
  Address a{};
  if (hex.size() != 40 || !ztypes::hex_decode_into(hex, a)) return std::nullopt;
  return a;
}

std::optional<Word> slot_at(std::string_view hex) {
  std::array<std::uint8_t, 32> be{};
  if (hex.size() != 64 || !ztypes::hex_decode_into(hex, be)) return std::nullopt;
  return from_be32(be.data());
}

// Gives none for text that is not a list of strings or has something after the list. An empty list
// is a valid result, distinct from none.
std::optional<std::vector<std::string>> read_block_list(std::string_view text) {
  ztypes::JsonReader r(text);
  std::vector<std::string> ids;
  auto read = ztypes::read_list(r, [&]() -> ztypes::Status {
    auto id = r.read_string();
    if (!id) return std::move(id).take_error();
    ids.push_back(std::move(*id));
    return {};
  });
  if (!read || !r.expect_end()) return std::nullopt;
  return ids;
}

// What one scan of the records gives, applied once the scan is through
// (code records sort after the accounts that use them).
struct Records {
  // The flag is kept beside the account because its code is not known yet; the load joins the two
  // after the scan.
  std::map<Address, std::pair<EvmAccount, bool>> accounts;  // with "has code"
  std::map<Address, Bytes> code;
  std::size_t slots = 0;
  std::size_t receipts = 0;
  // Overwritten at each list record; the padded keys come in block order, so it ends as the
  // highest block that has a list.
  std::optional<std::uint64_t> last_listed_block;
};

// A stored slot: held while the state is under its bound, else only counted
// (the count of non-zero slots covers every stored slot).
void load_slot(EvmState& s, const SlotKey& key, const Word& value) {
  // A slot already held takes the stored value even when the bound is reached; passing it over
  // would leave memory and store with different values.
  if (s.storage.count(key)) {
    restore_slot(s, key, value);
    return;
  }
  // With the default bound of 16384 and an empty state, a store of 20000 non-zero slots leaves
  // 16384 held and 3616 only counted. A store without snapshots has its slots held whatever their
  // number, since a copy could not read the rest later.
  if (s.slots_evictable && s.storage.size() >= s.max_held_slots) {
    s.slots_evicted = true;
    // A zero slot adds nothing to the count but still sets the flag above, as its record too is
    // now held by the store alone.
    if (value) {
      auto counted = s.nonzero_slots.find(key.address);
      s.nonzero_slots.insert_or_assign(key.address, (counted == s.nonzero_slots.end() ? 0 : counted->second) + 1);
    }
    return;
  }
  restore_slot(s, key, value);
}

// One record; one that cannot be read is refused with what is wrong with it.
ztypes::Status read_evm_record(EvmState& s, Records& out, std::string_view rest, std::string_view value) {
  // The kind ends at the first colon; what follows belongs to the key as it is, which matters for
  // receipt ids, written there without hex.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) {
    if (rest == "meta") return {};  // read on its own
    return ztypes::err("not an EVM record key");
  }
  const std::string_view kind = rest.substr(0, colon), key = rest.substr(colon + 1);
  const ztypes::Status refused = ztypes::err("not a record of its kind");
  // Shared by the ledgers whose value is one word. `parts` is the number of addresses in the key,
  // so an LP balance must have 3 * 40 = 120 digits, and the map's key type picks how they are put
  // together.
  auto word_entry = [&](auto& map, std::size_t parts) -> ztypes::Status {
    if (value.size() != 32 || key.size() != 40 * parts) return refused;
    std::array<Address, 3> a{};
    for (std::size_t i = 0; i < parts; ++i) {
      auto part = address_at(key.substr(40 * i, 40));
      if (!part) return refused;
      a[i] = *part;
    }
    using K = typename std::decay_t<decltype(map)>::key_type;
    if constexpr (std::is_same_v<K, Address>)
      map.insert_or_assign(a[0], word_of(value));
    else if constexpr (std::is_same_v<K, PairKey>)
      map.insert_or_assign(PairKey{a[0], a[1]}, word_of(value));
    else
      map.insert_or_assign(LpKey{a[0], a[1], a[2]}, word_of(value));
    return {};
  };
  if (kind == "a") {
    auto a = address_at(key);
    if (!a || value.size() != 41) return refused;
    EvmAccount acc;
    // The cast to an unsigned byte matters where `char` is signed: a byte of 0x80 or more would
    // otherwise extend its sign and set the higher bits of the nonce.
    for (int i = 0; i < 8; ++i) acc.nonce = acc.nonce << 8 | static_cast<std::uint8_t>(value[i]);
    std::copy(value.begin() + 8, value.begin() + 40, acc.code_hash.begin());
    out.accounts.insert_or_assign(*a, std::pair{std::move(acc), value[40] != 0});
  } else if (kind == "c") {
    auto a = address_at(key);
    if (!a) return refused;
    out.code.insert_or_assign(*a, Bytes(value.begin(), value.end()));
  } else if (kind == "s") {
    auto a = address_at(key.substr(0, 40));
    // The length is tested before the key is cut, because `substr(40)` throws on a key shorter
    // than 40. The address cut above starts at 0 and only comes out short, which `address_at`
    // refuses.
    auto slot = key.size() == 104 ? slot_at(key.substr(40)) : std::nullopt;
    if (!a || !slot || value.size() != 32) return refused;
    load_slot(s, SlotKey{*a, *slot}, word_of(value));
    ++out.slots;
  } else if (kind == "r") {
    // Read when asked for; read once here so that damage stops the opening.
    auto r = read_receipt_document(value);
    if (!r) return ztypes::err(r.error());
    ++out.receipts;
  } else if (kind == "b") {
    std::uint64_t block = 0;
    // The number must take up the whole key; an empty key, trailing characters and a value past 64
    // bits are refused.
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), block);
    if (ec != std::errc{} || end != key.data() + key.size()) return refused;
    // Parsed only to find damage while opening. The list is not kept: it stays in the store and is
    // read from there when asked for.
    auto ids = read_block_list(value);
    if (!ids) return refused;
    out.last_listed_block = block;
  } else if (kind == "wb") {
    return word_entry(s.wzanvo_balances, 1);
  } else if (kind == "zb") {
    return word_entry(s.zwbtc_balances, 1);
  } else if (kind == "wa") {
    return word_entry(s.wzanvo_allowances, 2);
  } else if (kind == "za") {
    return word_entry(s.zwbtc_allowances, 2);
  } else if (kind == "ls") {
    return word_entry(s.lp_supplies, 2);
  } else if (kind == "lb") {
    return word_entry(s.lp_balances, 3);
  } else if (kind == "p") {
    auto a = address_at(key.substr(0, 40));
    auto b = key.size() == 80 ? address_at(key.substr(40)) : std::nullopt;
    if (!a || !b || value.size() != 64) return refused;
    s.amm_pools.insert_or_assign(PairKey{*a, *b}, AmmPool{word_of(value.substr(0, 32)), word_of(value.substr(32))});
  } else {
    return ztypes::err("not an EVM record kind");
  }
  return {};
}

}  // namespace

// Only fills the batch and leaves the change sets as they are, so the entries stay marked until
// `evm_changes_stored` is called. Until then lookups keep preferring memory to the records.
void put_evm_changes(const EvmState& s, zcore::WriteBatch& batch) {
  const EvmChanges& c = s.changes;
  const bool all = c.everything;
  // Accounts do not go through `put_entries`, as one account makes up to two records, the account
  // and its code.
  if (all) {
    for (const auto& [address, account] : s.accounts) {
      batch.put(account_key(address), account_value(account));
      if (account.code) batch.put(code_key(address), std::string(account.code->bytes().begin(), account.code->bytes().end()));
    }
  }
  for (const Address& address : c.accounts) {
    auto it = s.accounts.find(address);
    // The account has been erased since the last write, so both of its records go. This runs when
    // everything is written as well, since the loop above cannot see an erased account.
    if (it == s.accounts.end()) {
      batch.remove(account_key(address));
      batch.remove(code_key(address));
      continue;
    }
    if (all) continue;
    batch.put(account_key(address), account_value(it->second));
    // Code is written only when it is new; a transaction that just raises a nonce rewrites the
    // 41-byte record and not the contract's code.
    if (!c.code.count(address)) continue;
    if (const auto& code = it->second.code)
      batch.put(code_key(address), std::string(code->bytes().begin(), code->bytes().end()));
    else
      batch.remove(code_key(address));
  }
  // Only the present value is stored. When the slot is read back, its previous value equals it.
  put_entries(batch, all, s.storage, c.storage, slot_key, [](const StorageValue& v) { return word_bytes(v.present); });
  put_entries(batch, all, s.receipts, c.receipts, receipt_key, [](const ReceiptRef& r) { return receipt_value(*r); });
  put_entries(batch, all, s.block_tx_hashes, c.block_lists, block_key, block_list_value);
  // These build the key function for one kind. The kind is captured as a view, which holds because
  // the callers pass string literals.
  auto holder_key = [](std::string_view kind) { return [kind](const Address& a) { return key_of(kind, {a}); }; };
  auto pair_key = [](std::string_view kind) { return [kind](const PairKey& k) { return key_of(kind, {k.a, k.b}); }; };
  put_entries(batch, all, s.wzanvo_balances, c.wzanvo_balances, holder_key("wb"), word_bytes);
  put_entries(batch, all, s.zwbtc_balances, c.zwbtc_balances, holder_key("zb"), word_bytes);
  put_entries(batch, all, s.wzanvo_allowances, c.wzanvo_allowances, pair_key("wa"), word_bytes);
  put_entries(batch, all, s.zwbtc_allowances, c.zwbtc_allowances, pair_key("za"), word_bytes);
  put_entries(batch, all, s.amm_pools, c.amm_pools, pair_key("p"),
              [](const AmmPool& p) { return word_bytes(p.reserve_a) + word_bytes(p.reserve_b); });
  put_entries(batch, all, s.lp_balances, c.lp_balances,
              [](const LpKey& k) { return key_of("lb", {k.token_a, k.token_b, k.holder}); }, word_bytes);
  put_entries(batch, all, s.lp_supplies, c.lp_supplies, pair_key("ls"), word_bytes);
  // Its presence is also how a load knows that the store has records at all, so a full write puts
  // it even when both supplies are zero.
  if (all || c.totals) batch.put(std::string(kEvmMetaKey), meta_value(s));
  // Goes in the same batch as the records, so the document is removed together with the write of
  // what replaces it.
  if (c.drop_document) batch.remove(std::string(zcore::kEvmStateKey));
}

// To be called once the batch is in the store, not before. Cleared earlier, a removed slot or
// receipt would no longer be marked, and a lookup would find its old record and bring it back. It
// also resets the request to write everything.
void evm_changes_stored(EvmState& state) { state.changes = EvmChanges{}; }

// The change sets are kept beside the flag, since they alone name the records to be removed.
void mark_all_evm_changed(EvmState& state) { state.changes.everything = true; }

// False when the store has no meta record: the other records are then not looked at, though the
// store stays attached. Most entries go into the state while the scan runs, so after an error it
// may be partly filled. Nothing loaded here is marked changed by the code below.
ztypes::Result<bool> load_evm_records(EvmState& s, zcore::KvStore& store, EvmRecordCounts* counts) {
  // Comes before the scan because it decides `slots_evictable`, which `load_slot` asks before it
  // leaves a slot in the store.
  attach_evm_store(s, store);
  auto meta = zcore::read_record<std::pair<Word, Word>>(store, kEvmMetaKey, [](std::string_view m) -> ztypes::Result<std::pair<Word, Word>> {
    if (m.size() != 65 || static_cast<std::uint8_t>(m[0]) != kMetaFormat) return ztypes::err("not the records' format 1");
    return std::pair{word_of(m.substr(1, 32)), word_of(m.substr(33, 32))};
  });
  if (!meta) return std::move(meta).take_error();
  if (!meta->has_value()) return false;
  Records records;
  auto scanned = zcore::read_records(store, kEvmRecordPrefix, [&](std::string_view key, std::string_view value) {
    return read_evm_record(s, records, key.substr(kEvmRecordPrefix.size()), value);
  });
  if (!scanned) return std::move(scanned).take_error();

  for (auto& [address, entry] : records.accounts) {
    auto& [account, has_code] = entry;
    if (has_code) {
      auto code = records.code.find(address);
      // The hash comes from the account record and is not computed, as the built-in contracts
      // carry one that is not the digest of their code. An account flagged as having code but
      // without a code record gets empty code, not null.
      account.code = make_code_with_hash(code == records.code.end() ? Bytes{} : code->second, account.code_hash);
    }
    s.accounts.insert_or_assign(address, std::move(account));
  }
  // Every listed block is left to the store. With the last list at block 120 the held range starts
  // at 121, and lookups below that go to the store; a higher bound already set is kept.
  if (records.last_listed_block) s.receipts_held_from = std::max(s.receipts_held_from, *records.last_listed_block + 1);
  if (counts) *counts = {records.accounts.size(), records.slots, records.receipts};
  s.wzanvo_total_supply = (**meta).first;
  s.zwbtc_total_supply = (**meta).second;
  return true;
}

// ---- held in memory or read from the store ----

namespace {

// Keeps two outcomes apart: no record gives an empty optional, a failed read gives an error that
// names the record.
ztypes::Result<std::optional<std::string>> store_read(zcore::KvReader& store, const std::string& key,
                                                      const zcore::StoredDamage& damaged) {
  auto read = store.get(key);
  if (!read.ok()) return zcore::damage_met(damaged, zcore::record_name(key), std::move(read).take_error());
  return std::move(*read);
}

// A null receipt means that none is stored under the id, which is no error; a record that does not
// parse is one.
ztypes::Result<ReceiptRef> stored_receipt(zcore::KvReader& store, std::string_view id,
                                          const zcore::StoredDamage& damaged) {
  const std::string key = receipt_key(std::string(id));
  auto value = store_read(store, key, damaged);
  if (!value) return std::move(value).take_error();
  if (!value->has_value()) return ReceiptRef{};
  auto receipt = read_receipt_document(**value);
  if (!receipt) return zcore::damage_met(damaged, zcore::record_name(key), receipt.error());
  return ReceiptRef(std::make_shared<const zcore::TxReceipt>(std::move(*receipt)));
}

// None when the block has no list record, which differs from a record holding an empty list.
ztypes::Result<std::optional<std::vector<std::string>>> stored_block_list(zcore::KvReader& store, std::uint64_t block,
                                                                         const zcore::StoredDamage& damaged = {}) {
  const std::string key = block_key(block);
  auto value = store_read(store, key, damaged);
  if (!value) return std::move(value).take_error();
  if (!value->has_value()) return std::optional<std::vector<std::string>>{};
  auto ids = read_block_list(**value);
  if (!ids) return zcore::damage_met(damaged, zcore::record_name(key), "not a record of its kind");
  return ids;
}

// The lists only the store holds of the blocks in [from, to] (those before
// the blocks all held), in order.
ztypes::Result<std::vector<std::pair<std::uint64_t, std::vector<std::string>>>> stored_lists(const EvmState& s,
                                                                                             std::uint64_t from,
                                                                                             std::uint64_t to,
                                                                                             const zcore::StoredDamage& damaged) {
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> stored;
  // This test also protects the subtraction below: past it `receipts_held_from` is at least 1.
  if (!s.store || from >= s.receipts_held_from) return stored;
  // For blocks 100 to 250 with lists held from 201 on, the scan covers 100 to 200.
  const std::uint64_t last = std::min(to, s.receipts_held_from - 1);
  const std::string first_key = block_key(from), last_key = block_key(last);
  ztypes::Status refused;
  auto scanned = s.store->scan(first_key, [&](std::string_view key, std::string_view value) {
    // The first key without its 20 digits is the prefix of list keys. The scan ends at the first
    // key outside the range or outside the prefix.
    if (key > last_key || !key.starts_with(first_key.substr(0, first_key.size() - 20))) return false;
    std::uint64_t block = 0;
    const auto digits = key.substr(key.size() - 20);
    std::from_chars(digits.data(), digits.data() + digits.size(), block);
    auto ids = read_block_list(value);
    if (!ids) {
      // The callback can only answer whether to go on, so the damage is set aside here and
      // returned once the scan has ended.
      refused = zcore::damage_met(damaged, zcore::record_name(key), "not a record of its kind");
      return false;
    }
    // Memory wins over the store: a held list is added by the caller, and one that is changed but
    // not held has been removed, so its record is out of date.
    if (!s.block_tx_hashes.count(block) && !s.changes.block_lists.count(block)) stored.emplace_back(block, std::move(*ids));
    return true;
  });
  if (!scanned.ok()) return zcore::damage_met(damaged, zcore::records_under(block_key(from)), std::move(scanned).take_error());
  if (!refused.ok()) return std::move(refused).take_error();
  return stored;
}

// Receipts as find_receipt finds them. With a prefix, the reads of the store
// are left to one snapshot of the keys under it, taken at the first receipt
// that needs one; without, or when the store keeps no snapshots, the store
// is read at once.
class ReceiptTaker {
 public:
  ReceiptTaker(const EvmState& s, std::optional<std::string> snapshot_prefix, zcore::StoredDamage damaged)
      : s_(s), prefix_(std::move(snapshot_prefix)), damaged_(std::move(damaged)) {}

  // Looks in the order memory, change set, store. An empty result stands for a receipt that does
  // not exist; it is not an error.
  ztypes::Result<LaterReceipt> take(const std::string& id) {
    if (auto it = s_.receipts.find(id); it != s_.receipts.end()) return LaterReceipt(it->second);
    // Changed but not held means that the receipt was removed and the removal is not yet written,
    // so the store must not be asked.
    if (!s_.store || s_.changes.receipts.count(id)) return LaterReceipt();
    if (!snapshot_ && prefix_) {
      snapshot_ = s_.store->snapshot(*prefix_);
      // Forgetting the prefix keeps later calls from asking for a snapshot again; from here on
      // each receipt is read at once.
      if (!snapshot_) prefix_.reset();
    }
    if (snapshot_) return LaterReceipt(snapshot_, id);
    auto read = stored_receipt(*s_.store, id, damaged_);
    if (!read) return std::move(read).take_error();
    return LaterReceipt(std::move(*read));
  }

  /// The snapshot receipts are read from later; none when the store is read at once.
  const std::shared_ptr<zcore::KvReader>& snapshot() {
    // Takes the same single snapshot as `take`, for a caller that needs it before the first
    // receipt has asked for one.
    if (!snapshot_ && prefix_ && s_.store) {
      snapshot_ = s_.store->snapshot(*prefix_);
      if (!snapshot_) prefix_.reset();
    }
    return snapshot_;
  }

 private:
  // A reference, so a taker must not outlive the state. What it hands out holds receipts or the
  // snapshot instead.
  const EvmState& s_;
  std::optional<std::string> prefix_;
  std::shared_ptr<zcore::KvReader> snapshot_;
  zcore::StoredDamage damaged_;  // for a store read at once
};

}  // namespace

namespace {

// The slot held or in the backing store; `failed` when the store could not
// give it. What the store gave is noted in `reads`, when asked.
std::optional<StorageValue> slot_entry(const EvmState& s, const SlotKey& key, bool& failed,
                                       SlotReads* reads = nullptr) {
  failed = false;
  if (auto it = s.storage.find(key); it != s.storage.end()) return it->second;
  // Not held: never stored, removed and not yet written, or in the store only.
  if (!s.slots_evicted || !s.backing || s.changes.storage.count(key)) return std::nullopt;
  // The whole storage of this address was replaced on a copy, so a slot not held is unset,
  // whatever the store has for it.
  if (!s.storage_replaced.empty() && s.storage_replaced.count(key.address)) return std::nullopt;
  const std::string record = slot_key(key);
  auto read = s.backing->get(record);
  std::optional<ztypes::Error> damage;
  // Damage is either a read that failed or a value that is not 32 bytes long; the length has to be
  // settled before `word_of` reads it.
  if (!read.ok())
    damage = std::move(read).take_error();
  else if (*read && (*read)->size() != 32)
    damage = ztypes::err("not a record of its kind");
  if (damage) {
    failed = true;
    // Only the first failure is kept. The caller gets none, just as for an unset slot, so the note
    // and `failed` are what tells the two apart.
    if (!s.read_failure) {
      const std::string name = zcore::record_name(record);
      s.read_failure = FailedRead{name, zcore::store_read_failed(name, std::move(*damage))};
    }
    return std::nullopt;
  }
  std::optional<StorageValue> entry;
  if (*read) {
    const Word w = word_of(**read);
    entry = StorageValue{w, w};
  }
  // An absent slot is noted too, so its absence is not read a second time. A failed read returns
  // before this and is not noted.
  if (reads) reads->insert_or_assign(key, entry);
  return entry;
}

}  // namespace

std::optional<StorageValue> find_slot(const EvmState& s, const SlotKey& key, SlotReads* reads) {
  bool failed = false;
  return slot_entry(s, key, failed, reads);
}

// A read that failed also gives 0 here, so a caller that depends on the value has to look at
// `read_failure` as well.
Word slot_value(const EvmState& s, const SlotKey& key) {
  auto value = find_slot(s, key);
  return value ? value->present : Word{};
}

// Puts the entry straight into the map and not through `put_slot`: the value is the stored one, so
// it needs neither an undo entry nor a write.
bool hold_slot(EvmState& s, const SlotKey& key, const SlotReads* reads) {
  if (!s.slots_evicted || s.storage.count(key)) return true;
  if (reads)
    if (auto read = reads->find(key); read != reads->end()) {
      // A slot noted as absent leaves the map as it is and still counts as held, because the run
      // already knows that nothing is stored.
      if (read->second) s.storage.insert_or_assign(key, *read->second);
      return true;
    }
  bool failed = false;
  // The count of non-zero slots already covers it.
  if (auto value = slot_entry(s, key, failed)) s.storage.insert_or_assign(key, *value);
  return !failed;
}

void replace_storage(EvmState& s, const Address& address) {
  // The keys are gathered first, since `erase_slot` changes the map this loop walks.
  std::vector<SlotKey> held;
  for (const auto& [key, value] : s.storage)
    if (key.address == address) held.push_back(key);
  for (const auto& key : held) erase_slot(s, key);
  // The count also covers slots that only the store holds, which the erasures above did not reach,
  // so it is dropped as a whole.
  s.nonzero_slots.erase(address);
  // Without this, slots that were not held would still be read from the backing store and show the
  // old storage.
  s.storage_replaced.insert(address);
}

ztypes::Result<ReceiptRef> find_receipt(const EvmState& s, std::string_view id) {
  const std::string key(id);
  if (auto it = s.receipts.find(key); it != s.receipts.end())
    return it->second;
  // A receipt marked changed but not held was removed, so the answer is null even though a record
  // may still exist.
  if (!s.store || s.changes.receipts.count(key)) return ReceiptRef{};
  return stored_receipt(*s.store, id, {});
}

// Gives the pointer captured at the take, or reads the snapshot, which does not see blocks written
// after it was made.
ztypes::Result<ReceiptRef> LaterReceipt::read(const zcore::StoredDamage& damaged) const {
  if (!snapshot_) return held_;
  return stored_receipt(*snapshot_, id_, damaged);
}

ztypes::Result<LaterReceipt> take_receipt(const EvmState& s, std::string_view id, const zcore::StoredDamage& damaged) {
  const std::string key(id);
  // The receipt's own key serves as the prefix, so the snapshot asked for covers no more than this
  // key and keys that begin with it.
  return ReceiptTaker(s, receipt_key(key), damaged).take(key);
}

namespace {

// Keeps the order of the ids and has one entry per id, missing receipts included; those are
// dropped when the entries are read.
ztypes::Result<std::vector<LaterReceipt>> take_all(ReceiptTaker& taker, const std::vector<std::string>& ids) {
  std::vector<LaterReceipt> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto receipt = taker.take(id);
    if (!receipt) return std::move(receipt).take_error();
    out.push_back(std::move(*receipt));
  }
  return out;
}

std::string receipts_prefix() { return std::string(kEvmRecordPrefix) + "r:"; }

}  // namespace

// The receipts of the block, taken by `taker` (the store's list read now).
ztypes::Result<std::vector<LaterReceipt>> take_of_block(const EvmState& s, ReceiptTaker& taker, std::uint64_t block) {
  if (auto it = s.block_tx_hashes.find(block); it != s.block_tx_hashes.end()) return take_all(taker, it->second);
  // A block in the held range without a list has no receipts, so the store is not asked. The same
  // goes for a list whose removal is not yet written.
  if (!s.store || block >= s.receipts_held_from || s.changes.block_lists.count(block)) return std::vector<LaterReceipt>{};
  auto ids = stored_block_list(*s.store, block);
  if (!ids) return std::move(ids).take_error();
  if (!ids->has_value()) return std::vector<LaterReceipt>{};
  return take_all(taker, **ids);
}

ztypes::Result<std::vector<ReceiptRef>> read_later_receipts(const std::vector<LaterReceipt>& receipts,
                                                            const zcore::StoredDamage& damaged) {
  std::vector<ReceiptRef> out;
  out.reserve(receipts.size());
  for (const auto& later : receipts) {
    auto receipt = later.read(damaged);
    if (!receipt) return std::move(receipt).take_error();
    // Missing receipts are left out, so the result can be shorter than the list it came from.
    if (*receipt) out.push_back(std::move(*receipt));
  }
  return out;
}

ztypes::Result<std::vector<ReceiptRef>> block_receipts(const EvmState& s, std::uint64_t block) {
  // With no prefix the taker reads the store at once, so the read below only collects pointers
  // already in hand.
  ReceiptTaker taker(s, std::nullopt, {});
  auto taken = take_of_block(s, taker, block);
  if (!taken) return std::move(taken).take_error();
  return read_later_receipts(*taken, {});
}

// True as soon as stored lists are part of the range, even if they turn out to be empty, since
// only reading them would show that.
bool LaterRange::in_store() const {
  if (stored) return true;
  for (const auto& block : blocks)
    for (const auto& receipt : block.receipts)
      if (receipt.in_store()) return true;
  return false;
}

// Takes what a later read needs without going through the stored lists: held blocks as pointers,
// the rest as two snapshots and notes on where memory differs from them. Only a store without
// snapshots is read here in full. An inverted range gives an empty result.
ztypes::Result<LaterRange> take_range_receipts(const EvmState& s, std::uint64_t from, std::uint64_t to,
                                               const zcore::StoredDamage& damaged) {
  LaterRange out;
  if (from > to) return out;
  ReceiptTaker taker(s, receipts_prefix(), damaged);
  // A wide range of held blocks is read from the store's view too.
  std::size_t held_lists = 0;
  // Counting stops one past the limit, so even a very large held range costs only a short walk
  // here.
  for (auto it = s.block_tx_hashes.lower_bound(from);
       it != s.block_tx_hashes.end() && it->first <= to && held_lists <= kHeldListsTakenAtMost; ++it)
    ++held_lists;
  const bool wide = held_lists > kHeldListsTakenAtMost;
  // The lists only the store holds: those of blocks before the ones held.
  if (s.store && (from < s.receipts_held_from || wide)) {
    // With lists held from 201 on and blocks 150 to 220 asked for, a narrow range leaves 150 to
    // 200 to the store and takes the rest from memory. A wide one leaves all of 150 to 220 to the
    // store.
    const std::uint64_t last = wide ? to : std::min(to, s.receipts_held_from - 1);
    LaterStoredLists stored;
    stored.from = from;
    stored.to = last;
    stored.lists = s.store->snapshot(std::string(kEvmRecordPrefix) + "b:");
    // Lists are of no use later without the receipts they name, so both snapshots are needed or
    // the store is read now.
    stored.receipts = stored.lists ? taker.snapshot() : nullptr;
    if (stored.lists && stored.receipts) {
      // Lists held are taken from memory below, but for a wide range, which
      // takes from memory only those not yet written.
      if (!wide)
        for (auto it = s.block_tx_hashes.lower_bound(from); it != s.block_tx_hashes.end() && it->first <= last; ++it)
          stored.apart.insert(it->first);
      // The stored list of such a block is out of date or missing. If it is still held it comes
      // from memory, otherwise it has been removed.
      for (auto it = s.changes.block_lists.lower_bound(from); it != s.changes.block_lists.end() && *it <= last; ++it)
        stored.apart.insert(*it);
      // Every unwritten receipt is noted, not just those of the range, because the stored lists
      // have not been read and their ids are unknown. A null one marks a removal and hides the old
      // record from the later read.
      for (const auto& id : s.changes.receipts) {
        auto held = s.receipts.find(id);
        stored.unwritten.emplace(id, held == s.receipts.end() ? ReceiptRef{} : held->second);
      }
      out.stored = std::move(stored);
    } else {
      // A store that keeps no snapshots is read now.
      auto lists = stored_lists(s, from, last, damaged);
      if (!lists) return std::move(lists).take_error();
      for (auto& [block, ids] : *lists) {
        auto receipts = take_all(taker, ids);
        if (!receipts) return std::move(receipts).take_error();
        out.blocks.push_back({block, std::move(*receipts)});
      }
    }
  }
  const bool all_stored = wide && out.stored;
  for (auto it = s.block_tx_hashes.lower_bound(from); it != s.block_tx_hashes.end() && it->first <= to; ++it) {
    // For a wide range a list already written is read from the snapshot, so only the unwritten
    // ones are taken from memory.
    if (all_stored && !s.changes.block_lists.count(it->first)) continue;
    auto receipts = take_all(taker, it->second);
    if (!receipts) return std::move(receipts).take_error();
    out.blocks.push_back({it->first, std::move(*receipts)});
  }
  // A block below the held range can be in memory too, for example one whose list was not yet
  // written at a trim, while lists read from the store were added first. The visit searches and
  // merges these blocks by number, so they must be in order.
  std::stable_sort(out.blocks.begin(), out.blocks.end(),
                   [](const LaterBlockReceipts& a, const LaterBlockReceipts& b) { return a.block < b.block; });
  return out;
}

ztypes::Result<LaterRange> take_block_receipts(const EvmState& s, std::uint64_t block,
                                               const zcore::StoredDamage& damaged) {
  return take_range_receipts(s, block, block, damaged);
}

namespace {

// A stored list's receipts, read from the snapshots.
ztypes::Result<std::vector<ReceiptRef>> read_stored_list(const LaterStoredLists& stored, std::string_view key,
                                                         std::string_view value, const zcore::StoredDamage& damaged) {
  auto ids = read_block_list(value);
  if (!ids) return zcore::damage_met(damaged, zcore::record_name(key), "not a record of its kind");
  std::vector<ReceiptRef> out;
  out.reserve(ids->size());
  for (const auto& id : *ids) {
    ReceiptRef receipt;
    // The unwritten receipts come first: the snapshot has an older record for them or none.
    if (auto unwritten = stored.unwritten.find(id); unwritten != stored.unwritten.end()) {
      receipt = unwritten->second;
    } else {
      auto read = stored_receipt(*stored.receipts, id, damaged);
      if (!read) return std::move(read).take_error();
      receipt = std::move(*read);
    }
    if (receipt) out.push_back(std::move(receipt));
  }
  return out;
}

}  // namespace

// Merges held and stored blocks in ascending order. With 5 and 12 held and 7, 12 and 15 stored, 12
// being set apart, the scan visits 5 before 7, skips the stored 12, then visits the held 12 before
// 15.
ztypes::Status visit_later_receipts(const LaterRange& range,
                                    const std::function<bool(std::uint64_t, std::vector<ReceiptRef>)>& visit,
                                    const zcore::StoredDamage& damaged, std::uint64_t from) {
  // Relies on the order the take gave the blocks, and skips those below `from`.
  auto held = std::lower_bound(range.blocks.begin(), range.blocks.end(), from,
                               [](const LaterBlockReceipts& b, std::uint64_t n) { return b.block < n; });
  // Visits the held blocks before `before`; false once `visit` asked to stop.
  ztypes::Status damage;
  // The position `held` is shared between calls, so each call goes on where the one before stopped
  // and no block is visited twice.
  auto visit_held = [&](std::optional<std::uint64_t> before) {
    for (; held != range.blocks.end() && (!before || held->block < *before); ++held) {
      auto receipts = read_later_receipts(held->receipts, damaged);
      if (!receipts) {
        damage = std::move(receipts).take_error();
        return false;
      }
      if (!visit(held->block, std::move(*receipts))) return false;
    }
    return true;
  };
  bool stopped = false;
  // Left out when `from` lies past the last stored block, as the first key would then sort after
  // the last.
  if (const auto& stored = range.stored; stored && std::max(from, stored->from) <= stored->to) {
    const std::string prefix = std::string(kEvmRecordPrefix) + "b:";
    const std::string first_key = block_key(std::max(from, stored->from)), last_key = block_key(stored->to);
    auto scanned = stored->lists->scan_prefix_from(prefix, first_key, [&](std::string_view key, std::string_view value) {
      if (key > last_key) return false;
      std::uint64_t block = 0;
      const auto digits = key.substr(key.size() - 20);
      std::from_chars(digits.data(), digits.data() + digits.size(), block);
      if (stored->apart.count(block)) return true;
      // The assignment makes the callback answer false, which ends the scan, and records why, so
      // that the held blocks left over are not visited afterwards.
      if (!visit_held(block)) return !(stopped = true);
      auto receipts = read_stored_list(*stored, key, value, damaged);
      if (!receipts) {
        damage = std::move(receipts).take_error();
        return !(stopped = true);
      }
      // A stored list whose receipts are all gone is passed over without a call to `visit`.
      if (receipts->empty()) return true;
      return visit(block, std::move(*receipts)) || !(stopped = true);
    });
    if (!scanned.ok()) return zcore::damage_met(damaged, zcore::records_under(first_key), std::move(scanned).take_error());
  }
  // Held blocks after the last stored one, or all of them when no stored part was scanned.
  if (!stopped) visit_held(std::nullopt);
  // Also covers damage met in the callbacks. A stop asked for by `visit` is not an error and
  // leaves this empty.
  return damage;
}

ztypes::Result<std::vector<ReceiptRef>> read_later_range(const LaterRange& range, const zcore::StoredDamage& damaged) {
  std::vector<ReceiptRef> out;
  auto visited = visit_later_receipts(
      range,
      [&](std::uint64_t, std::vector<ReceiptRef> receipts) {
        for (auto& receipt : receipts) out.push_back(std::move(receipt));
        return true;
      },
      damaged);
  if (!visited.ok()) return std::move(visited).take_error();
  return out;
}

// Works from the readers alone, without a state, so unwritten changes are not seen. Only the list
// is read here; each receipt shares the `receipts` reader and is fetched when it is read.
ztypes::Result<std::vector<LaterReceipt>> take_stored_block_receipts(zcore::KvReader& lists,
                                                                    const std::shared_ptr<zcore::KvReader>& receipts,
                                                                    std::uint64_t block,
                                                                    const zcore::StoredDamage& damaged) {
  auto ids = stored_block_list(lists, block, damaged);
  if (!ids) return std::move(ids).take_error();
  std::vector<LaterReceipt> out;
  if (!ids->has_value()) return out;
  out.reserve((*ids)->size());
  for (auto& id : **ids) out.emplace_back(receipts, std::move(id));
  return out;
}

// Brings a block's list and a receipt into memory as they are stored, without marking them
// changed. `record_receipt` appends to the list in memory: if the stored list were not held, the
// next write would replace it with one that has only the new id.
void hold_receipt_entries(EvmState& s, std::uint64_t block, const std::string& id) {
  if (!s.store) return;
  if (block < s.receipts_held_from && !s.block_tx_hashes.count(block) && !s.changes.block_lists.count(block))
    if (auto ids = stored_block_list(*s.store, block); ids.ok() && ids->has_value())
      s.block_tx_hashes.insert_or_assign(block, std::move(**ids));
  if (!s.receipts.count(id) && !s.changes.receipts.count(id))
    if (auto receipt = stored_receipt(*s.store, id, {}); receipt.ok() && *receipt)
      s.receipts.insert_or_assign(id, std::move(*receipt));
}

void attach_evm_store(EvmState& s, zcore::KvStore& store) {
  s.store = &store;
  // A shared pointer built on an empty owner points at the store but never deletes it, so the
  // store has to outlive its use through this state.
  s.backing = std::shared_ptr<zcore::KvReader>(std::shared_ptr<void>(), &store);  // not owned: the chain's
  // The snapshot is taken only to learn whether the store can give one, and is let go at once.
  // Slots may leave memory only if a copy can later read them from a snapshot.
  s.slots_evictable = store.snapshot(kEvmSlotPrefix) != nullptr;
}

// Drops from memory what the store also has: lists and receipts of blocks before `oldest_held`,
// and clean slots past the bound. Entries still marked changed stay, since memory has their only
// current value, so this frees most right after a write has been marked as stored.
void trim_evm_state(EvmState& s, std::uint64_t oldest_held) {
  // While a checkpoint is open the undo entries may still need what is held, and while everything
  // is due to be written an unmarked entry may not be in the store yet.
  if (!s.store || s.journal.open_checkpoints > 0 || s.changes.everything) return;
  for (auto it = s.block_tx_hashes.begin(); it != s.block_tx_hashes.end() && it->first < oldest_held;) {
    // An unwritten list stays together with its receipts and is looked at again by the next trim.
    if (s.changes.block_lists.count(it->first)) {
      ++it;
      continue;
    }
    for (const auto& id : it->second) {
      auto receipt = s.receipts.find(id);
      // A receipt recorded again in a later block stays with that block.
      if (receipt != s.receipts.end() && receipt->second->block_number == it->first && !s.changes.receipts.count(id))
        s.receipts.erase(id);
    }
    it = s.block_tx_hashes.erase(it);
  }
  // Only ever raised. Unwritten lists below it do no harm, as lookups try memory before they
  // compare with this bound.
  s.receipts_held_from = std::max(s.receipts_held_from, oldest_held);
  if (!s.slots_evictable || s.storage.size() <= s.max_held_slots) return;
  // Half the bound stays, so the pass over the slots runs once per that many new ones.
  const std::size_t keep = s.max_held_slots / 2;
  std::vector<SlotKey> clean;
  for (const auto& [key, value] : s.storage) {
    // At the default bound 8192 slots are to stay: with 16385 held, the loop ends once 8193 clean
    // ones are found. If too many are changed, fewer leave and the map stays larger until they are
    // written.
    if (s.storage.size() - clean.size() <= keep) break;
    if (!s.changes.storage.count(key)) clean.push_back(key);
  }
  // Erased from the map directly, not with `erase_slot`: the slots still exist, so the non-zero
  // counts must stand and no removal may be recorded.
  for (const auto& key : clean) s.storage.erase(key);
  // From here on a slot missing from memory may be in the store, so `slot_entry` and `hold_slot`
  // start to ask for it.
  if (!clean.empty()) s.slots_evicted = true;
}

}  // namespace zvm
