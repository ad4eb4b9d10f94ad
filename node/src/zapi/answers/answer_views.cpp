/*
 * Turns plain records of wallet, staking, vesting and block data into JSON objects, one function
 * per record type. The functions copy what they are given under fixed keys and work nothing out,
 * so values that belong together, such as claimed and remaining amounts, must already agree when
 * they arrive. Amounts go through put_amount and optional texts through put_optional_text, which
 * keeps one form for each across the answers. wallet_info_to_json hands the staking and vesting
 * functions over as converters for its nested parts.
 */
#include "zapi/answers/answer_views.hpp"

#include "ztypes/amount_json.hpp"

namespace zapi::answers {

using nlohmann::json;

void put_amount(json& object, std::string_view key, ztypes::Amount amount) {
  // operator[] adds the key or replaces its value; on a JSON value that is neither an object nor
  // null it throws.
  object[std::string(key)] = ztypes::amount_to_json(amount);
}

void put_optional_text(json& object, std::string_view key, const std::optional<std::string>& text) {
  // The key is written either way: no text gives null, while a text that is there but empty gives
  // an empty string. Both arms are json because the conditional needs one type.
  object[std::string(key)] = text ? json(*text) : json(nullptr);
}

json stake_view_to_json(const StakeView& view) {
  json out = json::object();
  out["pool"] = view.pool;
  put_amount(out, "amount", view.amount);
  out["start_timestamp"] = view.start_timestamp;
  out["end_timestamp"] = view.end_timestamp;
  out["remaining_days"] = view.remaining_days;
  out["status"] = view.status;
  return out;
}

json wallet_staking_to_json(const WalletStaking& staking) {
  json out = json::object();
  put_amount(out, "total_staked", staking.total_staked);
  // The converter is passed for the single stake, so a key changed there changes in this list too.
  out["stakes"] = list_to_json(staking.stakes, stake_view_to_json);
  return out;
}

json wallet_vesting_to_json(const WalletVesting& v) {
  json out = json::object();
  put_amount(out, "total_amount", v.total_amount);
  put_amount(out, "claimed_amount", v.claimed_amount);
  put_amount(out, "claimable_now", v.claimable_now);
  put_amount(out, "remaining_locked", v.remaining_locked);
  out["months_remaining"] = v.months_remaining;
  out["pct_vested"] = v.pct_vested;
  put_optional_text(out, "next_unlock_date", v.next_unlock_date);
  return out;
}

json system_wallet_entry_to_json(const SystemWalletEntry& e) {
  json out = json::object();
  out["name"] = e.name;
  out["zanvo_address"] = e.zanvo_address;
  out["evm_address"] = e.evm_address;
  put_amount(out, "balance", e.balance);
  out["balance_formatted"] = e.balance_formatted;
  return out;
}

json recent_block_entry_to_json(const RecentBlockEntry& e) {
  json out = json::object();
  out["height"] = e.height;
  out["hash"] = e.hash;
  out["timestamp"] = e.timestamp;
  out["tx_count"] = e.tx_count;
  return out;
}

json wallet_info_to_json(const WalletInfo& info) {
  json out = json::object();
  out["zanvo_address"] = info.zanvo_address;
  out["evm_address"] = info.evm_address;
  put_amount(out, "balance", info.balance);
  // Copied beside the raw balance and not derived from it here: whoever fills the record keeps the
  // two in step.
  out["balance_formatted"] = info.balance_formatted;
  put_optional_text(out, "wallet_name", info.wallet_name);
  out["is_system_wallet"] = info.is_system_wallet;
  out["tx_count"] = info.tx_count;
  out["tx_sent"] = info.tx_sent;
  out["tx_received"] = info.tx_received;
  out["staking"] = optional_to_json(info.staking, wallet_staking_to_json);
  out["vesting"] = optional_to_json(info.vesting, wallet_vesting_to_json);
  // Held as text, not as an amount, so it can be null where the balance above cannot be left out.
  put_optional_text(out, "royalties_pending", info.royalties_pending);
  out["last_activity_block"] = info.last_activity_block;
  out["account_age_days"] = info.account_age_days;
  out["vesting_claim_available"] = info.vesting_claim_available;
  return out;
}

// Shares keys such as claimable_now and pct_vested with wallet_vesting_to_json but is built
// separately, so a key renamed here keeps its old name there.
json vesting_info_to_json(const VestingInfo& info) {
  json out = json::object();
  out["beneficiary"] = info.beneficiary;
  out["vesting_address"] = info.vesting_address;
  put_amount(out, "total_amount", info.total_amount);
  put_amount(out, "claimed_amount", info.claimed_amount);
  put_amount(out, "remaining_locked", info.remaining_locked);
  put_amount(out, "total_unlocked_now", info.total_unlocked_now);
  put_amount(out, "claimable_now", info.claimable_now);
  out["unlock_day_of_month"] = info.unlock_day_of_month;
  out["total_months"] = info.total_months;
  out["months_remaining"] = info.months_remaining;
  out["start_timestamp"] = info.start_timestamp;
  put_amount(out, "vesting_balance", info.vesting_balance);
  out["pct_vested"] = info.pct_vested;
  put_optional_text(out, "next_unlock_date", info.next_unlock_date);
  return out;
}

}  // namespace zapi::answers
