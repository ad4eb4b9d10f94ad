// The vesting release anyone may ask for (the coins only go to the creator)
// and the faucet method.
#include <fmt/format.h>

#include "node/write_path.hpp"
#include "zapi/rest/faucet.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/gov_methods.hpp"
#include "zapi/rpc/params.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {

namespace {

// Turns two payouts into JSON replies: a vesting release that takes nothing from the caller, and a
// faucet grant decided by run_faucet. The release claims, logs and reads the resulting balances in
// one change_chain call, so its reply shows the state right after the claim. Its amounts are
// written both as exact units and as coins passed through a double and rounded to four decimals,
// so clients should calculate with the units.
std::string approx_coin_text(ztypes::Amount units) {
  return fmt::format("{:.4f}", static_cast<double>(units) / 1e18);
}

// 1.5 coins become 1500000000000000000 and "1.5000", while 0.00004 coins show as "0.0000" beside
// their exact units.
void put_pair(json& out, const std::string& stem, ztypes::Amount units) {
  out[stem + "_units"] = ztypes::amount_to_text(units);
  out[stem + "_zanvo"] = approx_coin_text(units);
}

}  // namespace

JsonRpcResponse rpc_trigger_vesting_claim(const json&, node::AppState& state, const RpcContext&) {
  return node::change_chain(state, [](zchain::Blockchain& chain) {
    auto claimed = zchain::claim_vesting(chain);
    if (!claimed) return rpc_refusal(claimed.error());
    // A reference, so claimed_amount read further down already includes this claim.
    const auto& vesting = chain.vesting;
    const ztypes::Clock& clock = *chain.books.env.clock;
    // No next unlock date means the schedule is over, and the text says so in place of a date.
    const std::string next = zchain::vesting_next_unlock_date(vesting, clock).value_or("vesting terminé ✅");
    const std::string creator = vesting.beneficiary;
    if (chain.books.env.log)
      chain.books.env.log->out(fmt::format("🔓 Trigger vesting : {} ZANVO → {} (total : {}/{} ZANVO, prochain unlock : {})",
                                     ztypes::amount_to_coin_text(*claimed), creator.substr(0, 20),
                                     ztypes::amount_to_coin_text(vesting.claimed_amount),
                                     ztypes::amount_to_coin_text(vesting.total_amount), next));
    const std::uint64_t unlocked = zchain::vesting_months_unlocked(vesting, clock);
    json out = json::object();
    put_pair(out, "amount_claimed", *claimed);
    put_pair(out, "creator_balance", zchain::balance_of(chain, creator));
    // The comparison protects the unsigned subtraction: 48 months in total with 50 unlocked gives
    // 0, not a huge number.
    out["months_remaining"] = vesting.total_months > unlocked ? vesting.total_months - unlocked : 0;
    out["next_unlock"] = next;
    put_pair(out, "remaining_locked", zchain::balance_of(chain, zcore::kVestingAddress));
    out["success"] = true;
    put_pair(out, "total_claimed", vesting.claimed_amount);
    return rpc_result(std::move(out));
  });
}

JsonRpcResponse rpc_faucet_claim(const json& params, node::AppState& state, const RpcContext& ctx) {
  FaucetRequest faucet{ztypes::Amount{10} * ztypes::kUnitsPerCoin};
  // The client comes from the request context, not from the parameters the caller writes.
  faucet.client = ctx.client;
  const FaucetResult r = run_faucet(state, params, faucet);
  // Every outcome but Granted returns from here. A new outcome needs its own return, or it would
  // drop out of the switch and be answered as a success.
  switch (r.outcome) {
    case FaucetOutcome::Disabled: return rpc_refusal("Faucet disabled on mainnet. Use testnet for free tokens.");
    case FaucetOutcome::MissingAddress: return rpc_invalid_params("Missing address parameter");
    case FaucetOutcome::BadFormat:
      return rpc_invalid_params("Invalid address format. Must start with 'zPub' followed by 40 hex chars.");
    case FaucetOutcome::Cooldown: return rpc_refusal(fmt::format("Faucet cooldown — retry in {}h{}min.", r.hours, r.minutes));
    case FaucetOutcome::ClientLimit: return rpc_refusal(std::string(kFaucetClientLimitText));
    case FaucetOutcome::AllBusy:
    case FaucetOutcome::TableFull: return rpc_refusal("Faucet busy — retry later");
    case FaucetOutcome::Busy: return rpc_refusal("Chain busy — retry later");
    case FaucetOutcome::CreditFailed: return rpc_refusal("Faucet error: " + r.error);
    case FaucetOutcome::Granted: break;
  }
  json out = json::object();
  out["address"] = r.address;
  // Fixed text that must be changed together with the 10 coins set at the top.
  out["amount"] = "10.0";
  out["currency"] = "ZVN";
  out["new_balance_wei"] = ztypes::amount_to_text(r.new_balance);
  out["success"] = true;
  return rpc_result(std::move(out));
}

}  // namespace zapi
