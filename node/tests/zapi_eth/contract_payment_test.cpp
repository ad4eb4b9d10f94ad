// Native transfers to contracts through the node's own methods, on the real
// engine: a vault's receive runs and its event is found by the Ethereum
// methods; code without receive refuses and nothing moves; a peer and a replay
// from the blocks alone reach the same state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace zapi::eth_testing {
namespace {

// Adds what each payment brings to its payer's slot (the payer's address as
// key) and logs it under the payer as topic: a vault's receive.
const std::string kVault = "343354013355" "34600052" "3360206000a1" "00";
// Reverts whatever it is sent: a token without receive or fallback.
const std::string kNoReceive = "60006000fd";

// Creation code that deploys `runtime`.
Bytes deploying(const std::string& runtime) {
  const std::size_t size = runtime.size() / 2;
  return *ztypes::hex_decode(fmt::format("60{:02x}80600b6000396000f3", size) + runtime);
}

// A native transfer to an "0x" address as a wallet signs and submits it.
std::string native_transfer(const Wallet& from, const std::string& to, ztypes::Amount amount, ztypes::Amount fee,
                            std::uint64_t nonce) {
  ztx::ZTx tx{from.native, "zPub" + to.substr(2), amount, fee, nonce, "", {}};
  ztypes::SecretKey32 secret{};
  std::copy(std::begin(from.secret), std::end(from.secret), secret.begin());
  const auto signature = ztypes::sign_message(ztx::signing_bytes(tx), secret, {});
  EXPECT_TRUE(signature.ok());
  return json{{"sender", from.native}, {"receiver", tx.receiver}, {"amount", ztypes::amount_to_text(amount)},
              {"fee", ztypes::amount_to_text(fee)}, {"nonce", nonce}, {"signature", *signature},
              {"data_payload", json::array()}}
      .dump();
}

TEST(NativePaymentsToCode, VaultReceiveRunsCodeWithoutReceiveRefusesAndPeersAgree) {
  EthNode node, peer;
  // The wallet deploys both contracts, then pays them; a block reward it
  // produced funds it, in a block the peer takes.
  const Wallet payer(0x42);
  for (EthNode* n : {&node, &peer}) ASSERT_TRUE(zchain::add_validator(n->chain(), payer.native, 10'000 * kCoin).ok());
  ASSERT_TRUE(zchain::produce_block(node.chain(), payer.native, "").ok());
  std::string contracts[2];
  for (std::uint64_t nonce : {0, 1}) {
    const Bytes raw =
        payer.sign({.nonce = nonce, .gas_limit = 200'000, .data = deploying(nonce ? kNoReceive : kVault)}, 1383295057);
    const json hash = node.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]");
    contracts[nonce] = node.result("eth_getTransactionReceipt", "[" + hash.dump() + "]")["contractAddress"];
  }
  const std::string vault = contracts[0], no_receive = contracts[1];
  const std::string payer_evm = payer.evm;

  // The vault's receive runs: it keeps the whole amount and records it, and
  // its event is the transfer's log.
  const ztypes::Amount amount = 10'000'000'000'000'000;  // 10^16
  const ztypes::Amount payer_funds = zchain::balance_of(node.chain(), payer.native);
  const json paid = node.result("submit_transaction", native_transfer(payer, vault, amount, 1'000, 1));
  ASSERT_EQ(paid["status"], "confirmed");
  EXPECT_EQ(node.result("eth_getBalance", "[" + q(vault) + "]"), eth_quantity(amount));
  EXPECT_EQ(node.result("eth_getBalance", "[" + q(payer_evm) + "]"), eth_quantity(payer_funds - amount - 1'000));
  const zvm::EvmState& evm = *zvm::evm_state_of(*node.chain().evm);
  zvm::Address vault_bytes{}, payer_bytes{};
  ASSERT_TRUE(ztypes::hex_decode_into(std::string_view(vault).substr(2), vault_bytes).ok());
  ASSERT_TRUE(ztypes::hex_decode_into(std::string_view(payer_evm).substr(2), payer_bytes).ok());
  const zvm::Word payer_slot = zvm::from_be(payer_bytes.data(), 20);
  EXPECT_EQ(evm.storage.at(zvm::SlotKey{vault_bytes, payer_slot}).present,
            zvm::Word(static_cast<std::uint64_t>(amount)));
  const std::string paid_hash = "0x" + paid["transaction_id"].get<std::string>().substr(3);
  const json receipt = node.result("eth_getTransactionReceipt", "[" + q(paid_hash) + "]");
  EXPECT_EQ(receipt["status"], "0x1");
  EXPECT_EQ(receipt["blockHash"], "0x" + paid["block_hash"].get<std::string>().substr(3));
  EXPECT_EQ(receipt["from"], payer_evm);
  EXPECT_EQ(receipt["to"], vault);
  ASSERT_EQ(receipt["logs"].size(), 1u);
  EXPECT_EQ(receipt["logs"][0]["topics"][0], "0x" + std::string(24, '0') + payer_evm.substr(2));
  const json logs = node.result("eth_getLogs", R"([{"fromBlock":"0x0","address":")" + vault + R"("}])");
  EXPECT_EQ(logs.size(), 1u);

  // Code without receive refuses: no fee, no royalty, no block, nothing moves.
  const Snapshot before = snapshot(node.chain());
  const json refused = node.call("submit_transaction", native_transfer(payer, no_receive, amount, 1'000, 2));
  EXPECT_EQ(refused["error"],
            (json{{"code", -32000}, {"message", "Transfer refused by the receiving contract: EVM revert: 0x"}}));
  EXPECT_TRUE(snapshot(node.chain()) == before);
  EXPECT_EQ(node.result("eth_getBalance", "[" + q(no_receive) + "]"), "0x0");

  // A peer takes every block and reaches the same state; so does a replay of
  // the blocks alone.
  const auto& blocks = node.chain().blocks;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    auto status = zchain::add_peer_block(peer.chain(), blocks[i]);
    ASSERT_TRUE(status.ok()) << "block " << blocks[i].index << ": " << status.error();
  }
  const std::string root = zchain::compute_state_root(node.chain());
  EXPECT_EQ(zchain::compute_state_root(peer.chain()), root);
  EXPECT_EQ(peer.result("eth_getTransactionReceipt", "[" + receipt["transactionHash"].dump() + "]"), receipt);
  ASSERT_TRUE(node.store().remove_range("state:", "state;").ok());
  node.reopen();
  EXPECT_EQ(zchain::compute_state_root(node.chain()), root);
  EXPECT_EQ(node.result("eth_getTransactionReceipt", "[" + receipt["transactionHash"].dump() + "]"), receipt);
}

}  // namespace
}  // namespace zapi::eth_testing
