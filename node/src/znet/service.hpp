#pragma once
// The peer network's I/O: listener, connections, the inbox task and the
// periodic tasks, on a runtime of their own. Asio stays inside service.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/shared.hpp"
#include "znet/network.hpp"
#include "ztypes/result.hpp"

namespace znet {

class PeerService {
 public:
  explicit PeerService(std::shared_ptr<util::Shared<Network>> network);
  ~PeerService();
  PeerService(const PeerService&) = delete;
  PeerService& operator=(const PeerService&) = delete;

  /// Opens an outbound connection to "host:port" (connect time limit from the
  /// limits), registers it and queues Height(local height) as its first frame.
  /// An address already connected succeeds at once.
  ztypes::Status connect_to_peer(const std::string& address);

  /// Starts the listener on 0.0.0.0:port, the inbox task and the periodic
  /// tasks; returns at once. A bind failure ends only the listener (its line
  /// says why). Runs once; later calls do nothing.
  void start_p2p(std::uint16_t port);

  /// The bound listener port (0 until bound, or when the bind failed).
  std::uint16_t listening_port() const;

  /// The wait before an outbound peer is dialled again the next time it is
  /// lost or its dial fails (it doubles after each failure, and each loss of
  /// a peer that named another network); none for an address never dialled.
  std::optional<std::chrono::seconds> redial_wait(const std::string& address) const;

  /// Stops every task and closes every socket (tests and benchmarks).
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace znet
