#pragma once
// A wallet key that signs raw Ethereum transactions as wallets do, for tests
// and benchmarks that send them without a JavaScript client.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zcore/ztx/raw_tx.hpp"
#include "ztypes/amount.hpp"

namespace ztest {

struct RawWallet {
  using Bytes = std::vector<std::uint8_t>;
  /// The secret key is 32 bytes of `seed`.
  explicit RawWallet(unsigned char seed);
  std::string native;  // "zPub" + 40 lower-case hex
  std::string evm;     // "0x" + 40 lower-case hex
  unsigned char secret[32];

  struct Tx {
    std::uint64_t nonce = 0;
    ztypes::Amount gas_price = 1'000'000'000;
    std::uint64_t gas_limit = 21'000;
    Bytes to{};
    ztypes::Amount value = 0;
    Bytes data{};
  };
  /// The raw bytes of a legacy transaction, EIP-155 when chain_id is set, else v 27/28.
  Bytes sign(const Tx& tx, std::optional<std::uint64_t> chain_id) const;
  /// A typed transaction (its type, chain id and fee fields set) signed over its typed payload.
  Bytes sign_typed(ztx::RawEthTx tx) const;
};

}  // namespace ztest
