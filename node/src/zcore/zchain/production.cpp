// Block production: reward, pending records, system payouts, storage and the
// bounds of memory and store.
#include <fmt/format.h>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/uint256.hpp"

namespace zchain {
namespace {

using ztypes::uint256;

// Counted in blocks. Pruning needs a height above this that is also a multiple of kPruningPeriod,
// so the first pass runs at height 110'000, not at 100'000.
constexpr std::uint64_t kStoreRetention = 100'000;
constexpr std::uint64_t kPruningPeriod = 10'000;
// Caps the keys one pass collects and removes, so the removals done while producing a single block
// stay bounded.
constexpr std::size_t kPruneBatch = 2'000;

// Indexed with month - 1, since civil months count from 1.
const char* const kMonthNames[] = {"Jan", "Fév", "Mar", "Avr", "Mai", "Jun",
                                   "Jul", "Aoû", "Sep", "Oct", "Nov", "Déc"};

}  // namespace

namespace detail {

// Splits the whole monthly pool among the validators in proportion to stake, on the first day of a
// month by the chain's clock. It empties the pool and credits balances directly, so it must run
// inside the savepoint produce_block opens. The caller logs the lines added to `paid` once the
// block is stored.
void monthly_distribution(Blockchain& chain, zblock::ZBlock& block, std::vector<std::string>& paid) {
  int year;
  unsigned month, day;
  detail::civil_date(detail::clock(chain).now().seconds, year, month, day);
  // The recorded month stops later blocks of the same day from paying again. An empty pool returns
  // before the month is recorded, so a later block that day can still distribute once the pool
  // holds something.
  if (day != 1 || month == chain.payouts.last_distribution_month || chain.payouts.validator_monthly_pool == 0) return;
  std::vector<Validator> copy;
  {
    if (chain.validators->validators.empty()) return;
    for (const auto& [_, v] : chain.validators->validators) copy.push_back(v);
  }
  uint256 total = 0;  // wide: a sum of 128-bit stakes can pass 2^128
  for (const auto& v : copy) total = total + uint256::from_u128(v.stake);
  // Guards the division below; returning here leaves both the pool and the recorded month as they
  // were.
  if (total == 0) return;
  const Amount pool = chain.payouts.validator_monthly_pool;
  chain.payouts.validator_monthly_pool = 0;
  chain.payouts.last_distribution_month = month;
  std::size_t shares = 0;
  for (const auto& v : copy) {
    // The product of two 128-bit values fits in 256 bits, and no stake exceeds the total, so the
    // quotient never exceeds the pool and low_u128 cuts nothing off. Rounding down keeps the sum
    // of the shares within the pool: a pool of 100 over stakes 1 and 2 gives 33 and 66.
    const Amount share = (uint256::from_u128(pool) * uint256::from_u128(v.stake) / total).low_u128();
    if (share == 0) continue;
    detail::credit(chain, v.address, share);
    block.transactions.push_back(system_record(block.transactions, std::string(zcore::kTreasuryAddress), v.address, share,
                                               block.index, "validator_monthly_reward"));
    ++shares;
  }
  if (shares > 0) {
    paid.push_back(fmt::format("💎 Distribution mensuelle validateurs ({} — {} ZANVO partagé entre {} validateurs)",
                               kMonthNames[month - 1], ztypes::amount_to_text(pool / ztypes::kUnitsPerCoin), shares));
    chain.books.journal.validators_dirty = true;  // written with the block's batch
  }
}

// No date is checked here: any produced block that finds the pool non-empty pays all of it to the
// creator address.
void royalty_payout(Blockchain& chain, zblock::ZBlock& block, std::vector<std::string>& paid) {
  const Amount r = chain.payouts.royalty_pool;
  if (r == 0) return;
  detail::credit(chain, std::string(zcore::kCreatorAddress), r);
  chain.payouts.royalty_pool = 0;
  paid.push_back(fmt::format("💰 Royalties quotidiennes : {} ZANVO → {} (distribué depuis le pool)",
                             ztypes::amount_to_coin_text(r), zcore::kCreatorAddress.substr(0, 20)));
  block.transactions.push_back(system_record(block.transactions, std::string(zcore::kTreasuryAddress),
                                             std::string(zcore::kCreatorAddress), r, block.index, "royalty_daily_distribution"));
}

// Pays the difference between what has unlocked and what was already claimed, so skipped months
// are caught up in one payment. With 300 unlocked and 200 claimed it pays 100; the next block then
// finds 300 against 300 and pays nothing.
void vesting_auto_claim(Blockchain& chain, zblock::ZBlock& block, std::vector<std::string>& paid) {
  int year;
  unsigned month, day;
  detail::civil_date(detail::clock(chain).now().seconds, year, month, day);
  if (day < 8) return;
  const std::uint64_t m = vesting_months_unlocked(chain.vesting, detail::clock(chain));
  if (m == 0) return;
  const Amount unlocked = vesting_unlocked_amount(chain.vesting, m);
  // Also keeps the unsigned subtraction below from wrapping.
  if (unlocked <= chain.vesting.claimed_amount) return;
  const Amount claimable = unlocked - chain.vesting.claimed_amount;
  const std::string vesting(zcore::kVestingAddress);
  // A short balance pays nothing and leaves claimed_amount alone, so a later block tries again for
  // the full difference.
  if (balance_of(chain, vesting) < claimable) return;
  detail::debit(chain, vesting, claimable);
  detail::credit(chain, std::string(zcore::kCreatorAddress), claimable);
  // Raised before the message is built, because the message shows the new total. A refused block
  // gets the old value back through the "vesting_claimed" row of the savepoint.
  chain.vesting.claimed_amount += claimable;
  const std::string next = vesting_next_unlock_date(chain.vesting, detail::clock(chain)).value_or("vesting terminé ✅");
  paid.push_back(fmt::format("🔓 Auto-vesting : {} ZANVO → {} (total : {}/{} ZANVO, prochain unlock : {})",
                             ztypes::amount_to_coin_text(claimable), zcore::kCreatorAddress.substr(0, 20),
                             ztypes::amount_to_coin_text(chain.vesting.claimed_amount),
                             ztypes::amount_to_coin_text(chain.vesting.total_amount), next));
  block.transactions.push_back(system_record(block.transactions, std::string(zcore::kVestingAddress),
                                             std::string(zcore::kCreatorAddress), claimable, block.index, "vesting_auto_claim"));
}

}  // namespace detail

namespace {

// Parses the rest of a "block:" key as the pruning rule reads it.
std::optional<std::uint64_t> parse_block_key_number(std::string_view rest) {
  // One leading plus sign is accepted, so "+5" reads as 5, while an empty rest or a lone "+" is no
  // number.
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 gives exactly
    // UINT64_MAX and passes, while digit 6 lowers the bound by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Needs `h` above kStoreRetention, or the cutoff would wrap; produce_block checks that before
// calling. Failures are only logged, because the block that triggered the pass is already stored.
void prune_store(Blockchain& chain, std::uint64_t h) {
  auto& log = detail::log(chain);
  const std::uint64_t cutoff = h - kStoreRetention;
  // Only blocks the persisted state already covers may go.
  auto meta = chain.books.store->get(detail::kStateMetaKey);
  if (!meta.ok() || !meta->has_value()) {
    log.err("⚠️  Pruning DB échoué: state not persisted");
    return;
  }
  // Keys are copied out first and removed after the scan has ended, so the store is not changed
  // while it is being walked.
  std::vector<std::string> keys;
  std::string failure;
  auto status = chain.books.store->scan("block:", [&](std::string_view key, std::string_view) {
    if (key.substr(0, 6) != "block:") return false;
    auto v = parse_block_key_number(key.substr(6));
    // Block 0 and the cutoff block itself stay, and keys that are not numbers are passed over. At
    // height 110'000 the cutoff is 10'000, so only 1 to 9'999 qualify.
    if (v && *v > 0 && *v < cutoff) keys.emplace_back(key);
    return keys.size() < kPruneBatch;
  });
  if (!status.ok()) {
    log.err(fmt::format("⚠️  Pruning DB échoué: {}", status.error()));
    return;
  }
  std::size_t removed = 0;
  for (const auto& key : keys) {
    if (auto s = chain.books.store->remove(key); !s.ok()) {
      log.err(fmt::format("⚠️  Pruning DB échoué: {}", s.error()));
      return;
    }
    ++removed;
  }
  if (removed == 0) return;
  if (auto s = chain.books.store->flush(); !s.ok()) {
    log.err(fmt::format("⚠️  Pruning DB échoué: {}", s.error()));
    return;
  }
  log.out(fmt::format("🧹 Pruning DB: {} blocs supprimés (gardé depuis #{})", removed, cutoff));
}

}  // namespace

// Validator refusals come before the savepoint and change nothing. From there on the chain is
// altered in place, and a refused commit is undone by the rollback. The block joins the chain in
// memory only after the store has taken it.
ztypes::Result<std::string> produce_block(Blockchain& chain, const std::string& validator_address,
                                          const std::string& signature) {
  (void)signature;  // authorised by the caller
  const std::size_t in_memory = chain.blocks.size();
  Amount reward = 0;
  {
    auto it = chain.validators->validators.find(validator_address);
    if (it == chain.validators->validators.end()) return ztypes::err("Validator not registered");
    if (it->second.stake < chain.validators->min_stake) return ztypes::err("Validator not eligible for this block");
    // The base falls by one coin per 100'000 blocks held in memory: 250'000 blocks give 998. The
    // inner min stops the subtraction at zero.
    const Amount base = 1000 - std::min<Amount>(1000, in_memory / 100'000);
    reward = base * ztypes::kUnitsPerCoin;
    for (const auto& tx : chain.pending) reward += tx.fee;  // wraps
  }

  // A block whose write is refused is not made: everything below is put
  // back, so memory never holds a block the store does not.
  auto sp = detail::open_savepoint(chain);
  // System payouts are appended to the same list later; this count marks where the pending
  // transactions end.
  const std::size_t taken = chain.pending.size();
  zblock::ZBlock block;
  block.transactions = std::move(chain.pending);
  chain.pending.clear();
  chain.books.journal.pending_dirty = true;
  block.previous_hash = chain.blocks.empty() ? "genesis" : chain.tip_hash;
  block.index = chain.height;
  block.timestamp = detail::next_block_timestamp(chain);
  block.version = 1;
  Amount stake = 0;
  {
    // Read before the raise below, so the proof covers the stake the validator had before this
    // block's reward.
    auto it = chain.validators->validators.find(validator_address);
    if (it != chain.validators->validators.end()) stake = it->second.stake;
  }
  block.stake_proof = ztypes::sha3_hex_id(ztypes::amount_to_text(stake));
  block.validator_signature = validator_address;
  // Computed before the credits below, so this block's own reward and payouts are not in it.
  block.state_root = compute_state_root(chain);

  if (reward != 0) {
    // The validator gets 80% rounded down and the monthly pool the rest by subtraction, so no unit
    // is lost: 1001 splits into 800 and 201.
    const Amount validator_share = (uint256::from_u128(reward) * 80 / 100).low_u128();
    detail::credit(chain, validator_address, validator_share);
    chain.payouts.validator_monthly_pool += reward - validator_share;
    // The stake also grows by 8% of the reward: 80 for a reward of 1001.
    const Amount raise = (uint256::from_u128(reward) * 80 / 1000).low_u128();
    auto it = chain.validators->validators.find(validator_address);
    if (it != chain.validators->validators.end()) {
      // The journal takes the old stake, so this must come before the raise.
      chain.books.journal.stake_log.emplace_back(it->first, it->second.stake);
      // Stops at kAmountMax instead of wrapping to a small stake.
      it->second.stake = ztypes::kAmountMax - it->second.stake < raise ? ztypes::kAmountMax : it->second.stake + raise;
    }
    chain.books.journal.validators_dirty = true;
  }
  // What the block pays is told only once the store took it: a refused
  // block pays nothing (the rollback undoes it).
  std::vector<std::string> paid;
  // Runs after the reward, so the pool it splits already includes this block's part and the stakes
  // are the raised ones.
  detail::monthly_distribution(chain, block, paid);
  detail::royalty_payout(chain, block, paid);
  detail::vesting_auto_claim(chain, block, paid);

  // Hashed only once the payouts have added their records to the block.
  std::string hash = zblock::hash_block(block);
  // Raised before the commit so that the state being committed counts this block; the rollback
  // restores it.
  chain.height = block.index + 1;
  zcore::WriteBatch batch;
  if (storage_enabled(chain)) detail::put_block(batch, block);
  if (auto s = detail::commit_batch(chain, std::move(batch)); !s.ok()) {
    detail::note_store_refusal(chain, "Failed to store mined block", s);
    detail::rollback(chain, sp);
    // Drops the payout records and hands back only the original transactions: 3 pending plus 2
    // records shrink to 3.
    block.transactions.resize(taken);
    chain.pending = std::move(block.transactions);
    return ztypes::err(s.code(), fmt::format("Failed to store mined block: {}", s.error()));
  }
  detail::release(chain, sp);
  for (const auto& line : paid) detail::log(chain).out_once_stored(line);

  // Copied now because the block is moved away below.
  const std::size_t tx_count = block.transactions.size();
  const std::uint64_t index = block.index;
  // The size append_block would leave if it dropped nothing; any shortfall afterwards is the
  // number of blocks it let go from memory.
  const std::size_t before = chain.blocks.size() + 1;
  append_block(chain, std::move(block), hash);
  if (tx_count > 0)
    detail::log(chain).out_once_stored(fmt::format("⛏️  Bloc #{} miné par {} ({} tx, récompense: {} ZANVO, hash: {})",
                                                   index, validator_address.substr(0, 16), tx_count,
                                                   ztypes::amount_to_coin_text(reward), hash.substr(0, 20)));
  const std::size_t removed = before - chain.blocks.size();
  if (removed > 0 && chain.height % kPruningPeriod == 0)
    detail::log(chain).out(
        fmt::format("🧹 Pruning mémoire: {} blocs supprimés de la RAM (total produits: {})", removed, chain.height));
  if (chain.height % kPruningPeriod == 0 && chain.height > kStoreRetention && storage_enabled(chain))
    prune_store(chain, chain.height);
  return hash;
}

}  // namespace zchain
