/*
 * Turns the transactions of a block into changes of balances, pools, stakes and payout state.
 * apply_block_effects settles a block that is one unsealed-by-validator transfer at once; any
 * other block it walks in order, classifying each transaction by its parties, fee and label and
 * handing it to apply_one. On that second path two lambdas keep the order: records whose coins
 * moved earlier, then the caller's check, then the reward, then the payouts that follow it. The
 * mode decides what a failing transaction means: a peer block stops with the error, replay passes
 * over it. Stake changes log the old value while a savepoint is open, so a rollback can restore
 * it.
 */
#include "zcore/zchain/effects.hpp"

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "ztypes/uint256.hpp"

namespace zchain::detail {

namespace {
const Amount kBaseReward = Amount{1000} * ztypes::kUnitsPerCoin;

// Decides which hashes are marked as seen on both paths of apply_block_effects; a marker stays out
// even when it carries a signature.
bool signed_by_user(const ztx::ZTx& tx) {
  return !tx.signature.empty() && !is_marker(tx) && tx.sender != zcore::kTreasuryAddress && tx.sender != "genesis";
}
}  // namespace

// Counts days from 1 March of year 0 in eras of 400 years (146,097 days). Years start in March
// here, so a leap day falls at the end and month lengths follow one formula. Second 0 gives day
// 719,468: era 4, year 369 of it, day 306, month index 10, which comes out as 1 January 1970.
void civil_date(std::int64_t seconds, int& year, unsigned& month, unsigned& day) {
  // Division truncates toward zero, so negative times are shifted first: second -1 must give day
  // -1, where plain division would give day 0.
  std::int64_t z = (seconds >= 0 ? seconds : seconds - 86'399) / 86'400 + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const unsigned doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

void apply_sealed_transfer(Blockchain& chain, const ztx::ZTx& tx, std::uint64_t block_index) {
  apply_sealed_transfer(chain, tx, block_index, tx.fee);
}

void apply_sealed_transfer(Blockchain& chain, const ztx::ZTx& tx, std::uint64_t block_index, Amount fee) {
  const Amount royalty = royalty_of(tx.amount);
  // The sum must fit an Amount and the balance must cover it; apply_block_effects tests both
  // before it comes here. The fee is credited to nobody in this function.
  debit(chain, tx.sender, tx.amount + fee);
  credit(chain, tx.receiver, tx.amount - royalty);
  if (royalty > 0 && balance_key(tx.sender) != zcore::kCreatorAddress && balance_key(tx.receiver) != zcore::kCreatorAddress)
    add_royalty(chain, royalty);
  record_trade_volume(chain, tx.amount, block_index);
}

// Fees of all transactions count, markers included: two fees of 2 and 3 units give 1000 coins and
// 5 units.
Amount block_reward(const zblock::ZBlock& block) {
  Amount reward = kBaseReward;
  for (const auto& tx : block.transactions) reward += tx.fee;  // wraps, as the producer's sum does
  return reward;
}

// The marker test comes first, so a label on an ordinary transaction has no effect. After it a
// label counts only with the right parties: a faucet label from another sender than the treasury
// ends as UnknownSystem.
TxKind classify_tx(const ztx::ZTx& tx) {
  if (!is_marker(tx)) return TxKind::Ordinary;
  if (tx.sender == zcore::kTreasuryAddress && payload_is(tx, "validator_monthly_reward")) return TxKind::MonthlyReward;
  if (tx.sender == zcore::kTreasuryAddress && tx.receiver == zcore::kCreatorAddress && payload_is(tx, "royalty_daily_distribution"))
    return TxKind::RoyaltyPayout;
  if (tx.sender == zcore::kVestingAddress && tx.receiver == zcore::kCreatorAddress && payload_is(tx, "vesting_auto_claim"))
    return TxKind::VestingClaim;
  if (tx.receiver == zcore::kTreasuryAddress && payload_is(tx, "validator_registration_paid")) return TxKind::EnrolmentRecord;
  if (tx.sender == zcore::kTreasuryAddress && payload_is(tx, "faucet_credit")) return TxKind::FaucetRecord;
  // The account pays itself: sender and receiver are the same ordinary account, no fee.
  const bool own_account = tx.sender == tx.receiver && tx.fee == 0 && !tx.sender.empty() &&
                           tx.sender != zcore::kTreasuryAddress && tx.sender != zcore::kVestingAddress && tx.sender != "genesis";
  if (own_account && payload_is(tx, "validator_stake")) return TxKind::ValidatorStake;
  if (own_account && payload_is(tx, kStakeRaiseLabel)) return TxKind::StakeRaise;
  if (own_account && payload_is(tx, kStakeRefundLabel)) return TxKind::StakeRefund;
  if (own_account && payload_is(tx, "contract_gas_charge")) return TxKind::GasCharge;
  if (own_account && payload_is(tx, kSwapInLabel)) return TxKind::SwapIn;
  if (tx.sender == zcore::kTreasuryAddress && tx.fee == 0 && payload_is(tx, kSwapOutLabel)) return TxKind::SwapOut;
  return TxKind::UnknownSystem;
}

// These kinds make apply_block_effects pay the reward first. The order matters for the monthly
// pool: a monthly payout empties it, and that must include the share this block's reward has just
// added.
bool is_payout(TxKind kind) {
  return kind == TxKind::MonthlyReward || kind == TxKind::RoyaltyPayout || kind == TxKind::VestingClaim;
}

// A vesting claim is missing here because its kind alone does not tell when its coins moved;
// apply_block_effects decides that by its place in the block.
bool is_premoved_record(TxKind kind) {
  return kind == TxKind::EnrolmentRecord || kind == TxKind::FaucetRecord || kind == TxKind::ValidatorStake ||
         kind == TxKind::StakeRaise || kind == TxKind::StakeRefund || kind == TxKind::GasCharge || kind == TxKind::SwapIn ||
         kind == TxKind::SwapOut;
}

// The empty fields tell this form from a produced block: a single transfer under a validator
// signature takes the long path and earns a reward.
bool is_sealed_transfer_block(const zblock::ZBlock& block) {
  return block.index > 0 && block.transactions.size() == 1 && block.validator_signature.empty() &&
         block.stake_proof.empty() && block.state_root.empty() && !is_marker(block.transactions[0]);
}

namespace {

// The applicant's stake as the producer set it: the coins leave the balance,
// the entry takes the amount (at replay the stored table, kept current, wins).
ztypes::Status apply_validator_stake(Blockchain& chain, const ztx::ZTx& tx, EffectsMode mode) {
  // The payment stands first, so a short balance returns before the validator table or the
  // journal's replay list is touched.
  if (auto paid = pay_stake(chain, tx); !paid.ok()) return paid;
  if (mode == EffectsMode::Replay) {
    chain.books.journal.replayed_validators.push_back(Validator{tx.sender, tx.amount});
    return {};
  }
  auto& set = *chain.validators;
  auto it = set.validators.find(tx.sender);
  if (it != set.validators.end()) {
    // The old stake must be logged before it is overwritten. The record sets the stake and does
    // not add to it: an entry at 50 with a record of 80 ends at 80.
    if (chain.books.journal.open_savepoints > 0) chain.books.journal.stake_log.emplace_back(it->first, it->second.stake);
    it->second.stake = tx.amount;
  } else if (set.validators.size() < set.max_validators) {
    // An empty old value tells the log that there was no entry before.
    if (chain.books.journal.open_savepoints > 0) chain.books.journal.stake_log.emplace_back(tx.sender, std::nullopt);
    set.validators.emplace(tx.sender, Validator{tx.sender, tx.amount});
  }
  chain.books.journal.validators_dirty = true;
  return {};
}

ztypes::Status apply_one(Blockchain& chain, const zblock::ZBlock& block, const ztx::ZTx& tx, TxKind kind, bool& pool_reset,
                         const ApplyContext& context, EffectsMode mode) {
  const std::string treasury(zcore::kTreasuryAddress);
  const std::string creator(zcore::kCreatorAddress);
  switch (kind) {
    case TxKind::MonthlyReward: {
      // pool_reset belongs to the whole block: the first monthly payout empties the pool and notes
      // the month, later ones only credit. The month comes from the block's timestamp, not a
      // clock, so a later replay finds the same one.
      if (!pool_reset) {
        chain.payouts.validator_monthly_pool = 0;
        int y;
        unsigned m, d;
        civil_date(block.timestamp.seconds, y, m, d);
        chain.payouts.last_distribution_month = m;
        pool_reset = true;
      }
      credit(chain, tx.receiver, tx.amount);
      return {};
    }
    case TxKind::RoyaltyPayout:
      credit(chain, creator, tx.amount);
      // Stops at 0 because the amount is unsigned: a pool of 5 with a payout of 8 becomes 0
      // instead of wrapping.
      chain.payouts.royalty_pool = chain.payouts.royalty_pool < tx.amount ? 0 : chain.payouts.royalty_pool - tx.amount;
      return {};
    case TxKind::VestingClaim: {
      const std::string vesting(zcore::kVestingAddress);
      if (balance_of(chain, vesting) < tx.amount) return ztypes::err("Insufficient balance for transaction");
      debit(chain, vesting, tx.amount);
      credit(chain, creator, tx.amount);
      chain.vesting.claimed_amount += tx.amount;
      return {};
    }
    case TxKind::EnrolmentRecord: {
      if (balance_of(chain, tx.sender) < tx.amount) return ztypes::err("Insufficient balance for transaction");
      const Amount royalty = royalty_of(tx.amount);
      debit(chain, tx.sender, tx.amount);
      chain.payouts.royalty_pool += royalty;
      // Royalty and remainder add up to exactly what the sender paid.
      credit(chain, treasury, tx.amount - royalty);
      return {};
    }
    case TxKind::FaucetRecord:
      if (balance_of(chain, treasury) < tx.amount) return ztypes::err("Insufficient balance for transaction");
      // The treasury paying itself needs no move, but the balance test above still applies to it.
      if (tx.receiver == treasury) return {};
      debit(chain, treasury, tx.amount);
      credit(chain, tx.receiver, tx.amount);
      return {};
    case TxKind::ValidatorStake:
      return apply_validator_stake(chain, tx, mode);
    case TxKind::StakeRaise:
      return apply_stake_raise(chain, tx, mode);
    case TxKind::StakeRefund:
      return apply_stake_refund(chain, tx, mode);
    case TxKind::GasCharge: {
      // A charge of 0 still leaves the entry (at 0), as the charge did.
      const Amount balance = balance_of(chain, tx.sender);
      if (balance < tx.amount) return ztypes::err("Insufficient balance for transaction");
      set_balance(chain, tx.sender, balance - tx.amount);
      return {};
    }
    case TxKind::SwapIn:
    case TxKind::SwapOut: {
      // The pool side lives in the producing node's ledger; the coins move here.
      if (balance_of(chain, tx.sender) < tx.amount) return ztypes::err("Insufficient balance for transaction");
      debit(chain, tx.sender, tx.amount);
      // Only a payout has a receiver to credit; for coins paid in, the debit stands alone on this
      // side.
      if (kind == TxKind::SwapOut) credit(chain, tx.receiver, tx.amount);
      add_royalty(chain, royalty_of(tx.amount));
      return {};
    }
    case TxKind::Ordinary:
    case TxKind::UnknownSystem:
      // A marker of unknown form is not refused for its kind; it goes the same way as an ordinary
      // transaction.
      return apply_transaction_at(chain, tx, context);
  }
  return {};
}

void apply_reward(Blockchain& chain, const zblock::ZBlock& block, EffectsMode mode) {
  const Amount reward = block_reward(block);
  if (reward == 0) return;
  using ztypes::uint256;  // reward × 80 passes 2^128 for the largest amounts
  const Amount validator_share = (uint256::from_u128(reward) * 80 / 100).low_u128();
  credit(chain, block.validator_signature, validator_share);
  // The pool gets what is left instead of its own 20 percent, so rounding loses nothing: a reward
  // of 1001 units gives the validator 800 and the pool 201.
  chain.payouts.validator_monthly_pool += reward - validator_share;
  if (mode == EffectsMode::Peer) {
    // Stakes at replay come from the stored table, already raised.
    const Amount raise = (uint256::from_u128(reward) * 80 / 1000).low_u128();
    auto it = chain.validators->validators.find(block.validator_signature);
    if (it != chain.validators->validators.end()) {
      if (chain.books.journal.open_savepoints > 0) chain.books.journal.stake_log.emplace_back(it->first, it->second.stake);
      // The room left is compared first, so the stake stops at kAmountMax instead of wrapping.
      it->second.stake = ztypes::kAmountMax - it->second.stake < raise ? ztypes::kAmountMax : it->second.stake + raise;
      chain.books.journal.validators_dirty = true;
    }
  }
}

}  // namespace

ztypes::Status apply_block_effects(Blockchain& chain, const zblock::ZBlock& block, EffectsMode mode,
                                   const std::function<ztypes::Status()>& before_reward,
                                   const ztx::SignedRawTx* wallet_tx) {
  // Receipts name the block being applied and the block before it.
  const ApplyContext context{block.index, block.previous_hash, block.timestamp};
  if (is_sealed_transfer_block(block)) {
    const ztx::ZTx& tx = block.transactions[0];
    if (before_reward)
      if (auto s = before_reward(); !s.ok()) return s;
    Amount total = 0;
    // The room up to kAmountMax is tested first, so the sum is formed only when it fits. A short
    // balance refuses a peer's block, while replay reports success and leaves the transfer out.
    if (ztypes::kAmountMax - tx.amount < tx.fee || balance_of(chain, tx.sender) < (total = tx.amount + tx.fee))
      return mode == EffectsMode::Peer ? ztypes::err("Insufficient balance for transaction") : ztypes::Status{};
    if (ztx::is_raw_eth_transfer(tx)) {
      if (auto s = apply_sealed_wallet_tx(chain, block, mode == EffectsMode::Peer, wallet_tx); !s.ok())
        return mode == EffectsMode::Peer ? s : ztypes::Status{};
    } else if (auto contract = paid_contract(chain, tx)) {
      // Carries this block's own hash, unlike the context above, which holds the previous one;
      // pay_contract writes it into the receipt.
      const ApplyContext sealed{block.index, zblock::hash_block(block), block.timestamp};
      if (auto s = pay_contract(chain, tx, *contract, sealed); !s.ok())
        return mode == EffectsMode::Peer ? s : ztypes::Status{};
    } else {
      apply_sealed_transfer(chain, tx, block.index);
    }
    // Reached only when the transfer was applied: a replay that left it out has returned above, so
    // its hash is not marked here.
    if (signed_by_user(tx)) mark_tx_seen(chain, ztx::hash_tx(tx));
    note_sent(chain, tx);
    return {};
  }

  // A block without a validator signature still goes through the check, but earns no reward.
  const bool produced = !block.validator_signature.empty();
  bool checked = false;
  bool rewarded = false;
  bool pool_reset = false;
  // The root describes the balances after the pending records (whose coins
  // moved before production) and before everything else.
  auto check_now = [&]() -> ztypes::Status {
    // The flag is raised before the call, so the walk asks for the check once, whatever the number
    // of transactions that need it.
    if (checked) return {};
    checked = true;
    return before_reward ? before_reward() : ztypes::Status{};
  };
  auto reward_now = [&]() -> ztypes::Status {
    // The check must see balances without the reward, so it always runs ahead of it.
    if (auto s = check_now(); !s.ok()) return s;
    if (rewarded) return {};
    rewarded = true;
    if (produced) apply_reward(chain, block, mode);
    return {};
  };
  const std::size_t count = block.transactions.size();
  for (std::size_t i = 0; i < count; ++i) {
    const ztx::ZTx& tx = block.transactions[i];
    const TxKind kind = classify_tx(tx);
    bool premoved = is_premoved_record(kind);
    if (kind == TxKind::VestingClaim && !checked) {
      // A claim made through the node's methods is queued before production
      // (its coins already moved); the producer's own auto-claim is always the
      // block's last transaction, after the root. A last claim in the leading
      // records is either: the root tells which.
      if (i + 1 < count) {
        // More transactions follow, so this cannot be the producer's closing claim: it is applied
        // like a queued record, ahead of the check.
        premoved = true;
      } else if (before_reward) {
        // Tries the check on the balances without the claim. If it holds, the claim belongs after
        // the reward. If not, the claim is applied first and the check runs again at the end, so
        // before_reward must bear being called twice.
        if (before_reward().ok())
          checked = true;
        else
          premoved = true;
      }
    }
    // Records with coins already moved skip this and are applied ahead of the check when they lead
    // the block. The first other transaction triggers it.
    if (!premoved) {
      if (is_payout(kind)) {
        if (auto s = reward_now(); !s.ok()) return s;
      } else if (auto s = check_now(); !s.ok()) {
        return s;
      }
    }
    if (mode == EffectsMode::Replay) {
      // Each replayed transaction has a savepoint of its own, closed on both branches, so one
      // failure leaves the effects of those before it in place.
      auto sp = open_savepoint(chain);
      if (apply_one(chain, block, tx, kind, pool_reset, context, mode).ok()) {
        if (kind == TxKind::Ordinary) note_sent(chain, tx);
        release(chain, sp);
      } else {
        rollback(chain, sp);
      }
    } else if (auto s = apply_one(chain, block, tx, kind, pool_reset, context, mode); !s.ok()) {
      return s;
    } else if (kind == TxKind::Ordinary) {
      note_sent(chain, tx);
    }
    // Also reached in replay after a rollback: the hash of a failed transaction is marked, though
    // note_sent was skipped for it.
    if (signed_by_user(tx)) mark_tx_seen(chain, ztx::hash_tx(tx));
  }
  // Covers blocks without payouts, or with records alone: the check and the reward still have to
  // run. After a payout both flags are up and this does nothing.
  return reward_now();
}

}  // namespace zchain::detail
