// The bridge's changes to the chain: each signed change is single-use, and
// the signature's guard key is stored in the batch of the change it allowed.
// The native side of a swap is queued as a system record so that replay and
// peers apply it too.
#include <fmt/format.h>

#include <algorithm>

#include "zcore/zbridge/bitcoin_address.hpp"
#include "zcore/zbridge/bridge_rules.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/amount_codec.hpp"

namespace zchain {
namespace {

// The check, the query and the stored row share this one prefix. If the writer used a different
// one, a stored guard would not be found under the key the lookups are given.
constexpr std::string_view kUsedPrefix = detail::kStateBridgeUsedPrefix;

// Runs first in each operation that takes a guard, before a savepoint is opened, so a refusal here
// has nothing to undo.
ztypes::Status guard_free(const Blockchain& chain, const std::string& guard) {
  if (auto free = detail::check_guard_free(chain, chain.bridge.used_bridge_signatures, kUsedPrefix, guard); !free.ok())
    return free;
  return {};
}

// Builds the row that marks a guard as spent, keyed by prefix plus guard. An empty guard yields an
// empty batch, so the change is still committed but no marker is stored.
zcore::WriteBatch guard_batch(const std::string& guard) {
  zcore::WriteBatch batch;
  if (!guard.empty()) batch.put(std::string(kUsedPrefix) + guard, "");
  return batch;
}

// Writes the savepoint's changes with the guard; on failure puts everything back.
ztypes::Status commit_guarded(Blockchain& chain, detail::Savepoint& sp, const std::string& guard, std::string_view what,
                              bool native) {
  // Set before the commit so that the queued system record of a swap counts as an unsaved pending
  // change. Wrap, unwrap, deposit and withdrawal queue no such record and pass false.
  if (native) chain.books.journal.pending_dirty = true;
  // The guard row travels in the same batch call as the change, so the two are not stored by
  // separate calls from here. Callers must finish all their in-memory edits before this point.
  if (auto s = detail::commit_batch(chain, guard_batch(guard)); !s.ok()) {
    detail::rollback(chain, sp);
    return ztypes::err(s.code(), fmt::format("Failed to store {}: {}", what, s.error()));
  }
  detail::release(chain, sp);
  // The in-memory set learns the guard only after the commit succeeded. Inserting it earlier would
  // leave the guard marked as used after a failed store, and the same signed request could not be
  // tried again.
  if (!guard.empty()) chain.bridge.used_bridge_signatures.insert(guard);
  return {};
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
  // values other than EOF, which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Raises one balance and the total supply together. Both limits are tested before either is
// written, so an error leaves the ledger as it was. The caller must already hold an open
// savepoint, and commits or rolls back itself.
ztypes::Status credit_zwbtc(Blockchain& chain, const std::string& address, Amount satoshis) {
  const Amount balance = zwbtc_balance_of(chain, address);
  // Compares against the room left, because adding first could wrap around. With a balance 5 below
  // the maximum and a credit of 10, the room is 5, 5 < 10 holds, and the credit is refused.
  if (ztypes::kAmountMax - balance < satoshis || ztypes::kAmountMax - chain.zwbtc.zwbtc_total_supply < satoshis)
    return ztypes::err("zWBTC balance overflow");
  detail::set_zwbtc_balance(chain, address, balance + satoshis);
  chain.zwbtc.zwbtc_total_supply += satoshis;
  return {};
}


}  // namespace

// Looks up under balance_key(address), not the raw text. An address with no entry reads as 0, so
// callers need no separate check for unknown holders.
Amount zwbtc_balance_of(const Blockchain& chain, std::string_view address) {
  auto it = chain.zwbtc.zwbtc_balances.find(balance_key(address));
  return it == chain.zwbtc.zwbtc_balances.end() ? 0 : it->second;
}

bool bridge_signature_used(const Blockchain& chain, const std::string& guard) {
  return detail::guard_taken(chain, chain.bridge.used_bridge_signatures, kUsedPrefix, guard);
}

ztypes::Status bridge_wrap(Blockchain& chain, const std::string& guard, const std::string& address, Amount satoshis) {
  if (auto s = guard_free(chain, guard); !s.ok()) return s;
  auto sp = detail::open_savepoint(chain);
  // The credit runs inside the savepoint, so its failure has to roll back here; commit_guarded
  // does that only for failures of its own.
  if (auto s = credit_zwbtc(chain, address, satoshis); !s.ok()) {
    detail::rollback(chain, sp);
    return s;
  }
  return commit_guarded(chain, sp, guard, "zWBTC mint", false);
}

ztypes::Status bridge_unwrap(Blockchain& chain, const std::string& guard, const std::string& address, Amount satoshis) {
  if (auto s = guard_free(chain, guard); !s.ok()) return s;
  const Amount balance = zwbtc_balance_of(chain, address);
  // This check must come before the subtraction below, which would otherwise go below zero.
  // Burning the whole balance is allowed, as equal amounts pass.
  if (balance < satoshis)
    return ztypes::err(fmt::format("Insufficient zWBTC balance: {} < {}", ztypes::amount_to_text(balance),
                                   ztypes::amount_to_text(satoshis)));
  auto sp = detail::open_savepoint(chain);
  detail::set_zwbtc_balance(chain, address, balance - satoshis);
  // The supply stops at zero instead of wrapping: with a supply of 30 and a burn of 50 it becomes
  // 0, while 80 would become 30.
  chain.zwbtc.zwbtc_total_supply = chain.zwbtc.zwbtc_total_supply < satoshis ? 0 : chain.zwbtc.zwbtc_total_supply - satoshis;
  return commit_guarded(chain, sp, guard, "zWBTC burn", false);
}

// Takes no guard: a deposit is made single-use by its Bitcoin transaction id, which is kept in
// processed_btc_deposits.
ztypes::Status bridge_credit_deposit(Blockchain& chain, const std::string& btc_txid, const std::string& recipient,
                                     Amount satoshis) {
  // Hex case must not matter, or the same transaction could be credited twice: "AB12" and "ab12"
  // both become "ab12". Messages still show the id as it was given.
  const std::string key = lower(btc_txid);
  if (chain.bridge.processed_btc_deposits.count(key))
    return ztypes::err(fmt::format("Bitcoin deposit already processed: {}", btc_txid));
  if (satoshis == 0) return ztypes::err("Satoshis must be > 0");
  if (recipient.empty()) return ztypes::err("zanvo_recipient required");
  auto sp = detail::open_savepoint(chain);
  if (auto s = credit_zwbtc(chain, recipient, satoshis); !s.ok()) {
    detail::rollback(chain, sp);
    return s;
  }
  // The id is recorded and put in the journal before the commit, so that the store step can see it
  // along with the new balance.
  chain.bridge.processed_btc_deposits.insert(key);
  chain.books.journal.new_deposit_ids.push_back(key);
  if (auto s = commit_guarded(chain, sp, "", "Bitcoin deposit", false); !s.ok()) {
    // commit_guarded has already rolled back the savepoint; the id is taken out here by hand so
    // that the deposit can be submitted again.
    chain.bridge.processed_btc_deposits.erase(key);
    chain.books.journal.new_deposit_ids.clear();
    return s;
  }
  detail::log(chain).out(fmt::format("🟠 zWBTC MINTED (real BTC verified): {} BTC → {} (txid: {})",
                                     zbridge::btc_text(satoshis), zbridge::escape_log_field(recipient),
                                     zbridge::escape_log_field(btc_txid)));
  return {};
}

ztypes::Result<QueuedWithdrawal> bridge_queue_withdrawal(Blockchain& chain, const std::string& guard,
                                                         const std::string& address, Amount satoshis,
                                                         const std::string& destination) {
  if (auto s = guard_free(chain, guard); !s.ok()) return std::move(s).take_error();
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the string.
  const bool bc1 = destination.size() > 2 && destination.rfind("bc1", 0) == 0;
  // A payout nobody can make would strand the burned zWBTC: check the whole form.
  if ((!bc1 && destination.rfind('1', 0) != 0 && destination.rfind('3', 0) != 0) ||
      !zbridge::is_mainnet_bitcoin_address(destination))
    return ztypes::err("Invalid Bitcoin address (must start with bc1, 1, or 3)");
  const Amount balance = zwbtc_balance_of(chain, address);
  if (balance < satoshis)
    return ztypes::err(fmt::format("Insufficient zWBTC balance: {} < {}", ztypes::amount_to_text(balance),
                                   ztypes::amount_to_text(satoshis)));
  const std::int64_t created_at = detail::clock(chain).now().seconds;
  // Counted before the push, so it is the 1-based place of the new entry: with 4 withdrawals
  // queued, the nonce is 5. It is returned to the caller even when the id did not need it.
  const std::uint64_t nonce = chain.bridge.btc_withdrawals.size() + 1;
  std::string id = zbridge::withdrawal_id(address, satoshis, destination, created_at);
  // Two equal requests in one second: the later one gets an id of its own.
  const auto taken = [&](const std::string& candidate) {
    return std::any_of(chain.bridge.btc_withdrawals.begin(), chain.bridge.btc_withdrawals.end(),
                       [&](const BtcWithdrawal& w) { return w.id == candidate; });
  };
  // The nonce enters the id only on a clash, so the usual id depends just on address, amount,
  // destination and second.
  if (taken(id)) id = zbridge::withdrawal_id(address, satoshis, destination, created_at, nonce);
  auto sp = detail::open_savepoint(chain);
  detail::set_zwbtc_balance(chain, address, balance - satoshis);
  chain.zwbtc.zwbtc_total_supply = chain.zwbtc.zwbtc_total_supply < satoshis ? 0 : chain.zwbtc.zwbtc_total_supply - satoshis;
  // The burn and the queue entry are made under one savepoint and one commit, so zWBTC is not
  // destroyed without a matching payout request.
  chain.bridge.btc_withdrawals.push_back(BtcWithdrawal{id, address, destination, satoshis, "pending", std::nullopt, created_at});
  chain.books.journal.withdrawals_dirty = true;
  if (auto s = commit_guarded(chain, sp, guard, "withdrawal", false); !s.ok()) {
    // The new entry is still the last one, so pop_back removes exactly it after the balances were
    // rolled back.
    chain.bridge.btc_withdrawals.pop_back();
    return std::move(s).take_error();
  }
  // The log shows just the first 16 characters of the id; the caller gets it in full.
  detail::log(chain).out(fmt::format("🟠 zWBTC BURNED + withdrawal queued: {} BTC from {} → {} (id: {})",
                                     zbridge::btc_text(satoshis), zbridge::escape_log_field(address),
                                     zbridge::escape_log_field(destination), id.substr(0, 16)));
  return QueuedWithdrawal{id, nonce};
}

ztypes::Result<Amount> bridge_swap_zanvo_for_zwbtc(Blockchain& chain, const std::string& guard,
                                                   const std::string& address, Amount amount) {
  if (auto s = guard_free(chain, guard); !s.ok()) return std::move(s).take_error();
  const Amount available = detail::spendable(chain, address);
  if (available < amount)
    return ztypes::err(fmt::format("Insufficient ZANVO balance: {} < {}", ztypes::amount_to_text(available),
                                   ztypes::amount_to_text(amount)));
  // The quote only computes the output and the new reserves; they are assigned further down, once
  // every check has passed.
  auto quote = zbridge::quote_zanvo_for_zwbtc(chain.zwbtc.zwbtc_pool_zanvo_reserve, chain.zwbtc.zwbtc_pool_btc_reserve, amount);
  if (!quote.ok()) return ztypes::err(quote.error());
  const Amount zbalance = zwbtc_balance_of(chain, address);
  if (ztypes::kAmountMax - zbalance < quote->out || ztypes::kAmountMax - chain.zwbtc.zwbtc_total_supply < quote->out)
    return ztypes::err("zWBTC balance overflow");
  auto sp = detail::open_savepoint(chain);
  detail::debit(chain, address, amount);
  detail::add_royalty(chain, detail::royalty_of(amount));
  // The record names the address on both sides, and the label marks it as a swap into the pool. It
  // carries the native amount, not the zWBTC received.
  detail::queue_system_record(chain, balance_key(address), balance_key(address), amount, kSwapInLabel);
  chain.zwbtc.zwbtc_pool_zanvo_reserve = quote->new_zanvo_reserve;
  chain.zwbtc.zwbtc_pool_btc_reserve = quote->new_btc_reserve;
  detail::set_zwbtc_balance(chain, address, zbalance + quote->out);
  chain.zwbtc.zwbtc_total_supply += quote->out;
  // On failure commit_guarded rolls back the savepoint itself, so only the error is passed on.
  if (auto s = commit_guarded(chain, sp, guard, "swap", true); !s.ok()) return std::move(s).take_error();
  return quote->out;
}

ztypes::Result<Amount> bridge_swap_zwbtc_for_zanvo(Blockchain& chain, const std::string& guard,
                                                   const std::string& address, Amount satoshis) {
  if (auto s = guard_free(chain, guard); !s.ok()) return std::move(s).take_error();
  const Amount zbalance = zwbtc_balance_of(chain, address);
  if (zbalance < satoshis)
    return ztypes::err(fmt::format("Insufficient zWBTC balance: {} < {}", ztypes::amount_to_text(zbalance),
                                   ztypes::amount_to_text(satoshis)));
  auto quote = zbridge::quote_zwbtc_for_zanvo(chain.zwbtc.zwbtc_pool_zanvo_reserve, chain.zwbtc.zwbtc_pool_btc_reserve, satoshis);
  if (!quote.ok()) return ztypes::err(quote.error());
  const std::string treasury(zcore::kTreasuryAddress);
  // The treasury pays out coins it holds; it never creates them.
  if (balance_of(chain, treasury) < quote->out) return ztypes::err("Insufficient liquidity in zWBTC pool");
  // Checked before the savepoint is opened, so that the treasury is not debited for a payout the
  // recipient's balance cannot hold.
  if (ztypes::kAmountMax - balance_of(chain, address) < quote->out) return ztypes::err("Overflow ZANVO balance");
  auto sp = detail::open_savepoint(chain);
  detail::set_zwbtc_balance(chain, address, zbalance - satoshis);
  chain.zwbtc.zwbtc_total_supply = chain.zwbtc.zwbtc_total_supply < satoshis ? 0 : chain.zwbtc.zwbtc_total_supply - satoshis;
  chain.zwbtc.zwbtc_pool_btc_reserve = quote->new_btc_reserve;
  chain.zwbtc.zwbtc_pool_zanvo_reserve = quote->new_zanvo_reserve;
  detail::debit(chain, treasury, quote->out);
  detail::credit(chain, address, quote->out);
  // The royalty is worked out on the ZANVO side in both directions: here on the payout, in the
  // opposite swap on the amount paid in.
  detail::add_royalty(chain, detail::royalty_of(quote->out));
  detail::queue_system_record(chain, treasury, balance_key(address), quote->out, kSwapOutLabel);
  if (auto s = commit_guarded(chain, sp, guard, "swap", true); !s.ok()) return std::move(s).take_error();
  return quote->out;
}

}  // namespace zchain
