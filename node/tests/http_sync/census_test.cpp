// The census: fake peers on loopback sorted into online, unreachable and
// quarantined, with the lines each outcome prints.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "fake_peer.hpp"
#include "http_sync/census.hpp"
#include "http_sync/standing.hpp"
#include "support/capture_sink.hpp"
#include "support/node_process.hpp"

namespace {

using http_sync::SyncPeerState;
using nlohmann::json;
using sync_test::FakePeer;
using sync_test::FakeReply;
using sync_test::FakeRequest;
using sync_test::http_answer;

// Three characters and 64 hex digits, 67 in all, so the cuts checked below really drop something:
// the identity message shows its first 20 characters, the quarantine banner its first 60.
const std::string kLocal = "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";
// Also written out as digits in some raw answers and expected lines of the table, with 1383295058
// as the other network; a change here has to be made there too.
constexpr std::uint64_t kChainId = 1383295057;

// The chain id can be set apart from the hash, so a case can send the right genesis hash with
// another network's id and have just the id refused.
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
  // An answer left unset means the healthy one, so a default PeerScript is a good peer and a case
  // names just the answer it breaks.
  std::optional<FakeReply> genesis;
  std::optional<FakeReply> identity;
  std::optional<FakeReply> latest;
  FakeReply operator()(const FakeRequest& r) const {
    // The identity question is told by its path, the genesis question by the method name in its
    // body. Whatever matches neither gets the height answer, so a new kind of question would
    // receive that one too.
    if (r.path == "/node_identity")
      return identity.value_or(http_answer(json{{"chain_id", kChainId}, {"genesis_hash", kLocal},
                                                {"security", {{"fork_guard", true}}}}
                                               .dump()));
    if (r.body.find("get_genesis_info") != std::string::npos) return genesis.value_or(http_answer(genesis_answer(kLocal)));
    return latest.value_or(http_answer(latest_answer(9)));
  }
};

// GoogleTest builds a new fixture for each test, so the log starts empty and the clock at the same
// second. Both members outlive the syncs and peers that a test body declares.
struct CensusTest : ::testing::Test {
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{1'780'000'000, 0}};

  struct Outcome {
    SyncPeerState state;
    std::vector<std::string> out, err;
    std::uint64_t height;
  };
  // Runs one census against a peer and a sync made for this call, so no state or failure count
  // passes from case to case. The port differs between runs, hence the URL is replaced by a fixed
  // word before lines are compared.
  Outcome run_once(const PeerScript& script) {
    FakePeer peer(script);
    auto sync = http_sync::new_http_sync({peer.url()}, log, clock);
    log.clear();
    http_sync::check_peers(sync, kLocal, kChainId);
    const auto& status = sync.peer_status.at(peer.url());
    // A line can name the peer twice, as in "Peer injoignable: URL — Réponse invalide de URL", so
    // the search repeats until none is left. It ends because the replacement doesn't contain the
    // address.
    auto replace_url = [&](std::vector<std::string> lines) {
      for (auto& l : lines)
        for (auto at = l.find(peer.url()); at != std::string::npos; at = l.find(peer.url())) l.replace(at, peer.url().size(), "URL");
      return lines;
    };
    return {status.state, replace_url(log.out_lines()), replace_url(log.err_lines()), status.height};
  }
};

// An identity answer that is missing, names another genesis or has the fork guard off costs a
// warning, yet the peer stays Online. A wrong chain id makes it Unreachable, whether the identity
// or the genesis answer carries it.
TEST_F(CensusTest, EachAnswerSortsThePeer) {
  using V = std::vector<std::string>;
  // A first success prints the reconnection line too, since the peer wasn't Online before. The 9
  // comes from the script's default height; when the height query fails, the first line shows 0
  // and the second is not printed.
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
      // A case without a prefix demands silence on the error side; the first stray line is shown
      // to explain a failure.
      EXPECT_TRUE(got.err.empty()) << c.name << ": " << (got.err.empty() ? "" : got.err[0]);
    } else {
      // Stops the test here, because the next check indexes the first line.
      ASSERT_FALSE(got.err.empty()) << c.name;
      // Compares no more than the prefix's length, since some messages go on with text the table
      // leaves open, such as the parser's or the connection's own error.
      EXPECT_EQ(got.err[0].substr(0, c.err_prefix.size()), c.err_prefix) << c.name << ": " << got.err[0];
    }
  }
}

TEST_F(CensusTest, ForeignGenesisIsQuarantinedWithBannerAndFile) {
  // Made to fall on the banner's cut of 60 characters: 3 + 55 = 58, "é" is the 59th though it
  // takes two bytes, the escape byte is the 60th, and "tail" is dropped. The banner must print
  // that control byte as the visible text \x1b, so a peer's hash can't drive the terminal.
  const std::string foreign = "zTx" + std::string(55, 'f') + "é\x1b" + "tail";
  FakePeer peer(PeerScript{.genesis = http_answer(genesis_answer(foreign))});
  ztest::TempDir dir;
  auto sync = http_sync::new_http_sync({peer.url(), peer.url()}, log, clock);
  // Comes before the census so that the new entry is saved in the temporary directory, where it is
  // read back below. The banner names data/security_quarantine.json all the same.
  http_sync::read_quarantine_entries(sync, dir.path().string());
  // The single request counted below is the genesis question: a foreign hash ends the exchange
  // before identity or height is asked.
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
  // The file keeps the hash whole, with the raw escape byte and the tail; shortening and escaping
  // belong to the banner.
  EXPECT_EQ((*saved)[0].foreign_genesis_hash, foreign);
}

TEST_F(CensusTest, FailuresBackOffAndGoQuiet) {
  // Atomic because the script reads it on the peer's thread while the test writes it. Declared
  // before the peer, it is still alive when that thread is joined.
  std::atomic<bool> up{true};
  FakePeer peer([&](const FakeRequest& r) {
    if (!up) return http_answer("down", 503, "text/plain");
    return PeerScript{}(r);
  });
  auto sync = http_sync::new_http_sync({peer.url()}, log, clock);
  // Held by reference across the checks, so each assertion reads the live entry and not a copy
  // from before them.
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
  // Failure 1 comes at once. After 19 s nothing is asked, at 20 s failure 2 is; then 39 s is too
  // soon and 40 s gives failure 3, the first quiet one. Waits of 80 and 160 s follow. Doubling
  // again would give 320, but the last step is asked after 300, so the wait is capped.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    clock.advance(steps[i].advance);
    // The peer records a request before it answers, so the count is settled when the check
    // returns. Growth is compared, not a number, as one check may ask several questions.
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
  // Six of the eight steps were asked, and each counts as one failure; the two skipped steps add
  // none.
  EXPECT_EQ(status.failed_attempts, 6u);
  up = true;
  // Passes the capped wait; without it the recovered peer would not be asked yet.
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
  // Sets up two past failures by hand, so this check falls where a third failure would be quiet.
  // The quarantine must still take effect and reach the file, with no banner printed.
  status.state = SyncPeerState::Unreachable;
  status.failed_attempts = 2;
  http_sync::check_peers(sync, kLocal, kChainId);
  EXPECT_EQ(status.state, SyncPeerState::Quarantined);
  EXPECT_TRUE(log.err_lines().empty());
  EXPECT_EQ(http_sync::load_quarantine_file(dir.path().string())->size(), 1u);
}

// The census names this node on its question: a question that comes back
// to it shows the entry leads here (a proxy, a name no look showed). That
// entry is said once, never asked again, and placed so for the write path.
TEST_F(CensusTest, AnEntryWhoseQuestionComesBackIsThisNodeAndNeverAskedAgain) {
  FakePeer peer([](const FakeRequest&) {
    FakeReply reply = http_answer(R"({"error":"came back","success":false})", 508);
    // Goes in right after the status line, as the first header. Content-Length stays right because
    // it counts the body alone. The case differs from the name given to the sync below, as HTTP
    // header names may.
    reply.bytes.insert(reply.bytes.find("\r\n") + 2, "X-Zanvo-Came-Back: 1\r\n");
    return reply;
  });
  for (const bool relay : {false, true}) {
    SCOPED_TRACE(relay);
    auto sync = http_sync::new_http_sync({peer.url()}, log, clock);
    // The first two strings are the header name and value sent with each question, as the request
    // head checked below shows; the third is the header that marks an answer as come back.
    sync.self_name = {"x-zanvo-relay-id", "me", "x-zanvo-came-back"};
    if (relay) {
      sync.primaries = {peer.url()};
      sync.standings = std::make_shared<http_sync::PrimaryStandings>(&log);
    }
    log.clear();
    // Both passes share one peer, so the requests of the first must be taken off the count of the
    // second.
    const std::size_t before = peer.requests().size();
    for (int look = 0; look < 3; ++look) {
      http_sync::check_peers(sync, kLocal, kChainId);
      // Steps of 300 s outlast the longest back-off, so a peer merely waiting for its retry would
      // be asked again; the ThisNode state is what keeps it unasked.
      clock.advance(300);
    }
    EXPECT_EQ(peer.requests().size(), before + 1) << "asked once";
    // The stored head lacks the line end of its last header, so this match also needs another
    // header after the name.
    EXPECT_NE(peer.requests().back().head.find("x-zanvo-relay-id: me\r\n"), std::string::npos);
    EXPECT_EQ(sync.peer_status.at(peer.url()).state, SyncPeerState::ThisNode);
    EXPECT_EQ(log.out_lines(), std::vector<std::string>{"ℹ️  Peer écarté : " + peer.url() +
                                                        " désigne ce nœud lui-même (une requête envoyée là lui est "
                                                        "revenue)"});
    EXPECT_TRUE(log.err_lines().empty());
    if (relay) {
      EXPECT_EQ(sync.standings->of(peer.url()).place, http_sync::PrimaryPlace::ThisNode);
      // It was the sole primary given, so with it set aside the relay follows none.
      EXPECT_EQ(http_sync::followed_primary(sync), std::nullopt);
    }
  }
}

// An entry that answers no HTTP (a node's P2P port) is said so once, at the
// first look, not at every look after it.
TEST_F(CensusTest, AnEntryThatAnswersNoHttpIsSaidSoOnce) {
  // The length is given because the bytes start with a zero: built from the literal alone, the
  // string would be empty.
  FakePeer p2p([](const FakeRequest&) { return FakeReply{FakeReply::Kind::Bytes, std::string("\0\0\0\x05\x02\0\0\0\x01", 9)}; });
  auto sync = http_sync::new_http_sync({p2p.url()}, log, clock);
  // Unlike an entry that proves to be this node, this one is looked at every time; just the
  // explanation is held back after the first look.
  for (int look = 0; look < 4; ++look) {
    http_sync::check_peers(sync, kLocal, kChainId);
    clock.advance(300);
  }
  EXPECT_EQ(p2p.requests().size(), 4u) << "looked at each time";
  const auto err = log.err_lines();
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [](const std::string& l) { return l.find("ne répond pas en HTTP") != std::string::npos; }),
            1);
}

// An entry written so that it reaches no node's API is told what to write:
// a path (an RPC URL), an IPv6 address (nodes listen on IPv4 only). A scheme
// written wrong needs a real node's TLS port (the join tests).
TEST_F(CensusTest, AnEntryWrittenWrongIsToldWhatToWrite) {
  FakePeer api_router([](const FakeRequest&) {
    return http_answer(R"({"error":"No API route matches this path","success":false})", 404);
  });
  const std::string v6 = "http://[::1]:" + std::to_string(ztest::free_port());
  const struct {
    std::string entry;
    // The start and end of the line are checked, which leaves the error text between them free.
    std::string said;  // the line's end
  } cases[] = {
      {api_router.url() + "/jsonrpc",
       " — une entrée est l'URL de base d'un nœud (http://HÔTE:PORT), sans chemin comme /jsonrpc"},
      {v6, " — les nœuds de ce programme n'écoutent qu'en IPv4 : donnez une adresse IPv4 ou un nom d'hôte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto sync = http_sync::new_http_sync({c.entry}, log, clock);
    log.clear();
    http_sync::check_peers(sync, kLocal, kChainId);
    ASSERT_EQ(log.err_lines().size(), 1u);
    const std::string line = log.err_lines()[0];
    EXPECT_TRUE(line.starts_with("⚠️  Peer injoignable: " + c.entry)) << line;
    EXPECT_TRUE(line.ends_with(c.said)) << line;
  }
}

}  // namespace
