// Durable transfers over HTTP, for bench/durable.sh.
//   durable_bench prepare <data dir> <signers>
//     a fresh chain whose signers (secret keys 1..signers) hold 1,000 coins each
//   durable_bench run <port> <signers> <transfers> <in flight>
//     signs the transfers first (signer i % signers, nonces from the clock),
//     then posts them to /jsonrpc over that many keep-alive connections, each
//     waiting for its answer before the next; prints the transfers per second,
//     the median and 99th-percentile answer times, and how many answers a
//     relay gave before its primary's block had reached it
//   durable_bench level <primary port> <peer port>...
//     reads the primary's height, then how long until every peer holds it
//     (polled every 5 ms, up to 10 s)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../support/funded_chain.hpp"
#include "../support/keep_alive_connection.hpp"
#include "util/console.hpp"
#include "storage/chain_files.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/zsign.hpp"

namespace {

// Signer i's key is the number i + 1, written big-endian into the last 8 bytes with the rest zero:
// i = 255 gives key[30] = 1 and key[31] = 0. `prepare` and `run` both derive keys from the index
// alone, so a change here needs a freshly prepared data directory.
ztypes::SecretKey32 secret_of(std::size_t i) {
  ztypes::SecretKey32 key{};
  for (int b = 0; b < 8; ++b) key[31 - b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
  return key;
}

// The same text is credited in `prepare` and named as sender in `run`; the two must match or the
// transfers come from accounts without coins.
std::string address_of(const ztypes::SecretKey32& key) {
  auto pair = ztypes::key_pair_from_secret(key);
  return ztypes::native_address_text(ztypes::public_key_to_address(pair.value().public_key));
}

// `signers` must be at least the count later given to `run`, since signers beyond it are credited
// nothing here.
int prepare(const std::string& data_dir, std::size_t signers) {
  std::vector<std::pair<std::string, ztypes::Amount>> credits;
  for (std::size_t i = 0; i < signers; ++i) credits.emplace_back(address_of(secret_of(i)), 1000 * ztypes::kUnitsPerCoin);
  return bench::prepare_funded_chain(data_dir, 1383295057, credits);
}

using Connection = bench::KeepAliveConnection;

// Signs everything first, then times only the posting. `signers` must not be zero when there are
// transfers, because the sender is picked with i % signers.
int run(std::uint16_t port, std::size_t signers, std::size_t transfers, std::size_t in_flight) {
  std::vector<ztypes::SecretKey32> keys;
  std::vector<std::string> senders;
  for (std::size_t i = 0; i < signers; ++i) {
    keys.push_back(secret_of(i));
    senders.push_back(address_of(keys.back()));
  }
  // Nonces from the clock, so runs against the same data never repeat an id.
  const auto base = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  // Sized up front so that each signing thread can fill its own elements without a lock and
  // without the vector moving.
  std::vector<std::string> bodies(transfers);
  const auto sign_start = std::chrono::steady_clock::now();
  std::vector<std::thread> signing;
  // hardware_concurrency may return 0 when it cannot tell, and at least one worker is needed to
  // sign anything.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned w = 0; w < workers; ++w)
    signing.emplace_back([&, w] {
      // Workers stride through the indexes: with 4 workers, worker 1 signs 1, 5, 9 and so on, so
      // no two write the same body.
      for (std::size_t i = w; i < transfers; i += workers) {
        const std::size_t s = i % signers;
        // Recipients cycle through 1,000 addresses: i = 1234 pays the one ending in 20000ea
        // (0x2000000 + 234). Adding i to the clock's base keeps the nonces within a run distinct.
        ztx::ZTx tx{senders[s], fmt::format("zPub{:040x}", 0x2000000 + i % 1000), 1000, 1000, base + i, "", {}};
        // The entropy is the transfer's index in its first 8 bytes, so it differs between the
        // transfers of a run and needs no random source.
        std::array<std::uint8_t, 32> entropy{};
        for (int b = 0; b < 8; ++b) entropy[b] = static_cast<std::uint8_t>(i >> (8 * b));
        // The bytes to sign are taken while the signature is still empty, and the JSON is built
        // only after it is set, so that the body carries it.
        const auto bytes = ztx::signing_bytes(tx);
        tx.signature = ztypes::sign_message(bytes, keys[s], entropy).value();
        std::string json;
        ztx::tx_to_json(tx, json);
        bodies[i] = R"({"jsonrpc":"2.0","method":"submit_transaction","params":)" + json + R"(,"id":1})";
      }
    });
  // Signing must be over before the clients start: they read `bodies` without a lock, and the
  // timed part should hold no signing work.
  for (auto& t : signing) t.join();
  std::fprintf(stderr, "signed %zu transfers in %.1f s\n", transfers,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - sign_start).count());

  // `next` is the clients' shared queue; the other three are tallies they add to from their own
  // threads.
  std::atomic<std::size_t> next{0}, confirmed{0}, refused{0}, unsynced{0};
  std::string first_refusal;
  std::mutex refusal_mu;
  std::vector<double> answer_ms(transfers, 0);
  std::vector<std::thread> clients;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t c = 0; c < in_flight; ++c)
    clients.emplace_back([&] {
      Connection conn(port);
      // A client that cannot connect counts as one refusal and takes no transfer, leaving them all
      // to the other clients.
      if (!conn.ok()) return void(++refused);
      // fetch_add gives each index to exactly one client, so no transfer is posted twice and each
      // client writes its own elements of `answer_ms`.
      for (std::size_t i; (i = next.fetch_add(1)) < transfers;) {
        const auto sent = std::chrono::steady_clock::now();
        const Connection::Answer answer = conn.post(bodies[i]);
        answer_ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
        if (answer.unsynced) ++unsynced;
        // A JSON-RPC error can arrive with HTTP status 200, so the body must say confirmed too.
        // The match is literal: a space after the colon would count as refused.
        if (answer.status == 200 && answer.body.find(R"("status":"confirmed")") != std::string::npos) {
          ++confirmed;
        } else {
          ++refused;
          std::lock_guard lock(refusal_mu);
          // Only the first refusal to take the lock is kept, cut to 200 bytes, as a sample for
          // stderr.
          if (first_refusal.empty()) first_refusal = fmt::format("{} {}", answer.status, answer.body.substr(0, 200));
          // On status 0 the client stops; transfers not yet taken are left to the clients still
          // running.
          if (answer.status == 0) return;
        }
      }
    });
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Sorting breaks the link between a time and its transfer, so it waits until the clients have
  // joined.
  std::sort(answer_ms.begin(), answer_ms.end());
  // Picks by rank without interpolating: of 1,000 sorted times, at(0.99) reads index 990. The min
  // keeps a q of 1 inside the vector.
  auto at = [&](double q) { return answer_ms.empty() ? 0.0 : answer_ms[std::min(answer_ms.size() - 1, std::size_t(q * answer_ms.size()))]; };
  // The rate counts confirmed transfers only, so refusals lower it.
  std::printf("transfers=%zu confirmed=%zu refused=%zu seconds=%.3f per_second=%.0f p50_ms=%.2f p99_ms=%.2f unsynced=%zu\n",
              transfers, confirmed.load(), refused.load(), seconds, static_cast<double>(confirmed) / seconds, at(0.5),
              at(0.99), unsynced.load());
  if (!first_refusal.empty()) std::fprintf(stderr, "first refusal: %s\n", first_refusal.c_str());
  // One refusal is enough for a failing exit code.
  return refused == 0 ? 0 : 1;
}

// The "height" of a node's newest block, none when it did not answer.
std::optional<std::uint64_t> height_of(Connection& conn) {
  const auto answer = conn.post(R"({"jsonrpc":"2.0","method":"get_latest_block","params":[],"id":1})");
  const auto& [status, body, unsynced] = answer;
  // Takes the first "height" in the text without parsing the JSON. The 9 added below is the length
  // of the key with its quotes and colon, and strtoull stops at the first character after the
  // digits.
  const auto at = body.find(R"("height":)");
  if (status != 200 || at == std::string::npos) return std::nullopt;
  return std::strtoull(body.c_str() + at + 9, nullptr, 10);
}

// The target is read once, so blocks the primary adds later do not move the goal.
int level(std::uint16_t primary_port, const std::vector<std::uint16_t>& peer_ports) {
  Connection primary(primary_port);
  const auto target = height_of(primary);
  if (!target) return std::fprintf(stderr, "the primary did not answer\n"), 1;
  std::vector<std::unique_ptr<Connection>> peers;
  for (auto port : peer_ports) peers.push_back(std::make_unique<Connection>(port));
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::seconds(10);
  std::vector<std::uint64_t> heights(peers.size(), 0);
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      // A peer that has reached the target is not asked again and leaves `all` as it is.
      if (heights[i] >= *target) continue;
      // No answer counts as height 0: the peer is behind for this round and is asked again in the
      // next.
      heights[i] = height_of(*peers[i]).value_or(0);
      all = all && heights[i] >= *target;
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after a whole round of peers, so there is at least one round, and a slow one can end
    // past the limit.
    if (all || now > limit) {
      std::string behind;
      // The min stops the unsigned subtraction from wrapping when a peer is ahead: with target
      // 100, a peer at 97 gives 3 and one at 103 gives 0.
      for (auto h : heights) behind += fmt::format(" {}", *target - std::min(h, *target));
      // A time of -1 means the limit passed first. Skipping one character drops the leading space
      // of `behind`, which is there because main asks for at least one peer.
      std::printf("primary_height=%llu peers_level_after_ms=%.0f peers_behind_by=%s\n",
                  static_cast<unsigned long long>(*target),
                  all ? std::chrono::duration<double, std::milli>(now - start).count() : -1.0, behind.c_str() + 1);
      return all ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "prepare" && argc == 4) return prepare(argv[2], std::stoul(argv[3]));
  if (what == "run" && argc == 6)
    return run(static_cast<std::uint16_t>(std::stoul(argv[2])), std::stoul(argv[3]), std::stoul(argv[4]),
               std::stoul(argv[5]));
  if (what == "level" && argc >= 4) {
    std::vector<std::uint16_t> peers;
    for (int i = 3; i < argc; ++i) peers.push_back(static_cast<std::uint16_t>(std::stoul(argv[i])));
    return level(static_cast<std::uint16_t>(std::stoul(argv[2])), peers);
  }
  std::fprintf(stderr,
               "usage: %s prepare <data dir> <signers>\n       %s run <port> <signers> <transfers> <in flight>\n"
               "       %s level <primary port> <peer port>...\n",
               argv[0], argv[0], argv[0]);
  // Exit code 2 marks wrong usage, apart from the 1 of a command that ran and failed.
  return 2;
}
