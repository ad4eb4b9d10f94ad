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

/// Most blocks one query may span, and most logs it may answer.
inline constexpr std::uint64_t kMaxLogQueryBlocks = 10'000;
inline constexpr std::size_t kMaxLogQueryResults = 10'000;

/// What one walk over a range found.
struct LogWalk {
  json logs = json::array();
  /// The first block number not walked: past `to` when the walk ended, else
  /// the block whose logs would have passed the most asked for.
  std::uint64_t next_block = 0;
  bool cut = false;
  /// The store's damage met on the way (nothing is answered then).
  std::string damage;
};

/// The logs matching `filter` in the blocks `from` to `to` (both included),
/// in block, receipt and log order. A walk stops before a block whose logs
/// would take it past `max_logs`, unless that block is the first that has
/// any: a block's logs are answered whole.
LogWalk walk_logs(const zchain::Blockchain& chain, const LogFilter& filter, std::uint64_t from, std::uint64_t to,
                  std::size_t max_logs);

/// The block range a filter names on the chain as it is: a missing end is
/// the latest block; a block hash names its block alone. The refusal when a
/// block cannot be read or found, or `from` lies above `to` (-32602).
std::variant<std::pair<std::uint64_t, std::uint64_t>, JsonRpcResponse> log_range(const zchain::Blockchain& chain,
                                                                                 const LogFilter& filter);

/// eth_getLogs' answer: the logs of the filter's range, refused with -32005
/// when the range spans more than kMaxLogQueryBlocks blocks or holds more
/// than kMaxLogQueryResults matching logs.
JsonRpcResponse query_logs(const zchain::Blockchain& chain, const LogFilter& filter);

}  // namespace zapi
