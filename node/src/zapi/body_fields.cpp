/*
 * Reads a JSON body into a fixed list of declared fields and refuses it with a message at the
 * first fault. The body may be an object with named fields or an array with the values in declared
 * order. Either way the record ends up with one value per declared field, in that order, so
 * callers can go by position.
 */
#include "zapi/body_fields.hpp"

#include <fmt/format.h>

#include "zapi/handlers/jsonrpc.hpp"
#include "zapi/handlers/params.hpp"

namespace zapi {

namespace {

// Returns the fault as text, or nothing when the value fits.
std::optional<std::string> check_field(const nlohmann::json& value, const BodyField& field) {
  const bool optional = field.kind != FieldKind::String;
  // Null passes for the optional kinds only; a String field given null is reported as an invalid
  // type.
  if (optional && value.is_null()) return std::nullopt;
  const bool fits = field.kind == FieldKind::OptionalU64 ? param_u64(value).has_value() : value.is_string();
  if (fits) return std::nullopt;
  const char* expected = field.kind == FieldKind::OptionalU64 ? "u64" : "a string";
  return fmt::format("{}: invalid type: {}, expected {}", field.name, describe_json_kind(value), expected);
}

}  // namespace

std::variant<BodyRecord, BodyRefusal> read_body_fields(const zapi::http::Request& request, std::string_view record_name,
                                                       std::initializer_list<BodyField> fields) {
  auto read = read_any_json(request);
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return *refusal;
  BodyRecord record;
  record.body = std::move(std::get<nlohmann::json>(read));
  const nlohmann::json& body = record.body;
  if (body.is_array()) {
    // The array form needs a value for every field, optional ones included; those may be null but
    // not left off.
    if (body.size() != fields.size())
      return data_refusal(fmt::format("invalid length {}, expected struct {} with {} elements", body.size(),
                                      record_name, fields.size()));
    std::size_t i = 0;
    for (const auto& field : fields) {
      if (auto fault = check_field(body[i], field)) return data_refusal(*fault);
      record.fields.push_back(body[i++]);
    }
    return record;
  }
  if (!body.is_object())
    return data_refusal(fmt::format("invalid type: {}, expected struct {}", describe_json_kind(body), record_name));
  // Only declared names are looked up, so extra keys in the object are ignored.
  for (const auto& field : fields) {
    auto it = body.find(std::string(field.name));
    if (it == body.end()) {
      if (field.kind == FieldKind::String) return data_refusal(fmt::format("missing field `{}`", field.name));
      // A null fills the place of an absent optional field, so later fields keep their positions.
      record.fields.emplace_back(nullptr);
      continue;
    }
    if (auto fault = check_field(*it, field)) return data_refusal(*fault);
    record.fields.push_back(*it);
  }
  return record;
}

}  // namespace zapi
