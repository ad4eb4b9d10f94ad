#pragma once
// The oracle, dynamic rate, governance, vesting release and faucet methods,
// and what the "/api" governance and faucet routes share with them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zchain/governance.hpp"

namespace zapi {

// Oracle and token statistics (read only).
JsonRpcResponse rpc_oracle_get_price(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_oracle_get_twap(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_oracle_get_history(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_get_dynamic_rate(const json& params, node::AppState& state, const RpcContext& ctx);

// Governance.
JsonRpcResponse rpc_gov_propose(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_gov_vote(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_gov_execute(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_gov_list(const json& params, node::AppState& state, const RpcContext& ctx);

// Vesting release and faucet.
JsonRpcResponse rpc_trigger_vesting_claim(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_faucet_claim(const json& params, node::AppState& state, const RpcContext& ctx);

/// True when `signature` confirms `message` for the native form of `address`.
bool signature_confirms(std::string_view message, std::string_view signature, std::string_view address);

/// The address's balance in whole coins (capped at 2^64 - 1), read under the chain lock.
std::uint64_t voting_power_of(node::AppState& state, std::string_view address);

/// {description, id, proposal_hash, proposer, status, title, votes_against, votes_for}.
json proposal_object(const zchain::Proposal& proposal);

/// One page of proposals (zchain::list_proposals_page), in the order of the number after "prop_".
std::vector<zchain::Proposal> proposals_page(node::AppState& state, std::uint64_t page);

/// Ends the voting periods that are over (zchain::end_voting_periods at the
/// node's clock) and lets the closed proposals' snapshots and deposits go.
/// Every governance request runs it first, so answers never show a period
/// that is over as open.
void end_voting_periods(node::AppState& state);

/// Opens a proposal for a request signed with `signature` (each signature
/// opens one proposal): room in the store, the proposer's minimum balance,
/// the deposit held from its balance and the balance snapshot its votes are
/// weighed at, then the store. Refusal texts are the rules' own.
ztypes::Result<std::string> open_proposal(node::AppState& state, std::string title, std::string description,
                                          std::string proposer, std::string signature);
/// A copy of the proposal, none when the store has no such id.
std::optional<zchain::Proposal> find_proposal(node::AppState& state, const std::string& id);
/// Whether `signature` confirms `prefix` + the compact JSON of `fields` with
/// the proposal's hash appended (what binds the vote to this proposal), or,
/// for a proposal stored before votes named it, without it.
bool vote_signature_confirms(const zchain::Proposal& proposal, std::string prefix, json fields,
                             std::string_view signature, std::string_view voter);
/// Counts the vote of `voter` (either address form, one account) with
/// `weight`, refused when it passes the whole coins the voter held at the
/// proposal's snapshot. Lets the snapshot
/// go when the vote closes the proposal.
ztypes::Status cast_vote(node::AppState& state, const zchain::Proposal& proposal, const std::string& voter, bool support,
                         std::uint64_t weight);
/// Lets the balance snapshot of a closed proposal go (none for 0).
void release_snapshot(node::AppState& state, std::uint64_t snapshot);

/// Replaces line ends and other control characters (C0, DEL, C1) and broken
/// UTF-8 with blanks so that caller text stays on one printed line.
std::string one_line(std::string_view text);

/// Prints a line on the node's standard output.
void print_node_line(node::AppState& state, const std::string& line);

}  // namespace zapi
