// The five periodic tasks on a test clock.
#include <gtest/gtest.h>

#include "net_fixture.hpp"

namespace {

using namespace znet;
using namespace znet_test;

// Drives the node's periodic work on a clock that moves only when a test advances it, so minutes
// of ticks run at once. A test opens a connection entry, whose queue collects the outgoing
// messages, runs either run_due_tasks or single tick functions, then drains the queue and counts
// messages by their variant index. Index 1 is a height, 4 a ping, 5 a peer list and 6 a batch of
// transactions. The last test joins two nodes by handing each one's drained messages to the other.
std::size_t count_kind(const std::vector<P2pMessage>& got, std::size_t kind) {
  return static_cast<std::size_t>(
      std::count_if(got.begin(), got.end(), [&](const P2pMessage& m) { return m.index() == kind; }));
}

TEST(PeriodicTasks, EveryTaskTicksAtOnceThenOnItsPeriodAndMissedTicksCatchUp) {
  NetNode n;
  auto q = open_connection_entry(n.net, "p:1");
  PeriodicTasks tasks;
  run_due_tasks(n.net, tasks, n.clock.steady);
  auto first = drain(*q);
  EXPECT_EQ(count_kind(first, 1), 1u) << "Height";
  EXPECT_EQ(count_kind(first, 4), 1u) << "Ping";
  EXPECT_EQ(count_kind(first, 5), 1u) << "Peers, even with an empty table";
  // Relies on the order of the first pass: height, ping, then the list at index 2.
  EXPECT_TRUE(std::get<Peers>(first[2]).addresses.empty());

  // 600 s handled late in one go: 20 announcements, 10 heartbeats, 2 lists.
  n.clock.advance(seconds(600));
  SteadyTime next = run_due_tasks(n.net, tasks, n.clock.steady);
  auto later = drain(*q);
  // The counts follow from the periods: 600 / 20 = 30 s for heights, 60 s for pings and 300 s for
  // lists.
  EXPECT_EQ(count_kind(later, 1), 20u);
  EXPECT_EQ(count_kind(later, 4), 10u);
  EXPECT_EQ(count_kind(later, 5), 2u);
  EXPECT_EQ(next, n.clock.steady + seconds(10)) << "the gossip tick is the next one due";
}

TEST(PeriodicTasks, PruningKeepsThreeHundredSecondsAndCountsWhatItRemoves) {
  NetNode n;
  register_peer(n.net, "old:1");
  n.clock.advance(seconds(1));
  register_peer(n.net, "young:1");
  n.clock.advance(seconds(299));
  // Here old:1 is 300 s old and young:1 is 299 s. The limit is exclusive, so old:1 goes one second
  // later, when young:1 has itself reached exactly 300 s.
  prune_dead_peers_tick(n.net, n.clock.steady);
  auto table_size = [&] { return n.net.peers->with([](const PeerTable& p) { return p.size(); }); };
  EXPECT_EQ(table_size(), 2u) << "exactly 300 s old stays";
  EXPECT_TRUE(n.log.out_lines().empty());
  n.clock.advance(seconds(1));
  prune_dead_peers_tick(n.net, n.clock.steady);
  EXPECT_EQ(table_size(), 1u);
  EXPECT_EQ(n.log.out_lines(), std::vector<std::string>{"🧹 1 peers morts retirés"});
}

TEST(PeriodicTasks, GossipSendsTheFirstTenAndRespectsTheRateWindow) {
  NetLimits limits;
  limits.rate_budget = 1;
  NetNode n(limits);
  auto q = open_connection_entry(n.net, "p:1");
  tx_gossip_tick(n.net);
  EXPECT_TRUE(drain(*q).empty()) << "empty pool sends nothing";
  for (std::uint64_t i = 0; i < 25; ++i) pool_add(n.net, ztx::ZTx{"zPuba", "zPubb", 1, 0, i, "zSig", {}});
  // The tick on the empty pool used none of the budget of 1, so this one can still send.
  tx_gossip_tick(n.net);
  auto got = drain(*q);
  ASSERT_EQ(got.size(), 1u);
  const auto& sent = std::get<Transactions>(got[0]).transactions;
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent.front().nonce, 0u);
  EXPECT_EQ(sent.back().nonce, 9u);
  // The window's budget is spent: no gossip, but heartbeat and list still go.
  n.clock.advance(seconds(1));
  // The window has reopened after one second: the first tick sends and the second is held back,
  // hence one batch.
  tx_gossip_tick(n.net);
  tx_gossip_tick(n.net);
  heartbeat_tick(n.net);
  peer_list_tick(n.net);
  got = drain(*q);
  EXPECT_EQ(count_kind(got, 6), 1u);
  EXPECT_EQ(count_kind(got, 4), 1u);
  EXPECT_EQ(count_kind(got, 5), 1u);
}

// A dialled B; both run their tasks for six minutes of test-clock time and
// deliver each other's frames: each still has exactly one peer.
TEST(PeriodicTasks, TwoConnectedNodesKeepOnePeerEachForSixMinutes) {
  NetNode a, b;
  // A's list names B by this address; B must recognise itself or it would end with two peers.
  b.net.own_addresses = {"127.0.0.1:7001"};
  auto a_to_b = open_connection_entry(a.net, "127.0.0.1:7001");
  register_peer(a.net, "127.0.0.1:7001");
  auto b_to_a = open_connection_entry(b.net, "127.0.0.1:50123");
  register_peer(b.net, "127.0.0.1:50123", true);
  PeriodicTasks ta, tb;
  std::size_t peer_lists = 0;
  for (int second = 0; second <= 360; ++second) {
    run_due_tasks(a.net, ta, a.clock.steady);
    run_due_tasks(b.net, tb, b.clock.steady);
    for (auto& m : drain(*a_to_b)) {
      // The index is read before the message is moved away.
      peer_lists += m.index() == 5;
      b.handle("127.0.0.1:50123", std::move(m));
    }
    for (auto& m : drain(*b_to_a)) {
      peer_lists += m.index() == 5;
      a.handle("127.0.0.1:7001", std::move(m));
    }
    a.clock.advance(seconds(1));
    b.clock.advance(seconds(1));
  }
  EXPECT_EQ(peer_count(a.net), 1u);
  EXPECT_EQ(peer_count(b.net), 1u);
  EXPECT_FALSE(has_line(a.log.out_lines(), "peers morts"));
  EXPECT_FALSE(has_line(b.log.out_lines(), "peers morts"));
  // Two nodes, each with list ticks at 0 s and 300 s, give 4.
  EXPECT_EQ(peer_lists, 4u) << "lists only on the 300 s ticks, never answered";
}

}  // namespace
