/*
 * Answers log queries in two stages, so that matching and JSON building run without the chain
 * lock. Under the lock, query_logs settles the filter's block range, checks its width and takes
 * the receipts into a source that stands on its own. After it, walk_logs goes over that source,
 * keeps the matching logs and tells where it stopped. Damage in the store travels as text in the
 * source or the walk, and it turns into a refusal only at the end.
 */
#include "zapi/rpc/eth_log_query.hpp"

#include <fmt/format.h>

#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/large_answers.hpp"
#include "zapi/rpc/stored_blocks.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "zcore/zchain/chain_query.hpp"

namespace zapi {

LogSource take_log_source(const zchain::Blockchain& chain, std::uint64_t from, std::uint64_t to) {
  LogSource source;
  // A chain without EVM state gives an empty source with no damage set, so its absence is not
  // reported as an error.
  const zvm::EvmState* evm = chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr;
  if (!evm) return source;
  auto taken = zvm::take_range_receipts(*evm, from, to, held_damage_logger(chain));
  if (taken)
    static_cast<zvm::LaterRange&>(source) = std::move(*taken);
  else
    source.damage = taken.error();
  return source;
}

LogWalk walk_logs(const LogSource& source, const LogFilter& filter, LogPlace from, std::uint64_t to,
                  std::size_t max_logs, const zchain::StoredDamage& damaged) {
  LogWalk walk;
  // The place after a finished walk: `to` 99 gives block 100, log 0. At UINT64_MAX adding one
  // would wrap to block 0 and start over, so it stays put.
  walk.next.block = to == UINT64_MAX ? to : to + 1;
  auto visit = [&](std::uint64_t block, std::vector<zvm::ReceiptRef> receipts) {
    if (block > to) return false;
    std::size_t place = 0;  // the log's position among the block's logs
    for (const auto& receipt : receipts) {
      const auto& logs = receipt->logs;
      for (std::size_t k = 0; k < logs.size(); ++k, ++place) {
        // Skipped logs still advance `place`. From {7, 3}, logs 0 to 2 of block 7 are passed over,
        // and block 8 is read from its first log.
        if (block == from.block && place < from.log) continue;
        if (!log_matches(filter, logs[k])) continue;
        // Tested after the match and before the push, so exactly `max_logs` matches do not count
        // as cut; one more does, and the next walk starts on it.
        if (walk.logs.size() == max_logs) {
          walk.next = {block, place};
          walk.cut = true;
          return false;
        }
        // `k` restarts with each receipt while `place` runs on: after a receipt of two logs, the
        // next receipt's first log has k 0 and place 2.
        walk.logs.push_back(eth_log_object(*receipt, logs[k], k));
      }
    }
    return true;
  };
  std::string damage = source.damage;
  if (damage.empty())
    if (auto visited = zvm::visit_later_receipts(source, visit, damaged, from.block); !visited.ok())
      damage = visited.error();
  if (!damage.empty()) {
    // Nothing of the range is answered; a filter asks for it again.
    walk.damage = std::move(damage);
    // Logs gathered before the damage are dropped and the place goes back to the start, so a
    // repeated walk neither misses nor doubles them.
    walk.logs = json::array();
    walk.next = from;
    walk.cut = true;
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
  // Pointers let one loop fill both ends. An end left out keeps `latest`, so a `from` read as 101
  // with no toBlock is refused when the latest block is 100.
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

std::optional<JsonRpcResponse> refuse_wide_range(std::uint64_t from, std::uint64_t to) {
  // The difference is one less than the number of blocks: 0 to 9,999 passes, 0 to 10,000 is
  // refused. Needs `from` <= `to`, which log_range has settled, or the subtraction wraps.
  if (to - from < kMaxLogQueryBlocks) return std::nullopt;
  return rpc_error(kLimitExceeded, fmt::format("query exceeds max block range {}", kMaxLogQueryBlocks));
}

bool large_source(const LogSource& source) {
  if (source.in_store()) return true;
  std::size_t bytes = 0;
  for (const auto& block : source.blocks)
    for (const auto& receipt : block.receipts)
      if (receipt.held()) {
        // Counts logs the filter may yet drop, since matching here would do the walk's work twice.
        bytes += logs_answer_bytes(receipt.held()->logs);
        if (bytes > kBytesMadeAtOnce) return true;
      }
  return false;
}

JsonRpcResponse query_logs(node::AppState& state, const RpcContext& ctx, const LogFilter& filter) {
  struct Taken {
    std::uint64_t from = 0, to = 0;
    LogSource source;
  };
  auto taken = with_chain(state, [&](const zchain::Blockchain& chain) -> std::variant<Taken, JsonRpcResponse, UnheldBlock> {
    // Comes before log_range, which looks a hash up among the held blocks alone and refuses one it
    // does not find.
    if (auto unheld = unheld_block_of(chain, filter)) return std::move(*unheld);
    auto range = log_range(chain, filter);
    if (auto* refusal = std::get_if<JsonRpcResponse>(&range)) return std::move(*refusal);
    const auto [from, to] = std::get<std::pair<std::uint64_t, std::uint64_t>>(range);
    if (auto refusal = refuse_wide_range(from, to)) return std::move(*refusal);
    return Taken{from, to, take_log_source(chain, from, to)};
  });
  if (auto* refusal = std::get_if<JsonRpcResponse>(&taken)) return std::move(*refusal);
  if (auto* unheld = std::get_if<UnheldBlock>(&taken)) {
    // A block below the window, named by its hash: found and read on an answer runner.
    auto lookup = std::make_shared<UnheldBlock>(std::move(*unheld));
    return make_answer(state, ctx, true, [lookup, filter, damaged = stored_damage_logger(state.chain)] {
      return unheld_block_logs(*lookup, filter, damaged);
    });
  }
  // Shared, so that copies of the closure below keep the same receipts alive without copying them.
  auto read = std::make_shared<Taken>(std::get<Taken>(std::move(taken)));
  const bool large = large_source(read->source);
  return make_answer(state, ctx, large, [read, filter, damaged = stored_damage_logger(state.chain)] {
    // One block's logs are answered whole, or they could never be read.
    const std::size_t most = read->from == read->to ? SIZE_MAX : kMaxLogQueryResults;
    LogWalk walk = walk_logs(read->source, filter, {read->from, 0}, read->to, most, damaged);
    // Damage also sets `cut`, so it is looked at first; otherwise a store failure would be
    // answered as too many results.
    if (!walk.damage.empty()) return rpc_refusal(walk.damage);
    if (walk.cut)
      return rpc_error(kLimitExceeded, fmt::format("query returned more than {} results", kMaxLogQueryResults));
    return rpc_result(std::move(walk.logs));
  });
}

}  // namespace zapi
