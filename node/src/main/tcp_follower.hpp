#pragma once
// A node without a validator of its own that follows a network over TCP
// seals no write: a second writer would split the network's chain. With no
// primary's HTTP address to pass its writes to (it would be a relay then),
// it refuses each, naming the setting that lets it pass them on.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "node/relay.hpp"
#include "ztypes/log.hpp"

namespace znode {

/// What the follower's start and switch lines tell the operator to do.
inline constexpr std::string_view kFollowerRemedyLine =
    "   Écritures refusées (503) : donnez-lui l'adresse HTTP du nœud primaire (PRIMARY_NODE_URL ou --peers) pour "
    "qu'il les lui transmette";

/// What every write is refused with.
std::string tcp_follower_refusal_text();

/// Refuses writes while the node follows; until then (a node that nothing
/// joins) it is not engaged and the node seals its writes.
class TcpFollowerGate final : public node::WriteRelay {
 public:
  TcpFollowerGate(bool following, std::shared_ptr<ztypes::LogSink> log)
      : following_(following), log_(std::move(log)) {}
  /// Answers 503 at once; nothing changes.
  void forward(zapi::http::Request request, zapi::http::Send send) override;
  bool engaged() const override { return following_.load(std::memory_order_acquire); }
  /// A TCP peer's blocks were taken: from now on no write is sealed here.
  /// Says so once.
  void follow();

 private:
  std::atomic<bool> following_;
  std::shared_ptr<ztypes::LogSink> log_;
};

}  // namespace znode
