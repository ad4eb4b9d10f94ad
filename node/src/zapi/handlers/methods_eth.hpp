/*
 * Declares free-function handlers that share one signature, so a single function pointer type can
 * refer to any of them, plus one arithmetic helper that needs no node state. A handler gets the
 * request's `params` read-only, the node's AppState by mutable reference and the request context,
 * and returns its JsonRpcResponse by value. A new method should keep that exact shape. The gas
 * helper works in integers, so the fifth is rounded down: 100,000 used gives 120,000, while 10,000
 * gives 12,000 and is raised to 21,000. The floor stops mattering at 17,500, where the sum itself
 * reaches 21,000.
 */
#pragma once
// The Ethereum JSON-RPC methods: chain answers, blocks, logs, wallet
// transactions, receipts, calls, code and counts.
#include "zapi/handlers/jsonrpc.hpp"

namespace zapi {

JsonRpcResponse rpc_eth_chain_id(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_net_version(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_net_listening(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_web3_client_version(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_gas_price(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_block_number(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_syncing(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_net_peer_count(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_balance(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_block_by_number(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_block_by_hash(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_logs(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_transaction_receipt(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_transaction_by_hash(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_call(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_code(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_estimate_gas(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_transaction_count(const json& params, AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_send_raw_transaction(const json& params, AppState& state, const RpcContext& ctx);

/// The estimate from the gas a call used: G + G/5, at least 21,000.
std::uint64_t eth_gas_estimate(std::uint64_t gas_used);

}  // namespace zapi
