// Methods that change the chain: transfers, validators, vesting, contracts.
#include <gtest/gtest.h>

#include "ztypes/zsign.hpp"

#include <fmt/format.h>
#include <secp256k1.h>

#include <algorithm>
#include <thread>

#include "storage/memory_store.hpp"
#include "support/chain_on_files.hpp"
#include "test_chain.hpp"
#include "node/node_context.hpp"
#include "node/write_path.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "zapi/rpc/params.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {
namespace {

using testing::TestChain;
using testing::TestKey;
// One coin is 10^18 units: a stake of 1000 coins is written below as a 1 followed by 21 zeros.
constexpr ztypes::Amount kCoin = ztypes::kUnitsPerCoin;

// Builds the full error answer for a byte-for-byte comparison. In these tests -32602 stands for
// parameters that could not be read and -32000 for a request that was understood and turned down.
// The message is pasted in unescaped.
std::string refused(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":1})";
}

// A transfer as a wallet submits it: the JSON form signed over its encoding
// with an empty signature.
std::string signed_transfer(const TestKey& key, const std::string& sender_text, const std::string& receiver,
                            ztypes::Amount amount, ztypes::Amount fee, std::uint64_t nonce) {
  // The signed transaction names the key's own native address, while the JSON carries sender_text.
  // A test can therefore send another spelling of the sender, or another account's address,
  // without changing what was signed.
  ztx::ZTx tx{key.address, receiver, amount, fee, nonce, "", {}};
  const std::string signature = key.sign(ztx::encode_tx_to_vec(tx));
  // Doubled braces are literal braces to fmt. Amount and fee travel as decimal text and the nonce
  // as a number.
  return fmt::format(R"({{"sender":"{}","receiver":"{}","amount":"{}","fee":"{}","nonce":{},"signature":"{}",)"
                     R"("data_payload":[]}})",
                     sender_text, receiver, ztypes::amount_to_text(amount), ztypes::amount_to_text(fee), nonce, signature);
}

// Records what the node announces, so a test can check that an accepted transfer is broadcast once
// and a refused one not at all. The announcer keeps a pointer to this object's own vector, so the
// log must stay in place, neither copied nor moved, for as long as the chain can still announce.
// The vector has no lock; the test that submits from several threads installs no log.
struct BroadcastLog {
  struct Keep final : node::BlockAnnouncer {
    std::vector<node::BroadcastItem>* items;
    explicit Keep(std::vector<node::BroadcastItem>* to) : items(to) {}
    void announce(node::BroadcastItem item) override { items->push_back(std::move(item)); }
  };
  std::vector<node::BroadcastItem> items;
  explicit BroadcastLog(node::AppState& state) { set_block_announcer(state, std::make_shared<Keep>(&items)); }
};

TEST(SubmitTransaction, SignedTransferIsSealedAndAnnounced) {
  TestChain t;
  BroadcastLog broadcasts(t.state());
  TestKey key(1);
  const std::string receiver = "zPub" + std::string(40, 'b');
  t.fund(key.address, 100 * kCoin);
  // 10,000 units is the smallest amount whose 1 bp royalty is a whole unit: 10,000 / 10,000 = 1,
  // which leaves 9,999 for the receiver.
  const std::string body = signed_transfer(key, key.address, receiver, 10'000, 5, 1);

  const json answer = t.call_json("submit_transaction", body)["result"];
  EXPECT_EQ(answer["status"], "confirmed");
  ztx::ZTx applied{key.address, receiver, 10'000, 5, 1, "", {}};
  const json latest = t.call_json("get_latest_block", "[]")["result"];
  // The answer must describe the block that holds the transfer. Nothing else has been submitted
  // since, so that block is still the latest one and its height, hash and first transaction id can
  // be compared.
  EXPECT_EQ(answer["block_height"], latest["height"]);
  EXPECT_EQ(answer["block_hash"], latest["hash"]);
  EXPECT_EQ(latest["transaction_ids"][0], answer["transaction_id"]);
  // Receiver gets the amount less the 1 bp royalty.
  EXPECT_EQ(t.call_json("get_account_balance", R"({"address":")" + receiver + R"("})")["result"]["balance"], "9999");
  // The log was installed before the funding, yet it holds one item: only the submitted transfer
  // is announced, not the direct funding. The size is asserted first because the next lines read
  // the first element.
  ASSERT_EQ(broadcasts.items.size(), 1u);
  EXPECT_EQ(broadcasts.items[0].height, answer["block_height"].get<std::uint64_t>());
  // An announced item may come without a transaction, so this is checked before it is
  // dereferenced.
  ASSERT_TRUE(broadcasts.items[0].transaction);
  EXPECT_EQ(broadcasts.items[0].transaction->receiver, receiver);

  // The same request again is a replay: refused, nothing changes.
  const std::string balance_before = t.call("get_account_balance", R"({"address":")" + key.address + R"("})");
  EXPECT_EQ(t.call("submit_transaction", body), refused(-32000, "Transaction already processed"));
  EXPECT_EQ(t.call("get_account_balance", R"({"address":")" + key.address + R"("})"), balance_before);
  // The count still includes the first transfer; a refused copy must not add a second
  // announcement.
  EXPECT_EQ(broadcasts.items.size(), 1u);
  // The same payment with a fresh nonce is a new transaction.
  EXPECT_EQ(t.call_json("submit_transaction", signed_transfer(key, key.address, receiver, 10'000, 5, 2))["result"]
                ["status"],
            "confirmed");
}

// Copies of one transfer sent at once: one is sealed, every other is a replay.
TEST(SubmitTransaction, CopiesSentAtOnceAreSealedOnce) {
  TestChain t;
  TestKey key(1);
  const std::string receiver = "zPub" + std::string(40, 'b');
  t.fund(key.address, 100 * kCoin);
  const std::string body = signed_transfer(key, key.address, receiver, 10'000, 5, 1);
  // All slots exist before the first thread starts. The vector does not grow afterwards, so the
  // references handed to the threads stay valid, and each thread writes to its own slot.
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (auto& answer : answers) threads.emplace_back([&t, &body, &answer] { answer = t.call("submit_transaction", body); });
  // Every thread is joined before the answers are read; without this the checks below would race
  // with the writes.
  for (auto& thread : threads) thread.join();
  const auto sealed = std::count_if(answers.begin(), answers.end(),
                                    [](const std::string& a) { return a.find("\"confirmed\"") != std::string::npos; });
  EXPECT_EQ(sealed, 1);
  for (const auto& answer : answers)
    if (answer.find("\"confirmed\"") == std::string::npos)
      EXPECT_EQ(answer, refused(-32000, "Transaction already processed"));
  // One payment of 10,000 less its royalty leaves 9,999; a second sealed copy would have raised
  // this to 19,998.
  EXPECT_EQ(t.call_json("get_account_balance", R"({"address":")" + receiver + R"("})")["result"]["balance"], "9999");
}

// The (r, n - s) twin of a processed transfer is another valid-looking text
// for the same payment: it must not debit the sender again.
TEST(SubmitTransaction, HighSTwinOfAProcessedTransferIsRefused) {
  TestChain t;
  TestKey key(11);
  t.fund(key.address, 100 * kCoin);
  const std::string receiver = "zPub" + std::string(40, '5');
  // Parsed into a tree so that the signature alone can be swapped later while every signed field
  // stays as it was.
  json body = json::parse(signed_transfer(key, key.address, receiver, kCoin, 0, 1));
  ASSERT_EQ(t.call_json("submit_transaction", body.dump())["result"]["status"], "confirmed");
  const std::string signature = body["signature"];
  std::vector<std::uint8_t> s_bytes;
  // The signature text is 4 characters of prefix, 64 hex digits of r and 64 of s. Reading starts
  // at 4 + 64 = 68 and takes two digits per byte, giving the 32 bytes of s.
  for (std::size_t i = 4 + 64; i < signature.size(); i += 2)
    s_bytes.push_back(static_cast<std::uint8_t>(std::stoi(signature.substr(i, 2), nullptr, 16)));
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // Negating a secret key replaces a scalar by its negative modulo the curve order n, which is the
  // arithmetic needed to turn s into n - s. The library wants a non-zero value below n, and the s
  // of a valid signature is one.
  ASSERT_TRUE(secp256k1_ec_seckey_negate(ctx, s_bytes.data()));
  secp256k1_context_destroy(ctx);
  // The prefix and r are kept unchanged, and the new s is written behind them in two-digit
  // lower-case hex.
  std::string twin = signature.substr(0, 4 + 64);
  for (auto b : s_bytes) twin += fmt::format("{:02x}", b);
  body["signature"] = twin;
  // Read after the first transfer has been sealed, so the comparison at the end covers the twin
  // alone.
  const ztypes::Amount before = zchain::balance_of(t.chain(), key.address);
  const json answer = t.call_json("submit_transaction", body.dump());
  // Any error will do: the test fixes that the twin is refused and debits nothing, not which check
  // stops it.
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(zchain::balance_of(t.chain(), key.address), before);
}

// A repeated key would let the signed copy and another copy of a field both
// travel in one request: refused whichever copy is valid.
TEST(SubmitTransaction, RepeatedKeyInParamsIsInvalidParams) {
  TestChain t;
  BroadcastLog broadcasts(t.state());
  TestKey key(12);
  t.fund(key.address, 100 * kCoin);
  const std::string receiver = "zPub" + std::string(40, '6');
  const std::string valid = signed_transfer(key, key.address, receiver, kCoin, 0, 1);
  // Strips the outer braces, so that a repeated member can be placed before or after the valid
  // ones.
  const std::string members = valid.substr(1, valid.size() - 2);
  // Sends raw text through the request reader. The repeat has to reach that reader as text,
  // because a JSON tree that keeps one value per key could no longer show it.
  auto send = [&](const std::string& body) {
    auto read = read_jsonrpc_request(body);
    EXPECT_TRUE(std::holds_alternative<JsonRpcRequest>(read)) << body;
    // The ASSERT macros return without a value and cannot be used in a lambda that returns a
    // string, so a failed read is noted above and leaves here with an empty answer.
    if (!std::holds_alternative<JsonRpcRequest>(read)) return std::string();
    return write_jsonrpc_response(dispatch_rpc(t.state(), std::get<JsonRpcRequest>(read)).second);
  };
  auto envelope = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","method":"submit_transaction","params":)" + params + R"(,"id":1})";
  };
  // The repeats cover the amount before and after the valid copy, the signature, the receiver, and
  // a key inside a nested object that is not a field of the transfer. The last row shows that the
  // rule holds at depth, too.
  const std::string params_cases[] = {
      R"({"amount":"5000000000000",)" + members + "}",
      "{" + members + R"(,"amount":"5000000000000"})",
      R"({"signature":"zSig",)" + members + "}",
      R"({"receiver":"zPub)" + std::string(40, '7') + R"(",)" + members + "}",
      "{" + members + R"(,"memo":{"note":1,"note":2}})",
  };
  const auto height = t.chain().height;
  const ztypes::Amount before = zchain::balance_of(t.chain(), key.address);
  for (const auto& params : params_cases) {
    EXPECT_EQ(send(envelope(params)), refused(-32602, "Invalid params")) << params;
    // The same parameters sent in the positional form of the envelope, which must be read just as
    // strictly.
    EXPECT_EQ(send(R"(["2.0","submit_transaction",)" + params + ",1]"), refused(-32602, "Invalid params")) << params;
  }
  // Height, balance and announcements are compared with the values from before the loop, so a
  // single accepted case would show up in any of the three.
  EXPECT_EQ(t.chain().height, height);
  EXPECT_EQ(zchain::balance_of(t.chain(), key.address), before);
  EXPECT_TRUE(broadcasts.items.empty());
  // The same transfer without the repeat goes through.
  EXPECT_EQ(json::parse(send(envelope(valid)))["result"]["status"], "confirmed");
}

TEST(SubmitTransaction, EvmSenderIsConvertedBeforeHashing) {
  TestChain t;
  TestKey key(2);
  t.fund(key.address, 100 * kCoin);
  // Drops the four characters of the native prefix, leaving the hex digits that follow 0x in the
  // other form.
  std::string upper = key.address.substr(4);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json answer =
      t.call_json("submit_transaction", signed_transfer(key, "0x" + upper, key.address, kCoin, 0, 9))["result"];
  const json block = t.call_json("get_full_block", fmt::format(R"({{"height":{}}})", answer["block_height"].get<int>()));
  // Stored, hashed and answered in the native form, lower-case.
  EXPECT_EQ(block["result"]["full_transactions"][0]["sender"], key.address);
  // The id given to the sender must be the one under which the block holds the transaction; an id
  // hashed over the 0x spelling would not match.
  EXPECT_EQ(block["result"]["transaction_ids"][0], answer["transaction_id"]);
}

TEST(SubmitTransaction, Refusals) {
  TestChain t;
  BroadcastLog broadcasts(t.state());
  TestKey key(3), other(4);
  // The account holds 1000 units, so the last case, 1000 plus a fee of 1, asks for 1001 and misses
  // by one unit.
  t.fund(key.address, 1000);
  const std::string receiver = "zPub" + std::string(40, 'c');
  const auto height_before = t.chain().height;
  struct Case {
    std::string params;
    std::string answer;
  };
  std::string unsigned_body = signed_transfer(key, key.address, receiver, 1, 0, 1);
  // The searched text is 13 characters long, so the replacement starts at the signature's first
  // character. It removes 132 of them: 4 of prefix and 128 hex digits.
  unsigned_body.replace(unsigned_body.find("\"signature\":\"") + 13, 132, "");
  // The first three rows fail while the parameters are read, the third because it has no nonce,
  // and answer -32602. The later rows are well formed and fail in the checks of the transfer, with
  // -32000.
  const std::vector<Case> cases = {
      {"null", refused(-32602, "Invalid params")},
      {R"("text")", refused(-32602, "Invalid params")},
      {R"({"sender":"a","receiver":"b","amount":"1","fee":"0","signature":"","data_payload":[]})",
       refused(-32602, "Invalid params")},
      {unsigned_body, refused(-32000, "Missing signature")},
      // Signed by another key.
      {signed_transfer(other, key.address, receiver, 1, 0, 1), refused(-32000, "Signature verification failed")},
      // Too short to convert: kept, and the check fails.
      {signed_transfer(key, "0x1234", receiver, 1, 0, 1), refused(-32000, "Signature verification failed")},
      // Balance below amount + fee.
      {signed_transfer(key, key.address, receiver, 1000, 1, 1), refused(-32000, "Insufficient balance")},
  };
  for (const auto& c : cases) EXPECT_EQ(t.call("submit_transaction", c.params), c.answer) << c.params;
  // Checked once after the loop: no refused case may have sealed a block, announced anything or
  // paid the receiver.
  EXPECT_EQ(t.chain().height, height_before);
  EXPECT_TRUE(broadcasts.items.empty());
  EXPECT_EQ(zchain::balance_of(t.chain(), receiver), 0u);
}

// When several things are wrong at once, the answer names the first in this
// order: signature missing, signature wrong, address too long, already
// processed, balance.
TEST(SubmitTransaction, FirstFaultWins) {
  TestChain t;
  BroadcastLog broadcasts(t.state());
  TestKey key(3), other(4);
  t.fund(key.address, 1000);
  const std::string receiver = "zPub" + std::string(40, 'c');
  const std::string too_long = "zPub" + std::string(125, 'c');
  // Takes the body by value and erases up to the closing quote, so the caller's text is untouched
  // and the length of the signature does not matter.
  auto without_signature = [](std::string body) {
    const auto at = body.find("\"signature\":\"") + 13;
    return body.erase(at, body.find('"', at) - at);
  };
  // Spending 600 of the 1000 units leaves at most 400. Sending this same text again is then both a
  // repeat and too expensive, which is what the fourth row needs.
  const std::string spent = signed_transfer(key, key.address, receiver, 600, 0, 1);
  ASSERT_EQ(t.call_json("submit_transaction", spent)["result"]["status"], "confirmed");
  // The transfer just confirmed was announced, so the log is emptied before it is used to show
  // that the refusals announce nothing.
  broadcasts.items.clear();
  const auto height_before = t.chain().height;

  struct Case {
    const char* name;
    std::string params;
    std::string answer;
  };
  // Each row drops the fault that the row before it reported and keeps later ones, so the answers
  // walk through the order of the checks one step at a time.
  const Case cases[] = {
      {"unsigned, too long, too much", without_signature(signed_transfer(key, key.address, too_long, 5000, 0, 2)),
       "Missing signature"},
      {"other key, too long, too much", signed_transfer(other, key.address, too_long, 5000, 0, 2),
       "Signature verification failed"},
      {"too long, not an account, too much", signed_transfer(key, key.address, too_long, 5000, 0, 2),
       "Address too long"},
      {"processed, now too much", spent, "Transaction already processed"},
      {"too much", signed_transfer(key, key.address, receiver, 600, 0, 2), "Insufficient balance"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.call("submit_transaction", c.params), refused(-32000, c.answer)) << c.name;
  EXPECT_EQ(t.chain().height, height_before);
  EXPECT_TRUE(broadcasts.items.empty());
}

TEST(Validators, StakedRegistrationDebitsTheBalance) {
  TestChain t;
  TestKey key(5);
  const ztypes::Amount stake = 1000 * kCoin;
  // The signed text always holds the stake in plain decimal digits, while stake_json decides how
  // it is spelled in the request. Number and text can thus be tried under one and the same
  // signature.
  auto request = [&](const std::string& stake_json) {
    const std::string text = "register_validator:" + key.address + ":" + ztypes::amount_to_text(stake);
    return fmt::format(R"({{"address":"{}","stake":{},"signature":"{}"}})", key.address, stake_json, key.sign(text));
  };
  // This method takes no parameters, and an unrelated value such as 42 is no error.
  EXPECT_EQ(t.call("get_validator_set", "42"), R"({"jsonrpc":"2.0","result":{"validators":[]},"id":1})");
  // Unfunded: refused, nothing changed.
  EXPECT_EQ(t.call("register_validator", request("1000000000000000000000")),
            refused(-32000, "Insufficient balance for stake"));
  EXPECT_EQ(t.call_json("get_validator_set", "[]")["result"]["validators"].size(), 0u);
  for (const char* bad : {"-1", "1.5", "\"abc\""})
    EXPECT_EQ(t.call("register_validator", request(bad)), refused(-32602, "Invalid params")) << bad;
  // Given by position, the request needs exactly three values; two are too few and four too many.
  EXPECT_EQ(t.call("register_validator", R"(["a","1"])"), refused(-32602, "Invalid params"));
  EXPECT_EQ(t.call("register_validator", R"(["a","1","s","x"])"), refused(-32602, "Invalid params"));

  t.fund(key.address, 1500 * kCoin);
  // Read back instead of assumed, because the royalty makes the balance smaller than the 1500
  // coins sent.
  const ztypes::Amount funded = zchain::balance_of(t.chain(), key.address);
  // The integer beyond 64 bits and the 22-digit text are the same stake.
  EXPECT_EQ(t.call("register_validator", request("\"1000000000000000000000\"")),
            R"({"jsonrpc":"2.0","result":{"status":"registered"},"id":1})");
  EXPECT_EQ(zchain::balance_of(t.chain(), key.address), funded - stake);
  EXPECT_EQ(t.call_json("get_validator_set", "[]")["result"]["validators"], json::array({key.address}));
  // A replayed request cannot debit again.
  EXPECT_EQ(t.call("register_validator", request("1000000000000000000000")),
            refused(-32000, "Validator already registered"));
  EXPECT_EQ(zchain::balance_of(t.chain(), key.address), funded - stake);
  // The registration also leaves a record among the pending ones, naming the validator as sender
  // and the stake as amount.
  ASSERT_FALSE(t.chain().pending.empty());
  EXPECT_EQ(t.chain().pending.back().sender, key.address);
  EXPECT_EQ(t.chain().pending.back().amount, stake);

  // With a single validator registered, every seed has to choose it, so seeds a and b must give
  // equal answers. The seed may be passed by name or by position.
  const json chosen_a = t.call_json("select_validator", R"({"seed":"a"})")["result"];
  EXPECT_EQ(chosen_a["validator"], key.address);
  EXPECT_EQ(chosen_a["stake"], ztypes::amount_to_text(stake));
  EXPECT_EQ(t.call_json("select_validator", R"(["b"])")["result"], chosen_a);
}

TEST(Validators, ParamsAndEmptyTable) {
  TestChain t;
  EXPECT_EQ(t.call("select_validator", R"({"seed":"x"})"), refused(-32000, "No validator selected"));
  EXPECT_EQ(t.call("select_validator", R"({"seed":5})"), refused(-32602, "Invalid params"));
  // An empty list, null, a missing field, an empty text and a number are all treated as an address
  // that was not given.
  for (const char* bad : {"[]", "null", "{}", R"({"address":""})", R"({"address":5})"})
    EXPECT_EQ(t.call("register_validator_paid", bad), refused(-32602, "Missing 'address'")) << bad;
}

TEST(Validators, PaidRegistrationAtTheGenesisPrice) {
  TestChain t;
  TestKey key(12);
  const std::string body = fmt::format(R"({{"address":"{}","signature":"{}"}})", key.address,
                                       key.sign("register_validator_paid:" + key.address));
  // Price 100 (1e-6 EUR): 10,000 EUR is 10^10 coins, far more than the signer holds.
  t.fund(key.address, 5 * kCoin);
  EXPECT_EQ(t.call("register_validator_paid", body),
            refused(-32000, "Solde insuffisant pour l'enregistrement validateur. Requis: 10000000000 ZANVO "
                            "(≈ 10 000 € au prix actuel 0.00000100 EUR/ZANVO — prix varie selon l'AMM). "
                            "Disponible: 4 ZANVO"));
  // With a price of 20 EUR the fee is the minimum, 1000 coins. The refused
  // request counts no more; a new signature of the same text does.
  t.chain().exchange.amm_zanvo_reserve = 1;
  // The price is the euro reserve over the coin reserve in steps of 1e-8 EUR: 2,000,000,000 / 1
  // gives 20 EUR. 10,000 EUR would then be 500 coins, which is below the minimum fee of 1000.
  t.chain().exchange.amm_eur_reserve = 2'000'000'000;
  // Fee and stake come to 1000 + 2000 = 3000 coins. This funding arrives as 2999.7 after the
  // royalty, and the 4.9995 left from before lifts the balance over the line.
  t.fund(key.address, 3000 * kCoin);
  // A signature is used up even when the request carrying it was refused for lack of balance.
  EXPECT_EQ(t.call("register_validator_paid", body), refused(-32000, "Signature already used"));
  ztypes::SecretKey32 secret{};
  std::copy(std::begin(key.secret), std::end(key.secret), secret.begin());
  const std::string text = "register_validator_paid:" + key.address;
  // Extra input for the signer: changing one byte of it yields a different valid signature over
  // the same text, which is needed now that the first one is spent.
  std::array<std::uint8_t, 32> fresh{};
  fresh[0] = 1;
  const std::string again = *ztypes::sign_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), secret, fresh);
  const json paid =
      t.call_json("register_validator_paid",
                  fmt::format(R"({{"address":"{}","signature":"{}"}})", key.address, again))["result"];
  EXPECT_EQ(paid["registration_fee_zanvo"], 1000);
  EXPECT_EQ(paid["initial_stake_zanvo"], 2000);
  EXPECT_EQ(paid["price_at_registration"], "20.00000000 EUR/ZANVO");
  EXPECT_EQ(paid["registration_fee_eur"], "10000");
  EXPECT_EQ(paid["status"], "registered");
  EXPECT_EQ(t.call_json("get_validator_set", "[]")["result"]["validators"], json::array({key.address}));
}

TEST(Validators, MineBlockIsAnOperatorAction) {
  TestChain t;
  TestKey key(6), other(7);
  const std::string body = fmt::format(R"({{"validator_address":"{}","signature":"{}"}})", key.address,
                                       key.sign("mine_block:" + key.address));
  // The caller's host is checked before anything else here: this validator is not registered
  // either, yet the answer speaks of the host.
  EXPECT_EQ(t.call("mine_block", body, /*loopback=*/false),
            refused(-32000, "mine_block is accepted from the node's own host only"));
  EXPECT_EQ(t.call("mine_block", body), refused(-32000, "Validator not registered"));
  // The address is still unregistered, so getting the signature error shows that the signature is
  // checked before the validator table.
  const std::string wrong_key = fmt::format(R"({{"validator_address":"{}","signature":"{}"}})", key.address,
                                            other.sign("mine_block:" + key.address));
  EXPECT_EQ(t.call("mine_block", wrong_key), refused(-32000, "Signature verification failed"));
  EXPECT_EQ(t.call("mine_block", R"({"validator_address":"x","signature":""})"), refused(-32000, "Missing signature"));

  t.fund(key.address, 2000 * kCoin);
  // Puts the validator straight into the table, without a signed registration request.
  ASSERT_TRUE(zchain::add_validator(t.chain(), key.address, 1000 * kCoin).ok());
  const auto height_before = t.call_json("get_latest_block", "[]")["result"]["height"].get<int>();
  // The same signed body that was refused earlier now succeeds; unlike a paid registration, this
  // method does not use up a signature.
  const json mined = t.call_json("mine_block", body)["result"];
  EXPECT_EQ(mined["status"], "mined");
  const json latest = t.call_json("get_latest_block", "[]")["result"];
  EXPECT_EQ(latest["height"].get<int>(), height_before + 1);
  EXPECT_EQ(latest["hash"], mined["block_hash"]);
}

// 2026-03-08T12:00:00Z: one month unlocked.
constexpr std::int64_t kFirstUnlockDay = 1772971200;

TEST(Vesting, ScheduleAndSignedClaim) {
  TestChain t(kFirstUnlockDay - 86'400);  // 2026-03-07
  TestKey creator(8);
  // Set before the first claim, because the signed text and the payout both depend on the
  // beneficiary.
  t.chain().vesting.beneficiary = creator.address;  // a beneficiary whose key the test holds
  json info = t.call_json("get_vesting_info", "[]")["result"];
  EXPECT_EQ(info["claimable_now"], "0");
  EXPECT_EQ(info["total_unlocked_now"], "0");
  EXPECT_EQ(info["pct_vested"], 0);
  EXPECT_EQ(info["months_remaining"], 24);
  EXPECT_EQ(info["next_unlock_date"], "08/03/2026");
  auto claim = [&](const std::string& signature) {
    return t.call("claim_vesting", R"({"signature":")" + signature + R"("})");
  };
  // Reads the claimed amount at the moment of signing, so a signature fits the state it was made
  // in and stops fitting once a claim succeeds.
  auto sign_now = [&] {
    return creator.sign("claim_vesting:" + creator.address + ":" + ztypes::amount_to_text(t.chain().vesting.claimed_amount));
  };
  // The signature is valid here; the refusal comes from the date, one day before the first unlock.
  EXPECT_EQ(claim(sign_now()), refused(-32000, "Aucun token disponible — prochain unlock le : 08/03/2026"));
  for (const char* absent : {"null", "[]", "{}", R"({"signature":5})"})
    EXPECT_EQ(t.call("claim_vesting", absent), refused(-32000, "Signature requise pour claim_vesting")) << absent;
  // Only the start of the message is fixed: rfind with position 0 returns 0 exactly when the text
  // begins with the given words.
  EXPECT_EQ(t.call_json("claim_vesting", R"({"signature":"abc"})")["error"]["message"].get<std::string>().rfind(
                "Erreur vérification signature : ", 0),
            0u);

  t.clock().set({kFirstUnlockDay, 0});
  info = t.call_json("get_vesting_info", "[]")["result"];
  // One of 24 equal parts of 10^26 units, rounded down. The percentage is cut the same way: 100 /
  // 24 = 4.16 becomes 4.
  EXPECT_EQ(info["total_unlocked_now"], "4166666666666666666666666");
  EXPECT_EQ(info["pct_vested"], 4);
  EXPECT_EQ(info["next_unlock_date"], "08/04/2026");
  // Kept in a variable so that the very same signature can be sent again after the claim.
  const std::string signature = sign_now();
  const json claimed = nlohmann::json::parse(claim(signature))["result"];
  EXPECT_EQ(claimed["amount_claimed"], "4166666666666666666666666");
  EXPECT_EQ(claimed["total_claimed"], "4166666666666666666666666");
  EXPECT_EQ(claimed["success"], true);
  // 10^26 less the claimed 4166666666666666666666666 units; the part lost to rounding stays
  // locked.
  EXPECT_EQ(claimed["remaining_locked"], "95833333333333333333333334");
  EXPECT_EQ(claimed["creator_balance"], ztypes::amount_to_text(zchain::balance_of(t.chain(), creator.address)));
  // The console line counts in coins, with their unit.
  const auto lines = t.log().out_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "🔓 Vesting claim : 4166666.666666666666666666 ZANVO → " + creator.address.substr(0, 20) +
                          " (total réclamé : 4166666.666666666666666666 ZANVO)"),
            lines.end());
  ASSERT_FALSE(t.chain().pending.empty());
  EXPECT_EQ(t.chain().pending.back().receiver, creator.address);
  // The signed text carried the old claimed amount: the same signature is now invalid.
  EXPECT_EQ(claim(signature), refused(-32000, "Signature invalide pour claim_vesting"));
  // A fresh signature passes the check, but this month's part is already paid, so the refusal
  // names the next unlock date.
  EXPECT_EQ(claim(sign_now()), refused(-32000, "Aucun token disponible — prochain unlock le : 08/04/2026"));
}

TEST(Vesting, AfterTheLastMonthEverythingIsClaimedOnce) {
  TestChain t(1833624000);  // 2028-02-08T12:00:00Z: the 24th unlock date
  TestKey creator(16);
  t.chain().vesting.beneficiary = creator.address;
  const json info = t.call_json("get_vesting_info", "[]")["result"];
  // The last step must release the full 10^26 units. Twenty-four times the rounded monthly part
  // would fall 16 units short.
  EXPECT_EQ(info["total_unlocked_now"], "100000000000000000000000000");
  EXPECT_TRUE(info["next_unlock_date"].is_null());
  EXPECT_EQ(info["months_remaining"], 0);
  // Signs anew on each call, so the second refusal is about nothing being left and not about an
  // outdated signature.
  auto claim = [&] {
    const std::string text = "claim_vesting:" + creator.address + ":" + ztypes::amount_to_text(t.chain().vesting.claimed_amount);
    return t.call("claim_vesting", R"({"signature":")" + creator.sign(text) + R"("})");
  };
  EXPECT_EQ(nlohmann::json::parse(claim())["result"]["amount_claimed"], "100000000000000000000000000");
  EXPECT_EQ(claim(), refused(-32000, "Aucun token disponible — prochain unlock le : vesting terminé (24 mois écoulés)"));
  // Claims are paid out of the lockup address, so a complete claim leaves it at zero.
  EXPECT_EQ(zchain::balance_of(t.chain(), "zPub0000000000000000000000000000000000000002"), 0u);
}

TEST(Contracts, GasEstimate) {
  TestChain t;
  // The base is 21,000. Data adds 68 for each character, 10 * 68 = 680 in the second row. A
  // contract address adds 50,000 as soon as it is present, even when empty, and a non-zero amount
  // adds 10,000. Zero, null and positional nulls add nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"sender":"x"})", "21000"},
      {R"({"sender":"x","data":"0123456789"})", "21680"},
      {R"({"sender":"x","contract_address":""})", "71000"},
      {R"({"sender":"x","contract_address":"","data":"0123456789"})", "71680"},
      {R"({"sender":"x","amount":"1"})", "31000"},
      {R"({"sender":"x","amount":0})", "21000"},
      {R"({"sender":"x","amount":null})", "21000"},
      {R"(["x",null,null,null,null])", "21000"},
  };
  for (const auto& [params, gas] : cases)
    EXPECT_EQ(t.call("estimate_gas", params), R"({"jsonrpc":"2.0","result":{"gas_estimate":)" + gas + R"(},"id":1})")
        << params;
  // The sender is required, the positional form needs all five places, and an amount may not be
  // negative.
  for (const char* bad : {R"({"data":"00"})", R"(["x",null,null,null])", R"({"sender":"x","amount":"-1"})", "null"})
    EXPECT_EQ(t.call("estimate_gas", bad), refused(-32602, "Invalid params")) << bad;
}

// The parameter says whether the chain is built with the EVM engine; the registry contracts must
// behave the same either way.
class Contracts : public ::testing::TestWithParam<bool> {};

// The same answers with the EVM engine and without it.
TEST_P(Contracts, RegistryDeployAndCall) {
  TestChain t(1772712000, GetParam());
  TestKey key(9);
  auto deploy = [&](std::uint64_t gas_limit, std::uint64_t nonce, bool loopback = true) {
    const std::string code = "6080604052348015600f57600080fd5b50";
    // The signed text names the sender, the nonce and the first 20 characters of the code, and
    // must be built exactly like this for the method to accept it.
    const std::string text = fmt::format("deploy:{}:{}:{}", key.address, nonce, code.substr(0, 20));
    return t.call("deploy_contract",
                  fmt::format(R"({{"sender":"{}","bytecode":"{}","gas_limit":{},"gas_price":1,"nonce":{},)"
                              R"("signature":"{}"}})",
                              key.address, code, gas_limit, nonce, key.sign(text)),
                  loopback);
  };
  EXPECT_EQ(deploy(0, 1, false), refused(-32000, "Contract methods are accepted from the node's own host only"));
  // Gas 5 at price 1 costs 5 units, and the account has not been funded yet.
  EXPECT_EQ(deploy(5, 1), refused(-32000, "Insufficient balance for gas"));
  // Gas 0 needs no balance and creates the sender's (zero) entry.
  const auto accounts = t.chain().ledger.balances.size();
  // The address is derived from the sender and the nonce alone, which is why deploying again with
  // nonce 1 runs into the existing contract.
  const std::string address = "contract_" + key.address + "_1";
  EXPECT_EQ(deploy(0, 1),
            R"({"jsonrpc":"2.0","result":{"contract_address":")" + address + R"(","status":"deployed"},"id":1})");
  EXPECT_EQ(t.chain().ledger.balances.size(), accounts + 1);
  EXPECT_EQ(deploy(0, 1), refused(-32000, "Contract deployment failed: Contract already exists"));

  t.fund(key.address, 100);
  // Every call offers 7 gas at a price of 2, so a successful one costs 14 units.
  auto call = [&](const std::string& contract, const std::string& data) {
    const std::string text = fmt::format("call:{}:{}:{}", key.address, contract, data.substr(0, 20));
    return t.call("call_contract",
                  fmt::format(R"({{"sender":"{}","contract_address":"{}","data":"{}","gas_limit":7,"gas_price":2,)"
                              R"("nonce":1,"signature":"{}"}})",
                              key.address, contract, data, key.sign(text)));
  };
  const ztypes::Amount before = zchain::balance_of(t.chain(), key.address);
  EXPECT_EQ(call(address, "balanceOf(0x1)"), R"({"jsonrpc":"2.0","result":{"result":"0","status":"executed"},"id":1})");
  EXPECT_EQ(zchain::balance_of(t.chain(), key.address), before - 14);
  EXPECT_EQ(call(address, "foo"), refused(-32000, "Contract call failed: Method 'unknown' not found in contract"));
  EXPECT_EQ(call("contract_x_1", "balanceOf"), refused(-32000, "Contract call failed: Contract not found"));
  // Still only 14 below the start: the two failed calls were not charged.
  EXPECT_EQ(zchain::balance_of(t.chain(), key.address), before - 14);
  // The registry is in the store: a chain opened again still finds the contract.
  zchain::ChainEnv env;
  env.clock = &t.clock();
  env.log = &t.log();
  env.chain_id = 1383295057;
  auto reopened =
      ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), t.chain().books.store, t.data_dir().string(), env);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  // Checked before the chain is moved into its new context below; afterwards this object no longer
  // holds the ledger.
  EXPECT_EQ(reopened->ledger.balances.at(key.address), before - 14);
  auto state = node::new_node_context(std::move(*reopened)).state;
  // No id is set on this request, so the answer carries a null id where the other answers have 1.
  JsonRpcRequest request;
  request.method = "call_contract";
  const std::string text = fmt::format("call:{}:{}:{}", key.address, address, "balanceOf");
  request.params = json::parse(fmt::format(
      R"({{"sender":"{}","contract_address":"{}","data":"balanceOf","gas_limit":0,"gas_price":0,"nonce":2,"signature":"{}"}})",
      key.address, address, key.sign(text)));
  RpcContext local;
  // Contract methods are accepted from the node's own host only, and a direct dispatch has to
  // state that itself.
  local.loopback_caller = true;
  EXPECT_EQ(write_jsonrpc_response(dispatch_rpc(*state, request, local).second),
            R"({"jsonrpc":"2.0","result":{"result":"0","status":"executed"},"id":null})");
}

TEST(ContractsOnTheEngine, CallOfAnAccountWithoutCodeAnswersItsEmptyOutput) {
  TestChain t(1772712000, true);
  TestKey key(15);
  const std::string target = "0x" + std::string(40, '4');
  const std::string text = fmt::format("call:{}:{}:{}", key.address, target, "balanceOf(x)");
  // The raw string uses the delimiter j because the data ends in a closing parenthesis followed by
  // a quote, which would end an ordinary raw string too early.
  const std::string params =
      fmt::format(R"j({{"sender":"{}","contract_address":"{}","data":"balanceOf(x)","gas_limit":0,)j"
                  R"j("gas_price":0,"nonce":1,"signature":"{}"}})j",
                  key.address, target, key.sign(text));
  // The method charges its gas on the native side, so the run needs no EVM
  // fee: an account without code answers empty output.
  const std::string expected = R"({"jsonrpc":"2.0","result":{"result":"","status":"executed"},"id":1})";
  EXPECT_EQ(t.call("call_contract", params), expected);
}

}  // namespace
}  // namespace zapi

namespace zapi {
namespace {

// What the three chain operations of the methods change is in the store
// before they answer: a chain opened again from the same store agrees.
INSTANTIATE_TEST_SUITE_P(Registry, Contracts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EvmEngine" : "NoEngine"; });

TEST(ChainOps, ChangesSurviveReopening) {
  // Starts on the first unlock date, since the claim further down needs a part that is already
  // unlocked.
  TestChain t(kFirstUnlockDay);
  TestKey validator(13), creator(14);
  t.chain().vesting.beneficiary = creator.address;
  t.fund(validator.address, 3000 * kCoin);
  ASSERT_TRUE(zchain::stake_validator(t.chain(), validator.address, 1000 * kCoin).ok());
  ASSERT_TRUE(zchain::charge_contract_gas(t.chain(), validator.address, 7).ok());
  auto claimed = zchain::claim_vesting(t.chain());
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  // The two refusals are provoked before the chain is opened again, so the comparisons below also
  // show that they left no trace in the store.
  EXPECT_EQ(zchain::stake_validator(t.chain(), validator.address, 1000 * kCoin).error(), "Validator already registered");
  EXPECT_EQ(zchain::charge_contract_gas(t.chain(), "zPub" + std::string(40, '1'), 1).error(), "Insufficient balance for gas");

  zchain::ChainEnv env;
  env.clock = &t.clock();
  env.log = &t.log();
  env.chain_id = 1383295057;
  // The validator set handed in is empty, so the validator found in the last check can only have
  // come from the store.
  auto reopened =
      ztest::open_chain_on_files(std::make_shared<zchain::ValidatorSet>(), t.chain().books.store, t.data_dir().string(), env);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(reopened->ledger.balances, t.chain().ledger.balances);
  EXPECT_EQ(reopened->vesting.claimed_amount, *claimed);
  // The pending records are compared as a whole, so both their content and their order have to
  // survive.
  EXPECT_EQ(reopened->pending, t.chain().pending);
  EXPECT_TRUE(reopened->validators->validators.contains(validator.address));
}

TEST(Validators, StakeAndTableAreStoredTogether) {
  // Each row lets that many batch writes land before writing fails: the
  // stake is either stored whole (table and debit) or not at all.
  for (int budget : {0, 1}) {
    // A new chain for each budget, so that what one round stored cannot influence the next.
    TestChain t;
    TestKey key(6);
    const ztypes::Amount stake = 1000 * kCoin;
    t.fund(key.address, 1500 * kCoin);
    const ztypes::Amount funded = zchain::balance_of(t.chain(), key.address);
    // The switch that makes writes fail belongs to the in-memory store, so the chain's general
    // store pointer is cast back to that type and checked.
    auto* store = dynamic_cast<storage::MemoryStore*>(t.chain().books.store.get());
    ASSERT_NE(store, nullptr);
    // Taken by value as a snapshot; a reference would follow the changes it is later compared
    // with.
    const auto stored_before = store->entries();

    // Set only after the funding, whose own writes would otherwise use up the budget.
    store->batches_before_failure = budget;
    const std::string text = "register_validator:" + key.address + ":" + ztypes::amount_to_text(stake);
    const std::string params = fmt::format(R"({{"address":"{}","stake":"{}","signature":"{}"}})", key.address,
                                           ztypes::amount_to_text(stake), key.sign(text));
    const json answer = t.call_json("register_validator", params);
    // A budget of -1 lets writes through again before the state is examined.
    store->batches_before_failure = -1;

    const auto stored = store->entries();
    const bool table_names_it = stored.at("meta:validators").find(key.address) != std::string::npos;
    // The test does not fix which budget leads to which answer; it demands that memory and store
    // agree with the answer given. After an error, balance, table and every stored entry must be
    // as before.
    if (answer.contains("error")) {
      EXPECT_EQ(zchain::balance_of(t.chain(), key.address), funded) << budget;
      EXPECT_EQ(t.call_json("get_validator_set", "[]")["result"]["validators"].size(), 0u) << budget;
      EXPECT_EQ(stored, stored_before) << budget;
    } else {
      EXPECT_EQ(zchain::balance_of(t.chain(), key.address), funded - stake) << budget;
      // After a success, both halves must be in the store: the table names the validator and the
      // stored balance differs from the snapshot.
      EXPECT_TRUE(table_names_it) << budget;
      EXPECT_NE(stored.at("state:bal:" + key.address), stored_before.at("state:bal:" + key.address)) << budget;
    }
  }
}

}  // namespace
}  // namespace zapi
