// The HTTP side of the endpoint, apart from the envelope and dispatch so that
// the fuzz targets can build those without the transport.
#include "zapi/rpc/jsonrpc_routes.hpp"

#include <memory>
#include <mutex>

#include "util/mutex.hpp"
#include "zapi/common/client_limits.hpp"
#include "zapi/common/extract.hpp"
#include "zapi/rpc/jsonrpc.hpp"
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

// The answers that come later are written into their places as they come;
// the last one sends the whole text, once the store has synced what it held
// by then when the request writes: the later work may have written on any
// thread.
struct LaterAnswers {
  util::Mutex mu;
  std::vector<std::string> texts GUARDED_BY(mu);
  std::size_t missing GUARDED_BY(mu) = 0;
  bool batch GUARDED_BY(mu) = false;
};

zapi::http::Response answer_when_given(const ApiRequest& request, std::shared_ptr<LaterAnswers> answers,
                                       std::vector<std::pair<std::size_t, Later>> later) {
  auto response = json_text_response(200, "");
  std::shared_ptr<node::DurabilityHold> durable = jsonrpc_request_writes(request) ? request.state->durable : nullptr;
  response.hold = [answers, later = std::move(later), durable](zapi::http::Response placeholder,
                                                               zapi::http::Send send) {
    for (const auto& [slot, start] : later) {
      start([answers, slot = slot, placeholder, send, durable](JsonRpcResponse given) {
        std::string body;
        {
          util::MutexLock lock(answers->mu);
          answers->texts[slot] = write_jsonrpc_response(given);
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
    texts.push_back(answer->later ? std::string() : write_jsonrpc_response(*answer));
  }
  if (!later.empty()) {
    auto answers = std::make_shared<LaterAnswers>();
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
  return json_text_response(200, std::move(out));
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
  if (reply->later) {
    auto answers = std::make_shared<LaterAnswers>();
    {
      util::MutexLock lock(answers->mu);
      answers->texts.resize(1);
      answers->missing = 1;
    }
    return answer_when_given(request, std::move(answers), {{0, std::move(reply->later)}});
  }
  return json_text_response(200, write_jsonrpc_response(*reply));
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
