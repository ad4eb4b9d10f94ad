#pragma once
// The JSON-RPC exchanges with a sync peer: the genesis facts, the latest
// height and one full block, and the rebuilding of a block from its answer.
// Every answer is untrusted: its size is capped by the client and every
// shape is checked before a value is used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_sync/sync_state.hpp"
#include "zcore/zblock/zblock.hpp"
#include "zcore/ztx/ztx.hpp"
#include "ztypes/result.hpp"

namespace http_sync {

/// `{"id":1,"jsonrpc":"2.0","method":<method>,"params":<params>}`.
std::string request_body(std::string_view method, std::string_view params_json);

struct GenesisResult {
  std::string genesis_hash;
  std::uint64_t chain_id = 0;
  std::string total_supply;
};

/// Reads a genesis answer: none when it holds no result; an error text (the
/// decoder's) when it is not a valid answer.
ztypes::Result<std::optional<GenesisResult>> read_genesis_answer(std::string_view body);
/// The newest block as get_latest_block answers it.
struct LatestBlock {
  std::uint64_t height = 0;
  std::string hash;
  std::string previous_hash;
};
/// Reads a latest-block answer: none without a result.
ztypes::Result<std::optional<LatestBlock>> read_latest_tip_answer(std::string_view body);
/// Reads a latest-block answer: the height, none without a result.
ztypes::Result<std::optional<std::uint64_t>> read_latest_block_answer(std::string_view body);

/// The peer's newest block. Errors: "Erreur: …", "Parse error: …", "Pas de résultat".
ztypes::Result<LatestBlock> fetch_latest_tip(HttpSync& sync, const std::string& url);
/// Its height alone.
ztypes::Result<std::uint64_t> fetch_latest_block(HttpSync& sync, const std::string& url);
/// A get_full_block answer read straight into a block, without building its
/// JSON tree. Errors: "Erreur: …", "Parse error: …", "Bloc non trouvé" (the
/// peer failed), or the rebuilding rules' text (the block is malformed).
struct FullBlockAnswer {
  enum class Kind {
    Block,
    NoResult,    // "Bloc non trouvé"
    Unreadable,  // no answer, or not a JSON-RPC answer
    TooLarge,    // the body passed the client's cap
    Malformed,   // an answer whose block cannot be rebuilt
  };
  Kind kind = Kind::Unreadable;
  std::string error;
  zblock::ZBlock block;
};
FullBlockAnswer read_full_block_answer(std::string_view body);
/// The peer's block at `height`.
FullBlockAnswer fetch_full_block(HttpSync& sync, const std::string& url, std::uint64_t height);
/// The same through a given client (one per fetching thread).
FullBlockAnswer fetch_full_block(http_client::HttpClient& client, const std::string& url, std::uint64_t height);

/// Most heights asked in one batch request (a node answers batches of up to 100).
inline constexpr std::size_t kMaxBlocksPerBatch = 32;
/// The answers to one JSON-RPC batch of get_full_block calls, in order, one
/// per height asked (`count`): an answer missing from the batch has no
/// result, and once the text goes wrong the rest is unreadable.
std::vector<FullBlockAnswer> read_full_block_answers(std::string_view body, std::size_t count);
/// The peer's blocks from `first` to `last` (at most kMaxBlocksPerBatch of
/// them) in one request: one answer per height, from `first` on.
std::vector<FullBlockAnswer> fetch_full_blocks(http_client::HttpClient& client, const std::string& url,
                                               std::uint64_t first, std::uint64_t last);

/// Rebuilds a block from a get_full_block result by the tolerant rules
/// (unreadable amounts are 0, transactions without sender, receiver or nonce
/// left out, payload numbers taken mod 256); the error names the first faulty
/// key. When the result carries "hash", the rebuilt block must have it; one
/// larger than a peer frame is refused.
ztypes::Result<zblock::ZBlock> block_from_sync_json(const nlohmann::json& value);

}  // namespace http_sync
