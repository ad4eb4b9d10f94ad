// Reads of account state at a block: every block the node still holds
// answers the state after it (balance, nonce, code, storage, calls and
// estimates), by number or by hash, after a restart too; older blocks, and
// blocks from before a node's history began, are refused.
#include <gtest/gtest.h>

#include "eth_node.hpp"
#include "off_lock.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

// Runtime: no call data returns slot 0; one byte creates an empty contract
// (the account's nonce goes up); 32 bytes store them in slot 0.
Bytes runtime_code() {
  return *ztypes::hex_decode(
      "36801560135760011460" "1f" "57600035600055005b60005460005260206000f35b600060006000f05000");
}
Bytes init_code() {
  Bytes init = *ztypes::hex_decode("6029600c60003960296000f3");
  const Bytes runtime = runtime_code();
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

Bytes word(std::uint8_t value) {
  Bytes out(32, 0);
  out[31] = value;
  return out;
}

struct Reads {
  std::string contract;
  std::string wallet;
  // Each read with its parameters before the block.
  std::vector<std::pair<std::string, std::string>> list() const {
    const std::string read = "{\"to\":" + q(contract) + "}";
    const std::string store = "{\"from\":" + q(wallet) + ",\"to\":" + q(contract) + ",\"data\":" + q(hex0x(word(5))) + "}";
    return {
        {"eth_getBalance", q(wallet)},
        {"eth_getTransactionCount", q(wallet)},
        {"eth_getTransactionCount", q(contract)},
        {"eth_getCode", q(contract)},
        {"eth_getStorageAt", q(contract) + ",\"0x0\""},
        {"eth_call", read},
        {"eth_estimateGas", store},
    };
  }
  // Every read's whole answer at `block` (a JSON block parameter).
  std::vector<json> at(EthNode& node, const std::string& block) const {
    std::vector<json> out;
    for (const auto& [method, first] : list()) out.push_back(node.call(method, "[" + first + "," + block + "]"));
    return out;
  }
};

// Blocks 1 to 4: the contract is created, stores 7, creates a contract,
// stores 9. `latest[n]` holds the answers read right after block n, and
// `hashes[n]` its hash.
struct ContractHistory {
  EthNode node;
  Wallet wallet{0x7c};
  Reads reads;
  std::vector<std::vector<json>> latest{{}};  // block 0 is read apart
  std::vector<std::string> hashes{kGenesisHash};

  explicit ContractHistory(NodeOptions options = {}) : node(options) {
    node.fund(wallet.native, 10 * kCoin);
    reads.wallet = wallet.evm;
    const std::string deployed = send(0, {}, init_code(), 300'000);
    reads.contract = node.result("eth_getTransactionReceipt", "[" + q(deployed) + "]")["contractAddress"];
    record();
    const Bytes to = address_bytes(reads.contract);
    send(1, to, word(7), 100'000);
    record();
    send(2, to, {1}, 200'000);
    record();
    send(3, to, word(9), 100'000);
    record();
  }

  std::string send(std::uint64_t nonce, const Bytes& to, const Bytes& data, std::uint64_t gas) {
    auto raw = wallet.sign({.nonce = nonce, .gas_limit = gas, .to = to, .data = data}, kChainId);
    return node.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]");
  }
  void record() {
    latest.push_back(reads.at(node, "\"latest\""));
    hashes.push_back("0x" + node.chain().tip_hash.substr(3));
  }
};

TEST(EthStateAtBlocks, EveryHeldBlockAnswersTheStateAfterIt) {
  ContractHistory h;
  ASSERT_EQ(h.node.result("eth_blockNumber", "[]"), "0x4");
  // The values read right after each block, by number and by hash, now.
  auto check = [&](const std::string& when) {
    for (std::uint64_t block = 1; block <= 4; ++block) {
      SCOPED_TRACE(when + " at block " + std::to_string(block));
      const auto& want = h.latest[block];
      EXPECT_EQ(h.reads.at(h.node, q(eth_quantity(block))), want);
      EXPECT_EQ(h.reads.at(h.node, "{\"blockHash\":" + q(h.hashes[block]) + "}"), want);
      EXPECT_EQ(h.reads.at(h.node, "{\"blockNumber\":" + q(eth_quantity(block)) + "}"), want);
    }
  };
  check("as sealed");
  // The answers do differ from block to block: nonce, code, storage and call.
  EXPECT_EQ(h.latest[4][3]["result"], hex0x(runtime_code()));
  EXPECT_EQ(h.latest[2][4]["result"], hex0x(word(7)));
  EXPECT_EQ(h.latest[4][4]["result"], hex0x(word(9)));
  EXPECT_EQ(h.latest[4][5]["result"], hex0x(word(9)));
  EXPECT_EQ(h.latest[2][2]["result"], "0x1");
  EXPECT_EQ(h.latest[4][2]["result"], "0x2");
  EXPECT_EQ(h.latest[4][1]["result"], "0x4");
  EXPECT_EQ(h.latest[1][1]["result"], "0x1");
  // Before the contract: no code, no storage, a call of nothing.
  const auto at_zero = h.reads.at(h.node, "\"0x0\"");
  EXPECT_EQ(at_zero[0]["result"], "0x0");  // not yet funded: the funding came with block 1
  EXPECT_EQ(at_zero[3]["result"], "0x");
  EXPECT_EQ(at_zero[4]["result"], hex0x(word(0)));
  EXPECT_EQ(at_zero[2]["result"], "0x0");
  EXPECT_EQ(h.reads.at(h.node, "\"earliest\""), at_zero);
  // latest, pending, safe, finalized and no block at all are the current state.
  for (const std::string& tag : {"\"latest\"", "\"pending\"", "\"safe\"", "\"finalized\"", "null"})
    EXPECT_EQ(h.reads.at(h.node, tag), h.latest[4]) << tag;

  h.node.reopen();
  check("after a restart");
}

TEST(EthStateAtBlocks, BlocksOlderThanTheWindowOrTheHistoryAreRefused) {
  ContractHistory h(NodeOptions{.window = 3});
  ASSERT_EQ(h.node.chain().blocks.front().index, 2u);
  const std::string historical = "historical state is not available";
  auto refused = [&](const std::string& block, const std::string& message) {
    for (const json& answer : h.reads.at(h.node, block)) {
      EXPECT_EQ(answer["error"]["code"], -32000) << block << " " << answer.dump();
      EXPECT_EQ(answer["error"]["message"], message) << block;
    }
  };
  refused("\"0x1\"", historical);
  refused("\"earliest\"", historical);
  refused("\"0x5\"", "header not found");
  // By hash as by number: a block below the window is found in the store,
  // read with the chain lock let go; a hash no block has is unknown.
  {
    StoreReadCount count(h.node);
    refused("{\"blockHash\":" + q(h.hashes[1]) + "}", historical);
    refused("{\"blockHash\":" + q(kGenesisHash) + ",\"requireCanonical\":true}", historical);
    EXPECT_GT(count.reads, 0);
    EXPECT_EQ(count.reads_under_lock, 0) << "the store was read with the chain lock held";
  }
  refused("{\"blockHash\":\"0x" + std::string(63, '0') + "1\"}", "header not found");
  for (std::uint64_t block = 2; block <= 4; ++block) EXPECT_EQ(h.reads.at(h.node, q(eth_quantity(block))), h.latest[block]);

  // A store written before the history was kept: its state after older
  // blocks is not known, the tip's is.
  ASSERT_TRUE(h.node.store().remove_range("state:hist", "state:hisu").ok());
  h.node.reopen();
  refused("\"0x3\"", historical);
  EXPECT_EQ(h.reads.at(h.node, "\"0x4\""), h.latest[4]);
}

TEST(EthStateAtBlocks, StorageSlotsAreReadAsClientsSendThem) {
  ContractHistory h;
  const std::string contract = q(h.reads.contract);
  struct Case {
    std::string params;
    std::string result;  // empty: refused with -32602
  };
  const Case cases[] = {
      {contract + ",\"0x0\"", hex0x(word(9))},
      {contract + ",\"0x00\"", hex0x(word(9))},
      {contract + ",\"0\"", hex0x(word(9))},
      {contract + ",\"0x" + std::string(64, '0') + "\",\"latest\"", hex0x(word(9))},
      {contract + ",\"0x1\"", hex0x(word(0))},
      {q("0x" + std::string(40, '4')) + ",\"0x0\"", hex0x(word(0))},
      {contract + ",\"0x" + std::string(65, '0') + "\"", ""},
      {contract + ",\"0xzz\"", ""},
      {contract + ",\"0x\"", ""},
      {contract + ",7", ""},
      {contract, ""},
      {"\"0x123\",\"0x0\"", ""},
      {"\"0xzz\",\"0x0\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json answer = h.node.call("eth_getStorageAt", "[" + c.params + "]");
    if (c.result.empty()) {
      EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump();
    } else {
      EXPECT_EQ(answer["result"], c.result) << answer.dump();
    }
  }
}

}  // namespace
}  // namespace zapi::eth_testing
