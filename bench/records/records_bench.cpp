// Record hot paths: block encode + id, the signature check against bare
// libsecp256k1, and reading a stored block.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zblock/zblock_json.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace {

using namespace ztx;
using namespace zblock;

// Builds the same block for a given count on every run, so that figures can be compared between
// runs. The transactions differ in amount and nonce alone.
ZBlock block_of(std::size_t tx_count) {
  ZBlock b;
  b.index = 123456;
  b.previous_hash = "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";
  b.timestamp = {1772474400, 123'456'789};
  for (std::size_t i = 0; i < tx_count; ++i) {
    ZTx tx;
    tx.sender = "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf";
    tx.receiver = "zPub2c7536e3605d9c16a7a3d7b1898e529396a65c23";
    // Starting from Amount keeps the multiplication in that type rather than in a plain integer.
    tx.amount = ztypes::Amount{12345} * ztypes::kUnitsPerCoin + i;
    tx.fee = 1'000'000'000'000'000ULL;
    tx.nonce = i;
    // A filler with the length of a real signature: 128 hex digits for 64 bytes. It sets the size
    // of the record and is not meant to verify.
    tx.signature = "zSig" + std::string(128, 'a');
    b.transactions.push_back(tx);
  }
  b.validator_signature = "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf";
  b.stake_proof = b.previous_hash;
  b.state_root = b.previous_hash;
  return b;
}

void BM_EncodeAndHashBlock100(benchmark::State& state) {
  ZBlock b = block_of(100);
  for (auto _ : state) benchmark::DoNotOptimize(hash_block(b));
  // The block is encoded once more after the loop, just for its size, so the byte rate refers to
  // the encoded form.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encode_block_to_vec(b).size()));
}
BENCHMARK(BM_EncodeAndHashBlock100);

// Encoding without the hash; set against BM_EncodeAndHashBlock100 it shows how much of that time
// goes to the digest.
void BM_EncodeBlock100(benchmark::State& state) {
  ZBlock b = block_of(100);
  for (auto _ : state) benchmark::DoNotOptimize(encode_block_to_vec(b));
}
BENCHMARK(BM_EncodeBlock100);

void BM_Sha3OfBlock100Bytes(benchmark::State& state) {
  // Encoded once before the loop, so that the timing covers the digest alone.
  Bytes bytes = encode_block_to_vec(block_of(100));
  for (auto _ : state) benchmark::DoNotOptimize(ztypes::sha3_256(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha3OfBlock100Bytes);

// Key 1 over "abc" (recovery id 1: both ids are tried) and another message
// whose signature has recovery id 0.
const std::string kAddress = "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf";
const std::string kSigRecovery1 =
    "zSig75601b1385909ea698e3fd6e26e5fa5105127bd2299d3ab0b9d9f93df5b8b99c28ae7cc8f969e6b6fb1feac477818a75a46e8c364e88"
    "dfdc9880e1a5175c4bd1";

// No key memo is passed here, so the sender's key has to be recovered from the signature on each
// call.
void BM_VerifySignature_RecoveryId1(benchmark::State& state) {
  auto fixture = ztypes::verify_signature("abc", kSigRecovery1, kAddress);
  // Both tests are needed: the call can fail, or succeed and answer false. Either way the loop
  // would time a refusal.
  if (!fixture.ok() || !*fixture) return state.SkipWithError("fixture signature invalid");
  for (auto _ : state) benchmark::DoNotOptimize(ztypes::verify_signature("abc", kSigRecovery1, kAddress));
}
BENCHMARK(BM_VerifySignature_RecoveryId1);

// The same signature with its sender's key already known: one ECDSA verify.
void BM_VerifySignature_KnownKey(benchmark::State& state) {
  // Ignores the address and holds a single key, which is enough because every call here has the
  // same sender. It must not be shared between senders.
  struct OneKey final : ztypes::PublicKeyMemo {
    std::optional<ztypes::PublicKey64> key;
    std::optional<ztypes::PublicKey64> known_key(const ztypes::Address20&) override { return key; }
    void remember_key(const ztypes::Address20&, const ztypes::PublicKey64& k) override { key = k; }
  } keys;
  const std::string_view abc = "abc";
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  // This untimed call starts with an empty memo and fills it through remember_key. The test of
  // keys.key below confirms that, so the loop begins with the key known.
  auto fixture = ztypes::verify_signature(message, kSigRecovery1, kAddress, &keys);
  if (!fixture.ok() || !*fixture || !keys.key) return state.SkipWithError("fixture signature invalid");
  for (auto _ : state) benchmark::DoNotOptimize(ztypes::verify_signature(message, kSigRecovery1, kAddress, &keys));
}
BENCHMARK(BM_VerifySignature_KnownKey);

// The baseline for the verify benchmarks: one recovery and one verification, with the context, the
// hex decoding and the message digest prepared outside the timing.
void BM_BareRecoverAndVerify(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  // substr(4) drops the "zSig" prefix and leaves the 128 hex digits.
  auto sig = ztypes::hex_decode(kSigRecovery1.substr(4)).value();
  ztypes::Digest32 digest = ztypes::sha256("abc");
  int ok = 1;
  for (auto _ : state) {
    secp256k1_ecdsa_recoverable_signature rsig;
    // The recovery id is given as 1 because it is known for this signature, so a single recovery
    // is enough.
    secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig.data(), 1);
    secp256k1_pubkey key;
    // Both library calls return 1 on success, so one failure in any iteration leaves ok at 0 until
    // the check after the loop.
    ok &= secp256k1_ecdsa_recover(ctx, &key, &rsig, digest.data());
    secp256k1_ecdsa_signature plain;
    secp256k1_ecdsa_signature_parse_compact(ctx, &plain, sig.data());
    ok &= secp256k1_ecdsa_verify(ctx, &plain, digest.data(), &key);
    benchmark::DoNotOptimize(ok);
  }
  secp256k1_context_destroy(ctx);
  if (!ok) state.SkipWithError("a timed recovery or verification failed");
}
BENCHMARK(BM_BareRecoverAndVerify);

void BM_VerifySignature_RecoveryId0(benchmark::State& state) {
  // A signature with recovery id 0, made once here with libsecp256k1.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  // The secret is big-endian, so setting the last byte to 1 gives key 1, the one behind kAddress.
  ztypes::SecretKey32 secret{};
  secret[31] = 1;
  std::string message;
  std::string signature;
  // With no nonce function given, libsecp256k1 signs deterministically, and the same message would
  // give the same recovery id each time. The message therefore changes until an id of 0 turns up.
  for (int i = 0; signature.empty(); ++i) {
    message = "message " + std::to_string(i);
    ztypes::Digest32 digest = ztypes::sha256(message);
    secp256k1_ecdsa_recoverable_signature rsig;
    secp256k1_ecdsa_sign_recoverable(ctx, &rsig, digest.data(), secret.data(), nullptr, nullptr);
    std::uint8_t compact[64];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &recid, &rsig);
    // The id itself is not stored in the text, which leaves the verifier to find it.
    if (recid == 0) signature = "zSig" + ztypes::hex_encode(std::span<const std::uint8_t>(compact, 64));
  }
  secp256k1_context_destroy(ctx);
  if (auto v = ztypes::verify_signature(message, signature, kAddress); !v.ok() || !*v)
    return state.SkipWithError("fixture signature invalid");
  for (auto _ : state) benchmark::DoNotOptimize(ztypes::verify_signature(message, signature, kAddress));
}
BENCHMARK(BM_VerifySignature_RecoveryId0);

// The rate counts bytes of JSON text, not of the binary encoding, so it can't be set directly
// against the rates of the hashing benchmarks.
void BM_ReadStoredBlockJson100(benchmark::State& state) {
  std::string text = block_to_stored_json(block_of(100));
  for (auto _ : state) benchmark::DoNotOptimize(read_stored_block_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStoredBlockJson100);

// The reverse direction, from a block built once to its stored text; it reports time per block and
// no byte rate.
void BM_WriteStoredBlockJson100(benchmark::State& state) {
  ZBlock b = block_of(100);
  for (auto _ : state) benchmark::DoNotOptimize(block_to_stored_json(b));
}
BENCHMARK(BM_WriteStoredBlockJson100);

}  // namespace

// Supplies main(), which runs the benchmarks registered above and accepts the library's flags,
// such as --benchmark_filter to pick some of them.
BENCHMARK_MAIN();
