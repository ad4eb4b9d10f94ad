// An account's transaction count is its own: native transfers and wallet
// transactions it signed, kept in the chain state, so it stays the same when
// the window of held blocks moves past them, on the producer, on a peer that
// catches up, after a restart and on a store written before counts were kept.
#include <gtest/gtest.h>

#include <random>

#include "eth_node.hpp"
#include "zcore/zchain/state_at.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/zsign.hpp"

namespace zapi::eth_testing {
namespace {

const std::string kValidator = "zPub" + std::string(39, '0') + "9";
const std::string kPayee = "zPub" + std::string(40, '5');

// A native transfer signed with the wallet's key, as a wallet page signs one.
ztx::ZTx native_transfer(const Wallet& wallet, std::uint64_t nonce) {
  ztx::ZTx tx{wallet.native, kPayee, kCoin, 1'000, nonce, "", {}};
  ztypes::SecretKey32 secret{};
  std::copy(std::begin(wallet.secret), std::end(wallet.secret), secret.begin());
  std::array<std::uint8_t, 32> entropy{};
  entropy[0] = static_cast<std::uint8_t>(nonce + 1);
  tx.signature = *ztypes::sign_message(ztx::signing_bytes(tx), secret, entropy);
  return tx;
}

std::string raw_payment(const Wallet& wallet, std::uint64_t nonce, ztypes::Amount value = kCoin) {
  return hex0x(wallet.sign({.nonce = nonce, .to = Bytes(20, 0x35), .value = value}, 1383295057));
}

// The producer and a peer that takes each of its blocks as it is made.
struct ProducerAndPeer {
  EthNode producer;
  EthNode peer;
  std::uint64_t shipped = 0;  // index of the last block the peer took

  ProducerAndPeer() {
    EXPECT_TRUE(zchain::add_validator(producer.chain(), kValidator, 10'000 * kCoin).ok());
  }
  void ship() {
    const auto& blocks = producer.chain().blocks;
    for (const auto& block : blocks) {
      if (block.index <= shipped) continue;
      auto status = zchain::add_peer_block(peer.chain(), block);
      ASSERT_TRUE(status.ok()) << "block " << block.index << ": " << status.error();
      shipped = block.index;
    }
  }
  void produce(std::size_t blocks) {
    for (std::size_t i = 0; i < blocks; ++i) {
      ASSERT_TRUE(zchain::produce_block(producer.chain(), kValidator, "").ok());
      ship();
    }
  }
};

std::string count_of(EthNode& node, const std::string& address) {
  return node.result("eth_getTransactionCount", "[" + q(address) + ",\"latest\"]").get<std::string>();
}

TEST(EthAccountNonces, TheCountStaysWhenTheWindowMovesPastItsTransactions) {
  ProducerAndPeer nodes;
  Wallet wallet(0x7a);
  for (EthNode* node : {&nodes.producer, &nodes.peer}) node->fund(wallet.native, 100 * kCoin);
  // Wallet transactions first, then native transfers: the count the wallet
  // is given next covers both.
  for (std::uint64_t nonce = 0; nonce < 3; ++nonce)
    nodes.producer.result("eth_sendRawTransaction", "[" + q(raw_payment(wallet, nonce)) + "]");
  for (std::uint64_t nonce = 0; nonce < 5; ++nonce)
    ASSERT_TRUE(zchain::submit_transfer(nodes.producer.chain(), native_transfer(wallet, nonce)).ok());
  nodes.ship();
  std::string upper = wallet.evm.substr(2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> spellings = {wallet.evm, "0x" + upper, wallet.native, "zPub" + upper};
  for (EthNode* node : {&nodes.producer, &nodes.peer})
    for (const auto& address : spellings) ASSERT_EQ(count_of(*node, address), "0x8") << address;
  const std::uint64_t last_sent = nodes.producer.chain().blocks.back().index;

  nodes.produce(10'100);
  for (EthNode* node : {&nodes.producer, &nodes.peer}) {
    ASSERT_GT(node->chain().blocks.front().index, last_sent);  // none of its blocks is held any more
    for (const auto& address : spellings) EXPECT_EQ(count_of(*node, address), "0x8") << address;
  }

  // Another payment signed with a count already used is refused, whichever;
  // the next one is taken.
  for (std::uint64_t used : {0, 2, 3, 7}) {
    const json answer =
        nodes.producer.call("eth_sendRawTransaction", "[" + q(raw_payment(wallet, used, 2 * kCoin)) + "]");
    EXPECT_EQ(answer["error"]["code"], -32000) << used;
    EXPECT_EQ(answer["error"]["message"], "nonce too low: expected at least 8") << used;
  }
  // One ahead of the count waits its turn and moves nothing; the missing one seals both.
  const json ahead = nodes.producer.call("eth_sendRawTransaction", "[" + q(raw_payment(wallet, 9)) + "]");
  EXPECT_FALSE(ahead.contains("error")) << ahead.dump();
  EXPECT_EQ(count_of(nodes.producer, wallet.evm), "0x8");
  nodes.producer.result("eth_sendRawTransaction", "[" + q(raw_payment(wallet, 8)) + "]");
  nodes.ship();
  for (EthNode* node : {&nodes.producer, &nodes.peer}) EXPECT_EQ(count_of(*node, wallet.evm), "0xa");

  // Stored with the state: a restart keeps it, and a store written before
  // counts were kept counts them once from its blocks.
  for (EthNode* node : {&nodes.producer, &nodes.peer}) {
    node->reopen();
    EXPECT_EQ(count_of(*node, wallet.evm), "0xa");
    ASSERT_TRUE(node->store().remove_range("state:nonce", "state:noncf").ok());
    node->reopen();
    EXPECT_EQ(count_of(*node, wallet.native), "0xa");
    EXPECT_TRUE(node->store().get("state:nonces")->has_value());
  }
}

TEST(EthAccountNonces, NodeRecordsAndReceivedCoinsAreNotTheAccountsTransactions) {
  ProducerAndPeer nodes;
  Wallet wallet(0x7b);
  for (EthNode* node : {&nodes.producer, &nodes.peer}) node->fund(wallet.native, 100 * kCoin);
  // Coins received and the producer's rewards and payouts count for no one.
  nodes.producer.result("eth_sendRawTransaction", "[" + q(raw_payment(wallet, 0)) + "]");
  ASSERT_TRUE(zchain::submit_transfer(nodes.producer.chain(), native_transfer(wallet, 0)).ok());
  nodes.produce(3);
  for (EthNode* node : {&nodes.producer, &nodes.peer}) {
    EXPECT_EQ(count_of(*node, wallet.evm), "0x2");
    EXPECT_EQ(count_of(*node, hex0x(Bytes(20, 0x35))), "0x0");
    EXPECT_EQ(count_of(*node, kPayee), "0x0");
    EXPECT_EQ(count_of(*node, std::string(zcore::kTreasuryAddress)), "0x0");
    EXPECT_EQ(count_of(*node, kValidator), "0x0");
  }
  // A failed wallet transaction keeps its nonce: it is sealed, and counted.
  auto failing = wallet.sign({.nonce = 2, .gas_limit = 60'000, .data = {0xfe}}, 1383295057);
  nodes.producer.result("eth_sendRawTransaction", "[" + q(hex0x(failing)) + "]");
  nodes.ship();
  for (EthNode* node : {&nodes.producer, &nodes.peer}) EXPECT_EQ(count_of(*node, wallet.evm), "0x3");
}

}  // namespace
}  // namespace zapi::eth_testing
