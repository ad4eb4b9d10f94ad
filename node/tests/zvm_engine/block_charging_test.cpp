// Gas charged a block at a time must give the same gas, values and halt reasons as
// charging each instruction: at the edges where the two could part, with gas cut to fit.
#include <gtest/gtest.h>

#include "zvm_engine/engine_fixture.hpp"

namespace {

using namespace zvm;
using namespace zvm::testing;

const Address kCaller = address(0xaa, 0xaa);
const Address kContract = address(0xcc, 0xcc);

struct ChargingCase {
  const char* name;
  std::string code;
  std::uint64_t gas_limit;
  Status status;
  const char* reason;
  std::uint64_t gas_used;  // checked for success (a halt uses everything)
  std::string output;
};

std::string repeat(const std::string& part, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += part;
  return s;
}

TEST(BlockCharging, SameOutcomeAsChargingEachInstruction) {
  const std::string push0_pop_x6 = repeat("5f50", 6);
  const std::string push0_pop_x20 = repeat("5f50", 20);
  const std::vector<ChargingCase> cases = {
      // GAS reports what is left after itself: 29000 - 2 = 28998 (0x7146), though 24 more
      // gas of instructions follow it before RETURN.
      {"GAS reads the gas left at its own position", "5a6001600101505f5260205ff3", 50000, Status::success, "",
       21000 + 2 + 3 + 3 + 3 + 2 + 2 + (3 + 3) + 3 + 2, std::string(60, '0') + "7146"},
      // SLOAD warms slot 0; SSTORE of the same value then needs more than 2300 left: 2301 is
      // enough, though the 24 gas of instructions after it would not fit under the limit.
      {"SSTORE's reserve check sees the exact gas", "5f54505f5f55" + push0_pop_x6 + "00", 21000 + 2104 + 4 + 2301,
       Status::success, "", 21000 + 2104 + 4 + 100 + 24, ""},
      {"SSTORE one gas short of the reserve", "5f54505f5f55" + push0_pop_x6 + "00", 21000 + 2104 + 4 + 2300,
       Status::halt, "out of gas", 0, ""},
      // MSTORE grows memory (3 gas), then RETURNDATACOPY reads past empty return data; the
      // 98 gas covers the 23 up to its check and, in base gas, the 80 after it, but not both
      // with the memory growth.
      {"RETURNDATACOPY halts on its bounds before later gas matters",
       "5f5f52" "60015f5f3e" + push0_pop_x20 + "00", 21000 + 98, Status::halt, "return data out of bounds", 0, ""},
      // ADD finds one item: the stack is checked before the gas, whatever the gas left.
      {"stack underflow ahead of out of gas", "600101", 21000 + 4, Status::halt, "stack underflow", 0, ""},
      {"out of gas in the middle of a block", "6001600101" + push0_pop_x6 + "00", 21000 + 3 + 3 + 3 + 4,
       Status::halt, "out of gas", 0, ""},
      // A JUMPDEST entered by falling through and one reached by a jump each cost 1, once.
      {"JUMPI not taken falls into a JUMPDEST", "5f600457" "5b00", 30000, Status::success, "", 21000 + 2 + 3 + 10 + 1, ""},
      {"JUMPI taken lands on a JUMPDEST", "6001600657fe" "5b00", 30000, Status::success, "", 21000 + 3 + 3 + 10 + 1, ""},
      {"loop of three turns", "6003" "5b" "600190038060025700", 30000, Status::success, "",
       21000 + 3 + 3 * (1 + 3 + 3 + 3 + 3 + 3 + 10), ""},
      // PUSH2 with one byte left reads a zero; the code then ends in an implicit STOP.
      {"PUSH past the end of code", "5f50" "61ff", 30000, Status::success, "", 21000 + 2 + 2 + 3, ""},
  };
  for (const ChargingCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state;
    state.accounts[kCaller].balance = uint256(1000000000000000000ULL);
    state.accounts[kContract].code = hex(c.code);
    TxEnv tx;
    tx.caller = kCaller;
    tx.to = kContract;
    tx.gas_limit = c.gas_limit;
    BlockEnv block;
    block.gas_limit = uint256(1ULL << 40);
    auto r = execute_transaction(block, tx, state);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->halt_reason, c.reason);
    EXPECT_EQ(r->gas_used, c.status == Status::halt ? c.gas_limit : c.gas_used);
    EXPECT_EQ(r->output, hex(c.output));
  }
}

}  // namespace
