// Contract methods: deployment and calls (chain operations), and the gas estimate.
//
// The signed texts cover only a prefix of the code or data and neither the
// gas figures nor a nonce of the call, so a captured request could be
// replayed to burn the signer's coins: both methods are accepted from the
// node's own host only.
#include <fmt/format.h>

#include "node/write_path.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/rpc/params.hpp"
#include "zapi/rpc/signed_text.hpp"

namespace zapi {

namespace {

// Shared by the deploy and call handlers so both refuse a remote caller with the same text.
constexpr std::string_view kContractsLoopbackOnly = "Contract methods are accepted from the node's own host only";

}  // namespace

// The figure is plain arithmetic on the request: neither the chain nor the caller is consulted,
// and no contract code runs.
JsonRpcResponse rpc_estimate_gas(const json& params, node::AppState&, const RpcContext&) {
  // Bit i of the mask makes field i optional: 0b11110 leaves only "sender" required. An absent
  // optional field is a null pointer, so it is tested before use.
  auto fields = read_record(params, {"sender", "receiver", "contract_address", "data", "amount"}, 0b11110);
  if (!fields) return rpc_invalid_params();
  const auto& f = *fields;
  if (!param_string(*f[0])) return rpc_invalid_params();
  for (std::size_t i : {1, 2, 3})
    if (f[i] && !f[i]->is_string()) return rpc_invalid_params();
  std::optional<ztypes::Amount> amount;
  if (f[4]) {
    amount = param_amount(*f[4]);
    if (!amount) return rpc_invalid_params();
  }
  std::uint64_t gas = 21'000;
  // Counts the characters of the string as sent, not decoded bytes. With 10 characters of data, a
  // contract address and an amount of 5, the total is 21,000 + 680 + 50,000 + 10,000 = 81,680.
  if (f[3]) gas += 68 * f[3]->get_ref<const std::string&>().size();
  if (f[2]) gas += 50'000;
  // An amount of zero costs the same as no amount.
  if (amount && *amount != 0) gas += 10'000;
  return rpc_result(json{{"gas_estimate", gas}});
}

JsonRpcResponse rpc_deploy_contract(const json& params, node::AppState& state, const RpcContext& ctx) {
  auto fields = read_record(params, {"sender", "bytecode", "gas_limit", "gas_price", "nonce", "signature"}, 0);
  if (!fields) return rpc_invalid_params();
  const auto& f = *fields;
  auto sender = param_string(*f[0]);
  auto bytecode = param_string(*f[1]);
  auto gas_limit = param_u64(*f[2]);
  auto gas_price = param_u64(*f[3]);
  auto nonce = param_u64(*f[4]);
  auto signature = param_string(*f[5]);
  // Every field is required. Parameters are judged before the caller's host, so a malformed
  // request gets the invalid-params answer wherever it comes from.
  if (!sender || !bytecode || !gas_limit || !gas_price || !nonce || !signature) return rpc_invalid_params();
  if (!ctx.loopback_caller) return rpc_refusal(std::string(kContractsLoopbackOnly));
  if (signature->empty()) return rpc_refusal("Missing signature");
  // The signer must build exactly this text, with the nonce in decimal and the bytecode cut by
  // byte_prefix at 20; any difference fails the check below.
  const std::string text = fmt::format("deploy:{}:{}:{}", *sender, *nonce, byte_prefix(*bytecode, 20));
  if (!signature_matches(text, *signature, *sender)) return rpc_refusal("Signature verification failed");
  // The cast comes before the multiplication, so the product is formed as an Amount. The charge is
  // the whole limit times the price: 50,000 at price 2 gives 100,000.
  const ztypes::Amount charge = static_cast<ztypes::Amount>(*gas_limit) * *gas_price;
  // The chain is touched only after every check above has passed. The lambda borrows the parsed
  // fields by reference and builds the answer itself, refusals included.
  return node::change_chain(state, [&](zchain::Blockchain& chain) {
    auto address = zchain::deploy_contract(chain, *sender, *bytecode, *nonce, charge);
    if (!address) return rpc_refusal(address.error());
    json out = json::object();
    out["contract_address"] = std::move(*address);
    out["status"] = "deployed";
    return rpc_result(std::move(out));
  });
}

JsonRpcResponse rpc_call_contract(const json& params, node::AppState& state, const RpcContext& ctx) {
  auto fields = read_record(params, {"sender", "contract_address", "data", "gas_limit", "gas_price", "nonce", "signature"}, 0);
  if (!fields) return rpc_invalid_params();
  const auto& f = *fields;
  auto sender = param_string(*f[0]);
  auto contract = param_string(*f[1]);
  auto data = param_string(*f[2]);
  auto gas_limit = param_u64(*f[3]);
  auto gas_price = param_u64(*f[4]);
  auto nonce = param_u64(*f[5]);
  auto signature = param_string(*f[6]);
  if (!sender || !contract || !data || !gas_limit || !gas_price || !nonce || !signature) return rpc_invalid_params();
  if (!ctx.loopback_caller) return rpc_refusal(std::string(kContractsLoopbackOnly));
  if (signature->empty()) return rpc_refusal("Missing signature");
  // The contract stands where a deployment has its nonce, and the "call:" tag keeps the two kinds
  // of signed text apart.
  const std::string text = fmt::format("call:{}:{}:{}", *sender, *contract, byte_prefix(*data, 20));
  if (!signature_matches(text, *signature, *sender)) return rpc_refusal("Signature verification failed");
  const ztypes::Amount charge = static_cast<ztypes::Amount>(*gas_limit) * *gas_price;
  return node::change_chain(state, [&](zchain::Blockchain& chain) {
    // As with a deployment, the full charge is handed over, and an error comes back as a refusal
    // carrying its own text.
    auto result = zchain::call_contract(chain, *sender, *contract, *data, charge);
    if (!result) return rpc_refusal(result.error());
    json out = json::object();
    out["result"] = std::move(*result);
    out["status"] = "executed";
    return rpc_result(std::move(out));
  });
}

}  // namespace zapi
