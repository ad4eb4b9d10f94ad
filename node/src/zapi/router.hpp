#pragma once
// The node's one HTTP application: the route table with the "/api" group,
// method refusal with Allow, HEAD, OPTIONS, permissive CORS and the explorer
// fallback.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/app_state.hpp"
#include "zapi/http/message.hpp"
#include "zapi/common/api_request.hpp"

namespace zapi {

/// What a route reads from the body before its handler runs.
enum class BodyKind {
  None,     // no body read; one sent is ignored
  Json,     // JSON content type and size checked first (415/413/400)
};

struct ApiRequest;
/// Whether a request writes: on a relay it then goes to the primary, on the
/// node that writes its answer waits for the store's sync. Null on a route
/// method: never.
using WritesTest = bool (*)(const ApiRequest&);
/// The test of routes every request of which writes.
bool every_request_writes(const ApiRequest&);

/// One method of a route.
struct RouteMethod {
  std::string method;        // "GET", "POST"
  RouteHandler handler;
  BodyKind body = BodyKind::None;
  bool blocking = false;     // runs on the worker pool (takes AppState locks)
  /// For a blocking route: tried first on the I/O thread, answers when it
  /// can without waiting; nothing sends the request to `handler` on the pool.
  std::function<std::optional<zapi::http::Response>(const ApiRequest&)> now;
  WritesTest writes = nullptr;
};

/// One path pattern ("/a/:name", "/files/*rest") with its methods in
/// registration order.
struct RouteSpec {
  std::string pattern;
  std::vector<RouteMethod> methods;
};

/// An immutable application; copies share the routes and the state.
class Application {
 public:
  struct Impl;
  explicit Application(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  /// The transport entry point: answers one request (OPTIONS, 405, fallback
  /// and state-free routes at once; blocking routes as deferred work).
  zapi::http::Reply operator()(zapi::http::Request&& request) const;
  /// As a transport handler.
  zapi::http::Handler handler() const;
  /// Runs a request to its final answer on the calling thread (tests, tools).
  zapi::http::Response answer(zapi::http::Request request) const;
  /// The Allow text of the route matching the path, "" when none matches.
  std::string allow_text(std::string_view path) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

/// Sends the answer once a sync of the store's log covers `mark` (at once
/// without a store or a mark); a failed sync is answered 500 instead.
void send_after_sync(node::DurabilityHold* durable, std::uint64_t mark, zapi::http::Response answer,
                     zapi::http::Send send);

/// The routes of the "/api" group, relative to the group, in table order.
std::vector<RouteSpec> build_chain_router();
/// The root group's routes, in table order.
std::vector<RouteSpec> build_root_routes();
/// The API document, viewer and page routes, in table order.
std::vector<RouteSpec> build_page_routes();

/// Assembles the whole application over the shared state. Pure assembly:
/// reads no file, binds nothing. Registering a conflicting route throws
/// std::logic_error (a programming error).
Application build_router(std::shared_ptr<node::AppState> state);

/// Assembles an application from explicit routes and a fallback GET handler
/// (used by build_router and by tests).
Application make_application(std::shared_ptr<node::AppState> state, std::vector<RouteSpec> routes,
                             RouteHandler fallback);

}  // namespace zapi
