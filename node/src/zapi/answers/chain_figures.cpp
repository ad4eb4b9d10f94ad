/*
 * Small shared helpers that read tip figures from the chain and turn prices, times and amounts
 * into the forms the answers use. spot_price yields a whole number of 10^-8 EUR, which price_text
 * then splits into EUR and decimals.
 */
#include "zapi/answers/chain_figures.hpp"

#include <fmt/format.h>

#include "zcore/zchain/chain_query.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/amount_json.hpp"
#include "ztypes/rfc3339.hpp"

namespace zapi::answers {

std::string tip_hash_of(const zchain::Blockchain& chain) { return zchain::tip_block_hash(chain); }

std::uint64_t tip_index_of(const zchain::Blockchain& chain) { return zchain::tip_block_index(chain); }

Amount spot_price(Amount zanvo_reserve, Amount eur_reserve) {
  // The zero test must come first, as the division has no result for an empty pool.
  return zanvo_reserve == 0 ? 0 : eur_reserve / zanvo_reserve;
}

std::string price_text(Amount price) {
  constexpr Amount kScale = 100'000'000;
  // The remainder is below 10^8, so the narrowing loses nothing. A price of 123456789 gives 1 and
  // 23456789, hence "1.23456789".
  const auto fraction = static_cast<std::uint64_t>(price % kScale);
  return ztypes::amount_to_text(price / kScale) + fmt::format(".{:08}", fraction);
}

std::string answer_timestamp(const ztypes::UtcTime& time) { return ztypes::format_rfc3339(time, false); }

nlohmann::json amount_json(Amount value) { return ztypes::amount_to_json(value); }

nlohmann::json integer_json(Amount value) {
  // 2^64 - 1 is still written as a number, 2^64 as text.
  if (value <= Amount{UINT64_MAX}) return static_cast<std::uint64_t>(value);
  return ztypes::amount_to_text(value);
}

std::string chain_id_hex(std::uint64_t chain_id) { return fmt::format("0x{:x}", chain_id); }

}  // namespace zapi::answers
