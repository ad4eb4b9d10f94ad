#pragma once
// Parameter readers of the native methods: the type rules every method
// applies to its `params` before it takes any lock.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zapi/rpc/jsonrpc.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/json_reader.hpp"

namespace zapi {

/// A non-negative JSON integer that fits in 64 bits; nothing else (no
/// strings, fractions, exponents, negatives, or larger integers).
std::optional<std::uint64_t> param_u64(const json& v);

/// Whether an amount may be written as a JSON integer past 64 bits; where
/// it may not, larger amounts travel as decimal text.
enum class WideIntegers { Read, Refused };

/// An amount: a non-negative JSON integer up to 2^128-1 (read exactly beyond
/// 64 bits, unless `wide` refuses those), or a string of decimal digits with
/// an optional leading "+".
std::optional<ztypes::Amount> param_amount(const json& v, WideIntegers wide = WideIntegers::Read);

/// A JSON string, and only a JSON string.
std::optional<std::string> param_string(const json& v);

/// Member `key` of an object `params`; null when params is no object or the
/// key is absent.
const json* param_member(const json& params, std::string_view key);

/// Member `key` when it is a string, else empty.
std::string text_param(const json& params, std::string_view key);
/// Whether member `key` is a string.
bool has_text(const json& params, std::string_view key);
/// Member `key` read by param_amount; nothing when it is absent or no amount.
std::optional<ztypes::Amount> amount_param(const json& params, std::string_view key, WideIntegers wide);

/// Reads `params` as a record of `shape` (see ztypes::RecordShape): a JSON
/// object holding the members by name (others ignored), or a JSON array of
/// the members in order, which may stop early only where the shape lets
/// it. Gives one pointer per field into `params`, null for an optional field
/// that is absent or JSON null, or for one the array left off. Nothing, and
/// no text, when a required field is missing or the shape is wrong: the
/// methods answer one refusal whatever the fault.
std::optional<std::vector<const json*>> read_record(const json& params, const ztypes::RecordShape& shape);

/// A record of `fields`, bit i of `optional_mask` marking field i optional;
/// the array form lists every field.
std::optional<std::vector<const json*>> read_record(const json& params, std::initializer_list<std::string_view> fields,
                                                    std::uint64_t optional_mask);

}  // namespace zapi
