#pragma once
// Shared by the chain's own source files: balance changes through the
// journal, savepoints, the state keys and the store batch.
#include <optional>
#include <string>
#include <string_view>

#include "zcore/stored_records.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zblock/zblock_json.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/persisted_fields.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/zsign.hpp"

namespace zchain::detail {

// ---- balances (every change goes through here) ---------------------------
void set_balance(Blockchain& chain, const std::string& address, Amount value);
/// Adds, creating the entry at 0 first; saturates (sums are checked by callers where it matters).
void credit(Blockchain& chain, const std::string& address, Amount amount);
/// Subtracts; the caller has checked the balance. Nothing happens for an absent entry and 0.
void debit(Blockchain& chain, const std::string& address, Amount amount);
void set_zwbtc_balance(Blockchain& chain, const std::string& address, Amount value);

/// The balance key of an EVM address: "zPub" + its 40 digits in lower case.
std::string evm_balance_key(const zcore::EvmAddress& address);

/// The chain's balances as the EVM reads and changes them (changes are
/// journaled like every other balance change).
class ChainBalances final : public zcore::EvmBalances {
 public:
  explicit ChainBalances(Blockchain& chain) : chain_(chain) {}
  Amount balance(const zcore::EvmAddress& address) const override;
  void set_balance(const zcore::EvmAddress& address, Amount value) override;

 private:
  Blockchain& chain_;
};

/// The EVM block of a transaction applied in the block with this index and time.
zcore::EvmBlock evm_block_at(const Blockchain& chain, std::uint64_t index, const ztypes::UtcTime& time);

inline Amount saturating_add(Amount a, Amount b) { return ztypes::kAmountMax - a < b ? ztypes::kAmountMax : a + b; }
/// The royalty on a movement of `amount`: 0.01 %, rounded down.
inline Amount royalty_of(Amount amount) { return amount / 10'000; }
/// Adds to the royalty pool, stopping at the largest amount.
inline void add_royalty(Blockchain& chain, Amount royalty) {
  chain.payouts.royalty_pool = saturating_add(chain.payouts.royalty_pool, royalty);
}

/// The balance less what a promotion lock and the deposits of open
/// governance proposals hold: coins so held pay no transfer, stake or swap.
inline Amount spendable(const Blockchain& chain, const std::string& address) {
  const Amount balance = balance_of(chain, address);
  const std::string key = balance_key(address);
  Amount locked = 0;
  if (auto promo = chain.promo.promo_locked.find(key); promo != chain.promo.promo_locked.end()) locked = promo->second.bonus_locked;
  if (auto held = chain.ledger.vote_snapshots.held.find(key); held != chain.ledger.vote_snapshots.held.end())
    locked = saturating_add(locked, held->second);
  return locked > balance ? 0 : balance - locked;
}

/// Whether a single-use guard is taken: seen this run (`used`) or stored under `prefix`.
/// A store that cannot answer counts as taken: refusing is the safe side.
inline bool guard_taken(const Blockchain& chain, const std::unordered_set<std::string>& used, std::string_view prefix,
                        const std::string& guard) {
  if (used.count(guard)) return true;
  if (!chain.books.store) return false;
  auto found = chain.books.store->get(std::string(prefix) + guard);
  return !found.ok() || found->has_value();
}
/// guard_taken as a refusal: "Signature already used", or the damage of a
/// guard the store cannot give (logged once), so that damage is not
/// answered as a used signature.
ztypes::Status check_guard_free(const Blockchain& chain, const std::unordered_set<std::string>& used,
                                std::string_view prefix, const std::string& guard);

/// A record read after opening (`key`) that cannot be read (`damage`, a
/// zcore::damaged_record): logged once with its key, answered as
/// zcore::damaged_answer. Writes go on: what they decide on was read whole
/// and checked at opening, or is itself checked as it is read.
ztypes::Error damaged_on_demand(const Blockchain& chain, std::string_view key, ztypes::Error damage);
/// The same for a record already named (zcore::record_name, records_under).
ztypes::Error damaged_record_on_demand(const Blockchain& chain, std::string_view record, ztypes::Error damage);

/// Logs "{what}: {error}" for a change the store refused, unless the store
/// refuses every write for a cause it logged once (a damaged table, a failed
/// write or sync): every write after it is refused alike.
void note_store_refusal(Blockchain& chain, std::string_view what, const ztypes::Status& refusal);

/// Reads the registry of contracts deployed through the node's methods (opening).
ztypes::Status load_contract_registry(Blockchain& chain);

// ---- vote snapshots (governance.cpp) -----------------------------------------
/// Keeps `before`, the value of `key` ahead of a change, for the snapshots still open.
void note_vote_balance(Blockchain& chain, const std::string& key, Amount before);
/// Puts the changed snapshot values under "state:vsnap:{key}".
void put_vote_snapshots(zcore::WriteBatch& batch, const Blockchain& chain);
/// Reads them back (opening).
ztypes::Status load_vote_snapshots(Blockchain& chain);

// ---- savepoints -------------------------------------------------------------
struct Savepoint {
  std::size_t balance_pos = 0;
  std::size_t stake_pos = 0;
  std::size_t refundable_pos = 0;
  std::size_t seen_pos = 0;
  std::uint64_t evm_mark = 0;
  ScalarValues scalars{};  // the persisted numbers (persisted_fields.hpp)
  std::size_t price_len = 0;
  std::optional<PricePoint> price_last;
  std::size_t price_persisted = 0;
  std::size_t pending_len = 0;
  Amount balance_total = 0, staked_total = 0;
  std::size_t stakes_len = 0;
  std::size_t nonce_pos = 0;
  std::size_t history_mark = 0;
  bool active = false;
};
Savepoint open_savepoint(Blockchain& chain);
/// Puts back everything changed since the savepoint.
void rollback(Blockchain& chain, Savepoint& sp);
/// Keeps the changes.
void release(Blockchain& chain, Savepoint& sp);

// ---- replay protection -------------------------------------------------------
/// True when the id was applied before (memory, then the store's guard or
/// transaction index). A record the store cannot read is an error, logged
/// here: taking it for "never seen" would let an applied transfer be applied
/// again.
ztypes::Result<bool> tx_seen(Blockchain& chain, const std::string& id);
/// The refusal for an id that was applied before, or whose guard cannot be read.
ztypes::Status check_tx_unseen(Blockchain& chain, const std::string& id);
/// The same for an id whose guard and index entry `store` did not hold at write mark `mark`:
/// the store is read again only when the ids stored since are not all known.
ztypes::Status check_tx_unseen_since(Blockchain& chain, const std::string& id, const zcore::KvStore* store,
                                     std::uint64_t mark);
void mark_tx_seen(Blockchain& chain, const std::string& id);

// ---- persistence -------------------------------------------------------------
/// Adds every changed state key (balances, price points, seen ids, meta, the
/// validator keys and the EVM snapshot when they changed) to the batch and
/// writes it. The change sets are cleared only after a successful write.
ztypes::Status commit_batch(Blockchain& chain, zcore::WriteBatch batch);
/// Adds every state key (used after a full replay).
void mark_all_state_dirty(Blockchain& chain);
/// Lets the EVM state go of what the store holds and the held blocks' reads
/// do not need (nothing while a savepoint is open).
void trim_evm(Blockchain& chain);

/// "state:meta" and friends.
inline constexpr std::string_view kStateMetaKey = "state:meta";
inline constexpr std::string_view kStateBalancePrefix = "state:bal:";
inline constexpr std::string_view kStateZwbtcPrefix = "state:zbal:";
inline constexpr std::string_view kStatePricePrefix = "state:price:";
inline constexpr std::string_view kStateTxIdPrefix = "state:txid:";
inline constexpr std::string_view kStatePendingKey = "state:pending";
inline constexpr std::string_view kStateWithdrawalPrefix = "state:wd:";
inline constexpr std::string_view kStateDepositPrefix = "state:btcdep:";
/// Single-use guard keys of stake changes, paid enrolments and bridge changes.
inline constexpr std::string_view kStateStakeUsedPrefix = "state:stake:used:";
inline constexpr std::string_view kStateEnrolUsedPrefix = "state:enrol:used:";
inline constexpr std::string_view kStateBridgeUsedPrefix = "state:bridge:used:";
/// Balances fixed for votes, per balance key.
inline constexpr std::string_view kVoteSnapshotPrefix = "state:vsnap:";
/// Promotional accounts, per address.
inline constexpr std::string_view kPromoAccountPrefix = "state:promo:acct:";
inline constexpr std::string_view kValidatorsKey = "meta:validators";
inline constexpr std::string_view kMonthlyPoolKey = "meta:validator_monthly_pool";
/// Transaction id -> index of the block that holds it, for every stored block.
inline constexpr std::string_view kStateTxIndexPrefix = "state:tx:";
/// Present once the transaction index covers every stored block; its value
/// is the index's version.
inline constexpr std::string_view kStateTxIndexReadyKey = "state:txindex";
/// The index's version: native ids and the Ethereum hashes of wallet transactions.
inline constexpr std::string_view kTxIndexVersion = "2";
/// The records that name an applied transaction id, written in the block's
/// batch: either one is enough, so a guard lost in a partial restore does not
/// let a transfer be paid again.
inline constexpr std::string_view kProcessedIdPrefixes[] = {kStateTxIdPrefix, kStateTxIndexPrefix};

/// Present once every stored block's id has its entry (block_ids.hpp); its
/// value is the entries' version.
inline constexpr std::string_view kStateBlockIdsReadyKey = "state:blockids";
inline constexpr std::string_view kBlockIdsVersion = "1";

/// Puts the block under its key, its id's entry and its transactions' index
/// entries: every block the chain stores goes through here, in the batch of
/// its state.
void put_block(zcore::WriteBatch& batch, const zblock::ZBlock& block);
/// The index entries alone (a block whose key is already written).
void put_tx_index(zcore::WriteBatch& batch, const zblock::ZBlock& block);
/// Index entries written per batch while an index is built from the stored blocks.
inline constexpr std::size_t kIndexBatchEntries = 20'000;
/// Writes the index entries of every stored block when the store's index is
/// not whole (write_index): no ready mark of this version (a data directory
/// written before it existed, or a build that did not end), or none for the
/// newest stored block, `newest` (blocks an older binary appended after the
/// mark). False when it was whole already.
ztypes::Result<bool> build_tx_index(Blockchain& chain, const zblock::ZBlock& newest,
                                    std::size_t entries_per_batch = kIndexBatchEntries);
/// The entry from the block's id to its index alone (a block whose key is already written).
void put_block_id(zcore::WriteBatch& batch, const zblock::ZBlock& block);
/// Writes `put`'s entries for each stored block, read one at a time from the
/// store in key (block) order, in batches of `entries_per_batch`: the first
/// removes `ready_key`, the last sets it to `version`, so that a build cut
/// short is never taken for a whole index and is made again at the next
/// opening. Each block decoded is reported to `held` (may be empty).
ztypes::Status write_index(zcore::KvStore& store, void (*put)(zcore::WriteBatch&, const zblock::ZBlock&),
                           std::string_view ready_key, std::string_view version, std::size_t entries_per_batch,
                           const std::function<void(std::size_t)>& held);
/// Whether `ready_key` holds `version` and the store holds `put`'s entries
/// for `newest` (the newest stored block): the index is then whole. An entry
/// that cannot be read leaves the mark standing (its damage is met by the
/// reads that reach it); a mark that cannot be read is the error.
ztypes::Result<bool> index_whole(zcore::KvStore& store, void (*put)(zcore::WriteBatch&, const zblock::ZBlock&),
                                 std::string_view ready_key, std::string_view version, const zblock::ZBlock& newest);
/// The blocks stored under keys from `from` on (the store, or a snapshot of
/// "block:"), in key order, decoded one at a time, until `visit` says stop;
/// a block whose value does not read, or the store's error, is damage, as
/// `damaged` answers it (none: zcore::damaged_record).
ztypes::Status visit_stored_blocks(zcore::KvReader& blocks, std::string_view from,
                                   const std::function<bool(zblock::ZBlock block)>& visit,
                                   const zcore::StoredDamage& damaged = {});
/// A block's index as its index entries store it (decimal digits).
ztypes::Result<std::uint64_t> read_block_index(std::string_view text);
/// The record under `key` in `reader`, decoded; none when absent; a record
/// that cannot be read or decoded is the error, as `damaged` answers it.
template <class T, class Decode>
ztypes::Result<std::optional<T>> read_in(zcore::KvReader& reader, const std::string& key, Decode&& decode,
                                         const zcore::StoredDamage& damaged) {
  auto value = reader.get(key);
  if (!value.ok()) return zcore::damage_met(damaged, zcore::record_name(key), std::move(value).take_error());
  if (!value->has_value()) return std::optional<T>{};
  auto decoded = decode(**value);
  if (!decoded.ok()) return zcore::damage_met(damaged, zcore::record_name(key), decoded.error());
  return std::optional<T>{std::move(*decoded)};
}
/// Writes the id entries of the stored blocks when the store does not hold
/// them all (build_tx_index), and notes whether they are whole now
/// (Bookkeeping::block_ids_whole). False when they were whole already.
ztypes::Result<bool> build_block_id_index(Blockchain& chain, const zblock::ZBlock& newest,
                                          std::size_t entries_per_batch = kIndexBatchEntries);

/// The stored block under the key that sorts first (the oldest kept), read
/// alone; none when no block is stored.
ztypes::Result<std::optional<zblock::ZBlock>> first_stored_block(zcore::KvStore& store);
/// The stored blocks with an index from `from` on, in index order, read from
/// their keys on: the blocks below are not decoded.
ztypes::Result<std::vector<zblock::ZBlock>> load_stored_blocks_from(zcore::KvStore& store, std::uint64_t from);

/// Loads the state keys written by commit_batch. Returns the stored height,
/// or none when the store holds no "state:meta" (then nothing was changed).
ztypes::Result<std::optional<std::uint64_t>> load_state_keys(Blockchain& chain);

// ---- account nonces (account_nonces.cpp) ----------------------------------------
/// "state:nonce:" + balance key: the account's count, 8 bytes little-endian.
inline constexpr std::string_view kStateNoncePrefix = "state:nonce:";
/// Present once every account's count is stored.
inline constexpr std::string_view kStateNoncesReadyKey = "state:nonces";
/// The count of the account with this balance key (0 when it has sent nothing).
std::uint64_t account_nonce(const Blockchain& chain, const std::string& key);
/// Counts a transaction its sender signed and that was just applied (a
/// record signed with the protocol marker counts for nobody).
void note_sent(Blockchain& chain, const ztx::ZTx& tx);
/// Puts the counts back as they were when the log had `position` entries.
void rollback_nonces(Blockchain& chain, std::size_t position);
void put_account_nonces(zcore::WriteBatch& batch, const Blockchain& chain);
/// Reads the stored counts; a store written without them is counted once
/// from its blocks below `covered_height` (the next batch stores the result).
ztypes::Status load_account_nonces(Blockchain& chain, const std::vector<zblock::ZBlock>& stored,
                                   std::uint64_t covered_height);
/// Counts every count as changed, and the set as not yet stored whole.
void mark_all_nonces_dirty(Blockchain& chain);

// ---- history of recent blocks (state_at.cpp) ----------------------------------------
/// Starts the history once the chain is open: from the stored epochs when
/// they describe the state just opened, else from the tip (older epochs go);
/// a replay of every stored block has rebuilt it already. Fails when the
/// stored history cannot be read.
ztypes::Status open_history(Blockchain& chain, bool stored_history_usable);

// ---- small codecs --------------------------------------------------------------
std::string u128_le_bytes(Amount value);
std::optional<Amount> u128_from_le_bytes(std::string_view bytes);
std::string pad20(std::uint64_t value);

// ---- transaction checks and forms --------------------------------------------
bool signature_valid(const ztx::ZTx& tx, ztypes::PublicKeyMemo* keys = nullptr);
std::string tx_json(const ztx::ZTx& tx);
ztypes::Result<ztx::ZTx> read_tx(std::string_view json);

/// A system record (marker signature, fee 0) whose id no transaction of
/// `alongside` (the queue, or the block being built) has. Its nonce is
/// `nonce` (the height), or for a repeat of an equal record that height plus
/// a multiple of 2^40, which no height reaches: a repeat never takes the id
/// of a later height's record either.
ztx::ZTx system_record(const std::vector<ztx::ZTx>& alongside, std::string sender, std::string receiver, Amount amount,
                  std::uint64_t nonce, std::string_view payload);

// ---- balance changes made by native methods outside a transfer ----------------
// Each is all-or-nothing, queued as a system record (so replay and peers apply
// the same change) and stored with its state before the method answers.

/// Queues the record in the pending list with an id of its own.
void queue_system_record(Blockchain& chain, const std::string& sender, const std::string& receiver, Amount amount,
                         std::string_view label);
/// Writes what the savepoint covers with `extra` in one batch; on a store
/// failure puts everything back ("Failed to store {what}: {error}").
ztypes::Status commit_native_change(Blockchain& chain, Savepoint& sp, std::string_view what, zcore::WriteBatch extra = {});
/// faucet_credit, its store refusal naming what the credit stores
/// ("Failed to store {what}: {error}", the store's code kept).
ztypes::Status sealed_treasury_credit(Blockchain& chain, std::string_view address, Amount amount,
                                      zcore::WriteBatch extra, std::string_view what);

// ---- stake changes ---------------------------------------------------------------
/// The refundable stake counters, under one state key.
inline constexpr std::string_view kStakeRefundableKey = "state:stake:refundable";
/// Puts the counters under their key.
void put_stake_refundable(zcore::WriteBatch& batch, const Blockchain& chain);
/// Sets one counter (0 removes it), noted for rollback while a savepoint is open.
void set_stake_refundable(Blockchain& chain, const std::string& address, Amount value);
/// Reads the counters; a store written without them rebuilds them from the
/// stake records of the stored blocks below `covered_height` and the pending list.
ztypes::Status load_stake_refundable(Blockchain& chain, const std::vector<zblock::ZBlock>& stored, std::uint64_t covered_height);

// ---- a transfer sealed in a block of its own ----------------------------------
/// The time the next block is stamped with: the clock's, but never before
/// the tip's own (the wall clock can step back) and never past the last
/// instant the stored form can carry.
ztypes::UtcTime next_block_timestamp(const Blockchain& chain);
/// The next block at the tip, stamped now, holding `tx` alone.
zblock::ZBlock single_tx_block(Blockchain& chain, ztx::ZTx tx);
/// Moves the height past `block`, stores it with the state the savepoint
/// covers and appends it; on a store failure puts everything back.
/// Answers the block hash.
ztypes::Result<std::string> seal_single_tx_block(Blockchain& chain, Savepoint& sp, zblock::ZBlock block,
                                                 std::string hash);

// ---- receipts ------------------------------------------------------------------
/// The bloom every receipt carries (logs are not indexed by bloom).
const std::string& empty_bloom();
/// The engine's logs in their stored form (hex text).
std::vector<zcore::StoredLog> stored_logs(const std::vector<zcore::EvmLogEntry>& logs);

// ---- system payouts of a block being produced (each appends its transactions) ----
// Each adds its line to `paid`, printed once the block is stored.
void monthly_distribution(Blockchain& chain, zblock::ZBlock& block, std::vector<std::string>& paid);
void royalty_payout(Blockchain& chain, zblock::ZBlock& block, std::vector<std::string>& paid);
void vesting_auto_claim(Blockchain& chain, zblock::ZBlock& block, std::vector<std::string>& paid);

// ---- effects -----------------------------------------------------------------
ztypes::LogSink& log(Blockchain& chain);
const ztypes::Clock& clock(const Blockchain& chain);
bool is_marker(const ztx::ZTx& tx);
bool payload_is(const ztx::ZTx& tx, std::string_view text);

}  // namespace zchain::detail
