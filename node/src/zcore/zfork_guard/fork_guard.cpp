/*
 * Keeps track of refused blocks and of peers on another branch, in memory, on the log and in a
 * quarantine store. A ForkGuard carries the state: a capped event list, the forked peers with
 * their arrival order, and one refusal window per peer. admit_refusal_report decides whether a
 * refused block gets the full report, which print_fork_event_banner and write_quarantine_record
 * then make. Forks go through report_peer_fork, which stays silent about a known peer until
 * forget_peer_fork or the cap removes it. Nothing here takes a lock, so calls that share a guard
 * must be kept apart by the caller.
 */
#include "zcore/zfork_guard/fork_guard.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zfork_guard {
namespace {

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as 1.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// Left-aligned in `width` characters; display width is not what counts here.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = code_points(text); n < width; ++n) out.push_back(' ');
  return out;
}

}  // namespace

// Steps back while the first byte left out is a continuation byte. "aé" is three bytes; cut at 2,
// the byte left out belongs to "é", so the result is "a". The result is a view into the caller's
// text and must not outlive it.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string fork_event_kind_text(ForkEventKind kind) {
  switch (kind) {
    case ForkEventKind::GenesisOverwriteAttempt: return "GENESIS_OVERWRITE_ATTEMPT";
    case ForkEventKind::GenesisHashMismatch: return "GENESIS_HASH_MISMATCH";
    case ForkEventKind::UnauthorizedFork: return "UNAUTHORIZED_FORK";
    case ForkEventKind::HistoryRewrite: return "HISTORY_REWRITE";
    case ForkEventKind::GenesisLockTamper: return "GENESIS_LOCK_TAMPER";
    case ForkEventKind::PeerFork: return "PEER_FORK";
  }
  return "UNKNOWN";
}

ForkGuard create_quarantine_dir(std::shared_ptr<zcore::QuarantineStore> quarantine, std::string_view genesis_hash,
                                ztypes::LogSink& log) {
  ForkGuard guard;
  guard.canonical_genesis = std::string(genesis_hash);
  guard.quarantine = std::move(quarantine);
  // A null store is accepted and means that no records are written. A store that fails to get
  // ready stays attached, so later writes are still attempted and report their own failures.
  if (guard.quarantine) {
    if (auto ready = guard.quarantine->prepare(); !ready.ok())
      log.err(fmt::format("⚠️  ForkGuard: impossible de créer le dossier quarantaine {}: {}",
                          guard.quarantine->location(), ready.error()));
  }
  return guard;
}

namespace {

void append_event(ForkGuard& guard, ForkEvent event) {
  guard.events.push_back(std::move(event));
  // Dropping 100 at once, from 1001 to 901, spares the vector from shifting its whole content on
  // each new event at the cap.
  if (guard.events.size() > kMaxForkEvents) guard.events.erase(guard.events.begin(), guard.events.begin() + 100);
}

// Forgets the oldest entries of a per-peer map past its cap.
template <class Map>
void keep_capped(Map& map, std::deque<std::string>& order) {
  // The map is sorted by peer name, so only the deque knows the arrival order. Both have to hold
  // the same peers, or taking the front would not shrink the map.
  while (map.size() > kMaxTrackedPeers && !order.empty()) {
    map.erase(order.front());
    order.pop_front();
  }
}

}  // namespace

bool report_peer_fork(ForkGuard& guard, PeerForkSighting sighting, std::int64_t now, ztypes::LogSink& log) {
  // A known peer is not reported again even if its tip has moved since; the stored hash stays the
  // one first reported.
  if (auto it = guard.forked_peers.find(sighting.peer); it != guard.forked_peers.end()) return false;
  guard.forked_peers.emplace(sighting.peer, sighting.their_hash);
  guard.forked_order.push_back(sighting.peer);
  keep_capped(guard.forked_peers, guard.forked_order);
  const std::string peer = ztypes::escape_peer_text(cut_utf8(sighting.peer, 200));
  log.err(fmt::format("⚠️  ForkGuard: fourche avec {} — hauteur {}, notre bloc {}, le sien {}", peer, sighting.index,
                      cut_utf8(sighting.our_tip, 20), ztypes::escape_peer_text(cut_utf8(sighting.their_hash, 20))));
  ForkEvent event;
  event.timestamp = now;
  event.kind = ForkEventKind::PeerFork;
  // The sighting is emptied from here on, so the message below reads the hashes from the event.
  // The peer name is moved last because the message still needs it.
  event.offending_block_hash = std::move(sighting.their_hash);
  event.previous_hash = std::move(sighting.their_previous);
  event.canonical_tip = std::move(sighting.our_tip);
  event.chain_height = sighting.chain_height;
  event.message = fmt::format("Fourche avec {} : hauteur {}, notre tip {}, le sien {}", sighting.peer, sighting.index,
                              event.canonical_tip, event.offending_block_hash);
  event.peer = std::move(sighting.peer);
  append_event(guard, std::move(event));
  return true;
}

void forget_peer_fork(ForkGuard& guard, std::string_view peer) {
  auto it = guard.forked_peers.find(peer);
  if (it == guard.forked_peers.end()) return;
  guard.forked_peers.erase(it);
  // The queue entry must go with the map entry. Left behind, it would later evict the same peer's
  // newer report ahead of its turn.
  std::erase(guard.forked_order, peer);
}

bool admit_refusal_report(ForkGuard& guard, std::string_view peer, std::int64_t now, ztypes::LogSink& log) {
  auto it = guard.refusals.find(peer);
  if (it == guard.refusals.end()) {
    // Only a peer without a window pays for this scan. The evicted window's count of unreported
    // blocks is lost with it.
    if (guard.refusals.size() >= kMaxTrackedPeers) {
      // The window opened longest ago goes.
      auto oldest = guard.refusals.begin();
      for (auto w = guard.refusals.begin(); w != guard.refusals.end(); ++w)
        if (w->second.start < oldest->second.start) oldest = w;
      guard.refusals.erase(oldest);
    }
    guard.refusals.emplace(std::string(peer), RefusalWindow{now, 0});
    return true;
  }
  RefusalWindow& window = it->second;
  // With a window opened at 100, blocks from 100 to 159 are only counted and one at 160 opens the
  // next window. A clock set back before the start also opens a new one, so the peer is not muted
  // until time catches up.
  if (now - window.start < kRefusalIntervalSeconds && now >= window.start) {
    ++window.unreported;
    return false;
  }
  if (window.unreported > 0)
    log.err(fmt::format("⚠️  ForkGuard: {} autre(s) bloc(s) refusé(s) de {} en {} s, non détaillé(s)", window.unreported,
                        ztypes::escape_peer_text(cut_utf8(peer, 200)), kRefusalIntervalSeconds));
  window = RefusalWindow{now, 0};
  return true;
}

void print_fork_event_banner(ForkGuard& guard, ForkEvent event, ztypes::LogSink& log) {
  // Hashes and messages may carry peer text: escaped before they reach the console.
  auto field = [](std::string_view value) {
    // Cut before escaping, so that no escape sequence is split. Escaping may lengthen the text,
    // and padding adds spaces but never shortens it.
    return pad_right(ztypes::escape_peer_text(cut_utf8(value, 48)), 48);
  };
  log.err("");
  log.err("╔" + repeat("═", 62) + "╗");
  log.err("║  🛡️  FORK GUARD — ÉVÉNEMENT DE SÉCURITÉ                      ║");
  log.err("╠" + repeat("═", 62) + "╣");
  log.err(fmt::format("║  Type       : {} ║", pad_right(fork_event_kind_text(event.kind), 48)));
  log.err(fmt::format("║  Hauteur    : {} ║", pad_right(std::to_string(event.chain_height), 48)));
  log.err(fmt::format("║  Bloc hash  : {} ║", field(event.offending_block_hash)));
  log.err(fmt::format("║  Message    : {} ║", field(event.message)));
  log.err("╚" + repeat("═", 62) + "╝");
  log.err("  → Bloc refusé. Aucune exécution. Journalisé en quarantaine.");
  log.err("");
  append_event(guard, std::move(event));
}

void write_quarantine_record(const ForkGuard& guard, std::string_view block_hash, std::string_view previous_hash,
                             std::uint64_t block_index, std::string_view reason, const ztypes::Clock& clock,
                             ztypes::LogSink& log) {
  if (!guard.quarantine) return;
  zcore::QuarantineStore& quarantine = *guard.quarantine;
  const std::int64_t now = clock.now().seconds;
  // Two records in the same second whose hashes share their first 16 bytes get the same name, and
  // the later one replaces the earlier.
  const std::string name = fmt::format("{}_{}.json", now, cut_utf8(block_hash, 16));
  const std::string shown_name = ztypes::escape_peer_text(quarantine.location() + "/" + name);
  auto fail = [&](std::string_view why) {
    log.err(fmt::format("⚠️  ForkGuard: impossible d'écrire en quarantaine {}: {}", shown_name, why));
  };

  // The records are capped: past the cap the oldest goes (a record of the
  // same name is only replaced).
  if (!quarantine.contains(name)) {
    // Counting stops one above the cap, so a call removes two records at most: with 10,000 held
    // one goes to make room, with 10,001 two go. An overfull store therefore shrinks over several
    // calls. If a removal fails the new record is not written, so the store does not grow.
    for (std::size_t held = quarantine.count_up_to(kMaxQuarantineFiles + 1); held >= kMaxQuarantineFiles; --held) {
      if (auto removed = quarantine.remove_oldest(); !removed.ok()) {
        fail("quota reached: " + removed.error());
        return;
      }
    }
  }

  nlohmann::json record = {
      {"action", "BLOCKED — not added to canonical chain, not executed"},
      {"block_hash", std::string(block_hash)},
      {"block_index", block_index},
      {"canonical_genesis", guard.canonical_genesis.value_or("")},
      {"previous_hash", std::string(previous_hash)},
      {"quarantine_timestamp", now},
      {"reason", std::string(reason)},
  };
  // The strings may hold bytes that are not valid UTF-8. The default handler would throw on them;
  // this one writes the replacement character instead.
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = quarantine.write(name, text); !written.ok()) {
    fail(written.error());
    return;
  }
  log.err(fmt::format("🔒 QUARANTAINE: bloc #{} → {} (raison: {})", block_index, shown_name,
                      ztypes::escape_peer_text(cut_utf8(reason, 80))));
}

}  // namespace zfork_guard
