// The chain side of start-up over the chain, store, EVM and governance modules.
#include "main/chain_seam.hpp"

#include <fmt/format.h>

#include "util/console.hpp"
#include "config/network.hpp"
#include "http_sync/sync_state.hpp"
#include "main/data_dir_network.hpp"
#include "main/durability.hpp"
#include "main/panic.hpp"
#include "storage/chain_files.hpp"
#include "storage/group_commit.hpp"
#include "storage/write_behind.hpp"
#include "storage/rocks_store.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "config/bridge_settings.hpp"
#include "zapi/rest/faucet.hpp"
#include "zapi/rpc/bridge_methods.hpp"
#include "node/node_context.hpp"
#include "node/write_path.hpp"
#include "zbridge_explorer/explorer_client.hpp"
#include "zcore/zbridge/bridge_state.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "zcore/zchain/governance.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/amount_codec.hpp"
#include "znet/network.hpp"

namespace znode {

namespace {

class NodeChain final : public ChainSeam {
 public:
  NodeChain(node::NodeContext context, std::shared_ptr<storage::GroupCommit> durable)
      : state_(std::move(context.state)),
        chain_(std::move(context.chain)),
        network_(std::move(context.network)),
        durable_(std::move(durable)) {}

  std::size_t block_count() override {
    // The chain's height, not the blocks memory holds: a store longer than the
    // window must never look like a fresh chain at start.
    return state_->chain->with([](const zchain::Blockchain& chain) { return static_cast<std::size_t>(chain.height); });
  }

  std::size_t pending_count() override {
    return state_->chain->with([](const zchain::Blockchain& chain) { return chain.pending.size(); });
  }

  std::string choose_producer(const std::string& fallback) override {
    // The chain lock guards the validator set too.
    return state_->chain->with([&](const zchain::Blockchain& chain) {
      const zblock::ZBlock* tip = zchain::tip_block(chain);
      std::string seed = tip ? zblock::hash_block(*tip) : "genesis";
      auto chosen =
          zchain::choose_validator_by_stake(chain.validators->validators, zchain::held_blocks(chain).size(), seed);
      return chosen ? *chosen : fallback;
    });
  }

  // Through the write path, as a handler's block: appended and queued for
  // peers under one hold of the chain lock. A store that takes no writes
  // refuses the block there, as it refuses every other.
  ztypes::Result<ProducedBlock> produce(const std::string& producer) override {
    return node::seal_and_announce(*state_, node::SealedWith::BlockOnly,
                                   [&](zchain::Blockchain& chain) -> ztypes::Result<ProducedBlock> {
      auto hash = zchain::produce_block(chain, producer, "");
      if (!hash) return std::move(hash).take_error();
      ProducedBlock made;
      made.height = chain.height;
      const zblock::ZBlock* tip = zchain::tip_block(chain);
      made.tx_count = tip ? tip->transactions.size() : 0;
      made.hash = std::move(*hash);
      return made;
    });
  }

  std::string genesis_hash() override {
    return state_->chain->with([](const zchain::Blockchain& chain) { return zchain::canonical_genesis_hash(chain); });
  }

  ztypes::Result<ztypes::Amount> register_own_validator(const std::string& address, ztypes::Amount stake) override {
    return node::change_chain(*state_, [&](zchain::Blockchain& chain) {
      return zchain::add_validator_if_absent(chain, address, stake);
    });
  }

  std::shared_ptr<node::AppState> app_state() override { return state_; }
  std::shared_ptr<node::ChainRecord> chain_record() override { return chain_; }
  std::shared_ptr<util::Shared<znet::Network>> network() override { return network_; }
  std::shared_ptr<storage::GroupCommit> group_commit() override { return durable_; }

 private:
  std::shared_ptr<node::AppState> state_;
  std::shared_ptr<node::ChainRecord> chain_;
  std::shared_ptr<util::Shared<znet::Network>> network_;
  std::shared_ptr<storage::GroupCommit> durable_;
};

// The sync task's quarantine file as the quarantine route shows it.
std::optional<std::vector<node::QuarantineRow>> quarantine_rows(const std::string& data_dir) {
  auto loaded = http_sync::load_quarantine_file(data_dir);
  if (!loaded) return std::nullopt;
  std::vector<node::QuarantineRow> rows;
  rows.reserve(loaded->size());
  for (const auto& entry : *loaded)
    rows.push_back({entry.peer_url, entry.foreign_genesis_hash, entry.expected_genesis_hash, entry.detected_at,
                    entry.attempt_count, std::string(http_sync::threat_level_name(entry.threat_level))});
  return rows;
}

std::shared_ptr<zchain::ValidatorSet> make_validator_set(const config::Config& config) {
  auto validators = std::make_shared<zchain::ValidatorSet>();
  validators->min_stake = static_cast<ztypes::Amount>(config.min_stake) * ztypes::kUnitsPerCoin;
  validators->max_validators = 100;
  validators->block_time = config.block_time;
  return validators;
}

// Without the store nothing the node acknowledges would survive a restart, so
// the node does not start.
ztypes::Result<std::shared_ptr<zcore::KvStore>> open_store(const std::string& data_dir,
                                                          const storage::RocksOptions& store_options,
                                                          ztypes::LogSink& log) {
  log.err("[STARTUP] init storage...");
  storage::RocksOptions how = store_options;
  how.log = &log;
  auto store = storage::open_rocks_store(data_dir, how);
  if (!store) return ztypes::err(fmt::format("Failed to initialize storage: {}", store.error()));
  // The chain lock is then held for the chain's own work, not the store's.
  return std::shared_ptr<zcore::KvStore>(std::make_shared<storage::WriteBehind>(std::move(*store), &log));
}

ztypes::Result<zchain::Blockchain> open_node_chain(std::shared_ptr<zchain::ValidatorSet> validators,
                                                  std::shared_ptr<zcore::KvStore> store, const std::string& data_dir,
                                                  std::uint64_t chain_id, const node::NodeSettings& settings,
                                                  std::size_t block_window, std::optional<std::size_t> held_slots) {
  ztypes::LogSink& log = *settings.log;
  log.err("[STARTUP] init chain...");
  zchain::ChainEnv env;
  env.log = &log;
  env.clock = settings.clock.get();  // held by the node state with the chain
  env.chain_id = chain_id;
  env.evm_factory = [held_slots] {
    auto executor = zvm::make_zvm_executor();
    if (held_slots) zvm::evm_state_of(*executor)->max_held_slots = *held_slots;
    return executor;
  };
  env.block_window = block_window;
  storage::GenesisLockFile lock(data_dir);
  return zchain::open_chain(validators, store, lock, std::make_shared<storage::QuarantineFiles>(data_dir), env);
}

// The bridge's record from the store, its deposit verifier and its methods,
// over the settings from the file's [bridge] table and the environment (the
// names of those set are printed, never values).
ztypes::Status open_bridge(node::AppState& state, std::shared_ptr<zcore::KvStore> store,
                           const config::BridgeFileSettings& file, ztypes::LogSink& log) {
  auto read = config::read_bridge_settings(file);
  for (const auto& problem : read.problems) log.err("[STARTUP] " + problem);
  if (!read.set_names.empty()) {
    std::string names;
    for (const auto& name : read.set_names) names += (names.empty() ? "" : ", ") + name;
    log.err("[STARTUP] bridge settings: " + names);
  }
  auto bridge = zbridge::open_bridge_state(read.settings, std::move(store), &log);
  if (!bridge.ok()) return ztypes::err(fmt::format("Failed to load bridge state: {}", bridge.error()));
  state.bridge = std::make_shared<util::Shared<zbridge::BridgeState>>(std::move(*bridge));
  auto settings = std::make_shared<const zbridge::BridgeSettings>(read.settings);
  if (auto restored = zapi::restore_withdrawal_requests(state, *settings); !restored.ok()) return restored;
  state.deposits = zbridge_explorer::make_explorer_verifier(settings);
  zapi::install_bridge_methods(state, settings);
  return {};
}

// The peer layer, the bridge and governance around the opened chain.
ztypes::Result<node::NodeContext> make_node_context(zchain::Blockchain chain,
                                                               std::shared_ptr<zcore::KvStore> store,
                                                               const config::BridgeFileSettings& bridge_file,
                                                               const node::NodeSettings& settings) {
  ztypes::LogSink& log = *settings.log;
  log.err("[STARTUP] init net...");
  zchain::GovernanceStore governance;
  governance.quorum = 100;
  governance.store = store;
  if (auto loaded = zchain::load_governance(governance); !loaded)
    return ztypes::err(fmt::format("Failed to load governance: {}", loaded.error()));
  // Periods over while the node was down end now (a store that cannot take
  // that is asked again by the first governance request).
  (void)zchain::end_voting_periods(governance, chain.books.env.clock->now().seconds);
  // Balances stay noted for the votes of the proposals still open, and only
  // for those, whose deposits stay held.
  zchain::keep_vote_snapshots(chain, zchain::open_snapshots(governance));
  zchain::keep_proposal_holds(chain, zchain::open_holds(governance));
  node::NodeContext context = node::new_node_context(std::move(chain), settings);
  auto& state = context.state;
  context.network = std::make_shared<util::Shared<znet::Network>>(znet::new_network(context.chain));
  state->network = context.network;
  if (auto bridge = open_bridge(*state, store, bridge_file, log); !bridge.ok()) return ztypes::err(bridge.error());
  state->governance = std::make_shared<util::Shared<zchain::GovernanceStore>>(std::move(governance));
  if (auto grants = zapi::restore_faucet_grants(*state); !grants.ok()) return std::move(grants).take_error();
  return context;
}

// Drops whatever the chain prints while it is opened again after writes
// stopped: its refused writes say again what the store reported once.
class QuietSink final : public ztypes::LogSink {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

// Writes stopped for good on a damaged table while `unstored` waited to be
// written: those never land, and the next start will not hold them. The chain
// in memory is opened again from what the store holds, as that start would
// open it, so nothing it answers is lost at a restart; the transactions of the
// blocks taken back are answered as of unknown outcome. A chain that cannot
// be opened again would not start either: the node stops as that start would.
void take_back_unstored(node::AppState& state, node::ChainRecord& record, const std::string& data_dir,
                        const std::vector<zcore::WriteBatch>& unstored) {
  std::set<std::uint64_t> snapshots;
  std::map<std::uint64_t, zchain::ProposalHold> holds;
  if (state.governance)
    state.governance->with([&](zchain::GovernanceStore& governance) {
      snapshots = zchain::open_snapshots(governance);
      holds = zchain::open_holds(governance);
    });
  std::set<std::string> ids = zchain::transaction_ids_written(unstored);
  record.change([&](zchain::Blockchain& chain) {
    ztypes::LogSink& log = *chain.books.env.log;
    const std::uint64_t height = chain.height;
    QuietSink quiet;
    zchain::ChainEnv env = chain.books.env;
    env.log = &quiet;
    auto validators = std::make_shared<zchain::ValidatorSet>();
    validators->min_stake = chain.validators->min_stake;
    validators->max_validators = chain.validators->max_validators;
    validators->block_time = chain.validators->block_time;
    storage::GenesisLockFile lock(data_dir);
    auto reopened = zchain::open_chain(std::move(validators), chain.books.store, lock,
                                       std::make_shared<storage::QuarantineFiles>(data_dir), std::move(env));
    if (!reopened) {
      log.err(fmt::format("🛑 The chain could not be opened again from the store to take back the blocks it never "
                          "stored: {}",
                          reopened.error()));
      exit_process(1);
    }
    reopened->books.env.log = &log;
    zchain::keep_vote_snapshots(*reopened, std::move(snapshots));
    zchain::keep_proposal_holds(*reopened, holds);
    // Counted before the merge, which moves them out of `ids`.
    const std::size_t taken_back = ids.size();
    reopened->books.unstored_ids = std::move(chain.books.unstored_ids);
    reopened->books.unstored_ids.merge(ids);
    if (height > reopened->height)
      log.err(fmt::format("🛑 Blocks #{} to #{} were never stored: taken back out of memory; lookups of their "
                          "transactions ({} ids) answer that their outcome is unknown",
                          reopened->height, height - 1, taken_back));
    chain = std::move(*reopened);
  });
}

}  // namespace

ztypes::Result<std::shared_ptr<ChainSeam>> open_chain_side(const config::Config& config, std::uint64_t chain_id,
                                                           const node::NodeSettings& settings,
                                                           const storage::RocksOptions& store_options,
                                                           std::size_t block_window,
                                                           std::optional<std::size_t> held_slots) {
  ztypes::LogSink& log = *settings.log;
  auto validators = make_validator_set(config);
  // An empty data directory is the working directory, never the root folder.
  const std::string data_dir = config.data_dir.empty() ? "." : config.data_dir;
  auto store = open_store(data_dir, store_options, log);
  if (!store) return std::move(store).take_error();
  // Holding the store's lock, this start is the one on the folder: no other
  // start is making a file there any more.
  remove_start_leftovers(data_dir, log);
  // A compaction that met a damaged table while the node opened stops the
  // start, naming that table: the reads and writes that failed after it did
  // so only because writes stopped, whatever records they were for.
  const auto damaged = [&store]() -> std::optional<ztypes::Error> {
    if (auto damage = storage::store_damage(**store)) return ztypes::err(ztypes::ErrorCode::StoreDamaged, *damage);
    return std::nullopt;
  };
  auto chain = open_node_chain(validators, *store, data_dir, chain_id, settings, block_window, held_slots);
  if (auto damage = damaged()) return std::move(*damage);
  if (!chain) return std::move(chain).take_error();
  auto context = make_node_context(std::move(*chain), *store, config.bridge, settings);
  if (auto damage = damaged()) return std::move(*damage);
  if (!context) return std::move(context).take_error();
  auto& state = *context->state;
  if (auto* queued = dynamic_cast<storage::WriteBehind*>(store->get()))
    queued->on_damage([state = std::weak_ptr<node::AppState>(context->state),
                       record = std::weak_ptr<node::ChainRecord>(context->chain),
                       data_dir](std::vector<zcore::WriteBatch> unstored) {
      auto held_state = state.lock();
      auto held_record = record.lock();
      if (held_state && held_record) take_back_unstored(*held_state, *held_record, data_dir, unstored);
    });
  state.genesis_lock = std::make_shared<storage::GenesisLockFile>(data_dir);
  auto durable = std::make_shared<storage::GroupCommit>(*store, &log);
  state.durable = std::make_shared<GroupCommitHold>(durable);
  state.quarantine = [data_dir] { return quarantine_rows(data_dir); };
  return std::shared_ptr<ChainSeam>(std::make_shared<NodeChain>(std::move(*context), std::move(durable)));
}

void register_initial_stake(ChainSeam& chain, const std::string& validator, std::uint64_t stake_coins,
                            ztypes::LogSink& log) {
  auto stake = static_cast<ztypes::Amount>(stake_coins) * ztypes::kUnitsPerCoin;
  auto registered = chain.register_own_validator(validator, stake);
  if (registered) {
    log.out(fmt::format("✅ Validator registered: {} (stake: {} ZANVO)", validator,
                        ztypes::amount_to_text(*registered / ztypes::kUnitsPerCoin)));
  } else if (registered.code() != ztypes::ErrorCode::ValidatorCapReached) {
    // A full set is passed over without a line; production starts either way.
    log.err(fmt::format("Failed to register validator: {}", registered.error()));
  }
}

}  // namespace znode
