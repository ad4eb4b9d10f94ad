/*
 * Reads JSON-RPC parameters strictly by JSON type and reports a misfit as an empty result, leaving
 * the error answer to the caller. Single values go through param_member and then one of the typed
 * readers, while read_record handles a whole parameter list in object or array form. Pointers
 * handed out lead into the caller's params, so they last only as long as it stays unchanged.
 */
#include "zapi/rpc/params.hpp"

#include "ztypes/amount_codec.hpp"

namespace zapi {

std::optional<std::uint64_t> param_u64(const json& v) {
  // Tested first because a value of 2^63 or more would turn negative if read as signed. The signed
  // branch below serves values stored as signed and turns away negatives.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Tries the cheap 64-bit read first, then text, then an integer wider than 64 bits. With
// WideIntegers::Refused such an integer gives nothing, though the same figure as a string is still
// read.
std::optional<ztypes::Amount> param_amount(const json& v, WideIntegers wide) {
  if (auto small = param_u64(v)) return static_cast<ztypes::Amount>(*small);
  const auto from_text = [](std::string_view text) -> std::optional<ztypes::Amount> {
    auto read = ztypes::parse_amount_text(text);
    if (!read.ok()) return std::nullopt;
    return *read;
  };
  if (v.is_string()) return from_text(v.get_ref<const std::string&>());
  if (wide == WideIntegers::Read && is_big_integer(v)) return from_text(big_integer_digits(v));
  return std::nullopt;
}

std::optional<std::string> param_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A member holding JSON null still gives a pointer; a null pointer means absent.
const json* param_member(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  return &*it;
}

// An absent member and an empty string look the same here; has_text tells them apart.
std::string text_param(const json& params, std::string_view key) {
  const json* member = param_member(params, key);
  return member && member->is_string() ? member->get<std::string>() : std::string();
}

bool has_text(const json& params, std::string_view key) {
  const json* member = param_member(params, key);
  return member && member->is_string();
}

std::optional<ztypes::Amount> amount_param(const json& params, std::string_view key, WideIntegers wide) {
  const json* member = param_member(params, key);
  return member ? param_amount(*member, wide) : std::nullopt;
}

// On success the result has exactly one entry per field, so callers can index it by field
// position.
std::optional<std::vector<const json*>> read_record(const json& params, const ztypes::RecordShape& shape) {
  const auto fields = shape.fields;
  std::vector<const json*> out;
  out.reserve(fields.size());
  if (params.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const json* member = param_member(params, fields[i]);
      // Null counts as absent for an optional field only. A required field given as null keeps its
      // pointer, and the caller's type check decides on it.
      if (member && member->is_null() && shape.may_be_missing(i)) member = nullptr;
      if (!member && !shape.may_be_missing(i)) return std::nullopt;
      out.push_back(member);
    }
    return out;
  }
  if (params.is_array()) {
    // Extra elements are refused, whereas extra object members are ignored. With three fields and
    // two elements, the array passes only if the shape may end at 2, and the third entry is then
    // null.
    if (params.size() > fields.size()) return std::nullopt;
    if (params.size() < fields.size() && !shape.array_may_end_at(params.size())) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const json* element = i < params.size() ? &params[i] : nullptr;
      if (element && element->is_null() && shape.may_be_missing(i)) element = nullptr;
      out.push_back(element);
    }
    return out;
  }
  return std::nullopt;
}

// The returned pointers lead into params, not into fields, so the caller's temporary list may end
// with the call.
std::optional<std::vector<const json*>> read_record(const json& params, std::initializer_list<std::string_view> fields,
                                                    std::uint64_t optional_mask) {
  return read_record(params, ztypes::RecordShape{{}, {fields.begin(), fields.size()}, optional_mask, 0});
}

}  // namespace zapi
