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

// The held blocks an answer covers, taken under the chain lock: their
// transactions copied, or read after it from the store's view when they are
// many bytes, and their receipts shared or still in the store.
struct FeeBlocks {
  std::vector<std::uint64_t> indexes;  // oldest first
  std::vector<std::vector<ztx::ZTx>> transactions;  // each block's, unless read from `history`
  std::optional<zchain::StoredHistory> history;
  zvm::LaterRange receipts;
  std::size_t bytes = 0;  // what the transactions cost an answer
};
using TakenFees = std::variant<FeeBlocks, JsonRpcResponse>;

TakenFees take_fee_blocks(const zchain::Blockchain& chain, std::uint64_t oldest, std::uint64_t newest) {
  FeeBlocks out;
  const auto blocks = zchain::held_blocks(chain);
  std::vector<std::size_t> positions;
  for (std::uint64_t index = oldest; index <= newest && !blocks.empty(); ++index)
    if (const auto position = zchain::held_position(chain, index)) {
      out.indexes.push_back(index);
      positions.push_back(*position);
      out.bytes += txs_answer_bytes(blocks[*position].transactions);
    }
  if (out.indexes.empty()) return out;
  out.history = view_for_held(chain, out.bytes);
  if (!out.history)
    for (const std::size_t position : positions) out.transactions.push_back(blocks[position].transactions);
  if (const zvm::EvmState* evm = chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr) {
    auto receipts = zvm::take_range_receipts(*evm, out.indexes.front(), out.indexes.back(), held_damage_logger(chain));
    if (!receipts) return rpc_refusal(receipts.error());
    out.receipts = std::move(*receipts);
  }
  return out;
}

// The answer, made with the chain lock let go: the blocks' receipts and,
// when they were left there, their transactions read from the store's views.
JsonRpcResponse fee_history_answer(const FeeBlocks& taken, const std::optional<std::vector<double>>& percentiles,
                                   const zcore::StoredDamage& damaged) {
  std::map<std::uint64_t, std::vector<zvm::ReceiptRef>> receipts;
  auto visited = zvm::visit_later_receipts(
      taken.receipts,
      [&](std::uint64_t block, std::vector<zvm::ReceiptRef> read) {
        receipts.emplace(block, std::move(read));
        return true;
      },
      damaged);
  if (!visited.ok()) return rpc_refusal(visited.error());
  json out = json::object();
  json base_fees = json::array(), ratios = json::array(), rewards = json::array();
  for (std::size_t k = 0; k < taken.indexes.size(); ++k) {
    const std::uint64_t index = taken.indexes[k];
    std::optional<zblock::ZBlock> read;
    if (taken.history) {
      auto block = zchain::read_block_in(*taken.history, index, damaged);
      if (!block) return rpc_refusal(block.error());
      // The view was taken with every held block stored.
      if (!block->has_value())
        return rpc_refusal(zcore::damage_met(damaged, zcore::record_name(zchain::block_key(index)), "not found").message);
      read = std::move(**block);
    }
    const std::vector<ztx::ZTx>& transactions = read ? read->transactions : taken.transactions[k];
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
  out["oldestBlock"] = eth_quantity(taken.indexes.empty() ? 0 : taken.indexes.front());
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
    // Only blocks still held are answered: an older part of the range is left out.
    const std::uint64_t front = zchain::oldest_held_index(chain);
    const std::uint64_t wanted = std::min(*count, kMaxFeeHistoryBlocks);
    const std::uint64_t oldest = std::max(front, wanted == 0 ? *newest + 1 : *newest + 1 - std::min(wanted, *newest + 1));
    return take_fee_blocks(chain, oldest, *newest);
  });
  if (auto* refusal = std::get_if<JsonRpcResponse>(&taken)) return std::move(*refusal);
  auto blocks = std::make_shared<FeeBlocks>(std::get<FeeBlocks>(std::move(taken)));
  // Made on an answer runner when it reads the store or its transactions are many bytes.
  const bool large = blocks->history || blocks->receipts.in_store() || blocks->bytes > kBytesMadeAtOnce;
  return make_answer(state, ctx, large,
                     [blocks, percentiles = std::move(percentiles), damaged = stored_damage_logger(state.chain)] {
                       return fee_history_answer(*blocks, percentiles, damaged);
                     });
}

}  // namespace zapi
