#pragma once
// What the JSON-RPC side of one node keeps between requests: its method
// table and its answer caches. AppState owns one set,
// so two nodes in one process share none of it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/mutex.hpp"
#include "zapi/common/unsent_answers.hpp"
#include "zapi/rpc/call_runner.hpp"
#include "zapi/rpc/tip_call_states.hpp"
#include "zapi/rpc/eth_filters.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zoracle/oracle.hpp"
#include "ztypes/amount.hpp"

namespace zapi {

struct MethodRow {
  std::string name;
  RpcMethod handler;  // empty until start-up registers it (the bridge's rows)
  // Reads the chain lock briefly and nothing else that may wait, so it may
  // run on an I/O thread.
  bool quick = false;
  // Appends a block or changes what the network's primary keeps.
  bool writes = false;
};

struct MethodTable {
  util::SharedMutex mu;
  std::vector<MethodRow> rows GUARDED_BY(mu);
  std::unordered_map<std::string, std::size_t> by_name GUARDED_BY(mu);
  // Once the bridge's handlers are on their rows, params that repeat a key
  // are refused under every name, as they were when the bridge was asked
  // first about every name.
  bool repeats_refused_everywhere GUARDED_BY(mu) = false;
};

/// Transaction ids of the held blocks (block ids are the chain's own).
struct TxIdIndex {
  util::Mutex mu;
  const zchain::Blockchain* chain GUARDED_BY(mu) = nullptr;  // the chain indexed; another one is indexed afresh
  std::uint64_t next_index GUARDED_BY(mu) = 0;              // blocks below it are indexed
  std::string last_hash GUARDED_BY(mu);  // id of block next_index - 1, to notice a changed chain
  std::unordered_map<std::string, std::pair<std::uint64_t, std::size_t>> txs GUARDED_BY(mu);
  std::deque<std::pair<std::uint64_t, std::vector<std::string>>> ids_by_block GUARDED_BY(mu);  // for eviction
};

/// The newest block's view, kept per tip so that polling peers do not
/// rehash the block on every request.
struct LatestBlockCache {
  util::Mutex mu;
  const zchain::Blockchain* chain GUARDED_BY(mu) = nullptr;
  std::string tip_hash GUARDED_BY(mu);
  std::string text GUARDED_BY(mu);
};

/// The figures of one `get_chain_info` answer, read together under the chain lock.
struct ChainFigures {
  std::size_t accounts = 0;
  ztypes::Amount balance_total = 0, staked_total = 0;
  std::uint64_t held_transactions = 0, tip = 0, history_points = 0;
  ztypes::Amount coin_reserve = 0, eur_reserve = 0, total_volume = 0;
  ztypes::Amount twap = 100, low = 100, high = 100;
  std::string genesis_hash;
  bool operator==(const ChainFigures&) const = default;
};

/// The all-time low and high price, which several answers show: extended
/// over the points added since the last request instead of rescanning.
struct PriceRange {
  util::Mutex mu;
  zoracle::LowHighTracker tracker GUARDED_BY(mu);
};

struct ChainInfoCache {
  // The last answer written and the figures it was written from.
  util::Mutex answer_mu;
  std::optional<ChainFigures> figures GUARDED_BY(answer_mu);
  std::string text GUARDED_BY(answer_mu);
};

/// The oracle methods' flow figures (defined with them).
struct OracleCaches;
std::shared_ptr<OracleCaches> new_oracle_caches();

struct RpcTables {
  MethodTable methods;
  // Installed by clients, polled with eth_getFilterChanges: before the
  // runners, so that it outlives the polls they make.
  FilterTable filters;
  CallRunner calls;  // eth_call and eth_estimateGas
  CallRunner answers{default_call_limits(), "zn-answer"};  // large answers (large_answers.hpp)
  // The bytes of answers made and waiting to be sent, bounded per client and in all.
  std::shared_ptr<UnsentAnswers> unsent = std::make_shared<UnsentAnswers>();
  TipCallStates call_states;  // the state their calls at the tip share
  TxIdIndex tx_ids;
  LatestBlockCache latest_block;
  PriceRange price_range;
  ChainInfoCache chain_info;
  std::shared_ptr<OracleCaches> oracle = new_oracle_caches();
  // GET /jsonrpc: the chain id is fixed for the life of the node.
  std::once_flag info_once;
  std::string info_text;
  // Runs where an answer read from the chain (logs, a receipt, a block) is
  // about to be made, the chain lock let go: none but in tests, which hold
  // such answers there. Set before the node serves.
  std::function<void()> before_shaping;
};

/// Runs the tables' `before_shaping`, when there is one.
inline void before_shaping(const RpcTables& tables) {
  if (tables.before_shaping) tables.before_shaping();
}

}  // namespace zapi
