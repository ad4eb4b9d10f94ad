#pragma once
// Reading the small request records of the governance, promotion and faucet
// routes by the rules of every "/api" request body (zapi/rest/bodies.hpp):
// object or array form, extra members skipped, repeated and missing members
// refused. The signature these routes check travels beside the record, as a
// string member of the object form.
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zapi/common/extract.hpp"
#include "zapi/http/message.hpp"

namespace zapi {

enum class FieldKind { String, OptionalString, OptionalU64 };

struct BodyField {
  std::string_view name;
  FieldKind kind = FieldKind::String;
};

struct BodyRecord {
  std::vector<nlohmann::json> fields;  // one per field, null for an absent optional one
  std::string signature;               // the object form's string "signature", else empty
};

/// The record named `record_name` (for the refusal texts), or the refusal the
/// route answers with: 415/413/400 from the body checks and the JSON grammar,
/// 422 for a body of the wrong shape.
std::variant<BodyRecord, BodyRefusal> read_body_fields(const zapi::http::Request& request, std::string_view record_name,
                                                       std::initializer_list<BodyField> fields);

/// A top-level string member of an object body that read_body_fields has
/// accepted, read apart from the record as the signature is ("" when the
/// body has none, or holds it as another type).
std::string body_string_member(const zapi::http::Request& request, std::string_view name);

}  // namespace zapi
