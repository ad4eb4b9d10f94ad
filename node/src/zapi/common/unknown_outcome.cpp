/*
 * Turns an answer that was ready to be sent into a 500 that calls the outcome unknown. The old
 * body is parsed again to find the form the caller expects: plain text, one JSON-RPC answer, a
 * batch, or other JSON. A transaction id found in it is repeated in the message and in a field of
 * its own, so the caller can look the change up.
 */
#include "zapi/common/unknown_outcome.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zapi/common/api_request.hpp"

namespace zapi {

namespace {

using nlohmann::json;

constexpr const char* kKnownIdKeys[] = {"transaction_id", "tx_hash", "tx_id"};

// The transaction an answer names: a REST answer or a JSON-RPC result
// object by one of the known keys, a JSON-RPC result by itself when it is a
// transaction hash (eth_sendRawTransaction).
std::optional<std::string> named_transaction(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  // The keys are tried in this order and the first one holding a string wins; a value of another
  // type is passed over.
  for (const char* key : kKnownIdKeys)
    if (auto at = answer.find(key); at != answer.end() && at->is_string()) return at->get<std::string>();
  if (auto result = answer.find("result"); result != answer.end()) {
    if (result->is_string()) {
      const auto& text = result->get_ref<const std::string&>();
      // Prefix plus 64 characters: 2 + 64 = 66 and 3 + 64 = 67. Only prefix and length are tested,
      // not the digits.
      if ((text.rfind("0x", 0) == 0 && text.size() == 66) || (text.rfind("zTx", 0) == 0 && text.size() == 67))
        return text;
    }
    return named_transaction(*result);
  }
  return std::nullopt;
}

std::string message(const std::optional<std::string>& id) {
  std::string text = "Outcome unknown: the change could not be stored durably and may still be applied; ";
  if (id) return text + "look it up by its transaction id " + *id + " before sending it again";
  return text + "check its result before sending it again";
}

json rpc_error(const json& answer) {
  const auto id = named_transaction(answer);
  json data = json::object();
  data["status"] = "unknown";
  if (id) data["transaction_id"] = *id;
  json out = json::object();
  out["error"] = json{{"code", -32000}, {"data", data}, {"message", message(id)}};
  // The caller matches answers to calls by `id`, so it is copied over, or null when the answer had
  // none.
  out["id"] = answer.contains("id") ? answer["id"] : json(nullptr);
  out["jsonrpc"] = "2.0";
  return out;
}

}  // namespace

zapi::http::Response unknown_outcome_answer(const zapi::http::Response& would_have_sent) {
  const std::string* type = would_have_sent.header("content-type");
  const bool is_json = type && type->rfind("application/json", 0) == 0;
  // With exceptions off, a body that does not parse comes back as discarded and falls to the plain
  // text answer.
  json answer = is_json ? json::parse(would_have_sent.body, nullptr, false) : json();
  if (!is_json || answer.is_discarded()) return text_response(500, "Internal Server Error: " + message(std::nullopt));
  const auto is_rpc = [](const json& value) { return value.is_object() && value.contains("jsonrpc"); };
  if (answer.is_array()) {
    // A batch: every answer in it is in doubt.
    json out = json::array();
    for (const auto& one : answer) out.push_back(is_rpc(one) ? rpc_error(one) : one);
    return json_response(500, out);
  }
  if (is_rpc(answer)) return json_response(500, rpc_error(answer));
  const auto id = named_transaction(answer);
  json out = json::object();
  out["error"] = message(id);
  out["status"] = "unknown";
  out["success"] = false;
  if (id) out["transaction_id"] = *id;
  return json_response(500, out);
}

}  // namespace zapi
