// The creator allocation's monthly unlock schedule.
#include <fmt/format.h>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "ztypes/amount_codec.hpp"

namespace zchain {
namespace {

// Years the date library can represent.
constexpr int kMinYear = -32767;
constexpr int kMaxYear = 32767;

struct Ymd {
  int year;
  unsigned month;
  unsigned day;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table. February has 29 days in 2024 and 2000, but
// 28 in 1900.
unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The month is tested before days_in_month is called, which keeps the table index in range.
bool exists(const Ymd& d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month);
}

Ymd today(const ztypes::Clock& clock) {
  Ymd d{};
  detail::civil_date(clock.now().seconds, d.year, d.month, d.day);
  return d;
}

// Strictly later: equal dates give false, so a month already counts on its unlock day.
bool after(const Ymd& a, const Ymd& b) {
  if (a.year != b.year) return a.year > b.year;
  if (a.month != b.month) return a.month > b.month;
  return a.day > b.day;
}

// The first unlock month (year, month) of the schedule, none when the start is not representable.
std::optional<std::pair<int, unsigned>> first_unlock_month(const VestingSchedule& v) {
  Ymd start{};
  detail::civil_date(v.start_timestamp, start.year, start.month, start.day);
  if (start.year < kMinYear || start.year > kMaxYear) return std::nullopt;
  // A start on the unlock day itself still gets that month. With unlock day 10, a start on 10
  // January unlocks first in January, and one on 15 January in February.
  if (start.day <= v.unlock_day_of_month) return std::pair{start.year, start.month};
  return start.month == 12 ? std::pair{start.year + 1, 1u} : std::pair{start.year, start.month + 1};
}

// Counts in whole months from year zero so that the year carries over: November 2024 with k = 3 is
// 24288 + 10 + 3 = 24301, which is 2025 with remainder 1, thus February 2025. The day is not
// checked here; callers use exists for that.
Ymd unlock_date(std::pair<int, unsigned> first, std::uint64_t k, unsigned day) {
  const long long months = static_cast<long long>(first.first) * 12 + (first.second - 1) + static_cast<long long>(k);
  return Ymd{static_cast<int>(months / 12), static_cast<unsigned>(months % 12) + 1, day};
}

}  // namespace

std::uint64_t vesting_months_unlocked(const VestingSchedule& v, const ztypes::Clock& clock) {
  if (v.total_months == 0) return 0;
  const Ymd now = today(clock);
  auto first = first_unlock_month(v);
  if (!first) {
    // An unrepresentable start counts from today.
    first = v.unlock_day_of_month >= now.day ? std::pair{now.year, now.month}
                                              : (now.month == 12 ? std::pair{now.year + 1, 1u}
                                                                 : std::pair{now.year, now.month + 1});
  }
  std::uint64_t count = 0;
  // The count doubles as the index of the next date to test. With a first unlock on 10 February
  // and today 10 April of the same year, February, March and April pass and May stops the loop at
  // 3.
  while (count < v.total_months) {
    const Ymd d = unlock_date(*first, count, v.unlock_day_of_month);
    if (!exists(d) || after(d, now)) break;
    ++count;
  }
  return count;
}

std::optional<std::string> vesting_next_unlock_date(const VestingSchedule& v, const ztypes::Clock& clock) {
  const std::uint64_t m = vesting_months_unlocked(v, clock);
  if (m >= v.total_months) return std::nullopt;
  auto first = first_unlock_month(v);
  if (!first) return std::nullopt;
  // Unlock dates are numbered from 0, so the number of months already unlocked is the index of the
  // next one.
  const Ymd d = unlock_date(*first, m, v.unlock_day_of_month);
  if (!exists(d)) return std::nullopt;
  return fmt::format("{:02}/{:02}/{:04}", d.day, d.month, d.year);
}

// The total unlocked so far, not one month's share. Dividing first keeps the product within the
// total, and the last month makes up the rounding: 1000 over 24 months gives 41 a month, 943 after
// 23, and the full 1000 at 24.
Amount vesting_unlocked_amount(const VestingSchedule& v, std::uint64_t months) {
  if (v.total_months == 0) return 0;
  if (months >= v.total_months) return v.total_amount;
  return v.total_amount / v.total_months * months;
}

// Pays everything unlocked but not yet claimed, so months without a claim are made up by the next
// one. If 123 is unlocked and 41 was claimed, 82 moves from the reserve to the beneficiary.
ztypes::Result<Amount> claim_vesting(Blockchain& chain) {
  const auto& now = detail::clock(chain);
  const std::uint64_t months = vesting_months_unlocked(chain.vesting, now);
  const Amount unlocked = vesting_unlocked_amount(chain.vesting, months);
  // Amounts are unsigned, so a claimed figure above the unlocked one must give 0 rather than wrap
  // round.
  const Amount claimable = unlocked > chain.vesting.claimed_amount ? unlocked - chain.vesting.claimed_amount : 0;
  if (months == 0 || claimable == 0) {
    auto next = vesting_next_unlock_date(chain.vesting, now);
    return ztypes::err("Aucun token disponible — prochain unlock le : " +
                       next.value_or("vesting terminé (24 mois écoulés)"));
  }
  const std::string reserve_address(zcore::kVestingAddress);
  const std::string beneficiary = chain.vesting.beneficiary;
  const Amount reserve = balance_of(chain, reserve_address);
  if (reserve < claimable)
    return ztypes::err(fmt::format("Réserve vesting insuffisante : {} disponible, {} requis",
                                   ztypes::amount_to_text(reserve), ztypes::amount_to_text(claimable)));
  // Opened once the refusals are past and before the first change, so that both balances, the
  // claimed figure and the record come after the point handed to the commit.
  auto sp = detail::open_savepoint(chain);
  detail::set_balance(chain, reserve_address, reserve - claimable);
  detail::credit(chain, beneficiary, claimable);
  chain.vesting.claimed_amount += claimable;
  detail::queue_system_record(chain, reserve_address, beneficiary, claimable, "vesting_auto_claim");
  if (auto stored = detail::commit_native_change(chain, sp, "vesting claim"); !stored.ok())
    return std::move(stored).take_error();
  return claimable;
}

}  // namespace zchain
