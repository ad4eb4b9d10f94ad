/*
 * Turns a block of the chain into the block answer in two steps. make_block_view first copies the
 * wanted values into a BlockView, and block_view_to_json then writes that copy as JSON. The view
 * owns its strings and lists, so the second step no longer needs the block. The transaction ids
 * and their count are filled for every view, the full transactions only on request.
 */
#include "zapi/answers/block_view.hpp"

#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/rfc3339.hpp"

namespace zapi::answers {

using nlohmann::json;

BlockView make_block_view(const zblock::ZBlock& block, bool with_full_transactions) {
  BlockView view;
  view.height = block.index;
  view.hash = zblock::hash_block(block);
  view.version = block.version;
  view.previous_hash = block.previous_hash;
  view.timestamp = ztypes::format_rfc3339(block.timestamp, false);
  view.transactions = block.transactions.size();
  view.transaction_ids.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) view.transaction_ids.push_back(ztx::hash_tx(tx));
  view.validator = block.validator_signature;
  view.stake_proof = block.stake_proof;
  view.state_root = block.state_root;
  if (with_full_transactions) view.full_transactions = block.transactions;
  return view;
}

json block_view_to_json(const BlockView& view) {
  json out = json::object();
  out["height"] = view.height;
  out["hash"] = view.hash;
  out["version"] = view.version;
  out["previous_hash"] = view.previous_hash;
  out["timestamp"] = view.timestamp;
  out["transactions"] = view.transactions;
  out["transaction_ids"] = view.transaction_ids;
  out["validator"] = view.validator;
  out["stake_proof"] = view.stake_proof;
  out["state_root"] = view.state_root;
  // This tests presence, not size: a block without transactions asked for in full gives an empty
  // list, while a view made without them has no such key.
  if (view.full_transactions) {
    json list = json::array();
    list.get_ref<json::array_t&>().reserve(view.full_transactions->size());
    for (const auto& tx : *view.full_transactions) list.push_back(ztx::tx_to_json_value(tx));
    out["full_transactions"] = std::move(list);
  }
  return out;
}

}  // namespace zapi::answers
