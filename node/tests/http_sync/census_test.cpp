// The census: fake peers on loopback sorted into online, unreachable and
// quarantined, with the lines each outcome prints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_peer.hpp"
#include "http_sync/census.hpp"
#include "support/capture_sink.hpp"
#include "support/node_process.hpp"

namespace {

using http_sync::SyncPeerState;
using nlohmann::json;
using sync_test::FakePeer;
using sync_test::FakeReply;
using sync_test::FakeRequest;
using sync_test::http_answer;

const std::string kLocal = "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";
constexpr std::uint64_t kChainId = 1383295057;

std::string genesis_answer(const std::string& hash, std::uint64_t chain_id = kChainId) {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"result", {{"genesis_hash", hash}, {"chain_id", chain_id}, {"total_supply", "1"}}}}
      .dump();
}
std::string latest_answer(std::uint64_t height) {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"result",
               {{"height", height}, {"hash", "h"}, {"previous_hash", "p"}, {"timestamp", "t"}, {"transactions", 0},
                {"validator", "v"}}}}
      .dump();
}

/// A peer of this chain, with parts of its answers replaced.
struct PeerScript {
  std::optional<FakeReply> genesis;
  std::optional<FakeReply> identity;
  std::optional<FakeReply> latest;
  FakeReply operator()(const FakeRequest& r) const {
    if (r.path == "/node_identity")
      return identity.value_or(http_answer(json{{"chain_id", kChainId}, {"genesis_hash", kLocal},
                                                {"security", {{"fork_guard", true}}}}
                                               .dump()));
    if (r.body.find("get_genesis_info") != std::string::npos) return genesis.value_or(http_answer(genesis_answer(kLocal)));
    return latest.value_or(http_answer(latest_answer(9)));
  }
};

struct CensusTest : ::testing::Test {
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{1'780'000'000, 0}};

  struct Outcome {
    SyncPeerState state;
    std::vector<std::string> out, err;
    std::uint64_t height;
  };
  Outcome run_once(const PeerScript& script) {
    FakePeer peer(script);
    auto sync = http_sync::new_http_sync({peer.url()}, log, clock);
    log.clear();
    http_sync::check_peers(sync, kLocal, kChainId);
    const auto& status = sync.peer_status.at(peer.url());
    auto replace_url = [&](std::vector<std::string> lines) {
      for (auto& l : lines)
        for (auto at = l.find(peer.url()); at != std::string::npos; at = l.find(peer.url())) l.replace(at, peer.url().size(), "URL");
      return lines;
    };
    return {status.state, replace_url(log.out_lines()), replace_url(log.err_lines()), status.height};
  }
};

TEST_F(CensusTest, EachAnswerSortsThePeer) {
  using V = std::vector<std::string>;
  const V online_lines{"🔄 Peer reconnecté: URL (hauteur 9)", "✅ Peer compatible: URL (hauteur 9)"};
  const struct {
    const char* name;
    PeerScript script;
    SyncPeerState state;
    V out;
    std::string err_prefix;  // of the single error line; empty: none
  } cases[] = {
      {"good peer", {}, SyncPeerState::Online, online_lines, ""},
      {"html page", {.genesis = http_answer("<html></html>", 200, "text/html")}, SyncPeerState::Unreachable, {},
       "⚠️  Peer injoignable: URL — Réponse invalide de URL: "},
      {"result without total_supply",
       {.genesis = http_answer(R"({"jsonrpc":"2.0","result":{"genesis_hash":"x","chain_id":1}})")},
       SyncPeerState::Unreachable, {}, "⚠️  Peer injoignable: URL — Réponse invalide de URL: missing field `total_supply`"},
      {"500 with an error object", {.genesis = http_answer(R"({"jsonrpc":"2.0","error":{"code":-1},"id":1})", 500)},
       SyncPeerState::Unreachable, {}, "⚠️  Peer injoignable: URL — Pas de résultat genesis de URL"},
      {"no answer", {.genesis = FakeReply{FakeReply::Kind::Silent}}, SyncPeerState::Unreachable, {},
       "⚠️  Peer injoignable: URL — Connexion échouée vers URL: "},
      {"identity 404", {.identity = http_answer("not found", 404, "text/plain")}, SyncPeerState::Online, online_lines,
       "⚠️  Peer URL a le bon genesis mais échoue la vérification d'identité: Node identity endpoint not available"},
      {"identity with another genesis", {.identity = http_answer(R"({"genesis_hash":"zTxabcdefghijklmnopqrstuvwxyz"})")},
       SyncPeerState::Online, online_lines,
       "⚠️  Peer URL a le bon genesis mais échoue la vérification d'identité: Genesis hash mismatch in identity: "
       "remote=zTxabcdefghijklmnopq local=zTx652990b4e20e77e7c"},
      {"fork guard off", {.identity = http_answer(R"({"security":{"fork_guard":false}})")}, SyncPeerState::Online,
       online_lines, "⚠️  Peer URL has ForkGuard disabled — untrusted"},
      {"no security member", {.identity = http_answer(R"({"chain_id":1383295057})")}, SyncPeerState::Online,
       online_lines, ""},
      {"height query fails", {.latest = http_answer("{}")}, SyncPeerState::Online, {"🔄 Peer reconnecté: URL (hauteur 0)"},
       ""},
      {"identity of another network", {.identity = http_answer(R"({"chain_id":1383295058})")}, SyncPeerState::Unreachable,
       {}, "⚠️  Peer URL a le bon genesis mais échoue la vérification d'identité: Chain ID mismatch: local=1383295057 remote=1383295058"},
      {"genesis answer of another network", {.genesis = http_answer(genesis_answer(kLocal, 1383295058))},
       SyncPeerState::Unreachable, {},
       "⚠️  Peer injoignable: URL — Chain ID mismatch: local=1383295057 remote=1383295058"},
  };
  for (const auto& c : cases) {
    const Outcome got = run_once(c.script);
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    if (c.err_prefix.empty()) {
      EXPECT_TRUE(got.err.empty()) << c.name << ": " << (got.err.empty() ? "" : got.err[0]);
    } else {
      ASSERT_FALSE(got.err.empty()) << c.name;
      EXPECT_EQ(got.err[0].substr(0, c.err_prefix.size()), c.err_prefix) << c.name << ": " << got.err[0];
    }
  }
}

TEST_F(CensusTest, ForeignGenesisIsQuarantinedWithBannerAndFile) {
  const std::string foreign = "zTx" + std::string(55, 'f') + "é\x1b" + "tail";
  FakePeer peer(PeerScript{.genesis = http_answer(genesis_answer(foreign))});
  ztest::TempDir dir;
  auto sync = http_sync::new_http_sync({peer.url(), peer.url()}, log, clock);
  http_sync::read_quarantine_entries(sync, dir.path().string());
  http_sync::check_peers(sync, kLocal, kChainId);
  EXPECT_EQ(sync.peer_status.at(peer.url()).state, SyncPeerState::Quarantined);
  EXPECT_EQ(log.err_lines(), (std::vector<std::string>{
                                 "",
                                 "🔒 [QUARANTAINE] GENESIS ÉTRANGER DÉTECTÉ",
                                 "   Peer          : " + peer.url(),
                                 "   Genesis reçu  : zTx" + std::string(55, 'f') + "é\\x1b",
                                 "   Genesis attendu: " + kLocal.substr(0, 60),
                                 "   Threat level  : LOW",
                                 "   Action        : ISOLÉ — aucun bloc ne sera accepté depuis ce peer",
                                 "   Inspection    : data/security_quarantine.json",
                                 "",
                             }));
  // Listed twice, asked once: a quarantined peer is never asked again.
  EXPECT_EQ(peer.requests().size(), 1u);
  const auto saved = http_sync::load_quarantine_file(dir.path().string());
  ASSERT_TRUE(saved && saved->size() == 1);
  EXPECT_EQ((*saved)[0].foreign_genesis_hash, foreign);
}

TEST_F(CensusTest, FailuresBackOffAndGoQuiet) {
  std::atomic<bool> up{true};
  FakePeer peer([&](const FakeRequest& r) {
    if (!up) return http_answer("down", 503, "text/plain");
    return PeerScript{}(r);
  });
  auto sync = http_sync::new_http_sync({peer.url()}, log, clock);
  auto& status = sync.peer_status.at(peer.url());
  http_sync::check_peers(sync, kLocal, kChainId);
  ASSERT_EQ(status.state, SyncPeerState::Online);
  up = false;
  // Online -> failure 1: both lines. Then retries only after 20, 40, 80 s; from
  // the third failure on the check is quiet.
  const struct {
    std::int64_t advance;
    bool asked;
    bool injoignable_line;
  } steps[] = {{0, true, true}, {19, false, false}, {1, true, true}, {39, false, false},
               {1, true, false}, {80, true, false}, {160, true, false}, {300, true, false}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    clock.advance(steps[i].advance);
    const auto before = peer.requests().size();
    log.clear();
    http_sync::check_peers(sync, kLocal, kChainId);
    EXPECT_EQ(peer.requests().size() > before, steps[i].asked) << "step " << i;
    EXPECT_EQ(!log.err_lines().empty(), steps[i].injoignable_line) << "step " << i;
    if (i == 0)
      EXPECT_EQ(log.out_lines(), std::vector<std::string>{"⚠️  Peer déconnecté: " + peer.url() + " (tentative 1)"});
    else
      EXPECT_TRUE(log.out_lines().empty()) << "step " << i;
  }
  EXPECT_EQ(status.failed_attempts, 6u);
  up = true;
  clock.advance(300);
  log.clear();
  http_sync::check_peers(sync, kLocal, kChainId);
  EXPECT_EQ(status.state, SyncPeerState::Online);
  EXPECT_EQ(log.out_lines()[0], "🔄 Peer reconnecté: " + peer.url() + " (hauteur 9)");
}

TEST_F(CensusTest, QuietCheckStillQuarantines) {
  FakePeer peer(PeerScript{.genesis = http_answer(genesis_answer("zTxother"))});
  ztest::TempDir dir;
  auto sync = http_sync::new_http_sync({peer.url()}, log, clock);
  http_sync::read_quarantine_entries(sync, dir.path().string());
  auto& status = sync.peer_status.at(peer.url());
  status.state = SyncPeerState::Unreachable;
  status.failed_attempts = 2;
  http_sync::check_peers(sync, kLocal, kChainId);
  EXPECT_EQ(status.state, SyncPeerState::Quarantined);
  EXPECT_TRUE(log.err_lines().empty());
  EXPECT_EQ(http_sync::load_quarantine_file(dir.path().string())->size(), 1u);
}

}  // namespace
