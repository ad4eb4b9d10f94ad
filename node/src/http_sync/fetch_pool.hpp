#pragma once
// The threads and connections that fetch blocks ahead of the one being
// applied, for a long catch-up and for a relay following its primary.
#include <chrono>
#include <map>
#include <memory>

#include "http_client/http_client.hpp"
#include "http_sync/sync_state.hpp"
#include "peer_checks/work_pool.hpp"
#include "util/mutex.hpp"

namespace http_sync {

/// Answers asked for ahead are small, as blocks are: a larger one is asked
/// for again alone when its turn comes, so the answers held at once stay few.
inline constexpr std::size_t kPrefetchAnswerBytes = 1u << 20;

// Connections are kept between fetches, one per fetch running and time limit.
struct PrefetchPool {
  std::unique_ptr<http_client::HttpClient> take(std::chrono::milliseconds timeout) {
    {
      util::MutexLock lock(mu);
      if (auto it = idle.find(timeout.count()); it != idle.end()) {
        auto client = std::move(it->second);
        idle.erase(it);
        return client;
      }
    }
    return std::make_unique<http_client::HttpClient>(timeout, kPrefetchAnswerBytes);
  }
  void give_back(std::unique_ptr<http_client::HttpClient> client) {
    util::MutexLock lock(mu);
    idle.emplace(client->timeout().count(), std::move(client));
  }

  util::Mutex mu;
  std::multimap<std::chrono::milliseconds::rep, std::unique_ptr<http_client::HttpClient>> idle GUARDED_BY(mu);
  // Last: its threads finish their jobs and stop before the connections go.
  peer_checks::WorkPool threads{4, "zn-fetch"};
};

/// The sync's pool, made at its first use.
inline PrefetchPool& fetch_pool(HttpSync& sync) {
  if (!sync.prefetch_pool) sync.prefetch_pool = std::make_shared<PrefetchPool>();
  return *sync.prefetch_pool;
}

}  // namespace http_sync
