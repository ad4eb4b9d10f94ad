#pragma once
// Shared pieces of the native methods: the chain lock, block and transaction
// JSON views, and the fixed figures of the chain.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zapi/app_state.hpp"
#include "zapi/handlers/jsonrpc.hpp"
#include "zcore/zblock/zblock.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx.hpp"
#include "ztypes/clock.hpp"

namespace zapi {

inline constexpr ztypes::Amount kTotalSupply = ztypes::Amount{1'000'000'000} * ztypes::kUnitsPerCoin;
inline constexpr ztypes::Amount kCreatorAllocation = ztypes::Amount{100'000'000} * ztypes::kUnitsPerCoin;
inline constexpr std::string_view kGenesisPool = "Zanvo Genesis Staking Pool";

/// Thrown by with_chain on a thread that must not wait, when the chain lock
/// is not free almost at once; the request then goes to the worker pool.
struct ChainBusy {};

/// While one lives, with_chain on this thread never waits for the chain
/// lock: it tries briefly, then throws ChainBusy.
class NoChainWait {
 public:
  NoChainWait() : before_(active_) { active_ = true; }
  ~NoChainWait() { active_ = before_; }
  NoChainWait(const NoChainWait&) = delete;
  NoChainWait& operator=(const NoChainWait&) = delete;
  static bool active() { return active_; }

 private:
  bool before_;
  static inline thread_local bool active_ = false;
};

/// Runs `work` on the chain with its lock held.
template <class F>
auto with_chain(AppState& state, F&& work) {
  if (!NoChainWait::active()) return state.chain->with(std::forward<F>(work));
  using R = std::decay_t<decltype(state.chain->with(work))>;
  // Other readers hold the lock for well under a microsecond: a few tries
  // ride that out, a writer holding it longer sends the request away.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if constexpr (std::is_void_v<R>) {
      if (state.chain->try_with(work)) return;
    } else {
      std::optional<R> out;
      if (state.chain->try_with([&](auto& chain) { out.emplace(work(chain)); })) return std::move(*out);
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  throw ChainBusy{};
}

/// Block timestamp text: RFC 3339 with "+00:00", fraction only when not zero.
std::string time_text(const ztypes::UtcTime& t);

/// The block view (height = the block's index), with "full_transactions"
/// only when `full` is set.
json block_view_json(const zblock::ZBlock& block, bool full);

/// The index of the newest block (0 when the chain holds none).
std::uint64_t tip_index(const zchain::Blockchain& chain);

/// Sum of every native balance.
ztypes::Amount balance_sum(const zchain::Blockchain& chain);

/// Unlocked months, amount and claimable amount of the creator's vesting.
struct VestingFigures {
  std::uint64_t months_unlocked = 0;
  ztypes::Amount unlocked = 0;
  ztypes::Amount claimable = 0;
  std::optional<std::string> next_unlock_date;  // "%d/%m/%Y"
};
VestingFigures vesting_figures(const zchain::VestingSchedule& schedule, const ztypes::Clock& clock);
/// Unlocked share in whole percent, rounded down.
std::uint64_t pct_vested(const zchain::VestingSchedule& schedule, const VestingFigures& figures);

/// The vesting schedule object (`get_vesting_info`, the dashboard's `vesting`).
json vesting_info_json(const zchain::Blockchain& chain);

/// (lowest, highest) price of the whole history, (100, 100) when it is empty;
/// kept by the node's tables between requests.
std::pair<ztypes::Amount, ztypes::Amount> price_low_high(AppState& state, const zchain::Blockchain& chain);

/// The clock the methods read "now" from (the chain's).
const ztypes::Clock& chain_clock(const zchain::Blockchain& chain);

}  // namespace zapi
