// The node bridge commands against a fake node on an ephemeral port.
#include <gtest/gtest.h>

#include "core/bridge.hpp"
#include "support/fake_http.hpp"
#include "support/node_process.hpp"

using namespace zshell;
using zshell_test::FakeAnswer;
using zshell_test::FakeHttpServer;
using zshell_test::json_answer;

namespace {

NodeEndpoint endpoint_of(std::uint16_t port) {
  return NodeEndpoint{"http://127.0.0.1:" + std::to_string(port), "127.0.0.1", std::to_string(port)};
}

}  // namespace

TEST(RpcBridge, SendsTheSortedRequestAndAnswersTheRecordInItsOwnOrder) {
  // The fake puts "b" before "a" on purpose, so the check on the reply can tell a sorted result
  // from one that was passed through unchanged.
  FakeHttpServer node([](const auto&) { return json_answer(R"({"jsonrpc":"2.0","result":{"b":1,"a":[2]},"id":1})"); });
  auto client = make_curl_client();
  auto reply = rpc_bridge(*client, endpoint_of(node.port()), "get_chain_info", nullptr);
  ASSERT_TRUE(reply) << reply.error();
  // Only the inner result is sorted. The outer record keeps endpoint, source, result, which is not
  // alphabetical, so comparing the whole text pins both orders at once.
  EXPECT_EQ(*reply, R"({"endpoint":")" + node.base_url() + R"(","source":"local","result":{"a":[2],"b":1}})");
  auto seen = node.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/jsonrpc");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // A null params value is sent as an explicit null and is not left out of the request.
  EXPECT_EQ(seen[0].body, R"({"id":1,"jsonrpc":"2.0","method":"get_chain_info","params":null})");
}

TEST(RpcBridge, NodeAnswersDecideSuccessOrTheFixedFailureText) {
  struct Case {
    const char* name;
    unsigned status;
    const char* body;
    const char* reply;  // nullptr: the command fails
  };
  // The presence of an "error" member fails the call, even when it is null and a result stands
  // beside it. A JSON body without a usable "result" still succeeds and reports null, whether it
  // is an object, an array or a plain string. The 201 case shows that success is not tied to
  // status 200.
  const Case cases[] = {
      {"error member", 200, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})", nullptr},
      {"error null", 200, R"({"jsonrpc":"2.0","error":null,"result":5,"id":1})", nullptr},
      {"status 500", 500, R"({"jsonrpc":"2.0","result":5,"id":1})", nullptr},
      {"not json", 200, "<html>", nullptr},
      {"no result", 200, R"({"jsonrpc":"2.0","id":1})", "null"},
      {"array", 200, R"([{"result":5}])", "null"},
      {"text", 201, R"("hello")", "null"},
  };
  for (const auto& c : cases) {
    FakeHttpServer node([&](const auto&) { return json_answer(c.body, c.status); });
    auto client = make_curl_client();
    auto reply = rpc_bridge(*client, endpoint_of(node.port()), "eth_x", nlohmann::json::array({1}));
    if (c.reply) {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(nlohmann::json::parse(*reply)["result"].dump(), c.reply) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      // The text names the method and nothing about the cause, so a bad status, an error member
      // and unparsable text look the same to the caller.
      EXPECT_EQ(reply.error(), "rpc_bridge failed for method eth_x") << c.name;
    }
  }
}

TEST(RpcBridge, NoNodeFailsWithTheFixedText) {
  auto client = make_curl_client();
  // Nothing listens on a port just reported free, so the connection itself fails. The caller sees
  // the same text as for a bad answer.
  auto reply = rpc_bridge(*client, endpoint_of(ztest::free_port()), "get_chain_info", nullptr);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "rpc_bridge failed for method get_chain_info");
}

// Every refused url must leave both the node and the other listener untouched.
TEST(RestBridge, OnlyTargetsOnTheLocalNodeAreSent) {
  FakeHttpServer node([](const auto&) { return json_answer(R"({"z":1,"a":2})"); });
  // The second listener sits on another loopback address, so a request that leaves the node's host
  // has somewhere to arrive and be recorded.
  FakeHttpServer elsewhere([](const auto&) { return json_answer("{}"); }, "127.0.0.2");
  std::string other = std::to_string(elsewhere.port());
  struct Case {
    std::string url;
    const char* sent_target;  // nullptr: refused, nothing sent
  };
  const Case cases[] = {
      {"/chain/info", "/chain/info"},
      {"/health?x=1", "/health?x=1"},
      {"", "/"},
      {"chain/info", nullptr},
      {"0/x", nullptr},
      {":9/x", nullptr},
      {"@127.0.0.2:" + other + "/", nullptr},
      {".evil.example/", nullptr},
      {"/a b", nullptr},
  };
  auto endpoint = endpoint_of(node.port());
  for (const auto& c : cases) {
    // One node serves all the cases and its request list keeps growing, so each case compares
    // against the count taken just before its call.
    auto before = node.requests().size();
    auto client = make_curl_client();
    auto reply = rest_bridge(*client, endpoint, c.url);
    if (c.sent_target) {
      ASSERT_TRUE(reply) << c.url;
      EXPECT_EQ(*reply, R"({"a":2,"z":1})") << c.url;
      // This has to be an ASSERT, because back() below needs a request to be there.
      ASSERT_EQ(node.requests().size(), before + 1) << c.url;
      EXPECT_EQ(node.requests().back().method, "GET");
      EXPECT_EQ(node.requests().back().target, c.sent_target);
    } else {
      ASSERT_FALSE(reply) << c.url;
      EXPECT_EQ(reply.error(), "rest_bridge failed for url " + c.url);
      EXPECT_EQ(node.requests().size(), before) << c.url;
    }
  }
  // Checked once after the loop, which covers the urls of all the cases together.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(RestBridge, RedirectsAreFollowedOnlyWhileTheyStayOnTheNode) {
  FakeHttpServer elsewhere([](const auto&) { return json_answer(R"({"stolen":true})"); }, "127.0.0.2");
  std::string away = "http://127.0.0.2:" + std::to_string(elsewhere.port()) + "/x";
  FakeHttpServer node([&](const zshell_test::SeenRequest& r) {
    if (r.target == "/hop") return FakeAnswer{302, "", "/chain/info"};
    // If this redirect were followed, the other listener would answer valid JSON and the call
    // would succeed. A failed call and an empty request list there together show that the hop was
    // not taken.
    if (r.target == "/away") return FakeAnswer{302, "", away};
    return json_answer(R"({"height":3})");
  });
  auto client = make_curl_client();
  auto endpoint = endpoint_of(node.port());
  auto followed = rest_bridge(*client, endpoint, "/hop");
  ASSERT_TRUE(followed) << followed.error();
  // Only the fake's last branch sends a height, so this body proves that the redirect from /hop
  // led to a second request.
  EXPECT_EQ(*followed, R"({"height":3})");
  auto left = rest_bridge(*client, endpoint, "/away");
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), "rest_bridge failed for url /away");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(RestBridge, AnswersAnyJsonValueAndRefusesNonJson) {
  struct Case {
    const char* body;
    const char* reply;  // nullptr: fails
  };
  // The reply is the parsed value written out again, not the node's bytes. The 30-digit integer
  // does not fit 64 bits and comes back as a double, 1.2345678901234568e+29, and object keys are
  // sorted at both levels of the nested case.
  const Case cases[] = {
      {R"("text")", R"("text")"},
      {"42", "42"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {R"({"b":{"d":1,"c":2},"a":null})", R"({"a":null,"b":{"c":2,"d":1}})"},
      {"<!DOCTYPE html><html></html>", nullptr},
  };
  for (const auto& c : cases) {
    FakeHttpServer node([&](const auto&) { return json_answer(c.body); });
    auto client = make_curl_client();
    auto reply = rest_bridge(*client, endpoint_of(node.port()), "/p");
    if (c.reply) {
      ASSERT_TRUE(reply) << c.body;
      EXPECT_EQ(*reply, c.reply);
    } else {
      EXPECT_FALSE(reply) << c.body;
    }
  }
}

TEST(NodeStatus, HeightCountsOnlyAsAnUnsignedInteger) {
  struct Case {
    unsigned status;
    const char* body;
    bool running;
    std::uint64_t height;
  };
  // A height that is fractional, negative, quoted or absent becomes 0 while the node still counts
  // as running. The largest accepted value is 18446744073709551615, the top of the unsigned 64-bit
  // range. With status 503 the node counts as not running, and the 9 in its body is ignored.
  const Case cases[] = {
      {200, R"({"height":0})", true, 0},
      {200, R"({"height":18446744073709551615})", true, 18446744073709551615ull},
      {200, R"({"height":12.5})", true, 0},
      {200, R"({"height":-1})", true, 0},
      {200, R"({"height":"12"})", true, 0},
      {200, R"({"blocks":3})", true, 0},
      {200, R"([3])", true, 0},
      {503, R"({"height":9})", false, 0},
  };
  for (const auto& c : cases) {
    FakeHttpServer node([&](const auto&) { return json_answer(c.body, c.status); });
    auto client = make_curl_client();
    auto reply = get_node_status(*client, endpoint_of(node.port()));
    ASSERT_TRUE(reply) << c.body;
    // The expected text is put together by hand because its order (running, endpoint, source,
    // height) is not the sorted order a plain JSON dump would give.
    EXPECT_EQ(*reply, std::string(R"({"running":)") + (c.running ? "true" : "false") + R"(,"endpoint":")" +
                          node.base_url() + R"(","source":"local","height":)" + std::to_string(c.height) + "}")
        << c.body;
    EXPECT_EQ(node.requests().at(0).target, "/chain/info");
  }
}

TEST(NodeStatus, NoNodeIsAnAnswerAndABadBodyIsTheDecodingError) {
  auto client = make_curl_client();
  auto port = ztest::free_port();
  auto absent = get_node_status(*client, endpoint_of(port));
  // Unlike the two bridge calls, a status query with nothing listening is a success that says
  // running is false.
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, R"({"running":false,"endpoint":"http://127.0.0.1:)" + std::to_string(port) +
                         R"(","source":"local","height":0})");

  FakeHttpServer node([](const auto&) { return json_answer("not json"); });
  auto broken = get_node_status(*client, endpoint_of(node.port()));
  ASSERT_FALSE(broken);
  // rfind with position 0 matches only at the start, so this is a prefix check. The parser's own
  // detail after the colon is left open.
  EXPECT_EQ(broken.error().rfind("error decoding response body for url (" + node.base_url() + "/chain/info): ", 0), 0u)
      << broken.error();
}
