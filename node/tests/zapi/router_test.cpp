// The route table and its rules, run in-process through the application.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "zapi/common/extract.hpp"
#include "zapi/router.hpp"

namespace {

// Splits the target at its first "?": "/whitepaper?x=1" gives path "/whitepaper" and query "x=1",
// while target keeps the whole text. Without a "?" the path is the whole target and the query
// stays empty. Nothing is percent-decoded here, so decoding is left to the router under test.
zapi::http::Request request(std::string method, std::string target, std::vector<zapi::http::Header> headers = {},
                       std::string body = {}) {
  zapi::http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Gives "" for a header that is missing, so a missing and an empty one look the same. Checks that
// a header is absent therefore ask r.header for a null pointer instead.
std::string header(const zapi::http::Response& r, std::string_view name) {
  const std::string* v = r.header(name);
  return v ? *v : "";
}

// The headers for answers other than OPTIONS. An OPTIONS answer carries allow-methods and
// allow-headers and has no expose-headers, so its test checks them itself. The null checks matter
// as much as the values: credentials and max-age must not be sent at all.
void expect_cors(const zapi::http::Response& r) {
  EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
  EXPECT_EQ(header(r, "access-control-expose-headers"), "*");
  EXPECT_EQ(header(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(r.header("access-control-allow-credentials"), nullptr);
  EXPECT_EQ(r.header("access-control-max-age"), nullptr);
}

TEST(RouteTable, HasThePathsOfEachGroup) {
  // These patterns carry no "/api" prefix: the table's "/jsonrpc" is served as "/api/jsonrpc" in
  // the built application.
  auto api = zapi::build_chain_router();
  std::set<std::string> api_paths;
  std::size_t api_methods = 0, api_posts = 0;
  for (const auto& r : api) {
    api_paths.insert(r.pattern);
    api_methods += r.methods.size();
    for (const auto& m : r.methods) api_posts += m.method == "POST";
  }
  EXPECT_EQ(api.size(), 41u);
  // The set drops duplicates, so the same number as the table's size means that no pattern is
  // listed twice.
  EXPECT_EQ(api_paths.size(), 41u);
  // One more method than there are routes: a path that takes both GET and POST is one route with
  // two methods, not two routes.
  EXPECT_EQ(api_methods, 42u);
  EXPECT_EQ(api_posts, 19u);
  auto app = zapi::build_router(nullptr);
  // The allow texts decide the route shapes.
  struct Case {
    const char* path;
    // The exact text, order included. HEAD stands beside GET wherever GET is served. An empty text
    // means that no route matches: a trailing slash ("/health/"), another case ("/Health"), an
    // empty parameter ("/block/") or a segment too many ("/block/42/extra") is enough for that.
    const char* allow;
  } cases[] = {
      {"/", "GET,HEAD,POST"},
      {"/jsonrpc", "GET,HEAD,POST"},
      {"/api/jsonrpc", "POST"},
      {"/api/governance/proposals", "GET,HEAD,POST"},
      {"/health", "GET,HEAD"},
      {"/claim", "POST"},
      {"/assets/chains/1383295057/logo.svg", "GET,HEAD"},
      {"/swagger-ui/swagger-ui.css", "GET,HEAD"},
      {"/landing/", "GET,HEAD"},
      {"/api/wallet/balance/x", "GET,HEAD"},
      {"/api", ""},
      {"/health/", ""},
      {"/Health", ""},
      {"/block/", ""},
      {"/block/42/extra", ""},
      {"/api/wallet/balance/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app.allow_text(c.path), c.allow) << c.path;
}

TEST(RouteTable, SharedHandlersAreOneFunction) {
  using Fn = zapi::http::Response (*)(const zapi::ApiRequest&);
  // Finds the function behind a route so that two routes can be compared by address. It relies on
  // handlers being stored as plain function pointers of type Fn: std::function gives its target
  // back only when asked for the exact type it holds.
  auto target = [](const std::vector<zapi::RouteSpec>& routes, std::string_view path, std::string_view method) {
    for (const auto& r : routes)
      if (r.pattern == path)
        for (const auto& m : r.methods)
          if (m.method == method) return *m.handler.target<Fn>();
    // No route with this path and method: null.
    return Fn{nullptr};
  };
  auto root = zapi::build_root_routes();
  auto api = zapi::build_chain_router();
  auto pages = zapi::build_page_routes();
  // The sizes are pinned, so adding or removing a route in either table means changing the number
  // here.
  EXPECT_EQ(root.size(), 27u);
  EXPECT_EQ(pages.size(), 20u);
  Fn rpc = target(root, "/", "POST");
  // Without this check, routes missing from both tables would give null twice and compare as equal
  // below.
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(target(root, "/jsonrpc", "POST"), rpc);
  EXPECT_EQ(target(api, "/jsonrpc", "POST"), rpc);
  EXPECT_EQ(target(root, "/claim", "POST"), target(root, "/faucet", "POST"));
  EXPECT_EQ(target(api, "/claim", "POST"), target(api, "/faucet", "POST"));
  // The same path in the two tables need not mean the same handler: "/claim" under /api is a
  // function of its own, and so are the four paths compared with EXPECT_NE further down.
  EXPECT_NE(target(api, "/claim", "POST"), target(root, "/claim", "POST"));
  for (const char* p : {"/fork/events", "/fork/count", "/fork/lock/verify", "/quarantine"})
    EXPECT_EQ(target(root, p, "GET"), target(api, p, "GET")) << p;
  for (const char* p : {"/health", "/chain/info", "/blocks", "/transactions"})
    EXPECT_NE(target(root, p, "GET"), target(api, p, "GET")) << p;
  EXPECT_EQ(target(root, "/geo/check", "GET"), target(api, "/geo/check", "GET"));
  EXPECT_EQ(target(root, "/chain/info", "GET"), target(root, "/get_chain_info", "GET"));
  EXPECT_EQ(target(root, "/validators", "GET"), target(root, "/get_validator_set", "GET"));
}

TEST(Router, MethodRefusalsCarryAllowAndCors) {
  auto app = zapi::build_router(nullptr);
  struct Case {
    const char* method;
    const char* path;
    // What the 405 must list. "/no/such/path" and "/apis" have no route but fall to the explorer
    // page, which takes GET and HEAD, so another method there gets a 405 and not a 404.
    const char* allow;
  } cases[] = {
      {"PUT", "/", "GET,HEAD,POST"},        {"POST", "/openapi.json", "GET,HEAD"},
      {"GET", "/api/jsonrpc", "POST"},      {"POST", "/apis", "GET,HEAD"},
      {"POST", "/block/42", "GET,HEAD"},    {"DELETE", "/no/such/path", "GET,HEAD"},
      {"POST", "/geo/check", "GET,HEAD"},   {"GET", "/claim", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = app.answer(request(c.method, c.path));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(header(r, "allow"), c.allow);
    EXPECT_EQ(r.body, "");
    expect_cors(r);
  }
}

TEST(Router, OptionsIsAnsweredByTheCorsLayer) {
  // Counted by both the route's handler and the fallback, so a zero at the end shows that neither
  // ran for any OPTIONS request.
  std::atomic<int> calls{0};
  auto app = zapi::make_application(nullptr,
                                    {{"/api/wallet/send-transaction",
                                      {{"POST", [&](const zapi::ApiRequest&) {
                                          ++calls;
                                          return zapi::http::Response{};
                                        }}}}},
                                    [&](const zapi::ApiRequest&) {
                                      ++calls;
                                      return zapi::http::Response{};
                                    });
  // Three cases with one answer: a bare OPTIONS, a browser's preflight naming its method, and a
  // path with no route. The answer depends on neither the route nor the request headers.
  for (auto req : {request("OPTIONS", "/api/wallet/send-transaction"),
                   request("OPTIONS", "/api/wallet/send-transaction", {{"Access-Control-Request-Method", "POST"}}),
                   request("OPTIONS", "/nowhere")}) {
    auto r = app.answer(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header(r, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(r, "access-control-allow-methods"), "*");
    EXPECT_EQ(header(r, "access-control-allow-headers"), "*");
    EXPECT_EQ(header(r, "vary"), "origin, access-control-request-method, access-control-request-headers");
    // Absent here, though the other answers carry it; this is why expect_cors is not used in this
    // test.
    EXPECT_EQ(r.header("access-control-expose-headers"), nullptr);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(Router, UnroutedGetsTheExplorerPage) {
  auto app = zapi::build_router(nullptr);
  // The page is fetched through the application and compared whole, so the test holds no copy of
  // its text and a change to the page does not break it.
  auto explorer = app.answer(request("GET", "/explorer"));
  // Among these are paths that only look like routed ones. "/apis", "/api-docs/nothing" and
  // "/jsonrpcx" begin with the letters of an API prefix but not with it as a whole segment, so
  // they get the page and not the JSON 404.
  for (const char* path : {"/block/42", "/tx/0xabc", "/address/zPub0000000000000000000000000000000000000000",
                           "/token/0x1003", "/block/", "/block/42/extra", "/health/", "/Health", "/apis",
                           "/api-docs/nothing", "/jsonrpcx", "/whitepaper?x=1"}) {
    SCOPED_TRACE(path);
    auto r = app.answer(request("GET", path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, explorer.body);
    expect_cors(r);
  }
}

// A path under the API prefixes that no route serves is a client's mistake:
// 404 with a JSON error whatever the method, never the explorer page.
TEST(Router, UnroutedApiPathsAnswer404WithJson) {
  auto app = zapi::build_router(nullptr);
  const struct {
    const char* method;
    // The prefixes are "/api" and "/jsonrpc" as whole segments. "/jsonrpc/" is already below the
    // prefix and unrouted, although "/jsonrpc" itself is served. The last case shows that a query
    // does not hide the prefix.
    const char* path;
  } cases[] = {
      {"GET", "/api"},           {"GET", "/api/"},          {"GET", "/api/no-such-route"},
      {"GET", "/api/wallet/balance/"}, {"POST", "/api"},     {"POST", "/api/no-such-route"},
      {"DELETE", "/api/wallet/accounts/x"}, {"GET", "/api/jsonrpc/x"}, {"GET", "/jsonrpc/"},
      {"POST", "/jsonrpc/extra"}, {"GET", "/api/no-such-route?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = app.answer(request(c.method, c.path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"No API route matches this path","success":false})");
    expect_cors(r);
  }
  // Routed API paths still answer as before.
  EXPECT_EQ(app.answer(request("GET", "/api/jsonrpc")).status, 405);
  EXPECT_EQ(app.answer(request("GET", "/jsonrpc")).status, 200);
}

TEST(Router, CorsReplacesAndAppends) {
  auto app = zapi::make_application(nullptr,
                                    {{"/logo", {{"GET", [](const zapi::ApiRequest&) {
                                        zapi::http::Response r;
                                        // The handler sets two headers that the CORS layer also
                                        // writes: the layer's allow-origin must take the place of
                                        // this one, while its vary is added after the handler's.
                                        r.add_header("Access-Control-Allow-Origin", "https://example.org");
                                        r.add_header("Vary", "accept");
                                        return r;
                                      }}}}},
                                    [](const zapi::ApiRequest&) { return zapi::http::Response{}; });
  auto r = app.answer(request("GET", "/logo"));
  int acao = 0;
  std::vector<std::string> vary;
  // Walks the whole list because a lookup by name gives back one value and would not show a second
  // header of the same name.
  for (const auto& h : r.headers) {
    if (zapi::http::iequals(h.name, "access-control-allow-origin")) {
      ++acao;
      EXPECT_EQ(h.value, "*");
    }
    if (zapi::http::iequals(h.name, "vary")) vary.push_back(h.value);
  }
  EXPECT_EQ(acao, 1);
  // Two separate headers, the handler's first. Replacing it would lose "accept", and a cache could
  // then mix up answers that depend on it.
  ASSERT_EQ(vary.size(), 2u);
  EXPECT_EQ(vary[0], "accept");
}

TEST(Router, MatchingPrecedenceAndDecodedParameters) {
  // Makes a handler that answers with its tag and then each parameter as " name=value", so the
  // body shows both which route won and what it was given. The tag is captured by value because
  // the handler outlives this call.
  auto echo = [](std::string tag) {
    return [tag](const zapi::ApiRequest& req) {
      zapi::http::Response r;
      r.body = tag;
      for (const auto& [k, v] : req.params) r.body += " " + k + "=" + v;
      return r;
    };
  };
  // ":address" is registered before "all", yet "/wallet/balance/all" must reach the literal route:
  // a literal segment wins whatever the order. "*rest" takes several segments but not an empty
  // rest, which has its own route here.
  auto app = zapi::make_application(nullptr,
                                    {{"/swagger-ui/", {{"GET", echo("start")}}},
                                     {"/swagger-ui/*rest", {{"GET", echo("file")}}},
                                     {"/wallet/balance/:address", {{"GET", echo("balance")}}},
                                     {"/wallet/balance/all", {{"GET", echo("all")}}}},
                                    echo("fallback"));
  struct Case {
    const char* target;
    int status;
    // Parameters arrive decoded: %41 becomes "A", %20 a blank, and %C3%A9 the two bytes of one
    // UTF-8 character. A "+" stays a plus, and the bad %FF in a query does no harm, as only the
    // path is decoded for parameters.
    const char* body;
  } cases[] = {
      {"/swagger-ui/", 200, "start"},
      {"/swagger-ui/index.css", 200, "file rest=index.css"},
      {"/swagger-ui/a/b%20c", 200, "file rest=a/b c"},
      {"/wallet/balance/all", 200, "all"},
      {"/wallet/balance/zPub%41bc", 200, "balance address=zPubAbc"},
      {"/wallet/balance/a+b?x=%FF", 200, "balance address=a+b"},
      {"/wallet/balance/%C3%A9", 200, "balance address=\xC3\xA9"},
      {"/wallet/balance/", 200, "fallback"},
      {"/swagger-ui", 200, "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = app.answer(request("GET", c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A lone FF byte is not valid UTF-8, so the request is refused before any handler sees the
  // parameter. Only the start of the text is pinned.
  auto bad = app.answer(request("GET", "/wallet/balance/%FF"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Invalid URL: ", 0), 0u);
  EXPECT_EQ(header(bad, "content-type"), "text/plain; charset=utf-8");
}

TEST(Router, ConflictingRegistrationIsRefused) {
  auto none = [](const zapi::ApiRequest&) { return zapi::http::Response{}; };
  // Refused although the methods differ: all methods of one path belong in a single route entry.
  EXPECT_THROW(zapi::make_application(nullptr, {{"/a", {{"GET", none}}}, {"/a", {{"POST", none}}}}, none),
               std::logic_error);
  // Parameter names do not tell patterns apart: "/a/:x" and "/a/:y" match the same paths.
  EXPECT_THROW(zapi::make_application(nullptr, {{"/a/:x", {{"GET", none}}}, {"/a/:y", {{"GET", none}}}}, none),
               std::logic_error);
}

TEST(Router, BlockingRoutesAreDeferredAndFreeOnesAreNot) {
  // Calling the application, rather than its answer(), gives either a finished response or work
  // for later. The deferred work is only looked at here and never run, so the null state is not
  // put to use.
  auto app = zapi::build_router(nullptr);
  EXPECT_TRUE(std::holds_alternative<zapi::http::Response>(app(request("GET", "/health"))));
  EXPECT_TRUE(std::holds_alternative<zapi::http::Response>(app(request("GET", "/geo/check"))));
  EXPECT_TRUE(std::holds_alternative<zapi::http::Response>(app(request("GET", "/jsonrpc"))));
  EXPECT_TRUE(std::holds_alternative<zapi::http::Deferred>(app(request("GET", "/chain/info"))));
  EXPECT_TRUE(std::holds_alternative<zapi::http::Deferred>(
      app(request("POST", "/jsonrpc", {{"Content-Type", "application/json"}}, "{}"))));
  // A refused body never reaches the worker pool.
  EXPECT_TRUE(std::holds_alternative<zapi::http::Response>(app(request("POST", "/jsonrpc", {}, "{}"))));
}

TEST(Router, JsonRoutesCheckContentTypeAndSizeFirst) {
  std::atomic<int> calls{0};
  // Serves as both route and fallback, so a refused request that slipped through to either would
  // be counted.
  auto handler = [&](const zapi::ApiRequest&) {
    ++calls;
    return zapi::text_response(200, "ran");
  };
  auto app = zapi::make_application(nullptr, {{"/j", {{"POST", handler, zapi::BodyKind::Json}}}}, handler);
  struct Case {
    std::vector<zapi::http::Header> headers;
    // What is known of the body's arrival. TooLarge must give 413 even though the text held in
    // this request is short.
    zapi::http::BodyState state;
    int status;
    std::string body;
    // Most cases send this small valid body, so the header or the state alone decides the result.
    // The last case sends 2,097,153 blanks, one byte more than 2 MiB.
    std::string sent = "{}";
  } cases[] = {
      {{}, zapi::http::BodyState::Complete, 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "text/plain"}}, zapi::http::BodyState::Complete, 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "text/json"}}, zapi::http::BodyState::Complete, 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "application/x-json"}}, zapi::http::BodyState::Complete, 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "application/json\x01"}}, zapi::http::BodyState::Complete, 415, "Expected request with `Content-Type: application/json`"},
      // Only the first Content-Type counts.
      {{{"Content-Type", "text/plain"}, {"Content-Type", "application/json"}}, zapi::http::BodyState::Complete, 415,
       "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "application/json"}}, zapi::http::BodyState::Complete, 200, "ran"},
      {{{"content-type", "Application/JSON; charset=utf-8"}}, zapi::http::BodyState::Complete, 200, "ran"},
      {{{"Content-Type", "application/ld+json"}}, zapi::http::BodyState::Complete, 200, "ran"},
      {{{"Content-Type", "application/json"}}, zapi::http::BodyState::TooLarge, 413,
       "Failed to buffer the request body: length limit exceeded"},
      // Read whole, yet past the limit.
      {{{"Content-Type", "application/json"}}, zapi::http::BodyState::Complete, 413,
       "Failed to buffer the request body: length limit exceeded", std::string(2'097'153, ' ')},
  };
  // Grows by one for each case that expects 200. Matching it against the handler's own count at
  // the end shows that no refused request ran the handler.
  int expected_calls = 0;
  for (const auto& c : cases) {
    auto req = request("POST", "/j", c.headers, c.sent);
    req.body_state = c.state;
    auto r = app.answer(req);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
    }
    expected_calls += c.status == 200;
  }
  EXPECT_EQ(calls.load(), expected_calls);
}

TEST(Extractor, AnyJsonValue) {
  auto json_request = [](std::string body) {
    return request("POST", "/claim", {{"Content-Type", "application/json"}}, std::move(body));
  };
  // Blanks around the value are allowed; other text after it is not, as "{} x" below shows.
  auto ok = zapi::read_any_json(json_request(R"( {"address":"zPub1"} )"));
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(ok));
  EXPECT_EQ(std::get<nlohmann::json>(ok)["address"], "zPub1");

  // Cut short, empty, trailing text, nesting without end, and numbers too large for a double. The
  // last two strings are given their length (10 and 1) so that the NUL byte stays inside: a parser
  // that stopped at it would take "{}" and miss the rest.
  for (std::string bad : {std::string("{"), std::string(""), std::string("{} x"), std::string(100'000, '['),
                          std::string(R"({"a":4E442444})"), std::string("[-1e400]"),
                          std::string("{}\0garbage", 10), std::string("\0", 1)}) {
    auto r = zapi::read_any_json(json_request(bad));
    // Only the first ten characters are printed, as one of the inputs is 100,000 long.
    ASSERT_TRUE(std::holds_alternative<zapi::BodyRefusal>(r)) << bad.substr(0, 10);
    EXPECT_EQ(std::get<zapi::BodyRefusal>(r).status, 400);
    EXPECT_EQ(std::get<zapi::BodyRefusal>(r).text.rfind("Failed to parse the request body as JSON: ", 0), 0u);
  }
  // The depth limit from both sides: 127 nested arrays are read, and 129 are refused although the
  // text is well formed.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(std::holds_alternative<nlohmann::json>(zapi::read_any_json(json_request(deep))));
  std::string too_deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(std::holds_alternative<zapi::BodyRefusal>(zapi::read_any_json(json_request(too_deep))));

  // The body is valid JSON, so the 415 can come only from the missing content type.
  auto untyped = zapi::read_any_json(request("POST", "/claim", {}, "{}"));
  EXPECT_EQ(std::get<zapi::BodyRefusal>(untyped).status, 415);
  // The caller's reason is kept word for word behind a fixed opening, which differs from the one
  // for text that is not JSON at all.
  EXPECT_EQ(zapi::data_refusal("missing field `params` at line 1 column 2").text,
            "Failed to deserialize the JSON body into the target type: missing field `params` at line 1 column 2");
  EXPECT_EQ(zapi::query_refusal("x").text, "Failed to deserialize query string: x");
  EXPECT_EQ(zapi::query_refusal("x").status, 400);
}

}  // namespace
