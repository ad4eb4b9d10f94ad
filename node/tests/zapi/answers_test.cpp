// GET /health, GET /jsonrpc and GET /geo/check.
#include <gtest/gtest.h>

#include "node/app_state.hpp"
#include "zapi/rest/basic_answers.hpp"
#include "zapi/router.hpp"

namespace {

// Makes a GET request whose target and path hold the same text, with no headers, body or query. A
// test that needs HEAD, a query or headers sets them on the returned request, as nothing here
// splits a "?" off the path.
zapi::http::Request get(std::string path) {
  zapi::http::Request r;
  r.method = "GET";
  r.target = r.path = std::move(path);
  return r;
}

TEST(BasicAnswers, HealthIsPlainOkWithHead) {
  // The null state is enough here, since the health, info and geo answers are made without a node
  // behind them.
  auto app = zapi::build_router(nullptr);
  auto r = app.answer(get("/health"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  auto head = get("/health");
  head.method = "HEAD";
  auto h = app.answer(head);  // the transport drops the body, keeping its length
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "OK");
}

// While no write can succeed both health answers keep their "OK" (the node
// answers) and say so in a header of their own; it goes once writes do.
TEST(BasicAnswers, HealthSaysWhenWritesAreRefused) {
  // A hold with one switch. The write mark stays 0 and after_sync calls done at once on the
  // calling thread, so the refused flag is the one thing that changes between rounds.
  struct Hold final : node::DurabilityHold {
    bool refused = false;
    std::uint64_t last_write_mark() const override { return 0; }
    void after_sync(std::uint64_t, Done done) override { done({}); }
    bool writes_refused() const override { return refused; }
  };
  auto state = std::make_shared<node::AppState>();
  auto hold = std::make_shared<Hold>();
  state->durable = hold;
  // The router is built once, before the rounds. The state and the test share the same hold, so
  // flipping its flag must show in the next answer without a rebuild.
  auto app = zapi::build_router(state);
  // The last false matters: it shows that the header goes away again after a refusal instead of
  // staying on.
  for (bool refused : {false, true, false}) {
    hold->refused = refused;
    for (const char* path : {"/health", "/api/health"}) {
      auto r = app.answer(get(path));
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body, "OK") << path;
      EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8") << path;
      const std::string* writes = r.header(zapi::kWritesHeader);
      if (refused) {
        // Stops the test on a missing header, because the next line dereferences the pointer.
        ASSERT_NE(writes, nullptr) << path;
        EXPECT_EQ(*writes, "refused") << path;
      } else {
        EXPECT_EQ(writes, nullptr) << path;
      }
    }
  }
}

TEST(BasicAnswers, JsonRpcInfoLayout) {
  std::string main = zapi::jsonrpc_info_text(1383295057);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // text begins with these lines.
  EXPECT_EQ(main.rfind("{\n  \"chain_id\": \"0x52736851\",\n  \"chain_id_decimal\": 1383295057,\n", 0), 0u);
  EXPECT_NE(main.find("  \"example\": {\n    \"id\": 1,\n    \"jsonrpc\": \"2.0\",\n    \"method\": "
                      "\"get_chain_info\",\n    \"params\": []\n  },\n"),
            std::string::npos);
  EXPECT_NE(main.find("\"name\": \"Zanvo Network Chain \xE2\x80\x94 JSON-RPC Endpoint\""), std::string::npos);
  EXPECT_NE(main.find("\"methods\": [\n    \"eth_chainId\",\n    \"eth_blockNumber\","), std::string::npos);
  EXPECT_NE(main.find("    \"get_transaction\"\n  ],\n  \"name\""), std::string::npos);
  EXPECT_EQ(main.back(), '}');
  EXPECT_TRUE(main.ends_with("\n  \"version\": \"3.2.1\"\n}"));
  // 22 method lines, four blanks deep.
  auto methods = nlohmann::json::parse(main)["methods"];
  EXPECT_EQ(methods.size(), 22u);
  // The next chain id up changes both forms together: 1383295058 is 0x52736852.
  std::string test = zapi::jsonrpc_info_text(1383295058);
  EXPECT_NE(test.find("\"chain_id\": \"0x52736852\""), std::string::npos);
  EXPECT_NE(test.find("\"chain_id_decimal\": 1383295058"), std::string::npos);

  auto app = zapi::build_router(nullptr);
  auto r = app.answer(get("/jsonrpc"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  // The prefix stops before the last hex digit, so both ids used above would pass; this checks the
  // route and its layout, not which chain a router without state reports.
  EXPECT_EQ(r.body.rfind("{\n  \"chain_id\": \"0x5273685", 0), 0u);
}

TEST(BasicAnswers, GeoCheckIsFixedButForTheTime) {
  // The clock holds seconds and nanoseconds. The answer gives milliseconds: 1780000000 s and
  // 123,456,789 ns become 1780000000123, and the other 456,789 ns are dropped.
  ztypes::FixedClock clock({1780000000, 123'456'789});
  std::string body = zapi::geo_check_text(clock);
  EXPECT_EQ(body,
            R"({"allowed":true,"compliance_tier":"standard","country":"XX","countryName":"Unknown",)"
            R"("detectedAt":1780000000123,"features":{"banking":{"allowed":true},"bridge":{"allowed":true},)"
            R"("faucet":{"allowed":true},"gaming":{"allowed":true},"governance":{"allowed":true},)"
            R"("nft":{"allowed":true},"paypal":{"allowed":true},"staking":{"allowed":true},)"
            R"("swap":{"allowed":true},"wallet":{"allowed":true}},"region":"unknown","restricted":false,)"
            R"("restrictionLevel":"none","warnings":[]})");
  // Key order is byte order at both levels: the text is what nlohmann writes.
  EXPECT_EQ(nlohmann::json::parse(body).dump(), body);

  auto app = zapi::build_router(nullptr);
  auto with_noise = get("/geo/check");
  // A country in the query, a language and a forwarded address are all hints of a place, and none
  // may change the answer.
  with_noise.query = "country=FR";
  with_noise.headers = {{"Accept-Language", "fr"}, {"X-Forwarded-For", "1.2.3.4"}};
  auto a = nlohmann::json::parse(app.answer(get("/geo/check")).body);
  auto b = nlohmann::json::parse(app.answer(with_noise).body);
  // The plain request was answered first, so its time may not be the later one; equal times are
  // fine when both fall in the same millisecond.
  EXPECT_LE(a["detectedAt"].get<std::int64_t>(), b["detectedAt"].get<std::int64_t>());
  // The time is the one field allowed to differ, so it is taken out before the objects are
  // compared. The trimmed object is used again below for the /api route.
  a.erase("detectedAt");
  b.erase("detectedAt");
  EXPECT_EQ(a, b);
  // One function behind both routes.
  auto api = nlohmann::json::parse(app.answer(get("/api/geo/check")).body);
  api.erase("detectedAt");
  EXPECT_EQ(api, a);
}

}  // namespace
