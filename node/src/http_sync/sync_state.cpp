/*
 * Keeps the catch-up's per-peer bookkeeping: it builds the sync state, picks which primary a relay
 * follows, times the next question to a primary and records successes and failures. The status
 * entries in `peer_status` are the shared state: a failure pushes `retry_at_ms` ahead, a success
 * clears it, and the waiting loop reads it to size its pause. Where standings are kept, they
 * decide whether a primary that answered may still be followed. The last functions make URLs and
 * peer text fit for the log.
 */
#include "http_sync/sync_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http_sync/standing.hpp"
#include "util/console.hpp"

namespace http_sync {

bool never_asked(SyncPeerState state) { return state == SyncPeerState::Quarantined || state == SyncPeerState::ThisNode; }

HttpSync new_http_sync(std::vector<std::string> peers, ztypes::LogSink& log, const ztypes::Clock& clock) {
  HttpSync sync;
  // Runs before `peers` is moved away below. A URL listed twice gets one status but stays twice in
  // `sync.peers`.
  for (const auto& url : peers) sync.peer_status.insert_or_assign(url, SyncPeerStatus{.url = url});
  sync.peers = std::move(peers);
  // Log and clock are held as plain pointers, so both must outlive the sync.
  sync.log = &log;
  sync.clock = &clock;
  return sync;
}


http_client::HttpClient& client_for(HttpSync& sync, std::string_view url) {
  const bool local = url.find("localhost") != std::string_view::npos || url.find("127.0.0.1") != std::string_view::npos;
  return local ? sync.local_client : sync.remote_client;
}

std::uint64_t now_seconds(const HttpSync& sync) {
  const std::int64_t seconds = sync.clock->now().seconds;
  // Clamped before the cast: a negative count would wrap to a huge unsigned time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t now_millis(const HttpSync& sync) {
  const ztypes::UtcTime now = sync.clock->now();
  if (now.seconds < 0) return 0;
  return static_cast<std::uint64_t>(now.seconds) * 1000 + now.nanos / 1'000'000;
}

bool is_primary(const HttpSync& sync, std::string_view url) {
  return std::find(sync.primaries.begin(), sync.primaries.end(), url) != sync.primaries.end();
}

std::optional<std::string> followed_primary(const HttpSync& sync) {
  for (const auto& url : sync.primaries) {
    auto it = sync.peer_status.find(url);
    if (it == sync.peer_status.end() || never_asked(it->second.state)) continue;
    if (sync.standings && off_chain(sync.standings->of(url).place)) continue;
    // Only a past success counts, not the present state: a primary that has gone silent stays the
    // followed one.
    if (it->second.last_success != 0) return url;
  }
  return std::nullopt;
}

namespace {

// A primary that stopped answering is asked again soon, and again: half a
// second after the first failure, doubling to two seconds.
constexpr std::uint64_t kFirstPrimaryRetryMs = 500;
constexpr std::uint64_t kLongestPrimaryRetryMs = 2000;

}  // namespace

void schedule_primary_retry(HttpSync& sync, SyncPeerStatus& status, std::string why) {
  const std::uint64_t wait =
      std::min(kLongestPrimaryRetryMs, kFirstPrimaryRetryMs << std::min<std::uint32_t>(status.quick_failures, 8));
  if (status.quick_failures < UINT32_MAX) ++status.quick_failures;
  status.retry_at_ms = now_millis(sync) + wait;
  if (sync.standings) sync.standings->lost(status.url, std::move(why));
}

bool primary_retry_due(const HttpSync& sync, const SyncPeerStatus& status) {
  return !never_asked(status.state) && now_millis(sync) >= status.retry_at_ms;
}

std::optional<std::uint64_t> next_primary_retry_in(const HttpSync& sync) {
  std::optional<std::uint64_t> soonest;
  const std::uint64_t now = now_millis(sync);
  for (const auto& url : sync.primaries) {
    auto it = sync.peer_status.find(url);
    if (it == sync.peer_status.end()) continue;
    const SyncPeerStatus& status = it->second;
    if (never_asked(status.state)) continue;
    std::uint64_t due_at = status.retry_at_ms;
    if (status.state == SyncPeerState::Online) {
      // An online primary matters here only when it is off the chain; its next look then comes
      // from `look_again_ms`, as success zeroed `retry_at_ms`.
      if (!sync.standings || !off_chain(sync.standings->of(url).place)) continue;
      due_at = status.look_again_ms;
    }
    // The comparison guards the unsigned subtraction; 0 means due now.
    const std::uint64_t in = due_at > now ? due_at - now : 0;
    soonest = soonest ? std::min(*soonest, in) : in;
  }
  return soonest;
}

void mark_peer_online(HttpSync& sync, SyncPeerStatus& status, std::uint64_t height) {
  const SyncPeerState old_state = status.state;
  status.state = SyncPeerState::Online;
  status.failed_attempts = 0;
  status.quick_failures = 0;
  status.retry_at_ms = 0;
  status.last_success = status.last_attempt = now_seconds(sync);
  status.height = height;
  // Also true for a peer's first answer, coming from Unchecked.
  if (old_state != SyncPeerState::Online)
    sync.log->out(fmt::format("🔄 Peer reconnecté: {} (hauteur {})", printable_url(status.url), height));
}

// Unchecked, quarantined and ThisNode peers fall in neither count.
PeerCounts peer_state_counts(const HttpSync& sync) {
  PeerCounts counts;
  for (const auto& [url, status] : sync.peer_status) {
    if (status.state == SyncPeerState::Online) ++counts.online;
    if (status.state == SyncPeerState::Unreachable) ++counts.unreachable;
  }
  return counts;
}

std::string printable_url(std::string_view url) {
  // A password in a configured URL must not reach the logs.
  std::string text(url);
  const auto scheme = text.find("://");
  const std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto host_end = text.find_first_of("/?#", host_start);
  const auto at = text.rfind('@', host_end == std::string::npos ? std::string::npos : host_end);
  if (at != std::string::npos && at >= host_start) text.replace(host_start, at - host_start, "***");
  return ztypes::escape_peer_text(text);
}

std::string printable_peer_text(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  std::size_t chars = 0;
  while (end < text.size() && chars < max_chars) {
    const auto lead = static_cast<unsigned char>(text[end]);
    // A stray continuation byte counts as one character, so the loop always advances.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut short by the end of the text must not push `end` past it.
    end += std::min(len, text.size() - end);
    ++chars;
  }
  return ztypes::escape_peer_text(text.substr(0, end));
}

}  // namespace http_sync
