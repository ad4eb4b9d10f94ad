#include "http_sync/sync_state.hpp"

#include <fmt/format.h>

#include "util/console.hpp"

namespace http_sync {

HttpSync new_http_sync(std::vector<std::string> peers, ztypes::LogSink& log, const ztypes::Clock& clock) {
  HttpSync sync;
  for (const auto& url : peers) sync.peer_status.insert_or_assign(url, SyncPeerStatus{.url = url});
  sync.peers = std::move(peers);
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
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void mark_peer_online(HttpSync& sync, SyncPeerStatus& status, std::uint64_t height) {
  const SyncPeerState old_state = status.state;
  status.state = SyncPeerState::Online;
  status.failed_attempts = 0;
  status.last_success = status.last_attempt = now_seconds(sync);
  status.height = height;
  if (old_state != SyncPeerState::Online)
    sync.log->out(fmt::format("🔄 Peer reconnecté: {} (hauteur {})", printable_url(status.url), height));
}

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
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    end += std::min(len, text.size() - end);
    ++chars;
  }
  return ztypes::escape_peer_text(text.substr(0, end));
}

}  // namespace http_sync
