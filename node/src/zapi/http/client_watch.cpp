#include "zapi/http/client_watch.hpp"

#include <poll.h>

#include <cerrno>

namespace zapi::http {

bool ClientWatch::gone_now() const {
  if (gone()) return true;
  if (connection_) return connection_->gone_now();
  util::MutexLock lock(mu_);
  if (fd_ < 0) return false;
  // RDHUP is the peer's FIN even behind bytes not read yet (a pipelined
  // request); HUP and ERR its reset.
  pollfd watched{fd_, POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void ClientWatch::watch_socket(int fd) {
  util::MutexLock lock(mu_);
  fd_ = fd;
}

void ClientWatch::socket_closing() {
  gone_.store(true, std::memory_order_relaxed);
  util::MutexLock lock(mu_);
  fd_ = -1;
}

}  // namespace zapi::http
