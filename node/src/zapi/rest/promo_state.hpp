#pragma once
// The bounds on promotional registrations kept by the node (the accounts
// themselves are chain state: zcore/zchain/promo.hpp).
#include <chrono>
#include <mutex>

#include "util/mutex.hpp"
#include "zapi/common/client_limits.hpp"

namespace zapi {

/// Registrations accepted from one client and in all in any one minute:
/// with the chain's cap on accounts they bound what the programme can take
/// from the treasury, and one client cannot take every place.
inline constexpr std::size_t kPromoRegistrationsPerClientMinute = 3;
inline constexpr std::size_t kPromoRegistrationsPerMinute = 30;

/// The registrations counted per client and in all over the last minute.
struct PromoTables {
  util::Mutex mu;
  GrantWindow registrations GUARDED_BY(mu){kPromoRegistrationsPerClientMinute, kPromoRegistrationsPerMinute, std::chrono::minutes(1)};
};

}  // namespace zapi
