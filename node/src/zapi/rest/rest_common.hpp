#pragma once
// What the "/api" routes share: the coin amount rule, the refusal answer, the
// query number reader and the answer that carries a secret.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zapi/common/api_request.hpp"
#include "zapi/common/extract.hpp"
#include "ztypes/amount.hpp"

namespace zapi::rest {

using nlohmann::json;
using ztypes::Amount;

/// Coins to base units: amount × 10^18 in one rounded double product,
/// truncated; negative, NaN and tiny products give 0, products of 2^128 or
/// more give 2^128 - 1.
Amount units_of_coins(double amount);

/// The fee of a transfer: 0.01 % of the units, rounded down.
inline Amount transfer_fee(Amount units) { return units / 10'000; }

/// Whole coins of an amount as a JSON integer (digits as text past 64 bits).
json integer_coins(Amount units);

/// 200 {"error":text,"success":false}.
zapi::http::Response refusal(std::string_view text);

/// 200 with the object; marked never to be stored by caches (the answer may
/// carry a secret or name one).
zapi::http::Response private_answer(const json& body);

/// The unsigned 64-bit query field `name`: none when absent; a query refusal
/// when its value does not read or when the key comes twice.
std::variant<std::optional<std::uint64_t>, BodyRefusal> query_u64(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name);

}  // namespace zapi::rest
