#include "zapi/rpc/eth_filters.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/random.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_log_query.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/large_answers.hpp"
#include "zapi/rpc/normalize.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zapi/rpc/stored_blocks.hpp"
#include "ztypes/hex.hpp"
#include "zcore/zchain/chain_query.hpp"

namespace zapi {

namespace {

using Clock = std::chrono::steady_clock;

// Expired filters are looked for at most this often.
constexpr std::chrono::seconds kSweepEvery{10};
// Block hashes answered by one poll of a block filter.
constexpr std::size_t kMaxBlockHashes = 10'000;

constexpr std::string_view kFilterNotFound = "filter not found";

std::uint64_t tip_of(const zchain::Blockchain& chain) { return zchain::tip_block_index(chain); }

// The table's key of an id as a client gives it back: hex digits, any case,
// leading zeros ignored. None for a text that is no such id.
std::optional<std::string> filter_key(std::string_view text) {
  if (!text.starts_with("0x")) return std::nullopt;
  text.remove_prefix(2);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.empty() || text.size() > 32) return std::nullopt;
  std::string key = lower_ascii(text);
  if (!std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return key;
}

// A new id: 128 random bits, as "0x" and hex without leading zeros.
std::optional<std::string> new_filter_key() {
  std::uint8_t bytes[16];
  if (!util::fill_random(bytes).ok()) return std::nullopt;
  std::string key = ztypes::hex_encode(bytes);
  const auto first = key.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : key.substr(first);
}

void forget(FilterTable& table, std::unordered_map<std::string, InstalledFilter>::iterator it) REQUIRES(table.mu) {
  auto owner = table.per_client.find(it->second.client);
  if (owner != table.per_client.end() && --owner->second == 0) table.per_client.erase(owner);
  table.by_id.erase(it);
}

// Drops the filters not polled for the idle time; at most every kSweepEvery
// unless `now_anyway`.
void sweep(FilterTable& table, Clock::time_point now, bool now_anyway = false) REQUIRES(table.mu) {
  if (!now_anyway && now - table.last_sweep < kSweepEvery) return;
  table.last_sweep = now;
  for (auto it = table.by_id.begin(); it != table.by_id.end();) {
    auto next = std::next(it);
    if (now - it->second.last_poll >= table.limits.idle) forget(table, it);
    it = next;
  }
}

// The filter with this id, unless it went unpolled for the idle time: it is
// gone then, swept now whether or not a sweep came by since. Every method
// that names a filter finds it here, so none revives one past its time.
std::unordered_map<std::string, InstalledFilter>::iterator live_filter(FilterTable& table, const std::string& key,
                                                                       Clock::time_point now) REQUIRES(table.mu) {
  sweep(table, now);
  auto it = table.by_id.find(key);
  if (it != table.by_id.end() && now - it->second.last_poll >= table.limits.idle) {
    forget(table, it);
    return table.by_id.end();
  }
  return it;
}

// Makes room in a full table for one more filter of `client`: the clients
// holding the most give up their filter polled longest ago, or the client its
// own when it holds as many as any, so that a client holding fewer always
// gets in and one holding the most cannot take from its equals. False when
// nothing could go.
bool make_room(FilterTable& table, const std::string& client) REQUIRES(table.mu) {
  std::size_t most = 0;
  for (const auto& [owner, count] : table.per_client) most = std::max(most, count);
  const auto mine = table.per_client.find(client);
  const bool holds_most = mine != table.per_client.end() && mine->second == most;
  auto victim = table.by_id.end();
  for (auto it = table.by_id.begin(); it != table.by_id.end(); ++it) {
    const std::string& owner = it->second.client;
    const bool gives = holds_most ? owner == client : table.per_client.at(owner) == most;
    if (gives && (victim == table.by_id.end() || it->second.last_poll < victim->second.last_poll)) victim = it;
  }
  if (victim == table.by_id.end()) return false;
  forget(table, victim);
  return true;
}

// The id param, or the refusal of one that is not there.
std::variant<std::string, JsonRpcResponse> read_id(const json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_string())
    return rpc_invalid_params("Invalid params: expected [filter id]");
  auto key = filter_key(params[0].get_ref<const std::string&>());
  if (!key) return rpc_refusal(std::string(kFilterNotFound));
  return std::move(*key);
}

// Installs the filter; its id, or the refusal past the client's bound.
JsonRpcResponse install(node::AppState& state, const RpcContext& ctx, InstalledFilter filter) {
  FilterTable& table = state.rpc->filters;
  auto key = new_filter_key();
  if (!key) return rpc_refusal("Internal error");
  util::MutexLock lock(table.mu);
  const auto now = table.now();
  sweep(table, now);
  if (auto held = table.per_client.find(ctx.client);
      held != table.per_client.end() && held->second >= table.limits.per_client)
    return rpc_error(kLimitExceeded, fmt::format("too many filters: at most {} per client", table.limits.per_client));
  if (table.by_id.size() >= table.limits.total) sweep(table, now, true);
  if (table.by_id.size() >= table.limits.total) {
    if (!table.full_reported) {
      table.full_reported = true;
      state.node.log->err(fmt::format("⚠️ Filter limit reached ({} installed): the clients holding the most filters "
                                      "lose those polled longest ago to new ones",
                                      table.limits.total));
    }
    if (!make_room(table, ctx.client))
      return rpc_error(kLimitExceeded, fmt::format("too many filters: at most {} in all", table.limits.total));
  } else {
    table.full_reported = false;
  }
  ++table.per_client[ctx.client];
  filter.client = ctx.client;
  filter.last_poll = now;
  table.by_id.insert_or_assign(*key, std::move(filter));
  return rpc_result("0x" + *key);
}

// A block number of the criteria as a bound on the blocks a log filter
// answers: a number, or "earliest"; the tags of the chain's head bound nothing.
std::variant<std::optional<std::uint64_t>, JsonRpcResponse> bound(const std::optional<std::string>& text) {
  if (!text || *text == "latest" || *text == "pending" || *text == "safe" || *text == "finalized") return std::nullopt;
  auto number = parse_block_tag(*text, 0);
  if (!number) return invalid_block_tag(*text);
  return number;
}

// A log filter's poll as taken under the chain lock and the table's: the
// receipts of the blocks it has not answered yet, walked once both are let go.
struct LogPoll {
  LogFilter criteria;
  LogPlace start;
  std::uint64_t to = 0;
  std::uint64_t tip = 0;
  std::uint64_t moves = 0;  // the filter's when taken
  LogSource source;
};

// The filter's poll; none when it has no block to walk (its place is then
// moved past the tip).
std::optional<LogPoll> take_log_poll(const zchain::Blockchain& chain, InstalledFilter& filter) {
  const std::uint64_t tip = tip_of(chain);
  const std::uint64_t from = std::max(filter.next_block, std::get<0>(bound(filter.criteria.from_block)).value_or(0));
  const std::uint64_t to = std::min(tip, std::get<0>(bound(filter.criteria.to_block)).value_or(tip));
  // A filter of one block by its hash sees no new logs.
  if (filter.criteria.block_hash || from > to) {
    if (filter.next_block <= tip) {
      filter.next_block = tip + 1;
      filter.next_log = 0;
      ++filter.moves;
    }
    return std::nullopt;
  }
  const LogPlace start{from, from == filter.next_block ? filter.next_log : 0};
  return LogPoll{filter.criteria, start, to, tip, filter.moves, take_log_source(chain, from, to)};
}

// Whether the client that asked has closed its connection: its answer would
// reach no one, so the filter must not move past it.
bool gone(const std::shared_ptr<const std::atomic<bool>>& client_gone) {
  return client_gone && client_gone->load(std::memory_order_relaxed);
}

JsonRpcResponse client_gone_answer() { return rpc_refusal("client gone"); }

// Walks what the poll took and moves the filter's place past what it
// answered. When another poll of the filter moved the place meanwhile, the
// walk starts again from there, within the blocks this poll took: each log
// is answered once, however polls interleave. No chain lock is held.
JsonRpcResponse answer_log_poll(FilterTable& table, const std::string& key, LogPoll poll,
                                const std::shared_ptr<const std::atomic<bool>>& client_gone,
                                const zchain::StoredDamage& damaged) {
  while (true) {
    LogWalk walk = walk_logs(poll.source, poll.criteria, poll.start, poll.to, kMaxLogQueryResults, damaged);
    // The place stays, so a later poll asks for these logs again.
    if (!walk.damage.empty()) return rpc_refusal(walk.damage);
    LogPlace moved;
    {
      util::MutexLock lock(table.mu);
      auto it = table.by_id.find(key);
      if (it == table.by_id.end()) return rpc_result(std::move(walk.logs));  // uninstalled meanwhile: still this poll's
      InstalledFilter& filter = it->second;
      if (gone(client_gone)) return client_gone_answer();
      if (filter.moves == poll.moves) {
        // What one poll leaves, the next answers, from the very log it stopped at.
        const LogPlace next = walk.cut ? walk.next : LogPlace{poll.tip + 1, 0};
        filter.next_block = next.block;
        filter.next_log = next.log;
        ++filter.moves;
        return rpc_result(std::move(walk.logs));
      }
      moved = {filter.next_block, filter.next_log};
      poll.moves = filter.moves;
    }
    const std::uint64_t from = std::max(moved.block, poll.start.block);
    if (from > poll.to) return rpc_result(json::array());  // the other poll answered all this one took
    poll.start = {from, from == moved.block ? moved.log : 0};
    std::erase_if(poll.source.blocks, [from](const zvm::LaterBlockReceipts& block) { return block.block < from; });
  }
}

// A block filter's poll as taken under the chain lock and the table's: the
// ids of the held blocks among those it has not answered yet, and what the
// store is read from for the older ones, once both locks are let go.
struct BlockPoll {
  std::uint64_t start = 0, to = 0;  // the blocks it answers
  std::uint64_t moves = 0;           // the filter's when taken
  std::vector<std::pair<std::uint64_t, std::string>> held;  // index and id, from the window
  std::shared_ptr<zcore::KvReader> stored;  // the blocks below the window; none when all are held
  std::uint64_t stored_to = 0;              // the last of those
};

// The filter's next blocks, at most kMaxBlockHashes of them; none when no
// block was sealed since its last poll.
std::optional<BlockPoll> take_block_poll(const zchain::Blockchain& chain, const InstalledFilter& filter) {
  const auto held = zchain::held_blocks(chain);
  const std::uint64_t tip = tip_of(chain);
  if (held.empty() || filter.next_block > tip) return std::nullopt;
  BlockPoll poll;
  poll.start = filter.next_block;
  poll.to = tip - poll.start < kMaxBlockHashes ? tip : poll.start + (kMaxBlockHashes - 1);
  poll.moves = filter.moves;
  // Blocks that left the window since are read from the store, so that none is skipped.
  const std::uint64_t front = zchain::oldest_held_index(chain);
  if (poll.start < front) {
    poll.stored = stored_view(chain, "block:");
    poll.stored_to = std::min(poll.to, front - 1);
  }
  auto it = std::lower_bound(held.begin(), held.end(), poll.start,
                             [](const zblock::ZBlock& block, std::uint64_t index) { return block.index < index; });
  for (; it != held.end() && it->index <= poll.to; ++it)
    poll.held.emplace_back(it->index, zchain::held_block_hash(chain, static_cast<std::size_t>(it - held.begin())));
  return poll;
}

// The hashes of the blocks the poll took, read from the store where the
// window no longer held them, and the filter moved past them. Another poll
// that moved it meanwhile answered the blocks before its place: those are
// left out, so each block is answered once, in order. No chain lock is held.
JsonRpcResponse answer_block_poll(FilterTable& table, const std::string& key, BlockPoll poll,
                                  const std::shared_ptr<const std::atomic<bool>>& client_gone,
                                  const zchain::StoredDamage& damaged) {
  std::vector<std::pair<std::uint64_t, std::string>> blocks;
  if (poll.stored) {
    auto read = zchain::stored_block_ids(*poll.stored, poll.start, poll.stored_to, damaged);
    // The place stays, so a later poll asks for these blocks again.
    if (!read) return rpc_refusal(read.error());
    blocks = std::move(*read);
  }
  for (auto& held : poll.held) blocks.push_back(std::move(held));
  std::uint64_t from = poll.start;
  {
    util::MutexLock lock(table.mu);
    auto it = table.by_id.find(key);
    if (it != table.by_id.end()) {
      InstalledFilter& filter = it->second;
      if (gone(client_gone)) return client_gone_answer();
      if (filter.moves != poll.moves) from = filter.next_block;
      if (filter.next_block <= poll.to) {
        filter.next_block = poll.to + 1;
        ++filter.moves;
      }
    }
  }
  json hashes = json::array();
  for (const auto& [index, id] : blocks)
    if (index >= from) hashes.push_back(normalize_to_evm_tx_hash(id));
  return rpc_result(std::move(hashes));
}

}  // namespace

JsonRpcResponse rpc_eth_new_filter(const json& params, node::AppState& state, const RpcContext& ctx) {
  if (!params.is_array() || params.empty() || !params[0].is_object())
    return rpc_invalid_params("Invalid params: expected [filter object]");
  auto read = read_log_filter(params[0]);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) return std::move(*refusal);
  InstalledFilter filter;
  filter.criteria = std::move(std::get<LogFilter>(read));
  std::optional<std::uint64_t> bounds[2];
  for (int i = 0; i < 2; ++i) {
    auto read_bound = bound(i == 0 ? filter.criteria.from_block : filter.criteria.to_block);
    if (auto* refusal = std::get_if<JsonRpcResponse>(&read_bound)) return std::move(*refusal);
    bounds[i] = std::get<0>(read_bound);
  }
  auto refusal = with_chain(state, [&](const zchain::Blockchain& chain) -> std::optional<JsonRpcResponse> {
    // Refused as eth_getLogs refuses the same range, the tags of the head
    // read as the latest block: it could never match, or its logs never be
    // read. A range whose end is a tag is for blocks to come, however far
    // its start, and so is one that starts at the head.
    const std::uint64_t from = bounds[0].value_or(tip_of(chain));
    if (bounds[1] && from > *bounds[1])
      return rpc_invalid_params(fmt::format("Invalid params: fromBlock {} is above toBlock {}", eth_quantity(from),
                                            eth_quantity(*bounds[1])));
    if (bounds[0] && bounds[1])
      if (auto wide = refuse_wide_range(*bounds[0], *bounds[1])) return wide;
    if (filter.criteria.block_hash) {
      bool readable = false;
      (void)held_block_by_hash(chain, *filter.criteria.block_hash, &readable);
      if (!readable) return invalid_block_hash(*filter.criteria.block_hash);
    }
    // Changes are the logs of the blocks sealed from now on.
    filter.next_block = tip_of(chain) + 1;
    return std::nullopt;
  });
  if (refusal) return std::move(*refusal);
  return install(state, ctx, std::move(filter));
}

JsonRpcResponse rpc_eth_new_block_filter(const json&, node::AppState& state, const RpcContext& ctx) {
  InstalledFilter filter;
  filter.kind = InstalledFilter::Kind::Blocks;
  filter.next_block = with_chain(state, [](const zchain::Blockchain& chain) { return tip_of(chain) + 1; });
  return install(state, ctx, std::move(filter));
}

JsonRpcResponse rpc_eth_get_filter_changes(const json& params, node::AppState& state, const RpcContext& ctx) {
  auto id = read_id(params);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&id)) return std::move(*refusal);
  std::string key = std::move(std::get<std::string>(id));
  FilterTable& table = state.rpc->filters;
  auto taken = with_chain(state, [&](const zchain::Blockchain& chain) -> std::variant<LogPoll, BlockPoll, JsonRpcResponse> {
    util::MutexLock lock(table.mu);
    const auto now = table.now();
    auto it = live_filter(table, key, now);
    if (it == table.by_id.end()) return rpc_refusal(std::string(kFilterNotFound));
    InstalledFilter& filter = it->second;
    filter.last_poll = now;
    if (filter.kind == InstalledFilter::Kind::Blocks) {
      auto poll = take_block_poll(chain, filter);
      if (!poll) return rpc_result(json::array());
      return std::move(*poll);
    }
    auto poll = take_log_poll(chain, filter);
    if (!poll) return rpc_result(json::array());
    return std::move(*poll);
  });
  if (auto* answer = std::get_if<JsonRpcResponse>(&taken)) return std::move(*answer);
  // The tables outlive their answer runners' jobs.
  if (auto* blocks = std::get_if<BlockPoll>(&taken)) {
    auto poll = std::make_shared<BlockPoll>(std::move(*blocks));
    // Hashes from the window are made at once; blocks read from the store on an answer runner.
    const bool large = poll->stored != nullptr;
    return make_answer(state, ctx, large,
                       [table = &table, key = std::move(key), poll, gone = ctx.client_gone,
                        damaged = stored_damage_logger(state.chain)] {
                         return answer_block_poll(*table, key, std::move(*poll), gone, damaged);
                       });
  }
  auto poll = std::make_shared<LogPoll>(std::get<LogPoll>(std::move(taken)));
  // Made where eth_getLogs makes its answers: on an answer runner when large.
  const bool large = large_source(poll->source);
  return make_answer(state, ctx, large,
                     [table = &table, key = std::move(key), poll, gone = ctx.client_gone,
                      damaged = stored_damage_logger(state.chain)] {
                       return answer_log_poll(*table, key, std::move(*poll), gone, damaged);
                     });
}

JsonRpcResponse rpc_eth_get_filter_logs(const json& params, node::AppState& state, const RpcContext& ctx) {
  auto id = read_id(params);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&id)) return std::move(*refusal);
  FilterTable& table = state.rpc->filters;
  LogFilter criteria;
  {
    util::MutexLock lock(table.mu);
    const auto now = table.now();
    auto it = live_filter(table, std::get<std::string>(id), now);
    if (it == table.by_id.end() || it->second.kind != InstalledFilter::Kind::Logs)
      return rpc_refusal(std::string(kFilterNotFound));
    it->second.last_poll = now;
    criteria = it->second.criteria;
  }
  return query_logs(state, ctx, criteria);
}

JsonRpcResponse rpc_eth_uninstall_filter(const json& params, node::AppState& state, const RpcContext&) {
  auto id = read_id(params);
  if (std::holds_alternative<JsonRpcResponse>(id)) {
    // A text that is no id names no filter.
    if (params.is_array() && !params.empty() && params[0].is_string()) return rpc_result(false);
    return std::move(std::get<JsonRpcResponse>(id));
  }
  FilterTable& table = state.rpc->filters;
  util::MutexLock lock(table.mu);
  auto it = live_filter(table, std::get<std::string>(id), table.now());
  if (it == table.by_id.end()) return rpc_result(false);
  forget(table, it);
  return rpc_result(true);
}

}  // namespace zapi
