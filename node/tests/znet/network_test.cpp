// The peer record's operations: rate windows, broadcasts, the peer table and the pool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net_fixture.hpp"

namespace {

using namespace znet;
using namespace znet_test;

TEST(RateWindow, BudgetOfOneHundredPerSixtySeconds) {
  NetNode n;
  const std::string a = "127.0.0.1:9";
  // Message 1 opens a window that ends at once; message 2 starts a fresh one.
  EXPECT_TRUE(allow_peer_message(n.net, a));
  n.clock.advance(seconds(1));
  for (int i = 2; i <= 101; ++i) EXPECT_TRUE(allow_peer_message(n.net, a)) << "message " << i;
  EXPECT_FALSE(allow_peer_message(n.net, a)) << "message 102 in the window";
  n.clock.advance(seconds(60));
  EXPECT_FALSE(allow_peer_message(n.net, a)) << "exactly at window_end";
  n.clock.advance(seconds(1));
  EXPECT_TRUE(allow_peer_message(n.net, a)) << "after window_end";
  EXPECT_TRUE(allow_peer_message(n.net, "other:1")) << "windows are per address";
}

TEST(Broadcast, CountsOnlyLiveConnectionsAndTouchesNothingWithoutThem) {
  NetNode n;
  zblock::ZBlock block = n.produce();
  EXPECT_EQ(broadcast_block(n.net, block), 0u);
  EXPECT_TRUE(n.log.out_lines().empty());
  EXPECT_TRUE(n.net.rate_windows->with([](const RateTable& r) { return r.empty(); }));

  auto q1 = open_connection_entry(n.net, "a:1");
  auto q2 = open_connection_entry(n.net, "b:1");
  auto q3 = open_connection_entry(n.net, "c:1");
  q3->close();
  EXPECT_EQ(broadcast_block(n.net, block), 2u);
  EXPECT_EQ(n.log.out_lines().back(), fmt::format("📡 Bloc #{} propagé à 2 peer(s) TCP", block.index));
  auto got = drain(*q1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<NewBlock>(got[0]).block, block);
  EXPECT_EQ(drain(*q2).size(), 1u);
}

// Blocks count their bytes against each connection's window, not their
// number: a used-up window skips that connection and no other.
TEST(Broadcast, ByteWindowSkipsAConnectionButNotTheOthers) {
  NetNode probe;
  const std::size_t frame_bytes = encode_frame(NewBlock{probe.produce()})->size();
  NetLimits limits;
  limits.block_bytes_budget = 2 * frame_bytes;
  NetNode n(limits);
  auto q1 = open_connection_entry(n.net, "a:1");
  zblock::ZBlock block = n.produce();
  ASSERT_EQ(encode_frame(NewBlock{block})->size(), frame_bytes);
  EXPECT_EQ(broadcast_block(n.net, block), 1u);
  n.clock.advance(seconds(1));
  EXPECT_EQ(broadcast_block(n.net, block), 1u);
  EXPECT_EQ(broadcast_block(n.net, block), 1u);
  EXPECT_EQ(broadcast_block(n.net, block), 0u);
  auto q2 = open_connection_entry(n.net, "b:1");
  EXPECT_EQ(broadcast_block(n.net, block), 1u);
  n.clock.advance(limits.block_bytes_window + seconds(1));
  EXPECT_EQ(broadcast_block(n.net, block), 2u);
}

// What one sync covered leaves as one batch: the transfers sealed in it in
// one Transactions message, then every block in chain order, each with its
// line. The node's own budget lets a burst of thousands of one-transfer
// blocks through (a count of messages held it at about fifty a minute),
// while a connection whose window has no room for the whole batch gets none
// of it.
TEST(Broadcast, SealedBatchesGoWholeInChainOrderWithinTheByteBudget) {
  NetNode n;
  std::vector<zblock::ZBlock> blocks;
  std::vector<ztx::ZTx> transfers;
  for (int i = 0; i < 3; ++i) {
    blocks.push_back(n.produce());
    transfers.push_back(ztx::ZTx{"zPub" + std::string(40, 'a'), "zPub" + std::string(40, 'b'), 1, 1,
                                 static_cast<std::uint64_t>(i), "zSig" + std::string(128, '1'), {}});
  }
  EXPECT_EQ(broadcast_sealed(n.net, blocks, transfers), 0u);  // nobody to tell
  auto q = open_connection_entry(n.net, "a:1");
  EXPECT_EQ(broadcast_sealed(n.net, blocks, transfers), 1u);
  auto got = drain(*q);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<Transactions>(got[0]).transactions, transfers);
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(std::get<NewBlock>(got[1 + i]).block, blocks[i]);
  const auto lines = n.log.out_lines();
  ASSERT_GE(lines.size(), 3u);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(lines[lines.size() - 3 + i], fmt::format("📡 Bloc #{} propagé à 1 peer(s) TCP", blocks[i].index));

  // A 5,000-transfer burst, one block each, within one window.
  const std::vector<zblock::ZBlock> one(1, blocks[0]);
  const std::vector<ztx::ZTx> its(1, transfers[0]);
  std::size_t taken = 0;
  for (int i = 0; i < 5'000; ++i) taken += broadcast_sealed(n.net, one, its);
  EXPECT_EQ(taken, 5'000u);
  EXPECT_EQ(drain(*q).size(), 10'000u);

  // A batch past what is left of the window goes nowhere near that peer.
  NetLimits tight;
  tight.block_bytes_budget = 2 * encode_frame(NewBlock{blocks[0]})->size();
  NetNode m(tight);
  auto held = open_connection_entry(m.net, "a:1");
  std::vector<zblock::ZBlock> three;
  for (int i = 0; i < 3; ++i) three.push_back(m.produce());
  EXPECT_EQ(broadcast_sealed(m.net, three, {}), 0u);
  EXPECT_TRUE(drain(*held).empty());
  EXPECT_EQ(broadcast_sealed(m.net, {three[0]}, {}), 1u);
}

TEST(Connections, ABacklogOverTheCapClosesOnlyThatConnection) {
  NetLimits limits;
  limits.queue_bytes = 64;
  NetNode n(limits);
  auto slow = open_connection_entry(n.net, "slow:1");
  auto frame = std::make_shared<const Bytes>(Bytes(40, 0));
  EXPECT_TRUE(queue_frame(n.net, "slow:1", frame));
  EXPECT_FALSE(queue_frame(n.net, "slow:1", frame));
  EXPECT_TRUE(slow->closed());
  EXPECT_TRUE(has_line(n.log.err_lines(), "slow:1"));
  // An entry replaced by a newer connection is not removed by the old one's end.
  auto first = open_connection_entry(n.net, "x:1");
  auto second = open_connection_entry(n.net, "x:1");
  EXPECT_TRUE(first->closed());
  close_connection_entry(n.net, "x:1", first);
  EXPECT_TRUE(queue_frame(n.net, "x:1", frame));
  close_connection_entry(n.net, "x:1", second);
  EXPECT_FALSE(queue_frame(n.net, "x:1", frame));
}

TEST(PeerTable, RegisterKeepsLastSeenAndStopsAtTheCap) {
  NetLimits limits;
  limits.peer_table = 2;
  NetNode n(limits);
  EXPECT_TRUE(register_peer(n.net, "a:1"));
  auto first_seen = n.net.peers->with([](const PeerTable& p) { return p.at("a:1").last_seen; });
  n.clock.advance(seconds(10));
  EXPECT_FALSE(register_peer(n.net, "a:1"));
  EXPECT_EQ(n.net.peers->with([](const PeerTable& p) { return p.at("a:1").last_seen; }), first_seen);
  EXPECT_TRUE(register_peer(n.net, "b:1"));
  EXPECT_FALSE(register_peer(n.net, "c:1"));
}

// Addresses learnt from peer lists are no peers until connected; a peer
// that leaves stops counting at once.
TEST(PeerTable, PeerCountCountsOpenConnectionsOnly) {
  NetNode n;
  for (int i = 1; i <= 5; ++i) register_peer(n.net, fmt::format("learnt:{}", i));
  EXPECT_EQ(peer_count(n.net), 0u);
  auto a = open_connection_entry(n.net, "a:1");
  auto b = open_connection_entry(n.net, "b:1");
  EXPECT_EQ(peer_count(n.net), 2u);
  close_connection_entry(n.net, "a:1", a);
  EXPECT_EQ(peer_count(n.net), 1u);
  b->close();
  EXPECT_EQ(peer_count(n.net), 0u);
}

TEST(PeerTable, SyncStatusCountsConnectedPeersWhoseBlocksWereTaken) {
  NetNode n;
  EXPECT_FALSE(sync_status(n.net).syncing);
  auto queue = open_connection_entry(n.net, "a:1");
  register_peer(n.net, "a:1");
  set_local_height(n.net, 1);
  // A claim alone moves nothing.
  n.net.peers->with([](PeerTable& p) { p.at("a:1").height = 1'000'000'000'000; });
  EXPECT_FALSE(sync_status(n.net).syncing);
  n.net.peers->with([](PeerTable& p) {
    p.at("a:1").height = 11;
    p.at("a:1").delivered = true;
  });
  EXPECT_FALSE(sync_status(n.net).syncing);
  n.net.peers->with([](PeerTable& p) { p.at("a:1").height = 12; });
  EXPECT_TRUE(sync_status(n.net).syncing);
  EXPECT_EQ(sync_status(n.net).highest, 12u);
  set_local_height(n.net, UINT64_MAX);
  EXPECT_FALSE(sync_status(n.net).syncing);
  // Gone: its height is forgotten.
  close_connection_entry(n.net, "a:1", queue);
  EXPECT_EQ(sync_status(n.net).highest, 0u);
  EXPECT_EQ(n.net.peers->with([](const PeerTable& p) { return p.at("a:1").height; }), 0u);
}

TEST(PeerTable, OnlyHostAndPortTextsAreKept) {
  struct Case {
    std::string address;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:9", true},       {"node.example:30303", true}, {"[::1]:8080", true},
      {"", false},                 {"nohost", false},            {":80", false},
      {"host:0", false},           {"host:65536", false},        {"host:12a", false},
      {"ho st:1", false},          {"h\x1b[2J:1", false},        {std::string(250, 'a') + ":1", true},
      {std::string(252, 'a') + ":1234", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptable_peer_address(c.address), c.ok) << c.address;
}

TEST(Pool, DuplicatesCapAndTransactionsSeenInBlocks) {
  NetLimits limits;
  limits.tx_pool = 2;
  NetNode n(limits);
  auto tx = [](std::uint64_t nonce) { return ztx::ZTx{"zPuba", "zPubb", 5, 1, nonce, "zSig", {}}; };
  auto pooled = [&] {
    return n.net.tx_pool->with([](const TxPool& p) {
      std::vector<std::uint64_t> nonces;
      for (const auto& e : p.entries) nonces.push_back(e.tx.nonce);
      return nonces;
    });
  };
  EXPECT_EQ(pool_add(n.net, tx(1)), PoolAdd::Added);
  EXPECT_EQ(pool_add(n.net, tx(1)), PoolAdd::Duplicate);
  EXPECT_EQ(pool_add(n.net, tx(2)), PoolAdd::Added);
  // Full: the oldest goes.
  EXPECT_EQ(pool_add(n.net, tx(3)), PoolAdd::Added);
  EXPECT_EQ(pooled(), (std::vector<std::uint64_t>{2, 3}));
  zblock::ZBlock block;
  block.transactions = {tx(2)};
  pool_forget_block(n.net, block);
  EXPECT_EQ(pooled(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(pool_add(n.net, tx(2)), PoolAdd::Duplicate) << "already applied";
  EXPECT_EQ(pool_add(n.net, tx(1)), PoolAdd::Added);
}

// One frame of junk cannot take the pool for good: what could never be
// applied is not kept, one peer gets a share, and entries expire.
TEST(Pool, JunkAndOnePeersFloodLeaveRoomForOthers) {
  NetLimits limits;
  limits.tx_pool = 10;
  limits.tx_pool_per_peer = 4;
  NetNode n(limits);
  for (const auto& unfit : {ztx::ZTx{}, ztx::ZTx{"zPuba", "", 1, 0, 1, "zSig", {}}, ztx::ZTx{"zPuba", "zPubb", 1, 0, 1, "", {}}})
    EXPECT_EQ(pool_add(n.net, unfit, "junk:1"), PoolAdd::Unfit);
  for (std::uint64_t i = 0; i < 4; ++i)
    EXPECT_EQ(pool_add(n.net, ztx::ZTx{"zPuba", "zPubb", 1, 0, i, "zSig", {}}, "flood:1"), PoolAdd::Added);
  EXPECT_EQ(pool_add(n.net, ztx::ZTx{"zPuba", "zPubb", 1, 0, 99, "zSig", {}}, "flood:1"), PoolAdd::Full);
  EXPECT_EQ(pool_add(n.net, ztx::ZTx{"zPubc", "zPubb", 1, 0, 1, "zSig", {}}, "good:1"), PoolAdd::Added);
  n.clock.advance(limits.tx_pool_age + seconds(1));
  EXPECT_EQ(pool_add(n.net, ztx::ZTx{"zPubc", "zPubb", 1, 0, 2, "zSig", {}}, "good:1"), PoolAdd::Added);
  pool_expire(n.net, n.clock.steady_now());
  EXPECT_EQ(n.net.tx_pool->with([](const TxPool& p) { return p.entries.size(); }), 1u);
  EXPECT_EQ(pool_add(n.net, ztx::ZTx{"zPuba", "zPubb", 1, 0, 99, "zSig", {}}, "flood:1"), PoolAdd::Added);
}

// Transactions a block takes leave the pool wherever they stand, and give
// their source's share back: the oldest (a producer gossips its transfers
// just before their blocks), others in the middle, or both at once.
TEST(Pool, TransactionsTakenByBlocksLeaveFromAnyPlaceAndFreeTheirShare) {
  auto tx = [](std::uint64_t nonce) { return ztx::ZTx{"zPuba", "zPubb", 5, 1, nonce, "zSig", {}}; };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> taken;
    std::vector<std::uint64_t> left;
  };
  const std::vector<Case> cases = {
      {"oldest", {0, 1}, {2, 3}},
      {"middle", {1, 2}, {0, 3}},
      {"oldest and newest", {0, 3}, {1, 2}},
      {"all", {3, 2, 1, 0}, {}},
  };
  for (const auto& c : cases) {
    NetLimits limits;
    limits.tx_pool_per_peer = 4;
    NetNode n(limits);
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_EQ(pool_add(n.net, tx(i), "a:1"), PoolAdd::Added);
    ASSERT_EQ(pool_add(n.net, tx(9), "a:1"), PoolAdd::Full);
    zblock::ZBlock block;
    for (auto nonce : c.taken) block.transactions.push_back(tx(nonce));
    pool_forget_block(n.net, block);
    const auto [left, share] = n.net.tx_pool->with([](const TxPool& p) {
      std::vector<std::uint64_t> nonces;
      for (const auto& e : p.entries) nonces.push_back(e.tx.nonce);
      auto it = p.per_source.find("a:1");
      return std::pair{nonces, it == p.per_source.end() ? std::size_t{0} : it->second};
    });
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(share, c.left.size()) << c.name;
    for (std::size_t i = 0; i < c.taken.size(); ++i)
      EXPECT_EQ(pool_add(n.net, tx(10 + i), "a:1"), PoolAdd::Added) << c.name << ": the share is free again";
    EXPECT_EQ(pool_add(n.net, tx(20), "a:1"), PoolAdd::Full) << c.name;
  }
}

// A connection's writer sleeps only once it found its queue empty: a push
// onto frames still waiting wakes nobody, a batch is queued whole with one
// wake, and a batch past the cap closes the queue and wakes the writer to end.
TEST(Connections, AQueueWakesItsWriterOnlyWhenItWasEmpty) {
  OutQueue queue(100);
  int wakes = 0;
  queue.set_wake([&] { ++wakes; });
  auto frame = [](std::uint8_t b) { return std::make_shared<const Bytes>(Bytes(10, b)); };
  EXPECT_EQ(queue.push(frame(1)), OutQueue::Push::Queued);
  EXPECT_EQ(queue.push(frame(2)), OutQueue::Push::Queued);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(queue.pop()->front(), 1);
  EXPECT_EQ(queue.push_all({frame(3), frame(4)}), OutQueue::Push::Queued);
  EXPECT_EQ(wakes, 1) << "frames were waiting";
  for (std::uint8_t b : {2, 3, 4}) EXPECT_EQ(queue.pop()->front(), b);
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.push_all({frame(5), frame(6), frame(7)}), OutQueue::Push::Queued);
  EXPECT_EQ(wakes, 2) << "one wake for the batch";
  // 30 bytes wait: 80 more pass the cap of 100, and none of them is queued.
  std::vector<std::shared_ptr<const Bytes>> big(8, frame(8));
  EXPECT_EQ(queue.push_all(big), OutQueue::Push::Overflow);
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(queue.closed());
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_EQ(queue.push(frame(9)), OutQueue::Push::Closed);
}

TEST(Inbox, AFullInboxLeavesTheRefusedItemIntactForTheRetry) {
  Inbox inbox(1);
  InboxItem first{"a:1", Height{1}};
  ASSERT_TRUE(inbox.try_push(first));
  InboxItem second{"a:1", Ping{"still here"}};
  EXPECT_FALSE(inbox.try_push(second));
  EXPECT_EQ(second.from, "a:1");
  EXPECT_EQ(std::get<Ping>(second.message).text, "still here");
  ASSERT_TRUE(inbox.pop().has_value());
  ASSERT_TRUE(inbox.try_push(second));
  EXPECT_EQ(std::get<Ping>(inbox.pop()->message).text, "still here");
  inbox.close();
  EXPECT_FALSE(inbox.pop().has_value());
}

}  // namespace
