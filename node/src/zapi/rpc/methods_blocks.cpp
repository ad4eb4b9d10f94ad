// Block and account queries, full blocks, stakes, account count, genesis
// facts, supply and transaction details.
#include <mutex>

#include <fmt/format.h>

#include "config/network.hpp"
#include "util/mutex.hpp"
#include "zapi/rpc/chain_index.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/rpc/normalize.hpp"
#include "zapi/rpc/params.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {

namespace {

constexpr std::string_view kHeightRequired = "Invalid params \xE2\x80\x94 'height' required";

std::optional<std::uint64_t> height_param(const json& params) {
  const json* member = param_member(params, "height");
  return member ? param_u64(*member) : std::nullopt;
}

JsonRpcResponse block_answer(node::AppState& state, std::uint64_t height, bool full) {
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    // A full block goes to a peer's catch-up: none the store could still lose.
    if (full && height > zchain::stored_tip_index(chain)) return rpc_refusal("Block not found");
    auto block = zchain::read_block_at(chain, height);
    if (!block) return rpc_refusal(block.error());
    if (!block->has_value()) return rpc_refusal("Block not found");
    return rpc_result(block_view_json(**block, full));
  });
}

}  // namespace

JsonRpcResponse rpc_get_block(const json& params, node::AppState& state, const RpcContext&) {
  auto height = height_param(params);
  if (!height) return rpc_invalid_params();
  return block_answer(state, *height, false);
}

JsonRpcResponse rpc_get_full_block(const json& params, node::AppState& state, const RpcContext& ctx) {
  auto height = height_param(params);
  if (!height) return rpc_invalid_params(std::string(kHeightRequired));
  if (!ctx.chain_patience) return block_answer(state, *height, true);
  // Asked without waiting (the endpoint's quick path, where followers ask for
  // the blocks just made): a block in memory is copied for a moment and its
  // view built after the lock; an older one is read from the store by a worker.
  struct Held {
    std::optional<zblock::ZBlock> block;
    bool unstored = false;
  };
  auto held = try_chain(state, *ctx.chain_patience, [&](const zchain::Blockchain& chain) {
    if (*height > zchain::stored_tip_index(chain)) return Held{std::nullopt, true};
    const zblock::ZBlock* block = zchain::held_block(chain, *height);
    return Held{block ? std::optional<zblock::ZBlock>(*block) : std::nullopt, false};
  });
  if (held && held->unstored) return rpc_refusal("Block not found");
  if (!held || !held->block) return rpc_chain_busy();
  return rpc_result(block_view_json(*held->block, true));
}

JsonRpcResponse rpc_get_block_by_hash(const json& params, node::AppState& state, const RpcContext&) {
  const json* member = param_member(params, "hash");
  auto wanted = member ? param_string(*member) : std::nullopt;
  if (!wanted) return rpc_invalid_params();
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    const auto index = find_block_index(chain, *wanted);
    const zblock::ZBlock* block = index ? zchain::held_block(chain, *index) : nullptr;
    if (!block) return rpc_refusal("Block not found");
    return rpc_result(block_view_json(*block, false));
  });
}

JsonRpcResponse rpc_get_account_balance(const json& params, node::AppState& state, const RpcContext& ctx) {
  const json* member = param_member(params, "address");
  auto text = member ? param_string(*member) : std::nullopt;
  // Any other text is no account: answering 0 for it would pass for a balance.
  if (!text || !zchain::is_account_address(*text)) return rpc_invalid_params();
  std::string address = *text;
  if (address.size() > 1 && address.starts_with("0x")) address = evm_to_native(address).value_or(address);
  const std::string evm = native_to_evm(address).value_or("");
  const auto balance =
      read_chain(state, ctx.chain_patience, [&](const zchain::Blockchain& chain) { return zchain::balance_of(chain, address); });
  if (!balance) return rpc_chain_busy();
  json out = json::object();
  out["address"] = address;
  out["balance"] = ztypes::amount_to_text(*balance);
  out["evm_address"] = evm;
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_get_latest_block(const json&, node::AppState& state, const RpcContext& ctx) {
  auto answer = read_chain(state, ctx.chain_patience, [&](const zchain::Blockchain& chain) {
    // What peers' catch-up follows: the newest block the store holds, never
    // one a crash could still take away. It is the tip but for a sync's time.
    const zblock::ZBlock* tip = zchain::held_block(chain, zchain::stored_tip_index(chain));
    if (!tip) return rpc_refusal("Block not found");
    const std::string hash = zchain::stored_tip_hash(chain);
    // The newest block's view changes only when the tip does.
    auto& cache = state.rpc->latest_block;
    util::MutexLock lock(cache.mu);
    if (cache.chain != &chain || cache.tip_hash != hash) {
      cache.text = block_view_json(*tip, false).dump(-1, ' ', false, json::error_handler_t::replace);
      cache.tip_hash = hash;
      cache.chain = &chain;
    }
    return rpc_result_text(cache.text);
  });
  return answer ? std::move(*answer) : rpc_chain_busy();
}

JsonRpcResponse rpc_get_staking_info(const json&, node::AppState& state, const RpcContext&) {
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    json stakes = json::array();
    ztypes::Amount total = 0;
    for (const auto& stake : chain.staking.stakes) {
      const std::int64_t now = chain_clock(chain).now().seconds;
      const std::int64_t end = stake.start_timestamp + static_cast<std::int64_t>(stake.duration_secs);
      const std::int64_t remaining = end - now;
      json entry = json::object();
      entry["amount"] = ztypes::amount_to_text(stake.amount);
      entry["duration_days"] = stake.duration_secs / 86'400;
      entry["end_timestamp"] = end;
      entry["pool"] = stake.pool;
      entry["remaining_days"] = remaining > 0 ? static_cast<std::uint64_t>(remaining / 86'400) : 0;
      entry["staker"] = stake.staker;
      entry["staker_evm"] = native_to_evm(stake.staker).value_or("");
      entry["start_timestamp"] = stake.start_timestamp;
      entry["status"] = remaining > 0 ? "active" : "completed";
      stakes.push_back(std::move(entry));
      total += stake.amount;
    }
    json out = json::object();
    out["pools"] = json::array({std::string(kGenesisPool)});
    out["stakes"] = std::move(stakes);
    out["total_staked"] = ztypes::amount_to_text(total);
    return rpc_result(std::move(out));
  });
}

JsonRpcResponse rpc_account_count(const json&, node::AppState& state, const RpcContext&) {
  const std::size_t count = with_chain(state, [&](const zchain::Blockchain& chain) {
    std::size_t n = 0;
    for (const auto& [address, balance] : chain.ledger.balances)
      if (balance != 0) ++n;
    return n;
  });
  return rpc_result(fmt::format("0x{:x}", count));
}

JsonRpcResponse rpc_get_genesis_info(const json&, node::AppState& state, const RpcContext& ctx) {
  const auto read = read_chain(state, ctx.chain_patience, [&](const zchain::Blockchain& chain) {
    return zchain::canonical_genesis_hash(chain);
  });
  if (!read) return rpc_chain_busy();
  const std::string& genesis_hash = *read;
  if (genesis_hash.empty()) return rpc_refusal("Genesis block not found");
  static const std::string genesis_time = time_text(zchain::genesis_block().timestamp);
  json out = json::object();
  out["chain_id"] = state.chain_id;
  out["genesis_address"] = zcore::kTreasuryAddress;
  out["genesis_evm_address"] = native_to_evm(zcore::kTreasuryAddress).value_or("");
  out["genesis_hash"] = genesis_hash;
  out["royalty_bps"] = 1;
  out["staking_amount"] = ztypes::amount_to_text(kCreatorAllocation);
  out["staking_duration_days"] = 730;
  out["staking_pool"] = kGenesisPool;
  out["timestamp"] = genesis_time;
  out["total_supply"] = ztypes::amount_to_text(kTotalSupply);
  out["vesting_address"] = zcore::kVestingAddress;
  out["vesting_total_months"] = 24;
  out["vesting_unlock_day"] = 8;
  out["wallet_creator_address"] = zcore::kCreatorAddress;
  out["wallet_creator_allocation"] = ztypes::amount_to_text(kCreatorAllocation);
  out["wallet_creator_allocation_pct"] = 10;
  out["wallet_creator_evm_address"] = native_to_evm(zcore::kCreatorAddress).value_or("");
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_get_total_supply(const json&, node::AppState& state, const RpcContext&) {
  const ztypes::Amount sum = with_chain(state, [&](const zchain::Blockchain& chain) { return balance_sum(chain); });
  json out = json::object();
  out["circulating_supply"] = ztypes::amount_to_text(sum);
  out["total_supply"] = ztypes::amount_to_text(kTotalSupply);
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_get_transaction_details(const json& params, node::AppState& state, const RpcContext&) {
  const json* member = param_member(params, "transaction_id");
  auto wanted = member ? param_string(*member) : std::nullopt;
  if (!wanted) return rpc_invalid_params();
  auto details = [&](const zblock::ZBlock& block, std::size_t position) {
    json out = ztx::tx_to_json_value(block.transactions[position]);
    out["block_height"] = block.index;
    out["id"] = *wanted;
    out["timestamp"] = time_text(block.timestamp);
    return rpc_result(std::move(out));
  };
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    const auto found = find_transaction(state, chain, *wanted);
    const zblock::ZBlock* block = found ? zchain::held_block(chain, found->first) : nullptr;
    if (block && found->second < block->transactions.size()) return details(*block, found->second);
    // Older than the window: through the store's index.
    auto stored = zchain::read_stored_transaction(chain, *wanted);
    if (!stored) return rpc_refusal(stored.error());
    if (stored->has_value()) return details((*stored)->block, (*stored)->position);
    return rpc_refusal("Transaction not found");
  });
}

}  // namespace zapi
