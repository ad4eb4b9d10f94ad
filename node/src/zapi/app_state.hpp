#pragma once
// The node's shared state: four separately locked parts. A handler locks only
// the part it needs and never two parts at once.
#include <memory>
#include <mutex>

namespace zcore {
struct Blockchain;
struct GovernanceStore;
}  // namespace zcore
namespace znet {
struct Network;
}
namespace zbridge {
struct BridgeState;
}

namespace zapi {

/// A record behind its own mutex, shared by reference count.
template <class T>
struct Shared {
  template <class... Args>
  explicit Shared(Args&&... args) : value(std::forward<Args>(args)...) {}
  std::mutex mu;
  T value;
};

struct AppState {
  std::shared_ptr<Shared<zcore::Blockchain>> chain;
  std::shared_ptr<Shared<znet::Network>> network;
  std::shared_ptr<Shared<zbridge::BridgeState>> bridge;
  std::shared_ptr<Shared<zcore::GovernanceStore>> governance;
};

}  // namespace zapi
