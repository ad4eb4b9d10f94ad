/*
 * Turns stake entries into JSON one per call: the caller keeps the position, so repeated calls
 * walk the list until an empty result marks its end.
 */
#include "zcore/zchain/stake_views.hpp"

#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/zsign.hpp"

namespace zchain {

std::optional<nlohmann::json> stake_status_list_json(const Blockchain& chain, std::size_t& position,
                                                     const std::optional<std::string>& staker) {
  const std::int64_t now = detail::clock(chain).now().seconds;
  for (; position < chain.staking.stakes.size(); ++position) {
    const StakeEntry& entry = chain.staking.stakes[position];
    if (staker && entry.staker != *staker) continue;
    // Moves on before returning, so the next call does not give this entry again.
    ++position;
    const std::int64_t end = entry.start_timestamp + static_cast<std::int64_t>(entry.duration_secs);
    // Zero or less means completed. Days are rounded down: 90,000 seconds left show as 1 day, and
    // 3,600 as 0 days though the stake is still active.
    const std::int64_t remaining = end - now;
    auto evm = ztypes::native_to_evm_address(entry.staker);
    nlohmann::json view = {
        {"staker", entry.staker},
        {"staker_evm", evm.ok() ? evm.value() : std::string()},
        {"amount", ztypes::amount_to_text(entry.amount)},
        {"pool", entry.pool},
        {"start_timestamp", entry.start_timestamp},
        {"end_timestamp", end},
        {"duration_days", entry.duration_secs / 86'400},
        {"remaining_days", std::max<std::int64_t>(remaining, 0) / 86'400},
        {"status", remaining <= 0 ? "completed" : "active"},
    };
    return view;
  }
  return std::nullopt;
}

}  // namespace zchain
