#pragma once
// Shared pieces of the native methods: block and transaction
// JSON views, and the fixed figures of the chain.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "node/app_state.hpp"
#include "node/chain_lock.hpp"
#include "zcore/chain_settings.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zblock/zblock.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx.hpp"
#include "ztypes/clock.hpp"

namespace zapi {

using zcore::kTotalSupply;
inline constexpr ztypes::Amount kCreatorAllocation = ztypes::Amount{100'000'000} * ztypes::kUnitsPerCoin;
inline constexpr std::string_view kGenesisPool = "Zanvo Genesis Staking Pool";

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
std::pair<ztypes::Amount, ztypes::Amount> price_low_high(node::AppState& state, const zchain::Blockchain& chain);

/// The clock the methods read "now" from (the chain's).
const ztypes::Clock& chain_clock(const zchain::Blockchain& chain);

}  // namespace zapi
