// The frames a client sends after the HTTP/2 connection preface, through the
// server session and its callbacks, read in pieces the way a connection reads
// them. The handler answers like the application (routes, deferred work, a
// handler that throws, bodies larger than a flow-control window). Beyond no
// crash: each stream gets at most one answer, with the status and length the
// handler gave; in a session without resets or errors every completed request
// gets exactly one; the request callback runs only while bytes are fed and
// never once the session failed; the session keeps no more streams than it
// allows and lets closed ones go, hands over no more header or body bytes
// than its limits, and its memory stays bounded; no answer is left pending.
#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "zapi/common/api_request.hpp"
#include "zapi/http/h2_session.hpp"
#include "zapi/router.hpp"

namespace {

using zapi::http::H2Limits;
using zapi::http::H2Session;
using zapi::http::Request;
using zapi::http::Response;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_h2: %s\n", what.c_str());
  std::abort();
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Small limits, so that fuzzed inputs reach them.
constexpr H2Limits kLimits{1024, 4096, 8};
constexpr std::size_t kBigBody = 70'000;  // beyond the initial window of 65535
// Live heap bytes one session may add: the streams' requests and answers and
// nghttp2's own state, far below what unbounded header or body growth takes.
constexpr long long kMemoryBound = 4ll << 20;

long long live_bytes = 0;
void on_malloc(const volatile void*, std::size_t size) { live_bytes += static_cast<long long>(size); }
void on_free(const volatile void* p) { live_bytes -= static_cast<long long>(__sanitizer_get_allocated_size(p)); }
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

const zapi::Application& app() {
  static const zapi::Application application = [] {
    auto echo = [](const zapi::ApiRequest& r) {
      return zapi::text_response(200, r.http.method + " " + r.http.path + " " + std::to_string(r.http.body.size()));
    };
    auto method = [](std::string name, zapi::RouteHandler handler, zapi::BodyKind body, bool blocking) {
      zapi::RouteMethod m;
      m.method = std::move(name);
      m.handler = std::move(handler);
      m.body = body;
      m.blocking = blocking;  // answered through the worker pool
      return m;
    };
    std::vector<zapi::RouteSpec> routes = {
        {"/api/item/:id", {method("GET", echo, zapi::BodyKind::None, false),
                           method("DELETE", echo, zapi::BodyKind::None, true)}},
        {"/api/rpc", {method("POST", echo, zapi::BodyKind::Json, true)}},
    };
    return zapi::make_application(nullptr, std::move(routes),
                                  [](const zapi::ApiRequest&) { return zapi::text_response(404, "not found"); });
  }();
  return application;
}

struct Expected {
  int status = 0;
  std::size_t length = 0;
  bool head = false;
};

// The server's side of the connection as a client sees it.
struct ServerView {
  nghttp2_hd_inflater* inflater = nullptr;
  std::string pending;  // bytes not yet parsed as whole frames
  bool settings_seen = false;
  std::int32_t block_stream = 0;  // a header block waiting for CONTINUATION
  bool block_end_stream = false;
  std::string block;
  std::map<std::int32_t, int> statuses;  // each stream's answer
  std::map<std::int32_t, std::string> lengths;
  std::map<std::int32_t, std::size_t> data;
  std::set<std::int32_t> ended;  // END_STREAM sent
  std::set<std::int32_t> reset;
  bool goaway = false;

  ServerView() {
    if (nghttp2_hd_inflate_new(&inflater) != 0) fail("no inflater");
  }
  ~ServerView() { nghttp2_hd_inflate_del(inflater); }

  void header_block(std::int32_t sid, bool end_stream) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    std::string status, length;
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (n < 0) fail("the server's header block does not decode");
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":status") status = value;
        if (name == "content-length") {
          if (!length.empty()) fail("two content-length headers");
          length = value;
        }
        for (char c : name)
          if (c >= 'A' && c <= 'Z') fail("an upper-case header name in HTTP/2: " + std::string(name));
        if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade")
          fail("a connection-specific header in HTTP/2: " + std::string(name));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      if (n == 0 && left == 0) fail("a header block cut short");
    }
    if (statuses.count(sid)) fail("a second header block on stream " + std::to_string(sid));
    if (status.size() != 3 || status.find_first_not_of("0123456789") != std::string::npos || status < "200" ||
        status > "599")
      fail("invalid status '" + status + "'");
    statuses[sid] = std::stoi(status);
    lengths[sid] = length;
    if (end_stream) ended.insert(sid);
  }

  void take(const std::string& out) {
    pending += out;
    std::size_t pos = 0;
    while (pending.size() - pos >= 9) {
      auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(pending[pos + i]); };
      const std::size_t len = std::size_t(b(0)) << 16 | std::size_t(b(1)) << 8 | b(2);
      const std::uint8_t type = b(3), flags = b(4);
      const std::int32_t sid = static_cast<std::int32_t>((std::uint32_t(b(5)) << 24 | std::uint32_t(b(6)) << 16 |
                                                          std::uint32_t(b(7)) << 8 | b(8)) & 0x7fffffffu);
      if (pending.size() - pos < 9 + len) break;
      std::string_view payload(pending.data() + pos + 9, len);
      pos += 9 + len;
      if (!settings_seen && type != NGHTTP2_SETTINGS) fail("the server did not start with SETTINGS");
      settings_seen = true;
      if (block_stream != 0 && (type != NGHTTP2_CONTINUATION || sid != block_stream))
        fail("a header block interrupted");
      if (ended.count(sid) && (type == NGHTTP2_DATA || type == NGHTTP2_HEADERS))
        fail("a frame after END_STREAM on stream " + std::to_string(sid));
      auto unpad = [&] {
        if (!(flags & NGHTTP2_FLAG_PADDED)) return;
        if (payload.empty() || std::size_t(std::uint8_t(payload[0])) + 1 > payload.size()) fail("bad padding");
        payload = payload.substr(1, payload.size() - 1 - std::uint8_t(payload[0]));
      };
      switch (type) {
        case NGHTTP2_DATA:
          unpad();
          if (!statuses.count(sid)) fail("DATA before the answer's headers");
          data[sid] += payload.size();
          if (flags & NGHTTP2_FLAG_END_STREAM) ended.insert(sid);
          break;
        case NGHTTP2_HEADERS:
          unpad();
          if (flags & NGHTTP2_FLAG_PRIORITY) payload.remove_prefix(std::min<std::size_t>(5, payload.size()));
          block.assign(payload);
          block_end_stream = flags & NGHTTP2_FLAG_END_STREAM;
          block_stream = sid;
          [[fallthrough]];
        case NGHTTP2_CONTINUATION:
          if (type == NGHTTP2_CONTINUATION) block.append(payload);
          if (flags & NGHTTP2_FLAG_END_HEADERS) {
            block_stream = 0;
            header_block(sid, block_end_stream);
          }
          break;
        case NGHTTP2_RST_STREAM:
          reset.insert(sid);
          break;
        case NGHTTP2_GOAWAY:
          goaway = true;
          break;
        case NGHTTP2_PUSH_PROMISE:
          fail("a server push");
        default:
          break;
      }
    }
    pending.erase(0, pos);
  }
};

// What the client's frames say, parsed apart from the session: the streams
// whose request was complete, and whether the session is one without resets,
// GOAWAY or anything cut short.
struct ClientView {
  std::set<std::int32_t> completed;
  std::size_t opened = 0;
  bool clean = true;

  explicit ClientView(std::string_view in) {
    std::set<std::int32_t> open;
    std::int32_t last_opened = 0;
    std::int32_t block_stream = 0;
    bool block_end_stream = false;
    while (!in.empty()) {
      if (in.size() < 9) {
        clean = false;
        return;
      }
      auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
      const std::size_t len = std::size_t(b(0)) << 16 | std::size_t(b(1)) << 8 | b(2);
      const std::uint8_t type = b(3), flags = b(4);
      const auto sid = static_cast<std::int32_t>((std::uint32_t(b(5)) << 24 | std::uint32_t(b(6)) << 16 |
                                                  std::uint32_t(b(7)) << 8 | b(8)) & 0x7fffffffu);
      if (in.size() < 9 + len) {
        clean = false;
        return;
      }
      in.remove_prefix(9 + len);
      if (type == NGHTTP2_RST_STREAM || type == NGHTTP2_GOAWAY || type == NGHTTP2_PUSH_PROMISE) clean = false;
      // A stream opens with a HEADERS frame on a higher odd id; nghttp2
      // ignores one on a lower id.
      if (type == NGHTTP2_HEADERS && sid % 2 == 1 && sid > last_opened) {
        open.insert(sid);
        ++opened;
        last_opened = sid;
      }
      // A header block counts once its last frame is in.
      if (type == NGHTTP2_HEADERS) {
        block_stream = sid;
        block_end_stream = flags & NGHTTP2_FLAG_END_STREAM;
      }
      if (type == NGHTTP2_DATA && (flags & NGHTTP2_FLAG_END_STREAM) && open.count(sid)) completed.insert(sid);
      if ((type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) && (flags & NGHTTP2_FLAG_END_HEADERS)) {
        if (block_end_stream && open.count(block_stream)) completed.insert(block_stream);
        block_stream = 0;
      }
    }
    if (block_stream != 0) clean = false;
  }
};

struct Harness {
  H2Session* session = nullptr;
  bool feeding = false;
  bool failed = false;  // a feed reported a fatal error
  bool goaway_before_feed = false;
  std::map<std::int32_t, Expected> answers;
  std::set<std::int32_t> handler_resets;
  std::map<std::int32_t, std::pair<Response, bool>> deferred;  // answer, HEAD

  void answer(std::int32_t id, Response r, bool head) {
    if (answers.count(id) || handler_resets.count(id)) fail("a stream answered twice");
    answers[id] = {r.status, r.body.size(), head};
    session->respond(id, std::move(r), head);
  }

  void on_request(std::int32_t id, Request&& req) {
    if (!feeding) fail("the request callback ran outside feed()");
    if (failed || goaway_before_feed) fail("the request callback ran after the session ended");
    if (answers.count(id) || handler_resets.count(id) || deferred.count(id))
      fail("two requests on stream " + std::to_string(id));
    if (req.http_version != 20) fail("not marked HTTP/2");
    if (req.method.empty()) fail("a request without a method");
    std::size_t header_bytes = 0;
    for (const auto& h : req.headers) header_bytes += h.name.size() + h.value.size() + 32;
    if (header_bytes > kLimits.header_limit) fail("more header bytes than the limit reached the handler");
    if (req.body.size() > kLimits.body_limit) fail("a body beyond the limit reached the handler");
    if (req.body_state == zapi::http::BodyState::TooLarge && !req.body.empty()) fail("a too-large body kept");
    if (req.target.size() > kLimits.header_limit) fail("a target beyond the header limit");
    const bool head = req.method == "HEAD";
    const std::string path = req.path;
    // A few paths answer in the ways a transport must cope with; everything
    // else (an empty path of CONNECT, "*" of OPTIONS) goes to the routes.
    const char mode = path.size() >= 2 && path[0] == '/' && std::string_view("tdbse").find(path[1]) != std::string_view::npos
                          ? path[1]
                          : 'a';
    if (mode == 'a') {
      req.remote_address = "127.0.0.1";
      req.remote_is_loopback = true;
      auto reply = app()(std::move(req));
      auto* now = std::get_if<Response>(&reply);
      Response r = now ? std::move(*now) : std::get<zapi::http::Deferred>(reply)();
      if (r.status == 500) fail("status 500 from the routes");
      if (now)
        answer(id, std::move(r), head);
      else
        deferred[id] = {std::move(r), head};
      return;
    }
    Response r;
    r.set_header("Content-Type", "text/plain");
    switch (mode) {
      case 't':  // a handler that throws: the transport resets the stream
        handler_resets.insert(id);
        session->reset(id);
        return;
      case 'd':  // work for the pool: answered between reads
        r.body = req.method + " " + req.target + " " + req.body;
        deferred[id] = {std::move(r), head};
        return;
      case 'b':
        r.body.assign(kBigBody, 'b');
        break;
      case 's':  // a status of the handler's choice
        r.status = 200 + (path.size() > 2 ? static_cast<unsigned char>(path[2]) % 400 : 0);
        r.body = "status";
        break;
      default:  // headers the transport must drop or lower-case for HTTP/2
        r.add_header("Connection", "keep-alive");
        r.add_header("Content-Length", "999");
        r.add_header("X-Echo-Method", req.method);
        r.body = req.body;
        break;
    }
    answer(id, std::move(r), head);
  }

  void deliver_deferred() {
    auto ready = std::move(deferred);
    deferred.clear();
    for (auto& [id, r] : ready) answer(id, std::move(r.first), r.second);
  }
};

void check_bounds(const H2Session& s, long long base) {
  if (s.streams() > kLimits.max_streams) fail("the session keeps " + std::to_string(s.streams()) + " streams");
  if (live_bytes - base > kMemoryBound) fail("the session holds " + std::to_string(live_bytes - base) + " bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)hooks_installed;
  (void)app();
  std::string in(kPreface);
  in.append(reinterpret_cast<const char*>(data), size);
  // Reads of varying size: a frame may arrive in pieces.
  const std::size_t chunk = size == 0 ? 1 : 64 * (1 + data[size - 1] % 64);
  const ClientView client(std::string_view(in).substr(kPreface.size()));

  Harness h;
  ServerView view;
  const long long base = live_bytes;
  {
    H2Session session(kLimits, nullptr, [&h](std::int32_t id, Request&& req) { h.on_request(id, std::move(req)); });
    h.session = &session;
    if (!session.start()) fail("the session did not start");
    view.take(session.take_output());
    for (std::size_t off = 0; off < in.size() && !h.failed; off += chunk) {
      const std::size_t n = std::min(chunk, in.size() - off);
      h.goaway_before_feed = view.goaway;
      h.feeding = true;
      h.failed = !session.feed(reinterpret_cast<const std::uint8_t*>(in.data() + off), n);
      h.feeding = false;
      check_bounds(session, base);
      view.take(session.take_output());
      h.deliver_deferred();
      view.take(session.take_output());
      check_bounds(session, base);
    }
    h.deliver_deferred();
    for (std::string out; !(out = session.take_output()).empty();) view.take(out);
    if (session.pending() != 0) fail("answers left pending: " + std::to_string(session.pending()));
    // Streams ended both ways are closed and must be let go; one more may
    // have begun in a frame cut short.
    std::size_t closed = 0;
    for (std::int32_t id : client.completed) closed += view.ended.count(id);
    if (session.streams() + closed > client.opened + 1)
      fail(std::to_string(session.streams()) + " streams kept after " + std::to_string(closed) + " closed");
    h.session = nullptr;
  }

  for (const auto& [id, status] : view.statuses) {
    auto it = h.answers.find(id);
    if (it == h.answers.end()) {
      if (status != 431) fail("an answer on stream " + std::to_string(id) + " that no handler gave");
      continue;
    }
    if (status != it->second.status) fail("status " + std::to_string(status) + " sent for " + std::to_string(it->second.status));
    if (view.lengths[id] != std::to_string(it->second.length)) fail("content-length '" + view.lengths[id] + "'");
    if (view.ended.count(id) && view.data[id] != (it->second.head ? 0 : it->second.length))
      fail("a body of " + std::to_string(view.data[id]) + " bytes for a length of " + std::to_string(it->second.length));
  }
  if (h.failed || view.goaway || !view.reset.empty() || !client.clean) return 0;
  for (std::int32_t id : client.completed) {
    if (h.handler_resets.count(id)) continue;
    if (!view.statuses.count(id)) fail("a completed request on stream " + std::to_string(id) + " got no answer");
  }
  for (const auto& [id, e] : h.answers)
    if (!view.statuses.count(id)) fail("the answer on stream " + std::to_string(id) + " was not sent");
  return 0;
}
