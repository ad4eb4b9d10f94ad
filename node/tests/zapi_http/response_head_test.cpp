// The answer's head written by hand must be the bytes Beast writes for it.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include "zapi/http/message.hpp"

namespace {

namespace beast_http = boost::beast::http;
using zapi::http::Header;
using zapi::http::Response;

// Compares the transport's own HTTP/1 head writer with Boost.Beast. This function builds the
// reference text from the same status, headers and body size, and streams only the message's base,
// which is the head without the body. The first test compares the two for each case, version and
// keep-alive choice; the second checks that refused input returns false and leaves the output
// string as it was.
std::string beast_head(const Response& r, unsigned version, bool keep_alive) {
  beast_http::response<beast_http::string_body> out{static_cast<beast_http::status>(r.status), version};
  // insert keeps repeated names and puts a namesake right after the last one, ignoring case: Vary,
  // x-one, vary, X-ONE, z comes out as Vary, vary, x-one, X-ONE, z.
  for (const auto& h : r.headers) out.insert(h.name, h.value);
  out.content_length(r.body.size());
  out.keep_alive(keep_alive);
  std::ostringstream text;
  text << out.base();
  return text.str();
}

TEST(ResponseHead, MatchesBeastByteForByte) {
  const std::vector<Header> cors = {{"content-type", "application/json"},
                                    {"access-control-allow-origin", "*"},
                                    {"access-control-expose-headers", "*"},
                                    {"vary", "origin, access-control-request-method, access-control-request-headers"}};
  struct Case {
    const char* name;
    int status;
    std::vector<Header> headers;
    std::string body;
  } cases[] = {
      {"json answer", 200, cors, R"({"jsonrpc":"2.0","result":true,"id":1})"},
      {"no headers, empty body", 204, {}, ""},
      {"refusal", 422, {{"content-type", "text/plain; charset=utf-8"}}, "Failed to deserialize"},
      {"namesakes apart", 200, {{"Vary", "a"}, {"x-one", "1"}, {"vary", "b"}, {"X-ONE", "2"}, {"z", "3"}}, "x"},
      {"values trimmed", 405, {{"allow", "  GET,HEAD \t"}, {"empty", ""}, {"tab", "\tv"}}, ""},
      {"status without a phrase", 299, {{"a", "b"}}, "body"},
      {"redirect", 308, {{"location", "/explorer/"}}, ""},
  };
  for (const auto& c : cases) {
    Response r;
    r.status = c.status;
    r.headers = c.headers;
    r.body = c.body;
    // HTTP/1.0 closes by default and HTTP/1.1 persists, so whether a Connection field is needed
    // depends on both loop values.
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        // The prefix shows that the head is appended and that what the string already held stays.
        std::string mine = "kept:";
        ASSERT_TRUE(zapi::http::write_http1_head(r, version, keep_alive, r.body.size(), mine)) << c.name;
        EXPECT_EQ(mine, "kept:" + beast_head(r, version, keep_alive))
            << c.name << " HTTP/" << version << (keep_alive ? " keep-alive" : " close");
      }
    }
  }
}

// Refused are fields that govern framing or the connection, in mixed case because names match
// without regard to it, and a value whose line break would start a header of its own.
TEST(ResponseHead, LeavesToBeastWhatItDoesNotWrite) {
  const std::vector<std::vector<Header>> refused = {
      {{"Connection", "upgrade"}},
      {{"content-length", "5"}},
      {{"Transfer-Encoding", "chunked"}},
      {{"x-bad", "a\r\nInjected: 1"}},
  };
  for (const auto& headers : refused) {
    Response r;
    r.headers = headers;
    std::string out = "unchanged";
    EXPECT_FALSE(zapi::http::write_http1_head(r, 11, true, 0, out)) << headers[0].name;
    EXPECT_EQ(out, "unchanged");
  }
  Response odd;
  // A status line has room for three digits only.
  odd.status = 1000;
  std::string out;
  EXPECT_FALSE(zapi::http::write_http1_head(odd, 11, true, 0, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
