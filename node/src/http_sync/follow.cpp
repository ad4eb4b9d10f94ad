// A relay following its primary: each answer the primary gives a passed-on
// write names its tip, and the blocks up to it are asked of the primary at
// once, many per request, and taken in order.
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "http_sync/carried.hpp"
#include "http_sync/catch_up.hpp"
#include "http_sync/fetch_pool.hpp"
#include "http_sync/offer.hpp"
#include "http_sync/peer_answers.hpp"
#include "http_sync/standing.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/amount_codec.hpp"

namespace http_sync {

namespace {

using Clock = std::chrono::steady_clock;

// Fetches of the primary's blocks in flight at once.
constexpr std::size_t kFollowFetchesInFlight = 4;
// How long a block missing before the carried ones may take to come in
// another answer (one on its way, or being checked) before it is asked for.
// The primary sends each block to a relay in one answer only; a longer
// grace saves a few fetches but every block missing for real then holds up
// the writes behind it that long.
constexpr std::chrono::milliseconds kCarriedGrace{5};

// One batch of the primary's blocks, fetched and checked on a fetch thread.
struct Batch {
  std::uint64_t first = 0;
  std::future<std::vector<Attempt>> attempts;
};

Batch fetch_batch(HttpSync& sync, const std::string& url, std::uint64_t first, std::uint64_t last,
                  const std::function<void()>& done) {
  PrefetchPool& pool = fetch_pool(sync);
  auto timeout = client_for(sync, url).timeout();
  return {first, pool.threads.run([pool = &pool, signatures = sync.signatures, url, timeout, first, last, done] {
            struct Done {
              const std::function<void()>& done;
              ~Done() {
                if (done) done();
              }
            } tell{done};
            auto client = pool->take(timeout);
            std::vector<FullBlockAnswer> answers = fetch_full_blocks(*client, url, first, last);
            pool->give_back(std::move(client));
            // Signatures are checked whatever the block links to: their
            // verdicts hold either way, and these blocks come in order.
            std::vector<Attempt> attempts;
            attempts.reserve(answers.size());
            for (auto& answer : answers)
              attempts.push_back(
                  attempt_from(std::move(answer), [](const zblock::ZBlock&) { return true; }, signatures.get()));
            return attempts;
          })};
}

}  // namespace

bool follow_primary_tip(HttpSync& sync, SharedChain& chain, const std::string& url, std::uint64_t height,
                        const FollowSignals& signals) {
  auto& log = *sync.log;
  auto status = sync.peer_status.find(url);
  // A primary whose genesis was never checked gives nothing yet; one found
  // on another chain gives nothing until it is found on this one.
  if (status == sync.peer_status.end() || status->second.last_success == 0 ||
      never_asked(status->second.state) ||
      (sync.standings && off_chain(sync.standings->of(url).place)))
    return false;
  std::uint64_t local = local_tip_index(chain);
  std::uint64_t target = height;
  std::uint64_t asked = local;
  std::deque<Batch> in_flight;
  std::optional<Clock::time_point> gap_since;
  auto arrived = [&](std::uint64_t tip) {
    local = std::max(local, tip);
    if (sync.blocks_arrived) sync.blocks_arrived(local);
  };
  for (;;) {
    if (signals.newer)
      if (auto named = signals.newer()) target = std::max(target, *named);
    if (signals.carried)
      if (auto tip = signals.carried->take_next(chain)) arrived(*tip);
    local = std::max(local, local_tip_index(chain));
    if (local >= target && in_flight.empty()) break;
    // A block missing before the carried ones, or carried and still being
    // checked, is likely on its way in an answer: it is asked for only when
    // it has not come for a moment.
    const bool waiting_for_carried = signals.carried && signals.carried->expecting() && local < target;
    Clock::duration waited{};
    if (!waiting_for_carried) gap_since.reset();
    else if (!gap_since) gap_since = Clock::now();
    else waited = Clock::now() - *gap_since;
    const bool fetch_now = !waiting_for_carried || waited >= kCarriedGrace;
    asked = std::max(asked, local);
    while (fetch_now && asked < target && in_flight.size() < kFollowFetchesInFlight) {
      const std::uint64_t last = std::min<std::uint64_t>(target, asked + kMaxBlocksPerBatch);
      in_flight.push_back(fetch_batch(sync, url, asked + 1, last, signals.fetched));
      asked = last;
    }
    if (in_flight.empty() && !waiting_for_carried) break;
    // Until the oldest fetch is back, each tip named is asked for at once.
    if (in_flight.empty() ||
        (signals.pause && in_flight.front().attempts.wait_for(std::chrono::seconds(0)) != std::future_status::ready)) {
      if (!signals.pause) break;
      // A missing block is asked for once its moment is over, not at the
      // next tip named or fetch back.
      auto most = std::chrono::milliseconds::max();
      if (waiting_for_carried && !fetch_now)
        most = std::max(std::chrono::milliseconds(1),
                        std::chrono::ceil<std::chrono::milliseconds>(kCarriedGrace - waited));
      signals.pause(most);
      continue;
    }
    Batch batch = std::move(in_flight.front());
    in_flight.pop_front();
    std::vector<Attempt> attempts = batch.attempts.get();
    // Too large to travel with others: asked for again alone, with the whole cap.
    for (std::size_t i = 0; i < attempts.size(); ++i)
      if (attempts[i].kind == Attempt::Kind::TooLarge && batch.first + i > local)
        attempts[i] = attempt_from(fetch_full_block(sync, url, batch.first + i),
                                   [](const zblock::ZBlock&) { return true; }, sync.signatures.get());
    // Taken in order from the chain's tip, under one hold of the chain lock.
    std::uint64_t taken = 0;
    std::optional<std::uint64_t> failed_at;
    std::string refusal;
    bool refused = false;
    bool report_refusal = false;
    std::uint64_t tip = local;
    chain.change_after_waiters([&](zchain::Blockchain& c) {
      for (std::uint64_t index = c.height; index >= batch.first && index - batch.first < attempts.size(); ++index) {
        Attempt& attempt = attempts[index - batch.first];
        if (attempt.kind != Attempt::Kind::Ready) {
          failed_at = index;
          break;
        }
        std::string hash = attempt.block->hash();
        if (const Offer offer = offer_block_locked(sync, c, url, std::move(*attempt.block), refusal);
            offer != Offer::Added) {
          refused = true;
          report_refusal = offer == Offer::Refused;
          failed_at = index;
          break;
        }
        // Answers waiting for it see it without the chain lock.
        if (signals.carried && c.tip_hash == hash) signals.carried->note_taken(index, std::move(hash));
        ++taken;
      }
      tip = c.height == 0 ? 0 : c.height - 1;
    });
    for (std::uint64_t i = 0; i < taken; ++i) took_block_from(sync, url);
    if (taken > 0) arrived(tip);
    if (refused) {
      if (report_refusal)
        log.err(fmt::format("❌ Bloc #{} rejeté: {} — arrêt sync", *failed_at, ztypes::escape_peer_text(refusal)));
      return false;
    }
    if (failed_at) {
      const Attempt& failed = attempts[*failed_at - batch.first];
      if (failed.kind == Attempt::Kind::Malformed)
        log.err(fmt::format("⚠️  Bloc #{} mal formé depuis {} : {}", *failed_at, printable_url(url), failed.error));
      mark_failure(sync, url);
      return false;
    }
  }
  if (status->second.state != SyncPeerState::Online) mark_peer_online(sync, status->second, target);
  return local >= height;
}

namespace {

// A validator list is a few lines; a larger answer is not read.
constexpr std::size_t kMaxValidatorListBytes = 1u << 20;
// The primary is asked its validators at most this often.
constexpr std::uint64_t kValidatorAskPause = 5;

std::optional<ztypes::Amount> listed_stake(std::string_view body, const std::string& address) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object() || !doc.contains("validators") || !doc["validators"].is_array()) return std::nullopt;
  for (const auto& row : doc["validators"]) {
    if (!row.is_object() || row.value("address", nlohmann::json()) != address) continue;
    const nlohmann::json stake = row.value("stake", nlohmann::json());
    if (stake.is_string()) {
      auto parsed = ztypes::parse_amount_text(stake.get<std::string>());
      return parsed ? std::optional<ztypes::Amount>(*parsed) : std::nullopt;
    }
    if (stake.is_number_unsigned()) return stake.get<std::uint64_t>();
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void learn_primary_producer(HttpSync& sync, SharedChain& chain, const std::string& url) {
  const std::uint64_t now_ms = now_millis(sync);
  if (now_ms < sync.producer_looked_at_ms + 1000) return;
  sync.producer_looked_at_ms = now_ms;
  const std::string producer = chain.with([](const zchain::Blockchain& c) -> std::string {
    const zblock::ZBlock* made = zchain::newest_made_block(c);
    if (!made || c.validators->validators.contains(made->validator_signature)) return {};
    return made->validator_signature;
  });
  if (producer.empty()) return;
  const std::uint64_t now = now_seconds(sync);
  if (sync.validators_asked_at != 0 && now < sync.validators_asked_at + kValidatorAskPause) return;
  sync.validators_asked_at = now;
  http_client::HttpExchange answer = client_for(sync, url).get(url + "/validators");
  if (answer.outcome != http_client::HttpExchange::Outcome::Answered || answer.status < 200 || answer.status > 299 ||
      answer.body.size() > kMaxValidatorListBytes)
    return;
  const auto stake = listed_stake(answer.body, producer);
  if (!stake) return;
  const bool learnt = chain.change([&](zchain::Blockchain& c) { return zchain::adopt_producer_stake(c, producer, *stake).ok(); });
  if (learnt) sync.log->out(fmt::format("🔁 Validateur du nœud primaire : {}", printable_peer_text(producer, 64)));
}

}  // namespace http_sync
