#pragma once
// The one way to build a node context: start-up and test fixtures alike.
// Inline, so that the HTTP application's tables the context holds are
// made where that application is linked in.
#include <memory>
#include <utility>

#include "node/app_state.hpp"
#include "node/read_indexes.hpp"
#include "node/write_path.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace node {

/// A node's context, and the changing sides of the chain and the network
/// that start-up hands the peer layer and catch-up (handlers see the context
/// alone).
struct NodeContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ChainRecord> chain;
  std::shared_ptr<Shared<znet::Network>> network;  // none until the caller adds it
};

/// A context over `chain` (its chain id the chain's): the chain's record,
/// the read indexes built once from the blocks held and kept in step from
/// then on, and the write path over the record. The network, bridge,
/// governance and ports are the caller's to add.
inline NodeContext new_node_context(zchain::Blockchain chain, NodeSettings settings = default_node_settings()) {
  NodeContext made;
  made.state = std::make_shared<AppState>();
  AppState& state = *made.state;
  state.chain_id = chain.books.env.chain_id;
  state.node = std::move(settings);
  state.indexes = std::make_shared<ReadIndexes>();
  made.chain = new_chain_record(std::move(chain), state.indexes);
  state.chain = made.chain;
  state.writes = new_write_path(made.chain);
  return made;
}

}  // namespace node
