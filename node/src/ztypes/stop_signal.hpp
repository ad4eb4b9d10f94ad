#pragma once
// What long work asks, between steps, to learn whether it is still wanted:
// a read-only call whose time is up or whose client has gone. The core reads
// no clock and no connection; whoever started the work answers.
namespace ztypes {

class StopSignal {
 public:
  virtual ~StopSignal() = default;
  /// True once the work is to stop; stays true from then on.
  virtual bool stop_requested() const = 0;
};

}  // namespace ztypes
