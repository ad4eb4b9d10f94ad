#pragma once
// The OpenAPI 3.0.3 document of the JSON-RPC records. It lists no paths: it
// describes the request and result records only.
#include <string>

#include <nlohmann/json.hpp>

namespace zapi::pages {

/// The document as a value whose members are in their written order. Pure:
/// the same value on every call.
nlohmann::ordered_json build_api_document();

/// The document as compact JSON text, UTF-8 not escaped; the empty text if
/// writing fails.
std::string write_api_document(const nlohmann::ordered_json& document);

}  // namespace zapi::pages
