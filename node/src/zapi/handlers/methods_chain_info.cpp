// The chain summary (`get_chain_info`).
//
// The answer sums every balance, which costs O(accounts). It is kept, with
// the figures it was computed from, and served again while none of them has
// moved and for at most one second, so frequent polling costs a comparison.
#include <chrono>
#include <mutex>
#include <tuple>

#include "config/network.hpp"
#include "zapi/handlers/chain_index.hpp"
#include "zapi/handlers/chain_views.hpp"
#include "zapi/handlers/methods.hpp"
#include "zapi/handlers/normalize.hpp"
#include "zapi/handlers/params.hpp"
#include "zapi/handlers/rpc_caches.hpp"

namespace zapi {

namespace {

using Fingerprint = std::tuple<const zcore::Blockchain*, std::uint64_t, std::size_t, std::string, std::size_t,
                               std::size_t, std::size_t, std::size_t, ztypes::Amount, ztypes::Amount, ztypes::Amount,
                               ztypes::Amount, ztypes::Amount, ztypes::Amount, ztypes::Amount, ztypes::Amount,
                               std::uint64_t, ztypes::Amount>;

// Reads only sizes, totals and last entries, so its cost does not grow with the number of
// accounts. The chain's address comes first, which keeps two chains with equal figures apart. A
// change that moves none of these figures is picked up through the age limit in
// rpc_get_chain_info.
Fingerprint fingerprint_of(const zcore::Blockchain& chain) {
  const ztypes::Amount last_price = chain.price_history.empty() ? 0 : chain.price_history.back().price;
  return {&chain,
          chain.height,
          chain.blocks.size(),
          chain.tip_hash,
          chain.pending.size(),
          chain.balances.size(),
          chain.stakes.size(),
          chain.price_history.size(),
          last_price,
          chain.royalty_pool,
          chain.amm_zanvo_reserve,
          chain.amm_eur_reserve,
          chain.total_volume,
          chain.zwbtc_pool_zanvo_reserve,
          chain.vesting.claimed_amount,
          chain.validator_monthly_pool,
          chain.twap_window,
          chain.stakes.empty() ? 0 : chain.stakes.back().amount};
}

// One entry for the whole process. `mu` guards the other three members, and `text` and `made` mean
// something only while `key` is set.
struct ChainInfoCache {
  std::mutex mu;
  std::optional<Fingerprint> key;
  std::chrono::steady_clock::time_point made;
  std::string text;
};

ChainInfoCache& info_cache() {
  static ChainInfoCache cache;
  return cache;
}

// Walks every block, stake and price point besides summing the balances, which is why its text is
// cached.
json chain_info_json(const zcore::Blockchain& chain) {
  std::uint64_t total_transactions = 0;
  for (const auto& block : chain.blocks) total_transactions += block.transactions.size();
  // Whole coins only: the division drops any fraction before the market value is worked out.
  const ztypes::Amount coins = balance_sum(chain) / ztypes::kUnitsPerCoin;
  // Integer division, with 0 standing for an empty reserve: 7 over 2 gives 3.
  const ztypes::Amount price = chain.amm_zanvo_reserve == 0 ? 0 : chain.amm_eur_reserve / chain.amm_zanvo_reserve;
  ztypes::Amount market = 0;
  // Tests by division because the product itself could overflow. With a maximum of 100 and a price
  // of 30 the limit is 3, so 3 coins give 90 and 4 coins are capped at 100.
  if (price != 0 && coins > ztypes::kAmountMax / price)
    market = ztypes::kAmountMax;
  else
    market = coins * price;
  ztypes::Amount staked = 0;
  for (const auto& stake : chain.stakes) staked += stake.amount;

  // These figures stand while no price has been recorded.
  ztypes::Amount twap = 100, low = 100, high = 100;
  const auto& history = chain.price_history;
  if (!history.empty()) {
    // At least 1, so the division below cannot be by zero, and at most the history's length. Five
    // points and a window of 3 average indexes 2, 3 and 4.
    const std::size_t window = std::min<std::size_t>(history.size(), chain.twap_window == 0 ? 1 : chain.twap_window);
    ztypes::Amount sum = 0;
    for (std::size_t i = history.size() - window; i < history.size(); ++i) sum += history[i].price;
    twap = sum / window;
    // The extremes cover the whole history, not just the averaging window.
    low = high = history.front().price;
    for (const auto& point : history) {
      low = std::min(low, point.price);
      high = std::max(high, point.price);
    }
  }

  json oracle = json::object();
  oracle["all_time_high_nano_eur"] = amount_text(high);
  oracle["all_time_low_nano_eur"] = amount_text(low);
  oracle["full_name"] = "Zanvo Native Price Oracle";
  oracle["history_points"] = history.size();
  oracle["name"] = "ZNPO";
  oracle["twap_100_nano_eur"] = amount_text(twap);

  json amm = json::object();
  amm["amm_eur_reserve_nano"] = amount_text(chain.amm_eur_reserve);
  // A fixed 10^20, not the product of the present reserves. It is multiplied as an Amount because
  // it exceeds what a 64-bit literal can hold.
  amm["amm_k"] = amount_text(ztypes::Amount{100'000'000'000'000'000ULL} * 1000);
  amm["amm_zanvo_reserve"] = amount_text(chain.amm_zanvo_reserve);
  amm["current_price_eur"] = euro_text(price, " EUR/ZANVO");
  amm["current_price_nano_eur"] = amount_text(price);
  amm["estimated_market_cap_eur"] = euro_text(market, " EUR");
  amm["genesis_price_eur"] = "0.00000100 EUR/ZANVO";
  amm["invariant"] = "zanvo_reserve \xC3\x97 eur_reserve = k";
  amm["model"] = "ZCPP";
  amm["model_full"] = "Zanvo Constant Product Protocol";
  amm["oracle"] = std::move(oracle);
  amm["total_volume_zanvo_units"] = amount_text(chain.total_volume);

  // The library's default object sorts its keys, so the order of these assignments does not show
  // in the text.
  json out = json::object();
  out["accounts"] = chain.balances.size();
  out["amm"] = std::move(amm);
  out["chain_id"] = zconfig::chain_id();
  out["consensus"] = "ZSSP";
  out["evm_compatible"] = true;
  out["genesis_hash"] = genesis_hash_of(chain);
  out["height"] = tip_index(chain);
  out["total_staked"] = amount_text(staked);
  out["total_supply"] = amount_text(kTotalSupply);
  out["total_transactions"] = total_transactions;
  out["version"] = "2.0.0";
  return out;
}

}  // namespace

JsonRpcResponse rpc_get_chain_info(const json&, AppState& state, const RpcContext&) {
  return with_chain(state, [&](const zcore::Blockchain& chain) {
    auto key = fingerprint_of(chain);
    auto& cache = info_cache();
    // Held while the summary is rebuilt, so callers arriving together wait and then share one
    // result.
    std::lock_guard lock(cache.mu);
    const auto now = std::chrono::steady_clock::now();
    // An entry exactly one second old is still served; one of 1.2 seconds is rebuilt even if no
    // figure moved. The steady clock keeps wall clock changes out of this.
    if (!cache.key || *cache.key != key || now - cache.made > std::chrono::seconds(1)) {
      // The text is replaced before the key and time, so if building it throws, the old three
      // still belong together.
      cache.text = chain_info_json(chain).dump(-1, ' ', false, json::error_handler_t::replace);
      cache.key = std::move(key);
      cache.made = now;
    }
    return rpc_result_text(cache.text);
  });
}

}  // namespace zapi

namespace zapi {

void clear_chain_info_cache() {
  auto& cache = info_cache();
  std::lock_guard lock(cache.mu);
  // Dropping the key is enough: the old text stays in memory but cannot be served without one.
  cache.key.reset();
}

// A new cache that depends on chain state needs its clearing call added here.
void clear_rpc_caches() {
  clear_latest_block_cache();
  clear_chain_info_cache();
  clear_contract_registries();
  clear_chain_indexes();
}

}  // namespace zapi
