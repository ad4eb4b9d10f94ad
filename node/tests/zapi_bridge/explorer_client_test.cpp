// The explorer client against a fake explorer on loopback: every refusal
// text, the exact request paths, the fail-closed depth test, and HTTPS with a
// test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_explorer.hpp"
#include "support/node_process.hpp"
#include "test_tls.hpp"
#include "zbridge_explorer/explorer_client.hpp"

namespace {

// The address that settings name as custody; test documents pay it, so a deposit is credited when
// an output carries this exact string.
const std::string kCustody = "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4";
const std::string kTx = "f4184fc596403b9d638783cf57adfe4c75c605f6356fbc91338530e9831e9e16";
// The recipient as callers pass it: "zPub" followed by 40 hex digits. kR20 holds the same 40
// digits without the prefix, the form deposit_tx is given for the on-chain commitment. The two
// must stay in step, or the good deposits turn into "Deposit recipient mismatch".
const std::string kR = "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf";
const std::string kR20 = "7e5f4552091a69125d5dfcb7b8c2659029395bdf";

// gtest builds a new fixture for each test, so routes, settings and the log of requested paths
// never carry over between tests. Within one test they persist until set or cleared again.
class ExplorerClient : public ::testing::Test {
 protected:
  // Leaves the tip one block above the height at which tip 840000 counts as one confirmation, so a
  // test that sets only a transaction already has the two confirmations needed. The trailing
  // newline also makes each such test check that whitespace around the height is tolerated. The 1
  // s timeout is what the 2500 ms delays below rely on.
  void SetUp() override {
    settings.verification_api = explorer.base();
    settings.custody_address = kCustody;
    settings.explorer_timeout_secs = 1;
    explorer.set_tip("840001\n");
  }
  ztypes::Result<std::uint64_t> verify(const std::string& id = kTx, const std::string& recipient = kR) {
    return zbridge_explorer::verify_btc_deposit(settings, id, recipient);
  }
  // Folds both outcomes into one string, so a table can compare successes and failures alike. A
  // deposit credited by mistake shows up as "credited 1000000" in the failure message instead of
  // reading an error that isn't there.
  std::string refusal(const std::string& id = kTx) {
    auto r = verify(id);
    return r.ok() ? "credited " + std::to_string(*r) : r.error();
  }
  ztest::FakeExplorer explorer;
  zbridge::BridgeSettings settings;
};

TEST_F(ExplorerClient, ConfirmedDepositPaysCustodyAndAsksTheRightUrls) {
  explorer.set_tx(kTx, ztest::deposit_tx(kTx, kCustody, "1000000", kR20));
  auto r = verify();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 1'000'000u);
  // Compares the whole log, so an extra request, a missing one or a swapped order fails: the
  // transaction is asked for first, the tip second.
  EXPECT_EQ(explorer.paths(), (std::vector<std::string>{"/api/tx/" + kTx, "/api/blocks/tip/height"}));
  // Upper case is sent as received and matched without regard to case.
  std::string upper = kTx;
  // The cast to unsigned char matters because std::toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The route is registered under the upper-case path while the document still carries the
  // lower-case id, so success needs both the unchanged URL and a case-blind comparison.
  explorer.set_tx(upper, ztest::deposit_tx(kTx, kCustody, "1000000", kR20));
  // Without this, front() would still be the lower-case request of the first call.
  explorer.clear_paths();
  EXPECT_TRUE(verify(upper).ok());
  EXPECT_EQ(explorer.paths().front(), "/api/tx/" + upper);
}

TEST_F(ExplorerClient, MalformedIdsSendNothing) {
  // Lengths 10, 63 and 65, then a string of the right length, 64, whose first character is not a
  // hex digit.
  for (const std::string id : {kTx.substr(0, 10), kTx.substr(1), kTx + "0", "g" + kTx.substr(1)})
    EXPECT_EQ(refusal(id), "Invalid Bitcoin TXID format (must be 64 hex characters)") << id;
  // The refusal text alone would not show that the id is checked before it is put into a URL; the
  // empty log does.
  EXPECT_TRUE(explorer.paths().empty());
}

TEST_F(ExplorerClient, StatusAndDocumentRefusals) {
  // Rows with status 200 reach the document checks. The third argument of deposit_tx is raw JSON
  // text, which is how a fraction, a negative number and a quoted string get in as output values.
  // A "confirmed" that is the string "true", or a document that is an array, counts as
  // unconfirmed.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, "Transaction not found", "Bitcoin transaction not found: " + kTx},
      {500, "boom", "Blockstream API error: HTTP 500 Internal Server Error"},
      {503, "", "Blockstream API error: HTTP 503 Service Unavailable"},
      {599, "", "Blockstream API error: HTTP 599 <unknown status code>"},
      {409, "", "Blockstream API error: HTTP 409 Conflict"},
      {422, "", "Blockstream API error: HTTP 422 Unprocessable Entity"},
      {451, "", "Blockstream API error: HTTP 451 Unavailable For Legal Reasons"},
      {507, "", "Blockstream API error: HTTP 507 Insufficient Storage"},
      {200, "[1,2]", "Bitcoin transaction not yet confirmed on-chain. Please wait and retry."},
      {200, ztest::deposit_tx(kTx, kCustody, "1000000", kR20, R"({"confirmed":false})"),
       "Bitcoin transaction not yet confirmed on-chain. Please wait and retry."},
      {200, ztest::deposit_tx(kTx, kCustody, "1000000", kR20, R"({"confirmed":"true","block_height":840000})"),
       "Bitcoin transaction not yet confirmed on-chain. Please wait and retry."},
      {200, ztest::deposit_tx(std::string(64, 'a'), kCustody, "1000000", kR20),
       "Explorer answer does not match transaction " + kTx},
      {200, ztest::deposit_tx(kTx, "bc1qother", "1000000", kR20),
       "No output to custody address " + kCustody + " found in transaction " + kTx + ". Please send BTC to " + kCustody +
           " and retry."},
      {200, ztest::deposit_tx(kTx, kCustody, "1.5", kR20), "Invalid output value in transaction"},
      {200, ztest::deposit_tx(kTx, kCustody, "-1", kR20), "Invalid output value in transaction"},
      {200, ztest::deposit_tx(kTx, kCustody, "\"1000\"", kR20), "Invalid output value in transaction"},
      {200, ztest::deposit_tx(kTx, kCustody, "1000000", ""),
       "Deposit has no recipient commitment (OP_RETURN with the native address)"},
      {200, ztest::deposit_tx(kTx, kCustody, "1000000", std::string(40, 'b')), "Deposit recipient mismatch"},
  };
  for (const auto& c : cases) {
    // Replaces the route from the previous row; the tip from SetUp stays in place, so a row that
    // wrongly passed its check would end as "credited".
    explorer.set("/api/tx/" + kTx, {c.status, c.body, 0});
    EXPECT_EQ(refusal(), c.want) << c.status << " " << c.body.substr(0, 40);
  }
  explorer.set("/api/tx/" + kTx, {200, "not json", 0});
  // rfind with position 0 is a prefix test. What follows the prefix is left open, so the parser's
  // own wording may change.
  EXPECT_EQ(refusal().rfind("Blockstream response parse error: ", 0), 0u);
  // A valid answer followed by a NUL byte and more is not JSON either.
  const std::string deposit = ztest::deposit_tx(kTx, kCustody, "1000000", kR20);
  // The explicit length 2 is needed: built from a plain C string, the text would end at the NUL
  // and nothing would be appended.
  explorer.set("/api/tx/" + kTx, {200, deposit + std::string("\0x", 2), 0});
  // Offsets count from zero, so the first byte after the document sits at deposit.size().
  EXPECT_EQ(refusal(), "Blockstream response parse error: NUL byte at offset " + std::to_string(deposit.size()));
}

// Nesting is bounded before the parser sees the text; deep but legal
// documents still read.
TEST_F(ExplorerClient, DeepNestingIsRefusedBeforeParsing) {
  // 200,000 levels against a limit of 32; a recursive parser could run out of stack on such input.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  explorer.set("/api/tx/" + kTx, {200, deep, 0});
  EXPECT_EQ(refusal(), "Blockstream response parse error: nested deeper than 32 levels");
  std::string nested_string = ztest::deposit_tx(kTx, kCustody, "1000000", kR20);
  // Goes in right after the opening brace. Brackets inside a string must not count as nesting, and
  // the escaped quote must not end the string, or the scan would take text for structure from
  // there on.
  nested_string.insert(1, R"("note":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[[",)");
  explorer.set_tx(kTx, nested_string);
  EXPECT_EQ(refusal(), "credited 1000000");
  // One byte over the limit. The body is all spaces, so the expected text shows that size is
  // judged before the content.
  explorer.set("/api/tx/" + kTx, {200, std::string(zbridge_explorer::kMaxTxBody + 1, ' '), 0});
  EXPECT_EQ(refusal(), "Blockstream response parse error: response too large");
}

// Redirects are followed on the explorer's own host only.
TEST_F(ExplorerClient, RedirectsStayOnTheExplorersHost) {
  ztest::FakeExplorer elsewhere;
  // The other server holds a deposit that would be credited, so following the redirect would show
  // up as a success.
  elsewhere.set_tx(kTx, ztest::deposit_tx(kTx, kCustody, "1000000", kR20));
  elsewhere.set_tip("840001");
  // Keeps what follows the last colon of the base URL, starting with the port, and puts it behind
  // "localhost". The name differs from the explorer's host although both lead to loopback.
  const std::string other_host = "http://localhost:" + elsewhere.base().substr(elsewhere.base().rfind(':') + 1);
  explorer.set("/api/tx/" + kTx, {302, "", 0, other_host + "/tx/" + kTx});
  EXPECT_EQ(refusal(), "Blockstream API unreachable: redirect to another host refused (" + other_host + "/tx/" + kTx + ")");
  // The target must be refused before a connection is made, not after its answer is read.
  EXPECT_TRUE(elsewhere.paths().empty());
  // On the same host, the move is followed.
  explorer.set("/api/tx/" + kTx, {301, "", 0, "/api/moved/" + kTx});
  explorer.set("/api/moved/" + kTx, {200, ztest::deposit_tx(kTx, kCustody, "1000000", kR20), 0});
  EXPECT_EQ(refusal(), "credited 1000000");
  // A loop ends.
  explorer.set("/api/tx/" + kTx, {307, "", 0, "/api/tx/" + kTx});
  EXPECT_EQ(refusal(), "Blockstream API unreachable: more than 10 redirects");
}

TEST_F(ExplorerClient, DepthIsCheckedOrTheDepositIsRefused) {
  explorer.set_tx(kTx, ztest::deposit_tx(kTx, kCustody, "1000000", kR20));
  const std::string unknown = "Unable to verify confirmations, retry later";
  struct Case {
    // Body and delay both vary: the last row sends a good height, but too late.
    ztest::FakeExplorer::Route tip;
    std::string want;
  } cases[] = {
      {{200, "840000", 0}, "Insufficient confirmations: 1/2 (wait ~1 more blocks, ~10 min)"},
      {{200, "839990", 0}, "Insufficient confirmations: 1/2 (wait ~1 more blocks, ~10 min)"},
      {{200, " 840002 ", 0}, "credited 1000000"},
      {{200, "abc", 0}, unknown},
      {{200, "", 0}, unknown},
      {{200, "+", 0}, unknown},
      {{200, "-5", 0}, unknown},
      {{200, std::string(25, '9'), 0}, unknown},
      {{500, "oops", 0}, unknown},
      {{200, "840001", 2500}, unknown},  // past the 1 s time limit
  };
  // With the tip at 840000 the deposit has 1 confirmation of 2; at 840001 it has 2. A tip below
  // the block, 839990, is also reported as 1 and must not wrap around in unsigned arithmetic.
  // Twenty-five nines do not fit in 64 bits and are refused like any unreadable height.
  for (const auto& c : cases) {
    explorer.set("/api/blocks/tip/height", c.tip);
    EXPECT_EQ(refusal(), c.want) << c.tip.body;
  }
  // No usable block height: refused without asking for the tip.
  for (const std::string height : {"0", "-1", "1.5"}) {
    explorer.set_tx(kTx, ztest::deposit_tx(kTx, kCustody, "1000000", kR20,
                                            R"({"confirmed":true,"block_height":)" + height + "}"));
    // The rows above have filled the log; clearing it lets the size below count this call's
    // requests alone.
    explorer.clear_paths();
    EXPECT_EQ(refusal(), unknown) << height;
    EXPECT_EQ(explorer.paths().size(), 1u) << height;
  }
}

TEST_F(ExplorerClient, CustodyOutputsAreSummedAndCustodySpendsRefused) {
  std::string two = ztest::deposit_tx(kTx, kCustody, "20000", kR20);
  const std::string extra = R"({"scriptpubkey":"00","scriptpubkey_type":"v0_p2wpkh","scriptpubkey_address":")" + kCustody +
                            R"(","value":30000},)";
  // The search text is 8 characters long, so the extra output lands just inside the array as its
  // first element, which is why it ends in a comma. The sum is 30000 + 20000 = 50000.
  two.insert(two.find("\"vout\":[") + 8, extra);
  explorer.set_tx(kTx, two);
  EXPECT_EQ(refusal(), "credited 50000");

  std::string change = ztest::deposit_tx(kTx, kCustody, "20000", kR20);
  const std::string from = "bc1q34aq5drpuwy3wgl9lhup9892qp6svr8ldxxzz3";
  // Turns the address the deposit is spent from into the custody address, while the output to
  // custody stays. If the fixture document no longer held the old address, find would return npos
  // and replace would throw std::out_of_range.
  change.replace(change.find(from), from.size(), kCustody);
  explorer.set_tx(kTx, change);
  EXPECT_EQ(refusal(), "Transaction spends from the custody address; not a deposit");
}

TEST_F(ExplorerClient, OversizedSlowUnreachableAndPlainHttpElsewhere) {
  explorer.set("/api/tx/" + kTx, {200, std::string(zbridge_explorer::kMaxTxBody + 10, ' '), 0});
  EXPECT_EQ(refusal(), "Blockstream response parse error: response too large");

  // An answer slower than the time limit.
  explorer.set("/api/tx/" + kTx, {200, ztest::deposit_tx(kTx, kCustody, "1000000", kR20), 2500});
  EXPECT_EQ(refusal().rfind("Blockstream API unreachable: ", 0), 0u);

  // Plain HTTP to loopback is accepted and fails at connecting, whereas the next URL, plain HTTP
  // to a named host, is refused while the client is being built.
  settings.verification_api = "http://127.0.0.1:1/api";
  EXPECT_EQ(refusal().rfind("Blockstream API unreachable: ", 0), 0u);
  settings.verification_api = "http://explorer.example/api";
  EXPECT_EQ(refusal(), "HTTP client build error: explorer URL must use https");
  settings.verification_api = "";
  EXPECT_EQ(refusal().rfind("HTTP client build error: ", 0), 0u);
}

// Over HTTPS the explorer's certificate must chain to the CA file and name
// the host asked; without the file only the system CAs are trusted.
TEST(ExplorerClientTls, TrustsTheCaFileForTheHostAskedOnly) {
  // Declared before the CAs that use its path, so it is destroyed after them.
  ztest::TempDir dir;
  const ztest::TestCa ca(dir.path());
  const ztest::TestCa other(dir.path(), "Other test CA");
  const struct {
    const char* name;
    const char* alt_name;
    std::string ca_file;
    bool credited;
  } cases[] = {
      {"certificate for 127.0.0.1 from the CA file", "IP:127.0.0.1", ca.file(), true},
      {"no CA file", "IP:127.0.0.1", "", false},
      {"another CA's file", "IP:127.0.0.1", other.file(), false},
      {"certificate for another host", "DNS:explorer.example", ca.file(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's certificate comes from the same CA in each row; what varies is the name in it
    // and the CA file the client is given.
    auto explorer = ztest::https_explorer(ca.issue(c.alt_name));
    explorer->set_tip("840001\n");
    // The refused rows serve a creditable deposit too, so the TLS check is what separates them
    // from the first row.
    explorer->set_tx(kTx, ztest::deposit_tx(kTx, kCustody, "1000000", kR20));
    zbridge::BridgeSettings settings;
    settings.verification_api = explorer->base();
    settings.custody_address = kCustody;
    settings.explorer_timeout_secs = 2;
    settings.explorer_ca_file = c.ca_file;
    auto r = zbridge_explorer::verify_btc_deposit(settings, kTx, kR);
    const std::string outcome = r.ok() ? "credited " + std::to_string(*r) : r.error();
    if (c.credited) {
      EXPECT_EQ(outcome, "credited 1000000");
      EXPECT_EQ(explorer->paths(), (std::vector<std::string>{"/api/tx/" + kTx, "/api/blocks/tip/height"}));
    } else {
      // Refused in the handshake: none of our requests reached the server. Other
      // tests running at once may connect to a port this server reused.
      EXPECT_THAT(outcome, ::testing::StartsWith("Blockstream API unreachable: "));
      // Looks for our path prefix instead of an empty log, since a stray request from another test
      // may be recorded here.
      EXPECT_THAT(explorer->paths(), ::testing::Not(::testing::Contains(::testing::HasSubstr("/api/"))));
    }
  }
}

}  // namespace
