#pragma once
// The Ethereum text forms and objects shown for native blocks and
// transactions: quantities, the block tag rule, block, transaction, receipt
// and log objects (members in byte order, as JSON objects are written).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/chain_rules.hpp"
#include "zcore/evm_receipt.hpp"
#include "zcore/zblock/zblock.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx.hpp"
#include "zcore/zvm/evm_store.hpp"
#include "ztypes/amount.hpp"

namespace zapi {

/// What a transaction's receipt reports of its charge.
struct EthTxCharge {
  std::uint8_t type = 0;
  std::uint64_t gas_used = zcore::kTxBaseGas;
  ztypes::Amount effective_gas_price = zcore::kBaseFeePerGas;
};

/// A wallet's transaction: its type and the price it paid, with the gas of its
/// stored receipt (`stored`), or of a plain payment (its intrinsic gas). Any
/// other transaction: a native transfer's 21,000 at the base fee.
EthTxCharge eth_tx_charge(const ztx::ZTx& tx, const zcore::TxReceipt* stored);

/// "0x" + lower-case hex without leading zeros ("0x0" for zero).
std::string eth_quantity(ztypes::Amount value);

/// The block tag rule: "earliest" 0, "latest", "pending", "safe" and
/// "finalized" `latest`, else "0x" and 1 to 16 significant hex digits
/// (leading zeros allowed); none on failure (any other spelling of a tag,
/// digits without "0x", a sign or a second "0x" included).
std::optional<std::uint64_t> parse_block_tag(std::string_view text, std::uint64_t latest);

/// The Ethereum hash of a transaction: Keccak-256 of the raw bytes for a
/// wallet's transaction, else the native id in hash form.
std::string eth_tx_hash(const ztx::ZTx& tx);

/// The transaction object of the `position`-th transaction of `block`.
/// `native_nonce` shows a native transaction's nonce (block objects) or "0x0".
json eth_tx_object(const zblock::ZBlock& block, const std::string& block_hash, std::size_t position,
                   bool native_nonce);

/// The same for the transaction `tx`, the `position`-th of the block with
/// this index and id.
json eth_tx_object_at(const ztx::ZTx& tx, std::uint64_t block_index, const std::string& block_hash,
                      std::size_t position, bool native_nonce);

/// The transaction object of a wallet transaction that waits for its turn:
/// no block yet, so "blockHash", "blockNumber" and "transactionIndex" are null.
json eth_queued_tx_object(const ztx::ZTx& tx);

/// The 21-member block object; `block_hash` is the block's id text and
/// `receipts` the stored receipts of its transactions.
json eth_block_object(const zblock::ZBlock& block, const std::string& block_hash, bool full,
                      std::span<const std::shared_ptr<const zcore::TxReceipt>> receipts);


/// "0x" + the 2048-bit bloom of the logs (512 hex digits): each log's address
/// and each of its topics set the three bits their Keccak-256 names.
std::string eth_logs_bloom(std::span<const zcore::StoredLog> logs);

/// The receipt built for a transaction that has no stored receipt.
json eth_built_receipt(const zblock::ZBlock& block, const std::string& block_hash, std::size_t position);

/// The receipt answered from a stored record (hashes in Ethereum form); `tx`
/// is the transaction it stands for, when known.
json eth_stored_receipt(const zcore::TxReceipt& receipt, const ztx::ZTx* tx);

/// One log entry of a stored receipt; `log_index` counts within the receipt.
json eth_log_object(const zcore::TxReceipt& receipt, const zcore::StoredLog& log, std::size_t log_index);

}  // namespace zapi
