#pragma once
// Limits kept per client. A client is the peer's IPv4 address, or the /64
// network of an IPv6 one (one subscriber holds a whole /64, so its single
// addresses would be free for the taking).
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "ztypes/log.hpp"

namespace node {
struct AppState;
}

namespace zapi {

/// "203.0.113.7" as it is; "2001:db8:1:2::5" and every address of its /64 as
/// "2001:db8:1:2::/64"; an IPv4-mapped IPv6 address as its IPv4 text. Any
/// other text is its own key ("" stays "").
std::string client_key(std::string_view remote_address);

/// Prints a line a request caused to `log` (standard output, or error with
/// `to_err`), unless its client (`client_key`) has used its share of such
/// lines this minute, or every client together the total: a line that any
/// request can cause must not let requests flood the log. What is left out
/// is counted (`node::AppState::client_lines`).
void client_line(node::AppState& state, ztypes::LogSink& log, std::string_view remote_address, bool to_err,
                 const std::string& line);

/// Grants over a sliding interval, counted per client and in all, so that one
/// client cannot use up what is meant for everyone. It keeps an entry only
/// per grant still inside the interval, so its size is bounded by `in_all`.
/// Not locked: its owner holds a lock around it.
class GrantWindow {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  enum class Verdict { Granted, ClientFull, AllFull };

  GrantWindow(std::size_t per_client, std::size_t in_all, std::chrono::seconds interval)
      : per_client_(per_client), in_all_(in_all), interval_(interval) {}

  /// Counts a grant to `client` at `now`, the client's bound checked first.
  Verdict take(const std::string& client, Instant now);
  /// Takes back the grant counted to `client` at `at` (a grant that then failed).
  void give_back(const std::string& client, Instant at);
  std::size_t clients() const { return by_client_.size(); }

 private:
  void expire(Instant now);

  std::size_t per_client_;
  std::size_t in_all_;
  std::chrono::seconds interval_;
  std::deque<std::pair<Instant, std::string>> all_;      // oldest first
  std::map<std::string, std::deque<Instant>> by_client_;  // oldest first
};

}  // namespace zapi
