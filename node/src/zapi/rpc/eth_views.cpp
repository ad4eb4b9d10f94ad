/*
 * Turns native blocks, transactions, logs and receipts into the JSON objects and texts that
 * Ethereum clients read. Where a transaction carries a wallet's signed bytes, raw_fields decodes
 * them and the object shows what was signed; otherwise the native fields and fixed values are
 * used. eth_tx_charge settles type, gas and price for both kinds, and the block object and the
 * receipts draw on it. Nothing is kept between calls: the caller passes in the block, its id and
 * any stored receipts.
 */
#include "zapi/rpc/eth_views.hpp"

#include <array>

#include "zapi/rpc/normalize.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/zvm/evm_store.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace zapi {

namespace {

const std::string& zero_bloom() {
  static const std::string bloom = "0x" + std::string(512, '0');
  return bloom;
}

using Bloom = std::array<std::uint8_t, 256>;

// Sets the bits of one address or topic, given as hex text; a text that is
// not hex (no stored log holds one) sets none.
void add_to_bloom(Bloom& bloom, std::string_view hex) {
  while (hex.starts_with("0x")) hex.remove_prefix(2);
  auto bytes = ztypes::hex_decode(hex);
  if (!bytes) return;
  const auto digest = ztypes::keccak_256(*bytes);
  for (std::size_t i = 0; i < 6; i += 2) {
    // Each pair of digest bytes gives one bit number from 0 to 2047. Bytes 0x12 0x34 make 0x1234,
    // whose low 11 bits are 0x234, bit 564.
    const unsigned bit = ((unsigned{digest[i]} << 8) | digest[i + 1]) & 2047u;
    // Bit 0 is the lowest bit of the last byte, so the index counts back from the end. Bit 564
    // falls in byte 255 - 70 = 185, where 564 % 8 = 4 sets 0x10.
    bloom[bloom.size() - 1 - bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  }
}

// Bits are only added, so calls for several receipts on one bloom build their union, which is how
// a block's bloom is made.
void add_logs(Bloom& bloom, std::span<const zcore::StoredLog> logs) {
  for (const auto& log : logs) {
    add_to_bloom(bloom, log.address);
    for (const auto& topic : log.topics) add_to_bloom(bloom, topic);
  }
}

std::string bloom_text(const Bloom& bloom) { return "0x" + ztypes::hex_encode(bloom); }

const std::string kZeroHash = "0x" + std::string(64, '0');

std::string data_text(std::span<const std::uint8_t> bytes) { return "0x" + ztypes::hex_encode(bytes); }

// Whole seconds since 1970 (a date before it shows as 0).
std::uint64_t unix_seconds(const ztypes::UtcTime& t) { return t.seconds < 0 ? 0 : static_cast<std::uint64_t>(t.seconds); }

// A quantity from the big-endian bytes of r or s.
std::string bytes_quantity(std::span<const std::uint8_t> bytes) {
  // The encoder writes two digits a byte, so a leading 0x0a comes out as "0a" and is cut to "0xa".
  // With no digit but zeros, or no bytes at all, nothing is found and the answer is "0x0".
  std::string digits = ztypes::hex_encode(bytes);
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0x0" : "0x" + digits.substr(first);
}

// Decodes a wallet's signed bytes; any step that fails gives none, and callers then treat the
// transaction as a native one.
std::optional<ztx::RawEthTx> raw_fields(const ztx::ZTx& tx) {
  if (!ztx::is_raw_eth_transfer(tx)) return std::nullopt;
  auto raw = ztx::decode_raw_hex(std::string_view(tx.signature).substr(ztx::kRawSignaturePrefix.size()));
  if (!raw) return std::nullopt;
  auto fields = ztx::decode_raw_eth_tx(*raw);
  if (!fields) return std::nullopt;
  return std::move(*fields);
}

json access_list_json(const std::vector<ztx::AccessListItem>& list) {
  json out = json::array();
  for (const auto& item : list) {
    json keys = json::array();
    for (const auto& key : item.storage_keys) keys.push_back(data_text(key));
    json entry = json::object();
    entry["address"] = data_text(item.address);
    entry["storageKeys"] = std::move(keys);
    out.push_back(std::move(entry));
  }
  return out;
}

// Among a block's stored receipts, the one of a wallet's transaction that ran on the EVM.
const zcore::TxReceipt* stored_receipt_of(std::span<const std::shared_ptr<const zcore::TxReceipt>> receipts,
                                          const ztx::ZTx& tx) {
  auto hash = ztx::raw_eth_hash(tx);
  if (!hash) return nullptr;
  // Stored receipts name a transaction as "zTx" plus the digits, so a hash 0xab12... is looked for
  // as zTxab12...
  const std::string id = "zTx" + hash->substr(2);
  for (const auto& receipt : receipts)
    if (receipt->tx_hash == id) return receipt.get();
  return nullptr;
}

}  // namespace

EthTxCharge eth_tx_charge(const ztx::ZTx& tx, const zcore::TxReceipt* stored) {
  // The struct's defaults are already the charge of a native transfer, so returning early is
  // enough, and `stored` is then ignored.
  EthTxCharge charge;
  auto fields = raw_fields(tx);
  if (!fields) return charge;
  charge.type = fields->type;
  charge.effective_gas_price = ztx::effective_gas_price(*fields, zcore::kBaseFeePerGas);
  charge.gas_used = stored ? stored->gas_used : ztx::intrinsic_gas(*fields);
  return charge;
}

std::string eth_quantity(ztypes::Amount value) {
  if (value == 0) return "0x0";
  static constexpr char kDigits[] = "0123456789abcdef";
  // Digits are written from the back of the buffer, lowest first: 21000 stores 8, 0, 2, 5 and
  // reads "0x5208". The loop checks no bound, so an amount type wider than 34 hex digits would
  // need a larger buffer.
  char buf[34];
  int pos = 34;
  while (value != 0) {
    buf[--pos] = kDigits[static_cast<int>(value & 0xf)];
    value >>= 4;
  }
  return "0x" + std::string(buf + pos, buf + 34);
}

// A number is not compared with `latest`, so a height past the chain's end comes back as given and
// is the caller's to handle.
std::optional<std::uint64_t> parse_block_tag(std::string_view text, std::uint64_t latest) {
  if (text == "earliest") return 0;
  // A sealed block is final: the safe and finalized blocks are the latest.
  if (text == "latest" || text == "pending" || text == "safe" || text == "finalized") return latest;
  // A number as Ethereum clients write it; "90" is no 0x90 (nor 90).
  if (!text.starts_with("0x")) return std::nullopt;
  text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Checked before the shift: above 2^60 - 1 the top four bits are in use and the shift would
    // drop them. Leading zeros keep the value at 0, so they do not count towards the limit.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  return value;
}

std::string eth_tx_hash(const ztx::ZTx& tx) {
  if (auto hash = ztx::raw_eth_hash(tx)) return *hash;
  return normalize_to_evm_tx_hash(ztx::hash_tx(tx));
}

namespace {

// The members of a transaction object that the transaction alone gives.
json tx_object_fields(const ztx::ZTx& tx, bool native_nonce) {
  json out = json::object();
  out["from"] = normalize_to_evm_address(tx.sender);
  out["hash"] = eth_tx_hash(tx);
  out["type"] = "0x0";
  out["value"] = eth_quantity(tx.amount);
  if (auto fields = raw_fields(tx)) {
    // A wallet's transaction shows what the wallet signed.
    out["gas"] = eth_quantity(fields->gas_limit);
    out["gasPrice"] = eth_quantity(ztx::effective_gas_price(*fields, zcore::kBaseFeePerGas));
    out["input"] = data_text(fields->data);
    out["nonce"] = eth_quantity(fields->nonce);
    out["r"] = bytes_quantity(fields->r);
    out["s"] = bytes_quantity(fields->s);
    out["v"] = eth_quantity(fields->v);
    out["to"] = fields->to.empty() ? json(nullptr) : json(data_text(fields->to));
    out["type"] = eth_quantity(fields->type);
    if (fields->type == 0) {
      // A legacy v of 27 or 28 names no chain. Otherwise v is 35 + 2 * chain id + parity, so 37
      // and 38 both give chain 1, the division dropping the parity.
      if (fields->v > 28) out["chainId"] = eth_quantity((fields->v - 35) / 2);
      return out;
    }
    out["accessList"] = access_list_json(fields->access_list);
    out["chainId"] = eth_quantity(fields->chain_id);
    out["yParity"] = eth_quantity(fields->v);
    // Only type 2 shows its signed fee caps; its gasPrice above is the effective price worked out
    // from the signed fields and the base fee.
    if (fields->type == 2) {
      out["maxFeePerGas"] = eth_quantity(fields->max_fee_per_gas);
      out["maxPriorityFeePerGas"] = eth_quantity(fields->max_priority_fee_per_gas);
    }
    return out;
  }
  out["gas"] = eth_quantity(zcore::kTxBaseGas);
  out["gasPrice"] = eth_quantity(zcore::kBaseFeePerGas);
  out["input"] = "0x";
  out["nonce"] = native_nonce ? eth_quantity(tx.nonce) : "0x0";
  // Fixed values, not a signature of this transaction. 0x1c is 28, the legacy form without a chain
  // id, so no chainId member is given.
  out["r"] = "0x1";
  out["s"] = "0x1";
  out["v"] = "0x1c";
  out["to"] = normalize_to_evm_address(tx.receiver);
  return out;
}

}  // namespace

// `position` must be below the number of transactions; the index is not checked.
json eth_tx_object(const zblock::ZBlock& block, const std::string& block_hash, std::size_t position, bool native_nonce) {
  return eth_tx_object_at(block.transactions[position], block.index, block_hash, position, native_nonce);
}

json eth_tx_object_at(const ztx::ZTx& tx, std::uint64_t block_index, const std::string& block_hash,
                      std::size_t position, bool native_nonce) {
  json out = tx_object_fields(tx, native_nonce);
  out["blockHash"] = normalize_to_evm_tx_hash(block_hash);
  out["blockNumber"] = eth_quantity(block_index);
  out["transactionIndex"] = eth_quantity(position);
  return out;
}

json eth_queued_tx_object(const ztx::ZTx& tx) {
  json out = tx_object_fields(tx, false);
  out["blockHash"] = nullptr;
  out["blockNumber"] = nullptr;
  out["transactionIndex"] = nullptr;
  return out;
}

std::string eth_logs_bloom(std::span<const zcore::StoredLog> logs) {
  // The braces zero the bits, which matters because adding only sets them; no logs give the same
  // text as zero_bloom.
  Bloom bloom{};
  add_logs(bloom, logs);
  return bloom_text(bloom);
}

json eth_block_object(const zblock::ZBlock& block, const std::string& block_hash, bool full,
                      std::span<const std::shared_ptr<const zcore::TxReceipt>> receipts) {
  Bloom bloom{};
  // Every pointer must be set, since it is followed without a check.
  for (const auto& receipt : receipts) add_logs(bloom, receipt->logs);
  const std::uint64_t n = block.transactions.size();
  ztypes::Amount gas_used = 0;
  // A wallet transaction with no receipt among those passed counts its intrinsic gas, so leaving
  // receipts out can change the total.
  for (const auto& tx : block.transactions) gas_used += eth_tx_charge(tx, stored_receipt_of(receipts, tx)).gas_used;
  json out = json::object();
  out["baseFeePerGas"] = eth_quantity(zcore::kBaseFeePerGas);
  out["difficulty"] = "0x0";
  out["extraData"] = "0x";
  out["gasLimit"] = eth_quantity(zcore::kBlockGasLimit);
  out["gasUsed"] = eth_quantity(gas_used);
  out["hash"] = normalize_to_evm_tx_hash(block_hash);
  out["logsBloom"] = bloom_text(bloom);
  out["miner"] = normalize_to_evm_address(block.validator_signature);
  out["mixHash"] = kZeroHash;
  out["nonce"] = "0x0000000000000000";
  out["number"] = eth_quantity(block.index);
  out["parentHash"] = block.previous_hash == "genesis" ? kZeroHash : normalize_to_evm_tx_hash(block.previous_hash);
  out["receiptsRoot"] = "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421";
  out["sha3Uncles"] = "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347";
  // An estimate from the number of transactions, not the encoded length: three give 200 + 360 =
  // 560, "0x230".
  out["size"] = eth_quantity(ztypes::Amount{200} + ztypes::Amount{120} * n);
  out["stateRoot"] = normalize_to_evm_tx_hash(block.state_root);
  out["timestamp"] = eth_quantity(unix_seconds(block.timestamp));
  out["totalDifficulty"] = "0x0";
  json txs = json::array();
  for (std::size_t k = 0; k < block.transactions.size(); ++k)
    txs.push_back(full ? eth_tx_object(block, block_hash, k, true) : json(eth_tx_hash(block.transactions[k])));
  out["transactions"] = std::move(txs);
  // Copies the member set above, so the state root must be written first.
  out["transactionsRoot"] = out["stateRoot"];
  out["uncles"] = json::array();
  return out;
}

json eth_built_receipt(const zblock::ZBlock& block, const std::string& block_hash, std::size_t position) {
  const ztx::ZTx& tx = block.transactions[position];
  const EthTxCharge charge = eth_tx_charge(tx, nullptr);
  ztypes::Amount cumulative = 0;
  // Sums up to and including this position without stored receipts: the third of three native
  // transfers shows 63,000.
  for (std::size_t k = 0; k <= position; ++k) cumulative += eth_tx_charge(block.transactions[k], nullptr).gas_used;
  json out = json::object();
  out["blockHash"] = normalize_to_evm_tx_hash(block_hash);
  out["blockNumber"] = eth_quantity(block.index);
  out["contractAddress"] = nullptr;
  out["cumulativeGasUsed"] = eth_quantity(cumulative);
  out["effectiveGasPrice"] = eth_quantity(charge.effective_gas_price);
  out["from"] = normalize_to_evm_address(tx.sender);
  out["gasUsed"] = eth_quantity(charge.gas_used);
  out["logs"] = json::array();
  out["logsBloom"] = zero_bloom();
  out["status"] = "0x1";
  out["to"] = normalize_to_evm_address(tx.receiver);
  out["transactionHash"] = eth_tx_hash(tx);
  out["transactionIndex"] = eth_quantity(position);
  out["type"] = eth_quantity(charge.type);
  return out;
}

json eth_log_object(const zcore::TxReceipt& receipt, const zcore::StoredLog& log, std::size_t log_index) {
  json out = json::object();
  out["address"] = log.address;
  out["blockHash"] = normalize_to_evm_tx_hash(receipt.block_hash);
  out["blockNumber"] = eth_quantity(receipt.block_number);
  out["data"] = log.data;
  out["logIndex"] = eth_quantity(log_index);
  out["removed"] = false;
  out["topics"] = log.topics;
  out["transactionHash"] = normalize_to_evm_tx_hash(receipt.tx_hash);
  out["transactionIndex"] = eth_quantity(receipt.tx_index);
  return out;
}

json eth_stored_receipt(const zcore::TxReceipt& r, const ztx::ZTx* tx) {
  // Without the transaction the defaults apply, type 0 at the base fee; the gas used comes from
  // the record in both cases.
  const EthTxCharge charge = tx ? eth_tx_charge(*tx, &r) : EthTxCharge{};
  json out = json::object();
  out["blockHash"] = normalize_to_evm_tx_hash(r.block_hash);
  out["blockNumber"] = eth_quantity(r.block_number);
  out["contractAddress"] = r.contract_address ? json(*r.contract_address) : json(nullptr);
  out["cumulativeGasUsed"] = eth_quantity(r.cumulative_gas_used);
  out["effectiveGasPrice"] = eth_quantity(charge.effective_gas_price);
  out["from"] = r.from;
  out["gasUsed"] = eth_quantity(r.gas_used);
  json logs = json::array();
  // `k` becomes the log index, so numbering starts again at 0 in each receipt.
  for (std::size_t k = 0; k < r.logs.size(); ++k) logs.push_back(eth_log_object(r, r.logs[k], k));
  out["logs"] = std::move(logs);
  out["logsBloom"] = eth_logs_bloom(r.logs);
  out["status"] = eth_quantity(r.status);
  out["to"] = r.to.empty() ? json(nullptr) : json(r.to);
  out["transactionHash"] = normalize_to_evm_tx_hash(r.tx_hash);
  out["transactionIndex"] = eth_quantity(r.tx_index);
  out["type"] = eth_quantity(charge.type);
  return out;
}

}  // namespace zapi
