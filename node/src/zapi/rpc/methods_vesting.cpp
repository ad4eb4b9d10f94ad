// Vesting methods: the schedule report and the creator's signed claim.
#include <fmt/format.h>

#include "node/write_path.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/rpc/params.hpp"
#include "ztypes/zsign.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {

// Reports the vesting schedule and pays out a claim signed by the beneficiary. The report only
// reads the chain, while the claim does everything inside change_chain: it builds the signed text,
// verifies it, claims and reads the new balances.
JsonRpcResponse rpc_get_vesting_info(const json&, node::AppState& state, const RpcContext&) {
  return with_chain(state, [](const zchain::Blockchain& chain) { return rpc_result(vesting_info_json(chain)); });
}

JsonRpcResponse rpc_claim_vesting(const json& params, node::AppState& state, const RpcContext&) {
  std::string signature;
  // A missing or unreadable signature stays empty and is refused below.
  if (const json* member = param_member(params, "signature"))
    signature = param_string(*member).value_or("");
  // The signature has to be checked in here because its text depends on claimed_amount. At 0
  // claimed the text ends with ":0"; after a claim of 500 units the next one must end with ":500".
  return node::change_chain(state, [&](zchain::Blockchain& chain) {
    const std::string creator = chain.vesting.beneficiary;
    // The claimed amount is part of the text, so each signature serves once.
    const std::string text = fmt::format("claim_vesting:{}:{}", creator, ztypes::amount_to_text(chain.vesting.claimed_amount));
    if (signature.empty()) return rpc_refusal("Signature requise pour claim_vesting");
    auto verified = ztypes::verify_signature(text, signature, creator);
    // An error means the check could not be carried out; a false result below means it ran and the
    // signature does not match.
    if (!verified.ok()) return rpc_refusal("Erreur vérification signature : " + verified.error().text());
    if (!*verified) return rpc_refusal("Signature invalide pour claim_vesting");
    auto claimed = zchain::claim_vesting(chain);
    if (!claimed) return rpc_refusal(claimed.error());
    if (chain.books.env.log)
      chain.books.env.log->out(fmt::format("🔓 Vesting claim : {} ZANVO → {} (total réclamé : {} ZANVO)",
                                     ztypes::amount_to_coin_text(*claimed), creator.substr(0, 20),
                                     ztypes::amount_to_coin_text(chain.vesting.claimed_amount)));
    json out = json::object();
    out["amount_claimed"] = ztypes::amount_to_text(*claimed);
    out["creator_balance"] = ztypes::amount_to_text(zchain::balance_of(chain, creator));
    out["remaining_locked"] = ztypes::amount_to_text(zchain::balance_of(chain, zcore::kVestingAddress));
    out["success"] = true;
    // Read after the claim, so this is the figure the next signed text has to contain.
    out["total_claimed"] = ztypes::amount_to_text(chain.vesting.claimed_amount);
    return rpc_result(std::move(out));
  });
}

}  // namespace zapi
