// Paid enrolment, the wrapped-bitcoin ledger and pool, the faucet, governance.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/governance.hpp"

using namespace zchain_test;
using zchain::Blockchain;

namespace {

// Exercises the operations that move or mint value by calling them on an opened chain and
// comparing balances, reserves, records and error texts with exact figures. The fixture tests
// share one chain, store, clock, log and validator set, write balances and reserves straight into
// memory to set a scene, and call open() again to see what the store kept. Within a test the order
// of calls matters: later figures build on the balances, nonces and spent signatures left by
// earlier ones, so an added call can shift them. The governance tests stand apart and use a plain
// GovernanceStore, with a memory store where persistence is checked.
struct Ledger : OpenedChain {
  Ledger() : OpenedChain(1773000000) {}
};

}  // namespace

TEST_F(Ledger, EnrolmentFeeTable) {
  struct Case {
    Amount zanvo, eur;
    std::string fee_coins, price_text;
  };
  // The fee is worth 10 000 EUR at the pool price, in whole coins rounded down, and never below
  // 1000 in these rows. The price is the EUR reserve, in units of 0.00000001 EUR, over the coin
  // reserve: 300'000'000 / 1 is 3 EUR, and 10 000 / 3 gives 3333. At 50 000 EUR a coin the
  // quotient is under one, so the floor of 1000 applies; an empty coin reserve reads as price 0
  // and also gives 1000.
  const Case cases[] = {
      {1'000'000'000, 100'000'000'000, "10000000000", "0.00000100 EUR/ZANVO"},
      {1, 300'000'000, "3333", "3.00000000 EUR/ZANVO"},
      {1, 1'000'000'000, "1000", "10.00000000 EUR/ZANVO"},
      {1, 5'000'000'000'000, "1000", "50000.00000000 EUR/ZANVO"},
      {0, 100, "1000", "0.00000000 EUR/ZANVO"},
  };
  for (const auto& c : cases) {
    chain.exchange.amm_zanvo_reserve = c.zanvo;
    chain.exchange.amm_eur_reserve = c.eur;
    const auto fee = zchain::enrolment_fee(chain);
    EXPECT_EQ(amount_str(fee.fee_coins), c.fee_coins);
    EXPECT_EQ(fee.price_text, c.price_text);
  }
}

// Key 1's enrolment signed afresh (`n` > 0) or as kKey1EnrolSig (0).
std::string enrol_sig(std::uint8_t n) {
  // The signed text holds only the action and the address, with no nonce or time, so a captured
  // signature would stay good if spent ones were not remembered. Different values of `n` stand for
  // separate requests over the same text.
  const std::string text = std::string("register_validator_paid:") + kKey1Address;
  return n == 0 ? kKey1EnrolSig : sign_bytes(std::vector<std::uint8_t>(text.begin(), text.end()), secret_key(1), n);
}

TEST_F(Ledger, PaidEnrolment) {
  // At genesis prices nobody can pay.
  put_balance(chain, kKey1Address, coins(5000));
  // This call fails for lack of funds, yet it spends the signature; the retry further down depends
  // on that.
  auto refused = zchain::enroll_paid_validator(chain, kKey1Address, kKey1EnrolSig);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Solde insuffisant pour l'enregistrement validateur. Requis: 10000000000 ZANVO (≈ 10 000 € au prix actuel "
            "0.00000100 EUR/ZANVO — prix varie selon l'AMM). Disponible: 5000 ZANVO");
  // Two different failures: the first has the shape of a signature but does not verify, the second
  // cannot even be parsed, and each has its own message.
  EXPECT_EQ(zchain::enroll_paid_validator(chain, kKey1Address, "zSig" + std::string(128, '1')).error(),
            "Signature invalide pour register_validator_paid");
  EXPECT_EQ(zchain::enroll_paid_validator(chain, kKey1Address, "nope").error(),
            "Erreur signature: Invalid signature format");

  chain.exchange.amm_zanvo_reserve = 1;
  chain.exchange.amm_eur_reserve = 1'000'000'000;  // 10 EUR: fee 1000 coins
  put_balance(chain, kKey1Address, coins(1000));
  // The refused request, sent again now that the account could pay, counts no more.
  EXPECT_EQ(zchain::enroll_paid_validator(chain, kKey1Address, kKey1EnrolSig).error(), "Signature already used");
  EXPECT_EQ(zchain::balance_of(chain, kKey1Address), coins(1000));
  // Both balances are taken before the call because the fee is split between them, and only the
  // differences are checked.
  const Amount treasury = zchain::balance_of(chain, zcore::kTreasuryAddress);
  const Amount pool = chain.payouts.royalty_pool;
  auto stake = zchain::enroll_paid_validator(chain, kKey1Address, enrol_sig(1));
  ASSERT_TRUE(stake.ok()) << stake.error();
  // The account held just the 1000 coins of the fee and ends at 0, so the 2000 of stake is not
  // drawn from its balance.
  EXPECT_EQ(*stake, coins(2000));
  EXPECT_EQ(zchain::balance_of(chain, kKey1Address), 0);
  // The two shares must add up to the whole fee: 0.1 coin to the royalty pool and 999.9 to the
  // treasury make 1000.
  EXPECT_EQ(chain.payouts.royalty_pool - pool, coins(1) / 10);
  EXPECT_EQ(zchain::balance_of(chain, zcore::kTreasuryAddress) - treasury, coins(999) + coins(9) / 10);
  EXPECT_EQ(set->validators.at(kKey1Address).stake, coins(2000));
  ASSERT_EQ(chain.pending.size(), 1u);
  EXPECT_EQ(chain.pending[0].nonce, chain.height);
  EXPECT_EQ(log.out_lines().back(),
            "✅ Validateur payant enregistré: zPub7e5f4552091a69125d5d (stake: 2000 ZANVO, frais: 1000 ZANVO ≈ 10 000 € → "
            "trésorerie)");

  put_balance(chain, kKey1Address, coins(1000));
  // The address is a validator by now, so this pair also fixes the order of the checks: a spent
  // signature is reported before a duplicate address, and only the fresh signature reaches the
  // second check.
  EXPECT_EQ(zchain::enroll_paid_validator(chain, kKey1Address, enrol_sig(1)).error(), "Signature already used");
  EXPECT_EQ(zchain::enroll_paid_validator(chain, kKey1Address, enrol_sig(2)).error(),
            "Adresse déjà enregistrée comme validateur");
  EXPECT_EQ(zchain::balance_of(chain, kKey1Address), coins(1000));

  // A full table refuses before charging anything.
  set->validators.erase(kKey1Address);
  // Key 1 was taken out first, otherwise the duplicate check would answer instead of the cap. The
  // balance is still 1000, enough for the fee, so funds are not the reason for the refusal either.
  for (int i = 0; i < 100; ++i) set->validators["zPubv" + std::to_string(i)] = {"zPubv" + std::to_string(i), coins(1000)};
  EXPECT_EQ(zchain::enroll_paid_validator(chain, kKey1Address, enrol_sig(3)).error(),
            "Impossible d'enregistrer le validateur: Validator cap reached");
  EXPECT_EQ(zchain::balance_of(chain, kKey1Address), coins(1000));

  // What was answered survives a restart: stake, pending record, balances.
  set->validators.clear();
  // The set was emptied in memory just before, so the stake checked next can only have come back
  // through this opening.
  open();
  EXPECT_EQ(set->validators.at(kKey1Address).stake, coins(2000));
  ASSERT_EQ(chain.pending.size(), 1u);
  EXPECT_EQ(std::string(chain.pending[0].data_payload.begin(), chain.pending[0].data_payload.end()),
            "validator_registration_paid");
  // So does every signature spent, refused or not.
  set->validators.clear();
  // The first signature belongs to the request refused for lack of funds, the second to the one
  // that succeeded; both must still be known after the restart.
  EXPECT_EQ(zchain::enroll_paid_validator(chain, kKey1Address, kKey1EnrolSig).error(), "Signature already used");
  EXPECT_EQ(zchain::enroll_paid_validator(chain, kKey1Address, enrol_sig(1)).error(), "Signature already used");
}

TEST_F(Ledger, WrappedBitcoinPool) {
  // Reserves are in whole coins and satoshis: 500'000'000 / 1'000'000 is 500 coins per satoshi,
  // and times 100'000'000 that is 50'000'000'000 per bitcoin.
  EXPECT_EQ(zchain::bridge_pool(chain), (zchain::BridgePool{500'000'000, 1'000'000, 500, 50'000'000'000, 0}));
  put_balance(chain, "zPuba", coins(10));
  // Coins to satoshis at the initial reserves.
  auto out = zchain::bridge_swap_zanvo_for_zwbtc(chain, "", "zPuba", coins(1));
  ASSERT_TRUE(out.ok()) << out.error();
  // The product of the reserves over the new coin side, 500'000'000 × 1'000'000 / 500'000'001, is
  // 999'999.998. The satoshi reserve goes down to 999'999, so rounding in the trader's favour
  // yields 1 satoshi.
  EXPECT_EQ(*out, 1);
  EXPECT_EQ(chain.zwbtc.zwbtc_pool_zanvo_reserve, 500'000'001);
  EXPECT_EQ(chain.zwbtc.zwbtc_pool_btc_reserve, 999'999);
  EXPECT_EQ(zchain::balance_of(chain, "zPuba"), coins(9));
  // One base unit short of a whole coin is already too little.
  EXPECT_EQ(zchain::bridge_swap_zanvo_for_zwbtc(chain, "", "zPuba", coins(1) - 1).error(),
            "Amount too small (< 1 ZANVO)");
  // The message gives base units, 10^18 to the coin, so the 9 coins left show as 9 followed by 18
  // zeros.
  EXPECT_EQ(zchain::bridge_swap_zanvo_for_zwbtc(chain, "", "zPuba", coins(100)).error(),
            "Insufficient ZANVO balance: 9000000000000000000 < 100000000000000000000");
  // 1.5 coins debit 1.5 and trade 1 (too small to move the reserve now).
  EXPECT_EQ(zchain::bridge_swap_zanvo_for_zwbtc(chain, "", "zPuba", coins(3) / 2).error(),
            "Insufficient liquidity in zWBTC pool");

  // Satoshis back to coins: 1 sat at the initial reserves pays 500 coins from the treasury.
  chain.zwbtc.zwbtc_pool_zanvo_reserve = 500'000'000;
  // Both reserves go back to their initial values so that the next trade starts from round
  // figures.
  chain.zwbtc.zwbtc_pool_btc_reserve = 1'000'000;
  const Amount treasury = zchain::balance_of(chain, zcore::kTreasuryAddress);
  auto back = zchain::bridge_swap_zwbtc_for_zanvo(chain, "", "zPuba", 1);
  ASSERT_TRUE(back.ok()) << back.error();
  // 500'000'000 × 1'000'000 / 1'000'001 rounds down to 499'999'500, and the 500 coins that leave
  // the reserve are what the seller gets.
  EXPECT_EQ(*back, coins(500));
  EXPECT_EQ(chain.zwbtc.zwbtc_pool_btc_reserve, 1'000'001);
  EXPECT_EQ(chain.zwbtc.zwbtc_pool_zanvo_reserve, 499'999'500);
  EXPECT_EQ(treasury - zchain::balance_of(chain, zcore::kTreasuryAddress), coins(500));
  // The treasury cannot pay more than it holds: refused, nothing minted.
  ASSERT_TRUE(zchain::bridge_wrap(chain, "", "zPuba", 10).ok());
  // The wrap just above gives the seller satoshis to sell, so the refusal comes from the treasury:
  // it holds 1 coin and the trade would need hundreds.
  put_balance(chain, std::string(zcore::kTreasuryAddress), coins(1));
  const std::string before = state_dump(chain);
  EXPECT_EQ(zchain::bridge_swap_zwbtc_for_zanvo(chain, "", "zPuba", 1).error(), "Insufficient liquidity in zWBTC pool");
  EXPECT_EQ(state_dump(chain), before);

  // 499'999'500 / 1'000'001 is just under 500 and is cut to 499 before scaling, hence
  // 49'900'000'000 per bitcoin and not a figure near 50'000'000'000. The last field has gone from
  // 0 to the 10 satoshis wrapped.
  EXPECT_EQ(zchain::bridge_pool(chain), (zchain::BridgePool{499'999'500, 1'000'001, 499, 49'900'000'000, 10}));
  // An empty zWBTC side prices nothing; a price past the amount's range saturates.
  chain.zwbtc.zwbtc_pool_btc_reserve = 0;
  EXPECT_EQ(zchain::bridge_pool(chain).spot_price_zanvo_per_satoshi, 0u);
  chain.zwbtc.zwbtc_pool_zanvo_reserve = ztypes::kAmountMax;
  chain.zwbtc.zwbtc_pool_btc_reserve = 1;
  EXPECT_EQ(zchain::bridge_pool(chain).spot_price_zanvo_per_btc, ztypes::kAmountMax);
}

TEST_F(Ledger, WithdrawalsAndDeposits) {
  // A deposit is credited once per id, whatever its letter case: a second
  // claim (two checks that passed the explorer at once) changes nothing.
  ASSERT_TRUE(zchain::bridge_credit_deposit(chain, "btctx1", "zPuba", 1'000).ok());
  const std::string credited = state_dump(chain);
  // The repeat names another receiver, so the refusal rests on the id alone, and the message
  // echoes the spelling it was given.
  for (const std::string again : {"btctx1", "BTCTX1"}) {
    EXPECT_EQ(zchain::bridge_credit_deposit(chain, again, "zPubb", 1'000).error(),
              "Bitcoin deposit already processed: " + again);
    EXPECT_EQ(state_dump(chain), credited);
  }
  EXPECT_EQ(zchain::zwbtc_balance_of(chain, "zPuba"), 1'000);

  struct Case {
    std::string destination;
    bool ok;
  };
  const Case cases[] = {{"bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq", true},
                        {"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", true},
                        {"3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", true},
                        {"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN3", false},  // checksum
                        {"bc2qxyz", false},
                        {"2abc", false},
                        {"bc", false}};
  for (const auto& c : cases) {
    auto queued = zchain::bridge_queue_withdrawal(chain, "", "zPuba", 10, c.destination);
    EXPECT_EQ(queued.ok(), c.ok) << c.destination;
    if (!c.ok) {
      EXPECT_EQ(queued.error(), "Invalid Bitcoin address (must start with bc1, 1, or 3)");
    }
    clock.advance(1);
  }
  // Three of the destinations are valid and take 10 each from 1'000; the refused ones burn
  // nothing.
  EXPECT_EQ(zchain::zwbtc_balance_of(chain, "zPuba"), 970);
  // The same request twice in one second: the second gets an id of its own.
  const std::string dest = "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2";
  auto first = zchain::bridge_queue_withdrawal(chain, "", "zPuba", 5, dest);
  auto second = zchain::bridge_queue_withdrawal(chain, "", "zPuba", 5, dest);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->id, second->id);
  // The three accepted withdrawals came first, so this pair gets 4 and 5: refused requests use up
  // no nonce.
  EXPECT_EQ(second->nonce, 5u);
  EXPECT_EQ(zchain::zwbtc_balance_of(chain, "zPuba"), 960);
  EXPECT_EQ(zchain::bridge_queue_withdrawal(chain, "", "zPuba", 5'000, dest).error(),
            "Insufficient zWBTC balance: 960 < 5000");
  // rfind with position 0 tests for a prefix, since the id that follows is not fixed here. The
  // over-large request just before left no output line of its own after this one.
  EXPECT_EQ(log.out_lines().back().rfind("🟠 zWBTC BURNED + withdrawal queued: 0.00000005 BTC from zPuba → " + dest +
                                         " (id: ",
                                         0),
            0u);
  ASSERT_TRUE(zchain::mark_withdrawal_sent(chain, first->id, "btcout").ok());
  EXPECT_EQ(zchain::mark_withdrawal_sent(chain, first->id, "other").error(), "Withdrawal already marked as sent");
  EXPECT_EQ(zchain::mark_withdrawal_sent(chain, "zTxnone", "x").error(), "Withdrawal not found: zTxnone");
  // Five withdrawals were queued and one is marked as sent.
  EXPECT_EQ(zchain::list_pending_withdrawals(chain.bridge.btc_withdrawals).size(), 4u);

  const std::string before = state_dump(chain);
  // This must be a copy, because open() replaces the chain it is read from.
  const auto withdrawals = chain.bridge.btc_withdrawals;
  open();
  EXPECT_EQ(state_dump(chain), before);
  EXPECT_EQ(chain.bridge.btc_withdrawals, withdrawals);
  // The stored id is the lower-case form, which is why the mixed-case claim below is still
  // recognised after the restart.
  EXPECT_EQ(chain.bridge.processed_btc_deposits.count("btctx1"), 1u);
  EXPECT_EQ(zchain::bridge_credit_deposit(chain, "BTCtx1", "zPuba", 1'000).error(),
            "Bitcoin deposit already processed: BTCtx1");
}

// One account, one zWBTC balance: a deposit to an upper-case spelling or the
// "0x" form of R reaches R; a store written with several spellings is summed.
TEST_F(Ledger, WrappedBitcoinKeptPerAccountWhateverTheSpelling) {
  const std::string r = kKey1Address;
  std::string upper = r;
  // Starting at 4 leaves the "zPub" prefix as it is and changes only the letters after it.
  for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_TRUE(zchain::bridge_credit_deposit(chain, std::string(64, 'a'), upper, 1'000).ok());
  ASSERT_TRUE(zchain::bridge_credit_deposit(chain, std::string(64, 'b'), "0x" + upper.substr(4), 500).ok());
  EXPECT_EQ(zchain::zwbtc_balance_of(chain, r), 1'500);
  EXPECT_EQ(zchain::zwbtc_balance_of(chain, upper), 1'500);
  EXPECT_EQ(chain.zwbtc.zwbtc_balances.size(), 1u);

  // A data directory written before: two spellings of one account.
  ASSERT_TRUE(store->put("state:zbal:" + upper, zchain::detail::u128_le_bytes(7)).ok());
  open();
  EXPECT_EQ(zchain::zwbtc_balance_of(chain, r), 1'507);
  EXPECT_EQ(chain.zwbtc.zwbtc_balances.size(), 1u);
  ASSERT_TRUE(zchain::bridge_credit_deposit(chain, std::string(64, 'c'), r, 1).ok());
  open();  // rewritten under one key
  EXPECT_EQ(zchain::zwbtc_balance_of(chain, r), 1'508);
  // The odd record has to go once the sum is stored, or the next opening would add its 7 again.
  EXPECT_FALSE(store->get("state:zbal:" + upper)->has_value());
}

TEST_F(Ledger, FaucetCredit) {
  const std::string treasury(zcore::kTreasuryAddress);
  // Paying the treasury from itself succeeds and leaves its balance as it was, rather than
  // debiting or crediting one side only.
  EXPECT_TRUE(zchain::faucet_credit(chain, treasury, coins(5)).ok());
  EXPECT_EQ(zchain::balance_of(chain, treasury), coins(900'000'000));
  put_balance(chain, treasury, coins(10));
  ASSERT_TRUE(zchain::faucet_credit(chain, "zPubnew", coins(10)).ok());
  // A credit equal to the whole balance is allowed and empties the treasury; after that even one
  // base unit is refused.
  EXPECT_EQ(zchain::balance_of(chain, treasury), 0);
  EXPECT_EQ(zchain::balance_of(chain, "zPubnew"), coins(10));
  // Recorded at once as a system transaction in its own block.
  const auto& record = chain.blocks.back();
  EXPECT_EQ(record.index + 1, chain.height);
  ASSERT_EQ(record.transactions.size(), 1u);
  EXPECT_EQ(record.transactions[0].signature, zcore::kProtocolMarker);
  EXPECT_EQ(std::string(record.transactions[0].data_payload.begin(), record.transactions[0].data_payload.end()),
            "faucet_credit");
  EXPECT_EQ(store->entries().count(zchain::block_key(record.index)), 1u);
  EXPECT_EQ(zchain::faucet_credit(chain, "zPubnew", 1).error(), "Faucet temporairement vide — réessayez plus tard");
  EXPECT_EQ(zchain::balance_of(chain, "zPubunknown"), 0);
  // Asking for an unknown balance answers 0 without adding an entry to the ledger.
  EXPECT_EQ(chain.ledger.balances.count("zPubunknown"), 0u);
  store->fail_writes = true;
  put_balance(chain, treasury, coins(10));
  EXPECT_FALSE(zchain::faucet_credit(chain, "zPubnew", coins(1)).ok());
  // The block could not be stored, so the credit must not stay in memory either: the receiver
  // still has the 10 from before.
  EXPECT_EQ(zchain::balance_of(chain, "zPubnew"), coins(10));
}

TEST(Governance, Sequences) {
  zchain::GovernanceStore gov;
  // One proposer opens all eight proposals in this test, and some stay open, so the limit is
  // raised out of the way.
  gov.max_open_per_proposer = 100;
  EXPECT_EQ(*zchain::create_proposal(gov, "t", "d", "p"), "prop_0");
  EXPECT_EQ(*zchain::create_proposal(gov, "t", "d", "p"), "prop_1");
  struct Vote {
    std::string voter;
    bool support;
    std::uint64_t weight;
    std::string error;
    zchain::ProposalStatus status;
  };
  struct Case {
    const char* name;
    std::vector<Vote> votes;
  };
  using S = zchain::ProposalStatus;
  // Nothing is decided at a total weight of 99; at 100 the proposal passes only if the votes for
  // outweigh those against, so 50/50 is rejected. A passed proposal still takes votes and can
  // turn: 60 to 40 passes, then 20 more against makes 60 to 60 and rejects it. A rejected one is
  // final. In the last row the repeat's 90 would have reached 100 had it counted.
  const Case cases[] = {
      {"100 passes", {{"a", true, 100, "", S::Passed}}},
      {"99 + 1 passes", {{"a", true, 99, "", S::Active}, {"b", false, 1, "", S::Passed}}},
      {"50/50 rejects", {{"a", true, 50, "", S::Active}, {"b", false, 50, "", S::Rejected}}},
      {"60/40 then 20 against",
       {{"a", true, 60, "", S::Active},
        {"b", false, 40, "", S::Passed},
        {"c", false, 20, "", S::Rejected},
        {"d", true, 5, "Proposal already finalized", S::Rejected}}},
      {"weight 0 re-decides", {{"a", true, 60, "", S::Active}, {"b", false, 40, "", S::Passed},
                               {"c", false, 0, "", S::Passed}}},
      {"a repeat voter is refused", {{"a", true, 10, "", S::Active}, {"a", true, 90, "Already voted", S::Active}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = *zchain::create_proposal(gov, c.name, "", "p");
    for (const auto& v : c.votes) {
      auto status = zchain::vote_proposal(gov, id, v.voter, v.support, v.weight);
      if (v.error.empty())
        EXPECT_TRUE(status.ok()) << status.error();
      else
        EXPECT_EQ(status.error(), v.error);
      // Checked after refused votes too, so a refusal must leave the status alone.
      EXPECT_EQ(gov.proposals.at(id).status, v.status);
    }
  }
  EXPECT_EQ(zchain::vote_proposal(gov, "prop_99", "a", true, 1).error(), "Proposal not found");
  // The two proposals opened at the top took 0 and 1, so the sixth case, the repeat voter, is
  // prop_7.
  EXPECT_EQ(gov.proposals.at("prop_7").votes_for, 10u);  // the refused repeat counted nothing
}

TEST(Governance, ProposalsAndVotersSurviveARestart) {
  auto store = std::make_shared<storage::MemoryStore>();
  zchain::GovernanceStore gov;
  // The store is attached before the proposal is created, so that both the proposal and the vote
  // are written to it.
  gov.store = store;
  const std::string id = *zchain::create_proposal(gov, "t", "d", "p");
  ASSERT_TRUE(zchain::vote_proposal(gov, id, "alice", true, 30).ok());
  zchain::GovernanceStore again;
  again.store = store;
  ASSERT_TRUE(zchain::load_governance(again).ok());
  EXPECT_EQ(again.proposals, gov.proposals);
  // The list of voters has to come back along with the totals, or a restart would let everyone
  // vote twice.
  EXPECT_EQ(zchain::vote_proposal(again, id, "alice", true, 30).error(), "Already voted");
}
