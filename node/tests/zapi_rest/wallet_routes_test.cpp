// The "/api" routes that create keys, move coins and stake.
#include <gtest/gtest.h>

#include "rest_fixture.hpp"
#include "zapi/rest/rest_common.hpp"

namespace {

using namespace rest_test;

std::string header(const zapi::http::Response& r, std::string_view name) {
  const std::string* value = r.header(name);
  return value ? *value : std::string("<none>");
}

// Two accounts are created, one with a password in the body and one without, and each secret is
// imported again. The import must give back the same address pair, and both kinds of answer carry
// "no-store" because they deal with private keys.
TEST(RestAccounts, CreatedKeysImportBackAndAreNeverCached) {
  RestNode node;
  const auto first = node.request("POST", "/api/wallet/create-account", "{}");
  const auto second = node.request("POST", "/api/wallet/create-account", R"({"password":"pw"})");
  EXPECT_EQ(header(first, "cache-control"), "no-store");
  const json a = json::parse(first.body);
  const json b = json::parse(second.body);
  // Position 1 is directly after the opening brace, so "address" has to be the first key of the
  // raw body; parsing would lose that order.
  EXPECT_EQ(first.body.find("\"address\""), 1u) << "keys in byte order";
  EXPECT_NE(a["private_key"], b["private_key"]);
  for (const json& created : {a, b}) {
    ASSERT_EQ(created["success"], true);
    const std::string secret = created["private_key"];
    // 68 characters are the four of the "zSec" prefix and 64 hex digits for 32 bytes.
    ASSERT_EQ(secret.size(), 68u);
    const auto imported = node.request("POST", "/api/wallet/import-account", json{{"privateKey", secret}}.dump());
    EXPECT_EQ(header(imported, "cache-control"), "no-store");
    EXPECT_EQ(json::parse(imported.body),
              (json{{"address", created["address"]}, {"evm_address", created["evm_address"]}, {"success", true}}));
  }
  // Even after two creations and two imports the node lists no accounts.
  EXPECT_EQ(node.get("/api/wallet/accounts").body, R"({"accounts":[]})");
}

TEST(RestAccounts, ImportReadsKeysByTheImportRule) {
  RestNode node;
  // The order of the secp256k1 group. A valid secret lies between 1 and n - 1, so n itself and
  // zero are refused while n_minus_1 is the largest key accepted.
  const std::string n = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
  const std::string n_minus_1 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140";
  const std::string digits = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const json expected = node.post_json("/api/wallet/import-account", {{"privateKey", "zSec" + digits}});
  ASSERT_EQ(expected["success"], true);
  const std::string secp = R"(Secp256k1Error("signature error"))";
  // The second member selects the check: empty means the same answer as the prefixed key, "ok"
  // means success with some other account, and anything else is the exact error text. Hex is
  // judged before length: 63 digits are bad hex because the count is odd, while 62 and 66 digits
  // decode and then fail on length. The prefix is case-sensitive, and "zSec" alone leaves zero
  // bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {digits, ""}, {upper, ""}, {n_minus_1, "ok"},
      {"zsec" + digits, "Invalid private key hex"}, {"0x" + digits, "Invalid private key hex"},
      {digits.substr(1), "Invalid private key hex"}, {digits.substr(2), "Invalid private key length"},
      {digits + "00", "Invalid private key length"}, {"", "Invalid private key length"},
      {"zSec", "Invalid private key length"}, {std::string(64, '0'), secp}, {n, secp},
  };
  for (const auto& [key, error] : cases) {
    const json answer = node.post_json("/api/wallet/import-account", {{"privateKey", key}});
    if (error.empty()) {
      EXPECT_EQ(answer, expected) << key;
    } else if (error == "ok") {
      EXPECT_EQ(answer["success"], true) << key;
    } else {
      EXPECT_EQ(answer, (json{{"error", error}, {"success", false}})) << key;
    }
  }
}

// The expected digits show the rounding of a double, not exact decimals. Near 1.1e18 doubles lie
// 128 apart, so 1.1 coins end in 128, and a million coins fall just short of 10^24. Fractions of a
// unit are cut off (1e-19 coins is 0.1 unit, hence 0), negatives and NaN give 0, and products too
// large for Amount stop at its maximum.
TEST(RestAmounts, CoinsBecomeBaseUnitsByOneDoubleProduct) {
  const Amount max = ~Amount{0};
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1500000000000000000"},           {1.1, "1100000000000000128"},
      {1000000, "999999999999999983222784"},  {1000.5, "1000500000000000000000"},
      {0, "0"},                               {-1, "0"},
      {1e-19, "0"},                           {1e20, "99999999999999997748809823456034029568"},
      {1e21, ztypes::amount_to_text(max)},    {std::numeric_limits<double>::quiet_NaN(), "0"},
      {std::numeric_limits<double>::infinity(), ztypes::amount_to_text(max)},
  };
  for (const auto& [coins, units] : cases) EXPECT_EQ(ztypes::amount_to_text(zapi::rest::units_of_coins(coins)), units) << coins;
  // The fee is a ten-thousandth, rounded down: 999999999999999983222784 / 10000 =
  // 99999999999999998322.2784, which loses its fraction.
  EXPECT_EQ(ztypes::amount_to_text(zapi::rest::transfer_fee(zapi::rest::units_of_coins(1000000))), "99999999999999998322");
}

// Each test gets a new node on which the sender holds 2 coins, and `other` is a key used to sign
// wrongly.
struct Transfer : ::testing::Test {
  RestNode node;
  Wallet sender{7};
  Wallet other{9};
  const std::string receiver = "zPub00000000000000000000000000000000000000aa";

  void SetUp() override { node.fund(sender.address, 2 * kCoin); }

  // Builds the transfer that the route has to rebuild from the body, and signs that. The signature
  // covers the native sender, the base units and the fee, while the body carries `from` as given
  // and the amount in coins, so any difference in conversion on the node's side makes verification
  // fail.
  json send_body(double coins, const Wallet& signer, const std::string& from) {
    ztx::ZTx tx;
    tx.sender = zapi::normalize_to_native_address(from);
    tx.receiver = receiver;
    tx.amount = zapi::rest::units_of_coins(coins);
    tx.fee = zapi::rest::transfer_fee(tx.amount);
    return json{{"from", from}, {"to", receiver}, {"amount", coins}, {"signature", signer.sign_transfer(tx)}};
  }
};

TEST_F(Transfer, SignedTransferIsSealedOnceAndReplayChangesNothing) {
  EXPECT_EQ(node.post_json("/api/wallet/send-transaction", {{"from", sender.address}, {"to", receiver}, {"amount", 1}}),
            (json{{"error", "Invalid signature format"}, {"success", false}}));
  EXPECT_EQ(node.post_json("/api/wallet/send-transaction", send_body(1.5, other, sender.address)),
            (json{{"error", "Signature verification failed"}, {"success", false}}));
  // Read after the two refusals above, so that only the accepted transfer can account for the
  // later rise in height.
  const std::uint64_t before_height = node.chain([](zchain::Blockchain& c) { return c.height; });

  const json body = send_body(1.5, sender, sender.address);
  const json done = node.post_json("/api/wallet/send-transaction", body);
  ASSERT_EQ(done["success"], true) << done;
  // The height before the transfer is also the index of the block that seals it, which is why
  // block_by_index finds it by the same number below.
  EXPECT_EQ(done["block_height"], before_height);
  // 1.5 coins are 1500000000000000000 units and the fee of a ten-thousandth adds 150000000000000.
  EXPECT_EQ(node.balance(sender.address), 2 * kCoin - Amount{1500150000000000000});
  node.chain([&](zchain::Blockchain& c) {
    const auto block = zchain::block_by_index(c, before_height);
    ASSERT_TRUE(block);
    EXPECT_EQ(zblock::hash_block(*block), done["block_hash"]);
    EXPECT_EQ(ztx::hash_tx(block->transactions.at(0)), done["transaction_id"]);
  });

  // The same body again: refused, nothing moves, no block.
  const Amount sender_after = node.balance(sender.address);
  const Amount receiver_after = node.balance(receiver);
  EXPECT_EQ(node.post_json("/api/wallet/send-transaction", body),
            (json{{"error", "Transaction already processed"}, {"success", false}}));
  EXPECT_EQ(node.balance(sender.address), sender_after);
  EXPECT_EQ(node.balance(receiver), receiver_after);
  EXPECT_EQ(node.chain([](zchain::Blockchain& c) { return c.height; }), before_height + 1);
}

TEST_F(Transfer, EvmSenderFormPaysFromItsNativeAccount) {
  // Swaps the four-character native prefix for "0x" and keeps the hex digits, giving the other
  // written form of the same account.
  const std::string evm = "0x" + sender.address.substr(4);
  const json done = node.post_json("/api/wallet/send-transaction", send_body(1, sender, evm));
  EXPECT_EQ(done["success"], true) << done;
  EXPECT_EQ(node.balance(sender.address), 2 * kCoin - kCoin - kCoin / 10'000);
  // 1e21 coins convert to the largest Amount, so amount plus fee is more than the type can hold;
  // the answer must still be a plain refusal for lack of balance.
  EXPECT_EQ(node.post_json("/api/wallet/send-transaction", send_body(1e21, sender, sender.address))["error"],
            "Insufficient balance");
}

// The node signs a payment the same for the same body within a window: sent
// again (a retry after an answer of unknown outcome), it is refused as already
// processed; sent again later, it is a new payment.
TEST_F(Transfer, PaymentsSignOnTheNodeAndARetryPaysOnce) {
  const json coming = node.post_json(
      "/api/payments/send", {{"from_address", sender.address}, {"to_address", receiver}, {"amount", 5}, {"from_currency", "EUR"}});
  // Comparing the dumped text also fixes the number's type: the amount sent as the integer 5 comes
  // back as 5.0.
  EXPECT_EQ(coming.dump(),
            R"({"amount":5.0,"coming_soon":true,"from_currency":"EUR","message":"Cross-border fiat conversion is coming soon. Direct ZANVO-to-ZANVO transfers are available now.","status":"coming_soon","to_currency":"ZANVO"})");
  // Each body misses one condition for a direct payment: the currency must be exactly "ZANVO", so
  // lower case or a trailing space does not count, and a private key must be present.
  for (const json& extra : {json{{"from_currency", "zanvo"}, {"private_key", sender.secret_text()}},
                            json{{"to_currency", "ZANVO "}, {"private_key", sender.secret_text()}}, json::object()}) {
    json body = {{"from_address", sender.address}, {"to_address", receiver}, {"amount", 1}};
    body.update(extra);
    EXPECT_EQ(node.post_json("/api/payments/send", body)["status"], "coming_soon") << body;
  }
  EXPECT_EQ(node.balance(sender.address), 2 * kCoin);

  // The key is well formed but belongs to another account than from_address, so the payment fails;
  // the malformed key below is refused earlier, with its own message.
  const json wrong = {{"from_address", sender.address}, {"to_address", receiver}, {"amount", 0.5},
                      {"private_key", other.secret_text()}};
  EXPECT_EQ(node.post_json("/api/payments/send", wrong)["success"], false);
  json bad = wrong;
  bad["private_key"] = "zSecxyz";
  EXPECT_EQ(node.post_json("/api/payments/send", bad)["error"], "Invalid secret key format");
  EXPECT_EQ(node.balance(sender.address), 2 * kCoin);

  const std::string evm = "0x" + sender.address.substr(4);
  const json pay = {{"from_address", evm}, {"to_address", receiver}, {"amount", 0.5}, {"private_key", sender.secret_text()}};
  const json first = node.post_json("/api/payments/send", pay);
  const json second = node.post_json("/api/payments/send", pay);
  ASSERT_EQ(first["success"], true) << first;
  // Both requests are identical and the clock has not moved, so the second yields the same
  // transaction and is refused.
  EXPECT_EQ(second, (json{{"error", "Transaction already processed"}, {"success", false}}));
  EXPECT_EQ(first["from"], evm);
  EXPECT_EQ(first["type"], "native_transfer");
  EXPECT_EQ(node.balance(sender.address), 2 * kCoin - (kCoin / 2 + kCoin / 2 / 10'000));
  // A retry in the next window is still the same payment; later, a new one.
  node.fixture.clock.advance(600);
  EXPECT_EQ(node.post_json("/api/payments/send", pay)["error"], "Transaction already processed");
  // The clock now stands 1200 past the first payment, where the same body counts as new; at 600 it
  // was still refused.
  node.fixture.clock.advance(600);
  const json again = node.post_json("/api/payments/send", pay);
  ASSERT_EQ(again["success"], true) << again;
  EXPECT_NE(again["tx_hash"], first["tx_hash"]);
  // Two payments of 0.5 coin, each with its fee of 0.00005, leave 0.9999 coin.
  EXPECT_EQ(node.balance(sender.address), 2 * kCoin - 2 * (kCoin / 2 + kCoin / 2 / 10'000));
  // Another amount is another payment.
  json other_amount = pay;
  // The clock stays where it was for the last payment, so the amount alone makes this a different
  // transaction.
  other_amount["amount"] = 0.25;
  const json third = node.post_json("/api/payments/send", other_amount);
  ASSERT_EQ(third["success"], true) << third;
  EXPECT_NE(third["tx_hash"], first["tx_hash"]);
  // The stored signature is the sender's.
  node.chain([&](zchain::Blockchain& c) {
    const auto& tx = c.blocks.back().transactions.at(0);
    EXPECT_EQ(ztx::hash_tx(tx), third["tx_hash"]);
    ztx::ZTx unsigned_tx = tx;
    // The signature was made before the transaction held one, so it has to be emptied again to get
    // the same signing bytes.
    unsigned_tx.signature.clear();
    EXPECT_TRUE(*ztypes::verify_signature(ztx::signing_bytes(unsigned_tx), tx.signature, sender.address));
  });
}

TEST(RestStake, StakeIsPaidFromTheBalanceOnce) {
  RestNode node;
  // Sets the limit that the amounts below are chosen around: 999 is under the minimum, 2000 is
  // over the 1500 funded, and 1000.5 passes both.
  node.chain([](zchain::Blockchain& c) { c.validators->min_stake = 1000 * kCoin; });
  Wallet holder{5};
  node.fund(holder.address, 1500 * kCoin);
  const auto body = [&](double coins, const std::string& signature) {
    return json{{"address", holder.address}, {"amount", coins}, {"signature", signature}};
  };
  // The signed text states the amount in base units, not coins: for 1000.5 it ends in
  // ":1000500000000000000000".
  const auto stake_text = [&](double coins) {
    return "stake:" + holder.address + ":" + ztypes::amount_to_text(zapi::rest::units_of_coins(coins));
  };
  EXPECT_EQ(node.post_json("/api/wallet/stake", {{"address", holder.address}, {"amount", 1000}}),
            (json{{"error", "Invalid signature format"}, {"success", false}}));
  // This and the next request are correctly signed, so only the amount can be the reason for
  // refusal. The third has a good amount and the right text, but another wallet's signature.
  EXPECT_EQ(node.post_json("/api/wallet/stake", body(999, holder.sign(stake_text(999))))["error"], "Stake too low");
  EXPECT_EQ(node.post_json("/api/wallet/stake", body(2000, holder.sign(stake_text(2000))))["error"],
            "Insufficient balance for stake");
  EXPECT_EQ(node.post_json("/api/wallet/stake", body(1000.5, Wallet{6}.sign(stake_text(1000.5))))["error"],
            "Signature verification failed");
  EXPECT_EQ(node.balance(holder.address), 1500 * kCoin);

  const json signed_body = body(1000.5, holder.sign(stake_text(1000.5)));
  EXPECT_EQ(node.post_json("/api/wallet/stake", signed_body),
            (json{{"address", holder.address}, {"amount", "1000500000000000000000"}, {"success", true}}));
  const Amount after = node.balance(holder.address);
  // The stake leaves the balance with no fee on top, so 499.5 coins remain.
  EXPECT_EQ(after, 1500 * kCoin - zapi::rest::units_of_coins(1000.5));
  // A replayed request changes nothing.
  EXPECT_EQ(node.post_json("/api/wallet/stake", signed_body)["success"], false);
  EXPECT_EQ(node.balance(holder.address), after);

  EXPECT_EQ(node.post_json("/api/wallet/unstake", {{"address", "0xABC"}, {"amount", 1}}),
            (json{{"address", "0xABC"}, {"message", "Unstake request queued"}, {"success", true}}));
  // Without an amount the body does not fit the route and gets 422, so request is used here, as
  // post_json expects 200.
  EXPECT_EQ(node.request("POST", "/api/wallet/unstake", R"({"address":"0xABC"})").status, 422);
  EXPECT_EQ(node.post_json("/api/wallet/claim-rewards", {{"address", "anyone"}}),
            (json{{"address", "anyone"}, {"message", "Rewards are distributed automatically per block"}, {"success", true}}));
}

// Follows one applicant through each refusal and one success. A signature is used up even by a
// refused request, so every later attempt signs the same text with another `fresh` value.
TEST(RestValidatorRegistration, RefusalsChargeNothing) {
  RestNode node;
  Wallet applicant{3};
  EXPECT_EQ(node.post_json("/api/wallet/register-validator", {{"address", applicant.address}}),
            (json{{"error", "Erreur signature: Invalid signature format"}, {"success", false}}));
  const std::string signature = applicant.sign("register_validator_paid:" + applicant.address);
  // At the starting price of 0.000001 EUR the fee of 10,000 EUR comes to 10,000 / 0.000001 =
  // 10000000000 coins.
  EXPECT_EQ(node.post_json("/api/wallet/register-validator", {{"address", applicant.address}, {"signature", signature}})["error"],
            "Solde insuffisant pour l'enregistrement validateur. Requis: 10000000000 ZANVO (≈ 10 000 € au prix actuel "
            "0.00000100 EUR/ZANVO — prix varie selon l'AMM). Disponible: 0 ZANVO");

  // At p = 10^8 the fee is 10,000 coins and the stake twice that.
  node.chain([](zchain::Blockchain& c) {
    // 100'000'000'000 / 1000 gives p = 10^8, which the answer below prints as 1.00000000
    // EUR/ZANVO.
    c.exchange.amm_zanvo_reserve = 1000;
    c.exchange.amm_eur_reserve = 100'000'000'000;
  });
  // Funds exactly the fee. Registration then succeeds and leaves 0, so the initial stake of 20,000
  // coins is not drawn from this balance.
  node.fund(applicant.address, 10'000 * kCoin);
  // The refused request cannot be sent again now that the account could pay.
  EXPECT_EQ(node.post_json("/api/wallet/register-validator", {{"address", applicant.address}, {"signature", signature}}),
            (json{{"error", "Signature already used"}, {"success", false}}));
  EXPECT_EQ(node.balance(applicant.address), 10'000 * kCoin);
  const std::string again = applicant.sign("register_validator_paid:" + applicant.address, 1);
  const json done =
      node.post_json("/api/wallet/register-validator", {{"address", applicant.address}, {"signature", again}});
  EXPECT_EQ(done, (json{{"address", applicant.address},
                        {"initial_stake_zanvo", 20000},
                        {"message", "Validateur enregistré avec succès. Revenus mensuels activés le 1er de chaque mois."},
                        {"monthly_rewards", "enabled"},
                        {"price_at_registration", "1.00000000 EUR/ZANVO"},
                        {"registration_fee_eur", "10000"},
                        {"registration_fee_zanvo", 10000},
                        {"success", true}}));
  EXPECT_EQ(node.balance(applicant.address), 0);
  // With the fee affordable again and a new signature, the existing registration is the one reason
  // left to refuse, and the balance must stay whole.
  node.fund(applicant.address, 10'000 * kCoin);
  const std::string third = applicant.sign("register_validator_paid:" + applicant.address, 2);
  EXPECT_EQ(node.post_json("/api/wallet/register-validator", {{"address", applicant.address}, {"signature", third}})["error"],
            "Adresse déjà enregistrée comme validateur");
  EXPECT_EQ(node.balance(applicant.address), 10'000 * kCoin);
}

}  // namespace
