#include "http_sync/catch_up.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http_sync/peer_answers.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"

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
Offer offer_block(HttpSync& sync, SharedChain& chain, zblock::ZBlock block, std::string& reason) {
  const std::string hash = zblock::hash_block(block);
  return chain.with([&](zchain::Blockchain& c) {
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
  for (std::uint64_t h = local_height + 1; h <= target; ++h) {
    bool got_block = false;
    bool stop = false;
    for (const auto& peer : ahead) {
      if (peer.height < h) continue;
      auto result = fetch_full_block(sync, peer.url, h);
      if (!result) {
        mark_failure(sync, peer.url);
        continue;
      }
      auto block = block_from_sync_json(*result);
      if (!block) {
        log.err(fmt::format("⚠️  Bloc #{} mal formé depuis {} : {} — relay vers un autre peer", h,
                            printable_url(peer.url), block.error()));
        mark_failure(sync, peer.url);
        continue;
      }
      std::string reason;
      if (offer_block(sync, chain, std::move(*block), reason) == Offer::Refused) {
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
