#pragma once
// The method dispatcher: every request is offered to the bridge method group
// first, then looked up by its exact name in the node's table; an unknown
// name is answered -32601 "Method not found". The request's id goes into
// every answer.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zapi/app_state.hpp"
#include "zapi/handlers/jsonrpc.hpp"

namespace zapi {

/// What the dispatcher knows of the caller besides the request.
struct RpcContext {
  /// The request came over a loopback connection (127.0.0.0/8 or ::1).
  bool loopback_caller = false;
};

/// A method handler: yields one complete answer, with a result or an error.
/// The dispatcher fills in the id.
using RpcMethod = std::function<JsonRpcResponse(const json& params, AppState& state, const RpcContext& ctx)>;

/// The bridge method group: nothing when the name is not one of its own
/// (then it has done nothing and taken no lock), else its complete answer.
using BridgeMethodGroup =
    std::function<std::optional<JsonRpcResponse>(json params, AppState& state, std::string_view method)>;

/// Installs the bridge group (start-up, before serving). Until one is
/// installed, the group knows no name.
void set_bridge_method_group(BridgeMethodGroup group);

/// Puts a handler on one of the table's names (for the method groups that
/// land later: Ethereum, oracle, governance, vesting release, faucet).
/// Start-up calls it before serving. False for a name the table does not have.
bool register_rpc_method(std::string_view name, RpcMethod handler);

/// The 60 names of the table, in table order.
std::vector<std::string> rpc_method_names();

/// True when the name's row has no handler yet (it answers "Method not found").
bool rpc_method_is_placeholder(std::string_view name);

/// Runs one request; the status is always 200. Any exception escaping a
/// handler is answered -32000 "Internal error", so no request goes unanswered.
/// Params that repeat a key anywhere are answered -32602 "Invalid params"
/// without running a handler.
std::pair<int, JsonRpcResponse> dispatch_rpc(AppState& state, const JsonRpcRequest& request,
                                             const RpcContext& ctx = {});

/// The text of a row whose method group has not landed yet: the same as for
/// an unknown name, so a client cannot tell the two apart.
inline constexpr std::string_view kNotImplementedText = "Method not found";

}  // namespace zapi
