#pragma once
// The effects of a stored or received block, the same at replay and on peers
// as the producing node applied them.
#include <functional>
#include <string>

#include "zcore/zchain/blockchain.hpp"

namespace zchain::detail {

/// Where an applied transaction's receipt says it stands.
struct ApplyContext {
  std::uint64_t block_number = 0;
  std::string block_hash;
  ztypes::UtcTime block_time{};  // what the EVM sees as the block's timestamp
};

/// Applies a transaction that stands in a block (no signature check). On
/// failure nothing has changed.
ztypes::Status apply_transaction_at(Blockchain& chain, const ztx::ZTx& tx, const ApplyContext& context);

/// A transfer sealed in its own block: debit amount + fee, credit amount less
/// the royalty, royalty to the pool unless the creator is a party, volume. The
/// caller has checked the balance.
void apply_sealed_transfer(Blockchain& chain, const ztx::ZTx& tx, std::uint64_t block_index);
/// The same with the fee it pays given apart from the transaction's own.
void apply_sealed_transfer(Blockchain& chain, const ztx::ZTx& tx, std::uint64_t block_index, Amount fee);

/// The receiver of a user's native transfer when it holds code: such a
/// transfer runs that code as a plain payment (the sender as caller, the
/// amount as value, no data) instead of crediting the receiver.
std::optional<zcore::EvmAddress> paid_contract(const Blockchain& chain, const ztx::ZTx& tx);
/// Runs that payment in the block `at` names: the transfer's fee leaves the
/// sender, the code runs unpriced with zcore::kNativePaymentGasLimit, the
/// receipt is kept under the transfer's id and the volume recorded as for
/// every transfer; no royalty (the value travels as the call's value). A
/// revert, halt or refusal gives "Transfer refused by the receiving contract:
/// …" and changes nothing. The caller has checked the balance.
ztypes::Status pay_contract(Blockchain& chain, const ztx::ZTx& tx, const zcore::EvmAddress& contract,
                            const ApplyContext& at);

/// The reward of a produced block: R = base + fees (wrapping).
Amount block_reward(const zblock::ZBlock& block);

enum class TxKind {
  Ordinary,
  MonthlyReward,
  RoyaltyPayout,
  VestingClaim,
  EnrolmentRecord,
  FaucetRecord,
  ValidatorStake,  // a stake paid from the applicant's own balance
  StakeRaise,      // more stake paid from the validator's own balance
  StakeRefund,     // stake paid earlier given back to the validator's balance
  GasCharge,       // a contract gas charge, credited to nobody
  SwapIn,          // coins an account paid into the zWBTC pool
  SwapOut,         // coins the treasury paid out for zWBTC
  UnknownSystem,   // a marker transaction of none of the forms above
};
TxKind classify_tx(const ztx::ZTx& tx);
bool is_sealed_transfer_block(const zblock::ZBlock& block);
bool is_payout(TxKind kind);
/// Records whose coins moved when they were queued, before the block that
/// carries them was produced (and so before its state root).
bool is_premoved_record(TxKind kind);

enum class EffectsMode { Replay, Peer };

/// Applies every effect of a block with index > 0. Replay: a failing
/// transaction is undone alone and skipped. Peer: the first failure is
/// returned (the caller undoes the block). `before_reward` runs after the
/// transactions that precede the reward and before it. `wallet_tx`: the
/// proven form of a sealed block's wallet transaction, which a peer block
/// brings from where it was prepared (see `apply_sealed_wallet_tx`).
ztypes::Status apply_block_effects(Blockchain& chain, const zblock::ZBlock& block, EffectsMode mode,
                                   const std::function<ztypes::Status()>& before_reward = {},
                                   const ztx::SignedRawTx* wallet_tx = nullptr);

/// The effects of a stake raise or refund record: the coins, the table entry
/// (at replay the stored table, kept current, wins) and the refundable counter.
/// A peer's refund above the entry or the counter is refused.
ztypes::Status apply_stake_raise(Blockchain& chain, const ztx::ZTx& tx, EffectsMode mode);
ztypes::Status apply_stake_refund(Blockchain& chain, const ztx::ZTx& tx, EffectsMode mode);
/// The stake `address` holds once the block's stake records (all queued
/// before the block was produced) are applied to `current`; none stays none.
std::optional<Amount> stake_after_records(const zblock::ZBlock& block, const std::string& address,
                                          std::optional<Amount> current);
/// The counter part of a first stake record.
void note_stake_paid(Blockchain& chain, const std::string& address, Amount amount);
/// A stake record's coins leave the sender's balance and count as refundable;
/// refused ("Insufficient balance for transaction") when the balance is short.
ztypes::Status pay_stake(Blockchain& chain, const ztx::ZTx& tx);

/// Unix seconds to (year, month, day) in UTC.
void civil_date(std::int64_t seconds, int& year, unsigned& month, unsigned& day);

}  // namespace zchain::detail
