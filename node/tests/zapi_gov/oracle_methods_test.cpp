// The oracle methods and the dynamic rate, compared as raw answer text where
// the key order and the amount texts matter.
#include <gtest/gtest.h>

#include <functional>

#include "gov_fixture.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zapi {
namespace {

using testing::GovNode;
using ztypes::Amount;
// One coin is 10^18 base units, as the flow tests show: 8 * kCoin is answered as
// 8000000000000000000 units and 8.000000000000000000 coins.
constexpr Amount kCoin = ztypes::kUnitsPerCoin;

// Replaces the whole history, including the point a new node starts with, so tests see exactly the
// prices they pass. Each point gets the next block number from first_block on. The pool sides are
// 1000 and p * 1000, so their ratio equals the price; the volume of 7 and the timestamp are the
// same for every point.
void set_prices(GovNode& node, std::initializer_list<Amount> prices, std::uint64_t first_block = 0) {
  auto& history = node.chain().exchange.price_history;
  history.clear();
  std::uint64_t block = first_block;
  for (Amount p : prices) history.push_back(zchain::PricePoint{p, 1000, p * 1000, 7, block++, 1772128800});
}

// With one point there is nothing to compare against, so price_change_bps is JSON null rather than
// 0. The display texts place the number at eight decimals: 100 becomes 0.00000100. Comparing the
// raw string also pins the key order and which values are quoted.
TEST(OracleGetPrice, SeedPointOnlyAnswer) {
  GovNode node;
  EXPECT_EQ(node.call("oracle_get_price", "null"),
            R"({"jsonrpc":"2.0","result":{"all_time_high_nano_eur":"100","all_time_low_nano_eur":"100",)"
            R"("amm_model":"ZCPP","amm_model_full":"Zanvo Constant Product Protocol","genesis_price_nano_eur":"100",)"
            R"("history_points":1,"oracle":"ZNPO","oracle_full":"Zanvo Native Price Oracle","price_change_bps":null,)"
            R"("spot_price_eur":"0.00000100 EUR/ZANVO","spot_price_nano_eur":"100","twap_eur":"0.00000100 EUR/ZANVO",)"
            R"("twap_nano_eur":"100","twap_window_points":100},"id":1})");
}

TEST(OracleGetPrice, TwoPointsAndEmptyHistory) {
  GovNode node;
  // The average is (100 + 150) / 2 = 125 and the change is (150 - 100) * 10000 / 100 = 5000 basis
  // points.
  set_prices(node, {100, 150});
  auto r = node.call_json("oracle_get_price", "[]")["result"];
  EXPECT_EQ(r["twap_nano_eur"], "125");
  EXPECT_EQ(r["price_change_bps"], 5000);
  EXPECT_EQ(r["all_time_low_nano_eur"], "100");
  EXPECT_EQ(r["all_time_high_nano_eur"], "150");
  EXPECT_EQ(r["spot_price_eur"], "0.00000150 EUR/ZANVO");
  // The newest point rewritten below every other moves the low at once.
  node.chain().exchange.price_history.back().price = 40;
  r = node.call_json("oracle_get_price", "[]")["result"];
  // The high drops to 100 as well: 150 existed only in the rewritten point, so the range must come
  // from the points now present and not from extremes remembered earlier.
  EXPECT_EQ(r["all_time_low_nano_eur"], "40");
  EXPECT_EQ(r["all_time_high_nano_eur"], "100");

  // An empty history still answers: spot, low and average fall back to 100, while the counters
  // report 0 and the change stays null.
  node.chain().exchange.price_history.clear();
  r = node.call_json("oracle_get_price", "[]")["result"];
  EXPECT_EQ(r["spot_price_nano_eur"], "100");
  EXPECT_EQ(r["all_time_low_nano_eur"], "100");
  EXPECT_TRUE(r["price_change_bps"].is_null());
  EXPECT_EQ(r["history_points"], 0);
  const auto twap = node.call_json("oracle_get_twap", "{}")["result"];
  EXPECT_EQ(twap["window_effective"], 0);
  EXPECT_EQ(twap["twap_nano_eur"], "100");
  EXPECT_EQ(node.call("oracle_get_history", "{}"),
            R"({"jsonrpc":"2.0","result":{"history":[],"oracle":"ZNPO","returned_points":0,"total_history_points":0},"id":1})");
}

// The all-time range is one figure, shown by three answers: each must follow
// the history as it grows, has its newest point rewritten, loses its oldest
// points, and is replaced, whichever answer is asked first.
TEST(OracleGetPrice, AllTimeRangeIsTheSameInEveryAnswer) {
  GovNode node;
  // The steps build on one another: each change edits the history left by the step before it, so
  // their order matters and none can be dropped or moved alone.
  struct Step {
    const char* what;
    std::function<void(std::vector<zchain::PricePoint>&)> change;
    std::string low, high;
  };
  const auto point = [](Amount price, std::uint64_t block) {
    return zchain::PricePoint{price, 1000, price * 1000, 7, block, 1772128800};
  };
  // The range narrows as well as widens. Rewriting 200 to 120 brings the high back to 150;
  // trimming the two oldest points, 100 and 150, leaves 90 and 120. The replacement swaps two
  // points for two others, so a stored range checked by length alone would go stale. Clearing
  // brings back the fallback of 100.
  const Step steps[] = {
      {"seed", [&](auto& h) { h = {point(100, 0), point(150, 1), point(90, 2)}; }, "90", "150"},
      {"grown", [&](auto& h) { h.push_back(point(200, 3)); }, "90", "200"},
      {"newest rewritten", [&](auto& h) { h.back().price = 120; }, "90", "150"},
      {"oldest trimmed", [&](auto& h) { h.erase(h.begin(), h.begin() + 2); }, "90", "120"},
      {"replaced, same length", [&](auto& h) { h = {point(7, 0), point(8, 1)}; }, "7", "8"},
      {"emptied", [&](auto& h) { h.clear(); }, "100", "100"},
  };
  // Runs parallel to steps and is indexed by i, so a new step needs an entry here too. Each text
  // is that step's low at eight decimals: 90 gives 0.00000090.
  const std::string rate_eur[] = {"0.00000090 EUR/ZANVO", "0.00000090 EUR/ZANVO", "0.00000090 EUR/ZANVO",
                                  "0.00000090 EUR/ZANVO", "0.00000007 EUR/ZANVO", "0.00000100 EUR/ZANVO"};
  std::size_t i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(node.chain().exchange.price_history);
    // Alternate which answer reads the changed history first.
    const bool info_first = i % 2 == 0;
    nlohmann::json info, price;
    if (info_first) info = node.call_json("get_chain_info", "[]")["result"]["amm"]["oracle"];
    price = node.call_json("oracle_get_price", "[]")["result"];
    if (!info_first) info = node.call_json("get_chain_info", "[]")["result"]["amm"]["oracle"];
    // Asked last in every step, and only its low is compared; the other two answers take turns at
    // seeing the changed history first.
    const nlohmann::json rate = node.call_json("get_dynamic_rate", "[]")["result"]["rate"];
    EXPECT_EQ(price["all_time_low_nano_eur"], step.low);
    EXPECT_EQ(price["all_time_high_nano_eur"], step.high);
    EXPECT_EQ(info["all_time_low_nano_eur"], step.low);
    EXPECT_EQ(info["all_time_high_nano_eur"], step.high);
    EXPECT_EQ(rate["all_time_low_eur"], rate_eur[i]);
    ++i;
  }
}

TEST(OracleGetTwap, WindowParameterAndItsDefaults) {
  GovNode node;
  // Window 3 averages the newest points, (8 + 9 + 10) / 3 = 9. Window 1000 covers all ten, and 55
  // / 10 = 5.5 is cut to 5. The answer repeats the requested window unchanged and reports the
  // number of points really used beside it.
  set_prices(node, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(node.call("oracle_get_twap", R"({"window":3})"),
            R"({"jsonrpc":"2.0","result":{"history_points":10,"oracle":"ZNPO","twap_eur":"0.00000009 EUR/ZANVO",)"
            R"("twap_nano_eur":"9","window_effective":3,"window_requested":3},"id":1})");
  const auto all = node.call_json("oracle_get_twap", R"({"window":1000})")["result"];
  EXPECT_EQ(all["twap_nano_eur"], "5");
  EXPECT_EQ(all["window_effective"], 10);
  EXPECT_EQ(all["window_requested"], 1000);
  // Anything but a non-negative integer counts as absent: the default window (100).
  const std::string absent = node.call("oracle_get_twap", "{}");
  // 3.0 and 1e3 are whole in value, but JSON parsing yields floating-point numbers for them, so
  // they count as absent. A positional [3] is not read as the window either.
  for (const char* params : {R"({"window":"3"})", R"({"window":-5})", R"({"window":5.5})", R"({"window":3.0})",
                             R"({"window":1e3})", R"({"window":null})", R"([3])", "null"})
    EXPECT_EQ(node.call("oracle_get_twap", params), absent) << params;
  EXPECT_EQ(node.call_json("oracle_get_twap", "{}")["result"]["window_requested"], 100);
  // Zero is a non-negative integer, so it does not fall back to the default; it is refused with
  // the JSON-RPC invalid-params code.
  EXPECT_EQ(node.call("oracle_get_twap", R"({"window":0})"),
            testing::rpc_refused(-32602, "Invalid params: window must be at least 1"));
}

TEST(OracleGetHistory, CountOrBlockRange) {
  GovNode node;
  set_prices(node, {100, 110, 120, 130, 140}, 8);  // blocks 8..12
  // Returns the block numbers in answer order and, for each query, checks that returned_points
  // matches the list while the total stays 5 whatever was filtered out.
  auto blocks_of = [&](const std::string& params) {
    std::vector<std::uint64_t> out;
    const auto r = node.call_json("oracle_get_history", params)["result"];
    EXPECT_EQ(r["returned_points"], r["history"].size());
    EXPECT_EQ(r["total_history_points"], 5);
    for (const auto& p : r["history"]) out.push_back(p["block_height"]);
    return out;
  };
  using V = std::vector<std::uint64_t>;
  struct Case {
    const char* params;
    V blocks;
  };
  // Both range ends are inclusive, and a missing or non-integer end leaves that side open, so a
  // to_block of "9" in quotes returns everything. A last_n of 0 is a valid count and gives an
  // empty list, unlike a missing one; 99 is capped at the five points held. A reversed range is
  // empty, not an error.
  const Case cases[] = {
      {"{}", {8, 9, 10, 11, 12}},
      {R"({"last_n":0})", {}},
      {R"({"last_n":2})", {11, 12}},
      {R"({"last_n":99})", {8, 9, 10, 11, 12}},
      {R"({"last_n":1,"from_block":8,"to_block":9})", {12}},   // last_n wins
      {R"({"last_n":-1,"from_block":8,"to_block":9})", {8, 9}}, // an invalid last_n is ignored
      {R"({"from_block":10,"to_block":10})", {10}},
      {R"({"from_block":13,"to_block":13})", {}},
      {R"({"from_block":11,"to_block":9})", {}},
      {R"({"from_block":11})", {11, 12}},
      {R"({"to_block":"9"})", {8, 9, 10, 11, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks_of(c.params), c.blocks) << c.params;
  // Amounts travel as quoted strings, block height and timestamp as plain numbers. The EUR reserve
  // is 140 * 1000 = 140000 from set_prices.
  EXPECT_EQ(node.call("oracle_get_history", R"({"last_n":1})"),
            R"({"jsonrpc":"2.0","result":{"history":[{"block_height":12,"cumulative_volume_zanvo_units":"7",)"
            R"("eur_reserve_nano":"140000","price_nano_eur":"140","timestamp":1772128800,"zanvo_reserve":"1000"}],)"
            R"("oracle":"ZNPO","returned_points":1,"total_history_points":5},"id":1})");
}

// ---- get_dynamic_rate ------------------------------------------------------------

zblock::ZBlock block_of(zchain::Blockchain& chain, std::vector<ztx::ZTx> txs) {
  // The index is the current chain height, so the block must be built before the height is raised.
  // The timestamp moves one second per block.
  zblock::ZBlock block;
  block.index = chain.height;
  block.previous_hash = chain.tip_hash;
  block.timestamp = {1772712000 + static_cast<std::int64_t>(chain.height), 0};
  block.transactions = std::move(txs);
  return block;
}

// Appends the transfers as one new tip block. The height is raised from block.index before the
// block is moved away. Senders need no matching balance: later tests append transfers far above
// what the sender was given, and the answers still count them.
void append(GovNode& node, std::vector<ztx::ZTx> txs) {
  auto& chain = node.chain();
  auto block = block_of(chain, std::move(txs));
  chain.height = block.index + 1;
  zchain::append_block(chain, std::move(block), "");
}

// The default signature is not the protocol marker, so a transfer between ordinary addresses
// counts as a user transaction unless a test passes the marker.
ztx::ZTx tx(std::string sender, std::string receiver, Amount amount, Amount fee = 0, std::string signature = "zSigx") {
  return ztx::ZTx{std::move(sender), std::move(receiver), amount, fee, 0, std::move(signature), {}};
}

const std::string kAlice = "zPub" + std::string(40, 'a');
const std::string kBob = "zPub" + std::string(40, 'b');
const std::string kCarol = "zPub" + std::string(40, 'c');

TEST(DynamicRate, GenesisOnlyChain) {
  GovNode node;
  // The pool as the oracle's seed point describes it (genesis itself moves it slightly).
  node.chain().exchange.amm_zanvo_reserve = 1'000'000'000;
  // Spot is 10^11 / 10^9 = 100, the invariant is 10^9 * 10^11 = 10^20, and 10^11 at eight decimals
  // displays as 1000.00000000 EUR.
  node.chain().exchange.amm_eur_reserve = 100'000'000'000;
  const auto r = node.call_json("get_dynamic_rate", "null")["result"];
  const auto& flows = r["chain_flows"];
  // The genesis transaction counts as protocol and as genesis distribution, and its 10^26 units
  // enter the total volume. The unique sender and receiver counts stay 0 because they cover user
  // transactions only.
  EXPECT_EQ(flows["total_transactions"], 1);
  EXPECT_EQ(flows["user_transactions"], 0);
  EXPECT_EQ(flows["protocol_transactions"], 1);
  EXPECT_EQ(flows["genesis_distributed_units"], "100000000000000000000000000");
  EXPECT_EQ(flows["total_volume_units"], "100000000000000000000000000");
  EXPECT_EQ(flows["total_volume_zanvo"], "100000000.000000000000000000");
  EXPECT_EQ(flows["unique_senders"], 0);
  EXPECT_EQ(flows["unique_receivers"], 0);
  EXPECT_EQ(flows["circulating_pct"], "0.0000%");
  EXPECT_EQ(flows["total_supply_units"], "1000000000000000000000000000");
  EXPECT_EQ(flows["blocks_scanned"], 1);
  EXPECT_EQ(r["rate"]["flow_weighted_price_nano_eur"], "100");
  EXPECT_EQ(r["rate"]["spot_nano_eur"], "100");
  EXPECT_EQ(r["rate"]["genesis_price_eur"], "0.00000100 EUR/ZANVO");
  EXPECT_EQ(r["rate"]["model"], "ZCPP - Zanvo Constant Product Protocol");
  EXPECT_EQ(r["velocity"]["avg_user_tx_units"], "0");
  EXPECT_EQ(r["velocity"]["velocity_bps"], 0);
  EXPECT_EQ(r["velocity"]["velocity_pct"], "0.0000%");
  EXPECT_EQ(r["amm_pool"]["eur_reserve_display"], "1000.00000000 EUR");
  EXPECT_EQ(r["amm_pool"]["k_invariant"], "100000000000000000000");
  EXPECT_EQ(r["amm_pool"]["market_cap_eur"], "0.00000000 EUR");
  EXPECT_EQ(r["chain_id"], 1383295058);
  EXPECT_EQ(r["computed_at"], "2026-03-05T12:00:00+00:00");
  EXPECT_EQ(r["computed_at_block"], 0);
  // Every object's keys in byte order, as the raw text shows.
  const std::string raw = node.call("get_dynamic_rate", "null");
  // Offset 17 is the length of {"jsonrpc":"2.0", so the match proves that result comes directly
  // after it and opens with amm_pool.
  EXPECT_EQ(raw.find(R"("result":{"amm_pool":{"cumulative_volume_units":)"), 17u) << raw;
  EXPECT_NE(raw.find(R"("chain_id":1383295058,"computed_at":"2026-03-05T12:00:00+00:00","computed_at_block":0,"rate":{"all_time_high_eur")"),
            std::string::npos);
}

TEST(DynamicRate, ClassifiesUserProtocolAndGenesisFlows) {
  GovNode node;
  const std::string marker(zcore::kProtocolMarker);
  append(node, {tx(kAlice, kBob, 3 * kCoin, 1), tx(kAlice, kCarol, 5 * kCoin, 2),
                tx(kCarol, kBob, 7 * kCoin, 4, marker),                          // protocol: marker from anyone
                tx(std::string(zcore::kTreasuryAddress), kBob, 11 * kCoin, 0),   // genesis, not user, no marker
                tx(std::string(zcore::kVestingAddress), kBob, 13 * kCoin, 0)});  // neither user nor genesis
  const auto r = node.call_json("get_dynamic_rate", "{}")["result"];
  const auto& flows = r["chain_flows"];
  // Genesis plus the five transfers make 6. Only Alice's two are user flows: 3 + 5 = 8 coins, an
  // average of 4. The other three join genesis as protocol, and their addresses do not enter the
  // unique counts. Fees are summed over both kinds: 1 + 2 + 4 = 7.
  EXPECT_EQ(flows["total_transactions"], 6);
  EXPECT_EQ(flows["user_transactions"], 2);
  EXPECT_EQ(flows["protocol_transactions"], 4);
  EXPECT_EQ(flows["unique_senders"], 1);
  EXPECT_EQ(flows["unique_receivers"], 2);
  EXPECT_EQ(flows["user_sent_units"], "8000000000000000000");
  EXPECT_EQ(flows["user_received_units"], "8000000000000000000");
  EXPECT_EQ(flows["user_sent_zanvo"], "8.000000000000000000");
  EXPECT_EQ(flows["total_fees_units"], "7");
  EXPECT_EQ(flows["genesis_distributed_units"], "100000011000000000000000000");  // 10^26 + 11 coins
  EXPECT_EQ(r["velocity"]["avg_user_tx_units"], "4000000000000000000");
  EXPECT_EQ(r["computed_at_block"], 1);
  EXPECT_EQ(flows["genesis_distributed_zanvo"], "100000011.000000000000000000");
}

TEST(DynamicRate, VelocityCirculationAndFlowPrice) {
  GovNode node;
  // 3·10^8 coins circulate; 10^8 (genesis) + 5·10^7 coins moved: 5000 bps.
  node.set_balance(kAlice, Amount{300'000'000} * kCoin);
  append(node, {tx(kAlice, kBob, Amount{50'000'000} * kCoin)});
  auto r = node.call_json("get_dynamic_rate", "{}")["result"];
  EXPECT_EQ(r["chain_flows"]["circulating_pct"], "30.0000%");
  EXPECT_EQ(r["velocity"]["velocity_bps"], 5000);
  EXPECT_EQ(r["velocity"]["velocity_pct"], "50.0000%");
  EXPECT_EQ(r["amm_pool"]["market_cap_eur"], "300.00000000 EUR");  // 100 × 3·10^8 in 10^-8 EUR

  // Users have now moved 10^9 coins: the flow price falls to 25.
  append(node, {tx(kBob, kAlice, Amount{950'000'000} * kCoin)});
  r = node.call_json("get_dynamic_rate", "{}")["result"];
  // 50 million plus 950 million coins make 10^9, and 10^20 / (10^9 + 10^9)^2 = 25. With no user
  // flow the same formula gives 10^20 / 10^18 = 100, the figure in the genesis-only test.
  EXPECT_EQ(r["rate"]["flow_weighted_price_nano_eur"], "25");
  EXPECT_EQ(r["rate"]["flow_weighted_price_eur"], "0.00000025 EUR/ZANVO");
  EXPECT_EQ(r["chain_flows"]["blocks_scanned"], 3);

  // Circulation under one coin: no velocity.
  node.set_balance(kAlice, 0);
  // One unit short of a coin is the largest circulation below the threshold. The recorded volume
  // is still large, so the zero velocity comes from the circulation alone.
  node.set_balance(kBob, kCoin - 1);
  r = node.call_json("get_dynamic_rate", "{}")["result"];
  EXPECT_EQ(r["velocity"]["velocity_bps"], 0);
  EXPECT_EQ(r["velocity"]["velocity_pct"], "0.0000%");
}

TEST(DynamicRate, SaturatingSumsAndSquare) {
  GovNode node;
  // User coins of 2^64 - 10^9: the square of (coins + 10^9) passes 2^128 and
  // saturates (flow price 0) instead of wrapping to 2^128 mod → 10^20 / 1.
  const Amount coins = (Amount{1} << 64) - 1'000'000'000;
  append(node, {tx(kAlice, kBob, coins * kCoin)});
  auto r = node.call_json("get_dynamic_rate", "{}")["result"];
  EXPECT_EQ(r["rate"]["flow_weighted_price_nano_eur"], "0");
  append(node, {tx(kAlice, kBob, ztypes::kAmountMax), tx(kAlice, kBob, ztypes::kAmountMax, ztypes::kAmountMax)});
  r = node.call_json("get_dynamic_rate", "{}")["result"];
  // The expected text is 2^128 - 1. Two maximum transfers on top of the earlier flows would wrap
  // to a smaller number if the sums did not stop at the limit.
  EXPECT_EQ(r["chain_flows"]["total_volume_units"], "340282366920938463463374607431768211455");
  EXPECT_EQ(r["chain_flows"]["user_sent_units"], "340282366920938463463374607431768211455");
  EXPECT_EQ(r["chain_flows"]["total_fees_units"], "340282366920938463463374607431768211455");
}

TEST(DynamicRate, EmptyPoolSideAndFractionalTime) {
  GovNode node;
  // With no coins in the pool the spot price has no divisor; the answer gives 0 and still returns
  // every other field.
  node.chain().exchange.amm_zanvo_reserve = 0;
  node.clock().set({1772712000, 120'000'000});
  const auto r = node.call_json("get_dynamic_rate", "{}")["result"];
  EXPECT_EQ(r["rate"]["spot_nano_eur"], "0");
  EXPECT_EQ(r["amm_pool"]["market_cap_eur"], "0.00000000 EUR");
  // 120,000,000 nanoseconds print as .120, while a whole second, as in the genesis-only test,
  // prints no fraction at all.
  EXPECT_EQ(r["computed_at"], "2026-03-05T12:00:00.120+00:00");
}

}  // namespace
}  // namespace zapi
