#include "main/write_relay.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_client/http_client.hpp"
#include "http_sync/carried.hpp"
#include "http_sync/standing.hpp"
#include "http_sync/sync_state.hpp"
#include "http_sync/sync_task.hpp"
#include "peer_checks/signature_cache.hpp"
#include "peer_checks/work_pool.hpp"
#include "util/mutex.hpp"
#include "util/random.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/prepared_block.hpp"
#include "ztypes/hex.hpp"

namespace znode {

namespace {

using zapi::JsonRpcRequest;
using zapi::JsonRpcResponse;
using zapi::read_jsonrpc_request;
using zapi::rpc_refusal;
using zapi::write_jsonrpc_response;
using zapi::http::Request;
using zapi::http::Response;

// What a primary's answer to a passed-on write may weigh.
constexpr std::size_t kMaxPrimaryAnswer = 16 * 1024 * 1024;
// The caller's headers that change what the primary does or answers, and the
// primary's that say how its answer is to be handled (one carrying a new
// secret key must not be stored).
constexpr std::string_view kPassedHeaders[] = {"content-type", "accept", "authorization", "user-agent"};
constexpr std::string_view kPassedBackHeaders[] = {"content-type", "cache-control", "retry-after"};
// Without a signal from the catch-up, a waiting answer looks this often.
constexpr std::chrono::milliseconds kLookStep{20};
// A waiting answer looks this often whether its primary was found on another
// chain meanwhile; one whose records wait for the primary's next block asks
// the catch-up to look at the primary as often until that block is here.
constexpr std::chrono::milliseconds kWaitSlice{500};
// How long an answer whose blocks wait for a busy chain lock waits for the
// holder to take them before it asks for the lock itself.
constexpr std::chrono::milliseconds kBusyChainWait{2};
// Blocks looked through for the primary's next produced block; past them it
// came long ago.
constexpr std::uint64_t kLongestLookBack = 256;

bool is_jsonrpc_path(std::string_view path) { return path == "/" || path == "/jsonrpc" || path == "/api/jsonrpc"; }

// A refusal of the relay itself, in the form the route's clients read.
Response refusal(const Request& request, int status, const std::string& text) {
  Response r;
  r.status = status;
  r.set_header("content-type", "application/json");
  if (is_jsonrpc_path(request.path)) {
    std::string id = "null";
    if (auto read = read_jsonrpc_request(request.body); std::holds_alternative<JsonRpcRequest>(read))
      id = std::get<JsonRpcRequest>(read).id_text;
    JsonRpcResponse answer = rpc_refusal(text);
    answer.id_text = id;
    r.body = write_jsonrpc_response(answer);
  } else {
    r.body = nlohmann::json{{"error", text}, {"success", false}}.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace);
  }
  return r;
}

std::optional<std::uint64_t> number_of(const std::string* text) {
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Whether the chain holds a block the primary made (not a sealed write) after
// `index`: it carries every record that was waiting at `index`.
bool holds_made_block_after(const zchain::Blockchain& chain, std::uint64_t index) {
  for (std::uint64_t i = index + 1; i < chain.height; ++i) {
    if (i - index > kLongestLookBack) return true;
    auto block = zchain::block_by_index(chain, i);
    if (block && !block->validator_signature.empty()) return true;
  }
  return false;
}

unsigned hops_of(const Request& request) {
  const std::string* text = request.header(node::kRelayHopsHeader);
  if (!text || text->empty() || text->size() > 3) return 0;
  unsigned hops = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return node::kMaxRelayHops;
    hops = hops * 10 + static_cast<unsigned>(c - '0');
  }
  return hops;
}

std::string names_of(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& url : urls) out += (out.empty() ? "" : ", ") + http_sync::printable_url(url);
  return out;
}

// A primary no write goes to, and what disagrees: it is on another chain,
// this chain refuses its next block, or it is no node's HTTP port.
std::string refusing_text(const std::string& primary, const http_sync::PrimaryStanding& standing,
                          const std::string& data_dir) {
  const std::string url = http_sync::printable_url(primary);
  switch (standing.place) {
    case http_sync::PrimaryPlace::OtherBranch:
      return fmt::format("the primary node {} is on another branch than this relay's chain ({}){}", url, standing.why,
                         standing.own_chain ? "; " + http_sync::own_chain_remedy(data_dir, url) : std::string());
    case http_sync::PrimaryPlace::NotANode:
      return http_sync::not_a_node_text(url, standing.why);
    case http_sync::PrimaryPlace::BlockRefused:
      return fmt::format("this relay's chain refuses the next block of the primary node {} ({})", url, standing.why);
    default:
      break;
  }
  return fmt::format("the primary node {} is on another network than this relay ({})", url, standing.why);
}

// Time since it was made or last read.
struct Stopwatch {
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::chrono::microseconds lap() {
    const auto now = std::chrono::steady_clock::now();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(now - since);
    since = now;
    return took;
  }
};

// A passed-on write whose answer may carry blocks, from before it is sent
// until its blocks are kept.
class AnswerDue {
 public:
  explicit AnswerDue(http_sync::CarriedBlocks* carried) : carried_(carried) {
    if (carried_) carried_->answer_due();
  }
  ~AnswerDue() { came(); }
  void came() {
    if (carried_) carried_->answer_came();
    carried_ = nullptr;
  }
  AnswerDue(const AnswerDue&) = delete;
  AnswerDue& operator=(const AnswerDue&) = delete;

 private:
  http_sync::CarriedBlocks* carried_;
};

// A random name for this relay while it runs (empty when the system gives
// no random bytes: the primary then sends its blocks with every answer).
std::string random_name() {
  std::array<std::uint8_t, 16> bytes{};
  if (!util::fill_random(bytes).ok()) return {};
  return ztypes::hex_encode(bytes);
}

class PrimaryRelay final : public node::WriteRelay {
 public:
  explicit PrimaryRelay(RelaySettings settings)
      : s_(std::move(settings)), id_(random_name()), pool_(std::max<std::size_t>(1, s_.threads), "zn-relay") {}

  void forward(Request request, zapi::http::Send send) override {
    if (in_flight_.fetch_add(1) >= s_.max_in_flight) {
      in_flight_.fetch_sub(1);
      send(refusal(request, 503,
                   fmt::format("Write not applied: this relay already has {} writes on their way to its primary ({}); "
                               "retry shortly",
                               s_.max_in_flight, names_of(s_.primaries))));
      return;
    }
    // The pool is destroyed (its jobs run to their end) before anything else of this relay.
    pool_.post([this, handed = Stopwatch{}, request = std::move(request), send = std::move(send)]() mutable {
      RelayWriteTimes times;
      times.queued = handed.lap();
      Response answer = pass_on(request, times);
      in_flight_.fetch_sub(1);
      send(std::move(answer));
      if (s_.on_write) s_.on_write(times);
    });
  }

 private:
  Response pass_on(const Request& request, RelayWriteTimes& times) {
    const unsigned hops = hops_of(request);
    if (hops >= node::kMaxRelayHops)
      return refusal(request, 503,
                     fmt::format("Write not applied: it went through {} relays without reaching a primary node", hops));
    http_client::HttpOutgoing outgoing;
    outgoing.method = request.method;
    outgoing.body = request.body;
    for (std::string_view name : kPassedHeaders)
      if (const std::string* value = request.header(name)) outgoing.headers.emplace_back(std::string(name), *value);
    outgoing.headers.emplace_back(std::string(node::kRelayHopsHeader), std::to_string(hops + 1));
    // The primary's answer brings a few of the blocks this relay lacks.
    outgoing.headers.emplace_back(std::string(node::kRelayHeightHeader), std::to_string(known_height()));
    if (!id_.empty()) outgoing.headers.emplace_back(std::string(node::kRelayIdHeader), id_);
    const std::string target = request.target.empty() || request.target.front() != '/' ? request.path : request.target;

    // Until its answer is looked at, the catch-up leaves the blocks it may
    // carry to it for a moment.
    std::optional<AnswerDue> due;
    auto client = take_client();
    std::vector<std::string> unreachable;
    std::string elsewhere;  // the primaries no write goes to, and why
    bool other_chain = false;
    bool block_refused = false;
    std::string last_error;
    for (const auto& primary : s_.primaries) {
      if (auto standing = refusing_standing(primary)) {
        elsewhere += (elsewhere.empty() ? "" : "; ") + refusing_text(primary, *standing, data_dir());
        other_chain = other_chain || standing->place != http_sync::PrimaryPlace::NotANode;
        // The chain follows that primary and takes no block past the one it
        // refuses: a write no other primary could show here either.
        block_refused = standing->place == http_sync::PrimaryPlace::BlockRefused;
        if (block_refused) break;
        continue;
      }
      if (!due) due.emplace(s_.carried.get());
      std::string base = primary;
      while (!base.empty() && base.back() == '/') base.pop_back();
      outgoing.url = base + target;
      Stopwatch round_trip;
      http_client::HttpExchange answer = client->send(outgoing);
      times.primary += round_trip.lap();
      if (answer.outcome == http_client::HttpExchange::Outcome::Answered) {
        give_back(std::move(client));
        return after_answer(request, answer, primary, *due, times);
      }
      if (answer.not_http) {
        // No node's HTTP port: it surely did not act on the write.
        const http_sync::Placement found{http_sync::PrimaryPlace::NotANode, answer.error};
        if (s_.standings) s_.standings->place(primary, found);
        elsewhere += (elsewhere.empty() ? "" : "; ") +
                     http_sync::not_a_node_text(http_sync::printable_url(primary), answer.error);
        continue;
      }
      if (!answer.reached) {
        // Another process may answer there next: looked at before the next write goes there.
        if (s_.standings) s_.standings->lost(primary);
        unreachable.push_back(primary);
        last_error = answer.error;
        continue;
      }
      give_back(std::move(client));
      return refusal(request, 504,
                     fmt::format("No answer from the primary node {} in time ({}); the write may have been applied "
                                 "there: look it up on the primary",
                                 http_sync::printable_url(primary), answer.error));
    }
    give_back(std::move(client));
    if (!elsewhere.empty()) {
      std::string text = "Write not applied: " + elsewhere;
      if (!unreachable.empty())
        text += fmt::format("; the primary node {} cannot be reached ({})", names_of(unreachable), last_error);
      if (block_refused)
        text += "; this node is a relay and passes writes on only while its chain takes its primary's blocks";
      else if (other_chain)
        text += "; this node is a relay and passes writes only to a primary on its chain";
      return refusal(request, 503, text);
    }
    return refusal(request, 503,
                   fmt::format("Write not applied: the primary node {} cannot be reached ({}); this node is a relay "
                               "and passes writes to its primary",
                               names_of(unreachable), last_error));
  }

  // The primary's standing when no write may go there, none when one may. A
  // primary not looked at since it went silent (or since this node started)
  // is looked at first: another process may answer there now.
  std::optional<http_sync::PrimaryStanding> refusing_standing(const std::string& primary) {
    if (!s_.standings) return std::nullopt;
    http_sync::PrimaryStanding standing = s_.standings->of(primary);
    if (http_sync::write_gate(standing.place) == http_sync::WriteGate::AwaitLook) {
      if (s_.sync_now) s_.sync_now();
      standing = s_.standings->wait_for_look(primary, standing.looks, std::chrono::steady_clock::now() + s_.look_wait);
    }
    if (http_sync::write_gate(standing.place) == http_sync::WriteGate::Refuse) return standing;
    return std::nullopt;
  }

  // A primary found on another chain, or whose block this chain refuses,
  // after it took the write: its answer is not passed back as if the write
  // were here.
  Response not_confirmed(const Request& request, const std::string& primary) {
    return refusal(request, 502,
                   "Write not confirmed: " + refusing_text(primary, s_.standings->of(primary), data_dir()) +
                       "; the write was passed to it before this relay knew and may have been applied there, but not "
                       "on this relay's chain");
  }

  std::string data_dir() const { return s_.standings ? s_.standings->data_dir() : std::string("."); }

  // Whether no write goes to the primary now (another chain, a block of its
  // refused here): its block will not come.
  bool refuses_writes(const std::string& primary) {
    return s_.standings && http_sync::write_gate(s_.standings->of(primary).place) == http_sync::WriteGate::Refuse;
  }

  // Whether the block the primary named is at a height this chain holds
  // another block at: the primary is then on another branch.
  bool named_off_branch(const std::string& primary, std::uint64_t index, const std::string& hash) {
    if (!s_.standings) return false;
    http_sync::Placement found =
        s_.chain->with([&](const zchain::Blockchain& chain) { return http_sync::place_block(chain, index, hash); });
    if (!http_sync::off_chain(found.place)) return false;
    s_.standings->place(primary, std::move(found));
    return true;
  }

  // The primary's answer, once this node holds the block the primary named
  // (or the wait is over). Records the primary's next block will carry (a
  // stake, a claim) are visible here only once that block is.
  Response after_answer(const Request& request, const http_client::HttpExchange& answer, const std::string& primary,
                        AnswerDue& due, RelayWriteTimes& times) {
    Response r;
    r.status = static_cast<int>(answer.status);
    r.body = answer.body;
    for (std::string_view name : kPassedBackHeaders)
      if (const std::string* value = answer.header(name)) r.set_header(name, *value);
    const std::string* tip_index = answer.header(node::kTipIndexHeader);
    const std::string* tip_hash = answer.header(node::kTipHashHeader);
    const auto index = number_of(tip_index);
    if (!index || !tip_hash) return r;
    r.set_header(node::kTipIndexHeader, *tip_index);
    r.set_header(node::kTipHashHeader, *tip_hash);
    r.set_header(node::kPrimaryHeightHeader, *tip_index);
    if (s_.answer_at_once) {
      due.came();
      if (s_.primary_tip) s_.primary_tip(primary, *index);
      r.set_header(node::kRelaySyncedHeader, "false");
      return r;
    }
    // A refusal that changed nothing there: no block of it is to come, so
    // it goes back at once, whether or not this chain reaches the tip named.
    if (const std::string* nothing = answer.header(node::kWroteNothingHeader); nothing && *nothing == "1") {
      due.came();
      const bool held = s_.chain->with(
          [&](const zchain::Blockchain& chain) { return holds_locked(chain, *index, *tip_hash, false); });
      if (!held && s_.primary_tip) s_.primary_tip(primary, *index);
      r.set_header(node::kRelaySyncedHeader, held ? "true" : "false");
      return r;
    }
    const bool records_wait = number_of(answer.header(node::kTipPendingHeader)).value_or(0) > 0;
    Stopwatch watch;
    const bool here = take_carried_blocks(answer, primary, *index, *tip_hash, records_wait);
    times.blocks = watch.lap();
    due.came();
    // The blocks it carried may have shown a fork or a block refused here.
    if (!here && (named_off_branch(primary, *index, *tip_hash) || refuses_writes(primary)))
      return not_confirmed(request, primary);
    // The primary's chain reaches this tip: the catch-up fetches what the
    // answers did not bring.
    if (!here && s_.primary_tip) s_.primary_tip(primary, *index);
    const Wait waited = here ? Wait::Held : wait_for_block(primary, *index, *tip_hash, records_wait);
    times.waited = watch.lap();
    if (waited == Wait::Refused) return not_confirmed(request, primary);
    r.set_header(node::kRelaySyncedHeader, waited == Wait::Held ? "true" : "false");
    return r;
  }

  // Whether the primary's block `hash` at `index` is on this chain (and,
  // when records wait for its next block, a block it made after it).
  bool holds_locked(const zchain::Blockchain& chain, std::uint64_t index, const std::string& hash,
                    bool records_wait) {
    height_.store(chain.height, std::memory_order_relaxed);
    const bool held = chain.tip_hash == hash || zchain::held_block_position(chain, hash).has_value();
    return held && (!records_wait || holds_made_block_after(chain, index));
  }

  // The chain's height as last seen, without the chain lock: a hint for
  // the primary and for which carried blocks to check, never a decision.
  std::uint64_t known_height() {
    std::uint64_t height = height_.load(std::memory_order_relaxed);
    if (s_.arrivals) height = std::max(height, s_.arrivals->tip_index() + 1);
    if (height <= 1) {
      height = s_.chain->with([](const zchain::Blockchain& chain) { return chain.height; });
      height_.store(height, std::memory_order_relaxed);
    }
    return height;
  }

  // The blocks the primary's answer carries (those made while the write
  // ran): checked here, beside the other answers' blocks, kept until the
  // block before each is on the chain, and taken in order by whichever
  // thread holds the chain lock next, without asking the primary for them.
  // Whether the named block is here once they are taken.
  bool take_carried_blocks(const http_client::HttpExchange& answer, const std::string& primary, std::uint64_t index,
                           const std::string& hash, bool records_wait) {
    std::vector<zchain::PreparedBlock> carried;
    const std::string* text = answer.header(node::kCarriedBlocksHeader);
    if (s_.carried && text && text->size() <= 2 * node::kMaxCarriedBlockBytes)
      if (auto bytes = ztypes::hex_decode(*text)) {
        const std::uint64_t height = known_height();
        std::vector<zblock::ZBlock> blocks;
        ztx::ByteReader reader(*bytes);
        while (reader.remaining() > 0) {
          auto block = zblock::decode_block_binary(reader);
          if (!block) break;
          if (block->index >= height) blocks.push_back(std::move(*block));
        }
        // Newest first: the block this write made comes last, and the
        // threads of answers that came together each check their own at
        // once instead of waiting for the first to check them all.
        for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
          // Held already, or checked by another answer's thread.
          if (!s_.carried->claim(block->index, height)) continue;
          carried.push_back(zchain::prepare_peer_block(std::move(*block), s_.signatures.get(), true));
          carried.back().set_source(primary);
        }
      }
    // Kept before the chain lock is asked for: a thread holding it takes
    // them with its own, and this one need not queue behind it.
    if (s_.carried) s_.carried->keep(std::move(carried));
    if (taken_already(index, hash, records_wait)) return true;
    std::optional<std::uint64_t> tip;
    std::uint64_t height = 0;
    bool here = false;
    auto take = [&](zchain::Blockchain& chain) {
      // Kept blocks others left are taken too, even when this answer carried none.
      if (s_.carried)
        if (auto taken = s_.carried->offer_locked(chain, {})) tip = taken;
      here = holds_locked(chain, index, hash, records_wait);
      height = chain.height;
    };
    if (!s_.chain->try_change(take)) {
      // Busy: most often another answer's thread taking blocks, this one's
      // among them, or about to (below). Its announcement comes first; the
      // lock, if it does not.
      if (s_.arrivals && s_.carried && !records_wait &&
          s_.arrivals->wait_until(std::chrono::steady_clock::now() + kBusyChainWait, index,
                                  [&] { return s_.carried->took(index, hash); }))
        return true;
      s_.chain->change(take);
    }
    // Blocks kept while this thread held the lock were left to it.
    while (s_.carried && s_.carried->has_next(height) && s_.chain->try_change(take)) {
    }
    if (tip && s_.arrivals) s_.arrivals->announce(*tip);
    return here || taken_already(index, hash, records_wait);
  }

  // Whether another thread took the named block already (seen without the
  // chain lock). A write whose records wait for a later block looks at the
  // chain itself.
  bool taken_already(std::uint64_t index, const std::string& hash, bool records_wait) {
    return !records_wait && s_.carried && s_.carried->took(index, hash);
  }

  enum class Wait { Held, TimedOut, Refused };
  // Until the named block is here, the wait is over, or the primary is
  // found on another chain or its block refused here (its block will never
  // come).
  Wait wait_for_block(const std::string& primary, std::uint64_t index, const std::string& hash, bool records_wait) {
    auto holds = [&] {
      return taken_already(index, hash, records_wait) ||
             s_.chain->with([&](const zchain::Blockchain& chain) { return holds_locked(chain, index, hash, records_wait); });
    };
    auto elsewhere = [&] { return refuses_writes(primary); };
    const auto deadline = std::chrono::steady_clock::now() + s_.block_wait;
    if (!s_.arrivals) {
      // Nothing tells this relay of arrivals: it looks every few milliseconds.
      if (s_.sync_now) s_.sync_now();
      while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kLookStep);
        if (holds()) return Wait::Held;
        if (elsewhere()) return Wait::Refused;
      }
      return Wait::TimedOut;
    }
    // Woken once blocks have come as far as this write needs: many waiting
    // answers do not crowd the lock the catch-up takes for each block.
    const std::uint64_t needed = records_wait ? index + 1 : index;
    for (;;) {
      const auto slice_end = std::min(deadline, std::chrono::steady_clock::now() + kWaitSlice);
      if (s_.arrivals->wait_until(slice_end, needed, holds)) return Wait::Held;
      if (elsewhere()) return Wait::Refused;
      if (std::chrono::steady_clock::now() >= deadline) return Wait::TimedOut;
      if (records_wait && s_.sync_now) s_.sync_now();
    }
  }

  std::unique_ptr<http_client::HttpClient> take_client() {
    {
      util::MutexLock lock(mu_);
      if (!clients_.empty()) {
        auto client = std::move(clients_.back());
        clients_.pop_back();
        return client;
      }
    }
    return std::make_unique<http_client::HttpClient>(s_.request_timeout, kMaxPrimaryAnswer);
  }

  void give_back(std::unique_ptr<http_client::HttpClient> client) {
    util::MutexLock lock(mu_);
    clients_.push_back(std::move(client));
  }

  RelaySettings s_;
  const std::string id_;  // this relay's name at its primaries while it runs
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::uint64_t> height_{0};
  util::Mutex mu_;
  std::vector<std::unique_ptr<http_client::HttpClient>> clients_ GUARDED_BY(mu_);  // idle ones, each keeps its connection
  peer_checks::WorkPool pool_;  // last: its threads end before the rest goes
};

}  // namespace

std::shared_ptr<node::WriteRelay> make_write_relay(RelaySettings settings) {
  return std::make_shared<PrimaryRelay>(std::move(settings));
}

Response write_refusal(const Request& request, int status, const std::string& text) {
  return refusal(request, status, text);
}

}  // namespace znode
