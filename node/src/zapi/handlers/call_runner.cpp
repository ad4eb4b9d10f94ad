/*
 * Runs work on a small set of low-priority threads while the caller waits. reserve counts a place
 * and starts a thread if there are fewer threads than places; run then queues the job, serve picks
 * it up, and the Place's destructor gives the count back.
 */
#include "zapi/handlers/call_runner.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "util/threads.hpp"
#include "zapi/http/server.hpp"

namespace zapi {

CallLimits default_call_limits() {
  const unsigned workers = zapi::http::default_worker_threads();
  CallLimits limits;
  // With 8 workers this gives 7 in all and 2 per client; with 1 worker, 1 and 1.
  limits.total = std::max(1u, workers - 1);
  limits.per_client = std::min(2u, limits.total);
  return limits;
}

CallRunner::CallRunner(CallLimits limits) : limits_(limits) {}

CallRunner::~CallRunner() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without mu_, which serve needs in order to leave.
  for (auto& t : threads_) t.join();
}

CallRunner::Place::~Place() {
  if (runner_) runner_->release(client_);
}

std::optional<CallRunner::Place> CallRunner::reserve(const std::string& client) {
  util::MutexLock lock(mu_);
  unsigned& mine = by_client_[client];
  if (running_ >= limits_.total || mine >= limits_.per_client) {
    // The lookup above created an entry; an unused one is removed so refused clients leave nothing
    // behind.
    if (mine == 0) by_client_.erase(client);
    return std::nullopt;
  }
  ++running_;
  ++mine;
  // One thread per place, started as they are first needed.
  if (threads_.size() < running_)
    threads_.emplace_back([this, name = util::numbered_name("zn-call", static_cast<unsigned>(threads_.size()))] {
      util::name_this_thread(name);
      serve();
    });
  return Place(this, client);
}

void CallRunner::release(const std::string& client) {
  util::MutexLock lock(mu_);
  --running_;
  auto it = by_client_.find(client);
  if (it != by_client_.end() && --it->second == 0) by_client_.erase(it);
}

void CallRunner::run(const std::function<void()>& work) {
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  {
    util::MutexLock lock(mu_);
    // Capturing the local task by reference works because done.get() below waits for it.
    jobs_.emplace_back([&task] { task(); });
  }
  wake_.notify_one();
  done.get();  // rethrows what the work threw
}

void CallRunner::serve() {
  // Calls yield the processor to everything else the node does.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  for (;;) {
    std::function<void()> job;
    {
      util::UniqueLock lock(mu_);
      while (!stopping_ && jobs_.empty()) lock.wait(wake_);
      // Stopping ends a thread only once the queue is empty.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace zapi
