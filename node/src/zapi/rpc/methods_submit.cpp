// Transaction submission: a signed native transfer, applied at once in a
// block of its own, then announced to peers (zapi/write_path.hpp).
#include "node/write_path.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/rpc/params.hpp"
#include "zapi/rpc/submit_form.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/zsign.hpp"

namespace zapi {

namespace {

// Amounts above 2^64-1 written as JSON integers reach the transaction reader
// as their digits, which the amount rule reads the same way.
json with_big_amounts_as_text(json params) {
  if (params.is_array()) {
    for (std::size_t i : {std::size_t{2}, std::size_t{3}})
      if (i < params.size() && is_big_integer(params[i])) params[i] = big_integer_digits(params[i]);
    return params;
  }
  return with_big_object_amounts_as_text(std::move(params));
}

}  // namespace

JsonRpcResponse rpc_submit_transaction(const json& params, node::AppState& state, const RpcContext&) {
  auto request = ztx::tx_from_json_value(with_big_amounts_as_text(params));
  if (!request) return rpc_invalid_params();
  // The signature is checked before the chain lock is taken.
  auto verified = zchain::verify_transfer(transfer_from_request(std::move(*request)));
  if (!verified) return rpc_refusal(verified.error());
  const std::string transaction_id = verified->id();
  node::read_guard_ahead(state, *verified);

  struct Applied {
    std::string block_hash;
    std::uint64_t block_index = 0;
  };
  auto applied = seal_and_announce(state, node::SealedWith::Transfer, [&](zchain::Blockchain& chain) -> ztypes::Result<Applied> {
    auto block_hash = zchain::submit_transfer(chain, std::move(*verified));
    if (!block_hash) return ztypes::err(block_hash.error());
    return Applied{*block_hash, zchain::tip_block_index(chain)};
  });
  if (!applied) return rpc_refusal(applied.error());

  json out = json::object();
  out["block_hash"] = applied->block_hash;
  out["block_height"] = applied->block_index;
  out["status"] = "confirmed";
  out["transaction_id"] = transaction_id;
  return rpc_result(std::move(out));
}

}  // namespace zapi
