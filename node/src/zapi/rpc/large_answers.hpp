#pragma once
// Answers that can be large (the logs of a block of tens of thousands, a
// receipt or a block object over them) are made on runners of their own, as
// calls run on theirs (call_runner.hpp): a few at once, clients taking turns,
// at the lowest CPU priority, so that clients reading large blocks never take
// a request worker or the processor from the node's other clients. What such
// an answer is made of is taken under the chain lock first, shared or
// copied; making it takes no lock.
#include <cstddef>
#include <functional>

#include "zapi/rpc/call_runner.hpp"
#include "zapi/rpc/jsonrpc.hpp"

namespace zapi {

/// Most logs (or transactions, in a block object) an answer is made of and
/// still made on the request's own thread: a few milliseconds of work.
inline constexpr std::size_t kLogsMadeAtOnce = 2'000;

/// The answer `make` gives: made on an answer runner (RpcTables::answers,
/// with the call runners' bounds; a refusal past them is -32005) when
/// `large`, else at once. `make` owns what it reads and takes no lock.
JsonRpcResponse make_answer(node::AppState& state, const RpcContext& ctx, bool large,
                            std::function<JsonRpcResponse()> make);

}  // namespace zapi
