#include "zapi/rpc/eth_log_query.hpp"

#include <fmt/format.h>

#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "zcore/zchain/chain_query.hpp"

namespace zapi {

LogWalk walk_logs(const zchain::Blockchain& chain, const LogFilter& filter, std::uint64_t from, std::uint64_t to,
                  std::size_t max_logs) {
  LogWalk walk;
  walk.next_block = to == UINT64_MAX ? to : to + 1;
  const zvm::EvmState* evm = chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr;
  if (!evm || from > to) return walk;
  json block_logs = json::array();
  for (auto it = evm->block_tx_hashes.lower_bound(from); it != evm->block_tx_hashes.end() && it->first <= to; ++it) {
    block_logs.clear();
    for (const auto& id : it->second) {
      auto receipt = evm->receipts.find(id);
      if (receipt == evm->receipts.end()) continue;
      const auto& logs = receipt->second.logs;
      for (std::size_t k = 0; k < logs.size(); ++k)
        if (log_matches(filter, logs[k])) block_logs.push_back(eth_log_object(receipt->second, logs[k], k));
    }
    if (!walk.logs.empty() && walk.logs.size() + block_logs.size() > max_logs) {
      walk.next_block = it->first;
      walk.cut = true;
      return walk;
    }
    for (auto& log : block_logs) walk.logs.push_back(std::move(log));
    if (walk.logs.size() > max_logs) {
      // One block alone holds more than was asked for.
      walk.next_block = it->first == UINT64_MAX ? it->first : it->first + 1;
      walk.cut = true;
      return walk;
    }
  }
  return walk;
}

std::variant<std::pair<std::uint64_t, std::uint64_t>, JsonRpcResponse> log_range(const zchain::Blockchain& chain,
                                                                                 const LogFilter& filter) {
  const std::uint64_t latest = zchain::tip_block_index(chain);
  std::uint64_t from = latest, to = latest;
  if (filter.block_hash) {
    bool readable = false;
    const auto index = held_block_by_hash(chain, *filter.block_hash, &readable);
    if (!readable) return invalid_block_hash(*filter.block_hash);
    if (!index) return rpc_refusal("unknown block");
    return std::pair{*index, *index};
  }
  for (auto [text, number] : {std::pair{&filter.from_block, &from}, std::pair{&filter.to_block, &to}}) {
    if (!*text) continue;
    auto parsed = parse_block_tag(**text, latest);
    if (!parsed) return invalid_block_tag(**text);
    *number = *parsed;
  }
  if (from > to)
    return rpc_invalid_params(fmt::format("Invalid params: fromBlock {} is above toBlock {}", eth_quantity(from),
                                          eth_quantity(to)));
  return std::pair{from, to};
}

JsonRpcResponse query_logs(const zchain::Blockchain& chain, const LogFilter& filter) {
  auto range = log_range(chain, filter);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&range)) return std::move(*refusal);
  const auto [from, to] = std::get<std::pair<std::uint64_t, std::uint64_t>>(range);
  if (to - from >= kMaxLogQueryBlocks)
    return rpc_error(kLimitExceeded, fmt::format("query exceeds max block range {}", kMaxLogQueryBlocks));
  LogWalk walk = walk_logs(chain, filter, from, to, kMaxLogQueryResults);
  if (walk.cut) return rpc_error(kLimitExceeded, fmt::format("query returned more than {} results", kMaxLogQueryResults));
  return rpc_result(std::move(walk.logs));
}

}  // namespace zapi
