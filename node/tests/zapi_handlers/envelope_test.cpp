// Reading request bodies and writing answers: the 400/422 split, the list
// form, id echo, and the answer's key order.
#include <gtest/gtest.h>

#include <cctype>

#include "zapi/rpc/jsonrpc.hpp"

namespace zapi {
namespace {

// What the reader should make of a body: Ok when it yields a request, Syntax when the text breaks
// the JSON grammar (answered 400), Shape when a value or member does not fit a request (answered
// 422).
enum class Want { Ok, Syntax, Shape };

// The meaning of text_part depends on want. An Ok row gives the complete id text, which is
// compared for equality; a fault row gives a fragment that only has to occur somewhere in the
// fault text.
struct EnvelopeCase {
  const char* body;
  Want want;
  const char* text_part;  // part of the fault text, or of the echoed id for Ok
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so it
// must stay in the namespace of EnvelopeCase; without it the struct would be shown as raw bytes. A
// body of {"id":7} is printed as __id__7_.
void PrintTo(const EnvelopeCase& c, std::ostream* os) {
  // A readable test name: letters and digits of the case, the rest as "_".
  std::string name(c.body);
  // One of the bodies holds the byte 0xff. Where char is signed that is a negative value, and
  // handing it to isalnum without the cast would be undefined behaviour.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  *os << name.substr(0, 48);
}

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

// Runs once for each row of the Bodies list. The outcome decides which alternative of the returned
// variant is inspected, and the holds_alternative assertion comes first because std::get throws on
// the wrong one.
TEST_P(EnvelopeTest, ClassifiesBody) {
  const auto& c = GetParam();
  auto read = read_jsonrpc_request(c.body);
  if (c.want == Want::Ok) {
    // The streamed message is evaluated only on failure, so std::get<JsonReadError> is not reached
    // while the variant holds a request.
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(read)) << std::get<JsonReadError>(read).text;
    // id_text is JSON source text and not a decoded value: a string id keeps its quotes, and a
    // body without an id gives null.
    EXPECT_EQ(std::get<JsonRpcRequest>(read).id_text, c.text_part);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<JsonReadError>(read)) << c.body;
  const auto& fault = std::get<JsonReadError>(read);
  // A Shape row must not come back as Syntax or the other way round, since the kind decides
  // between the two statuses even when the wording would fit.
  EXPECT_EQ(fault.kind, c.want == Want::Syntax ? JsonFault::Syntax : JsonFault::Shape) << fault.text;
  EXPECT_NE(fault.text.find(c.text_part), std::string::npos) << fault.text;
  // Both kinds of fault end with a position, so this holds for every row that gets here. The exact
  // line and column are pinned in FaultTextsAreExact.
  EXPECT_NE(fault.text.find(" at line "), std::string::npos) << fault.text;
}

// The Ok rows also fix what the reader lets through: the version text is not checked ("1.0" and ""
// both pass), params may be any JSON value or be left out, members may come in any order, and
// unknown ones are skipped. The list form takes its four values in the order jsonrpc, method,
// params, id, and needs exactly four: three give "invalid length 3", five give "trailing
// characters".
INSTANTIATE_TEST_SUITE_P(
    Bodies, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","params":[],"id":7})", Want::Ok, "7"},
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","params":null})", Want::Ok, "null"},
        EnvelopeCase{R"({"jsonrpc":"1.0","method":"m","params":1,"id":null})", Want::Ok, "null"},
        EnvelopeCase{R"({"jsonrpc":"","method":"","params":{},"id":"abc"})", Want::Ok, "\"abc\""},
        EnvelopeCase{R"({"id":{"a":1},"params":0,"method":"m","jsonrpc":"2.0","extra":[1,{"x":2}]})", Want::Ok,
                     "{\"a\":1}"},
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","params":0,"id":[1,2]})", Want::Ok, "[1,2]"},
        // Numeric ids come back exactly as written.
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","params":0,"id":1.50})", Want::Ok, "1.50"},
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","params":0,"id":123456789012345678901234567890})",
                     Want::Ok, "123456789012345678901234567890"},
        EnvelopeCase{R"(["2.0","get_chain_info",[],1])", Want::Ok, "1"},
        EnvelopeCase{" \n{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":0} \n", Want::Ok, "null"},
        // Shape faults: 422.
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","id":1})", Want::Ok, "1"},
        EnvelopeCase{R"({"method":"m","params":1})", Want::Shape, "missing field `jsonrpc`"},
        EnvelopeCase{R"({"jsonrpc":2,"method":"m","params":1})", Want::Shape, "invalid type: integer `2`"},
        EnvelopeCase{R"({"jsonrpc":"2.0","method":null,"params":1})", Want::Shape, "expected a string"},
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"a","method":"b","params":1})", Want::Shape,
                     "duplicate field `method`"},
        EnvelopeCase{R"([{"jsonrpc":"2.0","method":"m","params":[]}])", Want::Shape, "invalid type: map"},
        EnvelopeCase{R"(["2.0","m",[]])", Want::Shape, "invalid length 3"},
        EnvelopeCase{R"(["2.0","m",[],1,2])", Want::Shape, "trailing characters"},
        EnvelopeCase{R"("text")", Want::Shape, "expected struct JsonRpcRequest"},
        // Syntax faults: 400.
        EnvelopeCase{"", Want::Syntax, "EOF while parsing a value"},
        EnvelopeCase{"{", Want::Syntax, "EOF"},
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","params":1} x)", Want::Syntax, "trailing characters"},
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","params":[1,]})", Want::Syntax, "trailing comma"},
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","params":01})", Want::Syntax, "invalid number"},
        EnvelopeCase{"{\"jsonrpc\":\"2.0\",\"method\":\"m\xff\",\"params\":1}", Want::Syntax,
                     "invalid unicode code point"},
        EnvelopeCase{R"({jsonrpc:1})", Want::Syntax, "key must be a string"}));

// The whole fault text and its status for each way a body can fail: clients
// see these bytes in the 400 and 422 answers, so a change of reader must not
// move a column or change a word.
TEST(Envelope, FaultTextsAreExact) {
  // Puts depth arrays inside params, one level below the envelope object. The text before the
  // first bracket is 39 bytes long, so the 127th bracket stands at column 39 + 127 = 166, the
  // column expected when the limit is hit.
  auto nested = [](int depth) {
    return std::string(R"({"jsonrpc":"2.0","method":"m","params":)") + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // The same nesting in the list form, where the outer list counts as the first level. Its opening
  // text takes 11 bytes, which puts the 127th inner bracket at column 11 + 127 = 138.
  auto nested_list_form = [](int depth) {
    return std::string(R"(["2.0","m",)") + std::string(depth, '[') + std::string(depth, ']') + ",1]";
  };
  // The body is a std::string because the nested rows are built at run time. The text is the
  // complete message including its position, and stays empty for rows that must be accepted.
  struct Case {
    std::string body;
    const char* status;  // "ok", "400" (not JSON) or "422" (not a request)
    const char* text;
  };
  // The first fault met wins, so the status can depend on order. "[1" is unfinished JSON, yet
  // gives 422 because the element 1 is refused as a non-string before the end is noticed, while
  // "[" alone gives 400. Columns count bytes from 1, and an empty body reports column 0. In the
  // row with [1,] the params value starts at column 40, so the bracket after the comma is at 43.
  const Case cases[] = {
      // Nesting: the envelope is the first level; 127 levels in all are allowed.
      {nested(126), "ok", ""},
      {nested(127), "400", "recursion limit exceeded at line 1 column 166"},
      {nested_list_form(126), "ok", ""},
      {nested_list_form(127), "400", "recursion limit exceeded at line 1 column 138"},
      // A byte order mark is not white space.
      {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":1}", "400", "expected value at line 1 column 1"},
      {R"({"jsonrpc":"2.0","method":"m","params":[1,]})", "400", "trailing comma at line 1 column 43"},
      {R"({"jsonrpc":"2.0","method":"m","params":1,})", "400", "trailing comma at line 1 column 42"},
      {R"(["2.0","m",[],1,])", "400", "trailing comma at line 1 column 17"},
      {R"({"jsonrpc":"2.0","method":"a","method":"b","params":1})", "422",
       "duplicate field `method` at line 1 column 40"},
      {R"({"jsonrpc":"2.0","params":1,"id":1})", "422", "missing field `method` at line 1 column 35"},
      {R"(["2.0","m",[]])", "422",
       "invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 14"},
      {R"(["2.0","m",[],1,2])", "422", "trailing characters at line 1 column 17"},
      {R"(["2.0","m",[],1,)", "422", "trailing characters at line 1 column 16"},
      {R"("text")", "422", "invalid type: string \"text\", expected struct JsonRpcRequest at line 1 column 6"},
      {"-0", "422", "invalid type: integer `0`, expected struct JsonRpcRequest at line 1 column 2"},
      {"18446744073709551616", "422",
       "invalid type: integer `18446744073709551616`, expected struct JsonRpcRequest at line 1 column 20"},
      {R"({"jsonrpc":1e3,"method":"m","params":1})", "422",
       "invalid type: floating point `1000`, expected a string at line 1 column 15"},
      {R"({"jsonrpc":18446744073709551616,"method":"m","params":1})", "422",
       "invalid type: integer `18446744073709551616`, expected a string at line 1 column 32"},
      {"[1", "422", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"", "400", "EOF while parsing a value at line 1 column 0"},
      {"{", "400", "EOF while parsing an object at line 1 column 1"},
      {"[", "400", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\":1,  \n ", "400", "EOF while parsing an object at line 2 column 1"},
      {R"({"jsonrpc":"2.0","method":"m","params":1} x)", "400", "trailing characters at line 1 column 43"},
      {R"({"jsonrpc":"2\q","method":"m","params":1})", "400", "invalid escape at line 1 column 16"},
      {R"({"jsonrpc":"\u12)", "400", "EOF while parsing a string at line 1 column 16"},
      {R"({"jsonrpc":"\uD800x","method":"m","params":1})", "400", "unexpected end of hex escape at line 1 column 19"},
      {R"({"jsonrpc":"\uDC00","method":"m","params":1})", "400",
       "lone leading surrogate in hex escape at line 1 column 19"},
      {R"({"jsonrpc":"\uD800\u0041","method":"m","params":1})", "400",
       "lone leading surrogate in hex escape at line 1 column 25"},
      {"{\"jsonrpc\":\"ab\xff\xff\",\"method\":\"m\",\"params\":1}", "400",
       "invalid unicode code point at line 1 column 15"},
      // The faulty byte is a newline: the column still counts it on its own line.
      {"{\"jsonrpc\":\"a\nb\",\"method\":\"m\",\"params\":1}", "400",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {R"({"jsonrpc":"2.0","method":"m","params":1e400})", "400", "number out of range at line 1 column 40"},
      {R"({"jsonrpc":"2.0","method":"m","params":01})", "400", "invalid number at line 1 column 41"},
      {R"({jsonrpc:1})", "400", "key must be a string at line 1 column 2"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a" 1}})", "400", "expected `:` at line 1 column 45"},
      {R"({"jsonrpc":"2.0","method":"m","params":nul})", "400", "expected ident at line 1 column 43"},
  };
  for (const auto& c : cases) {
    auto read = read_jsonrpc_request(c.body);
    // Wrapping the status in a string_view compares characters; two plain const char* would
    // compare addresses.
    if (std::string_view(c.status) == "ok") {
      EXPECT_TRUE(std::holds_alternative<JsonRpcRequest>(read)) << c.body;
      continue;
    }
    // A body that is wrongly accepted ends the whole test here, because the next line would throw
    // on it. Wrong kinds and texts below only mark the row and let the others run.
    ASSERT_TRUE(std::holds_alternative<JsonReadError>(read)) << c.body;
    const auto& fault = std::get<JsonReadError>(read);
    // Only Syntax maps to 400; every other kind counts as 422 in this comparison.
    EXPECT_EQ(fault.kind == JsonFault::Syntax ? "400" : "422", std::string_view(c.status)) << c.body;
    EXPECT_EQ(fault.text, c.text) << c.body;
  }
}

// Values inside params keep the forms methods rely on: -0 is the integer 0,
// a subnormal keeps its value, integers past 64 bits keep their digits.
TEST(Envelope, ParamNumbersKeepTheirForms) {
  // The numbers sit on the edges of the number forms: the lowest signed and the highest unsigned
  // 64-bit integer, then 2^128, which fits neither and has to take the big-integer form.
  auto read = read_jsonrpc_request(
      R"({"jsonrpc":"2.0","method":"m","params":{"zero":-0,"tiny":1e-310,"low":-9223372036854775808,)"
      R"("top":18446744073709551615,"over":340282366920938463463374607431768211456}})");
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(read));
  // A reference into read, so read has to outlive every check below.
  const json& params = std::get<JsonRpcRequest>(read).params;
  EXPECT_TRUE(params["zero"].is_number_integer());
  EXPECT_EQ(params["zero"].get<std::int64_t>(), 0);
  // 1e-310 is below the smallest normal double, about 2.2e-308. A reader that flushes such values
  // to zero would fail here.
  EXPECT_GT(params["tiny"].get<double>(), 0.0);
  EXPECT_EQ(params["low"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(params["top"].get<std::uint64_t>(), UINT64_MAX);
  ASSERT_TRUE(is_big_integer(params["over"]));
  EXPECT_EQ(big_integer_digits(params["over"]), "340282366920938463463374607431768211456");
}

// Checks both sides of the limit: 126 arrays plus the envelope make 127 levels and pass, one array
// more makes 128 and is refused.
TEST(Envelope, NestingDeeperThan127IsRefused) {
  auto body = [](int depth) {
    return std::string(R"({"jsonrpc":"2.0","method":"m","params":)") + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // The envelope object is the first level.
  EXPECT_TRUE(std::holds_alternative<JsonRpcRequest>(read_jsonrpc_request(body(126))));
  auto refused = read_jsonrpc_request(body(127));
  ASSERT_TRUE(std::holds_alternative<JsonReadError>(refused));
  EXPECT_NE(std::get<JsonReadError>(refused).text.find("recursion limit exceeded"), std::string::npos);
}

// A key held twice by any object inside params marks the request, whatever
// the form of the envelope; repeats outside params do not.
TEST(Envelope, RepeatedKeysInsideParamsAreMarked) {
  // Each object needs its own set of keys. In the row with "x", the object {} opens and closes
  // between the two "a" members, so the reader must return to the outer object's keys afterwards
  // to see the repeat. The list form is covered too, where params is known by its position and not
  // by a name.
  const std::pair<std::string, bool> cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"b":2},"id":1})", false},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"a":1},"id":1})", true},
      {R"({"jsonrpc":"2.0","method":"m","params":{"x":[0,{"y":{"a":1,"b":{},"a":2}}]},"id":1})", true},
      {R"(["2.0","m",{"amount":5,"fee":0,"amount":6},1])", true},
      // The same key in sibling objects is no repeat.
      {R"({"jsonrpc":"2.0","method":"m","params":[{"a":1},{"a":2}],"id":1})", false},
      // Repeats in the id or in ignored members, before or after params.
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1},"id":{"k":1,"k":2}})", false},
      {R"({"extra":{"k":1,"k":2},"jsonrpc":"2.0","method":"m","params":{"a":1}})", false},
      {R"(["2.0","m",{"a":1},{"k":1,"k":2}])", false},
      // Marked params followed by other members stay marked.
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"a":2},"extra":{},"id":{"k":1}})", true},
  };
  for (const auto& [body, repeated] : cases) {
    auto read = read_jsonrpc_request(body);
    // A repeated key inside params is not a read fault: the request still comes back and only
    // carries the mark. The dispatcher later turns that mark into "Invalid params" before a
    // handler runs.
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(read)) << body;
    EXPECT_EQ(std::get<JsonRpcRequest>(read).params_repeat_key, repeated) << body;
  }
}

// The stake is 10^21, beyond the largest unsigned 64-bit integer (about 1.8 * 10^19). Turning it
// into a double could lose digits, so the value keeps its decimal text.
TEST(Envelope, BigIntegersInParamsKeepTheirDigits) {
  auto read = read_jsonrpc_request(R"({"jsonrpc":"2.0","method":"m","params":{"stake":1000000000000000000000}})");
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(read));
  const json& stake = std::get<JsonRpcRequest>(read).params["stake"];
  ASSERT_TRUE(is_big_integer(stake));
  EXPECT_EQ(big_integer_digits(stake), "1000000000000000000000");
  // A big integer answers no to both type questions, so a method that only asks is_string or
  // is_number takes it for neither and has to ask is_big_integer itself.
  EXPECT_FALSE(stake.is_string());
  EXPECT_FALSE(stake.is_number());
}

TEST(Envelope, AnswersAreCompactInFixedKeyOrder) {
  // zeta is put in first but written last: object keys inside a result come out sorted, while the
  // outer members keep the order jsonrpc, result or error, id. The é is written as UTF-8 and not
  // as an escape.
  JsonRpcResponse ok = rpc_result(json{{"zeta", 1}, {"alpha", json{{"b", 2}, {"a", "é"}}}});
  ok.id_text = "7";
  EXPECT_EQ(write_jsonrpc_response(ok), R"({"jsonrpc":"2.0","result":{"alpha":{"a":"é","b":2},"zeta":1},"id":7})");
  // No id is set here, which shows that a fresh response carries null as its id.
  JsonRpcResponse failed = rpc_error(kMethodNotFound, "Method not found");
  EXPECT_EQ(write_jsonrpc_response(failed),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})");
  // rpc_result_text takes finished JSON text and the writer copies it through unchanged. The
  // balance is 2^128 - 1, whose digits would not survive a trip through a double.
  JsonRpcResponse raw = rpc_result_text("{\"balance\":340282366920938463463374607431768211455}");
  // The id is JSON text as well, so a string id must bring its own quotes.
  raw.id_text = "\"x\"";
  EXPECT_EQ(write_jsonrpc_response(raw),
            R"({"jsonrpc":"2.0","result":{"balance":340282366920938463463374607431768211455},"id":"x"})");
}

}  // namespace
}  // namespace zapi
