#pragma once
// JSON forms of a transaction: the stored form (written in field order) and
// its reader, the submitted form read into a TransactionRequest, the lenient
// readers of transactions that peers send inside block views, and the answer
// object of `full_transactions`.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zcore/ztx/ztx.hpp"
#include "ztypes/json_reader.hpp"
#include "ztypes/result.hpp"

namespace ztx {

/// A submitted transaction: the seven ZTx fields with `data_payload` before
/// `signature` (that order decides the array form and the first missing field).
struct TransactionRequest {
  std::string sender;
  std::string receiver;
  ztypes::Amount amount = 0;
  ztypes::Amount fee = 0;
  std::uint64_t nonce = 0;
  std::vector<std::uint8_t> data_payload;
  std::string signature;

  bool operator==(const TransactionRequest&) const = default;
};

/// Appends the stored form: {"sender":..,"receiver":..,"amount":"..",
/// "fee":"..","nonce":n,"signature":..,"data_payload":[..]}, no white space.
void tx_to_json(const ZTx& tx, std::string& out);

/// Reads an array of stored transactions (object or array form of each, in
/// ZTx order) under the common reading rules; the reader ends behind the
/// closing bracket. The first fault ends the read with a positioned error.
ztypes::Result<std::vector<ZTx>> read_tx_json(ztypes::JsonReader& r);

/// Reads a submitted transaction from a parsed value (object, or array of
/// seven in TransactionRequest order); texts and payload are moved out of
/// the value. Errors carry no position.
ztypes::Result<TransactionRequest> tx_from_json_value(nlohmann::json&& value);

/// A peer's transaction rebuilt leniently: nothing when the value is not an
/// object or lacks a string `sender`/`receiver` or a `nonce`; any other
/// member that does not fit takes its default.
std::optional<ZTx> tx_from_json_lenient(const nlohmann::json& value);

/// tx_from_json_lenient over each element of an array, keeping order and
/// leaving out elements that give nothing. A non-array gives an empty list.
std::vector<ZTx> txs_from_json_lenient(const nlohmann::json& elements);

/// The transaction as a JSON object value (keys in byte order when written),
/// as the `full_transactions` elements of block answers carry it.
nlohmann::json tx_to_json_value(const ZTx& tx);

}  // namespace ztx
