#pragma once
// HTTP/1.1 and HTTP/2 serving over plain TCP and TLS, on listeners that the
// caller has already bound. No Asio type shows in this header; code that needs
// the runtime's io_context includes "zapi/http/runtime_asio.hpp".
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "zapi/http/client_lines.hpp"
#include "zapi/http/message.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace zapi::http {

struct RuntimeOptions {
  unsigned io_threads = 0;      // 0: one per logical processor
  unsigned worker_threads = 0;  // 0: default_worker_threads()
  /// HTTP/2 request body bytes all connections together hold and have let
  /// their clients send; past it, clients wait or their streams are reset.
  std::size_t h2_body_budget = std::size_t{64} << 20;
  /// Where a task that failed on an I/O thread is reported; none: the console.
  ztypes::LogSink* log = nullptr;
};

/// Half the logical processors, at least 2. Most deferred handlers queue on
/// the one chain lock: more workers only add lock hand-offs and wake-ups
/// (measured: 16 workers serve a quarter of what 4 do on 8 cores).
inline unsigned default_worker_threads() { return std::max(2u, std::max(1u, std::thread::hardware_concurrency()) / 2); }

/// The asynchronous runtime: I/O threads, each running its own event loop,
/// and a worker pool for blocking work. Destroying it stops everything.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// Open connections per listener. When they are all taken, an idle
/// connection of the address holding the most makes room for a newcomer from
/// an address holding fewer; otherwise the newcomer is closed at once.
inline constexpr std::size_t kMaxConnections = 16'384;
/// The last 1/16 of the connections is kept for addresses holding none, so a
/// newcomer gets in while every other connection is busy, and the 1/16 before
/// it for addresses holding fewer than kFewConnectionsPerAddress, so
/// addresses that hold many cannot fill it.
inline constexpr std::size_t kNewcomerShare = 16;
inline constexpr std::size_t kConnectionReserveShare = 16;
inline constexpr std::size_t kFewConnectionsPerAddress = 8;
/// Open connections per remote address and listener, so that one address
/// cannot take every slot. Well above what a load test from one host opens.
inline constexpr std::size_t kMaxConnectionsPerAddress = 1'024;

struct ServerOptions {
  std::chrono::milliseconds header_timeout{30'000};  // to receive a request's headers
  std::chrono::milliseconds body_timeout{60'000};    // to receive its body
  std::chrono::milliseconds idle_timeout{120'000};   // keep-alive wait for the next request
  std::chrono::milliseconds tls_handshake_timeout{15'000};
  std::size_t max_connections = kMaxConnections;
  std::size_t max_connections_per_address = kMaxConnectionsPerAddress;
  std::size_t header_limit = 16 * 1024;  // bytes of request headers
  std::size_t body_limit = 2'097'152;    // bytes of request body
  std::uint32_t max_h2_streams = 100;    // concurrent HTTP/2 streams per connection
  /// HTTP/2 request body bytes one connection holds and has let its client
  /// send; past it, the client waits or its stream is reset.
  std::size_t h2_connection_body_budget = 2 * 2'097'152;
  ztypes::LogSink* log = nullptr;        // required: where the server's lines go
  /// Called when a handler throws; the connection is then closed without an
  /// answer. nullptr: one line on standard error. Held to the client's share
  /// of lines, as the server's own lines are.
  std::function<void(std::exception_ptr)> on_handler_failure;
  /// The shares of the lines clients cause; servers given the same one (and
  /// the routes that print lines a request causes) share its total. None:
  /// the server holds its own. Counts go to `log`.
  std::shared_ptr<ClientLines> client_lines;
};

/// A TLS server configuration, immutable once built.
struct TlsConfig;

/// Builds the TLS server configuration from two PEM files: every certificate
/// section of the certificate file in file order, and the first private key
/// (PKCS#1, PKCS#8 or SEC 1) of the key file. No client authentication, no
/// application protocol announced, library-default versions and ciphers.
/// Errors: "read cert.pem: {}", "read key.pem: {}", "parse private key: {}",
/// "no private key found", "invalid TLS config: {}".
ztypes::Result<std::shared_ptr<const TlsConfig>> load_tls_config(const std::string& cert_path,
                                                                 const std::string& key_path);

/// Binds a TCP listener (SO_REUSEADDR, default backlog) on an IPv4 address
/// and port and starts listening, so clients can queue before serving
/// starts. Returns the socket descriptor or the system's error text.
ztypes::Result<int> bind_listener(std::string_view ipv4_address, std::uint16_t port);

/// The port a bound socket listens on (0 when unknown).
std::uint16_t listener_port(int fd);

/// Serves the handler on an already listening socket (ownership passes to
/// the server) until the runtime ends: HTTP/1.1 with keep-alive and
/// pipelining, or HTTP/2 when the client opens with the connection preface.
/// Nothing is printed for failed accepts or connections. Error "no log sink"
/// without `options.log`. Every line a client can cause goes through
/// `options.client_lines`.
ztypes::Status serve_http(Runtime& runtime, int listen_fd, Handler handler, ServerOptions options);

/// Serves the handler over TLS on an already listening socket. Prints
/// "[HTTPS] accept error: {}", "[HTTPS] TLS handshake error: {}" and
/// "[HTTPS] connection error: {}" on standard error, except for a peer that
/// closes an established connection without a TLS close; each within the
/// client's share and the total of `options.client_lines` (an accept error
/// within the total alone), the rest counted.
ztypes::Status serve_https(Runtime& runtime, int listen_fd, std::shared_ptr<const TlsConfig> tls,
                           Handler handler, ServerOptions options);

/// Raises the soft limit of open files to the hard limit; returns the new
/// soft limit.
std::uint64_t raise_open_file_limit();

}  // namespace zapi::http
