#pragma once
// The genesis facts a node answers with, as exact JSON text: shared by the
// handler tests and the end-to-end tests so both hold the same vector.
#include <cstdint>
#include <string>

namespace ztest {

inline std::string genesis_info_json(std::uint64_t chain_id) {
  return R"({"chain_id":)" + std::to_string(chain_id) +
         R"(,"genesis_address":"zPub0000000000000000000000000000000000000001",)"
         R"("genesis_evm_address":"0x0000000000000000000000000000000000000001",)"
         R"("genesis_hash":"zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293",)"
         R"("royalty_bps":1,"staking_amount":"100000000000000000000000000","staking_duration_days":730,)"
         R"("staking_pool":"Zanvo Genesis Staking Pool","timestamp":"2026-03-02T18:00:00+00:00",)"
         R"("total_supply":"1000000000000000000000000000",)"
         R"("vesting_address":"zPub0000000000000000000000000000000000000002","vesting_total_months":24,)"
         R"("vesting_unlock_day":8,"wallet_creator_address":"zPub0000000000000000000000000000000000000003",)"
         R"("wallet_creator_allocation":"100000000000000000000000000","wallet_creator_allocation_pct":10,)"
         R"("wallet_creator_evm_address":"0x0000000000000000000000000000000000000003"})";
}

}  // namespace ztest
