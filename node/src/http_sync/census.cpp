#include "http_sync/census.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http_sync/entry_hints.hpp"
#include "http_sync/offer.hpp"
#include "http_sync/peer_answers.hpp"
#include "http_sync/standing.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "ztypes/json_reader.hpp"

namespace http_sync {

namespace {

constexpr std::uint32_t kQuietAfterFailures = 2;

bool due_for_check(const HttpSync& sync, const SyncPeerStatus& status) {
  switch (status.state) {
    case SyncPeerState::Quarantined:
    case SyncPeerState::ThisNode:
      return false;
    case SyncPeerState::Unchecked:
    case SyncPeerState::Online:
      return true;
    case SyncPeerState::Unreachable:
      break;
  }
  if (sync.clock->now().seconds < 0) return false;
  const std::uint32_t doublings = std::min<std::uint32_t>(status.failed_attempts, 5);
  const std::uint64_t pause = std::min<std::uint64_t>(10ull << doublings, 300);
  const std::uint64_t now = now_seconds(sync);
  const std::uint64_t since = now >= status.last_attempt ? now - status.last_attempt : 0;
  return since >= pause;
}

std::string first_chars(std::string_view text, std::size_t n) { return printable_peer_text(text, n); }

constexpr std::size_t kMaxIdentityBytes = 1u << 20;

struct GenesisOutcome {
  std::optional<std::string> failure;
  std::string genesis_hash;
  std::uint64_t chain_id = 0;
  std::optional<std::string> not_http;  // what answered, when it does not speak HTTP
  bool came_back = false;               // the question came back to this node
  std::string unreached;                // the client's text when nothing answered
};

GenesisOutcome failed(std::string message) { return {std::move(message), {}, 0, std::nullopt, false, {}}; }

// " — " and the hint, or nothing.
std::string hint_tail(const EntryHint& hint) { return hint.french.empty() ? std::string() : " — " + hint.french; }

// The genesis question, naming this node when it has a name: a question that
// comes back to it shows the entry leads here. A failure says what the entry
// does wrong when that is known, and only when it is to be printed
// (`explain`): finding out may take a probe.
GenesisOutcome ask_genesis(HttpSync& sync, const std::string& url, bool explain) {
  const std::string shown = printable_url(url);
  const std::string body = request_body("get_genesis_info", "{}");
  http_client::HttpOutgoing question{"POST", url + "/jsonrpc", {{"content-type", "application/json"}}, body};
  if (!sync.self_name.id.empty()) question.headers.emplace_back(sync.self_name.header, sync.self_name.id);
  http_client::HttpExchange answer = client_for(sync, url).send(question);
  if (answer.outcome == http_client::HttpExchange::Outcome::Answered && !sync.self_name.came_back.empty() &&
      answer.header(sync.self_name.came_back)) {
    GenesisOutcome outcome = failed(fmt::format("{} désigne ce nœud lui-même", shown));
    outcome.came_back = true;
    return outcome;
  }
  if (answer.not_http) {
    GenesisOutcome outcome = failed(fmt::format("Réponse invalide de {}: {}", shown, answer.error));
    outcome.not_http = answer.error;
    return outcome;
  }
  if (answer.outcome == http_client::HttpExchange::Outcome::NoAnswer) {
    GenesisOutcome outcome = failed(fmt::format("Connexion échouée vers {}: {}{}", shown, answer.error,
                                                explain ? hint_tail(failed_entry_hint(url, answer)) : std::string()));
    outcome.unreached = answer.error;
    return outcome;
  }
  // An entry with a path (an RPC URL, a page) reaches no node's API as written.
  const std::string path = explain ? hint_tail(path_hint(url)) : std::string();
  if (answer.outcome == http_client::HttpExchange::Outcome::BodyUnreadable)
    return failed(fmt::format("Réponse invalide de {}: {}{}", shown, answer.error, path));
  auto genesis = read_genesis_answer(answer.body);
  if (!genesis)
    return failed(fmt::format("Réponse invalide de {}: {}{}", shown, ztypes::escape_peer_text(genesis.error()), path));
  if (!*genesis) return failed(fmt::format("Pas de résultat genesis de {}{}", shown, path));
  return {std::nullopt, std::move((*genesis)->genesis_hash), (*genesis)->chain_id, std::nullopt, false, {}};
}

void print_banner(HttpSync& sync, const std::string& url, const std::string& foreign, const std::string& local,
                  ThreatLevel level) {
  auto& log = *sync.log;
  log.err("");
  log.err("🔒 [QUARANTAINE] GENESIS ÉTRANGER DÉTECTÉ");
  log.err("   Peer          : " + printable_url(url));
  log.err("   Genesis reçu  : " + first_chars(foreign, 60));
  log.err("   Genesis attendu: " + first_chars(local, 60));
  log.err("   Threat level  : " + std::string(threat_level_banner(level)));
  log.err("   Action        : ISOLÉ — aucun bloc ne sera accepté depuis ce peer");
  log.err("   Inspection    : data/security_quarantine.json");
  log.err("");
}

void record_failure(HttpSync& sync, SyncPeerStatus& status, const std::string& message, bool quiet,
                    std::string why = {}) {
  if (!quiet) sync.log->err(fmt::format("⚠️  Peer injoignable: {} — {}", printable_url(status.url), message));
  if (status.failed_attempts < UINT32_MAX) ++status.failed_attempts;
  status.last_attempt = now_seconds(sync);
  if (status.state == SyncPeerState::Online)
    sync.log->out(fmt::format("⚠️  Peer déconnecté: {} (tentative {})", printable_url(status.url), status.failed_attempts));
  status.state = SyncPeerState::Unreachable;
  if (is_primary(sync, status.url)) schedule_primary_retry(sync, status, std::move(why));
}

}  // namespace

std::optional<std::string> check_identity(HttpSync& sync, const std::string& url, const std::string& local_genesis,
                                          std::uint64_t local_chain_id, std::optional<std::uint64_t>& other_chain_id,
                                          std::optional<bool>* relay) {
  other_chain_id.reset();
  if (relay) relay->reset();
  http_client::HttpExchange answer = client_for(sync, url).get(url + "/node_identity");
  if (answer.outcome == http_client::HttpExchange::Outcome::NoAnswer) return "Identity check failed: " + answer.error;
  if (answer.status < 200 || answer.status > 299) return std::string("Node identity endpoint not available");
  if (answer.outcome == http_client::HttpExchange::Outcome::BodyUnreadable) return "Invalid identity response: " + answer.error;
  // An identity document is small; its tree is never built for a large one.
  if (answer.body.size() > kMaxIdentityBytes)
    return fmt::format("Invalid identity response: answer larger than {} bytes", kMaxIdentityBytes);
  ztypes::JsonReader reader(answer.body);
  auto document = ztypes::read_json_value(reader);
  if (document) {
    if (auto end = reader.expect_end(); !end) document = std::move(end).take_error();
  }
  if (!document) return "Invalid identity response: " + ztypes::escape_peer_text(document.error());
  const nlohmann::json& doc = *document;
  if (!doc.is_object()) return std::nullopt;
  if (auto it = doc.find("node_role"); relay && it != doc.end() && it->is_string()) {
    const auto& role = it->get_ref<const std::string&>();
    if (role == "relay" || role == "primary") *relay = role == "relay";
  }
  if (auto it = doc.find("chain_id"); it != doc.end() && it->is_number_unsigned()) {
    const auto remote = it->get<std::uint64_t>();
    if (remote != local_chain_id) {
      other_chain_id = remote;
      return fmt::format("Chain ID mismatch: local={} remote={}", local_chain_id, remote);
    }
  }
  if (auto it = doc.find("genesis_hash"); it != doc.end() && it->is_string()) {
    const auto& remote = it->get_ref<const std::string&>();
    if (remote != local_genesis)
      return fmt::format("Genesis hash mismatch in identity: remote={} local={}", first_chars(remote, 20),
                         first_chars(local_genesis, 20));
  }
  if (auto it = doc.find("security"); it != doc.end()) {
    bool guarded = false;
    if (it->is_object()) {
      auto guard = it->find("fork_guard");
      guarded = guard != it->end() && guard->is_boolean() && guard->get<bool>();
    }
    if (!guarded) sync.log->err(fmt::format("⚠️  Peer {} has ForkGuard disabled — untrusted", printable_url(url)));
  }
  return std::nullopt;
}

namespace {

// What a visit found: whether the peer is online on this network, and its
// newest block when it named it.
struct Visit {
  bool online = false;
  std::optional<LatestBlock> tip;
  std::optional<bool> relay;  // its role, as its identity names it
};

// One visit of the census: the peer is asked its genesis and sorted; the
// line for a compatible peer only when `announce`.
Visit check_one(HttpSync& sync, SyncPeerStatus& status, const std::string& local_genesis, std::uint64_t local_chain_id,
               bool announce = true) {
  const std::string url = status.url;
  const bool quiet = status.failed_attempts >= kQuietAfterFailures;
  GenesisOutcome genesis = ask_genesis(sync, url, !quiet);
  if (genesis.came_back) {
    // Never asked again, for blocks or writes.
    status.state = SyncPeerState::ThisNode;
    status.last_success = 0;
    status.last_attempt = now_seconds(sync);
    if (sync.standings && is_primary(sync, url)) place_primary(sync, url, {PrimaryPlace::ThisNode, {}});
    else sync.log->out(this_node_line(printable_url(url)));
    return {};
  }
  // Another network's node shares the genesis (it is built from constants):
  // its chain id is what tells them apart, and its blocks must not be taken.
  const bool other_network =
      !genesis.failure && genesis.genesis_hash == local_genesis && genesis.chain_id != local_chain_id;
  if (other_network)
    genesis.failure = fmt::format("Chain ID mismatch: local={} remote={}", local_chain_id, genesis.chain_id);
  if (genesis.not_http) {
    // Said once, in words that name the mistake: an address that is no node's HTTP port.
    if (status.failed_attempts == 0)
      sync.log->err(fmt::format("⚠️  Peer {} ne répond pas en HTTP ({}) : {}", printable_url(url), *genesis.not_http,
                                kNotANodeRemedyLine));
    record_failure(sync, status, *genesis.failure, true);
    place_primary(sync, url, {PrimaryPlace::NotANode, *genesis.not_http});
    return {};
  }
  if (genesis.failure) {
    record_failure(sync, status, *genesis.failure, quiet, genesis.unreached);
    if (other_network) place_primary(sync, url, other_chain_id(genesis.chain_id, local_chain_id));
    return {};
  }
  if (genesis.genesis_hash != local_genesis) {
    status.state = SyncPeerState::Quarantined;
    status.last_attempt = now_seconds(sync);
    auto level = quarantine_peer(sync, url, genesis.genesis_hash, local_genesis);
    if (!quiet && level) print_banner(sync, url, genesis.genesis_hash, local_genesis, *level);
    save_quarantine_entries(sync);
    place_primary(sync, url, other_genesis(genesis.genesis_hash, local_genesis));
    return {};
  }
  std::optional<std::uint64_t> identity_chain_id;
  std::optional<bool> relay;
  if (auto problem = check_identity(sync, url, local_genesis, local_chain_id, identity_chain_id, &relay)) {
    sync.log->err(fmt::format("⚠️  Peer {} a le bon genesis mais échoue la vérification d'identité: {}",
                              printable_url(url), *problem));
    if (identity_chain_id) {
      record_failure(sync, status, *problem, quiet);
      place_primary(sync, url, other_chain_id(*identity_chain_id, local_chain_id));
      return {};
    }
  }
  if (relay && sync.standings && is_primary(sync, url)) sync.standings->note_role(url, *relay);
  auto tip = fetch_latest_tip(sync, url);
  const std::uint64_t peer_height = tip ? tip->height : 0;
  mark_peer_online(sync, status, peer_height);
  if (announce && peer_height != 0)
    sync.log->out(fmt::format("✅ Peer compatible: {} (hauteur {})", printable_url(url), peer_height));
  if (!tip) return {true, std::nullopt, relay};
  return {true, std::move(*tip), relay};
}

// A primary on this network against this chain: its tip when this chain
// reaches it, else its block at this chain's tip. Unknown when it did not
// answer (it is then marked so).
Placement place_tip(HttpSync& sync, SharedChain& chain, const std::string& url, const std::optional<LatestBlock>& tip,
                    bool relay) {
  if (!tip) {
    mark_failure(sync, url);
    return {};
  }
  const std::uint64_t local = local_tip_index(chain);
  if (tip->height < local) {
    Placement found = chain.with([&](const zchain::Blockchain& c) { return place_block(c, tip->height, tip->hash); });
    // A relay behind on these blocks only lags: it seals nothing, and passes
    // a write to its own primary.
    if (found.place != PrimaryPlace::OnChain || relay) return found;
    // Behind this chain on its blocks: a write it seals would land where
    // this chain holds another block, unless it holds this chain's next one
    // by now (its tip was named a moment ago).
    const std::uint64_t next = tip->height + 1;
    FullBlockAnswer answer = fetch_full_block(sync, url, next);
    if (answer.kind == FullBlockAnswer::Kind::NoResult)
      return chain.with([&](const zchain::Blockchain& c) { return place_behind(c, next, tip->height); });
    if (answer.kind != FullBlockAnswer::Kind::Block) {
      mark_failure(sync, url);
      return {};
    }
    const std::string hash = zblock::hash_block(answer.block);
    return chain.with([&](const zchain::Blockchain& c) { return place_block(c, next, hash); });
  }
  if (tip->height == local)
    return chain.with([&](const zchain::Blockchain& c) { return place_block(c, tip->height, tip->hash); });
  FullBlockAnswer answer = fetch_full_block(sync, url, local);
  if (answer.kind != FullBlockAnswer::Kind::Block) {
    mark_failure(sync, url);
    return {};
  }
  const std::string hash = zblock::hash_block(answer.block);
  return chain.with([&](const zchain::Blockchain& c) { return place_block(c, local, hash); });
}

// A primary found on another chain while it answers is looked at again
// after a second, doubling up to this.
constexpr std::uint64_t kFirstOffChainLookMs = 1000;
constexpr std::uint64_t kLongestOffChainLookMs = 16'000;

}  // namespace

void check_peers(HttpSync& sync, const std::string& local_genesis, std::uint64_t local_chain_id) {
  const std::vector<std::string> peers = sync.peers;
  for (const auto& url : peers) {
    auto [it, inserted] = sync.peer_status.try_emplace(url, SyncPeerStatus{.url = url});
    if (!due_for_check(sync, it->second)) continue;
    check_one(sync, it->second, local_genesis, local_chain_id);
  }
}

void check_unseen_primaries(HttpSync& sync, const std::string& local_genesis, std::uint64_t local_chain_id,
                            bool all) {
  for (const auto& url : sync.primaries) {
    auto [it, inserted] = sync.peer_status.try_emplace(url, SyncPeerStatus{.url = url});
    SyncPeerStatus& status = it->second;
    if (status.last_success != 0 || never_asked(status.state)) continue;
    if (!all && !primary_retry_due(sync, status)) continue;
    check_one(sync, status, local_genesis, local_chain_id);
  }
}

void place_primaries(HttpSync& sync, SharedChain& chain, const std::string& local_genesis,
                     std::uint64_t local_chain_id, bool all) {
  if (!sync.standings) return;
  PrimaryStandings& standings = *sync.standings;
  for (const auto& url : sync.primaries) {
    auto [it, inserted] = sync.peer_status.try_emplace(url, SyncPeerStatus{.url = url});
    SyncPeerStatus& status = it->second;
    const PrimaryPlace place = standings.of(url).place;
    // One whose block this chain refuses is on it: the catch-up offers that block again at each look.
    if (place == PrimaryPlace::OnChain || place == PrimaryPlace::BlockRefused || never_asked(status.state))
      continue;
    // One on another chain that still answers is left a while between looks,
    // whoever asks.
    const bool answering_elsewhere = off_chain(place) && status.state == SyncPeerState::Online;
    const bool due = answering_elsewhere ? now_millis(sync) >= status.look_again_ms
                                         : all || primary_retry_due(sync, status);
    if (!due) continue;
    // A primary's first answer gets the census's line, as it always did.
    if (Visit visit = check_one(sync, status, local_genesis, local_chain_id, status.last_success == 0); visit.online)
      standings.place(url, place_tip(sync, chain, url, visit.tip, visit.relay.value_or(false)));
    if (off_chain(standings.of(url).place) && status.state == SyncPeerState::Online) {
      const std::uint64_t wait =
          std::min(kLongestOffChainLookMs, kFirstOffChainLookMs << std::min<std::uint32_t>(status.looks_off_chain, 8));
      if (status.looks_off_chain < UINT32_MAX) ++status.looks_off_chain;
      status.look_again_ms = now_millis(sync) + wait;
    } else {
      status.looks_off_chain = 0;
    }
    standings.looked(url);
  }
}

}  // namespace http_sync
