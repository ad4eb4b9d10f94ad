#pragma once
// The state of the HTTP catch-up: the sync peers, what is known of each, the
// quarantine of peers with a foreign genesis, and the two HTTP clients.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http_client/http_client.hpp"
#include "peer_checks/signature_cache.hpp"
#include "zcore/quarantine_port.hpp"
#include "ztypes/clock.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace http_sync {

/// ThisNode: the entry leads back to this node (its question came back to
/// it); like a quarantined peer, it is never asked again.
enum class SyncPeerState : std::uint8_t { Unchecked = 0, Online = 1, Unreachable = 2, Quarantined = 3, ThisNode = 4 };

/// A peer in this state is never asked anything again.
bool never_asked(SyncPeerState state);

/// How this node names itself on the census's question to a peer, and how
/// an answer says the question came back to it (start-up fills it with the
/// node's own marks); an empty `id`: not named.
struct SelfName {
  std::string header;     // the request header carrying the name
  std::string id;         // this node's name while it runs
  std::string came_back;  // the answer header that says it came back
};

struct SyncPeerStatus {
  std::string url;
  std::uint64_t last_success = 0;  // Unix seconds, 0 = never
  std::uint64_t last_attempt = 0;  // Unix seconds, 0 = never
  std::uint64_t height = 0;
  std::uint32_t failed_attempts = 0;
  SyncPeerState state = SyncPeerState::Unchecked;
  /// A peer whose block the chain refused is not asked for blocks again
  /// before this (Unix seconds); each refusal in a row doubles the wait.
  std::uint64_t set_aside_until = 0;
  std::uint32_t refusals = 0;
  /// A relay's primary that did not answer is asked again from this instant
  /// (milliseconds of the sync's clock), after a short wait that doubles with
  /// each failure in a row up to a few seconds: it is never set aside.
  std::uint64_t retry_at_ms = 0;
  std::uint32_t quick_failures = 0;
  /// Blocks this node took from the peer since it started: a peer that
  /// delivers is asked before one that only claims a greater height.
  std::uint64_t delivered = 0;
  /// A relay's primary found on another chain while it answers is looked at
  /// again from this instant (milliseconds of the sync's clock), a longer
  /// wait each time it is still there.
  std::uint64_t look_again_ms = 0;
  std::uint32_t looks_off_chain = 0;
};

enum class ThreatLevel : std::uint8_t { Low = 0, Medium = 1, High = 2 };

struct QuarantineEntry {
  std::string peer_url;
  std::string foreign_genesis_hash;
  std::string expected_genesis_hash;
  std::uint64_t detected_at = 0;
  std::uint32_t attempt_count = 1;
  ThreatLevel threat_level = ThreatLevel::Low;
  bool operator==(const QuarantineEntry&) const = default;
};

/// The fetches a long catch-up asks for ahead: their threads and connections.
struct PrefetchPool;
class PrimaryStandings;

struct HttpSync {
  std::vector<std::string> peers;
  std::vector<QuarantineEntry> quarantine;
  std::optional<std::string> data_dir;
  std::unordered_map<std::string, SyncPeerStatus> peer_status;
  SelfName self_name;
  http_client::HttpClient remote_client{std::chrono::seconds(10)};
  http_client::HttpClient local_client{std::chrono::seconds(2)};

  // Surroundings: where lines go, "now", and the quarantine file once a data
  // directory is known (none: the list lives in memory only).
  ztypes::LogSink* log = nullptr;
  const ztypes::Clock* clock = nullptr;
  std::unique_ptr<zcore::PeerQuarantineFile> quarantine_file;
  // The file was there but could not be loaded: it is copied aside once
  // before the first rewrite replaces it.
  bool unloaded_file_kept = true;
  // The hash and refusal of the last block the chain refused, so the same
  // block is not offered again every cycle.
  std::string last_refused_hash;
  std::string last_refused_reason;
  // The last refusal reported (block, tip and reason): a block refused at
  // every look is reported once.
  std::string last_reported_refusal;
  /// The node's memory of checked signatures, shared with its peer network
  /// (none: every signature is checked).
  std::shared_ptr<peer_checks::SignatureCache> signatures;
  /// Made by the first catch-up that asks ahead; goes with the sync.
  std::shared_ptr<PrefetchPool> prefetch_pool;
  /// A relay's primaries, in the order its writes go to them (empty: this
  /// node writes itself). Their blocks alone are taken: the chain follows the
  /// first of them that ever answered, and any other peer is only compared.
  std::vector<std::string> primaries;
  /// Where a relay's primaries stand against its chain, shared with its
  /// write path (none: not kept, and no primary is left for being elsewhere).
  std::shared_ptr<PrimaryStandings> standings;
  /// Told the chain's new tip index after blocks were taken (a relay's
  /// waiting answers); none: nobody listens.
  std::function<void(std::uint64_t)> blocks_arrived;
  /// When the followed primary was last asked its validators (Unix seconds).
  std::uint64_t validators_asked_at = 0;
  std::uint64_t producer_looked_at_ms = 0;
};

/// One status per distinct URL, the clients with their time limits, the
/// node's log and clock.
HttpSync new_http_sync(std::vector<std::string> peers, ztypes::LogSink& log, const ztypes::Clock& clock);

/// The client for a URL: the 2-second one when the text contains "localhost"
/// or "127.0.0.1" (case-sensitive), else the 10-second one.
http_client::HttpClient& client_for(HttpSync& sync, std::string_view url);

/// Whole seconds since 1970 of the sync's clock, 0 before 1970.
std::uint64_t now_seconds(const HttpSync& sync);
/// The same in milliseconds.
std::uint64_t now_millis(const HttpSync& sync);

/// Whether the URL is one of the relay's primaries.
bool is_primary(const HttpSync& sync, std::string_view url);
/// The primary whose chain a relay follows: the first in order that ever
/// answered, was not quarantined and is not known to be on another chain.
/// None on a node that writes itself, or before any primary answered.
std::optional<std::string> followed_primary(const HttpSync& sync);
/// A primary's failed request (`why`, when known): asked again after a short
/// wait, never set aside, and looked at again before a write goes there.
void schedule_primary_retry(HttpSync& sync, SyncPeerStatus& status, std::string why = {});
/// Whether a primary that is not online is due to be asked again.
bool primary_retry_due(const HttpSync& sync, const SyncPeerStatus& status);
/// Milliseconds until the first primary that is not online is due again,
/// or one on another chain is to be looked at again; none when every
/// primary is online on this chain (or there is none).
std::optional<std::uint64_t> next_primary_retry_in(const HttpSync& sync);

/// Records a success; prints the reconnection line when the peer was not Online.
/// A primary's short waits start again from the first.
void mark_peer_online(HttpSync& sync, SyncPeerStatus& status, std::uint64_t height);

struct PeerCounts {
  std::size_t online = 0;
  std::size_t unreachable = 0;
};
PeerCounts peer_state_counts(const HttpSync& sync);

/// A URL made fit for the console: user and password masked, peer-chosen
/// bytes escaped.
std::string printable_url(std::string_view url);
/// Text that came from a peer, escaped and cut to at most `max_chars`
/// characters (whole UTF-8 characters).
std::string printable_peer_text(std::string_view text, std::size_t max_chars);

// ---- quarantine -------------------------------------------------------------

/// Most entries the quarantine list keeps; past it new peers are not added.
inline constexpr std::size_t kMaxQuarantineEntries = 1000;
/// Largest quarantine file read.
inline constexpr std::size_t kMaxQuarantineFileBytes = 4 * 1024 * 1024;

/// "Low", "Medium", "High".
std::string_view threat_level_name(ThreatLevel level);
/// "LOW", "MEDIUM", "HIGH".
std::string_view threat_level_banner(ThreatLevel level);

/// The file's indented JSON array of the entries, without a final line break.
std::string quarantine_file_text(const std::vector<QuarantineEntry>& entries);
/// Reads the file text; any fault rejects the whole text.
ztypes::Result<std::vector<QuarantineEntry>> parse_quarantine_file(std::string_view text);
/// The entries of `<data_dir>/security_quarantine.json`; none when the file
/// is missing, unreadable or invalid.
std::optional<std::vector<QuarantineEntry>> load_quarantine_file(const std::string& data_dir);

/// Sets the data directory (and the file in it) and loads the entries.
void read_quarantine_entries(HttpSync& sync, const std::string& data_dir);
/// The same over a given file (tests).
void read_quarantine_entries(HttpSync& sync, std::string data_dir, std::unique_ptr<zcore::PeerQuarantineFile> file);
/// Adds the peer's entry, or counts a repeated sighting and raises its level.
/// Returns the entry's level, none when the list is full and it was not added.
std::optional<ThreatLevel> quarantine_peer(HttpSync& sync, const std::string& url, const std::string& foreign_hash,
                                           const std::string& expected_hash);
/// Rewrites the file when a data directory is known; errors are ignored.
void save_quarantine_entries(HttpSync& sync);

}  // namespace http_sync
