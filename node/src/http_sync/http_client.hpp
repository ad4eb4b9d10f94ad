#pragma once
// A blocking HTTP client with one total time limit per request and a cap on
// the answer body, for talking to sync peers. One persistent handle, so a
// catch-up of many blocks reuses its connection.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

 private:
  struct Handle;
  HttpExchange perform(const std::string& url, const std::string_view* post_body);

  std::chrono::milliseconds timeout_;
  std::size_t max_body_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace http_sync
