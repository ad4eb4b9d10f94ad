// Wallet summaries, the dashboard, history pages and the address methods.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_chain.hpp"
#include "zapi/rpc/params.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {
namespace {

using testing::TestChain;
// One coin is this many of the smallest units; the amounts the tests pass around and compare are
// counted in those units.
constexpr ztypes::Amount kCoin = ztypes::kUnitsPerCoin;
// Genesis accounts with fixed addresses; fund() pays out of the first one, so it shows up as the
// counterparty of funded addresses.
const std::string kTreasury = "zPub0000000000000000000000000000000000000001";
const std::string kVesting = "zPub0000000000000000000000000000000000000002";
const std::string kCreator = "zPub0000000000000000000000000000000000000003";

// Builds the whole answer text of a -32602 error, to be compared byte for byte with what call()
// returns. The message is pasted in without escaping, so it must not hold a double quote or a
// backslash, and the id must match the 1 found in the answers.
std::string refused(const std::string& message) {
  return R"({"jsonrpc":"2.0","error":{"code":-32602,"message":")" + message + R"("},"id":1})";
}
// Pastes the address into the JSON unescaped; that suits address texts, while tests of a wrong
// type or a missing field write their JSON by hand.
std::string address_params(const std::string& address) { return R"({"address":")" + address + R"("})"; }

TEST(WalletInfo, SystemWallets) {
  TestChain t;
  json treasury = t.call_json("get_wallet_info", address_params(kTreasury))["result"];
  EXPECT_EQ(treasury["wallet_name"], "Genesis System");
  EXPECT_EQ(treasury["is_system_wallet"], true);
  // The genesis block already holds one transaction sent by this address, so the counter is 1
  // before the test moves anything.
  EXPECT_EQ(treasury["tx_sent"], 1);
  json vesting = t.call_json("get_wallet_info", address_params(kVesting))["result"];
  EXPECT_EQ(vesting["wallet_name"], "Vesting Lockup");
  EXPECT_EQ(vesting["is_system_wallet"], true);
  // The lockup address only holds the coins; the schedule itself is reported on the creator's
  // wallet, checked below.
  EXPECT_TRUE(vesting["vesting"].is_null());
  json creator = t.call_json("get_wallet_info", address_params(kCreator))["result"];
  EXPECT_EQ(creator["wallet_name"], "Wallet Creator");
  EXPECT_EQ(creator["is_system_wallet"], false);
  EXPECT_TRUE(creator["vesting"].is_object());
  // In this method the figure is one percent of the current balance, by integer division, so it is
  // computed from the chain here and not written out as a constant.
  EXPECT_EQ(creator["royalties_pending"], ztypes::amount_to_text(zchain::balance_of(t.chain(), kCreator) / 100));
  ASSERT_TRUE(creator["staking"].is_object());
  const json& stake = creator["staking"]["stakes"][0];
  EXPECT_EQ(stake["amount"], "100000000000000000000000000");
  EXPECT_EQ(stake["pool"], "Zanvo Genesis Staking Pool");
  EXPECT_EQ(stake["start_timestamp"], 1772128800);
  // The two timestamps lie 63,072,000 seconds apart, which is 730 days of 86,400 seconds.
  EXPECT_EQ(stake["end_timestamp"], 1835200800);
  // The dashboard's wallet shows the royalty pool instead.
  json dashboard_wallet = t.call_json("get_wallet_dashboard", address_params(kCreator))["result"]["wallet"];
  EXPECT_EQ(dashboard_wallet["royalties_pending"], "0 ZANVO");
  // A stake with 86,399 s left: "completed" here, "active" in the staking list.
  t.clock().set({1835200800 - 86'399, 0});
  // 86,399 is one second short of a full day, so no whole day is left although the end has not
  // been reached. Both methods are asked under the same clock, which shows that the two statuses
  // are worked out differently.
  EXPECT_EQ(t.call_json("get_wallet_info", address_params(kCreator))["result"]["staking"]["stakes"][0]["status"],
            "completed");
  EXPECT_EQ(t.call_json("get_staking_info", "[]")["result"]["stakes"][0]["status"], "active");
}

TEST(WalletInfo, AddressFormsAndErrors) {
  TestChain t;
  // A value of the wrong type, an absent field and null parameters must all lead to the same
  // answer.
  for (const char* bad : {R"({"address":5})", "{}", "null"})
    EXPECT_EQ(t.call("get_wallet_info", bad), refused("Missing 'address' parameter")) << bad;
  // The last text differs from a native address only in its lower-case p: the prefix is matched by
  // case, although the hex digits after it are not.
  for (const char* bad : {"a", "abc", "zpub0000000000000000000000000000000000000001"})
    EXPECT_EQ(t.call("get_wallet_info", address_params(bad)), refused("Address must start with zPub or 0x")) << bad;
  // A known prefix is enough to be accepted. Four digits are too few for a conversion, so the
  // other form comes back as an empty string and the balance as zero instead of an error.
  json six = t.call_json("get_wallet_info", address_params("0x1234"))["result"];
  EXPECT_EQ(six["zanvo_address"], "");
  EXPECT_EQ(six["evm_address"], "0x1234");
  EXPECT_EQ(six["balance"], "0");
  EXPECT_EQ(t.call_json("get_wallet_info", address_params("zPub1234"))["result"]["evm_address"], "");

  // Counters and the balance ignore case and form.
  const std::string hex = "abcdef0123456789abcdef0123456789abcdef01";
  std::string upper = hex;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  t.fund("zPub" + hex, 3 * kCoin);
  // A transfer to oneself counts on both sides. With the funding before it that makes 1 sent and 1
  // + 1 = 2 received, and tx_count is their sum, 3, although only two transactions exist.
  ztx::ZTx self{"zPub" + hex, "zPub" + hex, 1, 0, 42, "", {}};
  // The transaction carries no signature; the final true lets the chain take it all the same.
  ASSERT_TRUE(zchain::submit_transfer(t.chain(), self, true).ok());
  const json lower = t.call_json("get_wallet_info", address_params("zPub" + hex))["result"];
  EXPECT_EQ(lower["tx_sent"], 1);
  EXPECT_EQ(lower["tx_received"], 2);
  EXPECT_EQ(lower["tx_count"], 3);
  for (const std::string& form : {"0x" + hex, "0x" + upper, "zPub" + upper}) {
    const json other = t.call_json("get_wallet_info", address_params(form))["result"];
    EXPECT_EQ(other["tx_count"], 3) << form;
    EXPECT_EQ(other["balance"], lower["balance"]) << form;
  }
  // The self-transfer was sealed in a block of its own, so the newest block is also the last one
  // that touched this address.
  EXPECT_EQ(lower["last_activity_block"], t.chain().blocks.back().index);
}

TEST(Dashboard, OverviewAndOptionalWallet) {
  TestChain t;
  // Null parameters and an empty object both mean that no wallet was asked for, and the overview
  // must be the same.
  for (const char* params : {"null", "{}"}) {
    const json d = t.call_json("get_wallet_dashboard", params)["result"];
    EXPECT_TRUE(d["wallet"].is_null());
    EXPECT_EQ(d["block_height"], 0);
    EXPECT_EQ(d["total_supply_formatted"], "1000000000 ZANVO");
    EXPECT_EQ(d["recent_blocks"].size(), 1u);
    EXPECT_EQ(d["recent_blocks"][0]["height"], 0);
    // The size is asserted before indexing, because reading past the end of a const JSON array is
    // undefined. The order of the three names is part of the answer.
    ASSERT_EQ(d["system_wallets"].size(), 3u);
    EXPECT_EQ(d["system_wallets"][0]["name"], "Genesis System");
    EXPECT_EQ(d["system_wallets"][1]["name"], "Vesting Lockup");
    EXPECT_EQ(d["system_wallets"][2]["name"], "Wallet Creator");
    EXPECT_EQ(d["staking_pools"], json::array({"Zanvo Genesis Staking Pool"}));
  }
  const json empty = t.call_json("get_wallet_dashboard", address_params(""))["result"]["wallet"];
  EXPECT_EQ(empty["zanvo_address"], "");
  EXPECT_EQ(empty["evm_address"], "");
  // Each funding seals one block, so the heights now run from 0 to 12, thirteen blocks in all.
  for (int i = 0; i < 12; ++i) t.fund("zPub" + std::string(40, 'd'), kCoin);
  const json recent = t.call_json("get_wallet_dashboard", "{}")["result"]["recent_blocks"];
  // The list stops at ten blocks, newest first: 12 down to 12 - 9 = 3.
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent[0]["height"], 12);
  EXPECT_EQ(recent[9]["height"], 3);
  // A balance spent to 0 still counts as an account here, not in the account count.
  t.chain().ledger.balances["zPub" + std::string(40, 'e')] = 0;
  const json d = t.call_json("get_wallet_dashboard", "{}")["result"];
  EXPECT_EQ(d["total_accounts"], t.chain().ledger.balances.size());
}

TEST(AddressHistory, PagesNewestFirst) {
  TestChain t;
  const std::string address = "zPub" + std::string(40, 'f');
  // Every amount differs by one unit, which lets the checks below tell the transactions apart and
  // see their order.
  for (int i = 0; i < 45; ++i) t.fund(address, kCoin + i);
  // The extra text is spliced in right after the address's closing quote, so it must be empty or
  // begin with a comma.
  auto page = [&](const std::string& extra) {
    return t.call_json("get_address_history", R"({"address":")" + address + "\"" + extra + "}")["result"];
  };
  struct Case {
    std::string extra;
    std::size_t count;
    bool has_more;
    std::uint64_t page;
    std::uint64_t per_page;
  };
  // The 45 entries split into pages of 20, 20 and 5. Page 0, a negative page and a page given as
  // text fall back to page 1, and the default size is 20. A size of 500 is cut to 100, while 0 is
  // kept and gives no rows with has_more still true. The last row uses page 2^63: (2^63 - 1) * 100
  // does not fit in 64 bits, and the answer must still be an empty page past the end.
  const std::vector<Case> cases = {
      {R"(,"per_page":20)", 20, true, 1, 20},
      {R"(,"page":2,"per_page":20)", 20, true, 2, 20},
      {R"(,"page":3,"per_page":20)", 5, false, 3, 20},
      {R"(,"page":0)", 20, true, 1, 20},
      {R"(,"page":-3)", 20, true, 1, 20},
      {R"(,"page":"2")", 20, true, 1, 20},
      {R"(,"per_page":500)", 45, false, 1, 100},
      {R"(,"per_page":0)", 0, true, 1, 0},
      {R"(,"page":9,"per_page":20)", 0, false, 9, 20},
      {R"(,"page":9223372036854775808,"per_page":100)", 0, false, 9223372036854775808ULL, 100},
  };
  for (const auto& c : cases) {
    const json r = page(c.extra);
    EXPECT_EQ(r["transactions"].size(), c.count) << c.extra;
    EXPECT_EQ(r["has_more"], c.has_more) << c.extra;
    EXPECT_EQ(r["page"], c.page) << c.extra;
    EXPECT_EQ(r["per_page"], c.per_page) << c.extra;
    // The total covers the whole history, so it stays at 45 even for an empty page.
    EXPECT_EQ(r["total_transactions"], 45) << c.extra;
  }
  const json first = page("")["transactions"][0];
  EXPECT_EQ(first["direction"], "received");
  // The loop's last amount was one coin plus 44 units, so finding it in the first row proves the
  // order.
  EXPECT_EQ(first["amount"], ztypes::amount_to_text(kCoin + 44));  // newest first
  EXPECT_EQ(first["counterparty"], kTreasury);
  // Both forms carry the same 40 hex digits; only the prefix changes.
  EXPECT_EQ(first["counterparty_evm"], "0x0000000000000000000000000000000000000001");
  EXPECT_EQ(t.call_json("get_address_history", address_params("0x" + std::string(40, 'F')))["result"]["transactions"],
            page("")["transactions"]);
  EXPECT_EQ(t.call("get_address_history", R"({"address":7})"), refused("Missing 'address' parameter"));
  EXPECT_EQ(t.call("get_address_history", "null"), refused("Missing 'address' parameter"));
  EXPECT_EQ(t.call("get_address_history", address_params("abc")), refused("Address must start with zPub or 0x"));
}

TEST(AddressMethods, ResolveVerifyConvert) {
  TestChain t;
  // Balances beyond 64 bits are written as exact JSON integers.
  EXPECT_EQ(t.call("resolve_address", address_params(kTreasury)),
            R"({"jsonrpc":"2.0","result":{"balance":900000000000000000000000000,)"
            R"("evm_address":"0x0000000000000000000000000000000000000001","is_system_wallet":true,)"
            R"("wallet_name":"Genesis System","zanvo_address":"zPub0000000000000000000000000000000000000001"},"id":1})");
  EXPECT_EQ(t.call_json("resolve_address", address_params(kCreator))["result"]["wallet_name"], "Wallet Creator");
  // This method does not know the lockup address as a system wallet, unlike get_wallet_info, which
  // names it and sets the flag.
  const json vesting = t.call_json("resolve_address", address_params(kVesting))["result"];
  EXPECT_TRUE(vesting["wallet_name"].is_null());
  EXPECT_EQ(vesting["is_system_wallet"], false);
  const json short_evm = t.call_json("resolve_address", address_params("0x12345678"))["result"];
  EXPECT_EQ(short_evm["zanvo_address"], "");
  // The balance is a JSON number here, whereas get_wallet_info writes it as text.
  EXPECT_EQ(short_evm["balance"], 0);

  const std::string upper(40, 'A');
  // Only the native form passes the format check. A full-length 0x address fails it, while
  // upper-case digits behind zPub are accepted.
  EXPECT_EQ(t.call_json("verify_address", address_params("0x" + std::string(40, 'a')))["result"]["is_valid_format"],
            false);
  EXPECT_EQ(t.call_json("verify_address", address_params("zPub" + upper))["result"]["is_valid_format"], true);
  const json treasury = t.call_json("verify_address", address_params(kTreasury))["result"];
  // Its first appearance is the genesis block, so height 0 is a real answer here and does not mean
  // "not seen".
  EXPECT_EQ(treasury["first_seen_block"], 0);
  EXPECT_EQ(treasury["transaction_count"], 1);
  EXPECT_EQ(treasury["exists_on_chain"], true);
  EXPECT_EQ(t.call_json("verify_address", address_params("0x12345678"))["result"]["exists_on_chain"], false);

  struct Case {
    std::string params;
    std::string answer;
  };
  // Converting to the native form lower-cases the digits and keeps the original text as it was
  // sent. A short address is converted digit for digit without padding, although resolve_address
  // gives an empty native form for the same text. A native address with the native target is
  // refused, and so is the target in capitals.
  const std::vector<Case> cases = {
      {R"({"address":"0x)" + upper + R"(","target_format":"zanvo"})",
       R"({"jsonrpc":"2.0","result":{"converted":"zPub)" + std::string(40, 'a') + R"(","original":"0x)" + upper +
           R"(","original_format":"evm","target_format":"zanvo"},"id":1})"},
      {R"({"address":"0x12345678","target_format":"zanvo"})",
       R"({"jsonrpc":"2.0","result":{"converted":"zPub12345678","original":"0x12345678","original_format":"evm","target_format":"zanvo"},"id":1})"},
      {R"({"address":")" + kTreasury + R"(","target_format":"zanvo"})", refused("Invalid address format or target")},
      {R"({"address":")" + kTreasury + R"(","target_format":"EVM"})", refused("Invalid address format or target")},
      {R"({"address":")" + kTreasury + R"("})", refused("Missing 'address' or 'target_format' parameter")},
  };
  for (const auto& c : cases) EXPECT_EQ(t.call("convert_address", c.params), c.answer) << c.params;
}

}  // namespace
}  // namespace zapi
