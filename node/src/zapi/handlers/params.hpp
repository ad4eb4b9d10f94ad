#pragma once
// Parameter readers of the native methods: the type rules every method
// applies to its `params` before it takes any lock.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zapi/handlers/jsonrpc.hpp"
#include "ztypes/amount.hpp"

namespace zapi {

/// A non-negative JSON integer that fits in 64 bits; nothing else (no
/// strings, fractions, exponents, negatives, or larger integers).
std::optional<std::uint64_t> param_u64(const json& v);

/// An amount: a non-negative JSON integer up to 2^128-1 (read exactly beyond
/// 64 bits), or a string of decimal digits with an optional leading "+".
std::optional<ztypes::Amount> param_amount(const json& v);

/// A JSON string, and only a JSON string.
std::optional<std::string> param_string(const json& v);

/// Member `key` of an object `params`; null when params is no object or the
/// key is absent.
const json* param_member(const json& params, std::string_view key);

struct FieldSpec {
  std::string_view name;
  bool optional = false;
};

/// Reads `params` as a record: a JSON object holding the members by name
/// (others ignored) or a JSON array of exactly the members in order. Gives
/// one pointer per field into `params`, null for an optional field that is
/// absent or JSON null; nothing when a required field is missing or the
/// shape is wrong.
std::optional<std::vector<const json*>> read_record(const json& params, std::initializer_list<FieldSpec> fields);

}  // namespace zapi
