// Serving the node's HTTP application on the plain and the TLS listener.
#include "main/http_seam.hpp"

#include <fmt/format.h>

#include "util/console.hpp"
#include "main/panic.hpp"
#include "main/reach_out.hpp"
#include "main/runtime.hpp"
#include "zapi/http/server.hpp"
#include "zapi/router.hpp"

namespace znode {

HttpSeam make_http_seam(NodeRuntime& runtime, std::shared_ptr<node::AppState> state) {
  zapi::http::ServerOptions options;
  options.log = state->node.log.get();
  // A request handler that fails is reported; its connection closes, the node goes on.
  options.on_handler_failure = [](std::exception_ptr e) { report_exception(e); };
  // Both listeners and the routes share one total of the lines clients cause.
  options.client_lines = state->client_lines;
  zapi::Application app = zapi::build_router(state);

  HttpSeam seam;
  seam.serve_http = [&runtime, app, options](int fd) {
    auto served = zapi::http::serve_http(runtime.http(), fd, app.handler(), options);
    if (!served) z_panic("HTTP server could not start: " + served.error());
  };
  seam.start_https = [&runtime, state, options](const HttpsSettings& s) -> ztypes::Status {
    auto tls = zapi::http::load_tls_config(s.cert_path, s.key_path);
    if (!tls) return std::move(tls).take_error();
    auto listener = zapi::http::bind_listener("0.0.0.0", s.port);
    if (!listener)
      return ztypes::err(ztypes::ErrorCode::HttpsBindFailed,
                         fmt::format("[HTTPS] Cannot bind port {}: {} — running HTTP only", s.port, listener.error()));
    // A second application over the same shared state.
    zapi::Application second = zapi::build_router(state);
    ztypes::LogSink& log = *state->node.log;
    log.out(fmt::format("🔒 HTTPS: https://0.0.0.0:{}", s.port));
    if (!s.public_host.empty()) log.out(fmt::format("🔒 HTTPS: https://{}", s.public_host));
    auto served = zapi::http::serve_https(runtime.http(), *listener, *tls, second.handler(), options);
    if (!served)
      return ztypes::err(ztypes::ErrorCode::HttpsBindFailed,
                         fmt::format("[HTTPS] Cannot bind port {}: {} — running HTTP only", s.port, served.error()));
    log.err(fmt::format("[STARTUP] HTTPS server spawned — port {}", s.port));
    return {};
  };
  return seam;
}

}  // namespace znode
