#pragma once
// The plain request and answer model that the HTTP transport hands to the
// application, the same for HTTP/1.1 and HTTP/2, plain or over TLS.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zapi/http/client_watch.hpp"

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
  /// Whether the client left before its answer (its connection closed, or
  /// its HTTP/2 stream was reset): work done only for that answer may stop.
  /// Null when the transport does not watch (a request built by hand).
  std::shared_ptr<const ClientWatch> client_gone;

  /// The first header of that name (compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Response;
/// Sends an answer; callable from any thread, once.
using Send = std::function<void(Response)>;

struct Response {
  int status = 200;
  std::vector<Header> headers;  // written in this order
  std::string body;
  /// When an answer has this, the transport hands the answer and a way to
  /// send it to this instead of sending it (for an answer that must wait for
  /// something to end without holding a worker, such as a disk sync). On an
  /// answer given at once it is called on the I/O thread: it must not block.
  std::function<void(Response, Send)> hold;
  /// Kept by the transport until the answer has gone out whole or its
  /// connection has closed, then let go: what counts the answer's bytes
  /// against a bound while they wait to be sent.
  std::shared_ptr<const void> held_until_sent;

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

/// Appends the status line and header block of an HTTP/1.x answer to `out`,
/// byte for byte as Boost.Beast writes them: headers of one name (compared
/// without case) kept together in the order added, values trimmed, then
/// Content-Length, then the Connection header that `keep_alive` and the
/// version call for. False, with nothing appended, for an answer that names
/// its own Connection, Content-Length or Transfer-Encoding, carries a line
/// break in a header, or has a status outside 100-999: the caller writes
/// those through Beast.
bool write_http1_head(const Response& response, unsigned version, bool keep_alive, std::size_t body_size,
                      std::string& out);

/// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

/// Percent-decodes a path segment ("%41" -> "A"; "+" stays "+"). A "%" not
/// followed by two hex digits is kept as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

/// Decodes an application/x-www-form-urlencoded query ("+" is a blank, then
/// percent-decoding); invalid UTF-8 becomes U+FFFD. Pairs keep their order;
/// a piece without "=" gives an empty value; empty pieces are skipped.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);

}  // namespace zapi::http
