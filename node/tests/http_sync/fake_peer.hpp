/*
 * Listens on a loopback port and answers HTTP from a thread of its own, one connection at a time
 * and one request per connection. A request is read in full, recorded, then passed to the script,
 * whose reply kind decides what is written before the socket closes. The script runs on the
 * serving thread, so whatever it shares with the test must be synchronised. Waits are short so
 * that the destructor's stop flag is noticed; a silent or endless reply keeps later connections
 * waiting until its client leaves.
 */
#pragma once
// A scripted HTTP peer on loopback for the sync tests: each request is read
// whole and handed to a reply function, which answers with the raw bytes to
// send, or streams, stalls or stays silent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace sync_test {

struct FakeRequest {
  std::string method;  // "POST", "GET"
  std::string path;
  std::string body;
  // Ends before the blank line, so the last header has no line end.
  std::string head;  // the request line and header lines, as sent
};

struct FakeReply {
  enum class Kind {
    Bytes,    // send `bytes`, then close
    Silent,   // never answer (until the client gives up)
    Endless,  // a head, then body bytes dribbled without end
    Huge,     // a head announcing `huge_bytes`, then that many bytes
    Stream,   // a head with no length, then `bytes` sent again and again as fast as taken
  };
  Kind kind = Kind::Bytes;
  // For Bytes this is the whole answer, status line included; for Stream it is a piece of body and
  // must not be empty, since it is repeated to fill a chunk.
  std::string bytes;
  std::uint64_t huge_bytes = 0;
};

/// An HTTP answer with a body.
inline FakeReply http_answer(std::string body, int status = 200, std::string type = "application/json") {
  // The length is counted in bytes from the body, so a caller that edits the result may add
  // headers but must not change the body's size.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return {FakeReply::Kind::Bytes, head + body, 0};
}

class FakePeer {
 public:
  using Script = std::function<FakeReply(const FakeRequest&)>;

  explicit FakePeer(Script script) : script_(std::move(script)) {
    // Listening starts before the thread and before the constructor returns, so the port is known
    // and an early client waits in the queue instead of being refused.
    fd_ = ztest::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePeer() {
    // The order matters: the flag lets the loop end, the join waits for it, and the listening
    // socket closes once nothing uses it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> requests() const {
    // Returns a copy made under the lock, so the caller can go through it while the thread adds
    // more.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      // One call may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // client into an error return; otherwise SIGPIPE would end the test process.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Whether the client has closed its side (or the test ends).
  bool client_gone(int fd) const {
    if (stop_) return true;
    char c;
    // Peeks without waiting, so no byte is consumed: 0 means the client closed, EAGAIN that it is
    // still there with nothing to say.
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  void serve() {
    while (!stop_) {
      if (!wait_readable(fd_, 50)) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    char buf[65536];
    while (!stop_) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto at = data.find("Content-Length: ");
          // A match past the head belongs to the body and is ignored. Without the header the body
          // counts as empty. The name is matched in this exact case.
          want = at == std::string::npos || at > head_end ? 0 : std::stoul(data.substr(at + 16));
        }
      }
      // Complete when head, blank line and body are in: a head of 100 bytes announcing 20 needs
      // 100 + 4 + 20 = 124.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      if (!wait_readable(client, 50)) continue;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      // A client that leaves before its request is whole is neither recorded nor answered.
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    if (stop_) return;
    FakeRequest request;
    const auto sp1 = data.find(' ');
    const auto sp2 = data.find(' ', sp1 + 1);
    request.method = data.substr(0, sp1);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the path is 6 - 3 - 1 = 2 characters
    // from position 4.
    request.path = data.substr(sp1 + 1, sp2 - sp1 - 1);
    request.body = data.substr(head_end + 4, want);
    request.head = data.substr(0, head_end);
    {
      std::lock_guard lock(mu_);
      // Recorded before the reply is sent, so a client holding its answer is already counted. The
      // lock is released before the script runs, which may therefore call requests() itself.
      requests_.push_back(request);
    }
    const FakeReply reply = script_(request);
    switch (reply.kind) {
      case FakeReply::Kind::Bytes:
        send_all(client, reply.bytes.data(), reply.bytes.size());
        break;
      case FakeReply::Kind::Silent:
        while (!client_gone(client)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      case FakeReply::Kind::Endless: {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n{";
        send_all(client, head.data(), head.size());
        while (!client_gone(client)) {
          // A space every 20 ms keeps the client receiving, so a limit on idle time alone would
          // not end the exchange.
          if (!send_all(client, " ", 1)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        break;
      }
      case FakeReply::Kind::Stream: {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
        if (!send_all(client, head.data(), head.size())) break;
        std::string chunk;
        while (chunk.size() < (1u << 16)) chunk += reply.bytes;
        while (!stop_ && send_all(client, chunk.data(), chunk.size())) {
        }
        break;
      }
      case FakeReply::Kind::Huge: {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.huge_bytes) + "\r\n\r\n";
        if (!send_all(client, head.data(), head.size())) break;
        // One block of 1 MiB is sent repeatedly, so a huge answer costs this side little memory.
        const std::string chunk(1 << 20, ' ');
        for (std::uint64_t sent = 0; sent < reply.huge_bytes && !stop_; sent += chunk.size())
          if (!send_all(client, chunk.data(), chunk.size())) break;
        break;
      }
    }
  }

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
};

}  // namespace sync_test
