/*
 * Computes the figures and JSON objects that the native methods answer with, reading them from the
 * chain passed in. Most functions are thin adapters over chain queries or answer builders. The
 * vesting ones build on each other: the schedule and the chain's clock give the unlocked figures,
 * which give the percentage and, with the vesting address's balance, the full object.
 */
#include "zapi/rpc/chain_views.hpp"

#include <fmt/format.h>

#include "util/console.hpp"
#include "zapi/answers/answer_views.hpp"
#include "zapi/answers/block_view.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "zapi/rpc/params.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "ztypes/rfc3339.hpp"

namespace zapi {

std::string time_text(const ztypes::UtcTime& t) { return ztypes::format_rfc3339(t, false); }

json block_view_json(const zblock::ZBlock& block, bool full) {
  return answers::block_view_to_json(answers::make_block_view(block, full));
}

std::uint64_t tip_index(const zchain::Blockchain& chain) { return zchain::tip_block_index(chain); }

ztypes::Amount balance_sum(const zchain::Blockchain& chain) { return zchain::balance_total(chain); }

// The tracker is shared between requests and changed by update, so its own mutex is held for the
// whole call.
std::pair<ztypes::Amount, ztypes::Amount> price_low_high(node::AppState& state, const zchain::Blockchain& chain) {
  PriceRange& range = state.rpc->price_range;
  util::MutexLock lock(range.mu);
  return range.tracker.update(zoracle::History(chain.exchange.price_history));
}

const ztypes::Clock& chain_clock(const zchain::Blockchain& chain) {
  // A chain without a clock of its own falls back to the system's.
  return chain.books.env.clock ? *chain.books.env.clock : util::system_clock();
}

std::uint64_t pct_vested(const zchain::VestingSchedule& schedule, const VestingFigures& figures) {
  // Multiplying before dividing keeps the fraction until the end: 1 of 3 gives 100 / 3 = 33, where
  // dividing first would give 0. An empty schedule counts as 0 percent, which also avoids dividing
  // by zero.
  return schedule.total_amount == 0 ? 0 : static_cast<std::uint64_t>(figures.unlocked * 100 / schedule.total_amount);
}

VestingFigures vesting_figures(const zchain::VestingSchedule& schedule, const ztypes::Clock& clock) {
  VestingFigures out;
  out.months_unlocked = zchain::vesting_months_unlocked(schedule, clock);
  out.unlocked = zchain::vesting_unlocked_amount(schedule, out.months_unlocked);
  // When more was claimed than is unlocked, the result is 0, never a difference below zero: 300
  // unlocked and 500 claimed gives 0.
  out.claimable = out.unlocked > schedule.claimed_amount ? out.unlocked - schedule.claimed_amount : 0;
  out.next_unlock_date = zchain::vesting_next_unlock_date(schedule, clock);
  return out;
}

}  // namespace zapi

namespace zapi {

json vesting_info_json(const zchain::Blockchain& chain) {
  const auto& schedule = chain.vesting;
  const VestingFigures figures = vesting_figures(schedule, chain_clock(chain));
  const ztypes::Amount vesting_balance = zchain::balance_of(chain, zcore::kVestingAddress);
  answers::VestingInfo info;
  info.beneficiary = schedule.beneficiary;
  info.vesting_address = zcore::kVestingAddress;
  info.total_amount = schedule.total_amount;
  info.claimed_amount = schedule.claimed_amount;
  // This is what the vesting address holds now, the same value as vesting_balance below, not the
  // total less the claimed amount.
  info.remaining_locked = vesting_balance;
  info.total_unlocked_now = figures.unlocked;
  info.claimable_now = figures.claimable;
  info.unlock_day_of_month = schedule.unlock_day_of_month;
  info.total_months = schedule.total_months;
  // Clamped before subtracting: 12 of 48 months leaves 36, and 50 of 48 leaves 0.
  info.months_remaining =
      figures.months_unlocked >= schedule.total_months ? 0 : schedule.total_months - figures.months_unlocked;
  info.start_timestamp = schedule.start_timestamp;
  info.vesting_balance = vesting_balance;
  info.pct_vested = pct_vested(schedule, figures);
  info.next_unlock_date = figures.next_unlock_date;
  return answers::vesting_info_to_json(info);
}

}  // namespace zapi
