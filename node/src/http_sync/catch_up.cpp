#include "http_sync/catch_up.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <memory>

#include "http_sync/peer_answers.hpp"
#include "peer_checks/signature_cache.hpp"
#include "peer_checks/work_pool.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/prepared_block.hpp"

namespace http_sync {

namespace {

struct AheadPeer {
  std::string url;
  std::uint64_t height = 0;
};

void mark_failure(HttpSync& sync, const std::string& url) {
  auto it = sync.peer_status.find(url);
  if (it == sync.peer_status.end()) return;
  SyncPeerStatus& status = it->second;
  if (status.failed_attempts < UINT32_MAX) ++status.failed_attempts;
  status.last_attempt = now_seconds(sync);
  if (status.state == SyncPeerState::Online)
    sync.log->out(fmt::format("⚠️  Peer déconnecté: {} (tentative {})", printable_url(status.url), status.failed_attempts));
  status.state = SyncPeerState::Unreachable;
}

std::vector<std::string> poll_list(const HttpSync& sync) {
  std::vector<const SyncPeerStatus*> online;
  for (const auto& [url, status] : sync.peer_status)
    if (status.state == SyncPeerState::Online) online.push_back(&status);
  std::stable_sort(online.begin(), online.end(), [](auto* a, auto* b) { return a->height > b->height; });
  std::vector<std::string> urls;
  for (const auto* status : online) urls.push_back(status->url);
  return urls;
}

enum class Offer { Added, Refused };

// The chain's verdict on one block, under the chain lock. A block the chain
// refused at the same tip before is not offered again: it would only raise
// the same fork event and records once more.
Offer offer_block(HttpSync& sync, SharedChain& chain, zchain::PreparedBlock block, std::string& reason) {
  const std::string hash = block.hash();
  return chain.with_after_waiters([&](zchain::Blockchain& c) {
    const std::string refused_key = hash + "@" + c.tip_hash;
    if (refused_key == sync.last_refused_hash) {
      reason = sync.last_refused_reason;
      return Offer::Refused;
    }
    auto status = zchain::add_peer_block(c, std::move(block));
    if (status) return Offer::Added;
    reason = status.error();
    sync.last_refused_hash = refused_key;
    sync.last_refused_reason = reason;
    return Offer::Refused;
  });
}

// One peer's answer for one height, rebuilt and checked as far as it can be
// without the chain.
struct Attempt {
  enum class Kind { FetchFailed, Malformed, Ready };
  Kind kind = Kind::FetchFailed;
  std::string error;
  std::optional<zchain::PreparedBlock> block;
};

Attempt attempt_block(HttpClient& client, const std::string& url, std::uint64_t height) {
  auto result = fetch_full_block(client, url, height);
  if (!result) return {Attempt::Kind::FetchFailed, result.error(), std::nullopt};
  auto block = block_from_sync_json(*result);
  if (!block) return {Attempt::Kind::Malformed, block.error(), std::nullopt};
  return {Attempt::Kind::Ready, {}, zchain::prepare_peer_block(std::move(*block), &peer_checks::signature_cache())};
}

// A catch-up this long asks the best peer for several heights at once; a
// shorter one asks one height at a time, in order.
constexpr std::uint64_t kPrefetchFrom = 32;
constexpr std::size_t kPrefetchDepth = 32;

peer_checks::WorkPool& fetch_pool() {
  // Never destroyed: a request may still be running while the process exits.
  static peer_checks::WorkPool* const pool = new peer_checks::WorkPool(4);
  return *pool;
}

// Each fetching thread keeps its own connection per time limit.
HttpClient& thread_client(std::chrono::milliseconds timeout) {
  thread_local std::map<std::chrono::milliseconds::rep, std::unique_ptr<HttpClient>> clients;
  auto& client = clients[timeout.count()];
  if (!client) client = std::make_unique<HttpClient>(timeout);
  return *client;
}

// The best peer's answers for the heights ahead, fetched, rebuilt and
// checked on the fetch pool while earlier blocks are applied.
class Prefetch {
 public:
  Prefetch(std::string url, std::chrono::milliseconds timeout, std::uint64_t first, std::uint64_t last)
      : url_(std::move(url)), timeout_(timeout), next_(first), last_(last) {}
  ~Prefetch() { *cancelled_ = true; }  // heights not started are not asked for

  // The answer for `height`, the lowest not taken yet.
  Attempt take() {
    while (pending_.size() < kPrefetchDepth && next_ <= last_) {
      pending_.push_back(fetch_pool().run([url = url_, timeout = timeout_, height = next_, cancelled = cancelled_] {
        if (*cancelled) return Attempt{};
        return attempt_block(thread_client(timeout), url, height);
      }));
      ++next_;
    }
    Attempt attempt = pending_.front().get();
    pending_.pop_front();
    return attempt;
  }

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
  std::uint64_t next_;
  std::uint64_t last_;
  std::deque<std::future<Attempt>> pending_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::uint64_t local_tip_index(SharedChain& chain) {
  return chain.with([](const zchain::Blockchain& c) -> std::uint64_t {
    return c.blocks.empty() ? 0 : c.blocks.back().index;
  });
}

void catch_up(HttpSync& sync, SharedChain& chain, std::atomic<std::uint64_t>& up_to_date_rounds) {
  auto& log = *sync.log;
  const std::uint64_t local_height = local_tip_index(chain);

  const std::vector<std::string> polled = poll_list(sync);
  std::vector<AheadPeer> ahead;
  for (const auto& url : polled) {
    auto height = fetch_latest_block(sync, url);
    auto it = sync.peer_status.find(url);
    if (height) {
      if (it != sync.peer_status.end()) mark_peer_online(sync, it->second, *height);
      if (*height > local_height) ahead.push_back({url, *height});
    } else if (it != sync.peer_status.end()) {
      if (it->second.failed_attempts <= 1)
        log.err(fmt::format("⚠️  Peer {} injoignable pendant sync, passage au suivant", printable_url(url)));
      mark_failure(sync, url);
    }
  }

  if (ahead.empty()) {
    const std::uint64_t before = up_to_date_rounds.fetch_add(1);
    if (before % 12 == 0 && !polled.empty())
      log.out(fmt::format("✓ Chaîne à jour (hauteur {}) - écoute des pairs...", local_height));
    return;
  }
  std::stable_sort(ahead.begin(), ahead.end(), [](const auto& a, const auto& b) { return a.height > b.height; });
  const std::uint64_t target = ahead.front().height;
  log.out(fmt::format("📊 Sync : hauteur locale {} → objectif {} ({} peer(s) en avance)", local_height, target,
                      ahead.size()));

  std::uint64_t last_synced = local_height;
  bool synced_any = false;
  // The first peer ahead is the best one, asked first for every height.
  std::optional<Prefetch> prefetch;
  if (target - local_height >= kPrefetchFrom)
    prefetch.emplace(ahead.front().url, client_for(sync, ahead.front().url).timeout(), local_height + 1, target);
  for (std::uint64_t h = local_height + 1; h <= target; ++h) {
    bool got_block = false;
    bool stop = false;
    for (std::size_t i = 0; i < ahead.size(); ++i) {
      const auto& peer = ahead[i];
      if (peer.height < h) continue;
      Attempt attempt =
          i == 0 && prefetch ? prefetch->take() : attempt_block(client_for(sync, peer.url), peer.url, h);
      if (attempt.kind == Attempt::Kind::FetchFailed) {
        mark_failure(sync, peer.url);
        continue;
      }
      if (attempt.kind == Attempt::Kind::Malformed) {
        log.err(fmt::format("⚠️  Bloc #{} mal formé depuis {} : {} — relay vers un autre peer", h,
                            printable_url(peer.url), attempt.error));
        mark_failure(sync, peer.url);
        continue;
      }
      std::string reason;
      if (offer_block(sync, chain, std::move(*attempt.block), reason) == Offer::Refused) {
        log.err(fmt::format("❌ Bloc #{} rejeté: {} — arrêt sync", h, ztypes::escape_peer_text(reason)));
        stop = true;
        break;
      }
      log.out(fmt::format("📥 Bloc #{} synchronisé depuis {}", h, printable_url(peer.url)));
      last_synced = h;
      synced_any = true;
      got_block = true;
      break;
    }
    if (stop) break;
    if (!got_block) {
      log.err(fmt::format("⚠️  Bloc #{} introuvable sur aucun peer, arrêt sync", h));
      break;
    }
  }
  if (synced_any)
    log.out(fmt::format("✅ Synchronisation complétée : hauteur {} → {}", local_height, last_synced));
}

}  // namespace http_sync
