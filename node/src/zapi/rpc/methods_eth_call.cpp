// eth_call and eth_estimateGas: read-only calls (or creations, without "to")
// on a copy of the EVM state and of the balances (as they are, or as they were
// after the block asked for) taken under the chain lock, with the caller's
// state overrides on top, run after the lock is released, on the call runner's
// threads (a bounded number at once, at low priority, the others waiting their
// turn in a bounded queue), each stopped at its time limit or when its client
// has gone, each run with the block gas limit (a call's own "gas" is not read:
// web3.js asks whether a payment reverts with a call limited to 21,000,
// whatever the payment runs). A revert is answered as execution clients answer it.
// An estimate, and a call at "pending", runs in the block the transaction
// would land in: the one after the block named (the newest by default).
#include <algorithm>
#include <chrono>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "zapi/rpc/call_object.hpp"
#include "zapi/rpc/call_runner.hpp"
#include "zapi/rpc/call_view.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/large_answers.hpp"
#include "zapi/rpc/methods_eth.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/eth_gas.hpp"
#include "zcore/zvm/evm_exec.hpp"
#include "node/chain_lock.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/log.hpp"

namespace zapi {

namespace {

constexpr std::uint8_t kErrorSelector[4] = {0x08, 0xc3, 0x79, 0xa0};  // Error(string)

struct CallRequest {
  CallObject call;
  StateOverrides overrides;
};

// The call object and, in an array of parameters, the state overrides after
// the block parameter.
std::variant<CallRequest, JsonRpcResponse> read_call_request(const json* object, const json& params) {
  if (!object) return rpc_invalid_params("Invalid params: expected [call object, block, state overrides]");
  auto call = read_call_object(*object);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&call)) return std::move(*refusal);
  auto overrides = read_state_overrides(params.is_array() && params.size() > 2 ? &params[2] : nullptr);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&overrides)) return std::move(*refusal);
  return CallRequest{std::move(std::get<CallObject>(call)), std::move(std::get<StateOverrides>(overrides))};
}

std::uint64_t intrinsic_gas_of(const CallObject& call) {
  std::uint64_t keys = 0;
  for (const auto& entry : call.access_list) keys += entry.storage_keys.size();
  return zcore::intrinsic_gas(!call.to, call.data, call.access_list.size(), keys);
}

// The reason an Error(string) revert carries; none for any other data
// (custom errors, panics, nothing).
std::optional<std::string> revert_reason(std::span<const std::uint8_t> data) {
  if (data.size() < 4 + 64 || !std::equal(data.begin(), data.begin() + 4, kErrorSelector)) return std::nullopt;
  const auto body = data.subspan(4);
  auto offset = zvm::abi_read_uint256(body);
  if (!offset || *offset > zvm::Word(body.size() - 32)) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(offset->w[0]);
  auto length = zvm::abi_read_uint256(body.subspan(at));
  if (!length || *length > zvm::Word(body.size() - at - 32)) return std::nullopt;
  const auto text = body.subspan(at + 32, static_cast<std::size_t>(length->w[0]));
  return std::string(text.begin(), text.end());
}

JsonRpcResponse reverted(std::vector<std::uint8_t> data) {
  auto reason = revert_reason(data);
  JsonRpcResponse r = rpc_error(kExecutionReverted, reason ? "execution reverted: " + *reason : "execution reverted");
  r.error->data = "0x" + ztypes::hex_encode(data);
  return r;
}

std::string without(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// A run that failed, as execution clients answer it: a revert with its data
// (a built-in contract's refusal reverts with its text as Error(string)); a
// halt with its reason, or, for an estimate whose highest limit runs out of
// gas, "gas required exceeds allowance".
JsonRpcResponse failed_run(const zcore::EvmResult& run, std::optional<std::uint64_t> estimate_cap) {
  switch (run.failure_kind) {
    case zcore::EvmFailure::Revert:
      return reverted(run.output);
    case zcore::EvmFailure::Halt:
      if (estimate_cap && run.halt_reason == "out of gas")
        return rpc_refusal(fmt::format("gas required exceeds allowance ({})", *estimate_cap));
      return rpc_refusal(run.halt_reason);
    case zcore::EvmFailure::Refused:
    case zcore::EvmFailure::None:
      break;
  }
  zvm::Bytes data(std::begin(kErrorSelector), std::end(kErrorSelector));
  const zvm::Bytes text = zvm::abi_encode_string(run.failure);
  data.insert(data.end(), text.begin(), text.end());
  return reverted(std::move(data));
}

// A refusal before the run (the caller cannot pay the value, the gas is below
// the intrinsic gas…), with the engine's own reason.
JsonRpcResponse refused_run(const std::string& error) { return rpc_refusal(without(error, "EVM execution error: ")); }

// A limit as Go writes a duration ("5s", "500ms"), as execution clients word it.
std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

JsonRpcResponse refused_call(CallRefusal why, const CallLimits& limits) {
  switch (why) {
    case CallRefusal::QueueFull:
      return rpc_error(kLimitExceeded, fmt::format("too many calls waiting: at most {} per client and {} in all, try again",
                                                   limits.waiting_per_client, limits.waiting));
    case CallRefusal::WaitedTooLong:
      return rpc_error(kLimitExceeded,
                       fmt::format("no call runner free within {}, try again", duration_text(limits.max_wait)));
    case CallRefusal::ClientGone:
      return rpc_refusal("client gone");
    case CallRefusal::Stopping:
      break;
  }
  return rpc_refusal("node stopping");
}

// A call that failed on its runner is answered "Internal error"; the node's
// log says which method and why, once.
void log_call_failure(ztypes::LogSink* log, const std::string& method, std::string_view what) {
  if (log)
    log->err(fmt::format("⚠️ JSON-RPC {} failed: {}", ztypes::escape_peer_text(method), ztypes::escape_peer_text(what)));
}

// The block after `parent`, as a transaction sent now lands in it: the node
// seals a transaction at once, stamped now or, while the clock is still in
// (or behind) its parent's second, in that second, as this chain seals
// several blocks in one second.
zcore::EvmBlock block_after(const zcore::EvmBlock& parent, ztypes::UtcTime now) {
  const std::uint64_t now_seconds = now.seconds < 0 ? 0 : static_cast<std::uint64_t>(now.seconds);
  return {parent.chain_id, parent.number + 1, std::max(parent.timestamp, now_seconds)};
}

struct TakenCall {
  std::shared_ptr<const CallState> state;
  zcore::EvmBlock block;  // the block the call runs in
  // For an estimate stamped with its parent's second: the next second, which
  // a transaction sent a little later lands in.
  std::optional<std::uint64_t> later_second;
};

using TakenState = std::variant<TakenCall, JsonRpcResponse>;

// The state the call reads, taken under the chain lock on the request's
// thread, waiting for the lock no longer than the request may; or the
// answer refusing its block. The call runs in the block read, or, for an
// estimate or at "pending", in the one after it, stamped with the earliest
// second it can be sealed in; an estimate stamped with its parent's second
// runs in the next second too.
TakenState take_state(node::AppState& state, const RpcContext& ctx, const json& params, bool estimate) {
  std::optional<UnheldBlock> unheld;
  auto taken = node::read_chain(state, ctx.chain_patience, [&](const zchain::Blockchain& c) -> TakenState {
    auto at = state_block(c, params, 1);
    if (auto* refused = std::get_if<JsonRpcResponse>(&at)) return std::move(*refused);
    if (auto* lookup = std::get_if<UnheldBlock>(&at)) {
      unheld = std::move(*lookup);
      return JsonRpcResponse{};
    }
    const StateBlock& read = std::get<StateBlock>(at);
    TakenCall call{take_call_state(c, read, state.rpc->call_states), {}, std::nullopt};
    const zcore::EvmBlock& parent = call.state->block;
    call.block = estimate || read.pending ? block_after(parent, c.books.env.clock->now()) : parent;
    if (estimate && call.block.timestamp == parent.timestamp) call.later_second = parent.timestamp + 1;
    return call;
  });
  if (!taken) return rpc_chain_busy();
  if (unheld) return unheld_state_refusal(state, ctx, std::move(*unheld));
  return std::move(*taken);
}

// Queues the call for a runner, which runs `work` on a view of the state
// taken for it, stopped at the call's time limit or once its client has
// gone. A runner at the lowest priority never holds the chain lock but for
// a moment to log a record the store could not give it, once. The answer
// comes later, so no request thread waits for a runner.
template <class Work>
JsonRpcResponse run_on_view(node::AppState& state, const RpcContext& ctx, std::string_view method, TakenCall taken,
                            Work work) {
  JsonRpcResponse queued;
  queued.later = [rpc = state.rpc, log = state.node.log, method = std::string(method), client = ctx.client,
                  gone = ctx.client_gone, call_state = std::move(taken.state), block = taken.block,
                  damaged = stored_damage_logger(state.chain),
                  work = std::move(work)](std::function<void(JsonRpcResponse)> done) mutable {
    auto answer = std::make_shared<std::function<void(JsonRpcResponse)>>(std::move(done));
    // The limits are read only for a refusal's text: the runner's lock is
    // what every call and runner takes, so a call that runs does not take it
    // for them. The runner outlives the jobs it holds.
    CallRunner* runner = &rpc->calls;
    CallJob job;
    job.client = client;
    job.client_gone = gone;
    job.run = [call_state = std::move(call_state), block, damaged = std::move(damaged), work = std::move(work), answer,
               runner, log, method](const CallStop& stop) mutable {
      JsonRpcResponse out;
      try {
        CallView view = CallView::of(std::move(call_state));
        view.block = block;
        view.stop = &stop;
        view.damaged = damaged;
        out = work(view);
        if (view.stopped)
          out = stop.client_gone() ? refused_call(CallRefusal::ClientGone, runner->limits())
                                   : rpc_refusal(fmt::format("execution aborted (timeout = {})",
                                                             duration_text(runner->limits().time_limit)));
      } catch (const std::exception& e) {
        log_call_failure(log.get(), method, e.what());
        out = rpc_refusal("Internal error");
      } catch (...) {
        log_call_failure(log.get(), method, "unknown failure");
        out = rpc_refusal("Internal error");
      }
      call_state.reset();  // the state and its copy go before the answer
      (*answer)(std::move(out));
    };
    job.refused = [answer, runner](CallRefusal why) { (*answer)(refused_call(why, runner->limits())); };
    rpc->calls.submit(std::move(job));
  };
  return queued;
}

using Lowest = std::variant<std::uint64_t, JsonRpcResponse>;

// The lowest gas limit above `too_low` with which the call succeeds in the
// view's block, or the answer refusing it: one run at the highest limit,
// then a search from what that run used (or the intrinsic gas, or
// `too_low`, when more) up to that limit.
Lowest lowest_gas(CallView& view, const CallObject& call, std::uint64_t too_low) {
  auto succeeds = [&](std::uint64_t gas) {
    auto run = view.run(call, gas);
    return run.ok() && run->success;
  };
  auto first = view.run(call, kCallGasCap);
  if (!first) return refused_run(first.error());
  if (!first->success) return failed_run(*first, kCallGasCap);
  std::uint64_t hi = kCallGasCap;
  std::uint64_t lo = std::max({first->gas_used - 1, intrinsic_gas_of(call) - 1, too_low});
  // Most calls need no more than they use: one run settles them.
  if (lo + 1 < hi && succeeds(lo + 1)) return lo + 1;
  if (lo + 1 < hi) ++lo;
  while (lo + 1 < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (succeeds(mid) ? hi : lo) = mid;
  }
  return hi;
}

// The estimate: the lowest gas limit with which the call succeeds in the
// view's block and, when given, in `later_second` too. Code may cost more in
// either (books kept once per second are done again only in a later one; a
// count kept per second grows only within one), so the larger is answered,
// found by checking the first second's limit in the later one and searching
// on only when it falls short. A call that fails whatever its gas in either
// second (a deadline, a limit of one call per second) is answered with that
// failure, the first second's when it fails in both: a transaction sent now
// may land in either, and would revert there.
JsonRpcResponse estimate(CallView& view, const CallObject& call, std::optional<std::uint64_t> later_second) {
  Lowest found = lowest_gas(view, call, 0);
  if (auto* gas = std::get_if<std::uint64_t>(&found); gas && later_second) {
    view.block.timestamp = *later_second;
    auto run = view.run(call, *gas);
    if (!run.ok() || !run->success) found = lowest_gas(view, call, *gas);
  }
  if (auto* gas = std::get_if<std::uint64_t>(&found)) return rpc_result(eth_quantity(*gas));
  return std::get<JsonRpcResponse>(std::move(found));
}

}  // namespace

JsonRpcResponse rpc_eth_call(const json& params, node::AppState& state, const RpcContext& ctx) {
  auto taken = take_state(state, ctx, params, false);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&taken)) return std::move(*refusal);
  auto read = read_call_request(params.is_array() && !params.empty() ? &params[0] : nullptr, params);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) return std::move(*refusal);
  // The work runs later, on a runner: it keeps its own copy of the request.
  return run_on_view(state, ctx, "eth_call", std::get<TakenCall>(std::move(taken)),
                     [request = std::move(std::get<CallRequest>(read))](CallView& view) {
    const auto& [call, overrides] = request;
    apply_state_overrides(overrides, *view.evm, view.balances);
    auto outcome = view.run(call, kCallGasCap);
    if (!outcome) return refused_run(outcome.error());
    if (!outcome->success) return failed_run(*outcome, std::nullopt);
    return rpc_result("0x" + ztypes::hex_encode(outcome->output));
  });
}

JsonRpcResponse rpc_eth_estimate_gas(const json& params, node::AppState& state, const RpcContext& ctx) {
  const json* object = params.is_object()                       ? &params
                       : params.is_array() && !params.empty() ? &params[0]
                                                              : nullptr;
  auto taken = take_state(state, ctx, params, true);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&taken)) return std::move(*refusal);
  auto read = read_call_request(object, params);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) return std::move(*refusal);
  const auto later_second = std::get<TakenCall>(taken).later_second;
  return run_on_view(state, ctx, "eth_estimateGas", std::get<TakenCall>(std::move(taken)),
                     [request = std::move(std::get<CallRequest>(read)), later_second](CallView& view) {
    const auto& [call, overrides] = request;
    apply_state_overrides(overrides, *view.evm, view.balances);
    // A plain payment to an account without code uses its intrinsic gas
    // (21,000 and its access list); one to code runs that code.
    if (call.data.empty() && !(call.to && view.evm->has_code(*call.to)))
      return rpc_result(eth_quantity(intrinsic_gas_of(call)));
    return estimate(view, call, later_second);
  });
}

}  // namespace zapi
