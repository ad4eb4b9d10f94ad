// The node's one libcurl client, against a loopback peer: the body cap
// (announced or streamed), redirects read but never followed, the schemes a
// client may use.
#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "http_client/http_client.hpp"

namespace {

using http_client::ClientOptions;
using http_client::HttpClient;
using http_client::HttpExchange;
using sync_test::FakePeer;
using sync_test::FakeReply;

// One loopback peer answers by path, and a fresh client capped at 10 bytes asks for each path in
// the table. The last part swaps in a client limited to https and counts requests to show that
// nothing went out.
TEST(HttpClient, CapsRedirectsAndSchemes) {
  // Declared before the peer because the handler holds it by reference and must not outlive it.
  const std::string redirect_head =
      "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.test/next\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  FakePeer peer([&](const sync_test::FakeRequest& r) {
    if (r.path == "/small") return sync_test::http_answer("0123456789");
    // Eleven bytes is one over the cap, while the ten bytes of /small fit exactly, so the limit
    // itself is still allowed.
    if (r.path == "/announced") return sync_test::http_answer(std::string(11, 'x'));
    // No length announced: the cap stops the body as it streams in.
    if (r.path == "/streamed")
      return FakeReply{FakeReply::Kind::Bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(11, 'x'), 0};
    // Each path not matched above gets the redirect, which is how /moved is answered.
    return FakeReply{FakeReply::Kind::Bytes, redirect_head, 0};
  });
  struct Case {
    const char* path;
    std::string protocols;
    HttpExchange::Outcome outcome;
    long status;
    std::string body, redirect, error;
    // Defaults to false so that rows within the cap can leave it out.
    bool too_large = false;
  };
  using Outcome = HttpExchange::Outcome;
  // The 10 in this text is the cap passed to ClientOptions below; change both together.
  const std::string larger = "answer body larger than 10 bytes";
  const Case cases[] = {
      {"/small", "http,https", Outcome::Answered, 200, "0123456789", "", ""},
      {"/announced", "http,https", Outcome::BodyUnreadable, 200, "", "", larger, true},
      {"/streamed", "http,https", Outcome::BodyUnreadable, 200, "", "", larger, true},
      {"/moved", "http,https", Outcome::Answered, 302, "", "http://elsewhere.test/next", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient client(ClientOptions{std::chrono::seconds(5), 10, c.protocols, ""});
    const HttpExchange answer = client.get(peer.url() + c.path);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.redirect, c.redirect);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.too_large, c.too_large);
    // Holds for the oversized rows too: the peer did answer, and status 200 is kept although the
    // body is dropped.
    EXPECT_TRUE(answer.reached);
  }
  // A scheme the client may not use sends nothing.
  const auto before = peer.requests().size();
  HttpClient https_only(ClientOptions{std::chrono::seconds(5), 10, "https", ""});
  const HttpExchange refused = https_only.get(peer.url() + "/small");
  EXPECT_EQ(refused.outcome, Outcome::NoAnswer);
  EXPECT_FALSE(refused.reached);
  EXPECT_FALSE(refused.error.empty());
  // The same count as before shows that the refusal came before a request reached the peer.
  EXPECT_EQ(peer.requests().size(), before);
}

TEST(HttpClient, ParseUrl) {
  const auto parts = http_client::parse_url("HTTPS://Explorer.Example:8443/api");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  // Scheme and host come back in lower case, whatever case the URL used.
  EXPECT_EQ(parts->host, "explorer.example");
  EXPECT_FALSE(http_client::parse_url("not a url"));
}

}  // namespace
