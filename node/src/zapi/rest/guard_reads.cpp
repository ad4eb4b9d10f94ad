// The fork guard's reports: its recent events and their count.
#include <algorithm>

#include "node/write_path.hpp"
#include "util/console.hpp"
#include "zapi/common/client_limits.hpp"
#include "zapi/rest/chain_api_routes.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rest/rest_common.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/zfork_guard/fork_guard.hpp"

namespace zapi::chain_api {

namespace {

using rest::json;

// The fork answers name the main network whatever network runs.
constexpr std::uint64_t kForkAnswerChainId = zcore::kMainnetChainId;
constexpr std::uint64_t kDefaultEventLimit = 50;
constexpr std::uint64_t kMaxEventLimit = 500;

std::size_t event_count(const zchain::Blockchain& chain) {
  return chain.fork_guard.canonical_genesis ? chain.fork_guard.events.size() : 0;
}

}  // namespace

zapi::http::Response rest_fork_events(const ApiRequest& request) {
  // The query is read before any lock.
  auto limit_read = rest::query_u64(request.query_pairs(), "limit");
  if (auto* refused = std::get_if<BodyRefusal>(&limit_read)) return refusal_response(*refused);
  const std::uint64_t limit =
      std::min(std::get<std::optional<std::uint64_t>>(limit_read).value_or(kDefaultEventLimit), kMaxEventLimit);
  json answer = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    const std::size_t count = event_count(chain);
    json rows = json::array();
    const auto& events = chain.fork_guard.events;
    for (std::size_t i = count - std::min<std::size_t>(count, limit); i < count; ++i) {
      const auto& event = events[i];
      json row{{"canonical_tip", event.canonical_tip},
               {"chain_height", event.chain_height},
               {"event_type", zfork_guard::fork_event_kind_text(event.kind)},
               {"message", event.message},
               {"offending_block_hash", event.offending_block_hash},
               {"timestamp", event.timestamp}};
      // A peer seen on another branch is named.
      if (!event.peer.empty()) row["peer"] = event.peer;
      rows.push_back(std::move(row));
    }
    return json{{"chain_id", kForkAnswerChainId}, {"count", count}, {"events", std::move(rows)}, {"limit", limit}};
  });
  return json_response(200, answer);
}

zapi::http::Response rest_fork_count(const ApiRequest& request) {
  const std::size_t count = with_chain(*request.state, [](const zchain::Blockchain& chain) { return event_count(chain); });
  return json_response(200, json{{"chain_id", kForkAnswerChainId}, {"count", count}});
}

zapi::http::Response genesis_lock_status(const ApiRequest& request) {
  // The file is read before the chain lock is taken: a slow or odd file
  // never holds up the chain.
  std::optional<zcore::GenesisLockRead> read;
  if (request.state->genesis_lock) read = request.state->genesis_lock->read();
  json answer = node::change_chain(*request.state, [&](zchain::Blockchain& chain) {
    json out = {{"chain_id", kForkAnswerChainId}, {"genesis_write_ok", true}};
    std::optional<std::string> error;
    if (!chain.fork_guard.canonical_genesis) {
      error = "fork_guard not initialized";
      out["genesis_write_ok"] = false;
    } else if (!read) {
      error = "data_dir missing";
    } else if (auto verdict = zfork_guard::verify_genesis_lock(chain.fork_guard, *read,
                                                               request.state->genesis_lock->location(),
                                                               *chain.books.env.clock, *chain.books.env.log);
               !verdict) {
      error = verdict.error();
    }
    out["error"] = error ? json(*error) : json(nullptr);
    out["genesis_lock_ok"] = !error;
    return out;
  });
  return json_response(200, answer);
}

// Read afresh from the file on every request: it shows what the sync task
// last wrote, and no lock is held while the file is read.
zapi::http::Response rest_quarantine(const ApiRequest& request) {
  json entries = json::array();
  if (request.state->quarantine) {
    if (auto loaded = request.state->quarantine()) {
      for (const auto& entry : *loaded)
        entries.push_back(json{{"attempt_count", entry.attempt_count},
                               {"detected_at", entry.detected_at},
                               {"expected_genesis_hash", entry.expected_genesis_hash},
                               {"foreign_genesis_hash", entry.foreign_genesis_hash},
                               {"peer_url", entry.peer_url},
                               {"threat_level", entry.threat_level}});
      // Printed for each request, within its client's share of such lines.
      if (!loaded->empty())
        client_line(*request.state, *request.state->node.log, request.http.remote_address, false,
                    "🔒 Quarantaine chargée : " + std::to_string(loaded->size()) + " entrée(s) de sécurité");
    }
  }
  json answer = json::object();
  answer["count"] = entries.size();
  answer["entries"] = std::move(entries);
  return json_response(200, answer);
}

}  // namespace zapi::chain_api
