#pragma once
// The genesis lock: the hash of block 0, kept beside the store so that a
// store swapped or rebuilt with another genesis is noticed at start-up. The
// chain only sees this interface; the file and an in-memory double live in
// the storage module.
#include <string>
#include <string_view>

#include "ztypes/result.hpp"

namespace zcore {

/// What reading the lock found. `Unreadable` is a lock that is there but gives
/// no text (no access, not UTF-8): it must not be taken for a missing one.
struct GenesisLockRead {
  enum class State { Absent, Unreadable, Present };
  State state = State::Absent;
  std::string text;  // the content as stored, when Present
};

class GenesisLockPort {
 public:
  virtual ~GenesisLockPort() = default;

  /// Where the lock is kept, as printed in start-up lines.
  virtual std::string location() const = 0;
  /// The lock as it is now.
  virtual GenesisLockRead read() = 0;
  /// Stores exactly `hash` (no line break), replacing any earlier lock. A
  /// failed write leaves the earlier lock, never half a new one.
  virtual ztypes::Status write(std::string_view hash) = 0;
};

}  // namespace zcore
