// Block and account queries, full blocks, stakes, account count, genesis
// facts, supply and transaction details.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "config/network.hpp"
#include "util/mutex.hpp"
#include "zapi/rpc/chain_index.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/large_answers.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/rpc/normalize.hpp"
#include "zapi/rpc/params.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zapi/rpc/stored_blocks.hpp"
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

// "zTx" and 64 lower-case hex digits: the form every block id has.
bool is_block_id(std::string_view text) {
  auto digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return text.size() == 67 && text.starts_with("zTx") && std::all_of(text.begin() + 3, text.end(), digit);
}

JsonRpcResponse block_found(const ztypes::Result<std::optional<zblock::ZBlock>>& block, bool full) {
  if (!block) return rpc_refusal(block.error());
  if (!block->has_value()) return rpc_refusal("Block not found");
  return rpc_result(block_view_json(**block, full));
}

JsonRpcResponse held_found(const ztypes::Result<zblock::ZBlock>& block, bool full) {
  if (!block) return rpc_refusal(block.error());
  return rpc_result(block_view_json(*block, full));
}

// A held block is copied under the chain lock, an older one read from the
// store's view of then; its view is made with the lock let go, on an answer
// runner when it reads the store or is large.
JsonRpcResponse block_answer(node::AppState& state, const RpcContext& ctx, std::uint64_t height, bool full) {
  struct Taken {
    ztypes::Result<std::optional<zblock::ZBlock>> block = std::optional<zblock::ZBlock>{};
    std::optional<zchain::StoredHistory> history;  // when the block is still to be read
    bool held = false;
  };
  auto taken = std::make_shared<Taken>(with_chain(state, [&](const zchain::Blockchain& chain) {
    Taken out;
    // A full block goes to a peer's catch-up: none the store could still lose.
    if (full && height > zchain::stored_tip_index(chain)) return out;
    if (const zblock::ZBlock* held = zchain::held_block(chain, height)) {
      // Read later from the store rather than copied when it is many bytes.
      out.history = view_for_held(chain, txs_answer_bytes(held->transactions));
      out.held = out.history.has_value();
      if (!out.history) out.block = std::optional<zblock::ZBlock>(*held);
      return out;
    }
    out.history = zchain::take_stored_history(chain);
    if (!out.history) out.block = zchain::read_block_at(chain, height);  // a store without snapshots
    return out;
  }));
  bool large = taken->history.has_value();
  if (!large && taken->block.ok() && taken->block->has_value()) {
    std::size_t bytes = 0;
    bytes += txs_answer_bytes((*taken->block)->transactions);
    large = bytes > kBytesMadeAtOnce;
  }
  return make_answer(state, ctx, large, [taken, height, full, damaged = stored_damage_logger(state.chain)] {
    if (taken->held) return held_found(read_held_in(*taken->history, height, damaged), full);
    if (taken->history) return block_found(zchain::read_block_in(*taken->history, height, damaged), full);
    return block_found(taken->block, full);
  });
}

}  // namespace

JsonRpcResponse rpc_get_block(const json& params, node::AppState& state, const RpcContext& ctx) {
  auto height = height_param(params);
  if (!height) return rpc_invalid_params();
  return block_answer(state, ctx, *height, false);
}

JsonRpcResponse rpc_get_full_block(const json& params, node::AppState& state, const RpcContext& ctx) {
  auto height = height_param(params);
  if (!height) return rpc_invalid_params(std::string(kHeightRequired));
  if (!ctx.chain_patience) return block_answer(state, ctx, *height, true);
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

JsonRpcResponse rpc_get_block_by_hash(const json& params, node::AppState& state, const RpcContext& ctx) {
  const json* member = param_member(params, "hash");
  auto wanted = member ? param_string(*member) : std::nullopt;
  if (!wanted) return rpc_invalid_params();
  // A held block is copied under the chain lock (or, of many bytes, read
  // later from the store's view); an older one is found through the store's
  // block ids after it, on an answer runner.
  struct Taken {
    ztypes::Result<std::optional<zblock::ZBlock>> block = std::optional<zblock::ZBlock>{};
    std::uint64_t index = 0;
    std::optional<zchain::StoredHistory> history;  // a held block still to be read
    std::optional<UnheldBlock> unheld;             // a block below the window still to be found
  };
  auto taken = std::make_shared<Taken>(with_chain(state, [&](const zchain::Blockchain& chain) {
    Taken out;
    if (const auto index = find_block_index(chain, *wanted))
      if (const zblock::ZBlock* held = zchain::held_block(chain, *index)) {
        out.index = *index;
        out.history = view_for_held(chain, txs_answer_bytes(held->transactions));
        if (!out.history) out.block = std::optional<zblock::ZBlock>(*held);
        return out;
      }
    // Ids are matched byte for byte: only a block id's own form can name one.
    if (is_block_id(*wanted)) out.unheld = take_unheld_block(chain, *wanted, false);
    return out;
  }));
  bool large = taken->history || taken->unheld;
  if (!large && taken->block.ok() && taken->block->has_value())
    large = txs_answer_bytes((*taken->block)->transactions) > kBytesMadeAtOnce;
  return make_answer(state, ctx, large, [taken, damaged = stored_damage_logger(state.chain)] {
    if (taken->history) return held_found(read_held_in(*taken->history, taken->index, damaged), false);
    if (!taken->unheld) return block_found(taken->block, false);
    auto found = find_unheld_block(*taken->unheld, damaged);
    if (!found) return rpc_refusal(found.error());
    if (!found->has_value()) return rpc_refusal("Block not found");
    return rpc_result(block_view_json((*found)->block, false));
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

JsonRpcResponse rpc_get_transaction_details(const json& params, node::AppState& state, const RpcContext& ctx) {
  const json* member = param_member(params, "transaction_id");
  auto wanted = member ? param_string(*member) : std::nullopt;
  if (!wanted) return rpc_invalid_params();
  auto details = [id = *wanted](const zblock::ZBlock& block, std::size_t position) {
    json out = ztx::tx_to_json_value(block.transactions[position]);
    out["block_height"] = block.index;
    out["id"] = id;
    out["timestamp"] = time_text(block.timestamp);
    return rpc_result(std::move(out));
  };
  using Found = ztypes::Result<std::optional<zchain::FoundTransaction>>;
  struct Taken {
    Found found = std::optional<zchain::FoundTransaction>{};
    std::optional<zchain::StoredHistory> history;  // when still to be read
  };
  auto taken = std::make_shared<Taken>(with_chain(state, [&](const zchain::Blockchain& chain) {
    Taken out;
    const auto held = find_transaction(state, chain, *wanted);
    const zblock::ZBlock* block = held ? zchain::held_block(chain, held->first) : nullptr;
    if (block && held->second < block->transactions.size()) {
      // Only what the details show: the transaction, its block's height and time.
      zblock::ZBlock shown;
      shown.index = block->index;
      shown.timestamp = block->timestamp;
      shown.transactions.push_back(block->transactions[held->second]);
      out.found = std::optional<zchain::FoundTransaction>{zchain::FoundTransaction{std::move(shown), 0}};
      return out;
    }
    // Older than the window: through the store's index.
    if (!chain.books.unstored_ids.count(*wanted)) out.history = zchain::take_stored_history(chain);
    if (!out.history) out.found = zchain::read_stored_transaction(chain, *wanted);
    return out;
  }));
  bool large = taken->history.has_value();
  if (!large && taken->found.ok() && taken->found->has_value())
    large = tx_answer_bytes((*taken->found)->block.transactions[(*taken->found)->position]) > kBytesMadeAtOnce;
  return make_answer(state, ctx, large, [taken, details, id = *wanted, chain = state.chain] {
    const Found found =
        taken->history ? zchain::read_transaction_in(*taken->history, id, stored_damage_logger(chain)) : taken->found;
    if (!found) return rpc_refusal(found.error());
    if (found->has_value()) return details((*found)->block, (*found)->position);
    return rpc_refusal("Transaction not found");
  });
}

}  // namespace zapi
