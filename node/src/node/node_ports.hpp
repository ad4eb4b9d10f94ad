#pragma once
// What the HTTP application reads of the store and of the sync task. Start-up
// fills these from the storage and http_sync modules; zapi neither includes
// nor links them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ztypes/result.hpp"

namespace node {

/// Holds the answer to a request that wrote until a sync of the store's log
/// covers the write, whichever thread made it.
class DurabilityHold {
 public:
  /// Called once with the outcome of the sync that covered the write.
  using Done = std::function<void(const ztypes::Status&)>;

  virtual ~DurabilityHold() = default;
  /// The store's mark of its latest write, whoever made it (0: none). Read
  /// once a write has returned, it covers that write.
  virtual std::uint64_t last_write_mark() const = 0;
  /// Calls `done` once a sync covering `mark` ended: at once on this thread
  /// when one already has, else on a syncing thread (keep it short).
  virtual void after_sync(std::uint64_t mark, Done done) = 0;
  /// The same, asking for no sync of its own while one runs: it rides on the
  /// first that covers `mark`. For whoever follows writes others already
  /// wait for (the peers' announcer).
  virtual void after_sync_riding(std::uint64_t mark, Done done) { after_sync(mark, std::move(done)); }
  /// True while no write can succeed: the store refuses them (a full disk)
  /// or is being reopened after a failed sync. Cheap: the health answers ask.
  virtual bool writes_refused() const { return false; }
  /// Asks for a sync covering `mark` soon, without waiting for it: it rides
  /// on a sync others asked for, and starts one only when none runs. Called
  /// under the chain lock once blocks were appended, so that the blocks
  /// peers may be handed (zchain::stored_tip_index) follow the chain.
  virtual void sync_soon(std::uint64_t mark) { (void)mark; }
};

/// A sync peer set aside for a foreign genesis, as the quarantine route shows it.
struct QuarantineRow {
  std::string peer_url;
  std::string foreign_genesis_hash;
  std::string expected_genesis_hash;
  std::uint64_t detected_at = 0;
  std::uint32_t attempt_count = 0;
  std::string threat_level;
};

/// Reads the sync task's quarantine file afresh; none when it is absent or
/// cannot be read.
using QuarantineReader = std::function<std::optional<std::vector<QuarantineRow>>()>;

}  // namespace node
