// A relay's entries that are not its primary's API as written: one that
// leads back to this node, something that answers HTTP but is no node, a
// relay's own refusal passed back through another relay, and what a refusal
// at the hop limit says of the entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http_sync/fake_peer.hpp"
#include "http_sync/standing.hpp"
#include "main/write_relay.hpp"
#include "relay_fixture.hpp"
#include "support/capture_sink.hpp"
#include "support/node_process.hpp"
#include "test_chain.hpp"
#include "zapi/router.hpp"

namespace zapi {
namespace {

using nlohmann::json;
using testing::TestChain;
using namespace relay_test;
using http_sync::PrimaryPlace;

// Records what would go to the primary.
class RecordingRelay final : public node::WriteRelay {
 public:
  void forward(zapi::http::Request, zapi::http::Send send) override {
    ++passed;
    zapi::http::Response answer;
    answer.status = 299;
    send(std::move(answer));
  }
  int passed = 0;
};

zapi::http::Request with_header(zapi::http::Request r, std::string name, std::string value) {
  r.headers.push_back({std::move(name), std::move(value)});
  return r;
}

// A request that carries this node's own name came back to it: answered so
// at once, and not acted on (a write is not passed on again), whatever it
// asks. Another node's name, or none, changes nothing.
TEST(RelayEntries, ARequestThatComesBackToItsSenderIsNotActedOn) {
  TestChain tc;
  auto relay = std::make_shared<RecordingRelay>();
  tc.state().relay = relay;
  tc.state().node.self_id = "me";
  const Application app = build_router(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()));
  const zapi::http::Request asked[] = {
      request("POST", "/jsonrpc", rpc("submit_transaction")), request("POST", "/api/faucet", "{}"),
      request("POST", "/jsonrpc", rpc("get_genesis_info")), request("GET", "/node_identity"),
      request("POST", "/jsonrpc/jsonrpc", rpc("submit_transaction")),
  };
  for (const auto& r : asked) {
    SCOPED_TRACE(r.method + " " + r.path);
    const int passed = relay->passed;
    const auto back = app.answer(with_header(r, "x-zanvo-relay-id", "me"));
    EXPECT_EQ(back.status, 508);
    ASSERT_NE(back.header("x-zanvo-came-back"), nullptr);
    EXPECT_EQ(*back.header("x-zanvo-came-back"), "1");
    EXPECT_EQ(relay->passed, passed) << "passed on again";
    EXPECT_EQ(app.answer(with_header(r, "x-zanvo-relay-id", "another")).header("x-zanvo-came-back"), nullptr);
  }
  EXPECT_EQ(relay->passed, 2) << "another node's writes go to the primary";
  tc.state().node.self_id.clear();
  EXPECT_EQ(app.answer(with_header(asked[2], "x-zanvo-relay-id", "")).header("x-zanvo-came-back"), nullptr)
      << "a node without a name recognises none";
}

// What the router answers a request that came back, as a peer sends it.
sync_test::FakeReply came_back_reply() {
  sync_test::FakeReply reply = sync_test::http_answer(R"({"error":"came back","success":false})", 508);
  reply.bytes.insert(reply.bytes.find("\r\n") + 2, "X-Zanvo-Came-Back: 1\r\n");
  return reply;
}

// An entry whose write comes back to this node (a proxy, a name no look
// showed) is set aside, said once, and the next entry takes the write; it
// is not tried again. When every entry leads back, the refusal says so.
TEST(RelayEntries, AnEntryThatLeadsBackToThisNodeIsSetAsideAndTheNextTakesTheWrite) {
  TestChain tc;
  sync_test::FakePeer back([](const sync_test::FakeRequest&) { return came_back_reply(); });
  Primary primary;
  primary.tip_hash = tc.chain().tip_hash;
  ztest::CaptureSink log;
  znode::RelaySettings settings;
  settings.primaries = {back.url(), primary.peer.url()};
  settings.chain = tc.shared_record();
  settings.self_id = "me";
  settings.standings = std::make_shared<http_sync::PrimaryStandings>(&log);
  settings.standings->place(primary.peer.url(), {PrimaryPlace::OnChain, {}});
  settings.look_wait = std::chrono::milliseconds(0);
  auto relay = znode::make_write_relay(settings);
  for (int write = 0; write < 2; ++write) {
    SCOPED_TRACE(write);
    EXPECT_EQ(forward(*relay, request("POST", "/api/faucet", "{}")).status, 201);
  }
  ASSERT_EQ(back.requests().size(), 1u) << "tried once";
  EXPECT_NE(back.requests()[0].head.find("x-zanvo-relay-id: me\r\n"), std::string::npos) << back.requests()[0].head;
  EXPECT_EQ(primary.peer.requests().size(), 2u);
  EXPECT_EQ(settings.standings->of(back.url()).place, PrimaryPlace::ThisNode);
  EXPECT_EQ(log.out_lines(), std::vector<std::string>{"ℹ️  Peer écarté : " + back.url() +
                                                      " désigne ce nœud lui-même (une requête envoyée là lui est revenue)"});

  settings.primaries = {back.url()};
  settings.standings = nullptr;
  const auto alone = forward(*znode::make_write_relay(settings), request("POST", "/jsonrpc", rpc("submit_transaction")));
  EXPECT_EQ(alone.status, 503);
  EXPECT_EQ(refusal_text(alone), "Write not applied: every entry this relay names for its primary (" + back.url() +
                                     ") leads back to this node; name the primary node's URL in --peers, SEED_PEERS "
                                     "or PRIMARY_NODE_URL (a URL under which others reach this node, when it is to be "
                                     "the primary, is its SELF_NODE_URL)");
}

// Only an answer carrying a node's marks is a primary's answer: anything
// else that answers HTTP is refused 502 naming the entry, and the next
// entry is tried (nothing of the write is on a chain); an entry with a path
// is told to give the node's base URL. A gateway's 502/503/504 is about what
// lies behind it, which may have taken the write: said so, and no other
// entry is tried.
TEST(RelayEntries, AnAnswerWithoutANodesMarksIsNoWritesAnswer) {
  const std::string any_url = "--peers, SEED_PEERS and PRIMARY_NODE_URL take a node's HTTP URL (http://HOST:PORT)";
  const struct {
    const char* what;
    sync_test::FakeReply reply;
    std::string path;  // of the entry
    int status;
    std::string said;  // after the entry
    bool next_tried;
  } cases[] = {
      {"a web server that says ok to everything", sync_test::http_answer(R"({"success":true,"message":"ok"})"), "", 502,
       " does not answer as a node (HTTP 200 without a node's marks): " + any_url, true},
      {"a web server's error page", sync_test::http_answer("<html>Not Implemented</html>", 501, "text/html"), "", 502,
       " does not answer as a node (HTTP 501 without a node's marks): " + any_url, true},
      {"a node's page path", sync_test::http_answer("", 405, "text/plain"), "/landing", 502,
       " does not answer as a node (HTTP 405 without a node's marks): an entry is a node's base URL "
       "(http://HOST:PORT), without a path such as /landing",
       true},
      {"a node's RPC URL", sync_test::http_answer(R"({"error":"No API route matches this path","success":false})", 404),
       "/jsonrpc", 502,
       " does not answer as a node (HTTP 404 without a node's marks): an entry is a node's base URL "
       "(http://HOST:PORT), without a path such as /jsonrpc",
       true},
      {"a gateway whose node is slow", sync_test::http_answer("<html>Gateway Timeout</html>", 504, "text/html"), "", 502,
       " (HTTP 504 without a node's marks, a gateway's answer about what lies behind it); the write may have been "
       "applied there: look it up on the primary",
       false},
  };
  TestChain tc;
  Primary next;
  next.tip_hash = tc.chain().tip_hash;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sync_test::FakePeer server([&](const sync_test::FakeRequest&) { return c.reply; });
    const std::string entry = server.url() + c.path;
    znode::RelaySettings settings;
    settings.primaries = {entry};
    settings.chain = tc.shared_record();
    for (const char* path : {"/api/faucet", "/jsonrpc"}) {
      const auto answer = forward(*znode::make_write_relay(settings),
                                  request("POST", path, std::string(path) == "/jsonrpc" ? rpc("submit_transaction") : "{}"));
      EXPECT_EQ(answer.status, c.status) << path;
      const std::string prefix = c.next_tried ? "Write not applied: " + entry : "No node's answer from " + entry;
      EXPECT_EQ(refusal_text(answer), prefix + c.said) << path;
    }
    EXPECT_EQ(server.requests().back().path, c.path + "/jsonrpc") << "sent where the entry says";

    const std::size_t before = next.peer.requests().size();
    settings.primaries = {entry, next.peer.url()};
    EXPECT_EQ(forward(*znode::make_write_relay(settings), request("POST", "/api/faucet", "{}")).status,
              c.next_tried ? 201 : 502);
    EXPECT_EQ(next.peer.requests().size() - before, c.next_tried ? 1u : 0u);
  }
}

// A relay's own refusal to a write another relay passed on is a node's
// answer: it names this node's tip, and says whether nothing was applied
// (a write that may have landed is not said to have written nothing). To a
// client it carries none of that.
TEST(RelayEntries, ARelaysRefusalToAnotherRelayCarriesANodesMarks) {
  TestChain tc;
  sync_test::FakePeer silent([](const sync_test::FakeRequest&) { return sync_test::FakeReply{sync_test::FakeReply::Kind::Silent}; });
  const struct {
    const char* what;
    std::string primary;
    int status;
    bool wrote_nothing;
  } cases[] = {
      {"primary down", "http://127.0.0.1:" + std::to_string(ztest::free_port()), 503, true},
      {"no answer in time", silent.url(), 504, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    znode::RelaySettings settings;
    settings.primaries = {c.primary};
    settings.chain = tc.shared_record();
    settings.request_timeout = std::chrono::milliseconds(300);
    auto relay = znode::make_write_relay(settings);
    const auto passed_on = forward(*relay, with_header(request("POST", "/api/faucet", "{}"), "x-zanvo-relay-hops", "1"));
    EXPECT_EQ(passed_on.status, c.status);
    ASSERT_NE(passed_on.header("x-zanvo-tip-hash"), nullptr);
    EXPECT_EQ(*passed_on.header("x-zanvo-tip-hash"), tc.chain().tip_hash);
    EXPECT_EQ(*passed_on.header("x-zanvo-tip-index"), std::to_string(tc.chain().height - 1));
    EXPECT_EQ(passed_on.header("x-zanvo-wrote-nothing") != nullptr, c.wrote_nothing);
    const auto from_client = forward(*relay, request("POST", "/api/faucet", "{}"));
    EXPECT_EQ(from_client.status, c.status);
    EXPECT_EQ(from_client.header("x-zanvo-tip-hash"), nullptr);
  }
}

// At the hop limit the refusal says what this relay knows of its entries:
// the primary it cannot reach, or that every entry names itself a relay (a
// fleet with no writer); else the count of relays.
TEST(RelayEntries, AtTheHopLimitTheRefusalSaysWhatThisRelayKnowsOfItsEntries) {
  TestChain tc;
  const std::string p = "http://127.0.0.1:1", b = "http://127.0.0.1:2", c = "http://127.0.0.1:3";
  const struct {
    const char* what;
    std::function<void(http_sync::PrimaryStandings&)> known;
    std::string said;
  } cases[] = {
      {"nothing known", [](http_sync::PrimaryStandings&) {},
       "Write not applied: it went through 4 relays without reaching a primary node"},
      {"every entry a relay",
       [&](http_sync::PrimaryStandings& s) {
         s.note_role(b, true);
         s.note_role(c, true);
         s.place(p, {PrimaryPlace::ThisNode, {}});
       },
       "Write not applied: no primary node among the nodes this relay names (" + b + ", " + c +
           ": relays, by their /node_identity); it went through 4 relays without reaching one. A network has one "
           "writing node, started without --peers or SEED_PEERS (or with PRIMARY_NODE_URL naming itself)"},
      {"the primary down beside relays",
       [&](http_sync::PrimaryStandings& s) {
         s.note_role(b, true);
         s.note_role(c, true);
         s.lost(p, "Failed to connect: Connection refused");
       },
       "Write not applied: the primary node " + p +
           " cannot be reached (Failed to connect: Connection refused); this node is a relay and passes writes to "
           "its primary"},
      {"a primary that answered since", [&](http_sync::PrimaryStandings& s) {
         s.note_role(b, true);
         s.lost(p, "Failed to connect: Connection refused");
         s.answered(p);
       },
       "Write not applied: it went through 4 relays without reaching a primary node"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    znode::RelaySettings settings;
    settings.primaries = {p, b, c};
    settings.chain = tc.shared_record();
    settings.standings = std::make_shared<http_sync::PrimaryStandings>();
    k.known(*settings.standings);
    const auto answer = forward(*znode::make_write_relay(settings),
                                with_header(request("POST", "/api/faucet", "{}"), "x-zanvo-relay-hops", "4"));
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(refusal_text(answer), k.said);
  }
}

// A primary tells a relay that a passed-on request wrote nothing only when
// its answer is final: one given later (a deposit's check, held until the
// work is done) may still write, and a relay told otherwise would pass back
// as a refusal a write that may land.
TEST(RelayEntries, AnAnswerGivenLaterIsNotMarkedWroteNothing) {
  TestChain tc;
  struct StoreStill final : node::DurabilityHold {
    std::uint64_t last_write_mark() const override { return 1; }
    void after_sync(std::uint64_t, Done done) override { done({}); }
  };
  tc.state().durable = std::make_shared<StoreStill>();
  auto route = [](bool later) {
    RouteMethod m{"POST",
                  [later](const ApiRequest&) {
                    zapi::http::Response r;
                    r.status = 200;
                    if (later)
                      r.hold = [](zapi::http::Response answer, zapi::http::Send send) { send(std::move(answer)); };
                    return r;
                  },
                  BodyKind::Json, true, {}, every_request_writes};
    return m;
  };
  const Application app =
      make_application(std::shared_ptr<node::AppState>(std::shared_ptr<node::AppState>{}, &tc.state()),
                       {{"/now", {route(false)}}, {"/later", {route(true)}}}, [](const ApiRequest&) {
                         return zapi::http::Response{};
                       });
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later);
    const auto answer =
        app.answer(with_header(request("POST", later ? "/later" : "/now", "{}"), "x-zanvo-relay-hops", "1"));
    ASSERT_NE(answer.header("x-zanvo-tip-hash"), nullptr);
    EXPECT_EQ(answer.header("x-zanvo-wrote-nothing") != nullptr, !later);
  }
}

}  // namespace
}  // namespace zapi
