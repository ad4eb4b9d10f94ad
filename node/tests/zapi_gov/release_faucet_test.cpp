// The vesting release anyone may ask for, and the faucet through its three
// entrances (JSON-RPC, root routes, "/api" routes) sharing one cooldown.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gov_fixture.hpp"
#include "support/lock_holder.hpp"
#include "zapi/rest/faucet.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace zapi {
namespace {

using nlohmann::json;
using testing::GovNode;
using ztypes::Amount;
// One coin is 10^18 units, so twenty coins (2 × 10^19) already pass what 64 bits hold. Amounts
// therefore stay in this type and appear in the JSON answers as strings of digits.
constexpr Amount kCoin = ztypes::kUnitsPerCoin;
// Twelve hours before kMarch8, the first unlock, so a claim at this time finds nothing to release
// yet.
constexpr std::int64_t kMarch7Noon = 1772884800;  // 2026-03-07T12:00:00Z
constexpr std::int64_t kMarch8 = 1772928000;      // 2026-03-08T00:00:00Z

// Walks one node's clock over the schedule: before the first unlock, on it, again in the same
// month, and on the last one. The steps share the chain, so each expected total builds on the
// claims before it.
TEST(TriggerVestingClaim, MonthByMonth) {
  GovNode node(kMarch7Noon);
  EXPECT_EQ(node.call("trigger_vesting_claim", "null"),
            testing::rpc_refused(-32000, "Aucun token disponible — prochain unlock le : 08/03/2026"));
  node.clock().set({kMarch8, 0});
  // The parameters are not looked at: an object with a stray key works like null. One month is
  // 10^26 / 24 units rounded down, which leaves 95833333333333333333333334 locked. The "_zanvo"
  // fields are rounded to four decimals, so 4166666.666… reads 4166666.6667, slightly more than
  // was paid.
  EXPECT_EQ(node.call("trigger_vesting_claim", R"({"ignored":1})"),
            R"({"jsonrpc":"2.0","result":{"amount_claimed_units":"4166666666666666666666666","amount_claimed_zanvo":"4166666.6667",)"
            R"("creator_balance_units":"4166666666666666666666666","creator_balance_zanvo":"4166666.6667","months_remaining":23,)"
            R"("next_unlock":"08/04/2026","remaining_locked_units":"95833333333333333333333334","remaining_locked_zanvo":"95833333.3333",)"
            R"("success":true,"total_claimed_units":"4166666666666666666666666","total_claimed_zanvo":"4166666.6667"},"id":1})");
  // The log line carries all eighteen decimals, unlike the answer, so the exact sum released can
  // be read from it.
  const auto out = node.log().out_lines();
  EXPECT_NE(std::find(out.begin(), out.end(),
                      "🔓 Trigger vesting : 4166666.666666666666666666 ZANVO → zPub0000000000000000 (total : "
                      "4166666.666666666666666666/100000000 ZANVO, prochain unlock : 08/04/2026)"),
            out.end());
  // The month's share is already taken, so the same instant now refuses and names the April unlock
  // instead of March.
  EXPECT_EQ(node.call("trigger_vesting_claim", "null"),
            testing::rpc_refused(-32000, "Aucun token disponible — prochain unlock le : 08/04/2026"));

  // The last month releases the remainder of the division too.
  node.clock().set({1833580800, 0});  // 2028-02-08T00:00:00Z
  // March 2026 is the first unlock, which makes February 2028 the twenty-fourth. No claim was made
  // in between, so this one pays 23 months at once. Twenty-four rounded shares would total 16
  // units less than 10^26; those 16 are paid here, and the total comes out exact.
  const auto last = node.call_json("trigger_vesting_claim", "null")["result"];
  EXPECT_EQ(last["amount_claimed_units"], "95833333333333333333333334");
  EXPECT_EQ(last["total_claimed_units"], "100000000000000000000000000");
  EXPECT_EQ(last["next_unlock"], "vesting terminé ✅");
  EXPECT_EQ(last["months_remaining"], 0);
  // Once all is released the refusal words the end of the schedule differently from the
  // "next_unlock" field of the last successful claim.
  EXPECT_EQ(node.call("trigger_vesting_claim", "null"),
            testing::rpc_refused(-32000, "Aucun token disponible — prochain unlock le : vesting terminé (24 mois écoulés)"));
}

// A reserve that cannot cover the whole due share pays no part of it. The claimed amount must stay
// at zero along with the creator's balance, or the month would count as released without having
// been paid.
TEST(TriggerVestingClaim, ShortReserveMovesNothing) {
  GovNode node(kMarch8);
  node.set_balance(std::string(zcore::kVestingAddress), 5);
  EXPECT_EQ(node.call("trigger_vesting_claim", "null"),
            testing::rpc_refused(-32000, "Réserve vesting insuffisante : 5 disponible, 4166666666666666666666666 requis"));
  EXPECT_EQ(zchain::balance_of(node.chain(), zcore::kCreatorAddress), 0);
  EXPECT_EQ(node.chain().vesting.claimed_amount, 0);
}

// ---- faucet ---------------------------------------------------------------------

struct FakeMonotonic {
  // Far enough from the clock's epoch that a time a whole day earlier is still a positive value.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // Has the faucet read its time from this object. The lambda holds `this`, so the object must
  // stay where it is while the node takes claims; in return, a change to `now` counts from the
  // next claim on. Installing again also forgets the grants held in memory, which the restart test
  // relies on.
  void install(GovNode& node) {
    reset_faucet_tables(node.state(), [this] { return now; });
  }
};

const std::string kLower = "zPub" + std::string(40, 'a');
const std::string kUpper = "zPub" + std::string(40, 'A');

// Builds the body through the JSON library, so whatever text a test passes as an address arrives
// correctly quoted.
std::string claim(const std::string& address) { return json{{"address", address}}.dump(); }

// The network chosen at start-up (the node's chain id) decides.
TEST(Faucet, DisabledUnlessTheNodeRunsTestnet) {
  GovNode node;
  // One refusal, three shapes: an RPC error, a 403 with a "message" from the root route, and a 200
  // with an "error" from the "/api" route. Clients of the "/api" route must read "success", since
  // the status does not tell them.
  EXPECT_EQ(node.call("faucet_claim", claim(kLower)),
            testing::rpc_refused(-32000, "Faucet disabled on mainnet. Use testnet for free tokens."));
  const auto root = node.post("/faucet", claim(kLower));
  EXPECT_EQ(root.status, 403);
  EXPECT_EQ(root.body, R"({"message":"Faucet disabled on mainnet. Use testnet for free tokens.","success":false})");
  const auto api = node.post("/api/faucet", claim(kLower));
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, R"({"error":"Faucet disabled on mainnet. Use testnet for free tokens.","success":false})");
  // The body reader answers first, whatever the network.
  EXPECT_EQ(node.post("/claim", "not json").status, 400);
  // Text that is not JSON is a 400, while valid JSON with an address of the wrong type is a 422 on
  // this route. Both come before the network check, which would have refused the claim on this
  // node anyway.
  EXPECT_EQ(node.post("/api/claim", R"({"address":5})").status, 422);
  // Height 1 is the chain as the fixture starts it: none of the refusals sealed a block.
  EXPECT_EQ(node.chain().height, 1u);
}

TEST(Faucet, AddressRules) {
  GovNode node;
  node.use_testnet();
  const std::string format = "Invalid address format. Must start with 'zPub' followed by 40 hex chars.";
  struct Case {
    std::string params;
    std::string answer;
  };
  // Two kinds of refusal: an address that is absent or not a string is "missing", and any string,
  // even an empty one, goes to the format rule. That rule wants exactly 40 hex digits (39 and 41
  // both fail), does not trim spaces, and on this entrance does not take the "0x" form.
  const Case cases[] = {
      {R"({"address":5})", testing::rpc_refused(-32602, "Missing address parameter")},
      {R"(["zPubaaaa"])", testing::rpc_refused(-32602, "Missing address parameter")},
      {"null", testing::rpc_refused(-32602, "Missing address parameter")},
      {claim(""), testing::rpc_refused(-32602, format)},
      {claim("0x" + std::string(40, 'a')), testing::rpc_refused(-32602, format)},
      {claim("zPub" + std::string(39, 'a')), testing::rpc_refused(-32602, format)},
      {claim("zPub" + std::string(41, 'a')), testing::rpc_refused(-32602, format)},
      {claim("zPub" + std::string(39, 'a') + "g"), testing::rpc_refused(-32602, format)},
      {claim(" " + kLower), testing::rpc_refused(-32602, format)},
  };
  for (const auto& c : cases) EXPECT_EQ(node.call("faucet_claim", c.params), c.answer) << c.params;
  // Unlike the "/api" route, the root route lets a number through its body reader and answers in
  // its own words.
  EXPECT_EQ(node.post("/faucet", R"({"address":5})").body, R"({"message":"Missing address field","success":false})");
  EXPECT_EQ(node.post("/claim", claim("nope")).body,
            R"({"message":"Format d'adresse invalide. Doit commencer par 'zPub' suivi de 40 caractères hex.","success":false})");
  EXPECT_EQ(node.chain().height, 1u);
}

TEST(Faucet, GrantIsSealedOnChainAndCoolsEveryEntrance) {
  GovNode node;
  node.use_testnet();
  FakeMonotonic clock;
  clock.install(node);
  // Taken before the claim, because the grant must come out of the treasury and not be minted: the
  // same ten coins are checked on both sides.
  const Amount treasury = zchain::balance_of(node.chain(), zcore::kTreasuryAddress);
  // The upper-case spelling is the same account: credited and cooled as one.
  EXPECT_EQ(node.call("faucet_claim", claim(kUpper)),
            R"({"jsonrpc":"2.0","result":{"address":")" + kLower +
                R"(","amount":"10.0","currency":"ZVN","new_balance_wei":"10000000000000000000","success":true},"id":1})");
  EXPECT_EQ(zchain::balance_of(node.chain(), kLower), 10 * kCoin);
  EXPECT_EQ(zchain::balance_of(node.chain(), zcore::kTreasuryAddress), treasury - 10 * kCoin);
  // Recorded as a system transaction in a block of its own, so replay and peers apply it.
  ASSERT_EQ(node.chain().height, 2u);
  const auto& sealed = node.chain().blocks.back();
  ASSERT_EQ(sealed.transactions.size(), 1u);
  EXPECT_EQ(sealed.transactions[0].sender, zcore::kTreasuryAddress);
  EXPECT_EQ(sealed.transactions[0].receiver, kLower);
  // No key signs a grant; the protocol marker stands in the signature's place.
  EXPECT_EQ(sealed.transactions[0].signature, zcore::kProtocolMarker);

  // One second after the grant 86,399 seconds are left, that is 23 h 59 min 59 s. The seconds are
  // cut off, not rounded, hence 23h59min.
  const std::string wait = testing::rpc_refused(-32000, "Faucet cooldown — retry in 23h59min.");
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(node.call("faucet_claim", claim(kLower)), wait);
  EXPECT_EQ(node.call("faucet_claim", claim(kUpper)), wait);
  const auto root = node.post("/claim", claim(kLower));
  EXPECT_EQ(root.status, 429);
  EXPECT_EQ(root.body, R"({"message":"⏳ Faucet déjà utilisé — réessayez dans 23h59min.","success":false})");
  // The "0x" form, in capitals, is the same account too, so the third entrance cannot be used to
  // claim around the cooldown.
  EXPECT_EQ(node.post("/api/claim", claim("0x" + std::string(40, 'A'))).body,
            R"({"error":"Faucet cooldown — retry in 23h59min.","success":false})");
  EXPECT_EQ(node.chain().height, 2u);
}

TEST(Faucet, CooldownTextByElapsedTime) {
  GovNode node;
  node.use_testnet();
  FakeMonotonic clock;
  clock.install(node);
  // The fake clock moves only when the test sets it, so this is exactly the time the grant is
  // recorded with.
  const auto start = clock.now;
  ASSERT_EQ(node.call_json("faucet_claim", claim(kLower))["result"]["success"], true);
  using std::chrono::milliseconds;
  struct Case {
    milliseconds elapsed;
    const char* text;
  };
  // The time left is 86,400 seconds less the elapsed time, cut to whole minutes. After 3,600 s,
  // 82,800 s remain: 23h0min. After 86,280 s, 120 s remain: 0h2min. After 86,340.5 s, 59.5 s
  // remain, which reads 0h0min though the claim is still refused.
  const Case cases[] = {{milliseconds(200), "23h59min"},   {milliseconds(1000), "23h59min"},
                        {milliseconds(3'600'000), "23h0min"}, {milliseconds(86'280'000), "0h2min"},
                        {milliseconds(86'340'500), "0h0min"}};
  // The clock is always set from the first grant, and each answer still counts from there: a
  // refused claim does not start the cooldown anew.
  for (const auto& c : cases) {
    clock.now = start + c.elapsed;
    EXPECT_EQ(node.call("faucet_claim", claim(kLower)),
              testing::rpc_refused(-32000, std::string("Faucet cooldown — retry in ") + c.text + "."));
  }
  // The cooldown ends at the full day itself, not after it. The balance of twenty coins shows that
  // a second grant was really paid.
  clock.now = start + std::chrono::seconds(86'400);
  EXPECT_EQ(node.call_json("faucet_claim", claim(kLower))["result"]["new_balance_wei"], "20000000000000000000");
}

// One client gets five grants an hour, all clients together six hundred; a
// client past its bound leaves the others their turn, and the hour frees both.
TEST(Faucet, GrantsAreBoundedPerClientAndInAllPerHour) {
  GovNode node;
  node.use_testnet();
  FakeMonotonic clock;
  clock.install(node);
  // Each claim takes a fresh account, so the one-day cooldown never answers in place of the hourly
  // bounds under test.
  auto account = [](std::size_t n) { return fmt::format("zPub{:040x}", n + 1); };
  std::size_t next = 0;
  for (std::size_t i = 0; i < kFaucetGrantsPerClientHour; ++i)
    ASSERT_EQ(json::parse(node.post_from("198.51.100.7", "/api/faucet", claim(account(next++))).body)["success"], true);
  // The sixth claim, for account(5). That account is tried again at the end of the test, so its
  // number matters.
  EXPECT_EQ(node.post_from("198.51.100.7", "/api/faucet", claim(account(next++))).body,
            R"({"error":"Faucet limit reached for this client — retry later","success":false})");
  const auto root = node.post_from("198.51.100.7", "/faucet", claim(account(next++)));
  EXPECT_EQ(root.status, 429);
  EXPECT_EQ(root.body, R"({"message":"Faucet limit reached for this client — retry later","success":false})");
  // Addresses of one IPv6 /64 are one client.
  for (std::size_t i = 0; i < kFaucetGrantsPerClientHour; ++i)
    ASSERT_EQ(json::parse(node.post_from(fmt::format("2001:db8:1:2::{:x}", i + 1), "/api/faucet", claim(account(next++))).body)
                  ["success"], true);
  // Shares the first four groups, 2001:db8:1:2, with the five addresses above. If clients were
  // told apart by the full address, this claim would be granted.
  EXPECT_EQ(json::parse(node.post_from("2001:db8:1:2:ffff::1", "/api/faucet", claim(account(next++))).body)["error"],
            "Faucet limit reached for this client — retry later");
  // Others still get theirs, up to the bound in all.
  std::size_t granted = 2 * kFaucetGrantsPerClientHour;
  // Starts from the ten grants already made and fills up to six hundred, five per client, so 118
  // further clients are needed. Both loops test the total, so filling stops exactly on the bound.
  // The refused claims above are not in the tally; had they used up any of the total, a claim here
  // would fail.
  for (std::size_t client = 0; granted < kFaucetGrantsPerHour; ++client)
    for (std::size_t i = 0; i < kFaucetGrantsPerClientHour && granted < kFaucetGrantsPerHour; ++i, ++granted)
      ASSERT_EQ(json::parse(node.post_from(fmt::format("10.0.{}.{}", client / 250, client % 250), "/api/faucet",
                                           claim(account(next++)))
                                .body)["success"], true);
  // A client with no grant of its own, so only the bound on all clients together can refuse it,
  // and the text differs from the per-client one.
  EXPECT_EQ(json::parse(node.post_from("192.0.2.1", "/api/faucet", claim(account(next++))).body)["error"],
            "Faucet busy — retry later");
  EXPECT_EQ(node.post_from("192.0.2.1", "/claim", claim(account(next++))).status, 429);
  // A refused claim holds no account in cooldown.
  clock.now += std::chrono::hours(1);
  // account(5) was refused an hour ago. Had that refusal started a cooldown, 23 hours would still
  // be left and this claim would fail.
  EXPECT_EQ(json::parse(node.post_from("198.51.100.7", "/api/faucet", claim(account(kFaucetGrantsPerClientHour))).body)
                ["success"], true);
}

// The grants are stored with their credits: a restart (the tables forgotten,
// then read from the store) keeps the hourly bounds and the day's cooldowns,
// and the grants that no longer count leave the store with the next one.
TEST(Faucet, ARestartKeepsTheHourlyBoundsAndTheCooldowns) {
  GovNode node;
  node.use_testnet();
  FakeMonotonic clock;
  clock.install(node);
  // Installing the clock empties the tables in memory, and restoring fills them from the store.
  // The order matters: the other way round, the restored grants would be wiped again.
  auto restart = [&] {
    clock.install(node);
    ASSERT_TRUE(restore_faucet_grants(node.state()).ok());
  };
  auto account = [](std::size_t n) { return fmt::format("zPub{:040x}", n + 1); };
  auto grant = [&](const char* client, std::size_t n) {
    return json::parse(node.post_from(client, "/api/faucet", claim(account(n))).body);
  };
  // Accounts 0 to 4 use up the first client's hour. Account 5 goes to another client, so the store
  // holds grants from two clients before the restart.
  for (std::size_t i = 0; i < kFaucetGrantsPerClientHour; ++i) ASSERT_EQ(grant("198.51.100.7", i)["success"], true);
  ASSERT_EQ(grant("198.51.100.8", 5)["success"], true);
  // Counts the grants in the store itself, not those in memory; returning true keeps the scan
  // going to the next key.
  auto stored_grants = [&] {
    std::size_t count = 0;
    EXPECT_TRUE(node.chain().books.store->scan_prefix("state:faucet:", [&](std::string_view, std::string_view) {
      ++count;
      return true;
    }).ok());
    return count;
  };
  EXPECT_EQ(stored_grants(), 6u);

  restart();
  // Account 6 has never had a grant, so only the restored count for this client can refuse it.
  // Account 5, in turn, shows a restored cooldown, still at its full 24 hours because no time has
  // passed.
  EXPECT_EQ(grant("198.51.100.7", 6)["error"], "Faucet limit reached for this client — retry later");
  EXPECT_EQ(node.call("faucet_claim", claim(account(5))), testing::rpc_refused(-32000, "Faucet cooldown — retry in 24h0min."));

  // An hour later the client's bound is free again; the cooldowns still hold.
  node.clock().advance(3600);
  clock.now += std::chrono::hours(1);
  restart();
  EXPECT_EQ(grant("198.51.100.7", 6)["success"], true);
  EXPECT_EQ(node.call("faucet_claim", claim(account(0))), testing::rpc_refused(-32000, "Faucet cooldown — retry in 23h0min."));

  // A day on, every grant before is past: granted again, and only the new grant stays stored.
  node.clock().advance(86'400);
  clock.now += std::chrono::hours(24);
  restart();
  EXPECT_EQ(grant("198.51.100.7", 0)["success"], true);
  EXPECT_EQ(stored_grants(), 1u);
  restart();
  // Comes from a client with no grants, so the refusal can only be the account's cooldown, read
  // back from the one grant left in the store.
  EXPECT_EQ(grant("198.51.100.9", 0)["error"], "Faucet cooldown — retry in 24h0min.");
}

// A stored grant that does not read stops the start, named by its key.
TEST(Faucet, ADamagedStoredGrantStopsTheStart) {
  GovNode node;
  node.use_testnet();
  // A grant's key is the prefix, a number padded with zeros to twenty digits, and the account. The
  // value stored below it is valid JSON but not a grant, so the failure lies in its shape and not
  // in the parsing.
  const std::string key = "state:faucet:00000000001772712000:" + kLower;
  ASSERT_TRUE(node.chain().books.store->put(key, "[1]").ok());
  auto restored = restore_faucet_grants(node.state());
  ASSERT_FALSE(restored.ok());
  // Only the start of the message is fixed, up to the bracket; the reason inside the bracket may
  // change freely.
  EXPECT_EQ(restored.error().rfind("The store is damaged: " + key + " cannot be read (", 0), 0u) << restored.error();
}

// While the chain lock stays taken past the faucet's short wait, the RPC and
// root entrances answer busy and hold no cooldown; the "/api" route waits.
TEST(Faucet, ABusyChainIsAnsweredBusyAndHoldsNoCooldown) {
  GovNode node;
  node.use_testnet();
  const std::string other = "zPub" + std::string(40, 'b');
  {
    // Holds the chain's lock until release(), so the claims below meet a chain that stays taken
    // however long they wait.
    ztest::LockHolder holder(*node.state().chain);
    EXPECT_EQ(node.call("faucet_claim", claim(kLower)), testing::rpc_refused(-32000, "Chain busy — retry later"));
    const auto root = node.post("/faucet", claim(kLower));
    EXPECT_EQ(root.status, 500);
    EXPECT_EQ(root.body, R"({"message":"Chaîne occupée — réessayez dans quelques secondes.","success":false})");
    // The "/api" claim waits for the lock and is granted once it is let go.
    std::atomic<bool> sent{false};
    zapi::http::Response api;
    // The flag is set before the post, so it tells only that the thread has started. The claim is
    // granted whether or not it is already waiting when the lock is let go. `api` is written by
    // the thread and may be read only after the join.
    std::thread waiting([&] {
      sent = true;
      api = node.post("/api/faucet", claim(other));
    });
    while (!sent) std::this_thread::yield();
    holder.release();
    waiting.join();
    EXPECT_EQ(json::parse(api.body)["success"], true) << api.body;
  }
  // Only the "/api" grant was sealed. The next claim is for the account that was answered busy
  // twice, and it succeeds at once, which shows that neither answer left a cooldown behind.
  EXPECT_EQ(node.chain().height, 2u);
  EXPECT_EQ(json::parse(node.post("/faucet", claim(kLower)).body)["success"], true);
  EXPECT_EQ(node.chain().height, 3u);
}

TEST(Faucet, RootAnswerAndShortTreasury) {
  GovNode node;
  node.use_testnet();
  const auto granted = node.post("/faucet", claim(kLower));
  EXPECT_EQ(granted.status, 200);
  // The message shortens the account to "zPub" and eight digits and shows the balance in coins
  // with four decimals; the full balance in units is in "new_balance_zvni".
  EXPECT_EQ(granted.body, R"({"amount":"10.0","currency":"ZVN","message":"✅ 10 ZVN envoyés à zPubaaaaaaaa. Nouveau solde : 10.0000 ZVN",)"
                          R"("new_balance_zvni":"10000000000000000000","success":true})");

  // One unit short of a grant. The faucet refuses outright and does not pay out what is left.
  node.set_balance(std::string(zcore::kTreasuryAddress), 10 * kCoin - 1);
  const std::string other = "zPub" + std::string(40, 'b');
  EXPECT_EQ(node.call("faucet_claim", claim(other)),
            testing::rpc_refused(-32000, "Faucet error: Faucet temporairement vide — réessayez plus tard"));
  // Repeats the claim that just failed over RPC: it meets the empty treasury again and not a
  // cooldown, and this route answers 500, where a cooldown would be 429.
  const auto root = node.post("/claim", claim(other));
  EXPECT_EQ(root.status, 500);
  EXPECT_EQ(root.body, R"({"message":"❌ Erreur faucet : Faucet temporairement vide — réessayez plus tard","success":false})");
  // The failure was ours: the account is not held in cooldown.
  node.set_balance(std::string(zcore::kTreasuryAddress), 10 * kCoin);
  EXPECT_EQ(node.call_json("faucet_claim", claim(other))["result"]["success"], true);
  EXPECT_EQ(zchain::balance_of(node.chain(), zcore::kTreasuryAddress), 0);
}

TEST(Faucet, ApiRoutePaysHundredUnderTheNativeForm) {
  GovNode node;
  node.use_testnet();
  const std::string evm = "0x" + std::string(40, 'C');
  const std::string native = "zPub" + std::string(40, 'c');
  // The raw strings with "(testnet)" need the x delimiter, because the bracket followed by a quote
  // in that text would end a plain raw string early.
  EXPECT_EQ(node.post("/api/faucet", claim(evm)).body,
            R"({"address":")" + native + R"x(","amount":"100","message":"100 ZANVO credited (testnet)","success":true})x");
  EXPECT_EQ(zchain::balance_of(node.chain(), native), 100 * kCoin);
  EXPECT_EQ(node.post("/api/claim", claim("")).body,
            R"({"error":"Invalid address format. Must start with 'zPub' followed by 40 hex chars.","success":false})");
  // An array passes this route's body reader, without the 422 a number gets, and is then refused
  // by the address rule.
  EXPECT_EQ(node.post("/api/claim", R"(["zPubdd"])").body,
            R"({"error":"Invalid address format. Must start with 'zPub' followed by 40 hex chars.","success":false})");
  // Enough for exactly one grant of a hundred: the first claim below empties the treasury and the
  // second, for a fresh account, finds it short.
  node.set_balance(std::string(zcore::kTreasuryAddress), 100 * kCoin);
  const std::string next = "zPub" + std::string(40, 'd');
  EXPECT_EQ(node.post("/api/faucet", claim(next)).body,
            R"({"address":")" + next + R"x(","amount":"100","message":"100 ZANVO credited (testnet)","success":true})x");
  EXPECT_EQ(node.post("/api/faucet", claim("zPub" + std::string(40, 'e'))).body,
            R"({"error":"Faucet temporairement vide — réessayez plus tard","success":false})");
}

}  // namespace
}  // namespace zapi

namespace zapi {
namespace {

// A node that catches up by taking the faucet node's blocks as a peer ends
// with the same balances and state root, including a payment the faucet's
// coins made possible.
TEST(Faucet, PeerCatchingUpAgrees) {
  GovNode producer;
  producer.use_testnet();
  // The faucet's ten coins are what this account pays from, so a follower that failed to apply the
  // grant could not apply the payment either.
  testing::TestKey key(7);
  ASSERT_EQ(producer.call_json("faucet_claim", claim(key.address))["result"]["success"], true);
  ASSERT_EQ(producer.post("/api/faucet", claim("0x" + std::string(40, 'e'))).status, 200);
  ztx::ZTx payment{key.address, kLower, 4 * kCoin, 0, 1, "", {}};
  // The signature is made over the encoding of the payment as it stands unsigned, so it goes into
  // a copy and `payment` keeps its empty signature.
  auto signed_payment = payment;
  signed_payment.signature = key.sign(ztx::encode_tx_to_vec(payment));
  auto verified = zchain::verify_transfer(signed_payment);
  ASSERT_TRUE(verified.ok()) << verified.error();
  ASSERT_TRUE(zchain::submit_transfer(producer.chain(), std::move(*verified)).ok());

  // The follower is never switched to testnet, yet takes the blocks: the network setting governs
  // handing out grants, not applying those already sealed.
  GovNode follower;
  const auto& blocks = producer.chain().blocks;
  // Starts at 1 because each node already has its own genesis block at 0. The blocks must go in by
  // rising index, each one building on the last.
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    auto added = zchain::add_peer_block(follower.chain(), blocks[i]);
    ASSERT_TRUE(added.ok()) << "block " << i << ": " << added.error();
  }
  EXPECT_EQ(follower.chain().ledger.balances, producer.chain().ledger.balances);
  EXPECT_EQ(zchain::compute_state_root(follower.chain()), zchain::compute_state_root(producer.chain()));
  // The receiver gets the payment less one ten-thousandth: 4 coins less 0.0004, which is 3.9996.
  // The figure is worked out here independently, since two nodes making the same mistake would
  // still agree with each other.
  EXPECT_EQ(zchain::balance_of(follower.chain(), kLower), 4 * kCoin - 4 * kCoin / 10'000);
}

}  // namespace
}  // namespace zapi
