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
#include "zcore/zchain/chain_query.hpp"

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
  // Blocks appended wait for a sync before peers may have them: one is
  // asked for at once, riding on any the answers asked for.
  made.chain = new_chain_record(std::move(chain), state.indexes,
                                [held = std::weak_ptr<AppState>(made.state)](const zchain::Blockchain& changed) {
                                  auto state = held.lock();
                                  if (!state || !state->durable) return;
                                  if (zchain::stored_tip_index(changed) < zchain::tip_block_index(changed))
                                    state->durable->sync_soon(state->durable->last_write_mark());
                                });
  state.chain = made.chain;
  state.writes = new_write_path(made.chain);
  return made;
}

}  // namespace node
