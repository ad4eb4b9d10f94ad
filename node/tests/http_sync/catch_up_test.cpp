// The catch-up cycle against fake peers that serve the blocks of a real
// producing chain: which peer is asked for which height, the lines, and
// where a cycle stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "fake_peer.hpp"
#include "http_sync/carried.hpp"
#include "http_sync/catch_up.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zchain/chain_fixture.hpp"

namespace {

using http_sync::SyncPeerState;
using nlohmann::json;
using sync_test::FakePeer;
using sync_test::FakeReply;
using sync_test::FakeRequest;
using sync_test::http_answer;
using namespace zchain_test;

constexpr std::int64_t kStart = 1772323200 + 4 * 86'400 + 3600;  // 2026-03-05: no payout is due

std::string envelope(const json& result) { return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump(); }

std::optional<std::uint64_t> asked_height(const FakeRequest& r) {
  if (r.body.find("get_full_block") == std::string::npos || r.body.front() == '[') return std::nullopt;
  return json::parse(r.body)["params"]["height"].get<std::uint64_t>();
}

// The heights of a batch of get_full_block calls, in order.
std::vector<std::uint64_t> batch_heights(const FakeRequest& r) {
  std::vector<std::uint64_t> heights;
  if (r.body.empty() || r.body.front() != '[') return heights;
  for (const auto& call : json::parse(r.body)) heights.push_back(call["params"]["height"].get<std::uint64_t>());
  return heights;
}

/// A producer's blocks as a peer of this program serves them.
struct Producer {
  PeerNode node;
  std::vector<json> views;  // by index
  explicit Producer(const ztypes::Clock& clock, int blocks) {
    node.open(clock);
    EXPECT_TRUE(zchain::add_validator(node.chain, kKey1Address, coins(10'000)).ok());
    for (int i = 1; i <= blocks; ++i) {
      if (i % 3 == 0) {
        // A signed transfer of the validator's rewards, sealed in a block of its own.
        ztx::ZTx tx{kKey1Address, account("friend" + std::to_string(i)), coins(1), 0, std::uint64_t(i), "", {}};
        sign_tx(tx, secret_key(1));
        auto sent = zchain::submit_transfer(node.chain, tx);
        EXPECT_TRUE(sent.ok()) << sent.error();
      } else {
        EXPECT_TRUE(zchain::produce_block(node.chain, kKey1Address, "").ok());
      }
    }
    for (const auto& block : node.chain.blocks) views.push_back(zapi::block_view_json(block, true));
  }
};

/// A fake peer that claims `height` and serves the producer's blocks up to
/// it; `override_block` may replace the answer for one height.
struct ServingPeer {
  std::function<std::optional<FakeReply>(std::uint64_t)> override_block;
  std::function<void()> on_block_request;
  bool refuse_batches = false;
  std::unique_ptr<FakePeer> server;
  ServingPeer(const Producer& producer, std::uint64_t height) {
    server = std::make_unique<FakePeer>([this, &producer, height](const FakeRequest& r) -> FakeReply {
      if (const auto heights = batch_heights(r); !heights.empty()) {
        if (refuse_batches) return http_answer("busy", 503, "text/plain");
        json answers = json::array();
        for (std::uint64_t h : heights)
          answers.push_back(h <= height ? json::parse(envelope(producer.views.at(h))) : json::parse(envelope(nullptr)));
        return http_answer(answers.dump());
      }
      if (auto h = asked_height(r)) {
        if (on_block_request) on_block_request();
        if (override_block)
          if (auto reply = override_block(*h)) return *reply;
        return http_answer(*h <= height ? envelope(producer.views.at(*h)) : envelope(nullptr));
      }
      const json& tip = producer.views.at(height);
      return http_answer(envelope({{"height", height}, {"hash", tip["hash"]}, {"previous_hash", tip["previous_hash"]},
                                   {"timestamp", tip["timestamp"]}, {"transactions", 0}, {"validator", "v"}}));
    });
  }
  std::string url() const { return server->url(); }
  std::vector<std::uint64_t> heights_asked() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : server->requests())
      if (auto h = asked_height(r)) out.push_back(*h);
    return out;
  }
  std::vector<std::vector<std::uint64_t>> batches_asked() const {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& r : server->requests())
      if (auto heights = batch_heights(r); !heights.empty()) out.push_back(std::move(heights));
    return out;
  }
};

struct CatchUpTest : ::testing::Test {
  ztypes::FixedClock clock{{kStart, 0}};
  Producer a{clock, 15};
  std::unique_ptr<PeerNode> b;
  std::unique_ptr<http_sync::SharedChain> chain;
  ztest::CaptureSink log;
  std::atomic<std::uint64_t> rounds{0};

  // B holds the producer's blocks up to `height`.
  void SetUp() override {
    chain.reset();
    b = std::make_unique<PeerNode>();
    b->open(clock);
    ASSERT_TRUE(zchain::add_validator(b->chain, kKey1Address, coins(10'000)).ok());
    for (std::uint64_t h = 1; h <= 10; ++h) ASSERT_TRUE(zchain::add_peer_block(b->chain, a.node.chain.blocks[h]).ok());
    chain = std::make_unique<http_sync::SharedChain>(nullptr, std::move(b->chain));
  }
  http_sync::HttpSync online_sync(const std::vector<std::string>& urls) {
    auto sync = http_sync::new_http_sync(urls, log, clock);
    for (auto& [url, status] : sync.peer_status) status.state = SyncPeerState::Online;
    return sync;
  }
  std::string tip_hash() {
    return chain->with([](const zchain::Blockchain& c) { return c.tip_hash; });
  }
  std::string a_hash(std::uint64_t h) const { return a.views.at(h)["hash"].get<std::string>(); }
};

TEST_F(CatchUpTest, BestPeerServesEveryHeightWithoutTheChainLockHeld) {
  ServingPeer low(a, 12), high(a, 15);
  // The peer itself takes the chain lock before it answers: a cycle that held
  // it across the request would stall here until the request timed out.
  high.on_block_request = [&] { chain->change([](zchain::Blockchain&) {}); };
  auto sync = online_sync({low.url(), high.url()});
  http_sync::catch_up(sync, *chain, rounds);

  std::vector<std::string> expected{"🔄 Peer reconnecté: " + low.url() + " (hauteur 12)",
                                    "🔄 Peer reconnecté: " + high.url() + " (hauteur 15)",
                                    "📊 Sync : hauteur locale 10 → objectif 15 (2 peer(s) en avance)"};
  // Both were already Online: no reconnection lines.
  expected.erase(expected.begin(), expected.begin() + 2);
  for (int h = 11; h <= 15; ++h) expected.push_back("📥 Bloc #" + std::to_string(h) + " synchronisé depuis " + high.url());
  expected.push_back("✅ Synchronisation complétée : hauteur 10 → 15");
  EXPECT_EQ(log.out_lines(), expected);
  EXPECT_TRUE(log.err_lines().empty());
  EXPECT_EQ(high.heights_asked(), (std::vector<std::uint64_t>{11, 12, 13, 14, 15}));
  EXPECT_TRUE(low.heights_asked().empty());
  EXPECT_EQ(tip_hash(), a_hash(15));
  chain->with([&](const zchain::Blockchain& c) { EXPECT_EQ(state_dump(c), state_dump(a.node.chain)); });
}

// A peer that times out loses its place for the rest of the cycle: the
// others serve what they have, and it is asked only for heights nobody else
// has.
TEST_F(CatchUpTest, PeerThatTimesOutGoesBehindTheOthersForTheCycle) {
  ServingPeer low(a, 12), high(a, 15);
  high.override_block = [](std::uint64_t h) -> std::optional<FakeReply> {
    if (h == 11) return FakeReply{FakeReply::Kind::Silent};
    return std::nullopt;
  };
  auto sync = online_sync({low.url(), high.url()});
  http_sync::catch_up(sync, *chain, rounds);
  const auto out = log.out_lines();
  EXPECT_EQ(std::count(out.begin(), out.end(), "⚠️  Peer déconnecté: " + high.url() + " (tentative 1)"), 1);
  EXPECT_NE(std::find(out.begin(), out.end(), "📥 Bloc #11 synchronisé depuis " + low.url()), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "📥 Bloc #12 synchronisé depuis " + low.url()), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "📥 Bloc #13 synchronisé depuis " + high.url()), out.end());
  EXPECT_EQ(high.heights_asked(), (std::vector<std::uint64_t>{11, 13, 14, 15}));
  EXPECT_EQ(low.heights_asked(), (std::vector<std::uint64_t>{11, 12}));
  EXPECT_EQ(tip_hash(), a_hash(15));
  // Unreachable now, though it served the rest: only the census brings it back.
  EXPECT_EQ(sync.peer_status.at(high.url()).state, SyncPeerState::Unreachable);
}

TEST_F(CatchUpTest, WhereACycleStops) {
  const struct {
    const char* name;
    std::function<std::optional<FakeReply>(std::uint64_t)> serve;
    std::vector<std::string> err;
    std::string completion;  // empty: none
    SyncPeerState state_after;
    std::uint64_t tip;
  } cases[] = {
      {"a linked block with another index",
       [&](std::uint64_t h) -> std::optional<FakeReply> {
         if (h != 11) return std::nullopt;
         json view = a.views.at(11);
         view["height"] = 12;
         view.erase("hash");
         return http_answer(envelope(view));
       },
       {"❌ Bloc #11 rejeté: Invalid block index (expected=11, got=12) — arrêt sync",
        "⚠️  Peer URL mis à l'écart 60 s : bloc refusé"},
       "", SyncPeerState::Online, 10},
      {"a block from the future",
       [&](std::uint64_t h) -> std::optional<FakeReply> {
         if (h != 11) return std::nullopt;
         json view = a.views.at(11);
         view["timestamp"] = "2030-01-01T00:00:00+00:00";
         view.erase("hash");
         return http_answer(envelope(view));
       },
       {"❌ Bloc #11 rejeté: Block timestamp in the future (more than 30 s ahead) — arrêt sync",
        "⚠️  Peer URL mis à l'écart 60 s : bloc refusé"},
       "", SyncPeerState::Online, 10},
      {"height 13 found nowhere",
       [](std::uint64_t h) -> std::optional<FakeReply> {
         if (h == 13) return http_answer(envelope(nullptr));
         return std::nullopt;
       },
       {"⚠️  Bloc #13 introuvable sur aucun peer, arrêt sync"}, "✅ Synchronisation complétée : hauteur 10 → 12",
       SyncPeerState::Unreachable, 12},
      {"block without previous hash",
       [&](std::uint64_t h) -> std::optional<FakeReply> {
         if (h != 11) return std::nullopt;
         json view = a.views.at(11);
         view.erase("previous_hash");
         return http_answer(envelope(view));
       },
       {"⚠️  Bloc #11 mal formé depuis URL : Champ 'previous_hash' manquant — relay vers un autre peer",
        "⚠️  Bloc #11 introuvable sur aucun peer, arrêt sync"},
       "", SyncPeerState::Unreachable, 10},
  };
  for (const auto& c : cases) {
    SetUp();
    log.clear();
    ServingPeer peer(a, 15);
    peer.override_block = c.serve;
    auto sync = online_sync({peer.url()});
    http_sync::catch_up(sync, *chain, rounds);
    auto err = log.err_lines();
    for (auto& line : err)
      if (auto at = line.find(peer.url()); at != std::string::npos) line.replace(at, peer.url().size(), "URL");
    EXPECT_EQ(err, c.err) << c.name;
    const auto out = log.out_lines();
    if (c.completion.empty()) EXPECT_TRUE(out.empty() || out.back().rfind("✅", 0) != 0) << c.name;
    else EXPECT_EQ(out.back(), c.completion) << c.name;
    EXPECT_EQ(sync.peer_status.at(peer.url()).state, c.state_after) << c.name;
    EXPECT_EQ(tip_hash(), a_hash(c.tip)) << c.name;
  }
}

// A node whose own store takes no writes (a damaged table, a full disk)
// refuses each block for that alone: the store said so once, so the cycles
// stop without a line and set no peer aside; once the store takes writes
// again the same peer's blocks are taken at once.
TEST_F(CatchUpTest, BlocksRefusedByThisNodesOwnStoreSetNoPeerAside) {
  ServingPeer peer(a, 15);
  auto sync = online_sync({peer.url()});
  b->store->fail_writes = true;
  b->store->fail_code = ztypes::ErrorCode::StoreDamaged;
  b->store->fail_text = "The store is damaged: the table 000042.sst cannot be read";
  for (int cycle = 0; cycle < 3; ++cycle) http_sync::catch_up(sync, *chain, rounds);
  EXPECT_EQ(log.err_lines(), std::vector<std::string>{});
  EXPECT_EQ(tip_hash(), a_hash(10));

  b->store->fail_writes = false;
  http_sync::catch_up(sync, *chain, rounds);
  EXPECT_EQ(tip_hash(), a_hash(15));
}

// A peer that serves a block of another branch is reported once, then asked
// for nothing for a while, a longer while each time it does so again; a new
// block of its branch every cycle cannot make a record or a line every cycle.
TEST_F(CatchUpTest, PeerOnAnotherBranchIsReportedOnceAndSetAside) {
  int served = 0;
  ServingPeer peer(a, 15);
  peer.override_block = [&](std::uint64_t h) -> std::optional<FakeReply> {
    json view = a.views.at(h);
    view["previous_hash"] = "zTxforged" + std::to_string(++served);  // another block each time
    view.erase("hash");
    return http_answer(envelope(view));
  };
  auto sync = online_sync({peer.url()});
  auto records = [&] {
    return chain->change([](zchain::Blockchain& c) { return c.fork_guard.quarantine->count_up_to(100); });
  };
  auto events = [&] { return chain->change([](zchain::Blockchain& c) { return c.fork_guard.events.size(); }); };
  const std::size_t records_before = records();
  http_sync::catch_up(sync, *chain, rounds);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(chain->change([](zchain::Blockchain& c) { return c.fork_guard.events.back().kind; }),
            zfork_guard::ForkEventKind::PeerFork);
  auto err = log.err_lines();
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0].rfind("❌ Bloc #11 rejeté: bloc d'une autre branche (hash ", 0), 0u) << err[0];
  EXPECT_EQ(err[1], "⚠️  Peer " + peer.url() + " mis à l'écart 60 s : bloc refusé");
  // Set aside: the next cycles ask it nothing.
  for (int cycle = 0; cycle < 5; ++cycle) http_sync::catch_up(sync, *chain, rounds);
  EXPECT_EQ(peer.heights_asked().size(), 1u);
  EXPECT_EQ(log.err_lines().size(), 2u);
  // Asked again later: still one fork event, no record, a longer wait.
  clock.advance(61);
  http_sync::catch_up(sync, *chain, rounds);
  EXPECT_EQ(peer.heights_asked().size(), 2u);
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(records(), records_before);
  EXPECT_EQ(log.err_lines().back(), "⚠️  Peer " + peer.url() + " mis à l'écart 120 s : bloc refusé");
  EXPECT_EQ(tip_hash(), a_hash(10));
}

TEST_F(CatchUpTest, UpToDateLineEveryTwelfthCycle) {
  ServingPeer level(a, 10);
  auto sync = online_sync({level.url()});
  for (int cycle = 0; cycle < 13; ++cycle) http_sync::catch_up(sync, *chain, rounds);
  const std::string line = "✓ Chaîne à jour (hauteur 10) - écoute des pairs...";
  EXPECT_EQ(log.out_lines(), (std::vector<std::string>{line, line}));
  // Nobody online: nothing asked, nothing printed, the counter still rises.
  log.clear();
  auto alone = http_sync::new_http_sync({level.url()}, log, clock);
  http_sync::catch_up(alone, *chain, rounds);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(rounds.load(), 14u);
}

TEST_F(CatchUpTest, FailedPollIsReportedWhileTheOthersAreUsed) {
  FakePeer broken([](const FakeRequest&) { return http_answer("<html>", 502, "text/html"); });
  ServingPeer good(a, 11);
  auto sync = online_sync({broken.url(), good.url()});
  sync.peer_status.at(broken.url()).height = 99;  // polled first
  http_sync::catch_up(sync, *chain, rounds);
  EXPECT_EQ(log.err_lines(),
            std::vector<std::string>{"⚠️  Peer " + broken.url() + " injoignable pendant sync, passage au suivant"});
  EXPECT_EQ(log.out_lines().front(), "⚠️  Peer déconnecté: " + broken.url() + " (tentative 1)");
  EXPECT_EQ(tip_hash(), a_hash(11));
}

// A long catch-up asks the best peer for many heights at once, yet applies
// and reports them in height order, falls back per height, and stops where
// a block is refused without applying any fetched after it.
TEST(LongCatchUp, HeightsFetchedAheadAreAppliedInOrder) {
  ztypes::FixedClock clock{{kStart, 0}};
  Producer a(clock, 60);
  auto hash_at = [&](std::uint64_t h) { return a.views.at(h)["hash"].get<std::string>(); };
  const struct {
    const char* name;
    std::uint64_t missing_at_best;  // 0: none
    std::uint64_t refused_at;       // 0: none
    std::uint64_t tip;
  } cases[] = {
      {"one height served by the second peer", 25, 0, 60},
      {"a refused height is served by the other peer", 0, 40, 59},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerNode b;
    b.open(clock);
    ASSERT_TRUE(zchain::add_validator(b.chain, kKey1Address, coins(10'000)).ok());
    http_sync::SharedChain chain(nullptr, std::move(b.chain));
    ServingPeer second(a, 59), best(a, 60);
    best.override_block = [&](std::uint64_t h) -> std::optional<FakeReply> {
      if (h == c.missing_at_best) return http_answer(envelope(nullptr));
      if (h == c.refused_at) {
        json view = a.views.at(h);
        view["previous_hash"] = "zTxforged";
        view.erase("hash");
        return http_answer(envelope(view));
      }
      return std::nullopt;
    };
    ztest::CaptureSink log;
    auto sync = http_sync::new_http_sync({second.url(), best.url()}, log, clock);
    for (auto& [url, status] : sync.peer_status) status.state = SyncPeerState::Online;
    std::atomic<std::uint64_t> rounds{0};
    http_sync::catch_up(sync, chain, rounds);

    // The peer that had nothing goes behind and is asked again only where the
    // other has nothing; the one that served a refused block is asked
    // nothing more in the cycle, and the fetch-ahead moves to the other.
    auto source_of = [&](std::uint64_t h) {
      if (c.missing_at_best) return h >= c.missing_at_best && h < 60 ? second.url() : best.url();
      return h < c.refused_at ? best.url() : second.url();
    };
    std::vector<std::string> expected{"📊 Sync : hauteur locale 0 → objectif 60 (2 peer(s) en avance)"};
    for (std::uint64_t h = 1; h <= c.tip; ++h) {
      if (h == c.missing_at_best) expected.push_back("⚠️  Peer déconnecté: " + best.url() + " (tentative 1)");
      expected.push_back("📥 Bloc #" + std::to_string(h) + " synchronisé depuis " + source_of(h));
    }
    expected.push_back("✅ Synchronisation complétée : hauteur 0 → " + std::to_string(c.tip));
    EXPECT_EQ(log.out_lines(), expected);
    if (c.refused_at) {
      ASSERT_EQ(log.err_lines().size(), 3u);
      EXPECT_EQ(log.err_lines()[0].rfind("❌ Bloc #40 rejeté depuis " + best.url() + " : ", 0), 0u) << log.err_lines()[0];
      EXPECT_NE(log.err_lines()[0].find(" — essai d'un autre peer"), std::string::npos) << log.err_lines()[0];
      EXPECT_EQ(log.err_lines()[1], "⚠️  Peer " + best.url() + " mis à l'écart 60 s : bloc refusé");
      EXPECT_EQ(log.err_lines()[2], "⚠️  Bloc #60 introuvable sur aucun peer, arrêt sync");
      auto asked = second.heights_asked();
      EXPECT_EQ(asked.front(), 40u);
    } else {
      EXPECT_TRUE(log.err_lines().empty());
    }
    chain.with([&](const zchain::Blockchain& held) {
      EXPECT_EQ(held.tip_hash, hash_at(c.tip));
      EXPECT_EQ(held.height, c.tip + 1);
      if (c.tip == 60) EXPECT_EQ(state_dump(held), state_dump(a.node.chain));
    });
  }
}

}  // namespace

namespace {

// A seed that claims the highest height and answers what cannot be taken:
// it is asked for a few heights at most, the honest peer serves the rest in
// the same cycle with the fetch-ahead moved to it, and nothing of the seed's
// is taken.
TEST(HostileSeed, LosesItsPlaceAndTheFetchAheadMovesToThePeerThatDelivers) {
  ztypes::FixedClock clock{{kStart, 0}};
  Producer a(clock, 60);
  const std::string nested = "{\"jsonrpc\":\"2.0\",\"result\":" + std::string(100'000, '[');
  const struct {
    const char* name;
    std::function<FakeReply(std::uint64_t)> answer;
  } seeds[] = {
      {"made-up linked blocks",
       [&](std::uint64_t h) {
         json view = a.views.at(h);
         view["state_root"] = "zTxmadeup" + std::to_string(h);
         view.erase("hash");
         return http_answer(envelope(view));
       }},
      {"a block larger than any answer", [](std::uint64_t) { return FakeReply{FakeReply::Kind::Huge, {}, 70u << 20}; }},
      {"endless JSON", [](std::uint64_t) { return FakeReply{FakeReply::Kind::Endless}; }},
      {"deep nesting", [&](std::uint64_t) { return http_answer(nested); }},
  };
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.name);
    PeerNode b;
    b.open(clock);
    ASSERT_TRUE(zchain::add_validator(b.chain, kKey1Address, coins(10'000)).ok());
    http_sync::SharedChain chain(nullptr, std::move(b.chain));
    ServingPeer honest(a, 60);
    // It claims more than anyone.
    FakePeer hostile([&](const FakeRequest& r) -> FakeReply {
      if (auto h = asked_height(r)) return seed.answer(*h);
      const json& tip = a.views.at(60);
      return http_answer(envelope({{"height", 1000}, {"hash", "zTxfar"}, {"previous_hash", tip["hash"]},
                                   {"timestamp", tip["timestamp"]}, {"transactions", 0}, {"validator", "v"}}));
    });
    auto hostile_heights = [&] {
      std::size_t n = 0;
      for (const auto& r : hostile.requests()) n += asked_height(r).has_value();
      return n;
    };
    ztest::CaptureSink log;
    auto sync = http_sync::new_http_sync({honest.url(), hostile.url()}, log, clock);
    for (auto& [url, status] : sync.peer_status) status.state = SyncPeerState::Online;
    sync.peer_status.at(hostile.url()).height = 1000;  // polled first
    std::atomic<std::uint64_t> rounds{0};
    http_sync::catch_up(sync, chain, rounds);
    chain.with([&](const zchain::Blockchain& held) {
      EXPECT_EQ(held.tip_hash, a.views.at(60)["hash"].get<std::string>());
      EXPECT_EQ(state_dump(held), state_dump(a.node.chain));
    });
    EXPECT_LE(hostile_heights(), 10u);
    const auto out = log.out_lines();
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [&](const std::string& l) { return l.find("synchronisé depuis " + hostile.url()) != std::string::npos; }),
              0);
  }
}

// A relay takes blocks from the primary it follows alone; a peer on another
// branch, even ahead, is compared and its fork recorded, its blocks never
// taken. A primary that failed is asked again within moments, not left for
// the census.
TEST(RelayCatchUp, FollowsItsPrimaryAndComparesEveryOtherPeer) {
  ztypes::FixedClock clock{{kStart, 0}};
  Producer a(clock, 15);
  ztypes::FixedClock other_clock{{kStart + 100, 0}};
  Producer other(other_clock, 20);
  PeerNode b;
  b.open(clock);
  ASSERT_TRUE(zchain::add_validator(b.chain, kKey1Address, coins(10'000)).ok());
  for (std::uint64_t h = 1; h <= 10; ++h) ASSERT_TRUE(zchain::add_peer_block(b.chain, a.node.chain.blocks[h]).ok());
  http_sync::SharedChain chain(nullptr, std::move(b.chain));
  ServingPeer primary(a, 15), second_writer(other, 20);
  ztest::CaptureSink log;
  auto sync = http_sync::new_http_sync({second_writer.url(), primary.url()}, log, clock);
  sync.primaries = {primary.url()};
  for (auto& [url, status] : sync.peer_status) {
    status.state = SyncPeerState::Online;
    status.last_success = kStart;
  }
  std::atomic<std::uint64_t> rounds{0};
  http_sync::catch_up(sync, chain, rounds);
  chain.with([&](const zchain::Blockchain& held) {
    EXPECT_EQ(held.tip_hash, a.views.at(15)["hash"].get<std::string>());
    ASSERT_EQ(held.fork_guard.events.size(), 1u);
    EXPECT_EQ(held.fork_guard.events[0].peer, second_writer.url());
  });
  const auto compared = second_writer.heights_asked();
  EXPECT_EQ(compared, std::vector<std::uint64_t>{10}) << "only its block at this node's height, to compare";

  // A primary that stops answering: marked, then asked again half a second on.
  {
    FakePeer gone([](const FakeRequest&) { return http_answer("down", 503, "text/plain"); });
    sync.primaries = {gone.url()};
    sync.peer_status.insert_or_assign(gone.url(), http_sync::SyncPeerStatus{.url = gone.url(), .last_success = kStart,
                                                                         .state = SyncPeerState::Online});
    http_sync::catch_up(sync, chain, rounds);
    EXPECT_EQ(sync.peer_status.at(gone.url()).state, SyncPeerState::Unreachable);
    const std::size_t asked = gone.requests().size();
    http_sync::catch_up(sync, chain, rounds);
    EXPECT_EQ(gone.requests().size(), asked) << "not due yet";
    clock.advance(1);
    http_sync::catch_up(sync, chain, rounds);
    EXPECT_EQ(gone.requests().size(), asked + 1) << "asked again, without a census";
  }
}

// A relay at genesis and its primary, 45 blocks ahead and serving them,
// which the relay's catch-up knows (but has not checked yet).
struct RelayAndPrimary {
  ztypes::FixedClock clock{{kStart, 0}};
  Producer a{clock, 45};
  PeerNode b;
  http_sync::SharedChain chain{nullptr, opened(b, clock)};
  ServingPeer primary{a, 45};
  ztest::CaptureSink log;
  http_sync::HttpSync sync = http_sync::new_http_sync({primary.url()}, log, clock);
  RelayAndPrimary() { sync.primaries = {primary.url()}; }

  // The primary's genesis checked, and its last answer in `state`.
  http_sync::SyncPeerStatus& checked(SyncPeerState state) {
    auto& status = sync.peer_status.at(primary.url());
    status.last_success = kStart;
    status.state = state;
    return status;
  }

 private:
  static zchain::Blockchain opened(PeerNode& node, const ztypes::Clock& clock) {
    node.open(clock);
    EXPECT_TRUE(zchain::add_validator(node.chain, kKey1Address, coins(10'000)).ok());
    return std::move(node.chain);
  }
};

// The tip a primary names in its answer: the blocks up to it are asked of it
// in batches, without a poll, and the waiting answers are told.
TEST(RelayCatchUp, ThePrimarysNamedTipIsFetchedInBatches) {
  RelayAndPrimary relay;
  auto& [clock, a, b, chain, primary, log, sync] = relay;
  std::vector<std::uint64_t> told;
  sync.blocks_arrived = [&](std::uint64_t tip) { told.push_back(tip); };
  EXPECT_FALSE(http_sync::follow_primary_tip(sync, chain, primary.url(), 45)) << "never checked: nothing taken";
  auto& status = relay.checked(SyncPeerState::Unreachable);
  EXPECT_TRUE(http_sync::follow_primary_tip(sync, chain, primary.url(), 45));
  EXPECT_EQ(http_sync::local_tip_index(chain), 45u);
  // The batches are fetched side by side: they may be asked in either order.
  auto batches = primary.batches_asked();
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches, (std::vector<std::vector<std::uint64_t>>{
                                         [] { std::vector<std::uint64_t> v; for (std::uint64_t h = 1; h <= 32; ++h) v.push_back(h); return v; }(),
                                         [] { std::vector<std::uint64_t> v; for (std::uint64_t h = 33; h <= 45; ++h) v.push_back(h); return v; }()}));
  EXPECT_TRUE(primary.heights_asked().empty());
  EXPECT_EQ(told, (std::vector<std::uint64_t>{32, 45}));
  EXPECT_EQ(status.state, SyncPeerState::Online) << "it answered";
  chain.with([&](const zchain::Blockchain& held) { EXPECT_EQ(state_dump(held), state_dump(a.node.chain)); });
}

// The full cycle on a relay: the primary ahead is followed through the same
// pipeline as a named tip (batches, not one request per block), so answers
// waiting for its blocks are not held behind a block-by-block catch-up; a
// primary that cannot serve its batches still gives every block, one at a time.
TEST(RelayCatchUp, ACycleFollowsThePrimaryAheadInBatches) {
  for (const bool refuse_batches : {false, true}) {
    SCOPED_TRACE(refuse_batches ? "batches refused" : "batches served");
    RelayAndPrimary relay;
    auto& [clock, a, b, chain, primary, log, sync] = relay;
    primary.refuse_batches = refuse_batches;
    relay.checked(SyncPeerState::Online);
    std::vector<std::pair<std::string, std::uint64_t>> followed;
    const http_sync::FollowTip follow = [&](const std::string& url, std::uint64_t height) {
      followed.emplace_back(url, height);
      return http_sync::follow_primary_tip(sync, chain, url, height);
    };
    std::atomic<std::uint64_t> rounds{0};
    http_sync::catch_up(sync, chain, rounds, false, follow);
    EXPECT_EQ(followed, (std::vector<std::pair<std::string, std::uint64_t>>{{primary.url(), 45}}));
    EXPECT_EQ(http_sync::local_tip_index(chain), 45u);
    EXPECT_FALSE(primary.batches_asked().empty());
    EXPECT_EQ(primary.heights_asked().size(), refuse_batches ? 45u : 0u);
    const auto out = log.out_lines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "📊 Sync : hauteur locale 0 → objectif 45 (1 peer(s) en avance)");
    EXPECT_EQ(out.back(), "✅ Synchronisation complétée : hauteur 0 → 45");
    chain.with([&](const zchain::Blockchain& held) { EXPECT_EQ(state_dump(held), state_dump(a.node.chain)); });
  }
}

// Blocks missing while an answer that may carry them is on its way are
// asked for once they have not come for a moment (a few milliseconds): the
// follow waits no longer than that, though nothing else wakes it.
TEST(RelayCatchUp, BlocksAnAnswerMayCarryAreAskedForOnceTheirMomentIsOver) {
  RelayAndPrimary relay;
  relay.checked(SyncPeerState::Online);
  http_sync::CarriedBlocks carried;
  carried.answer_due();  // and it never comes
  std::vector<std::chrono::milliseconds> pauses;
  http_sync::FollowSignals signals;
  signals.pause = [&](std::chrono::milliseconds most) {
    pauses.push_back(most);
    std::this_thread::sleep_for(std::min(most, std::chrono::milliseconds(50)));
  };
  signals.carried = &carried;
  EXPECT_TRUE(http_sync::follow_primary_tip(relay.sync, relay.chain, relay.primary.url(), 45, signals));
  EXPECT_EQ(http_sync::local_tip_index(relay.chain), 45u);
  EXPECT_FALSE(relay.primary.batches_asked().empty());
  ASSERT_FALSE(pauses.empty());
  EXPECT_LE(pauses.front(), std::chrono::milliseconds(5)) << "the rest of the moment, not the longest pause";
}

}  // namespace
