// The wrapped-bitcoin ledger, withdrawals and the zWBTC/ZANVO pool. Every
// change is stored before the operation answers.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"

namespace zchain {
namespace {

constexpr Amount kPoolK = 500'000'000'000'000;
constexpr Amount kSwapFeeBps = 30;

std::string btc_text(Amount sats) {
  return fmt::format("{}.{:0>8}", ztypes::amount_to_text(sats / 100'000'000), ztypes::amount_to_text(sats % 100'000'000));
}

// Commits the savepoint's changes, or undoes them and reports the store's text.
ztypes::Status commit_or_undo(Blockchain& chain, detail::Savepoint& sp, std::string_view what) {
  if (auto s = detail::commit_batch(chain, {}); !s.ok()) {
    detail::rollback(chain, sp);
    return ztypes::err(fmt::format("Failed to store {}: {}", what, s.error()));
  }
  detail::release(chain, sp);
  return {};
}

ztypes::Status burn_checked(Blockchain& chain, const std::string& address, Amount satoshis) {
  const Amount balance = zwbtc_balance_of(chain, address);
  if (balance < satoshis)
    return ztypes::err(fmt::format("Insufficient zWBTC balance: {} < {}", ztypes::amount_to_text(balance),
                                   ztypes::amount_to_text(satoshis)));
  detail::set_zwbtc_balance(chain, address, balance - satoshis);
  chain.zwbtc_total_supply = chain.zwbtc_total_supply < satoshis ? 0 : chain.zwbtc_total_supply - satoshis;
  return {};
}

}  // namespace

Amount zwbtc_balance_of(const Blockchain& chain, std::string_view address) {
  auto it = chain.zwbtc_balances.find(std::string(address));
  return it == chain.zwbtc_balances.end() ? 0 : it->second;
}

ztypes::Status zwbtc_mint(Blockchain& chain, const std::string& address, Amount satoshis) {
  const Amount balance = zwbtc_balance_of(chain, address);
  if (ztypes::kAmountMax - balance < satoshis) return ztypes::err("Overflow zWBTC balance");
  auto sp = detail::open_savepoint(chain);
  detail::set_zwbtc_balance(chain, address, balance + satoshis);
  chain.zwbtc_total_supply = detail::saturating_add(chain.zwbtc_total_supply, satoshis);
  return commit_or_undo(chain, sp, "zWBTC mint");
}

ztypes::Status credit_btc_deposit(Blockchain& chain, const std::string& btc_txid, const std::string& address,
                                  Amount satoshis) {
  if (chain.processed_btc_deposits.count(btc_txid))
    return ztypes::err(fmt::format("Bitcoin deposit already processed: {}", btc_txid));
  const Amount balance = zwbtc_balance_of(chain, address);
  if (ztypes::kAmountMax - balance < satoshis) return ztypes::err("Overflow zWBTC balance");
  auto sp = detail::open_savepoint(chain);
  detail::set_zwbtc_balance(chain, address, balance + satoshis);
  chain.zwbtc_total_supply = detail::saturating_add(chain.zwbtc_total_supply, satoshis);
  chain.processed_btc_deposits.insert(btc_txid);
  chain.journal.new_deposit_ids.push_back(btc_txid);
  auto status = commit_or_undo(chain, sp, "Bitcoin deposit");
  if (!status.ok()) {
    chain.processed_btc_deposits.erase(btc_txid);
    chain.journal.new_deposit_ids.clear();
  }
  return status;
}

ztypes::Status zwbtc_burn(Blockchain& chain, const std::string& address, Amount satoshis) {
  auto sp = detail::open_savepoint(chain);
  if (auto s = burn_checked(chain, address, satoshis); !s.ok()) {
    detail::rollback(chain, sp);
    return s;
  }
  return commit_or_undo(chain, sp, "zWBTC burn");
}

ztypes::Result<std::string> queue_btc_withdrawal(Blockchain& chain, const std::string& address, Amount satoshis,
                                                 const std::string& destination) {
  const bool bc1 = destination.size() > 2 && destination.rfind("bc1", 0) == 0;
  if (!bc1 && destination.rfind('1', 0) != 0 && destination.rfind('3', 0) != 0)
    return ztypes::err("Invalid Bitcoin address (must start with bc1, 1, or 3)");
  if (zwbtc_balance_of(chain, address) < satoshis)
    return ztypes::err(fmt::format("Insufficient zWBTC balance: {} < {}",
                                   ztypes::amount_to_text(zwbtc_balance_of(chain, address)),
                                   ztypes::amount_to_text(satoshis)));
  const std::int64_t created_at = detail::clock(chain).now().seconds;
  const std::string id = ztypes::sha3_hex_id(fmt::format("btc_withdrawal:{}:{}:{}:{}", address,
                                                         ztypes::amount_to_text(satoshis), destination, created_at));
  // The same request twice in one second would share an id.
  for (const auto& w : chain.btc_withdrawals)
    if (w.id == id) return ztypes::err("Duplicate withdrawal request, retry");
  auto sp = detail::open_savepoint(chain);
  (void)burn_checked(chain, address, satoshis);
  chain.btc_withdrawals.push_back(BtcWithdrawal{id, address, destination, satoshis, "pending", std::nullopt, created_at});
  chain.journal.withdrawals_dirty = true;
  if (auto s = commit_or_undo(chain, sp, "withdrawal"); !s.ok()) {
    chain.btc_withdrawals.pop_back();
    return ztypes::err(s.error());
  }
  detail::log(chain).out(fmt::format("🟠 zWBTC BURNED + withdrawal queued: {} BTC from {} → {} (id: {})",
                                     btc_text(satoshis), address, destination, id.substr(0, 16)));
  return id;
}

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

ztypes::Result<Amount> swap_zanvo_for_zwbtc(Blockchain& chain, const std::string& address, Amount amount) {
  const Amount balance = balance_of(chain, address);
  if (balance < amount)
    return ztypes::err(fmt::format("Insufficient ZANVO balance: {} < {}", ztypes::amount_to_text(balance),
                                   ztypes::amount_to_text(amount)));
  if (amount < ztypes::kUnitsPerCoin) return ztypes::err("Amount too small (< 1 ZANVO)");
  const Amount coins = amount / ztypes::kUnitsPerCoin;
  const Amount fee = coins * kSwapFeeBps / 10'000;
  if (fee >= coins) return ztypes::err("Amount too small after fee");
  if (ztypes::kAmountMax - chain.zwbtc_pool_zanvo_reserve < coins - fee) return ztypes::err("Overflow zanvo reserve");
  const Amount new_zanvo = chain.zwbtc_pool_zanvo_reserve + (coins - fee);
  const Amount new_btc = kPoolK / new_zanvo;
  if (new_btc >= chain.zwbtc_pool_btc_reserve) return ztypes::err("Insufficient liquidity in zWBTC pool");
  const Amount out = chain.zwbtc_pool_btc_reserve - new_btc;
  if (ztypes::kAmountMax - zwbtc_balance_of(chain, address) < out) return ztypes::err("Overflow zWBTC balance");
  auto sp = detail::open_savepoint(chain);
  detail::debit(chain, address, amount);
  chain.zwbtc_pool_zanvo_reserve = new_zanvo;
  chain.zwbtc_pool_btc_reserve = new_btc;
  detail::set_zwbtc_balance(chain, address, zwbtc_balance_of(chain, address) + out);
  chain.zwbtc_total_supply = detail::saturating_add(chain.zwbtc_total_supply, out);
  detail::add_royalty(chain, detail::royalty_of(amount));
  if (auto s = commit_or_undo(chain, sp, "swap"); !s.ok()) return ztypes::err(s.error());
  return out;
}

ztypes::Result<Amount> swap_zwbtc_for_zanvo(Blockchain& chain, const std::string& address, Amount satoshis) {
  const Amount zbalance = zwbtc_balance_of(chain, address);
  if (zbalance < satoshis)
    return ztypes::err(fmt::format("Insufficient zWBTC balance: {} < {}", ztypes::amount_to_text(zbalance),
                                   ztypes::amount_to_text(satoshis)));
  const Amount fee = satoshis * kSwapFeeBps / 10'000;
  if (fee >= satoshis) return ztypes::err("Amount too small after fee");
  if (ztypes::kAmountMax - chain.zwbtc_pool_btc_reserve < satoshis - fee) return ztypes::err("Overflow btc reserve");
  const Amount new_btc = chain.zwbtc_pool_btc_reserve + (satoshis - fee);
  const Amount new_zanvo = kPoolK / new_btc;
  if (new_zanvo >= chain.zwbtc_pool_zanvo_reserve) return ztypes::err("Insufficient liquidity in zWBTC pool");
  const Amount out = (chain.zwbtc_pool_zanvo_reserve - new_zanvo) * ztypes::kUnitsPerCoin;
  // The treasury pays the coins out; it may not create them.
  if (balance_of(chain, zcore::kTreasuryAddress) < out) return ztypes::err("Insufficient treasury balance for zWBTC swap");
  if (ztypes::kAmountMax - balance_of(chain, address) < out) return ztypes::err("Overflow ZANVO balance");
  auto sp = detail::open_savepoint(chain);
  detail::set_zwbtc_balance(chain, address, zbalance - satoshis);
  chain.zwbtc_total_supply = chain.zwbtc_total_supply < satoshis ? 0 : chain.zwbtc_total_supply - satoshis;
  chain.zwbtc_pool_btc_reserve = new_btc;
  chain.zwbtc_pool_zanvo_reserve = new_zanvo;
  detail::credit(chain, address, out);
  detail::debit(chain, std::string(zcore::kTreasuryAddress), out);
  if (out != 0) detail::add_royalty(chain, detail::royalty_of(out));
  if (auto s = commit_or_undo(chain, sp, "swap"); !s.ok()) return ztypes::err(s.error());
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
      {"zwbtc_reserve_btc", btc_text(b)},
      {"spot_price_zanvo_per_satoshi", ztypes::amount_to_text(per_sat)},
      {"spot_price_zanvo_per_btc", ztypes::amount_to_text(per_btc)},
      {"zwbtc_total_supply_satoshis", ztypes::amount_to_text(chain.zwbtc_total_supply)},
      {"fee_bps", "30"},
      {"constant_k", "500000000000000"},
  };
  return j.dump();
}

}  // namespace zchain
