#pragma once
// The block view of answers (get_block, get_latest_block, full blocks).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zcore/zblock/zblock.hpp"

namespace zapi::answers {

struct BlockView {
  std::uint64_t height = 0;
  std::string hash;
  std::uint32_t version = 0;
  std::string previous_hash;
  std::string timestamp;  // RFC 3339 with "+00:00"
  std::uint64_t transactions = 0;
  std::vector<std::string> transaction_ids;
  std::string validator;
  std::string stake_proof;
  std::string state_root;
  std::optional<std::vector<ztx::ZTx>> full_transactions;
};

/// The view of a block: height = index, its id, the timestamp with "+00:00",
/// the ids of its transactions; with the full list when asked.
BlockView make_block_view(const zblock::ZBlock& block, bool with_full_transactions);

/// The view as a JSON object (keys in byte order); `full_transactions` is
/// left out when absent.
nlohmann::json block_view_to_json(const BlockView& view);

}  // namespace zapi::answers
