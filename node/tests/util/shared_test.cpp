// The shared record holder: the record and its lock are reached only through with().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/shared.hpp"

namespace {

using util::Shared;

// A caller that could name the record or the mutex could read it without the lock.
template <class H>
concept ReachesRecordByHand = requires(H& h) { h.value; } || requires(H& h) { h.mu; };
static_assert(!ReachesRecordByHand<util::Shared<int>>);
static_assert(!ReachesRecordByHand<const util::Shared<std::string>>);

TEST(Shared, WithSerialisesReadModifyWrite) {
  util::Shared<long> counter(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        counter.with([](long& v) {
          const long seen = v;
          std::this_thread::yield();  // widens the window a missing lock would leave open
          v = seen + 1;
        });
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter.with([](long v) { return v; }), long{kThreads} * kRounds);
}

TEST(Shared, ConstHolderReadsAndReturnsTheResult) {
  const util::Shared<std::string> name(3, 'z');
  const std::size_t size = name.with([](const std::string& s) { return s.size(); });
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(name.with([](const std::string& s) { return s + "!"; }), "zzz!");
}

// A bulk writer that locks again and again (catch-up) must let a thread that
// is already waiting in with() go first, or a reader waits out the whole run.
TEST(Shared, BulkWorkLetsWaitingThreadsGoFirst) {
  for (int round = 0; round < 5; ++round) {
    util::Shared<std::vector<char>> order;
    std::atomic<bool> release{false};
    std::atomic<bool> held{false};
    std::thread holder([&] {
      order.with([&](std::vector<char>&) {
        held = true;
        while (!release) std::this_thread::yield();
      });
    });
    while (!held) std::this_thread::yield();
    std::thread reader([&] { order.with([](std::vector<char>& o) { o.push_back('r'); }); });
    while (order.waiting() != 1) std::this_thread::yield();
    std::thread bulk([&] {
      // Patience far beyond any scheduling delay of a loaded machine.
      for (int i = 0; i < 3; ++i)
        order.with_after_waiters([](std::vector<char>& o) { o.push_back('b'); }, std::chrono::seconds(60));
    });
    // The bulk thread stands aside rather than queueing on the mutex beside the reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(order.waiting(), 1) << "round " << round;
    release = true;
    holder.join();
    reader.join();
    bulk.join();
    EXPECT_EQ(order.with([](const std::vector<char>& o) { return std::string(o.begin(), o.end()); }), "rbbb")
        << "round " << round;
  }
}

}  // namespace
