// 0x0a: KZG point evaluation (EIP-4844). The proof check is c-kzg's, against
// the trusted setup it ships.
#include <eip4844/eip4844.h>

#include <algorithm>
#include <cstring>

#include <cryptopp/sha.h>

#include "zcore/zvm/engine/precompiles_internal.hpp"

namespace zvm::precompiles::detail {

namespace {

constexpr std::uint64_t kPointEvaluationGas = 50'000;
constexpr std::uint8_t kVersionedHashVersionKzg = 0x01;

// The success output: FIELD_ELEMENTS_PER_BLOB (4096) and BLS_MODULUS, each a
// 32-byte big-endian word.
constexpr std::uint8_t kSuccessOutput[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10, 0x00,
    0x73, 0xed, 0xa7, 0x53, 0x29, 0x9d, 0x7d, 0x48, 0x33, 0x39, 0xd8, 0x08, 0x09, 0xa1, 0xd8, 0x05,
    0x53, 0xbd, 0xa4, 0x02, 0xff, 0xfe, 0x5b, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01};

// The commitment's versioned hash: 0x01 then the last 31 bytes of its SHA-256.
bool versioned_hash_matches(const std::uint8_t* versioned_hash, const std::uint8_t* commitment) {
  std::uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256().CalculateDigest(digest, commitment, 48);
  digest[0] = kVersionedHashVersionKzg;
  return std::memcmp(digest, versioned_hash, sizeof digest) == 0;
}

// Checks that the polynomial committed to takes the value y at z. c-kzg's
// check reads only [s]G2 of the setup, so only that part is filled in: the
// whole setup would cost seconds to load for nothing.
bool proof_holds(const std::uint8_t* z, const std::uint8_t* y, const std::uint8_t* commitment,
                 const std::uint8_t* proof) {
  g2_t setup_g2[2];
  for (std::size_t i = 0; i < 2; ++i) {
    blst_p2_affine affine;
    if (blst_p2_uncompress(&affine, kKzgSetupG2[i]) != BLST_SUCCESS) return false;
    blst_p2_from_affine(&setup_g2[i], &affine);
  }
  KZGSettings settings{};
  settings.g2_values_monomial = setup_g2;
  Bytes48 commitment_bytes, proof_bytes;
  Bytes32 z_bytes, y_bytes;
  std::memcpy(commitment_bytes.bytes, commitment, 48);
  std::memcpy(proof_bytes.bytes, proof, 48);
  std::memcpy(z_bytes.bytes, z, 32);
  std::memcpy(y_bytes.bytes, y, 32);
  bool ok = false;
  // Points off the curve or the subgroup, and field elements of z and y at or
  // above the modulus, are refused by the check itself.
  return verify_kzg_proof(&ok, &commitment_bytes, &z_bytes, &y_bytes, &proof_bytes, &settings) == C_KZG_OK && ok;
}

}  // namespace

PrecompileResult point_evaluation(std::span<const std::uint8_t> in, std::uint64_t gas_limit) {
  if (gas_limit < kPointEvaluationGas || in.size() != 192) return {};
  const std::uint8_t* versioned_hash = in.data();
  const std::uint8_t* z = in.data() + 32;
  const std::uint8_t* y = in.data() + 64;
  const std::uint8_t* commitment = in.data() + 96;
  const std::uint8_t* proof = in.data() + 144;
  if (!versioned_hash_matches(versioned_hash, commitment)) return {};
  if (!proof_holds(z, y, commitment, proof)) return {};
  return PrecompileResult{true, kPointEvaluationGas,
                          std::vector<std::uint8_t>(std::begin(kSuccessOutput), std::end(kSuccessOutput))};
}

}  // namespace zvm::precompiles::detail
