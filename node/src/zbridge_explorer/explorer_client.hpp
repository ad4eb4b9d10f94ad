#pragma once
// The block-explorer client of deposit verification: two GET requests on the
// explorer's REST API (the transaction, then the tip height), each bounded in
// time and size. No lock is held by or around it.
#include <cstdint>
#include <string>
#include <string_view>

#include "zcore/zbridge/bridge_rules.hpp"
#include "ztypes/result.hpp"

namespace zbridge_explorer {

/// Largest transaction body read; past it the answer is refused.
inline constexpr std::size_t kMaxTxBody = 8 * 1024 * 1024;
/// Largest tip-height body read.
inline constexpr std::size_t kMaxTipBody = 64;
/// Verifications running at once; further callers wait.
inline constexpr int kMaxConcurrent = 8;

/// Asks the explorer whether `btc_txid` is confirmed deeply enough, pays the
/// custody address and commits (one OP_RETURN output) to `recipient`; returns
/// the satoshis paid to custody, summed over its outputs. Every refusal is
/// the text the caller answers.
ztypes::Result<std::uint64_t> verify_btc_deposit(const zbridge::BridgeSettings& settings, std::string_view btc_txid,
                                                 std::string_view recipient);

/// The standard reason phrase of an HTTP status, "<unknown status code>" when none.
std::string_view reason_phrase(long status);

}  // namespace zbridge_explorer
