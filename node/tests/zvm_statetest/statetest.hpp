#pragma once
// Runs Ethereum general state tests (JSON fixtures) through the engine.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zcore/zvm/engine/evm.hpp"

namespace zvm::statetest {

struct PreAccount {
  uint256 balance;
  std::uint64_t nonce = 0;
  Bytes code;
  std::map<uint256, uint256> storage;  // non-zero slots
};

using WorldState = std::map<Address, PreAccount>;

/// Root of the secure state trie (keccak keys, RLP accounts with their storage roots).
Bytes32 state_root(const WorldState& state);

/// Keccak-256 of the RLP list of the logs.
Bytes32 logs_hash(const std::vector<Log>& logs);

/// Applies a transaction's result to `state` under the post-state rules (EIP-161 deletion
/// of touched empty accounts, EIP-6780 deletion of destroyed ones).
void apply_result(WorldState& state, const TxResult& result);

struct CaseOutcome {
  std::string file;
  std::string test;
  std::size_t data = 0, gas = 0, value = 0;
  enum class Kind { passed, failed, skipped } kind = Kind::passed;
  std::string reason;
};

/// Skip list: test names (or "name" prefixes of a file) that may not run, each with its reason.
using SkipList = std::map<std::string, std::string>;

/// Reads a skip list ("test-name | reason" lines, '#' comments). Missing file: empty list.
SkipList read_skip_list(const std::string& path);

struct LoadedTest;

/// One case ready to run: its test (pre-state, environment, transaction) and its index.
struct PendingCase {
  std::shared_ptr<const LoadedTest> test;
  std::size_t index = 0;
};

/// Reads a fixture file: its runnable cases, plus the outcomes already known (skipped
/// cases, unreadable files or tests) in `done`.
std::vector<PendingCase> load_file(const std::string& path, const SkipList& skips, std::vector<CaseOutcome>& done);

/// Runs one case on a fresh copy of its pre-state and compares root, logs and refusal.
CaseOutcome run_case(const PendingCase& pending);

/// Runs every post.Cancun case of one fixture file. Read failures become one failed case.
std::vector<CaseOutcome> run_file(const std::string& path, const SkipList& skips);

}  // namespace zvm::statetest
