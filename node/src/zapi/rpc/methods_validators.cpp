// Validator methods: the table, staked registration, paid registration, the
// stake-weighted draw and block production on request.
#include <fmt/format.h>

#include "node/write_path.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/rpc/normalize.hpp"
#include "zapi/rpc/params.hpp"
#include "zapi/rpc/signed_text.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/zsign.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {

// Answers validator requests: listing the table, joining it by stake or by fee, drawing a
// validator and producing a block. Reads go through with_chain, enrolments through change_chain,
// and a produced block through seal_and_announce. Staked registration and block production rebuild
// the signed text from the parsed fields and check it before touching the chain, while paid
// registration hands its signature on to the enrolment. The check returns false both when
// verification reports an error and when the signature simply does not match, so callers give one
// refusal for both.
bool signature_matches(std::string_view text, std::string_view signature, std::string_view address) {
  auto verified = ztypes::verify_signature(text, signature, address);
  return verified.ok() && *verified;
}

// Counts bytes, not characters, so a multi-byte character can be cut in the middle. A shorter text
// comes back whole, and the view is valid only as long as the text behind it.
std::string_view byte_prefix(std::string_view text, std::size_t count) { return text.substr(0, count); }

/// Refusal of operator actions asked by a remote caller.
inline constexpr std::string_view kLoopbackOnly = "mine_block is accepted from the node's own host only";

JsonRpcResponse rpc_get_validator_set(const json&, node::AppState& state, const RpcContext&) {
  auto addresses = with_chain(state, [](const zchain::Blockchain& chain) {
    return zchain::validator_addresses(*chain.validators);
  });
  json out = json::object();
  out["validators"] = addresses;
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_register_validator(const json& params, node::AppState& state, const RpcContext&) {
  // The fields come back in the order of this list, which the indexes 0, 1 and 2 below depend on.
  auto fields = read_record(params, {"address", "stake", "signature"}, 0);
  if (!fields) return rpc_invalid_params();
  auto address = param_string(*(*fields)[0]);
  auto stake = param_amount(*(*fields)[1]);
  auto signature = param_string(*(*fields)[2]);
  if (!address || !stake || !signature) return rpc_invalid_params();
  if (signature->empty()) return rpc_refusal("Missing signature");
  // The stake is written back from its parsed value, so the signer must use the same decimal form:
  // a stake of 1000 units ends the text with ":1000".
  const std::string text = fmt::format("register_validator:{}:{}", *address, ztypes::amount_to_text(*stake));
  if (!signature_matches(text, *signature, *address)) return rpc_refusal("Signature verification failed");
  auto registered = node::change_chain(state, [&](zchain::Blockchain& chain) { return zchain::stake_validator(chain, *address, *stake); });
  if (!registered) return rpc_refusal(registered.error());
  return rpc_result(json{{"status", "registered"}});
}

JsonRpcResponse rpc_register_validator_paid(const json& params, node::AppState& state, const RpcContext&) {
  const json* member = param_member(params, "address");
  auto address = member ? param_string(*member) : std::nullopt;
  if (!address || address->empty()) return rpc_invalid_params("Missing 'address'");
  std::string signature;
  // A missing or non-string signature becomes empty and is passed on; enroll_paid_validator
  // decides what to do with it.
  if (const json* sig = param_member(params, "signature")) signature = param_string(*sig).value_or("");
  // Preview and enrolment share one change_chain call, so no other change can move the price
  // between the quoted fee and the enrolment.
  return node::change_chain(state, [&](zchain::Blockchain& chain) {
    // The preview uses the fee rule of the enrolment itself, before it moves the price.
    const zchain::EnrolmentFee preview = zchain::enrolment_fee(chain);
    auto stake = zchain::enroll_paid_validator(chain, *address, signature);
    if (!stake) return rpc_refusal(stake.error());
    json out = json::object();
    // Integer division reports whole coins only.
    out["initial_stake_zanvo"] = static_cast<std::uint64_t>(*stake / ztypes::kUnitsPerCoin);
    out["message"] = "Validateur enregistré avec succès. Revenus mensuels activés.";
    out["price_at_registration"] = preview.price_text;
    out["registration_fee_eur"] = "10000";
    out["registration_fee_zanvo"] = static_cast<std::uint64_t>(preview.fee_coins);
    out["status"] = "registered";
    return rpc_result(std::move(out));
  });
}

JsonRpcResponse rpc_select_validator(const json& params, node::AppState& state, const RpcContext&) {
  auto fields = read_record(params, {"seed"}, 0);
  // The seed must be present as a string, but it does not enter the draw, which depends on the
  // chain alone.
  if (!fields || !param_string(*(*fields)[0])) return rpc_invalid_params();
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    const auto blocks = zchain::held_blocks(chain);
    // An empty chain has no newest hash, so a fixed word takes its place. Together with the block
    // count this makes the draw's input the same for the same chain state.
    const std::string draw_text = blocks.empty() ? std::string("genesis") : zchain::tip_block_hash(chain);
    const std::uint64_t draw_number = blocks.size();
    const auto& table = chain.validators->validators;
    auto chosen = zchain::choose_validator_by_stake(table, draw_number, draw_text);
    if (!chosen) return rpc_refusal("No validator selected");
    auto it = table.find(*chosen);
    json out = json::object();
    // A chosen address without a table entry is reported with stake 0, because the end iterator
    // must not be dereferenced.
    out["stake"] = ztypes::amount_to_text(it == table.end() ? 0 : it->second.stake);
    out["validator"] = *chosen;
    return rpc_result(std::move(out));
  });
}

JsonRpcResponse rpc_mine_block(const json& params, node::AppState& state, const RpcContext& ctx) {
  auto fields = read_record(params, {"validator_address", "signature"}, 0);
  if (!fields) return rpc_invalid_params();
  auto address = param_string(*(*fields)[0]);
  auto signature = param_string(*(*fields)[1]);
  if (!address || !signature) return rpc_invalid_params();
  // The signed text never changes, so one observed signature could mint
  // blocks (and rewards) at will: only the node's own host may ask.
  if (!ctx.loopback_caller) return rpc_refusal(std::string(kLoopbackOnly));
  // Reached only by callers on the node's own host; the form of the request was checked before
  // that, so a malformed one is answered as invalid parameters from anywhere.
  if (signature->empty()) return rpc_refusal("Missing signature");
  if (!signature_matches("mine_block:" + *address, *signature, *address))
    return rpc_refusal("Signature verification failed");
  // The result holds either the new block's hash or the reason production was refused.
  auto produced = seal_and_announce(state, node::SealedWith::BlockOnly, [&](zchain::Blockchain& chain) {
    return zchain::produce_block(chain, *address, *signature);
  });
  if (!produced) return rpc_refusal(produced.error());
  json out = json::object();
  out["block_hash"] = *produced;
  out["status"] = "mined";
  return rpc_result(std::move(out));
}

}  // namespace zapi
