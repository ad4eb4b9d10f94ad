/*
 * Declares JSON-RPC handlers that share one signature: `params` is the request's input, `state`
 * gives access to the chain and the caches, and `ctx` carries the caller's terms, such as
 * `chain_patience`, which bounds the wait for the chain lock. A handler that honours that bound
 * answers "chain busy" when it runs out. Block and transaction lookups may return a response whose
 * answer is still to be made through `later`, so a caller has to handle both kinds.
 */
#pragma once
// The node's own JSON-RPC methods. Each reads and checks its params before it
// takes the chain lock, holds that lock once for its whole synchronous
// stretch, and answers a result or an error.
#include "zapi/rpc/jsonrpc.hpp"

namespace zapi {

// Blocks and accounts.
JsonRpcResponse rpc_get_block(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_get_block_by_hash(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_get_account_balance(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_get_latest_block(const json& params, node::AppState& state, const RpcContext& ctx);
// A height above the stored tip is "Block not found" even if the block is in memory. With
// `chain_patience` set the store is not read: a block no longer held answers busy.
JsonRpcResponse rpc_get_full_block(const json& params, node::AppState& state, const RpcContext& ctx);
// Days left are rounded down, so a stake with 3600 seconds to go shows 0 days and is still
// "active".
JsonRpcResponse rpc_get_staking_info(const json& params, node::AppState& state, const RpcContext& ctx);
// Counts non-zero balances only and answers in hex text, 26 as "0x1a"; `accounts` in
// rpc_get_chain_info counts zero balances too.
JsonRpcResponse rpc_account_count(const json& params, node::AppState& state, const RpcContext& ctx);

// Transfers.
JsonRpcResponse rpc_submit_transaction(const json& params, node::AppState& state, const RpcContext& ctx);

// Contracts.
JsonRpcResponse rpc_deploy_contract(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_call_contract(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_estimate_gas(const json& params, node::AppState& state, const RpcContext& ctx);

// Validators.
JsonRpcResponse rpc_get_validator_set(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_register_validator(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_register_validator_paid(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_select_validator(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_mine_block(const json& params, node::AppState& state, const RpcContext& ctx);

// Vesting.
JsonRpcResponse rpc_get_vesting_info(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_claim_vesting(const json& params, node::AppState& state, const RpcContext& ctx);

// Genesis, supply, transactions, chain summary.
JsonRpcResponse rpc_get_genesis_info(const json& params, node::AppState& state, const RpcContext& ctx);
// Looks in the held blocks first, then in the store.
JsonRpcResponse rpc_get_transaction_details(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_get_total_supply(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_get_chain_info(const json& params, node::AppState& state, const RpcContext& ctx);

// Wallets and addresses.
JsonRpcResponse rpc_get_wallet_info(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_get_wallet_dashboard(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_get_address_history(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_resolve_address(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_verify_address(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_convert_address(const json& params, node::AppState& state, const RpcContext& ctx);

}  // namespace zapi
