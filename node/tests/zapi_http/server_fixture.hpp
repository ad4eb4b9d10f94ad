#pragma once
// Starts the transport on 127.0.0.1 with a free port and a test handler.
#include <memory>
#include <string>

#include "support/capture_sink.hpp"
#include "zapi/http/server.hpp"

namespace ztest_http {

struct TestServer {
  std::unique_ptr<zapi::http::Runtime> runtime;
  zapi::http::RuntimeOptions runtime_options{2, 4};
  unsigned short port = 0;
  ztest::CaptureSink log;

  /// Serves `handler` (plain HTTP, or TLS when `tls` is given).
  void start(zapi::http::Handler handler, zapi::http::ServerOptions options = {},
             std::shared_ptr<const zapi::http::TlsConfig> tls = nullptr) {
    runtime = std::make_unique<zapi::http::Runtime>(runtime_options);
    auto fd = zapi::http::bind_listener("127.0.0.1", 0);
    if (!fd) throw std::runtime_error(fd.error());
    port = zapi::http::listener_port(*fd);
    options.log = &log;
    auto st = tls ? zapi::http::serve_https(*runtime, *fd, tls, std::move(handler), options)
                  : zapi::http::serve_http(*runtime, *fd, std::move(handler), options);
    if (!st) throw std::runtime_error(st.error());
  }
  std::string url(const std::string& path, bool https = false) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
  }
};

}  // namespace ztest_http
