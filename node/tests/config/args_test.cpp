/*
 * Checks the command-line parser through the outcome it returns: parsed values on success,
 * otherwise an exit code with text for stdout or stderr. Every test goes through parse(), which
 * puts a program path in front of the arguments. Help and usage errors both leave `args` empty, so
 * the exit code (0 or 2) and which of the two texts is filled tell them apart.
 */
#include <gtest/gtest.h>

#include "config/args.hpp"
#include "support/env_guard.hpp"

using config::parse_args;

namespace {
config::ArgsOutcome parse(std::vector<std::string> rest) {
  // parse_args is given the whole argv, program path first. The path has a directory here, yet the
  // usage line must read "Usage: zanvo-network-chain" without it.
  rest.insert(rest.begin(), "/usr/bin/zanvo-network-chain");
  return parse_args(rest);
}
}  // namespace

TEST(Args, ValueFormsAndDefaults) {
  struct Case {
    std::vector<std::string> argv;
    std::string network;
    std::optional<std::string> config;
    std::optional<std::string> peers;
  };
  const Case cases[] = {
      {{}, "mainnet", std::nullopt, std::nullopt},
      {{"--network", "testnet", "--config", "conf/node.toml"}, "testnet", "conf/node.toml", std::nullopt},
      {{"--network=testnet"}, "testnet", std::nullopt, std::nullopt},
      {{"-nTestnet"}, "Testnet", std::nullopt, std::nullopt},  // start-up refuses it later
      {{"-n", "", "-c", ""}, "", "", std::nullopt},             // the empty text is a value
      {{"-p", "http://a:1,http://b:2"}, "mainnet", std::nullopt, "http://a:1,http://b:2"},
      {{"--peers=x", "-c", "f"}, "mainnet", "f", "x"},
  };
  for (const auto& c : cases) {
    auto out = parse(c.argv);
    ASSERT_TRUE(out.args) << testing::PrintToString(c.argv) << out.err_text;
    EXPECT_EQ(out.args->network, c.network);
    EXPECT_EQ(out.args->config, c.config);
    EXPECT_EQ(out.args->peers, c.peers);
  }
}

// The variables hold values other than the defaults, so a parser that read one of them would be
// caught: with no arguments the network must still be "mainnet".
TEST(Args, EnvironmentIsNotATwin) {
  EnvGuard env;
  env.set("NETWORK", "testnet").set("CONFIG", "/tmp/x.toml").set("PEERS", "http://a:1");
  auto out = parse({});
  ASSERT_TRUE(out.args);
  EXPECT_EQ(out.args->network, "mainnet");
  EXPECT_FALSE(out.args->config);
  EXPECT_FALSE(out.args->peers);
}

TEST(Args, HelpGoesToStdoutWithExitZero) {
  for (const char* flag : {"--help", "-h"}) {
    auto out = parse({flag});
    EXPECT_FALSE(out.args);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_TRUE(out.err_text.empty());
    // Each text must stand in the output unbroken: wrapping the long --peers description over two
    // lines would fail the search, while reordering the options would not.
    for (const char* needle : {"Zanvo Network Chain Node", "-n", "--network", "NETWORK", "mainnet", "-c", "--config",
                               "CONFIG", "-p", "--peers", "PEERS", "Path to config file (TOML)",
                               "Network to run: mainnet or testnet",
                               "Nodes to join as a relay, comma-separated base URLs (as SEED_PEERS): this node "
                               "follows their chain, passes every write to the first that answers and makes no block "
                               "of its own. Example: --peers \"https://seed1.example.org,https://seed2.example.org\"",
                               "zanvo-network-chain"})
      EXPECT_NE(out.out_text.find(needle), std::string::npos) << needle;
    // --peers makes a relay: no word of extra seeds beside the node's own.
    EXPECT_EQ(out.out_text.find("Additional seed peers"), std::string::npos) << out.out_text;
  }
}

TEST(Args, UsageErrorsExitTwoWithHint) {
  // A repeated option is refused across spellings too: "--network a" and "--network=b" are one
  // option given twice. The last case is a value attached to -n whose bytes are not UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-V"}, {"start"}, {"--config"}, {"-n", "a", "-n", "b"}, {"--network", "a", "--network=b"},
      {"--bogus", "x"}, {std::string("-n\xff\xfe")},
  };
  for (const auto& argv : cases) {
    auto out = parse(argv);
    EXPECT_FALSE(out.args) << testing::PrintToString(argv);
    EXPECT_EQ(out.exit_code, 2) << testing::PrintToString(argv);
    EXPECT_TRUE(out.out_text.empty());
    EXPECT_NE(out.err_text.find("Usage: zanvo-network-chain"), std::string::npos) << out.err_text;
    EXPECT_NE(out.err_text.find("--help"), std::string::npos) << out.err_text;
  }
}
