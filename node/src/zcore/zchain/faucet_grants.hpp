#pragma once
// The faucet's grants of the last day, stored with the credit each one paid,
// so that its hourly bounds and its cooldowns hold across a restart.
#include <cstdint>
#include <string>
#include <vector>

#include "zcore/kv_store.hpp"
#include "ztypes/result.hpp"

namespace zchain {

struct FaucetGrant {
  std::int64_t at = 0;   // Unix seconds of the chain's clock
  std::string account;   // the account credited
  std::string client;    // who asked (the caller's client key)
  bool operator==(const FaucetGrant&) const = default;
};

/// Puts the grant under "state:faucet:{20-digit seconds}:{account}" (JSON [client]).
void put_faucet_grant(zcore::WriteBatch& batch, const FaucetGrant& grant);
/// Removes a grant put earlier (one the faucet no longer counts).
void remove_faucet_grant(zcore::WriteBatch& batch, const FaucetGrant& grant);
/// Every stored grant, oldest first; a record that cannot be read is damage.
ztypes::Result<std::vector<FaucetGrant>> load_faucet_grants(zcore::KvStore& store);

}  // namespace zchain
