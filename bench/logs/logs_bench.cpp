// Reads of history beside the node's other clients, for bench/logs.sh.
//   logs_bench prepare <data dir> <signers>
//     a fresh chain whose two wallets (the emitter's and the payer's) hold
//     1,000 coins each (`signers` is bench/node_start.sh's, unused)
//   logs_bench block <port> <logs>
//     deploys a contract that emits as many LOG0 as it is asked, has it emit
//     <logs> in one transaction, and prints that block's number and its
//     contract's address
//   logs_bench small <port> <contract> <blocks>
//     has the contract emit one log in each of <blocks> blocks; prints the
//     first and the last of them
//   logs_bench big <port> <bytes>
//     sends a payment carrying <bytes> of call data; prints its hash and its
//     block's number
//   logs_bench run <port> <read> <readers> <seconds> [<receipt hash>]
//     <readers> connections make the read as fast as they are answered while
//     one client asks eth_blockNumber and another sends wallet transfers,
//     each one request at a time; prints the answers the readers got, and
//     the median, 99th percentile and longest answer times of the other two.
//     <read> is a method and its params, as "eth_getLogs=[{...}]". With a
//     receipt hash, a third client polls receipts as a wallet does until its
//     transaction is sealed: that hash's and an unknown hash's in turn, each
//     timed, refusals too (an answer that is no result, or null for the
//     known hash, counts as failed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../support/funded_chain.hpp"
#include "../support/keep_alive_connection.hpp"
#include "support/raw_wallet.hpp"
#include "util/console.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/hex.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kChainId = 1383295057;  // the main network's: the node runs without NETWORK

ztest::RawWallet emitter() { return ztest::RawWallet(0x71); }
ztest::RawWallet payer() { return ztest::RawWallet(0x72); }

int prepare(const std::string& data_dir) {
  const ztypes::Amount coins = 1000 * ztypes::kUnitsPerCoin;
  return bench::prepare_funded_chain(data_dir, kChainId, {{emitter().native, coins}, {payer().native, coins}});
}

using Connection = bench::KeepAliveConnection;

std::string rpc(std::string_view method, std::string_view params) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", method, params);
}

// The text of the answer's string member `name` ("" when there is none).
std::string member(const std::string& answer, std::string_view name) {
  const std::string key = fmt::format("\"{}\":\"", name);
  const auto at = answer.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  return answer.substr(start, answer.find('"', start) - start);
}

std::string send(Connection& conn, const ztest::RawWallet& wallet, const ztest::RawWallet::Tx& tx) {
  const std::string raw = "0x" + ztypes::hex_encode(wallet.sign(tx, kChainId));
  return conn.post_ok(rpc("eth_sendRawTransaction", "[\"" + raw + "\"]"));
}

int make_block(std::uint16_t port, std::size_t logs) {
  Connection conn(port);
  const ztest::RawWallet wallet = emitter();
  std::uint64_t nonce = std::stoull(member(conn.post_ok(rpc("eth_getTransactionCount", "[\"" + wallet.evm + "\"]")), "result"), nullptr, 16);
  // Emits as many LOG0 as its call data's first word says (about 405 gas each).
  const auto runtime = *ztypes::hex_decode("5f355b5f5fa0600190038060025700");
  std::vector<std::uint8_t> init = {0x60, static_cast<std::uint8_t>(runtime.size()), 0x60, 0x0c, 0x60, 0x00, 0x39,
                                    0x60, static_cast<std::uint8_t>(runtime.size()), 0x60, 0x00, 0xf3};
  init.insert(init.end(), runtime.begin(), runtime.end());
  const std::string deployed = member(send(conn, wallet, {.nonce = nonce++, .gas_limit = 200'000, .data = init}), "result");
  const std::string receipt = conn.post_ok(rpc("eth_getTransactionReceipt", "[\"" + deployed + "\"]"));
  const std::string contract = member(receipt, "contractAddress");
  if (contract.size() != 42) return std::fprintf(stderr, "deploy: %s\n", receipt.c_str()), 1;
  std::vector<std::uint8_t> count(32, 0);
  for (int b = 0; b < 8; ++b) count[31 - b] = static_cast<std::uint8_t>(logs >> (8 * b));
  const std::string emitted =
      member(send(conn, wallet,
                  {.nonce = nonce++, .gas_limit = 30'000'000, .to = *ztypes::hex_decode(contract.substr(2)), .data = count}),
             "result");
  const std::string done = conn.post_ok(rpc("eth_getTransactionReceipt", "[\"" + emitted + "\"]"));
  if (member(done, "status") != "0x1") return std::fprintf(stderr, "emit: %s\n", done.substr(0, 300).c_str()), 1;
  std::printf("%s %s\n", member(done, "blockNumber").c_str(), contract.c_str());
  return 0;
}

std::uint64_t next_nonce(Connection& conn, const ztest::RawWallet& wallet) {
  return std::stoull(member(conn.post_ok(rpc("eth_getTransactionCount", "[\"" + wallet.evm + "\"]")), "result"), nullptr,
                     16);
}

int small_blocks(std::uint16_t port, const std::string& contract, std::size_t blocks) {
  Connection conn(port);
  const ztest::RawWallet wallet = emitter();
  std::uint64_t nonce = next_nonce(conn, wallet);
  std::vector<std::uint8_t> one(32, 0);
  one[31] = 1;
  std::string first, last;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::string hash =
        member(send(conn, wallet, {.nonce = nonce++, .gas_limit = 100'000, .to = *ztypes::hex_decode(contract.substr(2)), .data = one}),
               "result");
    if (hash.empty()) return std::fprintf(stderr, "small block %zu refused\n", b), 1;
    if (b == 0 || b + 1 == blocks)
      (b == 0 ? first : last) = member(conn.post_ok(rpc("eth_getTransactionReceipt", "[\"" + hash + "\"]")), "blockNumber");
  }
  std::printf("%s %s\n", first.c_str(), last.empty() ? first.c_str() : last.c_str());
  return 0;
}

int big_transaction(std::uint16_t port, std::size_t bytes) {
  Connection conn(port);
  const ztest::RawWallet wallet = emitter();
  const std::string hash = member(send(conn, wallet,
                                       {.nonce = next_nonce(conn, wallet), .gas_limit = 21'000 + 16 * bytes,
                                        .to = std::vector<std::uint8_t>(20, 0x42), .data = std::vector<std::uint8_t>(bytes, 0x01)}),
                                  "result");
  const std::string receipt = conn.post_ok(rpc("eth_getTransactionReceipt", "[\"" + hash + "\"]"));
  if (member(receipt, "blockNumber").empty()) return std::fprintf(stderr, "big: %s\n", receipt.substr(0, 300).c_str()), 1;
  std::printf("%s %s\n", hash.c_str(), member(receipt, "blockNumber").c_str());
  return 0;
}

struct Times {
  std::vector<double> ms;
  std::size_t failed = 0;
  std::string line(const char* name) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
    return fmt::format("{:<16} answers={:<6} failed={} p50_ms={:.1f} p99_ms={:.1f} max_ms={:.1f}", name, ms.size(),
                       failed, at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back());
  }
};

// Runs `request` one at a time until `stop`, timing each answer it calls good.
template <class Request>
Times timed(const std::atomic<bool>& stop, Request&& request) {
  Times times;
  while (!stop) {
    const auto start = Clock::now();
    const bool good = request();
    if (good)
      times.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    else
      ++times.failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return times;
}

int run(std::uint16_t port, const std::string& read, std::size_t readers, int seconds, const std::string& receipt) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> answers{0}, refused{0}, bytes{0};
  std::mutex refusal_mu;
  std::string first_refusal;
  const auto split = read.find('=');
  if (split == std::string::npos) return std::fprintf(stderr, "a read is method=params\n"), 2;
  const std::string query = rpc(read.substr(0, split), read.substr(split + 1));
  std::vector<std::thread> reading;
  for (std::size_t r = 0; r < readers; ++r)
    reading.emplace_back([&] {
      Connection conn(port);
      while (!stop) {
        const std::string answer = conn.post_ok(query);
        if (answer.find(R"("result":)") != std::string::npos && answer.find(R"("result":null)") == std::string::npos) {
          ++answers;
          bytes += answer.size();
        } else {
          ++refused;
          if (answer.empty()) return;
          std::lock_guard lock(refusal_mu);
          if (first_refusal.empty()) first_refusal = answer.substr(0, 200);
        }
      }
    });
  // The readers have their first answers under way before anything is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(readers ? 1000 : 0));

  const ztest::RawWallet wallet = payer();
  Times numbers, transfers;
  std::thread number_client([&] {
    Connection conn(port);
    numbers = timed(stop, [&] { return !member(conn.post_ok(rpc("eth_blockNumber", "[]")), "result").empty(); });
  });
  std::thread transfer_client([&] {
    Connection conn(port);
    std::uint64_t nonce =
        std::stoull(member(conn.post_ok(rpc("eth_getTransactionCount", "[\"" + wallet.evm + "\"]")), "result"), nullptr, 16);
    std::uint64_t n = 0;
    transfers = timed(stop, [&] {
      std::vector<std::uint8_t> to(20, 0);
      to[19] = static_cast<std::uint8_t>(++n);
      const bool sent = !member(send(conn, wallet, {.nonce = nonce, .to = to, .value = 1}), "result").empty();
      nonce += sent;
      return sent;
    });
  });
  Times known_polls, unknown_polls;
  std::thread poll_client;
  if (!receipt.empty())
    poll_client = std::thread([&] {
      Connection conn(port);
      const std::string unknown = "0x" + std::string(63, '0') + "1";
      bool known = false;
      Times* each[2] = {&unknown_polls, &known_polls};
      while (!stop) {
        known = !known;
        Times& times = *each[known];
        const auto at = Clock::now();
        const std::string answer = conn.post_ok(rpc("eth_getTransactionReceipt", "[\"" + (known ? receipt : unknown) + "\"]"));
        // Every poll is timed, a refusal too: a wallet waits for it as long.
        times.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
        if (answer.find(known ? R"("result":{)" : R"("result":null)") == std::string::npos) ++times.failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  number_client.join();
  transfer_client.join();
  if (poll_client.joinable()) poll_client.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : reading) t.join();
  std::printf("== %zu reader%s\n", readers, readers == 1 ? "" : "s");
  if (readers)
    std::printf("   reads            answers=%zu (%.1f/s, %.2f MB each) refused=%zu\n", answers.load(),
                static_cast<double>(answers) / elapsed,
                answers ? static_cast<double>(bytes) / static_cast<double>(answers) / 1e6 : 0.0, refused.load());
  if (!first_refusal.empty()) std::printf("   first refusal: %s\n", first_refusal.c_str());
  std::printf("   %s\n   %s\n", numbers.line("eth_blockNumber").c_str(), transfers.line("transfer").c_str());
  if (!receipt.empty())
    std::printf("   %s\n   %s\n", known_polls.line("receipt stored").c_str(), unknown_polls.line("receipt unknown").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "prepare" && argc == 4) return prepare(argv[2]);
  if (command == "block" && argc == 4)
    return make_block(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoull(argv[3]));
  if (command == "small" && argc == 5)
    return small_blocks(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], std::stoull(argv[4]));
  if (command == "big" && argc == 4)
    return big_transaction(static_cast<std::uint16_t>(std::stoi(argv[2])), std::stoull(argv[3]));
  if (command == "run" && (argc == 6 || argc == 7))
    return run(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], std::stoull(argv[4]), std::stoi(argv[5]),
               argc == 7 ? argv[6] : "");
  std::fprintf(stderr,
               "usage: %s prepare <data dir> <signers> | block <port> <logs> | small <port> <contract> <blocks> | "
               "big <port> <bytes> | run <port> <method=params> <readers> <seconds> [<receipt hash>]\n",
               argv[0]);
  return 2;
}
