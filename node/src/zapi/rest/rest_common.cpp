/*
 * Converts between doubles, 128-bit units, query text and JSON, and builds answers on
 * json_response. A refusal goes out with status 200, so a caller has to read the success field.
 * The number reader keeps three outcomes apart: an empty optional for an absent field, a
 * BodyRefusal and a value. Nothing here keeps state between calls.
 */
#include "zapi/rest/rest_common.hpp"

#include <cmath>

#include "ztypes/amount_codec.hpp"

namespace zapi::rest {

Amount units_of_coins(double amount) {
  const double product = amount * 1e18;
  // Converting a negative, NaN or too large double is undefined: clamp first.
  if (!(product > 0)) return 0;
  if (product >= 0x1p128) return ~Amount{0};
  // The product is now above 0 and below 2^128, so the cast is defined; 2.9 units give 2.
  return static_cast<Amount>(product);
}

json integer_coins(Amount units) {
  const Amount coins = units / ztypes::kUnitsPerCoin;
  if (coins <= Amount{UINT64_MAX}) return static_cast<std::uint64_t>(coins);
  return ztypes::amount_to_text(coins);
}

zapi::http::Response refusal(std::string_view text) {
  return json_response(200, json{{"error", text}, {"success", false}});
}

zapi::http::Response private_answer(const json& body) {
  auto response = json_response(200, body);
  response.set_header("cache-control", "no-store");
  return response;
}

std::variant<std::optional<std::uint64_t>, BodyRefusal> query_u64(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    if (found) return query_refusal("duplicate field `" + std::string(name) + "`");
    found = &value;
  }
  if (!found) return std::optional<std::uint64_t>{};
  std::string_view digits = *found;
  if (digits.empty()) return query_refusal("cannot parse integer from empty string");
  // One sign is allowed; a bare "+" in the query has already become a blank.
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return query_refusal("invalid digit found in string");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. After 1844674407370955161 a last digit 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return query_refusal("number too large to fit in target type");
    value = value * 10 + d;
  }
  return std::optional<std::uint64_t>{value};
}

}  // namespace zapi::rest
