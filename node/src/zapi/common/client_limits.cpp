/*
 * Names the client behind a request and bounds what that client can cause. Log lines go through a
 * shared per-client count before they are printed. GrantWindow keeps the same grants twice, in one
 * queue over all clients and in one queue per client, and both must change together.
 */
#include "zapi/common/client_limits.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "node/app_state.hpp"

namespace zapi {

std::string client_key(std::string_view remote_address) {
  std::string text(remote_address);
  if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in6_addr v6{};
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(remote_address);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN] = {0};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    in_addr v4{};
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::string(out) : std::string(remote_address);
  }
  // Clears the lower 64 bits, so 2001:db8:1:2::5 and 2001:db8:1:2::9 both become
  // "2001:db8:1:2::/64".
  std::memset(v6.s6_addr + 8, 0, 8);
  if (!inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::string(remote_address);
  return std::string(out) + "/64";
}

void client_line(node::AppState& state, ztypes::LogSink& log, std::string_view remote_address, bool to_err,
                 const std::string& line) {
  if (!state.client_lines->take(log, client_key(remote_address), http::ClientLineKind::Request)) return;
  to_err ? log.err(line) : log.out(line);
}

// The oldest grant overall is also the oldest of its client, so popping both fronts removes the
// same grant. This holds while `now` never goes back between calls. A grant exactly `interval_`
// old is already out.
void GrantWindow::expire(Instant now) {
  while (!all_.empty() && now - all_.front().first >= interval_) {
    auto it = by_client_.find(all_.front().second);
    if (it != by_client_.end()) {
      it->second.pop_front();
      if (it->second.empty()) by_client_.erase(it);
    }
    all_.pop_front();
  }
}

GrantWindow::Verdict GrantWindow::take(const std::string& client, Instant now) {
  // Expired grants must go first, or they would still count against both bounds. A refusal records
  // nothing.
  expire(now);
  auto it = by_client_.find(client);
  if (it != by_client_.end() && it->second.size() >= per_client_) return Verdict::ClientFull;
  if (all_.size() >= in_all_) return Verdict::AllFull;
  all_.emplace_back(now, client);
  by_client_[client].push_back(now);
  return Verdict::Granted;
}

void GrantWindow::give_back(const std::string& client, Instant at) {
  for (auto it = all_.rbegin(); it != all_.rend(); ++it) {
    if (it->first != at || it->second != client) continue;
    // A reverse iterator's base() is one past its element, hence the std::next before it.
    all_.erase(std::next(it).base());
    auto mine = by_client_.find(client);
    if (mine != by_client_.end()) {
      for (auto t = mine->second.rbegin(); t != mine->second.rend(); ++t)
        if (*t == at) {
          mine->second.erase(std::next(t).base());
          break;
        }
      if (mine->second.empty()) by_client_.erase(mine);
    }
    return;
  }
}

}  // namespace zapi
