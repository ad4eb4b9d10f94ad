#pragma once
// The node's asynchronous runtime: the HTTP transport's runtime (one event
// loop per logical processor and a pool for blocking work), with the loop
// that runs the node's own tasks.
#include <boost/asio/io_context.hpp>

#include "zapi/http/runtime_asio.hpp"
#include "zapi/http/server.hpp"

namespace znode {

class NodeRuntime {
 public:
  /// Starts the I/O threads (0: one per logical processor).
  explicit NodeRuntime(unsigned io_threads = 0) : runtime_(zapi::http::RuntimeOptions{io_threads, 0}) {}
  NodeRuntime(const NodeRuntime&) = delete;
  NodeRuntime& operator=(const NodeRuntime&) = delete;

  /// The loop for the node's own timers and tasks.
  boost::asio::io_context& io() { return runtime_.impl().main_loop(); }
  zapi::http::Runtime& http() { return runtime_; }

 private:
  zapi::http::Runtime runtime_;
};

}  // namespace znode
