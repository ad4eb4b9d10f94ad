#pragma once
// Log queries over the receipts the EVM state records: eth_getLogs, and the
// log filters' answers, which share its filter rules and bounds. Only the
// block numbers that hold receipts are visited, however wide the range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zapi/rpc/eth_log_filter.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zapi {

/// Most blocks one query may span, and most logs it may answer. A query of
/// one block is answered whole, whatever its log count: each log costs at
/// least 375 gas, so a block within the 30,000,000 gas limit holds at most
/// 80,000 of them, and that bounds one answer too.
inline constexpr std::uint64_t kMaxLogQueryBlocks = 10'000;
inline constexpr std::size_t kMaxLogQueryResults = 10'000;

/// A place in the chain's logs: a block, and the position of a log among all
/// the block's logs (every receipt's, in receipt and log order).
struct LogPlace {
  std::uint64_t block = 0;
  std::size_t log = 0;
};

/// What one walk over a range found.
struct LogWalk {
  json logs = json::array();
  /// Where the next walk begins: past `to` when the walk ended, else the
  /// matching log that would have passed the most asked for.
  LogPlace next;
  bool cut = false;
  /// The store's damage met on the way (nothing is answered then).
  std::string damage;
};

/// The logs matching `filter` from `from` (its block's logs before its
/// position skipped) to the block `to` included, in block, receipt and log
/// order. A walk stops before the matching log that would take it past
/// `max_logs`, in the middle of a block if need be.
LogWalk walk_logs(const zchain::Blockchain& chain, const LogFilter& filter, LogPlace from, std::uint64_t to,
                  std::size_t max_logs);

/// The block range a filter names on the chain as it is: a missing end is
/// the latest block; a block hash names its block alone. The refusal when a
/// block cannot be read or found, or `from` lies above `to` (-32602).
std::variant<std::pair<std::uint64_t, std::uint64_t>, JsonRpcResponse> log_range(const zchain::Blockchain& chain,
                                                                                 const LogFilter& filter);

/// eth_getLogs' answer: the logs of the filter's range, refused with -32005
/// when the range spans more than kMaxLogQueryBlocks blocks, or more than one
/// block and more than kMaxLogQueryResults matching logs.
JsonRpcResponse query_logs(const zchain::Blockchain& chain, const LogFilter& filter);

}  // namespace zapi
