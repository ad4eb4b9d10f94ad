#include "eth_node.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/memory_store.hpp"
#include "support/chain_on_files.hpp"
#include "zapi/handlers/jsonrpc.hpp"
#include "zcore/ztx/rlp.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace zapi::eth_testing {

EthNode::EthNode(NodeOptions options) : options_(options), clock_(ztypes::UtcTime{1772712000, 0}) {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / fmt::format("zapi-eth-{}-{}", ::getpid(), rd());
  std::filesystem::create_directories(dir_);
  store_ = std::make_shared<storage::MemoryStore>();
  reopen();
}

EthNode::~EthNode() {
  state_.reset();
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
  state_ = std::make_shared<AppState>();
  state_->chain = std::make_shared<Shared<zchain::Blockchain>>(std::move(opened.value()));
}

zchain::Blockchain& EthNode::chain() {
  // Tests drive the chain from one thread, so the reference may outlive the lock.
  return state_->chain->with([](zchain::Blockchain& chain) -> zchain::Blockchain& { return chain; });
}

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
  EXPECT_FALSE(answer.contains("error")) << method << " " << params_json << " -> " << answer.dump();
  return answer.value("result", json());
}

void EthNode::fund(const std::string& address, ztypes::Amount amount) {
  auto s = zchain::credit_from_treasury(chain(), {{address, amount}});
  ASSERT_TRUE(s.ok()) << s.error();
}

Wallet::Wallet(unsigned char seed) {
  for (auto& b : secret) b = seed;
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  secp256k1_pubkey key;
  if (!secp256k1_ec_pubkey_create(ctx, &key, secret)) throw std::runtime_error("bad key");
  unsigned char full[65];
  size_t len = sizeof(full);
  secp256k1_ec_pubkey_serialize(ctx, full, &len, &key, SECP256K1_EC_UNCOMPRESSED);
  ztypes::PublicKey64 xy;
  std::copy(full + 1, full + 65, xy.begin());
  const auto address = ztypes::public_key_to_address(xy);
  native = ztypes::native_address_text(address);
  evm = "0x" + ztypes::hex_encode(address);
}

namespace {

struct Signature {
  int recovery_id = 0;
  Bytes r, s;  // big-endian, leading zeros dropped
};

Signature sign_digest(const unsigned char* secret, const ztypes::Digest32& digest) {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), secret, nullptr, nullptr))
    throw std::runtime_error("sign failed");
  unsigned char compact[64];
  Signature out;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &out.recovery_id, &sig);
  auto trimmed = [](const unsigned char* p) {
    Bytes b(p, p + 32);
    while (!b.empty() && b.front() == 0) b.erase(b.begin());
    return b;
  };
  out.r = trimmed(compact);
  out.s = trimmed(compact + 32);
  return out;
}

}  // namespace

Bytes Wallet::sign(const Tx& tx, std::optional<std::uint64_t> chain_id) const {
  using namespace ztx;
  std::vector<Bytes> items = {rlp_encode_u64(tx.nonce), rlp_encode_u128(tx.gas_price), rlp_encode_u64(tx.gas_limit),
                              rlp_encode_bytes(tx.to),  rlp_encode_u128(tx.value),     rlp_encode_bytes(tx.data)};
  std::vector<Bytes> unsigned_items = items;
  if (chain_id) {
    unsigned_items.push_back(rlp_encode_u64(*chain_id));
    unsigned_items.push_back(rlp_encode_bytes({}));
    unsigned_items.push_back(rlp_encode_bytes({}));
  }
  const Signature sig = sign_digest(secret, ztypes::keccak_256(rlp_encode_list(unsigned_items)));
  const std::uint64_t v = chain_id ? *chain_id * 2 + 35 + sig.recovery_id : 27 + sig.recovery_id;
  items.push_back(rlp_encode_u64(v));
  items.push_back(rlp_encode_bytes(sig.r));
  items.push_back(rlp_encode_bytes(sig.s));
  return rlp_encode_list(items);
}

Bytes Wallet::sign_typed(ztx::RawEthTx tx) const {
  auto payload = ztx::raw_signing_payload(tx, tx.chain_id);
  if (!payload) throw std::runtime_error(payload.error());
  const Signature sig = sign_digest(secret, ztypes::keccak_256(payload->first));
  tx.v = static_cast<std::uint64_t>(sig.recovery_id);
  tx.r = sig.r;
  tx.s = sig.s;
  return ztx::encode_raw_eth_tx(tx);
}

Snapshot snapshot(zchain::Blockchain& chain) {
  return Snapshot{chain.balances, chain.height, zchain::compute_state_root(chain)};
}

std::string hex0x(const Bytes& bytes) { return "0x" + ztypes::hex_encode(bytes); }

Bytes address_bytes(const std::string& evm) { return *ztypes::hex_decode(std::string_view(evm).substr(2)); }

}  // namespace zapi::eth_testing
