#pragma once
// The chain record's persisted numbers, listed once. The savepoint, the
// rollback, "state:meta" as written and as read back all walk this table, so
// a number is either in all four or in none.
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "zcore/zchain/blockchain.hpp"

namespace zchain::detail {

/// How a number is written in "state:meta": an amount as decimal text in
/// quotes, any other number bare.
enum class MetaCodec { AmountText, Unsigned };

/// What a rollback does with the number.
enum class OnRollback {
  Restore,  // put back as it was at the savepoint
  Keep,     // a value already given out (and stored) is never taken back
  Derived,  // rebuilt with the collection it describes; no value of its own
};

/// One member of "state:meta". `set` is none for a description of a
/// collection (read back by that collection's loader).
struct ScalarField {
  std::string_view key;
  MetaCodec codec = MetaCodec::Unsigned;
  OnRollback on_rollback = OnRollback::Restore;
  Amount limit = 0;  // the largest value the member holds
  Amount (*get)(const Blockchain&) = nullptr;
  void (*set)(Blockchain&, Amount) = nullptr;
};

namespace fields {

// `Ref` is a captureless lambda giving the member: the row's type, codec
// and limit follow from the member's own type.
template <class Ref>
constexpr ScalarField member(std::string_view key, Ref, OnRollback on_rollback = OnRollback::Restore) {
  using T = std::remove_cvref_t<decltype(Ref{}(std::declval<Blockchain&>()))>;
  static_assert(std::is_same_v<T, Amount> || std::is_unsigned_v<T>, "a persisted number is unsigned");
  Amount limit = 0;
  if constexpr (std::is_same_v<T, Amount>)
    limit = ztypes::kAmountMax;
  else
    limit = std::numeric_limits<T>::max();
  return ScalarField{key,
                     std::is_same_v<T, Amount> ? MetaCodec::AmountText : MetaCodec::Unsigned,
                     on_rollback,
                     limit,
                     [](const Blockchain& c) -> Amount { return static_cast<Amount>(Ref{}(const_cast<Blockchain&>(c))); },
                     [](Blockchain& c, Amount v) { Ref{}(c) = static_cast<T>(v); }};
}

constexpr ScalarField derived(std::string_view key, Amount (*get)(const Blockchain&)) {
  return ScalarField{key, MetaCodec::Unsigned, OnRollback::Derived, std::numeric_limits<std::uint64_t>::max(), get,
                     nullptr};
}

// Points past the cap, dropped from the front by the next successful batch.
inline Amount excess_price_points(const Blockchain& c) {
  return c.exchange.price_history.size() > kMaxPricePoints ? c.exchange.price_history.size() - kMaxPricePoints : 0;
}

}  // namespace fields

/// "state:meta" member by member, in the order written.
inline constexpr std::array kScalarFields{
    fields::member("height", [](Blockchain& c) -> auto& { return c.height; }),
    fields::member("royalty_pool", [](Blockchain& c) -> auto& { return c.payouts.royalty_pool; }),
    fields::member("validator_monthly_pool", [](Blockchain& c) -> auto& { return c.payouts.validator_monthly_pool; }),
    fields::member("total_volume", [](Blockchain& c) -> auto& { return c.exchange.total_volume; }),
    fields::member("amm_zanvo_reserve", [](Blockchain& c) -> auto& { return c.exchange.amm_zanvo_reserve; }),
    fields::member("amm_eur_reserve", [](Blockchain& c) -> auto& { return c.exchange.amm_eur_reserve; }),
    fields::member("last_price_block", [](Blockchain& c) -> auto& { return c.exchange.last_price_block; }),
    fields::member("zwbtc_pool_zanvo_reserve", [](Blockchain& c) -> auto& { return c.zwbtc.zwbtc_pool_zanvo_reserve; }),
    fields::member("zwbtc_pool_btc_reserve", [](Blockchain& c) -> auto& { return c.zwbtc.zwbtc_pool_btc_reserve; }),
    fields::member("zwbtc_total_supply", [](Blockchain& c) -> auto& { return c.zwbtc.zwbtc_total_supply; }),
    fields::member("last_distribution_month", [](Blockchain& c) -> auto& { return c.payouts.last_distribution_month; }),
    fields::member("vesting_claimed", [](Blockchain& c) -> auto& { return c.vesting.claimed_amount; }),
    // How many stored price points the state describes, and the key of the first.
    fields::derived("price_count",
                    [](const Blockchain& c) -> Amount { return c.exchange.price_history.size() - fields::excess_price_points(c); }),
    fields::derived("price_base",
                    [](const Blockchain& c) -> Amount { return c.books.journal.price_key_base + fields::excess_price_points(c); }),
    // Stored as soon as it is given out, so a rollback never hands it out twice.
    fields::member("vote_snapshots", [](Blockchain& c) -> auto& { return c.ledger.vote_snapshots.taken; }, OnRollback::Keep),
};

/// The values of the rows restored on rollback, in table order.
using ScalarValues = std::array<Amount, kScalarFields.size()>;

inline ScalarValues save_scalars(const Blockchain& chain) {
  ScalarValues out{};
  for (std::size_t i = 0; i < kScalarFields.size(); ++i) out[i] = kScalarFields[i].get(chain);
  return out;
}

inline void restore_scalars(Blockchain& chain, const ScalarValues& saved) {
  for (std::size_t i = 0; i < kScalarFields.size(); ++i)
    if (kScalarFields[i].on_rollback == OnRollback::Restore) kScalarFields[i].set(chain, saved[i]);
}

}  // namespace zchain::detail
