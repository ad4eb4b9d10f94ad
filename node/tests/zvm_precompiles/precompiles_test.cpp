// Precompiled contracts: published vectors, gas and failure rules, and a
// differential run against @ethereumjs/evm on state-test and generated inputs.
#include "zcore/zvm/engine/precompiles.hpp"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cryptopp/sha.h>

#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "support/prerequisite.hpp"

namespace {

using zvm::precompiles::PrecompileResult;
using zvm::precompiles::run_precompile;
using Bytes = std::vector<std::uint8_t>;

// Drops an optional 0x prefix before decoding. Bad hex records a test failure but doesn't stop the
// test: the caller goes on with empty bytes, so a typo in a vector is reported here, with the
// text, even where the case itself expects a refusal.
Bytes unhex(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  auto r = ztypes::hex_decode(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Bytes{};
}

std::string hex(const Bytes& b) { return ztypes::hex_encode(b); }

// Gives a 32-byte big-endian word as 64 hex digits: 48 zeros, then v padded to 16 digits, so
// word(27) ends in 1b. The buffer holds those 16 digits and the terminator.
std::string word(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(48, '0') + buf;
}

// The BN254 generators: G1 = (1, 2); G2 in EIP-197 order (x_im, x_re, y_im, y_re).
const std::string kG1 = word(1) + word(2);
const std::string kG2 =
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
// The field modulus. A coordinate has to lie in 0 to p - 1, so p itself is the smallest value to
// be refused.
const std::string kFieldP = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";
// The group order: r times G1 is the point at infinity, O. Its last hex digit is 1, which lets
// PairingBilinearity form r - 1 by changing that digit to 0.
const std::string kOrderR = "30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001";

// Id 0 means that the address is no precompile. The zero address, the first address past the range
// and an address with a stray high byte must all give it.
TEST(PrecompileId, OnlyLowAddressesOneToTen) {
  std::uint8_t a[20] = {};
  EXPECT_EQ(zvm::precompiles::precompile_id(a), 0);
  for (int i = 1; i <= 10; ++i) {
    a[19] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(zvm::precompiles::precompile_id(a), i);
  }
  a[19] = 11;
  EXPECT_EQ(zvm::precompiles::precompile_id(a), 0);
  // The last byte alone would name contract 1, but the first byte is set too. This fails if the
  // lookup reads only the low byte and ignores the other nineteen.
  a[19] = 1;
  a[0] = 1;
  EXPECT_EQ(zvm::precompiles::precompile_id(a), 0);
}

struct Vector {
  const char* name;
  int id;
  std::string input;
  std::uint64_t gas;      // expected gas when ok
  std::string output;     // expected output hex when ok
};

// Published vectors (digest standards, EIP-152, EIP-196/197, EIP-198).
TEST(Precompiles, KnownVectors) {
  // EIP-152 vector 5: BLAKE2b-512 of "abc" in one compression.
  const std::string blake_abc =
      "0000000c"
      "48c9bdf267e6096a3ba7ca8485ae67bb2bf894fe72f36e3cf1361d5f3af54fa5"
      "d182e6ad7f520e511f6c3e2b8c68059b6bbd41fbabd9831f79217e1319cde05b" +
      ("616263" + std::string(250, '0')) + "0300000000000000" + "0000000000000000" + "01";
  // The gas figures follow from input sizes rounded up to 32-byte words. SHA-256 costs 60 + 12 per
  // word, so 3 bytes cost 72; RIPEMD-160 costs 600 + 120 per word; identity costs 15 + 3 per word,
  // so 33 bytes are two words and cost 21. A pairing costs 45000 + 34000 per pair, hence 79000 for
  // one. BLAKE2F costs one gas per round.
  const std::vector<Vector> cases = {
      {"sha256 empty", 2, "", 60, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", 2, "616263", 72, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"ripemd160 empty", 3, "", 600,
       "0000000000000000000000009c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"ripemd160 abc", 3, "616263", 720,
       "0000000000000000000000008eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"identity 33 bytes", 4, std::string(66, 'a'), 21, std::string(66, 'a')},
      {"blake2f abc 12 rounds", 9, blake_abc, 12,
       "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
       "18d38aa8dbf1925ab92386edd4009923"},
      {"modexp 3^(p-1) mod p", 5,
       word(1) + word(32) + word(32) + "03" +
           "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e" +
           "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
       1360, word(1)},  // EIP-2565: 16 * 255 / 3
      {"modexp zero modulus", 5, word(1) + word(1) + word(2) + "02" + "03" + "0000", 200, "0000"},
      {"modexp empty", 5, "", 200, ""},
      {"ecadd G + G", 6, kG1 + kG1, 150,
       "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
       "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4"},
      {"ecadd empty input is O + O", 6, "", 150, std::string(128, '0')},
      {"ecmul G * 2", 7, kG1 + word(2), 6000,
       "030644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd3"
       "15ed738c0e0a7c92e7845f96b2ae9c0a68a6a449e3538fc7ff3ebf7a5a18a2c4"},
      {"ecmul G * r is O", 7, kG1 + kOrderR, 6000, std::string(128, '0')},
      {"pairing empty is true", 8, "", 45000, word(1)},
      {"pairing e(G1, G2) is not 1", 8, kG1 + kG2, 79000, word(0)},
      {"pairing with O in G1", 8, std::string(128, '0') + kG2, 79000, word(1)},
      {"pairing with O in G2", 8, kG1 + std::string(256, '0'), 79000, word(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is far above each expected cost, so gas_used shows the price of the work and not
    // the limit. Gas edges are tested in FailuresAndGasEdges.
    const PrecompileResult r = run_precompile(c.id, unhex(c.input), 1'000'000);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.gas_used, c.gas);
    EXPECT_EQ(hex(r.output), c.output);
  }
}

// ecrecover: a signature made here recovers its signer; every malformed
// part gives success with empty output, never a failure.
TEST(Precompiles, EcrecoverRules) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::uint8_t seckey[32];
  for (int i = 0; i < 32; ++i) seckey[i] = static_cast<std::uint8_t>(i + 1);
  const auto msg = ztypes::keccak_256(std::string_view("zanvo"));
  secp256k1_ecdsa_recoverable_signature sig;
  // The null nonce function selects the library's default deterministic nonce. With a fixed key
  // and message the signature, and so recid, is the same on each run.
  ASSERT_TRUE(secp256k1_ecdsa_sign_recoverable(ctx, &sig, msg.data(), seckey, nullptr, nullptr));
  std::uint8_t rs[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, rs, &recid, &sig);
  secp256k1_pubkey pub;
  ASSERT_TRUE(secp256k1_ec_pubkey_create(ctx, &pub, seckey));
  std::uint8_t ser[65];
  std::size_t len = 65;
  secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  // Skips the leading format byte of the uncompressed key. The address is taken from the hash of
  // the 64 bytes of x and y alone.
  const auto pub_hash = ztypes::keccak_256(std::span<const std::uint8_t>(ser + 1, 64));
  // The expected output is a full word: 12 zero bytes, then the last 20 bytes of the key's hash.
  const std::string expected = std::string(24, '0') + hex(Bytes(pub_hash.begin() + 12, pub_hash.end()));

  const std::string h = hex(Bytes(msg.begin(), msg.end()));
  const std::string r = hex(Bytes(rs, rs + 32));
  const std::string s = hex(Bytes(rs + 32, rs + 64));
  // The input carries the parity as 27 or 28, which assumes recid is 0 or 1. Subtracting from 28
  // gives the opposite one: recid 0 makes v 27 and other_v 28.
  const std::string v = word(27 + static_cast<std::uint64_t>(recid));
  const std::string other_v = word(28 - static_cast<std::uint64_t>(recid));
  // The order of the secp256k1 group. Both r and s must lie in 1 to n - 1, so the cases below use
  // zero and n as the nearest values outside.
  const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

  // The input is four words in the order h, v, r, s, and bytes after them are ignored. In the
  // high-byte case the first byte of v is replaced and its last byte stays valid, so the whole
  // word has to be compared, not just its low byte.
  struct Case {
    const char* name;
    std::string input;
    bool recovers;
  } cases[] = {
      {"valid", h + v + r + s, true},
      {"valid with trailing bytes", h + v + r + s + "ff", true},
      {"v 29", h + word(29) + r + s, false},
      {"v 27 with a high byte set", h + "01" + v.substr(2) + r + s, false},
      {"r zero", h + v + word(0) + s, false},
      {"s equal to n", h + v + r + n, false},
      {"r equal to n", h + v + n + s, false},
      {"empty input", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = run_precompile(1, unhex(c.input), 3000);
    ASSERT_TRUE(res.success);
    // The full 3000 gas is charged even when nothing is recovered, so gas alone doesn't tell the
    // caller whether the signature was good. The empty output does.
    EXPECT_EQ(res.gas_used, 3000u);
    EXPECT_EQ(hex(res.output), c.recovers ? expected : "");
  }
  // The high-s twin (n - s, other parity) recovers the same signer: the
  // low-s rule is for raw transactions only.
  std::uint8_t high_s[32];
  const Bytes nb = unhex(n);
  int borrow = 0;
  // Long subtraction n - s on big-endian bytes, from the last byte up. If a byte of s is 0x50
  // under 0x41 in n, d is -15, the stored byte is 0xf1 and a borrow of 1 goes to the next byte. No
  // borrow is left at the end because s is below n.
  for (int i = 31; i >= 0; --i) {
    const int d = nb[i] - rs[32 + i] - borrow;
    high_s[i] = static_cast<std::uint8_t>(d & 0xff);
    borrow = d < 0 ? 1 : 0;
  }
  // Negating s matches the signature to the curve point with the opposite y parity, so v must
  // change along with s. Changing only one of the two would recover another key.
  const auto twin = run_precompile(1, unhex(h + other_v + r + hex(Bytes(high_s, high_s + 32))), 3000);
  ASSERT_TRUE(twin.success);
  EXPECT_EQ(hex(twin.output), expected);
  // The other parity with the same s recovers some other key, not the signer.
  const auto wrong = run_precompile(1, unhex(h + other_v + r + s), 3000);
  ASSERT_TRUE(wrong.success);
  EXPECT_NE(hex(wrong.output), expected);
  // One gas short is a real failure, unlike a bad signature, which succeeds with empty output.
  EXPECT_FALSE(run_precompile(1, unhex(h + v + r + s), 2999).success);
}

// Too little gas and malformed inputs fail the call (all gas used).
TEST(Precompiles, FailuresAndGasEdges) {
  // For x = 1 the curve y^2 = x^3 + 3 needs y^2 = 4, but y = 3 gives 9.
  const std::string off_curve = word(1) + word(3);
  const std::string x_is_p = kFieldP + word(2);
  std::string g2_bad_twist = kG2;
  // Changes the last hex digit of y_re, here from a to 0. The value stays below p, so the point is
  // refused for missing the twist equation and not for its range.
  g2_bad_twist[255] = g2_bad_twist[255] == '0' ? '1' : '0';
  // A BLAKE2F input is exactly 213 bytes: 4 for the rounds, 64 of state, 128 of message, 16 of
  // counters and 1 final flag. That makes 8 + 416 + 2 = 426 digits. With zero rounds the cost is
  // zero, so it succeeds even with no gas.
  const std::string blake_ok = std::string(8, '0') + std::string(416, '0') + "00";
  // Here gas is the limit given to the call, not the expected cost as in Vector. Malformed cases
  // get at least the full price, so that their refusal comes from the input. The pairing lengths
  // 191 and 193 lie on either side of one 192-byte pair, and a bad G1 point must be refused even
  // beside a zero G2, which would otherwise make the pair count as 1.
  struct Case {
    const char* name;
    int id;
    std::string input;
    std::uint64_t gas;
    bool success;
  } cases[] = {
      {"sha256 exact gas", 2, std::string(64, 'a'), 72, true},
      {"sha256 one short", 2, std::string(64, 'a'), 71, false},
      {"ripemd160 one short", 3, "", 599, false},
      {"identity one short", 4, std::string(66, 'a'), 20, false},
      {"ecadd one short", 6, "", 149, false},
      {"ecadd point off the curve", 6, off_curve + kG1, 150, false},
      {"ecadd coordinate equal to p", 6, x_is_p + kG1, 150, false},
      {"ecmul one short", 7, kG1 + word(2), 5999, false},
      {"ecmul point off the curve", 7, off_curve + word(2), 6000, false},
      {"pairing length 191", 8, std::string(382, '0'), 1'000'000, false},
      {"pairing length 193", 8, std::string(386, '0'), 1'000'000, false},
      {"pairing one pair short of gas", 8, kG1 + kG2, 78999, false},
      {"pairing G2 off the twist", 8, kG1 + g2_bad_twist, 1'000'000, false},
      {"pairing G1 off the curve with G2 zero", 8, off_curve + std::string(256, '0'), 1'000'000, false},
      {"blake2f 212 bytes", 9, std::string(424, '0'), 1000, false},
      {"blake2f 214 bytes", 9, std::string(428, '0'), 1000, false},
      {"blake2f flag 2", 9, std::string(424, '0') + "02", 1000, false},
      {"blake2f zero rounds", 9, blake_ok, 0, true},
      {"blake2f rounds beyond gas", 9, "00000001" + std::string(418, '0'), 0, false},
      {"modexp below 200 gas", 5, "", 199, false},
      {"point evaluation of zero bytes", 10, std::string(384, '0'), 1'000'000, false},
      {"unknown id", 11, "", 1'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_precompile(c.id, unhex(c.input), c.gas).success, c.success);
  }
}

// KZG point evaluation: a published vector (z = r - 1), the zero polynomial's
// proof at infinity, and each part of the input spoiled in turn.
TEST(Precompiles, PointEvaluation) {
  // The 192-byte input holds the versioned hash, z and y of 32 bytes each, then the commitment and
  // the proof of 48 bytes each. In hex digits these parts start at 0, 64, 128, 192 and 288, which
  // the edits below rely on.
  const std::string published =
      "014edfed8547661f6cb416eba53061a2f6dce872c0497e6dd485a876fe2567f1"
      "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000000"
      "304962b3598a0adf33189fdfd9789feab1096ff40006900400000003fffffffc"
      "a421e229565952cfff4ef3517100a97da1d4fe57956fa50a442f92af03b1bf37adacc8ad4ed209b31287ea5bb94d9d06"
      "aa86c458b3065e7ec244033a2ade91a7499561f482419a3a372c42a636dad98262a2ce926d142fd7cfe26ca148efe8b4";
  // The compressed encoding of the point at infinity: the two top bits of the first byte mark
  // compression and infinity, and the other 47 bytes are zero.
  const std::string infinity = "c0" + std::string(94, '0');
  // Hashes the commitment with SHA-256 and overwrites the first byte with version 1. Cases that
  // change the commitment need a fresh hash from here; otherwise the hash comparison would refuse
  // them before the check they are meant to reach.
  auto versioned = [](const std::string& commitment) {
    Bytes digest(32);
    const Bytes c = unhex(commitment);
    CryptoPP::SHA256().CalculateDigest(digest.data(), c.data(), c.size());
    digest[0] = 0x01;
    return hex(digest);
  };
  const std::string z = word(5), y_zero = word(0);
  // The zero polynomial has value 0 at z = 5, as at any point, and both its commitment and its
  // quotient proof are the point at infinity. This gives a valid input without any trusted setup
  // data.
  const std::string zero_poly = versioned(infinity) + z + y_zero + infinity + infinity;
  // The order of the BLS12-381 scalar field. z and y must be below it, so z equal to it is the
  // first value to be refused.
  const std::string modulus = "73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001";
  std::string other_proof = published;
  // Swaps the last 96 digits, the proof, for another well-formed point. Length, hash and
  // commitment stay right, so only the final proof check can refuse it.
  other_proof.replace(288, 96, infinity);
  std::string version_two = zero_poly;
  // Turns the first byte of the hash from 01 to 02 and leaves the digest bytes alone.
  version_two[1] = '2';
  struct Case {
    const char* name;
    std::string input;
    std::uint64_t gas;
    bool success;
  } cases[] = {
      {"published vector", published, 50'000, true},
      {"zero polynomial", zero_poly, 50'000, true},
      {"one gas short", zero_poly, 49'999, false},
      {"191 bytes", zero_poly.substr(0, 382), 50'000, false},
      {"193 bytes", zero_poly + "00", 50'000, false},
      {"another proof", other_proof, 50'000, false},
      {"y = 1", versioned(infinity) + z + word(1) + infinity + infinity, 50'000, false},
      {"z = the modulus", versioned(infinity) + modulus + y_zero + infinity + infinity, 50'000, false},
      {"versioned hash of version 2", version_two, 50'000, false},
      {"commitment off the curve", versioned("c1" + infinity.substr(2)) + z + y_zero + "c1" + infinity.substr(2) + infinity,
       50'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrecompileResult r = run_precompile(10, unhex(c.input), c.gas);
    EXPECT_EQ(r.success, c.success);
    // A refused call has no output to compare, and its gas use isn't checked here.
    if (!c.success) continue;
    EXPECT_EQ(r.gas_used, 50'000u);
    // On success the output is a fixed pair of words, the number of field elements in a blob and
    // the scalar modulus. It doesn't depend on the input.
    EXPECT_EQ(hex(r.output), word(4096) + modulus);
  }
}

// A G2 point on the twist but outside the order-r subgroup is refused, even
// beside the G1 point at infinity (the point of the state-test fixture).
TEST(Precompiles, PairingRefusesG2OutsideSubgroup) {
  const std::string not_in_subgroup = word(0) + word(8) +
      "00d3270b7da683f988d3889abcdad9776ecd45abaca689f1118c3fd33404b439"
      "2588360d269af2cd3e0803839ea274c2b8f062a6308e8da85fd774c26f1bcb87";
  // With G1 at infinity the pair would contribute 1 to the product whatever G2 is. An engine that
  // skips such pairs before checking G2 would wrongly accept this input.
  EXPECT_FALSE(run_precompile(8, unhex(std::string(128, '0') + not_in_subgroup), 1'000'000).success);
  // Here the bad point sits in the second pair, after a valid one, so the check has to cover later
  // pairs too.
  EXPECT_FALSE(run_precompile(8, unhex(kG1 + kG2 + kG1 + not_in_subgroup), 1'000'000).success);
}

// e(aP, Q) * e(-P, aQ)-style identities through the public API: the pair
// (k G1, G2) with (-(k G1), G2) multiplies to 1, and with (k G1, G2) twice not.
TEST(Precompiles, PairingBilinearity) {
  for (std::uint64_t k : {1ULL, 2ULL, 7ULL, 123456789ULL}) {
    SCOPED_TRACE(k);
    const auto kp = run_precompile(7, unhex(kG1 + word(k)), 6000);
    ASSERT_TRUE(kp.success);
    const auto neg = run_precompile(7, unhex(kG1 + kOrderR.substr(0, 63) + "0"), 6000);
    ASSERT_TRUE(neg.success);  // (r - 1) G1 = -G1
    // Multiplying -G1 by k gives -(k G1), so both points come from the ECMUL contract and no
    // negation code is needed in the test.
    const auto neg_kp = run_precompile(7, unhex(hex(neg.output) + word(k)), 6000);
    ASSERT_TRUE(neg_kp.success);
    // Two pairs cost 45000 + 2 * 34000 = 113000, within the limit of 200000.
    const auto one = run_precompile(8, unhex(hex(kp.output) + kG2 + hex(neg_kp.output) + kG2), 200'000);
    ASSERT_TRUE(one.success);
    EXPECT_EQ(hex(one.output), word(1));
    // The product is now e(G1, G2)^(2k). It would be 1 only if r divided 2k, which none of these
    // small k allow.
    const auto not_one = run_precompile(8, unhex(hex(kp.output) + kG2 + hex(kp.output) + kG2), 200'000);
    ASSERT_TRUE(not_one.success);
    // A product other than 1 is an answer, not a failure: the call succeeds and returns a zero
    // word.
    EXPECT_EQ(hex(not_one.output), word(0));
  }
}

// MODEXP gas follows EIP-2565 from attacker-chosen lengths without
// reserving memory for them.
TEST(Precompiles, ModexpLengthsAndGas) {
  // The input opens with three length words for base, exponent and modulus. Refusals get the
  // largest 64-bit gas limit, so the cost itself must be found to exceed 64 bits: an exponent
  // length of 2^64 costs about 8 * 2^64 / 3. Arithmetic that wraps could make it look cheap. In
  // the last case 64 bytes are 8 words, 8 * 8 = 64, and 64 * 511 / 3 rounds down to 10901.
  struct Case {
    const char* name;
    std::string input;
    std::uint64_t gas_limit;
    bool success;
    std::uint64_t gas;
  } cases[] = {
      // Base and modulus empty: 200 whatever the exponent length says.
      {"huge exponent length, no base or modulus", word(0) + std::string(32, 'f') + std::string(32, '0') + word(0),
       1000, true, 200},
      {"base length 2^255", "8" + std::string(63, '0') + word(0) + word(1), UINT64_MAX, false, 0},
      {"modulus length 2^64", word(0) + word(0) + std::string(47, '0') + "1" + std::string(16, '0'),
       UINT64_MAX, false, 0},
      {"exponent length 2^64 with a 1-byte modulus", word(1) + std::string(47, '0') + "1" + std::string(16, '0') +
       word(1), UINT64_MAX, false, 0},
      // 64-byte operands, 64-byte exponent of all ones: 64*64 * (8*32 + 255) / 3.
      {"64-byte operands", word(64) + word(64) + word(64) + std::string(128, '0') + std::string(128, 'f') +
       std::string(127, '0') + "7", 10'000'000, true, 64 * (8 * 32 + 255) / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_precompile(5, unhex(c.input), c.gas_limit);
    EXPECT_EQ(r.success, c.success);
    if (c.success) {
      EXPECT_EQ(r.gas_used, c.gas);
    }
  }
}

// ---- differential run against @ethereumjs/evm ----

struct OracleCase {
  int id;
  // The gas limit given to both engines. No expected result is stored, since that comes from the
  // oracle's answer.
  std::uint64_t gas;
  Bytes input;
};

// Collects the transaction data strings of each test in a fixture, still as hex. A file that can't
// be opened or parsed gives an empty list and no error. Each top-level entry must hold
// transaction.data as an array of strings.
std::vector<std::string> state_test_inputs(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  if (!in) return out;
  // The last argument turns exceptions off, so bad JSON yields a discarded value, which the next
  // line tests for.
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded()) return out;
  for (const auto& [name, test] : doc.items()) {
    (void)name;
    for (const auto& d : test["transaction"]["data"]) out.push_back(d.get<std::string>());
  }
  return out;
}

// Gathers fixture inputs first, then generated ones. One generator feeds the whole second part, so
// adding, removing or reordering a draw changes each random case after it.
std::vector<OracleCase> oracle_cases(const std::filesystem::path& tests) {
  std::vector<OracleCase> cases;
  const auto zk = tests / "GeneralStateTests" / "stZeroKnowledge";
  // Directory order is unspecified, so the index of a fixture case can differ between machines.
  // The generated inputs don't change with it, as nothing is drawn from the generator in this
  // loop.
  for (const auto& entry : std::filesystem::directory_iterator(zk)) {
    const std::string fname = entry.path().filename().string();
    int id = 0;
    if (fname.starts_with("ecpairing") || fname.starts_with("pairingTest")) id = 8;
    else if (fname.starts_with("ecmul")) id = 7;
    else if (fname.starts_with("pointAdd")) id = 6;
    if (fname.starts_with("pointMulAdd")) id = 7;
    // The contract is chosen from the file name's prefix alone. Fixtures with other names are left
    // out.
    if (id == 0) continue;
    for (const auto& d : state_test_inputs(entry.path())) {
      Bytes input = unhex(d);
      // Most fixtures wrap the input as (bytes) behind the selector 0x30c8d1da.
      if (input.size() >= 68 && input[0] == 0x30 && input[1] == 0xc8 && input[2] == 0xd1 && input[3] == 0xda) {
        std::uint64_t len = 0;
        // The wrapper is a 4-byte selector, a 32-byte offset and a 32-byte length, so the data
        // starts at 68. Only the low 8 bytes of the length word, 60 to 67, are read.
        for (int k = 60; k < 68; ++k) len = (len << 8) | input[k];
        // The length comes from the fixture and may exceed the bytes present; taking the smaller
        // value keeps the copy inside the input.
        input = Bytes(input.begin() + 68, input.begin() + 68 + std::min<std::uint64_t>(len, input.size() - 68));
      }
      cases.push_back({id, 10'000'000, input});
    }
  }
  for (const char* f : {"stPreCompiledContracts/modexp.json", "stPreCompiledContracts2/modexpRandomInput.json"})
    for (const auto& d : state_test_inputs(tests / "GeneralStateTests" / f)) cases.push_back({5, 10'000'000, unhex(d)});

  // The fixed seed gives the same draws on each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(20261214);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // Points k G1 and sums of them, scalars of every size.
  std::vector<Bytes> points;
  for (int i = 0; i < 24; ++i) {
    Bytes in = unhex(kG1);
    Bytes k = random_bytes(32);
    // Each third scalar keeps only its low 8 bytes and so is below 2^64. The others use all 32
    // bytes and can exceed the group order, which ECMUL must accept.
    if (i % 3 == 0) std::fill(k.begin(), k.begin() + 24, 0);
    in.insert(in.end(), k.begin(), k.end());
    // Valid curve points are made by the engine under test. If a call fails, its point is dropped
    // but the case is still recorded, so the oracle comparison shows the disagreement.
    const auto p = run_precompile(7, in, 6000);
    if (p.success) points.push_back(p.output);
    cases.push_back({7, 6000, in});
  }
  // Writing i + 1 < size, not i < size - 1, keeps the bound right when no points were made, since
  // the size is unsigned. With 24 points there are 23 rounds of four cases.
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    Bytes in = points[i];
    in.insert(in.end(), points[i + 1].begin(), points[i + 1].end());
    cases.push_back({6, 150, in});
    // Adding a point to itself needs the doubling formula, as the usual slope would divide by
    // zero.
    Bytes same = points[i];
    same.insert(same.end(), points[i].begin(), points[i].end());
    cases.push_back({6, 150, same});
    Bytes mul = points[i];
    const Bytes k = random_bytes(32);
    mul.insert(mul.end(), k.begin(), k.end());
    cases.push_back({7, 6000, mul});
    Bytes pair = points[i];
    const Bytes g2 = unhex(kG2);
    pair.insert(pair.end(), g2.begin(), g2.end());
    pair.insert(pair.end(), points[i + 1].begin(), points[i + 1].end());
    pair.insert(pair.end(), g2.begin(), g2.end());
    cases.push_back({8, 200'000, pair});
  }
  // Random bytes for every contract (mostly refused or garbage-in).
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 0 to 159 bytes, so inputs both shorter and longer than the 128 bytes that
    // ECRECOVER and ECADD read can occur. MODEXP and BLAKE2F have their own loops below, and id 10
    // is not part of this comparison.
    for (int id : {1, 2, 3, 4, 6, 7}) cases.push_back({id, 100'000, random_bytes(rng() % 160)});
  }
  // MODEXP with small random lengths and contents; gas just above and below.
  for (int i = 0; i < 120; ++i) {
    // Lengths from 0 to 69 include empty operands and exponents over 32 bytes, where the gas rule
    // starts to count the extra length as well as the leading bits.
    const std::uint64_t bl = rng() % 70, el = rng() % 70, ml = rng() % 70;
    Bytes in = unhex(word(bl) + word(el) + word(ml));
    const Bytes body = random_bytes(bl + el + ml - (rng() % 3));
    in.insert(in.end(), body.begin(), body.end());
    // Each fourth case gets a limit between 200 and 2199, so it may or may not cover the cost. The
    // engines must then agree on running out of gas as well as on results.
    cases.push_back({5, (i % 4 == 0) ? 200 + rng() % 2000 : 10'000'000, in});
  }
  // BLAKE2F with small round counts and both flags.
  for (int i = 0; i < 30; ++i) {
    Bytes in = random_bytes(213);
    // The round count is big-endian in the first four bytes. With two bytes zero and the third 0
    // or 1 it is at most 511, which keeps the work small and well within the gas limit.
    in[0] = in[1] = 0;
    in[2] = static_cast<std::uint8_t>(rng() % 2);
    in[212] = static_cast<std::uint8_t>(i % 2);
    cases.push_back({9, 1'000'000, in});
  }
  return cases;
}

TEST(Precompiles, MatchEthereumjs) {
  const std::filesystem::path tests = std::filesystem::path(ZANVO_SHARED_DIR) / "tests" / "evm";
  const std::filesystem::path script =
      std::filesystem::path(ZANVO_SOURCE_DIR) / "node" / "tests" / "zvm_precompiles" / "precompile_oracle.cjs";
  ZTEST_REQUIRE(std::filesystem::exists(tests / "GeneralStateTests"),
                "state tests not found under " << tests);
  ZTEST_REQUIRE(std::filesystem::exists(std::filesystem::path(ZANVO_SOURCE_DIR) / "node_modules" / "@ethereumjs" / "evm"),
                "node_modules/@ethereumjs/evm is missing (run npm install)");
  ZTEST_REQUIRE(std::system("node --version > /dev/null 2>&1") == 0, "node is not installed");

  const auto cases = oracle_cases(tests);
  // The generated cases alone come to 24 + 92 + 240 + 120 + 30 = 506 when each ECMUL above
  // succeeds; the fixtures add to that.
  ASSERT_GT(cases.size(), 500u);
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zvm_precompiles_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner block closes the stream, and so flushes the file, before node reads it. Each line
    // is id, gas limit and input hex; an empty input leaves nothing after the last space.
    std::ofstream out(dir / "cases.txt");
    for (const auto& c : cases) out << c.id << ' ' << c.gas << ' ' << hex(c.input) << '\n';
  }
  const std::string cmd = "node '" + script.string() + "' '" + (dir / "cases.txt").string() + "' > '" +
                          (dir / "answers.txt").string() + "'";
  // A non-zero exit ends the test here, before the cleanup, so the case file stays on disk.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream answers(dir / "answers.txt");
  std::string line;
  std::size_t i = 0, mismatches = 0;
  // Answers are matched to cases by line order alone, so the script must write one line per case
  // in the order given.
  while (std::getline(answers, line) && i < cases.size()) {
    std::istringstream fields(line);
    int ok = 0;
    std::uint64_t gas = 0;
    std::string out;
    // When the line has no third field, out stays empty, which equals the hex of an empty output.
    fields >> ok >> gas >> out;
    const auto& c = cases[i++];
    const auto r = run_precompile(c.id, c.input, c.gas);
    // If both engines refuse a case, they agree, and gas and output are not compared.
    const bool same = (r.success == (ok == 1)) && (!r.success || (r.gas_used == gas && hex(r.output) == out));
    // Counts each mismatch but prints only the first ten, so a broad error doesn't flood the log.
    // The printed index is i - 1 because i has already moved on.
    if (!same && ++mismatches <= 10)
      ADD_FAILURE() << "case " << i - 1 << " id " << c.id << " input " << hex(c.input) << "\n ours: "
                    << r.success << ' ' << r.gas_used << ' ' << hex(r.output) << "\n ethereumjs: " << line;
  }
  // Catches a script that stopped early: with fewer answers than cases the loop ends without a
  // mismatch, and only this count shows it.
  EXPECT_EQ(i, cases.size());
  EXPECT_EQ(mismatches, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
