// The chain side of start-up over the chain, store, EVM and governance modules.
#include "main/chain_seam.hpp"

#include <fmt/format.h>

#include "config/network.hpp"
#include "storage/rocks_store.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zbridge/bridge_state.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/governance.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "znet/network.hpp"

namespace znode {

namespace {

using ChainHolder = zapi::Shared<zcore::Blockchain>;

class NodeChain final : public ChainSeam {
 public:
  explicit NodeChain(std::shared_ptr<zapi::AppState> state) : state_(std::move(state)) {}

  std::size_t block_count() override {
    std::lock_guard lock(state_->chain->mu);
    return state_->chain->value.blocks.size();
  }

  std::size_t pending_count() override {
    std::lock_guard lock(state_->chain->mu);
    return state_->chain->value.pending.size();
  }

  std::string choose_producer(const std::string& fallback) override {
    std::lock_guard lock(state_->chain->mu);  // chain before validator set
    const zcore::Blockchain& chain = state_->chain->value;
    std::string seed = chain.blocks.empty() ? "genesis" : zcore::hash_block(chain.blocks.back());
    std::lock_guard set_lock(chain.validators->mu);
    auto chosen = zcore::choose_validator_by_stake(chain.validators->validators, chain.blocks.size(), seed);
    return chosen ? *chosen : fallback;
  }

  ztypes::Result<ProducedBlock> produce(const std::string& producer) override {
    std::lock_guard lock(state_->chain->mu);
    zcore::Blockchain& chain = state_->chain->value;
    auto hash = zcore::produce_block(chain, producer, "");
    if (!hash) return std::move(hash).take_error();
    ProducedBlock made;
    made.height = chain.height;
    made.tx_count = chain.blocks.empty() ? 0 : chain.blocks.back().transactions.size();
    made.hash = std::move(*hash);
    return made;
  }

  void announce(const ProducedBlock& block) override {
    // The chain lock is released by now; the peer layer broadcasts when it exists.
    std::lock_guard lock(state_->network->mu);
    state_->network->value.local_height = block.height;
  }

  std::string genesis_hash() override {
    std::lock_guard lock(state_->chain->mu);
    const auto& blocks = state_->chain->value.blocks;
    return blocks.empty() ? std::string() : zcore::hash_block(blocks.front());
  }

  ztypes::Status register_validator(const std::string& address, ztypes::Amount stake) override {
    std::lock_guard lock(state_->chain->mu);
    return zcore::add_validator(state_->chain->value, address, stake);
  }

  std::shared_ptr<zapi::AppState> app_state() override { return state_; }

 private:
  std::shared_ptr<zapi::AppState> state_;
};

}  // namespace

ztypes::Result<std::shared_ptr<ChainSeam>> open_chain_side(const zconfig::Config& config, ztypes::LogSink& log) {
  // 11. The validator set.
  auto validators = std::make_shared<zcore::ValidatorSet>();
  validators->min_stake = static_cast<ztypes::Amount>(config.min_stake) * ztypes::kUnitsPerCoin;
  validators->max_validators = 100;
  validators->block_time = config.block_time;

  // 12. The store, in the data directory itself. Without it nothing the node
  // acknowledges would survive a restart, so the node does not start.
  log.err("[STARTUP] init storage...");
  // An empty data directory is the working directory, never the root folder.
  const std::string data_dir = config.data_dir.empty() ? "." : config.data_dir;
  auto store = zcore::open_rocks_store(data_dir);
  if (!store) return ztypes::err(fmt::format("Failed to initialize storage: {}", store.error()));

  // 13. The chain.
  log.err("[STARTUP] init chain...");
  zcore::ChainEnv env;
  env.log = &log;
  env.chain_id = zconfig::chain_id();
  env.evm_factory = [] { return zvm::make_zvm_executor(); };
  auto chain = zcore::open_chain(validators, *store, data_dir, env);
  if (!chain) return std::move(chain).take_error();

  // 14. Peer layer, bridge, governance.
  log.err("[STARTUP] init net...");
  auto state = std::make_shared<zapi::AppState>();
  state->chain = std::make_shared<ChainHolder>(std::move(*chain));
  state->network = std::make_shared<zapi::Shared<znet::Network>>(znet::new_network(validators, state->chain));
  state->bridge = std::make_shared<zapi::Shared<zbridge::BridgeState>>(zbridge::new_bridge_state());
  state->governance = std::make_shared<zapi::Shared<zcore::GovernanceStore>>();
  state->governance->value.quorum = 100;
  state->governance->value.store = *store;
  if (auto loaded = zcore::load_governance(state->governance->value); !loaded)
    return ztypes::err(fmt::format("Failed to load governance: {}", loaded.error()));
  return std::shared_ptr<ChainSeam>(std::make_shared<NodeChain>(std::move(state)));
}

}  // namespace znode
