// zWBTC balances, the withdrawal records' payout mark and the zWBTC/ZANVO
// pool figures. The changes themselves are in bridge_ledger.cpp.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zcore/zbridge/bridge_rules.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/amount_codec.hpp"

namespace zchain {
namespace {

// Commits the savepoint's changes, or undoes them and reports the store's text.
ztypes::Status commit_or_undo(Blockchain& chain, detail::Savepoint& sp, std::string_view what) {
  if (auto s = detail::commit_batch(chain, {}); !s.ok()) {
    detail::rollback(chain, sp);
    return ztypes::err(fmt::format("Failed to store {}: {}", what, s.error()));
  }
  detail::release(chain, sp);
  return {};
}

}  // namespace

ztypes::Status mark_withdrawal_sent(Blockchain& chain, const std::string& id, const std::string& btc_txid) {
  for (auto& w : chain.btc_withdrawals) {
    if (w.id != id) continue;
    if (w.status == "sent") return ztypes::err("Withdrawal already marked as sent");
    w.status = "sent";
    w.btc_outbound_txid = btc_txid;
    chain.journal.withdrawals_dirty = true;
    auto sp = detail::open_savepoint(chain);
    if (auto s = commit_or_undo(chain, sp, "withdrawal"); !s.ok()) {
      w.status = "pending";
      w.btc_outbound_txid.reset();
      return s;
    }
    detail::log(chain).out(fmt::format("✅ BTC withdrawal sent: id={} btc_txid={}", id.substr(0, 16), btc_txid));
    return {};
  }
  return ztypes::err(fmt::format("Withdrawal not found: {}", id));
}

std::vector<BtcWithdrawal> list_pending_withdrawals(const std::vector<BtcWithdrawal>& withdrawals) {
  std::vector<BtcWithdrawal> out;
  for (const auto& w : withdrawals)
    if (w.status == "pending") out.push_back(w);
  return out;
}

std::string bridge_pool_info(const Blockchain& chain) {
  const Amount z = chain.zwbtc_pool_zanvo_reserve, b = chain.zwbtc_pool_btc_reserve;
  const Amount per_sat = b == 0 ? 0 : z / b;
  const Amount per_btc = per_sat > ztypes::kAmountMax / 100'000'000 ? ztypes::kAmountMax : per_sat * 100'000'000;
  nlohmann::json j = {
      {"pool", "zWBTC/ZANVO"},
      {"zanvo_reserve", ztypes::amount_to_text(z)},
      {"zwbtc_reserve_satoshis", ztypes::amount_to_text(b)},
      {"zwbtc_reserve_btc", zbridge::btc_text(b)},
      {"spot_price_zanvo_per_satoshi", ztypes::amount_to_text(per_sat)},
      {"spot_price_zanvo_per_btc", ztypes::amount_to_text(per_btc)},
      {"zwbtc_total_supply_satoshis", ztypes::amount_to_text(chain.zwbtc_total_supply)},
      {"fee_bps", "30"},
      {"constant_k", "500000000000000"},
  };
  return j.dump();
}

}  // namespace zchain
