/*
 * Turns the JSON filter of a log query into a LogFilter, or into the error answer that refuses it,
 * and tests stored logs against the result. read_log_filter lower-cases addresses and topics, and
 * log_matches lower-cases the log's side, so the comparison ignores case. The block texts and the
 * block hash are only carried along: log_matches looks at address and topics alone, so picking the
 * blocks is up to the caller.
 */
#include "zapi/handlers/eth_log_filter.hpp"

#include "zapi/handlers/eth_block_param.hpp"
#include "zapi/handlers/normalize.hpp"

namespace zapi {

namespace {

// A member that is there and not null.
const json* given(const json& object, const char* name) {
  // Folds a missing member and an explicit null into one nullptr result. The pointer refers into
  // the object, so it is valid only while that object lives unchanged.
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// One position of "topics": a topic, a list of alternatives (an empty list,
// or one holding null, matches anything), or null for anything.
bool read_topic_position(const json& value, std::optional<LogFilter::Alternatives>& out) {
  // Leaving out empty is what marks the position as matching anything; false means the JSON has a
  // wrong type.
  if (value.is_null()) return true;
  if (value.is_string()) {
    out.emplace().insert(lower_ascii(value.get_ref<const std::string&>()));
    return true;
  }
  if (!value.is_array()) return false;
  LogFilter::Alternatives alternatives;
  bool wildcard = value.empty();
  // The loop goes on after a null so that a wrong entry later in the list is still refused: [null,
  // 5] is an error, not a wildcard.
  for (const auto& entry : value) {
    if (entry.is_null()) {
      wildcard = true;
    } else if (entry.is_string()) {
      alternatives.insert(lower_ascii(entry.get_ref<const std::string&>()));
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
  // Anything but an object gives the empty filter, which matches every log.
  if (!filter.is_object()) return out;
  for (const char* name : {"fromBlock", "toBlock"}) {
    // A block given as another kind than text is read as left out.
    const json* block = given(filter, name);
    if (block && block->is_string())
      (name[0] == 'f' ? out.from_block : out.to_block) = block->get<std::string>();
  }
  if (const json* hash = given(filter, "blockHash")) {
    if (!hash->is_string()) return invalid_block_hash(*hash);
    // This looks at presence, not type, so a numeric fromBlock, ignored above, still conflicts
    // with blockHash.
    if (given(filter, "fromBlock") || given(filter, "toBlock"))
      return rpc_invalid_params("Invalid params: cannot specify both blockHash and fromBlock/toBlock");
    out.block_hash = hash->get<std::string>();
  }
  if (const json* address = given(filter, "address")) {
    LogFilter::Alternatives alternatives;
    if (address->is_string()) {
      alternatives.insert(lower_ascii(address->get_ref<const std::string&>()));
    } else if (address->is_array()) {
      for (const auto& entry : *address) {
        if (!entry.is_string()) return rpc_invalid_params("Invalid params: address must be an address or a list of addresses");
        alternatives.insert(lower_ascii(entry.get_ref<const std::string&>()));
      }
    } else {
      return rpc_invalid_params("Invalid params: address must be an address or a list of addresses");
    }
    // An empty list names no address, as execution clients read it: any address.
    if (!alternatives.empty()) out.addresses = std::move(alternatives);
  }
  if (const json* topics = given(filter, "topics")) {
    if (!topics->is_array()) return rpc_invalid_params("Invalid params: topics must be a list");
    for (const auto& position : *topics) {
      // A slot is added for wildcards too, because the index in the filter must equal the index in
      // the log's topics: [null, "0xAB"] becomes two slots, the first one empty.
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
    // A log with too few topics fails only at a position that asks for a value. For a log with one
    // topic, a filter of ["0xab", null] can match, while [null, "0xab"] cannot.
    if (j >= log.topics.size() || !alternatives->contains(lower_ascii(log.topics[j]))) return false;
  }
  return true;
}

}  // namespace zapi
