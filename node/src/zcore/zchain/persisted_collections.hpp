#pragma once
// The chain record's persisted collections, listed once: each with its store
// key (or the prefix of its keys), what puts it back when a change fails, and
// how two states of it compare. The collection tests walk this table, so a
// row is checked for both rollback and reopening without a test of its own;
// the layout check at the end makes a member listed nowhere a compile error.
#include <any>
#include <array>
#include <string_view>
#include <type_traits>

#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/tx_pool.hpp"

namespace zchain::detail {

/// What puts a collection back when the change it is part of fails.
enum class CollectionRollback {
  UndoLog,      // a log of old values in the journal, walked back by the savepoint
  Truncate,     // only appended to within a change: the savepoint cuts it back
  ByOperation,  // the operation undoes its own change when its batch fails
  Kept,         // not put back: what it holds stays true whatever followed
};

/// One persisted collection. `save` copies the member; `same` tells whether
/// the record holds it as saved (in its meaning: a set of guard keys counts
/// the store as well as memory).
struct CollectionField {
  std::string_view name;       // the member, as the record spells it
  std::string_view store_key;  // its key, or the prefix of its keys
  CollectionRollback on_rollback = CollectionRollback::UndoLog;
  std::string_view undone_by;  // the journal or code that puts it back
  std::any (*save)(const Blockchain&) = nullptr;
  bool (*same)(const Blockchain&, const std::any&) = nullptr;
};

namespace collections {

// `Ref` is a captureless lambda giving the member, as for the persisted numbers.
template <class Ref>
using MemberType = std::remove_cvref_t<decltype(Ref{}(std::declval<Blockchain&>()))>;

template <class Ref>
constexpr CollectionField member(std::string_view name, std::string_view store_key, Ref, CollectionRollback on_rollback,
                                 std::string_view undone_by) {
  using T = MemberType<Ref>;
  return CollectionField{
      name, store_key, on_rollback, undone_by,
      [](const Blockchain& c) -> std::any { return T(Ref{}(const_cast<Blockchain&>(c))); },
      [](const Blockchain& c, const std::any& saved) { return Ref{}(const_cast<Blockchain&>(c)) == std::any_cast<const T&>(saved); }};
}

// Single-use guard keys: memory holds those stored this run, the store the
// older ones. Two states agree when memory holds no key the saved state did
// not, and every saved key is held in memory or stored under `Prefix{}()`.
template <class Ref, class Prefix>
constexpr CollectionField guards(std::string_view name, Ref, Prefix) {
  using T = MemberType<Ref>;
  return CollectionField{
      name, Prefix{}(), CollectionRollback::ByOperation, "the operation, which adds the key once it is stored",
      [](const Blockchain& c) -> std::any { return T(Ref{}(const_cast<Blockchain&>(c))); },
      [](const Blockchain& c, const std::any& saved_any) {
        const auto& saved = std::any_cast<const T&>(saved_any);
        const auto& now = Ref{}(const_cast<Blockchain&>(c));
        for (const auto& guard : now)
          if (!saved.count(guard)) return false;
        for (const auto& guard : saved) {
          if (now.count(guard)) continue;
          if (!c.books.store) return false;
          auto found = c.books.store->get(std::string(Prefix{}()) + guard);
          if (!found.ok() || !found->has_value()) return false;
        }
        return true;
      }};
}

}  // namespace collections

using enum CollectionRollback;

/// Every persisted collection of the record (the numbers are in kScalarFields).
inline constexpr std::array kCollections{
    collections::member("ledger.balances", kStateBalancePrefix, [](Blockchain& c) -> auto& { return c.ledger.balances; },
                        UndoLog, "journal.balance_log"),
    collections::member("ledger.account_nonces", kStateNoncePrefix,
                        [](Blockchain& c) -> auto& { return c.ledger.account_nonces; }, UndoLog, "journal.nonce_log"),
    // A value noted by a change that failed is the balance the account went
    // back to, which is still its balance at the snapshot.
    collections::member("ledger.vote_snapshots.before", kVoteSnapshotPrefix,
                        [](Blockchain& c) -> auto& { return c.ledger.vote_snapshots.before; }, Kept,
                        "nothing: the noted value stays true"),
    collections::member("zwbtc.zwbtc_balances", kStateZwbtcPrefix,
                        [](Blockchain& c) -> auto& { return c.zwbtc.zwbtc_balances; }, UndoLog, "journal.balance_log"),
    collections::member("exchange.price_history", kStatePricePrefix,
                        [](Blockchain& c) -> auto& { return c.exchange.price_history; }, Truncate,
                        "the savepoint's length and last point"),
    collections::member("pending", kStatePendingKey, [](Blockchain& c) -> auto& { return c.pending; }, Truncate,
                        "the savepoint's length"),
    collections::member("validators", kValidatorsKey, [](Blockchain& c) -> auto& { return c.validators->validators; },
                        UndoLog, "journal.stake_log; an enrolment erases its entry"),
    collections::member("staking.stake_refundable", kStakeRefundableKey,
                        [](Blockchain& c) -> auto& { return c.staking.stake_refundable; }, UndoLog,
                        "journal.refundable_log"),
    collections::guards("staking.used_stake_signatures", [](Blockchain& c) -> auto& { return c.staking.used_stake_signatures; },
                        [] { return kStateStakeUsedPrefix; }),
    collections::guards("staking.used_enrolment_signatures",
                        [](Blockchain& c) -> auto& { return c.staking.used_enrolment_signatures; },
                        [] { return kStateEnrolUsedPrefix; }),
    collections::guards("bridge.used_bridge_signatures",
                        [](Blockchain& c) -> auto& { return c.bridge.used_bridge_signatures; },
                        [] { return kStateBridgeUsedPrefix; }),
    collections::member("bridge.btc_withdrawals", kStateWithdrawalPrefix,
                        [](Blockchain& c) -> auto& { return c.bridge.btc_withdrawals; }, ByOperation,
                        "bridge_queue_withdrawal"),
    collections::member("bridge.processed_btc_deposits", kStateDepositPrefix,
                        [](Blockchain& c) -> auto& { return c.bridge.processed_btc_deposits; }, ByOperation,
                        "bridge_credit_deposit"),
    // The accounts are stored before memory changes; the contacts are read back from them.
    collections::member("promo.promo_locked", kPromoAccountPrefix,
                        [](Blockchain& c) -> auto& { return c.promo.promo_locked; }, ByOperation,
                        "the operation, which changes memory once the account is stored"),
    collections::member("promo.promo_emails", kPromoAccountPrefix, [](Blockchain& c) -> auto& { return c.promo.promo_emails; },
                        ByOperation, "the operation, which changes memory once the account is stored"),
    collections::member("promo.promo_phones", kPromoAccountPrefix, [](Blockchain& c) -> auto& { return c.promo.promo_phones; },
                        ByOperation, "the operation, which changes memory once the account is stored"),
    collections::member("contracts.contracts", kDeployedContractsKey,
                        [](Blockchain& c) -> auto& { return c.contracts.contracts; }, ByOperation, "deploy_contract"),
    collections::member("tx_pool.by_hash", kTxPoolPrefix, [](Blockchain& c) -> auto& { return c.tx_pool.by_hash; },
                        ByOperation, "the queue, which changes memory once the entry is stored"),
};

// ---- every member of the record, classified ---------------------------------
// A member added to the record (or to one of its sub-records below) changes
// its size and stops the build here: list it in the mirror with how it is
// kept. A persisted number goes in kScalarFields, a persisted collection in
// kCollections; derived and unpersisted members need only their line here.
namespace layout {

struct Blockchain {
  Bookkeeping books;        // not persisted: surroundings, store, journal, caches
  ExchangeRecord exchange;  // numbers; price_history: a collection
  PayoutPools payouts;      // numbers (the monthly pool also under its own key)
  ZwbtcLedger zwbtc;        // numbers; zwbtc_balances: a collection
  BridgeRecord bridge;      // collections
  Promotions promo;         // collections
  StakingRecord staking;    // stakes derived (the genesis pool); the rest collections
  AccountLedger ledger;     // collections; vote_snapshots.taken a number, open/holds/held from governance
  VestingSchedule vesting;  // claimed_amount a number; the rest fixed
  std::uint64_t height;     // a number (the stored blocks say it at opening)
  std::shared_ptr<ValidatorSet> validators;  // a collection
  std::unique_ptr<zcore::EvmExecutor> evm;   // stored by the EVM state itself
  zfork_guard::ForkGuard fork_guard;         // its own quarantine store
  std::deque<zblock::ZBlock> blocks;         // stored as blocks, the newest held
  std::string tip_hash;                      // derived from blocks
  std::vector<ztx::ZTx> pending;             // a collection
  ContractRegistry contracts;                // a collection
  std::shared_ptr<zcore::StateHistory> history;  // stored by the history itself
  TxPool tx_pool;                            // a collection (by_hash, count, bytes derived from it)
  ChainFigures figures;                      // derived
};

struct ExchangeRecord {
  Amount initial_price;
  std::vector<PricePoint> price_history;
  std::uint64_t twap_window;
  std::uint64_t last_price_block;
  Amount amm_zanvo_reserve, amm_eur_reserve, total_volume;
};
struct ZwbtcLedger {
  Amount zwbtc_pool_zanvo_reserve, zwbtc_pool_btc_reserve, zwbtc_total_supply;
  std::map<std::string, Amount> zwbtc_balances;
};
struct BridgeRecord {
  std::set<std::string> processed_btc_deposits;
  std::vector<BtcWithdrawal> btc_withdrawals;
  std::unordered_set<std::string> used_bridge_signatures;
};
struct Promotions {
  std::map<std::string, PromoAccount> promo_locked;
  std::map<std::string, std::string> promo_emails, promo_phones;
};
struct StakingRecord {
  std::vector<StakeEntry> stakes;
  std::map<std::string, Amount> stake_refundable;
  std::unordered_set<std::string> used_stake_signatures, used_enrolment_signatures;
};
struct AccountLedger {
  std::map<std::string, Amount> balances;
  std::unordered_map<std::string, std::uint64_t> account_nonces;
  VoteSnapshots vote_snapshots;
};
struct PayoutPools {
  Amount royalty_pool, validator_monthly_pool;
  std::uint32_t last_distribution_month;
};

}  // namespace layout

#define ZCHAIN_CLASSIFIED(record)                                   \
  static_assert(sizeof(record) == sizeof(layout::record),           \
                #record " has a member listed nowhere: add it to "  \
                "layout::" #record " in persisted_collections.hpp, " \
                "and to kScalarFields or kCollections when it is stored")
ZCHAIN_CLASSIFIED(Blockchain);
ZCHAIN_CLASSIFIED(ExchangeRecord);
ZCHAIN_CLASSIFIED(ZwbtcLedger);
ZCHAIN_CLASSIFIED(BridgeRecord);
ZCHAIN_CLASSIFIED(Promotions);
ZCHAIN_CLASSIFIED(StakingRecord);
ZCHAIN_CLASSIFIED(AccountLedger);
ZCHAIN_CLASSIFIED(PayoutPools);
#undef ZCHAIN_CLASSIFIED

}  // namespace zchain::detail
