#pragma once
// The runtime's Asio internals, for modules that run their own tasks on it.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "zapi/http/h2_session.hpp"
#include "zapi/http/server.hpp"

namespace zapi::http {

struct Runtime::Impl {
  // One event loop per I/O thread: a connection lives on one loop, so its
  // steps never run concurrently.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<boost::asio::thread_pool> workers;
  std::vector<std::thread> worker_threads;  // attached to `workers`
  std::atomic<unsigned> next{0};
  /// HTTP/2 request bodies of every connection on this runtime.
  std::unique_ptr<H2BodyBudget> h2_bodies;
  /// Where failed tasks are reported when the options named no log.
  std::unique_ptr<ztypes::LogSink> console;

  /// The loops in turn, for spreading connections.
  boost::asio::io_context& next_loop() { return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  /// The first loop, for the node's own timers and tasks.
  boost::asio::io_context& main_loop() { return *loops.front(); }
};

}  // namespace zapi::http
