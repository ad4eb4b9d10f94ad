#pragma once
// The block-explorer client of deposit verification: two GET requests on the
// explorer's REST API (the transaction, then the tip height), each bounded in
// time and size. No lock is held by or around it; callers bound how many run.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zcore/zbridge/bridge_rules.hpp"
#include "ztypes/result.hpp"

namespace zbridge_explorer {

/// Largest transaction body read (a transaction of thousands of inputs fits);
/// past it the answer is refused.
inline constexpr std::size_t kMaxTxBody = 2 * 1024 * 1024;
/// Deepest nesting of arrays and objects read from it (a transaction needs 4).
inline constexpr std::size_t kMaxTxDepth = 32;
/// Redirects followed, each to the explorer's own host.
inline constexpr int kMaxRedirects = 10;
/// Largest tip-height body read.
inline constexpr std::size_t kMaxTipBody = 64;

/// Asks the explorer whether `btc_txid` is confirmed deeply enough, pays the
/// custody address and commits (one OP_RETURN output) to `recipient`; returns
/// the satoshis paid to custody, summed over its outputs. Every refusal is
/// the text the caller answers.
ztypes::Result<std::uint64_t> verify_btc_deposit(const zbridge::BridgeSettings& settings, std::string_view btc_txid,
                                                 std::string_view recipient);

/// The node's deposit verifier: verify_btc_deposit over these settings.
std::shared_ptr<zbridge::DepositVerifier> make_explorer_verifier(std::shared_ptr<const zbridge::BridgeSettings> settings);

/// A transaction answer that is confirmed: the document and its block height.
struct TxAnswer {
  nlohmann::json doc;
  std::uint64_t block_height = 0;
};

/// Reads the explorer's transaction answer up to the depth question: it must
/// be JSON, name `btc_txid` and be confirmed at a known height.
ztypes::Result<TxAnswer> read_tx_answer(std::string_view body, std::string_view btc_txid);

/// The tip-height answer: decimal digits after an optional '+', blanks around
/// them; none for anything else or a value past 2^64 - 1.
std::optional<std::uint64_t> read_tip_height(std::string_view body);

/// What a confirmed transaction pays to custody, once it is deep enough: no
/// spend from custody, every custody output valued, one commitment to
/// `recipient`.
ztypes::Result<std::uint64_t> read_deposit_outputs(const nlohmann::json& doc, const zbridge::BridgeSettings& settings,
                                                   std::string_view btc_txid, std::string_view recipient);

/// The standard reason phrase of an HTTP status, "<unknown status code>" when none.
std::string_view reason_phrase(long status);

}  // namespace zbridge_explorer
