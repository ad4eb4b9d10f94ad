// The Bitcoin bridge methods, rows of the node's method table. Parameters and
// signatures are checked before any lock; the chain lock and the bridge lock
// are taken one at a time (only the bridge information takes bridge inside
// chain), and nothing is locked while the deposit verifier asks the explorer.
#include "zapi/rpc/bridge_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <string>

#include "node/chain_lock.hpp"
#include "node/write_path.hpp"
#include "zapi/rpc/explorer_calls.hpp"
#include "zapi/rpc/params.hpp"
#include "zcore/zbridge/bridge_state.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/log.hpp"
#include "ztypes/zsign.hpp"

namespace zapi {
namespace {

using zbridge::Amount;
using zbridge::BridgeSettings;
using zbridge::btc_text;

// Amounts are a JSON integer within 64 bits or a decimal text within 128 bits.
constexpr WideIntegers kAmounts = WideIntegers::Refused;

// Decimal text of an amount. Most answers send it as a JSON string, because an Amount can be wider
// than the 64-bit integers the JSON type holds; only the per-lock amounts in status are spliced in
// unquoted.
std::string digits(Amount v) { return ztypes::amount_to_text(v); }

JsonRpcResponse bad(std::string text) { return rpc_invalid_params("Invalid params: " + text); }

// verify_signature's outcome: true, false, or the error's text.
struct Verdict {
  // Means something only when error is empty: an error says the check could not be carried out,
  // while a plain false says the signature does not match.
  bool ok = false;
  std::optional<std::string> error;
};
// Callers that answer a user test error first, then ok, to give two different refusals.
// sign_withdrawal looks at ok alone, so there a check that fails with an error counts as no match.
Verdict check_signature(std::string_view text, std::string_view signature, std::string_view address) {
  auto v = ztypes::verify_signature(text, signature, address);
  if (!v.ok()) return {false, v.error().text()};
  return {v.value(), std::nullopt};
}

// The handlers behind the bridge's method names. They are const and one object serves all rows:
// the settings stay fixed after construction, and what changes lives in the node's chain and
// bridge state, reached under their locks. The signed methods share one shape: read parameters,
// rebuild the signed text, check the signature, then change the chain.
class Bridge {
 public:
  explicit Bridge(std::shared_ptr<const BridgeSettings> settings) : s_(std::move(settings)) {}

  using Method = JsonRpcResponse (Bridge::*)(const json& p, node::AppState& st, const RpcContext& ctx) const;

 private:
  // Hands back exactly what the callback returns, references included. Callbacks should therefore
  // return values: a reference into the bridge state would still be in use after the lock is let
  // go.
  template <class F>
  static decltype(auto) with_bridge(node::AppState& st, F&& f) {
    return st.bridge->with(std::forward<F>(f));
  }

  // ---- lock records ----

  JsonRpcResponse lock(const json& p, node::AppState& st, const RpcContext&) const {
    // A missing amount becomes 0 here, so the one test for 0 below refuses both an absent amount
    // and an explicit zero. The other handlers read their amounts the same way.
    const Amount amount = amount_param(p, "amount", kAmounts).value_or(0);
    const std::string to_chain = has_text(p, "to_chain") ? text_param(p, "to_chain") : "zanvo";
    const std::string recipient = text_param(p, "recipient");
    const std::string proof = text_param(p, "proof");
    if (amount == 0 || recipient.empty() || proof.empty()) return bad("amount, recipient, proof required");
    // Works on the bridge state alone; the chain lock is not taken. The result is carried out of
    // the callback, so the answer is built with no lock held.
    auto id = with_bridge(st, [&](zbridge::BridgeState& b) {
      return zbridge::lock_funds_for_mint(b, amount, to_chain, recipient, proof);
    });
    if (!id.ok()) return rpc_refusal(id.error());
    return rpc_result(json{{"status", "locked_and_minted"}, {"tx_id", *id}});
  }

  // Takes the record's tx_id and a proof, both of which must be non-empty, and leaves the decision
  // to unlock_funds under the bridge lock. Its error text becomes the refusal.
  JsonRpcResponse unlock(const json& p, node::AppState& st, const RpcContext&) const {
    const std::string tx_id = text_param(p, "tx_id");
    const std::string proof = text_param(p, "proof");
    if (tx_id.empty() || proof.empty()) return bad("tx_id, proof required");
    auto done = with_bridge(st, [&](zbridge::BridgeState& b) { return zbridge::unlock_funds(b, tx_id, proof); });
    if (!done.ok()) return rpc_refusal(done.error());
    return rpc_result(json{{"status", "burned_and_unlocked"}});
  }

  JsonRpcResponse status(const json&, node::AppState& st, const RpcContext&) const {
    // Amounts past 2^64 are written as exact integer literals.
    std::string text = with_bridge(st, [](const zbridge::BridgeState& b) {
      // Written by hand as text, since the JSON type would not keep an integer wider than 64 bits
      // exact. With no lock records the loop adds nothing and locked_funds is an empty object.
      std::string out = "{\"locked_funds\":{";
      bool first = true;
      for (const auto& [id, amount] : b.locked_funds) {
        if (!first) out += ',';
        first = false;
        // dump puts the id in quotes and escapes it, so an id containing a quote cannot break the
        // object built by hand. An id a1 with amount 5 is written as "a1":5.
        out += json(id).dump() + ":" + digits(amount);
      }
      out += "},\"total_locked\":\"" + zbridge::total_locked_text(b) + "\"}";
      return out;
    });
    return rpc_result_text(std::move(text));
  }

  // Gathers counters from both states and adds the fixed settings afterwards, with no lock held.
  JsonRpcResponse info(const json&, node::AppState& st, const RpcContext&) const {
    json result;
    with_chain(st, [&](const zchain::Blockchain& chain) {
      // Pending withdrawals are counted from the chain's records, tracked ones from the bridge's
      // register. The two can differ, for one because request_withdrawal writes the chain first
      // and the register after it.
      const auto pending = zchain::list_pending_withdrawals(chain.bridge.btc_withdrawals).size();
      // The one place here where the locks are nested, chain outside and bridge inside. Code that
      // took them the other way round could deadlock with this call, so nothing under the bridge
      // lock may ask for the chain.
      with_bridge(st, [&](const zbridge::BridgeState& b) {
        result["oracle_attestations"] = b.attestation_count;
        result["tracked_withdrawals"] = b.withdrawals.size();
        result["oracle_threshold"] = b.threshold;
      });
      result["pending_withdrawals"] = pending;
      result["processed_deposits"] = chain.bridge.processed_btc_deposits.size();
      result["total_zwbtc_supply_satoshis"] = digits(chain.zwbtc.zwbtc_total_supply);
    });
    result["bridge_fee_bps"] = s_->bridge_fee_bps;
    result["bridge_type"] = "Bitcoin Mainnet ↔ Zanvo Network Chain";
    result["custody_address"] = s_->custody_address;
    result["decimals"] = 8;
    result["how_to_deposit"] = {{"step1", "Send BTC to the custody_address"},
                                {"step2", "Wait for min_confirmations"},
                                {"step3", "Call submit_btc_deposit with { btc_txid, zanvo_recipient }"}};
    result["how_to_withdraw"] = {
        {"step1", "Call request_btc_withdrawal with { zanvo_address, satoshis, btc_destination, signature }"},
        {"step2", "Wait for bridge operator to send BTC (usually < 1h)"},
        {"step3", "Track with get_btc_withdrawals"}};
    result["max_satoshis"] = s_->max_satoshis;
    result["min_confirmations"] = s_->min_confirmations;
    result["min_satoshis"] = s_->min_satoshis;
    result["vault_address"] = s_->vault_address;
    result["verification_api"] = s_->verification_api;
    result["zwbtc_contract"] = s_->zwbtc_contract;
    return rpc_result(std::move(result));
  }

  // ---- withdrawals ----

  JsonRpcResponse request_withdrawal(const json& p, node::AppState& st, const RpcContext&) const {
    // Burns the owner's zWBTC and queues a Bitcoin payment. The chain record is made first, then
    // the request is entered in the bridge's register, where sign_withdrawal collects the oracles'
    // approvals.
    const std::string owner = text_param(p, "zanvo_address");
    if (owner.empty()) return bad("zanvo_address required");
    const Amount sats = amount_param(p, "satoshis", kAmounts).value_or(0);
    if (sats == 0) return bad("satoshis must be > 0");
    const std::string dest = text_param(p, "btc_destination");
    if (dest.empty()) return bad("btc_destination (Bitcoin address) required");
    const std::string sig = text_param(p, "signature");
    if (sig.empty()) return bad("signature required (sign btc_withdrawal:{btc_destination}:{satoshis}:{zanvo_address})");
    // The signed text covers destination, amount and owner, so changing one of them after signing
    // makes the check fail. It is checked against the owner's own address, which is what ties the
    // request to the account being debited.
    const std::string text = zbridge::withdrawal_text(dest, sats, owner);
    const Verdict v = check_signature(text, sig, owner);
    if (v.error) return rpc_refusal("Signature verification error: " + *v.error);
    if (!v.ok) return rpc_refusal("Invalid signature for btc_withdrawal");
    // Both limits are inclusive and apply to the full amount, before the fee. The upper one also
    // matters for the narrowing to 64 bits further down: a value let through here must fit, which
    // holds as long as the setting itself does.
    if (sats < s_->min_satoshis)
      return rpc_refusal(fmt::format("Withdrawal too small: {} satoshis (minimum {})", digits(sats), s_->min_satoshis));
    if (sats > s_->max_satoshis)
      return rpc_refusal(fmt::format("Withdrawal too large: {} satoshis (maximum {})", digits(sats), s_->max_satoshis));
    // The fee comes out of the Bitcoin paid, not on top of the burn. With a fee of 500 on 100000
    // satoshis, the chain is asked to queue 100000 and btc_to_receive is 99500.
    const Amount fee = zbridge::bridge_fee(sats, s_->bridge_fee_bps);
    const Amount net = sats - fee;
    const std::string guard = zbridge::signature_guard(text, sig).value_or("");
    // From here until the request is registered below, the withdrawal exists on the chain but not
    // in the register, so sign_withdrawal answers that its nonce is unknown.
    auto queued = node::change_chain(st, [&](zchain::Blockchain& chain) {
      return zchain::bridge_queue_withdrawal(chain, guard, owner, sats, dest);
    });
    if (!queued.ok()) return rpc_refusal(queued.error());
    // The chain has already queued the withdrawal, so the outcome of registering does not change
    // the answer. A missing entry can be rebuilt from the pending chain records by
    // restore_withdrawal_requests.
    zbridge::WithdrawalRequest request;
    request.zanvo_address = owner;
    request.btc_destination = dest;
    // The nonce is the key under which sign_withdrawal finds the request.
    // restore_withdrawal_requests computes it again from the record's position in the chain, so
    // the two ways of numbering have to agree.
    request.nonce = queued->nonce;
    request.satoshis = static_cast<std::uint64_t>(sats);
    request.btc_to_receive = static_cast<std::uint64_t>(net);
    request.withdrawal_id = queued->id;
    (void)with_bridge(st, [&](zbridge::BridgeState& b) { return zbridge::register_withdrawal_request(b, request); });
    // Read under a new lock after the burn, so it is the balance at this moment: another change to
    // the same account may have come in between.
    const Amount left = with_chain(st, [&](const zchain::Blockchain& chain) { return zchain::zwbtc_balance_of(chain, owner); });
    return rpc_result(json{
        {"bridge_fee_bps", s_->bridge_fee_bps},
        {"bridge_fee_satoshis", digits(fee)},
        {"btc_destination", dest},
        {"btc_to_receive", btc_text(net)},
        {"message",
         "zWBTC burned. BTC will be sent to your Bitcoin address by the bridge operator. Track with get_btc_withdrawals."},
        {"new_zwbtc_balance_satoshis", digits(left)},
        {"satoshis_burned", digits(sats)},
        {"status", "withdrawal_queued"},
        {"vault_address", s_->vault_address},
        {"withdrawal_id", queued->id},
        {"zanvo_address", owner},
    });
  }

  // Lists the chain's withdrawal records, all of them when no address is given. The JSON is built
  // under the chain lock because the loop reads the records in place, so the time the lock is held
  // grows with their number.
  JsonRpcResponse list_withdrawals(const json& p, node::AppState& st, const RpcContext&) const {
    const std::string owner = text_param(p, "zanvo_address");
    return with_chain(st, [&](const zchain::Blockchain& chain) {
      json items = json::array();
      std::size_t pending = 0;
      for (const auto& w : chain.bridge.btc_withdrawals) {
        // Counted before the address filter, so pending covers all owners while total covers only
        // the records listed. With three records, two of them pending, and one belonging to the
        // address asked for, the answer has pending 2 and total 1.
        pending += w.status == "pending";
        if (!owner.empty() && w.zanvo_address != owner) continue;
        items.push_back(json{{"btc_amount", btc_text(w.satoshis)},
                             {"btc_destination", w.btc_destination},
                             {"btc_outbound_txid", w.btc_outbound_txid ? json(*w.btc_outbound_txid) : json(nullptr)},
                             {"created_at", w.created_at},
                             {"id", w.id},
                             {"satoshis", digits(w.satoshis)},
                             {"status", w.status},
                             {"zanvo_address", w.zanvo_address}});
      }
      // Taken before items is moved into the answer, which leaves it without its elements.
      const auto total = items.size();
      return rpc_result(json{{"pending", pending}, {"total", total}, {"withdrawals", std::move(items)}});
    });
  }

  // Lets the bridge operator close a withdrawal by naming the Bitcoin transaction that paid it.
  // Only the chain's record is changed here; the entry in the bridge's register is not touched.
  JsonRpcResponse mark_sent(const json& p, node::AppState& st, const RpcContext&) const {
    const std::string id = text_param(p, "withdrawal_id");
    if (id.empty()) return bad("withdrawal_id required");
    const std::string txid = text_param(p, "btc_outbound_txid");
    if (!zbridge::is_hex64(txid)) return bad("btc_outbound_txid required (64 hex chars)");
    const std::string sig = text_param(p, "signature");
    if (sig.empty()) return bad("bridge operator signature required");
    // The signature covers the withdrawal id together with the transaction id, so it cannot be
    // used for another pair. It is checked against the operator address from the settings, never
    // an address sent by the caller.
    const Verdict v = check_signature(zbridge::mark_sent_text(id, txid), sig, s_->operator_address);
    if (v.error) return rpc_refusal("Signature error: " + *v.error);
    if (!v.ok) return rpc_refusal("Invalid bridge operator signature");
    auto done = node::change_chain(st, [&](zchain::Blockchain& chain) { return zchain::mark_withdrawal_sent(chain, id, txid); });
    if (!done.ok()) return rpc_refusal(done.error());
    return rpc_result(json{{"btc_outbound_txid", txid},
                           {"message", "BTC withdrawal marked as sent"},
                           {"status", "sent"},
                           {"withdrawal_id", id}});
  }

  // Adds one oracle's approval to a registered withdrawal and reports whether the threshold is now
  // reached. The chain is not read: all that is needed is in the bridge's register.
  JsonRpcResponse sign_withdrawal(const json& p, node::AppState& st, const RpcContext&) const {
    const json* n = param_member(p, "nonce");
    // An absent nonce and one that param_u64 cannot read both end as an empty optional, and so get
    // the same refusal.
    const auto nonce = n ? param_u64(*n) : std::nullopt;
    if (!nonce) return bad("nonce required (u64)");
    const std::string sig = text_param(p, "oracle_signature");
    if (sig.empty()) return bad("oracle_signature required");
    // The whole exchange stays under one bridge lock, signature checks included. The text to check
    // depends on the stored record, and the test for an earlier approval must hold until the new
    // one is added; split in two, two requests from one oracle could both pass the test.
    return with_bridge(st, [&](zbridge::BridgeState& b) -> JsonRpcResponse {
      auto it = b.withdrawals.find(*nonce);
      if (it == b.withdrawals.end()) return rpc_refusal(fmt::format("[ZBridge] Retrait nonce {} introuvable", *nonce));
      const auto& r = it->second;
      // Built from the stored record rather than from the request, so an approval is bound to the
      // id, destination and net amount the register holds.
      const std::string text = zbridge::approval_text(r.nonce, r.withdrawal_id, r.btc_destination, r.btc_to_receive);
      // The request does not say which oracle signed, so each configured one is tried until the
      // signature fits. The pointer leads into b.oracles and is good only inside this callback.
      const std::string* signer = nullptr;
      for (const auto& oracle : b.oracles)
        if (check_signature(text, sig, oracle).ok) {
          signer = &oracle;
          break;
        }
      if (!signer) return rpc_refusal("Signature does not match any bridge oracle");
      // Stored approvals carry no signer, so each is checked again against the oracle just found.
      // Comparing signature texts would not be enough, as one key can produce different signatures
      // for the same text. With one from oracle A stored, a second from A is refused while one
      // from B goes on.
      for (const auto& earlier : r.signatures)
        if (check_signature(text, earlier, *signer).ok)
          return rpc_refusal(fmt::format("Oracle {} already signed withdrawal {}", *signer, *nonce));
      auto reached = zbridge::add_withdrawal_signature(b, *nonce, sig);
      if (!reached.ok()) return rpc_refusal(reached.error());
      // The approval is already recorded at this point; the flag only chooses the wording and
      // status of the answer.
      const bool done = *reached;
      return rpc_result(json{
          {"message", done ? "Oracle threshold reached — Bitcoin transaction ready to broadcast"
                           : "Oracle signature recorded, waiting for more signatures"},
          {"nonce", *nonce},
          {"status", done ? "threshold_reached" : "signature_added"},
          {"threshold_reached", done}});
    });
  }

  // ---- wrap, unwrap, swaps ----

  JsonRpcResponse wrap(const json& p, node::AppState& st, const RpcContext&) const {
    // Mints zWBTC to an address on the bridge operator's word.
    const std::string address = text_param(p, "address");
    // The signature below is the operator's and proves nothing about this address, so its form is
    // tested on its own. In unwrap and the swaps the signature is checked against the address
    // itself, and a non-empty text is enough to go on.
    if (!zbridge::is_native_address(address)) return bad("address required");
    const Amount sats = amount_param(p, "satoshis", kAmounts).value_or(0);
    if (sats == 0) return bad("satoshis must be > 0");
    const std::string sig = text_param(p, "signature");
    if (sig.empty()) return bad("bridge operator signature required");
    // The operation's name is part of the signed text, so a signature made for one operation does
    // not fit another with the same address and amount.
    const std::string text = zbridge::amount_auth_text("wrap_btc", address, sats);
    const Verdict v = check_signature(text, sig, s_->operator_address);
    if (v.error) return rpc_refusal("Signature error: " + *v.error);
    if (!v.ok) return rpc_refusal("Invalid bridge operator signature");
    const std::string guard = zbridge::signature_guard(text, sig).value_or("");
    // The answer is built inside the change, so the balance and the total supply are those right
    // after this mint, before another request can alter them.
    return node::change_chain(st, [&](zchain::Blockchain& chain) -> JsonRpcResponse {
      if (auto s = zchain::bridge_wrap(chain, guard, address, sats); !s.ok()) return rpc_refusal(s.error());
      return rpc_result(json{{"address", address},
                             {"btc_minted", btc_text(sats)},
                             {"new_zwbtc_balance_satoshis", digits(zchain::zwbtc_balance_of(chain, address))},
                             {"satoshis_minted", digits(sats)},
                             {"status", "wrapped"},
                             {"total_zwbtc_supply", digits(chain.zwbtc.zwbtc_total_supply)}});
    });
  }

  // Burns zWBTC held by an address, on the holder's own signature rather than the operator's.
  JsonRpcResponse unwrap(const json& p, node::AppState& st, const RpcContext&) const {
    const std::string address = text_param(p, "address");
    if (address.empty()) return bad("address required");
    const Amount sats = amount_param(p, "satoshis", kAmounts).value_or(0);
    if (sats == 0) return bad("satoshis must be > 0");
    const std::string sig = text_param(p, "signature");
    if (sig.empty()) return bad("signature required (sign unwrap_btc:{address}:{satoshis})");
    // The refusal above spells out the form the holder signs: for 1000 satoshis it is unwrap_btc,
    // the address and 1000, joined by colons. Amounts enter as numbers, so the text must be signed
    // with the amount as amount_auth_text writes it.
    const std::string text = zbridge::amount_auth_text("unwrap_btc", address, sats);
    const Verdict v = check_signature(text, sig, address);
    if (v.error) return rpc_refusal("Signature verification error: " + *v.error);
    if (!v.ok) return rpc_refusal("Invalid signature for unwrap_btc");
    const std::string guard = zbridge::signature_guard(text, sig).value_or("");
    // As in wrap, a refusal from the chain is returned from inside the callback, and the figures
    // of a successful answer are read before the change ends.
    return node::change_chain(st, [&](zchain::Blockchain& chain) -> JsonRpcResponse {
      if (auto s = zchain::bridge_unwrap(chain, guard, address, sats); !s.ok()) return rpc_refusal(s.error());
      return rpc_result(json{{"address", address},
                             {"btc_burned", btc_text(sats)},
                             {"new_zwbtc_balance_satoshis", digits(zchain::zwbtc_balance_of(chain, address))},
                             {"satoshis_burned", digits(sats)},
                             {"status", "unwrapped"},
                             {"total_zwbtc_supply", digits(chain.zwbtc.zwbtc_total_supply)}});
    });
  }

  // Sells ZANVO to the pool for zWBTC. The price is not chosen by the caller: the chain works out
  // the amount paid when the swap runs, and the answer reports it.
  JsonRpcResponse swap_in(const json& p, node::AppState& st, const RpcContext&) const {
    const std::string address = text_param(p, "address");
    if (address.empty()) return bad("address required");
    // Counted in the smallest units, not in whole coins, in spite of the parameter's name; the
    // answer returns the same number as zanvo_in_units.
    const Amount amount = amount_param(p, "amount_zanvo", kAmounts).value_or(0);
    if (amount == 0) return bad("amount_zanvo must be > 0");
    const std::string sig = text_param(p, "signature");
    if (sig.empty()) return bad("signature required (sign swap_zanvo_for_zwbtc:{address}:{amount_zanvo})");
    const std::string text = zbridge::amount_auth_text("swap_zanvo_for_zwbtc", address, amount);
    const Verdict v = check_signature(text, sig, address);
    if (v.error) return rpc_refusal("Signature verification error: " + *v.error);
    if (!v.ok) return rpc_refusal("Invalid signature for swap_zanvo_for_zwbtc");
    const std::string guard = zbridge::signature_guard(text, sig).value_or("");
    return node::change_chain(st, [&](zchain::Blockchain& chain) -> JsonRpcResponse {
      auto out = zchain::bridge_swap_zanvo_for_zwbtc(chain, guard, address, amount);
      if (!out.ok()) return rpc_refusal(out.error());
      // The pool is read after the swap and under the same change, so the reserves and prices
      // shown already include this trade.
      return rpc_result(json{{"address", address},
                             {"direction", "ZANVO → zWBTC"},
                             {"pool", bridge_pool_json(zchain::bridge_pool(chain))},
                             {"status", "swapped"},
                             {"zanvo_in_units", digits(amount)},
                             {"zwbtc_out_btc", btc_text(*out)},
                             {"zwbtc_out_satoshis", digits(*out)}});
    });
  }

  // The opposite direction: zWBTC in, ZANVO out. It signs under its own operation name, so an
  // approval for swap_in does not serve here.
  JsonRpcResponse swap_out(const json& p, node::AppState& st, const RpcContext&) const {
    const std::string address = text_param(p, "address");
    if (address.empty()) return bad("address required");
    const Amount sats = amount_param(p, "satoshis", kAmounts).value_or(0);
    if (sats == 0) return bad("satoshis must be > 0");
    const std::string sig = text_param(p, "signature");
    if (sig.empty()) return bad("signature required (sign swap_zwbtc_for_zanvo:{address}:{satoshis})");
    const std::string text = zbridge::amount_auth_text("swap_zwbtc_for_zanvo", address, sats);
    const Verdict v = check_signature(text, sig, address);
    if (v.error) return rpc_refusal("Signature verification error: " + *v.error);
    if (!v.ok) return rpc_refusal("Invalid signature for swap_zwbtc_for_zanvo");
    const std::string guard = zbridge::signature_guard(text, sig).value_or("");
    return node::change_chain(st, [&](zchain::Blockchain& chain) -> JsonRpcResponse {
      auto out = zchain::bridge_swap_zwbtc_for_zanvo(chain, guard, address, sats);
      if (!out.ok()) return rpc_refusal(out.error());
      // The display text divides by the units in a coin and drops the remainder, so a payout below
      // one coin shows as 0 ZANVO. zanvo_out_units has the exact amount.
      return rpc_result(json{{"address", address},
                             {"direction", "zWBTC → ZANVO"},
                             {"pool", bridge_pool_json(zchain::bridge_pool(chain))},
                             {"status", "swapped"},
                             {"zanvo_out_display", fmt::format("{} ZANVO", digits(*out / ztypes::kUnitsPerCoin))},
                             {"zanvo_out_units", digits(*out)},
                             {"zwbtc_in_satoshis", digits(sats)}});
    });
  }

  JsonRpcResponse balance(const json& p, node::AppState& st, const RpcContext&) const {
    const std::string address = text_param(p, "address");
    if (address.empty()) return bad("address required");
    // Only the number is fetched under the chain lock; both renderings are made from that one
    // value afterwards and so always agree.
    const Amount held = with_chain(st, [&](const zchain::Blockchain& chain) { return zchain::zwbtc_balance_of(chain, address); });
    return rpc_result(
        json{{"address", address}, {"zwbtc_balance_btc", btc_text(held)}, {"zwbtc_balance_satoshis", digits(held)}});
  }

  JsonRpcResponse pool(const json&, node::AppState& st, const RpcContext&) const {
    // The pool figures are worked out under the chain lock, and the JSON is made from them once it
    // is released.
    return rpc_result(bridge_pool_json(with_chain(st, [](const zchain::Blockchain& chain) { return zchain::bridge_pool(chain); })));
  }

  // ---- deposits ----

  JsonRpcResponse deposit(const json& p, node::AppState& st, const RpcContext& ctx) const {
    // Starts a deposit check and answers later. What can be refused cheaply is refused here on the
    // request's thread; asking the explorer and crediting the chain are left to checked_deposit on
    // another thread.
    const std::string txid = text_param(p, "btc_txid");
    if (txid.empty()) return bad("btc_txid required (64 hex chars)");
    const std::string recipient = text_param(p, "zanvo_recipient");
    if (!zbridge::is_native_address(recipient)) return bad("zanvo_recipient required");
    // A transaction id is hex and may be typed in either case, so the lookup uses a lower-case
    // copy: AB12 and ab12 find the same entry. The caller's spelling is kept for the answer. The
    // unsigned char matters because tolower is undefined for negative values.
    std::string key = txid;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Spares the explorer a question about a known deposit. It does not settle the matter, since
    // the lock is released and another check of the same id may be under way; the credit itself
    // gives the final answer.
    const bool seen = with_chain(st, [&](const zchain::Blockchain& chain) { return chain.bridge.processed_btc_deposits.count(key) > 0; });
    if (seen) return rpc_refusal("Bitcoin deposit already processed: " + txid);
    if (!st.deposits) return rpc_refusal("HTTP client build error: explorer not configured");
    ExplorerCalls::Refusal full = ExplorerCalls::Refusal::None;
    // A place is taken before any work is started, so an overload is refused at once instead of
    // queued. When none is given, full tells whether this client's share or the total is used up.
    auto place = calls_->take(ctx.client, full);
    if (!place) {
      return rpc_refusal(full == ExplorerCalls::Refusal::Client
                             ? "Too many deposit checks from this client — retry later"
                             : "Too many deposit checks in progress — retry later");
    }
    // The explorer is asked on a thread of the checks' own: no request
    // thread waits for it, and no lock is held meanwhile.
    JsonRpcResponse waiting;
    // Mutable because place and parts are moved out when it runs, so it can be called only once.
    // It uses this to reach calls_, but the check started inside holds only Parts and its own
    // copies.
    waiting.later = [this, parts = Parts{s_, st.writes, st.bridge, st.deposits}, place = std::move(place), txid,
                     recipient](std::function<void(JsonRpcResponse)> done) mutable {
      calls_->run(std::move(place), [parts = std::move(parts), txid, recipient, done = std::move(done)]() mutable {
        // An answer is set on each path, and done is called once, after the try block. An
        // exception escaping before that would leave the caller without an answer; one thrown by
        // done itself is not caught here and so leads to no second answer.
        JsonRpcResponse answer;
        try {
          answer = checked_deposit(parts, txid, recipient);
        } catch (const std::exception& e) {
          log_failure(*parts.bridge, e.what());
          answer = rpc_refusal("Internal error");
        } catch (...) {
          log_failure(*parts.bridge, "unknown failure");
          answer = rpc_refusal("Internal error");
        }
        done(std::move(answer));
      });
    };
    return waiting;
  }

  // What a deposit check reaches once it has left the request, and nothing
  // more: the node's tables hold the method table, this bridge and the
  // check's own thread, which a check holding them could be the last to let
  // go of, on that very thread.
  struct Parts {
    std::shared_ptr<const BridgeSettings> settings;
    std::shared_ptr<node::WritePath> writes;  // the credit goes through the write path
    // Not null: the wrapper in install_bridge_methods turns calls away when the node has no bridge
    // state.
    std::shared_ptr<util::Shared<zbridge::BridgeState>> bridge;
    // Not null: deposit refuses the request before it builds Parts when no verifier is set.
    std::shared_ptr<zbridge::DepositVerifier> deposits;
  };

  // Static, so it cannot reach the Bridge object, which may be gone by now. It verifies, applies
  // the limits, records an attestation and then credits the chain, taking each lock by itself.
  static JsonRpcResponse checked_deposit(Parts& parts, const std::string& txid, const std::string& recipient) {
    const BridgeSettings& settings = *parts.settings;
    auto verified = parts.deposits->verify(txid, recipient);  // no lock held
    if (!verified.ok()) {
      // Only this kind of refusal is logged, as a person has to deal with it; others just go back
      // to the caller. The txid is text from the request, hence the escaping.
      if (verified.code() == ztypes::ErrorCode::DepositNeedsReview)
        log_line(*parts.bridge, fmt::format("[ZBridge] Deposit needs manual handling: tx {} ({})",
                                            zbridge::escape_log_field(txid), verified.error()));
      return rpc_refusal(verified.error());
    }
    // The amount is the one the verifier reports, since the request carries none. It is what the
    // limits, the fee and the attestation are based on.
    const std::uint64_t amount = *verified;
    // Unlike a withdrawal that is too small or too large, this Bitcoin payment has already been
    // made. The refusal is therefore logged too, so that the payment can be returned by hand.
    // Amounts equal to a limit are accepted.
    if (amount < settings.min_satoshis || amount > settings.max_satoshis) {
      log_line(*parts.bridge, fmt::format("[ZBridge] Deposit out of limits: tx {} amount {} satoshis (manual refund needed)",
                                          zbridge::escape_log_field(txid), amount));
      if (amount < settings.min_satoshis)
        return rpc_refusal(fmt::format("Deposit too small: {} satoshis (minimum {})", amount, settings.min_satoshis));
      return rpc_refusal(fmt::format("Deposit too large: {} satoshis (maximum {})", amount, settings.max_satoshis));
    }
    // The recipient is credited with the net amount only. With a fee of 500 on 100000 satoshis,
    // 99500 are minted, and the answer shows all three numbers.
    const Amount fee = zbridge::bridge_fee(amount, settings.bridge_fee_bps);
    const Amount net = amount - fee;
    // The credit rests on the explorer's verdict alone. This attestation
    // carries no inclusion proof, so the record's Merkle check refuses it
    // (only an all-zero id would pass); the refusal is not an error here.
    zbridge::BtcAttestation att;
    att.tx_id = txid;
    att.merkle_root = std::string(64, '0');
    att.confirmations = settings.min_confirmations;
    att.recipient = recipient;
    att.source = "blockstream_verified";
    // The first configured oracle, or an empty name when the settings list none; calling front on
    // an empty list would be undefined.
    att.oracle = settings.oracles.empty() ? std::string() : settings.oracles.front();
    att.amount_satoshis = amount;
    att.timestamp = static_cast<std::int64_t>(std::time(nullptr));
    parts.bridge->with([&](zbridge::BridgeState& b) { (void)zbridge::add_btc_attestation(b, att); });
    // Goes through the write path held in Parts instead of the node's state, which this thread
    // does not hold. Balance and supply are read within the same change as the credit.
    return node::change_chain(*parts.writes, [&](zchain::Blockchain& chain) -> JsonRpcResponse {
      if (auto s = zchain::bridge_credit_deposit(chain, txid, recipient, net); !s.ok()) return rpc_refusal(s.error());
      return rpc_result(json{{"bridge_fee_bps", settings.bridge_fee_bps},
                             {"bridge_fee_satoshis", digits(fee)},
                             {"btc_minted", btc_text(net)},
                             {"btc_txid", txid},
                             {"custody_address", settings.custody_address},
                             {"message", "zWBTC minted successfully from verified Bitcoin deposit"},
                             {"new_zwbtc_balance_satoshis", digits(zchain::zwbtc_balance_of(chain, recipient))},
                             {"satoshis_deposited", digits(amount)},
                             {"satoshis_minted", digits(net)},
                             {"status", "deposited"},
                             {"total_zwbtc_supply", digits(chain.zwbtc.zwbtc_total_supply)},
                             {"vault_address", settings.vault_address},
                             {"zanvo_recipient", recipient}});
    });
  }

  // Takes the bridge lock to reach the log, so it is called where that lock is not held. Without a
  // log the line is dropped.
  static void log_line(util::Shared<zbridge::BridgeState>& bridge, const std::string& line) {
    bridge.with([&](zbridge::BridgeState& b) {
      if (b.log) b.log->out(line);
    });
  }

  // The caller answers "Internal error"; the reason goes to the log, once.
  static void log_failure(util::Shared<zbridge::BridgeState>& bridge, std::string_view what) {
    // The reason may contain text received from outside, so it is escaped before it goes into the
    // log line.
    bridge.with([&](zbridge::BridgeState& b) {
      if (b.log) b.log->err(fmt::format("⚠️ JSON-RPC submit_btc_deposit failed: {}", ztypes::escape_peer_text(what)));
    });
  }

  // Shared with the checks under way through Parts, which keeps the settings alive even if this
  // object goes first.
  std::shared_ptr<const BridgeSettings> s_;
  // Last: it goes first, waiting for the checks under way.
  std::unique_ptr<ExplorerCalls> calls_ = std::make_unique<ExplorerCalls>();

  // The handlers are private, and the table in install_bridge_methods needs their addresses.
  friend void zapi::install_bridge_methods(node::AppState& state, std::shared_ptr<const BridgeSettings> settings);
};

}  // namespace

// The shared rendering of the pool, used by both swaps and by the pool method, so the three always
// have the same fields. Amounts are sent as text. fee_bps and constant_k are fixed texts, not
// values read from the snapshot.
nlohmann::json bridge_pool_json(const zchain::BridgePool& pool) {
  // An object keeps its keys in byte order: the text is the same whatever
  // order they are set in.
  return json{{"pool", "zWBTC/ZANVO"},
              {"zanvo_reserve", digits(pool.zanvo_reserve)},
              {"zwbtc_reserve_satoshis", digits(pool.zwbtc_reserve_satoshis)},
              {"zwbtc_reserve_btc", btc_text(pool.zwbtc_reserve_satoshis)},
              {"spot_price_zanvo_per_satoshi", digits(pool.spot_price_zanvo_per_satoshi)},
              {"spot_price_zanvo_per_btc", digits(pool.spot_price_zanvo_per_btc)},
              {"zwbtc_total_supply_satoshis", digits(pool.zwbtc_total_supply_satoshis)},
              {"fee_bps", "30"},
              {"constant_k", "500000000000000"}};
}

// Rebuilds the bridge's register from the chain's pending withdrawals, so that oracles can sign
// them. The requests are first collected under the chain lock and then registered under the bridge
// lock, so the two are never held together. Stored approvals are not part of the chain record and
// are not brought back.
ztypes::Status restore_withdrawal_requests(node::AppState& state, const BridgeSettings& settings) {
  std::vector<zbridge::WithdrawalRequest> pending;
  with_chain(state, [&](const zchain::Blockchain& chain) {
    for (std::size_t i = 0; i < chain.bridge.btc_withdrawals.size(); ++i) {
      const auto& w = chain.bridge.btc_withdrawals[i];
      if (w.status != "pending") continue;
      // Computed again from the settings passed in. The result equals the amount announced when
      // the withdrawal was requested only while bridge_fee_bps is the same, and this amount is
      // part of the text the oracles sign.
      const Amount fee = zbridge::bridge_fee(w.satoshis, settings.bridge_fee_bps);
      zbridge::WithdrawalRequest r;
      r.zanvo_address = w.zanvo_address;
      r.btc_destination = w.btc_destination;
      // The nonce is the record's position counted from 1, with settled records included. If the
      // list holds one sent and two pending records, the pending ones get 2 and 3. Removing or
      // reordering records would therefore change the nonces of those after them.
      r.nonce = i + 1;
      r.satoshis = static_cast<std::uint64_t>(w.satoshis);
      r.btc_to_receive = static_cast<std::uint64_t>(w.satoshis - fee);
      r.withdrawal_id = w.id;
      pending.push_back(std::move(r));
    }
  });
  return state.bridge->with([&](zbridge::BridgeState& b) -> ztypes::Status {
    for (auto& r : pending) {
      // An entry already registered is kept with the approvals it has gathered, so running this
      // again does no harm to it.
      if (b.withdrawals.count(r.nonce)) continue;
      // Copied out first, because r is moved into the register and the error text below still
      // needs the id.
      const std::string id = r.withdrawal_id;
      auto registered = zbridge::register_withdrawal_request(b, std::move(r));
      // A failure counts as an error only while the register has room. Once it is full, the
      // remaining requests are passed over and the restore still succeeds. On an error, those
      // registered before it stay.
      if (!registered.ok() && b.withdrawals.size() < zbridge::kMaxWithdrawals)
        return ztypes::err(fmt::format("Failed to restore withdrawal request {}: {}", id, registered.error()));
    }
    return {};
  });
}

void install_bridge_methods(node::AppState& state, std::shared_ptr<const BridgeSettings> settings) {
  // One object serves all the rows: each registered callable shares ownership of it, so it lives
  // until the last of them is dropped.
  auto bridge = std::make_shared<const Bridge>(std::move(settings));
  // Two handlers are listed under two names each: both names of lock, and both of unlock, behave
  // exactly alike. A new method needs a row here to be reachable.
  static constexpr std::pair<std::string_view, Bridge::Method> kRows[] = {
      {"bridge_lock_and_mint", &Bridge::lock},
      {"bridge_lock", &Bridge::lock},
      {"bridge_burn_and_unlock", &Bridge::unlock},
      {"bridge_unlock", &Bridge::unlock},
      {"bridge_status", &Bridge::status},
      {"get_btc_bridge_info", &Bridge::info},
      {"request_btc_withdrawal", &Bridge::request_withdrawal},
      {"get_btc_withdrawals", &Bridge::list_withdrawals},
      {"mark_btc_withdrawal_sent", &Bridge::mark_sent},
      {"sign_btc_withdrawal", &Bridge::sign_withdrawal},
      {"wrap_btc", &Bridge::wrap},
      {"unwrap_btc", &Bridge::unwrap},
      {"swap_zanvo_for_zwbtc", &Bridge::swap_in},
      {"swap_zwbtc_for_zanvo", &Bridge::swap_out},
      {"get_zwbtc_balance", &Bridge::balance},
      {"get_zwbtc_pool", &Bridge::pool},
      {"submit_btc_deposit", &Bridge::deposit},
  };
  // The test for bridge and chain is made at each call, not at registration, so the rows may be
  // installed before either exists. The handlers use both without testing them again and rely on
  // this check.
  for (const auto& row : kRows)
    (void)register_rpc_method(state, row.first, [bridge, method = row.second](const json& params, node::AppState& st,
                                                                          const RpcContext& ctx) {
      // Without the bridge's record the names are as unknown as before it opened.
      if (!st.bridge || !st.chain) return rpc_error(kMethodNotFound, "Method not found");
      return ((*bridge).*method)(params, st, ctx);
    });
}

}  // namespace zapi
