#pragma once
// The state read-only calls at the tip share (see call_view.hpp): kept while
// a call holds it, taken again once the chain's state has changed.
#include <memory>

#include "util/mutex.hpp"

namespace zchain {
struct Blockchain;
}

namespace zapi {

struct CallState;

/// Its lock is taken inside the chain's.
class TipCallStates {
 public:
  /// The shared state of the chain as it is now; the chain lock is held.
  std::shared_ptr<const CallState> at_tip(const zchain::Blockchain& chain);

 private:
  util::Mutex mu_;
  std::weak_ptr<const CallState> kept_ GUARDED_BY(mu_);
};

}  // namespace zapi
