// Wallet transactions under Ethereum's rules for value and gas: typed
// envelopes, fees as gas used × effective price agreeing with receipts, block
// gas and balances to the wei; the refusals that change nothing; one balance
// per address across the native and EVM sides; the block the EVM sees; and a
// peer that applies the same blocks ending in the same state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

constexpr ztypes::Amount kGwei = 1'000'000'000;

ztx::RawEthTx typed(std::uint8_t type, std::uint64_t nonce, std::uint64_t gas, const Bytes& to, ztypes::Amount value,
                    Bytes data = {}) {
  ztx::RawEthTx tx;
  tx.type = type;
  tx.chain_id = kChainId;
  tx.nonce = nonce;
  tx.gas_limit = gas;
  tx.to = to;
  tx.value = value;
  tx.data = std::move(data);
  tx.gas_price = kGwei;
  tx.max_fee_per_gas = 3 * kGwei;
  tx.max_priority_fee_per_gas = kGwei;
  return tx;
}

const std::string kReceivedTopic(64, 'a');
// A plain payment logs its value under kReceivedTopic and is kept; a call with
// a 20-byte address as data sends the contract's whole balance there.
Bytes payable_contract() {
  return *ztypes::hex_decode("3615601857" "6000600060006000" "47" "600035" "60601c" "5af15000"
                             "5b34600052" "7f" + kReceivedTopic + "60206000a100");
}
// Logs the chain id, number, timestamp and base fee it sees.
Bytes block_probe() { return *ztypes::hex_decode("46600052" "43602052" "42604052" "48606052" "60806000a0" "00"); }
// Loops until its gas runs out.
Bytes endless_loop() { return *ztypes::hex_decode("5b600056"); }

class WalletFees : public ::testing::Test {
 protected:
  void SetUp() override { node.fund(wallet.native, 10 * kCoin); }

  ztypes::Amount balance(const std::string& address) { return zchain::balance_of(node.chain(), address); }
  ztypes::Amount eth_balance(const std::string& evm) {
    return static_cast<ztypes::Amount>(quantity(node.result("eth_getBalance", "[" + q(evm) + "]")));
  }
  json send(const Bytes& raw) { return node.call("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]"); }
  // Sends, expects it sealed; its receipt.
  json sent(const Bytes& raw) {
    const json answer = send(raw);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return node.result("eth_getTransactionReceipt", "[" + q(answer.value("result", "")) + "]");
  }
  // Deploys `runtime` with the wallet's next nonce; its "0x" address.
  std::string deploy(const Bytes& runtime) {
    const json receipt = sent(wallet.sign_typed(typed(2, nonce++, 200'000, {}, 0, deployer(runtime))));
    EXPECT_EQ(receipt["status"], "0x1") << receipt.dump();
    return receipt.value("contractAddress", "");
  }

  EthNode node;
  Wallet wallet{0x51};
  std::uint64_t nonce = 0;
};

// Each kind of payment charges its gas used at its effective price, and the
// receipt, the transaction object, the block and the balances agree to the wei.
TEST_F(WalletFees, TypedPaymentsAgreeWithTheirReceipts) {
  const Bytes receiver(20, 0x71);
  const std::string receiver_native = "zPub" + ztypes::hex_encode(receiver);
  ztx::RawEthTx fee_market = typed(2, 0, 21'000, receiver, kCoin);  // pays 1 + 1 gwei
  ztx::RawEthTx access_list = typed(1, 1, 40'000, receiver, kCoin);
  access_list.gas_price = 2 * kGwei;
  access_list.access_list = {{Bytes(20, 0x11), {Bytes(32, 1), Bytes(32, 2)}}};
  ztx::RawEthTx capped = typed(2, 2, 50'000, receiver, kCoin);  // the max fee caps base + tip
  capped.max_fee_per_gas = kGwei + 5;
  capped.max_priority_fee_per_gas = kGwei;
  struct Case {
    const char* name;
    ztx::RawEthTx tx;
    std::uint64_t gas_used;
    ztypes::Amount price;
  } cases[] = {
      {"fee market", fee_market, 21'000, 2 * kGwei},
      {"access list", access_list, 21'000 + 2'400 + 2 * 1'900, 2 * kGwei},
      {"fee market with a small cap", capped, 21'000, kGwei + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ztypes::Amount sender_before = balance(wallet.native), receiver_before = balance(receiver_native);
    const json receipt = sent(wallet.sign_typed(c.tx));
    EXPECT_EQ(receipt["status"], "0x1");
    EXPECT_EQ(receipt["type"], "0x" + std::to_string(c.tx.type));
    EXPECT_EQ(quantity(receipt["gasUsed"]), c.gas_used);
    EXPECT_EQ(quantity(receipt["cumulativeGasUsed"]), c.gas_used);
    EXPECT_EQ(static_cast<ztypes::Amount>(quantity(receipt["effectiveGasPrice"])), c.price);
    const ztypes::Amount fee = c.price * c.gas_used;
    EXPECT_EQ(balance(wallet.native), sender_before - kCoin - fee);
    EXPECT_EQ(balance(receiver_native), receiver_before + kCoin - kCoin / 10'000);

    const json tx = node.result("eth_getTransactionByHash", "[" + receipt["transactionHash"].dump() + "]");
    EXPECT_EQ(tx["type"], receipt["type"]);
    EXPECT_EQ(tx["chainId"], "0x52736851");
    EXPECT_EQ(quantity(tx["gas"]), c.tx.gas_limit);
    EXPECT_EQ(static_cast<ztypes::Amount>(quantity(tx["gasPrice"])), c.price);
    EXPECT_EQ(tx["yParity"], tx["v"]);
    EXPECT_EQ(tx["accessList"].size(), c.tx.access_list.size());
    if (c.tx.type == 2) {
      EXPECT_EQ(static_cast<ztypes::Amount>(quantity(tx["maxFeePerGas"])), c.tx.max_fee_per_gas);
      EXPECT_EQ(static_cast<ztypes::Amount>(quantity(tx["maxPriorityFeePerGas"])), c.tx.max_priority_fee_per_gas);
    }
    const json block = node.result("eth_getBlockByNumber", "[" + receipt["blockNumber"].dump() + ", false]");
    EXPECT_EQ(block["gasUsed"], receipt["gasUsed"]);
  }
  // A legacy payment with room to spare pays only the gas it used.
  const ztypes::Amount before = balance(wallet.native);
  const json legacy = sent(wallet.sign({.nonce = 3, .gas_limit = 90'000, .to = receiver, .value = 1}, kChainId));
  EXPECT_EQ(legacy["gasUsed"], "0x5208");
  EXPECT_EQ(legacy["type"], "0x0");
  EXPECT_EQ(balance(wallet.native), before - 1 - 21'000 * kGwei);
}

// What a transaction may ask for is checked before anything moves.
TEST_F(WalletFees, RefusalsChangeNothing) {
  const Bytes to(20, 0x72);
  auto legacy = [&](Wallet::Tx tx) { return wallet.sign(tx, kChainId); };
  ztx::RawEthTx under_base = typed(2, 0, 21'000, to, 1);
  under_base.max_fee_per_gas = kGwei - 1;
  under_base.max_priority_fee_per_gas = 0;
  ztx::RawEthTx tip_above_cap = typed(2, 0, 21'000, to, 1);
  tip_above_cap.max_fee_per_gas = 2 * kGwei;
  tip_above_cap.max_priority_fee_per_gas = 2 * kGwei + 1;
  ztx::RawEthTx other_chain = typed(2, 0, 21'000, to, 1);
  other_chain.chain_id = 1383295058;
  Bytes trailing = legacy({.nonce = 0, .to = to, .value = 1});
  trailing.push_back(0x00);
  struct Case {
    const char* name;
    Bytes raw;
    int code;
    std::string message;
  } cases[] = {
      {"gas above the block gas limit", legacy({.gas_limit = 30'000'001, .to = to, .value = 1}), -32000,
       "exceeds block gas limit: gas 30000001, block gas limit 30000000"},
      {"gas price below the base fee", legacy({.gas_price = kGwei - 1, .to = to, .value = 1}), -32000,
       "max fee per gas less than block base fee: maxFeePerGas 999999999, baseFee 1000000000"},
      {"max fee below the base fee", wallet.sign_typed(under_base), -32000,
       "max fee per gas less than block base fee: maxFeePerGas 999999999, baseFee 1000000000"},
      {"tip above the max fee", wallet.sign_typed(tip_above_cap), -32000,
       "max priority fee per gas higher than max fee per gas"},
      {"gas below the intrinsic gas", legacy({.gas_limit = 20'999, .to = to, .value = 1}), -32000,
       "intrinsic gas too low: gas 20999, minimum needed 21000"},
      {"data not paid for", legacy({.to = to, .value = 1, .data = {1, 0}}), -32000,
       "intrinsic gas too low: gas 21000, minimum needed 21020"},
      {"nonce 2^64 - 1", legacy({.nonce = UINT64_MAX, .to = to, .value = 1}), -32000, "nonce has max value"},
      {"value above the balance", legacy({.to = to, .value = 10 * kCoin}), -32000,
       "insufficient funds for gas * price + value: balance 10000000000000000000, cost 10000021000000000000"},
      {"gas limit × price above the balance", legacy({.gas_price = 400 * kGwei, .gas_limit = 30'000'000, .to = to}),
       -32000, "insufficient funds for gas * price + value: balance 10000000000000000000, cost 12000000000000000000"},
      {"signed for another chain", wallet.sign_typed(other_chain), -32000,
       "Signature recovery failed: Invalid chain id: 1383295058 (expected 1383295057)"},
      {"bytes after the transaction", trailing, -32602,
       "RLP decode error: RLP list decode: Trailing bytes after the transaction"},
      {"blob transaction", Bytes{0x03, 0xc0}, -32602, "RLP decode error: Transaction type 0x03 not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Snapshot before = snapshot(node.chain());
    const json answer = send(c.raw);
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(answer["error"]["message"], c.message);
    EXPECT_EQ(snapshot(node.chain()), before);
  }
  // Once taken, the same bytes are known and the nonce is used.
  const Bytes good = legacy({.to = to, .value = 1});
  ASSERT_TRUE(send(good).contains("result"));
  const Snapshot after = snapshot(node.chain());
  EXPECT_EQ(send(good)["error"]["message"], "already known");
  EXPECT_EQ(send(legacy({.to = to, .value = 2}))["error"]["message"], "nonce too low: expected at least 1");
  EXPECT_EQ(snapshot(node.chain()), after);
}

// Coins a promotion holds pay for no wallet transaction, however it is sent.
TEST_F(WalletFees, PromotionLockedCoinsStayLocked) {
  node.chain().promo.promo_locked[wallet.native].bonus_locked = 10 * kCoin - kCoin / 10;
  const Bytes wzanvo = address_bytes("0x0000000000000000000000000000000000001001");
  const Snapshot before = snapshot(node.chain());
  const json refused = send(wallet.sign({.gas_limit = 100'000, .to = wzanvo, .value = 9 * kCoin / 10,
                                         .data = {0xd0, 0xe3, 0x0d, 0xb0}},
                                        kChainId));
  EXPECT_EQ(refused["error"]["message"],
            "insufficient funds for gas * price + value: balance 100000000000000000, cost 900100000000000000");
  EXPECT_EQ(snapshot(node.chain()), before);
  // What is not held still pays.
  EXPECT_EQ(sent(wallet.sign({.gas_limit = 100'000, .to = wzanvo, .value = kCoin / 20, .data = {0xd0, 0xe3, 0x0d, 0xb0}},
                             kChainId))["status"],
            "0x1");
}

// What the EVM moves is in the balances every method answers, and the key of
// an account credited inside the EVM spends it.
TEST_F(WalletFees, OneBalanceAcrossBothSides) {
  const Bytes plain(20, 0x73);
  const std::string plain_evm = hex0x(plain);
  // Value with data to an account without code reaches it.
  const json with_data = sent(wallet.sign_typed(typed(2, nonce++, 60'000, plain, 10'000'000'000'000'000ULL, {0x12, 0x34})));
  EXPECT_EQ(with_data["status"], "0x1");
  EXPECT_EQ(quantity(with_data["gasUsed"]), 21'000u + 2 * 16);
  EXPECT_EQ(eth_balance(plain_evm), 10'000'000'000'000'000ULL);
  EXPECT_EQ(balance("zPub" + ztypes::hex_encode(plain)), 10'000'000'000'000'000ULL);

  // A plain payment to a contract runs it: it logs and keeps the coins.
  const std::string contract = deploy(payable_contract());
  const json paid = sent(wallet.sign_typed(typed(2, nonce++, 60'000, address_bytes(contract), 1'000'000'000'000'000)));
  EXPECT_EQ(paid["status"], "0x1");
  ASSERT_EQ(paid["logs"].size(), 1u);
  EXPECT_EQ(paid["logs"][0]["topics"][0], "0x" + kReceivedTopic);
  EXPECT_EQ(eth_balance(contract), 1'000'000'000'000'000u);

  // The contract pays a fresh key everything it holds; that key spends it.
  const Wallet payee(0x52);
  const json payout = sent(wallet.sign_typed(typed(2, nonce++, 100'000, address_bytes(contract), 0, address_bytes(payee.evm))));
  EXPECT_EQ(payout["status"], "0x1");
  EXPECT_EQ(eth_balance(contract), 0u);
  EXPECT_EQ(balance(payee.native), 1'000'000'000'000'000u);
  const json spent = sent(payee.sign({.to = plain, .value = 100'000'000'000'000}, kChainId));
  EXPECT_EQ(spent["status"], "0x1");
  EXPECT_EQ(balance(payee.native), 1'000'000'000'000'000u - 100'000'000'000'000 - 21'000 * kGwei);

  // A plain payment to WZANVO wraps; the contract holds the coins and pays them back.
  const std::string wzanvo = "0x0000000000000000000000000000000000001001";
  const ztypes::Amount before = balance(wallet.native);
  const json wrap = sent(wallet.sign_typed(typed(2, nonce++, 60'000, address_bytes(wzanvo), 5'000'000)));
  EXPECT_EQ(wrap["status"], "0x1");
  EXPECT_EQ(wrap["logs"].size(), 2u);
  EXPECT_EQ(eth_balance(wzanvo), 5'000'000u);
  const std::string balance_of = "0x70a08231" + std::string(24, '0') + wallet.evm.substr(2);
  EXPECT_EQ(quantity(node.result("eth_call", "[{\"to\":" + q(wzanvo) + ",\"data\":" + q(balance_of) + "}]")), 5'000'000u);
  Bytes withdraw = {0x2e, 0x1a, 0x7d, 0x4d};
  withdraw.resize(36, 0);
  withdraw[33] = 0x4c, withdraw[34] = 0x4b, withdraw[35] = 0x40;  // 5,000,000
  const json unwrap = sent(wallet.sign_typed(typed(2, nonce++, 60'000, address_bytes(wzanvo), 0, withdraw)));
  EXPECT_EQ(unwrap["status"], "0x1");
  EXPECT_EQ(eth_balance(wzanvo), 0u);
  const ztypes::Amount fees = (quantity(wrap["gasUsed"]) + quantity(unwrap["gasUsed"])) * 2 * kGwei;
  EXPECT_EQ(balance(wallet.native), before - fees);
}

// A run that uses every gas of the block's limit pays for all of it.
TEST_F(WalletFees, ThirtyMillionGasLoopPaysItsFee) {
  const std::string loop = deploy(endless_loop());
  const ztypes::Amount before = balance(wallet.native);
  const json receipt = sent(wallet.sign({.nonce = nonce++, .gas_limit = zcore::kBlockGasLimit, .to = address_bytes(loop)},
                                        kChainId));
  EXPECT_EQ(receipt["status"], "0x0");
  EXPECT_EQ(quantity(receipt["gasUsed"]), zcore::kBlockGasLimit);
  EXPECT_EQ(balance(wallet.native), before - zcore::kBlockGasLimit * kGwei);
}

// A peer applying the producer's blocks, and the producer opened again, end
// with the same balances, state root and receipts: the EVM saw the block
// being sealed (its chain id, number, time and base fee) on both, and a zWBTC
// mint by the chain's minter is kept on both while anyone else's fails.
TEST_F(WalletFees, PeerAndRestartAgree) {
  EthNode follower;
  const Wallet stranger(0x53);
  follower.fund(wallet.native, 10 * kCoin);
  for (EthNode* n : {&node, &follower}) {
    n->fund(stranger.native, kCoin);
    // As if the chain's settings named the wallet a minter, on every node alike.
    zvm::Address minter{};
    const Bytes bytes = address_bytes(wallet.evm);
    std::copy(bytes.begin(), bytes.end(), minter.begin());
    zvm::evm_state_of(*n->chain().evm)->zwbtc_minters.insert(minter);
  }
  const std::string probe = deploy(block_probe());
  const json seen = sent(wallet.sign_typed(typed(2, nonce++, 60'000, address_bytes(probe), 0)));
  ASSERT_EQ(seen["logs"].size(), 1u);
  const auto& tip = node.chain().blocks.back();
  EXPECT_EQ(seen["logs"][0]["data"],
            fmt::format("0x{:064x}{:064x}{:064x}{:064x}", kChainId, tip.index, tip.timestamp.seconds, zcore::kBaseFeePerGas));

  const Bytes zwbtc = address_bytes("0x0000000000000000000000000000000000001003");
  Bytes mint = {0x40, 0xc1, 0x0f, 0x19};
  mint.resize(68, 0);
  std::copy(zwbtc.begin(), zwbtc.end(), mint.begin() + 16);
  mint[67] = 9;
  std::vector<json> receipts = {seen};
  receipts.push_back(sent(wallet.sign_typed(typed(2, nonce++, 100'000, zwbtc, 0, mint))));
  receipts.push_back(sent(stranger.sign({.gas_limit = 100'000, .to = zwbtc, .data = mint}, kChainId)));
  receipts.push_back(sent(wallet.sign_typed(typed(1, nonce++, 60'000, address_bytes(probe), 0))));
  EXPECT_EQ(receipts[1]["status"], "0x1");
  EXPECT_EQ(receipts[2]["status"], "0x0");

  for (std::size_t i = 1; i < node.chain().blocks.size(); ++i) {
    auto s = zchain::add_peer_block(follower.chain(), node.chain().blocks[i]);
    ASSERT_TRUE(s.ok()) << "block " << i << ": " << s.error();
  }
  node.reopen();
  for (EthNode* n : {&node, &follower}) {
    EXPECT_EQ(n->chain().ledger.balances, node.chain().ledger.balances);
    EXPECT_EQ(zchain::compute_state_root(n->chain()), zchain::compute_state_root(follower.chain()));
    for (const json& r : receipts)
      EXPECT_EQ(n->result("eth_getTransactionReceipt", "[" + r["transactionHash"].dump() + "]"), r);
  }
}

// A peer's block holding a wallet transaction that breaks the rules is refused
// whole, as the submission would have refused the transaction.
TEST_F(WalletFees, PeerBlocksFollowTheSameRules) {
  const Bytes to(20, 0x74);
  auto legacy = [&](Wallet::Tx tx) { return wallet.sign(tx, kChainId); };
  // It pays 1 gwei per gas at most, but offers 400: the balance must cover the offer.
  ztx::RawEthTx offer = typed(2, 0, 30'000'000, to, 0);
  offer.max_fee_per_gas = 400 * kGwei;
  offer.max_priority_fee_per_gas = 0;
  struct Case {
    const char* name;
    Bytes raw;
    std::string error;
  } cases[] = {
      {"gas above the block gas limit", legacy({.gas_limit = 30'000'001, .to = to, .value = 1}),
       "exceeds block gas limit: gas 30000001, block gas limit 30000000"},
      {"gas price below the base fee", legacy({.gas_price = 1, .to = to, .value = 1}),
       "max fee per gas less than block base fee: maxFeePerGas 1, baseFee 1000000000"},
      {"nonce 2^64 - 1", legacy({.nonce = UINT64_MAX, .to = to, .value = 1}), "nonce has max value"},
      {"max fee × gas above the balance", wallet.sign_typed(offer),
       "insufficient funds for gas * price + value: balance 10000000000000000000, cost 12000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ztx::read_raw_eth_tx(c.raw, kChainId);
    ASSERT_TRUE(read.ok()) << read.error();
    zblock::ZBlock block;
    block.index = node.chain().height;
    block.version = 1;
    block.previous_hash = node.chain().tip_hash;
    block.timestamp = node.chain().blocks.back().timestamp;
    block.transactions.push_back(read->tx());
    const Snapshot before = snapshot(node.chain());
    auto added = zchain::add_peer_block(node.chain(), block);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), c.error);
    EXPECT_EQ(snapshot(node.chain()), before);
  }
}

}  // namespace
}  // namespace zapi::eth_testing
