#pragma once
// The filter of eth_getLogs: a block range or one block's hash, address
// alternatives, and per topic position a set of alternatives or a wildcard.
// A member given in a form the node cannot read is refused rather than read
// as "anything", which would answer logs the client did not ask for.
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/evm_receipt.hpp"

namespace zapi {

struct LogFilter {
  using Alternatives = std::unordered_set<std::string>;  // lower-case texts
  std::optional<std::string> from_block;  // block texts as given
  std::optional<std::string> to_block;
  std::optional<std::string> block_hash;
  std::optional<Alternatives> addresses;  // none: any address
  std::vector<std::optional<Alternatives>> topics;  // none at a position: any topic
};

/// Reads the filter object (members of other kinds than their own refused
/// with -32602; null is the same as left out). `filter` that is not an
/// object reads as the empty filter.
std::variant<LogFilter, JsonRpcResponse> read_log_filter(const json& filter);

/// The log's address is one of the alternatives and each topic position with
/// alternatives holds one of them (ASCII case ignored).
bool log_matches(const LogFilter& filter, const zcore::StoredLog& log);

}  // namespace zapi
