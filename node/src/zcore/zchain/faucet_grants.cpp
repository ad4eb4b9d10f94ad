/*
 * Stores each faucet grant as one record, with time and account in the key and the client in the
 * value. Put and remove build the same key, so a removal needs the same time and account. Loading
 * takes the key apart again and returns an error, not a shorter list, when a record does not fit.
 */
#include "zcore/zchain/faucet_grants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "zcore/stored_records.hpp"

namespace zchain {
namespace {

constexpr std::string_view kGrantPrefix = "state:faucet:";

// Padding to 20 digits makes text order equal time order; 1772474400 becomes 00000000001772474400.
// A negative time is keyed as 0.
std::string grant_key(const FaucetGrant& grant) {
  return fmt::format("{}{:020}:{}", kGrantPrefix, grant.at < 0 ? 0 : grant.at, grant.account);
}

}  // namespace

void put_faucet_grant(zcore::WriteBatch& batch, const FaucetGrant& grant) {
  batch.put(grant_key(grant),
            nlohmann::json::array({grant.client}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void remove_faucet_grant(zcore::WriteBatch& batch, const FaucetGrant& grant) { batch.remove(grant_key(grant)); }

ztypes::Result<std::vector<FaucetGrant>> load_faucet_grants(zcore::KvStore& store) {
  std::vector<FaucetGrant> grants;
  auto read = zcore::read_records(store, kGrantPrefix, [&](std::string_view key, std::string_view value) -> ztypes::Status {
    const std::string_view rest = key.substr(kGrantPrefix.size());
    FaucetGrant grant;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 20), grant.at);
    // The number must fill exactly 20 characters, and the length is tested before the colon at
    // position 20 is read.
    if (ec != std::errc{} || end != rest.data() + 20 || rest.size() < 21 || rest[20] != ':')
      return ztypes::err("not a grant key");
    grant.account = std::string(rest.substr(21));
    auto j = nlohmann::json::parse(value, nullptr, false);
    if (!j.is_array() || j.size() != 1 || !j[0].is_string()) return ztypes::err("not a grant");
    grant.client = j[0].get<std::string>();
    grants.push_back(std::move(grant));
    return {};
  });
  if (!read.ok()) return std::move(read).take_error();
  return grants;
}

}  // namespace zchain
