#pragma once
// What an operator is told about a peer entry that reaches no node's API as
// written: a node's HTTPS port given http://, a plain HTTP port given
// https://, an IPv6 address (nodes listen on IPv4 only), or a URL with a
// path (an RPC URL, a page). In English for a write's refusal, in French for
// the log.
#include <chrono>
#include <string>
#include <string_view>

#include "http_client/http_client.hpp"

namespace http_sync {

struct EntryHint {
  /// The request was refused before any of it was read as HTTP (a TLS port
  /// given plain HTTP): nothing can have been applied there.
  bool unread = false;
  std::string english;  // empty when nothing fits
  std::string french;
};

/// The path an entry's URL has after its host and port, "" when none.
std::string entry_path(std::string_view url);

/// For a request to `url` that failed so (no answer): what the entry's
/// scheme or address does wrong. A failure that can come from a scheme
/// written wrong (an empty reply, a failed TLS handshake) is told only once a
/// probe of the other scheme at the same place (`probe_timeout`) answers.
EntryHint failed_entry_hint(const std::string& url, const http_client::HttpExchange& failed,
                            std::chrono::milliseconds probe_timeout = std::chrono::seconds(2));

/// For an entry with a path that did not answer as a node: a node's entry is
/// its base URL. Empty texts when the entry has no path.
EntryHint path_hint(const std::string& url);

}  // namespace http_sync
