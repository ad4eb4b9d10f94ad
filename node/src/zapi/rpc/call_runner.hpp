#pragma once
// Where read-only EVM calls (eth_call, eth_estimateGas) run: on threads of
// their own at the lowest CPU priority, a bounded number at once in all and
// per client, so that calls anyone may send never hold the chain, never take
// a request worker, and never take the processor from the node's own work.
// A call past those bounds waits for a runner in a bounded queue, clients
// served in turn; it is refused only past the queue's bound or its wait
// limit, which a thread of its own keeps whatever the runners are doing. A
// running call stops at its time limit, or once its client has gone.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.hpp"
#include "zapi/http/client_watch.hpp"
#include "ztypes/stop_signal.hpp"

namespace zapi {

struct CallLimits {
  unsigned total = 1;       // calls running at once, all clients together
  unsigned per_client = 1;  // calls running at once from one client address
  std::size_t waiting = 1024;            // calls waiting for a runner, all clients together
  std::size_t waiting_per_client = 128;  // calls waiting from one client address
  std::chrono::milliseconds max_wait{10'000};    // longest wait for a runner
  std::chrono::milliseconds time_limit{5'000};   // longest run of one call
  /// Tests only: asked at a running call's look whether to stop, while
  /// nothing stops it; true holds the call there a moment, after which it
  /// looks again (`again`): a test holds a call as one that runs long, and
  /// it ends as such a call would, at its time limit or its client's going.
  std::function<bool(bool again)> at_stop_check;
};

/// Below the number of request workers, so calls never take the processor
/// from the node's own work; the queue's bounds and limits as above.
CallLimits default_call_limits();

/// Why a queued call never ran.
enum class CallRefusal {
  QueueFull,      // past the queue's bound, in all or for its client
  WaitedTooLong,  // no runner within the wait limit
  ClientGone,     // its client left while it waited
  Stopping,       // the runner is being destroyed
};

/// What stops one running call: its time limit, or its client's going.
class CallStop final : public ztypes::StopSignal {
 public:
  using Clock = std::chrono::steady_clock;
  CallStop(Clock::time_point deadline, std::shared_ptr<const http::ClientWatch> client_gone,
           std::function<bool(bool again)> at_check = {})
      : deadline_(deadline), client_gone_(std::move(client_gone)), at_check_(std::move(at_check)) {}
  bool stop_requested() const override {
    for (bool again = false;; again = true) {
      const bool stop = client_gone() || timed_out();
      if (stop || !at_check_ || !at_check_(again)) return stop;
    }
  }
  bool timed_out() const { return Clock::now() >= deadline_; }
  // What the transport has seen: looked at often, so no system call.
  bool client_gone() const { return client_gone_ && client_gone_->gone(); }

 private:
  Clock::time_point deadline_;
  std::shared_ptr<const http::ClientWatch> client_gone_;
  std::function<bool(bool again)> at_check_;
};

struct CallJob {
  std::string client;  // who asks (zapi::client_key); calls are bounded per client
  /// Whether the client has gone, from the transport; none: never known.
  std::shared_ptr<const http::ClientWatch> client_gone;
  /// The call, run on a call thread with what stops it.
  std::function<void(const CallStop&)> run;
  /// Called instead of `run` when the call never runs (from the submitting
  /// thread or a call thread, with no lock of the runner held).
  std::function<void(CallRefusal)> refused;
};

class CallRunner {
 public:
  /// `name`: its threads' names, numbered.
  explicit CallRunner(CallLimits limits = default_call_limits(), std::string name = "zn-call");
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  /// Queues the call; it runs once a runner is free and its client has fewer
  /// than `per_client` calls running, waiting clients taking turns. Past the
  /// waiting bounds it is refused at once (QueueFull).
  void submit(CallJob job);

  CallLimits limits() const;
  /// New bounds and limits for the calls queued from now on (start-up, tests);
  /// runners are added when the bound in all grows, never taken away.
  void set_limits(const CallLimits& limits);

  /// Calls running and waiting now (for tests and figures).
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Waiting {
    CallJob job;
    std::chrono::steady_clock::time_point since;
  };
  struct ClientCalls {
    std::deque<Waiting> queue;
    unsigned running = 0;
  };

  void serve();
  // The waiter: refuses each waiting call once its wait limit passes, while
  // every runner may be busy.
  void refuse_late();
  void start_runners() REQUIRES(mu_);
  // Takes the calls nobody waits for any more (past the wait limit, or
  // whose client has gone) off the queue into `refused`.
  void drop_unwaited(std::vector<std::pair<CallJob, CallRefusal>>& refused) REQUIRES(mu_);
  // The next call a runner may start, taken off its queue; calls nobody
  // waits for go into `refused` first.
  bool take_next(CallJob& job, std::vector<std::pair<CallJob, CallRefusal>>& refused) REQUIRES(mu_);
  // Some waiting call could start on a free runner now.
  bool startable() const REQUIRES(mu_);

  mutable util::Mutex mu_;
  CallLimits limits_ GUARDED_BY(mu_);
  std::condition_variable wake_;           // the runners'
  std::condition_variable deadline_wake_;  // the waiter's
  std::map<std::string, ClientCalls> clients_ GUARDED_BY(mu_);
  std::deque<std::string> turns_ GUARDED_BY(mu_);  // clients with waiting calls, next turn first
  unsigned running_ GUARDED_BY(mu_) = 0;
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // started with the first call
  std::thread waiter_ GUARDED_BY(mu_);               // likewise
  bool stopping_ GUARDED_BY(mu_) = false;
  const std::string name_;
};

}  // namespace zapi
