#pragma once
// Where read-only EVM calls (eth_call, eth_estimateGas) run: on threads of
// their own at the lowest CPU priority, a bounded number at once in all and
// per client, so that calls anyone may send never hold the chain, never take
// every worker, and never take the processor from the node's own work. A
// call past either bound is refused at once rather than queued.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.hpp"

namespace zapi {

struct CallLimits {
  unsigned total = 1;       // calls running at once, all clients together
  unsigned per_client = 1;  // calls running at once from one client address
};

/// Below the number of request workers, so one is always left for writes.
CallLimits default_call_limits();

class CallRunner {
 public:
  explicit CallRunner(CallLimits limits = default_call_limits());
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  /// A place taken for one call; given back when it goes.
  class Place {
   public:
    Place(Place&& other) noexcept : runner_(other.runner_), client_(std::move(other.client_)) { other.runner_ = nullptr; }
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class CallRunner;
    Place(CallRunner* runner, std::string client) : runner_(runner), client_(std::move(client)) {}
    CallRunner* runner_;
    std::string client_;
  };

  /// A place for a call of `client`; none when the bound in all or the
  /// client's own is reached.
  std::optional<Place> reserve(const std::string& client);

  /// Runs `work` on a call thread and waits until it is done. Call only
  /// while holding a place (so a thread is free).
  void run(const std::function<void()>& work);

  const CallLimits& limits() const { return limits_; }

 private:
  void release(const std::string& client);
  void serve();

  const CallLimits limits_;
  util::Mutex mu_;
  std::condition_variable wake_;
  unsigned running_ GUARDED_BY(mu_) = 0;
  std::map<std::string, unsigned> by_client_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // started with the first call
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace zapi
