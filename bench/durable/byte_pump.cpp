// A bare TCP byte pump on loopback, for bench/relay.sh's yardstick: what a
// hop through another process costs on this machine when it does nothing but
// pass bytes on. One thread and one epoll set for every connection, as an
// efficient proxy works; a pump that forks a process per connection costs
// far more than the hop itself.
//   byte_pump <listen port> <upstream port>   (runs until killed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

// Bytes held for a side that does not read before its sender is paused.
constexpr std::size_t kMostHeld = 1 << 20;

struct Side {
  int fd = -1;
  Side* other = nullptr;
  std::string held;  // read from `other`, not yet written to this side
  bool reading = true;
  std::uint32_t watched = 0;  // the events epoll reports for it now
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void set_up(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class Pump {
 public:
  explicit Pump(int epoll) : epoll_(epoll) {}

  void join(int client, std::uint16_t upstream_port) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(upstream_port);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      return;
    }
    set_up(client);
    set_up(upstream);
    auto a = std::make_unique<Side>();
    auto b = std::make_unique<Side>();
    a->fd = client;
    b->fd = upstream;
    a->other = b.get();
    b->other = a.get();
    watch(*a, EPOLL_CTL_ADD);
    watch(*b, EPOLL_CTL_ADD);
    sides_.emplace(client, std::move(a));
    sides_.emplace(upstream, std::move(b));
  }

  void on_event(int fd, std::uint32_t events) {
    auto it = sides_.find(fd);
    if (it == sides_.end()) return;
    Side& side = *it->second;
    if ((events & EPOLLOUT) && !flush(side)) return close_pair(side);
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      char buffer[65536];
      while (side.reading) {
        const ssize_t n = ::read(side.fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close_pair(side);
        if (n < 0) break;
        side.other->held.append(buffer, static_cast<std::size_t>(n));
        if (!flush(*side.other)) return close_pair(side);
        if (side.other->held.size() > kMostHeld) {
          side.reading = false;
          watch(side);
        }
      }
    }
  }

 private:
  // Reads while the other side keeps up; writes while something is held.
  void watch(Side& side, int op = EPOLL_CTL_MOD) {
    const std::uint32_t wanted = (side.reading ? std::uint32_t{EPOLLIN} : 0u) | (side.held.empty() ? 0u : std::uint32_t{EPOLLOUT});
    if (op == EPOLL_CTL_MOD && wanted == side.watched) return;
    side.watched = wanted;
    epoll_event event{};
    event.events = wanted;
    event.data.fd = side.fd;
    ::epoll_ctl(epoll_, op, side.fd, &event);
  }

  // Writes what `side` holds; false when its connection failed.
  bool flush(Side& side) {
    std::size_t written = 0;
    while (written < side.held.size()) {
      const ssize_t n = ::write(side.fd, side.held.data() + written, side.held.size() - written);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    side.held.erase(0, written);
    if (side.held.empty() && !side.other->reading) {
      side.other->reading = true;
      watch(*side.other);
    }
    watch(side);
    return true;
  }

  void close_pair(Side& side) {
    const int a = side.fd;
    const int b = side.other->fd;
    ::close(a);
    ::close(b);
    sides_.erase(a);
    sides_.erase(b);
  }

  int epoll_;
  std::unordered_map<int, std::unique_ptr<Side>> sides_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: %s <listen port> <upstream port>\n", argv[0]), 2;
  // A side that went away is closed when its write fails, not the pump.
  std::signal(SIGPIPE, SIG_IGN);
  const auto listen_port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const auto upstream_port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = loopback(listen_port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 512) != 0)
    return std::perror("byte_pump: listen"), 1;
  const int epoll = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  Pump pump(epoll);
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd != listener) {
        pump.on_event(events[i].data.fd, events[i].events);
        continue;
      }
      if (const int client = ::accept(listener, nullptr, nullptr); client >= 0) pump.join(client, upstream_port);
    }
  }
}
