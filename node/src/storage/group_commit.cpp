#include "storage/group_commit.hpp"

#include <algorithm>
#include <future>

#include "util/threads.hpp"

namespace storage {

GroupCommit::GroupCommit(std::shared_ptr<zcore::KvStore> store, ztypes::LogSink* log, unsigned syncs_at_once)
    : store_(std::move(store)), log_(log) {
  for (unsigned i = 0; i < std::max(1u, syncs_at_once); ++i)
    threads_.emplace_back([this, name = util::numbered_name("zn-logsync", i)] {
      util::name_this_thread(name);
      run();
    });
}

GroupCommit::~GroupCommit() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

namespace {
// The blocking form of a wait that ends in a callback.
template <class Start>
ztypes::Status block_on(Start&& start) {
  std::promise<ztypes::Status> outcome;
  auto ready = outcome.get_future();
  start([&outcome](const ztypes::Status& status) { outcome.set_value(status); });
  return ready.get();
}
}  // namespace

void GroupCommit::ask_sync(Waiter waiter) {
  waiting_.push_back(std::move(waiter));
  if (waiting_.size() == 1) wake_.notify_one();
}

void GroupCommit::after_sync(std::uint64_t mark, Done done) {
  {
    util::MutexLock lock(mu_);
    if (mark > synced_) {
      ask_sync({mark, std::move(done)});
      return;
    }
  }
  done({});
}

ztypes::Status GroupCommit::wait(std::uint64_t mark) {
  return block_on([&](Done done) { after_sync(mark, std::move(done)); });
}

ztypes::Status GroupCommit::wait_riding(std::uint64_t mark) {
  return block_on([&](Done done) { after_sync_riding(mark, std::move(done)); });
}

void GroupCommit::after_sync_riding(std::uint64_t mark, Done done) {
  {
    util::MutexLock lock(mu_);
    if (mark > synced_) {
      // While syncs run and none is asked for, it rides on the next one
      // asked; otherwise it joins the one asked for, or asks.
      if (running_ > 0 && waiting_.empty())
        riders_.push_back({mark, std::move(done)});
      else
        ask_sync({mark, std::move(done)});
      return;
    }
  }
  done({});
}

std::vector<GroupCommit::Waiter> GroupCommit::riders_done(bool synced_ok) {
  std::vector<Waiter> done;
  std::vector<Waiter> still;
  for (auto& rider : riders_) {
    if (!synced_ok || rider.mark <= synced_) done.push_back(std::move(rider));
    else still.push_back(std::move(rider));
  }
  riders_.clear();
  if (!still.empty() && running_ == 0 && waiting_.empty()) {
    for (auto& rider : still) ask_sync(std::move(rider));
  } else {
    riders_ = std::move(still);
  }
  return done;
}

void GroupCommit::on_sync(std::function<void()> observer) {
  util::MutexLock lock(mu_);
  observer_ = std::move(observer);
}

std::uint64_t GroupCommit::sync_count() const {
  util::MutexLock lock(mu_);
  return syncs_;
}

void GroupCommit::run() {
  util::UniqueLock lock(mu_);
  for (;;) {
    while (!stopping_ && waiting_.empty()) lock.wait(wake_);
    if (waiting_.empty()) return;
    // Everyone waiting now wrote before this sync starts, so it covers them;
    // those who come meanwhile go to an idle thread, or the next one free.
    std::vector<Waiter> group;
    group.swap(waiting_);
    ++running_;
    lock.unlock();
    auto synced = store_->sync_log();
    // A store that stopped writes (a damaged table, a failed write or sync)
    // reported the cause once, and what it took back of those waiting.
    if (!synced.ok() && log_ && !ztypes::store_stopped(synced.code()))
      log_->err("🛑 Store sync failed: " + synced.error() + " — " + std::to_string(group.size()) +
                " write(s) answered with an unknown outcome");
    lock.lock();
    ++syncs_;
    --running_;
    if (synced.ok() && *synced > synced_) synced_ = *synced;
    auto observer = observer_;
    // Waiters that came back below are pushed after this check: riders
    // still waiting when no sync runs ask for one here.
    std::vector<Waiter> riders = riders_done(synced.ok());
    lock.unlock();
    std::vector<Waiter> later;
    const ztypes::Status outcome =
        synced.ok() ? ztypes::Status{} : ztypes::Status{ztypes::err(synced.code(), synced.error())};
    for (auto& rider : riders) rider.done(outcome);
    for (auto& waiter : group) {
      // A mark beyond what the sync reports was not written before it began.
      if (synced.ok() && waiter.mark > *synced)
        later.push_back(std::move(waiter));
      else
        waiter.done(outcome);
    }
    if (observer) {
      util::MutexLock one_at_a_time(observer_mu_);
      observer();
    }
    lock.lock();
    for (auto& waiter : later) waiting_.push_back(std::move(waiter));
    if (!later.empty()) wake_.notify_one();
  }
}

}  // namespace storage
