/*
 * Holds one transfer as plain data; equality compares the signature and payload too, not just the
 * parties and amounts.
 */
#pragma once
// The transaction record.
#include <cstdint>
#include <string>
#include <vector>

#include "ztypes/amount.hpp"

namespace ztx {

struct ZTx {
  std::string sender;
  std::string receiver;
  ztypes::Amount amount = 0;
  ztypes::Amount fee = 0;
  std::uint64_t nonce = 0;
  std::string signature;
  std::vector<std::uint8_t> data_payload;

  bool operator==(const ZTx&) const = default;
};

}  // namespace ztx
