// Opening the chain at start-up: stored blocks, persisted state, the genesis
// lock and the fork guard.
#include <fmt/format.h>

#include <algorithm>

#include "zcore/chain_settings.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "zcore/zchain/genesis_lock.hpp"
#include "zcore/zchain/promo.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/json_reader.hpp"

namespace zchain {
namespace {

ztypes::Result<std::map<std::string, Validator>> read_validator_table(std::string_view text) {
  ztypes::JsonReader r(text);
  std::map<std::string, Validator> table;
  if (r.peek() != '{') return r.invalid_type("a map");
  if (auto s = r.begin_object(); !s) return ztypes::err(s.error());
  std::string key;
  bool first = true;
  for (;;) {
    auto more = r.next_key(key, first);
    if (!more) return ztypes::err(more.error());
    if (!*more) break;
    Validator v;
    auto s = ztypes::read_record(r, "Validator", {"address", "stake"}, 0, [&](std::size_t i) -> ztypes::Status {
      if (i == 0) {
        auto a = r.read_string();
        if (!a) return ztypes::err(a.error());
        v.address = std::move(*a);
        return {};
      }
      auto stake = r.read_u128();
      if (!stake) return ztypes::err(stake.error());
      v.stake = *stake;
      return {};
    });
    if (!s) return ztypes::err(s.error());
    table[key] = std::move(v);
  }
  r.leave();
  if (auto s = r.expect_end(); !s) return ztypes::err(s.error());
  return table;
}

// The stored table's entries join those registered already; a present key keeps its value.
ztypes::Status load_validators_from_db(Blockchain& chain) {
  auto& log = detail::log(chain);
  auto table = zcore::read_record<std::map<std::string, Validator>>(*chain.books.store, detail::kValidatorsKey, read_validator_table);
  if (!table.ok()) return std::move(table).take_error();
  if (!table->has_value()) return {};
  for (auto& [key, v] : **table) chain.validators->validators.try_emplace(key, v);
  if (!(*table)->empty()) log.out(fmt::format("🔑 {} validateur(s) restauré(s) depuis la DB", (*table)->size()));
  return {};
}

ztypes::Status load_monthly_pool(Blockchain& chain) {
  // The amount in its first 16 bytes, and whether it is written as the node writes it.
  using Stored = std::pair<Amount, bool>;
  auto stored = zcore::read_record<Stored>(*chain.books.store, detail::kMonthlyPoolKey, [](std::string_view v) -> ztypes::Result<Stored> {
    if (auto amount = detail::u128_from_le_bytes(v)) return Stored{*amount, v.size() == 16};
    return ztypes::err(fmt::format("{} bytes, at least 16 expected", v.size()));
  });
  if (!stored.ok()) return std::move(stored).take_error();
  if (!stored->has_value()) {
    chain.payouts.validator_monthly_pool = 0;
    return {};
  }
  const auto [pool, exact] = **stored;
  chain.payouts.validator_monthly_pool = pool;
  if (exact) chain.books.journal.stored_monthly_pool = pool;
  if (pool != 0)
    detail::log(chain).out(fmt::format("💼 Pool mensuel validateurs restauré: {} ZANVO",
                                       ztypes::amount_to_text(pool / ztypes::kUnitsPerCoin)));
  return {};
}

// Validators staked by replayed records and missing from the stored table
// (which is kept current and wins, stake raises included).
void add_replayed_validators(Blockchain& chain) {
  auto& replayed = chain.books.journal.replayed_validators;
  if (replayed.empty()) return;
  for (auto& v : replayed) {
    if (chain.validators->validators.size() >= chain.validators->max_validators) break;
    chain.validators->validators.try_emplace(v.address, v);
  }
  replayed.clear();
  chain.books.journal.validators_dirty = true;
}

// Replays stored blocks with the effects their producers applied; with
// `rebuild_history`, notes what each block after the genesis changed as the
// producer did (kept for about the window: the appends trim it exactly).
void replay_blocks(Blockchain& chain, const std::vector<zblock::ZBlock>& blocks, std::uint64_t from_index,
                   bool rebuild_history = false) {
  std::optional<std::uint64_t> previous;
  for (const auto& block : blocks) {
    if (block.index < from_index) continue;
    if (rebuild_history && block.index > 0 && !chain.history->recording()) {
      chain.history->start(block.index, previous.value_or(0));
      chain.evm->record_history(chain.history);
    }
    previous = block.index;
    if (block.index == 0) {
      for (const auto& tx : block.transactions) {
        auto sp = detail::open_savepoint(chain);
        if (detail::apply_transaction_at(chain, tx, detail::ApplyContext{0, ""}).ok())
          detail::release(chain, sp);
        else
          detail::rollback(chain, sp);
      }
      continue;
    }
    (void)detail::apply_block_effects(chain, block, detail::EffectsMode::Replay);
    if (rebuild_history) {
      const std::uint64_t window = std::max<std::size_t>(chain.books.env.block_window, 1);
      chain.history->seal(block.index);
      chain.history->trim(block.index > window ? block.index - window : 0);
    }
  }
}

// Whether the store holds what a start would otherwise count from every
// stored block: the account counts and the stake counters (stores written
// before them lack one). The indexes of transactions and block ids are
// built apart, from the stored blocks read one at a time.
ztypes::Result<bool> history_summaries_stored(zcore::KvStore& store) {
  for (std::string_view key : {detail::kStateNoncesReadyKey, detail::kStakeRefundableKey}) {
    auto present = store.get(key);
    if (!present.ok()) return zcore::store_read_failed(zcore::record_name(key), std::move(present).take_error());
    if (!present->has_value()) return false;
  }
  return true;
}

// A lock that is there but cannot be read is damage like any other: the node
// stops and leaves it as it is, never overwrites it.
ztypes::Status refuse_unreadable_lock(Blockchain& chain, bool recreated, zcore::GenesisLockPort& genesis_lock,
                                      const std::string& genesis_hash) {
  detail::print_lock_violation_frame(detail::log(chain), recreated, "genesis.lock illisible", genesis_hash);
  return ztypes::err(fmt::format(
      "GENESIS LOCK VIOLATION: {} cannot be read (not UTF-8 text, too large, or not readable); it was left as it is. "
      "Restore it from a backup, or remove it to lock the genesis of this data directory again.",
      genesis_lock.location()));
}

// A stored chain: a missing lock is written now (stores from before the
// lock); one naming another genesis, or one that cannot be read, stops the node.
ztypes::Status lock_stored_chain(Blockchain& chain, zcore::GenesisLockPort& genesis_lock, const zcore::GenesisLockRead& lock,
                                 const std::string& genesis_hash, std::shared_ptr<zcore::QuarantineStore> quarantine) {
  auto& log = detail::log(chain);
  if (lock.state == zcore::GenesisLockRead::State::Unreadable)
    return refuse_unreadable_lock(chain, false, genesis_lock, genesis_hash);
  if (lock.state == zcore::GenesisLockRead::State::Absent) {
    if (auto s = genesis_lock.write(genesis_hash); s.ok()) {
      log.out(fmt::format("🔒 Genesis VERROUILLÉ (migration) → {}", genesis_lock.location()));
      log.out(fmt::format("   Hash verrouillé : {}", genesis_hash));
    } else {
      log.err(fmt::format("Avertissement: impossible d'écrire genesis.lock: {}", s.error()));
    }
  } else if (const auto locked = detail::lock_hash(lock.text); !locked.empty() && locked != genesis_hash) {
    detail::print_lock_violation_frame(log, false, locked, genesis_hash);
    return ztypes::err(
        "GENESIS LOCK VIOLATION: Le hash du genesis en DB ne correspond pas au verrou dans data/genesis.lock. La "
        "chaîne a peut-être été altérée.");
  }
  chain.fork_guard = zfork_guard::create_quarantine_dir(std::move(quarantine), genesis_hash, log);
  log.out(fmt::format("🛡️  ForkGuard activé — genesis={}...", genesis_hash.substr(0, 20)));
  return {};
}

// No stored blocks but a lock: the store was lost or wiped. The genesis is
// recreated and checked against the lock, the rest comes from peers.
ztypes::Status resynchronise_from_lock(Blockchain& chain, zcore::GenesisLockPort& genesis_lock,
                                       const zcore::GenesisLockRead& lock,
                                       std::shared_ptr<zcore::QuarantineStore> quarantine) {
  auto& log = detail::log(chain);
  detail::print_resync_frame(log);
  create_genesis(chain);
  const std::string genesis_hash = chain.tip_hash;
  if (lock.state == zcore::GenesisLockRead::State::Unreadable)
    return refuse_unreadable_lock(chain, true, genesis_lock, genesis_hash);
  const auto locked = detail::lock_hash(lock.text);
  if (!locked.empty() && locked != genesis_hash) {
    detail::print_lock_violation_frame(log, true, locked, genesis_hash);
    return ztypes::err(
        "GENESIS LOCK VIOLATION: Le genesis recréé ne correspond pas au verrou. Le protocole genesis a peut-être "
        "été modifié.");
  }
  log.out("🔄 Genesis recréé et vérifié — mode resynchronisation depuis les peers");
  log.out("   Les blocs manquants seront récupérés automatiquement.");
  chain.fork_guard = zfork_guard::create_quarantine_dir(std::move(quarantine), genesis_hash, log);
  log.out("🛡️  ForkGuard activé — cellule d'immuabilité genesis initialisée");
  return {};
}

// Neither blocks nor a lock: a new chain, whose genesis is locked from now on.
void lock_new_chain(Blockchain& chain, zcore::GenesisLockPort& genesis_lock, std::shared_ptr<zcore::QuarantineStore> quarantine) {
  auto& log = detail::log(chain);
  create_genesis(chain);
  const std::string genesis_hash = chain.tip_hash;
  if (auto s = genesis_lock.write(genesis_hash); s.ok()) {
    log.out(fmt::format("🔒 Genesis VERROUILLÉ → {}", genesis_lock.location()));
    log.out(fmt::format("   Hash verrouillé : {}", genesis_hash));
    log.out("   Le genesis ne peut plus jamais être réinitialisé.");
  } else {
    log.err(fmt::format("Avertissement: impossible d'écrire genesis.lock: {}", s.error()));
  }
  chain.fork_guard = zfork_guard::create_quarantine_dir(std::move(quarantine), genesis_hash, log);
  log.out(fmt::format("🛡️  ForkGuard activé — genesis={}...", genesis_hash.substr(0, 20)));
}

// The blocks, the state they lead to, the genesis lock and the fork guard.
ztypes::Result<Blockchain> open_blocks_and_state(std::shared_ptr<ValidatorSet> validators,
                                                 std::shared_ptr<zcore::KvStore> store,
                                                 zcore::GenesisLockPort& genesis_lock,
                                                 std::shared_ptr<zcore::QuarantineStore> quarantine, ChainEnv env) {
  Blockchain chain = new_blockchain(std::move(validators), std::move(env));
  chain.books.store = store;
  auto& log = detail::log(chain);

  // Only the blocks the window holds (and those the stored state does not
  // describe yet) are decoded, once the store holds what a start would
  // otherwise count from every block; a store written without those is read
  // whole this once, and the next batch stores them.
  std::vector<zblock::ZBlock> stored;
  std::optional<zblock::ZBlock> oldest;
  std::optional<std::uint64_t> state_height;
  bool restored = false;
  bool read_whole = false;
  if (store) {
    auto first = detail::first_stored_block(*store);
    // An unreadable store must never look empty: the chain would restart
    // from genesis and overwrite the stored blocks.
    if (!first.ok()) return ztypes::err(first.code(), fmt::format("Failed to load stored blocks: {}", first.error()));
    oldest = std::move(*first);
  }

  const zcore::GenesisLockRead lock = genesis_lock.read();
  if (oldest) {
    auto state = detail::load_state_keys(chain);
    if (!state.ok()) return std::move(state).take_error();
    state_height = *state;
    restored = state_height.has_value();
    auto summaries = restored ? history_summaries_stored(*store) : ztypes::Result<bool>(false);
    if (!summaries.ok()) return std::move(summaries).take_error();
    const std::size_t window = std::max<std::size_t>(chain.books.env.block_window, 1);
    read_whole = !*summaries;
    auto loaded = read_whole ? load_stored_blocks(*store, log)
                             : detail::load_stored_blocks_from(*store, *state_height > window ? *state_height - window : 0);
    if (!loaded.ok()) return ztypes::err(loaded.code(), fmt::format("Failed to load stored blocks: {}", loaded.error()));
    stored = std::move(*loaded);
    // Blocks below the state's height and none at or above it: the newest
    // stored block is below the window's start.
    if (stored.empty()) {
      read_whole = true;
      auto all = load_stored_blocks(*store, log);
      if (!all.ok()) return ztypes::err(all.code(), fmt::format("Failed to load stored blocks: {}", all.error()));
      stored = std::move(*all);
    }
    if (chain.books.env.on_blocks_held) chain.books.env.on_blocks_held(stored.size());
  }

  if (!stored.empty()) {
    if (!restored) {
      detail::set_balance(chain, std::string(zcore::kTreasuryAddress), zcore::kTotalSupply);
      replay_blocks(chain, stored, 0, /*rebuild_history=*/true);
    } else {
      if (auto s = detail::load_stake_refundable(chain, stored, *state_height); !s.ok()) return std::move(s).take_error();
      if (auto s = detail::load_account_nonces(chain, stored, *state_height); !s.ok()) return std::move(s).take_error();
      replay_blocks(chain, stored, *state_height);  // blocks the state does not describe yet (normally none)
    }
    if (chain.vesting.claimed_amount != 0)
      log.out(fmt::format("🔓 Vesting restauré depuis DB: {} ZANVO déjà réclamés",
                          ztypes::amount_to_text(chain.vesting.claimed_amount / ztypes::kUnitsPerCoin)));
    create_genesis_staking_pool(chain);
    if (auto s = load_validators_from_db(chain); !s.ok()) return std::move(s).take_error();
    add_replayed_validators(chain);
    if (auto s = load_monthly_pool(chain); !s.ok()) return std::move(s).take_error();
    chain.height = stored.back().index + 1;
    // Read whole, the blocks are counted; read by window, the stored chain is
    // taken as whole from its oldest block (as the node stores it).
    const std::uint64_t count = read_whole ? stored.size() : chain.height - oldest->index;
    log.out(fmt::format("📦 Chaîne chargée depuis le stockage: {} blocs", count));
    detail::ChainBalances balances(chain);
    if (auto s = chain.evm->load_state(*store, log, balances); !s.ok()) return std::move(s).take_error();
    // Coins a converted EVM document moves are no block's change.
    chain.history->truncate(0);
    if (!restored) detail::mark_all_state_dirty(chain);
    if (auto s = detail::commit_batch(chain, {}); !s.ok())
      log.err(fmt::format("⚠️  state save failed: {}", s.error()));
    // Built from the blocks read one at a time, whatever the store holds.
    if (auto s = detail::build_tx_index(chain, stored.back()); !s.ok()) {
      if (s.code() == ztypes::ErrorCode::StoreDamaged) return std::move(s).take_error();
      log.err(fmt::format("⚠️  transaction index build failed: {}", s.error()));
    }
    if (auto s = detail::build_block_id_index(chain, stored.back()); !s.ok()) {
      if (s.code() == ztypes::ErrorCode::StoreDamaged) return std::move(s).take_error();
      log.err(fmt::format("⚠️  block id index build failed: {}", s.error()));
    }

    const std::string genesis_hash = zblock::hash_block(*oldest);
    oldest.reset();
    // Only the newest blocks stay in memory; the others are not even hashed.
    const std::size_t window = std::max<std::size_t>(chain.books.env.block_window, 1);
    const std::size_t first_held = stored.size() > window ? stored.size() - window : 0;
    for (std::size_t i = first_held; i < stored.size(); ++i) append_block(chain, std::move(stored[i]), {});
    // No copy of what was read stays behind.
    std::vector<zblock::ZBlock>().swap(stored);
    // The stored history describes this state only when no block was replayed.
    if (auto s = detail::open_history(chain, restored && *state_height == chain.height); !s.ok())
      return ztypes::err(fmt::format("Failed to load the state history: {}", s.error()));

    if (auto s = lock_stored_chain(chain, genesis_lock, lock, genesis_hash, std::move(quarantine)); !s.ok())
      return std::move(s).take_error();
    return chain;
  }

  if (lock.state != zcore::GenesisLockRead::State::Absent) {
    if (auto s = resynchronise_from_lock(chain, genesis_lock, lock, std::move(quarantine)); !s.ok())
      return std::move(s).take_error();
  } else {
    lock_new_chain(chain, genesis_lock, std::move(quarantine));
  }
  if (auto s = detail::open_history(chain, false); !s.ok())
    return ztypes::err(fmt::format("Failed to load the state history: {}", s.error()));
  return chain;
}

}  // namespace

ztypes::Result<Blockchain> open_chain(std::shared_ptr<ValidatorSet> validators, std::shared_ptr<zcore::KvStore> store,
                                      zcore::GenesisLockPort& genesis_lock, std::shared_ptr<zcore::QuarantineStore> quarantine,
                                      ChainEnv env) {
  // Both are inputs the edge must give: the chain reaches no process global.
  if (env.clock == nullptr || env.log == nullptr) return ztypes::err("open_chain needs a clock and a log sink");
  auto chain = open_blocks_and_state(std::move(validators), std::move(store), genesis_lock, std::move(quarantine),
                                     std::move(env));
  if (!chain) return chain;
  // What the store gave back, or the genesis every node makes alike.
  chain->books.unsynced_blocks.clear();
  // The accounts and the contract registry are stored apart from the state
  // keys, so they are read however the chain opened (stored, resynchronised or new).
  if (auto loaded = load_promo_accounts(*chain); !loaded.ok()) return std::move(loaded).take_error();
  if (auto loaded = detail::load_contract_registry(*chain); !loaded.ok()) return std::move(loaded).take_error();
  if (auto loaded = load_tx_pool(*chain); !loaded.ok())
    return ztypes::err(loaded.code(), fmt::format("Failed to load the queue of future nonces: {}. Remove the keys beginning "
                                                  "\"state:ethpool:\" (its transactions are lost) or restore the data directory.",
                                                  loaded.error()));
  return chain;
}

}  // namespace zchain
