/*
 * Turns the process's arguments into an Args record, in two layers. The vector overload does all
 * the parsing with CLI11 and reports through ArgsOutcome; the argc/argv overload calls it, then
 * returns the record or prints the text and ends the process. The outcome's args is filled only on
 * the success path: help and usage errors return earlier with a text and an exit code.
 */
#include "config/args.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "config/env.hpp"
#include "ztypes/utf8.hpp"

namespace config {

namespace {

constexpr const char* kCommandName = "zanvo-network-chain";

std::string usage_line(const std::string& name) { return "Usage: " + name + " [OPTIONS]"; }

std::string usage_error(const std::string& name, const std::string& message) {
  return "error: " + message + "\n\n" + usage_line(name) + "\n\nFor more information, try '--help'.\n";
}

}  // namespace

ArgsOutcome parse_args(const std::vector<std::string>& argv) {
  std::string name = kCommandName;
  // "/usr/bin/node" gives "node"; an empty argv, an empty first entry, a path ending in a slash or
  // a name that is not UTF-8 keeps kCommandName.
  if (!argv.empty() && !argv[0].empty()) {
    auto file = std::filesystem::path(argv[0]).filename().string();
    if (!file.empty() && ztypes::is_valid_utf8(file)) name = file;
  }
  ArgsOutcome outcome;
  // Runs before CLI11 sees the list, so a badly encoded argument gives exit code 2 even when
  // --help is also present.
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!ztypes::is_valid_utf8(argv[i])) {
      outcome.exit_code = 2;
      outcome.err_text = usage_error(name, "invalid UTF-8 was detected in one or more arguments");
      return outcome;
    }
  }

  CLI::App app("Zanvo Network Chain Node", name);
  Args args;
  std::string config;
  std::string peers;
  app.add_option("-n,--network", args.network, "Network to run: mainnet or testnet")
      ->type_name("NETWORK")
      ->default_str("mainnet")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  auto* config_opt = app.add_option("-c,--config", config, "Path to config file (TOML)")
                         ->type_name("CONFIG")
                         ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  auto* peers_opt =
      app.add_option("-p,--peers", peers,
                     "Nodes to join as a relay, comma-separated base URLs (as SEED_PEERS): this node follows "
                     "their chain, passes every write to the first that answers and makes no block of its own. "
                     "Example: --peers \"https://seed1.example.org,https://seed2.example.org\"")
          ->type_name("PEERS")
          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // CLI11 wants argv in reverse order without the program name.
  std::vector<std::string> rest;
  // i stays one above the index it reads, so the unsigned counter cannot wrap and an empty argv
  // skips the loop. {"node", "-n", "testnet"} becomes {"testnet", "-n"}.
  for (size_t i = argv.size(); i > 1; --i) rest.push_back(argv[i - 1]);
  // CallForHelp derives from ParseError, so its handler must come first; otherwise --help would
  // end as a usage error.
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    outcome.exit_code = 0;
    outcome.out_text = app.help();
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.exit_code = 2;
    outcome.err_text = usage_error(name, e.what());
    return outcome;
  }
  // The counts tell an option that was given from one left out, which stays nullopt. The network
  // needs no such test, since its initial "mainnet" simply remains.
  if (config_opt->count() > 0) args.config = config;
  if (peers_opt->count() > 0) args.peers = peers;
  outcome.args = std::move(args);
  return outcome;
}

Args parse_args(int argc, char** argv) {
  std::vector<std::string> list(argv, argv + argc);
  ArgsOutcome outcome = parse_args(list);
  if (outcome.args) return *outcome.args;
  if (!outcome.out_text.empty()) {
    std::fwrite(outcome.out_text.data(), 1, outcome.out_text.size(), stdout);
    std::fflush(stdout);
  }
  if (!outcome.err_text.empty()) std::fwrite(outcome.err_text.data(), 1, outcome.err_text.size(), stderr);
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
  // flushes before it.
  std::_Exit(outcome.exit_code);
}

}  // namespace config
