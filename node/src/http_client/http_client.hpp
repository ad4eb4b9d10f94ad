#pragma once
// A blocking HTTP client with one total time limit per request and a cap on
// the answer body: the node's one libcurl client, for sync peers, the primary
// a follower relays to and the block explorer. One persistent handle, so a
// run of requests to one server reuses its connection. Redirects are never
// followed: callers that accept one read its target and decide.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_client {

/// Largest answer body read by default; past it the answer is unreadable.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

/// How a client talks to its servers.
struct ClientOptions {
  /// Whole-request time limit; zero: none.
  std::chrono::milliseconds timeout{0};
  std::size_t max_body = kMaxAnswerBytes;
  /// Schemes the client may use (libcurl's list form).
  std::string protocols = "http,https";
  /// Certificate authorities to trust instead of the system's; empty: the system's.
  std::string ca_file;
  /// Off only for a probe that learns whether a port speaks TLS at all, and
  /// trusts nothing it reads there.
  bool check_certificates = true;
};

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
  /// The server answered with bytes that are not HTTP (another protocol's
  /// port): it surely did not act on the request.
  bool not_http = false;
  /// The server closed the connection without a byte of answer.
  bool empty_reply = false;
  /// The TLS handshake failed (not a certificate refused: no TLS spoken
  /// there, or a broken one).
  bool tls_failed = false;
  /// The body passed the client's cap.
  bool too_large = false;
  /// A redirect answer's target (3xx with a Location), else empty.
  std::string redirect;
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

/// The scheme and host of a URL, in lower case (empty when the URL has none),
/// and its port: the one it names, else its scheme's (0 when it has none).
struct UrlParts {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};
/// None when the text does not parse as a URL.
std::optional<UrlParts> parse_url(const std::string& text);

/// Initialises the HTTP library once for the process, before its threads start.
void init_http_library();

class HttpClient {
 public:
  /// `timeout` zero: no time limit.
  explicit HttpClient(std::chrono::milliseconds timeout, std::size_t max_body = kMaxAnswerBytes);
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  std::chrono::milliseconds timeout() const { return options_.timeout; }
  /// POST with content type application/json.
  HttpExchange post_json(const std::string& url, std::string_view body);
  HttpExchange get(const std::string& url);
  /// Any method with the given headers and body; the answer's headers are kept.
  HttpExchange send(const HttpOutgoing& request);

 private:
  struct Handle;
  HttpExchange perform(const std::string& url, const std::string_view* post_body, const HttpOutgoing* outgoing = nullptr);

  ClientOptions options_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace http_client
