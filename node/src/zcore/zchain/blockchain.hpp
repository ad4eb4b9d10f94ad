#pragma once
// The chain state record and the operations that change it. Every operation
// runs on its caller's thread while the caller holds the chain lock, which
// guards the validator set too.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zcore/chain_settings.hpp"
#include "zcore/cow_map.hpp"
#include "zcore/zblock/zblock.hpp"
#include "zcore/zchain/contracts.hpp"
#include "zcore/zchain/tx_pool.hpp"
#include "zcore/evm_seam.hpp"
#include "zcore/genesis_lock_port.hpp"
#include "zcore/kv_store.hpp"
#include "zcore/state_history.hpp"
#include "zcore/stored_records.hpp"
#include "zcore/zfork_guard/fork_guard.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "zcore/ztx/ztx.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/clock.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace zchain {

using ztypes::Amount;

struct StakeEntry {
  Amount amount = 0;
  std::string staker;
  std::string pool;
  std::int64_t start_timestamp = 0;
  std::uint64_t duration_secs = 0;
  bool operator==(const StakeEntry&) const = default;
};

struct PricePoint {
  Amount price = 0;
  Amount zanvo_reserve = 0;
  Amount eur_reserve = 0;
  Amount cumulative_volume = 0;
  std::uint64_t block = 0;
  std::int64_t timestamp = 0;
  bool operator==(const PricePoint&) const = default;
};

struct VestingSchedule {
  Amount total_amount = Amount{100'000'000} * ztypes::kUnitsPerCoin;
  Amount claimed_amount = 0;
  std::int64_t start_timestamp = 1772128800;
  std::uint64_t total_months = 24;
  std::string beneficiary{zcore::kCreatorAddress};
  std::uint32_t unlock_day_of_month = 8;
  bool operator==(const VestingSchedule&) const = default;
};

/// A promotional account (zcore/zchain/promo.hpp): spending rules read `bonus_locked`.
struct PromoAccount {
  Amount bonus_locked = 0;
  std::string address;
  std::string source;
  std::optional<std::string> full_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::int64_t created_at = 0;
  bool identity_verified = false;
  bool has_purchased = false;
  bool operator==(const PromoAccount&) const = default;
};

struct BtcWithdrawal {
  std::string id;
  std::string zanvo_address;
  std::string btc_destination;
  Amount satoshis = 0;
  std::string status;
  std::optional<std::string> btc_outbound_txid;
  std::int64_t created_at = 0;
  bool operator==(const BtcWithdrawal&) const = default;
};

struct Validator {
  std::string address;
  Amount stake = 0;
  bool operator==(const Validator&) const = default;
};

/// The validator table, shared by start-up, the chain and the peer network;
/// read and changed only under the lock of whoever holds the chain.
struct ValidatorSet {
  std::map<std::string, Validator> validators;  // ascending address order
  Amount min_stake = 0;
  std::uint64_t max_validators = 100;
  std::uint64_t block_time = 86'400;
};

/// Most blocks held in memory by default; older ones stay in the store.
inline constexpr std::size_t kBlockWindow = 10'000;

/// What the chain takes from its surroundings instead of reaching for globals.
/// The clock, the log sink and the chain id are required: a chain is never
/// opened without them.
struct ChainEnv {
  const ztypes::Clock* clock = nullptr;
  ztypes::LogSink* log = nullptr;
  /// The chain id of the network the node runs (printed by the genesis banner).
  std::uint64_t chain_id = 0;
  /// Builds the EVM executor; none gives one that refuses every call.
  std::function<std::unique_ptr<zcore::EvmExecutor>()> evm_factory;
  /// Most blocks held in memory (at least 1); older ones are read from the store.
  std::size_t block_window = kBlockWindow;
  /// How the chain recovers a wallet transaction's signer on the few paths
  /// where it proves one itself (replay, a peer block prepared without its
  /// checks); empty: Ethereum's recovery. Tests wrap it to count the calls.
  ztx::SignerRecovery recover_signer;
  /// Told, while the chain is opened, how many stored blocks one read holds
  /// decoded at once (tests bound what an opening holds); may be empty.
  std::function<void(std::size_t)> on_blocks_held;
};

struct StateRootCache;

/// Change tracking: what a failed step must undo, and what the next store
/// batch must write. Not part of the chain's visible state.
struct ChainJournal {
  struct BalanceUndo {
    bool zwbtc = false;
    std::string address;
    std::optional<Amount> old;
  };
  std::vector<BalanceUndo> balance_log;  // only while a savepoint is open
  // Validator entries before a peer block changed them (none: the entry was absent).
  std::vector<std::pair<std::string, std::optional<Amount>>> stake_log;
  int open_savepoints = 0;
  std::set<std::string> dirty_balances;
  std::set<std::string> dirty_zwbtc;
  std::size_t price_persisted = 0;     // price points [0, price_persisted) are stored as they are
  std::uint64_t price_key_base = 0;    // store sequence number of price_history[0]
  std::vector<std::string> new_tx_ids;  // seen ids not yet stored
  std::unordered_set<std::string> seen_unstored;
  /// The ids this chain stored after the store's write mark `after`: a replay
  /// guard found absent at a mark not below `after` is still absent under the
  /// chain lock unless its id is here. Started afresh when it grows large.
  struct StoredIds {
    std::unordered_set<std::string> ids;
    std::optional<std::uint64_t> after;  // none: nothing stored yet, or a store without marks
    bool unmarked = false;               // the store gives no marks: vouches for nothing
  } stored_ids;
  bool validators_dirty = false;
  bool pending_dirty = false;
  bool withdrawals_dirty = false;
  std::vector<std::string> new_deposit_ids;
  std::optional<Amount> stored_monthly_pool;  // last value written under "meta:validator_monthly_pool"
  std::vector<Validator> replayed_validators;  // staked by replayed records, added after the stored table
  // Refundable stake counters before a change (none: the address had no counter).
  std::vector<std::pair<std::string, std::optional<Amount>>> refundable_log;
  std::set<std::string> dirty_vote_before;  // accounts whose snapshot values changed
  // Account nonces before a change (none: the account had none), and those to store.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> nonce_log;
  std::set<std::string> dirty_nonces;
  bool nonces_unmarked = false;  // the store does not yet hold every nonce
};

/// The balances votes are weighed at: each proposal fixes them when it is
/// created (its snapshot number). Kept cheaply: per account, the value before
/// its first change after each snapshot that is still open.
struct VoteSnapshots {
  std::uint64_t taken = 0;         // the last snapshot number given out
  std::set<std::uint64_t> open;    // snapshots still asked about (open proposals)
  /// Per balance key: (snapshot number current at the change, value before it).
  std::map<std::string, std::vector<std::pair<std::uint64_t, Amount>>> before;
  /// The deposit each open proposal holds, by its snapshot: (balance key, amount);
  /// and their sum per balance key, which no transfer may spend.
  std::map<std::uint64_t, std::pair<std::string, Amount>> holds;
  std::map<std::string, Amount> held;
  bool operator==(const VoteSnapshots&) const = default;
};

/// One transaction of a held block: the block's append sequence number (the
/// `ChainFigures::dropped` of the block once it is the oldest) and its place.
struct HeldTxPlace {
  std::uint64_t block_sequence = 0;
  std::uint32_t position = 0;
  bool operator==(const HeldTxPlace&) const = default;
};

/// Where one party key (see `party_key`) appears among the held blocks.
struct PartyActivity {
  std::deque<HeldTxPlace> places;  // oldest first; a transaction once, even when it both sends and receives
  std::uint64_t sent = 0;          // transactions whose sender has the key
  std::uint64_t received = 0;      // transactions whose receiver has the key
  bool operator==(const PartyActivity&) const = default;
};

/// Running figures, kept by every change of `balances`, `stakes` and `blocks`
/// so that readers never scan the record.
struct ChainFigures {
  Amount balance_total = 0;          // sum of `balances`, modulo 2^128
  Amount staked_total = 0;           // sum of `stakes` amounts, modulo 2^128
  std::uint64_t held_tx_total = 0;   // transactions in `blocks`
  std::deque<std::string> held_hashes;  // hash of each block in `blocks`, same positions
  std::unordered_map<std::string, std::uint64_t> held_by_hash;  // hash -> append sequence number
  std::uint64_t dropped = 0;  // blocks trimmed from the front so far (sequence of blocks[0])
  /// `balances` again, in a map whose copies share it until one changes: a
  /// read-only call takes a consistent copy of every balance in microseconds.
  zcore::CowMap<std::string, Amount, std::hash<std::string>> shared_balances;
  // Who sent and received the held transactions, so wallet reads are lookups.
  std::unordered_map<std::string, PartyActivity> by_party;
};

/// The native exchange: its reserves, the volume traded and the price points.
struct ExchangeRecord {
  Amount initial_price = 100;
  // Starts with the genesis point.
  std::vector<PricePoint> price_history{PricePoint{100, 1'000'000'000, 100'000'000'000, 0, 0, 1772128800}};
  std::uint64_t twap_window = 100;
  std::uint64_t last_price_block = 0;
  Amount amm_zanvo_reserve = 1'000'000'000;
  Amount amm_eur_reserve = 100'000'000'000;
  Amount total_volume = 0;
};

/// Payouts kept for later: the royalty pool and the validators' monthly pool.
struct PayoutPools {
  Amount royalty_pool = 0;
  Amount validator_monthly_pool = 0;
  std::uint32_t last_distribution_month = 0;
};

/// The zWBTC token of the native side: balances, supply and its pool.
struct ZwbtcLedger {
  Amount zwbtc_pool_zanvo_reserve = 500'000'000;
  Amount zwbtc_pool_btc_reserve = 1'000'000;
  Amount zwbtc_total_supply = 0;
  std::map<std::string, Amount> zwbtc_balances;
};

/// The bitcoin bridge: deposits credited, withdrawals queued, signatures used.
struct BridgeRecord {
  std::set<std::string> processed_btc_deposits;
  std::vector<BtcWithdrawal> btc_withdrawals;
  std::unordered_set<std::string> used_bridge_signatures;  // guard keys stored this run (the store holds older ones)
};

/// Promotional accounts and the contacts that may claim one only once.
struct Promotions {
  std::map<std::string, PromoAccount> promo_locked;
  std::map<std::string, std::string> promo_emails;
  std::map<std::string, std::string> promo_phones;
};

/// Stake entries and what validators' stakes owe back.
struct StakingRecord {
  std::vector<StakeEntry> stakes;
  /// Per validator address: coins its stake took from its balance and has not
  /// given back, the most a lowered stake may return.
  std::map<std::string, Amount> stake_refundable;
  std::unordered_set<std::string> used_stake_signatures;  // guard keys stored this run (the store holds older ones)
  std::unordered_set<std::string> used_enrolment_signatures;  // the same, for paid enrolments
};

/// The accounts' own state: native balances, the count of what each has
/// sent, and the balances its votes are weighed at.
struct AccountLedger {
  std::map<std::string, Amount> balances;
  /// Per account (its balance key): the transactions it has sent, so the
  /// nonce its next wallet transaction takes. See `eth_transaction_count`.
  std::unordered_map<std::string, std::uint64_t> account_nonces;
  VoteSnapshots vote_snapshots;
};

/// What the chain runs with and keeps about itself, not part of its visible
/// state: its surroundings, the store it writes to, the change journal and
/// caches of what it computed or met.
struct Bookkeeping {
  ChainEnv env;
  std::shared_ptr<zcore::KvStore> store;  // none: memory only (storage disabled)
  ChainJournal journal;
  std::shared_ptr<StateRootCache> root_cache;  // leaves and inner nodes of the last root
  /// Damaged records met by reads made after opening, each logged once.
  mutable zcore::DamageReports damage_reports;
  /// Transactions whose blocks were taken back out of memory because writes
  /// stopped for good before the store held them (transaction_ids_written):
  /// a lookup answers that their outcome is unknown.
  std::set<std::string> unstored_ids;
  /// The blocks made here since the store last said its writes were synced,
  /// oldest first: index, and the store's write mark just after its write.
  /// Peers are handed none of them (nor any block after) until a sync covers
  /// its mark (stored_tip_index): a crash could still take it away.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> unsynced_blocks;
  /// Every stored block's id has its entry (block_ids.hpp): a lookup by id
  /// that finds none may answer that no stored block has it. Set at opening
  /// once the entries were found whole or written whole.
  bool block_ids_whole = false;
};

/// Every member is listed, with how it is kept, in persisted_collections.hpp.
struct Blockchain {
  // First, so the store and the surroundings outlive every member that may use them.
  Bookkeeping books;
  ExchangeRecord exchange;
  PayoutPools payouts;
  ZwbtcLedger zwbtc;
  BridgeRecord bridge;
  Promotions promo;
  StakingRecord staking;
  AccountLedger ledger;
  VestingSchedule vesting;
  std::uint64_t height = 0;
  std::shared_ptr<ValidatorSet> validators;
  std::unique_ptr<zcore::EvmExecutor> evm;
  zfork_guard::ForkGuard fork_guard;
  std::deque<zblock::ZBlock> blocks;
  std::string tip_hash;  // hash of blocks.back()
  std::vector<ztx::ZTx> pending;
  ContractRegistry contracts;
  /// What each recent block changed, for reads of the state after a held block.
  std::shared_ptr<zcore::StateHistory> history;
  /// Wallet transactions waiting for their nonce's turn (tx_pool.hpp).
  TxPool tx_pool;
  ChainFigures figures;

  Blockchain();
  Blockchain(Blockchain&&) noexcept;
  Blockchain& operator=(Blockchain&&) noexcept;
  ~Blockchain();
};

/// Most price points kept; past it the oldest go.
inline constexpr std::size_t kMaxPricePoints = 100'000;
/// Longest address text a transaction may carry.
inline constexpr std::size_t kMaxAddressLength = 128;

/// True when the chain writes to a store.
inline bool storage_enabled(const Blockchain& chain) { return chain.books.store != nullptr; }

/// A record with every field at its creation value (before any store is read).
Blockchain new_blockchain(std::shared_ptr<ValidatorSet> validators, ChainEnv env);

// ---- opening -------------------------------------------------------------

/// Builds the chain from the store (or the genesis), restores persisted state
/// and the promotional accounts, applies the genesis lock and activates the
/// fork guard, whose records go to `quarantine`. Fails with the text to print
/// before exiting 1: a genesis lock violation, "Failed to load stored blocks:
/// {}" when the store cannot be read, or "Failed to load promotional accounts: {}".
ztypes::Result<Blockchain> open_chain(std::shared_ptr<ValidatorSet> validators, std::shared_ptr<zcore::KvStore> store,
                                      zcore::GenesisLockPort& genesis_lock, std::shared_ptr<zcore::QuarantineStore> quarantine,
                                      ChainEnv env);

// ---- balances, price, transfers -------------------------------------------

/// True for "0x" or "zPub" followed by 40 hexadecimal digits, in any letter case.
bool is_account_address(std::string_view address);

/// The key an address's balance is kept under: for an account address (either
/// form, any case) "zPub" + its 40 digits in lower case, so every spelling of
/// one account reaches one balance; any other text is its own key.
std::string balance_key(std::string_view address);

/// The address's native balance, 0 when it has none; creates no entry.
Amount balance_of(const Blockchain& chain, std::string_view address);

/// Adds the amount to total volume and, for large amounts, moves the native
/// price and records a price point under `block_number`.
void record_trade_volume(Blockchain& chain, Amount amount, std::uint64_t block_number);

/// `verify_transfer` (or, when the caller vouches for the sender,
/// `preauthenticated_transfer`) then `submit_transfer`; a missing or wrong
/// signature gives "Invalid transaction".
ztypes::Result<std::string> submit_transfer(Blockchain& chain, ztx::ZTx tx, bool sender_preauthenticated = false);

/// A transfer whose signature was checked (or whose sender the caller vouches
/// for) and whose id is computed: the only form the chain seals.
class VerifiedTransfer {
 public:
  const ztx::ZTx& tx() const { return tx_; }
  /// The id, `hash_tx` of the signed transaction.
  const std::string& id() const { return id_; }

 private:
  VerifiedTransfer(ztx::ZTx tx, std::string id) : tx_(std::move(tx)), id_(std::move(id)) {}
  friend ztypes::Result<VerifiedTransfer> verify_transfer(ztx::ZTx tx);
  friend VerifiedTransfer preauthenticated_transfer(ztx::ZTx tx);
  friend ztypes::Result<std::string> submit_transfer(Blockchain& chain, VerifiedTransfer transfer);
  friend void read_guard_ahead(VerifiedTransfer& transfer, zcore::KvStore& store);
  ztx::ZTx tx_;
  std::string id_;
  // The store held no replay guard nor index entry for the id when its write mark was `mark`.
  struct Unseen {
    const zcore::KvStore* store = nullptr;
    std::uint64_t mark = 0;
  };
  std::optional<Unseen> unseen_;
};

/// Checks the sender's signature over `signing_bytes` and hashes the id once.
/// Reads no chain state, so callers run it before taking the chain lock.
/// Refusals: "Missing signature", "Signature verification failed".
ztypes::Result<VerifiedTransfer> verify_transfer(ztx::ZTx tx);
/// Whether the transaction with id `id` was applied (its replay guard or its
/// transaction index entry names it); an error when either cannot be read.
ztypes::Result<bool> transaction_processed(Blockchain& chain, const std::string& id);
/// Reads the transfer's replay guard and index entry from the chain's store
/// before the chain lock is taken: when the store held neither, the check under the lock reads
/// the store only if it cannot tell from the ids stored since. A failed read
/// is left to that check.
void read_guard_ahead(VerifiedTransfer& transfer, zcore::KvStore& store);
/// A transfer whose sender the caller vouches for, with no signature check:
/// the REST sends, which check the client's signature themselves or sign
/// with the key the client gave, and tools and tests.
VerifiedTransfer preauthenticated_transfer(ztx::ZTx tx);
/// A client's transfer: checks, moves the coins with the royalty, seals it in
/// a one-transaction block and writes block and state in one batch before it
/// returns the block hash. A transfer to an address that holds code runs that
/// code as a plain payment instead (no royalty; see detail::pay_contract). On
/// failure nothing has changed. Refusals in order: "Address too long",
/// "Invalid receiver address", "Transfer moves nothing: …", "Transaction
/// already processed", "Insufficient balance", the promotion lock, "Transfer
/// refused by the receiving contract: …".
ztypes::Result<std::string> submit_transfer(Blockchain& chain, VerifiedTransfer transfer);

/// For tools and benchmarks that need many funded accounts at once: moves each
/// amount from the treasury with no transaction record, all in one store
/// batch. Refused, changing nothing, when the treasury holds less than the sum
/// ("Insufficient balance") or the batch cannot be written.
ztypes::Status credit_from_treasury(Blockchain& chain, const std::vector<std::pair<std::string, Amount>>& credits);

/// 20 bytes of an "0x" address text.
ztypes::Result<zcore::EvmAddress> parse_evm_address(std::string_view text);
/// "0x" followed by 40 lowercase hex digits.
std::string evm_address_text(const zcore::EvmAddress& address);

/// Pays the amount from the treasury to the address, records it as a system
/// transaction sealed in a block of its own and stores both before returning,
/// together with `extra` (the caller's records of the payment) in one batch.
ztypes::Status faucet_credit(Blockchain& chain, std::string_view address, Amount amount, zcore::WriteBatch extra = {});

// ---- validators -----------------------------------------------------------

/// The insert rule.
ztypes::Status validator_set_insert(ValidatorSet& set, std::string address, Amount stake);
/// Registers a validator whose stake is paid from its own balance, with the
/// record "validator_stake"; table, debit and record are stored in one batch.
/// Refusals, changing nothing: "Validator already registered", "Insufficient
/// balance for stake", then the table's own texts, or the store's failure.
ztypes::Status stake_validator(Blockchain& chain, const std::string& address, Amount stake);
/// Labels of the records that carry a change of an existing stake.
inline constexpr std::string_view kStakeRaiseLabel = "validator_stake_raise";
inline constexpr std::string_view kStakeRefundLabel = "validator_stake_refund";
/// Sets the address's stake to `stake`, paid from and returned to its balance:
/// a raise debits the difference from the coins not held by a promotion lock,
/// a cut credits it back, at most what the counter in `stake_refundable`
/// holds; an equal stake moves nothing. The table's rule (minimum, cap with
/// existing entries counted) is checked before any coin moves. The change,
/// its record ("validator_stake" for a new entry, else a raise or refund
/// record), the counter and the guard key are stored in one batch. Refusals,
/// changing nothing: "Signature already used", "Stake too low", "Validator cap
/// reached", "Insufficient balance for stake", "Stake refund exceeds the
/// refundable amount", or the store's failure.
ztypes::Status change_stake(Blockchain& chain, const std::string& guard, const std::string& address, Amount stake);
/// True when a stake change already used this guard key (memory, then the store).
bool stake_signature_used(const Blockchain& chain, const std::string& guard);
/// Registers (or re-stakes) a validator and stores the table.
ztypes::Status add_validator(Blockchain& chain, std::string address, Amount stake);
/// The node's own validator at start-up: added with `stake` and the table
/// stored when the set does not hold it; an entry already there keeps the
/// stake the chain holds and nothing is written. Gives the stake the set then
/// holds; refusals as add_validator's.
ztypes::Result<Amount> add_validator_if_absent(Blockchain& chain, std::string address, Amount stake);
/// Every registered address, in table order.
std::vector<std::string> validator_addresses(const ValidatorSet& set);
/// The newest block in memory that a producer made (not a sealed write), if
/// one is among the last thousand.
const zblock::ZBlock* newest_made_block(const Blockchain& chain);
/// A node that follows another's chain learns the producer of its newest
/// made block: `reported` is the producer's stake as the other node gave
/// it, read after that block was made or just before it. It is taken only
/// when the block's stake proof bears it out (so the next block's proof
/// checks), and the table is stored. Refusals, changing nothing: "Validator
/// already registered", "Not the producer of the newest block", "Stake proof
/// does not match", the table's rule.
ztypes::Status adopt_producer_stake(Blockchain& chain, const std::string& producer, Amount reported);
/// The stake-weighted choice for seed "{number}:{text}".
std::optional<std::string> choose_validator_by_stake(const std::map<std::string, Validator>& validators,
                                                     std::uint64_t number, std::string_view text);
/// Writes "meta:validators" and "meta:validator_monthly_pool" (errors printed, not returned).
void persist_validators(Blockchain& chain);
/// The compact JSON of the table as stored under "meta:validators".
std::string validators_to_json(const std::map<std::string, Validator>& validators);
/// The JSON of one validator: {"address":…,"stake":<bare integer>}.
void validator_to_json(const Validator& validator, std::string& out);

// ---- genesis ----------------------------------------------------------------

/// The deterministic block 0.
zblock::ZBlock genesis_block();
/// Builds block 0 with its effects (treasury credit, creator allocation), stores it, prints the banner.
void create_genesis(Blockchain& chain);
/// Adds the genesis staking pool when no stake entry exists.
void create_genesis_staking_pool(Blockchain& chain);

// ---- block store ------------------------------------------------------------

/// "block:" followed by the index on 20 digits.
std::string block_key(std::uint64_t index);
inline constexpr std::string_view kBlockKeyPrefix = "block:";
/// Every stored block in ascending index order; a block the store cannot
/// give, or whose value does not read, is damage (zcore::damaged_record).
ztypes::Result<std::vector<zblock::ZBlock>> load_stored_blocks(zcore::KvStore& store, ztypes::LogSink& log);

/// The block with this index, from memory or the store; none when no such
/// block is stored. A stored block that cannot be read is logged once and
/// answered as zcore::damaged_answer, never as absent.
ztypes::Result<std::optional<zblock::ZBlock>> read_block_at(const Blockchain& chain, std::uint64_t index);
/// read_block_at, with damage (logged there) given as none: for callers that
/// pass over a block they cannot get (peers, announcements).
std::optional<zblock::ZBlock> block_by_index(const Blockchain& chain, std::uint64_t index);

/// A transaction found by id: the block that holds it and its position there.
struct FoundTransaction {
  zblock::ZBlock block;
  std::size_t position = 0;
};
/// The transaction with this id (or, for a wallet's transaction, "zTx" and
/// the digits of its Ethereum hash) at any depth, through the store's
/// transaction index (written with every block); none without a store or when
/// the id is not indexed or its block is gone.
std::optional<FoundTransaction> find_stored_transaction(const Blockchain& chain, std::string_view id);
/// The same, with an index entry or block that cannot be read logged once and
/// answered as zcore::damaged_answer instead of "not found", and a
/// transaction of `books.unstored_ids` answered kUnstoredOutcome.
ztypes::Result<std::optional<FoundTransaction>> read_stored_transaction(const Blockchain& chain, std::string_view id);

/// The store's blocks and transaction index as they stood when taken (under
/// the chain's lock), read after it on any thread while the chain goes on.
struct StoredHistory {
  std::shared_ptr<zcore::KvReader> blocks;
  std::shared_ptr<zcore::KvReader> tx_index;
};
/// That view of the store now; none without a store, or when the store
/// keeps no snapshots (its callers then read it at once).
std::optional<StoredHistory> take_stored_history(const Blockchain& chain);
/// What a read of a StoredHistory does with the damage it meets under a
/// record: logs it once on the chain (report_stored_damage, under the
/// chain's lock) and gives the error to answer.
using StoredDamage = zcore::StoredDamage;
/// The stored block with this index; none when no such block is stored.
ztypes::Result<std::optional<zblock::ZBlock>> read_block_in(const StoredHistory& history, std::uint64_t index,
                                                            const StoredDamage& damaged);
/// read_stored_transaction on the view (the unstored ids are the caller's to
/// check when taking it).
ztypes::Result<std::optional<FoundTransaction>> read_transaction_in(const StoredHistory& history, std::string_view id,
                                                                    const StoredDamage& damaged);
/// Logs damage met reading the store under `record` (as zcore::record_name
/// or records_under names it; once per record) and gives the answer that
/// names it (zcore::damaged_answer), as read_block_at does: the one way a
/// read made on request answers damage, whatever it read.
ztypes::Error report_stored_damage(const Blockchain& chain, std::string_view record, ztypes::Error damage);

/// The ids (as lookups name them) of the transactions whose blocks these
/// writes stored.
std::set<std::string> transaction_ids_written(const std::vector<zcore::WriteBatch>& writes);
/// The answer to a lookup of a transaction whose block was taken in but never
/// stored, as writes stopped for good: a restart will not hold it.
inline constexpr std::string_view kUnstoredOutcome =
    "Outcome unknown: the transaction was taken but its block could not be stored, as the store stopped taking "
    "writes; this node does not hold it. Look it up again once the node's store is restored, before sending it again";

/// Appends a block to memory with its hash (computed here when empty),
/// keeping the window and the running figures.
void append_block(Blockchain& chain, zblock::ZBlock block, std::string hash);

// ---- running figures (O(1) reads) ------------------------------------------

/// The sum of every native balance, modulo 2^128.
Amount balance_total(const Blockchain& chain);
/// The number of transactions in the blocks held in memory.
std::uint64_t held_tx_total(const Blockchain& chain);
/// The sum of the stake entries' amounts, modulo 2^128.
Amount staked_total(const Blockchain& chain);
/// The hash of `chain.blocks[position]`, computed once when it was appended.
/// `position` must be below `chain.blocks.size()`.
const std::string& held_block_hash(const Blockchain& chain, std::size_t position);
/// The position in `chain.blocks` of the held block with this hash; none when
/// no held block has it.
std::optional<std::size_t> held_block_position(const Blockchain& chain, std::string_view hash);
/// The key the held transactions are found under for one address text: the
/// text lower-cased, where "zpub" and "0x" followed by 40 characters both
/// become "0x" and those 40 (the native and EVM forms of one account).
std::string party_key(std::string_view address);
/// The held transactions naming a party key as sender or receiver; none when
/// no held transaction does.
const PartyActivity* held_activity(const Blockchain& chain, const std::string& key);
/// The genesis id: the locked genesis when the fork guard holds one, else the
/// hash of block 0 (held or stored), else the empty text. Never the oldest
/// held block, which is another block once the window is trimmed.
std::string canonical_genesis_hash(const Blockchain& chain);
/// Appends a stake entry, keeping `staked_total`.
void add_stake_entry(Blockchain& chain, StakeEntry entry);
/// Every balance as it was when taken, for a read-only call run off the chain
/// lock. Copies share it until one changes, so each run of an estimate starts
/// from the same balances; what a run changes stays in its copy.
class CallBalances final : public zcore::EvmBalances {
 public:
  explicit CallBalances(const Blockchain& chain) : values_(chain.figures.shared_balances) {}
  /// The balances as they were after a held block: `rewind` (the history's
  /// epochs after it) is applied when they are first read, off the chain lock.
  CallBalances(const Blockchain& chain, zcore::HistoryRewind rewind)
      : values_(chain.figures.shared_balances), rewind_(std::move(rewind)) {}
  Amount balance(const zcore::EvmAddress& address) const override;
  void set_balance(const zcore::EvmAddress& address, Amount value) override;
  /// Applies the rewind now (before copies are taken, so it is applied once).
  void settle() const;
  /// True when these are the chain's balances as they are now: taken from it
  /// without a rewind, and neither changed since.
  bool current(const Blockchain& chain) const;

 private:
  mutable zcore::CowMap<std::string, Amount, std::hash<std::string>> values_;
  mutable zcore::HistoryRewind rewind_;
};

/// Recomputes every running figure from the record; for code (tests, tools)
/// that wrote `balances`, `stakes` or `blocks` directly.
void recount_figures(Blockchain& chain);
/// Recomputes every running figure from scratch and compares it with the kept
/// one; the error names the first figure that differs. A check for tests.
ztypes::Status check_figures(const Blockchain& chain);

// ---- state root, production, vesting, peers --------------------------------

/// The hash tree root over the balances in address order ("empty_state" id when none).
std::string compute_state_root(const Blockchain& chain);

/// Makes the next block for a registered, eligible validator: pending
/// transactions, reward, system payouts; stored with its state in one batch.
/// `signature` is not examined: outside callers authorise first.
ztypes::Result<std::string> produce_block(Blockchain& chain, const std::string& validator_address,
                                          const std::string& signature);

/// Unlock dates passed by today (0..total_months).
std::uint64_t vesting_months_unlocked(const VestingSchedule& vesting, const ztypes::Clock& clock);
/// The next unlock date as "dd/mm/yyyy", none when the schedule is over.
std::optional<std::string> vesting_next_unlock_date(const VestingSchedule& vesting, const ztypes::Clock& clock);
/// What `months` passed unlock dates release.
Amount vesting_unlocked_amount(const VestingSchedule& vesting, std::uint64_t months);
/// Moves what has unlocked and is not yet claimed from the vesting reserve to
/// the beneficiary, with the record "vesting_auto_claim", stored in one batch;
/// returns the amount moved. Refusals, changing nothing: "Aucun token
/// disponible — prochain unlock le : …", "Réserve vesting insuffisante : {B}
/// disponible, {C} requis", or the store's failure.
ztypes::Result<Amount> claim_vesting(Blockchain& chain);

// ---- contracts ----------------------------------------------------------------

/// Takes a gas charge from the sender, credited to nobody, with the record
/// "contract_gas_charge"; a charge of 0 still creates the sender's entry.
/// Refusal, changing nothing: "Insufficient balance for gas", or the store's failure.
ztypes::Status charge_contract_gas(Blockchain& chain, const std::string& sender, Amount charge);
/// Registers `code` as "contract_{sender}_{nonce}" and charges the gas; the
/// registry is stored in the charge's batch. Returns the contract address.
/// Refusals, changing nothing: "Insufficient balance for gas", "Contract
/// deployment failed: Contract already exists", or the store's failure.
ztypes::Result<std::string> deploy_contract(Blockchain& chain, const std::string& sender, const std::string& code,
                                            std::uint64_t nonce, Amount charge);
/// Calls the contract with the method named by `data` ("balanceOf" when it
/// starts so, else "unknown") on the EVM; when the EVM cannot run it, answers
/// from the registry. Charges the gas; returns the output as lowercase hex (the
/// registry's "balance" text, "0" when unset). Refusals, changing nothing:
/// "Insufficient balance for gas", "Contract call failed: Contract not found",
/// "Contract call failed: Method '…' not found in contract", or the store's failure.
ztypes::Result<std::string> call_contract(Blockchain& chain, const std::string& sender, const std::string& contract,
                                          std::string_view data, Amount charge);

// ---- paid enrolment, wrapped bitcoin ------------------------------------------

/// The enrolment fee at the current native price, and the price text ("0.00000100 EUR/ZANVO").
struct EnrolmentFee {
  Amount fee = 0;
  Amount fee_coins = 0;
  Amount price = 0;
  std::string price_text;
};
EnrolmentFee enrolment_fee(const Blockchain& chain);
/// Verifies "register_validator_paid:{address}", charges the fee, registers the
/// address with twice the fee as stake and queues the record; returns the stake.
ztypes::Result<Amount> enroll_paid_validator(Blockchain& chain, const std::string& address,
                                             const std::string& signature);

Amount zwbtc_balance_of(const Blockchain& chain, std::string_view address);
ztypes::Status mark_withdrawal_sent(Blockchain& chain, const std::string& id, const std::string& btc_txid);
std::vector<BtcWithdrawal> list_pending_withdrawals(const std::vector<BtcWithdrawal>& withdrawals);
/// The zWBTC/ZANVO pool as the bridge answers show it.
struct BridgePool {
  Amount zanvo_reserve = 0;
  Amount zwbtc_reserve_satoshis = 0;
  Amount spot_price_zanvo_per_satoshi = 0;  // 0 while the pool holds no zWBTC
  Amount spot_price_zanvo_per_btc = 0;      // saturates at the amount's maximum
  Amount zwbtc_total_supply_satoshis = 0;
  bool operator==(const BridgePool&) const = default;
};
BridgePool bridge_pool(const Blockchain& chain);

// ---- bridge changes: single-use signatures, stored with their effect ---------
// `guard` is the signed text's guard key (empty: none); a guard seen before
// refuses "Signature already used" and changes nothing.

/// Labels of the system records that carry a swap's native side.
inline constexpr std::string_view kSwapInLabel = "zwbtc_swap_in";
inline constexpr std::string_view kSwapOutLabel = "zwbtc_swap_out";

bool bridge_signature_used(const Blockchain& chain, const std::string& guard);
/// Refuses "zWBTC balance overflow" when the balance or the supply would pass 2^128 - 1.
ztypes::Status bridge_wrap(Blockchain& chain, const std::string& guard, const std::string& address, Amount satoshis);
ztypes::Status bridge_unwrap(Blockchain& chain, const std::string& guard, const std::string& address, Amount satoshis);
/// Credits a verified deposit once per id in any letter case; the id, the
/// credit and the supply are stored together.
ztypes::Status bridge_credit_deposit(Blockchain& chain, const std::string& btc_txid, const std::string& recipient,
                                     Amount satoshis);
struct QueuedWithdrawal {
  std::string id;
  std::uint64_t nonce = 0;  // 1-based position in `btc_withdrawals`
};
ztypes::Result<QueuedWithdrawal> bridge_queue_withdrawal(Blockchain& chain, const std::string& guard,
                                                         const std::string& address, Amount satoshis,
                                                         const std::string& destination);
/// Counts only coins not held by a promotion lock; the treasury must hold the payout.
ztypes::Result<Amount> bridge_swap_zanvo_for_zwbtc(Blockchain& chain, const std::string& guard,
                                                   const std::string& address, Amount amount);
ztypes::Result<Amount> bridge_swap_zwbtc_for_zanvo(Blockchain& chain, const std::string& guard,
                                                   const std::string& address, Amount satoshis);

/// Checks and applies a block from a peer, all or nothing.
ztypes::Status add_peer_block(Blockchain& chain, zblock::ZBlock block);

}  // namespace zchain
