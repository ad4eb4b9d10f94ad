#pragma once
// Answer records of the wallet and vesting methods and the field writers that
// put the program's own value forms into JSON answers: amounts as decimal
// strings, optional records as null when absent, nested lists. Objects list their keys in byte order when written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ztypes/amount.hpp"

namespace zapi::answers {

struct StakeView {
  std::string pool;
  ztypes::Amount amount = 0;
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  std::int64_t remaining_days = 0;
  std::string status;
};

struct WalletStaking {
  ztypes::Amount total_staked = 0;
  std::vector<StakeView> stakes;
};

struct WalletVesting {
  ztypes::Amount total_amount = 0;
  ztypes::Amount claimed_amount = 0;
  ztypes::Amount claimable_now = 0;
  ztypes::Amount remaining_locked = 0;
  std::uint64_t months_remaining = 0;
  std::uint64_t pct_vested = 0;
  std::optional<std::string> next_unlock_date;
};

struct WalletInfo {
  std::string zanvo_address;
  std::string evm_address;
  ztypes::Amount balance = 0;
  std::string balance_formatted;
  std::optional<std::string> wallet_name;
  bool is_system_wallet = false;
  std::uint64_t tx_count = 0;
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_received = 0;
  std::optional<WalletStaking> staking;
  std::optional<WalletVesting> vesting;
  std::optional<std::string> royalties_pending;
  std::uint64_t last_activity_block = 0;
  std::uint64_t account_age_days = 0;
  bool vesting_claim_available = false;
};

struct VestingInfo {
  std::string beneficiary;
  std::string vesting_address;
  ztypes::Amount total_amount = 0;
  ztypes::Amount claimed_amount = 0;
  ztypes::Amount remaining_locked = 0;
  ztypes::Amount total_unlocked_now = 0;
  ztypes::Amount claimable_now = 0;
  std::uint32_t unlock_day_of_month = 0;
  std::uint64_t total_months = 0;
  std::uint64_t months_remaining = 0;
  std::int64_t start_timestamp = 0;
  ztypes::Amount vesting_balance = 0;
  std::uint64_t pct_vested = 0;
  std::optional<std::string> next_unlock_date;
};

struct SystemWalletEntry {
  std::string name;
  std::string zanvo_address;
  std::string evm_address;
  ztypes::Amount balance = 0;
  std::string balance_formatted;
};

struct RecentBlockEntry {
  std::uint64_t height = 0;
  std::string hash;
  std::string timestamp;
  std::uint64_t tx_count = 0;
};

// ---- Field writers: each puts `key` into the object under construction. ----

/// The amount as a string of decimal digits.
void put_amount(nlohmann::json& object, std::string_view key, ztypes::Amount amount);

/// A string, or null when absent.
void put_optional_text(nlohmann::json& object, std::string_view key, const std::optional<std::string>& text);

// ---- Records as JSON objects. ----

nlohmann::json stake_view_to_json(const StakeView& view);
nlohmann::json wallet_staking_to_json(const WalletStaking& staking);
nlohmann::json wallet_vesting_to_json(const WalletVesting& vesting);
nlohmann::json system_wallet_entry_to_json(const SystemWalletEntry& entry);
nlohmann::json recent_block_entry_to_json(const RecentBlockEntry& entry);

/// The WalletInfo object: amounts as strings, absent parts as null.
nlohmann::json wallet_info_to_json(const WalletInfo& info);

/// The VestingInfo object.
nlohmann::json vesting_info_to_json(const VestingInfo& info);

/// A list of records as an array of objects, room reserved for all of them.
template <class T, class ToJson>
nlohmann::json list_to_json(const std::vector<T>& items, ToJson&& to_json) {
  nlohmann::json out = nlohmann::json::array();
  out.get_ref<nlohmann::json::array_t&>().reserve(items.size());
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

/// An optional record as its object, or null when absent.
template <class T, class ToJson>
nlohmann::json optional_to_json(const std::optional<T>& value, ToJson&& to_json) {
  return value ? to_json(*value) : nlohmann::json(nullptr);
}

}  // namespace zapi::answers
