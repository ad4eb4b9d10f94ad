#include "support/raw_wallet.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <stdexcept>

#include "zcore/ztx/rlp.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace ztest {

namespace {

secp256k1_context* signing_context() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  return ctx;
}

struct Signature {
  int recovery_id = 0;
  RawWallet::Bytes r, s;  // big-endian, leading zeros dropped
};

Signature sign_digest(const unsigned char* secret, const ztypes::Digest32& digest) {
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_sign_recoverable(signing_context(), &sig, digest.data(), secret, nullptr, nullptr))
    throw std::runtime_error("sign failed");
  unsigned char compact[64];
  Signature out;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(signing_context(), compact, &out.recovery_id, &sig);
  auto trimmed = [](const unsigned char* p) {
    RawWallet::Bytes b(p, p + 32);
    while (!b.empty() && b.front() == 0) b.erase(b.begin());
    return b;
  };
  out.r = trimmed(compact);
  out.s = trimmed(compact + 32);
  return out;
}

}  // namespace

RawWallet::RawWallet(unsigned char seed) {
  for (auto& b : secret) b = seed;
  secp256k1_pubkey key;
  if (!secp256k1_ec_pubkey_create(signing_context(), &key, secret)) throw std::runtime_error("bad key");
  unsigned char full[65];
  size_t len = sizeof(full);
  secp256k1_ec_pubkey_serialize(signing_context(), full, &len, &key, SECP256K1_EC_UNCOMPRESSED);
  ztypes::PublicKey64 xy;
  std::copy(full + 1, full + 65, xy.begin());
  const auto address = ztypes::public_key_to_address(xy);
  native = ztypes::native_address_text(address);
  evm = "0x" + ztypes::hex_encode(address);
}

RawWallet::Bytes RawWallet::sign(const Tx& tx, std::optional<std::uint64_t> chain_id) const {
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

RawWallet::Bytes RawWallet::sign_typed(ztx::RawEthTx tx) const {
  auto payload = ztx::raw_signing_payload(tx, tx.chain_id);
  if (!payload) throw std::runtime_error(payload.error());
  const Signature sig = sign_digest(secret, ztypes::keccak_256(payload->first));
  tx.v = static_cast<std::uint64_t>(sig.recovery_id);
  tx.r = sig.r;
  tx.s = sig.s;
  return ztx::encode_raw_eth_tx(tx);
}

}  // namespace ztest
