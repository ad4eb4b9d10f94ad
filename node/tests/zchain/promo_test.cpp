// Promotional accounts as chain state: the stored record, byte for byte, read
// back by the opening; the opening with its bonus paid on chain; identity and
// purchase, and refusals that change nothing.
#include <gtest/gtest.h>

#include <functional>

#include "chain_fixture.hpp"
#include "zcore/zchain/promo.hpp"

using namespace zchain_test;
using zchain::PromoAccount;

namespace {

// Runs the promotional-account calls against a chain opened on a store and checks their effects in
// memory, on the ledger and in the stored entries. Records written by hand or by the calls are
// read back by opening again over the same store, which rebuilds the accounts and the e-mail and
// phone indexes. Refusals are judged by comparing a snapshot taken before the call with one taken
// after it, so any setup that changes balances or accounts has to come before the first snapshot.
constexpr std::int64_t kNow = 1773000000;

struct PromoChain : OpenedChain {
  PromoChain() : OpenedChain(kNow) {}

  // Holds copies, not references, so later calls on the chain cannot alter an earlier snapshot.
  // Memory and store are both kept: a refused call that wrote a record but left the maps alone, or
  // the reverse, still makes two snapshots differ.
  struct Snapshot {
    std::map<std::string, PromoAccount> accounts;
    std::map<std::string, std::string> emails, phones;
    std::map<std::string, Amount> balances;
    // A refused opening must not leave a sealed block behind; a successful one raises this by one.
    std::uint64_t height;
    std::map<std::string, std::string> stored;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    return {chain.promo.promo_locked, chain.promo.promo_emails, chain.promo.promo_phones, chain.ledger.balances, chain.height, store->entries()};
  }
};

}  // namespace

// Data folders written before keep opening: the key and the record text are
// fixed; a record that does not read stops the opening, named by its key.
TEST_F(PromoChain, StoredRecordsReadBackByTheOpening) {
  PromoAccount fresh{zchain::kPromoBonus, account("fresh"), "qr_veltrum", std::nullopt, std::nullopt, std::nullopt,
                     1772712000, false, false};
  // Fills every optional field and sets both flags, where the record above leaves them empty and
  // false, so the two cover both forms of each. The name carries the two UTF-8 bytes of é, which
  // the stored text must keep unescaped.
  PromoAccount known{0, account("known"), "qr", "Ann \xC3\xA9", "a@b.c", "123456", 7, true, true};
  // The amount is a quoted decimal string while the time is a bare number, and an absent optional
  // is null rather than left out, so each of the nine values keeps its position.
  const std::string fresh_text = R"(["1000000000000000000",")" + fresh.address +
                                 R"(","qr_veltrum",null,null,null,1772712000,false,false])";
  const std::string known_text = R"(["0",")" + known.address + R"(","qr","Ann é","a@b.c","123456",7,true,true])";
  EXPECT_EQ(zchain::promo_account_key(fresh.address), "state:promo:acct:" + fresh.address);
  EXPECT_EQ(zchain::promo_account_text(fresh), fresh_text);
  EXPECT_EQ(zchain::promo_account_text(known), known_text);

  // The handwritten text is stored, not the encoder's output, so reading is checked against the
  // fixed format even if encoder and reader were changed together.
  ASSERT_TRUE(store->put(zchain::promo_account_key(fresh.address), fresh_text).ok());
  ASSERT_TRUE(store->put(zchain::promo_account_key(known.address), known_text).ok());
  open();
  EXPECT_EQ(chain.promo.promo_locked, (std::map<std::string, PromoAccount>{{fresh.address, fresh}, {known.address, known}}));
  // The indexes are derived from the account records. The record with null e-mail and phone adds
  // no entry, so each index holds one.
  EXPECT_EQ(chain.promo.promo_emails, (std::map<std::string, std::string>{{"a@b.c", known.address}}));
  EXPECT_EQ(chain.promo.promo_phones, (std::map<std::string, std::string>{{"123456", known.address}}));

  // One record has all nine values but an amount that is no number; the other stops after two
  // values.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"state:promo:acct:bad", R"(["x","bad","",null,null,null,0,false,false])"},
                                   {"state:promo:acct:short", R"(["1","short"])"}}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(store->put(key, value).ok());
    auto refused = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
    ASSERT_FALSE(refused.ok());
    // Only the start of the message is compared; the reason inside the parentheses is left free.
    EXPECT_EQ(refused.error().rfind("The store is damaged: " + key + " cannot be read (", 0), 0u) << refused.error();
    // Without this the first bad record would still be in the store on the next pass, and the
    // error could name the wrong key.
    ASSERT_TRUE(store->remove(key).ok());
  }
}

TEST_F(PromoChain, OpeningPaysTheBonusOnChainAndSurvivesAReopening) {
  const std::string a = account("a");
  const std::uint64_t height = chain.height;
  ASSERT_TRUE(zchain::open_promo_account(chain, a, "qr_veltrum").ok());
  EXPECT_EQ(chain.height, height + 1);
  // The bonus payment is the first transaction of the block that the opening seals.
  EXPECT_EQ(chain.blocks.back().transactions.at(0).receiver, a);
  EXPECT_EQ(zchain::balance_of(chain, a), zchain::kPromoBonus);
  EXPECT_EQ(chain.promo.promo_locked.at(a).created_at, kNow);
  // Gives the account an e-mail, so the reopening below has an index entry to rebuild as well as a
  // record.
  ASSERT_TRUE(zchain::record_promo_identity(chain, a, "Ann", "a@b.c", "123456").ok());
  const auto before = chain.promo.promo_locked;
  open();
  EXPECT_EQ(chain.promo.promo_locked, before);
  EXPECT_EQ(chain.promo.promo_emails.at("a@b.c"), a);
  // The lock holds after the reopening: the bonus pays no transfer.
  auto sent = zchain::submit_transfer(chain, ztx::ZTx{a, account("b"), 1, 0, 1, "", {}}, true);
  EXPECT_FALSE(sent.ok());
}

TEST_F(PromoChain, RefusalsChangeNothing) {
  const std::string a = account("a"), b = account("b"), c = account("c");
  for (const auto& address : {a, b, c}) ASSERT_TRUE(zchain::open_promo_account(chain, address, "qr").ok());
  // Makes b the account whose identity is already set, and its e-mail and phone the ones already
  // taken in the cases below.
  ASSERT_TRUE(zchain::record_promo_identity(chain, b, "Bob", "b@d.e", "222222").ok());
  struct Case {
    const char* name;
    std::function<ztypes::Status()> run;
    std::string error;
  };
  // Builds a call to be run later. The strings are captured by copy because these parameters are
  // gone by the time the loop runs the returned function.
  const auto identity = [&](std::string address, std::string name, std::string email, std::string phone) {
    return [&, address, name, email, phone]() -> ztypes::Status {
      auto r = zchain::record_promo_identity(chain, address, name, email, phone);
      return r.ok() ? ztypes::Status{} : std::move(r).take_error();
    };
  };
  const auto purchase = [&](std::string address) {
    return [&, address]() -> ztypes::Status {
      auto r = zchain::record_promo_purchase(chain, address);
      return r.ok() ? ztypes::Status{} : std::move(r).take_error();
    };
  };
  // Each input breaks one rule and meets the others, so the expected text points to a single
  // check. The short phone has five digits against a minimum of six, and the second identity for b
  // uses an unused e-mail and phone, leaving only the earlier identity to refuse it.
  const Case cases[] = {
      {"open twice", [&] { return zchain::open_promo_account(chain, a, "qr"); }, "Ce compte a déjà un bonus promotionnel"},
      {"unknown identity", identity(account("x"), "Ann", "a@b.c", "123456"), "Compte promotionnel introuvable"},
      {"identity twice", identity(b, "Bob", "b2@d.e", "333333"), "Identité déjà enregistrée — modification impossible"},
      {"short name", identity(a, "A", "a@b.c", "123456"), "Nom complet requis (minimum 2 caractères)"},
      {"e-mail without a dot", identity(a, "Ann", "a@b", "123456"), "Email invalide"},
      {"short phone", identity(a, "Ann", "a@b.c", "12345"), "Numéro de téléphone invalide (minimum 6 chiffres)"},
      {"e-mail taken", identity(a, "Ann", "b@d.e", "123456"), "Cet email est déjà associé à un autre compte"},
      {"phone taken", identity(a, "Ann", "a@b.c", "222222"), "Ce numéro de téléphone est déjà associé à un autre compte"},
      {"unknown purchase", purchase(account("x")), "Compte promotionnel introuvable"},
      {"no coins beyond the bonus", purchase(c), "No purchase found for this account"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto before = snapshot();
    auto refused = k.run();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), k.error);
    EXPECT_TRUE(snapshot() == before);
  }
  // A store that cannot take the record: refused with the store's own code
  // (its callers tell a store that takes no writes from a refusal of the
  // programme), nothing kept in memory.
  put_balance(chain, c, zchain::kPromoBonus * 2);
  // With twice the bonus, c now passes the check that refused its purchase above, so the call gets
  // as far as the failing write.
  store->fail_writes = true;
  store->fail_code = ztypes::ErrorCode::WritesRefused;
  const auto before = snapshot();
  auto bought = zchain::record_promo_purchase(chain, c);
  ASSERT_FALSE(bought.ok());
  EXPECT_EQ(bought.error(), "Failed to store promotional account: " + store->fail_text);
  EXPECT_EQ(bought.code(), ztypes::ErrorCode::WritesRefused);
  auto named = zchain::record_promo_identity(chain, a, "Ann", "a@b.c", "123456");
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), "Failed to store promotional account: " + store->fail_text);
  EXPECT_EQ(named.code(), ztypes::ErrorCode::WritesRefused);
  auto opened = zchain::open_promo_account(chain, account("d"), "qr");
  ASSERT_FALSE(opened.ok());
  // For the opening only the code is pinned, not the text.
  EXPECT_EQ(opened.code(), ztypes::ErrorCode::WritesRefused);
  EXPECT_TRUE(snapshot() == before);
}

// The programme's cap is the chain's, and so is the treasury that pays it:
// past either the opening is refused with a code the node branches on (the
// same refusal as the check a route makes first), and no coin moves.
TEST_F(PromoChain, OpeningStopsAtTheCapAndAShortTreasury) {
  const struct {
    const char* name;
    std::function<void()> close;
    std::string error;
  } cases[] = {
      {"full",
       [&] {
         // The fillers are put in memory only, with no stored records, so opening the chain again
         // drops them.
         for (std::size_t i = 0; i < zchain::kMaxPromoAccounts; ++i)
           chain.promo.promo_locked["filler" + std::to_string(i)] = PromoAccount{};
       },
       std::string(zchain::kPromoLimitedText)},
      {"treasury short", [&] { put_balance(chain, std::string(zcore::kTreasuryAddress), zchain::kPromoBonus - 1); },
       "Fonds promotionnels temporairement épuisés"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case did in memory; the assertion that follows proves registrations
    // are open before this case closes them. The short treasury is one unit below the bonus, the
    // smallest shortfall.
    open();
    ASSERT_TRUE(zchain::promo_registrations_open(chain).ok());
    c.close();
    const auto before = snapshot();
    // Both calls run before the first result is checked, and both must give the same code and
    // text.
    for (const auto& refused : {zchain::promo_registrations_open(chain), zchain::open_promo_account(chain, account("late"), "qr")}) {
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.code(), ztypes::ErrorCode::PromoLimited);
      EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_TRUE(snapshot() == before);
  }
}
