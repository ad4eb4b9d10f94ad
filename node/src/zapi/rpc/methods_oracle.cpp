// The oracle methods and the dynamic rate: read-only answers over the price
// history, the held blocks and the balances, computed under the chain lock.
// Work that does not change between calls (the low/high of old points, the
// flows of blocks already scanned) is kept, so a call costs little more than
// the points and blocks added since the last one.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "util/mutex.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/gov_methods.hpp"
#include "zapi/rpc/params.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zoracle/oracle.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/rfc3339.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {

namespace {

using ztypes::Amount;
using zoracle::History;

// Answers price, average, history and dynamic-rate queries from the chain's price points,
// reserves, balances and held blocks. The handlers read the chain inside with_chain, so the
// figures of one reply belong to one chain state, and they write amounts as decimal text. The
// dynamic rate also goes through with_flows, which keeps transaction totals in a cache shared by
// all calls on the node, extends them when blocks were only appended and rebuilds them otherwise.
// That cache has its own mutex, taken while the chain is already held; a callback given to
// with_flows must therefore not enter with_chain again.
constexpr Amount kAmountMax = ztypes::kAmountMax;
const Amount kInvariant = Amount{100'000'000'000} * 1'000'000'000;  // the genesis reserves' product, 10^20

// The room left is computed first, so the test itself cannot wrap. With a five below the maximum
// and b = 10, the room 5 is less than 10 and the result is the maximum.
Amount saturating_add(Amount a, Amount b) { return kAmountMax - a < b ? kAmountMax : a + b; }

// A missing member and one that param_u64 yields no number for both come back empty, so callers
// apply their default in either case instead of refusing the request.
std::optional<std::uint64_t> u64_param(const json& params, std::string_view key) {
  const json* member = param_member(params, key);
  return member ? param_u64(*member) : std::nullopt;
}

History history_of(const zchain::Blockchain& chain) { return History(chain.exchange.price_history); }

// The flow statistics of the held blocks.
struct Flows {
  std::uint64_t blocks_scanned = 0;
  std::uint64_t total_transactions = 0;
  Amount total_volume = 0;
  Amount total_fees = 0;
  // Everything sent from the treasury address, including transactions that carry the protocol
  // marker.
  Amount genesis_distributed = 0;
  std::uint64_t user_transactions = 0;
  Amount user_sent = 0;
  // Sets, because the reply reports distinct addresses: an address that sends ten times counts
  // once.
  std::unordered_set<std::string> senders;
  std::unordered_set<std::string> receivers;

  // Counters only grow here, so each block must be passed exactly once between two resets of the
  // Flows.
  void add(const zblock::ZBlock& block) {
    ++blocks_scanned;
    for (const auto& tx : block.transactions) {
      ++total_transactions;
      total_volume = saturating_add(total_volume, tx.amount);
      total_fees = saturating_add(total_fees, tx.fee);
      const bool protocol = tx.signature == zcore::kProtocolMarker;
      // Must come before the skip below, which drops treasury transfers from the user figures.
      if (tx.sender == zcore::kTreasuryAddress) genesis_distributed = saturating_add(genesis_distributed, tx.amount);
      // What remains is user traffic. A block with one protocol-signed transaction, one treasury
      // transfer and two user transfers adds 4 to total_transactions but 2 to user_transactions.
      if (protocol || tx.sender == zcore::kTreasuryAddress || tx.sender == zcore::kVestingAddress) continue;
      ++user_transactions;
      user_sent = saturating_add(user_sent, tx.amount);
      senders.insert(tx.sender);
      receivers.insert(tx.receiver);
    }
  }
};

// The flows of the last chain asked about, keyed by what identifies the held
// blocks: how many were trimmed, how many are held, and the newest hash.
struct FlowCache {
  util::Mutex mu;
  std::uint64_t dropped GUARDED_BY(mu) = 0;
  std::size_t held GUARDED_BY(mu) = 0;
  std::string tip GUARDED_BY(mu);
  // False until the first scan; until then the other fields describe no chain and must not be
  // compared.
  bool valid GUARDED_BY(mu) = false;
  Flows flows GUARDED_BY(mu);
};

}  // namespace

// What the oracle methods keep between calls (one set per node).
struct OracleCaches {
  FlowCache flows;
};

std::shared_ptr<OracleCaches> new_oracle_caches() { return std::make_shared<OracleCaches>(); }

namespace {

// Runs `use` on the flows of the chain's held blocks.
template <class F>
auto with_flows(node::AppState& state, const zchain::Blockchain& chain, F&& use) {
  FlowCache& c = state.rpc->oracle->flows;
  // Held until `use` returns, so no other call can extend or reset the flows while they are being
  // read.
  util::MutexLock lock(c.mu);
  const auto blocks = zchain::held_blocks(chain);
  const std::size_t held = blocks.size();
  const std::uint64_t dropped = zchain::first_held_sequence(chain);
  // An empty chain gets an empty tip; without the test, held - 1 would wrap around to a huge
  // index.
  const std::string tip = held ? zchain::held_block_hash(chain, held - 1) : std::string();
  // All three parts are needed: a trim changes the first, an append the second, and a replaced
  // newest block with the same count only the third.
  const bool current = c.valid && c.dropped == dropped && c.held == held && c.tip == tip;
  if (!current) {
    // Blocks appended since (nothing trimmed, the old newest still in place) extend the flows.
    const bool extends = c.valid && c.dropped == dropped && c.held < held &&
                         (c.held == 0 ? c.tip.empty() : zchain::held_block_hash(chain, c.held - 1) == c.tip);
    // With 100 blocks cached and 103 now held, only indexes 100 to 102 are scanned.
    std::size_t from = c.held;
    if (!extends) {
      // A trimmed or replaced block cannot be taken back out, since the sets do not record how
      // often an address occurred and a saturated sum has lost its true value. The totals restart
      // from the first held block.
      c.flows = Flows{};
      from = 0;
    }
    for (std::size_t i = from; i < held; ++i) c.flows.add(blocks[i]);
    c.dropped = dropped;
    c.held = held;
    c.tip = tip;
    c.valid = true;
  }
  // The reference is valid only inside `use`; copy out whatever must outlive the call.
  return use(static_cast<const Flows&>(c.flows));
}

std::string percent_text(double value) { return fmt::format("{:.4f}%", value); }

// Writes one amount under two names: the stem total_fees gives total_fees_units, the raw integer,
// and total_fees_zanvo, the same amount in coins.
void put_amount(json& out, const std::string& stem, Amount units) {
  out[stem + "_units"] = ztypes::amount_to_text(units);
  out[stem + "_zanvo"] = zoracle::exact_coin_text(units);
}

// The 128-bit amounts go out as text because a JSON integer here cannot carry their full range;
// height and timestamp stay as they are.
json point_object(const zchain::PricePoint& p) {
  json out = json::object();
  out["block_height"] = p.block;
  out["cumulative_volume_zanvo_units"] = ztypes::amount_to_text(p.cumulative_volume);
  out["eur_reserve_nano"] = ztypes::amount_to_text(p.eur_reserve);
  out["price_nano_eur"] = ztypes::amount_to_text(p.price);
  out["timestamp"] = p.timestamp;
  out["zanvo_reserve"] = ztypes::amount_to_text(p.zanvo_reserve);
  return out;
}

}  // namespace

// The spot price comes from the recorded history here, while rpc_get_dynamic_rate divides the
// current reserves.
JsonRpcResponse rpc_oracle_get_price(const json&, node::AppState& state, const RpcContext&) {
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    const History history = history_of(chain);
    const Amount spot = zoracle::oracle_spot(history);
    const Amount twap = zoracle::oracle_twap(history, chain.exchange.twap_window);
    const auto [low, high] = price_low_high(state, chain);
    const auto change = zoracle::oracle_change_bps(history, chain.exchange.twap_window);
    json out = json::object();
    out["all_time_high_nano_eur"] = ztypes::amount_to_text(high);
    out["all_time_low_nano_eur"] = ztypes::amount_to_text(low);
    out["amm_model"] = "ZCPP";
    out["amm_model_full"] = "Zanvo Constant Product Protocol";
    out["genesis_price_nano_eur"] = "100";
    out["history_points"] = history.size();
    out["oracle"] = "ZNPO";
    out["oracle_full"] = "Zanvo Native Price Oracle";
    // The change is optional, and JSON null keeps "no figure" distinct from a change of 0.
    out["price_change_bps"] = change ? json(*change) : json(nullptr);
    out["spot_price_eur"] = zoracle::price_eur_text(spot);
    out["spot_price_nano_eur"] = ztypes::amount_to_text(spot);
    out["twap_eur"] = zoracle::price_eur_text(twap);
    out["twap_nano_eur"] = ztypes::amount_to_text(twap);
    out["twap_window_points"] = chain.exchange.twap_window;
    return rpc_result(std::move(out));
  });
}

JsonRpcResponse rpc_oracle_get_twap(const json& params, node::AppState& state, const RpcContext&) {
  const auto given = u64_param(params, "window");
  // Only an explicit 0 is refused; an absent window takes the chain's own twap_window below.
  if (given && *given == 0) return rpc_invalid_params("Invalid params: window must be at least 1");
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    const History history = history_of(chain);
    const std::uint64_t window = given.value_or(chain.exchange.twap_window);
    const Amount twap = zoracle::oracle_twap(history, window);
    json out = json::object();
    out["history_points"] = history.size();
    out["oracle"] = "ZNPO";
    out["twap_eur"] = zoracle::price_eur_text(twap);
    out["twap_nano_eur"] = ztypes::amount_to_text(twap);
    // An average cannot cover more points than exist: with 30 points and a window of 100, this
    // reports 30 and window_requested reports 100.
    out["window_effective"] = std::min<std::uint64_t>(history.size(), window);
    out["window_requested"] = window;
    return rpc_result(std::move(out));
  });
}

// last_n takes precedence: when it is given, from_block and to_block are ignored. With none of the
// three, the default bounds select the whole history.
JsonRpcResponse rpc_oracle_get_history(const json& params, node::AppState& state, const RpcContext&) {
  const auto last_n = u64_param(params, "last_n");
  const std::uint64_t from = u64_param(params, "from_block").value_or(0);
  const std::uint64_t to = u64_param(params, "to_block").value_or(UINT64_MAX);
  // The selected points are copied under the lock and written after it.
  std::size_t total = 0;
  std::vector<zchain::PricePoint> selected = with_chain(state, [&](const zchain::Blockchain& chain) {
    const auto& history = chain.exchange.price_history;
    total = history.size();
    if (last_n) {
      // The minimum keeps the iterator below from moving before the start: 200 asked of 50 points
      // gives all 50, and 0 gives an empty list.
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(*last_n, history.size()));
      return std::vector<zchain::PricePoint>(history.end() - static_cast<std::ptrdiff_t>(count), history.end());
    }
    std::vector<zchain::PricePoint> out;
    // Both bounds are inclusive, so 10 to 12 returns the points of blocks 10, 11 and 12; a from
    // above to selects nothing.
    for (const auto& p : history)
      if (from <= p.block && p.block <= to) out.push_back(p);
    return out;
  });
  json points = json::array();
  for (const auto& p : selected) points.push_back(point_object(p));
  json out = json::object();
  out["history"] = std::move(points);
  out["oracle"] = "ZNPO";
  out["returned_points"] = selected.size();
  out["total_history_points"] = total;
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_get_dynamic_rate(const json&, node::AppState& state, const RpcContext&) {
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    const History history = history_of(chain);
    // Every balance but the treasury's and the vesting reserve's, from the running total.
    const Amount circulating = zchain::balance_total(chain) - zchain::balance_of(chain, zcore::kTreasuryAddress) -
                               zchain::balance_of(chain, zcore::kVestingAddress);
    // Integer division drops the fraction, so reserves of 1,059 and 10 give 105. An empty coin
    // reserve gives 0 instead of dividing by zero.
    const Amount spot = chain.exchange.amm_zanvo_reserve == 0 ? 0 : chain.exchange.amm_eur_reserve / chain.exchange.amm_zanvo_reserve;
    const Amount twap = zoracle::oracle_twap(history, chain.exchange.twap_window);
    const auto [low, high] = price_low_high(state, chain);
    // Whole coins only; the remainder below one coin is dropped, and the velocity and market cap
    // are computed from this figure.
    const Amount circulating_coins = circulating / ztypes::kUnitsPerCoin;

    // Declared outside the callback so that they survive it and can be moved into the reply.
    json flows_out = json::object();
    json velocity = json::object();
    json rate = json::object();
    with_flows(state, chain, [&](const Flows& f) {
      // Covers every scanned transaction, protocol and treasury ones included, whereas user_coins
      // leaves those out.
      const Amount volume_coins = f.total_volume / ztypes::kUnitsPerCoin;
      const Amount user_coins = f.user_sent / ztypes::kUnitsPerCoin;
      std::uint64_t velocity_bps = 0;
      // At least one whole coin must circulate, or the divisor would be 0; below that the velocity
      // stays 0. A volume of 250 coins over 1,000 circulating gives 2,500 basis points, shown as
      // 25.0000%.
      if (circulating >= ztypes::kUnitsPerCoin) {
        // volume_coins < 2^128 / 10^18, so × 10000 stays below 2^128.
        const Amount v = volume_coins * 10'000 / circulating_coins;
        velocity_bps = v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v);
      }
      const Amount base = user_coins + 1'000'000'000;  // user_coins < 2^68: no wrap
      // Dividing the maximum by base detects the overflow before multiplying. It can happen: a
      // base of 2^64 already has a square of 2^128.
      const Amount square = base != 0 && base > kAmountMax / base ? kAmountMax : base * base;
      // Without user transfers, base is 10^9, its square 10^18 and the price 10^20 / 10^18 = 100
      // nano-euros. One billion coins sent doubles the base and lowers the price to 25. Once the
      // square exceeds 10^20, integer division gives 0.
      const Amount flow_price = kInvariant / std::max<Amount>(square, 1);

      flows_out["blocks_scanned"] = f.blocks_scanned;
      // 1e27 units are one billion coins of 10^18 units. The double is precise enough for four
      // decimals; the exact figure follows in circulating_supply_units.
      flows_out["circulating_pct"] = percent_text(static_cast<double>(circulating) / 1e27 * 100.0);
      put_amount(flows_out, "circulating_supply", circulating);
      put_amount(flows_out, "genesis_distributed", f.genesis_distributed);
      // The complement of the user count, so it also includes treasury and vesting transfers that
      // lack the protocol marker.
      flows_out["protocol_transactions"] = f.total_transactions - f.user_transactions;
      put_amount(flows_out, "total_fees", f.total_fees);
      flows_out["total_supply_units"] = ztypes::amount_to_text(zcore::kTotalSupply);
      flows_out["total_transactions"] = f.total_transactions;
      put_amount(flows_out, "total_volume", f.total_volume);
      flows_out["unique_receivers"] = f.receivers.size();
      flows_out["unique_senders"] = f.senders.size();
      // Received and sent are the same sum, because each user transfer adds its amount once for
      // both sides.
      put_amount(flows_out, "user_received", f.user_sent);
      put_amount(flows_out, "user_sent", f.user_sent);
      flows_out["user_transactions"] = f.user_transactions;

      // The average is 0 when there are no user transactions, which also avoids a division by
      // zero.
      put_amount(velocity, "avg_user_tx", f.user_transactions ? f.user_sent / f.user_transactions : 0);
      velocity["description"] = "volume total / supply en circulation (basis points, 10000=100%)";
      velocity["velocity_bps"] = velocity_bps;
      velocity["velocity_pct"] = percent_text(static_cast<double>(velocity_bps) / 100.0);

      rate["flow_weighted_price_eur"] = zoracle::price_eur_text(flow_price);
      rate["flow_weighted_price_nano_eur"] = ztypes::amount_to_text(flow_price);
    });
    rate["all_time_high_eur"] = zoracle::price_eur_text(high);
    rate["all_time_low_eur"] = zoracle::price_eur_text(low);
    rate["genesis_price_eur"] = zoracle::price_eur_text(zoracle::kGenesisPrice);
    rate["history_points"] = history.size();
    rate["model"] = "ZCPP - Zanvo Constant Product Protocol";
    rate["oracle"] = "ZNPO - Zanvo Native Price Oracle";
    rate["spot_eur"] = zoracle::price_eur_text(spot);
    rate["spot_nano_eur"] = ztypes::amount_to_text(spot);
    rate["twap_eur"] = zoracle::price_eur_text(twap);
    rate["twap_nano_eur"] = ztypes::amount_to_text(twap);

    // Spot × circulating coins, 2^128 - 1 when the product does not fit.
    const Amount market_cap = spot != 0 && circulating_coins > kAmountMax / spot ? kAmountMax : spot * circulating_coins;
    json pool = json::object();
    // This volume is the exchange's own running total, separate from the transaction volume summed
    // over held blocks in chain_flows.
    pool["cumulative_volume_units"] = ztypes::amount_to_text(chain.exchange.total_volume);
    pool["eur_reserve_display"] = zoracle::euro_amount_text(chain.exchange.amm_eur_reserve);
    pool["eur_reserve_nano"] = ztypes::amount_to_text(chain.exchange.amm_eur_reserve);
    pool["k_invariant"] = ztypes::amount_to_text(kInvariant);
    pool["market_cap_eur"] = zoracle::euro_amount_text(market_cap);
    pool["zanvo_reserve"] = ztypes::amount_to_text(chain.exchange.amm_zanvo_reserve);

    const std::size_t held = zchain::held_blocks(chain).size();
    json out = json::object();
    out["amm_pool"] = std::move(pool);
    out["chain_flows"] = std::move(flows_out);
    out["chain_id"] = chain.books.env.chain_id;
    out["computed_at"] = ztypes::format_rfc3339(chain.books.env.clock->now(), false);
    // The index of the newest held block, with 0 for an empty chain so that the subtraction cannot
    // wrap.
    out["computed_at_block"] = held == 0 ? 0 : held - 1;
    out["rate"] = std::move(rate);
    out["velocity"] = std::move(velocity);
    return rpc_result(std::move(out));
  });
}

}  // namespace zapi
