// The check of the genesis lock against the guard's canonical genesis, on
// request: a missing or altered lock leaves a fork-guard event.
#include <fmt/format.h>

#include "zcore/genesis_lock_port.hpp"
#include "zcore/zfork_guard/fork_guard.hpp"

namespace zfork_guard {

namespace {

// Length of the Unicode White_Space character at the start of `text`, 0 when
// it starts with none.
std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  auto is = [&](std::string_view bytes) { return text.starts_with(bytes) ? bytes.size() : 0; };
  if (std::size_t n = is("\xC2\x85") + is("\xC2\xA0") + is("\xE1\x9A\x80") + is("\xE3\x80\x80")) return n;
  if (text.size() >= 3 && c == 0xE2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;
  }
  return 0;
}

// Length of the White_Space character that ends `text`, 0 when none.
std::size_t white_space_before_end(std::string_view text) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, text.size()); ++n)
    if (white_space_at(text.substr(text.size() - n)) == n) return n;
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
  return text;
}

// Repeated requests for one unchanged fault record it once, so that anyone
// asking cannot push genuine events out of the list or flood the console.
void record_once(ForkGuard& guard, ForkEvent event, ztypes::LogSink& log) {
  for (auto it = guard.events.rbegin(); it != guard.events.rend(); ++it) {
    if (it->kind != ForkEventKind::GenesisLockTamper) continue;
    if (it->offending_block_hash == event.offending_block_hash && it->message == event.message) return;
    break;
  }
  print_fork_event_banner(guard, std::move(event), log);
}

}  // namespace

ztypes::Status verify_genesis_lock(ForkGuard& guard, zcore::GenesisLockPort& lock, const ztypes::Clock& clock,
                                   ztypes::LogSink& log) {
  return verify_genesis_lock(guard, lock.read(), lock.location(), clock, log);
}

ztypes::Status verify_genesis_lock(ForkGuard& guard, const zcore::GenesisLockRead& read, const std::string& path,
                                   const ztypes::Clock& clock, ztypes::LogSink& log) {
  const std::string canonical = guard.canonical_genesis.value_or("");
  ForkEvent event;
  event.kind = ForkEventKind::GenesisLockTamper;
  event.canonical_tip = canonical;
  event.timestamp = clock.now().seconds;
  if (read.state == zcore::GenesisLockRead::State::Absent) {
    event.message = fmt::format("Le fichier genesis.lock est introuvable à '{}'. Possible suppression malveillante.", path);
    record_once(guard, std::move(event), log);
    return ztypes::err("GENESIS_LOCK_MISSING: " + path);
  }
  // An unreadable lock counts as an empty one.
  const std::string_view content =
      read.state == zcore::GenesisLockRead::State::Present ? trim_white_space(read.text) : std::string_view();
  if (content == canonical) return {};
  event.offending_block_hash = std::string(content);
  event.message = fmt::format("Le genesis.lock contient '{}' mais le genesis canonique est '{}'. Altération détectée.",
                              cut_utf8(content, 20), cut_utf8(canonical, 20));
  record_once(guard, std::move(event), log);
  return ztypes::err("GENESIS_LOCK_TAMPERED: hash du verrou ne correspond pas");
}

}  // namespace zfork_guard
