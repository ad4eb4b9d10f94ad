/*
 * Builds the JSON answers for price, genesis, supply, vesting, staking, the latest block and the
 * two listings. Each builder takes the chain read-only and copies what it needs into a new
 * document, so the result does not depend on the chain afterwards. Amounts go through amount_json
 * as text, while the pool reserves and the coin total of the stakes go through integer_json as
 * numbers where they fit. The block listing stops at a count of blocks, the transaction listing at
 * a count of rows.
 */
#include "zapi/answers/chain_reads.hpp"

#include "zapi/answers/chain_figures.hpp"
#include "zcore/chain_settings.hpp"
#include "ztypes/amount_codec.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace zapi::answers {

using nlohmann::json;

namespace {


json listed_transaction(const ztx::ZTx& tx) {
  json row = json::object();
  row["amount"] = amount_json(tx.amount);
  row["fee"] = amount_json(tx.fee);
  row["nonce"] = tx.nonce;
  row["receiver"] = tx.receiver;
  row["sender"] = tx.sender;
  row["tx_id"] = ztx::hash_tx(tx);
  return row;
}

// The hash comes from the caller and is not compared with the block, so both must belong to the
// same position. Here "transactions" is the list itself and "transactions_count" its length,
// whereas latest_block_json puts the count under "transactions".
json listed_block(const zblock::ZBlock& block, std::string hash) {
  json txs = json::array();
  for (const auto& tx : block.transactions) txs.push_back(listed_transaction(tx));
  json view = json::object();
  view["hash"] = std::move(hash);
  view["height"] = block.index;
  view["previous_hash"] = block.previous_hash;
  view["stake_proof"] = block.stake_proof;
  view["timestamp"] = answer_timestamp(block.timestamp);
  view["transactions"] = std::move(txs);
  view["transactions_count"] = block.transactions.size();
  view["validator"] = block.validator_signature;
  return view;
}

}  // namespace

json dynamic_rate_json(const zchain::Blockchain& chain) {
  json doc = json::object();
  doc["amm_eur_reserve"] = integer_json(chain.exchange.amm_eur_reserve);
  doc["amm_zanvo_reserve"] = integer_json(chain.exchange.amm_zanvo_reserve);
  doc["price_eur"] = price_text(spot_price(chain.exchange.amm_zanvo_reserve, chain.exchange.amm_eur_reserve));
  doc["symbol"] = "ZANVO/EUR";
  return doc;
}

json genesis_info_json(const zchain::Blockchain& chain, std::uint64_t chain_id, bool testnet) {
  json doc = json::object();
  doc["chain_id"] = chain_id;
  doc["chain_id_hex"] = chain_id_hex(chain_id);
  doc["genesis_address"] = zcore::kTreasuryAddress;
  // The genesis hash is asked for only when a block is held; otherwise the answer carries an empty
  // text.
  doc["genesis_hash"] = zchain::held_blocks(chain).empty() ? std::string() : zchain::canonical_genesis_hash(chain);
  doc["network"] = testnet ? "testnet" : "mainnet";
  doc["total_supply"] = ztypes::amount_to_text(zcore::kTotalSupply);
  return doc;
}

json total_supply_json(const zchain::Blockchain& chain) {
  json doc = json::object();
  doc["circulating_supply"] = amount_json(balance_total(chain));
  doc["symbol"] = "ZANVO";
  doc["total_supply"] = ztypes::amount_to_text(zcore::kTotalSupply);
  doc["total_supply_zanvo"] = zcore::kTotalSupplyCoins;
  return doc;
}

json vesting_info_json(const zchain::Blockchain& chain) {
  const auto& v = chain.vesting;
  json doc = json::object();
  doc["beneficiary"] = v.beneficiary;
  doc["claimed_amount"] = amount_json(v.claimed_amount);
  // Comparing before subtracting keeps the result from going below zero: 30 claimed of 100 leaves
  // 70, and 120 claimed of 100 leaves 0.
  doc["remaining"] = amount_json(v.claimed_amount > v.total_amount ? 0 : v.total_amount - v.claimed_amount);
  doc["total_amount"] = amount_json(v.total_amount);
  doc["total_months"] = v.total_months;
  doc["unlock_day"] = v.unlock_day_of_month;
  return doc;
}

json latest_block_json(const zchain::Blockchain& chain) {
  const zblock::ZBlock* tip = zchain::tip_block(chain);
  // With no block held there is no tip to read, so the answer is an error object instead of a
  // block with empty fields.
  if (!tip) return json{{"error", "No blocks yet"}};
  const auto& block = *tip;
  json doc = json::object();
  doc["hash"] = tip_hash_of(chain);
  doc["height"] = block.index;
  doc["previous_hash"] = block.previous_hash;
  doc["stake_proof"] = block.stake_proof;
  doc["timestamp"] = answer_timestamp(block.timestamp);
  doc["transactions"] = block.transactions.size();
  doc["validator"] = block.validator_signature;
  return doc;
}

json staking_info_json(const zchain::Blockchain& chain) {
  json entries = json::array();
  for (const auto& stake : chain.staking.stakes) {
    entries.push_back(json{{"amount", amount_json(stake.amount)}, {"staker", stake.staker}});
  }
  // The total is the chain's running figure, not a sum made in the loop above.
  const Amount total = staked_total(chain);
  json doc = json::object();
  doc["entries"] = std::move(entries);
  doc["stakers"] = chain.staking.stakes.size();
  doc["total_staked"] = amount_json(total);
  // Whole coins only: the division drops any part of a coin, so this can be slightly less than
  // "total_staked", which keeps the smallest units.
  doc["total_staked_zanvo"] = integer_json(total / ztypes::kUnitsPerCoin);
  return doc;
}

json list_recent_blocks(const zchain::Blockchain& chain, std::size_t limit) {
  json views = json::array();
  const auto blocks = zchain::held_blocks(chain);
  // pos stays one above the position it reads, so the unsigned counter can stop at 0 without
  // wrapping. With 3 blocks and a limit of 2 it lists positions 2 and 1; a limit of 0 lists
  // nothing.
  for (std::size_t pos = blocks.size(); pos > 0 && views.size() < limit; --pos)
    views.push_back(listed_block(blocks[pos - 1], zchain::held_block_hash(chain, pos - 1)));
  return views;
}

json block_listing_json(const zchain::Blockchain& chain) {
  json doc = json::object();
  doc["blocks"] = list_recent_blocks(chain, kListedBlocks);
  // Counts all blocks held, so it can be larger than the length of the list beside it.
  doc["total_blocks"] = zchain::held_blocks(chain).size();
  return doc;
}

json transaction_listing_json(const zchain::Blockchain& chain) {
  json rows = json::array();
  const auto blocks = zchain::held_blocks(chain);
  // The row count is tested only between blocks, so a block is never cut in half. With 60 rows
  // taken and a next block of 70 transactions the list ends at 130 rows. Blocks run newest first,
  // but the rows of one block keep the order they have in it.
  for (auto it = blocks.rbegin(); it != blocks.rend() && rows.size() < kListedTransactions; ++it) {
    // Formatted once per block, since its rows share the same time.
    const std::string timestamp = answer_timestamp(it->timestamp);
    for (const auto& tx : it->transactions) {
      json row = json::object();
      row["amount"] = amount_json(tx.amount);
      row["block_height"] = it->index;
      row["fee"] = amount_json(tx.fee);
      row["nonce"] = tx.nonce;
      row["receiver"] = tx.receiver;
      row["receiver_evm"] = listing_evm_address(tx.receiver);
      row["sender"] = tx.sender;
      row["sender_evm"] = listing_evm_address(tx.sender);
      row["timestamp"] = timestamp;
      row["tx_id"] = ztx::hash_tx(tx);
      rows.push_back(std::move(row));
    }
  }
  json doc = json::object();
  doc["total_transactions"] = held_tx_total(chain);
  doc["transactions"] = std::move(rows);
  return doc;
}

std::string listing_evm_address(std::string_view address) {
  constexpr std::string_view kNativePrefix = "zPub";
  if (!address.starts_with(kNativePrefix)) return std::string(address);
  // The length must be exactly 44, the prefix and 40 characters. A shorter or longer native
  // address gives an empty text rather than a malformed "0x" form.
  if (address.size() != kNativePrefix.size() + 40) return {};
  return "0x" + std::string(address.substr(kNativePrefix.size()));
}

}  // namespace zapi::answers
