// Reading request bodies and writing answers: the 400/422 split, the list
// form, id echo, and the answer's key order.
#include <gtest/gtest.h>

#include <cctype>

#include "zapi/handlers/jsonrpc.hpp"

namespace zapi {
namespace {

enum class Want { Ok, Syntax, Shape };

struct EnvelopeCase {
  const char* body;
  Want want;
  const char* text_part;  // part of the fault text, or of the echoed id for Ok
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) {
  // A readable test name: letters and digits of the case, the rest as "_".
  std::string name(c.body);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  *os << name.substr(0, 48);
}

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, ClassifiesBody) {
  const auto& c = GetParam();
  auto read = read_jsonrpc_request(c.body);
  if (c.want == Want::Ok) {
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(read)) << std::get<JsonReadError>(read).text;
    EXPECT_EQ(std::get<JsonRpcRequest>(read).id_text, c.text_part);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<JsonReadError>(read)) << c.body;
  const auto& fault = std::get<JsonReadError>(read);
  EXPECT_EQ(fault.kind, c.want == Want::Syntax ? JsonFault::Syntax : JsonFault::Shape) << fault.text;
  EXPECT_NE(fault.text.find(c.text_part), std::string::npos) << fault.text;
  EXPECT_NE(fault.text.find(" at line "), std::string::npos) << fault.text;
}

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
        EnvelopeCase{R"({"jsonrpc":"2.0","method":"m","id":1})", Want::Shape, "missing field `params`"},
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
    ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(read)) << body;
    EXPECT_EQ(std::get<JsonRpcRequest>(read).params_repeat_key, repeated) << body;
  }
}

TEST(Envelope, BigIntegersInParamsKeepTheirDigits) {
  auto read = read_jsonrpc_request(R"({"jsonrpc":"2.0","method":"m","params":{"stake":1000000000000000000000}})");
  ASSERT_TRUE(std::holds_alternative<JsonRpcRequest>(read));
  const json& stake = std::get<JsonRpcRequest>(read).params["stake"];
  ASSERT_TRUE(is_big_integer(stake));
  EXPECT_EQ(big_integer_digits(stake), "1000000000000000000000");
  EXPECT_FALSE(stake.is_string());
  EXPECT_FALSE(stake.is_number());
}

TEST(Envelope, AnswersAreCompactInFixedKeyOrder) {
  JsonRpcResponse ok = rpc_result(json{{"zeta", 1}, {"alpha", json{{"b", 2}, {"a", "é"}}}});
  ok.id_text = "7";
  EXPECT_EQ(write_jsonrpc_response(ok), R"({"jsonrpc":"2.0","result":{"alpha":{"a":"é","b":2},"zeta":1},"id":7})");
  JsonRpcResponse failed = rpc_error(kMethodNotFound, "Method not found");
  EXPECT_EQ(write_jsonrpc_response(failed),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":null})");
  JsonRpcResponse raw = rpc_result_text("{\"balance\":340282366920938463463374607431768211455}");
  raw.id_text = "\"x\"";
  EXPECT_EQ(write_jsonrpc_response(raw),
            R"({"jsonrpc":"2.0","result":{"balance":340282366920938463463374607431768211455},"id":"x"})");
}

}  // namespace
}  // namespace zapi
