// The chain summary (`get_chain_info`).
//
// The chain keeps its totals (balances, stakes, held transactions) as running
// figures, so a request reads them in O(1). The lowest and highest price of
// the whole history are kept in the node's state and extended only over new
// points; the written answer is reused while its figures stay the same.
#include <mutex>
#include <tuple>

#include "config/network.hpp"
#include "util/mutex.hpp"
#include "zapi/rpc/chain_index.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/rpc/normalize.hpp"
#include "zapi/rpc/params.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {

namespace {

// Runs with the chain lock held, so that all the figures belong to the same state of the chain. It
// copies them out, and the text can then be written without the lock.
ChainFigures read_figures(node::AppState& state, const zchain::Blockchain& chain) {
  ChainFigures f;
  f.accounts = chain.ledger.balances.size();
  f.balance_total = zchain::balance_total(chain);
  f.staked_total = zchain::staked_total(chain);
  f.held_transactions = zchain::held_tx_total(chain);
  f.tip = tip_index(chain);
  f.coin_reserve = chain.exchange.amm_zanvo_reserve;
  f.eur_reserve = chain.exchange.amm_eur_reserve;
  f.total_volume = chain.exchange.total_volume;
  f.genesis_hash = zchain::canonical_genesis_hash(chain);
  const auto& history = chain.exchange.price_history;
  f.history_points = history.size();
  if (!history.empty()) {
    // The window is cut to the points there are, and a configured 0 counts as 1, so the division
    // below never meets zero. With prices 10, 11 and 12 and a window of 100, three points are
    // averaged: 33 / 3 = 11.
    const std::size_t window = std::min<std::size_t>(history.size(), chain.exchange.twap_window == 0 ? 1 : chain.exchange.twap_window);
    ztypes::Amount sum = 0;
    for (std::size_t i = history.size() - window; i < history.size(); ++i) sum += history[i].price;
    f.twap = sum / window;
  }
  std::tie(f.low, f.high) = price_low_high(state, chain);
  return f;
}

// Depends on nothing but its two arguments, which is what lets rpc_get_chain_info reuse the text
// while the figures are equal.
json chain_info_json(const ChainFigures& f, std::uint64_t chain_id) {
  const ztypes::Amount coins = f.balance_total / ztypes::kUnitsPerCoin;
  // Integer division drops the fraction: reserves of 1000 and 300 give 3. An empty coin reserve
  // gives price 0 instead of dividing by zero.
  const ztypes::Amount price = f.coin_reserve == 0 ? 0 : f.eur_reserve / f.coin_reserve;
  // Tests for overflow before multiplying and caps the result. Were the maximum 100 and the price
  // 7, 100 / 7 = 14, so 14 coins give 98 and 15 give the cap.
  const ztypes::Amount market = (price != 0 && coins > ztypes::kAmountMax / price) ? ztypes::kAmountMax : coins * price;

  json oracle = json::object();
  oracle["all_time_high_nano_eur"] = ztypes::amount_to_text(f.high);
  oracle["all_time_low_nano_eur"] = ztypes::amount_to_text(f.low);
  oracle["full_name"] = "Zanvo Native Price Oracle";
  oracle["history_points"] = f.history_points;
  oracle["name"] = "ZNPO";
  oracle["twap_100_nano_eur"] = ztypes::amount_to_text(f.twap);

  json amm = json::object();
  amm["amm_eur_reserve_nano"] = ztypes::amount_to_text(f.eur_reserve);
  // The product is 10^20, more than 64 bits hold, so the first factor becomes an Amount before the
  // multiplication.
  amm["amm_k"] = ztypes::amount_to_text(ztypes::Amount{100'000'000'000'000'000ULL} * 1000);
  amm["amm_zanvo_reserve"] = ztypes::amount_to_text(f.coin_reserve);
  amm["current_price_eur"] = euro_text(price, " EUR/ZANVO");
  amm["current_price_nano_eur"] = ztypes::amount_to_text(price);
  amm["estimated_market_cap_eur"] = euro_text(market, " EUR");
  amm["genesis_price_eur"] = "0.00000100 EUR/ZANVO";
  amm["invariant"] = "zanvo_reserve \xC3\x97 eur_reserve = k";
  amm["model"] = "ZCPP";
  amm["model_full"] = "Zanvo Constant Product Protocol";
  amm["oracle"] = std::move(oracle);
  amm["total_volume_zanvo_units"] = ztypes::amount_to_text(f.total_volume);

  json out = json::object();
  out["accounts"] = f.accounts;
  out["amm"] = std::move(amm);
  out["chain_id"] = chain_id;
  out["consensus"] = "ZSSP";
  out["evm_compatible"] = true;
  out["genesis_hash"] = f.genesis_hash;
  out["height"] = f.tip;
  out["total_staked"] = ztypes::amount_to_text(f.staked_total);
  out["total_supply"] = ztypes::amount_to_text(kTotalSupply);
  out["total_transactions"] = f.held_transactions;
  out["version"] = "2.0.0";
  return out;
}

}  // namespace

JsonRpcResponse rpc_get_chain_info(const json&, node::AppState& state, const RpcContext& ctx) {
  // Only the reads hold the chain lock; the answer is written after it.
  ChainInfoCache& cache = state.rpc->chain_info;
  const auto read =
      read_chain(state, ctx.chain_patience, [&](const zchain::Blockchain& chain) { return read_figures(state, chain); });
  if (!read) return rpc_chain_busy();
  const ChainFigures& figures = *read;
  // The same figures give the same text.
  util::MutexLock lock(cache.answer_mu);
  // Compared, rewritten and read under one hold of `answer_mu`: a request running beside this one
  // may have left other figures here, and each must answer with its own.
  if (cache.figures != figures) {
    // Invalid UTF-8 is replaced rather than thrown on. The text is set before the figures, so a
    // failed write cannot leave new figures beside old text.
    cache.text = chain_info_json(figures, state.chain_id).dump(-1, ' ', false, json::error_handler_t::replace);
    cache.figures = figures;
  }
  return rpc_result_text(cache.text);
}

}  // namespace zapi
