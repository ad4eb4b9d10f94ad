#pragma once
// The JSON-RPC exchanges with a sync peer: the genesis facts, the latest
// height and one full block, and the rebuilding of a block from its answer.
// Every answer is untrusted: its size is capped by the client and every
// shape is checked before a value is used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
/// Reads a latest-block answer: the height, none without a result.
ztypes::Result<std::optional<std::uint64_t>> read_latest_block_answer(std::string_view body);
/// Reads an answer whose result may be any JSON value: none without a result.
ztypes::Result<std::optional<nlohmann::json>> read_any_answer(std::string_view body);

/// The peer's height. Errors: "Erreur: …", "Parse error: …", "Pas de résultat".
ztypes::Result<std::uint64_t> fetch_latest_block(HttpSync& sync, const std::string& url);
/// The result of get_full_block at `height`. Errors: "Erreur: …",
/// "Parse error: …", "Bloc non trouvé".
ztypes::Result<nlohmann::json> fetch_full_block(HttpSync& sync, const std::string& url, std::uint64_t height);
/// The same through a given client (one per fetching thread).
ztypes::Result<nlohmann::json> fetch_full_block(HttpClient& client, const std::string& url, std::uint64_t height);

/// Rebuilds a block from a get_full_block result; the error names the first
/// faulty key. When the answer carries "hash", the rebuilt block must have it.
ztypes::Result<zblock::ZBlock> block_from_sync_json(const nlohmann::json& value);
/// Rebuilds one transaction; none for an element without sender, receiver or nonce.
std::optional<ztx::ZTx> tx_from_sync_json(const nlohmann::json& value);

}  // namespace http_sync
