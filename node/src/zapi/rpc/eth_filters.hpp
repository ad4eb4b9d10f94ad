#pragma once
// Filters clients install and poll (eth_newFilter, eth_newBlockFilter,
// eth_getFilterChanges, eth_getFilterLogs, eth_uninstallFilter), as event
// listeners of the client libraries use them. A filter keeps its criteria and
// the first block (and log in it) it has not answered yet, nothing else: a
// poll walks only the blocks sealed since the last one. Filters live in the
// node's memory, bounded in all and per client, and go when not polled for
// five minutes; in a full table the clients holding the most give up their
// filters polled longest ago, so a client holding none always gets one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/mutex.hpp"
#include "zapi/rpc/eth_log_filter.hpp"
#include "zapi/rpc/jsonrpc.hpp"

namespace zapi {

struct FilterLimits {
  std::size_t total = 4096;
  std::size_t per_client = 256;
  std::chrono::seconds idle{300};  // not polled this long: dropped
};

struct InstalledFilter {
  enum class Kind { Logs, Blocks };
  Kind kind = Kind::Logs;
  LogFilter criteria;             // log filters
  std::uint64_t next_block = 0;   // the first block not answered yet
  std::size_t next_log = 0;       // log filters: of that block's logs, the first not answered yet
  // How often the place above moved. A log filter's poll makes its answer
  // with the locks let go, and moves the place only when no other poll of
  // the filter moved it meanwhile (else it walks again from the new place),
  // so no log is answered twice.
  std::uint64_t moves = 0;
  std::string client;
  std::chrono::steady_clock::time_point last_poll;
};

struct FilterTable {
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  FilterLimits limits;
  Now now = [] { return std::chrono::steady_clock::now(); };

  util::Mutex mu;
  std::unordered_map<std::string, InstalledFilter> by_id GUARDED_BY(mu);  // id: lower-case hex, no leading zeros
  std::unordered_map<std::string, std::size_t> per_client GUARDED_BY(mu);
  std::chrono::steady_clock::time_point last_sweep GUARDED_BY(mu);
  bool full_reported GUARDED_BY(mu) = false;
};

JsonRpcResponse rpc_eth_new_filter(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_new_block_filter(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_filter_changes(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_get_filter_logs(const json& params, node::AppState& state, const RpcContext& ctx);
JsonRpcResponse rpc_eth_uninstall_filter(const json& params, node::AppState& state, const RpcContext& ctx);

}  // namespace zapi
