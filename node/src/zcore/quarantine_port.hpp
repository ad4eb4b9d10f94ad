#pragma once
// Where the fork guard leaves one record per refused peer block. The guard
// composes names and texts; this interface only keeps them. The file folder
// and an in-memory double live in the storage module.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ztypes/result.hpp"

namespace zcore {

class QuarantineStore {
 public:
  virtual ~QuarantineStore() = default;

  /// Where records are kept, as printed in console lines; a record `name` is
  /// shown as location() + "/" + name.
  virtual std::string location() const = 0;
  /// Makes the place ready to take records; it may be called again.
  virtual ztypes::Status prepare() = 0;
  /// Whether a record named `name` is there.
  virtual bool contains(std::string_view name) = 0;
  /// How many records are there, counting no further than `limit`. A place
  /// that cannot be listed counts what it listed before the failure.
  virtual std::size_t count_up_to(std::size_t limit) = 0;
  /// Writes the record `name`, replacing one of the same name.
  virtual ztypes::Status write(std::string_view name, std::string_view text) = 0;
  /// Removes the record whose name sorts first (names begin with their time).
  virtual ztypes::Status remove_oldest() = 0;
};

/// The one file that lists the sync peers seen with a foreign genesis. It is
/// read whole at start and rewritten whole after every sighting.
class PeerQuarantineFile {
 public:
  virtual ~PeerQuarantineFile() = default;

  virtual std::string location() const = 0;
  /// The whole text; none when it is absent, unreadable, not UTF-8 or longer
  /// than `max_bytes` (checked before it is read).
  virtual std::optional<std::string> read(std::size_t max_bytes) = 0;
  /// Replaces the whole text; a crash part-way leaves the old text or the new one.
  virtual ztypes::Status write(std::string_view text) = 0;
  /// Keeps a copy of the present text at location() + `suffix`, replacing an older copy.
  virtual void keep_copy(std::string_view suffix) = 0;
};

}  // namespace zcore
