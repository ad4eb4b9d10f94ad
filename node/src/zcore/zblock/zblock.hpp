#pragma once
// The block record. A block has no hash field: its id is computed from its
// canonical encoding whenever it is needed.
#include <cstdint>
#include <string>
#include <vector>

#include "ztypes/clock.hpp"
#include "zcore/ztx/ztx.hpp"

namespace zblock {

struct ZBlock {
  std::uint64_t index = 0;
  std::uint32_t version = 1;
  std::string previous_hash;
  ztypes::UtcTime timestamp;
  std::vector<ztx::ZTx> transactions;
  std::string validator_signature;
  std::string stake_proof;
  std::string state_root;

  bool operator==(const ZBlock&) const = default;
};

}  // namespace zblock
