/*
 * Estimates how many bytes an answer is made of, and makes it either on the calling thread or,
 * when large, as a job on the answer runner. A handler sizes its data under the chain lock, may
 * take a view of the store there instead of a copy, and then passes make_answer a closure over
 * what it took. For a large answer the work starts only when the returned response's `later` is
 * called, and both the job and its refusal report through the same `done`.
 */
#include "zapi/rpc/large_answers.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "node/chain_lock.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/stored_records.hpp"
#include "ztypes/log.hpp"

namespace zapi {

namespace {

JsonRpcResponse refused_answer(CallRefusal why, const CallLimits& limits) {
  switch (why) {
    case CallRefusal::QueueFull:
      return rpc_error(kLimitExceeded,
                       fmt::format("too many large answers waiting: at most {} per client and {} in all, try again",
                                   limits.waiting_per_client, limits.waiting));
    case CallRefusal::WaitedTooLong:
      // Whole seconds are written as such: a bound of 2000ms reads "2s", while 1500ms stays
      // "1500ms" rather than being cut to 1s.
      return rpc_error(kLimitExceeded, limits.max_wait.count() % 1000 == 0
                                           ? fmt::format("no answer runner free within {}s, try again",
                                                         limits.max_wait.count() / 1000)
                                           : fmt::format("no answer runner free within {}ms, try again",
                                                         limits.max_wait.count()));
    case CallRefusal::ClientGone:
      return rpc_refusal("client gone");
    case CallRefusal::Stopping:
      break;
  }
  return rpc_refusal("node stopping");
}

// The members of a log or transaction object besides its variable texts.
constexpr std::size_t kObjectMembersBytes = 400;

}  // namespace

// An estimate, not the exact length: a log with 100 bytes of data and two 66-byte topics counts
// 400 + 100 + 2 * 69 = 638.
std::size_t logs_answer_bytes(std::span<const zcore::StoredLog> logs) {
  std::size_t bytes = 0;
  for (const auto& log : logs) {
    bytes += kObjectMembersBytes + log.data.size();
    for (const auto& topic : log.topics) bytes += topic.size() + 3;
  }
  return bytes;
}

// The payload counts twice because each of its bytes becomes two hex digits.
std::size_t tx_answer_bytes(const ztx::ZTx& tx) {
  return kObjectMembersBytes + 2 * tx.data_payload.size() + tx.signature.size() + tx.sender.size() + tx.receiver.size();
}

// The fixed share alone can make a block large: 1311 transactions at 400 bytes come to 524400,
// just past kBytesMadeAtOnce (524288).
std::size_t txs_answer_bytes(std::span<const ztx::ZTx> txs) {
  std::size_t bytes = 0;
  for (const auto& tx : txs) bytes += tx_answer_bytes(tx);
  return bytes;
}

// Exactly kBytesMadeAtOnce still gives nothing. With any id left unstored, a held block might be
// absent from the view, and read_held_in would then report damage that is not there.
std::optional<zchain::StoredHistory> view_for_held(const zchain::Blockchain& chain, std::size_t bytes) {
  if (bytes <= kBytesMadeAtOnce || !chain.books.unstored_ids.empty()) return std::nullopt;
  return zchain::take_stored_history(chain);
}

ztypes::Result<zblock::ZBlock> read_held_in(const zchain::StoredHistory& view, std::uint64_t index,
                                           const zchain::StoredDamage& damaged) {
  auto block = zchain::read_block_in(view, index, damaged);
  if (!block) return std::move(block).take_error();
  if (!block->has_value()) return zcore::damage_met(damaged, zcore::record_name(zchain::block_key(index)), "not found");
  return std::move(**block);
}

zchain::StoredDamage stored_damage_logger(std::shared_ptr<const node::ChainRecord> chain) {
  return [chain = std::move(chain)](std::string_view record, ztypes::Error damage) {
    return node::with_chain(chain, [&](const zchain::Blockchain& c) {
      return zchain::report_stored_damage(c, record, std::move(damage));
    });
  };
}

// Keeps only a reference, so the logger must not outlive the chain or the caller's hold of its
// lock.
zchain::StoredDamage held_damage_logger(const zchain::Blockchain& chain) {
  return [&chain](std::string_view record, ztypes::Error damage) {
    return zchain::report_stored_damage(chain, record, std::move(damage));
  };
}

JsonRpcResponse make_answer(node::AppState& state, const RpcContext& ctx, bool large,
                            std::function<JsonRpcResponse()> make) {
  if (!large) {
    before_shaping(*state.rpc);
    return make();
  }
  JsonRpcResponse queued;
  // Good for one call: `make` is moved into the job, so a second call would have nothing left to
  // run.
  queued.later = [rpc = state.rpc, log = state.node.log, client = ctx.client, gone = ctx.client_gone,
                  make = std::move(make)](std::function<void(JsonRpcResponse)> done) mutable {
    // Shared because both `run` and `refused` need the one callback.
    auto answer = std::make_shared<std::function<void(JsonRpcResponse)>>(std::move(done));
    // The runner outlives the jobs it holds.
    CallRunner* runner = &rpc->answers;
    CallJob job;
    job.client = client;
    job.client_gone = gone;
    // The job holds no share of the tables: the last one let go on a runner
    // would end the runner's own thread from it.
    job.run = [hook = rpc->before_shaping, log, make = std::move(make), answer](const CallStop&) mutable {
      JsonRpcResponse out;
      try {
        if (hook) hook();
        out = make();
      } catch (const std::exception& e) {
        // Answered "Internal error", as a request whose handler failed; the log says why.
        if (log) log->err(fmt::format("⚠️ JSON-RPC answer failed: {}", ztypes::escape_peer_text(e.what())));
        out = rpc_refusal("Internal error");
      } catch (...) {
        // Nothing thrown by `make` leaves the job, so the client still gets an answer.
        if (log) log->err("⚠️ JSON-RPC answer failed: unknown failure");
        out = rpc_refusal("Internal error");
      }
      make = nullptr;  // what it read goes before the answer
      (*answer)(std::move(out));
    };
    job.refused = [answer, runner](CallRefusal why) { (*answer)(refused_answer(why, runner->limits())); };
    runner->submit(std::move(job));
  };
  return queued;
}

}  // namespace zapi
