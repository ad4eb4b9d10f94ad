#pragma once
// What a read-only call (eth_call, eth_estimateGas) runs on once the chain
// lock is released: the EVM state and the balances as they were after the
// block it asks for (the newest by default), and that block.
//
// The state is taken under the chain lock, so a call sees a block whole or
// not at all. Calls at the tip share one taken state for as long as the
// chain's state stays as it was (telling so compares shards, see
// cow_map.hpp): under the lock such a call only checks and shares it, and
// its runner runs on a copy of it: one an earlier call ran on, set back to
// what it was when taken, or a new one. A call at an older block takes a
// state of its own, set back on its runner.
#include <map>
#include <memory>
#include <vector>

#include "util/mutex.hpp"
#include "zapi/rpc/call_object.hpp"
#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/tip_call_states.hpp"
#include "zcore/evm_seam.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/result.hpp"
#include "ztypes/stop_signal.hpp"

namespace zapi {

/// The state a call reads, as taken under the chain lock. Nothing runs on
/// it: each call runs on a copy (a `CallView`).
struct CallState {
  CallState(std::unique_ptr<zcore::EvmExecutor> taken, zchain::CallBalances balances, zcore::EvmBlock block)
      : evm(std::move(taken)), balances(std::move(balances)), block(block) {}

  std::unique_ptr<zcore::EvmExecutor> evm;
  zchain::CallBalances balances;
  zcore::EvmBlock block;

  /// Copies of `evm` calls have run on, set back to what they were when taken.
  mutable util::Mutex spare_mu;
  mutable std::vector<std::unique_ptr<zcore::EvmExecutor>> spare GUARDED_BY(spare_mu);
};

/// The state a call at `at` reads, taken with the chain lock held: the tip's
/// shared one, or one of its own after an older block.
std::shared_ptr<const CallState> take_call_state(const zchain::Blockchain& chain, const StateBlock& at,
                                                 TipCallStates& tip);

/// The balances a call has changed, over those taken for it, which stay
/// as they were (others may read them at the same time).
class ChangedBalances final : public zcore::EvmBalances {
 public:
  explicit ChangedBalances(const zcore::EvmBalances& taken) : taken_(&taken) {}
  ztypes::Amount balance(const zcore::EvmAddress& address) const override;
  void set_balance(const zcore::EvmAddress& address, ztypes::Amount value) override;

 private:
  const zcore::EvmBalances* taken_;
  std::map<zcore::EvmAddress, ztypes::Amount> changed_;
};

/// One call's view: a copy of its state's EVM side, run on by the call's
/// runner, and its balances, changed over the state's. Gone, it leaves its
/// copy, set back, to the next call on the state.
struct CallView {
  CallView(std::shared_ptr<const CallState> state, std::unique_ptr<zcore::EvmExecutor> evm);
  CallView(CallView&&) = default;
  CallView& operator=(CallView&&) = delete;
  ~CallView();

  std::shared_ptr<const CallState> state;  // what the view reads, held as long as it
  std::unique_ptr<zcore::EvmExecutor> evm;
  ChangedBalances balances;
  zcore::EvmBlock block;
  const ztypes::StopSignal* stop = nullptr;  // the call's time limit and its client
  bool stopped = false;                      // a run was stopped by it
  zcore::StoredDamage damaged;               // what a run does with a slot the store cannot give

  /// The view a call runs on, made off the chain lock from the state taken
  /// for it; a state after an older block is set back here, once.
  static CallView of(std::shared_ptr<const CallState> state);

  /// One run from the view as it was taken, everything it changed dropped.
  ztypes::Result<zcore::EvmResult> run(const CallObject& call, std::uint64_t gas_limit);
};

}  // namespace zapi
