#pragma once
// What the relay tests share: requests as a client sends them, a scripted
// primary on loopback that marks its answers as a node does, and the relay's
// answer and refusal text.
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_sync/fake_peer.hpp"
#include "node/relay.hpp"
#include "zapi/http/message.hpp"

namespace zapi::relay_test {

inline zapi::http::Request request(std::string method, std::string path, std::string body = "") {
  zapi::http::Request r;
  r.method = std::move(method);
  r.target = r.path = std::move(path);
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  r.remote_is_loopback = true;
  return r;
}

inline std::string rpc(std::string_view method) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{{}},"id":1}})", method);
}

/// A primary that answers 201 to every request, naming the tip it is given
/// (none: its answer carries no node's marks).
struct Primary {
  std::mutex mu;
  std::vector<sync_test::FakeRequest> seen;
  std::string tip_hash;
  std::string tip_index = "9";
  std::string pending;  // records waiting for the primary's next block
  std::string blocks;   // the blocks its answer carries, in hex
  bool wrote_nothing = false;
  sync_test::FakeReply reply_kind{sync_test::FakeReply::Kind::Bytes};
  sync_test::FakePeer peer{[this](const sync_test::FakeRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    if (reply_kind.kind != sync_test::FakeReply::Kind::Bytes) return reply_kind;
    std::string body = R"({"jsonrpc":"2.0","result":"done","id":7})";
    std::string head = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
    if (!tip_hash.empty()) head += "X-Zanvo-Tip-Index: " + tip_index + "\r\nX-Zanvo-Tip-Hash: " + tip_hash + "\r\n";
    if (!pending.empty()) head += "X-Zanvo-Tip-Pending: " + pending + "\r\n";
    if (!blocks.empty()) head += "X-Zanvo-Blocks: " + blocks + "\r\n";
    if (wrote_nothing) head += "X-Zanvo-Wrote-Nothing: 1\r\n";
    return sync_test::FakeReply{sync_test::FakeReply::Kind::Bytes, head + "Connection: close\r\n\r\n" + body};
  }};
};

inline zapi::http::Response forward(node::WriteRelay& relay, zapi::http::Request r) {
  std::promise<zapi::http::Response> done;
  relay.forward(std::move(r), [&](zapi::http::Response answer) { done.set_value(std::move(answer)); });
  return done.get_future().get();
}

/// The text of a relay's refusal, whichever route it answers.
inline std::string refusal_text(const zapi::http::Response& answer) {
  const nlohmann::json body = nlohmann::json::parse(answer.body);
  if (body.contains("error") && body["error"].is_object()) return body["error"]["message"];
  return body.value("error", std::string());
}

}  // namespace zapi::relay_test
