#include "zapi/rpc/call_runner.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "util/threads.hpp"
#include "zapi/http/server.hpp"

namespace zapi {

namespace {

using Clock = std::chrono::steady_clock;

void refuse_all(std::vector<std::pair<CallJob, CallRefusal>>& refused) {
  for (auto& [job, why] : refused)
    if (job.refused) job.refused(why);
  refused.clear();
}

bool gone(const CallJob& job) { return job.client_gone && job.client_gone->gone(); }

}  // namespace

CallLimits default_call_limits() {
  const unsigned workers = zapi::http::default_worker_threads();
  CallLimits limits;
  limits.total = std::max(1u, workers - 1);
  limits.per_client = std::min(2u, limits.total);
  return limits;
}

CallRunner::CallRunner(CallLimits limits, std::string name) : limits_(limits), name_(std::move(name)) {}

CallRunner::~CallRunner() {
  std::vector<std::thread> threads;
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    if (waiter_.joinable()) threads.push_back(std::move(waiter_));
  }
  wake_.notify_all();
  deadline_wake_.notify_all();
  for (auto& t : threads) t.join();
  // Calls still waiting are answered, not dropped.
  std::vector<std::pair<CallJob, CallRefusal>> refused;
  {
    util::MutexLock lock(mu_);
    for (auto& [client, calls] : clients_)
      for (auto& waiting : calls.queue) refused.emplace_back(std::move(waiting.job), CallRefusal::Stopping);
    clients_.clear();
    turns_.clear();
    waiting_ = 0;
  }
  refuse_all(refused);
}

void CallRunner::submit(CallJob job) {
  CallRefusal why = CallRefusal::QueueFull;
  {
    util::MutexLock lock(mu_);
    if (stopping_) why = CallRefusal::Stopping;
    ClientCalls& calls = clients_[job.client];
    if (!stopping_ && waiting_ < limits_.waiting && calls.queue.size() < limits_.waiting_per_client) {
      const bool first = calls.queue.empty();
      if (first) turns_.push_back(job.client);
      calls.queue.push_back({std::move(job), Clock::now()});
      ++waiting_;
      start_runners();
      // A runner is woken for a call it can start; a call behind others of
      // its client starts when a runner finishes one.
      if (running_ < limits_.total && calls.running < limits_.per_client) wake_.notify_one();
      // The waiter waits for the oldest call's limit, which a later call's
      // never comes before: only an empty queue leaves it waiting for none.
      if (waiting_ == 1) deadline_wake_.notify_one();
      return;
    }
    if (calls.queue.empty() && calls.running == 0) clients_.erase(job.client);
  }
  if (job.refused) job.refused(why);
}

CallLimits CallRunner::limits() const {
  util::MutexLock lock(mu_);
  return limits_;
}

void CallRunner::set_limits(const CallLimits& limits) {
  {
    util::MutexLock lock(mu_);
    limits_ = limits;
    if (!threads_.empty()) start_runners();
  }
  wake_.notify_all();
  deadline_wake_.notify_all();  // a shorter wait limit may end sooner
}

void CallRunner::start_runners() {
  // One thread per runner, and the waiter, started with the first call.
  while (threads_.size() < limits_.total)
    threads_.emplace_back([this, name = util::numbered_name(name_, static_cast<unsigned>(threads_.size()))] {
      util::name_this_thread(name);
      serve();
    });
  if (!waiter_.joinable())
    waiter_ = std::thread([this, name = name_ + "-wait"] {
      util::name_this_thread(name);
      refuse_late();
    });
}

std::size_t CallRunner::running() const {
  util::MutexLock lock(mu_);
  return running_;
}

std::size_t CallRunner::waiting() const {
  util::MutexLock lock(mu_);
  return waiting_;
}

void CallRunner::drop_unwaited(std::vector<std::pair<CallJob, CallRefusal>>& refused) {
  const auto now = Clock::now();
  for (std::size_t turn = 0; turn < turns_.size();) {
    ClientCalls& calls = clients_[turns_[turn]];
    for (auto it = calls.queue.begin(); it != calls.queue.end();) {
      const bool left = gone(it->job);
      if (!left && now - it->since < limits_.max_wait) {
        ++it;
        continue;
      }
      refused.emplace_back(std::move(it->job), left ? CallRefusal::ClientGone : CallRefusal::WaitedTooLong);
      it = calls.queue.erase(it);
      --waiting_;
    }
    if (calls.queue.empty()) {
      if (calls.running == 0) clients_.erase(turns_[turn]);
      turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(turn));
    } else {
      ++turn;
    }
  }
}

bool CallRunner::take_next(CallJob& job, std::vector<std::pair<CallJob, CallRefusal>>& refused) {
  // Calls nobody waits for any more leave the queue first, wherever they are.
  drop_unwaited(refused);
  if (running_ >= limits_.total) return false;
  for (std::size_t turn = 0; turn < turns_.size(); ++turn) {
    const std::string client = turns_[turn];
    ClientCalls& calls = clients_[client];
    if (calls.running >= limits_.per_client) continue;
    job = std::move(calls.queue.front().job);
    calls.queue.pop_front();
    --waiting_;
    ++calls.running;
    ++running_;
    // The client's next call waits for the others' turns.
    turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(turn));
    if (!calls.queue.empty()) turns_.push_back(client);
    return true;
  }
  return false;
}

bool CallRunner::startable() const {
  if (running_ >= limits_.total) return false;
  for (const auto& client : turns_)
    if (auto it = clients_.find(client); it != clients_.end() && it->second.running < limits_.per_client) return true;
  return false;
}

void CallRunner::serve() {
  // Calls yield the processor to everything else the node does.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  std::vector<std::pair<CallJob, CallRefusal>> refused;
  std::optional<std::string> finished;  // the client of the call this runner just ran
  for (;;) {
    CallJob job;
    bool have = false;
    std::chrono::milliseconds time_limit{};
    std::function<bool(bool again)> at_stop_check;
    {
      util::UniqueLock lock(mu_);
      if (finished) {
        --running_;
        auto it = clients_.find(*finished);
        if (it != clients_.end() && --it->second.running == 0 && it->second.queue.empty()) clients_.erase(it);
        finished.reset();
      }
      while (!stopping_) {
        have = take_next(job, refused);
        if (have || !refused.empty()) break;
        lock.wait(wake_);  // calls past their wait limit are the waiter's
      }
      if (stopping_ && !have && refused.empty()) return;
      time_limit = limits_.time_limit;
      at_stop_check = limits_.at_stop_check;
      // This runner takes one call; another one starts any other that may start.
      if (startable()) wake_.notify_one();
    }
    refuse_all(refused);
    if (!have) continue;
    // Its client may have left while it waited, which its I/O thread may not have seen yet.
    if (job.client_gone && job.client_gone->gone_now()) {
      if (job.refused) job.refused(CallRefusal::ClientGone);
      finished = std::move(job.client);
      continue;
    }
    const CallStop stop(Clock::now() + time_limit, job.client_gone, std::move(at_stop_check));
    try {
      job.run(stop);
    } catch (...) {
      // The job answers its own failures; nothing may end a call thread.
    }
    // Taken off the counts with the next look at the queue, under one hold of its lock.
    finished = std::move(job.client);
  }
}

void CallRunner::refuse_late() {
  std::vector<std::pair<CallJob, CallRefusal>> refused;
  for (;;) {
    {
      util::UniqueLock lock(mu_);
      while (!stopping_) {
        drop_unwaited(refused);
        if (!refused.empty()) break;
        // Until the oldest waiting call's limit (each client's first is its oldest).
        auto until = Clock::time_point::max();
        for (const auto& client : turns_)
          until = std::min(until, clients_[client].queue.front().since + limits_.max_wait);
        if (until == Clock::time_point::max())
          lock.wait(deadline_wake_);
        else
          (void)lock.wait_until(deadline_wake_, until);
      }
      if (refused.empty()) return;  // stopping: the destructor answers what still waits
    }
    refuse_all(refused);
  }
}

}  // namespace zapi
