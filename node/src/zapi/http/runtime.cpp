/*
 * Sets up and tears down the threads that HTTP serving runs on: one event loop per I/O thread,
 * plus a worker pool for jobs. Loops, pool and log sink exist before the I/O threads that use them
 * start. Teardown goes the other way: I/O threads end first, then the workers, and the loops are
 * destroyed last.
 */
#include <sys/resource.h>

#include "util/console.hpp"
#include "util/threads.hpp"
#include "zapi/http/runtime_asio.hpp"

namespace zapi::http {

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  // hardware_concurrency() may return 0; the floor of 1 keeps the default from creating no loops,
  // and next_loop() takes a remainder by their count.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned io = options.io_threads ? options.io_threads : cores;
  unsigned workers = options.worker_threads ? options.worker_threads : default_worker_threads();
  for (unsigned i = 0; i < io; ++i) {
    impl_->loops.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without its guard, run() would return as soon as the loop had nothing to do, ending the
    // thread.
    impl_->guards.push_back(boost::asio::make_work_guard(*impl_->loops.back()));
  }
  // The pool runs on threads of ours, so they carry names.
  impl_->workers = std::make_unique<boost::asio::thread_pool>(0);
  for (unsigned i = 0; i < workers; ++i)
    impl_->worker_threads.emplace_back([pool = impl_->workers.get(), name = util::numbered_name("zn-work", i)] {
      util::name_this_thread(name);
      pool->attach();
    });
  impl_->h2_bodies = std::make_unique<H2BodyBudget>(options.h2_body_budget);
  if (!options.log) impl_->console = std::make_unique<util::ConsoleSink>();
  ztypes::LogSink* log = options.log ? options.log : impl_->console.get();
  for (unsigned i = 0; i < io; ++i) {
    auto* loop = impl_->loops[i].get();
    impl_->threads.emplace_back([loop, log, name = util::numbered_name("zn-io", i)] {
      util::name_this_thread(name);
      for (;;) {
        try {
          loop->run();
          return;
        } catch (const std::exception& e) {
          // A task that throws ends; the loop goes on.
          log->err("⚠️ [HTTP] a task on " + name + " failed and was dropped: " + ztypes::escape_peer_text(e.what()));
        } catch (...) {
          log->err("⚠️ [HTTP] a task on " + name + " failed and was dropped: unknown failure");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : impl_->threads) t.join();
  // Lets the workers go once the queued jobs are done.
  impl_->workers->wait();
  for (auto& t : impl_->worker_threads) t.join();
  // Jobs finishing during the wait still post answers to the loops, and guards refer to them, so
  // both go before the loops.
  impl_->guards.clear();
  // Pending handlers (and the connections they hold) go with the loops.
  impl_->loops.clear();
}

// Returns the soft limit now in force, or 0 if it cannot be read: with soft 1024 and hard 4096,
// 4096 on success, 1024 if raising fails.
std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur;
}

}  // namespace zapi::http
