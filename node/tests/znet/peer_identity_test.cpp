// The network a peer names in its first Ping: the text, and what a node does
// with the messages of a connection whose peer names another network.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "net_fixture.hpp"
#include "znet/peer_identity.hpp"

namespace {

using namespace znet;
using namespace znet_test;

const std::string kGenesis = "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";

TEST(IdentityText, ReadsWhatANodeWritesAndNothingElse) {
  const NetworkIdentity main{1383295057, kGenesis};
  EXPECT_EQ(identity_text(main), "zanvo-network 1383295057 " + kGenesis);
  EXPECT_EQ(read_identity_text(identity_text(main)), main);
  const NetworkIdentity widest{UINT64_MAX, "g"};
  EXPECT_EQ(read_identity_text(identity_text(widest)), widest);
  // An older node looks the text up among its peers' addresses: it must be none.
  EXPECT_FALSE(acceptable_peer_address(identity_text(main)));

  const std::string too_long = "zanvo-network 1 " + std::string(kMaxIdentityText, 'g');
  const char* const malformed[] = {
      "",
      "heartbeat",
      "127.0.0.1:9",
      "zanvo-network",
      "zanvo-network ",
      "zanvo-network 1383295057",
      "zanvo-network 1383295057 ",
      "zanvo-network  1383295057 zTx1",
      "zanvo-network x1383295057 zTx1",
      "zanvo-network 01383295057 zTx1",
      "zanvo-network -1 zTx1",
      "zanvo-network 18446744073709551616 zTx1",
      "zanvo-network 1383295057 zTx1 more",
      "zanvo-network 1383295057 zTx1\n",
      "zanvo-network 1383295057 zTx\x01",
      "zanvo-network 1383295057 zTx\xc3\xa9",
      "Zanvo-network 1383295057 zTx1",
      " zanvo-network 1383295057 zTx1",
  };
  for (const char* text : malformed) EXPECT_FALSE(read_identity_text(text).has_value()) << '"' << text << '"';
  EXPECT_FALSE(read_identity_text(too_long).has_value());
}

// A follower on the test network, and blocks and a transfer from a producer
// of its chain: another peer's block, then what a connection hands over
// before its peer names itself (its block would join the other's run).
struct Arrivals {
  NetNode producer, follower;
  std::vector<zblock::ZBlock> blocks{producer.produce(), producer.produce(), producer.produce()};
  ztx::ZTx tx{"zPuba", "zPubb", 5, 1, 1, "zSig", {}};

  void arrive(const std::string& from, std::uint64_t connection) {
    std::vector<InboxItem> items;
    items.push_back({"10.0.0.1:4100", NewBlock{blocks[0]}, {}, 1});
    items.push_back({from, NewBlock{blocks[1]}, {}, connection});
    items.push_back({from, Transactions{{tx}}, {}, connection});
    items.push_back({from, Blocks{{blocks[2]}}, {}, connection});
    for (auto& item : items) ASSERT_TRUE(follower.net.inbox->try_push(item));
  }
  void run() {
    follower.net.inbox->close();
    run_inbox(follower.net, [](const std::function<void()>& check) { check(); });
  }
  std::size_t pooled() { return follower.net.tx_pool->with([](const TxPool& p) { return p.entries.size(); }); }
  std::size_t lines(std::string_view part) {
    std::size_t count = 0;
    for (const auto& line : follower.log.out_lines()) count += line.find(part) != std::string::npos;
    return count;
  }
};

TEST(PeerNaming, APeerOfAnotherNetworkOrGenesisHasNothingTakenAPeerThatNamesNothingIsTakenAsBefore) {
  const NetworkIdentity ours = NetNode().net.identity;
  ASSERT_EQ(ours.chain_id, 1383295058u);
  struct Case {
    const char* name;
    std::string text;
    PeerNaming naming;
    std::string line;  // "" for none
  };
  const Case cases[] = {
      {"the main network", identity_text({1383295057, ours.genesis_hash}), PeerNaming::Other,
       "⚠️ P2P: peer 10.0.0.7:4100 d'un autre réseau (chain id 1383295057, ici 1383295058), déconnecté : aucun de "
       "ses blocs ni de ses transactions n'est pris"},
      {"another genesis", identity_text({ours.chain_id, "zTx0000aaaabbbbccccdddd9999"}), PeerNaming::Other,
       "⚠️ P2P: peer 10.0.0.7:4100 d'un autre genesis (zTx0000aaaabbbbccccd, ici " +
           ours.genesis_hash.substr(0, 20) + ")"},
      {"this network", identity_text(ours), PeerNaming::Ours, ""},
      {"the heartbeat of any node", "heartbeat", PeerNaming::Nothing, ""},
      {"a malformed naming", "zanvo-network 1383295057", PeerNaming::Nothing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arrivals a;
    // Its messages wait in the inbox when the reader meets its naming.
    a.arrive("10.0.0.7:4100", 7);
    EXPECT_EQ(judge_peer_naming(a.follower.net, "10.0.0.7:4100", 7, c.text), c.naming);
    a.run();
    const bool taken = c.naming != PeerNaming::Other;
    EXPECT_EQ(a.follower.tip(), taken ? a.producer.tip() : 1u);
    EXPECT_EQ(a.pooled(), taken ? 1u : 0u);
    EXPECT_EQ(a.lines("P2P: peer"), c.line.empty() ? 0u : 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(a.lines(c.line), 1u) << a.follower.log.out_lines().front();
    }
  }
}

// The mark is the connection's: the same address on a later connection (an
// older node now, which names nothing) is served, and another host is not
// touched. The line comes once per host and network named.
TEST(PeerNaming, TheMarkIsTheConnectionsAndTheLineComesOncePerHost) {
  Arrivals a;
  const std::string other = identity_text({1383295057, a.follower.net.identity.genesis_hash});
  ASSERT_EQ(judge_peer_naming(a.follower.net, "10.0.0.7:4100", 7, other), PeerNaming::Other);
  EXPECT_TRUE(named_other_network(a.follower.net, "10.0.0.7:4100", 7));
  EXPECT_FALSE(named_other_network(a.follower.net, "10.0.0.7:4100", 8));
  EXPECT_FALSE(named_other_network(a.follower.net, "10.0.0.8:4100", 7));
  // It comes back from new ports and names the same network each time.
  for (std::uint64_t connection = 8; connection < 20; ++connection)
    EXPECT_EQ(judge_peer_naming(a.follower.net, "10.0.0.7:" + std::to_string(4100 + connection), connection, other),
              PeerNaming::Other);
  EXPECT_EQ(a.lines("d'un autre réseau"), 1u);
  ASSERT_EQ(judge_peer_naming(a.follower.net, "10.0.0.8:4100", 3, other), PeerNaming::Other);
  EXPECT_EQ(a.lines("d'un autre réseau"), 2u);
  // A later connection of the first address, from an older node.
  a.arrive("10.0.0.7:4100", 20);
  a.run();
  EXPECT_EQ(a.follower.tip_hash(), a.producer.tip_hash());
  EXPECT_EQ(a.pooled(), 1u);
}

// A peer that names another network leaves the peer table, so no peer list
// hands it on, and it counts for no peer; a peer of this network stays.
TEST(PeerNaming, APeerOfAnotherNetworkLeavesThePeerTableAndNoListNamesIt) {
  Arrivals a;
  Network& net = a.follower.net;
  const std::string foreign = "10.0.0.7:4100", ours = "10.0.0.8:4100";
  // Dialled seeds are registered before they name anything.
  ASSERT_TRUE(register_peer(net, foreign));
  ASSERT_TRUE(register_peer(net, ours));
  auto listener = open_connection_entry(net, "10.0.0.9:1");
  ASSERT_EQ(judge_peer_naming(net, foreign, 1, identity_text({1383295057, net.identity.genesis_hash})),
            PeerNaming::Other);
  ASSERT_EQ(judge_peer_naming(net, ours, 2, identity_text(net.identity)), PeerNaming::Ours);
  EXPECT_FALSE(net.peers->with([&](const PeerTable& p) { return p.contains(foreign); }));
  EXPECT_TRUE(net.peers->with([&](const PeerTable& p) { return p.contains(ours); }));
  peer_list_tick(net);
  const auto sent = drain(*listener);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<Peers>(sent[0]).addresses, std::vector<std::string>{ours});
}

// The line a foreign naming causes has its own share: a host that used up
// its share of connection lines still has its naming reported, and one that
// named many networks still has its connections' lines.
TEST(PeerNaming, ForeignNamingLinesHaveTheirOwnShareBesideTheConnectionLines) {
  const std::string genesis = NetNode().net.identity.genesis_hash;
  {
    Arrivals a;
    Network& net = a.follower.net;
    for (std::size_t i = 0; i <= net.limits.refusal_lines; ++i)
      peer_line(net, "10.0.0.7:" + std::to_string(4000 + i), false, "🔗 P2P: nouveau peer entrant",
                PeerLineKind::Connection);
    ASSERT_EQ(a.lines("nouveau peer entrant"), net.limits.refusal_lines);
    ASSERT_EQ(judge_peer_naming(net, "10.0.0.7:4100", 1, identity_text({1383295057, genesis})), PeerNaming::Other);
    EXPECT_EQ(a.lines("⚠️ P2P: peer 10.0.0.7:4100 d'un autre réseau"), 1u);
  }
  {
    Arrivals a;
    Network& net = a.follower.net;
    for (std::uint64_t i = 0; i <= net.limits.refusal_lines; ++i)
      ASSERT_EQ(judge_peer_naming(net, "10.0.0.7:" + std::to_string(4000 + i), i + 1,
                                  identity_text({7'000'000'000ULL + i, genesis})),
                PeerNaming::Other);
    ASSERT_EQ(a.lines("d'un autre réseau"), net.limits.refusal_lines);
    peer_line(net, "10.0.0.7:5000", false, "🔗 P2P: nouveau peer entrant", PeerLineKind::Connection);
    EXPECT_EQ(a.lines("nouveau peer entrant"), 1u);
  }
}

// The networks already reported are forgotten oldest first, never all at
// once: a host's report outlives thousands of other hosts' reports, and is
// made again only once the newest thousands have pushed it out.
TEST(PeerNaming, ReportsAreForgottenOldestFirstNotAllAtOnce) {
  NetLimits limits;
  limits.peer_lines_total = 1'000'000;
  NetNode node(limits);
  Network& net = node.net;
  const std::string other = identity_text({1383295057, net.identity.genesis_hash});
  auto name_from = [&](std::size_t host) {
    return judge_peer_naming(net, fmt::format("10.{}.{}.{}:4100", host >> 16 & 255, host >> 8 & 255, host & 255),
                             host + 1, other);
  };
  auto reports_of_first = [&] {
    std::size_t count = 0;
    for (const auto& line : node.log.out_lines()) count += line.starts_with("⚠️ P2P: peer 10.0.0.0:4100 ");
    return count;
  };
  ASSERT_EQ(name_from(0), PeerNaming::Other);
  for (std::size_t host = 1; host <= 2000; ++host) name_from(host);
  ASSERT_EQ(name_from(0), PeerNaming::Other);
  EXPECT_EQ(reports_of_first(), 1u) << "remembered past 2,000 other hosts";
  for (std::size_t host = 2001; host <= 10'000; ++host) name_from(host);
  ASSERT_EQ(name_from(0), PeerNaming::Other);
  EXPECT_EQ(reports_of_first(), 2u) << "forgotten once far older than the rest";
}

// A host that names another network on each of its connections writes no
// more lines than its share a minute, however many networks it names; the
// count of those left out follows once the minute is over, and another host
// keeps its own share.
TEST(PeerNaming, AHostNamingANewNetworkOnEachConnectionKeepsToItsShareOfLines) {
  const std::string genesis = NetNode().net.identity.genesis_hash;
  const struct {
    const char* name;
    std::function<NetworkIdentity(int)> named;
    std::string line;
  } cases[] = {
      {"a new chain id each time", [&](int i) { return NetworkIdentity{7'000'000'000ULL + i, genesis}; },
       "d'un autre réseau"},
      {"a new genesis each time", [](int i) { return NetworkIdentity{1383295058, "zTx" + std::to_string(1'000'000 + i)}; },
       "d'un autre genesis"},
  };
  constexpr int kConnections = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arrivals a;
    const std::size_t share = a.follower.net.limits.refusal_lines;
    for (int i = 0; i < kConnections; ++i)
      ASSERT_EQ(judge_peer_naming(a.follower.net, "10.0.0.9:" + std::to_string(30'000 + i % 20'000),
                                  static_cast<std::uint64_t>(i + 1), identity_text(c.named(i))),
                PeerNaming::Other);
    EXPECT_EQ(a.lines(c.line), share);
    EXPECT_EQ(a.follower.log.lines().size(), share);
    // Another host is not held back by the first one's flood.
    ASSERT_EQ(judge_peer_naming(a.follower.net, "10.0.0.10:4100", kConnections + 1, identity_text(c.named(0))),
              PeerNaming::Other);
    EXPECT_EQ(a.lines("peer 10.0.0.10:4100"), 1u);
    a.follower.clock.advance(std::chrono::seconds(61));
    prune_dead_peers_tick(a.follower.net, a.follower.clock.steady_now());
    EXPECT_EQ(a.lines(fmt::format("⚠️ P2P: {} ligne(s) de plus sur 10.0.0.9 non affichée(s) en 60 s",
                                  kConnections - share)),
              1u);
    EXPECT_EQ(a.follower.log.lines().size(), share + 2);
  }
}

}  // namespace
