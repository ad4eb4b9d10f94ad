#include "zapi/rpc/eth_fees.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "zcore/zchain/chain_query.hpp"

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

// What each transaction of a held block paid above the base fee, with the
// gas it used, as the block object reports them.
ztypes::Result<std::vector<PaidTip>> paid_tips(const zchain::Blockchain& chain, const zblock::ZBlock& block) {
  auto receipts = eth_block_receipts(chain, block.index);
  if (!receipts) return std::move(receipts).take_error();
  std::vector<PaidTip> out;
  out.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) {
    const zcore::TxReceipt* stored = nullptr;
    if (auto hash = ztx::raw_eth_hash(tx))
      for (const auto& receipt : *receipts)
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

}  // namespace

JsonRpcResponse rpc_eth_max_priority_fee_per_gas(const json&, node::AppState&, const RpcContext&) {
  return rpc_result(eth_quantity(kSuggestedPriorityFee));
}

JsonRpcResponse rpc_eth_fee_history(const json& params, node::AppState& state, const RpcContext&) {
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
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    const std::uint64_t tip = zchain::tip_block_index(chain);
    const auto newest = parse_block_tag(newest_text, tip);
    if (!newest) return invalid_block_tag(newest_text);
    if (*newest > tip) return rpc_refusal(fmt::format("request beyond head block: requested {}, head {}", *newest, tip));
    json out = json::object();
    json base_fees = json::array(), ratios = json::array(), rewards = json::array();
    const auto blocks = zchain::held_blocks(chain);
    const std::uint64_t front = zchain::oldest_held_index(chain);
    // Only blocks still held are answered: an older part of the range is left out.
    const std::uint64_t wanted = std::min(*count, kMaxFeeHistoryBlocks);
    const std::uint64_t oldest = std::max(front, wanted == 0 ? *newest + 1 : *newest + 1 - std::min(wanted, *newest + 1));
    for (std::uint64_t index = oldest; index <= *newest && !blocks.empty(); ++index) {
      const zblock::ZBlock& block = blocks[index - front];
      auto read = paid_tips(chain, block);
      if (!read) return rpc_refusal(read.error());
      auto paid = std::move(*read);
      std::uint64_t gas = 0;
      for (const auto& p : paid) gas += p.gas_used;
      base_fees.push_back(eth_quantity(zcore::kBaseFeePerGas));
      ratios.push_back(static_cast<double>(gas) / static_cast<double>(zcore::kBlockGasLimit));
      if (percentiles) rewards.push_back(block_rewards(std::move(paid), *percentiles));
    }
    // The base fee of the block after the newest.
    if (!ratios.empty()) base_fees.push_back(eth_quantity(zcore::kBaseFeePerGas));
    out["oldestBlock"] = eth_quantity(ratios.empty() ? 0 : oldest);
    out["baseFeePerGas"] = std::move(base_fees);
    out["gasUsedRatio"] = std::move(ratios);
    if (percentiles) out["reward"] = std::move(rewards);
    return rpc_result(std::move(out));
  });
}

}  // namespace zapi
