// What Ethereum clients read besides blocks and transactions: state at the
// latest block and the refusals of block parameters, the logs bloom of receipts and blocks, an
// estimate with an unreadable receiver, and requests without an id, answered with "id": null.
#include <gtest/gtest.h>

#include "eth_node.hpp"
#include "support/jsonrpc_post.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/router.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

// The bloom of no logs: 512 hex digits are 256 bytes, or 2,048 bits, all clear.
const std::string kZeroBloom = "0x" + std::string(512, '0');

// The x of a "0x" prefix is raised as well, so the block hash case below strips the prefix first.
// The cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A node whose tip is block 2: two wallet transfers after the genesis block.
struct TwoTransfers {
  EthNode node;
  Wallet wallet{0x71};
  std::string tip_hash;
  std::string middle_hash;

  // Funding seals no block, and each transfer is sealed into a block of its own by the time its
  // call returns, so nonces 0 and 1 give blocks 1 and 2.
  TwoTransfers() {
    node.fund(wallet.native, 10 * kCoin);
    for (std::uint64_t nonce = 0; nonce < 2; ++nonce) {
      auto raw = wallet.sign({.nonce = nonce, .to = Bytes(20, 0x35), .value = kCoin}, 1383295057);
      node.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]");
    }
    const auto& blocks = node.chain().blocks;
    // The chain keeps its hashes with a three-character prefix, swapped here for the "0x" that
    // Ethereum clients send.
    tip_hash = "0x" + node.chain().tip_hash.substr(3);
    middle_hash = "0x" + zblock::hash_block(blocks[blocks.size() - 2]).substr(3);
  }
};

// Older held blocks answer their own state (state_at_test.cpp).
TEST(EthStateReads, TheLatestBlockIsTheCurrentStateAndUnknownBlocksAreRefused) {
  // Each read is asked once without a block, then once per parameter in the table: an accepted one
  // must give the very same answer, a refused one the listed code and message.
  TwoTransfers t;
  // The table counts on this height: 0x2 has to be the tip and 0x3 a block that does not exist
  // yet.
  ASSERT_EQ(t.node.result("eth_blockNumber", "[]"), "0x2");
  const std::string wzanvo = "0x0000000000000000000000000000000000001001";
  const std::string name_call = "{\"to\":" + q(wzanvo) + ",\"data\":\"0x06fdde03\"}";
  // Each read with the parameters before its block.
  const std::pair<std::string, std::string> reads[] = {
      {"eth_getBalance", q(t.wallet.evm)},
      {"eth_getTransactionCount", q(t.wallet.evm)},
      {"eth_getCode", q(wzanvo)},
      {"eth_getStorageAt", q(wzanvo) + ",\"0x0\""},
      {"eth_call", name_call},
      {"eth_estimateGas", name_call},
  };
  struct Block {
    std::string param;
    int error = 0;  // 0: answered as without a block
    std::string message = {};
  };
  // There are two kinds of refusal: -32000 for a well-formed parameter that names no held block,
  // -32602 for one that cannot be read or contradicts itself. Some loose spellings are accepted:
  // "0x02" still means block 2, and a block hash may come in capitals without its "0x". The number
  // "0X2" is refused for its capital X.
  const Block blocks[] = {
      {"\"latest\""},
      {"\"pending\""},
      {"\"safe\""},
      {"\"finalized\""},
      {"\"0x2\""},
      {"\"0x02\""},
      {"\"0X2\"", -32602, "Invalid params: invalid block number or tag: 0X2"},
      {"null"},
      {"{\"blockNumber\":\"0x2\"}"},
      {"{\"blockNumber\":\"finalized\"}"},
      {"{\"blockHash\":" + q(t.tip_hash) + "}"},
      {"{\"blockHash\":" + q(upper(t.tip_hash.substr(2))) + ",\"requireCanonical\":true}"},
      {"\"0x3\"", -32000, "header not found"},
      {"{\"blockHash\":" + q("0x" + std::string(64, '7')) + "}", -32000, "header not found"},
      {"\"Latest\"", -32602, "Invalid params: invalid block number or tag: Latest"},
      {"\"0xzz\"", -32602, "Invalid params: invalid block number or tag: 0xzz"},
      {"{\"blockNumber\":\"Pending\"}", -32602, "Invalid params: invalid block number or tag: Pending"},
      {"{\"blockNumber\":2}", -32602, "Invalid params: invalid block number or tag: integer `2`"},
      // Numbers as Ethereum clients write them, or nothing: never `latest`, nor
      // digits read as hex.
      {"2", -32602, "Invalid params: invalid block number or tag: integer `2`"},
      {"-1", -32602, "Invalid params: invalid block number or tag: integer `-1`"},
      {"true", -32602, "Invalid params: invalid block number or tag: boolean `true`"},
      {"[\"0x2\"]", -32602, "Invalid params: invalid block number or tag: sequence"},
      {"\"2\"", -32602, "Invalid params: invalid block number or tag: 2"},
      {"\"0x\"", -32602, "Invalid params: invalid block number or tag: 0x"},
      {"\"0x0x2\"", -32602, "Invalid params: invalid block number or tag: 0x0x2"},
      {"\"+2\"", -32602, "Invalid params: invalid block number or tag: +2"},
      {"{\"blockNumber\":\"2\"}", -32602, "Invalid params: invalid block number or tag: 2"},
      {"{\"blockHash\":" + q(t.tip_hash) + ",\"blockNumber\":\"0x2\"}", -32602,
       "Invalid params: cannot specify both blockHash and blockNumber"},
      {"{}", -32602, "Invalid params: a block object needs blockHash or blockNumber"},
      {"{\"blockHash\":\"0x12\"}", -32602, "Invalid params: invalid block hash: 0x12"},
      {"{\"blockHash\":[1]}", -32602, "Invalid params: invalid block hash: sequence"},
  };
  for (const auto& [method, first] : reads) {
    const json plain = t.node.call(method, "[" + first + "]");
    // If the plain read failed, the accepted rows would compare one error with another and pass.
    ASSERT_TRUE(plain.contains("result")) << method << " " << plain.dump();
    for (const auto& block : blocks) {
      SCOPED_TRACE(method + " at " + block.param);
      const json answer = t.node.call(method, "[" + first + "," + block.param + "]");
      if (block.error == 0) {
        // Whole answers can be compared because call() gives every request the same id.
        EXPECT_EQ(answer, plain);
        continue;
      }
      EXPECT_EQ(answer["error"]["code"], block.error);
      EXPECT_EQ(answer["error"]["message"], block.message);
    }
  }
}

// The data is init code, so if an unreadable receiver were simply dropped, the call would turn
// into a creation and get a plausible estimate. The refused rows rule that out.
TEST(EthEstimates, AnUnreadableReceiverIsRefused) {
  EthNode node;
  const std::string creation = "0x600a600c600039600a6000f3602a60005260206000f3";
  struct Case {
    std::string call;
    bool refused;
  };
  const Case cases[] = {
      {"{\"to\":\"0x1234\",\"data\":" + q(creation) + "}", true},
      {"{\"to\":" + q("zPub" + std::string(40, '1')) + ",\"data\":" + q(creation) + "}", true},
      {"{\"to\":\"\",\"data\":" + q(creation) + "}", true},
      {"{\"to\":5,\"data\":" + q(creation) + "}", true},
      // No receiver, or null: a creation, run as one.
      {"{\"data\":" + q(creation) + "}", false},
      {"{\"to\":null,\"data\":" + q(creation) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The call object may come inside a parameter list or alone, and both forms must end the same
    // way.
    for (const std::string& params : {"[" + c.call + "]", c.call}) {
      const json answer = node.call("eth_estimateGas", params);
      if (c.refused) {
        EXPECT_EQ(answer["error"]["code"], -32602);
        EXPECT_EQ(answer["error"]["message"], "Invalid params: 'to' must be 20 bytes");
      } else {
        // Ethereum charges 21,000 gas for a transaction and 32,000 more for a creation, 53,000
        // together, so an estimate above that shows the data was run as init code.
        EXPECT_GT(std::stoull(answer["result"].get<std::string>().substr(2), nullptr, 16), 53'000u);
      }
    }
  }
}

// The address and the two topics set three bits each, so the expected bloom has nine. Comparing
// with a constant checks the bit positions, which the next test cannot do, as it gets its expected
// bloom from eth_logs_bloom itself.
TEST(EthViews, LogsBloom) {
  const std::string a = "0x" + std::string(40, 'a');
  const std::string t1 = "0x" + std::string(64, '1'), t2 = "0x" + std::string(64, '2');
  // The bloom of {a, t1, t2}, computed with ox (viem's Ethereum primitives).
  const std::string want =
      "0x00000000000000000000000000000000000000000040004000002000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000200000000000000000000000000000000000000000020"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000002000000000000000000000000000000000000002000000000000002000000000000000000000000000000"
      "000000008000000000000000000000000000000000000000000000000000000000000000000000000000000000";
  EXPECT_EQ(eth_logs_bloom(std::vector<zcore::StoredLog>{{a, {t1, t2}, "0x"}}), want);
  // Spread over logs, repeated, or given in capitals: the same bits.
  EXPECT_EQ(eth_logs_bloom(std::vector<zcore::StoredLog>{{a, {t1}, "0x"}, {upper(a), {t2, t1}, "0x01"}}), want);
  EXPECT_EQ(eth_logs_bloom(std::vector<zcore::StoredLog>{}), kZeroBloom);
}

// Runtime: logs topic 0x11…11 from the contract, with no data, whatever it is called with.
Bytes logging_init_code() {
  Bytes runtime = *ztypes::hex_decode("7f" + std::string(64, '1') + "60006000a100");
  // The runtime is 1 + 32 + 6 = 39 bytes, the 0x27 that stands here twice, and 0x0c is the 12-byte
  // length of this init code, after which the runtime starts. A runtime of another length needs
  // both 0x27 bytes changed.
  Bytes init = *ztypes::hex_decode("6027600c60003960276000f3");
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

TEST(EthViews, ReceiptsAndBlocksCarryTheBloomOfTheirLogs) {
  EthNode node;
  Wallet wallet(0x73);
  node.fund(wallet.native, 10 * kCoin);
  // Without a receiver this is a creation, sealed as block 1; the call sent after it is sealed as
  // block 2 and is the one that logs.
  auto deploy = wallet.sign({.nonce = 0, .gas_limit = 300'000, .data = logging_init_code()}, 1383295057);
  const std::string deploy_hash = node.result("eth_sendRawTransaction", "[" + q(hex0x(deploy)) + "]");
  const std::string contract = node.result("eth_getTransactionReceipt", "[" + q(deploy_hash) + "]")["contractAddress"];
  auto call = wallet.sign({.nonce = 1, .gas_limit = 100'000, .to = address_bytes(contract), .data = {1}}, 1383295057);
  const std::string call_hash = node.result("eth_sendRawTransaction", "[" + q(hex0x(call)) + "]");

  const json receipt = node.result("eth_getTransactionReceipt", "[" + q(call_hash) + "]");
  ASSERT_EQ(receipt["logs"].size(), 1u);
  const std::string bloom =
      eth_logs_bloom(std::vector<zcore::StoredLog>{{contract, {"0x" + std::string(64, '1')}, "0x"}});
  // Were the expected bloom all zero, the comparisons below would also pass for a receipt or block
  // that left its logs out.
  EXPECT_NE(bloom, kZeroBloom);
  EXPECT_EQ(receipt["logsBloom"], bloom);
  for (const std::string& method : {"eth_getBlockByNumber", "eth_getBlockByHash"}) {
    // The block holds this one transaction, so its bloom has to equal the receipt's.
    const std::string at = method == "eth_getBlockByNumber" ? receipt["blockNumber"] : receipt["blockHash"];
    EXPECT_EQ(node.result(method, "[" + q(at) + ", false]")["logsBloom"], bloom) << method;
  }
  // Blocks and receipts without logs keep an empty bloom.
  EXPECT_EQ(node.result("eth_getTransactionReceipt", "[" + q(deploy_hash) + "]")["logsBloom"], kZeroBloom);
  // Block 1 holds just the deployment, whose init code logs nothing.
  EXPECT_EQ(node.result("eth_getBlockByNumber", "[\"0x1\", false]")["logsBloom"], kZeroBloom);
  EXPECT_EQ(node.result("eth_getBlockByNumber", "[\"0x0\", false]")["logsBloom"], kZeroBloom);
}

// JSON-RPC 2.0 has a request without an id go unanswered; clients that send
// one still wait for the answer, so it is answered like one with id null.
TEST(JsonRpcWithoutId, AnsweredWithIdNull) {
  EthNode node;
  Wallet wallet(0x75);
  node.fund(wallet.native, 10 * kCoin);
  // The node keeps ownership, so the deleter does nothing. The router is declared after the node
  // and so destroyed before it, which keeps the pointer valid.
  auto state = std::shared_ptr<node::AppState>(&node.state(), [](node::AppState*) {});
  const Application app = build_router(state);
  auto send = [&](const std::string& body) {
    zapi::http::Reply reply = app(ztest::jsonrpc_post(body));
    // A reply is either a finished response or a deferred one, a callable that has to be run to
    // get the response.
    if (auto* now = std::get_if<zapi::http::Response>(&reply)) return std::move(*now);
    return std::get<zapi::http::Deferred>(reply)();
  };
  const std::string chain_id = R"({"jsonrpc":"2.0","method":"eth_chainId","params":[]})";
  const std::string unknown = R"({"jsonrpc":"2.0","method":"no_such_method"})";
  // The text stops at the id so that each case can append the one it expects. 0x52736851 is
  // 1383295057, the node's chain id.
  const std::string answered = R"({"jsonrpc":"2.0","result":"0x52736851","id":)";
  const std::string not_found = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})";
  struct Case {
    std::string body;
    std::string want;
  };
  // Bodies are compared as text, so the order of keys counts too. A batch is answered in request
  // order, and an element that is no request, such as 7, gets an error of its own while the others
  // are still answered. The array that starts with "2.0" is not a batch but one request in
  // positional form.
  const Case cases[] = {
      {chain_id, answered + "null}"},
      {unknown, not_found},
      {"[" + chain_id + "," + unknown + "]", "[" + answered + "null}," + not_found + "]"},
      {R"({"jsonrpc":"2.0","method":"eth_chainId","id":null})", answered + "null}"},
      {R"(["2.0","eth_chainId",[],null])", answered + "null}"},
      {"[" + chain_id + R"(,{"jsonrpc":"2.0","method":"eth_chainId","id":1},)" + unknown +
           R"(,{"jsonrpc":"2.0","method":"eth_chainId","id":2}])",
       "[" + answered + "null}," + answered + "1}," + not_found + "," + answered + "2}]"},
      {"[" + chain_id + ",7]",
       "[" + answered + R"(null},{"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const zapi::http::Response r = send(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
  // A transaction sent without an id is applied and answered its hash.
  auto raw = wallet.sign({.to = Bytes(20, 0x35), .value = kCoin}, 1383295057);
  const zapi::http::Response r =
      send(R"({"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":[")" + hex0x(raw) + R"("]})");
  // An Ethereum transaction's hash is the Keccak-256 of its signed raw bytes, so it can be worked
  // out here without asking the node.
  const std::string hash = "0x" + ztypes::hex_encode(ztypes::keccak_256(raw));
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":")" + hash + R"(","id":null})");
  // A count of 1 shows that the transaction was applied and not merely answered.
  EXPECT_EQ(node.result("eth_getTransactionCount", "[" + q(wallet.evm) + "]"), "0x1");
}

}  // namespace
}  // namespace zapi::eth_testing
