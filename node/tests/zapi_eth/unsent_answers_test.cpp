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
  std::uint64_t nonce = 0;
  // Its transaction object is about 140 KB of hex.
  const std::string hash =
      node.send(wallet, {.nonce = nonce++, .gas_limit = 2'000'000, .to = Bytes(20, 0x44), .data = Bytes(70'000, 0x5a)});
  ASSERT_FALSE(hash.empty());
  // One such answer fills a client's share (a client holding nothing takes one of any size); two the total.
  node.state().rpc->unsent->set_limits({.per_client = 100'000, .in_all = 300'000});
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
  auto rpc = [](int id, const std::string& method, const std::string& params) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params);
  };
  const std::string big = rpc(7, "eth_getTransactionByHash", "[" + q(hash) + "]");
  auto refusal = [](int id) {
    return json{{"jsonrpc", "2.0"},
                {"error",
                 {{"code", -32005},
                  {"message", "too many answer bytes waiting to be sent: at most 100000 bytes per client and 300000 "
                              "bytes in all, try again"}}},
                {"id", id}};
  };
  auto served = [&](const http::Response& answer) {
    const json result = json::parse(answer.body).value("result", json());
    return result.is_object() && result.value("hash", "") == hash;
  };
  auto error_of = [](const http::Response& answer) { return json::parse(answer.body).value("error", json()); };
  const char* a = "198.51.100.1";

  auto first = ask(a, big);
  ASSERT_TRUE(served(first)) << first.body.substr(0, 300);
  EXPECT_EQ(json::parse(ask(a, big).body), refusal(7));
  const json batch = json::parse(ask(a, "[" + big + "," + rpc(8, "eth_chainId", "[]") + "]").body);
  ASSERT_EQ(batch.size(), 2u) << batch.dump().substr(0, 300);
  EXPECT_EQ(batch[0], refusal(7));
  EXPECT_EQ(batch[1]["result"], "0x" + fmt::format("{:x}", kChainId));

  auto other = ask("198.51.100.2", big);
  EXPECT_TRUE(served(other)) << "another client was refused beside the one past its share";
  EXPECT_EQ(json::parse(ask("198.51.100.3", big).body), refusal(7)) << "served past the total";

  // A filter poll moves its filter past what it answers: past the bound it is
  // refused before it moves, and once made it is sent whatever the bound.
  const std::string looper = node.deploy(wallet, nonce, log_looper());
  const std::string id = json::parse(ask(a, rpc(1, "eth_newFilter", "[{}]")).body)["result"];
  ASSERT_FALSE(node.send(wallet, {.nonce = nonce++, .gas_limit = 1'000'000, .to = address_bytes(looper),
                                  .data = count_word(300)})
                   .empty());
  const std::string poll = rpc(9, "eth_getFilterChanges", "[" + q(id) + "]");
  EXPECT_EQ(error_of(ask(a, poll)), refusal(9)["error"]);
  first = {};  // sent
  auto third = ask("198.51.100.3", big);
  ASSERT_TRUE(served(third));
  auto polled = ask(a, poll);  // about 100 KB, past the total the other two hold
  EXPECT_EQ(json::parse(polled.body).value("result", json()).size(), 300u) << error_of(polled);
  EXPECT_GT(node.state().rpc->unsent->held(), 300'000u);
  EXPECT_EQ(error_of(ask(a, poll)), refusal(9)["error"]);
  other = third = polled = {};
  const json last = json::parse(ask(a, poll).body);
  EXPECT_EQ(last.value("result", json()), json::array()) << "a page answered twice: " << last.dump().substr(0, 300);
  EXPECT_TRUE(served(ask(a, big)));
}

}  // namespace
}  // namespace zapi::eth_testing
