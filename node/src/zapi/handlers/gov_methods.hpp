#pragma once
// The oracle, dynamic rate, governance, vesting release and faucet methods,
// and what the "/api" governance and faucet routes share with them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zapi/handlers/jsonrpc.hpp"
#include "zcore/zchain/governance.hpp"

namespace zapi {

// Oracle and token statistics (read only).
JsonRpcResponse rpc_oracle_get_price(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_oracle_get_twap(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_oracle_get_history(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_get_dynamic_rate(const json& params, AppState& state, const RpcContext& ctx);

// Governance.
JsonRpcResponse rpc_gov_propose(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_gov_vote(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_gov_execute(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_gov_list(const json& params, AppState& state, const RpcContext& ctx);

// Vesting release and faucet.
JsonRpcResponse rpc_trigger_vesting_claim(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_faucet_claim(const json& params, AppState& state, const RpcContext& ctx);

/// True when `signature` confirms `message` for the native form of `address`.
bool signature_confirms(std::string_view message, std::string_view signature, std::string_view address);

/// The address's balance in whole coins (capped at 2^64 - 1), read under the chain lock.
std::uint64_t voting_power_of(AppState& state, std::string_view address);

/// {description, id, proposer, status, title, votes_against, votes_for}.
json proposal_object(const zchain::Proposal& proposal);

/// Every proposal, in the order of the number after "prop_".
std::vector<zchain::Proposal> proposals_by_number(AppState& state);

/// Replaces line ends and other control characters so that caller text
/// stays on one printed line.
std::string one_line(std::string_view text);

/// Prints a line on the node's standard output.
void print_node_line(AppState& state, const std::string& line);

}  // namespace zapi
