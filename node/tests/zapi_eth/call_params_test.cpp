// What eth_call and eth_estimateGas are asked to run: creations without "to",
// state overrides on the call's own view, and malformed parameters of every
// Ethereum method refused rather than read as empty.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "eth_node.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {
namespace {

// ABI form of a revert with a reason, Error(string): the 4-byte selector, the offset 0x20, the
// length 2, then "no" (6e 6f) padded to a full word. That is 4 + 3 * 32 = 100 bytes, the 0x64
// which the reverting constructors below copy and return, so a longer reason needs those
// constructors changed too.
const std::string kErrorNo =
    "08c379a000000000000000000000000000000000000000000000000000000000000000200000000000000000000000000000"
    "0000000000000000000000000000000000026e6f000000000000000000000000000000000000000000000000000000000000";
// Returns the word 42.
const std::string kReturns42 = "602a60005260206000f3";
// Returns its caller's balance.
const std::string kCallerBalance = "333160005260206000f3";
// Returns slots 0 and 1.
const std::string kTwoSlots = "60005460005260015460205260406000f3";
// Stores 1 in slot 0.
const std::string kStores = "600160005500";

// Prefixes the runtime with init code that copies it to memory and returns it. The prefix is 11
// bytes long, hence the copy offset 0x0b; a changed prefix needs a changed offset.
std::string creation_of(const std::string& runtime) {
  // The size goes into the single operand byte of a PUSH1: the 10 bytes of kReturns42 give "600a".
  // A runtime above 255 bytes would format to more than two digits and shift the opcodes after it.
  return fmt::format("0x60{:02x}80600b6000396000f3", runtime.size() / 2) + runtime;
}

// One 32-byte word as 64 hex digits, zero-padded on the left and without "0x", so that words can
// be joined: word(1) + word(5) is the return data of a contract that returns two slots.
std::string word(std::uint64_t value) { return fmt::format("{:064x}", value); }

// Turns an "0x" address into the EVM's byte form, for direct writes to the state and for computing
// a creation's address.
zvm::Address address_of(const std::string& text) {
  // Zeroed first, because the check on the next line only records a failure and the function
  // returns the address either way.
  zvm::Address a{};
  // The first two characters are dropped without being looked at, so the text has to start with
  // "0x"; a "zPub" address would not decode.
  EXPECT_TRUE(ztypes::hex_decode_into(std::string_view(text).substr(2), a).ok());
  return a;
}

// What a call answers: its result, or {"code", "message"} of its error.
json outcome(const json& answer) {
  // A null result is returned as it is, which lets a case expect nullptr for an unknown hash and
  // tell that apart from a refusal.
  if (!answer.contains("error")) return answer["result"];
  // Only the code and message are kept, so a whole error can be compared with one literal. Other
  // members, such as the "data" of a revert, have to be checked on the answer itself.
  return json{{"code", answer["error"]["code"]}, {"message", answer["error"]["message"]}};
}

// Runs init code through both methods with no recipient. eth_call answers with the code the
// constructor returns, without running that code, while eth_estimateGas answers with a gas
// quantity; a constructor that fails must surface as an error from either.
TEST(EthCall, WithoutToRunsACreation) {
  EthNode node;
  // Code 3 marks a revert, and the reason decoded from kErrorNo is appended to the message.
  // Running out of gas is not a revert and is expected as -32000.
  const json reverted{{"code", 3}, {"message", "execution reverted: no"}};
  struct Case {
    std::string name, method, init_code;
    json want;
  };
  // The reverting init code is 12 bytes (0x0c) followed by kErrorNo: it copies 0x64 bytes from
  // offset 0x0c to memory and reverts with them. The endless one is a jump back to its own start,
  // so it stops only when its gas is gone; the call and the estimate word that differently. For
  // the estimate of "0x00", 53,000 + 4 + 2 = 53,006, which is 0xcf0e.
  const Case cases[] = {
      {"deployed code", "eth_call", creation_of(kReturns42), "0x" + kReturns42},
      {"nothing to deploy", "eth_call", "0x", "0x"},
      {"reverting constructor", "eth_call", "0x6064600c60003960646000fd" + kErrorNo, reverted},
      {"endless constructor", "eth_call", "0x5b600056", json{{"code", -32000}, {"message", "out of gas"}}},
      // 53,000 for a creation, 4 for its zero byte, 2 for its word.
      {"estimate of a creation", "eth_estimateGas", "0x00", "0xcf0e"},
      {"estimate of a reverting creation", "eth_estimateGas", "0x6064600c60003960646000fd" + kErrorNo, reverted},
      {"estimate of an endless creation", "eth_estimateGas", "0x5b600056",
       json{{"code", -32000}, {"message", "gas required exceeds allowance (30000000)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string init_code = q(c.init_code);
    // A creation can be spelled by leaving "to" out or by setting it to null, and its code can
    // come as "data" or "input". Two spellings cover all four, and both must give the same
    // outcome.
    for (const std::string& call : {"{\"data\":" + init_code + "}", "{\"to\":null,\"input\":" + init_code + "}"}) {
      const json answer = node.call(c.method, "[" + call + ",\"latest\"]");
      EXPECT_EQ(outcome(answer), c.want) << answer.dump();
      // The answer is tested for an error first because json::value throws on anything but an
      // object, and the expected value is a plain string in the cases that succeed. Code 3 then
      // leaves out the out-of-gas errors, for which no data is expected here.
      if (answer.contains("error") && c.want.value("code", 0) == 3) {
        // Clients decode the revert themselves, so the raw bytes must come back whole beside the
        // readable message.
        EXPECT_EQ(answer["error"]["data"], "0x" + kErrorNo);
      }
    }
  }
}

// Overrides are the third parameter of a call and must shape that one run only. The test covers
// each kind that is accepted, then shows that the chain did not change, then goes through the
// malformed ones.
TEST(EthCall, StateOverridesChangeTheCallsViewOnly) {
  EthNode node;
  const std::string caller = "0x" + std::string(40, 'c');
  const std::string balance_reader = place_code(node, 0xd1, kCallerBalance);
  const std::string two_slots = place_code(node, 0xd2, kTwoSlots);
  // Slots 0 and 1 are written straight into the chain's EVM state, with no transaction. They get
  // different values, 1 and 2, so an answer shows which slots an override replaced and which it
  // left.
  zvm::put_slot(*zvm::evm_state_of(*node.chain().evm), address_of(two_slots), zvm::Word(0), {zvm::Word(1), zvm::Word(1)});
  zvm::put_slot(*zvm::evm_state_of(*node.chain().evm), address_of(two_slots), zvm::Word(1), {zvm::Word(2), zvm::Word(2)});
  // An address with no code on the chain: whatever runs there can only come from an override,
  // which the eth_getCode check after the cases relies on.
  const std::string empty = "0x" + std::string(40, 'e');
  // Both are already quoted 32-byte words, the slot number 1 and the value 5, since override slots
  // and values are accepted only at full width.
  const std::string slot1 = q("0x" + word(1)), five = q("0x" + word(5));
  // Taken after the contracts and slots are in place; taken earlier, it would differ from the
  // final state because of the setup itself.
  const Snapshot before = snapshot(node.chain());
  struct Case {
    std::string name, method, call, overrides;
    json want;
  };
  const std::string from_caller = "\"from\":" + q(caller) + ",";
  // With slots {1, 2} and an override of slot 1 to 5, "stateDiff" gives 1 and 5, while "state"
  // clears the rest and gives 0 and 5. The nonce case runs init code that returns its own address,
  // left-padded with 12 zero bytes to a word. The estimate with code is 21,000 for the
  // transaction, 6 for two pushes and 22,100 for the first write to an untouched empty slot:
  // 43,106, or 0xa862. Without the code only the 21,000 (0x5208) remain.
  const Case cases[] = {
      {"balance", "eth_call", "{" + from_caller + "\"to\":" + q(balance_reader) + "}",
       "{" + q(caller) + ":{\"balance\":\"0x2a\"}}", "0x" + word(42)},
      {"code", "eth_call", "{\"to\":" + q(empty) + "}", "{" + q(empty) + ":{\"code\":" + q("0x" + kReturns42) + "}}",
       "0x" + word(42)},
      {"stateDiff keeps the other slots", "eth_call", "{\"to\":" + q(two_slots) + "}",
       "{" + q(two_slots) + ":{\"stateDiff\":{" + slot1 + ":" + five + "}}}", "0x" + word(1) + word(5)},
      {"state replaces them all", "eth_call", "{\"to\":" + q(two_slots) + "}",
       "{" + q(two_slots) + ":{\"state\":{" + slot1 + ":" + five + "}}}", "0x" + word(0) + word(5)},
      // A creation lands where the caller's nonce puts it.
      {"nonce", "eth_call", "{" + from_caller + "\"data\":\"0x3060005260206000f3\"}",
       "{" + q(caller) + ":{\"nonce\":\"0x7\"}}",
       "0x" + std::string(24, '0') + ztypes::hex_encode(zvm::create_address(address_of(caller), 7))},
      {"none given", "eth_call", "{\"to\":" + q(two_slots) + "}", "null", "0x" + word(1) + word(2)},
      // Code given by an override is run by the estimate too.
      {"estimate with code", "eth_estimateGas", "{\"to\":" + q(empty) + "}",
       "{" + q(empty) + ":{\"code\":" + q("0x" + kStores) + "}}", "0xa862"},
      {"estimate without", "eth_estimateGas", "{\"to\":" + q(empty) + "}", "{}", "0x5208"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The overrides are pasted in as raw JSON, so a case can pass "null" or "{}" to stand for no
    // overrides.
    EXPECT_EQ(outcome(node.call(c.method, "[" + c.call + ",\"latest\"," + c.overrides + "]")), c.want);
  }
  // Nothing reached the chain.
  EXPECT_TRUE(snapshot(node.chain()) == before);
  EXPECT_EQ(node.result("eth_getCode", "[" + q(empty) + "]"), "0x");
  // The same contract without overrides still answers 1 and 2, so neither "state" nor "stateDiff"
  // leaked into a later call.
  EXPECT_EQ(node.result("eth_call", "[{\"to\":" + q(two_slots) + "}]"), "0x" + word(1) + word(2));

  const std::string to = "{\"to\":" + q(two_slots) + "}";
  const std::string bad_slots = "Invalid params: override slots and their values must be 32 bytes of hex";
  // The numeric limits are probed one step past the top: "0x1" and 32 zeros is 2^128, and a nonce
  // of "0x1" and 16 zeros is 2^64. "0x123" has an odd number of digits and so is not whole bytes.
  // A slot or value shorter than 32 bytes is refused rather than padded.
  const std::pair<std::string, std::string> refused[] = {
      {"[]", "Invalid params: state overrides must be an object keyed by address"},
      {"{\"0x12\":{}}", "Invalid params: a state override's address must be 20 bytes of hex"},
      {"{" + q(empty) + ":5}", "Invalid params: an account's overrides must be an object"},
      {"{" + q(empty) + ":{\"balance\":\"0xzz\"}}", "Invalid params: override 'balance' must be a hex quantity"},
      {"{" + q(empty) + ":{\"balance\":42}}", "Invalid params: override 'balance' must be a hex quantity"},
      {"{" + q(empty) + ":{\"balance\":" + q("0x1" + std::string(32, '0')) + "}}",
       "Invalid params: override 'balance' above 2^128 - 1"},
      {"{" + q(empty) + ":{\"nonce\":\"0x10000000000000000\"}}",
       "Invalid params: override 'nonce' must be a hex quantity of 64 bits"},
      {"{" + q(empty) + ":{\"code\":\"0x123\"}}", "Invalid params: override 'code' must be hex"},
      {"{\"0x0000000000000000000000000000000000001001\":{\"code\":\"0x00\"}}",
       "Invalid params: the code of a built-in contract cannot be overridden"},
      {"{" + q(empty) + ":{\"state\":{},\"stateDiff\":{}}}",
       "Invalid params: an account override has both 'state' and 'stateDiff'"},
      {"{" + q(empty) + ":{\"stateDiff\":{\"0x01\":" + five + "}}}", bad_slots},
      {"{" + q(empty) + ":{\"stateDiff\":{" + slot1 + ":\"0x05\"}}}", bad_slots},
      {"{" + q(empty) + ":{\"state\":[]}}", bad_slots},
      {"{" + q(empty) + ":{\"movePrecompileToAddress\":" + q(caller) + "}}",
       "Invalid params: movePrecompileToAddress is not supported"},
  };
  for (const auto& [overrides, message] : refused) {
    SCOPED_TRACE(overrides);
    // Both methods must refuse with the same code and message, so a rule added to the overrides of
    // one has to hold for the other.
    for (const char* method : {"eth_call", "eth_estimateGas"})
      EXPECT_EQ(outcome(node.call(method, "[" + to + ",\"latest\"," + overrides + "]")),
                (json{{"code", -32602}, {"message", message}}));
  }
}

// Every Ethereum method's address, hash, data and quantity parameters: a
// malformed one is refused -32602, and the spellings that were read before
// answer as they did.
TEST(EthParams, MalformedInputIsRefusedAndValidSpellingsStay) {
  EthNode node;
  // Forty digits with letters among them, so that the upper-case copy is really a different
  // spelling of the same 20 bytes.
  const std::string digits = "abcdef0123456789abcdef0123456789abcdef01";
  std::string upper = digits;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // Funded under the native spelling and read back below under "0x" and "zPub", in either case:
  // all of them must reach this one account.
  node.fund("zPub" + digits, kCoin);
  // One coin is 10^18 base units, the same amount that the native method gives in decimal at the
  // end of the test.
  const std::string coin = "0xde0b6b3a7640000";
  const std::string wzanvo = "0x0000000000000000000000000000000000001001";
  // The stored hash has a three-character prefix of its own, which is swapped for "0x" to get the
  // form an Ethereum client sends.
  const std::string tip = "0x" + node.chain().tip_hash.substr(3);
  // Well formed but matching nothing, so lookups must answer null; only a malformed hash is an
  // error.
  const std::string unknown_hash = "0x" + std::string(64, '9');
  // Left open on purpose, ending in a comma: each use must add at least one member and close the
  // object, or the request is not valid JSON.
  const std::string call_to = "{\"to\":" + q(wzanvo) + ",";
  auto refused = [](const std::string& message) { return json{{"code", -32602}, {"message", message}}; };
  const json bad_address = refused("Invalid params: address must be 20 bytes of hex");
  const json bad_tx_hash = refused("Invalid params: transaction hash must be 32 bytes of hex");
  const json bad_block_hash = refused("Invalid params: block hash must be 32 bytes of hex");
  const json bad_to = refused("Invalid params: 'to' must be 20 bytes");
  const json bad_from = refused("Invalid params: 'from' must be 20 bytes");
  const json bad_data = refused("Invalid params: 'data' must be hex");
  const json bad_value = refused("Invalid params: 'value' must be a hex quantity");
  // Reference answers are taken from the node itself in a plain spelling. The cases then check
  // that other spellings give the same answer, not what the answer is.
  const json name_answer = node.result("eth_call", "[" + call_to + "\"data\":\"0x06fdde03\"}]");
  // The estimate sends value, so it names the funded account as its sender.
  const std::string from_funded = "\"from\":" + q("0x" + digits) + ",";
  const json deposit_estimate = node.result("eth_estimateGas", "[" + call_to + from_funded + "\"value\":\"0x10\"}]");
  const json genesis = node.result("eth_getBlockByNumber", "[\"earliest\",false]");
  // Compared later with the same request naming the tip by number and giving the count as a plain
  // integer, which holds only while no block is added in between.
  const json fee_history = node.result("eth_feeHistory", "[\"0x1\",\"latest\"]");
  struct Case {
    std::string method, params;
    json want;
  };
  // Some pairs differ by one detail. A "value" of 2^256 does not fit the type and is malformed
  // (-32602), while 2^128 is well formed and fails later for lack of funds (-32000). Leading zeros
  // are accepted ("0x05208", "0x010"), but an empty "0x", a capital "0X" or missing prefix is not.
  // "data" and "input" may both be given if they are equal. eth_getBalance takes a "zPub" address,
  // whereas eth_getCode and a call's "to" do not.
  const Case cases[] = {
      // Both forms of an account, any case, as before.
      {"eth_getBalance", "[" + q("0x" + upper) + "]", coin},
      {"eth_getBalance", "[" + q("zPub" + upper) + "]", coin},
      {"eth_getBalance", "{\"address\":" + q("0x" + digits) + "}", coin},
      {"eth_getBalance", "[\"0x123\"]", bad_address},
      {"eth_getBalance", "[\"0xzz\"]", bad_address},
      {"eth_getBalance", "[" + q("0x" + digits.substr(1)) + "]", bad_address},
      {"eth_getBalance", "[" + q("0x" + digits + "00") + "]", bad_address},
      {"eth_getBalance", "[\"zPubhello\"]", bad_address},
      {"eth_getTransactionCount", "[" + q("0x" + upper) + "]", "0x0"},
      {"eth_getTransactionCount", "[" + q("zPub" + digits) + ",\"latest\"]", "0x0"},
      {"eth_getTransactionCount", "[\"0x123\"]", bad_address},
      {"eth_getTransactionCount", "[]", bad_address},
      {"eth_getCode", "[" + q(wzanvo) + "]", "0xfe"},
      {"eth_getCode", "[" + q(wzanvo.substr(2)) + "]", "0xfe"},
      {"eth_getCode", "[\"0xzz\"]", bad_address},
      {"eth_getCode", "[\"zPub0000000000000000000000000000000000001001\"]", bad_address},
      {"eth_getCode", "[5]", bad_address},
      // Hashes: 32 bytes of hex, with or without "0x".
      {"eth_getBlockByHash", "[" + q(tip) + ",false]", node.result("eth_getBlockByNumber", "[\"latest\",false]")},
      {"eth_getBlockByHash", "[" + q(unknown_hash) + "]", nullptr},
      {"eth_getBlockByHash", "[\"0x123\"]", bad_block_hash},
      {"eth_getBlockByHash", "[]", bad_block_hash},
      {"eth_getBlockByHash", "[" + q("0xzTx" + tip.substr(2)) + "]", bad_block_hash},
      {"eth_getTransactionByHash", "[" + q(unknown_hash) + "]", nullptr},
      {"eth_getTransactionByHash", "[" + q(unknown_hash.substr(2)) + "]", nullptr},
      {"eth_getTransactionByHash", "[\"0xzz\"]", bad_tx_hash},
      {"eth_getTransactionByHash", "[" + q("zTx" + std::string(64, '9')) + "]", bad_tx_hash},
      {"eth_getTransactionReceipt", "[" + q(unknown_hash) + "]", nullptr},
      {"eth_getTransactionReceipt", "[" + q(unknown_hash + "00") + "]", bad_tx_hash},
      {"eth_getTransactionReceipt", "[42]", bad_tx_hash},
      // Block numbers: "0x" and hex digits, or a tag (the reads of state at a
      // block: eth_reads_test.cpp).
      {"eth_getBlockByNumber", "[\"0x0\",false]", genesis},
      {"eth_getBlockByNumber", "[\"0x00\",false]", genesis},
      {"eth_getBlockByNumber", "[5,false]", refused("Invalid params: invalid block number or tag: integer `5`")},
      {"eth_getBlockByNumber", "[true]", refused("Invalid params: invalid block number or tag: boolean `true`")},
      {"eth_getBlockByNumber", "[\"90\"]", refused("Invalid params: invalid block number or tag: 90")},
      {"eth_getBlockByNumber", "[\"0x0x0\"]", refused("Invalid params: invalid block number or tag: 0x0x0")},
      {"eth_getLogs", "[{\"fromBlock\":\"0x0\",\"toBlock\":\"earliest\"}]", json::array()},
      {"eth_getLogs", "[{\"fromBlock\":5}]", refused("Invalid params: invalid block number or tag: integer `5`")},
      {"eth_getLogs", "[{\"fromBlock\":\"0\"}]", refused("Invalid params: invalid block number or tag: 0")},
      {"eth_getLogs", "[{\"toBlock\":\"+0x0\"}]", refused("Invalid params: invalid block number or tag: +0x0")},
      {"eth_feeHistory", "[\"0x1\"," + q(node.result("eth_blockNumber", "[]").get<std::string>()) + "]", fee_history},
      {"eth_feeHistory", "[1,\"latest\"]", fee_history},
      {"eth_feeHistory", "[\"0x1\",\"0\"]", refused("Invalid params: invalid block number or tag: 0")},
      {"eth_feeHistory", "[\"0x1\",0]", refused("Invalid params: invalid newestBlock")},
      {"eth_feeHistory", "[\"0x\",\"latest\"]", refused("Invalid params: invalid blockCount")},
      // Log filters: addresses and topics.
      {"eth_getLogs", "[{\"address\":" + q(wzanvo) + "}]", json::array()},
      {"eth_getLogs", "[{\"address\":\"0x123\"}]",
       refused("Invalid params: address must be an address or a list of addresses")},
      {"eth_getLogs", "[{\"topics\":[\"0x12\"]}]",
       refused("Invalid params: a topic position must be a topic, a list of topics or null")},
      // Calls: addresses, data and value.
      {"eth_call", "[" + call_to + "\"data\":\"0x06fdde03\"}]", name_answer},
      {"eth_call", "[" + call_to + "\"input\":\"0x06fdde03\"}]", name_answer},
      {"eth_call", "[" + call_to + "\"data\":\"0x06fdde03\",\"input\":\"0x06fdde03\"}]", name_answer},
      {"eth_call", "[" + call_to + "\"data\":\"0xzz\"}]", bad_data},
      {"eth_call", "[" + call_to + "\"data\":\"0x123\"}]", bad_data},
      {"eth_call", "[" + call_to + "\"input\":5}]", refused("Invalid params: 'input' must be hex")},
      {"eth_call", "[" + call_to + "\"data\":\"0x06fdde03\",\"input\":\"0x\"}]",
       refused("Invalid params: both 'data' and 'input' are set and not equal")},
      {"eth_call", "[{\"to\":\"0x1234\"}]", bad_to},
      {"eth_call", "[{\"to\":" + q("zPub" + digits) + "}]", bad_to},
      {"eth_call", "[" + call_to + "\"from\":\"0xzz\"}]", bad_from},
      {"eth_call", "[" + call_to + "\"value\":\"0xzz\"}]", bad_value},
      {"eth_call", "[" + call_to + "\"value\":1}]", bad_value},
      {"eth_call", "[" + call_to + "\"value\":\"0x\"}]", bad_value},
      {"eth_call", "[" + call_to + "\"value\":\"1000\"}]", bad_value},
      {"eth_call", "[" + call_to + "\"value\":\"0x0x10\"}]", bad_value},
      {"eth_call", "[" + call_to + "\"value\":\"0x1_0\"}]", bad_value},
      {"eth_call", "[" + call_to + "\"value\":\"0X10\"}]", bad_value},
      // Quantities the call does not read are refused all the same when malformed.
      {"eth_call", "[" + call_to + "\"data\":\"0x06fdde03\",\"gas\":\"0x05208\",\"gasPrice\":\"0x3b9aca00\","
       "\"maxFeePerGas\":\"0x1\",\"maxPriorityFeePerGas\":\"0x0\",\"nonce\":\"0x0\"}]", name_answer},
      {"eth_call", "[" + call_to + "\"gas\":\"5208\"}]", refused("Invalid params: 'gas' must be a hex quantity of 64 bits")},
      {"eth_call", "[" + call_to + "\"gas\":21000}]", refused("Invalid params: 'gas' must be a hex quantity of 64 bits")},
      {"eth_call", "[" + call_to + "\"gas\":" + q("0x1" + std::string(16, '0')) + "}]",
       refused("Invalid params: 'gas' must be a hex quantity of 64 bits")},
      {"eth_call", "[" + call_to + "\"nonce\":\"0x\"}]", refused("Invalid params: 'nonce' must be a hex quantity of 64 bits")},
      {"eth_call", "[" + call_to + "\"gasPrice\":\"1\"}]",
       refused("Invalid params: 'gasPrice' must be a hex quantity of 256 bits")},
      {"eth_call", "[" + call_to + "\"maxFeePerGas\":true}]",
       refused("Invalid params: 'maxFeePerGas' must be a hex quantity of 256 bits")},
      {"eth_call", "[" + call_to + "\"maxPriorityFeePerGas\":\"0xg\"}]",
       refused("Invalid params: 'maxPriorityFeePerGas' must be a hex quantity of 256 bits")},
      {"eth_call", "[" + call_to + "\"value\":" + q("0x1" + std::string(64, '0')) + "}]", bad_value},
      {"eth_call", "[" + call_to + "\"value\":" + q("0x1" + std::string(32, '0')) + "}]",
       json{{"code", -32000}, {"message", "insufficient funds for gas * price + value"}}},
      {"eth_call", "[" + call_to + "\"accessList\":[{\"address\":\"0x12\"}]}]",
       refused("Invalid params: 'accessList' must be a list of {address, storageKeys}")},
      {"eth_call", "[]", refused("Invalid params: expected [call object, block, state overrides]")},
      {"eth_call", "[5]", refused("Invalid params: the call must be an object")},
      {"eth_estimateGas", "[" + call_to + "\"data\":\"0xzz\"}]", bad_data},
      {"eth_estimateGas", "[" + call_to + from_funded + "\"value\":\"0x010\"}]", deposit_estimate},
      {"eth_estimateGas", "[" + call_to + from_funded + "\"value\":\"10\"}]", bad_value},
      {"eth_estimateGas", "[" + call_to + "\"gas\":\"0x\"}]", refused("Invalid params: 'gas' must be a hex quantity of 64 bits")},
      {"eth_estimateGas", "[{\"to\":\"0x1234\"}]", bad_to},
      {"eth_sendRawTransaction", "[\"0xzz\"]", refused("Invalid hex encoding")},
  };
  // The cases share one node and the expected answers were read before the loop, so a case added
  // here must not fund an account or seal a block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(outcome(node.call(c.method, c.params)), c.want);
  }
  // The native method refuses with its own invalid-parameter answer.
  const json native = refused("Invalid params");
  EXPECT_EQ(outcome(node.call("get_account_balance", R"({"address":"hello"})")), native);
  EXPECT_EQ(outcome(node.call("get_account_balance", R"({"address":"0x123"})")), native);
  // The native method also takes the "0x" spelling in upper case, and gives the balance as a
  // decimal string where eth_getBalance gives hex: 10^18 is the 0xde0b6b3a7640000 above.
  EXPECT_EQ(outcome(node.call("get_account_balance", "{\"address\":" + q("0x" + upper) + "}"))["balance"],
            "1000000000000000000");
}

}  // namespace
}  // namespace zapi::eth_testing
