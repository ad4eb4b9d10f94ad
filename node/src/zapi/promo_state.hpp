#pragma once
// Promotional accounts kept in the chain's store, so that an account, its
// locked bonus and its e-mail and phone survive a restart with the coins the
// stored blocks give; and the bounds on registrations.
#include <chrono>
#include <mutex>
#include <string>

#include "zapi/client_limits.hpp"
#include "zcore/kv_store.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zapi {

/// Store key of an account's record; sorts after the chain's own keys.
std::string promo_account_key(const std::string& address);
/// The record as stored (compact JSON array).
std::string promo_account_text(const zchain::PromoAccount& account);

/// Fills `promo_locked`, `promo_emails` and `promo_phones` from the store
/// (start-up, before the chain serves). A chain without a store keeps none.
ztypes::Status load_promo_state(zchain::Blockchain& chain);

/// Registrations accepted from one client and in all in any one minute, and
/// promotional accounts in all: together they bound what the programme can
/// take from the treasury, and one client cannot take every place.
inline constexpr std::size_t kPromoRegistrationsPerClientMinute = 3;
inline constexpr std::size_t kPromoRegistrationsPerMinute = 30;
inline constexpr std::size_t kMaxPromoAccounts = 10'000;

/// The registrations counted per client and in all over the last minute.
struct PromoTables {
  std::mutex mu;
  GrantWindow registrations{kPromoRegistrationsPerClientMinute, kPromoRegistrationsPerMinute, std::chrono::minutes(1)};
};

}  // namespace zapi
