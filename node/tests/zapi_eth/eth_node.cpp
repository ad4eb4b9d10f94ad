/*
 * Runs a whole chain and its JSON-RPC dispatcher inside a test process, on an in-memory store and
 * a fixed clock. Requests go through call(), which result(), send() and deploy() build on, while
 * fund() and place_code() change the chain directly. The store, the clock and the log outlive
 * reopen(), which replaces the state and the chain record, so references taken from either one
 * beforehand must be fetched again.
 */
#include "eth_node.hpp"

#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/memory_store.hpp"
#include "support/chain_on_files.hpp"
#include "zapi/rpc/call_runner.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hex.hpp"

namespace zapi::eth_testing {

EthNode::EthNode(NodeOptions options) : options_(options), clock_(ztypes::UtcTime{1772712000, 0}) {
  std::random_device rd;
  // The process id and a random number keep test processes that run at the same time out of each
  // other's directories.
  dir_ = std::filesystem::temp_directory_path() / fmt::format("zapi-eth-{}-{}", ::getpid(), rd());
  std::filesystem::create_directories(dir_);
  store_ = std::make_shared<storage::MemoryStore>();
  reopen();
}

EthNode::~EthNode() {
  state_.reset();
  // With an error code, remove_all reports a file system failure without throwing; an exception
  // leaving a destructor would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void EthNode::reopen() {
  state_.reset();
  auto validators = std::make_shared<zchain::ValidatorSet>();
  validators->min_stake = ztypes::Amount{1000} * ztypes::kUnitsPerCoin;
  zchain::ChainEnv env;
  env.clock = &clock_;
  env.log = &log_;
  env.chain_id = options_.chain_id;
  env.block_window = options_.window;
  if (options_.engine) env.evm_factory = [] { return zvm::make_zvm_executor(); };
  auto opened = ztest::open_chain_on_files(validators, store_, dir_.string(), env);
  if (!opened.ok()) throw std::runtime_error("open_chain: " + opened.error());
  auto context = node::new_node_context(std::move(opened.value()));
  state_ = std::move(context.state);
  record_ = std::move(context.chain);
  // Calls end by their gas here, however slowly a loaded machine runs them
  // (at the lowest priority); a test of the time limit sets its own.
  zapi::CallLimits limits = state_->rpc->calls.limits();
  // The other limits are read from the runner first and written back unchanged. This runs at each
  // reopen, so a test's own time limit has to be set again after one.
  limits.time_limit = std::chrono::hours(1);
  state_->rpc->calls.set_limits(limits);
}

zchain::Blockchain& EthNode::chain() {
  // Tests drive the chain from one thread, so the reference may outlive the lock.
  return record_->change([](zchain::Blockchain& chain) -> zchain::Blockchain& { return chain; });
}

// The answer is written out and parsed again, so tests see what a client would receive; the status
// is dropped. params_json has to be valid JSON, since json::parse throws otherwise.
json EthNode::call(const std::string& method, const std::string& params_json) {
  JsonRpcRequest request;
  request.jsonrpc = "2.0";
  request.method = method;
  request.params = json::parse(params_json);
  request.id = 1;
  request.id_text = "1";
  auto [status, answer] = dispatch_rpc(*state_, request);
  return json::parse(write_jsonrpc_response(answer));
}

json EthNode::result(const std::string& method, const std::string& params_json) {
  json answer = call(method, params_json);
  // EXPECT lets the test run on, so after an error answer the caller gets a null value.
  EXPECT_FALSE(answer.contains("error")) << method << " " << params_json << " -> " << answer.dump();
  return answer.value("result", json());
}

void EthNode::fund(const std::string& address, ztypes::Amount amount) {
  auto s = zchain::credit_from_treasury(chain(), {{address, amount}});
  ASSERT_TRUE(s.ok()) << s.error();
}

std::string EthNode::send(const Wallet& wallet, const Wallet::Tx& tx) {
  const json answer = call("eth_sendRawTransaction", "[" + q(hex0x(wallet.sign(tx, kChainId))) + "]");
  EXPECT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
  return answer.value("result", "");
}

std::string EthNode::deploy(const Wallet& wallet, std::uint64_t& nonce, const Bytes& runtime) {
  // The nonce moves on even if the send fails. The receipt is asked for at once, which needs the
  // transaction sealed by the time send() returns.
  const std::string hash = send(wallet, {.nonce = nonce++, .gas_limit = 200'000, .data = deployer(runtime)});
  return result("eth_getTransactionReceipt", "[" + q(hash) + "]")["contractAddress"];
}

Snapshot snapshot(zchain::Blockchain& chain) {
  return Snapshot{chain.ledger.balances, chain.height, zchain::compute_state_root(chain)};
}

std::string hex0x(const Bytes& bytes) { return "0x" + ztypes::hex_encode(bytes); }

std::string place_code(EthNode& node, std::uint8_t n, const std::string& code) {
  zvm::Address a{};
  a[19] = n;
  zvm::put_account(*zvm::evm_state_of(*node.chain().evm), a,
                   zvm::EvmAccount{1, {}, zvm::make_code(*ztypes::hex_decode(code))});
  return "0x" + ztypes::hex_encode(a);
}

Bytes address_bytes(const std::string& evm) { return *ztypes::hex_decode(std::string_view(evm).substr(2)); }

std::uint64_t quantity(const json& v) { return std::stoull(v.get<std::string>().substr(2), nullptr, 16); }

Bytes deployer(const Bytes& runtime) {
  // This prefix is 12 bytes long, and 0x0c is that length: the offset at which the appended
  // runtime starts. The runtime's size has one byte to fit in, hence the limit of 255.
  Bytes init = {0x60, static_cast<std::uint8_t>(runtime.size()), 0x60, 0x0c, 0x60, 0x00, 0x39,
                0x60, static_cast<std::uint8_t>(runtime.size()), 0x60, 0x00, 0xf3};
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

Bytes count_word(std::size_t n) {
  Bytes word(32, 0);
  // The word is big-endian: 12,000 is 0x2ee0, so byte 30 gets 0x2e and byte 31 gets 0xe0.
  word[30] = static_cast<std::uint8_t>(n >> 8);
  word[31] = static_cast<std::uint8_t>(n & 0xff);
  return word;
}

Bytes log_emitter() { return *ztypes::hex_decode("5f355f5fa100"); }

Bytes log_looper() { return *ztypes::hex_decode("5f355b5f5fa0600190038060025700"); }

}  // namespace zapi::eth_testing
