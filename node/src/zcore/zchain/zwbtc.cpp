// zWBTC balances, the withdrawal records' payout mark and the zWBTC/ZANVO
// pool figures. The changes themselves are in bridge_ledger.cpp.
#include <fmt/format.h>


#include "zcore/zbridge/bridge_rules.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/amount_codec.hpp"

namespace zchain {
namespace {

// Commits the savepoint's changes, or undoes them and reports the store's text.
ztypes::Status commit_or_undo(Blockchain& chain, detail::Savepoint& sp, std::string_view what) {
  // An empty second argument commits only what is already marked as changed in the chain. The
  // savepoint is settled on both paths, rolled back or released.
  if (auto s = detail::commit_batch(chain, {}); !s.ok()) {
    detail::rollback(chain, sp);
    return ztypes::err(s.code(), fmt::format("Failed to store {}: {}", what, s.error()));
  }
  detail::release(chain, sp);
  return {};
}

}  // namespace

// The record is changed in memory before the store is asked to commit, so a failed commit has to
// be answered by putting it back. A second call for a sent withdrawal is refused, which keeps the
// first payout txid from being overwritten.
ztypes::Status mark_withdrawal_sent(Blockchain& chain, const std::string& id, const std::string& btc_txid) {
  for (auto& w : chain.bridge.btc_withdrawals) {
    if (w.id != id) continue;
    if (w.status == "sent") return ztypes::err("Withdrawal already marked as sent");
    w.status = "sent";
    w.btc_outbound_txid = btc_txid;
    chain.books.journal.withdrawals_dirty = true;
    auto sp = detail::open_savepoint(chain);
    // The record was altered before the savepoint was opened, so its two fields are restored by
    // hand here.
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

BridgePool bridge_pool(const Blockchain& chain) {
  BridgePool pool;
  pool.zanvo_reserve = chain.zwbtc.zwbtc_pool_zanvo_reserve;
  pool.zwbtc_reserve_satoshis = chain.zwbtc.zwbtc_pool_btc_reserve;
  // Whole units only: 1,000 against 3 satoshis gives 333, and an empty satoshi reserve gives 0
  // instead of a division by zero.
  const Amount per_sat = pool.zwbtc_reserve_satoshis == 0 ? 0 : pool.zanvo_reserve / pool.zwbtc_reserve_satoshis;
  pool.spot_price_zanvo_per_satoshi = per_sat;
  // Built from the rounded price, so 333 becomes 33,300,000,000. The limit is tested before
  // multiplying because the product itself would wrap.
  pool.spot_price_zanvo_per_btc =
      per_sat > ztypes::kAmountMax / 100'000'000 ? ztypes::kAmountMax : per_sat * 100'000'000;
  pool.zwbtc_total_supply_satoshis = chain.zwbtc.zwbtc_total_supply;
  return pool;
}

}  // namespace zchain
