/*
 * Moves coins for vesting claims, validator stakes and contract gas, each as one all-or-nothing
 * step. The three operations share a pattern: check balances, open a savepoint, change balances,
 * queue a system record, then let commit_or_undo write it all or roll it back. The savepoint has
 * to be opened before the first change, as rollback returns to that point.
 */
#include "zapi/handlers/chain_ops.hpp"

#include <fmt/format.h>

#include "zapi/handlers/params.hpp"
#include "zcore/zchain/chain_internal.hpp"

namespace zapi {

namespace {

using zcore::Blockchain;
namespace detail = zcore::detail;

// Each queued record gets an id of its own, even beside an equal one.
void queue_record(Blockchain& chain, const std::string& sender, const std::string& receiver, ztypes::Amount amount,
                  std::string_view label) {
  chain.pending.push_back(detail::system_record(chain.pending, sender, receiver, amount, chain.height, label));
}

// Writes what the savepoint covers; on a store failure puts everything back.
ztypes::Status commit_or_undo(Blockchain& chain, detail::Savepoint& sp, std::string_view what,
                              zcore::WriteBatch extra = {}) {
  // Set because the callers have just queued a record, which has to be written along with the
  // balances.
  chain.journal.pending_dirty = true;
  auto status = detail::commit_batch(chain, std::move(extra));
  // Either branch closes the savepoint, by rollback or by release, so callers must not touch it
  // afterwards.
  if (!status.ok()) {
    detail::rollback(chain, sp);
    return ztypes::err(fmt::format("Failed to store {}: {}", what, status.error()));
  }
  detail::release(chain, sp);
  return {};
}

}  // namespace

ztypes::Result<ztypes::Amount> claim_vesting_now(Blockchain& chain) {
  const auto& clock = detail::clock(chain);
  const std::uint64_t months = zcore::vesting_months_unlocked(chain.vesting, clock);
  const ztypes::Amount unlocked = zcore::vesting_unlocked_amount(chain.vesting, months);
  // Only what is not yet claimed: 300 unlocked and 200 claimed gives 100. If the claimed amount is
  // equal or higher the result is 0, not a negative difference.
  const ztypes::Amount claimable = unlocked > chain.vesting.claimed_amount ? unlocked - chain.vesting.claimed_amount : 0;
  if (months == 0 || claimable == 0) {
    auto next = zcore::vesting_next_unlock_date(chain.vesting, clock);
    return ztypes::err("Aucun token disponible — prochain unlock le : " +
                       next.value_or("vesting terminé (24 mois écoulés)"));
  }
  const std::string vesting(zcore::kVestingAddress);
  const std::string creator = chain.vesting.beneficiary;
  const ztypes::Amount reserve = zcore::balance_of(chain, vesting);
  if (reserve < claimable)
    return ztypes::err(fmt::format("Réserve vesting insuffisante : {} disponible, {} requis",
                                   amount_text(reserve), amount_text(claimable)));
  auto sp = detail::open_savepoint(chain);
  detail::set_balance(chain, vesting, reserve - claimable);
  detail::credit(chain, creator, claimable);
  // Raised within the savepoint, so a repeated claim in the same month finds nothing left once
  // this one is stored.
  chain.vesting.claimed_amount += claimable;
  queue_record(chain, vesting, creator, claimable, "vesting_auto_claim");
  auto status = commit_or_undo(chain, sp, "vesting claim");
  if (!status.ok()) return ztypes::err(status.error());
  return claimable;
}

ztypes::Status stake_validator(Blockchain& chain, const std::string& address, ztypes::Amount stake) {
  {
    std::lock_guard lock(chain.validators->mu);
    // An early answer for a duplicate. The lock is dropped again before the insert below, whose
    // own status decides.
    if (chain.validators->validators.contains(address)) return ztypes::err("Validator already registered");
  }
  const ztypes::Amount balance = zcore::balance_of(chain, address);
  if (balance < stake) return ztypes::err("Insufficient balance for stake");
  auto sp = detail::open_savepoint(chain);
  // The table is checked (minimum stake, cap) before any coin moves. The
  // table is written with the debit in one batch, never before it.
  {
    std::lock_guard lock(chain.validators->mu);
    if (auto added = zcore::validator_set_insert(*chain.validators, address, stake); !added.ok()) {
      // No balance has changed yet, but the open savepoint still has to be closed.
      detail::rollback(chain, sp);
      return added;
    }
  }
  detail::set_balance(chain, address, balance - stake);
  queue_record(chain, address, address, stake, "validator_stake");
  chain.journal.validators_dirty = true;
  auto status = commit_or_undo(chain, sp, "validator stake");
  if (!status.ok()) {
    // The validator table was changed in memory before the write, so a failed write takes the new
    // entry out by hand; otherwise the address would stay registered without a paid stake.
    std::lock_guard lock(chain.validators->mu);
    chain.validators->validators.erase(address);
  }
  return status;
}

ztypes::Status charge_contract_gas(Blockchain& chain, const std::string& sender, ztypes::Amount charge,
                                   zcore::WriteBatch extra) {
  // A balance equal to the charge is enough and leaves 0. Nothing is written on refusal, including
  // extra.
  const ztypes::Amount balance = zcore::balance_of(chain, sender);
  if (balance < charge) return ztypes::err("Insufficient balance for gas");
  auto sp = detail::open_savepoint(chain);
  detail::set_balance(chain, sender, balance - charge);
  queue_record(chain, sender, sender, charge, "contract_gas_charge");
  // The caller's extra writes go in the same batch as the debit, so neither is stored without the
  // other.
  return commit_or_undo(chain, sp, "gas charge", std::move(extra));
}

}  // namespace zapi
