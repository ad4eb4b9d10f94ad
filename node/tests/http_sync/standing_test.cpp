// Where a relay's primaries stand against its chain: what the write path
// does for each place, the standings the catch-up and the write path share,
// and the catch-up's look at a primary, against fake primaries that serve
// real chains.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_peer.hpp"
#include "http_sync/catch_up.hpp"
#include "http_sync/census.hpp"
#include "http_sync/offer.hpp"
#include "http_sync/standing.hpp"
#include "zcore/zchain/prepared_block.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zchain/chain_fixture.hpp"

namespace {

using http_sync::PrimaryPlace;
using http_sync::SyncPeerState;
using http_sync::WriteGate;
using nlohmann::json;
using sync_test::FakePeer;
using sync_test::FakeRequest;
using sync_test::http_answer;
using namespace zchain_test;

constexpr std::int64_t kStart = 1772323200 + 4 * 86'400 + 3600;  // 2026-03-05: no payout is due
constexpr std::uint64_t kChainId = 1383295058;                   // the fixture chain's

TEST(WriteGate, OnlyAPrimaryOnThisChainTakesWritesAtOnce) {
  const std::pair<PrimaryPlace, WriteGate> cases[] = {
      {PrimaryPlace::OnChain, WriteGate::Pass},
      {PrimaryPlace::Unknown, WriteGate::AwaitLook},
      {PrimaryPlace::OtherBranch, WriteGate::Refuse},
      {PrimaryPlace::OtherNetwork, WriteGate::Refuse},
      {PrimaryPlace::BlockRefused, WriteGate::Refuse},
      {PrimaryPlace::NotANode, WriteGate::Refuse},
      {PrimaryPlace::ThisNode, WriteGate::Skip},
  };
  for (auto [place, gate] : cases) EXPECT_EQ(http_sync::write_gate(place), gate) << static_cast<int>(place);
}

// Silence sends a primary on this chain back to be looked at (another
// process may answer there next), never one on another chain: that one
// takes no write until a look finds it on this chain.
TEST(PrimaryStandings, OffTheChainUntilFoundOnItAgain) {
  ztest::CaptureSink log;
  http_sync::PrimaryStandings standings(&log);
  const std::string url = "http://127.0.0.1:9";
  EXPECT_EQ(standings.of(url).place, PrimaryPlace::Unknown) << "never looked at";
  EXPECT_TRUE(standings.place(url, {PrimaryPlace::OnChain, {}}));
  standings.lost(url);
  EXPECT_EQ(standings.of(url).place, PrimaryPlace::Unknown);

  EXPECT_TRUE(standings.place(url, {PrimaryPlace::OtherBranch, "at height 3 it holds block b"}));
  standings.lost(url);
  EXPECT_FALSE(standings.place(url, {PrimaryPlace::Unknown, {}}));
  EXPECT_EQ(standings.of(url).place, PrimaryPlace::OtherBranch);
  EXPECT_EQ(standings.of(url).why, "at height 3 it holds block b");
  EXPECT_TRUE(standings.place(url, {PrimaryPlace::OtherNetwork, "its chain id is 7, this relay's is 8"}));
  EXPECT_TRUE(standings.place(url, {PrimaryPlace::OnChain, {}}));
  EXPECT_EQ(log.err_lines(),
            (std::vector<std::string>{
                "⛔ Nœud primaire " + url + " sur une autre branche (at height 3 it holds block b) : écritures refusées",
                "⛔ Nœud primaire " + url +
                    " sur un autre réseau (its chain id is 7, this relay's is 8) : écritures refusées"}));
  EXPECT_EQ(log.out_lines(), std::vector<std::string>{"✅ Nœud primaire " + url +
                                                      " de nouveau sur la chaîne de ce relais : écritures transmises"})
      << "nothing is said when a primary is first found on this chain";
}

// A primary whose block this chain refuses stays so until a block is taken
// from it: a look that finds it on this chain, or its silence, changes
// nothing. Each block and reason refused is logged once.
TEST(PrimaryStandings, ARefusedBlockHoldsUntilABlockIsTaken) {
  ztest::CaptureSink log;
  http_sync::PrimaryStandings standings(&log);
  const std::string url = "http://127.0.0.1:9";
  const std::string future = "block #4 zTxd: Block timestamp in the future (more than 30 s ahead)";
  standings.took_block(url);
  EXPECT_EQ(standings.of(url).place, PrimaryPlace::Unknown) << "a block taken only ends a refusal";
  EXPECT_TRUE(standings.place(url, {PrimaryPlace::OnChain, {}}));
  EXPECT_TRUE(standings.place(url, {PrimaryPlace::BlockRefused, future}));
  EXPECT_FALSE(standings.place(url, {PrimaryPlace::BlockRefused, future})) << "refused again at the next look";
  EXPECT_FALSE(standings.place(url, {PrimaryPlace::OnChain, {}}));
  standings.lost(url);
  EXPECT_EQ(standings.of(url).place, PrimaryPlace::BlockRefused);
  EXPECT_EQ(standings.of(url).why, future);
  EXPECT_TRUE(standings.place(url, {PrimaryPlace::BlockRefused, "block #4 zTxd: Invalid stake proof"}));
  standings.took_block(url);
  EXPECT_EQ(standings.of(url).place, PrimaryPlace::OnChain);
  EXPECT_EQ(log.err_lines(),
            (std::vector<std::string>{
                "⛔ Nœud primaire " + url + " : bloc refusé par la chaîne de ce relais (" + future +
                    ") : écritures refusées",
                "⛔ Nœud primaire " + url +
                    " : bloc refusé par la chaîne de ce relais (block #4 zTxd: Invalid stake proof) : écritures refusées"}));
  EXPECT_EQ(log.out_lines(), std::vector<std::string>{"✅ Nœud primaire " + url +
                                                      " : son bloc est de nouveau pris par ce relais : écritures transmises"});
  // Found on another chain meanwhile, it waits for a look, not for a block.
  EXPECT_TRUE(standings.place(url, {PrimaryPlace::BlockRefused, future}));
  EXPECT_TRUE(standings.place(url, {PrimaryPlace::OtherBranch, "at height 3 it holds block b"}));
  standings.took_block(url);
  EXPECT_EQ(standings.of(url).place, PrimaryPlace::OtherBranch);
}

// A write waits for a look that ends after it began, not one before.
TEST(PrimaryStandings, AWriteWaitsForTheNextLook) {
  http_sync::PrimaryStandings standings;
  const std::string url = "http://127.0.0.1:9";
  standings.looked(url);
  const auto seen = standings.of(url).looks;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(standings.wait_for_look(url, seen, start + std::chrono::milliseconds(50)).looks, seen);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << "no look: the whole wait";

  std::thread look([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    standings.place(url, {PrimaryPlace::OtherBranch, "why"});
    standings.looked(url);
  });
  const auto found = standings.wait_for_look(url, seen, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  look.join();
  EXPECT_EQ(found.place, PrimaryPlace::OtherBranch);
  EXPECT_EQ(found.looks, seen + 1);
}

/// A producer's chain of `blocks` blocks, made at its own clock, as a peer
/// of this program serves them.
struct Producer {
  PeerNode node;
  std::vector<json> views;  // by index
  Producer(const ztypes::Clock& clock, int blocks) {
    node.open(clock);
    EXPECT_TRUE(zchain::add_validator(node.chain, kKey1Address, coins(10'000)).ok());
    for (int i = 1; i <= blocks; ++i) EXPECT_TRUE(zchain::produce_block(node.chain, kKey1Address, "").ok());
    for (const auto& block : node.chain.blocks) views.push_back(zapi::block_view_json(block, true));
  }
  std::string hash(std::uint64_t h) const { return views.at(h)["hash"].get<std::string>(); }
};

/// A block as a peer serves it, with a field changed (its hash then left out).
json altered_view(const Producer& producer, std::uint64_t h, const char* field, json value) {
  json view = producer.views.at(h);
  view[field] = std::move(value);
  view.erase("hash");
  return view;
}

std::string envelope(const json& result) { return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", result}}.dump(); }

/// A primary on loopback: a producer's chain up to `height`, under the
/// genesis and chain ids it is given; or, while `down`, no valid answer.
struct FakePrimary {
  struct Serves {
    const Producer* chain = nullptr;
    std::uint64_t height = 0;
    std::string genesis;
    std::uint64_t chain_id = kChainId;
    std::uint64_t identity_chain_id = kChainId;
    bool down = false;
    std::optional<std::pair<std::uint64_t, json>> altered;  // a height served as another block
    std::optional<std::uint64_t> named;  // the tip it names, when it names an older one than it serves
    std::string role;                    // its identity's node_role; empty: none named
  };
  std::mutex mu;
  Serves serves;
  FakePeer server{[this](const FakeRequest& r) { return answer(r); }};

  void set(Serves s) {
    std::lock_guard lock(mu);
    serves = std::move(s);
  }
  std::string url() const { return server.url(); }
  std::size_t asked(std::string_view what) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.body.find(what) != std::string::npos;
    return n;
  }

 private:
  sync_test::FakeReply answer(const FakeRequest& r) {
    std::lock_guard lock(mu);
    const Serves& s = serves;
    auto view = [&](std::uint64_t h) -> json {
      if (h > s.height) return nullptr;
      if (s.altered && s.altered->first == h) return s.altered->second;
      return s.chain->views.at(h);
    };
    if (s.down) return http_answer("down", 503, "text/plain");
    if (r.path == "/node_identity") {
      json identity{{"chain_id", s.identity_chain_id}, {"genesis_hash", s.genesis}, {"security", {{"fork_guard", true}}}};
      if (!s.role.empty()) identity["node_role"] = s.role;
      return http_answer(identity.dump());
    }
    if (r.body.find("get_genesis_info") != std::string::npos)
      return http_answer(envelope({{"genesis_hash", s.genesis}, {"chain_id", s.chain_id}, {"total_supply", "1"}}));
    if (!r.body.empty() && r.body.front() == '[') {
      json answers = json::array();
      for (const auto& call : json::parse(r.body)) {
        const auto h = call["params"]["height"].get<std::uint64_t>();
        answers.push_back(json::parse(envelope(view(h))));
      }
      return http_answer(answers.dump());
    }
    if (r.body.find("get_full_block") != std::string::npos) {
      const auto h = json::parse(r.body)["params"]["height"].get<std::uint64_t>();
      return http_answer(envelope(view(h)));
    }
    const std::uint64_t named = s.named.value_or(s.height);
    const json& tip = s.chain->views.at(named);
    return http_answer(envelope({{"height", named}, {"hash", tip["hash"]}, {"previous_hash", tip["previous_hash"]},
                                 {"timestamp", tip["timestamp"]}, {"transactions", 0}, {"validator", "v"}}));
  }
};

/// A relay holding the blocks of producer `a` up to 10, and `other`, a
/// producer of another branch on the same genesis.
struct RelayStandings : ::testing::Test {
  ztypes::FixedClock clock{{kStart, 0}};
  Producer a{clock, 20};
  ztypes::FixedClock other_clock{{kStart + 100, 0}};
  Producer other{other_clock, 20};
  PeerNode b;
  std::unique_ptr<http_sync::SharedChain> chain;
  std::string genesis;
  ztest::CaptureSink log;
  FakePrimary primary;
  http_sync::HttpSync sync = http_sync::new_http_sync({}, log, clock);

  void SetUp() override {
    b.open(clock);
    ASSERT_TRUE(zchain::add_validator(b.chain, kKey1Address, coins(10'000)).ok());
    for (std::uint64_t h = 1; h <= 10; ++h) ASSERT_TRUE(zchain::add_peer_block(b.chain, a.node.chain.blocks[h]).ok());
    genesis = zchain::canonical_genesis_hash(b.chain);
    ASSERT_EQ(genesis, zchain::canonical_genesis_hash(other.node.chain)) << "one genesis, two branches";
    ASSERT_NE(a.hash(1), other.hash(1));
    chain = std::make_unique<http_sync::SharedChain>(nullptr, std::move(b.chain));
    sync = http_sync::new_http_sync({primary.url()}, log, clock);
    sync.primaries = {primary.url()};
    sync.standings = std::make_shared<http_sync::PrimaryStandings>(&log);
  }
  FakePrimary::Serves serving(const Producer& producer, std::uint64_t height) {
    return {.chain = &producer, .height = height, .genesis = genesis};
  }
  http_sync::PrimaryStanding standing() { return sync.standings->of(primary.url()); }
  void place(bool all = true) { http_sync::place_primaries(sync, *chain, genesis, kChainId, all); }
};

// A branch from a height this node held when it started is its data folder's
// own: the line says how to join (a new data folder, set where this node
// reads it); one from a block taken since (its primary's address taken
// over) does not, nor one of an entry that names itself a relay (its branch
// is its own primary's business, and a relay that only lags is on it).
TEST(PrimaryStandings, ABranchOfThisFoldersOwnChainSaysToStartOnANewFolder) {
  const std::string url = "http://127.0.0.1:1";
  const auto remedy = [&](const std::string& setting) {
    return "le dossier de données de ce nœud (/var/z) porte une chaîne à lui, que celle de " + url +
           " ne prolonge pas : pour rejoindre " + url + ", démarrez ce nœud sur un nouveau dossier de données (" +
           setting + ")";
  };
  const struct {
    std::uint64_t index;
    bool relay;
    std::string config_file;
    std::string setting;  // named in the advice; empty: no advice
  } cases[] = {
      {3, false, "", "DATA_DIR"},
      {3, false, "/etc/z/node.toml", "data_dir dans /etc/z/node.toml"},
      {5, false, "", ""},
      {3, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    SCOPED_TRACE(c.config_file);
    ztest::CaptureSink log;
    http_sync::PrimaryStandings standings(&log, "/var/z", 5, {url}, c.config_file);
    standings.note_role(url, c.relay);
    log.clear();
    standings.place(url, {PrimaryPlace::OtherBranch, "why", c.index});
    EXPECT_EQ(standings.of(url).own_chain, !c.setting.empty());
    ASSERT_EQ(log.err_lines().size(), 1u);
    EXPECT_EQ(log.err_lines()[0], "⛔ Nœud primaire " + url + " sur une autre branche (why) : écritures refusées" +
                                      (c.setting.empty() ? std::string() : " — " + remedy(c.setting)));
    if (!c.setting.empty())
      EXPECT_NE(http_sync::own_chain_remedy("/var/z", c.config_file, url)
                    .find(c.config_file.empty() ? "(DATA_DIR)" : "(data_dir in " + c.config_file + ")"),
                std::string::npos);
  }
}

// A relay whose every entry names itself a relay has no writer to reach:
// said once, naming them, when the last of them says so, not before, and
// again only after one of them was found a primary meanwhile. An entry
// that leads back here does not count.
TEST(PrimaryStandings, EveryEntryARelayIsSaidOnce) {
  const std::string a = "http://127.0.0.1:1", b = "http://127.0.0.1:2", me = "http://127.0.0.1:3";
  ztest::CaptureSink log;
  http_sync::PrimaryStandings standings(&log, ".", 0, {me, a, b});
  standings.place(me, {PrimaryPlace::ThisNode, {}});
  log.clear();
  standings.note_role(a, true);
  EXPECT_TRUE(log.err_lines().empty()) << "b not known yet";
  standings.note_role(b, true);
  standings.note_role(b, true);
  const std::string line =
      "⚠️  Aucun nœud primaire parmi les nœuds que ce relais nomme (" + a + ", " + b +
      " : des relais, d'après leur /node_identity) : une écriture n'aboutit que si l'un d'eux la transmet à un nœud "
      "qui écrit. Un réseau a un nœud primaire, démarré sans --peers ni SEED_PEERS (ou avec PRIMARY_NODE_URL le "
      "désignant)";
  EXPECT_EQ(log.err_lines(), std::vector<std::string>{line});
  standings.note_role(a, false);
  standings.note_role(a, true);
  EXPECT_EQ(log.err_lines(), (std::vector<std::string>{line, line}));
}

// A block this chain refuses (dated ahead of its clock) says something only
// against the primary the relay follows: from another of its primaries, which
// it does not follow, the same block (refused anew or by the refusal it
// remembers) places that one nowhere, and writes still go to it.
TEST_F(RelayStandings, ARefusedBlockPlacesOnlyTheFollowedPrimary) {
  const std::string other_primary = "http://127.0.0.1:1";  // never answers
  sync.primaries = {primary.url(), other_primary};
  primary.set(serving(a, 20));
  place();
  ASSERT_EQ(standing().place, PrimaryPlace::OnChain);
  ASSERT_EQ(http_sync::followed_primary(sync), primary.url());
  clock.set({kStart - 100, 0});  // block 11 now comes from the future
  auto offer = [&](const std::string& url) {
    std::string reason;
    return http_sync::offer_block(sync, *chain, url,
                                  zchain::prepare_peer_block(a.node.chain.blocks[11], nullptr, true), reason);
  };
  for (const std::string& url : {other_primary, primary.url(), other_primary}) {
    SCOPED_TRACE(url);
    EXPECT_NE(offer(url), http_sync::Offer::Added);
  }
  EXPECT_EQ(sync.standings->of(other_primary).place, PrimaryPlace::Unknown);
  EXPECT_EQ(standing().place, PrimaryPlace::BlockRefused);
  EXPECT_EQ(http_sync::local_tip_index(*chain), 10u);
}

TEST_F(RelayStandings, ALookPlacesThePrimaryByWhatItServes) {
  struct Case {
    const char* what;
    FakePrimary::Serves serves;
    PrimaryPlace place;
    std::string why;
  };
  FakePrimary::Serves other_chain_id = serving(a, 10), other_identity = serving(a, 10), other_genesis = serving(a, 10),
                      down = serving(a, 10), behind_named = serving(a, 12), primary_behind = serving(a, 6),
                      relay_behind = serving(a, 6), relay_elsewhere = serving(other, 4);
  behind_named.named = 6;
  primary_behind.role = "primary";
  relay_behind.role = relay_elsewhere.role = "relay";
  other_chain_id.chain_id = 7;
  other_identity.identity_chain_id = 7;
  other_genesis.genesis = "zTxforeign";
  down.down = true;
  const Case cases[] = {
      {"level on this chain", serving(a, 10), PrimaryPlace::OnChain, ""},
      {"ahead on this chain", serving(a, 15), PrimaryPlace::OnChain, ""},
      // A write it sealed would land where this relay holds another block.
      {"behind on this chain", serving(a, 6), PrimaryPlace::OtherBranch,
       "its newest block is #6, and it holds none at height 7 where this relay holds block " + a.hash(7)},
      {"a primary by its identity, behind on this chain", primary_behind, PrimaryPlace::OtherBranch,
       "its newest block is #6, and it holds none at height 7 where this relay holds block " + a.hash(7)},
      // It seals nothing: it only lags, and passes a write to its own primary.
      {"a relay by its identity, behind on this chain", relay_behind, PrimaryPlace::OnChain, ""},
      {"a relay by its identity, on another branch", relay_elsewhere, PrimaryPlace::OtherBranch,
       "at height 4 it holds block " + other.hash(4) + " where this relay holds block " + a.hash(4)},
      {"naming an older tip than it holds", behind_named, PrimaryPlace::OnChain, ""},
      {"another branch, behind", serving(other, 4), PrimaryPlace::OtherBranch,
       "at height 4 it holds block " + other.hash(4) + " where this relay holds block " + a.hash(4)},
      {"another branch, ahead", serving(other, 20), PrimaryPlace::OtherBranch,
       "at height 10 it holds block " + other.hash(10) + " where this relay holds block " + a.hash(10)},
      {"another chain id", other_chain_id, PrimaryPlace::OtherNetwork, "its chain id is 7, this relay's is 1383295058"},
      {"another chain id in its identity", other_identity, PrimaryPlace::OtherNetwork,
       "its chain id is 7, this relay's is 1383295058"},
      {"another genesis", other_genesis, PrimaryPlace::OtherNetwork,
       "its genesis block is zTxforeign, this relay's is " + genesis},
      {"no answer", down, PrimaryPlace::Unknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sync = http_sync::new_http_sync({primary.url()}, log, clock);
    sync.primaries = {primary.url()};
    sync.standings = std::make_shared<http_sync::PrimaryStandings>();
    primary.set(c.serves);
    place();
    EXPECT_EQ(standing().place, c.place);
    EXPECT_EQ(standing().why, c.why);
    EXPECT_EQ(standing().looks, 1u) << "a waiting write goes on";
    EXPECT_EQ(sync.peer_status.at(primary.url()).state,
              c.place == PrimaryPlace::OnChain || c.place == PrimaryPlace::OtherBranch ? SyncPeerState::Online
              : c.place == PrimaryPlace::OtherNetwork && c.why.find("genesis") != std::string::npos
                  ? SyncPeerState::Quarantined
                  : SyncPeerState::Unreachable);
    EXPECT_EQ(http_sync::local_tip_index(*chain), 10u) << "a look takes no block";
  }
}

// Found on another branch, the primary is looked at again a second on, not
// at every call; it stays off the chain while it does not answer, and is
// taken again (and followed) once it serves this chain.
TEST_F(RelayStandings, AnOffChainPrimaryIsLookedAtAgainUntilItServesThisChain) {
  primary.set(serving(other, 20));
  place();
  ASSERT_EQ(standing().place, PrimaryPlace::OtherBranch);
  EXPECT_EQ(http_sync::followed_primary(sync), std::nullopt) << "its blocks are not taken";
  const std::size_t asked = primary.asked("get_genesis_info");
  place();
  EXPECT_EQ(primary.asked("get_genesis_info"), asked) << "not due yet, though a write asks";
  EXPECT_EQ(http_sync::next_primary_retry_in(sync), std::optional<std::uint64_t>(1000));
  clock.advance(1);
  place(false);
  EXPECT_EQ(primary.asked("get_genesis_info"), asked + 1);
  EXPECT_EQ(standing().looks, 2u);

  FakePrimary::Serves silent;
  silent.down = true;
  primary.set(silent);
  clock.advance(2);
  place(false);
  EXPECT_EQ(standing().place, PrimaryPlace::OtherBranch) << "silent: still where it was last seen";
  EXPECT_EQ(sync.peer_status.at(primary.url()).state, SyncPeerState::Unreachable);

  primary.set(serving(a, 12));
  clock.advance(2);
  place(false);
  EXPECT_EQ(standing().place, PrimaryPlace::OnChain);
  EXPECT_EQ(http_sync::followed_primary(sync), primary.url());
}

// The catch-up of a relay whose primary was on its chain, when another
// process now answers there: seen on another branch from its tip or from
// the first block it would give, and none of its blocks taken.
TEST_F(RelayStandings, TheCatchUpSeesAPrimaryOnAnotherBranch) {
  for (const std::uint64_t height : {std::uint64_t{4}, std::uint64_t{20}}) {
    SCOPED_TRACE(height);
    sync.standings = std::make_shared<http_sync::PrimaryStandings>();
    primary.set(serving(a, 10));
    place();
    ASSERT_EQ(standing().place, PrimaryPlace::OnChain);
    primary.set(serving(other, height));
    std::atomic<std::uint64_t> rounds{0};
    const http_sync::FollowTip follow = [&](const std::string& url, std::uint64_t tip) {
      return http_sync::follow_primary_tip(sync, *chain, url, tip);
    };
    http_sync::catch_up(sync, *chain, rounds, false, follow);
    EXPECT_EQ(standing().place, PrimaryPlace::OtherBranch);
    EXPECT_EQ(standing().why, "at height " + std::to_string(std::min<std::uint64_t>(height, 10)) + " it holds block " +
                                  other.hash(std::min<std::uint64_t>(height, 10)) + " where this relay holds block " +
                                  a.hash(std::min<std::uint64_t>(height, 10)));
    EXPECT_EQ(http_sync::local_tip_index(*chain), 10u);
    EXPECT_EQ(http_sync::followed_primary(sync), std::nullopt);
  }
}

// A catch-up request its primary does not answer sends the primary back to
// be looked at before the next write goes there: another process may answer
// at its address next.
TEST_F(RelayStandings, APrimaryThatFailsACatchUpRequestIsLookedAtBeforeTheNextWrite) {
  primary.set(serving(a, 12));
  place();
  ASSERT_EQ(standing().place, PrimaryPlace::OnChain);
  FakePrimary::Serves down = serving(a, 12);
  down.down = true;
  primary.set(down);
  std::atomic<std::uint64_t> rounds{0};
  http_sync::catch_up(sync, *chain, rounds);
  EXPECT_EQ(sync.peer_status.at(primary.url()).state, SyncPeerState::Unreachable);
  EXPECT_EQ(standing().place, PrimaryPlace::Unknown);
  EXPECT_EQ(http_sync::write_gate(standing().place), WriteGate::AwaitLook);
}

// A relay whose chain refuses its primary's next block (dated ahead of the
// relay's clock, or with a false stake proof) passes it no write, while its
// catch-up follows that primary still: the refusal is logged once however
// often it looks, a look that finds the primary on this chain does not end
// it, and the block taken once the chain no longer refuses it does.
TEST_F(RelayStandings, APrimaryWhoseNextBlockThisChainRefusesTakesNoWriteUntilItIsTaken) {
  const struct {
    const char* what;
    std::function<void()> refuse, mend;
    std::string reason;
  } cases[] = {
      {"from the future", [&] { clock.set({kStart - 100, 0}); }, [&] { clock.set({kStart, 0}); },
       std::string(zchain::kFutureBlockText)},
      {"a false stake proof",
       [&] {
         FakePrimary::Serves tampered = serving(a, 20);
         tampered.altered = {{11, altered_view(a, 11, "stake_proof", "zTx" + std::string(64, 'f'))}};
         primary.set(tampered);
       },
       [&] { primary.set(serving(a, 20)); }, "Invalid stake proof"},
  };
  auto count = [](const std::vector<std::string>& lines, std::string_view start) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerNode node;
    node.open(clock);
    ASSERT_TRUE(zchain::add_validator(node.chain, kKey1Address, coins(10'000)).ok());
    for (std::uint64_t h = 1; h <= 10; ++h) ASSERT_TRUE(zchain::add_peer_block(node.chain, a.node.chain.blocks[h]).ok());
    http_sync::SharedChain relay(nullptr, std::move(node.chain));
    log.clear();
    sync = http_sync::new_http_sync({primary.url()}, log, clock);
    sync.primaries = {primary.url()};
    sync.standings = std::make_shared<http_sync::PrimaryStandings>(&log);
    primary.set(serving(a, 20));
    http_sync::place_primaries(sync, relay, genesis, kChainId, true);
    ASSERT_EQ(standing().place, PrimaryPlace::OnChain);

    c.refuse();
    const http_sync::FollowTip follow = [&](const std::string& url, std::uint64_t tip) {
      return http_sync::follow_primary_tip(sync, relay, url, tip);
    };
    std::atomic<std::uint64_t> rounds{0};
    for (int look = 0; look < 3; ++look) {
      http_sync::catch_up(sync, relay, rounds, false, follow);
      http_sync::place_primaries(sync, relay, genesis, kChainId, true);  // as a waiting write asks
    }
    EXPECT_EQ(http_sync::local_tip_index(relay), 10u);
    EXPECT_EQ(standing().place, PrimaryPlace::BlockRefused);
    EXPECT_EQ(standing().why.rfind("block #11 zTx", 0), 0u) << standing().why;
    EXPECT_TRUE(standing().why.ends_with(": " + c.reason)) << standing().why;
    EXPECT_EQ(http_sync::followed_primary(sync), primary.url()) << "its blocks are still asked for";
    const auto err = log.err_lines();
    EXPECT_EQ(count(err, "❌ Bloc #11 rejeté: " + c.reason), 1) << ::testing::PrintToString(err);
    EXPECT_EQ(count(err, "⛔ Nœud primaire " + primary.url() + " : bloc refusé par la chaîne de ce relais (" +
                             standing().why + ")"),
              1)
        << ::testing::PrintToString(err);

    c.mend();
    http_sync::catch_up(sync, relay, rounds, false, follow);
    EXPECT_EQ(http_sync::local_tip_index(relay), 20u);
    EXPECT_EQ(standing().place, PrimaryPlace::OnChain);
  }
}

}  // namespace
