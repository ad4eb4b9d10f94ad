// An HTTP request as the transport hands it to the application: method,
// target, Content-Type and body, through the route match (path parameters,
// method refusal, OPTIONS, fallback), the percent and query decoding, and the
// JSON body check. Never a 500 or an unknown status; decoded parameters are
// valid UTF-8; a body the check lets through and that the body reader takes is JSON that an independent reader
// (nlohmann) accepts.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zapi/common/extract.hpp"
#include "zapi/router.hpp"
#include "ztypes/utf8.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_http: %s\n", what.c_str());
  std::abort();
}

// A UTF-8 check written apart from the node's (RFC 3629: no overlongs, no
// surrogates, nothing above U+10FFFF).
bool utf8_reference(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xc2 && c <= 0xdf) { n = 1; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { n = 2; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { n = 3; cp = c & 0x07; }
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

const zapi::Application& app() {
  static const zapi::Application application = [] {
    auto echo = [](const zapi::ApiRequest& r) {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : r.params) {
        if (!utf8_reference(v)) fail("a path parameter is not valid UTF-8");
        out[k] = v;
      }
      return zapi::json_response(200, out);
    };
    auto body_echo = [](const zapi::ApiRequest& r) {
      auto read = zapi::read_any_json(r.http);
      // nlohmann takes a NUL byte for the end of the text, so it cannot judge those.
      if (std::holds_alternative<nlohmann::json>(read) &&
          (!nlohmann::json::accept(r.http.body) || r.http.body.find('\0') != std::string::npos))
        fail("a body the JSON reader took is not JSON");
      return zapi::text_response(200, "ok");
    };
    std::vector<zapi::RouteSpec> routes = {
        {"/api/balance/:address", {{"GET", echo}}},
        {"/api/blocks/:height/tx/:index", {{"GET", echo}, {"DELETE", echo}}},
        {"/files/*rest", {{"GET", echo}}},
        {"/jsonrpc", {{"POST", body_echo, zapi::BodyKind::Json}}},
    };
    return zapi::make_application(nullptr, std::move(routes),
                                  [](const zapi::ApiRequest&) { return zapi::text_response(404, "fallback"); });
  }();
  return application;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // method \n target \n content-type \n body
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto take_line = [&in] {
    const auto nl = in.find('\n');
    std::string line(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    return line;
  };
  zapi::http::Request request;
  request.method = take_line();
  request.target = take_line();
  const std::string content_type = take_line();
  request.body = std::string(in);
  const auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  if (!content_type.empty()) request.headers.push_back({"Content-Type", content_type});
  request.remote_address = "127.0.0.1";
  request.remote_is_loopback = true;

  // The decoders on their own.
  const std::string decoded = zapi::http::percent_decode(request.path);
  (void)decoded;
  for (const auto& [k, v] : zapi::http::decode_query(request.query))
    if (!utf8_reference(k) || !utf8_reference(v)) fail("a query pair is not valid UTF-8");
  if (ztypes::is_valid_utf8(request.target) != utf8_reference(request.target))
    fail("the UTF-8 check disagrees with the reference on: " + request.target);

  const zapi::http::Response response = app().answer(request);
  if (response.status < 100 || response.status > 599 || response.status == 500)
    fail("status " + std::to_string(response.status) + " for " + request.method + " " + request.target);
  return 0;
}
