// Reading a peer's answers: the envelope, the latest height, the rebuilt
// block and transactions, and transport faults of a hostile peer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "http_sync/peer_answers.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zblock/zblock_codec.hpp"

namespace {

using nlohmann::json;
using sync_test::FakePeer;
using sync_test::FakeReply;
using sync_test::http_answer;

// A complete result with height 12, shared by the rows below. Some accepted rows leave out
// state_root, so that member is optional, while a missing validator makes the answer an error.
const std::string kResult =
    R"({"height":12,"hash":"h","previous_hash":"p","timestamp":"t","transactions":0,"validator":"v","state_root":"r"})";

// Pastes the result in as raw text, without parsing or escaping it, so a caller can pass null or a
// shape that a JSON library would not build.
std::string with_result(const std::string& result) {
  return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})";
}

// Three outcomes are kept apart: a height, a well-formed answer without a result, and an error. A
// null or absent result is not an error, but a missing or repeated jsonrpc is, and so is a height
// that is negative, fractional or text.
TEST(LatestBlockAnswer, ShapesThatGiveAHeightNothingOrAnError) {
  const struct {
    const char* name;
    std::string body;
    std::string expected;  // "12", "none", or "error"
  } cases[] = {
      {"valid", with_result(kResult), "12"},
      {"extra keys, error and any jsonrpc text", R"({"jsonrpc":"1","error":{"code":1},"id":"x","result":)" + kResult + R"(,"z":0})", "12"},
      {"height 0", with_result(R"({"height":0,"hash":"h","previous_hash":"p","timestamp":"t","transactions":0,"validator":"v"})"), "0"},
      {"result null", with_result("null"), "none"},
      {"error only", R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"x"},"id":1})", "none"},
      {"no jsonrpc", R"({"result":)" + kResult + "}", "error"},
      {"jsonrpc twice", R"({"jsonrpc":"2.0","jsonrpc":"2.0","result":null})", "error"},
      {"no validator", with_result(R"({"height":1,"hash":"h","previous_hash":"p","timestamp":"t","transactions":0})"), "error"},
      {"negative height", with_result(R"({"height":-1,"hash":"h","previous_hash":"p","timestamp":"t","transactions":0,"validator":"v"})"), "error"},
      {"fractional height", with_result(R"({"height":1.5,"hash":"h","previous_hash":"p","timestamp":"t","transactions":0,"validator":"v"})"), "error"},
      {"height as text", with_result(R"({"height":"12","hash":"h","previous_hash":"p","timestamp":"t","transactions":0,"validator":"v"})"), "error"},
      {"text after the answer", with_result(kResult) + "x", "error"},
      {"html", "<html><body>502</body></html>", "error"},
      {"array", "[1,2]", "error"},
  };
  for (const auto& c : cases) {
    auto read = http_sync::read_latest_block_answer(c.body);
    // The reader returns a result that holds an optional, hence the two dereferences. Testing the
    // outer one first matters, as the inner one exists only on success. Height 0 gives "0" and so
    // stays distinct from "none".
    const std::string got = !read ? "error" : !*read ? "none" : std::to_string(**read);
    EXPECT_EQ(got, c.expected) << c.name << (read ? "" : ": " + read.error());
  }
}

TEST(GenesisAnswer, ResultNeedsAllThreeMembers) {
  // The unknown member "other" is passed over, whereas total_supply has to be there even though
  // nothing below looks at its value.
  auto ok = http_sync::read_genesis_answer(
      with_result(R"({"genesis_hash":"g","chain_id":7,"total_supply":"1","other":[]})"));
  // Stops the test here on failure, since the next lines dereference the result.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->genesis_hash, "g");
  EXPECT_EQ((*ok)->chain_id, 7u);
  EXPECT_FALSE(http_sync::read_genesis_answer(with_result(R"({"genesis_hash":"g","chain_id":7})")).ok());
  // A negative chain_id is refused rather than wrapped into a large unsigned number.
  EXPECT_FALSE(http_sync::read_genesis_answer(with_result(R"({"genesis_hash":"g","chain_id":-7,"total_supply":"1"})")).ok());
}

// A block as a node of this program answers it, with its hash.
json served_block() {
  // Amount and fee are sent as text and the fee carries a plus sign, so the rebuild has to accept
  // "+5" as 5.
  json tx = {{"sender", "zPubaa"},     {"receiver", "zPubbb"}, {"amount", "1000"},   {"fee", "+5"},
             {"nonce", 3},             {"signature", "zSig"},  {"data_payload", {1, 2}}};
  // No hash key is set, so tests can change a field and see how that field is read without running
  // into a hash mismatch. The braces around tx make a one-element array.
  json block = {{"height", 11},
                {"version", 1},
                {"previous_hash", "zTxprev"},
                {"timestamp", "2026-03-01T10:00:00.5+00:00"},
                {"validator", "0xval"},
                {"stake_proof", "proof"},
                {"state_root", "root"},
                {"full_transactions", {tx}}};
  return block;
}

TEST(BlockFromSyncJson, RebuildsEveryFieldAndChecksTheHash) {
  json value = served_block();
  auto block = http_sync::block_from_sync_json(value);
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->index, 11u);
  // 2026-03-01T10:00:00 at offset +00:00 in Unix seconds; the ".5" becomes 500,000,000 nanoseconds
  // in the next check.
  EXPECT_EQ(block->timestamp.seconds, 1772359200);
  EXPECT_EQ(block->timestamp.nanos, 500'000'000u);
  ASSERT_EQ(block->transactions.size(), 1u);
  EXPECT_EQ(block->transactions[0].amount, 1000u);
  EXPECT_EQ(block->transactions[0].fee, 5u);
  EXPECT_EQ(block->transactions[0].data_payload, (std::vector<std::uint8_t>{1, 2}));

  // The hash is computed from the block just rebuilt, so a second rebuild of the same JSON must
  // reach the same value to be accepted.
  value["hash"] = zblock::hash_block(*block);
  EXPECT_TRUE(http_sync::block_from_sync_json(value).ok());
  // A rebuild the tolerant rules bent (amount unreadable) no longer matches the peer's hash.
  value["full_transactions"][0]["amount"] = "abc";
  auto bent = http_sync::block_from_sync_json(value);
  ASSERT_FALSE(bent.ok());
  // "abc" is read as amount 0 instead of failing by itself, so the hash comparison is what catches
  // the change from 1000.
  EXPECT_EQ(bent.error(), "hash mismatch");
}

// Each row edits one valid block and expects either an exact error or an accepted block with a
// given property. Header faults such as a bad height, previous hash or timestamp refuse the block,
// while faults inside a transaction are bent to a default, or drop the element or the whole
// transaction.
TEST(BlockFromSyncJson, FaultsAndDefaultsInKeyOrder) {
  const struct {
    const char* name;
    // Works in place on a copy of the block made for this row alone.
    std::function<void(json&)> change;
    std::string error;  // empty: accepted
    // Left null in rows that expect an error, where it is not called. A row with an empty error
    // must supply it, because calling an empty std::function throws.
    std::function<bool(const zblock::ZBlock&)> check;
  } cases[] = {
      {"not an object", [](json& b) { b = json::array(); }, "Champ 'height' manquant ou invalide", nullptr},
      {"negative height", [](json& b) { b["height"] = -1; }, "Champ 'height' manquant ou invalide", nullptr},
      {"height and previous hash both missing",
       [](json& b) {
         // With both keys gone the error names only height, which shows that it is checked before
         // previous_hash.
         b.erase("height");
         b.erase("previous_hash");
       },
       "Champ 'height' manquant ou invalide", nullptr},
      {"no previous hash", [](json& b) { b.erase("previous_hash"); }, "Champ 'previous_hash' manquant", nullptr},
      {"timestamp a number", [](json& b) { b["timestamp"] = 5; }, "Champ 'timestamp' manquant", nullptr},
      {"timestamp without offset", [](json& b) { b["timestamp"] = "2026-03-01T10:00:00"; },
       "Timestamp invalide '2026-03-01T10:00:00': premature end of input", nullptr},
      {"timestamp with a control character", [](json& b) { b["timestamp"] = "\x1b[2J"; },
       "Timestamp invalide '\\x1b[2J': input contains invalid characters", nullptr},
      {"space as separator", [](json& b) { b["timestamp"] = "2026-03-01 10:00:00Z"; }, "",
       [](const zblock::ZBlock& b) { return b.timestamp.seconds == 1772359200; }},
      {"no version", [](json& b) { b.erase("version"); }, "", [](const zblock::ZBlock& b) { return b.version == 1; }},
      {"version past 32 bits", [](json& b) { b["version"] = 4294967298ull; }, "",
       [](const zblock::ZBlock& b) { return b.version == 2; }},
      {"amount of letters", [](json& b) { b["full_transactions"][0]["amount"] = "abc"; }, "",
       [](const zblock::ZBlock& b) { return b.transactions.size() == 1 && b.transactions[0].amount == 0; }},
      {"transaction without nonce", [](json& b) { b["full_transactions"][0].erase("nonce"); }, "",
       [](const zblock::ZBlock& b) { return b.transactions.empty(); }},
      {"nonce of another type", [](json& b) { b["full_transactions"][0]["nonce"] = "3"; }, "",
       [](const zblock::ZBlock& b) { return b.transactions.size() == 1 && b.transactions[0].nonce == 0; }},
      {"payload with bad elements",
       [](json& b) { b["full_transactions"][0]["data_payload"] = json::array({1, 300, -1, "x"}); }, "",
       [](const zblock::ZBlock& b) { return b.transactions[0].data_payload == std::vector<std::uint8_t>{1, 44}; }},
      {"element not an object", [](json& b) { b["full_transactions"].push_back(7); }, "",
       [](const zblock::ZBlock& b) { return b.transactions.size() == 1; }},
      {"payload with nested elements",
       [](json& b) { b["full_transactions"][0]["data_payload"] = json::array({json::array({5}), {{"x", 1}}, 7, 1.5}); },
       "", [](const zblock::ZBlock& b) { return b.transactions[0].data_payload == std::vector<std::uint8_t>{7}; }},
      {"amount as a number past 64 bits",
       [](json& b) { b["full_transactions"][0]["amount"] = 1e30; }, "",
       [](const zblock::ZBlock& b) { return b.transactions[0].amount == 0; }},
      {"no optional texts",
       [](json& b) {
         b.erase("validator");
         b.erase("stake_proof");
         b.erase("state_root");
         // Without the list the block is accepted with no transactions, just as the missing texts
         // are accepted as empty.
         b.erase("full_transactions");
       },
       "",
       [](const zblock::ZBlock& b) {
         return b.validator_signature.empty() && b.stake_proof.empty() && b.state_root.empty() && b.transactions.empty();
       }},
  };
  // Numbers too wide are cut to their low bits in two places: version 4294967298 is 2^32 + 2 and
  // gives 2, and payload element 300 gives 300 - 256 = 44. Payload elements that are negative,
  // fractional, text or nested are skipped, so [1, 300, -1, "x"] leaves {1, 44}. An amount of 1e30
  // becomes 0 instead.
  for (const auto& c : cases) {
    json value = served_block();
    c.change(value);
    auto block = http_sync::block_from_sync_json(value);
    if (!c.error.empty()) {
      // An ASSERT ends the whole test, so rows after a failing one do not run; it is needed
      // because the error is read next.
      ASSERT_FALSE(block.ok()) << c.name;
      EXPECT_EQ(block.error(), c.error) << c.name;
    } else {
      // Guards the dereference passed to the row's check.
      ASSERT_TRUE(block.ok()) << c.name << ": " << block.error();
      EXPECT_TRUE(c.check(*block)) << c.name;
    }
  }
}

// A block answer is read into the block as it goes: a key given twice keeps
// its last value, nesting is bounded, and an answer holding more than a
// block can carry is refused, whatever the body cap lets in.
TEST(FullBlockAnswer, ReadStraightIntoTheBlockWithinBounds) {
  // Builds the envelope around raw text, which lets the cases below carry repeated keys and deep
  // nesting that a json value could not hold or would tidy away.
  auto answer = [](const std::string& result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"; };
  const std::string served = served_block().dump();
  auto read = http_sync::read_full_block_answer(answer(served));
  ASSERT_EQ(read.kind, http_sync::FullBlockAnswer::Kind::Block) << read.error;
  EXPECT_EQ(read.block.index, 11u);
  // Reading straight from text and rebuilding from a parsed json value are two routes to a block,
  // and they must agree on the same input.
  EXPECT_EQ(read.block, *http_sync::block_from_sync_json(served_block()));

  std::string twice = served;
  // Position 1 is just after the opening brace, so these values come before the real ones. The
  // later height 11 and version 1 must win over 3 and 9.
  twice.insert(1, R"("height":3,"version":9,)");
  read = http_sync::read_full_block_answer(answer(twice));
  ASSERT_EQ(read.kind, http_sync::FullBlockAnswer::Kind::Block) << read.error;
  EXPECT_EQ(read.block.index, 11u);
  EXPECT_EQ(read.block.version, 1u);

  std::string deep = served;
  // The 200 nested arrays sit under a key the block does not use, so the depth bound must hold for
  // skipped values too.
  deep.insert(1, R"("extra":)" + std::string(200, '[') + std::string(200, ']') + ",");
  read = http_sync::read_full_block_answer(answer(deep));
  EXPECT_EQ(read.kind, http_sync::FullBlockAnswer::Kind::Unreadable);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(read.error.rfind("Parse error: ", 0), 0u) << read.error;

  // 17 payloads of a million bytes each: more than a peer frame holds.
  std::string payload = "[";
  // A comma goes before each element but the first. The text is about two million characters long
  // but stands for only one million payload bytes.
  for (int i = 0; i < 1'000'000; ++i) payload += i ? ",1" : "1";
  payload += "]";
  std::string txs;
  // 17 payloads give 17,000,000 bytes, just past the limit of 16,777,216, whereas 16 would give
  // 16,000,000 and stay under it on payload alone. The loop index serves as nonce, so the
  // transactions differ.
  for (int i = 0; i < 17; ++i)
    txs += fmt::format(R"({}{{"sender":"zPubaa","receiver":"zPubbb","nonce":{},"data_payload":{}}})", i ? "," : "", i,
                       payload);
  json block = served_block();
  // The original list is removed first so that the key appears once and the rule for repeated keys
  // plays no part here.
  block.erase("full_transactions");
  std::string big = block.dump();
  big.insert(1, R"("full_transactions":[)" + txs + "],");
  read = http_sync::read_full_block_answer(answer(big));
  // The text is valid JSON, so the kind is Malformed and not Unreadable: the block is refused, not
  // the parse.
  EXPECT_EQ(read.kind, http_sync::FullBlockAnswer::Kind::Malformed);
  EXPECT_EQ(read.error, "bloc plus grand que 16777216 octets");
  EXPECT_EQ(http_sync::read_full_block_answer(answer("null")).kind, http_sync::FullBlockAnswer::Kind::NoResult);
}

// A batch of block answers is read in order, one per height asked: an
// answer the batch lacks has no result, and once the text goes wrong nothing
// after it is trusted to line up.
TEST(FullBlockAnswers, ABatchIsReadInOrderOnePerHeight) {
  auto answer = [](const std::string& result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"; };
  const std::string served = served_block().dump();
  using Kind = http_sync::FullBlockAnswer::Kind;
  const struct {
    const char* name;
    std::string body;
    // One kind for each of the three heights asked, in order, however many answers the body holds.
    std::vector<Kind> kinds;
  } cases[] = {
      {"three answers", "[" + answer(served) + "," + answer("null") + "," + answer(served) + "]",
       {Kind::Block, Kind::NoResult, Kind::Block}},
      {"fewer answers than heights", "[" + answer(served) + "]", {Kind::Block, Kind::NoResult, Kind::NoResult}},
      {"more answers than heights", "[" + answer(served) + "," + answer(served) + "," + answer(served) + "," +
                                        answer(served) + "]",
       {Kind::Block, Kind::Block, Kind::Block}},
      {"a broken answer in the middle", "[" + answer(served) + R"(,{"result":1},)" + answer(served) + "]",
       {Kind::Block, Kind::Unreadable, Kind::Unreadable}},
      {"not a batch", answer(served), {Kind::Unreadable, Kind::Unreadable, Kind::Unreadable}},
      {"a malformed block", "[" + answer(R"({"height":1})") + "," + answer(served) + "]",
       {Kind::Malformed, Kind::Block, Kind::NoResult}},
  };
  // A malformed block does not spoil what follows: {"height":1} gives Malformed and the next
  // answer is still a Block. An unreadable answer does, so the good block after {"result":1} is
  // reported as Unreadable as well.
  for (const auto& c : cases) {
    // The 3 fixes the length of the returned list. Missing answers are filled in as NoResult and a
    // fourth answer is ignored.
    const auto read = http_sync::read_full_block_answers(c.body, 3);
    std::vector<Kind> kinds;
    for (const auto& a : read) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
  }
}

// The log and clock are declared before sync because members are initialised in that order and
// sync is built from them.
struct HostilePeerTest : ::testing::Test {
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{1'780'000'000, 0}};
  http_sync::HttpSync sync = http_sync::new_http_sync({}, log, clock);
};

// The prefix tells how far the exchange got. "Erreur: " means no usable HTTP answer, "Parse error:
// " means that an answer came but its body could not be read, and "Pas de résultat" means that the
// body was read but held no result. The row with status 500 shows that the body is still read in
// that case.
TEST_F(HostilePeerTest, EveryFaultBecomesAnErrorText) {
  const struct {
    const char* name;
    FakeReply reply;
    // Only the start of the error is compared; the rest is printed when a row fails.
    std::string prefix;
  } cases[] = {
      {"500 with an error object", http_answer(R"({"jsonrpc":"2.0","error":{"code":-1,"message":"x"},"id":1})", 500),
       "Pas de résultat"},
      {"html page", http_answer("<html>oops</html>", 200, "text/html"), "Parse error: "},
      {"garbage bytes", http_answer(std::string("\x00\xff\x13garbage", 10)), "Parse error: "},
      {"1 GiB body", {FakeReply::Kind::Huge, "", 1ull << 30}, "Parse error: "},
      {"answer that never ends", {FakeReply::Kind::Endless, "", 0}, "Parse error: "},
      {"no answer at all", {FakeReply::Kind::Silent, "", 0}, "Erreur: "},
      {"not HTTP", {FakeReply::Kind::Bytes, "SSH-2.0-OpenSSH\r\n", 0}, "Erreur: "},
  };
  for (const auto& c : cases) {
    // A new peer for each row, so the request count below covers this row alone.
    FakePeer peer([&](const sync_test::FakeRequest&) { return c.reply; });
    auto height = http_sync::fetch_latest_block(sync, peer.url());
    ASSERT_FALSE(height.ok()) << c.name;
    EXPECT_EQ(height.error().substr(0, c.prefix.size()), c.prefix) << c.name << ": " << height.error();
    // Exactly one request means a failed answer is not asked for again. It also guards the index
    // on the next line.
    ASSERT_EQ(peer.requests().size(), 1u) << c.name;
    // Compared as whole text, so the order of the keys matters as well as their values.
    EXPECT_EQ(peer.requests()[0].body, R"({"id":1,"jsonrpc":"2.0","method":"get_latest_block","params":[]})");
  }
  // Relies on nothing listening on port 1 of the loopback address, so that the connection itself
  // fails.
  auto refused = http_sync::fetch_latest_block(sync, "http://127.0.0.1:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().substr(0, 8), "Erreur: ");
}

TEST_F(HostilePeerTest, FullBlockRequestAndItsAnswers) {
  FakePeer peer([&](const sync_test::FakeRequest& r) {
    // The closing brace in the pattern keeps a height such as 50 from matching. The reply holds a
    // height only, so the rebuild passes that check and stops at the next one, previous_hash.
    if (r.body.find("\"height\":5}") != std::string::npos) return http_answer(with_result(R"({"height":5})"));
    return http_answer(with_result("null"));
  });
  // The trailing slash is deliberate: the request path checked below shows that it is kept and
  // "/jsonrpc" is added after it, giving "//jsonrpc".
  auto found = http_sync::fetch_full_block(sync, peer.url() + "/", 5);
  ASSERT_EQ(found.kind, http_sync::FullBlockAnswer::Kind::Malformed);
  EXPECT_EQ(found.error, "Champ 'previous_hash' manquant");
  auto missing = http_sync::fetch_full_block(sync, peer.url(), 6);
  // A null result is reported as a block not found, a kind of its own and not a broken answer.
  EXPECT_EQ(missing.kind, http_sync::FullBlockAnswer::Kind::NoResult);
  EXPECT_EQ(missing.error, "Bloc non trouvé");
  const auto requests = peer.requests();
  EXPECT_EQ(requests[0].path, "//jsonrpc");
  // Here params is an object with the height, unlike the empty array sent with get_latest_block.
  EXPECT_EQ(requests[0].body, R"({"id":1,"jsonrpc":"2.0","method":"get_full_block","params":{"height":5}})");
}

}  // namespace
