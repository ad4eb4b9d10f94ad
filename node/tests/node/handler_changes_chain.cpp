// A handler's work on the chain, as the read helpers hand it: built once as
// a read (it builds) and once as a change (it must not).
#include "node/chain_lock.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace node_fixture {

std::uint64_t handler(node::AppState& state) {
#ifdef CHANGES_CHAIN
  return node::with_chain(state, [](zchain::Blockchain& chain) { return ++chain.height; });
#else
  return node::with_chain(state, [](const zchain::Blockchain& chain) { return chain.height; });
#endif
}

}  // namespace node_fixture
