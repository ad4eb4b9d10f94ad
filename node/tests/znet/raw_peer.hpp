/*
 * Gives tests a blocking loopback TCP client that connects when constructed and closes its socket
 * when destroyed. Bytes go out exactly as given, so a test can split, join or damage what the
 * frame helpers build. Incoming data is read as a four-byte header, then the payload length it
 * announces, then decoded. The readers share one stream, so what one call consumes is gone for the
 * next.
 */
#pragma once
// A peer written from the frame layout alone, for tests that misbehave on
// purpose: raw bytes out, whole frames in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>

#include "znet/message.hpp"

namespace znet_test {

using znet::Bytes;
using znet::P2pMessage;

struct RawClient {
  int fd = -1;
  /// `source`: the loopback address to connect from (host byte order), 0 for any.
  explicit RawClient(std::uint16_t port, std::uint32_t source = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source != 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      // The port in `from` stays zero, so the kernel picks a free one.
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A read that waits five seconds fails instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  bool send_all(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a closed connection could kill the test process with
      // SIGPIPE.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next whole frame's message, or none on close or time-out.
  std::optional<P2pMessage> next() {
    std::uint8_t header[4];
    if (!read_exact(header, 4)) return std::nullopt;
    Bytes payload(znet::frame_length(header));
    if (!read_exact(payload.data(), payload.size())) return std::nullopt;
    auto decoded = znet::decode_p2p_message(payload);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  // Reads until a Blocks answer arrives (skipping periodic frames).
  std::optional<znet::Blocks> next_blocks() {
    // Bounded, so a node that sends other frames but no answer cannot keep the loop going.
    for (int i = 0; i < 20; ++i) {
      auto m = next();
      if (!m) return std::nullopt;
      if (auto* b = std::get_if<znet::Blocks>(&*m)) return *b;
    }
    return std::nullopt;
  }
  // Discards bytes still unread until the stream ends; a time-out or a reset gives false.
  bool closed_by_peer() {
    std::uint8_t byte;
    for (;;) {
      ssize_t n = ::recv(fd, &byte, 1, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  bool read_exact(std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::recv(fd, out + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
};

inline Bytes frame(const P2pMessage& m) { return *znet::encode_frame(m); }
// Big-endian: 16777217 becomes 1, 0, 0, 1.
inline Bytes raw_header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace znet_test
