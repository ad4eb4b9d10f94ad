// The HTTP side of the endpoint, apart from the envelope and dispatch so that
// the fuzz targets can build those without the transport.
#include "zapi/rpc/jsonrpc_routes.hpp"

#include <memory>
#include <mutex>

#include "util/mutex.hpp"
#include "zapi/common/client_limits.hpp"
#include "zapi/common/extract.hpp"
#include "zapi/common/unsent_answers.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zapi/router.hpp"

namespace zapi {

namespace {

using Dispatch = std::optional<JsonRpcResponse> (*)(node::AppState&, const JsonRpcRequest&, const RpcContext&);
using Later = decltype(JsonRpcResponse::later);

std::optional<JsonRpcResponse> dispatch_waiting(node::AppState& state, const JsonRpcRequest& request,
                                                const RpcContext& ctx) {
  return dispatch_rpc(state, request, ctx).second;
}

zapi::http::Response read_refusal(const JsonReadError& fault) {
  return refusal_response(fault.kind == JsonFault::Syntax ? syntax_refusal(fault.text) : data_refusal(fault.text));
}

RpcContext context_of(const ApiRequest& request) {
  RpcContext ctx;
  ctx.loopback_caller = request.http.remote_is_loopback;
  ctx.client = client_key(request.http.remote_address);
  ctx.answer_later = true;
  ctx.client_gone = request.http.client_gone;
  return ctx;
}

// Where the bytes of an HTTP answer's texts are counted while they wait to
// be sent: the node's account, the client's key in it, and the answer's
// claim, made with its first text counted.
struct SendingBytes {
  std::shared_ptr<UnsentAnswers> account;  // none: nothing is counted (an application without a node)
  std::string client;
  std::shared_ptr<UnsentAnswers::Claim> claim;
};

SendingBytes sending_bytes(const ApiRequest& request) {
  SendingBytes sending;
  if (request.state) sending.account = request.state->rpc->unsent;
  sending.client = client_key(request.http.remote_address);
  return sending;
}

// The text of one answer, its bytes counted to its client until the HTTP
// answer is sent; past the bound, the refusal instead. Answers that come on
// several threads share a claim made before they come, so that `sending`
// does not change.
std::string sendable_text(const JsonRpcResponse& answer, SendingBytes& sending) {
  std::string text = write_jsonrpc_response(answer);
  if (!sending.account || text.size() < kCountedAnswerBytes) return text;
  if (!sending.claim) sending.claim = sending.account->claim(sending.client);
  if (answer.must_send) {
    sending.claim->add(text.size());
    return text;
  }
  if (sending.claim->take(text.size())) return text;
  JsonRpcResponse refused = rpc_error(kLimitExceeded, sending.account->refusal_text());
  refused.id_text = answer.id_text;
  return write_jsonrpc_response(refused);
}

// The answers that come later are written into their places as they come;
// the last one sends the whole text, once the store has synced what it held
// by then when the request writes: the later work may have written on any
// thread.
struct LaterAnswers {
  util::Mutex mu;
  std::vector<std::string> texts GUARDED_BY(mu);
  std::size_t missing GUARDED_BY(mu) = 0;
  bool batch GUARDED_BY(mu) = false;
  // Set, with its claim, before any answer comes (the account's lock is not
  // taken under `mu`).
  SendingBytes sending;
};

std::shared_ptr<LaterAnswers> later_answers(SendingBytes sending) {
  auto answers = std::make_shared<LaterAnswers>();
  if (sending.account && !sending.claim) sending.claim = sending.account->claim(sending.client);
  answers->sending = std::move(sending);
  return answers;
}

zapi::http::Response answer_when_given(const ApiRequest& request, std::shared_ptr<LaterAnswers> answers,
                                       std::vector<std::pair<std::size_t, Later>> later) {
  auto response = json_text_response(200, "");
  std::shared_ptr<node::DurabilityHold> durable = jsonrpc_request_writes(request) ? request.state->durable : nullptr;
  response.hold = [answers, later = std::move(later), durable](zapi::http::Response placeholder,
                                                               zapi::http::Send send) {
    for (const auto& [slot, start] : later) {
      start([answers, slot = slot, placeholder, send, durable](JsonRpcResponse given) {
        std::string text = sendable_text(given, answers->sending);
        std::string body;
        {
          util::MutexLock lock(answers->mu);
          answers->texts[slot] = std::move(text);
          if (--answers->missing > 0) return;
          if (!answers->batch) {
            body = std::move(answers->texts[0]);
          } else {
            body = "[";
            for (std::size_t i = 0; i < answers->texts.size(); ++i) body += (i ? "," : "") + answers->texts[i];
            body += ']';
          }
        }
        zapi::http::Response whole = placeholder;
        whole.body = std::move(body);
        whole.held_until_sent = answers->sending.claim;
        send_after_sync(durable.get(), durable ? durable->last_write_mark() : 0, std::move(whole), send);
      });
    }
  };
  return response;
}

// Each request of a batch is answered on its own, one without an id too
// ("id": null); one that cannot be read is answered "Invalid Request", as
// JSON-RPC 2.0 asks.
std::optional<zapi::http::Response> batch_answer(const ApiRequest& request,
                                                 const std::vector<std::string_view>& items, Dispatch dispatch) {
  const RpcContext ctx = context_of(request);
  std::vector<std::string> texts;
  std::vector<std::pair<std::size_t, Later>> later;
  SendingBytes sending = sending_bytes(request);
  for (const auto& item : items) {
    auto read = read_jsonrpc_request(item);
    if (std::holds_alternative<JsonReadError>(read)) {
      texts.push_back(write_jsonrpc_response(rpc_error(kInvalidRequest, "Invalid Request")));
      continue;
    }
    const auto& one = std::get<JsonRpcRequest>(read);
    auto answer = dispatch(*request.state, one, ctx);
    if (!answer) return std::nullopt;
    if (answer->later) later.emplace_back(texts.size(), std::move(answer->later));
    texts.push_back(answer->later ? std::string() : sendable_text(*answer, sending));
  }
  if (!later.empty()) {
    auto answers = later_answers(std::move(sending));
    {
      util::MutexLock lock(answers->mu);
      answers->batch = true;
      answers->texts = std::move(texts);
      answers->missing = later.size();
    }
    return answer_when_given(request, std::move(answers), std::move(later));
  }
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
  out += ']';
  auto response = json_text_response(200, std::move(out));
  response.held_until_sent = std::move(sending.claim);
  return response;
}

// The endpoint's answer; nothing when `dispatch` gives nothing for one of
// the requests.
std::optional<zapi::http::Response> answer(const ApiRequest& request, Dispatch dispatch) {
  if (auto batch = read_jsonrpc_batch(request.http.body)) {
    if (auto* fault = std::get_if<JsonReadError>(&*batch)) return read_refusal(*fault);
    return batch_answer(request, std::get<std::vector<std::string_view>>(*batch), dispatch);
  }
  auto read = read_jsonrpc_request(request.http.body);
  if (auto* fault = std::get_if<JsonReadError>(&read)) return read_refusal(*fault);
  const auto& one = std::get<JsonRpcRequest>(read);
  auto reply = dispatch(*request.state, one, context_of(request));
  if (!reply) return std::nullopt;
  SendingBytes sending = sending_bytes(request);
  if (reply->later) {
    auto answers = later_answers(std::move(sending));
    {
      util::MutexLock lock(answers->mu);
      answers->texts.resize(1);
      answers->missing = 1;
    }
    return answer_when_given(request, std::move(answers), {{0, std::move(reply->later)}});
  }
  auto response = json_text_response(200, sendable_text(*reply, sending));
  response.held_until_sent = std::move(sending.claim);
  return response;
}

}  // namespace

zapi::http::Response jsonrpc_handler(const ApiRequest& request) { return *answer(request, dispatch_waiting); }

bool jsonrpc_request_writes(const ApiRequest& request) {
  if (!request.state) return false;
  auto writes = [&](std::string_view text) {
    auto read = read_jsonrpc_request(text);
    return std::holds_alternative<JsonRpcRequest>(read) &&
           rpc_method_writes(*request.state, std::get<JsonRpcRequest>(read).method);
  };
  if (auto batch = read_jsonrpc_batch(request.http.body)) {
    if (std::holds_alternative<JsonReadError>(*batch)) return false;
    for (std::string_view item : std::get<std::vector<std::string_view>>(*batch))
      if (writes(item)) return true;
    return false;
  }
  return writes(request.http.body);
}

std::optional<zapi::http::Response> jsonrpc_handler_now(const ApiRequest& request) {
  if (!request.state) return std::nullopt;  // an application without a node answers nothing itself
  return answer(request, dispatch_rpc_now);
}

}  // namespace zapi
