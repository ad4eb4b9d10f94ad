#pragma once
// JSON forms of blocks: the stored block (written in field order, read under
// the common reading rules), the block view of answers, and the readers of
// the two peer answers the HTTP catch-up uses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zcore/zblock/zblock.hpp"
#include "ztypes/json_reader.hpp"
#include "ztypes/result.hpp"

namespace zcore {

// ---- Stored block ----

/// Appends the compact stored-block JSON: index, version, previous_hash,
/// timestamp (RFC 3339 with "Z"), transactions (tx_to_json each),
/// validator_signature, stake_proof, state_root; no white space.
void block_to_stored_json(const ZBlock& block, std::string& out);
std::string block_to_stored_json(const ZBlock& block);

/// Reads one stored block (object form or the list of eight values), white
/// space allowed around it and nothing else after it. Errors are positioned.
ztypes::Result<ZBlock> read_stored_block_json(std::string_view text);

// ---- Block view of answers ----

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
  std::optional<std::vector<ZTx>> full_transactions;
};

/// The view of a block: height = index, its id, the timestamp with "+00:00",
/// the ids of its transactions; with the full list when asked.
BlockView make_block_view(const ZBlock& block, bool with_full_transactions);

/// The view as a JSON object (keys in byte order); `full_transactions` is
/// left out when absent.
nlohmann::json block_view_to_json(const BlockView& view);

// ---- Peer answers ----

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

}  // namespace zcore
