#pragma once
// What end-to-end tests do to a started node again and again: write the files
// of a validator whose key the test holds, make JSON-RPC calls, wait for a
// condition and run the npm-side scripts.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_process.hpp"

namespace ztest {

/// The text of one JSON-RPC call; `params` is JSON text, the id is 1.
inline std::string rpc_request(std::string_view method, std::string_view params) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", method, params);
}

/// An answer's body as JSON; {} when it does not read, so that a failed
/// call shows in the expectations that follow rather than as an exception.
inline nlohmann::json answer_json(const std::string& body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

/// Posts one call to the node's /jsonrpc and expects a 200; the parsed answer.
inline nlohmann::json rpc_call(const NodeProcess& node, std::string_view method, std::string_view params) {
  const auto r = node.post("/jsonrpc", rpc_request(method, params));
  EXPECT_EQ(r.status, 200) << method << ": " << r.body << r.error;
  return answer_json(r.body);
}

/// The same call where a node that is down or busy is part of the test: no
/// expectation, and {"error":{"message":"<transport error> <body>"}} when no
/// 200 came.
inline nlohmann::json rpc_try(const NodeProcess& node, std::string_view method, std::string_view params) {
  const auto r = node.post("/jsonrpc", rpc_request(method, params));
  if (r.status != 200) return {{"error", {{"message", r.error + " " + r.body}}}};
  return answer_json(r.body);
}

/// The "balance" that get_account_balance answers for `address` (null when
/// the answer has none).
inline nlohmann::json account_balance(const NodeProcess& node, std::string_view address) {
  return rpc_call(node, "get_account_balance", fmt::format(R"({{"address":"{}"}})", address))["result"]["balance"];
}

/// True as soon as the condition holds, polled until `limit` has passed.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

struct ValidatorConfig {
  std::string network = "Mainnet";  // its genesis is "<network in lower case>_genesis_hash"
  std::uint16_t p2p_port = 0;
  unsigned min_stake = 1000;
  std::uint64_t block_time = 86400;  // seconds between heartbeat blocks
  std::string seed_node{};  // a TCP seed ("host:port"); none when empty
};

/// A node that produces for a validator whose key the test holds: writes
/// `<dir>/data/node_key` (owner-only) and `<dir>/node.toml` naming that
/// validator with the EVM on; the options start the node on them.
inline NodeOptions validator_node_options(const std::filesystem::path& dir, const std::string& validator,
                                          const std::string& secret, const ValidatorConfig& how = {}) {
  const auto data_dir = dir / "data";
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "node_key") << validator << ":0x" << validator.substr(4) << ":zSec" << secret;
  std::filesystem::permissions(data_dir / "node_key",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string genesis = how.network;
  for (char& c : genesis) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto config = dir / "node.toml";
  std::ofstream(config) << fmt::format(
      "network = \"{}\"\ngenesis_block = \"{}_genesis_hash\"\nseed_nodes = [{}]\np2p_port = {}\n"
      "api_port = 0\nconsensus = \"ZSSP\"\nmin_stake = {}\nblock_time = {}\ndata_dir = \"{}\"\n"
      "validator_address = \"{}\"\ninitial_stake = 10000\nevm_enabled = true\n",
      how.network, genesis, how.seed_node.empty() ? "" : "\"" + how.seed_node + "\"", how.p2p_port, how.min_stake,
      how.block_time, data_dir.string(), validator);
  NodeOptions options;
  options.args = {"--config", config.string()};
  options.data_dir = data_dir;
  return options;
}

/// The params of a mine_block call signed by the validator's key.
inline std::string signed_mine_block(const std::string& validator, const std::string& secret) {
  return fmt::format(R"({{"validator_address":"{}","signature":"{}"}})", validator,
                     signer(fmt::format("sign-text {} mine_block:{}", secret, validator)));
}

struct ScriptRun {
  int status = -1;
  std::string out;
};

/// Runs `node <script> <args>` (`args` is shell text, quoted by the caller);
/// its standard output and exit status.
inline ScriptRun run_node_script(const std::filesystem::path& script, const std::string& args) {
  ScriptRun run;
  if (FILE* pipe = ::popen(("node " + shell_quote(script.string()) + " " + args).c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) run.out += buf;
    run.status = ::pclose(pipe);
  }
  return run;
}

}  // namespace ztest
