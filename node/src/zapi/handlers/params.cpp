/*
 * Converts JSON parameters to typed values, reporting a wrong type or shape as an empty optional
 * or null pointer instead of throwing. param_amount tries param_u64 first and falls back to digit
 * parsing. The pointers from param_member and read_record lead into the caller's `params`, which
 * must outlive them unchanged.
 */
#include "zapi/handlers/params.hpp"

namespace zapi {

namespace {

std::optional<ztypes::Amount> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  ztypes::Amount value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so the value never wraps. Were the maximum 255, 25 followed by 5
    // would pass (250/10 = 25), but 25 followed by 6 would not (249/10 = 24).
    if (value > (ztypes::kAmountMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> param_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<ztypes::Amount> param_amount(const json& v) {
  if (auto small = param_u64(v)) return static_cast<ztypes::Amount>(*small);
  if (is_big_integer(v)) return parse_digits(big_integer_digits(v));
  if (v.is_string()) {
    std::string_view text = v.get_ref<const std::string&>();
    // Drops one sign only: "+" alone and "++5" are still refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_digits(text);
  }
  return std::nullopt;
}

std::optional<std::string> param_string(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

const json* param_member(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  return &*it;
}

std::optional<std::vector<const json*>> read_record(const json& params, std::initializer_list<FieldSpec> fields) {
  std::vector<const json*> out;
  out.reserve(fields.size());
  if (params.is_object()) {
    for (const auto& field : fields) {
      const json* member = param_member(params, field.name);
      if (member && member->is_null() && field.optional) member = nullptr;
      if (!member && !field.optional) return std::nullopt;
      out.push_back(member);
    }
    return out;
  }
  if (params.is_array()) {
    // Optional fields count too: an array must hold null in their place, not be shorter.
    if (params.size() != fields.size()) return std::nullopt;
    std::size_t i = 0;
    for (const auto& field : fields) {
      const json* element = &params[i++];
      // A null in a required field is passed on as a pointer to JSON null, for the caller's type
      // reader to refuse.
      if (element->is_null() && field.optional) element = nullptr;
      out.push_back(element);
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace zapi
