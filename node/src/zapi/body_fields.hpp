#pragma once
// Reading the small request records of the governance, promotion and faucet
// routes: a JSON object (members by name, others ignored) or an array of
// every member in order, after the JSON body checks.
#include <initializer_list>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zapi/extract.hpp"

namespace zapi {

enum class FieldKind { String, OptionalString, OptionalU64 };

struct BodyField {
  std::string_view name;
  FieldKind kind = FieldKind::String;
};

struct BodyRecord {
  nlohmann::json body;                    // the whole body as read
  std::vector<nlohmann::json> fields;     // one per field, null for an absent optional one
};

/// The record named `record_name` (for the refusal texts), or the refusal the
/// route answers with: 415/413/400 from the body checks, 422 for a body of
/// the wrong shape (a missing member, a wrong type, an array of another length).
std::variant<BodyRecord, BodyRefusal> read_body_fields(const zapi::http::Request& request, std::string_view record_name,
                                                       std::initializer_list<BodyField> fields);

}  // namespace zapi
