#pragma once
// The chain's balances as the EVM sees them, held in a map for tests of the
// EVM side alone.
#include <map>

#include "zcore/evm_seam.hpp"

namespace ztest {

class MapBalances final : public zcore::EvmBalances {
 public:
  ztypes::Amount balance(const zcore::EvmAddress& address) const override {
    auto it = values.find(address);
    return it == values.end() ? 0 : it->second;
  }
  void set_balance(const zcore::EvmAddress& address, ztypes::Amount value) override { values[address] = value; }

  std::map<zcore::EvmAddress, ztypes::Amount> values;
};

}  // namespace ztest
