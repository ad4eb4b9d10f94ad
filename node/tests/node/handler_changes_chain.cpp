// A handler's work on the chain, as the read helpers hand it: built once as
// a read (it builds) and once as a change, directly or through the peer
// layer's record (it must not).
#include "node/chain_lock.hpp"
#include "util/shared.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "znet/network.hpp"

namespace node_fixture {

std::uint64_t handler(node::AppState& state) {
#if defined(CHANGES_CHAIN)
  return node::with_chain(state, [](zchain::Blockchain& chain) { return ++chain.height; });
#elif defined(CHANGES_CHAIN_THROUGH_NETWORK)
  return state.network->with([](const znet::Network& net) {
    return net.chain->change([](zchain::Blockchain& chain) { return ++chain.height; });
  });
#elif defined(COPIES_THE_NETWORK_TO_CHANGE_IT)
  return state.network->with([](const znet::Network& net) {
    znet::Network copy = net;
    return copy.chain->change([](zchain::Blockchain& chain) { return ++chain.height; });
  });
#else
  const std::uint64_t tip = state.network->with(
      [](const znet::Network& net) { return net.chain->with([](const zchain::Blockchain& chain) { return chain.height; }); });
  return tip + node::with_chain(state, [](const zchain::Blockchain& chain) { return chain.height; });
#endif
}

}  // namespace node_fixture
