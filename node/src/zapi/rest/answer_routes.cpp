// The route handlers of the node-level answers: each takes the chain lock
// once, builds its document, releases the lock, then writes the answer.
#include <optional>
#include <string_view>

#include "util/console.hpp"
#include "config/env.hpp"
#include "config/network.hpp"
#include "zapi/answers/chain_reads.hpp"
#include "zapi/answers/node_answers.hpp"
#include "zapi/rest/answer_routes.hpp"
#include "zapi/pages/page_routes.hpp"
#include "node/chain_lock.hpp"
#include "node/relay.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zapi {

namespace {

// Runs `build` on the chain inside with_chain and wraps the result as a 200 answer. The callback's
// declared return type turns what `build` gives into an owned JSON value, so no reference into the
// chain leaves with it. `request.state` is dereferenced unchecked and must be set.
template <class Build>
zapi::http::Response chain_answer(const ApiRequest& request, Build&& build) {
  nlohmann::json document =
      with_chain(*request.state, [&](const zchain::Blockchain& chain) -> nlohmann::json { return build(chain); });
  return json_response(200, document);
}

// Compares the chain id alone: any id other than the testnet's counts as not testnet.
bool runs_testnet(const ApiRequest& request) { return request.state->chain_id == config::kTestnetChainId; }

}  // namespace

// Picks between page and JSON by the Accept header, and needs only the chain id, so it does not go
// through chain_answer.
zapi::http::Response root_info(const ApiRequest& request) {
  const std::string* accept = request.http.header("accept");
  // A missing header becomes nullopt, kept distinct from one sent empty. The view points into the
  // request's own string, which outlives this call.
  const auto first_accept = accept ? std::optional<std::string_view>(*accept) : std::nullopt;
  if (answers::accept_wants_html(first_accept)) return index_page(request);
  return json_response(200, answers::root_info_json(request.state->chain_id));
}

// The clock is read inside the callback, so the reported time belongs to the same moment as the
// chain data beside it.
zapi::http::Response node_identity(const ApiRequest& request) {
  const node::NodeSettings& node = request.state->node;
  return chain_answer(request, [&](const zchain::Blockchain& chain) {
    // node_role receives false only when `node.relay` is unset and seals_writes accepts the relay
    // pointer; either condition failing makes it true.
    const auto role = answers::node_role(node.relay || !node::seals_writes(request.state->relay.get()));
    return answers::node_identity_json(chain, request.state->chain_id, node.clock->now(), role);
  });
}

zapi::http::Response chain_stats(const ApiRequest& request) {
  return chain_answer(request,
                      [&](const zchain::Blockchain& chain) { return answers::chain_stats_json(chain, request.state->chain_id); });
}

zapi::http::Response validator_list(const ApiRequest& request) {
  return chain_answer(request, [](const zchain::Blockchain& chain) { return answers::validator_list_json(chain); });
}

// The id and the testnet flag both come from `state->chain_id`, so the two cannot disagree within
// one document.
zapi::http::Response rest_genesis_info(const ApiRequest& request) {
  return chain_answer(request, [&](const zchain::Blockchain& chain) {
    return answers::genesis_info_json(chain, request.state->chain_id, runs_testnet(request));
  });
}

zapi::http::Response rest_latest_block(const ApiRequest& request) {
  return chain_answer(request, [](const zchain::Blockchain& chain) { return answers::latest_block_json(chain); });
}

zapi::http::Response rest_total_supply(const ApiRequest& request) {
  return chain_answer(request, [](const zchain::Blockchain& chain) { return answers::total_supply_json(chain); });
}

zapi::http::Response rest_staking_info(const ApiRequest& request) {
  return chain_answer(request, [](const zchain::Blockchain& chain) { return answers::staking_info_json(chain); });
}

zapi::http::Response rest_dynamic_rate(const ApiRequest& request) {
  return chain_answer(request, [](const zchain::Blockchain& chain) { return answers::dynamic_rate_json(chain); });
}

zapi::http::Response rest_vesting_info(const ApiRequest& request) {
  return chain_answer(request, [](const zchain::Blockchain& chain) { return answers::vesting_info_json(chain); });
}

// Nothing from the query reaches the builder, so paging parameters would have no effect without a
// change here.
zapi::http::Response rest_blocks(const ApiRequest& request) {
  return chain_answer(request, [](const zchain::Blockchain& chain) { return answers::block_listing_json(chain); });
}

zapi::http::Response rest_transactions(const ApiRequest& request) {
  return chain_answer(request,
                      [](const zchain::Blockchain& chain) { return answers::transaction_listing_json(chain); });
}

}  // namespace zapi
