// The sync task's timeline: its opening lines, a census every 60 / interval
// cycles, and the peer-count line only when the online count changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_peer.hpp"
#include "http_sync/sync_task.hpp"
#include "zchain/chain_fixture.hpp"

namespace {

using nlohmann::json;
using sync_test::FakePeer;
using sync_test::FakeRequest;
using sync_test::http_answer;

TEST(CensusPeriod, FollowsTheInterval) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{5, 12}, {0, 60}, {1, 60}, {7, 8}, {60, 1}, {61, 0}};
  for (auto [interval, period] : cases) EXPECT_EQ(http_sync::census_period(interval), period) << interval;
}

// A named tip wakes the task until a following takes it; once taken it
// leaves no call behind, or every tip followed would be followed by a full
// cycle of polls. A plain call still stands after the tips are taken.
TEST(SyncWake, ANamedTipCallsOnlyUntilTaken) {
  using Woke = http_sync::SyncWake::Woke;
  const std::string primary = "http://127.0.0.1:1";
  http_sync::SyncWake wake;
  wake.notify_tip(primary, 7);
  wake.notify_tip(primary, 5);
  EXPECT_EQ(wake.wait_for(std::chrono::milliseconds(0)), Woke::Asked) << "named, not taken";
  EXPECT_EQ(wake.wait_for(std::chrono::milliseconds(0)), Woke::Asked) << "still not taken";
  EXPECT_EQ(wake.take_tip(primary), 7u);
  EXPECT_EQ(wake.wait_for(std::chrono::milliseconds(1)), Woke::TimedOut) << "taken: no call left";
  // Named and taken while the task follows, with no pause between.
  wake.notify_tip(primary, 8);
  EXPECT_EQ(wake.take_tip(primary), 8u);
  EXPECT_EQ(wake.wait_for(std::chrono::milliseconds(1)), Woke::TimedOut) << "taken: no call left";

  wake.notify_tip(primary, 9);
  wake.notify();
  EXPECT_EQ(wake.take_tips().at(primary), 9u);
  EXPECT_EQ(wake.wait_for(std::chrono::milliseconds(0)), Woke::Asked) << "the call stands";
  EXPECT_EQ(wake.wait_for(std::chrono::milliseconds(1)), Woke::TimedOut);
}

struct SyncTaskTest : ::testing::Test {
  ztypes::FixedClock clock{{1772323200, 0}};
  zchain_test::PeerNode node;
  ztest::CaptureSink log;
  std::shared_ptr<http_sync::SharedChain> chain;
  std::string genesis;

  void SetUp() override {
    node.open(clock);
    genesis = zchain::canonical_genesis_hash(node.chain);
    chain = std::make_shared<http_sync::SharedChain>(nullptr, std::move(node.chain));
  }
  // A peer of this chain, level with it, that answers while `up` is set.
  FakePeer::Script level_peer(std::shared_ptr<std::atomic<bool>> up, std::shared_ptr<std::atomic<int>> censuses) {
    const std::string hash = genesis;
    return [=](const FakeRequest& r) {
      if (!*up) return http_answer("down", 503, "text/plain");
      if (r.path == "/node_identity") return http_answer("{}");
      if (r.body.find("get_genesis_info") != std::string::npos) {
        ++*censuses;
        return http_answer(json{{"jsonrpc", "2.0"},
                                {"result", {{"genesis_hash", hash}, {"chain_id", 1383295058}, {"total_supply", "1"}}}}
                               .dump());
      }
      return http_answer(json{{"jsonrpc", "2.0"},
                              {"result",
                               {{"height", 0}, {"hash", hash}, {"previous_hash", ""}, {"timestamp", "t"},
                                {"transactions", 1}, {"validator", "v"}}}}
                             .dump());
    };
  }
};

TEST_F(SyncTaskTest, OpeningLinesAndCensusEveryTwelfthCycle) {
  auto up = std::make_shared<std::atomic<bool>>(true);
  auto up2 = std::make_shared<std::atomic<bool>>(true);
  auto censuses = std::make_shared<std::atomic<int>>(0);
  auto censuses2 = std::make_shared<std::atomic<int>>(0);
  FakePeer one(level_peer(up, censuses)), two(level_peer(up2, censuses2));
  FakePeer dead([](const FakeRequest&) { return http_answer("x", 503); });

  std::vector<int> census_counts;  // peer one's census count after each sleep
  int sleeps = 0;
  http_sync::SyncTaskSettings settings;
  settings.peers = {one.url(), two.url(), dead.url()};
  settings.chain = chain;
  settings.interval_seconds = 5;
  settings.chain_id = 1383295058;
  settings.log = &log;
  settings.clock = &clock;
  settings.sleep = [&](std::chrono::seconds pause) {
    EXPECT_EQ(pause.count(), 5);
    census_counts.push_back(*censuses);
    clock.advance(5);
    if (++sleeps == 12) *up2 = false;  // the second census finds one peer gone
    return sleeps <= 24;
  };
  http_sync::http_sync_task(settings);

  const auto out = log.out_lines();
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(out[0], "🔗 Démarrage de la synchronisation HTTP...");
  EXPECT_EQ(out[1], "   Genesis local: " + genesis.substr(0, 20));
  EXPECT_EQ(out[4], "🌐 2 peer(s) en ligne, 1 injoignable(s) (re-essai auto toutes les 60s)");
  EXPECT_EQ(out[5], "📊 Hauteur locale au démarrage : 0 — sync immédiate...");
  EXPECT_EQ(out[6], "✓ Chaîne à jour (hauteur 0) - écoute des pairs...");
  EXPECT_EQ(out[7], "✅ Chaîne à jour (hauteur 0)");
  // Censuses: at start, after the 12th sleep and after the 24th (seen at the 25th).
  EXPECT_EQ(census_counts[0], 1);
  EXPECT_EQ(census_counts[11], 1);
  EXPECT_EQ(census_counts[12], 2);
  EXPECT_EQ(census_counts[23], 2);
  EXPECT_EQ(census_counts[24], 3);
  EXPECT_EQ(std::count(out.begin(), out.end(), "🔄 Peers : 1 en ligne, 2 injoignable(s)"), 1);
  // The dead peer changing from one census to the next alone prints no count line.
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("🔄 Peers", 0) == 0; }), 1);
}

}  // namespace
