/*
 * Runs checks on a bounded pool of threads. take counts a place against the total and the client's
 * share, run queues the work together with its place, and a pool thread in serve runs it; the last
 * copy of the place gives both counts back. The counts, the queue and the threads are guarded by
 * mu_.
 */
#include "util/threads.hpp"
#include "zapi/rpc/explorer_calls.hpp"


namespace zapi {

class ExplorerCalls::Place {
 public:
  Place(ExplorerCalls& calls, std::string client) : calls_(calls), client_(std::move(client)) {}
  ~Place() { calls_.give_back(client_); }

 private:
  ExplorerCalls& calls_;
  std::string client_;
};

ExplorerCalls::ExplorerCalls(std::size_t per_client, std::size_t in_all) : per_client_(per_client), in_all_(in_all) {}

ExplorerCalls::~ExplorerCalls() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without holding mu_, which the threads need in order to finish.
  for (auto& thread : threads_) thread.join();
}

std::shared_ptr<ExplorerCalls::Place> ExplorerCalls::take(const std::string& client, Refusal& refusal) {
  util::MutexLock lock(mu_);
  refusal = Refusal::None;
  if (taken_ >= in_all_) {
    refusal = Refusal::All;
    return nullptr;
  }
  auto& mine = by_client_[client];
  if (mine >= per_client_) {
    refusal = Refusal::Client;
    return nullptr;
  }
  ++mine;
  ++taken_;
  return std::make_shared<Place>(*this, client);
}

void ExplorerCalls::give_back(const std::string& client) {
  util::MutexLock lock(mu_);
  --taken_;
  auto it = by_client_.find(client);
  // Dropping an entry at zero keeps the map to clients that hold a place.
  if (it != by_client_.end() && --it->second == 0) by_client_.erase(it);
}

void ExplorerCalls::run(std::shared_ptr<Place> place, std::function<void()> work) {
  util::MutexLock lock(mu_);
  jobs_.push_back([place = std::move(place), work = std::move(work)]() mutable {
    work();
    // What the work holds is let go before the place is free again.
    work = nullptr;
    place.reset();
  });
  // A thread for every waiting job (never more than places), so every
  // admitted check starts at once.
  if (jobs_.size() > idle_ && threads_.size() < in_all_)
    threads_.emplace_back([this, name = util::numbered_name("zn-explorer", static_cast<unsigned>(threads_.size()))] {
      util::name_this_thread(name);
      serve();
    });
  else
    wake_.notify_one();
}

void ExplorerCalls::serve() {
  util::UniqueLock lock(mu_);
  for (;;) {
    ++idle_;
    while (!stopping_ && jobs_.empty()) lock.wait(wake_);
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job gives its place back through give_back, which takes mu_, so holding it here would
    // deadlock.
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace zapi
