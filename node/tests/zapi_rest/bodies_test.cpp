// Request bodies of the "/api" routes: which body reads, which is refused,
// with which status and text.
#include <gtest/gtest.h>

#include "zapi/rest/bodies.hpp"

namespace {

using zapi::BodyRefusal;
using namespace zapi::rest;

// In these tests kSyntax goes with status 400, for text that is not acceptable JSON, and kData
// with 422, for JSON that does not fit the record.
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

// Reads a body as T and returns the refusal text, with its status in the out parameter. A body
// that reads gives an empty text and status 0, so a test can check for acceptance the same way.
template <class T>
std::string refusal_of(std::string_view body, int& status) {
  auto read = read_body_text<T>(body);
  if (auto* refused = std::get_if<BodyRefusal>(&read)) {
    status = refused->status;
    return refused->text;
  }
  status = 0;
  return {};
}

struct Refused {
  std::string body;
  int status;
  std::string text;  // the start of the refusal text
};

TEST(RestBodies, StakeBodiesAreReadOrRefusedWithTheirTexts) {
  // Some cases are less plain. The number 1e400 follows the JSON grammar but exceeds a double, so
  // it counts as a syntax error. A null password still counts as given, which makes the second one
  // a duplicate. A byte order mark is not skipped. Five array elements are the most StakeReq
  // takes, so a sixth is "trailing characters" and not a wrong length.
  const std::vector<Refused> cases = {
      {"", 400, std::string(kSyntax) + "EOF while parsing a value at line 1 column 0"},
      {R"({"address":"a","amount":1e400})", 400, std::string(kSyntax) + "amount: number out of range at line 1"},
      {R"({"address":"a","amount":"1"})", 422,
       std::string(kData) + "amount: invalid type: string \"1\", expected f64 at line 1"},
      {"{}", 422, std::string(kData) + "missing field `address` at line 1"},
      {R"({"amount":1})", 422, std::string(kData) + "missing field `address`"},
      {R"({"address":"a"})", 422, std::string(kData) + "missing field `amount`"},
      {R"({"address":"a","amount":1,"password":null,"password":"x"})", 422,
       std::string(kData) + "duplicate field `password`"},
      {R"(["a",1])", 422, std::string(kData) + "invalid length 2, expected struct StakeReq with 5 elements"},
      {R"(["a",1,null,null,5])", 422, std::string(kData) + "[4]: invalid type: integer `5`, expected a string"},
      {R"(["a",1,null,null,null,6])", 400, std::string(kSyntax) + "trailing characters"},
      {R"(["a","x",null,null])", 422, std::string(kData) + "[1]: invalid type: string \"x\", expected f64"},
      {"null", 422, std::string(kData) + "invalid type: null, expected struct StakeReq"},
      {"\xEF\xBB\xBF{}", 400, std::string(kSyntax) + "expected value"},
      {R"({"address":"a","amount":1,"x":{"y":[1,}})", 400, std::string(kSyntax)},
  };
  for (const auto& c : cases) {
    int status = 0;
    const std::string text = refusal_of<StakeReq>(c.body, status);
    EXPECT_EQ(status, c.status) << c.body << " -> " << text;
    // Only the start is compared, because the full text may go on with a position.
    EXPECT_TRUE(text.starts_with(c.text)) << c.body << " -> " << text;
  }
}

TEST(RestBodies, OptionalAndDefaultedMembersMayBeLeftOut) {
  // Reading stops at the closing brace, so the word after the object does not cause a refusal.
  auto plain = std::get<StakeReq>(read_body_text<StakeReq>(R"({"address":"a","amount":1} trailing)"));
  EXPECT_EQ(plain.address, "a");
  EXPECT_EQ(plain.amount, 1.0);
  EXPECT_FALSE(plain.signature);
  // In the array form only the last member, the signature, may be missing: four elements read,
  // while two are refused in the table above.
  auto four = std::get<StakeReq>(read_body_text<StakeReq>(R"(["a",1.5,null,null])"));
  EXPECT_EQ(four.amount, 1.5);
  EXPECT_FALSE(four.signature);
  // A negative amount reads without complaint; the reader checks the type, not whether the value
  // makes sense.
  auto five = std::get<StakeReq>(read_body_text<StakeReq>(R"(["a",-2,null,null,"zSig00"])"));
  EXPECT_EQ(five.amount, -2.0);
  EXPECT_EQ(five.signature, "zSig00");

  // Three elements are enough for this record. The members left out become empty strings, unlike
  // the signature of StakeReq, which stays unset.
  auto payment = std::get<CrossBorderPaymentReq>(read_body_text<CrossBorderPaymentReq>(R"(["f","t",5])"));
  EXPECT_EQ(payment.from_currency, "");
  EXPECT_EQ(payment.private_key, "");
  auto enrol = std::get<RegisterValidatorPaidReq>(read_body_text<RegisterValidatorPaidReq>(R"({"address":"a"})"));
  EXPECT_EQ(enrol.signature, "");
  auto quote = std::get<BridgeQuoteReq>(read_body_text<BridgeQuoteReq>(R"({"fromChain":"a","toChain":"b","amount":2})"));
  EXPECT_FALSE(quote.token);
}

TEST(RestBodies, ArrayFormLengthsNameTheirRecord) {
  // The first text is only a label for failure messages; the body itself is passed to refusal_of.
  // Status 0 with an empty refusal means the body was read.
  struct Case {
    std::string text;
    int status;
    std::string refusal;
  };
  auto check = [](const Case& c, int status, const std::string& text) {
    EXPECT_EQ(status, c.status) << c.text << " -> " << text;
    EXPECT_TRUE(text.starts_with(c.refusal)) << c.text << " -> " << text;
  };
  int status = 0;
  std::string text;
  // SendTxReq has five members: three elements are too few, four are enough because the last may
  // be missing, and a sixth is trailing text.
  text = refusal_of<SendTxReq>(R"(["s","s",1])", status);
  check({"SendTxReq [s,s,n]", 422, std::string(kData) + "invalid length 3, expected struct SendTxReq with 5 elements"},
        status, text);
  text = refusal_of<SendTxReq>(R"(["s","s",1,null])", status);
  check({"SendTxReq [s,s,n,null]", 0, ""}, status, text);
  text = refusal_of<SendTxReq>(R"(["s","s",1,null,null,null])", status);
  check({"SendTxReq six", 400, std::string(kSyntax) + "trailing characters"}, status, text);
  text = refusal_of<CrossBorderPaymentReq>(R"(["s","s"])", status);
  check({"payment [s,s]", 422,
         std::string(kData) + "invalid length 2, expected struct CrossBorderPaymentReq with 6 elements"},
        status, text);
  // A defaulted member may be left out but may not be null: the default stands in for absence
  // only.
  text = refusal_of<CrossBorderPaymentReq>(R"({"from_address":"f","to_address":"t","amount":1,"private_key":null})",
                                           status);
  check({"defaulted null", 422, std::string(kData) + "private_key: invalid type: null, expected a string"}, status,
        text);
  text = refusal_of<ImportAccountReq>(R"(["k"])", status);
  check({"import [k]", 422, std::string(kData) + "invalid length 1, expected struct ImportAccountReq with 2 elements"},
        status, text);
  // The count is worded in the singular, "1 element". The array form needs that element even
  // though the route accepts an empty object.
  text = refusal_of<CreateAccountReq>("[]", status);
  check({"create []", 422, std::string(kData) + "invalid length 0, expected struct CreateAccountReq with 1 element"},
        status, text);
}

// Extra members are read whole and thrown away: any depth up to 1,000
// levels, but well-formed, a number included (one past the double range is
// malformed wherever it stands, as in the record's own members).
TEST(RestBodies, ExtraMembersAreSkippedDeepButWellFormed) {
  // Puts an extra member holding the given number of nested arrays into a valid record. The
  // record's own brace adds a level: 999 arrays make 1,000 levels and are read, while 1,000 arrays
  // make 1,001 and are refused.
  auto nested = [](int levels) {
    return R"({"address":"a","amount":1,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  int status = 0;
  // Numbers too small for a double, such as -1e-400, are accepted where too large ones are not,
  // and 1e308 is still inside the range.
  for (const std::string body : {nested(127), nested(999), std::string(R"({"x":1e308,"address":"a","amount":1})"),
                                 std::string(R"({"address":"a","x":[-1e-400,{"y":1e-999}],"amount":1})")}) {
    EXPECT_EQ(refusal_of<StakeReq>(body, status), "") << body.substr(0, 60);
    EXPECT_EQ(status, 0);
  }
  const std::string deepest = refusal_of<StakeReq>(nested(1000), status);
  EXPECT_EQ(status, 400);
  EXPECT_NE(deepest.find("recursion limit exceeded"), std::string::npos) << deepest;
  // JSON allows no leading zero, so 01 is malformed even in a member that is thrown away.
  EXPECT_TRUE(refusal_of<StakeReq>(R"({"address":"a","amount":1,"x":01})", status).starts_with(std::string(kSyntax) + "invalid number"));
  // The exponent is negative and harmless by itself; the digits and the exponent have to be taken
  // together to see that the value is too large.
  const std::string huge = "1" + std::string(400, '0') + "e-5";  // 1e395
  // A number in one of the record's own members is reported with that member's name, one in an
  // extra member without it. The last exponent does not fit in 32 bits, and it must still come out
  // as out of range and not wrap to a small one.
  const std::vector<Refused> out_of_range = {
      {R"({"address":"a","amount":)" + huge + "}", 400, std::string(kSyntax) + "amount: number out of range"},
      {R"({"x":1e400,"address":"a","amount":1})", 400, std::string(kSyntax) + "number out of range at line 1"},
      {R"({"address":"a","x":[-1e400,{"y":1e999}],"amount":1})", 400, std::string(kSyntax) + "number out of range at line 1"},
      {R"({"address":"a","amount":1,"x":{"y":[)" + huge + "]}}", 400, std::string(kSyntax) + "number out of range at line 1"},
      {R"({"address":"a","amount":1,"x":1845e944073709551616})", 400, std::string(kSyntax) + "number out of range at line 1"},
  };
  for (const auto& c : out_of_range) {
    const std::string text = refusal_of<StakeReq>(c.body, status);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 60) << " -> " << text;
    EXPECT_TRUE(text.starts_with(c.text)) << c.body.substr(0, 60) << " -> " << text;
  }
}

// The array form takes the members in declared order: amount before token.
TEST(RestBodies, BridgeQuoteArrayOrder) {
  auto quote = read_body_text<BridgeQuoteReq>(R"(["a","b",10,null])");
  // The refusal is fetched only when the assertion fails, so std::get does not throw on a body
  // that was read.
  ASSERT_TRUE(std::holds_alternative<BridgeQuoteReq>(quote)) << std::get<BodyRefusal>(quote).text;
  EXPECT_EQ(std::get<BridgeQuoteReq>(quote).amount, 10.0);
  auto named = std::get<BridgeQuoteReq>(read_body_text<BridgeQuoteReq>(R"(["a","b",0.5,"zWBTC"])"));
  EXPECT_EQ(named.token, "zWBTC");
  // With the last two swapped, the token text lands at index 2, where the amount is expected, and
  // the refusal names that index.
  int status = 0;
  EXPECT_TRUE(refusal_of<BridgeQuoteReq>(R"(["a","b","zWBTC",1])", status)
                  .starts_with(std::string(kData) + "[2]: invalid type: string \"zWBTC\", expected f64"));
}

// The header and size checks themselves are the router's (router_test); a
// body reader runs them before it parses.
TEST(RestBodies, HeaderChecksComeFirst) {
  // No content type is set. The body {} would be refused with 422 if it were parsed, so a 415
  // shows that the header check ran first.
  zapi::http::Request request;
  request.method = "POST";
  request.body = "{}";
  auto read = read_body<StakeReq>(request);
  ASSERT_TRUE(std::holds_alternative<BodyRefusal>(read));
  EXPECT_EQ(std::get<BodyRefusal>(read).status, 415);
}

}  // namespace
