#pragma once
// Log queries over the receipts the EVM state records: eth_getLogs, and the
// log filters' answers, which share its filter rules and bounds. Only the
// block numbers that hold receipts are visited, however wide the range. The
// receipts are taken under the chain lock, shared; the logs are matched and
// their objects made once it is let go, so that a block of tens of thousands
// of logs holds up no other request while its answer is made.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zapi/rpc/eth_log_filter.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zvm/evm_store.hpp"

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
  /// The store's damage met on the way, as answered (nothing else is then).
  std::string damage;
};

/// The receipts a walk reads: those of the blocks of a range that hold any,
/// taken under the chain lock to be read after it (`blocks`, those whose
/// lists memory holds; `stored`, the older lists only the store holds).
struct LogSource : zvm::LaterRange {
  /// The store's damage met taking them.
  std::string damage;
};

/// The receipts of the blocks `from` to `to` (included); the chain lock held.
LogSource take_log_source(const zchain::Blockchain& chain, std::uint64_t from, std::uint64_t to);

/// The logs of `source` (taken for the blocks `from.block` to `to`) matching
/// `filter` from `from` (its block's logs before its position skipped) to
/// the block `to` included, in block, receipt and log order. A walk stops
/// before the matching log that would take it past `max_logs`, in the middle
/// of a block if need be. Runs without the chain lock; damage met in the
/// store is answered as `damaged` answers it (stored_damage_logger).
LogWalk walk_logs(const LogSource& source, const LogFilter& filter, LogPlace from, std::uint64_t to,
                  std::size_t max_logs, const zchain::StoredDamage& damaged);

/// The block range a filter names on the chain as it is: a missing end is
/// the latest block; a block hash names its block alone. The refusal when a
/// block cannot be read or found, or `from` lies above `to` (-32602).
std::variant<std::pair<std::uint64_t, std::uint64_t>, JsonRpcResponse> log_range(const zchain::Blockchain& chain,
                                                                                 const LogFilter& filter);

/// -32005 for a range over more than kMaxLogQueryBlocks blocks; none for one
/// within it.
std::optional<JsonRpcResponse> refuse_wide_range(std::uint64_t from, std::uint64_t to);

/// Whether the walk's answer is made on an answer runner: some of its
/// receipts are still to be read from the store, or their logs are more
/// than kBytesMadeAtOnce of answer.
bool large_source(const LogSource& source);

/// eth_getLogs' answer: the logs of the filter's range, refused with -32005
/// when the range spans more than kMaxLogQueryBlocks blocks, or more than one
/// block and more than kMaxLogQueryResults matching logs. The chain lock is
/// held while the range is read and its receipts taken, not while the
/// answer is made (on an answer runner, when large: large_answers.hpp).
JsonRpcResponse query_logs(node::AppState& state, const RpcContext& ctx, const LogFilter& filter);

}  // namespace zapi
