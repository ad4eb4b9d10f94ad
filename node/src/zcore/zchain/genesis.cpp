// The deterministic block 0, its effects and the frames around the genesis lock.
#include <fmt/format.h>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "zcore/zchain/genesis_lock.hpp"
#include "zcore/zfork_guard/fork_guard.hpp"

namespace zchain {
namespace {
const Amount kTreasuryCredit = Amount{1'000'000'000} * ztypes::kUnitsPerCoin;
// A tenth of the treasury credit, 100 million of 1000 million coins: the 10% printed by
// create_genesis.
const Amount kCreatorAllocation = Amount{100'000'000} * ztypes::kUnitsPerCoin;
constexpr std::int64_t kGenesisTime = 1772474400;  // 2026-03-02T18:00:00Z

// Replaces the first four characters with 0x without looking at them. Text shorter than four
// characters makes substr throw.
std::string evm_form(std::string_view native) { return "0x" + std::string(native.substr(4)); }
}  // namespace

// Built from constants alone, with no clock read, so repeated calls give the same block and the
// same hash. A change to a hashed field here gives a different genesis.
zblock::ZBlock genesis_block() {
  zblock::ZBlock block;
  block.index = 0;
  block.version = 1;
  block.previous_hash = "genesis";
  block.timestamp = ztypes::UtcTime{kGenesisTime, 0};
  block.transactions.push_back(
      ztx::ZTx{std::string(zcore::kTreasuryAddress), std::string(zcore::kVestingAddress), kCreatorAllocation, 0, 1, "", {}});
  return block;
}

// Does nothing once any stake exists, so a second call adds no second pool. Going through
// add_stake_entry keeps staked_total right.
void create_genesis_staking_pool(Blockchain& chain) {
  if (!chain.staking.stakes.empty()) return;
  add_stake_entry(chain, StakeEntry{kCreatorAllocation, std::string(zcore::kCreatorAddress), "Zanvo Genesis Staking Pool",
                                    1772128800, 63'072'000});
}

// The treasury is credited before the block's transaction, which spends from it, is applied.
// Memory is complete before the store is touched, and a store failure is logged without undoing
// it.
void create_genesis(Blockchain& chain) {
  detail::set_balance(chain, std::string(zcore::kTreasuryAddress), kTreasuryCredit);
  zblock::ZBlock block = genesis_block();
  const std::string hash = zblock::hash_block(block);
  append_block(chain, block, hash);
  // The height is one past the tip's index, so it is 1 after block 0.
  chain.height = 1;
  (void)detail::apply_transaction_at(chain, block.transactions[0], detail::ApplyContext{0, ""});
  create_genesis_staking_pool(chain);
  if (storage_enabled(chain)) {
    // Block 0 and the state it creates go in one batch; a stored genesis is kept.
    zcore::WriteBatch batch;
    auto existing = chain.books.store->get(block_key(0));
    ztypes::Status status;
    // A failed read writes nothing, since it cannot tell whether a genesis is stored. When one is
    // found, its record stays untouched and only its id and transaction index entries are put
    // again.
    if (!existing.ok()) {
      status = ztypes::err(existing.error());
    } else {
      if (!existing->has_value()) {
        detail::put_block(batch, block);
      } else {
        detail::put_block_id(batch, block);
        detail::put_tx_index(batch, block);
      }
      // The indexes start with the chain: they cover every stored block.
      batch.put(std::string(detail::kStateTxIndexReadyKey), std::string(detail::kTxIndexVersion));
      batch.put(std::string(detail::kStateBlockIdsReadyKey), std::string(detail::kBlockIdsVersion));
      // Everything set above is new to the store, so all state is marked, not just what a later
      // change would touch.
      detail::mark_all_state_dirty(chain);
      status = detail::commit_batch(chain, std::move(batch));
    }
    // The ids count as whole only if the batch that wrote them was committed.
    chain.books.block_ids_whole = status.ok();
    if (!status.ok()) detail::log(chain).err(fmt::format("Failed to store genesis block: {}", status.error()));
  }
  auto& log = detail::log(chain);
  log.out(fmt::format("🌐 Genesis déterministe créé — Chain ID: {} (EVM compatible)", chain.books.env.chain_id));
  log.out(fmt::format("   Genesis:        {} (EVM: {})", zcore::kTreasuryAddress, evm_form(zcore::kTreasuryAddress)));
  log.out(fmt::format("   Wallet Creator: {} (EVM: {})", zcore::kCreatorAddress, evm_form(zcore::kCreatorAddress)));
  // These figures are literals: a change to kCreatorAllocation or kTreasuryCredit does not reach
  // them.
  log.out(fmt::format("   Vesting:        {} ZANVO (10%) → {} [LOCKED]", 100000000, zcore::kVestingAddress));
  log.out(fmt::format("   Vesting terms:  unlock le {} de chaque mois pendant {} mois", 8, 24));
  log.out(fmt::format("   Royalties:      {}% sur chaque tx → pool quotidien → {} (à l'infini)", "0.01",
                      zcore::kCreatorAddress));
}

namespace detail {

// Returns a view into the caller's text, which must outlive it. For " abc\n" begin stops at 1 and
// end at 4, giving "abc"; text of white space alone gives an empty view.
std::string_view lock_hash(std::string_view text) {
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

namespace {
// The line character takes several bytes in UTF-8, so it is appended as a string 62 times rather
// than as a repeated char.
std::string bar(std::string_view left, std::string_view right) {
  std::string out(left);
  for (int i = 0; i < 62; ++i) out += "═";
  out += right;
  return out;
}
}  // namespace

// The recreated flag picks both the headline and the label of the second hash: a genesis built
// again, or the one at hand.
void print_lock_violation_frame(ztypes::LogSink& log, bool recreated, std::string_view expected,
                                std::string_view actual) {
  log.err("");
  log.err(bar("╔", "╗"));
  log.err(recreated ? "║  🔒 GENESIS LOCK VIOLATION — HASH INCOMPATIBLE              ║"
                    : "║  🔒 GENESIS VERROUILLÉ — HASH INVALIDE                      ║");
  log.err(bar("╠", "╣"));
  log.err(fmt::format("║  Hash attendu  : {}  ║", zfork_guard::cut_utf8(expected, 40)));
  // The format is chosen at run time, so it needs fmt::runtime to pass fmt's compile-time check.
  log.err(fmt::format(fmt::runtime(recreated ? "║  Hash recréé   : {}  ║" : "║  Hash actuel   : {}  ║"),
                      zfork_guard::cut_utf8(actual, 40)));
  log.err(bar("╚", "╝"));
  log.err("");
}

// Only prints; the recreation and the resynchronisation it announces are not started here.
void print_resync_frame(ztypes::LogSink& log) {
  log.err("");
  log.err(bar("╔", "╗"));
  log.err("║  ⚠️  DB VIDE — MODE RESYNCHRONISATION                        ║");
  log.err(bar("╠", "╣"));
  log.err("║  genesis.lock présent mais la base de données est vide.      ║");
  log.err("║  La DB a probablement été perdue (stockage éphémère,        ║");
  log.err("║  effacement accidentel, ou premier redémarrage).             ║");
  log.err("║  → Recréation du genesis déterministe...                    ║");
  log.err("║  → Resynchronisation automatique depuis les peers.          ║");
  log.err(bar("╚", "╝"));
  log.err("");
}

}  // namespace detail
}  // namespace zchain
