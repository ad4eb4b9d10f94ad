#pragma once
// What start-up and block production need of the chain side (store, chain,
// peer layer, bridge, governance): the locks are taken behind this seam, so
// start-up reads as a sequence of steps and production's tests use a fake.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "main/block_production.hpp"
#include "storage/rocks_store.hpp"
#include "node/app_state.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace storage {
class GroupCommit;
}

namespace znode {

class ChainSeam : public ProductionChain {
 public:
  /// Hash of block 0 however many blocks the store holds, "" when none (chain lock).
  virtual std::string genesis_hash() = 0;
  /// add_validator_if_absent under the chain lock: the stake the set then holds.
  virtual ztypes::Result<ztypes::Amount> register_own_validator(const std::string& address, ztypes::Amount stake) = 0;
  /// The shared state for the HTTP application.
  virtual std::shared_ptr<node::AppState> app_state() = 0;
  /// The chain's changing side, for the peer layer's and catch-up's appends.
  virtual std::shared_ptr<node::ChainRecord> chain_record() = 0;
  /// The peer layer's record, changing side (handlers see it read only).
  virtual std::shared_ptr<util::Shared<znet::Network>> network() = 0;
  /// Syncs the store's log for writes that must survive a power loss before
  /// they are answered or announced.
  virtual std::shared_ptr<storage::GroupCommit> group_commit() = 0;
};

/// The node's state over `settings` (its log is where the lines go) and
/// the chain id of the network chosen: the validator set, the store (a store that cannot be opened is fatal: the
/// error text is the line to print), the chain, the peer layer, the bridge and
/// governance. Prints the "[STARTUP] init …" lines of those parts. Errors are
/// whole lines for standard error. `store_options` carries the test hooks of
/// the store (its count of log syncs, injected sync failures).
ztypes::Result<std::shared_ptr<ChainSeam>> open_chain_side(const config::Config& config, std::uint64_t chain_id,
                                                           const node::NodeSettings& settings,
                                                           const storage::RocksOptions& store_options = {},
                                                           std::size_t block_window = zchain::kBlockWindow,
                                                           std::optional<std::size_t> held_slots = std::nullopt);

/// Registers the node's own validator with the configured stake (whole coins)
/// unless the set holds it already, whose stake (what the chain gave) is kept:
/// "✅ Validator registered" with the stake held either way, "Failed to
/// register validator: {}" on standard error for a refusal other than a full
/// validator set.
void register_initial_stake(ChainSeam& chain, const std::string& validator, std::uint64_t stake_coins,
                            ztypes::LogSink& log);

}  // namespace znode
