#pragma once
// The receipt of one EVM transaction the chain applied, and its logs, as the
// EVM state keeps and persists them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zcore {

struct StoredLog {
  std::string address;              // "0x" + 40 lowercase hex digits
  std::vector<std::string> topics;  // each "0x" + 64 lowercase hex digits
  std::string data;                 // "0x" + lowercase hex
};

struct TxReceipt {
  std::string tx_hash;
  std::uint64_t block_number = 0;
  std::string block_hash;
  std::uint64_t tx_index = 0;
  std::string from;
  std::string to;
  std::uint64_t gas_used = 0;
  std::uint64_t cumulative_gas_used = 0;
  std::optional<std::string> contract_address;
  std::vector<StoredLog> logs;
  std::uint8_t status = 0;
  std::string logs_bloom;
};

}  // namespace zcore
