// The read answers of the built-ins decoded by ethers' Interface, as a wallet
// reading a token or a pair of that name would decode them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "builtins_fixture.hpp"
#include "support/prerequisite.hpp"

namespace zvm::test {
namespace {

namespace tsel = token_selector;
namespace rsel = router_selector;

// Writes the cases to a JSON file, has a node script decode them and returns what the script
// prints. A failed start or exit gives text that the caller's parse and array check must reject.
std::string run_decoder(const nlohmann::json& cases) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zvm_abi_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(dir / "cases.json") << cases.dump();
  const std::string script = std::string(ZANVO_SOURCE_DIR) + "/node/tests/zvm_builtins/abi_decode.cjs";
  const std::string command = "cd '" + std::string(ZANVO_SOURCE_DIR) + "' && node '" + script + "' '" +
                              (dir / "cases.json").string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    // EXPECT instead of ASSERT, so a failing script is recorded and the directory is still removed
    // below.
    EXPECT_EQ(::pclose(pipe), 0) << out;
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(WalletAbi, EthersDecodesTheReadAnswers) {
  ZTEST_REQUIRE(std::ifstream(std::string(ZANVO_SOURCE_DIR) + "/node_modules/ethers/package.json").good(),
                "node_modules/ethers is missing");
  ZTEST_REQUIRE(std::system("node --version > /dev/null 2>&1") == 0, "node is not installed");

  EvmState s = new_evm_state();
  const Address holder = addr(1), spender = addr(2);
  // 2^200 + 7 is far beyond what a double holds exactly, so a decoder that rounded would lose the
  // final digits.
  set_token_balance(s, Token::wzanvo, holder, pow2(200) + Word(7));
  set_token_total_supply(s, Token::wzanvo, pow2(200) + Word(7));
  set_token_allowance(s, Token::zwbtc, holder, spender, uint256::max());
  set_amm_pool(s, amm_pair(WZANVO_CONTRACT, ZWBTC_CONTRACT), AmmPool{Word(10'000), Word(2'500)});

  const struct {
    const char* fn;
    Address contract;
    Bytes data;
    // One element per returned value, with numbers as decimal text. getAmountsOut returns a single
    // list, hence the nested arrays; they need json::array, because braces around a pair that
    // starts with a string would build an object. Its 226 fits a constant product with 0.3 percent
    // held back: 1000 * 997 * 2500 / (10000 * 1000 + 1000 * 997) is 226.6, rounded down.
    nlohmann::json expected;
  } cases[] = {
      {"name", WZANVO_CONTRACT, calldata(tsel::name), {"Wrapped ZANVO"}},
      {"symbol", WZANVO_CONTRACT, calldata(tsel::symbol), {"WZANVO"}},
      {"decimals", WZANVO_CONTRACT, calldata(tsel::decimals), {"18"}},
      {"name", ZWBTC_CONTRACT, calldata(tsel::name), {"Zanvo Wrapped BTC"}},
      {"symbol", ZWBTC_CONTRACT, calldata(tsel::symbol), {"zWBTC"}},
      {"decimals", ZWBTC_CONTRACT, calldata(tsel::decimals), {"8"}},
      {"totalSupply", WZANVO_CONTRACT, calldata(tsel::total_supply),
       {"1606938044258990275541962092341162602522202993782792835301383"}},
      {"balanceOf", WZANVO_CONTRACT, calldata(tsel::balance_of, {holder}),
       {"1606938044258990275541962092341162602522202993782792835301383"}},
      {"allowance", ZWBTC_CONTRACT, calldata(tsel::allowance, {holder, spender}),
       {"115792089237316195423570985008687907853269984665640564039457584007913129639935"}},
      {"getReserves", AMM_ROUTER_CONTRACT, calldata(rsel::get_reserves, {ZWBTC_CONTRACT, WZANVO_CONTRACT}),
       {"2500", "10000"}},
      {"getAmountsOut", AMM_ROUTER_CONTRACT,
       with_path(rsel::get_amounts_out, {1000, 0}, 1, {WZANVO_CONTRACT, ZWBTC_CONTRACT}),
       nlohmann::json::array({nlohmann::json::array({"1000", "226"})})},
      {"WETH", AMM_ROUTER_CONTRACT, calldata(rsel::weth), {"0x0000000000000000000000000000000000001001"}},
  };
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases) {
    EvmTxInput in;
    in.caller = addr(9);
    in.target = c.contract;
    in.data = c.data;
    auto r = call_builtin(s, in);
    ASSERT_TRUE(r.ok()) << c.fn << ": " << r.error();
    input.push_back({{"fn", c.fn}, {"data", "0x" + ztypes::hex_encode(r->output)}});
  }
  // With exceptions off, bad text gives a discarded value, which the array check below turns into
  // an ordinary failure.
  const nlohmann::json decoded = nlohmann::json::parse(run_decoder(input), nullptr, false);
  ASSERT_TRUE(decoded.is_array()) << decoded.dump();
  // Answers are matched to cases by position, so the counts must agree before the loop indexes
  // both.
  ASSERT_EQ(decoded.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(decoded[i], cases[i].expected) << cases[i].fn << " of " << ztypes::hex_encode(cases[i].contract);
}

}  // namespace
}  // namespace zvm::test
