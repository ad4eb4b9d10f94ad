#pragma once
// Balance changes made by native methods outside a transfer: each one is
// all-or-nothing, recorded as a system transaction in the pending list (so
// replay and peers apply the same change) and written with its state in one
// store batch before the method answers.
#include <string>

#include "zcore/zchain/blockchain.hpp"
#include "ztypes/result.hpp"

namespace zapi {

/// Moves the claimable vesting amount to the creator with the
/// "vesting_auto_claim" record. Refusals: "Aucun token disponible — prochain
/// unlock le : …", "Réserve vesting insuffisante : {B} disponible, {C} requis".
ztypes::Result<ztypes::Amount> claim_vesting_now(zcore::Blockchain& chain);

/// Registers a validator whose stake is paid from its balance (record
/// "validator_stake"). Refusals: "Validator already registered",
/// "Insufficient balance for stake", then the validator table's texts.
ztypes::Status stake_validator(zcore::Blockchain& chain, const std::string& address, ztypes::Amount stake);

/// Takes a contract gas charge from the sender, credited to nobody (record
/// "contract_gas_charge"). Refusal: "Insufficient balance for gas". A charge
/// of 0 still creates the sender's entry.
/// `extra` joins the same store batch (the contract registry).
ztypes::Status charge_contract_gas(zcore::Blockchain& chain, const std::string& sender, ztypes::Amount charge,
                                   zcore::WriteBatch extra = {});

}  // namespace zapi
