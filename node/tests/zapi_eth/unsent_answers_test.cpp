// JSON-RPC answers waiting to be sent are held to each client's share and to
// a total: past them an answer is refused -32005 (each request of a batch on
// its own) while another client is served, and its client is served again
// once its answers have gone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zapi/router.hpp"

namespace zapi::eth_testing {
namespace {

TEST(UnsentJsonRpcAnswers, AClientPastItsShareIsRefusedWhileAnotherIsServed) {
  EthNode node;
  Wallet wallet(0x91);
  node.fund(wallet.native, 10 * kCoin);
  // Its transaction object is about 140 KB of hex.
  const std::string hash =
      node.send(wallet, {.nonce = 0, .gas_limit = 2'000'000, .to = Bytes(20, 0x44), .data = Bytes(70'000, 0x5a)});
  ASSERT_FALSE(hash.empty());
  node.state().rpc->unsent->set_limits({.per_client = 200'000, .in_all = 400'000});
  const auto app = build_router(node.shared_state());
  // The answer, kept as the transport keeps one its client has not read.
  auto ask = [&](const char* address, const std::string& body) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/jsonrpc";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.remote_address = address;
    return app.answer(std::move(request));
  };
  const std::string big = R"({"jsonrpc":"2.0","id":7,"method":"eth_getTransactionByHash","params":[")" + hash + R"("]})";
  const std::string small = R"({"jsonrpc":"2.0","id":8,"method":"eth_chainId","params":[]})";
  const json refusal = {{"jsonrpc", "2.0"},
                        {"error",
                         {{"code", -32005},
                          {"message", "too many answer bytes waiting to be sent: at most 200000 bytes per client and "
                                      "400000 bytes in all, try again"}}},
                        {"id", 7}};
  auto served = [&](const http::Response& answer) {
    const json result = json::parse(answer.body).value("result", json());
    return result.is_object() && result.value("hash", "") == hash;
  };

  auto first = ask("198.51.100.1", big);
  ASSERT_TRUE(served(first)) << first.body.substr(0, 300);
  EXPECT_EQ(json::parse(ask("198.51.100.1", big).body), refusal);
  const json batch = json::parse(ask("198.51.100.1", "[" + big + "," + small + "]").body);
  ASSERT_EQ(batch.size(), 2u) << batch.dump().substr(0, 300);
  EXPECT_EQ(batch[0], refusal);
  EXPECT_EQ(batch[1]["result"], "0x" + fmt::format("{:x}", kChainId));

  auto other = ask("198.51.100.2", big);
  EXPECT_TRUE(served(other)) << "another client was refused beside the one past its share";
  EXPECT_EQ(json::parse(ask("198.51.100.3", big).body), refusal) << "served past the total";

  first = {};  // sent
  EXPECT_TRUE(served(ask("198.51.100.1", big)));
  EXPECT_TRUE(served(ask("198.51.100.3", big)));
}

}  // namespace
}  // namespace zapi::eth_testing
