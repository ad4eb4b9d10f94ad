#include "zapi/rpc/eth_log_filter.hpp"

#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_params.hpp"
#include "zapi/rpc/normalize.hpp"
#include "ztypes/hex.hpp"

namespace zapi {

namespace {

// A member that is there and not null.
const json* given(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A topic as stored logs write it ("0x" + 64 lower-case digits), or nothing
// for a text that is no 32-byte hash.
std::optional<std::string> topic_text(const json& value) {
  const auto digits = value.is_string() ? eth_hash_digits(value.get_ref<const std::string&>()) : std::nullopt;
  if (!digits) return std::nullopt;
  return "0x" + *digits;
}

// An address as stored logs write it ("0x" + 40 lower-case digits), or nothing.
std::optional<std::string> address_text(const json& value) {
  const auto address = value.is_string() ? read_eth_address(value.get_ref<const std::string&>()) : std::nullopt;
  if (!address) return std::nullopt;
  return "0x" + ztypes::hex_encode(*address);
}

// One position of "topics": a topic, a list of alternatives (an empty list,
// or one holding null, matches anything), or null for anything.
bool read_topic_position(const json& value, std::optional<LogFilter::Alternatives>& out) {
  if (value.is_null()) return true;
  if (value.is_string()) {
    auto topic = topic_text(value);
    if (!topic) return false;
    out.emplace().insert(std::move(*topic));
    return true;
  }
  if (!value.is_array()) return false;
  LogFilter::Alternatives alternatives;
  bool wildcard = value.empty();
  for (const auto& entry : value) {
    if (entry.is_null()) {
      wildcard = true;
    } else if (auto topic = topic_text(entry)) {
      alternatives.insert(std::move(*topic));
    } else {
      return false;
    }
  }
  if (!wildcard) out = std::move(alternatives);
  return true;
}

}  // namespace

std::variant<LogFilter, JsonRpcResponse> read_log_filter(const json& filter) {
  LogFilter out;
  if (!filter.is_object()) return out;
  for (const char* name : {"fromBlock", "toBlock"}) {
    // A block given as another kind than text is no block number.
    const json* block = given(filter, name);
    if (block && !block->is_string()) return invalid_block_tag(describe_json_kind(*block));
    if (block) (name[0] == 'f' ? out.from_block : out.to_block) = block->get<std::string>();
  }
  if (const json* hash = given(filter, "blockHash")) {
    if (!hash->is_string()) return invalid_block_hash(*hash);
    if (given(filter, "fromBlock") || given(filter, "toBlock"))
      return rpc_invalid_params("Invalid params: cannot specify both blockHash and fromBlock/toBlock");
    out.block_hash = hash->get<std::string>();
  }
  if (const json* address = given(filter, "address")) {
    const auto refused = rpc_invalid_params("Invalid params: address must be an address or a list of addresses");
    LogFilter::Alternatives alternatives;
    for (const json& entry : address->is_array() ? *address : json::array({*address})) {
      auto text = address_text(entry);
      if (!text) return refused;
      alternatives.insert(std::move(*text));
    }
    // An empty list names no address, as execution clients read it: any address.
    if (!alternatives.empty()) out.addresses = std::move(alternatives);
  }
  if (const json* topics = given(filter, "topics")) {
    if (!topics->is_array()) return rpc_invalid_params("Invalid params: topics must be a list");
    for (const auto& position : *topics) {
      auto& slot = out.topics.emplace_back();
      if (!read_topic_position(position, slot))
        return rpc_invalid_params("Invalid params: a topic position must be a topic, a list of topics or null");
    }
  }
  return out;
}

bool log_matches(const LogFilter& filter, const zcore::StoredLog& log) {
  if (filter.addresses && !filter.addresses->contains(lower_ascii(log.address))) return false;
  for (std::size_t j = 0; j < filter.topics.size(); ++j) {
    const auto& alternatives = filter.topics[j];
    if (!alternatives) continue;
    if (j >= log.topics.size() || !alternatives->contains(lower_ascii(log.topics[j]))) return false;
  }
  return true;
}

}  // namespace zapi
