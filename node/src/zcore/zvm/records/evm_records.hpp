#pragma once
// The persisted EVM records (the "evm_state" document) and their readers.
// Texts are kept as written: the EVM state's writer and loader give them
// their meaning (hex words, addresses, code).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zcore/evm_receipt.hpp"  // zcore::TxReceipt, zcore::StoredLog
#include "ztypes/json_reader.hpp"
#include "ztypes/result.hpp"

namespace zvm {

struct EvmAccountSnapshot {
  std::string balance;
  std::uint64_t nonce = 0;
  std::optional<std::string> code;
  std::string code_hash;
  bool operator==(const EvmAccountSnapshot&) const = default;
};

struct EvmStorageSnapshot {
  std::string address;
  std::string index;
  std::string value;
  bool operator==(const EvmStorageSnapshot&) const = default;
};

/// One token ledger (WZANVO or zWBTC).
struct WzanvoSnapshot {
  std::vector<std::array<std::string, 2>> balances;    // [holder, amount]
  std::vector<std::array<std::string, 3>> allowances;  // [owner, spender, amount]
  std::string total_supply;
  bool operator==(const WzanvoSnapshot&) const = default;
};

struct AmmPoolSnapshot {
  std::string token_a;
  std::string token_b;
  std::string reserve_a;
  std::string reserve_b;
  bool operator==(const AmmPoolSnapshot&) const = default;
};

struct LpSnapshot {
  std::vector<std::array<std::string, 4>> balances;  // [token_a, token_b, holder, shares]
  std::vector<std::array<std::string, 3>> supplies;  // [token_a, token_b, total shares]
  bool operator==(const LpSnapshot&) const = default;
};

/// The whole "evm_state" document.
struct EvmStateSnapshot {
  std::vector<std::pair<std::string, EvmAccountSnapshot>> accounts;
  std::vector<EvmStorageSnapshot> storage;
  std::vector<std::pair<std::string, zcore::TxReceipt>> receipts;
  std::optional<WzanvoSnapshot> wzanvo;
  std::optional<WzanvoSnapshot> zwbtc;
  std::vector<AmmPoolSnapshot> amm_pools;
  std::optional<LpSnapshot> lp_data;
};

// Each reader takes the reader before one value (white space may precede)
// and, on success, leaves it just behind that value. Errors follow the
// common reading rules and carry the position.

/// `accounts`: an array of [address text, EvmAccountSnapshot] pairs.
ztypes::Result<std::vector<std::pair<std::string, EvmAccountSnapshot>>> read_evm_account_snapshot_json(
    ztypes::JsonReader& r);

/// `storage`: an array of EvmStorageSnapshot.
ztypes::Result<std::vector<EvmStorageSnapshot>> read_evm_storage_snapshot_json(ztypes::JsonReader& r);

/// `receipts`: an array of [receipt key text, zcore::TxReceipt] pairs.
ztypes::Result<std::vector<std::pair<std::string, zcore::TxReceipt>>> read_tx_receipts_json(ztypes::JsonReader& r);

/// `wzanvo` or `zwbtc`: null (none) or a WzanvoSnapshot.
ztypes::Result<std::optional<WzanvoSnapshot>> read_wzanvo_snapshot(ztypes::JsonReader& r);

/// `amm_pools`: an array of AmmPoolSnapshot.
ztypes::Result<std::vector<AmmPoolSnapshot>> read_amm_pool_snapshot(ztypes::JsonReader& r);

/// `lp_data`: null (none) or an LpSnapshot.
ztypes::Result<std::optional<LpSnapshot>> read_lp_snapshot(ztypes::JsonReader& r);

/// Appends one member `"key":value` to an object being written: a comma
/// first unless `first` is set (it is cleared), then null for an absent
/// snapshot or {"balances":[[..]],"allowances":[[..]],"total_supply":".."}.
void json_write_wzanvo_snapshot_field(std::string& out, bool& first, std::string_view key,
                                      const std::optional<WzanvoSnapshot>& snapshot);

/// Reads a whole "evm_state" document: an object (only `accounts`,
/// `storage` and `receipts` required; `amm_pools` may be null) or an array
/// of the seven members in order (the last three may be left off); only
/// white space may follow.
ztypes::Result<EvmStateSnapshot> read_evm_state_snapshot(std::string_view document);

/// Appends one receipt as a compact object, members in record order; an
/// absent contract address is null.
void append_receipt_json(std::string& out, const zcore::TxReceipt& receipt);

/// One receipt as append_receipt_json writes it, alone in the text.
ztypes::Result<zcore::TxReceipt> read_receipt_document(std::string_view text);

/// Writes the whole document compactly, members of every record in order.
std::string evm_state_snapshot_to_json(const EvmStateSnapshot& snapshot);

}  // namespace zvm
