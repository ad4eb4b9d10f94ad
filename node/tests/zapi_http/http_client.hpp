#pragma once
// Small test clients: libcurl for well-formed requests, raw sockets for the
// rest.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

/// Splits a run of HTTP/1.1 answers into (status line + headers, body) pairs.
std::vector<std::pair<std::string, std::string>> split_answers(const std::string& raw);

}  // namespace ztest_http
