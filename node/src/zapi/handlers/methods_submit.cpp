// Transaction submission: a signed native transfer, applied at once in a
// block of its own, then announced to peers.
#include "zapi/handlers/broadcast.hpp"
#include "zapi/handlers/chain_views.hpp"
#include "zapi/handlers/methods.hpp"
#include "zapi/handlers/params.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/zsign.hpp"

namespace zapi {

namespace {

// Amounts above 2^64-1 written as JSON integers reach the transaction reader
// as their digits, which the amount rule reads the same way.
json with_big_amounts_as_text(json params) {
  if (params.is_object()) {
    for (const char* key : {"amount", "fee"}) {
      auto it = params.find(key);
      if (it != params.end() && is_big_integer(*it)) *it = big_integer_digits(*it);
    }
  } else if (params.is_array()) {
    for (std::size_t i : {std::size_t{2}, std::size_t{3}})
      if (i < params.size() && is_big_integer(params[i])) params[i] = big_integer_digits(params[i]);
  }
  return params;
}

void convert_evm_form(std::string& address) {
  if (address.size() < 2 || !address.starts_with("0x")) return;
  auto native = ztypes::evm_to_native_address(address);
  if (native) address = *native;
}

}  // namespace

JsonRpcResponse rpc_submit_transaction(const json& params, AppState& state, const RpcContext&) {
  auto request = ztx::tx_from_json_value(with_big_amounts_as_text(params));
  if (!request) return rpc_invalid_params();
  ztx::ZTx tx;
  tx.sender = std::move(request->sender);
  tx.receiver = std::move(request->receiver);
  tx.amount = request->amount;
  tx.fee = request->fee;
  tx.nonce = request->nonce;
  tx.signature = std::move(request->signature);
  tx.data_payload = std::move(request->data_payload);
  convert_evm_form(tx.sender);
  convert_evm_form(tx.receiver);
  // The signature is checked before the chain lock is taken.
  auto verified = zchain::verify_transfer(std::move(tx));
  if (!verified) return rpc_refusal(verified.error());
  const std::string transaction_id = verified->id();

  struct Applied {
    std::string block_hash;
    std::uint64_t block_index = 0;
  };
  auto applied = with_chain(state, [&](zchain::Blockchain& chain) -> ztypes::Result<Applied> {
    auto block_hash = zchain::submit_transfer(chain, std::move(*verified));
    if (!block_hash) return ztypes::err(block_hash.error());
    const zblock::ZBlock& newest = chain.blocks.back();
    queue_broadcast(state, BroadcastItem{newest, newest.transactions.front(), newest.index});
    return Applied{*block_hash, newest.index};
  });
  if (!applied) return rpc_refusal(applied.error());
  flush_broadcasts(state);

  json out = json::object();
  out["block_hash"] = applied->block_hash;
  out["block_height"] = applied->block_index;
  out["status"] = "confirmed";
  out["transaction_id"] = transaction_id;
  return rpc_result(std::move(out));
}

}  // namespace zapi
