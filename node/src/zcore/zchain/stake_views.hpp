#pragma once
// The staking listing's JSON view of stake entries.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zcore/zchain/blockchain.hpp"

namespace zchain {

/// The next stake entry at or after `*position` whose staker is `staker`
/// (any entry when none is given) as the listing's JSON object; `position`
/// moves past it.
std::optional<nlohmann::json> stake_status_list_json(const Blockchain& chain, std::size_t& position,
                                                     const std::optional<std::string>& staker);

}  // namespace zchain
