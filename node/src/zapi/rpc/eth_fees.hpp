#pragma once
// Fee estimation before a send, as wallets and client libraries ask for it:
// the tip to offer (eth_maxPriorityFeePerGas) and the base fees, gas use and
// tips of recent blocks (eth_feeHistory), from the chain's base fee and what
// the transactions of its held blocks paid.
#include "zapi/rpc/jsonrpc.hpp"
#include "ztypes/amount.hpp"

namespace zapi {

/// The tip the node suggests: what a tip buys here. Every valid transaction
/// is sealed at once in a block of its own and the whole fee is burned, so
/// a tip buys nothing, whatever others paid.
inline constexpr ztypes::Amount kSuggestedPriorityFee = 0;

/// Most blocks one eth_feeHistory answer covers, and most percentiles it takes.
inline constexpr std::uint64_t kMaxFeeHistoryBlocks = 1024;
inline constexpr std::size_t kMaxFeeHistoryPercentiles = 100;

JsonRpcResponse rpc_eth_max_priority_fee_per_gas(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_fee_history(const json& params, node::AppState& state, const RpcContext& ctx);

}  // namespace zapi
