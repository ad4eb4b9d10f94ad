// CowMap: copies share their contents until one changes. Random changes to a
// map and to copies taken along the way are compared with plain maps, and a
// copy is read on another thread while its source changes.
#include "zcore/cow_map.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace zcore {
namespace {

struct IdentityHash {
  std::size_t operator()(std::uint64_t v) const { return static_cast<std::size_t>(v); }
};
using Map = CowMap<std::uint64_t, std::uint64_t, IdentityHash, 3>;
using Model = std::map<std::uint64_t, std::uint64_t>;

Model contents(const Map& map) {
  Model out;
  for (const auto& [k, v] : map) EXPECT_TRUE(out.emplace(k, v).second) << "key " << k << " seen twice";
  EXPECT_EQ(out.size(), map.size());
  return out;
}

TEST(CowMap, CopiesStayAsTakenWhateverChangesAfter) {
  std::mt19937_64 rng(7);
  struct Taken {
    Map map;
    Model model;
  };
  Map map;
  Model model;
  std::vector<Taken> copies;
  for (int step = 0; step < 20'000; ++step) {
    const std::uint64_t key = rng() % 300;
    // Keys that collide in one shard, and keys far apart.
    const std::uint64_t spread = rng() % 2 ? key : key << 40;
    switch (rng() % 5) {
      case 0:
      case 1:
        map.insert_or_assign(spread, step);
        model[spread] = step;
        break;
      case 2:
        EXPECT_EQ(map.erase(spread), model.erase(spread));
        break;
      case 3:
        map.emplace(spread, step);
        model.emplace(spread, step);
        break;
      default: {
        const auto it = map.find(spread);
        const auto m = model.find(spread);
        ASSERT_EQ(it == map.end(), m == model.end());
        if (m != model.end()) EXPECT_EQ(it->second, m->second);
      }
    }
    if (step % 1000 == 0) copies.push_back({map, model});
    // A copy changed on its own leaves the source and the other copies alone.
    if (step % 1500 == 0 && !copies.empty()) {
      Taken& c = copies[rng() % copies.size()];
      c.map.insert_or_assign(spread + 1, 1);
      c.model[spread + 1] = 1;
      c.map.erase(key);
      c.model.erase(key);
    }
  }
  EXPECT_EQ(contents(map), model);
  for (const auto& c : copies) EXPECT_EQ(contents(c.map), c.model);
  Map cleared = map;
  cleared.clear();
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(contents(map), model);
}

// A copy tells whether it changed since it was copied without comparing
// shards: every change counts (one undone too), reads and a removal of a key
// it lacks do not, and a new copy starts over.
TEST(CowMap, ACopyTellsWhetherItChangedSinceCopied) {
  Map source;
  for (std::uint64_t k = 0; k < 40; ++k) source.insert_or_assign(k, k);
  struct Case {
    const char* what;
    std::function<void(Map&)> act;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Map&) {}, false},
      {"reads", [](Map& m) { (void)m.find(3); (void)m.count(99); for (const auto& kv : m) (void)kv; }, false},
      {"removal of a key it lacks", [](Map& m) { m.erase(99); }, false},
      {"a new value", [](Map& m) { m.insert_or_assign(3, 7); }, true},
      {"a new key", [](Map& m) { m.emplace(99, 1); }, true},
      {"a removal", [](Map& m) { m.erase(3); }, true},
      {"a change undone", [](Map& m) { m.insert_or_assign(3, 7); m.insert_or_assign(3, 3); }, true},
      {"clearing", [](Map& m) { m.clear(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Map copy = source;
    c.act(copy);
    EXPECT_EQ(copy.changed_since_copied(), c.changed);
    Map assigned;
    assigned.insert_or_assign(1, 1);
    assigned = source;
    c.act(assigned);
    EXPECT_EQ(assigned.changed_since_copied(), c.changed) << "assigned over a changed map";
    const Map moved = std::move(copy);
    EXPECT_EQ(moved.changed_since_copied(), c.changed) << "a move keeps it";
    const Map again = moved;
    EXPECT_FALSE(again.changed_since_copied()) << "a copy starts over";
  }
}

TEST(CowMap, ACopyIsReadOnAnotherThreadWhileItsSourceChanges) {
  Map source;
  for (std::uint64_t k = 0; k < 5000; ++k) source.insert_or_assign(k, k);
  for (int round = 0; round < 20; ++round) {
    const Map copy = source;
    std::thread reader([&copy] {
      std::uint64_t sum = 0;
      for (int pass = 0; pass < 20; ++pass)
        for (const auto& [k, v] : copy) sum += v - k;
      EXPECT_EQ(sum, 0u);
    });
    for (std::uint64_t k = 0; k < 5000; k += 7) source.insert_or_assign(k, k + 1);
    for (std::uint64_t k = 0; k < 5000; k += 7) source.insert_or_assign(k, k);
    reader.join();
  }
}

}  // namespace
}  // namespace zcore
