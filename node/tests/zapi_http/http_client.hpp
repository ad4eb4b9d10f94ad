#pragma once
// Small test clients: libcurl for well-formed requests, raw sockets for the
// rest.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace ztest_http {

struct Fetched {
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_* of the answer
  std::string headers;    // raw header block(s), lower-cased names
  std::string body;
  std::string error;      // curl's text when the transfer failed
  std::string header(const std::string& name) const;  // first value, "" if absent
};

struct FetchOptions {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::string body;
  bool send_body = false;
  bool http2_prior_knowledge = false;
  bool insecure_tls = false;
  bool head = false;
  long timeout_ms = 10'000;
};

Fetched fetch(const std::string& url, const FetchOptions& options = {});

/// A blocking TCP connection to 127.0.0.1:port, from another loopback
/// address (such as "127.0.0.2") when one is given.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port, const char* source_address = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send_all(const std::string& bytes);
  /// Reads until the peer closes or the time runs out.
  std::string read_until_close(std::chrono::milliseconds limit);
  /// Reads until `count` full HTTP/1.1 answers (Content-Length bodies) are in.
  std::string read_answers(int count, std::chrono::milliseconds limit);
  /// True when the peer closed the connection within the time.
  bool closed_within(std::chrono::milliseconds limit);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

/// One HTTP/2 connection (prior knowledge) of a client that opens streams
/// with a body it never finishes: `announced` bytes announced (kAnnounced by
/// default; none: no length announced and no end to the body), all but the
/// last sent as far as flow control lets it, no END_STREAM.
class UnfinishedBodies {
 public:
  static constexpr std::size_t kAnnounced = 2'000'000;

  UnfinishedBodies(unsigned short port, int streams, const char* path = "/jsonrpc",
                   std::optional<std::size_t> announced = kAnnounced);
  ~UnfinishedBodies();
  UnfinishedBodies(const UnfinishedBodies&) = delete;

  /// Sends what flow control allows now; false when the connection failed.
  bool send_now();
  /// Sends a PING: its answer shows the server has read everything sent
  /// before it, and comes with the window updates that reading gave.
  bool ping();
  /// Reads until the last PING is answered; false when the connection ended
  /// or the time ran out.
  bool read_until_answered(std::chrono::steady_clock::time_point deadline);
  /// Rounds of sending and PING until two in a row move no body byte (the
  /// server grants no more) or `enough` bytes went out in all; the bytes
  /// sent, none when a connection failed or the time ran out.
  static std::optional<std::size_t> send_all_granted(const std::vector<std::unique_ptr<UnfinishedBodies>>& clients,
                                      std::size_t enough, std::chrono::steady_clock::time_point deadline);
  std::size_t body_sent() const { return body_sent_; }
  int resets() const { return resets_; }
  /// Answers' statuses, in the order they came.
  const std::vector<int>& statuses() const { return statuses_; }
  /// A request with a whole body of `body_bytes` on the same connection; its
  /// answer's status, none when the connection failed or the time ran out.
  std::optional<int> finished_request(const char* path, std::size_t body_bytes,
                                      std::chrono::steady_clock::time_point deadline);
  void close() { connection_.reset(); }

 private:
  std::unique_ptr<RawConnection> connection_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::size_t> left_;
  std::size_t body_sent_ = 0;
  int pings_sent_ = 0, pings_answered_ = 0, resets_ = 0;
  std::vector<int> statuses_;
  std::vector<std::pair<std::int32_t, int>> answered_;  // stream, status
  std::string authority_;
  std::size_t finished_left_ = 0;
};

/// Splits a run of HTTP/1.1 answers into (status line + headers, body) pairs.
std::vector<std::pair<std::string, std::string>> split_answers(const std::string& raw);

}  // namespace ztest_http
