#pragma once
// The peer layer's shared record. Placeholder with what start-up needs; the
// peer network fills in the peer table, rate windows, connections and inbox.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/shared.hpp"

namespace zchain {
struct Blockchain;
}

namespace znet {

// The validator set is reached through the chain, under the chain's lock.
struct Network {
  std::shared_ptr<config::Shared<zchain::Blockchain>> chain;
  std::uint64_t local_height = 0;
  std::vector<std::string> peers;
};

/// A peer layer with no peers, sharing the chain.
inline Network new_network(std::shared_ptr<config::Shared<zchain::Blockchain>> chain) {
  Network n;
  n.chain = std::move(chain);
  return n;
}

}  // namespace znet
