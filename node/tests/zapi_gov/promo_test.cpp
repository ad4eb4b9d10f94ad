// The promotional bonus flow: registration paid on chain and bounded,
// identity and purchase signed by the account's own key, the status answer,
// and the accounts read back from the store after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gov_fixture.hpp"
#include "support/chain_on_files.hpp"
#include "zapi/rest/address_normaliser.hpp"
#include "zapi/rest/promo_state.hpp"
#include "zcore/zchain/promo.hpp"
#include "ztypes/zsign.hpp"

namespace zapi {
namespace {

using nlohmann::json;
using testing::GovNode;
using ztypes::Amount;
// Amounts are counted in base units. One coin is exactly the bonus a registration pays, so a
// treasury of kCoin pays one account and a treasury of kCoin - 1 pays none.
constexpr Amount kCoin = ztypes::kUnitsPerCoin;

// What a client keeps of a registration answer. sign() works only while secret holds a key: a
// signed registration's answer carries no private_key, so the tests that bring their own key fill
// these fields from key_text_forms instead.
struct Account {
  std::string address;
  std::string evm_address;
  std::string secret;  // "zSec…"

  std::string sign(const std::string& message) const {
    auto pair = ztypes::key_pair_from_secret_text(secret);
    EXPECT_TRUE(pair.ok());
    std::array<std::uint8_t, 32> entropy{};
    auto signature = ztypes::sign_message(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
        pair->secret, entropy);
    EXPECT_TRUE(signature.ok());
    return *signature;
  }
};

// Each registration from a client of its own, under the bound per client.
Account register_account(GovNode& node) {
  // The counter is shared by all tests in the process, so no two calls use the same client
  // address. Keeping the last part below 250 keeps each address valid: n = 253 gives 10.9.1.3. The
  // bound on all registrations in a minute still applies to the node.
  static unsigned registered = 0;
  const unsigned n = registered++;
  const auto r = node.post_from("10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250), "/api/promo/register",
                                R"({"source":"qr"})");
  EXPECT_EQ(r.status, 200);
  const json body = json::parse(r.body);
  EXPECT_EQ(body["success"], true) << r.body;
  // value() falls back to an empty string, so a refused registration yields an Account of empty
  // fields. The expectations above then report the failure, and the test goes on.
  return Account{body.value("address", ""), body.value("evm_address", ""), body.value("private_key", "")};
}

std::string identity_body(const Account& a, const std::string& name, const std::string& email, const std::string& phone) {
  const std::string message = "POST /api/promo/identity:" + json::array({a.address, name, email, phone}).dump();
  return json{{"address", a.address}, {"full_name", name}, {"email", email}, {"phone", phone}, {"signature", a.sign(message)}}
      .dump();
}

// The request names only the account and claims no amount: whether something was bought is the
// node's own finding from the chain. The same body can therefore be posted again after the
// release.
std::string purchase_body(const Account& a) {
  const std::string message = "POST /api/promo/purchase:" + json::array({a.address}).dump();
  return json{{"address", a.address}, {"signature", a.sign(message)}}.dump();
}

// Returns an empty string when the answer has no error field, so comparing with "" means the
// request was accepted. A body that is not JSON makes the parse throw and fails the test.
std::string error_of(const zapi::http::Response& r) { return json::parse(r.body).value("error", ""); }

TEST(Promo, RegistrationPaysTheBonusOnChainUntilTheTreasuryIsEmpty) {
  GovNode node;
  // Exactly one bonus in the treasury: the first registration succeeds and leaves zero, and the
  // second, further down, must be refused.
  node.set_balance(std::string(zcore::kTreasuryAddress), kCoin);
  const auto r = node.post("/api/promo/register", "{}");
  // Must stop the test when the header is absent, since the next line dereferences the pointer.
  // The answer carries a private key, so no cache may keep it.
  ASSERT_NE(r.header("Cache-Control"), nullptr);
  EXPECT_EQ(*r.header("Cache-Control"), "no-store");
  const json body = json::parse(r.body);
  EXPECT_EQ(body["bonus"], "1 zVn");
  EXPECT_EQ(body["bonus_status"], "locked");
  EXPECT_EQ(body["next_steps"].size(), 3u);
  // The secret handed out is the key of the address handed out.
  auto pair = ztypes::key_pair_from_secret_text(body["private_key"].get<std::string>());
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(ztypes::key_text_forms(*pair).native_address, body["address"]);
  EXPECT_EQ(ztypes::key_text_forms(*pair).evm_address, body["evm_address"]);
  const std::string address = body["address"];
  // The two balances together show that the coin was moved and not created: the treasury falls
  // from kCoin to 0 while the account rises to kCoin.
  EXPECT_EQ(zchain::balance_of(node.chain(), zcore::kTreasuryAddress), 0);
  EXPECT_EQ(zchain::balance_of(node.chain(), address), kCoin);
  EXPECT_EQ(node.chain().blocks.back().transactions.at(0).receiver, address);  // sealed on chain
  // The secret is in no log line.
  for (const auto& line : node.log().lines()) EXPECT_EQ(line.text.find(body["private_key"].get<std::string>().substr(4)), std::string::npos);

  EXPECT_EQ(node.post("/api/promo/register", "{}").body, R"({"error":"Fonds promotionnels temporairement épuisés","success":false})");
  // The treasury is empty by now, yet the wrong type of source still gets 422: the shape of the
  // body is checked before the funds are.
  EXPECT_EQ(node.post("/api/promo/register", R"({"source":5})").status, 422);
}

TEST(Promo, StatusOfAFreshAccountUnderEitherForm) {
  GovNode node;
  const Account a = register_account(node);
  // The whole body is compared as text, so field order and wording are part of the contract. The
  // one coin held counts in the total but not as available, because all of it is locked. The
  // source sent as "qr" is reported as "qr_veltrum".
  const std::string expected = R"({"address":")" + a.address +
                               R"(","balance_available":"0 zVn","balance_total":"1 zVn","bonus_locked":"1 zVn","bonus_status":"locked",)"
                               R"("created_at":1772712000,"found":true,"has_purchased":false,"identity_verified":false,"source":"qr_veltrum",)"
                               R"("steps":{"bonus":"🔒 Verrouillé","identity":"❌ Requise","purchase":"❌ Requis"}})";
  EXPECT_EQ(node.get("/api/promo/status/" + a.address).body, expected);
  std::string upper = a.evm_address;
  // Starts after the first two characters, so the "0x" prefix stays lower case and only the digits
  // change. Taking unsigned char matters because toupper is undefined for negative values.
  std::transform(upper.begin() + 2, upper.end(), upper.begin() + 2, [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(node.get("/api/promo/status/" + upper).body, expected);
  const std::string not_found = R"({"error":"Compte promotionnel introuvable pour cette adresse","found":false})";
  // The prefix is matched by case: "0X" is not taken for the EVM form, so the text is looked up as
  // it stands and finds nothing. One digit too many on the next line ends the same way.
  EXPECT_EQ(node.get("/api/promo/status/0X" + a.evm_address.substr(2)).body, not_found);
  EXPECT_EQ(node.get("/api/promo/status/" + a.evm_address + "0").body, not_found);
}

TEST(Promo, IdentityTextRules) {
  GovNode node;
  struct Case {
    std::string name, email, phone;
    std::string error;  // empty: accepted
  };
  // Lengths are counted in bytes: "é" is one letter but two bytes in UTF-8 and passes, "a" does
  // not. An e-mail needs both an "@" and a dot, in whatever order, so "a.b@c" passes. Phones are
  // measured after trimming and letters count: "12 34 5" is seven bytes and passes, " 12345 "
  // trims to five and fails. The second row repeats the e-mail and phone of the first, yet gets
  // the name error, so the name is checked before duplicates.
  const Case cases[] = {
      {"é", "a@b.c", "123456", ""},
      {"a", "a@b.c", "123456", "Nom complet requis (minimum 2 caractères)"},
      {"Ann", " a2@b.c ", "223456", ""},
      {"Ann", "a.b@c", "323456", ""},
      {"Ann", "a@b", "423456", "Email invalide"},
      {"Ann", "ab", "523456", "Email invalide"},
      {"Ann", "a5@b.c", "12 34 5", ""},
      {"Ann", "a6@b.c", "abcdef", ""},
      {"Ann", "a7@b.c", " 12345 ", "Numéro de téléphone invalide (minimum 6 chiffres)"},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh account because a recorded identity cannot be replaced. With the two
    // accounts registered after the loop this node takes eleven registrations, which must all fit
    // in the minute's places.
    const Account a = register_account(node);
    EXPECT_EQ(error_of(node.post("/api/promo/identity", identity_body(a, c.name, c.email, c.phone))), c.error) << c.email;
  }
  // The e-mail is kept trimmed: its untrimmed twin is the same e-mail.
  const Account b = register_account(node);
  EXPECT_EQ(error_of(node.post("/api/promo/identity", identity_body(b, "Bob", "a2@b.c", "999999"))),
            "Cet email est déjà associé à un autre compte");
  // That refusal recorded no phone either: another account may take it.
  const Account c = register_account(node);
  EXPECT_EQ(error_of(node.post("/api/promo/identity", identity_body(c, "Cy", "c@d.e", "999999"))), "");
  // The phone now belongs to the account c. The e-mail is a new one, so the request gets past that
  // check and the refusal can only come from the phone.
  EXPECT_EQ(error_of(node.post("/api/promo/identity", identity_body(b, "Bob", "b@d.e", "999999"))),
            "Ce numéro de téléphone est déjà associé à un autre compte");
  // Name, e-mail and phone are all new here, so nothing but the rule that an identity is recorded
  // once can refuse it.
  EXPECT_EQ(error_of(node.post("/api/promo/identity", identity_body(c, "Other", "x@y.z", "888888"))),
            "Identité déjà enregistrée — modification impossible");
  // Personal data stays out of the log.
  for (const auto& line : node.log().lines()) {
    EXPECT_EQ(line.text.find("c@d.e"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("999999"), std::string::npos) << line.text;
  }
}

TEST(Promo, SignaturesAndUnknownAccounts) {
  GovNode node;
  const Account a = register_account(node);
  const Account other = register_account(node);
  // The body is built and signed for the other account, then its address is swapped. The signature
  // is sound in itself but belongs to another key and another message, so it must not open an
  // identity on the account named.
  auto forged = json::parse(identity_body(other, "Ann", "a@b.c", "123456"));
  forged["address"] = a.address;  // signed by another key
  EXPECT_EQ(error_of(node.post("/api/promo/identity", forged.dump())), "Invalid signature");
  auto unsigned_purchase = json::parse(purchase_body(a));
  // A missing signature is answered like a wrong one, with the same words, and not as a malformed
  // body.
  unsigned_purchase.erase("signature");
  EXPECT_EQ(error_of(node.post("/api/promo/purchase", unsigned_purchase.dump())), "Invalid signature");
  Account stranger{"zPub" + std::string(40, '1'), "", ""};
  // The key is real and signs correctly, but was never registered. The signature check passes, so
  // the refusal below can only come from the missing account.
  testing::TestKey key(9);
  stranger.address = key.address;
  const std::string message = "POST /api/promo/purchase:" + json::array({key.address}).dump();
  EXPECT_EQ(node.post("/api/promo/purchase", json{{"address", key.address}, {"signature", key.sign(message)}}.dump()).body,
            R"({"error":"Compte promotionnel introuvable","success":false})");
  EXPECT_EQ(node.post("/api/promo/identity", R"({"address":"a","full_name":"b","email":"c"})").status, 422);
}

TEST(Promo, IdentityThenPurchaseReleases) {
  GovNode node;
  const Account a = register_account(node);
  // The request alone is no purchase: the account holds only its bonus.
  EXPECT_EQ(error_of(node.post("/api/promo/purchase", purchase_body(a))), "No purchase found for this account");
  // With the identity on record only the purchase is still missing, and the answer names that
  // step. The purchase request refused just before left nothing behind that would count here.
  EXPECT_EQ(json::parse(node.post("/api/promo/identity", identity_body(a, "Ann", "a@b.c", "123456")).body)["bonus_status"],
            "locked — achat requis");
  // Any holding above the bonus counts as a purchase; half a coin is enough. The account now has
  // 1.5 coins against a bonus of 1.
  node.fund(a.address, kCoin / 2);
  EXPECT_EQ(node.post("/api/promo/purchase", purchase_body(a)).body,
            R"({"bonus_status":"unlocked — 1 zVn disponible","bonus_unlocked":true,"message":"Bonus de 1 zVn déverrouillé ! Vous pouvez le retirer.","success":true})");
  const json status = json::parse(node.get("/api/promo/status/" + a.address).body);
  EXPECT_EQ(status["bonus_locked"], "0 zVn");
  EXPECT_EQ(status["steps"]["bonus"], "✅ Déverrouillé");
  // All 1.5 coins are free now, but the text shows whole coins and drops the half.
  EXPECT_EQ(status["balance_available"], "1 zVn");
  // The flag tells whether this very request released the bonus, not whether it is released. A
  // repeated request therefore answers false.
  EXPECT_EQ(json::parse(node.post("/api/promo/purchase", purchase_body(a)).body)["bonus_unlocked"], false);
  // Reads the chain's own record as well, so the release is shown to have reached the state and
  // not just the answer.
  EXPECT_EQ(node.chain().promo.promo_locked.at(a.address).bonus_locked, 0);
}

TEST(Promo, PurchaseThenIdentityReleases) {
  GovNode node;
  const Account a = register_account(node);
  node.fund(a.address, kCoin);
  // The steps may come in either order. The purchase is recorded and succeeds, but the bonus stays
  // locked until the identity arrives, and that second request then does the release.
  EXPECT_EQ(node.post("/api/promo/purchase", purchase_body(a)).body,
            R"({"bonus_status":"locked — identité requise","bonus_unlocked":false,"message":"Achat enregistré. Complétez votre identité pour débloquer le bonus.","success":true})");
  EXPECT_EQ(node.post("/api/promo/identity", identity_body(a, "Ann", "a@b.c", "123456")).body,
            R"({"bonus_status":"unlocked","identity_verified":true,"message":"Identité enregistrée (non modifiable). Achetez des zVn pour débloquer votre bonus.","success":true})");
  EXPECT_EQ(node.chain().promo.promo_locked.at(a.address).bonus_locked, 0);
}

// Accounts are read back from the chain's store: the same status, the same
// e-mail index, the same lock on the bonus.
TEST(Promo, AccountsSurviveReopening) {
  GovNode node;
  const Account a = register_account(node);
  const Account b = register_account(node);
  // Only the first account gets an identity, so the store holds one account with e-mail and phone
  // and one without, and both kinds are read back. The last check of the test relies on this
  // e-mail being recorded.
  ASSERT_EQ(error_of(node.post("/api/promo/identity", identity_body(a, "Ann", "a@b.c", "123456"))), "");
  const std::string status_a = node.get("/api/promo/status/" + a.address).body;
  const std::string status_b = node.get("/api/promo/status/" + b.address).body;

  zchain::Blockchain& chain = node.chain();
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zapi-promo-reopen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The second chain is built from the same store as the running one, so whatever it knows about
  // accounts has to come from what was written there.
  auto reopened = ztest::open_chain_on_files(chain.validators, chain.books.store, dir.string(), chain.books.env);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  // The maps must be compared before the move below, which leaves the reopened chain without
  // contents to rely on.
  EXPECT_EQ(reopened->promo.promo_locked, chain.promo.promo_locked);
  EXPECT_EQ(reopened->promo.promo_emails, chain.promo.promo_emails);
  EXPECT_EQ(reopened->promo.promo_phones, chain.promo.promo_phones);
  chain = std::move(*reopened);  // the node now answers from the reopened chain
  std::filesystem::remove_all(dir);
  // Comparing the full text covers each field of the status, including created_at and source,
  // which must not be made anew on reading.
  EXPECT_EQ(node.get("/api/promo/status/" + a.address).body, status_a);
  EXPECT_EQ(node.get("/api/promo/status/" + b.address).body, status_b);
  // The phone is new, so the refusal shows that the e-mail index was restored and is in use, not
  // merely equal when compared.
  EXPECT_EQ(error_of(node.post("/api/promo/identity", identity_body(b, "Bo", "a@b.c", "654321"))),
            "Cet email est déjà associé à un autre compte");
}

// A script cannot empty the treasury through registrations: past the rate,
// registration is refused, nothing moves, and the node says so.
TEST(Promo, RegistrationsAreRateLimited) {
  GovNode node;
  // Each registration comes from its own address, so the bound per client is never met and only
  // the bound for the whole node fills up.
  for (std::size_t i = 0; i < kPromoRegistrationsPerMinute; ++i)
    ASSERT_EQ(json::parse(node.post_from("10.0.0." + std::to_string(i), "/api/promo/register", "{}").body)["success"], true);
  // Taken after the loop, when the accepted bonuses have already left the treasury. From here the
  // balance and the height must stand still.
  const Amount treasury = zchain::balance_of(node.chain(), zcore::kTreasuryAddress);
  const std::uint64_t height = node.chain().height;
  EXPECT_EQ(node.post("/api/promo/register", "{}").body,
            R"({"error":"Promotional registrations are limited — retry later","success":false})");
  EXPECT_EQ(zchain::balance_of(node.chain(), zcore::kTreasuryAddress), treasury);
  EXPECT_EQ(node.chain().height, height);
  const auto out = node.log().out_lines();
  EXPECT_TRUE(std::any_of(out.begin(), out.end(),
                          [](const std::string& line) { return line.find("registrations are limited") != std::string::npos; }));
}

// Once the minute's places are taken, a client under its own bound is
// refused as often as it asks: the line each refusal prints is held to the
// client's share a minute, and the rest counted.
TEST(Promo, RefusalLinesPastTheMinutesPlacesAreHeldToTheClientsShare) {
  GovNode node;
  const auto start = std::chrono::steady_clock::now();
  auto seconds = std::make_shared<std::int64_t>(0);
  // Replaces the node's line limiter with one that allows a client three lines a minute and runs
  // on a clock the test moves. The shared pointer lets the lambda see later changes of seconds
  // without any real waiting.
  node.state().client_lines = std::make_shared<http::ClientLines>(
      util::LineLimits{3, 100}, [start, seconds] { return start + std::chrono::seconds(*seconds); });
  for (std::size_t i = 0; i < kPromoRegistrationsPerMinute; ++i)
    ASSERT_EQ(json::parse(node.post_from("10.0.1." + std::to_string(i), "/api/promo/register", "{}").body)["success"], true);
  // Matches whole lines, including the reason "(rate)" at the end, so a refusal for another reason
  // would not be counted.
  auto refusal_lines = [&] {
    const auto out = node.log().out_lines();
    return std::count(out.begin(), out.end(), "⚠️  Promotional registrations are limited — retry later (rate)");
  };
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(node.post_from("198.51.100.9", "/api/promo/register", "{}").body,
              R"({"error":"Promotional registrations are limited — retry later","success":false})");
  // All eight requests got the full answer, but only three lines were printed; the other five are
  // withheld and counted.
  EXPECT_EQ(refusal_lines(), 3);
  *seconds += 61;
  // Only the line limiter's clock has moved by 61 seconds. The registration is still refused, and
  // since a new minute has begun for the lines, this refusal prints the fourth one and brings out
  // the summary of the 8 - 3 = 5 withheld.
  node.post_from("198.51.100.9", "/api/promo/register", "{}");
  EXPECT_EQ(refusal_lines(), 4);
  EXPECT_EQ(node.log().err_lines(),
            std::vector<std::string>{"⚠️ HTTP: 5 ligne(s) de plus sur 198.51.100.9 non affichée(s) en 60 s"});
}

// One client has three registrations a minute; it cannot take the places of others.
TEST(Promo, OneClientCannotTakeEveryPlace) {
  GovNode node;
  for (std::size_t i = 0; i < kPromoRegistrationsPerClientMinute; ++i)
    ASSERT_EQ(json::parse(node.post_from("198.51.100.7", "/api/promo/register", "{}").body)["success"], true);
  const std::uint64_t height = node.chain().height;
  // The wording differs from the refusal for the whole node: it names this client. The success of
  // a neighbouring address below shows that places were still left.
  EXPECT_EQ(node.post_from("198.51.100.7", "/api/promo/register", "{}").body,
            R"({"error":"Promotional registrations from this client are limited — retry later","success":false})");
  EXPECT_EQ(node.chain().height, height);
  EXPECT_EQ(json::parse(node.post_from("198.51.100.8", "/api/promo/register", "{}").body)["success"], true);
}

// A registration the store refuses made no account: it says so in the
// programme's own words and its client keeps its places, so once the store
// takes writes again the same client registers as often as before.
TEST(Promo, ARegistrationTheStoreRefusesGivesItsPlaceBack) {
  GovNode node;
  // The cast reaches the switch that makes writes fail. The pointer only borrows the store, which
  // the chain goes on owning, and the assertion stops the test if the fixture uses another kind of
  // store.
  auto* disk = dynamic_cast<storage::MemoryStore*>(node.chain().books.store.get());
  ASSERT_NE(disk, nullptr);
  const std::string client = "198.51.100.20";
  disk->fail_writes = true;
  // The "<=" sends one request more than a client's bound. If a failed write used up a place, the
  // last request would get the rate refusal instead of the store's error.
  for (std::size_t i = 0; i <= kPromoRegistrationsPerClientMinute; ++i)
    EXPECT_EQ(node.post_from(client, "/api/promo/register", "{}").body,
              json({{"error", "Failed to store promotional account: " + disk->fail_text}, {"success", false}}).dump())
        << i;
  EXPECT_TRUE(node.chain().promo.promo_locked.empty());
  disk->fail_writes = false;
  for (std::size_t i = 0; i < kPromoRegistrationsPerClientMinute; ++i)
    EXPECT_EQ(json::parse(node.post_from(client, "/api/promo/register", "{}").body)["success"], true) << i;
  EXPECT_EQ(node.chain().promo.promo_locked.size(), kPromoRegistrationsPerClientMinute);
}

// A programme that takes no account now (full for good, or its treasury
// short) refuses every registration as it comes, signed or not, however
// often a client asks: before a place is taken or anything moves, with a
// line held to the client's share. Once it can pay again, the client has
// all its places.
TEST(Promo, AClosedProgrammeRefusesEveryRequestWithinTheClientsShareOfLines) {
  auto own = ztypes::key_pair_from_secret_text("zSec" + std::string(63, '0') + "9");
  ASSERT_TRUE(own.ok());
  const auto forms = ztypes::key_text_forms(*own);
  const Account signer{forms.native_address, forms.evm_address, forms.secret_key};
  // The signed form of registration: the message is the route and an array holding only the
  // address. The body is built once and serves both cases.
  const std::string signed_body =
      json{{"address", signer.address},
           {"signature", signer.sign("POST /api/promo/register:" + json::array({signer.address}).dump())}}
          .dump();
  // Each case closes the programme by changing the chain's state directly, and reopens it the same
  // way. The first fills the account map to its maximum without paying anyone; the second leaves
  // the treasury one unit short of a bonus, then gives it 100 coins.
  const struct {
    const char* name;
    std::function<void(GovNode&)> close, reopen;
    std::string error;
  } cases[] = {
      {"the programme is full",
       [](GovNode& node) {
         for (std::size_t i = 0; i < zchain::kMaxPromoAccounts; ++i)
           node.chain().promo.promo_locked["filler" + std::to_string(i)] = zchain::PromoAccount{};
       },
       [](GovNode& node) { node.chain().promo.promo_locked.clear(); },
       "Promotional registrations are limited — retry later"},
      {"the treasury is short",
       [](GovNode& node) { node.set_balance(std::string(zcore::kTreasuryAddress), kCoin - 1); },
       [](GovNode& node) { node.set_balance(std::string(zcore::kTreasuryAddress), 100 * kCoin); },
       "Fonds promotionnels temporairement épuisés"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GovNode node;
    const auto start = std::chrono::steady_clock::now();
    auto seconds = std::make_shared<std::int64_t>(0);
    node.state().client_lines = std::make_shared<http::ClientLines>(
        util::LineLimits{3, 100}, [start, seconds] { return start + std::chrono::seconds(*seconds); });
    // Closing comes before the two snapshots, because the second case changes the treasury itself.
    // What is compared later is the closed state before and after the requests.
    c.close(node);
    const Amount treasury = zchain::balance_of(node.chain(), zcore::kTreasuryAddress);
    const std::uint64_t height = node.chain().height;
    const std::string client = "198.51.100.30";
    const std::string refusal = json({{"error", c.error}, {"success", false}}).dump();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(node.post_from(client, "/api/promo/register", "{}").body, refusal) << i;
    // The ninth request is correctly signed and gets the same refusal: bringing a key of one's own
    // does not get past a closed programme.
    EXPECT_EQ(node.post_from(client, "/api/promo/register", signed_body).body, refusal);
    const auto out = node.log().out_lines();
    // Both cases log the same reason, "(budget)", although the clients read different texts. Of
    // nine refusals three are printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), "⚠️  Promotional registrations are limited — retry later (budget)"), 3);
    EXPECT_EQ(zchain::balance_of(node.chain(), zcore::kTreasuryAddress), treasury);
    EXPECT_EQ(node.chain().height, height);
    *seconds += 61;
    // The first request of the next minute brings out the count of lines withheld in the last one:
    // 9 - 3 = 6.
    node.post_from(client, "/api/promo/register", "{}");
    EXPECT_EQ(node.log().err_lines(),
              std::vector<std::string>{"⚠️ HTTP: 6 ligne(s) de plus sur 198.51.100.30 non affichée(s) en 60 s"});

    c.reopen(node);
    // Ten requests were refused by now, more than the client's bound, and all its places are still
    // there: the closed state is checked before a place is taken.
    for (std::size_t i = 0; i < kPromoRegistrationsPerClientMinute; ++i)
      EXPECT_EQ(json::parse(node.post_from(client, "/api/promo/register", "{}").body)["success"], true) << i;
  }
}

// A registration signed with the client's own key names the account it
// opens: sent three times (a client retrying after lost answers), it applies
// once; no secret travels, and a retry takes no place among the minute's
// registrations.
TEST(Promo, ASignedRegistrationSentThreeTimesAppliesOnce) {
  GovNode node;
  auto own = ztypes::key_pair_from_secret_text("zSec" + std::string(63, '0') + "7");
  ASSERT_TRUE(own.ok());
  const auto forms = ztypes::key_text_forms(*own);
  const Account a{forms.native_address, forms.evm_address, forms.secret_key};
  // The signed message names the native address whatever the body's address field says. That
  // allows the EVM spelling to be sent with a signature over the native one, and another signer to
  // be tried on the same message.
  auto signed_body = [&](const std::string& named, const Account& signer) {
    const std::string message = "POST /api/promo/register:" + json::array({a.address}).dump();
    return json{{"source", "qr"}, {"address", named}, {"signature", signer.sign(message)}}.dump();
  };
  const Amount treasury = zchain::balance_of(node.chain(), zcore::kTreasuryAddress);
  const std::size_t blocks = node.chain().blocks.size();
  std::vector<json> answers;
  for (int i = 0; i < 3; ++i)
    answers.push_back(json::parse(node.post_from("198.51.100.9", "/api/promo/register", signed_body(a.address, a)).body));
  EXPECT_EQ(answers[0]["success"], true) << answers[0].dump();
  EXPECT_EQ(answers[0]["address"], a.address);
  EXPECT_EQ(answers[0]["evm_address"], a.evm_address);
  EXPECT_FALSE(answers[0].contains("private_key"));
  // A retry is not answered with the first success again but with a fixed refusal, from which the
  // client learns that the account already has its bonus.
  for (int i : {1, 2}) EXPECT_EQ(answers[i], json::parse(R"({"error":"Ce compte a déjà un bonus promotionnel","success":false})"));
  EXPECT_EQ(zchain::balance_of(node.chain(), zcore::kTreasuryAddress), treasury - kCoin);
  EXPECT_EQ(zchain::balance_of(node.chain(), a.address), kCoin);
  // One block more after three requests: the retries sealed nothing.
  EXPECT_EQ(node.chain().blocks.size(), blocks + 1);
  EXPECT_EQ(node.chain().promo.promo_locked.size(), 1u);
  // The same key by its other spelling finds the same account.
  EXPECT_EQ(error_of(node.post("/api/promo/register", signed_body(a.evm_address, a))),
            "Ce compte a déjà un bonus promotionnel");
  // The retries took no place: the client still has its own.
  EXPECT_EQ(json::parse(node.post_from("198.51.100.9", "/api/promo/register", "{}").body)["success"], true);

  // What a signed registration must hold.
  const Account other = register_account(node);
  // The last two bodies carry a signature over unrelated text, yet the error is about the address:
  // the address is checked before the signature. The first has a good address and the right
  // message, but the wrong key.
  const struct {
    const char* name;
    std::string body;
    const char* error;
  } refusals[] = {
      {"signed by another key", signed_body(a.address, other), "Invalid signature"},
      {"no address", json{{"signature", a.sign("x")}}.dump(), "Missing address"},
      {"an address of no key", json{{"address", "zPub12"}, {"signature", a.sign("x")}}.dump(), "Invalid address"},
  };
  const std::size_t accounts = node.chain().promo.promo_locked.size();
  for (const auto& r : refusals) EXPECT_EQ(error_of(node.post("/api/promo/register", r.body)), r.error) << r.name;
  EXPECT_EQ(node.chain().promo.promo_locked.size(), accounts);
}

TEST(AddressNormaliser, EvmFormOnly) {
  const std::string hex = "00aabbccddeeff00112233445566778899aabbcc";
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    std::string in, out;
  };
  // Only "0x" followed by exactly 40 characters, 42 bytes in all, is rewritten: the prefix becomes
  // "zPub" and the rest goes to lower case. Any other text, empty included, comes back unchanged.
  // The characters are not checked to be hex digits, so forty "Z" turn into forty "z".
  const Case cases[] = {
      {"0x" + upper, "zPub" + hex},
      {"zPub" + upper, "zPub" + upper},      // native form kept, case included
      {"0X" + hex, "0X" + hex},
      {"0x" + hex.substr(1), "0x" + hex.substr(1)},  // 41 bytes
      {"0x" + hex + "0", "0x" + hex + "0"},          // 43 bytes
      {"", ""},
      {"0", "0"},
      {"0x" + std::string(40, 'Z'), "zPub" + std::string(40, 'z')},  // no hex check
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_to_native_address(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zapi
