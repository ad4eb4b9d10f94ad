// The built-in contracts are answered natively. Until their ledgers land,
// every call is refused plainly and changes nothing.
#include "zcore/zvm/evm_builtins.hpp"

namespace zvm {

ztypes::Result<EvmOutcome> call_wzanvo(EvmState&, const Address&, std::span<const std::uint8_t>, const Word&) {
  return ztypes::err("WZANVO: not implemented yet");
}

ztypes::Result<EvmOutcome> call_amm_router(EvmState&, const Address&, std::span<const std::uint8_t>, const Word&) {
  return ztypes::err("AMM: not implemented yet");
}

ztypes::Result<EvmOutcome> call_zwbtc(EvmState&, const Address&, std::span<const std::uint8_t>, const Word&) {
  return ztypes::err("zWBTC: not implemented yet");
}

}  // namespace zvm
