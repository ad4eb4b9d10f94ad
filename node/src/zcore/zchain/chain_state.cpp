// The chain record, balance changes with their undo journal, the native price,
// replay protection and the state keys written with every block.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/persisted_collections.hpp"
#include "zcore/zchain/state_root_tracking.hpp"
#include "ztypes/amount_codec.hpp"

namespace zchain {

// A record at its creation values, usable as it is (memory only, no EVM engine).
Blockchain::Blockchain()
    : validators(std::make_shared<ValidatorSet>()),
      evm(zcore::make_null_evm()),
      history(std::make_shared<zcore::StateHistory>()) {}
Blockchain::Blockchain(Blockchain&&) noexcept = default;
Blockchain& Blockchain::operator=(Blockchain&&) noexcept = default;
Blockchain::~Blockchain() = default;

// Builds a chain whose validator set and EVM engine are both non-null, so later code can
// dereference them without checks. A null validator set becomes an empty one, and a missing
// factory, or one that returns null, gives the null engine. The factory has to run before env is
// moved into the chain's books.
Blockchain new_blockchain(std::shared_ptr<ValidatorSet> validators, ChainEnv env) {
  Blockchain chain;
  chain.validators = validators ? std::move(validators) : std::make_shared<ValidatorSet>();
  chain.evm = env.evm_factory ? env.evm_factory() : zcore::make_null_evm();
  if (!chain.evm) chain.evm = zcore::make_null_evm();
  chain.books.env = std::move(env);
  return chain;
}

// Accepts exactly two spellings: "0x" plus 40 hex digits (42 characters) or "zPub" plus 40 hex
// digits (44 characters). The prefix is case-sensitive and the digits are not. Names that fail
// this test are still usable as balance keys, just without normalisation.
bool is_account_address(std::string_view address) {
  std::string_view digits;
  if (address.starts_with("0x"))
    digits = address.substr(2);
  else if (address.starts_with("zPub"))
    digits = address.substr(4);
  else
    return false;
  if (digits.size() != 40) return false;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Gives one key per account by keeping the last 40 characters, lowercasing them and putting "zPub"
// in front. "0xAB" followed by 38 digits and "zPubab" followed by the same 38 digits therefore
// reach the same entry. Text that is not an account address comes back unchanged. Code that
// touches a balance map directly has to go through this key, or one account splits into two
// entries.
std::string balance_key(std::string_view address) {
  if (!is_account_address(address)) return std::string(address);
  std::string key = "zPub";
  key.reserve(44);
  for (char c : address.substr(address.size() - 40))
    key += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

Amount balance_of(const Blockchain& chain, std::string_view address) {
  auto it = chain.ledger.balances.find(balance_key(address));
  return it == chain.ledger.balances.end() ? 0 : it->second;
}

// Adds a trade to the total volume, which saturates at the maximum, and lets trades of at least
// 10,000 coins move the price. Smaller trades stop after the volume, so they leave no price point.
void record_trade_volume(Blockchain& chain, Amount amount, std::uint64_t block_number) {
  static constexpr Amount kThreshold = Amount{10'000} * ztypes::kUnitsPerCoin;
  if (amount == 0) return;
  chain.exchange.total_volume = (ztypes::kAmountMax - chain.exchange.total_volume < amount) ? ztypes::kAmountMax
                                                                          : chain.exchange.total_volume + amount;
  if (amount < kThreshold) return;
  // One unit leaves the reserve for each full 10,000 coins. A trade of 25,000 coins against a
  // reserve of 10,000,000,000 has a drop of 2 and leaves 9,999,999,998; the EUR reserve becomes
  // 10^20 / 9,999,999,998 = 10,000,000,002, and the price, again by integer division, is 1.
  const Amount drop = amount / kThreshold;
  const Amount reserve = drop > chain.exchange.amm_zanvo_reserve ? 0 : chain.exchange.amm_zanvo_reserve - drop;
  // A reserve below 1000 is refused, which also keeps the divisions below away from zero. The
  // volume added above still counts, while the reserves, the price and the history stay as they
  // were.
  if (reserve < 1000) return;
  const Amount product = Amount{10'000'000'000ULL} * Amount{10'000'000'000ULL};  // 10^20
  chain.exchange.amm_zanvo_reserve = reserve;
  chain.exchange.amm_eur_reserve = product / reserve;
  const Amount price = chain.exchange.amm_eur_reserve / reserve;
  const std::int64_t now = detail::clock(chain).now().seconds;
  auto& history = chain.exchange.price_history;
  // A block has at most one point at the end of the history: further large trades in the same
  // block overwrite it. That point may already be in the store, so price_persisted is pulled back
  // to its position and the next batch writes it again.
  if (!history.empty() && history.back().block == block_number) {
    auto& last = history.back();
    last.price = price;
    last.zanvo_reserve = reserve;
    last.eur_reserve = chain.exchange.amm_eur_reserve;
    last.cumulative_volume = chain.exchange.total_volume;
    last.timestamp = now;
    chain.books.journal.price_persisted = std::min(chain.books.journal.price_persisted, history.size() - 1);
    return;
  }
  history.push_back(PricePoint{price, reserve, chain.exchange.amm_eur_reserve, chain.exchange.total_volume, block_number, now});
  chain.exchange.last_price_block = block_number;
}

// Turns every read failure into none, so a caller cannot tell a block that is absent from one that
// could not be read. Use read_block_at directly where the reason matters.
std::optional<zblock::ZBlock> block_by_index(const Blockchain& chain, std::uint64_t index) {
  auto block = read_block_at(chain, index);
  if (!block.ok()) return std::nullopt;
  return std::move(*block);
}

namespace detail {

// Both this and clock dereference a pointer in the chain's environment without a check, so the
// environment must carry a log sink and a clock before anything here logs or takes the time.
ztypes::LogSink& log(Blockchain& chain) { return *chain.books.env.log; }
const ztypes::Clock& clock(const Blockchain& chain) { return *chain.books.env.clock; }
bool is_marker(const ztx::ZTx& tx) { return tx.signature == zcore::kProtocolMarker; }
bool payload_is(const ztx::ZTx& tx, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(tx.data_payload.data()), tx.data_payload.size()) == text;
}

namespace {
// Records an entry's old value and must run before the map is changed, since it reads that value
// from the map. An address with no entry is logged as nullopt, which is what lets rollback erase
// it again instead of leaving a zero.
void note_balance(Blockchain& chain, bool zwbtc, const std::string& address,
                  const std::map<std::string, Amount>& map) {
  auto& j = chain.books.journal;
  // The undo log grows only while a savepoint is open; without one there is nothing to return to.
  // The dirty mark below is set either way, because the next batch needs it regardless.
  if (j.open_savepoints > 0) {
    auto it = map.find(address);
    j.balance_log.push_back({zwbtc, address, it == map.end() ? std::nullopt : std::optional<Amount>(it->second)});
  }
  (zwbtc ? j.dirty_zwbtc : j.dirty_balances).insert(address);
  // State history, root tracking and vote snapshots follow native balances only; a zWBTC change
  // stops at the undo log and its dirty set.
  if (!zwbtc) {
    chain.history->note(zcore::HistoryDomain::Balance, address, [&]() -> std::optional<std::string> {
      auto it = map.find(address);
      return it == map.end() ? std::nullopt : std::optional(u128_le_bytes(it->second));
    });
    note_root_change(chain, address);
    // An open vote snapshot needs the balance as it stood before this change, with a missing entry
    // counted as 0.
    if (!chain.ledger.vote_snapshots.open.empty()) {
      auto it = map.find(address);
      note_vote_balance(chain, address, it == map.end() ? 0 : it->second);
    }
  }
}
}  // namespace

// The running sum follows every entry change (wrapping, as a sum modulo 2^128).
// Every entry is kept under the address's balance key.
void set_balance(Blockchain& chain, const std::string& address, Amount value) {
  const std::string key = balance_key(address);
  note_balance(chain, false, key, chain.ledger.balances);
  Amount& entry = chain.ledger.balances[key];
  chain.figures.balance_total += value - entry;
  entry = value;
  chain.figures.shared_balances.insert_or_assign(key, value);
}

// Adds to a balance and clamps at the maximum instead of wrapping. The running total moves by the
// difference actually applied, so a clamped credit adds less than amount to it and the total still
// matches the entries.
void credit(Blockchain& chain, const std::string& address, Amount amount) {
  const std::string key = balance_key(address);
  note_balance(chain, false, key, chain.ledger.balances);
  Amount& entry = chain.ledger.balances[key];
  const Amount value = ztypes::kAmountMax - entry < amount ? ztypes::kAmountMax : entry + amount;
  chain.figures.balance_total += value - entry;
  entry = value;
  chain.figures.shared_balances.insert_or_assign(key, value);
}

// Takes from a balance and stops at 0: debiting 8 from 5 leaves 0 and lowers the total by 5. No
// shortfall is reported, so callers that need the full amount must check the balance first. An
// account without an entry is left without one, and nothing is journaled.
void debit(Blockchain& chain, const std::string& address, Amount amount) {
  const std::string key = balance_key(address);
  auto it = chain.ledger.balances.find(key);
  if (it == chain.ledger.balances.end()) return;
  note_balance(chain, false, key, chain.ledger.balances);
  const Amount value = it->second < amount ? 0 : it->second - amount;
  chain.figures.balance_total -= it->second - value;
  it->second = value;
  chain.figures.shared_balances.insert_or_assign(key, value);
}

// Kept under the balance key too: one account, one zWBTC balance, whatever the spelling.
void set_zwbtc_balance(Blockchain& chain, const std::string& address, Amount value) {
  const std::string key = balance_key(address);
  note_balance(chain, true, key, chain.zwbtc.zwbtc_balances);
  chain.zwbtc.zwbtc_balances[key] = value;
}

// Marks a point to return to by noting the current lengths of the logs and append-only lists, and
// copying the values that are overwritten in place. Savepoints nest: an inner one holds a later
// position in the same logs, so inner ones must be closed before outer ones. Each must end in
// rollback or release, or the open count stays above zero and the logs keep growing.
Savepoint open_savepoint(Blockchain& chain) {
  Savepoint sp;
  sp.active = true;
  sp.balance_pos = chain.books.journal.balance_log.size();
  sp.stake_pos = chain.books.journal.stake_log.size();
  sp.refundable_pos = chain.books.journal.refundable_log.size();
  sp.seen_pos = chain.books.journal.new_tx_ids.size();
  sp.evm_mark = chain.evm->checkpoint();
  sp.scalars = save_scalars(chain);
  sp.price_len = chain.exchange.price_history.size();
  // The length alone cannot undo record_trade_volume rewriting the last point in place, so that
  // point is copied as well.
  if (!chain.exchange.price_history.empty()) sp.price_last = chain.exchange.price_history.back();
  sp.price_persisted = chain.books.journal.price_persisted;
  sp.pending_len = chain.pending.size();
  sp.balance_total = chain.figures.balance_total;
  sp.staked_total = chain.figures.staked_total;
  sp.stakes_len = chain.staking.stakes.size();
  sp.nonce_pos = chain.books.journal.nonce_log.size();
  sp.history_mark = chain.history->mark();
  ++chain.books.journal.open_savepoints;
  return sp;
}

// Returns the chain to the state noted by open_savepoint and closes the savepoint; a second call,
// or one after release, does nothing. It restores memory only and does not touch the store, so it
// belongs before a successful commit_batch, not after. Addresses stay marked dirty, which costs
// just a rewrite of their current value in the next batch.
void rollback(Blockchain& chain, Savepoint& sp) {
  if (!sp.active) return;
  auto& j = chain.books.journal;
  // Undo runs newest first so that the oldest value wins. A balance that went 5, 7, 9 has logged 5
  // and then 7; the loop puts back 7, then 5.
  while (j.balance_log.size() > sp.balance_pos) {
    auto& undo = j.balance_log.back();
    auto& map = undo.zwbtc ? chain.zwbtc.zwbtc_balances : chain.ledger.balances;
    if (undo.old)
      map[undo.address] = *undo.old;
    else
      map.erase(undo.address);
    if (!undo.zwbtc) {
      if (undo.old)
        chain.figures.shared_balances.insert_or_assign(undo.address, *undo.old);
      else
        chain.figures.shared_balances.erase(undo.address);
    }
    j.balance_log.pop_back();
  }
  if (j.stake_log.size() > sp.stake_pos) {
    auto& table = chain.validators->validators;
    while (j.stake_log.size() > sp.stake_pos) {
      const auto& [address, old] = j.stake_log.back();
      auto it = table.find(address);
      // No old value means the validator was added after the savepoint, so the whole entry goes.
      // Otherwise only the stake is put back; this log carries no other validator field.
      if (!old)
        table.erase(address);
      else if (it != table.end())
        it->second.stake = *old;
      j.stake_log.pop_back();
    }
  }
  while (j.refundable_log.size() > sp.refundable_pos) {
    const auto& [address, old] = j.refundable_log.back();
    if (old)
      chain.staking.stake_refundable[address] = *old;
    else
      chain.staking.stake_refundable.erase(address);
    j.refundable_log.pop_back();
  }
  rollback_nonces(chain, sp.nonce_pos);
  chain.history->truncate(sp.history_mark);
  // Ids marked since the savepoint are forgotten, so the same transactions can be tried again.
  // Only ids that mark_tx_seen newly inserted are in this list, so an id known earlier stays
  // known.
  while (j.new_tx_ids.size() > sp.seen_pos) {
    j.seen_unstored.erase(j.new_tx_ids.back());
    j.new_tx_ids.pop_back();
  }
  chain.evm->revert_to(sp.evm_mark);
  restore_scalars(chain, sp.scalars);
  chain.exchange.price_history.resize(std::min(chain.exchange.price_history.size(), sp.price_len));
  // The saved point is put back only when the history has its old length again, since only then is
  // the last element the one that was copied.
  if (sp.price_last && chain.exchange.price_history.size() == sp.price_len) chain.exchange.price_history.back() = *sp.price_last;
  j.price_persisted = std::min(sp.price_persisted, chain.exchange.price_history.size());
  if (chain.pending.size() > sp.pending_len) chain.pending.resize(sp.pending_len);
  // The balance entries are back as they were, and stake entries are only appended.
  chain.figures.balance_total = sp.balance_total;
  if (chain.staking.stakes.size() > sp.stakes_len) chain.staking.stakes.resize(sp.stakes_len);
  chain.figures.staked_total = sp.staked_total;
  sp.active = false;
  // The logs can be emptied only when the outermost savepoint closes; until then an outer one
  // still holds positions into them.
  if (--j.open_savepoints == 0) {
    j.balance_log.clear();
    j.stake_log.clear();
    j.refundable_log.clear();
    j.nonce_log.clear();
  }
}

// Keeps the changes made since the savepoint. While an outer savepoint is open the undo entries
// stay, so that one can still take these changes back; the last release clears the logs and only
// then trims the EVM engine.
void release(Blockchain& chain, Savepoint& sp) {
  if (!sp.active) return;
  chain.evm->commit(sp.evm_mark);
  sp.active = false;
  if (--chain.books.journal.open_savepoints == 0) {
    chain.books.journal.balance_log.clear();
    chain.books.journal.stake_log.clear();
    chain.books.journal.refundable_log.clear();
    chain.books.journal.nonce_log.clear();
    trim_evm(chain);
  }
}

// Gives the engine the index of the oldest block held in memory, or 0 when none is held. A
// memory-only chain is left untrimmed.
void trim_evm(Blockchain& chain) {
  if (!chain.books.store) return;
  chain.evm->trim(*chain.books.store, chain.blocks.empty() ? 0 : chain.blocks.front().index);
}

// Looks first among ids not yet stored, then in the store under each prefix a processed id may
// have. A failed read is returned as an error and not as "not seen", because taking it for a miss
// would let a transaction be applied twice. Without a store the in-memory set is the full record,
// which is why commit_batch keeps it in that case.
ztypes::Result<bool> tx_seen(Blockchain& chain, const std::string& id) {
  if (chain.books.journal.seen_unstored.count(id)) return true;
  if (!chain.books.store) return false;
  // An id never seen is a miss in both, which the tables' filters answer
  // mostly from memory.
  for (const std::string_view prefix : kProcessedIdPrefixes) {
    const std::string key = std::string(prefix) + id;
    auto value = chain.books.store->get(key);
    if (!value.ok()) {
      auto damage = damaged_on_demand(chain, key, zcore::store_read_failed(zcore::record_name(key), std::move(value).take_error()));
      return ztypes::err(damage.code,
                         fmt::format("Could not check whether the transaction was already processed: {}", damage.message));
    }
    if (value->has_value()) return true;
  }
  return false;
}

// A refusal that comes from the store having stopped is left out of the log; other refusals are
// logged with what was being attempted.
void note_store_refusal(Blockchain& chain, std::string_view what, const ztypes::Status& refusal) {
  if (ztypes::store_stopped(refusal.code())) return;
  log(chain).err(fmt::format("{}: {}", what, refusal.error()));
}

ztypes::Status check_tx_unseen(Blockchain& chain, const std::string& id) {
  auto seen = tx_seen(chain, id);
  if (!seen.ok()) return std::move(seen).take_error();
  if (*seen) return ztypes::err("Transaction already processed");
  return {};
}

// Finishes a check that began at an earlier write mark, without reading the store again if
// possible. It relies on stored_ids holding every id written after stored.after. With after at 50,
// a check made at mark 60 needs only the two in-memory sets, while one made at mark 40 may have
// missed ids and takes the full check. A different store or an unset mark also falls back to the
// full check.
ztypes::Status check_tx_unseen_since(Blockchain& chain, const std::string& id, const zcore::KvStore* store,
                                     std::uint64_t mark) {
  const auto& stored = chain.books.journal.stored_ids;
  if (store != chain.books.store.get() || !stored.after || mark < *stored.after) return check_tx_unseen(chain, id);
  if (chain.books.journal.seen_unstored.count(id) || stored.ids.count(id)) return ztypes::err("Transaction already processed");
  return {};
}

// Tests a one-time guard against the caller's in-memory set and then the store under the given
// prefix. It marks nothing, so the caller has to record the guard once it is used. A read failure
// is an error, not a free guard.
ztypes::Status check_guard_free(const Blockchain& chain, const std::unordered_set<std::string>& used,
                                std::string_view prefix, const std::string& guard) {
  if (used.count(guard)) return ztypes::err("Signature already used");
  if (!chain.books.store) return {};
  const std::string key = std::string(prefix) + guard;
  auto found = chain.books.store->get(key);
  if (!found.ok()) return damaged_on_demand(chain, key, zcore::store_read_failed(zcore::record_name(key), std::move(found).take_error()));
  if (found->has_value()) return ztypes::err("Signature already used");
  return {};
}

// The id goes on the list for the next batch only when the set did not have it yet. A duplicate
// entry would let rollback erase an id that was marked before its savepoint.
void mark_tx_seen(Blockchain& chain, const std::string& id) {
  if (chain.books.journal.seen_unstored.insert(id).second) chain.books.journal.new_tx_ids.push_back(id);
}

// Writes the lowest byte first and always 16 bytes: 258 (0x0102) becomes 02 01 followed by 14 zero
// bytes. Stored balances and the monthly pool use this form, so changing it makes existing stores
// unreadable.
std::string u128_le_bytes(Amount value) {
  std::string out(16, '\0');
  for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// Reads from the highest byte down, reversing u128_le_bytes. Fewer than 16 bytes gives none, while
// extra bytes are ignored, so callers that want an exact length check it themselves.
std::optional<Amount> u128_from_le_bytes(std::string_view bytes) {
  if (bytes.size() < 16) return std::nullopt;
  Amount value = 0;
  for (int i = 15; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// Twenty digits hold the largest 64-bit value, so the byte order of the keys equals their numeric
// order: 9 sorts before 10 only because both are padded. Stored lists depend on this to come back
// in sequence.
std::string pad20(std::uint64_t value) { return fmt::format("{:020}", value); }

namespace {

// Fields are told apart by position alone, so read_price_point must keep the same order and count.
// Amounts are written as text because they are wider than a 64-bit JSON integer.
std::string price_point_json(const PricePoint& p) {
  nlohmann::json j = nlohmann::json::array({ztypes::amount_to_text(p.price), ztypes::amount_to_text(p.zanvo_reserve),
                                            ztypes::amount_to_text(p.eur_reserve), ztypes::amount_to_text(p.cumulative_volume), p.block,
                                            p.timestamp});
  return j.dump();
}

std::optional<PricePoint> read_price_point(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array() || j.size() != 6) return std::nullopt;
  Amount amounts[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!j[i].is_string()) return std::nullopt;
    auto v = ztypes::parse_amount_text(j[i].get<std::string>());
    if (!v.ok()) return std::nullopt;
    amounts[i] = *v;
  }
  if (!j[4].is_number_unsigned() || !j[5].is_number_integer()) return std::nullopt;
  return PricePoint{amounts[0], amounts[1], amounts[2], amounts[3], j[4].get<std::uint64_t>(), j[5].get<std::int64_t>()};
}

std::string withdrawal_json(const BtcWithdrawal& w) {
  nlohmann::json j = nlohmann::json::array({w.id, w.zanvo_address, w.btc_destination, ztypes::amount_to_text(w.satoshis), w.status,
                                            w.btc_outbound_txid ? nlohmann::json(*w.btc_outbound_txid) : nlohmann::json(),
                                            w.created_at});
  // The replace handler swaps invalid UTF-8 for a replacement character. With the default handler
  // dump would throw, and one odd destination string would stop the batch from being built.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<BtcWithdrawal> read_withdrawal(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array() || j.size() != 7) return std::nullopt;
  // The typed reads throw when an element has the wrong type; the catch turns that into none, so
  // the loader can report a damaged record instead of letting an exception out.
  try {
    BtcWithdrawal w;
    w.id = j[0].get<std::string>();
    w.zanvo_address = j[1].get<std::string>();
    w.btc_destination = j[2].get<std::string>();
    auto sats = ztypes::parse_amount_text(j[3].get<std::string>());
    if (!sats.ok()) return std::nullopt;
    w.satoshis = *sats;
    w.status = j[4].get<std::string>();
    if (!j[5].is_null()) w.btc_outbound_txid = j[5].get<std::string>();
    w.created_at = j[6].get<std::int64_t>();
    return w;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::size_t excess_price_points(const Blockchain& chain) { return static_cast<std::size_t>(fields::excess_price_points(chain)); }

// Builds the one record that holds all scalar fields, in table order. Keys are written without
// escaping, so a key in kScalarFields must not need any. The codec chosen here has to match the
// one StoredMeta::value reads with: amounts as quoted text, the rest as plain unsigned integers.
std::string meta_json(const Blockchain& chain) {
  // Written with every block: built by hand, it stays cheap.
  std::string out = "{\"format\":1";
  out.reserve(512);
  for (const auto& field : kScalarFields) {
    out += ",\"";
    out += field.key;
    out += "\":";
    const Amount value = field.get(chain);
    if (field.codec == MetaCodec::AmountText) {
      out += '"';
      out += ztypes::amount_to_text(value);
      out += '"';
    } else {
      out += fmt::format("{}", static_cast<std::uint64_t>(value));
    }
  }
  out += '}';
  return out;
}

}  // namespace

// Marks the state so that the next commit_batch writes it in full rather than just what changed.
// Clearing stored_monthly_pool works as a mark too, since an empty optional differs from any pool
// value. Deposit ids may end up listed twice, which only repeats the same put.
void mark_all_state_dirty(Blockchain& chain) {
  auto& j = chain.books.journal;
  for (const auto& [address, _] : chain.ledger.balances) j.dirty_balances.insert(address);
  for (const auto& [address, _] : chain.zwbtc.zwbtc_balances) j.dirty_zwbtc.insert(address);
  j.price_persisted = 0;
  j.withdrawals_dirty = true;
  for (const auto& id : chain.bridge.processed_btc_deposits) j.new_deposit_ids.push_back(id);
  j.validators_dirty = true;
  j.pending_dirty = true;
  j.stored_monthly_pool.reset();
  chain.evm->mark_all_changed();
  for (const auto& [address, _] : chain.ledger.vote_snapshots.before) j.dirty_vote_before.insert(address);
  mark_all_nonces_dirty(chain);
}

namespace {

// Ids kept for checks made ahead of the chain lock: enough for the requests
// in flight; past it the set starts afresh and older checks read the store.
constexpr std::size_t kStoredIdsKept = 4096;

// Adds the ids of a batch just written to the set that check_tx_unseen_since consults. A mark of 0
// means the store gives no usable marks; the set is then dropped for good and checks go to the
// store.
void note_stored_ids(ChainJournal::StoredIds& stored, std::vector<std::string>& ids, std::uint64_t mark_after) {
  if (stored.unmarked) return;
  if (mark_after == 0) {
    stored = {};
    stored.unmarked = true;
    return;
  }
  // With 4,000 ids held and 100 arriving, 4,100 exceeds 4,096 and the set is emptied. The new ids
  // need not be kept: a check at mark_after or later has already seen this batch, and an earlier
  // one falls below the new start and reads the store.
  if (stored.ids.size() + ids.size() > kStoredIdsKept) {
    stored.ids.clear();
    stored.after = mark_after;
    return;
  }
  for (auto& id : ids) stored.ids.insert(std::move(id));
}

}  // namespace

// Adds all pending state changes to the caller's batch and writes them together, so a block passed
// in goes in the same write as the state it produces. Journal marks are cleared only after the
// write succeeds. Without a store it just clears the marks and caps the price history.
ztypes::Status commit_batch(Blockchain& chain, zcore::WriteBatch batch) {
  auto& j = chain.books.journal;
  if (!chain.books.store) {
    j.withdrawals_dirty = false;
    j.new_deposit_ids.clear();
    j.dirty_balances.clear();
    j.dirty_zwbtc.clear();
    j.dirty_vote_before.clear();
    j.new_tx_ids.clear();  // the ids stay in memory: there is nowhere else to keep them
    if (const std::size_t excess = excess_price_points(chain); excess > 0) {
      chain.exchange.price_history.erase(chain.exchange.price_history.begin(),
                                chain.exchange.price_history.begin() + static_cast<std::ptrdiff_t>(excess));
      log(chain).err(fmt::format("⚠️  Price history capped at {} points: {} oldest dropped", kMaxPricePoints, excess));
    }
    j.price_persisted = chain.exchange.price_history.size();
    j.validators_dirty = false;
    j.pending_dirty = false;
    j.dirty_nonces.clear();
    j.nonces_unmarked = false;
    chain.evm->changes_stored();
    chain.history->changes_stored();
    return {};
  }
  // A balance no longer held is removed from the store, not written as 0.
  auto put_balances = [&](const auto& dirty, const auto& balances, std::string_view prefix) {
    for (const auto& address : dirty) {
      auto it = balances.find(address);
      std::string key = std::string(prefix) + address;
      if (it == balances.end())
        batch.remove(std::move(key));
      else
        batch.put(std::move(key), u128_le_bytes(it->second));
    }
  };
  put_balances(j.dirty_balances, chain.ledger.balances, kStateBalancePrefix);
  put_balances(j.dirty_zwbtc, chain.zwbtc.zwbtc_balances, kStateZwbtcPrefix);
  const std::size_t excess = excess_price_points(chain);
  // A point's key number is price_key_base plus its position. With a base of 100 and an excess of
  // 3, keys 100 to 102 are removed here; after the write the base becomes 103, so the survivors
  // keep their keys without being rewritten.
  for (std::size_t i = 0; i < excess; ++i) batch.remove(std::string(kStatePricePrefix) + pad20(j.price_key_base + i));
  for (std::size_t i = std::max(j.price_persisted, excess); i < chain.exchange.price_history.size(); ++i)
    batch.put(std::string(kStatePricePrefix) + pad20(j.price_key_base + i), price_point_json(chain.exchange.price_history[i]));
  for (const auto& id : j.new_tx_ids) batch.put(std::string(kStateTxIdPrefix) + id, "");
  auto& stored = j.stored_ids;
  // The start mark is taken before the write, at the first batch that carries ids. Taken
  // afterwards, it would leave out a check made between the two.
  if (!j.new_tx_ids.empty() && !stored.after && !stored.unmarked) stored.after = chain.books.store->last_write_mark();
  if (j.withdrawals_dirty)
    for (std::size_t i = 0; i < chain.bridge.btc_withdrawals.size(); ++i)
      batch.put(std::string(kStateWithdrawalPrefix) + pad20(i), withdrawal_json(chain.bridge.btc_withdrawals[i]));
  for (const auto& id : j.new_deposit_ids) batch.put(std::string(kStateDepositPrefix) + id, "");
  // The pending list is one record, rewritten whole whenever it changed, so removals need no
  // handling of their own.
  if (j.pending_dirty) {
    std::string text = "[";
    for (std::size_t i = 0; i < chain.pending.size(); ++i) {
      if (i) text += ',';
      text += tx_json(chain.pending[i]);
    }
    text += ']';
    batch.put(std::string(kStatePendingKey), std::move(text));
  }
  if (j.validators_dirty) {
    batch.put(std::string(kValidatorsKey), validators_to_json(chain.validators->validators));
    put_stake_refundable(batch, chain);
  }
  // The pool has no dirty flag; it is compared with the value last stored, and an empty one counts
  // as different.
  const bool pool_changed = j.stored_monthly_pool != chain.payouts.validator_monthly_pool;
  if (pool_changed) batch.put(std::string(kMonthlyPoolKey), u128_le_bytes(chain.payouts.validator_monthly_pool));
  chain.evm->put_changes(batch);
  put_vote_snapshots(batch, chain);
  put_account_nonces(batch, chain);
  chain.history->put_changes(batch);
  batch.put(std::string(kStateMetaKey), meta_json(chain));

  auto status = chain.books.store->write_owned(std::move(batch));
  // Returning here leaves every dirty mark, new id and price position in place, so a later batch
  // writes the same changes again. The price history is also still uncut, in step with the
  // unchanged key base.
  if (!status.ok()) return status;
  if (excess > 0) {
    chain.exchange.price_history.erase(chain.exchange.price_history.begin(), chain.exchange.price_history.begin() + static_cast<std::ptrdiff_t>(excess));
    j.price_key_base += excess;
    log(chain).err(fmt::format("⚠️  Price history capped at {} points: {} oldest dropped", kMaxPricePoints, excess));
  }
  j.withdrawals_dirty = false;
  j.new_deposit_ids.clear();
  if (pool_changed) j.stored_monthly_pool = chain.payouts.validator_monthly_pool;
  j.dirty_balances.clear();
  j.dirty_zwbtc.clear();
  j.dirty_vote_before.clear();
  // The ids are moved out into the stored set, so this must come before new_tx_ids is cleared, and
  // the mark must be read after the write. From here on the store answers for these ids, so
  // seen_unstored can be emptied.
  if (!j.new_tx_ids.empty()) note_stored_ids(stored, j.new_tx_ids, chain.books.store->last_write_mark());
  j.new_tx_ids.clear();
  j.seen_unstored.clear();
  j.price_persisted = chain.exchange.price_history.size();
  j.validators_dirty = false;
  j.pending_dirty = false;
  j.dirty_nonces.clear();
  j.nonces_unmarked = false;
  chain.evm->changes_stored();
  chain.history->changes_stored();
  trim_evm(chain);
  return {};
}

namespace {

// "state:meta": its members as written, each that is there read strictly
// (a store from before a member was written lacks it: 0).
struct StoredMeta {
  nlohmann::json doc;
  std::optional<std::string> problem;

  // A member that is present but unreadable gives 0 and sets problem. Only the first problem is
  // kept, and the caller must test it before using any value, because 0 is also the answer for an
  // absent member.
  Amount amount(const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return 0;
    auto v = it->is_string() ? ztypes::parse_amount_text(it->get<std::string>()) : ztypes::Result<Amount>(ztypes::err("not a string"));
    if (!v.ok()) {
      if (!problem) problem = std::string(key) + ": " + v.error();
      return 0;
    }
    return *v;
  }
  // Reads a member the way meta_json wrote it. Integers above the field's own limit are refused
  // too, so a setter is not handed a value that its field cannot hold.
  Amount value(const ScalarField& field) {
    if (field.codec == MetaCodec::AmountText) return amount(std::string(field.key).c_str());
    auto it = doc.find(std::string(field.key));
    if (it == doc.end()) return 0;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > field.limit) {
      if (!problem) problem = std::string(field.key) + ": not an unsigned integer";
      return 0;
    }
    return it->get<std::uint64_t>();
  }
  template <class T>
  T number(const char* key) {
    auto it = doc.find(key);
    if (it == doc.end()) return T{0};
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      if (!problem) problem = std::string(key) + ": not an unsigned integer";
      return T{0};
    }
    return it->get<T>();
  }
};

// Parsing runs with exceptions off: broken text gives a discarded value, which is not an object
// and is refused by the same test. The height must be present because load_state_keys returns it.
ztypes::Result<StoredMeta> read_meta(std::string_view text) {
  StoredMeta meta{nlohmann::json::parse(text, nullptr, false), std::nullopt};
  if (!meta.doc.is_object()) return ztypes::err("not a JSON object");
  if (!meta.doc.contains("height") || !meta.doc["height"].is_number_unsigned()) return ztypes::err("no height");
  return meta;
}

ztypes::Status exactly_16_bytes(std::string_view value) {
  if (value.size() != 16) return ztypes::err(fmt::format("{} bytes, 16 expected", value.size()));
  return {};
}

}  // namespace

// Restores the state from the store and returns the height it was written at, or an empty optional
// when there is no meta record, meaning no state was saved. Records are read and checked into
// locals first, so a damaged one leaves the chain's state unchanged up to that point; only the
// vote snapshots are loaded after the new values are in place.
ztypes::Result<std::optional<std::uint64_t>> load_state_keys(Blockchain& chain) {
  auto& store = *chain.books.store;
  auto stored_meta = zcore::read_record<StoredMeta>(store, kStateMetaKey, read_meta);
  if (!stored_meta.ok()) return std::move(stored_meta).take_error();
  if (!stored_meta->has_value()) return std::optional<std::uint64_t>{};
  StoredMeta& meta = **stored_meta;

  std::map<std::string, Amount> balances, zwbtc;
  // A store written before balances had one key per account may hold one
  // account under several spellings: they are summed under its key, and the
  // next batch rewrites them so.
  std::set<std::string> folded, folded_zwbtc;
  auto read_amounts = [&](std::string_view prefix, std::map<std::string, Amount>& into, std::set<std::string>& spellings) {
    return zcore::read_records(store, prefix, [&](std::string_view key, std::string_view value) -> ztypes::Status {
      if (auto s = exactly_16_bytes(value); !s.ok()) return s;
      const std::string_view address = key.substr(prefix.size());
      std::string account = balance_key(address);
      // Both spellings are noted. In the next batch the old one has no entry in the map, so its
      // key is removed, while the account's key is written with the sum. Noting only one would
      // lose the sum or count the old entry again at the next load.
      if (account != address) {
        spellings.emplace(address);
        spellings.insert(account);
      }
      Amount& entry = into[std::move(account)];
      entry = saturating_add(entry, *u128_from_le_bytes(value));
      return {};
    });
  };
  if (auto s = read_amounts(kStateZwbtcPrefix, zwbtc, folded_zwbtc); !s.ok()) return std::move(s).take_error();
  if (auto s = read_amounts(kStateBalancePrefix, balances, folded); !s.ok()) return std::move(s).take_error();

  // A missing count reads as 0, and then no points are taken. Type errors in these two members are
  // not reported here but by the problem test further down, before anything is installed.
  const std::size_t price_count = meta.number<std::size_t>("price_count");
  const std::uint64_t price_base = meta.number<std::uint64_t>("price_base");
  std::vector<PricePoint> prices;
  auto status = zcore::read_records(store, kStatePricePrefix, [&](std::string_view key, std::string_view value) -> ztypes::Status {
    // Points below the base were dropped by the cap; past the count, none is described.
    if (key.substr(kStatePricePrefix.size()) < pad20(price_base) || prices.size() >= price_count) return {};
    auto point = read_price_point(value);
    if (!point) return ztypes::err("not a price point");
    prices.push_back(*point);
    return {};
  });
  if (!status.ok()) return std::move(status).take_error();
  auto pending = zcore::read_record<std::vector<ztx::ZTx>>(store, kStatePendingKey, [](std::string_view text) -> ztypes::Result<std::vector<ztx::ZTx>> {
    auto list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) return ztypes::err("not a JSON array");
    std::vector<ztx::ZTx> out;
    for (const auto& item : list) {
      auto tx = read_tx(item.dump());
      if (!tx.ok()) return ztypes::err(tx.error());
      out.push_back(std::move(*tx));
    }
    return out;
  });
  if (!pending.ok()) return std::move(pending).take_error();

  std::vector<BtcWithdrawal> withdrawals;
  std::set<std::string> deposits;
  status = zcore::read_records(store, kStateWithdrawalPrefix, [&](std::string_view, std::string_view value) -> ztypes::Status {
    auto w = read_withdrawal(value);
    if (!w) return ztypes::err("not a withdrawal");
    withdrawals.push_back(std::move(*w));
    return {};
  });
  if (!status.ok()) return std::move(status).take_error();
  status = zcore::read_records(store, kStateDepositPrefix, [&](std::string_view key, std::string_view) -> ztypes::Status {
    deposits.emplace(key.substr(kStateDepositPrefix.size()));
    return {};
  });
  if (!status.ok()) return std::move(status).take_error();

  // All scalars are read before any is set, so one bad member rejects the whole record instead of
  // leaving half of them applied. Fields without a setter are written to the record but not
  // restored from it.
  ScalarValues scalars{};
  for (std::size_t i = 0; i < kScalarFields.size(); ++i)
    if (kScalarFields[i].set) scalars[i] = meta.value(kScalarFields[i]);
  if (meta.problem) return zcore::damaged_record(zcore::record_name(kStateMetaKey), *meta.problem);

  chain.bridge.btc_withdrawals = std::move(withdrawals);
  chain.bridge.processed_btc_deposits = std::move(deposits);
  chain.ledger.balances = std::move(balances);
  forget_root_changes(chain);
  // The renamed spellings join the dirty set, so the store is brought to one key per account by
  // the next batch even if those balances do not change.
  chain.books.journal.dirty_balances.merge(folded);
  // The total and the shared copy are derived from the entries and not stored, so both are rebuilt
  // from zero whenever the balance map is replaced.
  chain.figures.balance_total = 0;
  chain.figures.shared_balances.clear();
  for (const auto& [address, value] : chain.ledger.balances) {
    chain.figures.balance_total += value;
    chain.figures.shared_balances.insert_or_assign(address, value);
  }
  chain.zwbtc.zwbtc_balances = std::move(zwbtc);
  chain.books.journal.dirty_zwbtc.merge(folded_zwbtc);
  // With no stored points the history the chain already has is kept, rather than replaced by an
  // empty one.
  if (!prices.empty()) chain.exchange.price_history = std::move(prices);
  if (pending->has_value()) chain.pending = std::move(**pending);
  for (std::size_t i = 0; i < kScalarFields.size(); ++i)
    if (kScalarFields[i].set) kScalarFields[i].set(chain, scalars[i]);
  chain.books.journal.price_persisted = chain.exchange.price_history.size();
  chain.books.journal.price_key_base = price_base;
  if (auto s = load_vote_snapshots(chain); !s.ok()) return std::move(s).take_error();
  return std::optional<std::uint64_t>{meta.doc["height"].get<std::uint64_t>()};
}

}  // namespace detail

ztypes::Status faucet_credit(Blockchain& chain, std::string_view address, Amount amount, zcore::WriteBatch extra) {
  return detail::sealed_treasury_credit(chain, address, amount, std::move(extra), "faucet credit");
}

namespace detail {

// Moves amount from the treasury to address and stores the move, its block and the caller's extra
// records in one batch. Too small a treasury balance is refused before anything changes. On a
// store failure the balances are rolled back and no block is appended, so memory does not run
// ahead of the store.
ztypes::Status sealed_treasury_credit(Blockchain& chain, std::string_view address, Amount amount,
                                      zcore::WriteBatch extra, std::string_view what) {
  const std::string treasury(zcore::kTreasuryAddress);
  const Amount available = balance_of(chain, treasury);
  if (available < amount) return ztypes::err("Faucet temporairement vide — réessayez plus tard");
  // Nothing moves, but the records that go with the credit are still kept.
  if (address == treasury) return extra.empty() ? ztypes::Status{} : detail::commit_batch(chain, std::move(extra));
  auto sp = detail::open_savepoint(chain);
  // The check above guarantees available is at least amount, so this subtraction cannot wrap.
  detail::set_balance(chain, treasury, available - amount);
  detail::credit(chain, std::string(address), amount);
  // Sealed at once as a system transaction in a block of its own, so replay
  // and peers credit it before any later transfer can spend it.
  const std::string payload = "faucet_credit";
  zblock::ZBlock block;
  // The height is the index of the next block, so it is used unchanged here and in the system
  // record, and raised only after the block is built.
  block.index = chain.height;
  block.version = 1;
  block.previous_hash = chain.tip_hash;
  block.timestamp = detail::clock(chain).now();
  block.transactions.push_back(
      detail::system_record(block.transactions, treasury, std::string(address), amount, chain.height, payload));
  std::string hash = zblock::hash_block(block);
  // The height goes up before commit_batch because the meta record is built there from the chain
  // as it stands; raising it later would store the block next to the old height.
  chain.height = block.index + 1;
  zcore::WriteBatch batch = std::move(extra);
  if (storage_enabled(chain)) detail::put_block(batch, block);
  auto status = detail::commit_batch(chain, std::move(batch));
  if (!status.ok()) {
    detail::rollback(chain, sp);
    return ztypes::err(status.code(), fmt::format("Failed to store {}: {}", what, status.error()));
  }
  detail::release(chain, sp);
  // The block is moved away here, so its hash and its store record have to be made beforehand.
  // Appending after the write means readers of the held blocks see only a block whose batch was
  // accepted.
  append_block(chain, std::move(block), std::move(hash));
  return {};
}

}  // namespace detail

}  // namespace zchain
