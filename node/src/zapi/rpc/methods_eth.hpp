/*
 * Declares the handlers behind the Ethereum-style RPC methods, all with one signature so that they
 * can be called alike. Each takes the request's parameters, the node's state and the request's
 * context, and returns a JsonRpcResponse. That response may hold the answer itself or, for work
 * such as a contract call, a function that delivers it later. The gas constant at the end is
 * shared by read-only calls and estimates.
 */
#pragma once
// The Ethereum JSON-RPC methods: chain answers, blocks, logs, wallet
// transactions, receipts, calls, code and counts.
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/chain_rules.hpp"

namespace zapi {

JsonRpcResponse rpc_eth_chain_id(const json& params, node::AppState& state, const RpcContext& ctx);
// The same id as eth_chainId, but written in decimal text rather than as a hex quantity: 26 gives
// "26" here and "0x1a" there.
JsonRpcResponse rpc_net_version(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_net_listening(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_web3_client_version(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_gas_price(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_block_number(const json& params, node::AppState& state, const RpcContext& ctx);
// Answers false, not an error, when the node has no network or is not catching up.
JsonRpcResponse rpc_eth_syncing(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_net_peer_count(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_balance(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_block_by_number(const json& params, node::AppState& state, const RpcContext& ctx);
// Full transactions are the default here when the second parameter is no boolean; by number, the
// default is off.
JsonRpcResponse rpc_eth_get_block_by_hash(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_logs(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_transaction_receipt(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_transaction_by_hash(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_call(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_code(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_storage_at(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_estimate_gas(const json& params, node::AppState& state, const RpcContext& ctx);
// "pending" also counts queued transactions that continue the sender's nonces.
JsonRpcResponse rpc_eth_get_transaction_count(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_send_raw_transaction(const json& params, node::AppState& state, const RpcContext& ctx);

/// The gas of one read-only call (or one run of an estimate): the block gas limit.
inline constexpr std::uint64_t kCallGasCap = zcore::kBlockGasLimit;

}  // namespace zapi
