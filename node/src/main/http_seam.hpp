#pragma once
// How start-up hands its early listener to an HTTP server and starts HTTPS.
#include <functional>
#include <memory>

#include "main/https_setup.hpp"
#include "node/app_state.hpp"

namespace znode {

class NodeRuntime;

struct HttpSeam {
  /// Serves the application on the already listening socket, for ever.
  std::function<void(int listen_fd)> serve_http;
  /// Starts HTTPS with the settings (see https_setup).
  HttpsStarter start_https;
};

/// Builds the application over the state (null: the stand-in answers only
/// GET /health) and the two serving entry points.
HttpSeam make_http_seam(NodeRuntime& runtime, std::shared_ptr<node::AppState> state);

}  // namespace znode
