// The Ethereum methods over a real chain: chain answers, block objects, the
// block tag rule, wallet transactions (refusals, nonces, receipts), contract
// calls and creations, logs, peers and restarts.
#include <gtest/gtest.h>

#include <map>

#include "eth_node.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/methods_eth.hpp"
#include "zapi/router.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/rlp.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "znet/network.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

// Serves two ends below: it is the value expected in block fields that carry no hash of their own,
// such as the genesis parent, and the hash that must match no transaction in the lookup tests.
const std::string kZeroHash = "0x" + std::string(64, '0');


// Runs the argument-free methods on two nodes that differ in chain id, then checks how
// eth_getBalance reads its params. The empty chain fixes the expected figures: height 0, no peers,
// not syncing.
TEST(EthChainAnswers, SimpleMethodsAndBalances) {
  EthNode main_node;
  // The default chain id is 1383295057, or 0x52736851. This node takes the next number, so an
  // answer that ignored the option would show up in both eth_chainId and net_version.
  EthNode test_node(NodeOptions{.chain_id = 1383295058});
  EXPECT_EQ(main_node.result("eth_chainId", "[]"), "0x52736851");
  EXPECT_EQ(test_node.result("eth_chainId", "null"), "0x52736852");
  EXPECT_EQ(test_node.result("net_version", "[]"), "1383295058");
  EXPECT_EQ(main_node.result("eth_gasPrice", "[]"), "0x3b9aca00");
  EXPECT_EQ(main_node.result("net_listening", "[]"), true);
  EXPECT_EQ(main_node.result("web3_clientVersion", "[]"), "Zanvo/v2.0.0/linux-x86_64/cpp");
  EXPECT_EQ(main_node.result("eth_blockNumber", "[]"), "0x0");
  EXPECT_EQ(main_node.result("net_peerCount", "[]"), "0x0");
  EXPECT_EQ(main_node.result("eth_syncing", "[]"), false);

  const std::string digits = "abcdef0123456789abcdef0123456789abcdef01";
  // The balance is stored under the native "zPub" form and read back through the "0x" form, so
  // both spellings must reach one account. One kCoin is 10^18 units, which is the
  // 0xde0b6b3a7640000 expected below.
  main_node.fund("zPub" + digits, kCoin);
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string params;
    json want;  // a string result, or the error message
    bool error = false;
  };
  // The first two rows name the funded account in two ways: upper-case hex in an array, and an
  // object with the native address. Dropping one digit leaves 39, which is refused, while a
  // well-formed address nobody funded answers 0x0. A bare string is refused because the address
  // has to sit inside an array or an object.
  const Case cases[] = {
      {"[" + q("0x" + upper) + ",\"latest\"]", "0xde0b6b3a7640000"},
      {"{\"address\":" + q("zPub" + digits) + "}", "0xde0b6b3a7640000"},
      {"[" + q("0x" + digits.substr(1)) + "]", "Invalid params: address must be 20 bytes of hex", true},
      {"[" + q("0x" + std::string(40, '7')) + "]", "0x0"},
      {"[]", "Invalid params: expected [address, block]", true},
      {"[42]", "Invalid params: expected [address, block]", true},
      {q("0x" + digits), "Invalid params: expected [address, block]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // Uses call rather than result because some rows expect an error, and the whole answer is
    // needed to read its code and message.
    json answer = main_node.call("eth_getBalance", c.params);
    if (c.error) {
      EXPECT_EQ(answer["error"]["code"], -32602);
      EXPECT_EQ(answer["error"]["message"], c.want);
    } else {
      EXPECT_EQ(answer["result"], c.want);
    }
  }
}

// eth_syncing answers what the peer layer's sync status says: a height a
// peer only claims, or one of a peer no longer connected, moves nothing.
TEST(EthChainAnswers, SyncingFollowsThePeerLayersStatus) {
  EthNode node;
  ztest::CaptureSink net_log;
  auto network = std::make_shared<util::Shared<znet::Network>>(
      znet::new_network(node.record(), {}, &znet::system_net_clock(), &net_log));
  // Hands the node a network built here, so the test can shape the peer table by hand while
  // eth_syncing reads the same object.
  node.state().network = network;
  const auto with_net = [&](auto&& work) { return network->with(work); };
  // The peer is registered before its connection entry is opened. The returned queue is kept
  // because closing the entry at the end needs it.
  auto queue = with_net([](znet::Network& net) {
    // The local height comes from the peer layer, not from the chain, which is still at genesis.
    // That is why currentBlock is 0x5 below.
    znet::set_local_height(net, 5);
    znet::register_peer(net, "a:1");
    return znet::open_connection_entry(net, "a:1");
  });
  // Changes the two facts the sync status depends on, going through the network's guard first and
  // the peer table's guard inside it.
  const auto set_peer = [&](std::uint64_t height, bool delivered) {
    with_net([&](znet::Network& net) {
      net.peers->with([&](znet::PeerTable& peers) {
        peers.at("a:1").height = height;
        peers.at("a:1").delivered = delivered;
      });
    });
  };
  // The peer claims 1,000 blocks but has delivered nothing, so the claim does not count.
  set_peer(1'000, false);
  EXPECT_EQ(node.result("eth_syncing", "[]"), false);
  // With the local height at 5, a peer at 15 is ten blocks ahead and the node still counts as
  // synced. At 16 the gap is eleven and the answer becomes an object. Moving the threshold breaks
  // one of these two checks.
  set_peer(15, true);
  EXPECT_EQ(node.result("eth_syncing", "[]"), false);
  set_peer(16, true);
  EXPECT_EQ(node.result("eth_syncing", "[]"),
            json::parse(R"({"currentBlock":"0x5","highestBlock":"0x10","startingBlock":"0x0"})"));
  // The delivered height of 16 stops counting once the connection is closed, so the answer returns
  // to false without any change to the local height.
  with_net([&](znet::Network& net) { znet::close_connection_entry(net, "a:1", queue); });
  EXPECT_EQ(node.result("eth_syncing", "[]"), false);
}

// Checks the pure parsing and formatting helpers without a node. An empty optional means that the
// text is no block reference at all.
TEST(EthViews, BlockTagRuleAndQuantities) {
  struct Tag {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // The latest height is passed in as 7, so four of the five tags resolve to 7 and "earliest" to
  // 0. Tags are case-sensitive but hex digits are not, and leading zeros are accepted. The largest
  // 64-bit number is read; one more is refused instead of wrapping round to 0.
  const Tag tags[] = {
      {"earliest", 0}, {"latest", 7}, {"pending", 7}, {"safe", 7}, {"finalized", 7}, {"Latest", std::nullopt},
      {"Finalized", std::nullopt}, {"0x10", 16}, {"0x010", 16}, {"0xA", 10},
      // Only "0x" and hex digits: no decimal, no bare hex, no sign, one prefix.
      {"90", std::nullopt}, {"ff", std::nullopt}, {"0x0x10", std::nullopt}, {"+ff", std::nullopt},
      {"0x+ff", std::nullopt}, {" 0x1", std::nullopt}, {"0x1 ", std::nullopt},
      {"0x", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"0X1", std::nullopt},
      {"0xffffffffffffffff", UINT64_MAX}, {"0x10000000000000000", std::nullopt}, {"0xzz", std::nullopt},
  };
  for (const auto& t : tags) EXPECT_EQ(parse_block_tag(t.text, 7), t.want) << t.text;

  // An Amount is 128 bits wide, so its largest value prints as 32 hex digits. Formatting through a
  // 64-bit type would cut it to 16.
  EXPECT_EQ(eth_quantity(~static_cast<ztypes::Amount>(0)), "0x" + std::string(32, 'f'));
}

// The base fee, gas limit and a native transfer's gas are chain rules: every
// answer that shows one agrees with the rule, so changing it changes them all.
TEST(EthViews, ProtocolFiguresAreTheChainRules) {
  EthNode node;
  node.fund("zPub" + std::string(40, '1'), kCoin);
  // The expected texts are derived from the zcore constants instead of being written out, so this
  // test follows a change of the rule and fails for an answer that keeps its own copy.
  const std::string base_fee = eth_quantity(zcore::kBaseFeePerGas);
  EXPECT_EQ(node.result("eth_gasPrice", "[]"), base_fee);
  const json block = node.result("eth_getBlockByNumber", "[\"latest\",true]");
  EXPECT_EQ(block["baseFeePerGas"], base_fee);
  EXPECT_EQ(block["gasLimit"], eth_quantity(zcore::kBlockGasLimit));
  // No payment has been sent, so the latest block is genesis. The row checked next must exist
  // there, hence the ASSERT before indexing.
  ASSERT_FALSE(block["transactions"].empty());
  EXPECT_EQ(block["transactions"][0]["gasPrice"], base_fee);
  EXPECT_EQ(block["transactions"][0]["gas"], eth_quantity(zcore::kTxBaseGas));
  // One block is asked for and two fees come back: eth_feeHistory also gives the base fee of the
  // block after the newest one in the range.
  EXPECT_EQ(node.result("eth_feeHistory", "[\"0x1\",\"latest\"]")["baseFeePerGas"], json({base_fee, base_fee}));
  // The router wants a shared_ptr, but the node owns its state. The empty deleter keeps the
  // pointer from freeing it, so the node must outlive the router.
  auto state = std::shared_ptr<node::AppState>(&node.state(), [](node::AppState*) {});
  zapi::http::Request status;
  status.method = "GET";
  status.target = status.path = "/api/wallet/network/status";
  status.remote_is_loopback = true;
  zapi::http::Reply reply = build_router(state)(std::move(status));
  // A handler may reply at once or hand back deferred work. Both are turned into a Response here,
  // by running the deferred call when there is no immediate one.
  auto* now = std::get_if<zapi::http::Response>(&reply);
  const zapi::http::Response answer = now ? std::move(*now) : std::get<zapi::http::Deferred>(reply)();
  EXPECT_EQ(json::parse(answer.body)["gasPrice"], base_fee);
}

// Builds a block by hand and checks the figures derived from it, so no chain or store is involved.
TEST(EthViews, BlockObjectFigures) {
  zblock::ZBlock block;
  block.index = 5;
  block.previous_hash = "zTx" + std::string(64, 'a');
  // The seconds are 0x69a97040 in hex. The second member, 500,000,000, must leave no trace in the
  // block's timestamp.
  block.timestamp = ztypes::UtcTime{1772712000, 500'000'000};
  // Three transfers at 21,000 gas make 63,000, which is the 0xf618 expected as gasUsed.
  for (int i = 0; i < 3; ++i) {
    ztx::ZTx tx;
    tx.sender = "genesis";
    tx.receiver = "zPub" + std::string(40, '1');
    tx.amount = kCoin;
    tx.nonce = 9;
    block.transactions.push_back(tx);
  }
  const json object = eth_block_object(block, zblock::hash_block(block), true, {});
  // Pins the number of members, so adding or dropping a field of the block object has to be a
  // deliberate change here too.
  EXPECT_EQ(object.size(), 21u);
  EXPECT_EQ(object["gasUsed"], "0xf618");
  EXPECT_EQ(object["size"], "0x230");
  EXPECT_EQ(object["number"], "0x5");
  EXPECT_EQ(object["timestamp"], "0x69a97040");
  // The state and transactions roots are reported as zero hashes, and the bloom as 512 zero digits
  // (256 bytes). A client cannot verify anything against them.
  EXPECT_EQ(object["stateRoot"], kZeroHash);
  EXPECT_EQ(object["logsBloom"], "0x" + std::string(512, '0'));
  EXPECT_EQ(object["transactionsRoot"], kZeroHash);
  EXPECT_EQ(object["parentHash"], "0x" + std::string(64, 'a'));
  const json& tx = object["transactions"][2];
  // The sender "genesis" is not an address, so the view shows a fixed one in its place: 38 zeros
  // followed by "ee".
  EXPECT_EQ(tx["from"], "0x" + std::string(38, '0') + "ee");
  EXPECT_EQ(tx["nonce"], "0x9");
  EXPECT_EQ(tx["transactionIndex"], "0x2");
  EXPECT_EQ(tx["value"], "0xde0b6b3a7640000");
  // Index 2 is the last transaction, so its cumulative gas covers all three and equals the block's
  // gasUsed.
  EXPECT_EQ(eth_built_receipt(block, zblock::hash_block(block), 2)["cumulativeGasUsed"], "0xf618");
  // The members are written in byte order.
  EXPECT_EQ(object.dump().substr(0, 18), "{\"baseFeePerGas\":\"");
}

TEST(EthBlocks, LookupsByNumberAndHash) {
  EthNode node;
  Wallet wallet(0x21);
  node.fund(wallet.native, 10 * kCoin);
  auto raw = wallet.sign({.to = Bytes(20, 0x35), .value = kCoin}, 1383295057);
  // Sending the payment produces block 1, which gives the cases a tip that differs from genesis
  // and has a transaction in it.
  ASSERT_TRUE(node.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]").is_string());
  // Native hashes start with "zTx". Cutting those three characters and putting "0x" in front gives
  // the Ethereum spelling of the same hash.
  const std::string tip_hash = "0x" + node.chain().tip_hash.substr(3);

  struct Case {
    std::string method, params;
    std::optional<std::string> hash;  // none: null
    // Whether the transactions are expected as objects instead of as plain hashes.
    bool full = false;
  };
  // When the flag is left out the two methods differ: a lookup by number lists hashes, a lookup by
  // hash gives full objects. The hash may come with "0x", bare, or with the native "zTx" prefix. A
  // number above the tip or an unknown hash answers null, not an error.
  const Case cases[] = {
      {"eth_getBlockByNumber", "[]", tip_hash},
      {"eth_getBlockByNumber", "[\"0x1\", true]", tip_hash, true},
      {"eth_getBlockByNumber", "[\"0x0\", false]", kGenesisHash},
      {"eth_getBlockByNumber", "[\"earliest\"]", kGenesisHash},
      {"eth_getBlockByNumber", "[\"pending\"]", tip_hash},
      // A sealed block is final.
      {"eth_getBlockByNumber", "[\"safe\"]", tip_hash},
      {"eth_getBlockByNumber", "[\"finalized\"]", tip_hash},
      {"eth_getBlockByNumber", "[\"0x2\"]", std::nullopt},
      {"eth_getBlockByHash", "[" + q(tip_hash) + "]", tip_hash, true},
      {"eth_getBlockByHash", "[" + q(tip_hash.substr(2)) + ", false]", tip_hash},
      {"eth_getBlockByHash", "[" + q("zTx" + tip_hash.substr(2)) + ", false]", tip_hash},
      // Hex digits are read whatever their case.
      {"eth_getBlockByHash", "[\"0x652990B4E20E77E7C8945E8B936776A98A90DE2990F956942F38E3EB52BC5293\"]", kGenesisHash, true},
      {"eth_getBlockByHash", "[" + q("0x" + std::string(63, '0') + "1") + "]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const json block = node.result(c.method, c.params);
    if (!c.hash) {
      EXPECT_TRUE(block.is_null());
      continue;
    }
    ASSERT_TRUE(block.is_object());
    EXPECT_EQ(block["hash"], *c.hash);
    if (!block["transactions"].empty()) EXPECT_EQ(block["transactions"][0].is_object(), c.full);
  }
  const json genesis = node.result("eth_getBlockByNumber", "[\"0x0\", false]");
  EXPECT_EQ(genesis["parentHash"], kZeroHash);
  EXPECT_EQ(genesis["number"], "0x0");
  // Another spelling of a tag, or a number that does not read, is refused rather than taken for block 0.
  for (const char* text : {"Latest", "SAFE", "0xzz", "0x", "-1"}) {
    // Uses call because a refusal is expected. The message must repeat the text as it was sent,
    // without changing its case.
    const json answer = node.call("eth_getBlockByNumber", "[" + q(text) + "]");
    EXPECT_EQ(answer["error"]["code"], -32602) << text;
    EXPECT_EQ(answer["error"]["message"], std::string("Invalid params: invalid block number or tag: ") + text);
  }
}

// Works from fixed signed bytes instead of the Wallet helper, so the decoded sender, the resulting
// hash and the fees are checked against values the test does not compute with the same code.
TEST(EthRawTransactions, KnownRowsOnTheMainNetwork) {
  EthNode node;
  const std::string signer = "zPub9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f";
  const std::string receiver = "zPub3535353535353535353535353535353535353535";
  node.fund(signer, 10 * kCoin);
  const std::string row1 =
      "0xf86f80843b9aca00825208943535353535353535353535353535353535353535880de0b6b3a76400008084a4e6d0c6a013609b5be6a61"
      "2d61cdf35a198e116b6a2b071b9256c8ea35873bc2cdc073a36a00dcfb073e7234b60817c18c1fe1356d883cb3f864f17ca4df34ca8f5f"
      "18a7547";
  const std::string high_s =
      "0xf86f80843b9aca00825208943535353535353535353535353535353535353535880de0b6b3a76400008084a4e6d0c5a013609b5be6a61"
      "2d61cdf35a198e116b6a2b071b9256c8ea35873bc2cdc073a36a0f2304f8c18dcb49f7e83e73e01eca92636e39d606030d5edcc85b596d"
      "eabcbfa";
  EXPECT_EQ(node.result("eth_sendRawTransaction", "[" + q(row1) + "]"),
            "0x3f46e840dae0cdda4e5d96a6e43d0ce7b7745bca6927b66e5179b1faeb803c5b");
  const ztypes::Amount after_first = zchain::balance_of(node.chain(), signer);
  // The sender pays the value plus 21,000 gas at 1,000,000,000 units, which is 21,000,000,000,000
  // on top of one coin.
  EXPECT_EQ(after_first, 10 * kCoin - kCoin - 21'000'000'000'000);
  // The receiver gets one ten-thousandth less than was sent: 10^14 units out of 10^18 are held
  // back.
  EXPECT_EQ(zchain::balance_of(node.chain(), receiver), kCoin - kCoin / 10'000);

  struct Refusal {
    std::string params;
    int code;
    std::string message;
  };
  // These run after row1 has been accepted, which is why its repeat is "already known". Input that
  // cannot be decoded gets -32602; a transaction that was read and then turned down gets -32000.
  const Refusal refusals[] = {
      {"[" + q(row1) + "]", -32000, "already known"},
      // The same signed payment with a byte after it would have another id.
      {"[" + q(row1 + "00") + "]", -32602, "RLP decode error: RLP list decode: Trailing bytes after the transaction"},
      {"[" + q(high_s) + "]", -32000, "Signature recovery failed: Invalid signature: non-canonical s"},
      {"[\"0x\"]", -32602, "RLP decode error: RLP list decode: Empty RLP data"},
      {"[\"0xc0\"]", -32602, "RLP decode error: Expected 9 RLP fields, got 0"},
      {"[\"0xf90100\"]", -32602, "RLP decode error: RLP list decode: Short payload"},
      {"[\"0x123\"]", -32602, "Invalid hex encoding"},
      {"[]", -32602, "Invalid transaction format: expected RLP hex string or JSON object"},
      {"[42]", -32602, "Invalid transaction format: expected RLP hex string or JSON object"},
      {"[{\"sender\":\"" + signer + "\",\"receiver\":\"" + receiver +
           "\",\"amount\":\"1\",\"fee\":\"0\",\"nonce\":5,\"signature\":\"\",\"data_payload\":[]}]",
       -32000, "Signature verification failed"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.params);
    // Taken afresh for each row, so a refusal that still changed the chain is reported under its
    // own params.
    const Snapshot before = snapshot(node.chain());
    const json answer = node.call("eth_sendRawTransaction", r.params);
    EXPECT_EQ(answer["error"]["code"], r.code);
    EXPECT_EQ(answer["error"]["message"], r.message);
    EXPECT_EQ(snapshot(node.chain()), before);
  }
}

TEST(EthRawTransactions, WalletTransfersAreCountedAndFoundByEitherHash) {
  EthNode node;
  Wallet wallet(0x31);
  node.fund(wallet.native, 10 * kCoin);
  const std::string to = "0x" + std::string(40, '5');
  EXPECT_EQ(node.result("eth_getTransactionCount", "[" + q(wallet.evm) + ", \"latest\"]"), "0x0");
  std::string eth_hash;
  for (std::uint64_t nonce = 0; nonce < 2; ++nonce) {
    // One EIP-155 and one legacy signature.
    auto raw = wallet.sign({.nonce = nonce, .to = address_bytes(to), .value = kCoin},
                           nonce == 0 ? std::optional<std::uint64_t>(1383295057) : std::nullopt);
    // Overwritten on each pass, so after the loop it names the second payment, the one with nonce
    // 1.
    eth_hash = node.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]");
    // The Ethereum id is the Keccak-256 of the signed bytes exactly as sent, so a wallet can
    // compute it before it has any answer.
    const auto digest = ztypes::keccak_256(raw);
    EXPECT_EQ(eth_hash, hex0x(Bytes(digest.begin(), digest.end())));
    EXPECT_EQ(node.result("eth_getTransactionCount", "[" + q(wallet.evm) + "]"), nonce == 0 ? "0x1" : "0x2");
  }
  const auto& tip = node.chain().blocks.back();
  // The native id without its "zTx" prefix. It is a second name for the same payment, and both
  // must lead to the same receipt.
  const std::string native_digits = ztx::hash_tx(tip.transactions[0]).substr(3);
  // The last spelling has a doubled "0x" prefix. Transaction lookups put up with it, whereas a
  // block number written that way is refused.
  for (const std::string& hash : {eth_hash, native_digits, "0x0x" + eth_hash.substr(2)}) {
    SCOPED_TRACE(hash);
    const json receipt = node.result("eth_getTransactionReceipt", "[" + q(hash) + "]");
    EXPECT_EQ(receipt["status"], "0x1");
    // Whichever spelling was asked for, the answer carries the Ethereum hash, which is the one the
    // wallet knows.
    EXPECT_EQ(receipt["transactionHash"], eth_hash);
    const json tx = node.result("eth_getTransactionByHash", "[" + q(hash) + "]");
    EXPECT_EQ(tx["hash"], eth_hash);
    EXPECT_EQ(tx["nonce"], "0x1");
    EXPECT_EQ(tx["from"], wallet.evm);
    EXPECT_EQ(tx["gas"], "0x5208");
    // The second payment was signed without a chain id, so v is 0x1b or 0x1c, four characters. An
    // EIP-155 v for this chain id would be far longer.
    EXPECT_EQ(tx["v"].get<std::string>().size() <= 4, true);  // 27 or 28
  }
  // Hex digits are read whatever their case.
  std::string upper = eth_hash.substr(2);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(node.result("eth_getTransactionReceipt", "[" + q("0x" + upper) + "]")["transactionHash"], eth_hash);
  EXPECT_EQ(node.result("eth_getTransactionByHash", "[" + q("0x" + upper) + "]")["hash"], eth_hash);

  // A receiver of 19 bytes is refused before anything moves.
  const Snapshot before = snapshot(node.chain());
  // Nonce 2 is the next one expected, so the 19-byte receiver is the only thing left to refuse.
  auto short_to = wallet.sign({.nonce = 2, .to = Bytes(19, 0x35), .value = kCoin}, 1383295057);
  const json answer = node.call("eth_sendRawTransaction", "[" + q(hex0x(short_to)) + "]");
  EXPECT_EQ(answer["error"]["code"], -32602);
  EXPECT_EQ(answer["error"]["message"], "Invalid params: 'to' must be 20 bytes");
  EXPECT_EQ(snapshot(node.chain()), before);
}

// Runtime: one byte of call data stores 42 in slot 0 and logs kTopic; any other
// call data reverts.
const std::string kTopic = "1111111111111111111111111111111111111111111111111111111111111111";
// kTopic is spliced into the code itself, so the log checks compare against the same constant that
// the contract emits.
Bytes runtime_code() {
  return *ztypes::hex_decode("3660011460" "0b" "576000" "80" "fd" "5b" "602a" "6000" "55" "7f" + kTopic + "6000" "6000" "a1" "00");
}
// Puts a fixed creation prefix in front of the runtime. The eth_getCode checks then prove that the
// chain keeps the runtime alone, without this prefix.
Bytes init_code() {
  Bytes runtime = runtime_code();
  Bytes init = *ztypes::hex_decode("6038600c60003960386000f3");
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

// What deploy_and_call leaves behind for the tests: the contract's address and the Ethereum hashes
// of its three transactions, in the order they were sent.
struct ContractRun {
  std::string contract;       // "0x" address
  std::string deploy_hash;
  std::string call_hash;      // the successful call
  std::string revert_hash;    // the reverted call
};

// Deploys the contract, then sends one call that succeeds and one that reverts. It uses nonces 0,
// 1 and 2, so the wallet must be funded and must not have sent anything yet; a further transaction
// has to start at nonce 3.
ContractRun deploy_and_call(EthNode& node, const Wallet& wallet) {
  ContractRun run;
  // Leaving out the receiver is what makes this a contract creation.
  auto deploy = wallet.sign({.nonce = 0, .gas_limit = 300'000, .data = init_code()}, 1383295057);
  run.deploy_hash = node.result("eth_sendRawTransaction", "[" + q(hex0x(deploy)) + "]");
  const json receipt = node.result("eth_getTransactionReceipt", "[" + q(run.deploy_hash) + "]");
  EXPECT_EQ(receipt["status"], "0x1");
  // The address is taken from the receipt, not computed, so the creation test can check it against
  // its own derivation.
  run.contract = receipt["contractAddress"].get<std::string>();
  auto call = wallet.sign({.nonce = 1, .gas_limit = 100'000, .to = address_bytes(run.contract), .data = {1}}, 1383295057);
  run.call_hash = node.result("eth_sendRawTransaction", "[" + q(hex0x(call)) + "]");
  // Two bytes of call data lead to the revert. The 5 units sent along make it visible in the
  // balance whether a reverted call returns its value. Sending it still gives a hash, because the
  // failure is recorded in the receipt.
  auto revert = wallet.sign({.nonce = 2, .gas_limit = 100'000, .to = address_bytes(run.contract), .value = 5, .data = {1, 2}},
                            1383295057);
  run.revert_hash = node.result("eth_sendRawTransaction", "[" + q(hex0x(revert)) + "]");
  return run;
}

TEST(EthContracts, CreationCallRevertLogsAndCode) {
  EthNode node;
  Wallet wallet(0x41);
  node.fund(wallet.native, 10 * kCoin);
  const ContractRun run = deploy_and_call(node, wallet);
  // The creation lands where the wallet computes it from its address and nonce 0.
  const Bytes expected_address = [&] {
    // The address is the Keccak-256 of the RLP list [sender, nonce], of which the first 12 of 32
    // bytes are dropped to leave 20.
    Bytes rlp = ztx::rlp_encode_list({ztx::rlp_encode_bytes(address_bytes(wallet.evm)), ztx::rlp_encode_u64(0)});
    auto digest = ztypes::keccak_256(rlp);
    return Bytes(digest.begin() + 12, digest.end());
  }();
  EXPECT_EQ(run.contract, hex0x(expected_address));
  EXPECT_EQ(node.result("eth_getCode", "[" + q(run.contract) + ", \"latest\"]"), hex0x(runtime_code()));

  const json ok = node.result("eth_getTransactionReceipt", "[" + q(run.call_hash) + "]");
  EXPECT_EQ(ok["status"], "0x1");
  ASSERT_EQ(ok["logs"].size(), 1u);
  EXPECT_EQ(ok["logs"][0]["topics"][0], "0x" + kTopic);
  EXPECT_EQ(ok["logs"][0]["transactionHash"], run.call_hash);

  const json reverted = node.result("eth_getTransactionReceipt", "[" + q(run.revert_hash) + "]");
  EXPECT_EQ(reverted["status"], "0x0");
  EXPECT_TRUE(reverted["logs"].empty());
  // Fees: the gas each used at the gas price; the value of the revert stays.
  ztypes::Amount fees = 0;
  // Adds up the fees from the receipts, so the balance check below does not depend on fixed gas
  // figures.
  for (const auto& hash : {run.deploy_hash, run.call_hash, run.revert_hash}) {
    const json r = node.result("eth_getTransactionReceipt", "[" + q(hash) + "]");
    const std::uint64_t used = std::stoull(r["gasUsed"].get<std::string>().substr(2), nullptr, 16);
    // Strictly below the limit: if the whole limit were charged as used, this would fail.
    EXPECT_LT(used, hash == run.deploy_hash ? 300'000u : 100'000u);
    fees += ztypes::Amount{1'000'000'000} * used;
  }
  // Nothing but the fees may be missing from the ten coins. If the 5 units of the reverted call
  // had moved, the balance would fall short by exactly that much.
  EXPECT_EQ(zchain::balance_of(node.chain(), wallet.native), 10 * kCoin - fees);
  // The reverted call uses up its nonce as well, so the count is 3 and not 2.
  EXPECT_EQ(node.result("eth_getTransactionCount", "[" + q(wallet.evm) + "]"), "0x3");

  // The search has to start at "earliest". The log lies in block 2 and the reverted call made
  // block 3, so the default range, the latest block alone, would find nothing.
  const std::string by_address = "[{\"fromBlock\":\"earliest\",\"address\":" + q(run.contract) + "}]";
  const std::string by_topic = "[{\"fromBlock\":\"earliest\",\"topics\":[" + q("0x" + kTopic) + "]}]";
  for (const auto& filter : {by_address, by_topic}) {
    const json logs = node.result("eth_getLogs", filter);
    ASSERT_EQ(logs.size(), 1u) << filter;
    EXPECT_EQ(logs[0]["transactionHash"], run.call_hash);
  }

  // Reads run on the live state and leave it as it was; a caller with no EVM-side coins can read.
  const std::string call = "[{\"to\":" + q(run.contract) + ",\"data\":\"0x01\",\"from\":" + q(wallet.evm) + "}]";
  // The estimate must exceed 21,000, the cost of a plain transfer, because the call also carries
  // data and runs code.
  const std::string estimate = node.result("eth_estimateGas", call);
  EXPECT_GT(std::stoull(estimate.substr(2), nullptr, 16), 21'000u);
  const Snapshot before = snapshot(node.chain());
  EXPECT_EQ(node.result("eth_call", call), "0x");
  // Asked again after eth_call, the estimate must be the same; a read that left something behind
  // in the state could change it.
  EXPECT_EQ(node.result("eth_estimateGas", call), estimate);
  EXPECT_EQ(snapshot(node.chain()), before);
}

TEST(EthContracts, PeersAndRestartEndInTheSameState) {
  EthNode producer;
  EthNode follower;
  Wallet wallet(0x51);
  // Funding is not part of any block, so the follower has to receive the same coins itself before
  // it can replay the producer's payments.
  for (EthNode* node : {&producer, &follower}) node->fund(wallet.native, 10 * kCoin);
  const ContractRun run = deploy_and_call(producer, wallet);
  auto transfer = wallet.sign({.nonce = 3, .to = Bytes(20, 0x77), .value = kCoin}, 1383295057);
  producer.result("eth_sendRawTransaction", "[" + q(hex0x(transfer)) + "]");

  // Starts at 1 because both nodes already hold the same genesis block.
  for (std::size_t i = 1; i < producer.chain().blocks.size(); ++i) {
    auto s = zchain::add_peer_block(follower.chain(), producer.chain().blocks[i]);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  // From here the producer's state is what its store gave back, while the follower's was built by
  // replaying blocks. The checks below require the two to agree.
  producer.reopen();
  for (EthNode* node : {&producer, &follower}) {
    EXPECT_EQ(node->chain().ledger.balances, producer.chain().ledger.balances);
    EXPECT_EQ(zchain::compute_state_root(node->chain()), zchain::compute_state_root(producer.chain()));
    EXPECT_EQ(node->result("eth_getCode", "[" + q(run.contract) + "]"), hex0x(runtime_code()));
    EXPECT_EQ(node->result("eth_getTransactionReceipt", "[" + q(run.revert_hash) + "]")["status"], "0x0");
    EXPECT_EQ(node->result("eth_getLogs", "[{\"fromBlock\":\"earliest\"}]").size(), 1u);
    // The nonce rule survives: another transfer signed with the last nonce is refused.
    const Bytes again = wallet.sign({.nonce = 3, .to = Bytes(20, 0x77), .value = 2 * kCoin}, 1383295057);
    // The second transfer with nonce 3 has a different value and so a different hash. That makes
    // the nonce rule refuse it, not the "already known" check.
    const json answer = node->call("eth_sendRawTransaction", "[" + q(hex0x(again)) + "]");
    EXPECT_EQ(answer["error"]["message"], "nonce too low: expected at least 4");
  }
  // A peer block carrying a transaction with an old nonce is refused.
  zblock::ZBlock stale = producer.chain().blocks.back();
  // The copied block takes its index and parent from the follower's own chain, so that it is
  // offered as a continuation of that chain.
  stale.index = follower.chain().height;
  stale.previous_hash = follower.chain().tip_hash;
  // Changes the transaction's bytes, so it is no longer an exact copy of the one already in the
  // chain.
  stale.transactions[0].signature += "00";
  EXPECT_FALSE(zchain::add_peer_block(follower.chain(), stale).ok());
}

// A data directory written before the EVM state had keys of its own holds it
// as one document: the first opening converts it, and every answer is as
// before, then and at the next opening.
TEST(EthContracts, AStoreFromBeforeIsConvertedOnce) {
  EthNode node;
  Wallet wallet(0x52);
  node.fund(wallet.native, 10 * kCoin);
  const ContractRun run = deploy_and_call(node, wallet);
  // Asks afresh each time it is called and in a fixed order, so the lists from before and after a
  // reopening can be compared as a whole.
  auto answers = [&] {
    std::vector<json> out;
    out.push_back(node.result("eth_getCode", "[" + q(run.contract) + "]"));
    for (const auto& hash : {run.call_hash, run.revert_hash})
      out.push_back(node.result("eth_getTransactionReceipt", "[" + q(hash) + "]"));
    out.push_back(node.result("eth_getLogs", "[{\"fromBlock\":\"earliest\"}]"));
    out.push_back(node.result("eth_call", "[{\"to\":" + q(run.contract) + ",\"data\":\"0x01\"}]"));
    return out;
  };
  const auto before = answers();
  // Writes the complete EVM state as one document while the node still holds it in memory, before
  // its separate keys are removed from the store.
  const std::string document = zvm::encode_evm_state(*zvm::evm_state_of(*node.chain().evm));
  // The character ";" comes directly after ":", so this range covers the keys that begin with
  // "state:evm:" and nothing beyond them.
  ASSERT_TRUE(node.store().remove_range("state:evm:", "state:evm;").ok());
  ASSERT_TRUE(node.store().put("evm_state", document).ok());

  node.reopen();
  EXPECT_EQ(answers(), before);
  // The old document must be gone once it has been converted, and the contract must have a key of
  // its own, named by its address without "0x".
  EXPECT_FALSE(node.store().get("evm_state")->has_value());
  EXPECT_TRUE(node.store().get("state:evm:a:" + run.contract.substr(2))->has_value());
  // This opening finds no document any more, so the answers have to come from the converted keys.
  node.reopen();
  EXPECT_EQ(answers(), before);
}

// Four payments make blocks 1 to 4 while the window keeps two in memory. Blocks 0 and 1 must still
// be found by number, so a block's number cannot be used as its position in the list held in
// memory.
TEST(EthBlocks, NumbersFollowIndexesAfterTheWindowTrims) {
  EthNode node(NodeOptions{.window = 2});
  Wallet wallet(0x61);
  node.fund(wallet.native, 10 * kCoin);
  std::vector<std::string> hashes;
  for (std::uint64_t nonce = 0; nonce < 4; ++nonce) {
    auto raw = wallet.sign({.nonce = nonce, .to = Bytes(20, 0x35), .value = kCoin}, 1383295057);
    hashes.push_back(node.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]"));
  }
  EXPECT_EQ(node.result("eth_blockNumber", "[]"), "0x4");
  EXPECT_EQ(node.result("eth_getBlockByNumber", "[\"0x4\"]")["number"], "0x4");
  EXPECT_EQ(node.result("eth_getBlockByNumber", "[\"0x1\"]")["number"], "0x1");
  EXPECT_EQ(node.result("eth_getBlockByNumber", "[\"0x0\"]")["hash"], kGenesisHash);
  // One past the tip is null even though older, trimmed blocks are found: what decides is whether
  // the block exists, not whether it is in memory.
  EXPECT_TRUE(node.result("eth_getBlockByNumber", "[\"0x5\"]").is_null());
  // The wallet's own count, whatever the window holds.
  EXPECT_EQ(node.result("eth_getTransactionCount", "[" + q(wallet.evm) + "]"), "0x4");
}

// A wallet's payment is found by its Ethereum hash (and by its native id)
// long after its block left memory, after a restart, and after a restart on
// a store whose index was written before it held Ethereum hashes.
TEST(EthRawTransactions, PaymentsAreFoundAtAnyDepth) {
  EthNode node(NodeOptions{.window = 2});
  Wallet wallet(0x62);
  node.fund(wallet.native, 10 * kCoin);
  // Holds the answers as they were while the payment's block was the newest. The later lookups
  // must reproduce them in full, not just find something.
  struct Sent {
    std::string eth_hash, native_digits;
    json receipt, object;
  };
  std::vector<Sent> sent;
  for (std::uint64_t nonce = 0; nonce < 4; ++nonce) {
    // Adding the nonce to the value gives each payment its own amount, so a lookup that returned
    // the wrong one would also differ in its value.
    auto raw = wallet.sign({.nonce = nonce, .to = Bytes(20, 0x35), .value = kCoin + nonce}, 1383295057);
    Sent s;
    s.eth_hash = node.result("eth_sendRawTransaction", "[" + q(hex0x(raw)) + "]");
    s.native_digits = ztx::hash_tx(node.chain().blocks.back().transactions[0]).substr(3);
    s.receipt = node.result("eth_getTransactionReceipt", "[" + q(s.eth_hash) + "]");
    s.object = node.result("eth_getTransactionByHash", "[" + q(s.eth_hash) + "]");
    ASSERT_EQ(s.receipt["status"], "0x1");
    ASSERT_EQ(s.object["nonce"], eth_quantity(nonce));
    sent.push_back(std::move(s));
  }
  ASSERT_EQ(node.chain().blocks.front().index, 3u);  // the first two payments are held no more
  // Repeats the lookups for every payment by both of its names; the given text tells in a failure
  // which stage it belongs to.
  auto expect_found = [&](const std::string& when) {
    for (const Sent& s : sent) {
      for (const std::string& hash : {s.eth_hash, s.native_digits}) {
        SCOPED_TRACE(when + " " + hash);
        EXPECT_EQ(node.result("eth_getTransactionReceipt", "[" + q(hash) + "]"), s.receipt);
        EXPECT_EQ(node.result("eth_getTransactionByHash", "[" + q(hash) + "]"), s.object);
      }
    }
    // An unknown hash must still answer null, so the deeper search may not turn a miss into an
    // error or a wrong hit.
    EXPECT_TRUE(node.result("eth_getTransactionReceipt", "[" + q(kZeroHash) + "]").is_null());
  };
  expect_found("held no more");
  node.reopen();
  expect_found("reopened");
  // An index of native ids alone, as stores were written before.
  for (const Sent& s : sent) ASSERT_TRUE(node.store().remove("state:tx:zTx" + s.eth_hash.substr(2)).ok());
  ASSERT_TRUE(node.store().put("state:txindex", "").ok());
  // The rows under the Ethereum hashes are gone from the store now, so the lookups that follow
  // succeed only if the node recovers them.
  node.reopen();
  expect_found("reopened on an older index");
}

TEST(EthLogs, FilterRules) {
  EthNode node;
  // The receipts are written straight into the EVM state, without transactions or blocks behind
  // them. This gives full control over addresses, topics and block numbers.
  zvm::EvmState* evm = zvm::evm_state_of(*node.chain().evm);
  ASSERT_NE(evm, nullptr);
  const std::string a = "0x" + std::string(40, 'a'), e = "0x" + std::string(40, 'e');
  const std::string t1 = "0x" + std::string(64, '1'), t2 = "0x" + std::string(64, '2'), t3 = "0x" + std::string(64, '3');
  auto receipt = [&](std::uint64_t number, std::string id, std::vector<zcore::StoredLog> logs) {
    zcore::TxReceipt r;
    r.tx_hash = std::move(id);
    r.block_number = number;
    // Both receipts carry this made-up block hash. The filter by the genesis hash still finds the
    // logs of block 0, so the match goes by the block's number and not by this field.
    r.block_hash = "zTx" + std::string(64, 'b');
    r.logs = std::move(logs);
    r.status = 1;
    zvm::record_receipt(*evm, std::move(r));
  };
  // Block 0 (held: the genesis block) and block 7 (not held).
  receipt(0, "zTx" + std::string(64, 'c'), {{a, {}, "0x"}, {a, {t2}, "0x"}, {a, {t1, t2}, "0x01"}});
  // This makes four logs: three from address a in block 0, with no topic, with t2, and with t1
  // then t2, and one from e with t1 in block 7. The counts in the cases follow from these.
  receipt(7, "zTx" + std::string(64, 'd'), {{e, {t1}, "0x"}});
  std::string upper_a = "0x" + std::string(40, 'A');
  struct Case {
    std::string filter;
    std::size_t count = 0;
    int error = 0;  // the refusal's code
  };
  // Block range, addresses and topics must all match, and topics are compared by position: [null,
  // t2] finds only the log with t2 in second place. A wildcard also accepts a log with no topic
  // there. Naming an address twice does not count its logs twice. 0x270f is 9,999, so from 0 it
  // spans exactly 10,000 blocks, the most allowed; 0x2710 makes one more. Malformed filters get
  // -32602, too wide a range -32005 and an unknown block hash -32000.
  const Case cases[] = {
      {"[]", 3},  // both ends left out: the latest block (0); block 7 is beyond it
      {"[{}]", 3},
      {"{}", 3},
      {"[{\"toBlock\":\"0x7\"}]", 4},
      {"[{\"fromBlock\":\"0x1\",\"toBlock\":\"0x7\"}]", 1},
      {"[{\"fromBlock\":\"0x8\",\"toBlock\":\"0x7\"}]", 0, -32602},
      {"[{\"fromBlock\":\"0x8\"}]", 0, -32602},  // above the latest block
      {"[{\"fromBlock\":\"0x1\",\"toBlock\":\"0xffffffffffffffff\"}]", 0, -32005},
      {"[{\"fromBlock\":\"earliest\",\"toBlock\":\"0x270f\"}]", 4},  // 10,000 blocks
      {"[{\"fromBlock\":\"earliest\",\"toBlock\":\"0x2710\"}]", 0, -32005},
      {"[{\"fromBlock\":\"safe\",\"toBlock\":\"finalized\"}]", 3},
      {"[{\"toBlock\":\"nonsense\"}]", 0, -32602},
      {"[{\"fromBlock\":\"Latest\"}]", 0, -32602},
      // Addresses: one, a list of alternatives, an empty list (any address).
      {"[{\"address\":" + q(upper_a) + "}]", 3},
      {"[{\"address\":" + q("zPub" + std::string(40, 'a')) + "}]", 0, -32602},
      {"[{\"address\":\"0x12\"}]", 0, -32602},
      {"[{\"topics\":[\"0x12\"]}]", 0, -32602},
      {"[{\"address\":[" + q(a) + "," + q(a) + "],\"toBlock\":\"0x7\"}]", 3},
      {"[{\"address\":[" + q(e) + "],\"toBlock\":\"0x7\"}]", 1},
      {"[{\"address\":[" + q(upper_a) + "," + q(e) + "],\"toBlock\":\"0x7\"}]", 4},
      {"[{\"address\":[],\"toBlock\":\"0x7\"}]", 4},
      {"[{\"address\":null}]", 3},
      {"[{\"address\":5}]", 0, -32602},
      {"[{\"address\":[" + q(a) + ",5]}]", 0, -32602},
      // Topics: null and empty or null-holding lists are wildcards; lists are alternatives.
      {"[{\"topics\":[null," + q(t2) + "]}]", 1},
      {"[{\"topics\":[" + q(t1) + "],\"toBlock\":\"0x7\"}]", 2},
      {"[{\"topics\":[[" + q(t1) + "," + q(t2) + "]]}]", 2},
      {"[{\"topics\":[[" + q(t3) + "]]}]", 0},
      {"[{\"topics\":[[" + q(t1) + ",null]]}]", 3},
      {"[{\"topics\":[[]]}]", 3},
      {"[{\"topics\":[null,[" + q(t3) + "," + q(t2) + "]]}]", 1},
      {"[{\"topics\":[[" + q(t2) + "," + q(t1) + "],[" + q(t2) + "]],\"toBlock\":\"0x7\"}]", 1},
      {"[{\"topics\":[5]}]", 0, -32602},
      {"[{\"topics\":" + q(t1) + "}]", 0, -32602},
      // One block by its hash, alone.
      {"[{\"blockHash\":" + q(kGenesisHash) + "}]", 3},
      {"[{\"blockHash\":" + q(kGenesisHash) + ",\"topics\":[" + q(t1) + "]}]", 1},
      {"[{\"blockHash\":" + q(kGenesisHash) + ",\"fromBlock\":\"0x0\"}]", 0, -32602},
      {"[{\"blockHash\":" + q(kGenesisHash) + ",\"toBlock\":\"latest\"}]", 0, -32602},
      {"[{\"blockHash\":" + q("0x" + std::string(64, '9')) + "}]", 0, -32000},
      {"[{\"blockHash\":\"0x12\"}]", 0, -32602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const json answer = node.call("eth_getLogs", c.filter);
    if (c.error) {
      // The table checks refusals by code alone; the wording of three of them is checked after the
      // loop.
      EXPECT_EQ(answer["error"]["code"], c.error);
      continue;
    }
    ASSERT_TRUE(answer["result"].is_array()) << answer.dump();
    EXPECT_EQ(answer["result"].size(), c.count);
  }
  const json matched = node.result("eth_getLogs", "[{\"topics\":[null," + q(t2) + "]}]");
  // The index counts all logs of the block, not just those that matched: this is the only match,
  // yet the third log of block 0.
  EXPECT_EQ(matched[0]["logIndex"], "0x2");
  EXPECT_EQ(matched[0]["removed"], false);
  EXPECT_EQ(matched[0]["transactionHash"], "0x" + std::string(64, 'c'));
  EXPECT_EQ(node.call("eth_getLogs", "[{\"blockHash\":" + q("0x" + std::string(64, '9')) + "}]")["error"]["message"],
            "unknown block");
  EXPECT_EQ(node.call("eth_getLogs", "[{\"fromBlock\":\"0x8\",\"toBlock\":\"0x7\"}]")["error"]["message"],
            "Invalid params: fromBlock 0x8 is above toBlock 0x7");
  // With fromBlock left out the range starts at the latest block, 0, so it spans 10,001 blocks,
  // one over the limit.
  EXPECT_EQ(node.call("eth_getLogs", "[{\"toBlock\":\"0x2710\"}]")["error"]["message"],
            "query exceeds max block range 10000");
}

TEST(EthCode, AddressForms) {
  EthNode node;
  // This address and the one ending in 1003 have code on a fresh node, where nothing was deployed.
  const std::string wzanvo = "0x0000000000000000000000000000000000001001";
  std::string upper = wzanvo;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The loop also changed the prefix to "0X"; this puts the lower-case x back, so that the prefix
  // itself is not what gets tested.
  upper[1] = 'x';
  // An empty expected text stands for a refusal, while "0x" means a valid address without code.
  // The native "zPub" form is refused here although eth_getBalance takes it, and cutting the text
  // to 41 characters leaves one digit too few.
  const std::pair<std::string, std::string> cases[] = {
      {wzanvo, "0xfe"},
      {wzanvo.substr(2), "0xfe"},
      {upper, "0xfe"},
      {"0x0000000000000000000000000000000000001003", "0xfe"},
      {"0x" + std::string(40, '9'), "0x"},
      // Not an Ethereum address: refused rather than answered as an account without code.
      {"zPub0000000000000000000000000000000000001001", ""},
      {wzanvo.substr(0, 41), ""},
  };
  for (const auto& [address, want] : cases) {
    const json answer = node.call("eth_getCode", "[" + q(address) + "]");
    if (want.empty())
      EXPECT_EQ(answer["error"]["code"], -32602) << address;
    else
      EXPECT_EQ(answer["result"], want) << address;
  }
}

}  // namespace
}  // namespace zapi::eth_testing
