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
  }
  return "UNKNOWN";
}

ForkGuard create_quarantine_dir(std::shared_ptr<zcore::QuarantineStore> quarantine, std::string_view genesis_hash,
                                ztypes::LogSink& log) {
  ForkGuard guard;
  guard.canonical_genesis = std::string(genesis_hash);
  guard.quarantine = std::move(quarantine);
  if (guard.quarantine) {
    if (auto ready = guard.quarantine->prepare(); !ready.ok())
      log.err(fmt::format("⚠️  ForkGuard: impossible de créer le dossier quarantaine {}: {}",
                          guard.quarantine->location(), ready.error()));
  }
  return guard;
}

void print_fork_event_banner(ForkGuard& guard, ForkEvent event, ztypes::LogSink& log) {
  // Hashes and messages may carry peer text: escaped before they reach the console.
  auto field = [](std::string_view value) {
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
  guard.events.push_back(std::move(event));
  if (guard.events.size() > kMaxForkEvents) guard.events.erase(guard.events.begin(), guard.events.begin() + 100);
}

void write_quarantine_record(const ForkGuard& guard, std::string_view block_hash, std::string_view previous_hash,
                             std::uint64_t block_index, std::string_view reason, const ztypes::Clock& clock,
                             ztypes::LogSink& log) {
  if (!guard.quarantine) return;
  zcore::QuarantineStore& quarantine = *guard.quarantine;
  const std::int64_t now = clock.now().seconds;
  const std::string name = fmt::format("{}_{}.json", now, cut_utf8(block_hash, 16));
  const std::string shown_name = ztypes::escape_peer_text(quarantine.location() + "/" + name);
  auto fail = [&](std::string_view why) {
    log.err(fmt::format("⚠️  ForkGuard: impossible d'écrire en quarantaine {}: {}", shown_name, why));
  };

  // The records are capped; one that would replace a record of the same name is allowed.
  if (!quarantine.contains(name) && quarantine.count_up_to(kMaxQuarantineFiles) >= kMaxQuarantineFiles) {
    fail("quota reached");
    return;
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
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = quarantine.write(name, text); !written.ok()) {
    fail(written.error());
    return;
  }
  log.err(fmt::format("🔒 QUARANTAINE: bloc #{} → {} (raison: {})", block_index, shown_name,
                      ztypes::escape_peer_text(cut_utf8(reason, 80))));
}

}  // namespace zfork_guard
