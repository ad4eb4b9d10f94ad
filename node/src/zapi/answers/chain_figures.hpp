#pragma once
// Figures of the chain that several answers share. Every function reads the
// record the caller holds under the chain lock.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "zcore/zchain/blockchain.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/clock.hpp"

namespace zapi::answers {

using ztypes::Amount;

/// The id of the newest block held; the empty text when none is held.
std::string tip_hash_of(const zchain::Blockchain& chain);

/// The index of the newest block held; 0 when none is held.
std::uint64_t tip_index_of(const zchain::Blockchain& chain);

// The chain's running figures, O(1): transactions in the held blocks, the sum
// of every native balance and of every stake entry (sums modulo 2^128).
using zchain::balance_total;
using zchain::held_tx_total;
using zchain::staked_total;

/// The spot price in 10^-8 EUR per coin: eur / zanvo rounded down, 0 when
/// the coin reserve is 0.
Amount spot_price(Amount zanvo_reserve, Amount eur_reserve);

/// The price as whole EUR, a point and exactly eight decimals ("0.00000100").
std::string price_text(Amount price);

/// The timestamp text of HTTP answers: RFC 3339 in UTC with 0, 3, 6 or 9
/// fraction digits and the offset "+00:00".
std::string answer_timestamp(const ztypes::UtcTime& time);

/// An amount as a JSON text of decimal digits.
nlohmann::json amount_json(Amount value);

/// A figure the answers write as a JSON integer; the decimal text when it does
/// not fit 64 bits (the chain's rules never produce one).
nlohmann::json integer_json(Amount value);

/// "0x" and the lower-case hex digits of a chain id, no leading zeros.
std::string chain_id_hex(std::uint64_t chain_id);

}  // namespace zapi::answers
