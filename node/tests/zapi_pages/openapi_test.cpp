// The API document: exact bytes, the rules they follow, both routes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "route_client.hpp"
#include "zapi/pages/openapi.hpp"
#include "zapi/pages/pages.hpp"

namespace {

using pages_test::header;
using pages_test::Routes;

// Reads the stored document in binary mode, so the comparison is byte for byte. A file that cannot
// be opened gives an empty string, and the prefix check in the first test keeps an empty answer
// from passing against it.
std::string golden() {
  std::ifstream in(std::string(ZANVO_SOURCE_DIR) + "/node/tests/zapi_pages/openapi.golden.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ApiDocument, BothRoutesAnswerTheGoldenBytes) {
  Routes routes;
  const auto doc = routes.get("/openapi.json");
  const auto stored = routes.get("/api-docs/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(header(doc, "content-type"), "application/json");
  EXPECT_EQ(header(stored, "content-type"), "application/json");
  // Both paths are tied to each other here and one of them to the stored file below, so neither
  // can drift alone.
  EXPECT_EQ(doc.body, stored.body);
  EXPECT_EQ(doc.body, golden());
  // Pins the member order at the top of the text: a writer that sorted its keys would put "info"
  // ahead of "openapi".
  EXPECT_TRUE(doc.body.starts_with(R"({"openapi":"3.0.3","info":{"title":"Zanvo Network Chain","description":)"));
  const auto refused = routes.call("POST", "/openapi.json");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(header(refused, "allow"), "GET,HEAD");
}

TEST(ApiDocument, WritingRules) {
  const std::string text = zapi::pages::api_document_text();
  EXPECT_EQ(text, zapi::pages::write_api_document(zapi::pages::build_api_document()));
  // If the first blank or newline is also the first space, no newline comes before it; the next
  // check covers the rest of the text.
  EXPECT_EQ(text.find_first_of(" \n"), text.find(' '));  // blanks only inside texts
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("paths":{})"), std::string::npos);
  EXPECT_NE(text.find("réseau"), std::string::npos);
  EXPECT_NE(text.find("complètes — incluses"), std::string::npos);  // UTF-8 long dash, not escaped
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  // The dot in the search catches a floating-point 0.0. The check after it wants a closing brace
  // right behind the 0, so "minimum" must also stand last in its schema.
  EXPECT_EQ(text.find("\"minimum\":0."), std::string::npos);  // "minimum" is the integer 0
  EXPECT_NE(text.find("\"minimum\":0}"), std::string::npos);
  EXPECT_EQ(text.find("\"nullable\":false"), std::string::npos);
  // The names are searched with their quotes, so the bare word inside a description does not count
  // as the member.
  for (const char* absent : {"\"servers\"", "\"security\"", "\"tags\"", "\"externalDocs\"", "\"license\""}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }

  // The ordered variant keeps members as they stand in the text. Plain nlohmann::json sorts its
  // keys, and the order checks below would then prove nothing.
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> names;
  for (const auto& [name, schema] : doc["components"]["schemas"].items()) names.push_back(name);
  // Component names stand in alphabetical order, so a new schema has to be added at its sorted
  // place.
  const std::vector<std::string> expected = {
      "BalanceResponse", "BlockResponse", "CallContractRequest", "DeployContractRequest", "EstimateGasRequest",
      "EstimateGasResponse", "GenesisInfoResponse", "JsonRpcError", "JsonRpcRequest", "JsonRpcResponse",
      "MineBlockRequest", "SelectValidatorRequest", "SelectValidatorResponse", "TotalSupplyResponse",
      "TransactionDetailsResponse", "TransactionFullResponse", "TransactionRequest", "ValidatorRequest",
      "ValidatorSetResponse"};
  EXPECT_EQ(names, expected);

  const auto& schemas = doc["components"]["schemas"];
  const auto& genesis = schemas["GenesisInfoResponse"];
  // The two lists are ordered separately: "required" opens with genesis_hash while "properties"
  // opens with chain_id.
  EXPECT_EQ(genesis["required"].front(), "genesis_hash");
  EXPECT_EQ(genesis["required"].back(), "royalty_bps");
  EXPECT_EQ(genesis["properties"].begin().key(), "chain_id");
  EXPECT_EQ(genesis["properties"].items().begin().key(), "chain_id");
  EXPECT_EQ(schemas["EstimateGasRequest"]["required"].dump(), R"(["sender"])");
  EXPECT_EQ(schemas["JsonRpcError"]["properties"]["code"].dump(), R"({"type":"integer","format":"int32"})");
  // Comparing the dumped text pins which members exist and also their order: type, format,
  // description, then minimum.
  EXPECT_EQ(genesis["properties"]["vesting_unlock_day"].dump(),
            R"({"type":"integer","format":"int32","description":"Jour du mois de l'unlock : le 8 de chaque mois","minimum":0})");
  EXPECT_EQ(schemas["BlockResponse"]["properties"]["full_transactions"].dump(),
            R"J({"type":"array","items":{"$ref":"#/components/schemas/TransactionFullResponse"},"description":"Transactions complètes — incluses uniquement pour get_full_block (sync)","nullable":true})J");
  // An empty schema accepts any JSON value, so "params" is left unrestricted, and "id" says only
  // that it may be null.
  EXPECT_EQ(schemas["JsonRpcRequest"]["properties"].dump(),
            R"({"id":{"nullable":true},"jsonrpc":{"type":"string"},"method":{"type":"string"},"params":{}})");
  EXPECT_EQ(schemas["JsonRpcResponse"]["oneOf"][0]["title"], "JsonRpcSuccessResponse");
  EXPECT_EQ(schemas["JsonRpcResponse"]["oneOf"][1]["properties"]["error"].dump(),
            R"({"$ref":"#/components/schemas/JsonRpcError"})");
  EXPECT_EQ(schemas["TransactionFullResponse"]["required"].dump(),
            R"(["sender","receiver","amount","fee","nonce","signature","data_payload"])");
  // Every reference names a component of the document.
  for (auto at = text.find("#/components/schemas/"); at != std::string::npos;
       at = text.find("#/components/schemas/", at + 1)) {
    // For a reference ending in schemas/JsonRpcError", start falls on the J and the closing quote
    // ends the name, which leaves JsonRpcError to look up.
    const auto start = at + std::string_view("#/components/schemas/").size();
    const std::string name = text.substr(start, text.find('"', start) - start);
    EXPECT_TRUE(schemas.contains(name)) << name;
  }
}

}  // namespace
