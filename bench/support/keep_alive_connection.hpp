// One keep-alive HTTP/1.1 connection to 127.0.0.1 that posts JSON-RPC bodies:
// the load tools' client, kept bare so that what they time is the node.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace bench {

class KeepAliveConnection {
 public:
  explicit KeepAliveConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~KeepAliveConnection() { ::close(fd_); }
  KeepAliveConnection(const KeepAliveConnection&) = delete;
  KeepAliveConnection& operator=(const KeepAliveConnection&) = delete;

  // False once connecting, sending or reading has failed.
  bool ok() const { return ok_; }

  struct Answer {
    int status = 0;  // 0 when the connection failed
    std::string body;
    bool unsynced = false;  // a relay's answer before the block reached it
  };

  // POST /jsonrpc with `body`, read to the end of its answer.
  Answer post(const std::string& body) {
    if (!ok_) return {};
    const std::string request = fmt::format(
        "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return fail();
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return fail();
    Answer answer;
    answer.status = std::atoi(buffer_.c_str() + 9);
    std::size_t length = 0;
    for (std::size_t at = 0; at < head_end;) {
      const std::size_t end = buffer_.find("\r\n", at);
      std::string line = buffer_.substr(at, end - at);
      for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
      if (line.rfind("x-zanvo-relay-synced:", 0) == 0 && line.find("false") != std::string::npos) answer.unsynced = true;
      at = end + 2;
    }
    while (buffer_.size() < head_end + 4 + length)
      if (!fill()) return fail();
    answer.body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return answer;
  }

  // The body of a 200 answer; empty otherwise.
  std::string post_ok(const std::string& body) {
    Answer answer = post(body);
    return answer.status == 200 ? std::move(answer.body) : std::string();
  }

 private:
  bool fill() {
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  Answer fail() {
    ok_ = false;
    return {};
  }
  int fd_;
  bool ok_ = false;
  std::string buffer_;
};

}  // namespace bench
