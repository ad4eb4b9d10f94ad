#pragma once
// Readers of the two peer answers (get_latest_block, get_genesis_info) under
// the common reading rules, for tests and the JSON fuzz target.
#include <cstdint>
#include <optional>
#include <string>

#include "ztypes/json_reader.hpp"
#include "ztypes/result.hpp"

namespace ztest {

struct LatestBlockResult {
  std::uint64_t height = 0;
  std::string hash;
  std::string previous_hash;
  std::string timestamp;
  std::uint64_t transactions = 0;
  std::string validator;
  bool operator==(const LatestBlockResult&) const = default;
};

struct GenesisResult {
  std::string genesis_hash;
  std::uint64_t chain_id = 0;
  std::string total_supply;
  bool operator==(const GenesisResult&) const = default;
};

/// Reads the `result` value of a get_latest_block answer at the reader:
/// nothing for null, the record, or an error; on success the reader stands
/// behind the value.
ztypes::Result<std::optional<LatestBlockResult>> read_latest_block_result(ztypes::JsonReader& r);

/// The same for get_genesis_info.
ztypes::Result<std::optional<GenesisResult>> read_genesis_result(ztypes::JsonReader& r);

}  // namespace ztest
