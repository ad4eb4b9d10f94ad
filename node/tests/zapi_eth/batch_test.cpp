// JSON-RPC 2.0 batches: which bodies are batches, their request texts, the cap.
#include <gtest/gtest.h>

#include <string>

#include "zapi/rpc/jsonrpc.hpp"

namespace zapi {
namespace {

std::string batch_of(std::size_t count) {
  std::string body = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ",";
    body += R"({"jsonrpc":"2.0","method":"eth_chainId","id":)" + std::to_string(i) + "}";
  }
  return body + "]";
}

TEST(JsonRpcBatch, WhichBodiesAreBatches) {
  struct Case {
    std::string body;
    enum { NotBatch, Items, Syntax, Shape } want;
    std::size_t items = 0;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"m"})", Case::NotBatch},
      {"[]", Case::NotBatch},                       // refused as a request, as before
      {R"(["2.0","m",[],1])", Case::NotBatch},      // the positional form of one request
      {" [ {\"id\": 1.50}, 7 ] ", Case::Items, 2},  // unreadable members are answered one by one
      {batch_of(1), Case::Items, 1},
      {batch_of(100), Case::Items, 100},
      {batch_of(101), Case::Shape},
      {"[{}", Case::Syntax},
      {"[{}] x", Case::Syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto read = read_jsonrpc_batch(c.body);
    if (c.want == Case::NotBatch) {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    ASSERT_TRUE(read.has_value());
    if (c.want == Case::Items) {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string_view>>(*read));
      EXPECT_EQ(std::get<0>(*read).size(), c.items);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<JsonReadError>(*read));
    EXPECT_EQ(std::get<JsonReadError>(*read).kind, c.want == Case::Syntax ? JsonFault::Syntax : JsonFault::Shape);
  }
  // Each request text is the exact slice, so ids come back as written.
  auto read = read_jsonrpc_batch(" [ {\"id\": 1.50}, 7 ] ");
  EXPECT_EQ(std::get<0>(*read)[0], "{\"id\": 1.50}");
  EXPECT_EQ(std::get<0>(*read)[1], "7");
}

}  // namespace
}  // namespace zapi
