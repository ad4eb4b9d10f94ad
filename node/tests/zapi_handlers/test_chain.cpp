/*
 * Builds the fixtures the handler tests share: deterministic signing keys, and a throwaway chain
 * over an in-memory store and a temporary directory. The chain is opened first and handed to a
 * node context, whose state and chain record the fixture keeps until teardown. RPC calls go
 * straight to the dispatcher with no HTTP layer between, while funding submits a transfer directly
 * to the chain.
 */
#include "test_chain.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "storage/memory_store.hpp"
#include "support/chain_on_files.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace zapi::testing {

namespace {
secp256k1_context* ctx() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  return c;
}
std::string hex(const unsigned char* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}
}  // namespace

// The secret is a run of consecutive bytes, so a seed gives the same address on every run: seed 0
// yields 1 to 32. Sums past 255 wrap to 0.
TestKey::TestKey(unsigned char seed) {
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<unsigned char>(seed + i + 1);
  ztypes::SecretKey32 key{};
  std::copy(std::begin(secret), std::end(secret), key.begin());
  auto pair = ztypes::key_pair_from_secret(key);
  address = ztypes::key_text_forms(pair.value()).native_address;
}

// Hashes the message with SHA-256 and signs the digest. The text is "zSig" plus 128 hex digits,
// 132 characters; the recovery id is not part of it. With no nonce function given, the library
// derives the nonce deterministically, so equal inputs sign alike.
std::string TestKey::sign(const std::vector<std::uint8_t>& message) const {
  const auto digest = ztypes::sha256(std::span<const std::uint8_t>(message.data(), message.size()));
  secp256k1_ecdsa_recoverable_signature sig;
  EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(ctx(), &sig, digest.data(), secret, nullptr, nullptr));
  unsigned char compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx(), compact, &recid, &sig);
  return "zSig" + hex(compact, 64);
}

std::string TestKey::sign(std::string_view message) const {
  return sign(std::vector<std::uint8_t>(message.begin(), message.end()));
}

TestChain::TestChain(std::int64_t now_seconds, bool with_evm_engine) : clock_(ztypes::UtcTime{now_seconds, 0}) {
  std::random_device rd;
  // Process id plus a random number keeps test processes running in parallel out of each other's
  // directories.
  dir_ = std::filesystem::temp_directory_path() / fmt::format("zapi-handlers-{}-{}", ::getpid(), rd());
  std::filesystem::create_directories(dir_);
  auto validators = std::make_shared<zchain::ValidatorSet>();
  validators->min_stake = ztypes::Amount{1000} * ztypes::kUnitsPerCoin;
  zchain::ChainEnv env;
  // The environment holds pointers to this fixture's own clock and log, so both must outlive the
  // opened chain.
  env.clock = &clock_;
  env.log = &log_;
  env.chain_id = 1383295057;
  if (with_evm_engine) env.evm_factory = [] { return zvm::make_zvm_executor(); };
  auto opened = ztest::open_chain_on_files(validators, std::make_shared<storage::MemoryStore>(), dir_.string(), env);
  if (!opened.ok()) throw std::runtime_error("open_chain: " + opened.error());
  auto context = node::new_node_context(std::move(opened.value()));
  state_ = std::move(context.state);
  record_ = std::move(context.chain);
}

// State and chain record are released before their directory is deleted. The error_code overload
// keeps a failed removal from throwing out of the destructor.
TestChain::~TestChain() {
  state_.reset();
  record_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestChain::call(const std::string& method, const std::string& params_json, bool loopback) {
  JsonRpcRequest request;
  request.jsonrpc = "2.0";
  request.method = method;
  JsonReadError error;
  auto params = parse_json_text(params_json, &error);
  EXPECT_TRUE(params) << params_json;
  // Unparsable params fail the test but don't stop it: the call goes on with null params.
  request.params = params.value_or(json());
  request.id_text = "1";
  RpcContext ctx;
  ctx.loopback_caller = loopback;
  return write_jsonrpc_response(dispatch_rpc(*state_, request, ctx).second);
}

nlohmann::json TestChain::call_json(const std::string& method, const std::string& params_json, bool loopback) {
  return nlohmann::json::parse(call(method, params_json, loopback));
}

void TestChain::fund(const std::string& address, ztypes::Amount amount) {
  ztx::ZTx tx;
  tx.sender = std::string(zcore::kTreasuryAddress);
  tx.receiver = address;
  tx.amount = amount;
  tx.nonce = chain().height;
  auto done = zchain::submit_transfer(chain(), tx, true);
  // A fatal assertion returns only from this function, so the calling test runs on after a failed
  // transfer.
  ASSERT_TRUE(done.ok()) << done.error();
}

}  // namespace zapi::testing
