#pragma once
// Deposit checks that wait on the block explorer run on threads of their own,
// so no HTTP worker ever waits on an explorer; they are bounded per client
// and in all, and a check past a bound is refused at once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.hpp"

namespace zapi {

/// Checks under way per client (zapi::client_key), and in all.
inline constexpr std::size_t kExplorerChecksPerClient = 4;
inline constexpr std::size_t kExplorerChecksInAll = 8;

class ExplorerCalls {
 public:
  ExplorerCalls(std::size_t per_client = kExplorerChecksPerClient, std::size_t in_all = kExplorerChecksInAll);
  /// Waits for the checks under way.
  ~ExplorerCalls();
  ExplorerCalls(const ExplorerCalls&) = delete;
  ExplorerCalls& operator=(const ExplorerCalls&) = delete;

  /// A place taken for one check; given back when the last copy goes.
  class Place;
  enum class Refusal { None, Client, All };
  /// A place for `client`, or why there is none.
  std::shared_ptr<Place> take(const std::string& client, Refusal& refusal);
  /// Runs the work on a thread of its own; the place goes back when it ends.
  /// The work must not own this pool, even through what it holds: let go
  /// last on one of the pool's threads, the pool would wait for that thread
  /// from the thread itself.
  void run(std::shared_ptr<Place> place, std::function<void()> work);

 private:
  void give_back(const std::string& client);
  void serve();

  std::size_t per_client_;
  std::size_t in_all_;
  util::Mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, std::size_t> by_client_ GUARDED_BY(mu_);
  std::size_t taken_ GUARDED_BY(mu_) = 0;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace zapi
