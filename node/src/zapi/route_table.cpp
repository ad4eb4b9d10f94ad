// The route table of the node's HTTP application, in registration order.
#include <stdexcept>

#include "zapi/rest/basic_answers.hpp"
#include "zapi/rest/chain_api_routes.hpp"
#include "zapi/rest/faucet_routes.hpp"
#include "zapi/rest/governance_routes.hpp"
#include "zapi/rest/promo_routes.hpp"
#include "zapi/rpc/jsonrpc_routes.hpp"
#include "zapi/rest/answer_routes.hpp"
#include "zapi/pages/page_routes.hpp"
#include "zapi/router.hpp"

namespace zapi {

namespace {

// Routes that lock AppState parts run on the worker pool; state-free answers
// stay on the I/O threads.
RouteMethod get(RouteHandler h, bool blocking = true) { return {"GET", std::move(h), BodyKind::None, blocking, {}}; }
// The dispatcher runs these handlers at once on the calling thread and does not hold their answers
// for a store sync, so a handler that locks or writes must not be registered this way.
RouteMethod get_free(RouteHandler h) { return get(std::move(h), false); }
// The Json kind has the dispatcher check the body before the handler runs. `writes` stays empty,
// so a relay answers the request itself and the answer does not wait for the store.
RouteMethod post_json(RouteHandler h) { return {"POST", std::move(h), BodyKind::Json, true, {}}; }
// A write: on a relay it goes to the primary.
RouteMethod post_write(RouteHandler h) {
  RouteMethod m = post_json(std::move(h));
  // This predicate does two jobs: it sends the request to the primary on a node that does not seal
  // writes, and it holds the answer until the store has synced the change. A handler that changes
  // the chain needs both.
  m.writes = every_request_writes;
  return m;
}
// One path carries reads and writes, so each request is judged on its own. The dispatcher asks
// `writes` first, then tries `now` on the calling thread, and uses the worker pool when `now`
// gives no answer.
RouteMethod post_jsonrpc() {
  RouteMethod m = post_json(jsonrpc_handler);
  m.now = jsonrpc_handler_now;
  m.writes = jsonrpc_request_writes;
  return m;
}

}  // namespace

// Each pattern may appear once, as a second insert of the same one throws. Methods that share a
// path therefore share an entry: "/" lists two and allows "GET,HEAD,POST".
std::vector<RouteSpec> build_root_routes() {
  namespace ca = chain_api;
  return {
      {"/", {get_free(root_info), post_jsonrpc()}},
      {"/health", {get_free(node_health)}},
      {"/geo/check", {get_free(geo_check)}},
      {"/node_identity", {get(node_identity)}},
      {"/fork/events", {get(ca::rest_fork_events)}},
      {"/fork/count", {get(ca::rest_fork_count)}},
      {"/fork/lock/verify", {get(ca::genesis_lock_status)}},
      {"/quarantine", {get(ca::rest_quarantine)}},
      {"/jsonrpc", {get_free(jsonrpc_info), post_jsonrpc()}},
      {"/blocks", {get(rest_blocks)}},
      {"/transactions", {get(rest_transactions)}},
      {"/validators", {get(validator_list)}},
      {"/chain/info", {get(chain_stats)}},
      {"/get_chain_info", {get(chain_stats)}},
      {"/get_genesis_info", {get(rest_genesis_info)}},
      {"/get_latest_block", {get(rest_latest_block)}},
      {"/get_total_supply", {get(rest_total_supply)}},
      {"/get_validator_set", {get(validator_list)}},
      {"/get_staking_info", {get(rest_staking_info)}},
      {"/get_dynamic_rate", {get(rest_dynamic_rate)}},
      {"/get_vesting_info", {get(rest_vesting_info)}},
      {"/claim", {post_write(rest_faucet)}},
      {"/faucet", {post_write(rest_faucet)}},
      {"/logo.png", {get_free(logo_png)}},
      {"/logo.svg", {get_free(logo_svg)}},
      {"/assets/chains/1383295057/logo.png", {get_free(logo_png)}},
      {"/assets/chains/1383295057/logo.svg", {get_free(logo_svg)}},
  };
}

// A trailing slash makes an empty last segment, so "/swagger-ui" and "/swagger-ui/" are different
// routes, and `*rest` does not match an empty remainder. "/swagger-ui/a/b.css" gives it "a/b.css".
// A parameter such as `:id` takes one segment that is not empty.
std::vector<RouteSpec> build_page_routes() {
  return {
      {"/openapi.json", {get_free(openapi_json)}},
      {"/swagger-ui", {get_free(swagger_redirect)}},
      {"/swagger-ui/", {get_free(swagger_index)}},
      {"/swagger-ui/*rest", {get_free(swagger_file)}},
      {"/api-docs/openapi.json", {get_free(api_document_json)}},
      {"/index.html", {get_free(index_page)}},
      {"/explorer", {get_free(explorer_page)}},
      {"/explorer.html", {get_free(explorer_page)}},
      {"/block/:id", {get_free(explorer_deep_link)}},
      {"/tx/:hash", {get_free(explorer_deep_link)}},
      {"/address/:addr", {get_free(explorer_deep_link)}},
      {"/token/:addr", {get_free(explorer_deep_link)}},
      {"/swap", {get_free(swap_page)}},
      {"/swap.html", {get_free(swap_page)}},
      {"/dex", {get_free(swap_page)}},
      {"/downloads", {get_free(downloads_page)}},
      {"/downloads.html", {get_free(downloads_page)}},
      {"/landing", {get_free(landing_page)}},
      {"/landing/", {get_free(landing_page)}},
      {"/landing/index.html", {get_free(landing_page)}},
  };
}

// Patterns are written without the "/api" that `build_router` puts in front. Choose `post_write`
// for a handler that changes the chain; account creation is `post_json` because the new key is not
// stored. Parameters at the same place in the tree must share a name, or the insert throws.
std::vector<RouteSpec> build_chain_router() {
  namespace ca = chain_api;
  return {
      {"/wallet/network/status", {get(ca::rest_network_status)}},
      {"/wallet/create-account", {post_json(ca::rest_create_account)}},
      {"/wallet/import-account", {post_json(ca::rest_import_account)}},
      {"/wallet/accounts", {get(ca::rest_list_accounts)}},
      {"/wallet/balance/:address", {get(ca::rest_wallet_balance)}},
      {"/wallet/history/:address", {get(ca::rest_address_history)}},
      {"/wallet/send-transaction", {post_write(ca::rest_send_transaction)}},
      {"/wallet/validators", {get(ca::rest_validators)}},
      {"/wallet/staking-info", {get(ca::rest_staking_info)}},
      {"/wallet/stake", {post_write(ca::rest_stake)}},
      {"/wallet/unstake", {post_json(ca::rest_unstake)}},
      {"/wallet/claim-rewards", {post_json(ca::rest_claim_rewards)}},
      {"/wallet/register-validator", {post_write(ca::rest_register_validator)}},
      {"/wallet/supported-chains", {get(ca::rest_supported_chains)}},
      {"/wallet/bridge-quote", {post_json(ca::rest_bridge_quote)}},
      {"/governance/proposals", {get(ca::rest_list_proposals), post_write(ca::rest_create_proposal)}},
      {"/governance/proposals/:id", {get(ca::rest_get_proposal)}},
      {"/governance/vote", {post_write(ca::rest_vote)}},
      {"/governance/voting-power/:address", {get(ca::rest_voting_power)}},
      {"/governance/stats", {get(ca::rest_governance_stats)}},
      {"/governance/delegate", {post_json(ca::rest_delegate)}},
      {"/governance/revoke-delegation", {post_json(ca::rest_revoke_delegation)}},
      {"/governance/delegation/:address", {get(ca::rest_delegation)}},
      {"/payments/send", {post_write(ca::rest_payments_send)}},
      {"/chain/info", {get(ca::rest_chain_info)}},
      {"/blocks", {get(ca::rest_blocks)}},
      {"/transactions", {get(ca::rest_transactions)}},
      {"/fork/events", {get(ca::rest_fork_events)}},
      {"/fork/count", {get(ca::rest_fork_count)}},
      {"/fork/lock/verify", {get(ca::genesis_lock_status)}},
      {"/quarantine", {get(ca::rest_quarantine)}},
      {"/jsonrpc", {post_jsonrpc()}},
      {"/health", {get_free(ca::rest_health)}},
      {"/geo/check", {get_free(geo_check)}},
      {"/claim", {post_write(ca::api_faucet)}},
      {"/faucet", {post_write(ca::api_faucet)}},
      {"/promo/qr", {get(ca::promo_qr_image)}},
      {"/promo/register", {post_write(ca::promo_register)}},
      {"/promo/identity", {post_write(ca::promo_identity)}},
      {"/promo/purchase", {post_write(ca::promo_purchase)}},
      {"/promo/status/:address", {get(ca::promo_status)}},
  };
}

// Joins the three tables into one list. Order does not decide a match, since the tree tries a
// literal, then a parameter, then the rest; a conflict between tables throws while the application
// is being built.
Application build_router(std::shared_ptr<node::AppState> state) {
  std::vector<RouteSpec> routes = build_root_routes();
  for (auto& route : build_chain_router()) {
    // Without the prefix, paths such as "/health" and "/blocks" would collide with the root table
    // and the insert would throw.
    route.pattern = "/api" + route.pattern;
    routes.push_back(std::move(route));
  }
  for (auto& route : build_page_routes()) routes.push_back(std::move(route));
  // The explorer page answers GET and HEAD for unmatched paths outside the API prefixes: "/foo"
  // gets the page, "/api/foo" a JSON 404.
  return make_application(std::move(state), std::move(routes), explorer_page);
}

}  // namespace zapi
