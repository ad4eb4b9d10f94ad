// A relay following its primary: each answer the primary gives a passed-on
// write names its tip, and the blocks up to it are asked of the primary at
// once, many per request, and taken in order.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http_sync/catch_up.hpp"
#include "http_sync/offer.hpp"
#include "http_sync/peer_answers.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/amount_codec.hpp"

namespace http_sync {

bool follow_primary_tip(HttpSync& sync, SharedChain& chain, const std::string& url, std::uint64_t height) {
  auto& log = *sync.log;
  auto status = sync.peer_status.find(url);
  // A primary whose genesis was never checked gives nothing yet.
  if (status == sync.peer_status.end() || status->second.last_success == 0 ||
      status->second.state == SyncPeerState::Quarantined)
    return false;
  std::uint64_t local = local_tip_index(chain);
  while (local < height) {
    const std::uint64_t first = local + 1;
    const std::uint64_t last = std::min<std::uint64_t>(height, first + kMaxBlocksPerBatch - 1);
    std::vector<FullBlockAnswer> answers = fetch_full_blocks(client_for(sync, url), url, first, last);
    std::string parent = chain_tip_hash(chain);
    std::uint64_t h = first;
    bool stopped = false;
    for (auto& answer : answers) {
      Attempt attempt = attempt_from(
          std::move(answer), [&](const zblock::ZBlock& block) { return block.previous_hash == parent; },
          sync.signatures.get());
      if (attempt.kind != Attempt::Kind::Ready) {
        if (attempt.kind == Attempt::Kind::Malformed)
          log.err(fmt::format("⚠️  Bloc #{} mal formé depuis {} : {}", h, printable_url(url), attempt.error));
        mark_failure(sync, url);
        stopped = true;
        break;
      }
      parent = attempt.block->hash();
      std::string reason;
      if (offer_block(sync, chain, url, std::move(*attempt.block), reason) == Offer::Refused) {
        log.err(fmt::format("❌ Bloc #{} rejeté: {} — arrêt sync", h, ztypes::escape_peer_text(reason)));
        stopped = true;
        break;
      }
      took_block_from(sync, url);
      ++h;
    }
    local = local_tip_index(chain);
    if (h > first && sync.blocks_arrived) sync.blocks_arrived(local);
    if (stopped) return false;
  }
  if (status->second.state != SyncPeerState::Online) mark_peer_online(sync, status->second, height);
  return true;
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
  const bool learnt = chain.with([&](zchain::Blockchain& c) { return zchain::adopt_producer_stake(c, producer, *stake).ok(); });
  if (learnt) sync.log->out(fmt::format("🔁 Validateur du nœud primaire : {}", printable_peer_text(producer, 64)));
}

}  // namespace http_sync
