/*
 * Gives a read-only call something to run on once the chain lock is released. Under that lock,
 * take_call_state picks the shared state of the tip or builds one for an older block. Off the
 * lock, CallView::of pairs that state with a private executor, taken from its spares or newly
 * copied. Each run then works on the copy and is rolled back, and the view's end offers the copy
 * to later calls. The spare list is the part of a state that calls change, so it has its own
 * mutex.
 */
#include "zapi/rpc/call_view.hpp"

#include "zcore/zchain/chain_query.hpp"
#include "zcore/zchain/state_at.hpp"

namespace zapi {

namespace {

zcore::EvmBlock tip_evm_block(const zchain::Blockchain& chain) {
  zcore::EvmBlock block;
  if (const zblock::ZBlock* tip = zchain::tip_block(chain)) {
    // A time before 1970 becomes 0, since casting -5 to unsigned would give a huge timestamp. With
    // no tip block, the default block is returned.
    block = {chain.books.env.chain_id, tip->index,
             tip->timestamp.seconds < 0 ? 0 : static_cast<std::uint64_t>(tip->timestamp.seconds)};
  }
  return block;
}

bool same_block(const zcore::EvmBlock& a, const zcore::EvmBlock& b) {
  return a.chain_id == b.chain_id && a.number == b.number && a.timestamp == b.timestamp;
}

}  // namespace

std::shared_ptr<const CallState> TipCallStates::at_tip(const zchain::Blockchain& chain) {
  const zcore::EvmBlock block = tip_evm_block(chain);
  util::MutexLock lock(mu_);
  // Chain id, number and timestamp alone don't prove the state unchanged, so the EVM view and
  // balances are checked too. kept_ doesn't own the state: once the last call using it ends,
  // lock() gives null and a new one is taken.
  if (auto kept = kept_.lock();
      kept && same_block(kept->block, block) && chain.evm->call_view_current(*kept->evm) && kept->balances.current(chain))
    return kept;
  auto taken = std::make_shared<const CallState>(chain.evm->call_view(), zchain::CallBalances(chain), block);
  kept_ = taken;
  return taken;
}

std::shared_ptr<const CallState> take_call_state(const zchain::Blockchain& chain, const StateBlock& at,
                                                 TipCallStates& tip) {
  if (!at.after) return tip.at_tip(chain);
  return std::make_shared<const CallState>(zchain::call_view_after(chain, *at.after),
                                           zchain::call_balances_after(chain, *at.after),
                                           zcore::EvmBlock{chain.books.env.chain_id, *at.after, at.timestamp});
}

ztypes::Amount ChangedBalances::balance(const zcore::EvmAddress& address) const {
  auto it = changed_.find(address);
  return it != changed_.end() ? it->second : taken_->balance(address);
}

void ChangedBalances::set_balance(const zcore::EvmAddress& address, ztypes::Amount value) {
  changed_.insert_or_assign(address, value);
}

namespace {
// Spare copies a state keeps, at most: about one per runner.
constexpr std::size_t kSpareViews = 8;
}  // namespace

CallView::CallView(std::shared_ptr<const CallState> taken, std::unique_ptr<zcore::EvmExecutor> copy)
    : state(std::move(taken)), evm(std::move(copy)), balances(state->balances), block(state->block) {}

// A moved-from view has null pointers and returns nothing. A copy that can't be reset, or a ninth
// spare, is destroyed instead of kept.
CallView::~CallView() {
  // Runs are undone, state overrides are not: the copy is set back to what
  // it was when taken before another call may have it.
  if (!state || !evm || !state->evm->reset_call_view(*evm)) return;
  util::MutexLock lock(state->spare_mu);
  if (state->spare.size() < kSpareViews) state->spare.push_back(std::move(evm));
}

CallView CallView::of(std::shared_ptr<const CallState> state) {
  // An older block's state is its call's own: set back once, here, then copied.
  state->balances.settle();
  std::unique_ptr<zcore::EvmExecutor> evm;
  {
    util::MutexLock lock(state->spare_mu);
    if (!state->spare.empty()) {
      evm = std::move(state->spare.back());
      state->spare.pop_back();
    }
  }
  if (!evm) evm = state->evm->call_view();
  return CallView(std::move(state), std::move(evm));
}

ztypes::Result<zcore::EvmResult> CallView::run(const CallObject& call, std::uint64_t gas_limit) {
  zcore::EvmCall input;
  input.caller = call.from;
  input.to = call.to;
  input.value = call.value;
  input.input = call.data;
  input.access_list = call.access_list;
  input.gas_limit = gas_limit;
  input.block = block;
  input.stop = stop;
  input.damaged = damaged;
  // Each run changes its own copy of the balances, while the checkpoint covers the EVM side.
  // Repeated runs with different gas limits therefore start alike, with the view's overrides still
  // in place.
  ChangedBalances run_balances = balances;
  const std::uint64_t mark = evm->checkpoint();
  auto outcome = evm->execute(input, run_balances);
  evm->revert_to(mark);
  // A halt can have other causes, so it counts as stopped only if the signal agrees. Later runs
  // never clear the flag.
  if (outcome && outcome->failure_kind == zcore::EvmFailure::Halt && stop && stop->stop_requested()) stopped = true;
  return outcome;
}

}  // namespace zapi
