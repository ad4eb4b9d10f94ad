#pragma once
// One HTTP exchange at a time: the bridge and update commands reach the
// network only through this, so tests plug in their own.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace zshell {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string location;  // the Location header, for redirects
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Sends one request without following redirects; a transport failure is an error.
  virtual Result<HttpAnswer> send(const HttpRequest& request) = 0;
};

struct CurlOptions {
  /// Bodies longer than this fail the exchange (bounded memory per call).
  std::size_t max_body = std::size_t{64} << 20;
  /// Extra CA bundle for HTTPS (tests); the system's store otherwise.
  std::string ca_file;
  /// Limit on a whole exchange; zero for none.
  std::chrono::milliseconds timeout{0};
};

/// libcurl, one easy handle per exchange, no time-out unless one is set,
/// "Accept: */*" as the only default header, TLS verification on.
std::unique_ptr<HttpClient> make_curl_client(CurlOptions options = {});

/// A URL read by libcurl's parser.
struct UrlParts {
  std::string url;  // normalised
  std::string scheme, host, port, user, password;
};
Result<UrlParts> parse_url(const std::string& text);
/// Resolves a Location value against the URL it answered.
Result<std::string> resolve_url(const std::string& base, const std::string& location);

}  // namespace zshell
