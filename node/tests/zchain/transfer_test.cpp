// Native transfers, transaction application, the native price.
#include <gtest/gtest.h>

#include <cctype>

#include "chain_fixture.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"

using namespace zchain_test;
using zchain::Blockchain;
using ztx::ZTx;

namespace {

// Every clock handed to a chain below is fixed at this instant, so the time a block or transaction
// is given doesn't vary between runs.
const ztypes::UtcTime kNow{1773000000, 0};

// Opens a chain on an in-memory store plus files in a temporary directory. Reopening with the same
// store and dir is how the tests below stand in for a node restart.
struct ChainFixture : ::testing::Test {
  // The clock and the log are declared ahead of chain, so they are destroyed after it; the chain
  // writes its messages into this log while it lives.
  ztypes::FixedClock clock{kNow};
  ztest::CaptureSink log;
  TempDir dir;
  // Held by shared_ptr because the test and the chain use the same store: tests make it fail,
  // remove keys or count entries behind the chain's back.
  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  Blockchain chain;

  void SetUp() override {
    auto opened = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
    ASSERT_TRUE(opened.ok()) << opened.error();
    chain = std::move(*opened);
    // Drops what opening logged, so a test that reads the log sees lines from its own operations.
    log.clear();
  }

  // Everything a failed operation must leave as it was.
  struct Snapshot {
    std::map<std::string, Amount> balances;
    Amount royalty_pool, total_volume, amm_zanvo_reserve;
    std::vector<zchain::PricePoint> prices;
    std::uint64_t height;
    std::size_t blocks;
    std::map<std::string, std::string> stored;
    std::map<std::string, std::string> evm_slots;
    std::size_t receipts;
    std::string figures;
    // Compares member by member, so a field added to the struct takes part in every "changed
    // nothing" check without further code.
    bool operator==(const Snapshot&) const = default;
  };
  // The values are matched to Snapshot's fields by position, so both lists must keep the same
  // order. The copy spans the ledger, the blocks, the raw store entries and the fake EVM, which
  // catches a failure that undoes one of them but not another.
  Snapshot snapshot() {
    return {chain.ledger.balances, chain.payouts.royalty_pool, chain.exchange.total_volume, chain.exchange.amm_zanvo_reserve, chain.exchange.price_history,
            chain.height, chain.blocks.size(), store->entries(), fake_evm(chain).slots,
            fake_evm(chain).receipts.size(), figures_text(chain)};
  }
};

using Transfers = ChainFixture;

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char above 127 can be.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The 20 bytes of an account address.
zcore::EvmAddress address_bytes(const std::string& account_address) {
  // Takes the last 40 characters, so "zPub" and "0x" spellings give the same bytes. The text must
  // have at least 40 characters: with fewer, the start position wraps round and substr throws.
  zcore::EvmAddress out{};
  EXPECT_TRUE(ztypes::hex_decode_into(std::string_view(account_address).substr(account_address.size() - 40), out).ok());
  return out;
}

}  // namespace

// Runs one table of transfers through submit_transfer. The royalty is amount / 10'000 rounded down
// and is taken from what the receiver gets, so 9'999 pays 0 while 10'000 pays 1 and delivers
// 9'999.
TEST_F(Transfers, RoyaltyAndBalanceRules) {
  struct Case {
    const char* name;
    std::string sender, receiver;
    Amount amount, fee;
    // Reduces what the sender may spend without changing the balance: with 100 coins held and 60
    // locked, 40 are free and a transfer of 50 is refused.
    Amount locked;  // promotional lock of the sender
    // Empty means the transfer must succeed; otherwise it is the exact text of the refusal, and
    // the two gains are not looked at.
    std::string error;
    // The two need not add up to the amount. When the creator sends or receives 10'000, the
    // receiver still gets 9'999 but the pool gains 0.
    Amount receiver_gain, pool_gain;
  };
  const std::string a = account("aaaa"), b = account("bbbb"), creator(zcore::kCreatorAddress);
  // Two contracts: a vault whose receive takes the coins, and one without receive.
  const std::string vault = account("vault"), no_receive = account("no receive");
  // Skips the four characters of "zPub" and writes the same account in its other form, so a
  // refusal that depended on the spelling would show up.
  const std::string no_receive_upper_0x = "0x" + upper(no_receive.substr(4));
  // Both accounts hold code but only the second refuses payment, which separates "has code" from
  // "has code that accepts coins".
  fake_evm(chain).code = {address_bytes(vault), address_bytes(no_receive)};
  fake_evm(chain).refusing = {address_bytes(no_receive)};
  const std::string refused_by_code = "Transfer refused by the receiving contract: EVM revert: 0x";
  const std::string nowhere = "Invalid receiver address";
  const std::string nothing = "Transfer moves nothing: amount and fee are both 0";
  const std::string hex38(38, 'a');
  const Amount max = ztypes::kAmountMax;
  // Columns follow the fields of Case. The cases around the full balance of 100 coins pin the
  // edge: amount 100 coins with fee 1 fails, one unit less with fee 1 passes. With the largest
  // Amount and fee 1 the sum leaves the type's range, and the answer must still be a short
  // balance.
  const Case cases[] = {
      {"9999 pays no royalty", a, b, 9'999, 0, 0, "", 9'999, 0},
      {"10000 pays one unit", a, b, 10'000, 5, 0, "", 9'999, 1},
      {"creator receives without pool", a, creator, 10'000, 0, 0, "", 9'999, 0},
      {"creator sends without pool", creator, b, 10'000, 0, 0, "", 9'999, 0},
      {"promo lock 60 of 100 refuses 50", a, b, coins(50), 0, coins(60),
       "Solde insuffisant — 60 zVn verrouillés (bonus promo). Complétez votre identité et achetez des zVn pour "
       "débloquer.",
       0, 0},
      {"promo lock 59.5 shows 59", a, b, coins(50), 0, coins(59) + coins(1) / 2,
       "Solde insuffisant — 59 zVn verrouillés (bonus promo). Complétez votre identité et achetez des zVn pour "
       "débloquer.",
       0, 0},
      {"lock above balance refuses", a, b, 1, 0, coins(1000), "Solde insuffisant — 1000 zVn verrouillés (bonus promo). "
       "Complétez votre identité et achetez des zVn pour débloquer.", 0, 0},
      {"too little", a, b, coins(101), 0, 0, "Insufficient balance", 0, 0},
      {"amount covered, not amount + fee", a, b, coins(100), 1, 0, "Insufficient balance", 0, 0},
      {"amount + fee is the whole balance", a, b, coins(100) - 1, 1, 0, "", coins(100) - 1 - (coins(100) - 1) / 10'000,
       (coins(100) - 1) / 10'000},
      {"amount plus fee overflows", a, b, max, 1, 0, "Insufficient balance", 0, 0},
      // Receivers no key could ever spend from.
      {"empty receiver", a, "", coins(1), 0, 0, nowhere, 0, 0},
      {"a word", a, "hello", coins(1), 0, 0, nowhere, 0, 0},
      {"too short", a, "zPub123", coins(1), 0, 0, nowhere, 0, 0},
      {"one digit too many", a, "zPub" + hex38 + "abc", coins(1), 0, 0, nowhere, 0, 0},
      {"0x one digit short", a, "0x" + hex38 + "a", coins(1), 0, 0, nowhere, 0, 0},
      {"not hexadecimal", a, "zPub" + hex38 + "gg", coins(1), 0, 0, nowhere, 0, 0},
      {"0x not hexadecimal", a, "0x" + hex38 + "zz", coins(1), 0, 0, nowhere, 0, 0},
      {"a space", a, "zPub" + hex38 + "a ", coins(1), 0, 0, nowhere, 0, 0},
      {"a NUL", a, "zPub" + hex38 + std::string("a\0", 2), coins(1), 0, 0, nowhere, 0, 0},
      {"an accent", a, "zPub" + hex38 + "é", coins(1), 0, 0, nowhere, 0, 0},
      {"another prefix", a, "zpub" + hex38 + "aa", coins(1), 0, 0, nowhere, 0, 0},
      // Nothing to move: no block for free.
      {"zero from nobody", account("nobody"), b, 0, 0, 0, nothing, 0, 0},
      {"zero from a holder", a, b, 0, 0, 0, nothing, 0, 0},
      {"a fee alone is a transfer", a, b, 0, 1, 0, "", 0, 0},
      // Code at the receiver runs: the whole amount goes to it, no royalty, or nothing moves at all.
      {"a vault's receive takes it all", a, vault, 10'000, 5, 0, "", 10'000, 0},
      {"no receive refuses", a, no_receive, coins(1), 7, 0, refused_by_code, 0, 0},
      {"no receive spelled 0x in upper case", a, no_receive_upper_0x, coins(1), 7, 0, refused_by_code, 0, 0},
      {"a fee alone to no receive", a, no_receive, 0, 1, 0, refused_by_code, 0, 0},
  };
  // Raised for each case, so no transfer can be taken for a replay of an earlier one.
  std::uint64_t nonce = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts both possible senders back to 100 coins, since earlier successful cases have spent from
    // them.
    put_balance(chain, a, coins(100));
    put_balance(chain, creator, coins(100));
    // Guarded because operator[] would otherwise create a lock entry of zero for the sender in
    // cases that want none.
    if (c.locked) chain.promo.promo_locked[a].bonus_locked = c.locked;
    // Taken after the balances and the lock are set up, so a later difference can only come from
    // the submission itself.
    const auto before = snapshot();
    const Amount sender_before = zchain::balance_of(chain, c.sender);
    const Amount receiver_before = zchain::balance_of(chain, c.receiver);
    // These transfers carry an empty signature and pass with the final argument true; the calls in
    // the next test leave that argument out and have their signature checked.
    auto result = zchain::submit_transfer(chain, ZTx{c.sender, c.receiver, c.amount, c.fee, nonce++, "", {}}, true);
    // Cleared before the result is examined, because the continue below would otherwise carry the
    // lock into the next case.
    chain.promo.promo_locked.clear();
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(snapshot() == before);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    // The sender pays amount plus fee and nothing on top: the royalty comes out of the receiver's
    // side. The subtraction holds because no successful case sends to its own sender.
    EXPECT_EQ(amount_str(zchain::balance_of(chain, c.sender)), amount_str(sender_before - c.amount - c.fee));
    EXPECT_EQ(amount_str(zchain::balance_of(chain, c.receiver) - receiver_before), amount_str(c.receiver_gain));
    EXPECT_EQ(amount_str(chain.payouts.royalty_pool - before.royalty_pool), amount_str(c.pool_gain));
    EXPECT_EQ(chain.ledger.balances.count(c.receiver), 1u);
    // The block takes the height, which then advances.
    EXPECT_EQ(chain.blocks.back().index + 1, chain.height);
    // What submit_transfer returns is the hash of the block it sealed, not the id of the
    // transaction.
    EXPECT_EQ(*result, zblock::hash_block(chain.blocks.back()));
  }
}

// Pins the encoded size, signature and id of one fixed transfer, then submits it signed. A change
// to the encoding or the signing alters these constants, and transfers already signed would no
// longer verify or match their ids.
TEST_F(Transfers, SignedTransferVectorAndReplayRefusal) {
  ASSERT_TRUE(fund(chain, kKey1Address, coins(5), 1).ok());
  // Read back instead of assumed to be 5 coins, since funding is itself a transfer and 5 coins are
  // above the royalty threshold.
  const Amount funded = zchain::balance_of(chain, kKey1Address);
  ZTx tx{kKey1Address, std::string(zcore::kCreatorAddress), coins(1), Amount{100'000'000'000'000}, 0, "", {}};
  // Measured while the signature is still empty; sign_tx fills it on the next line.
  EXPECT_EQ(ztx::encode_tx_to_vec(tx).size(), 178u);
  sign_tx(tx, secret_key(1));
  EXPECT_EQ(tx.signature,
            "zSigceb73935b9e999fd9b0773dd70baec284d4a289d947e116b5e8b3034e48717ec3b7e06d697b00a9fc9cc38f47fd6867acb74dc"
            "6649461acb28d1807fcb8ef4ea");
  EXPECT_EQ(ztx::hash_tx(tx), "zTx714bd8fcee9f327bb938abd4ed6fcb440eedf839a5ebbf5e20789399441bad2e");
  const Amount creator_before = zchain::balance_of(chain, zcore::kCreatorAddress);
  const Amount pool_before = chain.payouts.royalty_pool;
  auto hash = zchain::submit_transfer(chain, tx);
  ASSERT_TRUE(hash.ok()) << hash.error();
  // One coin is 10^18 units, so the sender loses 10^18 for the amount and 10^14 for the fee.
  EXPECT_EQ(amount_str(funded - zchain::balance_of(chain, kKey1Address)), "1000100000000000000");
  // The royalty on 10^18 is 10^14, so the creator receives 999'900'000'000'000'000. It is withheld
  // although the pool stays as it was.
  EXPECT_EQ(amount_str(zchain::balance_of(chain, zcore::kCreatorAddress) - creator_before), "999900000000000000");
  EXPECT_EQ(chain.payouts.royalty_pool, pool_before);
  // The height has already advanced past the new block, hence height - 1 for its number. The hash
  // is cut to its first 20 characters.
  EXPECT_EQ(log.out_lines().back(),
            "📦 Nouveau bloc #" + std::to_string(chain.height - 1) + " créé avec 1 transaction (hash: " +
                hash->substr(0, 20) + ")");

  auto again = zchain::submit_transfer(chain, tx);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Transaction already processed");

  // Names key 1's account as sender but is signed with key 2. The nonce is new, so the refusal
  // comes from the signature and not from the replay check.
  ZTx forged{kKey1Address, account("bbbb"), 1, 0, 9, "", {}};
  sign_tx(forged, secret_key(2));
  auto refused = zchain::submit_transfer(chain, forged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Invalid transaction");
}

// A replay guard read ahead of the chain lock found no id; a copy of the
// transfer sealed meanwhile is still refused, however many ids were stored
// since and whichever store the read went to.
TEST_F(Transfers, GuardReadAheadStillRefusesACopySealedMeanwhile) {
  // The copy's guard lookup finds nothing in each case, but for different reasons: it ran too
  // early, or it ran against a store that doesn't hold the id.
  struct Case {
    const char* name;
    bool read_after_first;  // else the copy's guard is read before the first is sealed
    int stored_after_first;  // ids of other transfers stored after the first
    bool another_store;
  } cases[] = {
      {"read before, nothing else stored", false, 0, false},
      {"read before, more ids stored than are kept", false, 5000, false},
      {"read after in another store that has as many writes", true, 5000, true},
  };
  std::uint64_t nonce = 1'000'000;
  for (const auto& c : cases) {
    const ZTx tx{std::string(zcore::kTreasuryAddress), account("aaaa"), coins(1), 0, nonce++, "", {}};
    // Built from the same tx as the one submitted below, so both have the same id and only the
    // first may be sealed.
    auto copy = zchain::preauthenticated_transfer(tx);
    // Gets a single unrelated key, so a guard read from it finds no id whatever the chain's own
    // store holds.
    storage::MemoryStore elsewhere;
    // For the other store, writes are made until its mark passes that of the chain's store. Judged
    // by the mark alone, the read would look recent enough to rely on, so the mark must not be
    // trusted without knowing which store it belongs to.
    auto read_copy = [&] {
      if (!c.another_store) return zchain::read_guard_ahead(copy, *store);
      while (elsewhere.last_write_mark() <= store->last_write_mark()) ASSERT_TRUE(elsewhere.put("k", "v").ok());
      zchain::read_guard_ahead(copy, elsewhere);
    };
    if (!c.read_after_first) read_copy();
    ASSERT_TRUE(zchain::submit_transfer(chain, zchain::preauthenticated_transfer(tx)).ok()) << c.name;
    // Each funding seals another transfer with its own nonce. With 5'000 of them the first id is
    // no longer among the recent ones kept, so the refusal can't rest on those alone.
    for (int i = 0; i < c.stored_after_first; ++i) ASSERT_TRUE(fund(chain, account("bbbb"), 1, nonce++).ok());
    if (c.read_after_first) read_copy();
    // Moves in the object that carries the outdated lookup; the submission has to find the sealed
    // transfer in spite of it.
    auto again = zchain::submit_transfer(chain, std::move(copy));
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error(), "Transaction already processed") << c.name;
  }
}

// Replay guards lost, as a partial restore of the data directory leaves
// them: one transfer's, then every one. The transaction index still names
// each transfer's block, so each sent again after a restart is refused,
// whether its guard was read ahead of the chain lock or not.
TEST_F(Transfers, ATransferWhoseGuardIsLostIsStillRefused) {
  ASSERT_TRUE(fund(chain, kKey1Address, coins(50), 1).ok());
  std::vector<ZTx> sent;
  for (std::uint64_t nonce = 1; nonce <= 3; ++nonce) {
    ZTx tx{kKey1Address, account("bbbb"), coins(1), 0, nonce, "", {}};
    sign_tx(tx, secret_key(1));
    ASSERT_TRUE(zchain::submit_transfer(chain, tx).ok());
    sent.push_back(tx);
  }
  // A guard's key is this prefix followed by the transaction id, as the single-guard case below
  // builds it.
  const std::string guard_prefix = "state:txid:";
  struct Case {
    const char* name;
    bool every_guard;
  } cases[] = {{"its guard lost", false}, {"every guard lost", true}};
  // Starts well above the nonces used so far, so the fundings after each restart are new
  // transfers.
  std::uint64_t fresh = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, _] : store->entries())
      if (key.starts_with(guard_prefix) && (c.every_guard || key == guard_prefix + ztx::hash_tx(sent[0])))
        ASSERT_TRUE(store->remove(key).ok());
    // Reopening replaces the chain held in memory, which would otherwise still remember the ids
    // and hide the loss of the stored guards.
    auto opened = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
    ASSERT_TRUE(opened.ok()) << opened.error();
    chain = std::move(*opened);
    // A transfer stored after the restart: the checks under the lock may then
    // rest on what was read ahead of it.
    ASSERT_TRUE(fund(chain, account("cccc"), 1, fresh++).ok());
    // Taken after the funding above, so the comparison at the end covers just the refused copies.
    const Snapshot before = snapshot();
    // Only transfers whose guard was removed are sent again: the first in one case, all three in
    // the other.
    for (const auto& tx : (c.every_guard ? sent : std::vector<ZTx>{sent[0]})) {
      auto processed = zchain::transaction_processed(chain, ztx::hash_tx(tx));
      EXPECT_TRUE(processed.ok() && *processed);
      auto again = zchain::submit_transfer(chain, tx);
      // The conditional avoids asking a successful result for its error; a copy wrongly accepted
      // shows as "paid again" in the failure message.
      EXPECT_EQ(again.ok() ? "paid again" : again.error(), "Transaction already processed");
      // Checks the signature and yields the form that read_guard_ahead can attach its lookup to,
      // which is the second way a transfer reaches submit_transfer.
      auto verified = zchain::verify_transfer(tx);
      ASSERT_TRUE(verified.ok());
      zchain::read_guard_ahead(*verified, *store);
      auto read_ahead = zchain::submit_transfer(chain, std::move(*verified));
      EXPECT_EQ(read_ahead.ok() ? "paid again" : read_ahead.error(), "Transaction already processed");
    }
    EXPECT_TRUE(snapshot() == before);
  }
}

// Key 1's account named four ways: rewards and credits to any spelling reach
// the one balance its key signs for, while the records keep the text written.
TEST_F(Transfers, EverySpellingOfAnAccountReachesOneBalance) {
  const std::string digits = std::string(kKey1Address).substr(4);
  std::string upper_digits = digits;
  for (char& c : upper_digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string evm = "0x" + digits;
  // The first entry is the spelling balances are kept under; the lookups by index further down
  // rely on that order.
  const std::vector<std::string> spellings = {kKey1Address, "zPub" + upper_digits, evm, "0x" + upper_digits};

  // A validator named by its "0x" address, as a node on its defaults is.
  ASSERT_TRUE(zchain::add_validator(chain, evm, coins(1000)).ok());
  ASSERT_TRUE(zchain::produce_block(chain, evm, "").ok());
  EXPECT_EQ(chain.blocks.back().validator_signature, evm);
  // What the account holds after the one block produced above; each of the four credits then adds
  // 9'999, so it ends at 800 coins plus 39'996 units.
  Amount expected = coins(800);
  std::uint64_t nonce = 1;
  for (const auto& spelling : spellings) {
    ASSERT_TRUE(fund(chain, spelling, 9'999, nonce++).ok()) << spelling;  // below the royalty threshold
    EXPECT_EQ(chain.blocks.back().transactions[0].receiver, spelling);
    expected += 9'999;
  }
  for (const auto& spelling : spellings)
    EXPECT_EQ(amount_str(zchain::balance_of(chain, spelling)), amount_str(expected)) << spelling;
  // Looks at the ledger map directly, because balance_of folds the spellings and would hide a
  // second entry.
  for (const auto& spelling : {spellings[1], spellings[2], spellings[3]}) EXPECT_EQ(chain.ledger.balances.count(spelling), 0u);
  EXPECT_FIGURES(chain);

  // The key spends all of it.
  ZTx spend{kKey1Address, account("bbbb"), expected - 5, 5, 77, "", {}};
  sign_tx(spend, secret_key(1));
  auto spent = zchain::submit_transfer(chain, spend);
  ASSERT_TRUE(spent.ok()) << spent.error();
  for (const auto& spelling : spellings) EXPECT_EQ(zchain::balance_of(chain, spelling), 0) << spelling;

  // And the same after a restart, from the state keys and from the blocks alone.
  const std::string before = state_dump(chain);
  auto reopened = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(state_dump(*reopened), before);
  // ';' is the character after ':' in ASCII, so this range takes in every key that starts with
  // "state:". The next opening then has to rebuild the balances from the blocks.
  ASSERT_TRUE(store->remove_range("state:", "state;").ok());
  auto replayed = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  for (const auto& spelling : spellings) EXPECT_EQ(zchain::balance_of(*replayed, spelling), 0) << spelling;
  // The receiver gets the amount less its royalty of one part in 10'000, rounded down; the fee of
  // 5 is not part of it.
  EXPECT_EQ(amount_str(zchain::balance_of(*replayed, account("bbbb"))), amount_str(expected - 5 - (expected - 5) / 10'000));
}

// A directory written while one account could hold several balances: opening
// sums them under the account's key and rewrites the stored keys so.
TEST_F(Transfers, OpeningFoldsBalancesStoredUnderOtherSpellings) {
  const std::string digits = std::string(kKey1Address).substr(4);
  std::string upper_digits = digits;
  for (char& c : upper_digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Amount treasury = zchain::balance_of(chain, zcore::kTreasuryAddress);
  ASSERT_TRUE(fund(chain, kKey1Address, 100, 1).ok());
  // Written straight to the store, past the chain, to plant keys under spellings that the chain
  // itself no longer uses.
  zcore::WriteBatch old_keys;
  old_keys.put("state:bal:0x" + digits, zchain::detail::u128_le_bytes(20));
  old_keys.put("state:bal:0x" + upper_digits, zchain::detail::u128_le_bytes(3));
  // Chosen so the sum overflows: 100 + 20 + 3 + (max - 50) is max + 73, which must be capped at
  // max and not wrap to a small balance.
  old_keys.put("state:bal:zPub" + upper_digits, zchain::detail::u128_le_bytes(ztypes::kAmountMax - 50));
  old_keys.put("state:bal:hello", zchain::detail::u128_le_bytes(7));  // not an account: kept as it is
  ASSERT_TRUE(store->write(old_keys).ok());

  // The second round opens what the first one rewrote. If the old keys survived or the result were
  // added again, it would show here.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto opened = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(amount_str(zchain::balance_of(*opened, kKey1Address)), amount_str(ztypes::kAmountMax));  // summed, capped
    EXPECT_EQ(zchain::balance_of(*opened, "hello"), 7);
    // Only the 100 units funded have left the treasury; folding moves nothing from other accounts,
    // and 100 is below the royalty threshold.
    EXPECT_EQ(amount_str(zchain::balance_of(*opened, zcore::kTreasuryAddress)), amount_str(treasury - 100));
    EXPECT_FIGURES(*opened);
    const auto stored = store->entries();
    for (const auto& gone : {"state:bal:0x" + digits, "state:bal:0x" + upper_digits, "state:bal:zPub" + upper_digits})
      EXPECT_EQ(stored.count(gone), 0u) << gone;
    EXPECT_EQ(stored.at(std::string("state:bal:") + kKey1Address), zchain::detail::u128_le_bytes(ztypes::kAmountMax));
  }
}

// A block that can't be stored must leave memory and store as they were, including the replay
// guard: the identical transfer, same nonce, is accepted at the end.
TEST_F(Transfers, StoreFailureRefusesAndChangesNothing) {
  ASSERT_TRUE(fund(chain, account("aaaa"), coins(10), 1).ok());
  const auto before = snapshot();
  store->fail_writes = true;
  auto result = zchain::submit_transfer(chain, ZTx{account("aaaa"), account("bbbb"), coins(1), 0, 2, "", {}}, true);
  // Switched back before the assertions, so that the retry at the end runs against a working
  // store.
  store->fail_writes = false;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to store block: IO error: injected failure");
  EXPECT_EQ(log.err_lines().back(), "Failed to store block: IO error: injected failure");
  EXPECT_TRUE(snapshot() == before);
  // The same transfer goes through once the store works again.
  EXPECT_TRUE(zchain::submit_transfer(chain, ZTx{account("aaaa"), account("bbbb"), coins(1), 0, 2, "", {}}, true).ok());
}

// The receiver is also no valid address, yet the error names the length, so the length is checked
// before the form.
TEST_F(Transfers, AddressLongerThanTheLimitIsRefused) {
  auto result = zchain::submit_transfer(chain, ZTx{std::string(zcore::kTreasuryAddress), std::string(129, 'z'), 1, 0, 1, "", {}}, true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Address too long");
}

// A transaction applied as a block at the tip applies it: the rules that
// replay and peer blocks run.
class ApplyTransaction : public ChainFixture {
 protected:
  // Runs the transaction against the current height, tip hash and clock without sealing a block,
  // so the height stays put and receipts can be compared with it afterwards.
  ztypes::Status apply(const ZTx& tx) {
    return zchain::detail::apply_transaction_at(
        chain, tx, zchain::detail::ApplyContext{chain.height, chain.tip_hash, zchain::detail::clock(chain).now()});
  }
};

// A non-empty payload sends the transaction down the EVM path, where both addresses must be in
// "0x" form; the last case has none and fails on the native path. Fees and values already taken
// must be given back when the run fails.
TEST_F(ApplyTransaction, FailuresChangeNothing) {
  const std::string evm_sender = "0x00000000000000000000000000000000000000aa";
  ASSERT_TRUE(fund(chain, evm_sender, coins(10), 1).ok());
  ASSERT_TRUE(fund(chain, account("aaaa"), coins(10), 2).ok());
  struct Case {
    const char* name;
    ZTx tx;
    std::string error;
  };
  const Case cases[] = {
      {"native sender with payload", ZTx{account("aaaa"), evm_sender, 1, 0, 0, "", {1}}, "Address must start with 0x"},
      {"bad receiver", ZTx{evm_sender, "0x12", 1, 0, 0, "", {1}}, "Ethereum address must be 40 hex characters after 0x"},
      {"EVM refusal", ZTx{evm_sender, evm_sender, 1, 1, 0, "", {0xff, 9}}, "EVM execution failed: EVM execution error: boom"},
      {"failed run", ZTx{evm_sender, evm_sender, 1, 1, 0, "", {3, 9}}, "EVM execution failed: EVM halt: out of gas"},
      {"short balance", ZTx{evm_sender, evm_sender, coins(11), 0, 0, "", {1}}, "Insufficient balance for transaction"},
      {"a payment to code without receive", ZTx{account("aaaa"), account("no receive"), 1, 1, 0, "", {}},
       "Transfer refused by the receiving contract: EVM revert: 0x"},
  };
  // Set after the fundings, and to the same single address in both lists: an account that has code
  // and refuses coins.
  fake_evm(chain).code = fake_evm(chain).refusing = {address_bytes(account("no receive"))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot();
    auto status = apply(c.tx);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.error);
    EXPECT_TRUE(snapshot() == before);
    EXPECT_FIGURES(chain);
  }
}

TEST_F(ApplyTransaction, EvmPathRecordsReceiptAndBalanceChanges) {
  const std::string caller = "0x00000000000000000000000000000000000000aa";
  ASSERT_TRUE(fund(chain, caller, coins(10), 1).ok());
  const Amount funded = zchain::balance_of(chain, caller);
  // The first payload byte selects what the fake EVM does: 2 here is a run that succeeds, while
  // 0xff and 3 in the table above make it fail.
  ZTx call{caller, "0x00000000000000000000000000000000000000bb", 7, 3, 0, "", {2, 1}};
  ASSERT_TRUE(apply(call).ok());
  // Value 7 and fee 3 leave the caller and the run returns 7, so the net cost is the fee.
  EXPECT_EQ(zchain::balance_of(chain, caller), funded - 10 + 7);  // value paid back by the run
  const auto& receipt = fake_evm(chain).receipts.at(ztx::hash_tx(call));
  EXPECT_EQ(receipt.block_number, chain.height);
  EXPECT_EQ(receipt.block_hash, chain.tip_hash);
  EXPECT_EQ(receipt.to, call.receiver);
  EXPECT_FALSE(receipt.contract_address.has_value());
  EXPECT_EQ(receipt.status, 1);
  EXPECT_EQ(receipt.logs_bloom, "0x" + std::string(512, '0'));
  ASSERT_EQ(receipt.logs.size(), 1u);
  EXPECT_EQ(receipt.logs[0].address, call.receiver);
  EXPECT_EQ(receipt.logs[0].topics[0], "0x" + std::string(63, '0') + "7");
  EXPECT_EQ(receipt.logs[0].data, "0xab");

  // An empty receiver together with a payload creates a contract. The receipt then has an empty
  // "to" and carries the new address, the reverse of the call above.
  ZTx create{caller, "", 0, 0, 1, "", {1, 2}};
  ASSERT_TRUE(apply(create).ok());
  const auto& created = fake_evm(chain).receipts.at(ztx::hash_tx(create));
  EXPECT_EQ(created.to, "");
  EXPECT_EQ(created.contract_address.value_or(""), "0xcc00000000000000000000000000000000000000");

  // A system transaction with a payload credits in full and runs no EVM.
  const auto receipts = fake_evm(chain).receipts.size();
  // The protocol marker stands in the signature field and makes this a system transaction. It
  // takes precedence over the payload, so no receipt is added even though the sender is a "0x"
  // address.
  ZTx system{caller, "zPubsys", 5, 0, 0, std::string(zcore::kProtocolMarker), {1}};
  ASSERT_TRUE(apply(system).ok());
  EXPECT_EQ(zchain::balance_of(chain, "zPubsys"), 5);
  EXPECT_EQ(fake_evm(chain).receipts.size(), receipts);
}

// The prefix is checked first, then the length, then the digits, so each text gets the error of
// the first rule it breaks. Upper and lower case parse to the same address, which is written back
// in lower case.
TEST(ParseEvmAddress, Forms) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"0x7E5F4552091A69125D5DFCB7B8C2659029395BDF", ""},
      {"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf", ""},
      {"0x7e5f4552091a69125d5dfcb7b8c2659029395bd", "Ethereum address must be 40 hex characters after 0x"},
      {"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf0", "Ethereum address must be 40 hex characters after 0x"},
      {"0x7e5f4552091a69125d5dfcb7b8c2659029395bdg", "Invalid hex"},
      {"0", "Address must start with 0x"},
      {"zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf", "Address must start with 0x"},
  };
  for (const auto& c : cases) {
    auto parsed = zchain::parse_evm_address(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(zchain::evm_address_text(*parsed), "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// Each full 10'000 coins traded takes one unit off the coin reserve, so 25'000 take 2. The euro
// reserve is then 10^20 divided by the new coin reserve, rounded down: 10^20 / 999'999'999 gives
// 100'000'000'100. The price is euro over coin reserve, also rounded down, which is why it mostly
// stays at 100.
TEST(TradeVolume, Cases) {
  ztypes::FixedClock clock{kNow};
  ztest::CaptureSink log;
  struct Case {
    const char* name;
    Amount reserve;  // starting coin reserve
    std::vector<std::pair<Amount, std::uint64_t>> trades;
    Amount expect_reserve, expect_eur, expect_price;
    // A new chain starts with one price point, at block 0. A trade in a block that already has the
    // last point replaces it, so a trade at block 0, or a second one at block 3, adds none.
    std::size_t expect_points;
  };
  const Case cases[] = {
      {"below threshold", 1'000'000'000, {{coins(10'000) - 1, 3}}, 1'000'000'000, 100'000'000'000, 100, 1},
      {"exactly threshold", 1'000'000'000, {{coins(10'000), 3}}, 999'999'999, 100'000'000'100, 100, 2},
      {"25000 coins drop 2", 1'000'000'000, {{coins(25'000), 3}}, 999'999'998, 100'000'000'200, 100, 2},
      {"genesis amount overwrites seed", 1'000'000'000, {{coins(100'000'000), 0}}, 999'990'000, 100'001'000'010, 100, 1},
      {"floor reached exactly", 1001, {{coins(10'000), 3}}, 1000, Amount{100'000'000'000'000'000ULL}, Amount{100'000'000'000'000ULL}, 2},
      {"below floor only volume", 1001, {{coins(20'000), 3}}, 1001, 100'000'000'000, 100, 1},
      {"same block overwrites", 1'000'000'000, {{coins(10'000), 3}, {coins(10'000), 3}}, 999'999'998, 100'000'000'200, 100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = zchain::new_blockchain(validator_set(), test_env(clock, log));
    // Only the coin side is changed. From 1001 a drop of 1 reaches the floor of 1000 and is
    // applied; a drop of 2 would reach 999, so both reserves stay and only the volume grows.
    chain.exchange.amm_zanvo_reserve = c.reserve;
    Amount volume = 0;
    for (auto [amount, block] : c.trades) {
      zchain::record_trade_volume(chain, amount, block);
      volume += amount;
    }
    EXPECT_EQ(amount_str(chain.exchange.total_volume), amount_str(volume));
    EXPECT_EQ(amount_str(chain.exchange.amm_zanvo_reserve), amount_str(c.expect_reserve));
    EXPECT_EQ(amount_str(chain.exchange.amm_eur_reserve), amount_str(c.expect_eur));
    EXPECT_EQ(amount_str(chain.exchange.price_history.back().price), amount_str(c.expect_price));
    EXPECT_EQ(chain.exchange.price_history.size(), c.expect_points);
    if (c.expect_points == 2) EXPECT_EQ(amount_str(chain.exchange.price_history.back().cumulative_volume), amount_str(volume));
  }
  auto chain = zchain::new_blockchain(validator_set(), test_env(clock, log));
  // One below the maximum, so adding 5 would overflow; the total must stop at the maximum.
  chain.exchange.total_volume = ztypes::kAmountMax - 1;
  zchain::record_trade_volume(chain, 5, 1);
  EXPECT_EQ(chain.exchange.total_volume, ztypes::kAmountMax);
}

TEST_F(Transfers, EvmChangesAreWrittenWithTheNextBlock) {
  // Reads the store, not the fake EVM's memory, to tell a change that was written from one still
  // waiting for a block.
  auto evm_keys = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : store->entries())
      if (key.rfind("fake_evm:", 0) == 0) out[key] = value;
    return out;
  };
  ASSERT_TRUE(fund(chain, account("aaaa"), coins(10), 1).ok());
  EXPECT_TRUE(evm_keys().empty());
  // Changes the EVM state in memory only; the next funding seals a block, and the change must
  // reach the store with it.
  fake_evm(chain).set("x", "1");
  ASSERT_TRUE(fund(chain, account("aaaa"), coins(10), 2).ok());
  EXPECT_EQ(evm_keys(), (std::map<std::string, std::string>{{"fake_evm:x", "1"}}));
  // Removed behind the chain's back: if the next block wrote the same change again, the key would
  // reappear.
  ASSERT_TRUE(store->remove("fake_evm:x").ok());
  ASSERT_TRUE(fund(chain, account("aaaa"), coins(10), 3).ok());
  EXPECT_TRUE(evm_keys().empty());  // written once
}
