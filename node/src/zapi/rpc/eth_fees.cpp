#include "zapi/rpc/eth_fees.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/large_answers.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/stored_records.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "zcore/zvm/zvm_executor.hpp"

namespace zapi {

namespace {

struct PaidTip {
  ztypes::Amount tip = 0;
  std::uint64_t gas_used = 0;
};

// The price paid per gas above the base fee.
ztypes::Amount tip_paid(const EthTxCharge& charge) {
  return charge.effective_gas_price > zcore::kBaseFeePerGas ? charge.effective_gas_price - zcore::kBaseFeePerGas : 0;
}

// What each transaction of a block paid above the base fee, with the gas it
// used, as the block object reports them from the block's stored receipts.
std::vector<PaidTip> paid_tips(std::span<const ztx::ZTx> transactions, std::span<const zvm::ReceiptRef> receipts) {
  std::vector<PaidTip> out;
  out.reserve(transactions.size());
  for (const auto& tx : transactions) {
    const zcore::TxReceipt* stored = nullptr;
    if (auto hash = ztx::raw_eth_hash(tx))
      for (const auto& receipt : receipts)
        if (receipt->tx_hash == "zTx" + hash->substr(2)) stored = receipt.get();
    const EthTxCharge charge = eth_tx_charge(tx, stored);
    out.push_back({tip_paid(charge), charge.gas_used});
  }
  return out;
}

// blockCount: a quantity, a decimal text or a JSON number.
std::optional<std::uint64_t> read_count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  int base = 10;
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The reward of each percentile in a block: the tip of the transaction at
// which the gas used, summed in the order of rising tips, reaches that share
// of the block's gas.
json block_rewards(std::vector<PaidTip> paid, const std::vector<double>& percentiles) {
  json rewards = json::array();
  if (paid.empty()) {
    for (std::size_t i = 0; i < percentiles.size(); ++i) rewards.push_back("0x0");
    return rewards;
  }
  std::stable_sort(paid.begin(), paid.end(), [](const PaidTip& a, const PaidTip& b) { return a.tip < b.tip; });
  std::uint64_t block_gas = 0;
  for (const auto& p : paid) block_gas += p.gas_used;
  std::size_t index = 0;
  std::uint64_t summed = paid[0].gas_used;
  for (double percentile : percentiles) {
    const auto threshold = static_cast<std::uint64_t>(static_cast<double>(block_gas) * percentile / 100.0);
    while (summed < threshold && index + 1 < paid.size()) summed += paid[++index].gas_used;
    rewards.push_back(eth_quantity(paid[index].tip));
  }
  return rewards;
}

// One block an answer covers, taken under the chain lock: a held block's
// transactions copied, or read after it from the store's view when they are
// many bytes; a block below the window read from that view.
struct FeeBlock {
  std::uint64_t index = 0;
  bool held = true;
  std::optional<std::vector<ztx::ZTx>> transactions;  // none: read from the view
};

// The blocks an answer covers, oldest first, and their receipts, shared or
// still in the store.
struct FeeBlocks {
  std::vector<FeeBlock> blocks;
  std::optional<zchain::StoredHistory> history;
  zvm::LaterRange receipts;
  std::size_t bytes = 0;  // what the copied transactions cost an answer
  bool large() const {
    return history || receipts.in_store() || bytes > kBytesMadeAtOnce;
  }
};
using TakenFees = std::variant<FeeBlocks, JsonRpcResponse>;

TakenFees take_fee_blocks(const zchain::Blockchain& chain, std::uint64_t oldest, std::uint64_t newest) {
  FeeBlocks out;
  if (oldest > newest) return out;
  const auto held = zchain::held_blocks(chain);
  const std::uint64_t front = held.empty() ? newest + 1 : zchain::oldest_held_index(chain);
  std::size_t held_bytes = 0;
  for (std::uint64_t index = oldest; index <= newest; ++index) {
    if (index < front) {
      out.blocks.push_back({index, false, std::nullopt});
    } else if (const auto position = zchain::held_position(chain, index)) {
      out.blocks.push_back({index, true, std::nullopt});
      held_bytes += txs_answer_bytes(held[*position].transactions);
    }
  }
  const bool below = !out.blocks.empty() && !out.blocks.front().held;
  out.history = view_for_held(chain, held_bytes);
  const bool held_in_view = out.history.has_value();
  if (!out.history && below) out.history = zchain::take_stored_history(chain);
  for (FeeBlock& block : out.blocks) {
    if (block.held && !held_in_view) {
      block.transactions = held[*zchain::held_position(chain, block.index)].transactions;
      out.bytes += txs_answer_bytes(*block.transactions);
    } else if (!block.held && !out.history) {
      // A store that keeps no snapshots is read now.
      auto read = zchain::read_block_at(chain, block.index);
      if (!read) return rpc_refusal(read.error());
      if (!read->has_value()) continue;
      block.transactions = std::move((*read)->transactions);
      out.bytes += txs_answer_bytes(*block.transactions);
    }
  }
  if (const zvm::EvmState* evm = chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr) {
    auto receipts = zvm::take_range_receipts(*evm, oldest, newest, held_damage_logger(chain));
    if (!receipts) return rpc_refusal(receipts.error());
    out.receipts = std::move(*receipts);
  }
  return out;
}

// The transactions of each block, oldest first, read from the store's view
// where they were left there. Below the window the blocks are read newest
// first down to the first one the store no longer holds (pruned): the answer
// starts after it. A held block missing from the view is damage.
ztypes::Result<std::vector<std::pair<std::uint64_t, std::vector<ztx::ZTx>>>> fee_block_transactions(
    const FeeBlocks& taken, const zcore::StoredDamage& damaged) {
  std::vector<std::pair<std::uint64_t, std::vector<ztx::ZTx>>> out;
  for (auto it = taken.blocks.rbegin(); it != taken.blocks.rend(); ++it) {
    if (it->transactions) {
      out.emplace_back(it->index, *it->transactions);
      continue;
    }
    if (!taken.history) break;  // below the window, read at once: gone
    if (it->held) {
      auto block = read_held_in(*taken.history, it->index, damaged);
      if (!block) return std::move(block).take_error();
      out.emplace_back(it->index, std::move(block->transactions));
      continue;
    }
    auto block = zchain::read_block_in(*taken.history, it->index, damaged);
    if (!block) return std::move(block).take_error();
    if (!block->has_value()) break;
    out.emplace_back(it->index, std::move((*block)->transactions));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The answer, made with the chain lock let go: the blocks' receipts and,
// when they were left there, their transactions read from the store's views.
JsonRpcResponse fee_history_answer(const FeeBlocks& taken, const std::optional<std::vector<double>>& percentiles,
                                   const zcore::StoredDamage& damaged) {
  auto blocks = fee_block_transactions(taken, damaged);
  if (!blocks) return rpc_refusal(blocks.error());
  // The newest block named is gone from the store.
  if (blocks->empty() && !taken.blocks.empty()) return rpc_refusal(std::string(kUnknownBlock));
  std::map<std::uint64_t, std::vector<zvm::ReceiptRef>> receipts;
  auto visited = zvm::visit_later_receipts(
      taken.receipts,
      [&](std::uint64_t block, std::vector<zvm::ReceiptRef> read) {
        receipts.emplace(block, std::move(read));
        return true;
      },
      damaged, blocks->empty() ? 0 : blocks->front().first);
  if (!visited.ok()) return rpc_refusal(visited.error());
  json out = json::object();
  json base_fees = json::array(), ratios = json::array(), rewards = json::array();
  for (const auto& [index, transactions] : *blocks) {
    const auto block_receipts = receipts.find(index);
    auto paid = paid_tips(transactions, block_receipts == receipts.end() ? std::span<const zvm::ReceiptRef>{}
                                                                        : std::span(block_receipts->second));
    std::uint64_t gas = 0;
    for (const auto& p : paid) gas += p.gas_used;
    base_fees.push_back(eth_quantity(zcore::kBaseFeePerGas));
    ratios.push_back(static_cast<double>(gas) / static_cast<double>(zcore::kBlockGasLimit));
    if (percentiles) rewards.push_back(block_rewards(std::move(paid), *percentiles));
  }
  // The base fee of the block after the newest.
  if (!ratios.empty()) base_fees.push_back(eth_quantity(zcore::kBaseFeePerGas));
  out["oldestBlock"] = eth_quantity(blocks->empty() ? 0 : blocks->front().first);
  out["baseFeePerGas"] = std::move(base_fees);
  out["gasUsedRatio"] = std::move(ratios);
  if (percentiles) out["reward"] = std::move(rewards);
  return rpc_result(std::move(out));
}

}  // namespace

JsonRpcResponse rpc_eth_max_priority_fee_per_gas(const json&, node::AppState&, const RpcContext&) {
  return rpc_result(eth_quantity(kSuggestedPriorityFee));
}

JsonRpcResponse rpc_eth_fee_history(const json& params, node::AppState& state, const RpcContext& ctx) {
  if (!params.is_array() || params.size() < 2)
    return rpc_invalid_params("Invalid params: expected [blockCount, newestBlock, rewardPercentiles]");
  const auto count = read_count(params[0]);
  if (!count) return rpc_invalid_params("Invalid params: invalid blockCount");
  if (!params[1].is_string()) return rpc_invalid_params("Invalid params: invalid newestBlock");
  const std::string newest_text = params[1].get<std::string>();
  std::optional<std::vector<double>> percentiles;
  if (params.size() > 2 && !params[2].is_null()) {
    if (!params[2].is_array()) return rpc_invalid_params("Invalid params: rewardPercentiles must be a list");
    if (params[2].size() > kMaxFeeHistoryPercentiles)
      return rpc_invalid_params(fmt::format("Invalid params: at most {} reward percentiles", kMaxFeeHistoryPercentiles));
    percentiles.emplace();
    for (const auto& p : params[2]) {
      if (!p.is_number() || p.get<double>() < 0 || p.get<double>() > 100 ||
          (!percentiles->empty() && p.get<double>() < percentiles->back()))
        return rpc_invalid_params("Invalid params: invalid reward percentile: " + p.dump());
      percentiles->push_back(p.get<double>());
    }
  }
  auto taken = with_chain(state, [&](const zchain::Blockchain& chain) -> TakenFees {
    const std::uint64_t tip = zchain::tip_block_index(chain);
    const auto newest = parse_block_tag(newest_text, tip);
    if (!newest) return invalid_block_tag(newest_text);
    if (*newest > tip) return rpc_refusal(fmt::format("request beyond head block: requested {}, head {}", *newest, tip));
    // Blocks below the window are read from the store after the lock.
    const std::uint64_t wanted = std::min(*count, kMaxFeeHistoryBlocks);
    const std::uint64_t oldest = wanted == 0 ? *newest + 1 : *newest + 1 - std::min(wanted, *newest + 1);
    return take_fee_blocks(chain, oldest, *newest);
  });
  if (auto* refusal = std::get_if<JsonRpcResponse>(&taken)) return std::move(*refusal);
  auto blocks = std::make_shared<FeeBlocks>(std::get<FeeBlocks>(std::move(taken)));
  // Made on an answer runner when it reads the store or its transactions are many bytes.
  const bool large = blocks->large();
  return make_answer(state, ctx, large,
                     [blocks, percentiles = std::move(percentiles), damaged = stored_damage_logger(state.chain)] {
                       return fee_history_answer(*blocks, percentiles, damaged);
                     });
}

}  // namespace zapi
