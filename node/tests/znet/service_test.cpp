// The peer network over real loopback sockets, in process: two nodes, and a
// hostile client written from the frame layout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "net_fixture.hpp"
#include "support/node_process.hpp"
#include "znet/peer_identity.hpp"
#include "znet/raw_peer.hpp"
#include "znet/service.hpp"

namespace {

using namespace znet;
using namespace znet_test;
using namespace std::chrono_literals;

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A node: its chain, record and service on the real clock.
struct LiveNode {
  ztypes::FixedClock chain_clock{{kStart, 0}};
  PeerNode node;
  ztest::CaptureSink log;
  std::shared_ptr<util::Shared<Network>> record;
  std::unique_ptr<PeerService> service;
  std::uint16_t port = 0;

  /// `chain_id`: another network's on the same genesis (0: the fixture's).
  explicit LiveNode(NetLimits limits = {}, std::uint64_t chain_id = 0) {
    node.open(chain_clock);
    if (chain_id != 0) node.chain.books.env.chain_id = chain_id;
    EXPECT_TRUE(zchain::add_validator(node.chain, kValidator, coins(10'000)).ok());
    auto chain = std::make_shared<util::Record<zchain::Blockchain>>(nullptr, std::move(node.chain));
    record = std::make_shared<util::Shared<Network>>(new_network(chain, limits, nullptr, &log));
    service = std::make_unique<PeerService>(record);
  }
  Network net() { return record->with([](Network& n) { return n; }); }
  void listen(std::uint16_t on = 0) {
    port = on ? on : ztest::free_port();
    service->start_p2p(port);
    ASSERT_TRUE(eventually([&] { return service->listening_port() == port; }));
  }
  zblock::ZBlock produce() {
    auto n = net();
    return n.chain->change([](zchain::Blockchain& c) {
      auto made = zchain::produce_block(c, kValidator, "");
      EXPECT_TRUE(made.ok()) << made.error();
      return c.blocks.back();
    });
  }
  std::string tip_hash() {
    return net().chain->with([](const zchain::Blockchain& c) { return c.tip_hash; });
  }
  std::string root() {
    return net().chain->with([](const zchain::Blockchain& c) { return zchain::compute_state_root(c); });
  }
  bool saw(std::string_view part) { return lines_with(part) > 0; }
  std::size_t lines_with(std::string_view part) {
    std::size_t count = 0;
    for (const auto& l : log.lines()) count += l.text.find(part) != std::string::npos;
    return count;
  }
  std::uint64_t tip() {
    return net().chain->with([](const zchain::Blockchain& c) { return c.height - 1; });
  }
  std::size_t pooled() { return net().tx_pool->with([](const TxPool& p) { return p.entries.size(); }); }
};

TEST(PeerService, TwoNodesConnectAndABlockTravelsOverTcp) {
  LiveNode a, b;
  b.listen();
  EXPECT_TRUE(b.saw(fmt::format("🔌 P2P listener on :{}", b.port)));
  const std::string seed = fmt::format("127.0.0.1:{}", b.port);
  ASSERT_TRUE(a.service->connect_to_peer(seed).ok());
  ASSERT_TRUE(a.service->connect_to_peer(seed).ok()) << "already connected succeeds at once";
  a.listen();
  EXPECT_TRUE(eventually([&] { return b.saw("🔗 P2P: nouveau peer entrant 127.0.0.1:"); }));
  EXPECT_EQ(peer_count(a.net()), 1u);
  EXPECT_TRUE(eventually([&] { return peer_count(b.net()) == 1; }));

  for (int i = 0; i < 3; ++i) {
    zblock::ZBlock block = a.produce();
    auto n = a.net();
    broadcast_block(n, block);
  }
  EXPECT_TRUE(eventually([&] { return b.tip_hash() == a.tip_hash(); }));
  EXPECT_EQ(b.root(), a.root());
  EXPECT_TRUE(a.saw("📡 Bloc #3 propagé à 1 peer(s) TCP"));
  // Both sides stay at one peer: neither registers the other's list entries.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer_count(a.net()), 1u);
  EXPECT_EQ(peer_count(b.net()), 1u);
}

TEST(PeerService, AnUnreachableSeedFailsAndTheBindFailureEndsOnlyTheListener) {
  LiveNode a, b;
  b.listen();
  auto refused = a.service->connect_to_peer(fmt::format("127.0.0.1:{}", ztest::free_port()));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
  EXPECT_FALSE(a.service->connect_to_peer("no-port").ok());
  a.service->start_p2p(b.port);
  EXPECT_TRUE(eventually([&] { return a.saw(fmt::format("❌ P2P listener failed to bind :{} — ", b.port)); }));
  // Its seeds still work.
  ASSERT_TRUE(a.service->connect_to_peer(fmt::format("127.0.0.1:{}", b.port)).ok());
  a.produce();
  auto n = a.net();
  broadcast_block(n, n.chain->with([](const zchain::Blockchain& c) { return c.blocks.back(); }));
  EXPECT_TRUE(eventually([&] { return b.tip_hash() == a.tip_hash(); }));
}

// ---- a hostile client written from the frame layout ----------------------------

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  status >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(PeerService, AHostileClientCannotStopOrSwellTheNode) {
  NetLimits limits;
  limits.peer_table = 50;
  LiveNode b(limits);
  for (int i = 0; i < 5; ++i) b.produce();
  b.listen();
  const std::size_t rss_before = resident_bytes();

  RawClient c(b.port);
  // A frame split over writes, then two frames in one write: each answered.
  Bytes request = frame(GetBlocks{0, 0});
  ASSERT_TRUE(c.send_all(Bytes(request.begin(), request.begin() + 3)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c.send_all(Bytes(request.begin() + 3, request.end())));
  ASSERT_TRUE(c.next_blocks().has_value());
  ASSERT_TRUE(c.send_all(concat({frame(GetBlocks{1, 1}), frame(GetBlocks{2, 2})})));
  auto first = c.next_blocks();
  auto second = c.next_blocks();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->blocks.at(0).index, 1u);
  EXPECT_EQ(second->blocks.at(0).index, 2u);

  // Unknown kind, zero-length frames by the thousand, a truncated block, a
  // block from the future, a block already held: each skipped, the
  // connection still answers.
  zblock::ZBlock held = b.net().chain->with([](const zchain::Blockchain& ch) { return ch.blocks.back(); });
  zblock::ZBlock future = held;
  future.index += 1;
  future.timestamp.seconds = 4'000'000'000;
  Bytes truncated = frame(NewBlock{held});
  truncated.erase(truncated.end() - 10, truncated.end());
  Bytes fixed = raw_header(static_cast<std::uint32_t>(truncated.size() - 4));
  std::copy(fixed.begin(), fixed.end(), truncated.begin());
  Bytes zeros(4 * 20'000, 0);
  ASSERT_TRUE(c.send_all(concat({raw_header(4), {9, 0, 0, 0}, zeros, truncated, frame(NewBlock{future}),
                                 frame(NewBlock{held}), frame(GetBlocks{3, 3})})));
  auto after = c.next_blocks();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->blocks.at(0).index, 3u);
  EXPECT_TRUE(b.saw("integer `9`"));
  EXPECT_TRUE(eventually([&] { return b.saw("❌ Bloc #6 rejeté: timestamp dans le futur"); }));
  std::size_t deserialize_lines = 0;
  for (const auto& l : b.log.err_lines()) deserialize_lines += l.find("deserialize error") != std::string::npos;
  EXPECT_LE(deserialize_lines, limits.refusal_lines) << "error lines are capped per peer";

  // A Peers list of 43,690 long texts fills a frame; none is kept.
  Peers flood;
  for (int i = 0; i < 43'690; ++i) flood.addresses.push_back(std::string(370, 'h') + ":" + std::to_string(i % 60000 + 1));
  Bytes flood_frame = frame(flood);
  ASSERT_LE(flood_frame.size() - 4, kMaxFramePayload);
  ASSERT_TRUE(c.send_all(concat({flood_frame, frame(GetBlocks{4, 4})})));
  ASSERT_TRUE(c.next_blocks().has_value());
  EXPECT_EQ(peer_count(b.net()), 1u);

  // A frame of exactly 16 MiB is read; one byte more ends the connection.
  Bytes at_limit = frame(Ping{std::string(kMaxFramePayload - 12, 'p')});
  ASSERT_TRUE(c.send_all(concat({at_limit, frame(GetBlocks{5, 5})})));
  ASSERT_TRUE(c.next_blocks().has_value());
  ASSERT_TRUE(c.send_all(raw_header(16'777'217)));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return b.saw("❌ P2P: message trop grand (16777217 bytes) de 127.0.0.1:"); }));

  // 500 connections at once: the extra ones are closed, the tables stay capped.
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 500; ++i) crowd.push_back(std::make_unique<RawClient>(b.port));
  EXPECT_TRUE(eventually([&] { return b.saw("connexions entrantes au maximum"); }));
  EXPECT_LE(b.net().peers->with([](const PeerTable& p) { return p.size(); }), limits.peer_table);
  EXPECT_LE(peer_count(b.net()), limits.inbound_per_address);
  crowd.clear();
  EXPECT_TRUE(eventually([&] {
    auto n = b.net();
    return n.connections->with([](const ConnectionTable& t) { return t.size(); }) == 0;
  })) << "ended connections leave no entries";
  RawClient late(b.port);
  ASSERT_TRUE(late.send_all(frame(GetBlocks{0, 0})));
  EXPECT_TRUE(late.next_blocks().has_value()) << "still answers after the flood";
  EXPECT_LT(resident_bytes() - std::min(resident_bytes(), rss_before), std::size_t{400} << 20);
}

// A frame still unfinished a while after its first byte ends its connection;
// others are not touched.
TEST(PeerService, AFrameNotFinishedInTimeEndsItsConnection) {
  NetLimits limits;
  limits.frame_timeout = seconds(1);
  LiveNode b(limits);
  b.listen();
  RawClient slow(b.port), fine(b.port);
  ASSERT_TRUE(slow.send_all(concat({raw_header(1000), Bytes(10, 0)})));
  EXPECT_TRUE(eventually([&] { return b.saw("message incomplet après 1 s"); }, 10s));
  EXPECT_TRUE(slow.closed_by_peer());
  ASSERT_TRUE(fine.send_all(frame(GetBlocks{0, 0})));
  EXPECT_TRUE(fine.next_blocks().has_value());
}

// Large frames from many connections at once: the bytes held stay within the
// budget (plus each connection's floor), none is stuck, and every message
// arrives whole.
TEST(PeerService, ReceivedBytesStayWithinTheBudgetAndEveryMessageArrives) {
  NetLimits limits;
  limits.inbox_bytes = 4u << 20;
  limits.connection_floor = 64u << 10;
  LiveNode b(limits);
  b.listen();
  constexpr int kClients = 6, kFrames = 5;
  std::atomic<std::size_t> largest{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    auto n = b.net();
    while (sampling) {
      largest = std::max<std::size_t>(largest, n.received->used());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      RawClient client(b.port);
      for (int f = 0; f < kFrames; ++f) {
        ztx::ZTx tx{"zPuba", "zPubb", 1, 0, std::uint64_t(c * 100 + f), "zSig", Bytes(3u << 20, std::uint8_t(f))};
        ASSERT_TRUE(client.send_all(frame(Transactions{{tx}})));
      }
      std::this_thread::sleep_for(2s);  // stays open until its messages are read
    });
  for (auto& t : clients) t.join();
  EXPECT_TRUE(eventually([&] {
    return b.net().tx_pool->with([](const TxPool& p) { return p.entries.size(); }) == std::size_t{kClients * kFrames};
  }));
  sampling = false;
  sampler.join();
  // The budget, and at most a floor and a frame begun per connection beyond it.
  EXPECT_LE(largest.load(), limits.inbox_bytes + kClients * (limits.connection_floor + (64u << 10)));
  // A connection's floor goes back once the node has seen it close, which
  // may come after its last message was taken.
  EXPECT_TRUE(eventually([&] { return b.net().received->used() == 0u; })) << "everything given back";
}

// Inbound slots go by what a peer gives: one address holds a few at most;
// connections that gave nothing (however often they ping) hold at most the
// slots not kept for useful peers, and the one connected longest makes way
// for a newcomer once its grace is over; a peer that answered keeps its slot.
TEST(PeerService, InboundSlotsGoToPeersThatGiveAndPingsKeepNone) {
  NetLimits limits;
  limits.inbound_per_address = 2;
  limits.inbound_connections = 4;
  limits.inbound_kept_for_useful = 1;
  limits.newcomer_grace = seconds(1);
  LiveNode b(limits);
  b.listen();
  auto from = [&](std::uint32_t host) { return std::make_unique<RawClient>(b.port, 0x7f000000u + host); };
  auto first = from(1), second = from(1);
  EXPECT_TRUE(eventually([&] { return peer_count(b.net()) == 2; }));
  auto third = from(1);
  EXPECT_TRUE(third->closed_by_peer());
  EXPECT_TRUE(b.saw("2 connexions entrantes au maximum depuis 127.0.0.1"));
  auto giver = from(2);
  EXPECT_TRUE(eventually([&] { return peer_count(b.net()) == 3; }));
  // Three that gave nothing fill their share; a newcomer is refused while all are fresh.
  auto early = from(3);
  EXPECT_TRUE(early->closed_by_peer());
  // One answers with a block of this chain.
  const zblock::ZBlock genesis = b.net().chain->with([](const zchain::Blockchain& c) { return c.blocks.front(); });
  ASSERT_TRUE(giver->send_all(frame(Blocks{{genesis}})));
  EXPECT_TRUE(eventually([&] {
    return b.net().peers->with([](const PeerTable& t) {
      return std::any_of(t.begin(), t.end(), [](const auto& e) { return e.second.useful; });
    });
  }));
  // The others ping on, past their grace: pings give nothing.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(first->send_all(frame(Ping{"alive"})));
  ASSERT_TRUE(second->send_all(frame(Ping{"alive"})));
  std::this_thread::sleep_for(100ms);
  auto late = from(3);  // a free slot
  ASSERT_TRUE(late->send_all(frame(GetBlocks{0, 0})));
  EXPECT_TRUE(late->next_blocks().has_value());
  auto newest = from(4);  // the table is full: the one that gave nothing longest goes
  EXPECT_TRUE(eventually([&] { return b.saw("n'a rien apporté en"); }));
  EXPECT_TRUE(first->closed_by_peer());
  ASSERT_TRUE(newest->send_all(frame(GetBlocks{0, 0})));
  EXPECT_TRUE(newest->next_blocks().has_value());
  ASSERT_TRUE(giver->send_all(frame(GetBlocks{0, 0})));
  EXPECT_TRUE(giver->next_blocks().has_value()) << "the peer that gave keeps its slot";
}

// A seed that goes away is dialled again until it is back.
TEST(PeerService, ALostSeedIsDialledAgain) {
  LiveNode a;
  auto b = std::make_unique<LiveNode>();
  b->listen();
  const std::uint16_t port = b->port;
  const std::string seed = fmt::format("127.0.0.1:{}", port);
  a.listen();
  ASSERT_TRUE(a.service->connect_to_peer(seed).ok());
  EXPECT_TRUE(eventually([&] { return peer_count(b->net()) == 1; }));
  b.reset();
  EXPECT_TRUE(eventually([&] { return peer_count(a.net()) == 0; }));
  EXPECT_TRUE(eventually([&] { return a.saw("impossible de reconnecter à " + seed); }));
  LiveNode back;
  back.listen(port);
  EXPECT_TRUE(eventually([&] { return a.saw("🔗 TCP P2P: reconnecté à " + seed); }, 20s));
  EXPECT_TRUE(eventually([&] { return peer_count(back.net()) == 1; }));
  back.produce();
  auto n = back.net();
  broadcast_block(n, n.chain->with([](const zchain::Blockchain& c) { return c.blocks.back(); }));
  EXPECT_TRUE(eventually([&] { return a.tip_hash() == back.tip_hash(); }));
}

// What a connection's peer names first decides what is taken of it: another
// network's block and transfer, even in the same write as the naming, are
// not, and the connection ends; a peer of this network, or one that names
// nothing (an older node), is served as before. The node names its own
// network first.
TEST(PeerService, WhatAPeerNamesFirstDecidesWhetherItsBlocksAreTaken) {
  LiveNode producer;
  const zblock::ZBlock block = producer.produce();
  const ztx::ZTx tx{"zPuba", "zPubb", 5, 1, 1, "zSig", {}};
  const NetworkIdentity ours = producer.net().identity;
  struct Case {
    const char* name;
    std::optional<NetworkIdentity> named;
    const char* line;  // "" when taken
  };
  const Case cases[] = {
      {"the main network", NetworkIdentity{1383295057, ours.genesis_hash}, "d'un autre réseau"},
      {"another genesis", NetworkIdentity{ours.chain_id, "zTxsomeothergenesis"}, "d'un autre genesis"},
      {"this network", ours, ""},
      {"an older node, naming nothing", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveNode b;
    b.listen();
    RawClient client(b.port);
    auto first = client.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, P2pMessage(Ping{identity_text(ours)}));
    Bytes sent = c.named ? frame(Ping{identity_text(*c.named)}) : Bytes{};
    sent = concat({sent, frame(NewBlock{block}), frame(Transactions{{tx}})});
    ASSERT_TRUE(client.send_all(sent));
    if (*c.line) {
      EXPECT_TRUE(client.closed_by_peer());
      EXPECT_EQ(b.tip(), 0u);
      EXPECT_EQ(b.pooled(), 0u);
      EXPECT_EQ(b.lines_with(c.line), 1u);
    } else {
      EXPECT_TRUE(eventually([&] { return b.tip_hash() == producer.tip_hash() && b.pooled() == 1; }));
      EXPECT_FALSE(b.saw("P2P: peer"));
    }
  }
}

// Nodes of two networks on one genesis: each drops the other as soon as it
// is named, the seed is dialled again (each time after a longer wait) and
// dropped again, one line on each side, neither keeps the other in its peer
// table, and neither takes a block of the other's chain.
TEST(PeerService, NodesOfTwoNetworksDropEachOtherAndTakeNoBlock) {
  LiveNode testnet;
  LiveNode mainnet({}, 1383295057);
  for (int i = 0; i < 3; ++i) testnet.produce();
  testnet.listen();
  mainnet.listen();
  const std::string seed = fmt::format("127.0.0.1:{}", testnet.port);
  ASSERT_TRUE(mainnet.service->connect_to_peer(seed).ok());
  EXPECT_EQ(mainnet.service->redial_wait(seed), 1s);
  // Dropped, dialled again, dropped again and dialled once more: the wait
  // doubles with each drop (1, 2, 4 s), as after a failed dial.
  EXPECT_TRUE(eventually([&] { return mainnet.lines_with("🔗 TCP P2P: reconnecté à " + seed) >= 2; }, 30s))
      << mainnet.log.lines().back().text;
  EXPECT_TRUE(eventually([&] { return mainnet.service->redial_wait(seed) >= 8s; }, 30s))
      << "the wait is " << mainnet.service->redial_wait(seed).value_or(0s).count() << " s";
  EXPECT_TRUE(eventually([&] {
    return !mainnet.net().peers->with([&](const PeerTable& p) { return p.contains(seed); });
  }));
  EXPECT_EQ(mainnet.lines_with(fmt::format("⚠️ P2P: peer {} d'un autre réseau (chain id 1383295058, ici 1383295057)",
                                           seed)),
            1u);
  EXPECT_EQ(testnet.lines_with("⚠️ P2P: peer 127.0.0.1:"), 1u);
  EXPECT_EQ(testnet.lines_with("d'un autre réseau (chain id 1383295057, ici 1383295058)"), 1u);
  EXPECT_EQ(mainnet.tip(), 0u);
  EXPECT_EQ(testnet.tip(), 3u);
}

// A full inbox holds the socket back; no message is lost or damaged on the way.
TEST(PeerService, AFullInboxDelaysReadingWithoutDamagingMessages) {
  LiveNode a;
  NetLimits limits;
  limits.inbox_items = 1;
  LiveNode b(limits);
  b.listen();
  Bytes burst;
  for (int i = 0; i < 40; ++i) {
    Bytes f = frame(NewBlock{a.produce()});
    burst.insert(burst.end(), f.begin(), f.end());
  }
  RawClient c(b.port);
  ASSERT_TRUE(c.send_all(burst));
  EXPECT_TRUE(eventually([&] { return b.tip_hash() == a.tip_hash(); })) << b.log.lines().back().text;
  EXPECT_FALSE(b.saw("rejected"));
}

}  // namespace
