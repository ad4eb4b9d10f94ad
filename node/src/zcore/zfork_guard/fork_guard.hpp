#pragma once
// The fork guard: refused peer blocks leave an event, a banner on standard
// error and a quarantine file.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zcore/genesis_lock_port.hpp"
#include "zcore/quarantine_port.hpp"
#include "ztypes/clock.hpp"
#include "ztypes/log.hpp"

namespace zfork_guard {

enum class ForkEventKind : std::uint8_t {
  GenesisOverwriteAttempt = 0,
  GenesisHashMismatch = 1,
  UnauthorizedFork = 2,
  HistoryRewrite = 3,
  GenesisLockTamper = 4,
  PeerFork = 5,  // a peer holds another block at a height this chain holds
};

struct ForkEvent {
  std::int64_t timestamp = 0;
  ForkEventKind kind = ForkEventKind::GenesisOverwriteAttempt;
  std::string offending_block_hash;
  std::string previous_hash;
  std::string canonical_tip;
  std::uint64_t chain_height = 0;
  std::string message;
  std::string peer;  // who showed the other branch, for PeerFork events
};

/// A peer's refused blocks within one interval: the first is reported in full.
struct RefusalWindow {
  std::int64_t start = 0;
  std::uint64_t unreported = 0;
};

struct ForkGuard {
  std::optional<std::string> canonical_genesis;  // none: inactive
  std::shared_ptr<zcore::QuarantineStore> quarantine;  // none: records are not kept
  std::vector<ForkEvent> events;
  /// Peers seen on another branch, each reported once until seen on this one again.
  std::map<std::string, std::string, std::less<>> forked_peers;  // peer -> their tip when reported
  std::deque<std::string> forked_order;
  std::map<std::string, RefusalWindow, std::less<>> refusals;  // by peer
};

/// Most events kept; past it the oldest 100 go.
inline constexpr std::size_t kMaxForkEvents = 1000;
/// Most quarantine records kept; past it the oldest goes.
inline constexpr std::size_t kMaxQuarantineFiles = 10'000;
/// Most peers remembered on another branch, and with a refusal window.
inline constexpr std::size_t kMaxTrackedPeers = 1'000;
/// One peer's refused blocks are reported in full once per interval.
inline constexpr std::int64_t kRefusalIntervalSeconds = 60;

/// The event kind's display text, e.g. "HISTORY_REWRITE".
std::string fork_event_kind_text(ForkEventKind kind);

/// An active guard for `genesis_hash` whose records go to `quarantine`, made
/// ready first (a failure is printed and the guard is still returned).
ForkGuard create_quarantine_dir(std::shared_ptr<zcore::QuarantineStore> quarantine, std::string_view genesis_hash,
                                ztypes::LogSink& log);

/// Prints the event banner on standard error and appends the event (the list
/// is cut to 901 once it passes 1000).
void print_fork_event_banner(ForkGuard& guard, ForkEvent event, ztypes::LogSink& log);

/// Writes the quarantine record of a refused block, named
/// "<seconds>_<first 16 bytes of the hash>.json", and reports the outcome on
/// standard error. Never fails the caller.
void write_quarantine_record(const ForkGuard& guard, std::string_view block_hash, std::string_view previous_hash,
                             std::uint64_t block_index, std::string_view reason, const ztypes::Clock& clock,
                             ztypes::LogSink& log);

/// Compares the genesis lock, stripped of white space at both ends, with the
/// guard's canonical genesis. A missing lock fails with "GENESIS_LOCK_MISSING:
/// {location}", another content (an unreadable lock counts as empty) with
/// "GENESIS_LOCK_TAMPERED: hash du verrou ne correspond pas"; either records a
/// GENESIS_LOCK_TAMPER event, unless the newest such event is the same one.
ztypes::Status verify_genesis_lock(ForkGuard& guard, zcore::GenesisLockPort& lock, const ztypes::Clock& clock,
                                   ztypes::LogSink& log);
/// The same over a lock already read from `location` (read without the
/// chain lock, which the comparison then takes).
ztypes::Status verify_genesis_lock(ForkGuard& guard, const zcore::GenesisLockRead& read, const std::string& location,
                                   const ztypes::Clock& clock, ztypes::LogSink& log);

/// What a node saw of a peer on another branch.
struct PeerForkSighting {
  std::string peer;
  std::uint64_t index = 0;          // the height where the two differ
  std::string their_hash;           // the peer's block there (its tip, or a block on its branch)
  std::string their_previous;       // that block's parent, "" when not known
  std::string our_tip;
  std::uint64_t chain_height = 0;   // blocks this node holds
};

/// Reports a fork once: one line on standard error and one PeerFork event
/// for a peer newly seen on another branch. Nothing while that peer is still
/// known to be there. True when reported.
bool report_peer_fork(ForkGuard& guard, PeerForkSighting sighting, std::int64_t now, ztypes::LogSink& log);
/// The peer was seen on this chain: a later divergence is a new fork.
void forget_peer_fork(ForkGuard& guard, std::string_view peer);

/// Whether a refused block of `peer` is reported in full (banner, event,
/// record): the first in each interval is; later ones are only counted, and
/// the count is printed in one line when the next interval's first comes.
bool admit_refusal_report(ForkGuard& guard, std::string_view peer, std::int64_t now, ztypes::LogSink& log);

/// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 character.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace zfork_guard
