#pragma once
// A blocking HTTP client with one total time limit per request and a cap on
// the answer body, for talking to sync peers. One persistent handle, so a
// catch-up of many blocks reuses its connection.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_sync {

/// Largest answer body read from a peer; past it the answer is unreadable.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

struct HttpExchange {
  enum class Outcome {
    NoAnswer,        // not sent, refused, or no answer head within the time limit
    BodyUnreadable,  // the head came, the body did not (time limit, cut, too large)
    Answered,
  };
  Outcome outcome = Outcome::NoAnswer;
  long status = 0;
  std::string body;
  std::string error;  // the client's text when not Answered
  /// False only when no connection to the server could be made: the request
  /// surely did not reach it.
  bool reached = true;
  /// The body passed the client's cap.
  bool too_large = false;
  /// The answer's headers (names in lower case), kept only when asked for.
  std::vector<std::pair<std::string, std::string>> headers;
  /// The first kept header of that name (lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

/// One request of any method, for passing a client's request on.
struct HttpOutgoing {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
};

class HttpClient {
 public:
  /// `timeout` zero: no time limit.
  explicit HttpClient(std::chrono::milliseconds timeout, std::size_t max_body = kMaxAnswerBytes);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  std::chrono::milliseconds timeout() const { return timeout_; }
  /// POST with content type application/json.
  HttpExchange post_json(const std::string& url, std::string_view body);
  HttpExchange get(const std::string& url);
  /// Any method with the given headers and body; the answer's headers are kept.
  HttpExchange send(const HttpOutgoing& request);

 private:
  struct Handle;
  HttpExchange perform(const std::string& url, const std::string_view* post_body, const HttpOutgoing* outgoing = nullptr);

  std::chrono::milliseconds timeout_;
  std::size_t max_body_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace http_sync
