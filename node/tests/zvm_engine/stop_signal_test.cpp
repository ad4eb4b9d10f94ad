// A run given a stop signal asks it between instruction blocks, every so many
// of them, and once it says stop every frame halts ("execution stopped"): an
// inner call stopped does not let its caller run on. Without one, or while
// it says go on, a run ends as it would have.
#include <gtest/gtest.h>

#include "zvm_engine/engine_fixture.hpp"

namespace {

using namespace zvm;
using namespace zvm::testing;

const Address kCaller = address(0xaa, 0xaa);
const Address kContract = address(0xcc, 0xcc);
const Address kInner = address(0xdd, 0xdd);
constexpr const char* kLoop = "5b5f56";  // JUMPDEST PUSH0 JUMP: one block of 11 gas, for ever

// Says stop once it has been asked `go_on` times.
class StopAfter final : public ztypes::StopSignal {
 public:
  explicit StopAfter(int go_on) : go_on_(go_on) {}
  bool stop_requested() const override { return asked++ >= go_on_; }
  mutable int asked = 0;

 private:
  int go_on_;
};

TxEnv call_tx(std::uint64_t gas) {
  TxEnv tx;
  tx.caller = kCaller;
  tx.to = kContract;
  tx.gas_limit = gas;
  tx.max_fee_per_gas = uint256(10);
  tx.max_priority_fee_per_gas = uint256(0);
  return tx;
}

MemoryState world_with(const std::string& code_hex) {
  MemoryState s;
  s.accounts[kCaller].balance = uint256(1ULL << 62);
  s.accounts[kContract].code = hex(code_hex);
  s.accounts[kInner].code = hex(kLoop);
  return s;
}

TEST(EngineStop, HaltsEveryFrameOnceTheSignalSaysStop) {
  struct Case {
    const char* name;
    std::string code;
  };
  const Case cases[] = {
      {"a loop", kLoop},
      // CALL(all gas, 0xdd..dd, no value, no data) into the loop, then STOP.
      {"a loop in an inner call", "5f5f5f5f5f73dd000000000000000000000000000000000000dd5af100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryState state = world_with(c.code);
    StopAfter stop(2);
    auto r = execute_transaction(test_block(), call_tx(30'000'000), state, &stop);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, Status::halt);
    EXPECT_EQ(r->halt_reason, "execution stopped");
    EXPECT_EQ(stop.asked, 3);
  }
}

TEST(EngineStop, ARunThatIsNotStoppedEndsAsItWould) {
  MemoryState state = world_with(kLoop);
  const std::uint64_t gas = 10'000'000;
  auto alone = execute_transaction(test_block(), call_tx(gas), state);
  StopAfter never(1 << 30);
  auto watched = execute_transaction(test_block(), call_tx(gas), state, &never);
  ASSERT_TRUE(alone.ok() && watched.ok());
  EXPECT_EQ(watched->status, Status::halt);
  EXPECT_EQ(watched->halt_reason, "out of gas");
  EXPECT_EQ(watched->gas_used, alone->gas_used);
  // About 900,000 blocks ran; the signal was asked a few hundred times, not at each.
  const int blocks = static_cast<int>((gas - 21'000) / 11);
  EXPECT_GT(never.asked, 0);
  EXPECT_LT(never.asked, blocks / 1000);

  // A loop of calls (to the identity precompile, about 140 gas a turn) is asked before each call:
  // a call can hide long work that no instruction block shows.
  MemoryState calls = world_with("5b5f5f5f5f60045afa505f56");
  StopAfter never_either(1 << 30);
  auto looped = execute_transaction(test_block(), call_tx(1'000'000), calls, &never_either);
  ASSERT_TRUE(looped.ok());
  EXPECT_EQ(looped->halt_reason, "out of gas");
  EXPECT_GT(never_either.asked, 5'000);
}

}  // namespace
