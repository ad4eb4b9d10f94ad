/*
 * Builds the documents that describe the node itself: the root answer, its identity, the chain
 * statistics and the validator list. The builders read the chain without changing it and return
 * finished JSON. The identity also carries a fingerprint, a hash over values most of which stand
 * in the same document. An empty chain is handled in each place that needs a genesis hash or a
 * height.
 */
#include "zapi/answers/node_answers.hpp"

#include <fmt/format.h>

#include <mutex>

#include "zapi/answers/chain_figures.hpp"
#include "zcore/chain_settings.hpp"
#include "ztypes/amount_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/hash.hpp"

namespace zapi::answers {

using nlohmann::json;

bool accept_wants_html(std::optional<std::string_view> first_accept) {
  if (!first_accept) return false;
  for (const unsigned char c : *first_accept) {
    // One byte outside this range turns the whole value down, even if "text/html" stands elsewhere
    // in it. The tab is the one control character let through.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  // A plain substring search, without regard to order or weights: "application/json,
  // text/html;q=0.1" counts as a wish for the page, "Text/HTML" does not.
  return first_accept->find("text/html") != std::string_view::npos;
}

json root_info_json(std::uint64_t chain_id) {
  json doc = json::object();
  doc["chain_id"] = chain_id_hex(chain_id);
  doc["chain_id_decimal"] = chain_id;
  doc["jsonrpc"] = "/jsonrpc";
  doc["landing"] = "/index.html";
  doc["name"] = "Zanvo Network Chain";
  doc["status"] = "running";
  doc["version"] = kNodeVersion;
  return doc;
}

std::string_view node_role(bool relay) { return relay ? "relay" : "primary"; }

std::string fingerprint_text(std::string_view genesis_hash, std::uint64_t chain_height,
                             std::string_view latest_block_hash, std::uint64_t chain_id, std::int64_t timestamp) {
  // The order and the separators are part of the hashed text, so changing either changes every
  // fingerprint.
  return fmt::format("{}:{}:{}:{}:{}", genesis_hash, chain_height, latest_block_hash, chain_id, timestamp);
}

json node_identity_json(const zchain::Blockchain& chain, std::uint64_t chain_id, const ztypes::UtcTime& now,
                        std::string_view role) {
  const bool has_blocks = !zchain::held_blocks(chain).empty();
  // tip_index_of gives 0 both for no block and for a tip at index 0. The separate test tells them
  // apart: no block gives height 0, a tip at index 0 gives 1.
  const std::uint64_t chain_height = has_blocks ? tip_index_of(chain) + 1 : 0;
  const std::string genesis = has_blocks ? zchain::canonical_genesis_hash(chain) : std::string();
  const std::string latest = tip_hash_of(chain);
  // Read once and used for both the hash and "fingerprint_timestamp", so a reader can rebuild the
  // fingerprint text from the fields of the answer.
  const std::int64_t timestamp = now.seconds;
  json doc = json::object();
  doc["chain_height"] = chain_height;
  doc["chain_id"] = chain_id;
  doc["chain_id_hex"] = chain_id_hex(chain_id);
  doc["fingerprint"] = ztypes::sha3_hex_id(fingerprint_text(genesis, chain_height, latest, chain_id, timestamp));
  doc["fingerprint_timestamp"] = timestamp;
  doc["genesis_hash"] = genesis;
  doc["latest_block_hash"] = latest;
  doc["network"] = "Zanvo Network Chain";
  doc["node_role"] = role;
  doc["protocol"] = "ZSSP";
  doc["security"] = json{{"fork_guard", chain.fork_guard.canonical_genesis.has_value()},
                         {"genesis_locked", true},
                         {"quarantine_active", true}};
  doc["version"] = kNodeVersion;
  return doc;
}

json chain_stats_json(const zchain::Blockchain& chain, std::uint64_t chain_id) {
  const bool has_blocks = !zchain::held_blocks(chain).empty();
  // The chain may hold no validator set; the count then stays 0.
  std::size_t validator_count = 0;
  if (chain.validators) validator_count = zchain::validator_addresses(*chain.validators).size();
  json doc = json::object();
  doc["accounts"] = chain.ledger.balances.size();
  doc["chain_id"] = chain_id;
  doc["chain_name"] = "Zanvo Network";
  doc["circulating_supply"] = amount_json(balance_total(chain));
  doc["consensus"] = "ZSSP";
  doc["evm_compatible"] = true;
  doc["genesis_hash"] = has_blocks ? zchain::canonical_genesis_hash(chain) : std::string();
  // This is the tip's index, one less than the "chain_height" of the identity answer when blocks
  // are held.
  doc["height"] = tip_index_of(chain);
  // The unit is part of the text here, unlike the bare figure in the rate answer.
  doc["price_eur"] = price_text(spot_price(chain.exchange.amm_zanvo_reserve, chain.exchange.amm_eur_reserve)) + " EUR/ZANVO";
  doc["symbol"] = "ZANVO";
  doc["total_staked"] = amount_json(staked_total(chain));
  doc["total_supply"] = ztypes::amount_to_text(zcore::kTotalSupply);
  doc["total_transactions"] = held_tx_total(chain);
  doc["validators"] = validator_count;
  doc["version"] = kChainStatsVersion;
  return doc;
}

json validator_list_json(const zchain::Blockchain& chain) {
  json rows = json::array();
  if (chain.validators) {
    const auto addresses = zchain::validator_addresses(*chain.validators);
    for (const auto& address : addresses) {
      const auto it = chain.validators->validators.find(address);
      // An address without an entry in the table is still listed, with a stake of 0.
      const ztypes::Amount stake = it == chain.validators->validators.end() ? 0 : it->second.stake;
      rows.push_back(json{{"active", true}, {"address", address}, {"stake", amount_json(stake)}});
    }
  }
  json doc = json::object();
  // The count must be taken before the next line moves the rows away.
  doc["total_validators"] = rows.size();
  doc["validators"] = std::move(rows);
  return doc;
}

}  // namespace zapi::answers
