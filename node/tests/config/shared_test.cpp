// The shared record holder: the record and its lock are reached only through with().
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/shared.hpp"

namespace {

using config::Shared;

// A caller that could name the record or the mutex could read it without the lock.
template <class H>
concept ReachesRecordByHand = requires(H& h) { h.value; } || requires(H& h) { h.mu; };
static_assert(!ReachesRecordByHand<Shared<int>>);
static_assert(!ReachesRecordByHand<const Shared<std::string>>);

TEST(Shared, WithSerialisesReadModifyWrite) {
  Shared<long> counter(0);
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
  const Shared<std::string> name(3, 'z');
  const std::size_t size = name.with([](const std::string& s) { return s.size(); });
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(name.with([](const std::string& s) { return s + "!"; }), "zzz!");
}

}  // namespace
