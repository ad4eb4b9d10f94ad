/*
 * Routes one JSON-RPC request to the code that answers it. A single process-wide registry holds
 * the table of method names, an index from name to row, and the optional bridge group, all guarded
 * by one shared mutex. Start-up fills empty rows and installs the bridge under the exclusive lock,
 * while requests take the shared lock just long enough to copy what they need. The bridge is asked
 * first, and its answer wins even over a name the table has; only when it returns nothing does the
 * table row decide.
 */
#include "zapi/handlers/dispatcher.hpp"

#include <exception>
#include <shared_mutex>
#include <unordered_map>

#include "zapi/handlers/methods.hpp"

namespace zapi {

namespace {

// One name of the table. An empty handler is a normal state: the name is listed, but a call to it
// is answered like an unknown one.
struct Row {
  std::string name;
  RpcMethod handler;  // empty: the group has not landed yet
};

// The table of names, in the order of the method list. Rows without a handler
// belong to method groups built later.
std::vector<Row> initial_table() {
  // Two names that mean the same method get a row each with the same handler, so get_block and
  // get_block_by_height both run rpc_get_block. Such pairs must also stand in alias_of, or a later
  // registration changes just one of them.
  return {
      {"submit_transaction", rpc_submit_transaction},
      {"get_block", rpc_get_block},
      {"get_block_by_height", rpc_get_block},
      {"get_block_by_hash", rpc_get_block_by_hash},
      {"get_account_balance", rpc_get_account_balance},
      {"get_latest_block", rpc_get_latest_block},
      {"deploy_contract", rpc_deploy_contract},
      {"call_contract", rpc_call_contract},
      {"estimate_gas", rpc_estimate_gas},
      {"get_validator_set", rpc_get_validator_set},
      {"register_validator", rpc_register_validator},
      {"register_validator_paid", rpc_register_validator_paid},
      {"select_validator", rpc_select_validator},
      {"mine_block", rpc_mine_block},
      {"get_vesting_info", rpc_get_vesting_info},
      {"claim_vesting", rpc_claim_vesting},
      {"get_genesis_info", rpc_get_genesis_info},
      {"get_transaction_details", rpc_get_transaction_details},
      {"get_total_supply", rpc_get_total_supply},
      {"zvn_getTotalSupply", rpc_get_total_supply},
      {"get_chain_info", rpc_get_chain_info},
      {"get_wallet_info", rpc_get_wallet_info},
      {"get_wallet_dashboard", rpc_get_wallet_dashboard},
      {"get_address_history", rpc_get_address_history},
      {"resolve_address", rpc_resolve_address},
      {"verify_address", rpc_verify_address},
      {"convert_address", rpc_convert_address},
      {"get_full_block", rpc_get_full_block},
      {"get_staking_info", rpc_get_staking_info},
      {"zvn_getAccountCount", rpc_account_count},
      // Ethereum methods.
      {"eth_chainId", {}},
      {"net_version", {}},
      {"net_listening", {}},
      {"web3_clientVersion", {}},
      {"eth_gasPrice", {}},
      {"eth_blockNumber", {}},
      {"eth_syncing", {}},
      {"net_peerCount", {}},
      {"eth_getBalance", {}},
      {"eth_getBlockByNumber", {}},
      {"eth_getBlockByHash", {}},
      {"eth_getLogs", {}},
      {"eth_getTransactionReceipt", {}},
      {"eth_getTransactionByHash", {}},
      {"eth_call", {}},
      {"eth_getCode", {}},
      {"eth_estimateGas", {}},
      {"eth_getTransactionCount", {}},
      {"eth_sendRawTransaction", {}},
      // Oracle, governance, vesting release and faucet methods.
      {"gov_propose", {}},
      {"gov_vote", {}},
      {"gov_execute", {}},
      {"gov_proposals", {}},
      {"gov_list", {}},
      {"oracle_get_price", {}},
      {"oracle_get_twap", {}},
      {"oracle_get_history", {}},
      {"get_dynamic_rate", {}},
      {"trigger_vesting_claim", {}},
      {"faucet_claim", {}},
  };
}

// Member order matters here: members are initialised in declaration order, and the initialiser of
// by_name reads rows, so rows must stay declared above it. The index stores positions, which stay
// valid because rows are never added, removed or reordered after construction.
struct Registry {
  std::shared_mutex mu;
  std::vector<Row> rows = initial_table();
  std::unordered_map<std::string, std::size_t> by_name = [this] {
    std::unordered_map<std::string, std::size_t> index;
    // emplace keeps the first entry, so if a name stood in the table twice, the later row could
    // not be reached.
    for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].name, i);
    return index;
  }();
  BridgeMethodGroup bridge;
};

// Built on first use, which C++ guarantees to happen once even with several threads calling, so
// registration works from any start-up order.
Registry& registry() {
  static Registry r;
  return r;
}

// Aliases share one handler: a later registration of one name covers its twin.
std::string_view alias_of(std::string_view name) {
  // Each pair is listed in both directions, since either name may be the one registered. An empty
  // result means the name has no twin.
  if (name == "gov_proposals") return "gov_list";
  if (name == "gov_list") return "gov_proposals";
  if (name == "get_block") return "get_block_by_height";
  if (name == "get_block_by_height") return "get_block";
  if (name == "get_total_supply") return "zvn_getTotalSupply";
  if (name == "zvn_getTotalSupply") return "get_total_supply";
  return {};
}

}  // namespace

// Replaces any group installed before; passing an empty function goes back to having no bridge.
void set_bridge_method_group(BridgeMethodGroup group) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.bridge = std::move(group);
}

// Overwrites the handler already on the row, if there is one. An empty handler is refused with
// false, so a row that has a handler cannot be turned back into a placeholder.
bool register_rpc_method(std::string_view name, RpcMethod handler) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  auto it = r.by_name.find(std::string(name));
  if (it == r.by_name.end() || !handler) return false;
  r.rows[it->second].handler = handler;
  // The at() call throws when the twin is not in the table, so every name alias_of returns needs a
  // row in initial_table.
  if (auto twin = alias_of(name); !twin.empty()) r.rows[r.by_name.at(std::string(twin))].handler = handler;
  return true;
}

// Returns copies, so the list stays usable after the lock is released. Placeholders and aliases
// are included.
std::vector<std::string> rpc_method_names() {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  std::vector<std::string> names;
  names.reserve(r.rows.size());
  for (const auto& row : r.rows) names.push_back(row.name);
  return names;
}

// False for a name that is not in the table at all, so false alone does not prove that the method
// exists.
bool rpc_method_is_placeholder(std::string_view name) {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.by_name.find(std::string(name));
  return it != r.by_name.end() && !r.rows[it->second].handler;
}

std::pair<int, JsonRpcResponse> dispatch_rpc(AppState& state, const JsonRpcRequest& request, const RpcContext& ctx) {
  JsonRpcResponse answer;
  try {
    BridgeMethodGroup bridge;
    RpcMethod handler;
    bool known = false;
    {
      // The bridge and handler are copied out and the lock is dropped before either runs. Holding
      // it during the call would make a slow handler block registration, and a handler that
      // reached back into the registry would lock the same mutex twice.
      auto& r = registry();
      std::shared_lock lock(r.mu);
      bridge = r.bridge;
      auto it = r.by_name.find(request.method);
      if (it != r.by_name.end()) {
        known = true;
        handler = r.rows[it->second].handler;
      }
    }
    std::optional<JsonRpcResponse> bridged;
    if (request.params_repeat_key) {
      // No method sees params whose meaning depends on which copy of a key
      // wins. The bridge group cannot be asked whether a name is its own
      // without the params, so with one installed every name is refused.
      if ((known && handler) || bridge) bridged = rpc_invalid_params();
    } else if (bridge) {
      // The bridge takes its params by value and so works on its own copy; the request still has
      // them intact for the table's handler.
      bridged = bridge(request.params, state, request.method);
    }
    if (bridged) {
      answer = std::move(*bridged);
    } else if (!known) {
      answer = rpc_error(kMethodNotFound, "Method not found");
    } else if (!handler) {
      answer = rpc_error(kMethodNotFound, std::string(kNotImplementedText));
    } else {
      answer = handler(request.params, state, ctx);
    }
  } catch (const std::exception&) {
    answer = rpc_refusal("Internal error");
  } catch (...) {
    answer = rpc_refusal("Internal error");
  }
  // Set after the try block so that refusals and the "Internal error" answers carry the request's
  // id as well.
  answer.id_text = request.id_text;
  return {200, std::move(answer)};
}

}  // namespace zapi
