// The answers through the application's route table, as a client sees them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "answers_fixture.hpp"
#include "node/node_context.hpp"
#include "zapi/router.hpp"

namespace {

using answers_test::ChainFixture;

// A node with its route table but no socket. The constructor moves the chain out of the fixture
// into the node's state, so a test must reach the chain through state afterwards. The application
// is optional because it can be built only once that state exists.
struct RoutedChain {
  ChainFixture fixture;
  std::shared_ptr<node::AppState> state;
  std::optional<zapi::Application> app;

  RoutedChain() {
    state = node::new_node_context(std::move(fixture.chain)).state;
    app.emplace(zapi::build_router(state));
  }

  // Splits the target at the first '?': "/blocks?limit=1" gives path "/blocks" and query
  // "limit=1". Without a '?' the path is the whole target and the query is left unset. The request
  // claims to come from loopback.
  zapi::http::Response get(std::string target, std::vector<zapi::http::Header> headers = {}, std::string method = "GET") {
    zapi::http::Request request;
    request.method = std::move(method);
    request.target = target;
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.headers = std::move(headers);
    request.remote_address = "127.0.0.1";
    request.remote_is_loopback = true;
    return app->answer(std::move(request));
  }
};

std::string header(const zapi::http::Response& r, std::string_view name) {
  const std::string* value = r.header(name);
  return value ? *value : std::string("<none>");
}

TEST(AnswerRoutes, TwinRoutesAnswerTheSameBytes) {
  RoutedChain node;
  const auto stats = node.get("/chain/info");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(header(stats, "content-type"), "application/json");
  EXPECT_EQ(stats.body, node.get("/get_chain_info").body);
  EXPECT_EQ(node.get("/validators").body, node.get("/get_validator_set").body);
  // Query parameters do not change these answers, not even a limit on /blocks.
  EXPECT_EQ(node.get("/get_total_supply?x=1&y").body, node.get("/get_total_supply").body);
  EXPECT_EQ(node.get("/blocks?limit=1").body, node.get("/blocks").body);
}

TEST(AnswerRoutes, RootAnswersJsonOrTheStartPage) {
  RoutedChain node;
  const auto json = node.get("/", {{"Accept", "application/json"}});
  EXPECT_EQ(header(json, "content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(json.body)["status"], "running");
  // An Accept value that lists text/html among other types gets the page, the same bytes as
  // /index.html.
  const auto page = node.get("/", {{"Accept", "text/html,application/xhtml+xml;q=0.9"}});
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, node.get("/index.html").body);
  // Only the first Accept header counts.
  const auto second = node.get("/", {{"Accept", "application/json"}, {"Accept", "text/html"}});
  EXPECT_EQ(header(second, "content-type"), "application/json");
}

TEST(AnswerRoutes, EveryChainReadIsJson) {
  RoutedChain node;
  for (const char* path : {"/node_identity", "/get_dynamic_rate", "/get_genesis_info", "/get_total_supply",
                           "/get_vesting_info", "/get_latest_block", "/get_staking_info", "/blocks",
                           "/transactions", "/validators"}) {
    const auto r = node.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(header(r, "content-type"), "application/json") << path;
    // accept() checks the syntax without throwing, so a bad body fails its own path and the loop
    // goes on to the next.
    EXPECT_TRUE(nlohmann::json::accept(r.body)) << path;
    // No line break may appear in the body, which rules out indented output.
    EXPECT_EQ(r.body.find('\n'), std::string::npos) << path;
  }
  // HEAD is answered on a route that is otherwise read with GET.
  EXPECT_EQ(node.get("/get_latest_block", {}, "HEAD").status, 200);
}

}  // namespace
