#pragma once
// JSON form of the stored block: written in field order, read under the
// common reading rules.
#include <string>
#include <string_view>

#include "zcore/zblock/zblock.hpp"
#include "ztypes/json_reader.hpp"
#include "ztypes/result.hpp"

namespace zblock {

// ---- Stored block ----

/// Appends the compact stored-block JSON: index, version, previous_hash,
/// timestamp (RFC 3339 with "Z"), transactions (tx_to_json each),
/// validator_signature, stake_proof, state_root; no white space.
void block_to_stored_json(const ZBlock& block, std::string& out);
std::string block_to_stored_json(const ZBlock& block);

/// Reads one stored block (object form or the list of eight values), white
/// space allowed around it and nothing else after it. Errors are positioned.
ztypes::Result<ZBlock> read_stored_block_json(std::string_view text);

}  // namespace zblock
