// Matching, dispatch, method refusal, HEAD, OPTIONS and CORS of the HTTP
// application.
#include "zapi/router.hpp"

#include <future>
#include <map>
#include <optional>
#include <vector>
#include <stdexcept>

#include "node/chain_lock.hpp"
#include "zapi/common/extract.hpp"
#include "zapi/rpc/chain_index.hpp"
#include "node/relay.hpp"
#include "zapi/common/unknown_outcome.hpp"
#include "zapi/sent_to_relays.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/utf8.hpp"

namespace zapi {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

struct Route {
  std::string pattern;
  std::vector<RouteMethod> methods;
  std::string allow;  // "GET,HEAD,POST"
};

// One node of the prefix tree of path segments.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  const Route* rest = nullptr;
  std::string rest_name;
  const Route* here = nullptr;
};

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Match {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string_view>> raw_params;
};

// Literal before parameter before rest, backtracking when a branch fails.
bool match_from(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
                std::string_view path, std::size_t offset, Match& m) {
  if (i == segs.size()) {
    if (node.here) {
      m.route = node.here;
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  std::size_t next_offset = offset + seg.size() + 1;
  if (auto it = node.literal.find(seg); it != node.literal.end()) {
    if (match_from(*it->second, segs, i + 1, path, next_offset, m)) return true;
  }
  if (node.param && !seg.empty()) {
    m.raw_params.emplace_back(node.param_name, seg);
    if (match_from(*node.param, segs, i + 1, path, next_offset, m)) return true;
    m.raw_params.pop_back();
  }
  if (node.rest) {
    std::string_view rest = path.substr(std::min(offset, path.size()));
    if (!rest.empty()) {
      m.raw_params.emplace_back(node.rest_name, rest);
      m.route = node.rest;
      return true;
    }
  }
  return false;
}

zapi::http::Response preflight() {
  zapi::http::Response r;
  r.add_header("access-control-allow-origin", "*");
  r.add_header("vary", kVary);
  r.add_header("access-control-allow-methods", "*");
  r.add_header("access-control-allow-headers", "*");
  return r;
}

zapi::http::Response method_not_allowed(std::string_view allow) {
  zapi::http::Response r;
  r.status = 405;
  r.add_header("allow", allow);
  return r;
}

void add_cors(zapi::http::Response& r) {
  r.set_header("access-control-allow-origin", "*");
  r.set_header("access-control-expose-headers", "*");
  r.add_header("vary", kVary);
}

// An answer to a request that wrote is held until the log is synced up to
// its write, then goes on to whatever else held it. If the sync fails, what
// it reports may or may not survive a power loss, so the answer says its
// outcome is unknown instead.
void hold_until_synced(zapi::http::Response& r, std::shared_ptr<node::DurabilityHold> durable,
                       std::uint64_t mark) {
  r.hold = [durable = std::move(durable), mark, inner = std::move(r.hold)](zapi::http::Response answer,
                                                                          zapi::http::Send send) mutable {
    durable->after_sync(mark, [answer = std::move(answer), send = std::move(send),
                               inner = std::move(inner)](const ztypes::Status& synced) mutable {
      if (!synced.ok()) {
        answer = unknown_outcome_answer(answer);
        add_cors(answer);
        return send(std::move(answer));
      }
      if (inner) return inner(std::move(answer), std::move(send));
      send(std::move(answer));
    });
  };
}

// The blocks an answer to a relay carries: from where, and to which relay
// (none: the answer carries no blocks).
struct Carry {
  std::uint64_t from_height = 0;
  SentToRelays* sent = nullptr;  // none: every block from `from_height` on
  std::string_view relay_id;
};

// The newest block's index and hash, and the records waiting for the next
// block, for a relay to wait for (chain lock); the bytes of the blocks from
// where the carry starts to the tip, for the relay to take at once, leaving
// out those the relay was sent already, save the tip. When they do not all
// fit, the newest go: the tip the relay waits for (which holds or follows
// the request's own block) travels, and older ones travel with the answers
// of the requests that made them. An answer held for the store's sync
// (`held`) names the chain's tip, which that sync covers before it leaves;
// any other names the newest block the store holds already, since a block
// a crash could still take away must not reach the relay.
std::string add_tip_headers(zapi::http::Response& response, node::AppState& state, bool held,
                            std::optional<Carry> carry) {
  if (!state.chain) return {};
  struct Tip {
    std::uint64_t index;
    std::string hash;
    std::size_t pending;
    ztx::Bytes made;
  };
  Tip tip = with_chain(state, [&](const zchain::Blockchain& c) {
    Tip t{c.height == 0 ? 0 : c.height - 1, c.tip_hash, c.pending.size(), {}};
    if (!held && zchain::stored_tip_index(c) != t.index) {
      t.index = zchain::stored_tip_index(c);
      t.hash = zchain::stored_tip_hash(c);
    }
    if (!carry) return t;
    std::uint64_t from_height = carry->from_height;
    if (carry->sent && c.height > 0)
      from_height = std::min(carry->sent->first_unsent(carry->relay_id, from_height, c.height), c.height - 1);
    std::uint64_t first = c.height;
    std::size_t bytes = 0;
    while (first > from_height) {
      const zblock::ZBlock* block = zchain::held_block(c, first - 1);
      if (!block) break;
      std::size_t size = 0;
      zblock::block_encoded_size(*block, size);
      if (bytes + size > node::kMaxCarriedBlockBytes) break;
      bytes += size;
      --first;
    }
    t.made.reserve(bytes);
    for (std::uint64_t index = first; index < c.height; ++index)
      zblock::encode_block_binary(*zchain::held_block(c, index), t.made);
    return t;
  });
  response.set_header(node::kTipIndexHeader, std::to_string(tip.index));
  response.set_header(node::kTipHashHeader, tip.hash);
  if (tip.pending > 0) response.set_header(node::kTipPendingHeader, std::to_string(tip.pending));
  return ztypes::hex_encode(tip.made);
}

// A height a relay gave: digits only.
std::optional<std::uint64_t> parse_height(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t height = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    height = height * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return height;
}

// The chain's height when a request passed on by a relay began: the blocks
// made from there on travel with its answer.
std::uint64_t height_now(node::AppState* state) {
  if (!state || !state->chain) return 0;
  return with_chain(*state, [](const zchain::Blockchain& c) { return c.height; });
}

// On a relay: the request goes to the primary from the I/O thread that read
// it (handing it to the relay does not wait), and no worker waits for it.
zapi::http::Response pass_to_primary(std::shared_ptr<node::WriteRelay> relay, zapi::http::Request request) {
  zapi::http::Response held;
  held.hold = [relay = std::move(relay), request = std::move(request)](zapi::http::Response,
                                                                       zapi::http::Send send) mutable {
    relay->forward(std::move(request), [send = std::move(send)](zapi::http::Response answer) {
      add_cors(answer);
      send(std::move(answer));
    });
  };
  return held;
}

// Paths under the API prefixes: a client there expects JSON, and a path no
// route serves is a mistake it must see, not the explorer page.
bool under_api_prefix(std::string_view path) {
  return path == "/api" || path.starts_with("/api/") || path.starts_with("/jsonrpc/");
}

zapi::http::Response api_not_found() {
  return json_response(404, nlohmann::json{{"error", "No API route matches this path"}, {"success", false}});
}

// Where the store stood when a request's work began.
std::uint64_t store_mark(const std::shared_ptr<node::AppState>& state) {
  return state && state->durable ? state->durable->last_write_mark() : 0;
}

// What the answer to a request waits for once its work is done (0: nothing).
// A request that writes waits for the store's latest write, which covers its
// own whichever thread made it; one that only reads never waits, even when a
// write beside it moved the store; and when the store did not move, nothing
// was written.
std::uint64_t mark_to_hold(const ApiRequest& request, const RouteMethod& method, std::uint64_t before) {
  if (!request.state || !request.state->durable) return 0;
  const std::uint64_t now = request.state->durable->last_write_mark();
  if (now == before || !method.writes || !method.writes(request)) return 0;
  return now;
}

// Whether `mark_to_hold` will hold the answer, known before its mark is
// read: the store's mark only moves on.
bool will_hold(const ApiRequest& request, const RouteMethod& method, std::uint64_t before) {
  return mark_to_hold(request, method, before) != 0;
}

}  // namespace

bool every_request_writes(const ApiRequest&) { return true; }

void send_after_sync(node::DurabilityHold* durable, std::uint64_t mark, zapi::http::Response answer,
                     zapi::http::Send send) {
  if (!durable || mark == 0) return send(std::move(answer));
  durable->after_sync(mark, [answer = std::move(answer), send = std::move(send)](const ztypes::Status& synced) mutable {
    if (!synced.ok()) {
      answer = unknown_outcome_answer(answer);
      add_cors(answer);
    }
    send(std::move(answer));
  });
}

struct Application::Impl {
  std::shared_ptr<node::AppState> state;
  std::vector<std::unique_ptr<Route>> routes;
  Node root;
  RouteMethod fallback;
  mutable SentToRelays sent_to_relays;  // the application is used as const; this is its one memory

  void insert(RouteSpec spec) {
    auto route = std::make_unique<Route>();
    route->pattern = spec.pattern;
    for (auto& m : spec.methods) {
      if (!route->allow.empty()) route->allow += ',';
      route->allow += m.method;
      if (m.method == "GET") route->allow += ",HEAD";
    }
    route->methods = std::move(spec.methods);
    Node* node = &root;
    auto segs = split_segments(route->pattern);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string_view seg = segs[i];
      if (!seg.empty() && seg.front() == ':') {
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param_name = std::string(seg.substr(1));
        } else if (node->param_name != seg.substr(1)) {
          throw std::logic_error("conflicting parameter names at " + route->pattern);
        }
        node = node->param.get();
      } else if (!seg.empty() && seg.front() == '*') {
        if (i + 1 != segs.size() || node->rest) throw std::logic_error("conflicting route " + route->pattern);
        node->rest = route.get();
        node->rest_name = std::string(seg.substr(1));
        routes.push_back(std::move(route));
        return;
      } else {
        auto& child = node->literal[std::string(seg)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    if (node->here) throw std::logic_error("route registered twice: " + route->pattern);
    node->here = route.get();
    routes.push_back(std::move(route));
  }
};

Application make_application(std::shared_ptr<node::AppState> state, std::vector<RouteSpec> routes,
                             RouteHandler fallback) {
  auto impl = std::make_shared<Application::Impl>();
  impl->state = std::move(state);
  for (auto& spec : routes) impl->insert(std::move(spec));
  impl->fallback = RouteMethod{"GET", std::move(fallback), BodyKind::None, false, {}};
  return Application(std::move(impl));
}

namespace {

// The path part of a target; an absolute-form target loses its scheme and
// authority.
std::string_view target_path(const zapi::http::Request& req) {
  std::string_view p = req.path;
  if (p.empty() || p.front() == '/') return p;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (p.substr(0, scheme.size()) == scheme) {
      auto slash = p.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
    }
  }
  return p;
}

}  // namespace

zapi::http::Reply Application::operator()(zapi::http::Request&& request) const {
  const Impl& impl = *impl_;
  if (request.method == "OPTIONS") return preflight();

  std::string_view path = target_path(request);
  Match m;
  const RouteMethod* chosen = nullptr;
  if (!path.empty() && path.front() == '/' && match_from(impl.root, split_segments(path), 0, path, 1, m)) {
    std::string_view want = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
    for (const auto& rm : m.route->methods)
      if (rm.method == want) chosen = &rm;
    if (!chosen) {
      auto r = method_not_allowed(m.route->allow);
      add_cors(r);
      return r;
    }
  } else if (under_api_prefix(path)) {
    auto r = api_not_found();
    add_cors(r);
    return r;
  } else {
    if (request.method != "GET" && request.method != "HEAD") {
      auto r = method_not_allowed("GET,HEAD");
      add_cors(r);
      return r;
    }
    chosen = &impl.fallback;
    m.raw_params.clear();
  }

  std::vector<std::pair<std::string, std::string>> params;
  params.reserve(m.raw_params.size());
  for (const auto& [name, raw] : m.raw_params) {
    std::string value = zapi::http::percent_decode(raw);
    if (!ztypes::is_valid_utf8(value)) {
      auto r = text_response(400, "Invalid URL: Cannot parse `" + name + "` as valid UTF-8 text");
      add_cors(r);
      return r;
    }
    params.emplace_back(name, std::move(value));
  }

  if (chosen->body == BodyKind::Json) {
    if (auto refusal = check_json_body(request)) {
      auto r = refusal_response(*refusal);
      add_cors(r);
      return r;
    }
  }

  // A request a relay passed on: what it may do is what any remote caller may
  // do, and the answer says where the chain stood, so the relay can wait for it.
  const bool from_relay = request.header(node::kRelayHopsHeader) != nullptr;
  if (from_relay) request.remote_is_loopback = false;
  if (chosen->writes && impl.state && !node::seals_writes(impl.state->relay.get())) {
    ApiRequest api{request, impl.state, {}};
    if (chosen->writes(api)) return pass_to_primary(impl.state->relay, std::move(request));
  }

  if (!chosen->blocking) {
    ApiRequest api{request, impl.state, std::move(params)};
    auto r = chosen->handler(api);
    add_cors(r);
    return r;
  }
  if (chosen->now) {
    // A read that needs no wait skips the round trip through the pool.
    ApiRequest api{request, impl.state, std::move(params)};
    const std::uint64_t before = store_mark(impl.state);
    if (auto r = chosen->now(api)) {
      add_cors(*r);
      // Should one write after all, its answer still waits for the sync.
      if (const std::uint64_t mark = mark_to_hold(api, *chosen, before)) {
        hold_until_synced(*r, impl.state->durable, mark);
        return zapi::http::Deferred([held = std::move(*r)] { return held; });
      }
      return std::move(*r);
    }
    params = std::move(api.params);
  }
  // Keep the application alive with the deferred work.
  return zapi::http::Deferred([impl = impl_, method = chosen, req = std::move(request), params = std::move(params),
                               from_relay]() mutable {
    ApiRequest api{req, impl->state, std::move(params)};
    const std::uint64_t before = store_mark(impl->state);
    std::uint64_t start_height = from_relay ? height_now(impl->state.get()) : 0;
    // A few blocks before, when the relay lacks them: their own answers may
    // come after this one.
    if (const std::string* relay_height = req.header(node::kRelayHeightHeader); from_relay && relay_height)
      if (auto lacks_from = parse_height(*relay_height); lacks_from && *lacks_from < start_height)
        start_height = std::max(*lacks_from, start_height - std::min(start_height, node::kMostCarriedBefore));
    auto r = method->handler(api);
    add_cors(r);
    std::string made;
    if (from_relay && impl->state) {
      // Only an answer held for a sync carries blocks: the sync covers them.
      std::optional<Carry> carry;
      const bool held = will_hold(api, *method, before);
      // An answer given later (a deposit's check) may still write.
      if (!held && !r.hold) r.set_header(node::kWroteNothingHeader, "1");
      if (held) {
        const std::string* relay_id = req.header(node::kRelayIdHeader);
        carry = Carry{start_height, &impl->sent_to_relays, relay_id ? std::string_view(*relay_id) : std::string_view()};
      }
      made = add_tip_headers(r, *impl->state, held, carry);
    }
    if (const std::uint64_t mark = mark_to_hold(api, *method, before)) {
      // The sync this answer waits for covers the blocks it carries, read before the mark.
      if (!made.empty()) r.set_header(node::kCarriedBlocksHeader, made);
      hold_until_synced(r, impl->state->durable, mark);
    }
    return r;
  });
}

zapi::http::Handler Application::handler() const {
  return [app = *this](zapi::http::Request&& request) { return app(std::move(request)); };
}

zapi::http::Response Application::answer(zapi::http::Request request) const {
  auto reply = (*this)(std::move(request));
  auto r = std::holds_alternative<zapi::http::Response>(reply) ? std::move(std::get<zapi::http::Response>(reply))
                                                               : std::get<zapi::http::Deferred>(reply)();
  if (!r.hold) return r;
  auto hold = std::move(r.hold);
  r.hold = nullptr;
  std::promise<zapi::http::Response> sent;
  auto answer = sent.get_future();
  hold(std::move(r), [&sent](zapi::http::Response held) { sent.set_value(std::move(held)); });
  return answer.get();
}

std::string Application::allow_text(std::string_view path) const {
  Match m;
  if (path.empty() || path.front() != '/') return {};
  if (!match_from(impl_->root, split_segments(path), 0, path, 1, m)) return {};
  return m.route->allow;
}

}  // namespace zapi
