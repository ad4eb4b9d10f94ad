#pragma once
// The plain request and answer model that the HTTP transport hands to the
// application, the same for HTTP/1.1 and HTTP/2, plain or over TLS.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zapi::http {

struct Header {
  std::string name;
  std::string value;
};

/// How the body of a request was received.
enum class BodyState {
  Complete,  // `body` holds the whole body
  TooLarge,  // more than the body limit was announced or sent; `body` is empty
  ReadError, // the body could not be received; `body_error` says why
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target
  std::string path;    // the raw path of the target, no query, not decoded
  std::string query;   // the raw text after "?", empty when there is none
  std::vector<Header> headers;  // in the order received
  std::string body;
  BodyState body_state = BodyState::Complete;
  std::string body_error;
  int http_version = 11;        // 10, 11 or 20
  bool tls = false;             // received over HTTPS
  std::string remote_address;   // the peer's IP address text
  bool remote_is_loopback = false;

  /// The first header of that name (compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // written in this order
  std::string body;

  /// Replaces every header of that name (compared without case) by one.
  void set_header(std::string_view name, std::string_view value);
  /// Adds a header after the existing ones.
  void add_header(std::string_view name, std::string_view value);
  /// The first header of that name, or nullptr.
  const std::string* header(std::string_view name) const;
};

/// Work that must not run on an I/O thread (it may wait on a lock): the
/// transport runs it on its worker pool and sends what it returns.
using Deferred = std::function<Response()>;
/// An answer now, or work for the worker pool.
using Reply = std::variant<Response, Deferred>;
/// The application: called on an I/O thread once per request. It must not
/// block; anything that may wait goes into a Deferred.
using Handler = std::function<Reply(Request&&)>;

/// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

/// Percent-decodes a path segment ("%41" -> "A"; "+" stays "+"). A "%" not
/// followed by two hex digits is kept as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

/// Decodes an application/x-www-form-urlencoded query ("+" is a blank, then
/// percent-decoding); invalid UTF-8 becomes U+FFFD. Pairs keep their order;
/// a piece without "=" gives an empty value; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace zapi::http
