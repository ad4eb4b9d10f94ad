// The application behind the real transport: the same answers over HTTP/1.1,
// HTTP/2 and HTTPS, HEAD lengths, and the body limit on a JSON route.
#include <gtest/gtest.h>

#include <filesystem>

#include "zapi/router.hpp"
#include "zapi_http/http_client.hpp"
#include "zapi_http/server_fixture.hpp"
#include "support/prerequisite.hpp"

using namespace ztest_http;
namespace fs = std::filesystem;

namespace {

// Googletest builds a new fixture object for each TEST_F, so every test here talks to its own
// server and leaves nothing behind for the next one.
class Served : public ::testing::Test {
 protected:
  void SetUp() override { server.start(zapi::build_router(nullptr).handler()); }
  TestServer server;
};

TEST_F(Served, HealthOverEachProtocolWithCors) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    FetchOptions o;
    // Prior knowledge means the client speaks HTTP/2 from the first byte on the plain connection,
    // with no upgrade from HTTP/1.1.
    o.http2_prior_knowledge = h2;
    auto r = fetch(server.url("/health"), o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-expose-headers"), "*");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    // The options are reused, so the HEAD request goes over the same protocol as the GET. It must
    // announce the 2 bytes of "OK" while carrying no body.
    o.head = true;
    auto h = fetch(server.url("/health"), o);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-length"), "2");
    EXPECT_EQ(h.body, "");
  }
}

TEST_F(Served, RefusalsOverTheWire) {
  FetchOptions put;
  put.method = "PUT";
  auto r = fetch(server.url("/"), put);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("allow"), "GET,HEAD,POST");
  EXPECT_EQ(r.body, "");

  FetchOptions options;
  options.method = "OPTIONS";
  auto o = fetch(server.url("/api/wallet/send-transaction"), options);
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.header("access-control-allow-methods"), "*");

  // 415 without a JSON type, 413 one byte past 2 MiB, on both protocols.
  for (bool h2 : {false, true}) {
    // Built anew in each pass, because the JSON type and the large body set further down would
    // otherwise reach the second protocol's 415 case.
    FetchOptions post;
    post.method = "POST";
    post.send_body = true;
    post.http2_prior_knowledge = h2;
    post.body = "{}";
    auto untyped = fetch(server.url("/api/wallet/create-account"), post);
    EXPECT_EQ(untyped.status, 415);
    EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
    post.headers = {"Content-Type: application/json"};
    // 2 MiB is 2 * 1,048,576 = 2,097,152 bytes, so this body is one byte over. The JSON type is
    // set first, so the length is what gets refused and not the type.
    post.body = std::string(2'097'153, ' ');
    auto big = fetch(server.url("/jsonrpc"), post);
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  }
}

TEST(ServedTls, HttpsAnswersLikePlain) {
  ZTEST_REQUIRE(std::system("openssl version >/dev/null 2>&1") == 0, "the openssl command is not available");
  // The process id keeps test processes running at the same time out of each other's key and
  // certificate files.
  fs::path dir = fs::temp_directory_path() / ("zapi-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string d = dir.string();
  // With -nodes the key is written unencrypted, and -subj supplies the name, so openssl has no
  // reason to stop and prompt.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -keyout " + d + "/key.pem -out " + d +
                         "/cert.pem -days 2 -nodes -subj /CN=localhost >/dev/null 2>&1")
                            .c_str()),
            0);
  auto tls = zapi::http::load_tls_config(d + "/cert.pem", d + "/key.pem");
  // Must stop the test here, since *tls is dereferenced below.
  ASSERT_TRUE(tls.ok());
  TestServer plain, secure;
  plain.start(zapi::build_router(nullptr).handler());
  secure.start(zapi::build_router(nullptr).handler(), {}, *tls);
  FetchOptions insecure;
  // The certificate is self-signed, so ordinary verification would have no trusted issuer to
  // accept.
  insecure.insecure_tls = true;
  for (const char* path : {"/health", "/jsonrpc", "/block/42", "/api/no-such-path", "/openapi.json"}) {
    auto p = fetch(plain.url(path));
    auto s = fetch(secure.url(path, true), insecure);
    EXPECT_EQ(p.status, s.status) << path;
    EXPECT_EQ(p.body, s.body) << path;
  }
  EXPECT_TRUE(secure.log.err_lines().empty());
  fs::remove_all(dir);
}

}  // namespace
