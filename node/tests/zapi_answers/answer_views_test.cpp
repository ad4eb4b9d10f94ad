// Answer views and field writers: value forms and byte-ordered keys.
#include <gtest/gtest.h>

#include "zapi/answers/answer_views.hpp"

namespace zapi::answers {
namespace {

using nlohmann::json;

// nlohmann::json keeps object members in a sorted map by default, so the keys come back in byte
// order, whatever order a writer added them in.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(AnswerViews, WalletInfoOfAnOrdinaryAccount) {
  WalletInfo info;
  info.zanvo_address = "zPub01";
  info.evm_address = "0x01";
  info.balance = ztypes::Amount{1'000'000'000} * ztypes::kUnitsPerCoin;  // 28 digits
  json out = wallet_info_to_json(info);
  // Taken before the lookups below: operator[] on a non-const json inserts null for a missing key,
  // so is_null() alone would also pass for an absent member. The count shows that the null members
  // are really written.
  EXPECT_EQ(out.size(), 15u);
  EXPECT_TRUE(out["wallet_name"].is_null());
  EXPECT_TRUE(out["staking"].is_null());
  EXPECT_TRUE(out["vesting"].is_null());
  EXPECT_TRUE(out["royalties_pending"].is_null());
  EXPECT_EQ(out["is_system_wallet"], false);
  EXPECT_EQ(out["balance"], "1000000000000000000000000000");
}

TEST(AnswerViews, NestedStakingAndVesting) {
  WalletInfo info;
  // An engaged but empty staking value must give an object with an empty list and a zero total,
  // unlike the null of an account with no staking at all.
  info.staking = WalletStaking{};
  info.vesting = WalletVesting{0, 0, 0, 0, 3, 50, std::nullopt};
  json empty = wallet_info_to_json(info);
  EXPECT_EQ(empty["staking"].dump(), R"({"stakes":[],"total_staked":"0"})");
  EXPECT_TRUE(empty["vesting"]["next_unlock_date"].is_null());

  // The largest amount is 2^128 - 1, far past what a JSON number reader can be relied on to keep,
  // hence the text form. The days are signed and may be negative.
  info.staking->stakes.push_back(StakeView{"pool", ztypes::kAmountMax, 1, 2, -3, "active"});
  json full = wallet_info_to_json(info);
  EXPECT_EQ(full["staking"]["stakes"][0].dump(),
            R"({"amount":"340282366920938463463374607431768211455","end_timestamp":2,"pool":"pool",)"
            R"("remaining_days":-3,"start_timestamp":1,"status":"active"})");
}

TEST(AnswerViews, VestingInfoAndEntries) {
  VestingInfo v;
  v.start_timestamp = -5;
  v.next_unlock_date = "2026-04-08";
  json out = vesting_info_to_json(v);
  EXPECT_EQ(out.size(), 14u);
  EXPECT_EQ(out["start_timestamp"], -5);
  EXPECT_EQ(out["claimable_now"], "0");

  EXPECT_EQ(keys_of(system_wallet_entry_to_json(SystemWalletEntry{"Treasury", "zPub", "0x", 7, "7 ZANVO"})),
            (std::vector<std::string>{"balance", "balance_formatted", "evm_address", "name", "zanvo_address"}));
  EXPECT_EQ(recent_block_entry_to_json(RecentBlockEntry{1, "h", "t", 2}).dump(),
            R"({"hash":"h","height":1,"timestamp":"t","tx_count":2})");
}

TEST(AnswerViews, FieldWriters) {
  json out = json::object();
  put_amount(out, "fee", 0);
  put_optional_text(out, "none", std::nullopt);
  EXPECT_EQ(out.dump(), R"({"fee":"0","none":null})");
  // An empty optional gives null; the writer passed in serves only an engaged value.
  EXPECT_EQ(optional_to_json(std::optional<WalletStaking>{}, wallet_staking_to_json), json(nullptr));
}

}  // namespace
}  // namespace zapi::answers
