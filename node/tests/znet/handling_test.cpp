// What a node does with each received message: blocks, requests, pings,
// peer lists and transactions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net_fixture.hpp"
#include "zcore/zblock/zblock_codec.hpp"

namespace {

using namespace znet;
using namespace znet_test;

// A (producer) and B (follower) on the same genesis, with B's connection to A
// under the name "A:1" and A's to B under "B:1".
struct Pair {
  NetNode a, b;
  std::shared_ptr<OutQueue> a_to_b = open_connection_entry(a.net, "B:1");
  std::shared_ptr<OutQueue> b_to_a = open_connection_entry(b.net, "A:1");
  Pair() {
    register_peer(a.net, "B:1", true);
    register_peer(b.net, "A:1");
  }
  // Delivers queued frames both ways until both queues are empty.
  void pump() {
    for (int round = 0; round < 1000; ++round) {
      auto to_b = drain(*a_to_b);
      auto to_a = drain(*b_to_a);
      if (to_a.empty() && to_b.empty()) return;
      for (auto& m : to_b) b.handle("A:1", std::move(m));
      for (auto& m : to_a) a.handle("B:1", std::move(m));
    }
    ADD_FAILURE() << "messages never stopped";
  }
};

TEST(NewBlockRule, TimestampLimitUnknownValidatorAndEmptySender) {
  struct Case {
    const char* name;
    std::int64_t ahead_seconds;
    std::uint32_t ahead_nanos;
    std::uint64_t index;
    std::string validator;
    bool empty_sender;
    const char* line;  // expected line part, "" for none of the three
  };
  const Case cases[] = {
      {"exactly 30 s ahead", 30, 0, 1, "", false, ""},
      {"30 s and 1 µs ahead", 30, 1000, 1, "", false, "❌ Bloc #1 rejeté: timestamp dans le futur"},
      {"unknown validator at 10", 0, 0, 10, "zPubunknownvalidator", false, ""},
      {"unknown validator at 11", 0, 0, 11, "zPubunknownvalidator", false,
       "⚠️  Bloc #11 : validateur inconnu zPubunknownvalid"},
      {"empty sender", 0, 0, 1, "", true, "❌ Bloc #1 rejeté: transaction avec sender vide"},
  };
  for (const auto& c : cases) {
    NetNode n;
    zblock::ZBlock block;
    block.index = c.index;
    block.previous_hash = "zTxnotthetip";
    block.timestamp = {kStart + c.ahead_seconds, c.ahead_nanos};
    block.validator_signature = c.validator;
    block.transactions.push_back(ztx::ZTx{"zPuba", "zPubb", 1, 0, 1, "", {}});
    block.transactions.push_back(ztx::ZTx{c.empty_sender ? "" : "zPuba", "zPubb", 1, 0, 2, "", {}});
    n.handle("p:1", NewBlock{block});
    auto lines = n.log.out_lines();
    if (*c.line) {
      EXPECT_TRUE(has_line(lines, c.line)) << c.name;
    }
    for (const char* other : {"timestamp dans le futur", "validateur inconnu", "sender vide"}) {
      if (!*c.line || std::string(c.line).find(other) == std::string::npos) {
        EXPECT_FALSE(has_line(lines, other)) << c.name << " printed " << other;
      }
    }
  }
}

TEST(NewBlockRule, AcceptedOnceRelayedOnceAndHeldCopiesAreSkippedSilently) {
  Pair p;
  auto c_queue = open_connection_entry(p.b.net, "C:1");
  zblock::ZBlock block = p.a.produce();
  p.b.handle("A:1", NewBlock{block});
  EXPECT_EQ(p.b.tip_hash(), p.a.tip_hash());
  EXPECT_EQ(p.b.state_root(), p.a.state_root());
  EXPECT_EQ(local_height(p.b.net), block.index);
  // Passed on to C only, never back to A.
  EXPECT_EQ(drain(*c_queue).size(), 1u);
  EXPECT_TRUE(drain(*p.b_to_a).empty());
  // The same block again: nothing printed, nothing relayed, no fork record.
  p.b.log.clear();
  p.b.handle("C:1", NewBlock{block});
  EXPECT_TRUE(p.b.log.lines().empty());
  EXPECT_TRUE(drain(*p.b_to_a).empty());
  EXPECT_TRUE(std::filesystem::is_empty(p.b.node.dir.path) ||
              !std::filesystem::exists(p.b.node.dir.path / "quarantine") ||
              std::filesystem::is_empty(p.b.node.dir.path / "quarantine"));
}

TEST(NewBlockRule, ABlockBeyondTheTipAsksItsSenderForTheGap) {
  Pair p;
  for (int i = 0; i < 4; ++i) p.a.produce();
  zblock::ZBlock newest = p.a.produce();
  p.b.handle("A:1", NewBlock{newest});
  auto asked = drain(*p.b_to_a);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::get<GetBlocks>(asked[0]), (GetBlocks{p.b.tip() + 1, newest.index}));
  EXPECT_FALSE(has_line(p.b.log.out_lines(), "rejected"));
  // Delivering the request and its answer makes B level.
  p.a.handle("B:1", asked[0]);
  p.pump();
  EXPECT_EQ(p.b.tip_hash(), p.a.tip_hash());
  EXPECT_EQ(p.b.state_root(), p.a.state_root());
}

TEST(HeightRule, TheNodeBehindCatchesUpInBatchesFromItsPeer) {
  Pair p;
  for (int i = 0; i < 250; ++i) p.a.produce();
  // B announces its height; A answers with its own; B asks A in batches of 101.
  p.a.handle("B:1", Height{p.b.tip()});
  p.pump();
  EXPECT_EQ(p.b.tip(), p.a.tip());
  EXPECT_EQ(p.b.state_root(), p.a.state_root());
  EXPECT_EQ(p.b.net.peers->with([](const PeerTable& t) { return t.at("A:1").height; }), p.a.tip());
  EXPECT_FALSE(sync_status(p.b.net).syncing);
  // Level nodes compare their newest blocks, and exchange nothing more.
  p.a.handle("B:1", Height{p.b.tip()});
  auto asked = drain(*p.a_to_b);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::get<GetBlocks>(asked[0]), (GetBlocks{p.a.tip(), p.a.tip()}));
  p.b.handle("A:1", asked[0]);
  auto answer = drain(*p.b_to_a);
  ASSERT_EQ(answer.size(), 1u);
  p.a.handle("B:1", answer[0]);
  EXPECT_TRUE(drain(*p.a_to_b).empty());
  EXPECT_TRUE(p.a.net.chain->with([](const zchain::Blockchain& c) { return c.fork_guard.events.empty(); }));
}

// A block made here whose write no sync covers yet could still be lost with
// the process, and a peer holding it would then be on a branch this node no
// longer has: it is not named as the height, nor sent to a peer that asks
// (which is answered what is stored, and nothing past it).
TEST(StoredTip, BlocksNoSyncCoversYetNeverLeaveTheNode) {
  Pair p;
  for (int i = 0; i < 3; ++i) p.a.produce();
  p.a.node.store->track_syncs = true;
  ASSERT_TRUE(p.a.node.store->sync_log().ok());
  const std::uint64_t stored = p.a.tip();
  p.a.produce();
  p.a.produce();
  ASSERT_EQ(p.a.tip(), stored + 2);
  const auto only = [](znet::OutQueue& queue) {
    auto got = drain(queue);
    EXPECT_LE(got.size(), 1u);
    return got.empty() ? std::optional<P2pMessage>() : std::optional<P2pMessage>(std::move(got.front()));
  };

  p.a.handle("B:1", Height{0});
  auto told = only(*p.a_to_b);
  ASSERT_TRUE(told);
  EXPECT_EQ(std::get<Height>(*told).height, stored);
  announce_height_tick(p.a.net);
  told = only(*p.a_to_b);
  ASSERT_TRUE(told);
  EXPECT_EQ(std::get<Height>(*told).height, stored);
  p.a.handle("B:1", GetBlocks{0, 1000});
  auto answer = only(*p.a_to_b);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Blocks>(*answer).blocks.back().index, stored);
  // Asked for what is not stored: no answer, no refusal that drops the peer.
  p.a.handle("B:1", GetBlocks{stored + 1, stored + 2});
  EXPECT_FALSE(only(*p.a_to_b));
  p.a.handle("B:1", Height{stored + 1});
  EXPECT_FALSE(only(*p.a_to_b));

  // A block taken from a peer is the network's already (its maker stored it
  // before it left): passed on at once, this node's own sync or not.
  p.b.node.store->track_syncs = true;
  ASSERT_TRUE(p.b.node.store->sync_log().ok());
  auto c_queue = open_connection_entry(p.b.net, "C:1");
  ASSERT_TRUE(p.a.node.store->sync_log().ok());
  p.b.handle("A:1", Height{p.a.tip()});
  p.pump();
  ASSERT_EQ(p.b.tip(), p.a.tip());
  drain(*c_queue);
  const zblock::ZBlock next = p.a.produce();
  p.b.handle("A:1", NewBlock{next});
  ASSERT_EQ(p.b.tip(), next.index);
  const auto passed = drain(*c_queue);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(std::get<NewBlock>(passed[0]).block.index, next.index);
  EXPECT_EQ(local_height(p.b.net), next.index);

  // Once synced, everything is named and served.
  ASSERT_TRUE(p.a.node.store->sync_log().ok());
  p.a.handle("B:1", GetBlocks{stored + 1, stored + 2});
  answer = only(*p.a_to_b);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Blocks>(*answer).blocks.size(), 2u);
  p.a.handle("B:1", Height{0});
  told = only(*p.a_to_b);
  ASSERT_TRUE(told);
  EXPECT_EQ(std::get<Height>(*told).height, p.a.tip());
}

TEST(GetBlocksRule, AnswersTheRequesterOnlyByIndexAndBounded) {
  NetNode n;
  for (int i = 0; i < 49; ++i) n.produce();  // 50 blocks, indexes 0..49
  auto requester = open_connection_entry(n.net, "r:1");
  auto bystander = open_connection_entry(n.net, "x:1");
  struct Case {
    std::uint64_t from, to;
    std::size_t blocks;
  };
  const Case cases[] = {{0, 1000, 50}, {5, 3, 0}, {UINT64_MAX, UINT64_MAX, 0}, {10, 12, 3}, {49, UINT64_MAX, 1}};
  for (const auto& c : cases) {
    n.handle("r:1", GetBlocks{c.from, c.to});
    auto got = drain(*requester);
    if (c.blocks == 0) {
      EXPECT_TRUE(got.empty()) << c.from << ".." << c.to;
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const auto& blocks = std::get<Blocks>(got[0]).blocks;
    ASSERT_EQ(blocks.size(), c.blocks) << c.from << ".." << c.to;
    EXPECT_EQ(blocks.front().index, c.from);
  }
  EXPECT_TRUE(drain(*bystander).empty());
  for (int i = 0; i < 100; ++i) n.produce();
  n.handle("r:1", GetBlocks{0, 1000});
  auto got = drain(*requester);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<Blocks>(got[0]).blocks.size(), 101u);
}

// A peer asking for blocks again and again is answered up to its share of
// bytes per window; others still are.
TEST(GetBlocksRule, AnswersArePerPeerWithinAByteBudget) {
  NetLimits limits;
  limits.block_answer_bytes = 64 * 1024;
  limits.block_answer_min = 16 * 1024;
  NetNode n(limits);
  for (int i = 0; i < 9; ++i) n.produce();
  auto greedy = open_connection_entry(n.net, "greedy:1");
  auto other = open_connection_entry(n.net, "other:1");
  for (int i = 0; i < 100; ++i) n.handle("greedy:1", GetBlocks{0, 0});
  EXPECT_EQ(drain(*greedy).size(), 4u) << "each request costs at least the minimum";
  EXPECT_TRUE(has_line(n.log.err_lines(), "trop de demandes de blocs de greedy:1"));
  n.handle("other:1", GetBlocks{0, 9});
  EXPECT_EQ(drain(*other).size(), 1u);
  n.clock.advance(limits.block_answer_window + seconds(1));
  n.handle("greedy:1", GetBlocks{0, 0});
  EXPECT_EQ(drain(*greedy).size(), 1u) << "a new window";
}

// A block on another branch at this node's height is a fork: one line and
// one event for that peer, however many such blocks it sends, and no record.
TEST(NewBlockRule, ABlockAtTheTipOnAnotherBranchIsReportedOnceAsAFork) {
  Pair p;
  p.b.handle("A:1", NewBlock{p.a.produce()});
  ASSERT_EQ(p.b.tip_hash(), p.a.tip_hash());
  // Both make their own next block: two branches at one height.
  zblock::ZBlock theirs = p.a.produce();
  p.b.chain_clock.advance(1);
  zblock::ZBlock ours = p.b.produce();
  ASSERT_NE(zblock::hash_block(theirs), zblock::hash_block(ours));
  for (int i = 0; i < 5; ++i) p.b.handle("A:1", NewBlock{theirs});
  zblock::ZBlock further = p.a.produce();  // and one more on its branch, at B's next index
  p.b.handle("A:1", NewBlock{further});
  const auto events = p.b.net.chain->with([](const zchain::Blockchain& c) { return c.fork_guard.events; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, zfork_guard::ForkEventKind::PeerFork);
  EXPECT_EQ(events[0].peer, "A:1");
  EXPECT_EQ(events[0].canonical_tip, zblock::hash_block(ours));
  EXPECT_EQ(events[0].offending_block_hash, zblock::hash_block(theirs));
  EXPECT_EQ(p.b.tip_hash(), zblock::hash_block(ours)) << "nothing rolled back";
  EXPECT_FALSE(has_line(p.b.log.out_lines(), "rejected"));
  // Seen on this chain again (its newest block is held here), a later split is a new fork.
  p.b.handle("A:1", NewBlock{ours});
  p.b.handle("A:1", NewBlock{theirs});
  EXPECT_EQ(p.b.net.chain->with([](const zchain::Blockchain& c) { return c.fork_guard.events.size(); }), 2u);
}

// Blocks that would rewrite history, each from another address: the chain's
// banner for each (and its record line) goes through the peers' lines, so
// hundreds of such peers print at most the total a minute, and the count of
// the rest.
TEST(NewBlockRule, StaleBlocksFromHundredsOfAddressesPrintAtMostTheTotal) {
  NetLimits limits;
  limits.peer_lines_total = 60;
  NetNode n(limits);
  for (int i = 0; i < 4; ++i) n.produce();
  constexpr std::size_t kPeers = 300;
  for (std::size_t i = 0; i < kPeers; ++i) {
    zblock::ZBlock stale;
    stale.index = 1;
    stale.previous_hash = "zTxnotourgenesis" + std::to_string(i);
    stale.timestamp = n.clock.utc;
    n.handle(fmt::format("10.{}.{}.{}:4100", i >> 16 & 255, i >> 8 & 255, i & 255), NewBlock{stale});
  }
  const auto chain_lines = n.node.log.err_lines();
  ASSERT_TRUE(has_line(chain_lines, "FORK GUARD")) << "the fixture shows what it is meant to";
  // A banner goes whole while the total has room for a line.
  EXPECT_LE(chain_lines.size() + n.log.lines().size(), limits.peer_lines_total + 15);
  n.clock.advance(seconds(61));
  prune_dead_peers_tick(n.net, n.clock.steady_now());
  EXPECT_TRUE(has_line(n.log.out_lines(), "ligne(s) de plus de l'ensemble des peers non affichée(s) en 60 s"));
}

// The rule for blocks from the future holds for answers to GetBlocks too.
TEST(BlocksRule, ABlockFromTheFutureIsRefusedHereToo) {
  Pair p;
  zblock::ZBlock block = p.a.produce();
  zblock::ZBlock future = block;
  future.timestamp = {p.b.clock.utc.seconds + 31, p.b.clock.utc.nanos};
  p.b.handle("A:1", Blocks{{future}});
  EXPECT_TRUE(has_line(p.b.log.out_lines(),
                       "Invalid block rejected: Block timestamp in the future (more than 30 s ahead)"));
  EXPECT_EQ(p.b.tip(), 0u);
  p.b.handle("A:1", Blocks{{block}});
  EXPECT_EQ(p.b.tip_hash(), p.a.tip_hash());
}

// A stream of refused blocks from one peer prints a few lines a minute.
TEST(BlocksRule, RefusalLinesArePerPeerAndCapped) {
  NetLimits limits;
  limits.refusal_lines = 3;
  NetNode n(limits);
  const std::uint64_t next = n.tip() + 1;
  auto bad = [&](int i) {
    zblock::ZBlock block;
    block.index = next;
    block.previous_hash = n.tip_hash();
    block.timestamp = n.clock.utc;
    block.state_root = "zTxwrong" + std::to_string(i);
    return block;
  };
  for (int i = 0; i < 50; ++i) n.handle("flood:1", NewBlock{bad(i)});
  auto count = [&](std::string_view part) {
    std::size_t k = 0;
    for (const auto& l : n.log.out_lines()) k += l.find(part) != std::string::npos;
    return k;
  };
  EXPECT_EQ(count("Block from peer rejected by chain: Invalid state root"), 3u);
  n.handle("other:1", NewBlock{bad(50)});
  EXPECT_EQ(count("Block from peer rejected by chain"), 4u) << "each peer its own share";
  n.clock.advance(seconds(61));
  n.handle("flood:1", NewBlock{bad(51)});
  EXPECT_EQ(count("⚠️ P2P: 47 ligne(s) de plus sur flood non affichée(s) en 60 s"), 1u);
  EXPECT_EQ(count("Block from peer rejected by chain"), 5u);
}

// Every line a peer can cause is held to its share a minute, whatever kind
// of block it sends and from however many connections of one host; what is
// left out is counted, and the count is printed even when the peer goes
// quiet. A flood of one kind hides no line of another.
TEST(PeerLines, AFloodOfFutureAndUnknownProducerBlocksPrintsAFewLines) {
  NetNode n;
  const std::uint64_t far = n.tip() + 1000;
  for (int i = 0; i < 20'000; ++i) {
    zblock::ZBlock block;
    block.previous_hash = "zTxsomewhere";
    if (i % 2 == 0) {
      block.index = n.tip() + 1;
      block.timestamp = {kStart + 3600, 0};  // an hour ahead
    } else {
      block.index = far + static_cast<std::uint64_t>(i);
      block.timestamp = n.clock.utc;
      block.validator_signature = "zPubunknown" + std::to_string(i);
    }
    // The same host from many ports, as reconnections come.
    n.handle("10.0.0.9:" + std::to_string(40'000 + i % 500), NewBlock{block});
  }
  const auto lines = n.log.lines();
  EXPECT_LE(lines.size(), 12u) << lines.size() << " lines";
  EXPECT_TRUE(has_line(n.log.out_lines(), "timestamp dans le futur"));
  // Another kind of line from the same host still gets out.
  n.handle("10.0.0.9:1", Peers{{std::string(300, 'x') + ":1"}});
  EXPECT_TRUE(has_line(n.log.out_lines(), "adresse(s) de peer ignorée(s)"));
  // Once the minute is over, the count of what was left out comes with the
  // periodic prune, though the peer said nothing more.
  n.clock.advance(seconds(61));
  prune_dead_peers_tick(n.net, n.clock.steady_now());
  EXPECT_TRUE(has_line(n.log.out_lines(), "ligne(s) de plus sur 10.0.0.9 non affichée(s) en 60 s"));
  EXPECT_LE(n.log.lines().size(), 15u);
}

// A relay's chain is its primary's: a peer's block that would link is not
// taken (the catch-up is told to look), a block already held is quiet, and
// another block at a held height is a fork, recorded once for that peer.
TEST(RelayRule, PeerBlocksAreComparedWithThePrimarysChainNotTaken) {
  NetNode primary, other, relay;
  int heard = 0;
  follow_primary_only(relay.net, [&] { ++heard; });
  register_peer(relay.net, "Q:1");
  other.chain_clock.advance(7);  // a second writer: its block differs
  const zblock::ZBlock theirs = other.produce();
  relay.handle("Q:1", NewBlock{theirs});
  relay.handle("Q:1", Blocks{{theirs}});
  EXPECT_EQ(relay.tip(), 0u) << "a peer's block is not taken";
  EXPECT_EQ(heard, 2);
  // The primary's block for that height comes through the catch-up.
  const zblock::ZBlock ours = primary.produce();
  relay.chain->change([&](zchain::Blockchain& c) { ASSERT_TRUE(zchain::add_peer_block(c, ours).ok()); });
  relay.handle("P:1", NewBlock{ours});
  relay.handle("Q:1", NewBlock{theirs});
  relay.handle("Q:1", Blocks{{theirs}});
  const auto events = relay.chain->with([](const zchain::Blockchain& c) { return c.fork_guard.events; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, zfork_guard::ForkEventKind::PeerFork);
  EXPECT_EQ(events[0].peer, "Q:1");
  EXPECT_EQ(relay.tip_hash(), zblock::hash_block(ours));
  EXPECT_EQ(heard, 2) << "held and forked blocks are no news";
  // Its next block, on its own branch, changes nothing either.
  const zblock::ZBlock theirs_next = other.produce();
  relay.handle("Q:1", NewBlock{theirs_next});
  EXPECT_EQ(relay.tip_hash(), zblock::hash_block(ours));
}

TEST(BlocksRule, GoesOnAfterARefusedBlock) {
  Pair p;
  auto b1 = p.a.produce();
  auto b2 = p.a.produce();
  auto b3 = p.a.produce();
  zblock::ZBlock forged = b2;
  forged.state_root = "zTxforgedroot";
  // The forged second block is refused; the real one follows and the third links.
  p.b.handle("A:1", Blocks{{b1, forged, b2, b3}});
  EXPECT_EQ(p.b.tip_hash(), p.a.tip_hash());
  auto lines = p.b.log.out_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Invalid block rejected: "); }),
            1);
  EXPECT_EQ(local_height(p.b.net), b3.index);
}

// A follower whose own store takes no writes (a damaged table) refuses each
// peer block for that alone: its store said so once, so no line blames the
// block or its sender, however often it comes.
TEST(BlocksRule, BlocksRefusedByTheFollowersOwnStoreAreNotReported) {
  Pair p;
  const zblock::ZBlock block = p.a.produce();
  auto& store = *p.b.node.store;
  store.fail_writes = true;
  store.fail_code = ztypes::ErrorCode::StoreDamaged;
  store.fail_text = "The store is damaged: the table 000042.sst cannot be read";
  for (int i = 0; i < 5; ++i) {
    p.b.handle("A:1", NewBlock{block});
    p.b.handle("A:1", Blocks{{block}});
  }
  EXPECT_EQ(p.b.tip(), 0u);
  for (const auto& lines : {p.b.log.out_lines(), p.b.log.err_lines(), p.b.node.log.err_lines()})
    for (const auto& line : lines) EXPECT_EQ(line.find("damaged"), std::string::npos) << line;

  store.fail_writes = false;
  p.b.handle("A:1", NewBlock{block});
  EXPECT_EQ(p.b.tip_hash(), p.a.tip_hash());
}

TEST(PeersRule, RegistersValidAddressesOnlyAndNeverAnswers) {
  NetNode n;
  n.net.own_addresses = {"127.0.0.1:7000"};
  auto q = open_connection_entry(n.net, "p:1");
  n.handle("p:1", Peers{{"", "127.0.0.1:9", "127.0.0.1:7000", std::string(300, 'x') + ":1", "bad\nline:1"}});
  EXPECT_EQ(peer_count(n.net), 1u);
  EXPECT_TRUE(n.net.peers->with([](const PeerTable& t) { return t.contains("127.0.0.1:9"); }));
  EXPECT_TRUE(drain(*q).empty()) << "a peer list is not answered";
  EXPECT_TRUE(has_line(n.log.out_lines(), "3 adresse(s) de peer ignorée(s) de p:1"));
}

TEST(PingAndTransactions, PingRefreshesByTextAndTheSameTransactionIsPooledOnce) {
  NetNode n;
  register_peer(n.net, "a:1");
  auto seen = [&] { return n.net.peers->with([](const PeerTable& t) { return t.at("a:1").last_seen; }); };
  const auto first = seen();
  n.clock.advance(seconds(5));
  n.handle("", Ping{"heartbeat"});
  EXPECT_EQ(seen(), first);
  n.handle("", Ping{"a:1"});
  EXPECT_EQ(seen(), first + seconds(5));
  n.clock.advance(seconds(5));
  n.handle("a:1", Ping{"heartbeat"});
  EXPECT_EQ(seen(), first + seconds(10)) << "any frame refreshes its own connection";

  ztx::ZTx tx{"zPuba", "zPubb", 5, 1, 1, "zSig", {}};
  n.handle("a:1", Transactions{{tx, tx}});
  EXPECT_EQ(n.net.tx_pool->with([](const TxPool& p) { return p.entries.size(); }), 1u);
}

}  // namespace
