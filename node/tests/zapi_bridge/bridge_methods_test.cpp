// The bridge methods through the JSON-RPC dispatcher on a fresh chain, with
// the real explorer client asking a fake explorer on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "fake_explorer.hpp"
#include "zapi/rpc/bridge_methods.hpp"
#include "zapi_handlers/test_chain.hpp"
#include "zbridge_explorer/explorer_client.hpp"
#include "zcore/zbridge/bridge_state.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/amount_codec.hpp"

namespace {

using nlohmann::json;
using zapi::testing::TestChain;
using zapi::testing::TestKey;

const std::string kCustody = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
// 64 hex characters with letters among them, so that an upper-case spelling differs as text.
const std::string kTx = "f4184fc596403b9d638783cf57adfe4c75c605f6356fbc91338530e9831e9e16";
// One coin is 10^18 units: the swap test shows 500 coins as 500 followed by 18 zeros.
constexpr ztypes::Amount kCoin = ztypes::kUnitsPerCoin;

// Each test gets its own chain, explorer and keys. Requests go in through the dispatcher as JSON
// text, and the tests read the results from the answers, the chain's books and the log.
class BridgeMethods : public ::testing::Test {
 protected:
  // Each role has its own number and so its own key. The refusals below depend on other being
  // neither the holder nor an oracle.
  BridgeMethods() : op(11), holder(22), other(33), o1(44), o2(55), o3(66) {}
  // The settings have to be complete before install(), because the verifier and the methods work
  // from a copy taken there. A later change to settings reaches them only through another
  // install().
  void SetUp() override {
    settings.operator_address = op.address;
    // Three oracles are configured, and the bridge info reports a threshold of 2.
    settings.oracles = {o1.address, o2.address, o3.address};
    settings.proof_marker = "ZANVO_PROOF";
    settings.custody_address = kCustody;
    settings.verification_api = explorer.base();
    settings.explorer_timeout_secs = 1;
    explorer.set_tip("840001\n");
    install();
  }
  // Opens the bridge on the chain's own store and puts fresh state, verifier and methods in place.
  // Calling it again acts like a restart: what was stored is read back, what was kept in memory is
  // gone.
  void install() {
    auto st = zbridge::open_bridge_state(settings, tc.chain().books.store, &tc.log());
    ASSERT_TRUE(st.ok()) << st.error();
    tc.state().bridge = std::make_shared<util::Shared<zbridge::BridgeState>>(std::move(*st));
    // One shared constant copy, so the verifier and the methods work from the same settings.
    auto s = std::make_shared<const zbridge::BridgeSettings>(settings);
    tc.state().deposits = zbridge_explorer::make_explorer_verifier(s);
    zapi::install_bridge_methods(tc.state(), s);
  }
  json call(const std::string& method, const json& params) { return tc.call_json(method, params.dump()); }
  // Gives the error message, or "ok" when there is none, so a refusal and a success are compared
  // in the same way.
  static std::string err(const json& answer) { return answer.contains("error") ? answer["error"]["message"].get<std::string>() : "ok"; }
  // Mints as the operator. The signed text repeats the address and the amount of the request, as
  // in "wrap_btc:<address>:4".
  json wrap(const std::string& address, std::uint64_t sats) {
    const std::string text = "wrap_btc:" + address + ":" + std::to_string(sats);
    return call("wrap_btc", {{"address", address}, {"satoshis", sats}, {"signature", op.sign(text)}});
  }
  std::string zbalance(const std::string& a) {
    return call("get_zwbtc_balance", {{"address", a}})["result"]["zwbtc_balance_satoshis"].get<std::string>();
  }

  TestChain tc;
  TestKey op, holder, other, o1, o2, o3;
  zbridge::BridgeSettings settings;
  ztest::FakeExplorer explorer;
};

// Method names match exactly: another case, a trailing blank or a shortened name is an unknown
// method.
TEST_F(BridgeMethods, NamesAndParamShapes) {
  EXPECT_EQ(tc.call("bridge_status", "null"), R"({"jsonrpc":"2.0","result":{"locked_funds":{},"total_locked":"0"},"id":1})");
  for (const char* near : {"Bridge_status", "bridge_status ", "bridge_stat"})
    EXPECT_EQ(err(tc.call_json(near, "{}")), "Method not found") << near;
  // Params that are not an object count as an object without fields, so each method names the
  // first field it needs. get_btc_bridge_info needs none and answers.
  for (const char* shape : {"null", "[1]", "\"x\""}) {
    EXPECT_EQ(err(tc.call_json("bridge_lock", shape)), "Invalid params: amount, recipient, proof required");
    EXPECT_EQ(err(tc.call_json("wrap_btc", shape)), "Invalid params: address required");
    EXPECT_EQ(err(tc.call_json("submit_btc_deposit", shape)), "Invalid params: btc_txid required (64 hex chars)");
    EXPECT_EQ(tc.call_json("get_btc_bridge_info", shape)["result"]["oracle_threshold"], 2);
  }
}

TEST_F(BridgeMethods, ParamsAnswersStayAsTheyAre) {
  // Params are kept as raw text because 5.0 or 18446744073709551616 must reach the parser as
  // written. Built as json values in C++, they could arrive in another form.
  struct Case {
    std::string method, params, expected;
  };
  // The rows share one chain and run in order: the first lock takes bridge_tx_0 and the third row
  // bridge_tx_1, since the refused lock between them uses up no id. Amounts may be text with a
  // plus sign or leading zeros. 18446744073709551616 is 2^64: as a bare number it is read as
  // floating point and refused, as text it is taken. The signature "zSig00" has the right JSON
  // type but cannot be valid, so an error about the signature or the key shows that the fields
  // before it were accepted.
  const std::vector<Case> cases = {
      {"bridge_lock", R"~({"amount":"+5","recipient":"r","proof":"ZANVO_PROOF","to_chain":7})~",
       R"~({"jsonrpc":"2.0","result":{"status":"locked_and_minted","tx_id":"bridge_tx_0"},"id":1})~"},
      {"bridge_lock", R"~({"amount":18446744073709551616,"recipient":"r","proof":"ZANVO_PROOF"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: amount, recipient, proof required"},"id":1})~"},
      {"bridge_lock", R"~({"amount":"18446744073709551616","recipient":"r","proof":"ZANVO_PROOF","to_chain":"eth"})~",
       R"~({"jsonrpc":"2.0","result":{"status":"locked_and_minted","tx_id":"bridge_tx_1"},"id":1})~"},
      {"bridge_lock", R"~({"amount":5,"recipient":1,"proof":"ZANVO_PROOF"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: amount, recipient, proof required"},"id":1})~"},
      {"bridge_lock", R"~({"amount":5.0,"recipient":"r","proof":"ZANVO_PROOF"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: amount, recipient, proof required"},"id":1})~"},
      {"bridge_lock", R"~([5,"r","ZANVO_PROOF"])~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: amount, recipient, proof required"},"id":1})~"},
      {"bridge_unlock", R"~({"tx_id":"bridge_tx_9","proof":"ZANVO_PROOF"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32000,"message":"Transaction not found"},"id":1})~"},
      {"bridge_unlock", R"~({"tx_id":9,"proof":"ZANVO_PROOF"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: tx_id, proof required"},"id":1})~"},
      {"bridge_unlock", R"~({"tx_id":"bridge_tx_0","proof":null})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: tx_id, proof required"},"id":1})~"},
      {"request_btc_withdrawal", R"~({"zanvo_address":"a","satoshis":"5","btc_destination":"d","signature":"zSig00"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32000,"message":"Signature verification error: Invalid public key format"},"id":1})~"},
      {"request_btc_withdrawal", R"~({"zanvo_address":"a","satoshis":18446744073709551616,"btc_destination":"d","signature":"zSig00"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: satoshis must be > 0"},"id":1})~"},
      {"request_btc_withdrawal", R"~({"zanvo_address":"a","satoshis":5,"btc_destination":"d"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: signature required (sign btc_withdrawal:{btc_destination}:{satoshis}:{zanvo_address})"},"id":1})~"},
      {"request_btc_withdrawal", R"~({"zanvo_address":"a","satoshis":5,"btc_destination":5})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: btc_destination (Bitcoin address) required"},"id":1})~"},
      {"request_btc_withdrawal", R"~({"zanvo_address":"a","satoshis":-5})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: satoshis must be > 0"},"id":1})~"},
      {"request_btc_withdrawal", R"~({"satoshis":5})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: zanvo_address required"},"id":1})~"},
      {"mark_btc_withdrawal_sent", R"~({"withdrawal_id":"w","btc_outbound_txid":"abababababababababababababababababababababababababababababababab","signature":"zSig00"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32000,"message":"Signature error: Invalid key length"},"id":1})~"},
      {"mark_btc_withdrawal_sent", R"~({"withdrawal_id":"w","btc_outbound_txid":"ab"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: btc_outbound_txid required (64 hex chars)"},"id":1})~"},
      {"mark_btc_withdrawal_sent", R"~({"withdrawal_id":1})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: withdrawal_id required"},"id":1})~"},
      {"sign_btc_withdrawal", R"~({"nonce":1,"oracle_signature":"zSig00"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32000,"message":"[ZBridge] Retrait nonce 1 introuvable"},"id":1})~"},
      {"sign_btc_withdrawal", R"~({"nonce":"1","oracle_signature":"zSig00"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: nonce required (u64)"},"id":1})~"},
      {"sign_btc_withdrawal", R"~({"nonce":1})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: oracle_signature required"},"id":1})~"},
      {"sign_btc_withdrawal", R"~({"nonce":-1,"oracle_signature":"s"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: nonce required (u64)"},"id":1})~"},
      {"wrap_btc", R"~({"address":"zPub0000000000000000000000000000000000000000","satoshis":"005","signature":"zSig00"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32000,"message":"Signature error: Invalid key length"},"id":1})~"},
      {"wrap_btc", R"~({"address":"zPub0000000000000000000000000000000000000000","satoshis":18446744073709551616,"signature":"s"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: satoshis must be > 0"},"id":1})~"},
      {"wrap_btc", R"~({"address":"zPub0000000000000000000000000000000000000000","satoshis":5})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: bridge operator signature required"},"id":1})~"},
      {"wrap_btc", R"~({"address":5})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: address required"},"id":1})~"},
      {"unwrap_btc", R"~({"address":"a","satoshis":"+7","signature":"zSig00"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32000,"message":"Signature verification error: Invalid public key format"},"id":1})~"},
      {"unwrap_btc", R"~({"address":"a","satoshis":0,"signature":"s"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: satoshis must be > 0"},"id":1})~"},
      {"unwrap_btc", R"~({"address":"a","satoshis":7,"signature":7})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: signature required (sign unwrap_btc:{address}:{satoshis})"},"id":1})~"},
      {"swap_zanvo_for_zwbtc", R"~({"address":"a","amount_zanvo":"340282366920938463463374607431768211455","signature":"zSig00"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32000,"message":"Signature verification error: Invalid public key format"},"id":1})~"},
      {"swap_zanvo_for_zwbtc", R"~({"address":"a","amount_zanvo":340282366920938463463374607431768211455,"signature":"s"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: amount_zanvo must be > 0"},"id":1})~"},
      {"swap_zanvo_for_zwbtc", R"~({"address":"a","amount_zanvo":"1"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: signature required (sign swap_zanvo_for_zwbtc:{address}:{amount_zanvo})"},"id":1})~"},
      {"swap_zwbtc_for_zanvo", R"~({"address":"a","satoshis":3,"signature":"zSig00"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32000,"message":"Signature verification error: Invalid public key format"},"id":1})~"},
      {"swap_zwbtc_for_zanvo", R"~({"address":"a","satoshis":"3x","signature":"s"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: satoshis must be > 0"},"id":1})~"},
      {"swap_zwbtc_for_zanvo", R"~({"address":null})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: address required"},"id":1})~"},
      {"get_zwbtc_balance", R"~({"address":"a"})~",
       R"~({"jsonrpc":"2.0","result":{"address":"a","zwbtc_balance_btc":"0.00000000","zwbtc_balance_satoshis":"0"},"id":1})~"},
      {"get_zwbtc_balance", R"~({"address":1})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: address required"},"id":1})~"},
      {"get_zwbtc_balance", R"~(["a"])~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: address required"},"id":1})~"},
      {"submit_btc_deposit", R"~({"btc_txid":"x","zanvo_recipient":"r"})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: zanvo_recipient required"},"id":1})~"},
      {"submit_btc_deposit", R"~({"btc_txid":1})~",
       R"~({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: btc_txid required (64 hex chars)"},"id":1})~"},
  };
  for (const auto& c : cases) {
    // The whole answer is compared as text, so error code, key order and id are covered along with
    // the message.
    const std::string got = tc.call(c.method, c.params);
    EXPECT_EQ(got, c.expected) << c.method << " " << c.params;
  }
}

TEST_F(BridgeMethods, LockRecordsAndStatus) {
  // The proof here is the marker with an "x" behind it, which is accepted. The proof need not
  // equal the marker.
  auto lock = [&](const json& amount) {
    return call("bridge_lock", {{"amount", amount}, {"recipient", "r"}, {"proof", "ZANVO_PROOFx"}});
  };
  EXPECT_EQ(lock("1234567890123456789012345")["result"]["tx_id"], "bridge_tx_0");
  // The second method name does the same work and draws its id from the same counter.
  EXPECT_EQ(call("bridge_lock_and_mint", {{"amount", "+5"}, {"recipient", "r"}, {"proof", "ZANVO_PROOF"}})["result"]["tx_id"],
            "bridge_tx_1");
  // Negative, fractional, exponent and non-digit amounts get the answer a missing amount would
  // get. The status further down shows that none of them left a record.
  for (const json& zero : {json("-5"), json("5a"), json(""), json(-1), json(1e21), json(5.5)})
    EXPECT_EQ(err(lock(zero)), "Invalid params: amount, recipient, proof required") << zero;
  // The params are well formed here, so the refusal comes from the proof itself.
  EXPECT_EQ(err(call("bridge_lock", {{"amount", 5}, {"recipient", "r"}, {"proof", "nope"}})), "Invalid proof");
  // Compared as text because parsing would turn the large bare number into a floating point value
  // and lose digits. The total is the sum of both locks: ...345 + 5 = ...350.
  EXPECT_EQ(tc.call("bridge_status", "{}"),
            R"({"jsonrpc":"2.0","result":{"locked_funds":{"bridge_tx_0":1234567890123456789012345,"bridge_tx_1":5},)"
            R"("total_locked":"1234567890123456789012350"},"id":1})");
  EXPECT_EQ(err(call("bridge_unlock", {{"tx_id", "bridge_tx_9"}, {"proof", "ZANVO_PROOF"}})), "Transaction not found");
  // The burn name unlocks a record made through bridge_lock. With the large record gone, a total
  // of 5 remains.
  EXPECT_EQ(call("bridge_burn_and_unlock", {{"tx_id", "bridge_tx_0"}, {"proof", "ZANVO_PROOF"}})["result"]["status"],
            "burned_and_unlocked");
  EXPECT_EQ(call("bridge_status", {})["result"]["total_locked"], "5");
}

TEST_F(BridgeMethods, WrapIsOperatorOnlyAndSingleUse) {
  // 150000000 satoshis at 10^8 per bitcoin are 1.50000000.
  auto first = wrap(holder.address, 150000000);
  ASSERT_EQ(err(first), "ok");
  EXPECT_EQ(first["result"], (json{{"address", holder.address}, {"btc_minted", "1.50000000"},
                                   {"new_zwbtc_balance_satoshis", "150000000"}, {"satoshis_minted", "150000000"},
                                   {"status", "wrapped"}, {"total_zwbtc_supply", "150000000"}}));
  // The same key signs the same text again. The second use is refused and mints nothing, as the
  // balance of 150000005 further down confirms.
  EXPECT_EQ(err(wrap(holder.address, 150000000)), "Signature already used");
  // The holder cannot mint for itself.
  const std::string text = "wrap_btc:" + holder.address + ":5";
  // The signature is sound and covers the right text, but it is the holder's key and not the
  // operator's.
  EXPECT_EQ(err(call("wrap_btc", {{"address", holder.address}, {"satoshis", 5}, {"signature", holder.sign(text)}})),
            "Invalid bridge operator signature");
  // "+5" and "005" sign "5".
  EXPECT_EQ(err(call("wrap_btc", {{"address", holder.address}, {"satoshis", "005"}, {"signature", op.sign(text)}})), "ok");
  // "zSig" is no usable signature, so getting the message about satoshis shows that the amount is
  // tested first. 1e3 is a double and is refused although its value is whole.
  for (const json& bad : {json("-5"), json("5.0"), json(""), json(" 5"), json(5.5), json(-5), json(1e3), json(0)})
    EXPECT_EQ(err(call("wrap_btc", {{"address", holder.address}, {"satoshis", bad}, {"signature", "zSig"}})),
              "Invalid params: satoshis must be > 0")
        << bad;
  // 150000000 from the first mint and 5 from the "005" request. The refused calls added nothing.
  EXPECT_EQ(zbalance(holder.address), "150000005");

  // A credit past 2^128 - 1 is refused whole: balance and supply stay as they were.
  const std::string max = "340282366920938463463374607431768211455";
  const std::string big = "wrap_btc:" + other.address + ":" + max;
  // The receiver starts at 0 and max is exactly 2^128 - 1, so its own balance would still fit. The
  // supply, already 150000005, would not.
  EXPECT_EQ(err(call("wrap_btc", {{"address", other.address}, {"satoshis", max}, {"signature", op.sign(big)}})),
            "zWBTC balance overflow");
  EXPECT_EQ(zbalance(other.address), "0");
  EXPECT_EQ(call("get_zwbtc_pool", {})["result"]["zwbtc_total_supply_satoshis"], "150000005");
}

TEST_F(BridgeMethods, UnwrapChecksTheHolder) {
  ASSERT_EQ(err(wrap(holder.address, 4)), "ok");
  // The text names the holder whoever signs it, so passing another key changes the signer and
  // nothing else.
  auto unwrap = [&](const TestKey& signer, std::uint64_t sats) {
    const std::string text = "unwrap_btc:" + holder.address + ":" + std::to_string(sats);
    return call("unwrap_btc", {{"address", holder.address}, {"satoshis", sats}, {"signature", signer.sign(text)}});
  };
  // The holder's signature is right here, which leaves the balance of 4 as the reason for the
  // refusal. That the last call can still unwrap 4 shows that neither refusal took anything.
  EXPECT_EQ(err(unwrap(holder, 10)), "Insufficient zWBTC balance: 4 < 10");
  EXPECT_EQ(err(unwrap(other, 4)), "Invalid signature for unwrap_btc");
  auto all = unwrap(holder, 4);
  EXPECT_EQ(all["result"]["new_zwbtc_balance_satoshis"], "0");
  EXPECT_EQ(all["result"]["total_zwbtc_supply"], "0");
}

TEST_F(BridgeMethods, SwapsMoveTheQuotedAmountsOnce) {
  // 2000 coins cover the 1000 paid in below. The single wrapped satoshi is what the first swap
  // sells.
  tc.fund(holder.address, 2000 * kCoin);
  ASSERT_EQ(err(wrap(holder.address, 1)), "ok");
  const std::string treasury(zcore::kTreasuryAddress);
  // Taken after funding and wrapping, so the checks below measure what the swaps alone moved.
  const auto treasury_before = zchain::balance_of(tc.chain(), treasury);
  const auto holder_before = zchain::balance_of(tc.chain(), holder.address);

  // Fresh pool: 1 sat buys 500 coins, paid by the treasury.
  const std::string out_text = "swap_zwbtc_for_zanvo:" + holder.address + ":1";
  // The numbers follow the constant product 5e14 = 500000000 coins x 1000000 satoshis. With one
  // satoshi more, 5e14 / 1000001 is 499999500 rounded down, and the difference of 500 coins is
  // paid out.
  auto out = call("swap_zwbtc_for_zanvo", {{"address", holder.address}, {"satoshis", 1}, {"signature", holder.sign(out_text)}});
  ASSERT_EQ(err(out), "ok");
  EXPECT_EQ(out["result"]["zanvo_out_units"], "500000000000000000000");
  EXPECT_EQ(out["result"]["zanvo_out_display"], "500 ZANVO");
  EXPECT_EQ(out["result"]["pool"]["zwbtc_reserve_satoshis"], "1000001");
  EXPECT_EQ(out["result"]["pool"]["zanvo_reserve"], "499999500");
  // The 500 coins are moved, not created: the holder gains what the treasury loses.
  EXPECT_EQ(zchain::balance_of(tc.chain(), holder.address), holder_before + 500 * kCoin);
  EXPECT_EQ(zchain::balance_of(tc.chain(), treasury), treasury_before - 500 * kCoin);
  EXPECT_EQ(zbalance(holder.address), "0");

  // 1000 coins in (BigInt: 997 coins join 499999500; 5e14 / 500000497 = 999999; 2 sat out).
  const std::string amount = "1000000000000000000000";
  const std::string text = "swap_zanvo_for_zwbtc:" + holder.address + ":" + amount;
  const json params = {{"address", holder.address}, {"amount_zanvo", amount}, {"signature", holder.sign(text)}};
  // The last step of the sum above: the satoshi reserve was 1000001 after the first swap, and
  // 1000001 - 999999 leaves the 2 paid out.
  auto in = call("swap_zanvo_for_zwbtc", params);
  ASSERT_EQ(err(in), "ok");
  EXPECT_EQ(in["result"]["zwbtc_out_satoshis"], "2");
  EXPECT_EQ(in["result"]["zwbtc_out_btc"], "0.00000002");
  EXPECT_EQ(in["result"]["pool"]["zanvo_reserve"], "500000497");
  EXPECT_EQ(in["result"]["pool"]["zwbtc_reserve_satoshis"], "999999");
  EXPECT_EQ(in["result"]["direction"], "ZANVO → zWBTC");
  // Up 500 from the first swap, down 1000 from the second. The holder pays the full 1000 coins
  // although only 997 join the reserve.
  EXPECT_EQ(zchain::balance_of(tc.chain(), holder.address), holder_before - 500 * kCoin);
  // Exactly the same request again. Both balances below have to stay put, so the signature is
  // refused before anything moves.
  EXPECT_EQ(err(call("swap_zanvo_for_zwbtc", params)), "Signature already used");
  EXPECT_EQ(zchain::balance_of(tc.chain(), holder.address), holder_before - 500 * kCoin);
  EXPECT_EQ(zbalance(holder.address), "2");

  // Both native sides wait as system records for the next block.
  int records = 0;
  // Other transactions may be waiting as well, so a record is recognised by its payload being
  // exactly one of the two swap labels. Each match adds 1.
  for (const auto& tx : tc.chain().pending) {
    const std::string label(tx.data_payload.begin(), tx.data_payload.end());
    records += label == zchain::kSwapInLabel || label == zchain::kSwapOutLabel;
  }
  EXPECT_EQ(records, 2);
}

TEST_F(BridgeMethods, WithdrawalSignedMarkedAndNotReplayable) {
  ASSERT_EQ(err(wrap(holder.address, 30000)), "ok");
  const std::string dest = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq";
  // The amount sent and the amount signed are separate arguments, so a request can spell its
  // amount differently from the signed text.
  auto request = [&](const json& sats, const std::string& signed_sats) {
    return call("request_btc_withdrawal",
                {{"zanvo_address", holder.address}, {"satoshis", sats}, {"btc_destination", dest},
                 {"signature", holder.sign("btc_withdrawal:" + dest + ":" + signed_sats + ":" + holder.address)}});
  };
  EXPECT_EQ(err(request(9999, "9999")), "Withdrawal too small: 9999 satoshis (minimum 10000)");
  // This is 2^64 + 5. Cut to 64 bits it would read as 5 and be called too small, so the answer
  // shows that the amount is kept whole.
  EXPECT_EQ(err(request("18446744073709551621", "18446744073709551621")),
            "Withdrawal too large: 18446744073709551621 satoshis (maximum 5000000000)");
  // The signature has to cover the plain digits of the amount, here "10999". A text signed for
  // other digits does not match.
  EXPECT_EQ(err(request("+10999", "015000")), "Invalid signature for btc_withdrawal");
  auto first = request("+10999", "10999");
  ASSERT_EQ(err(first), "ok");
  // The fee is a thousandth rounded down: 10999 / 1000 gives 10, and 10989 satoshis are paid out.
  // The full 10999 leave the balance: 30000 - 10999 = 19001.
  EXPECT_EQ(first["result"]["bridge_fee_satoshis"], "10");
  EXPECT_EQ(first["result"]["btc_to_receive"], "0.00010989");
  EXPECT_EQ(first["result"]["new_zwbtc_balance_satoshis"], "19001");
  EXPECT_EQ(err(request("+10999", "10999")), "Signature already used");
  EXPECT_EQ(zbalance(holder.address), "19001");
  // The same request again in the same second, signed afresh: its own id.
  const std::string text = "btc_withdrawal:" + dest + ":10999:" + holder.address;
  auto second = call("request_btc_withdrawal", {{"zanvo_address", holder.address}, {"satoshis", 10999},
                                               {"btc_destination", dest}, {"signature", o1.sign(text)}});
  EXPECT_EQ(err(second), "Invalid signature for btc_withdrawal");
  const std::string id1 = first["result"]["withdrawal_id"];

  // Oracles approve the withdrawal by nonce, id, destination and payout.
  const std::string approve = "btc_withdrawal_approve:1:" + id1 + ":" + dest + ":10989";
  auto sign = [&](const std::string& sig) { return call("sign_btc_withdrawal", {{"nonce", 1}, {"oracle_signature", sig}}); };
  // Unlike the amounts, a nonce has to be a JSON number, and text is refused.
  EXPECT_EQ(err(call("sign_btc_withdrawal", {{"nonce", "1"}, {"oracle_signature", o1.sign(approve)}})),
            "Invalid params: nonce required (u64)");
  // The first withdrawal has nonce 1, so 0 finds nothing.
  EXPECT_EQ(err(call("sign_btc_withdrawal", {{"nonce", 0}, {"oracle_signature", o1.sign(approve)}})),
            "[ZBridge] Retrait nonce 0 introuvable");
  // A sound signature by a stranger and an oracle's signature over the wrong text get the same
  // answer, since in neither case does an oracle's key fit the expected text.
  EXPECT_EQ(err(sign(other.sign(approve))), "Signature does not match any bridge oracle");
  EXPECT_EQ(err(sign(o1.sign("btc_withdrawal_approve:1"))), "Signature does not match any bridge oracle");
  // The threshold is 2. The first signature is only added and the second reaches it; between them
  // the first oracle's repeat is refused. The third oracle is still accepted afterwards, with the
  // threshold reported as reached.
  auto s1 = sign(o1.sign(approve));
  EXPECT_EQ(s1["result"]["status"], "signature_added");
  EXPECT_EQ(s1["result"]["threshold_reached"], false);
  EXPECT_EQ(err(sign(o1.sign(approve))), "Oracle " + o1.address + " already signed withdrawal 1");
  EXPECT_EQ(sign(o2.sign(approve))["result"]["status"], "threshold_reached");
  EXPECT_EQ(sign(o3.sign(approve))["result"]["threshold_reached"], true);

  // Only the operator marks it sent, once.
  const std::string paid = std::string(64, 'A');
  auto mark = [&](const TestKey& signer) {
    return call("mark_btc_withdrawal_sent", {{"withdrawal_id", id1}, {"btc_outbound_txid", paid},
                                             {"signature", signer.sign("mark_btc_sent:" + id1 + ":" + paid)}});
  };
  // The holder's attempt must leave the withdrawal unsent, or the operator's call after it would
  // fail.
  EXPECT_EQ(err(mark(holder)), "Invalid bridge operator signature");
  EXPECT_EQ(mark(op)["result"]["status"], "sent");
  // The signature is the same as in the call before, yet the answer names the state of the
  // withdrawal, so that is what a repeated call reports.
  EXPECT_EQ(err(mark(op)), "Withdrawal already marked as sent");
  auto listed = call("get_btc_withdrawals", {{"zanvo_address", holder.address}})["result"];
  // total counts sent withdrawals too, pending only those still to be paid.
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["pending"], 0);
  EXPECT_EQ(listed["withdrawals"][0]["btc_outbound_txid"], paid);
}

TEST_F(BridgeMethods, TwoEqualRequestsInOneSecondAreBothMarkable) {
  ASSERT_EQ(err(wrap(holder.address, 30000)), "ok");
  const std::string dest = "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2";
  const std::string text = "btc_withdrawal:" + dest + ":10000:" + holder.address;
  auto first = call("request_btc_withdrawal", {{"zanvo_address", holder.address}, {"satoshis", 10000},
                                               {"btc_destination", dest}, {"signature", holder.sign(text)}});
  ASSERT_EQ(err(first), "ok");
  const std::string id1 = first["result"]["withdrawal_id"];
  // The clock stands still: same owner, amount, destination and second.
  auto again = zchain::bridge_queue_withdrawal(tc.chain(), "", holder.address, 10000, dest);
  ASSERT_TRUE(again.ok()) << again.error();
  // The ids have to differ although owner, amount, destination and time are the same. Otherwise
  // marking one as sent would leave the other out of reach.
  EXPECT_NE(again->id, id1);
  EXPECT_EQ(again->nonce, 2u);
  // The later withdrawal is marked first, so each has to be found by its own id and not by its
  // place in the queue.
  for (const auto& id : {again->id, id1}) {
    const std::string paid = std::string(64, 'b');
    auto r = call("mark_btc_withdrawal_sent", {{"withdrawal_id", id}, {"btc_outbound_txid", paid},
                                               {"signature", op.sign("mark_btc_sent:" + id + ":" + paid)}});
    EXPECT_EQ(err(r), "ok") << id;
  }
  EXPECT_EQ(call("get_btc_withdrawals", {})["result"]["pending"], 0);
}

TEST_F(BridgeMethods, AWithdrawalBurnedButNotRegisteredIsRestored) {
  ASSERT_EQ(err(wrap(holder.address, 20000)), "ok");
  const std::string dest = "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy";
  // The process stopped between the burn and the oracle-side registration.
  auto queued = zchain::bridge_queue_withdrawal(tc.chain(), "", holder.address, 20000, dest);
  ASSERT_TRUE(queued.ok());
  // 20000 less a fee of 20 is the payout of 19980.
  const std::string approve = "btc_withdrawal_approve:1:" + queued->id + ":" + dest + ":19980";
  // The same params are sent before and after the restore. The first refusal must not use up the
  // oracle's signature.
  const json params = {{"nonce", 1}, {"oracle_signature", o2.sign(approve)}};
  EXPECT_EQ(err(call("sign_btc_withdrawal", params)), "[ZBridge] Retrait nonce 1 introuvable");
  ASSERT_TRUE(zapi::restore_withdrawal_requests(tc.state(), settings).ok());
  EXPECT_EQ(call("sign_btc_withdrawal", params)["result"]["status"], "signature_added");
  ASSERT_TRUE(zapi::restore_withdrawal_requests(tc.state(), settings).ok());  // a second pass keeps the signature
  // Two restore passes still leave a single tracked withdrawal, and the last call shows that the
  // oracle's signature was kept with it.
  EXPECT_EQ(call("get_btc_bridge_info", {})["result"]["tracked_withdrawals"], 1);
  EXPECT_EQ(err(call("sign_btc_withdrawal", params)), "Oracle " + o2.address + " already signed withdrawal 1");
}

TEST_F(BridgeMethods, DepositCreditedOnceToTheCommittedClaimant) {
  // The address without its "zPub" prefix: the 40 characters that the deposit carries to name its
  // recipient.
  const std::string r20 = holder.address.substr(4);
  explorer.set_tx(kTx, ztest::deposit_tx(kTx, kCustody, "1000000", r20));
  // Someone else claims first. The refusal must leave the id open, since the rightful claim comes
  // next and succeeds.
  EXPECT_EQ(err(call("submit_btc_deposit", {{"btc_txid", kTx}, {"zanvo_recipient", other.address}})),
            "Deposit recipient mismatch");
  auto done = call("submit_btc_deposit", {{"btc_txid", kTx}, {"zanvo_recipient", holder.address}});
  ASSERT_EQ(err(done), "ok");
  EXPECT_EQ(done["result"]["satoshis_deposited"], "1000000");
  // A thousandth of 1000000 is 1000, so 999000 satoshis or 0.00999000 are minted.
  EXPECT_EQ(done["result"]["bridge_fee_satoshis"], "1000");
  EXPECT_EQ(done["result"]["btc_minted"], "0.00999000");
  EXPECT_EQ(done["result"]["new_zwbtc_balance_satoshis"], "999000");
  // Forgets the requests made so far, so that the empty list below shows the repeat was refused
  // without asking the explorer.
  explorer.clear_paths();
  std::string upper = kTx;
  // toupper needs a value in the unsigned char range, and a plain char may be negative.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case id counts as the same transaction, while the message repeats the caller's
  // spelling.
  EXPECT_EQ(err(call("submit_btc_deposit", {{"btc_txid", upper}, {"zanvo_recipient", holder.address}})),
            "Bitcoin deposit already processed: " + upper);
  EXPECT_TRUE(explorer.paths().empty());
  EXPECT_EQ(zbalance(holder.address), "999000");
  EXPECT_EQ(zbalance(other.address), "0");
  // A reopened bridge on the same store: still processed, still credited.
  install();
  // The state in memory was replaced, so this refusal comes from what the store kept.
  EXPECT_EQ(err(call("submit_btc_deposit", {{"btc_txid", kTx}, {"zanvo_recipient", holder.address}})),
            "Bitcoin deposit already processed: " + kTx);
}

TEST_F(BridgeMethods, TwoConcurrentClaimsCreditOnce) {
  // Both pass the early test while the explorer takes its time.
  explorer.set("/api/tx/" + kTx, {200, ztest::deposit_tx(kTx, kCustody, "1000000", holder.address.substr(4)), 300});
  std::string answers[2];
  // Each thread writes its own array element, and both are joined before the answers are read, so
  // no lock is needed.
  std::thread a([&] { answers[0] = err(call("submit_btc_deposit", {{"btc_txid", kTx}, {"zanvo_recipient", holder.address}})); });
  std::thread b([&] { answers[1] = err(call("submit_btc_deposit", {{"btc_txid", kTx}, {"zanvo_recipient", holder.address}})); });
  a.join();
  b.join();
  // Either thread may win. Sorting puts the refusal first, since 'B' comes before 'o', and fixes
  // the places for the checks below.
  std::sort(std::begin(answers), std::end(answers));
  EXPECT_EQ(answers[0], "Bitcoin deposit already processed: " + kTx);
  EXPECT_EQ(answers[1], "ok");
  // One credit of 1000000 less the fee of 1000. A second one would show 1998000.
  EXPECT_EQ(zbalance(holder.address), "999000");
}

TEST_F(BridgeMethods, DepositLimitsLeaveTheIdUnprocessed) {
  const std::string r20 = holder.address.substr(4);
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"9999", "Deposit too small: 9999 satoshis (minimum 10000)"},
      {"5000000001", "Deposit too large: 5000000001 satoshis (maximum 5000000000)"},
  };
  // Both amounts lie one satoshi outside the limits. The same id is used throughout, so a refusal
  // that marked it as processed would break the claim after the loop.
  for (const auto& c : cases) {
    explorer.set_tx(kTx, ztest::deposit_tx(kTx, kCustody, c.value, r20));
    EXPECT_EQ(err(call("submit_btc_deposit", {{"btc_txid", kTx}, {"zanvo_recipient", holder.address}})), c.want);
  }
  explorer.set_tx(kTx, ztest::deposit_tx(kTx, kCustody, "10000", r20));
  // The minimum itself is accepted: 10000 less a fee of 10 is 9990 satoshis. Only this claim
  // counts as processed.
  auto done = call("submit_btc_deposit", {{"btc_txid", kTx}, {"zanvo_recipient", holder.address}});
  EXPECT_EQ(done["result"]["btc_minted"], "0.00009990");
  EXPECT_EQ(call("get_btc_bridge_info", {})["result"]["processed_deposits"], 1);
}

// A deposit that paid custody without proving its recipient is refused with
// the explorer's text and leaves a line for the operator; every other refusal
// answers its text alone. The line follows the refusal's code, not its words.
TEST_F(BridgeMethods, DepositsNeedingAnOperatorAreLoggedOnce) {
  // Answers each claim with the error it was given, so a refusal can pair any code with any words.
  struct Scripted final : zbridge::DepositVerifier {
    ztypes::Error error;
    ztypes::Result<std::uint64_t> verify(std::string_view, std::string_view) override { return error; }
  };
  const std::string r20 = holder.address.substr(4);
  const std::string no_commitment = "Deposit has no recipient commitment (OP_RETURN with the native address)";
  struct Case {
    std::string name;
    std::string explorer_tx;                 // from the fake explorer, when set
    std::optional<ztypes::Error> scripted;  // else from a scripted verifier
    std::string want;
    bool operator_line;
  } cases[] = {
      {"no commitment", ztest::deposit_tx(kTx, kCustody, "1000000", ""), {}, no_commitment, true},
      {"other recipient", ztest::deposit_tx(kTx, kCustody, "1000000", std::string(40, 'b')), {},
       "Deposit recipient mismatch", true},
      {"custody not paid", ztest::deposit_tx(kTx, "bc1qother", "1000000", r20), {},
       "No output to custody address " + kCustody + " found in transaction " + kTx + ". Please send BTC to " +
           kCustody + " and retry.",
       false},
      {"same words, no code", "", ztypes::err("Deposit recipient mismatch"), "Deposit recipient mismatch", false},
      {"code, other words", "", ztypes::err(ztypes::ErrorCode::DepositNeedsReview, "held for review"),
       "held for review", true},
  };
  for (const auto& c : cases) {
    if (c.scripted) {
      auto scripted = std::make_shared<Scripted>();
      scripted->error = *c.scripted;
      tc.state().deposits = scripted;
    } else {
      // Puts the explorer's verifier back, so a row read from the explorer does not depend on
      // which verifier the row before it used.
      install();
      explorer.set_tx(kTx, c.explorer_tx);
    }
    // The log runs on through the whole test, so the lines of this one call are those behind the
    // count taken here.
    const std::size_t lines_before = tc.log().out_lines().size();
    EXPECT_EQ(err(call("submit_btc_deposit", {{"btc_txid", kTx}, {"zanvo_recipient", holder.address}})), c.want)
        << c.name;
    const auto lines = tc.log().out_lines();
    const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end());
    const std::string line = "[ZBridge] Deposit needs manual handling: tx " + kTx + " (" + c.want + ")";
    // Comparing the whole list catches a second line as well as a missing one. The line ends with
    // the same text that the caller was given.
    EXPECT_EQ(added, c.operator_line ? std::vector<std::string>{line} : std::vector<std::string>{}) << c.name;
  }
  // Nothing was credited, and the id stays open for a later claim.
  EXPECT_EQ(zbalance(holder.address), "0");
  EXPECT_EQ(call("get_btc_bridge_info", {})["result"]["processed_deposits"], 0);
}

// A deposit check that throws answers "Internal error" as any failure of the
// node does, and leaves one line naming the method and the reason.
TEST_F(BridgeMethods, ADepositCheckThatThrowsIsAnsweredAndLoggedOnce) {
  struct Throws final : zbridge::DepositVerifier {
    ztypes::Result<std::uint64_t> verify(std::string_view, std::string_view) override {
      throw std::runtime_error("explorer reader broke");
    }
  };
  // This works after install() because the verifier is looked up in the state when a claim comes
  // in, not held on to by the methods.
  tc.state().deposits = std::make_shared<Throws>();
  const std::size_t errs_before = tc.log().err_lines().size();
  // The caller gets the general message alone. The exception's own text shows up in the log line
  // checked below.
  EXPECT_EQ(err(call("submit_btc_deposit", {{"btc_txid", kTx}, {"zanvo_recipient", holder.address}})),
            "Internal error");
  const auto errs = tc.log().err_lines();
  EXPECT_EQ(std::vector<std::string>(errs.begin() + static_cast<std::ptrdiff_t>(errs_before), errs.end()),
            std::vector<std::string>{"⚠️ JSON-RPC submit_btc_deposit failed: explorer reader broke"});
  EXPECT_EQ(zbalance(holder.address), "0");
}

// The node's last handles may be let go while a deposit check is under way:
// the check's thread then lets go of what the check held after the node's
// going has begun, and that going waits for the check. A check that owned
// the node's tables (through them the method table, the bridge, and the
// threads it runs on) was the last owner of those threads there, and ended
// its own thread from itself, which aborts the process.
void let_the_node_go_during_a_check() {
  // Stands still inside a deposit check until the test lets it answer. entered can be set once
  // only, so this verifier serves a single call.
  struct Held final : zbridge::DepositVerifier {
    std::promise<pid_t> entered;   // the check's thread, once the check asks
    std::function<bool()> may_answer;
    ztypes::Result<std::uint64_t> verify(std::string_view, std::string_view) override {
      // gettid() gives the kernel's thread id, which is also the name of the thread's directory
      // under /proc/self/task. The end of the function relies on that.
      entered.set_value(gettid());
      while (!may_answer()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return ztypes::err("not confirmed yet");
    }
  };
  // Held by pointer so that the node can be destroyed at a chosen moment while the check is still
  // running.
  auto tc = std::make_unique<TestChain>();
  zbridge::BridgeSettings settings;
  settings.custody_address = kCustody;
  auto opened = zbridge::open_bridge_state(settings, tc->chain().books.store, &tc->log());
  ASSERT_TRUE(opened.ok()) << opened.error();
  tc->state().bridge = std::make_shared<util::Shared<zbridge::BridgeState>>(std::move(*opened));
  auto held = std::make_shared<Held>();
  tc->state().deposits = held;
  zapi::install_bridge_methods(tc->state(), std::make_shared<const zbridge::BridgeSettings>(settings));

  // The check may answer once the node's tables are going, or, when the
  // check keeps them, once the node has let go of all it holds.
  std::weak_ptr<zapi::RpcTables> tables = tc->state().rpc;
  std::atomic<bool> node_let_go{false};
  // Set before the request is sent, since the check's thread calls it. It refers to locals of this
  // function, which must stay alive while the check may still ask.
  held->may_answer = [&] { return node_let_go.load() || tables.expired(); };
  std::future<pid_t> entered = held->entered.get_future();
  // Gives up the test's own handle on the verifier, so that it lives only as long as the node or
  // the check holds it. The future had to be taken before this.
  held.reset();

  std::promise<std::string> given;
  {
    zapi::JsonRpcRequest request;
    request.jsonrpc = "2.0";
    request.method = "submit_btc_deposit";
    request.params = json{{"btc_txid", kTx}, {"zanvo_recipient", TestKey(22).address}};
    request.id_text = "1";
    zapi::RpcContext ctx;
    // Lets the dispatcher hand back a pending answer. This thread has to be free to destroy the
    // node while the check waits.
    ctx.answer_later = true;
    auto answer = zapi::dispatch_rpc(tc->state(), request, ctx).second;
    ASSERT_TRUE(answer.later);
    // The callback stores the finished answer as text, so it can be read after the node is gone.
    answer.later([&given](zapi::JsonRpcResponse later) { given.set_value(zapi::write_jsonrpc_response(later)); });
  }
  // Waits until the check is inside verify(). If the node went earlier, the case under test might
  // not arise.
  const pid_t checker = entered.get();
  // The node goes while the check is held. When the tables expire on the way, may_answer turns
  // true and the check can finish, so waiting for it here does not hang.
  tc.reset();
  // Needed when the check keeps the tables alive: they never expire then, and without this flag
  // the check would wait for good.
  node_let_go = true;
  // The caller still gets the check's own refusal, although the node that took the request is
  // gone.
  EXPECT_EQ(given.get_future().get(),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"not confirmed yet"},"id":1})");
  // The check's thread ends, joined by the node's going or after it.
  const std::filesystem::path thread = "/proc/self/task/" + std::to_string(checker);
  while (std::filesystem::exists(thread)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Hands the result of the checks above to the parent process as an exit code. Leaving through an
  // ASSERT would return instead, which EXPECT_EXIT also counts as a failure.
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(BridgeDepositChecks, TheNodeMayGoWhileACheckIsUnderWay) {
  // The threadsafe style starts the test program afresh for the child instead of going on from a
  // bare fork, which matters for code that runs several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process, so an abort there ends the child and fails this test without taking
  // down the rest. The empty pattern accepts whatever is written to stderr.
  EXPECT_EXIT(let_the_node_go_during_a_check(), ::testing::ExitedWithCode(0), "");
}

TEST(BridgePoolAnswer, RecordIsWrittenAsTheAnswersShowIt) {
  // The record's values are, in order, the coin reserve, the satoshi reserve, the price per
  // satoshi, the price per bitcoin and the supply. The price per bitcoin is 10^8 times the price
  // per satoshi: 499 gives 49900000000. constant_k stays the same in each row, whatever the
  // reserves are.
  struct Case {
    zchain::BridgePool pool;
    std::string want;
  } cases[] = {
      {{500'000'000, 1'000'000, 500, 50'000'000'000, 0},
       R"({"constant_k":"500000000000000","fee_bps":"30","pool":"zWBTC/ZANVO","spot_price_zanvo_per_btc":"50000000000","spot_price_zanvo_per_satoshi":"500","zanvo_reserve":"500000000","zwbtc_reserve_btc":"0.01000000","zwbtc_reserve_satoshis":"1000000","zwbtc_total_supply_satoshis":"0"})"},
      {{499'999'500, 1'000'001, 499, 49'900'000'000, 10},
       R"({"constant_k":"500000000000000","fee_bps":"30","pool":"zWBTC/ZANVO","spot_price_zanvo_per_btc":"49900000000","spot_price_zanvo_per_satoshi":"499","zanvo_reserve":"499999500","zwbtc_reserve_btc":"0.01000001","zwbtc_reserve_satoshis":"1000001","zwbtc_total_supply_satoshis":"10"})"},
      // Amounts past 2^64 are exact digits.
      {{ztypes::kAmountMax, 0, 0, 0, ztypes::Amount{1} << 70},
       R"({"constant_k":"500000000000000","fee_bps":"30","pool":"zWBTC/ZANVO","spot_price_zanvo_per_btc":"0","spot_price_zanvo_per_satoshi":"0","zanvo_reserve":"340282366920938463463374607431768211455","zwbtc_reserve_btc":"0.00000000","zwbtc_reserve_satoshis":"0","zwbtc_total_supply_satoshis":"1180591620717411303424"})"},
  };
  // Text is compared, so the amounts have to be quoted strings with their exact digits.
  for (const auto& c : cases) EXPECT_EQ(zapi::bridge_pool_json(c.pool).dump(), c.want);
}

// The pool answers of the three routes that show it agree with the record.
TEST_F(BridgeMethods, PoolAnswersShowTheChainsPool) {
  // Taken before the swap, as the answer of an untouched pool and as the old value for the last
  // check.
  const std::string want = zapi::bridge_pool_json(zchain::bridge_pool(tc.chain())).dump();
  EXPECT_EQ(tc.call("get_zwbtc_pool", "{}"), R"({"jsonrpc":"2.0","result":)" + want + R"(,"id":1})");
  tc.fund(holder.address, 10 * kCoin);
  // The request and the signed text use the same decimal digits, here one coin in units.
  const std::string coin = ztypes::amount_to_text(kCoin);
  const std::string text = "swap_zanvo_for_zwbtc:" + holder.address + ":" + coin;
  auto swapped = call("swap_zanvo_for_zwbtc", {{"address", holder.address}, {"amount_zanvo", coin},
                                               {"signature", holder.sign(text)}});
  ASSERT_EQ(err(swapped), "ok");
  // The answer has to show the pool as it is after the swap, which is why the record is read again
  // here.
  EXPECT_EQ(swapped["result"]["pool"], zapi::bridge_pool_json(zchain::bridge_pool(tc.chain())));
  // Without this check a swap that left the pool untouched would pass the comparison above.
  EXPECT_NE(swapped["result"]["pool"].dump(), want);
}

}  // namespace
