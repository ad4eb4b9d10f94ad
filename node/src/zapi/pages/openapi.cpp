/*
 * Builds an OpenAPI document from tables of record fields and writes it as JSON text. Each table
 * row becomes a small schema, the rows of a record become an object schema, and the records are
 * gathered by name under the document's components. The JSON type keeps members in the order they
 * are inserted, so the order of the assignments is the order of the output. Sorted maps in between
 * put property and component names in byte order, whatever order the tables use. No state is kept
 * between calls.
 */
#include "zapi/pages/openapi.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace zapi::pages {

namespace {

using Json = nlohmann::ordered_json;

// The value shapes a field can have; property_schema() maps each to its JSON Schema keywords, so a
// new kind needs a case there.
enum class Kind { Text, Bytes, U32, U64, U128, I32, Any, TextList, Ref, RefArray };

// One row of a record's table. Rows are filled by position, so reordering these members would
// change the meaning of the tables below.
struct Property {
  std::string_view name;
  Kind kind;
  bool required = true;
  bool nullable = false;
  std::string_view description = {};
  std::string_view ref = {};  // component name for Ref and RefArray
};

// Makes a link such as "#/components/schemas/JsonRpcError". The name is not checked, so it must
// match a key set in component_schemas().
Json reference(std::string_view component) {
  Json ref = Json::object();
  ref["$ref"] = "#/components/schemas/" + std::string(component);
  return ref;
}

// Keywords in the document's fixed order: type, title, format, description,
// required, properties, nullable, minimum (arrays: type, items, description,
// nullable).
Json property_schema(const Property& p) {
  Json s = Json::object();
  // The two helpers add their keyword at the point of the call, which is what places it in the
  // fixed order.
  auto describe = [&] {
    if (!p.description.empty()) s["description"] = p.description;
  };
  auto nullable = [&] {
    if (p.nullable) s["nullable"] = true;
  };
  switch (p.kind) {
    // A reference stands alone: `description` and `nullable` of such a row are not written, as
    // OpenAPI 3.0 ignores members beside "$ref".
    case Kind::Ref:
      return reference(p.ref);
    case Kind::RefArray:
    case Kind::TextList:
      s["type"] = "array";
      if (p.kind == Kind::RefArray) {
        s["items"] = reference(p.ref);
      } else {
        s["items"] = Json{{"type", "string"}};
      }
      describe();
      nullable();
      return s;
    // With no "type" the schema accepts every JSON value; a plain row of this kind, such as
    // "params", gives {}.
    case Kind::Any:
      describe();
      nullable();
      return s;
    case Kind::Text:
    case Kind::Bytes:
      s["type"] = "string";
      if (p.kind == Kind::Bytes) s["format"] = "binary";
      describe();
      nullable();
      return s;
    case Kind::U32:
    case Kind::U64:
    case Kind::U128:
    case Kind::I32:
      s["type"] = "integer";
      // U128 gets no format, since OpenAPI's integer formats end at int64. A U64 row gives type
      // integer, format int64, minimum 0.
      if (p.kind == Kind::U32 || p.kind == Kind::I32) s["format"] = "int32";
      if (p.kind == Kind::U64) s["format"] = "int64";
      describe();
      nullable();
      // I32 is the one signed kind, so it alone has no lower bound.
      if (p.kind != Kind::I32) s["minimum"] = 0;
      return s;
  }
  return s;
}

// Builds a record's schema. "required" keeps the order of the table while "properties" is sorted:
// TransactionRequest requires sender, receiver, amount and so on, but its properties start with
// amount, data_payload, fee. Names within a table must differ, because a repeated one would be
// listed twice in "required" while only its first schema is kept.
Json object_schema(std::initializer_list<Property> properties, std::optional<std::string_view> title = {}) {
  Json s = Json::object();
  s["type"] = "object";
  if (title) s["title"] = *title;
  Json required = Json::array();
  std::map<std::string_view, Json> by_name;  // properties in byte order
  for (const auto& p : properties) {
    if (p.required) required.push_back(p.name);
    by_name.emplace(p.name, property_schema(p));
  }
  s["required"] = std::move(required);
  Json props = Json::object();
  for (auto& [name, schema] : by_name) props[std::string(name)] = std::move(schema);
  s["properties"] = std::move(props);
  return s;
}

// A field that may be left out or sent as null: it stays out of "required" and carries "nullable":
// true.
Property optional_nullable(std::string_view name, Kind kind) { return {name, kind, false, true}; }

// Holds the table of every record, keyed by component name. The map sorts them, so BalanceResponse
// comes out first although it is not added first; assigning a name twice would replace the earlier
// schema.
std::map<std::string_view, Json> component_schemas() {
  using K = Kind;
  std::map<std::string_view, Json> c;
  c["TransactionRequest"] = object_schema({
      {"sender", K::Text}, {"receiver", K::Text}, {"amount", K::U128}, {"fee", K::U128},
      {"nonce", K::U64}, {"data_payload", K::Bytes}, {"signature", K::Text}});
  // The last row spells out all six members because it needs a description and a component name;
  // its false, true pair makes it optional and nullable.
  c["BlockResponse"] = object_schema({
      {"height", K::U64}, {"hash", K::Text}, {"version", K::U32}, {"previous_hash", K::Text},
      {"timestamp", K::Text}, {"transactions", K::U64}, {"transaction_ids", K::TextList},
      {"validator", K::Text}, {"stake_proof", K::Text}, {"state_root", K::Text},
      {"full_transactions", K::RefArray, false, true,
       "Transactions complètes — incluses uniquement pour get_full_block (sync)", "TransactionFullResponse"}});
  c["BalanceResponse"] = object_schema({{"address", K::Text}, {"balance", K::U128}});
  c["ValidatorSetResponse"] = object_schema({{"validators", K::TextList}});
  c["ValidatorRequest"] = object_schema({{"address", K::Text}, {"stake", K::U128}});
  c["DeployContractRequest"] = object_schema({
      {"sender", K::Text}, {"bytecode", K::Text}, {"gas_limit", K::U64}, {"gas_price", K::U64},
      {"nonce", K::U64}, {"signature", K::Text}});
  c["CallContractRequest"] = object_schema({
      {"sender", K::Text}, {"contract_address", K::Text}, {"data", K::Text}, {"gas_limit", K::U64},
      {"gas_price", K::U64}, {"nonce", K::U64}, {"signature", K::Text}});
  c["EstimateGasRequest"] = object_schema({
      {"sender", K::Text}, optional_nullable("receiver", K::Text), optional_nullable("contract_address", K::Text),
      optional_nullable("data", K::Text), optional_nullable("amount", K::U128)});
  c["EstimateGasResponse"] = object_schema({{"gas_estimate", K::U64}});
  c["SelectValidatorRequest"] = object_schema({{"seed", K::Text}});
  c["SelectValidatorResponse"] = object_schema({{"validator", K::Text}, {"stake", K::U128}});
  c["MineBlockRequest"] = object_schema({{"validator_address", K::Text}, {"signature", K::Text}});
  c["JsonRpcRequest"] = object_schema({
      {"jsonrpc", K::Text}, {"method", K::Text}, {"params", K::Any}, optional_nullable("id", K::Any)});
  {
    // A response is one of two shapes, so this component is a "oneOf" instead of an object. Both
    // alternatives are written inline and get a title, as they have no component name to tell them
    // apart.
    Json choice = Json::object();
    Json alternatives = Json::array();
    alternatives.push_back(object_schema(
        {{"jsonrpc", K::Text}, {"result", K::Any}, optional_nullable("id", K::Any)}, "JsonRpcSuccessResponse"));
    // The empty fifth value holds the description's place so that "JsonRpcError" lands in `ref`.
    alternatives.push_back(object_schema(
        {{"jsonrpc", K::Text}, {"error", K::Ref, true, false, {}, "JsonRpcError"}, optional_nullable("id", K::Any)},
        "JsonRpcErrorResponse"));
    choice["oneOf"] = std::move(alternatives);
    c["JsonRpcResponse"] = std::move(choice);
  }
  // The code is signed because JSON-RPC's predefined error codes are negative, for example -32600.
  c["JsonRpcError"] = object_schema({{"code", K::I32}, {"message", K::Text}});
  c["GenesisInfoResponse"] = object_schema({
      {"genesis_hash", K::Text},
      {"chain_id", K::U64},
      {"timestamp", K::Text},
      {"total_supply", K::U128},
      {"genesis_address", K::Text},
      {"genesis_evm_address", K::Text},
      {"wallet_creator_address", K::Text},
      {"wallet_creator_evm_address", K::Text},
      {"wallet_creator_allocation", K::U128, true, false, "Allocation fondateur : 10% du supply, bloquée en vesting"},
      {"wallet_creator_allocation_pct", K::U64},
      {"vesting_address", K::Text, true, false, "Adresse système de vesting qui détient les tokens bloqués"},
      {"vesting_unlock_day", K::U32, true, false, "Jour du mois de l'unlock : le 8 de chaque mois"},
      {"vesting_total_months", K::U64},
      {"staking_pool", K::Text},
      {"staking_amount", K::U128},
      {"staking_duration_days", K::U64},
      {"royalty_bps", K::U128, true, false,
       "Royalties : 0.01% (1 basis point) prélevé sur chaque tx, direct au créateur"}});
  c["TransactionDetailsResponse"] = object_schema({
      {"id", K::Text}, {"sender", K::Text}, {"receiver", K::Text}, {"amount", K::U128}, {"fee", K::U128},
      {"nonce", K::U64}, {"data_payload", K::Bytes}, {"signature", K::Text}, {"block_height", K::U128},
      {"timestamp", K::Text}});
  // Named by BlockResponse.full_transactions: a block's transactions as the
  // full-block method writes them (the seven transaction fields).
  c["TransactionFullResponse"] = object_schema({
      {"sender", K::Text}, {"receiver", K::Text}, {"amount", K::U128}, {"fee", K::U128}, {"nonce", K::U64},
      {"signature", K::Text}, {"data_payload", K::Bytes}});
  c["TotalSupplyResponse"] = object_schema({{"total_supply", K::U128}, {"circulating_supply", K::U128}});
  return c;
}

}  // namespace

nlohmann::ordered_json build_api_document() {
  Json doc = Json::object();
  doc["openapi"] = "3.0.3";
  Json info = Json::object();
  info["title"] = "Zanvo Network Chain";
  info["description"] =
      "Blockchain Zanvo avec consensus ZSSP (Proof of Stake). API JSON-RPC 2.0 pour interagir avec le réseau.";
  info["version"] = "3.2.1";
  doc["info"] = std::move(info);
  // OpenAPI 3.0 requires "paths" to be present, even when it is empty.
  doc["paths"] = Json::object();
  Json schemas = Json::object();
  // The temporary map lives until the loop ends, so its schemas can be moved out; its keys are
  // const and are copied into strings.
  for (auto& [name, schema] : component_schemas()) schemas[std::string(name)] = std::move(schema);
  // The doubled braces matter: a list of name and value pairs becomes an object, here one with the
  // single member "schemas".
  doc["components"] = Json{{"schemas", std::move(schemas)}};
  return doc;
}

std::string write_api_document(const nlohmann::ordered_json& document) {
  try {
    // An indent of -1 puts everything on one line. The strict handler throws on invalid UTF-8
    // instead of replacing or dropping bytes, and the catch turns that into the empty text, which
    // no successful dump yields.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace zapi::pages
