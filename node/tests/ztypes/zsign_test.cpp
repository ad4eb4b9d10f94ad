// Key text forms, address conversions and the signature check, against
// vectors and signatures made by ethers (sign_fixture.json).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace ztypes {
namespace {

// The address that belongs to the secret key 1, in lower-case hex without a prefix, so that tests
// can put zPub or 0x in front of it.
const std::string kKeyOneAddress = "7e5f4552091a69125d5dfcb7b8c2659029395bdf";
// Signature of "abc" by key 1. After the four-character prefix come 64 digits of r, from offset 4,
// and 64 of s, from offset 68; the slices at 4, 68, 130 and 131 in the tests below depend on this
// layout.
const std::string kAbcSig =
    "zSig75601b1385909ea698e3fd6e26e5fa5105127bd2299d3ab0b9d9f93df5b8b99c28ae7cc8f969e6b6fb1feac477818a75a46e8c364e88"
    "dfdc9880e1a5175c4bd1";

// Expects exactly 64 hex digits. EXPECT is used because ASSERT cannot appear in a function that
// returns a value, so a bad input marks the test as failed but does not stop it.
SecretKey32 secret_of(std::string_view hex) {
  SecretKey32 s;
  EXPECT_TRUE(hex_decode_into(hex, s).ok());
  return s;
}

// n - s for a 32-byte big-endian s (the high-S twin).
std::string negate_s(std::string_view s_hex) {
  // The order n of the secp256k1 group. If (r, s) satisfies the ECDSA equation then so does (r, n
  // - s), which is why a signature has a twin.
  static const std::string kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  auto n = hex_decode(kOrder).value();
  auto s = hex_decode(s_hex).value();
  std::vector<std::uint8_t> out(32);
  // Byte-wise subtraction from the least significant end, which is index 31 in big-endian order.
  // No borrow is left over as long as s does not exceed n.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    // For kAbcSig the last bytes are 0x41 - 0xd1 = -144, which is stored as 112 (0x70) with a
    // borrow, so the next pair is 0x41 - 0x4b - 1 = -11, stored as 0xf5.
    out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return hex_encode(out);
}

TEST(KeyForms, KnownKeys) {
  SecretKey32 one{};
  // The scalar is big-endian, so the number 1 sits in the last byte.
  one[31] = 1;
  auto pair = key_pair_from_secret(one);
  ASSERT_TRUE(pair.ok());
  KeyTextForms forms = key_text_forms(*pair);
  EXPECT_EQ(forms.native_address, "zPub" + kKeyOneAddress);
  EXPECT_EQ(forms.evm_address, "0x" + kKeyOneAddress);
  EXPECT_EQ(forms.secret_key, "zSec" + std::string(63, '0') + "1");

  auto other = key_pair_from_secret(secret_of("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(key_text_forms(*other).evm_address, "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");

  // Reading the secret text back must lead to the same public key, which ties the text form to the
  // parser.
  auto again = key_pair_from_secret_text(forms.secret_key);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key, pair->public_key);
}

TEST(KeyForms, SecretTextErrorsAndBadScalars) {
  // The cases move from the prefix to the hex digits, the length and then the scalar. The valid
  // range is 1 to n - 1, so both zero and n itself are refused, with the same text as a wrong
  // prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"zsec" + std::string(64, '1'), "Invalid secret key format"},
      {"zSec" + std::string(63, '1'), "Invalid hex encoding: Odd number of digits"},
      {"zSec" + std::string(62, '1'), "Invalid key length"},
      {"zSec" + std::string(64, '0'), "Invalid secret key format"},
      {"zSecfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "Invalid secret key format"},
  };
  for (const auto& [text, error] : cases) {
    auto r = key_pair_from_secret_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
}

// A source that hands out the given 32-byte draws in turn, then fails.
RandomSource scripted(std::vector<SecretKey32> draws) {
  // Held through a shared pointer so that copies of the returned callable advance one common
  // position instead of each starting again at the first draw.
  auto next = std::make_shared<std::size_t>(0);
  return [draws = std::move(draws), next](std::span<std::uint8_t> out) -> Status {
    // The position stays at the end, so later calls fail in the same way.
    if (*next == draws.size()) return err("random source failed: drained");
    EXPECT_EQ(out.size(), 32u);
    std::copy(draws[*next].begin(), draws[*next].end(), out.begin());
    ++*next;
    return {};
  };
}

TEST(KeyForms, GeneratedKeysComeFromTheCallersRandomBytes) {
  // Zero and 2^256 - 1 both lie outside the valid scalars 1 to n - 1, while 32 bytes of 0x11 lie
  // inside.
  SecretKey32 zero{}, above_order{}, good{};
  above_order.fill(0xff);
  good.fill(0x11);
  struct Case {
    const char* name;
    std::vector<SecretKey32> draws;
    std::optional<SecretKey32> secret;  // none: the error below
    std::string error;
  };
  // The last case supplies exactly 64 bad draws. Its error is the generator's own and not
  // "drained", which shows that it gives up without asking for a 65th.
  const Case cases[] = {
      {"first draw used", {good, zero}, good, ""},
      {"invalid scalars redrawn", {zero, above_order, good}, good, ""},
      {"source failure passed on", {}, std::nullopt, "random source failed: drained"},
      {"source failure after invalid draws", {zero, zero}, std::nullopt, "random source failed: drained"},
      {"never a valid scalar", std::vector<SecretKey32>(64, above_order), std::nullopt,
       "random source failed: no valid secret key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = generate_key_pair(scripted(c.draws));
    // A case without an expected secret must fail, and it leaves the loop here because there is no
    // pair to inspect.
    if (!c.secret) {
      ASSERT_FALSE(pair.ok());
      EXPECT_EQ(pair.error(), c.error);
      continue;
    }
    ASSERT_TRUE(pair.ok()) << pair.error();
    EXPECT_EQ(pair->secret, *c.secret);
    // Deriving the pair again from the returned secret shows that both halves belong together.
    auto re = key_pair_from_secret(pair->secret);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(re->public_key, pair->public_key);
    KeyTextForms forms = key_text_forms(*pair);
    // Dropping the four characters of zPub and the two of 0x must leave the same digits, as both
    // texts name one address.
    EXPECT_EQ(forms.native_address.substr(4), forms.evm_address.substr(2));
  }
}

TEST(AddressForms, Conversions) {
  // Forty digits in mixed case, so that a conversion which changes the case shows up in the
  // result.
  const std::string digits = "ABCDEF0123456789abcdef0123456789ABCDEF01";
  struct Case {
    std::string input;
    bool to_native;
    std::string result;  // or the error name
    bool ok;
  };
  // Towards zPub the digits are lower-cased, towards 0x they are kept as given. The row of forty g
  // characters is accepted, so the prefix and length are checked but not the digits. An input of
  // "0" lacks the prefix and is a format error, while "0x" has it and fails on length.
  const Case cases[] = {
      {"0x" + digits, true, "zPub" + std::string("abcdef0123456789abcdef0123456789abcdef01"), true},
      {"0x" + std::string(40, 'g'), true, "zPub" + std::string(40, 'g'), true},
      {"0X" + digits, true, "InvalidPublicKeyFormat", false},
      {"0", true, "InvalidPublicKeyFormat", false},
      {"0x", true, "InvalidKeyLength", false},
      {"0x" + digits.substr(1), true, "InvalidKeyLength", false},
      {"0x" + digits + "0", true, "InvalidKeyLength", false},
      {"zPub" + digits, false, "0x" + digits, true},
      {"ZPUB" + digits, false, "InvalidPublicKeyFormat", false},
      {"zpub" + digits, false, "InvalidPublicKeyFormat", false},
      {"zPu", false, "InvalidPublicKeyFormat", false},
      {"zPub" + digits.substr(2), false, "InvalidKeyLength", false},
  };
  for (const auto& c : cases) {
    auto r = c.to_native ? evm_to_native_address(c.input) : native_to_evm_address(c.input);
    // Must be fatal: the next line reads either the value or the error, depending on c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *r : std::string(r.error().name()), c.result) << c.input;
  }
  // Going to the 0x form and back does not restore upper-case digits, since the second step
  // lower-cases them.
  auto there = native_to_evm_address("zPub" + digits);
  EXPECT_EQ(*evm_to_native_address(*there), "zPub" + std::string("abcdef0123456789abcdef0123456789abcdef01"));
}

TEST(VerifySignature, KnownVectors) {
  const std::string address = "zPub" + kKeyOneAddress;
  // The result has two layers: an error for malformed input, and otherwise a bool verdict. The
  // dereference reads the verdict, so a mismatch is a plain false.
  EXPECT_TRUE(*verify_signature("abc", kAbcSig, address));
  std::string upper = kKeyOneAddress;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The digits of the address may be in either case, unlike those of the signature.
  EXPECT_TRUE(*verify_signature("abc", kAbcSig, "zPub" + upper));
  EXPECT_FALSE(*verify_signature("abd", kAbcSig, address));
  const std::string high_s =
      "zSig75601b1385909ea698e3fd6e26e5fa5105127bd2299d3ab0b9d9f93df5b8b99cd75183370696194904e0153b887e7589164050b060"
      "bfc05f27517ce7b8d9f570";
  // Checks negate_s against a written-out vector, since later tests use it to build their high-S
  // signatures.
  EXPECT_EQ(high_s.substr(68), negate_s(kAbcSig.substr(68)));
  EXPECT_FALSE(*verify_signature("abc", high_s, address));
  EXPECT_TRUE(*verify_signature(
      "register_validator_paid:zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf",
      "zSige039189d27cb2e0580feb13bf377d65b77478ba905cdf4e56c7bc9497b10e2265190a172a98d0c4d893b5119f0e900b5407298496ad"
      "1430e56c0b8e7c252b56a",
      address));
  // An address that is not 20 bytes of hex is a mismatch, not an error.
  EXPECT_FALSE(*verify_signature("abc", kAbcSig, "zPubxyz"));
  // A well-formed address that belongs to another key gives false in the same way as a malformed
  // one.
  EXPECT_FALSE(*verify_signature("abc", kAbcSig, "zPub" + std::string(40, '0')));
}

TEST(VerifySignature, ErrorsInOrder) {
  const std::string address = "zPub" + kKeyOneAddress;
  // The 128 digits of r and s without the prefix, cut up below to break one rule at a time.
  const std::string body = kAbcSig.substr(4);
  struct Case {
    std::string signature;
    std::string address;
    std::string text;
  };
  // The first row has a bad signature prefix and a bad address, and the signature is reported,
  // which fixes that order. Error positions count from after the prefix, so the g in "zSig123g" is
  // at 3. The last rows put r or s at zero and r at the group order, and share the text of a wrong
  // prefix.
  const Case cases[] = {
      {body, "not an address", "Invalid signature format"},
      {"zsig" + body, address, "Invalid signature format"},
      {kAbcSig, "0x" + kKeyOneAddress, "Invalid public key format"},
      {"zSig" + body.substr(1), address, "Invalid hex encoding: Odd number of digits"},
      {"zSig123g" + body.substr(4), address, "Invalid hex encoding: Invalid character 'g' at position 3"},
      {"zSig" + body.substr(2), address, "Invalid key length"},
      {"zSig" + body + "00", address, "Invalid key length"},
      {"zSig" + std::string(64, '0') + body.substr(64), address, "Invalid signature format"},
      {"zSig" + body.substr(0, 64) + std::string(64, '0'), address, "Invalid signature format"},
      {"zSigfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141" + body.substr(64), address,
       "Invalid signature format"},
  };
  for (const auto& c : cases) {
    auto r = verify_signature("abc", c.signature, c.address);
    ASSERT_FALSE(r.ok()) << c.signature;
    EXPECT_EQ(r.error().text(), c.text) << c.signature;
  }
}

// Changes the first given number of letters a to f, starting at from; digits are passed over and
// do not count. With from 4 and one letter, kAbcSig changes at index 9, its first b. A count of
// 128 covers a whole signature.
std::string upper_cased(std::string text, std::size_t from, std::size_t letters) {
  for (std::size_t i = from; i < text.size() && letters > 0; ++i) {
    if (text[i] >= 'a' && text[i] <= 'f') {
      text[i] = static_cast<char>(text[i] - 'a' + 'A');
      --letters;
    }
  }
  return text;
}

// A valid signature has one spelling: any other (upper-case digits, the
// high-S twin) is a mismatch, while other malformed forms keep their errors.
TEST(VerifySignature, OnlyTheCanonicalSpellingCounts) {
  const std::string address = "zPub" + kKeyOneAddress;
  // Keeps the prefix and r, the first 68 characters, and swaps s for its twin.
  const std::string high_s = kAbcSig.substr(0, 68) + negate_s(kAbcSig.substr(68));
  struct Case {
    std::string name;
    std::string signature;
    std::string outcome;  // "true", "false" or the error text
  };
  // Upper-case digits give a plain false only if the signature is otherwise well formed. An odd
  // digit count, a missing byte or a zero r still reports its own error, so the spelling check
  // must not hide those.
  const Case cases[] = {
      {"canonical", kAbcSig, "true"},
      {"one letter of r upper-cased", upper_cased(kAbcSig, 4, 1), "false"},
      {"one letter of s upper-cased", upper_cased(kAbcSig, 68, 1), "false"},
      {"every letter upper-cased", upper_cased(kAbcSig, 4, 128), "false"},
      {"high-S twin", high_s, "false"},
      {"high-S twin upper-cased", upper_cased(high_s, 4, 128), "false"},
      {"upper-case prefix", "ZSIG" + kAbcSig.substr(4), "Invalid signature format"},
      {"upper-cased, one digit short", upper_cased(kAbcSig, 4, 128).substr(0, 131),
       "Invalid hex encoding: Odd number of digits"},
      {"upper-cased, one byte short", upper_cased(kAbcSig, 4, 128).substr(0, 130), "Invalid key length"},
      {"upper-cased, r zero", "zSig" + std::string(64, '0') + upper_cased(kAbcSig, 68, 64).substr(68),
       "Invalid signature format"},
  };
  for (const auto& c : cases) {
    auto r = verify_signature("abc", c.signature, address);
    EXPECT_EQ(r.ok() ? (*r ? "true" : "false") : r.error().text(), c.outcome) << c.name;
  }
}

// Senders' keys as a test sets them: any key under any address.
struct MapKeys final : PublicKeyMemo {
  // Public so that a test can file a key in advance, even under an address it does not belong to.
  std::map<Address20, PublicKey64> keys;
  // Counts calls to remember_key, which lets a test tell an answer from the memo apart from a
  // fresh recovery.
  int remembered = 0;
  std::optional<PublicKey64> known_key(const Address20& address) override {
    auto it = keys.find(address);
    // An empty result means the key is not known; it is not an error.
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  void remember_key(const Address20& address, const PublicKey64& key) override {
    ++remembered;
    keys[address] = key;
  }
};

// The span points into the text, which has to outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Folds the verdict and the error into one string, so that a table can list "true", "false" or an
// error text in a single column.
std::string outcome_of(const SignResult<bool>& r) { return r.ok() ? (*r ? "true" : "false") : r.error().text(); }

// Members are initialised in the order they are declared, and address_one needs key one while
// address_text needs address_one, so the order must stay.
struct TwoKeys {
  KeyPair one = key_pair_from_secret(secret_of(std::string(63, '0') + "1")).value();
  KeyPair two = key_pair_from_secret(secret_of("4c0ab6625fdd4b97f9725e3f91fdaabefeb6d482746a4af40f53399132fc61c1")).value();
  Address20 address_one = public_key_to_address(one.public_key);
  std::string address_text = native_address_text(address_one);
  std::string sign(const KeyPair& pair, std::string_view message) {
    return sign_message(bytes_of(message), pair.secret, std::array<std::uint8_t, 32>{}).value();
  }
};

// Whatever the memo holds (nothing, the sender's key, another key filed under
// the sender's address), every verdict and error is the plain check's.
TEST(VerifySignature, KnownKeysChangeNoVerdict) {
  TwoKeys k;
  const std::string high_s = kAbcSig.substr(0, 68) + negate_s(kAbcSig.substr(68));
  struct Case {
    std::string name, message, signature, outcome;
  };
  // Key 2's signature is the row that matters most with the third memo: the filed key fits the
  // signature but does not belong to address 1, so trusting the memo without checking the address
  // would turn false into true.
  const Case cases[] = {
      {"key 1 over abc", "abc", kAbcSig, "true"},
      {"key 1 over abd", "abd", k.sign(k.one, "abd"), "true"},
      {"abc's signature over abd", "abd", kAbcSig, "false"},
      {"key 2's signature for address 1", "abc", k.sign(k.two, "abc"), "false"},
      {"high-S twin", "abc", high_s, "false"},
      {"upper-cased", "abc", upper_cased(kAbcSig, 4, 128), "false"},
      {"r of 1", "abc", "zSig" + std::string(63, '0') + "1" + kAbcSig.substr(68), "false"},
      {"odd digits", "abc", kAbcSig.substr(0, 131), "Invalid hex encoding: Odd number of digits"},
  };
  const struct {
    const char* name;
    std::optional<PublicKey64> filed;  // what the memo holds under address 1
  } memos[] = {{"empty", std::nullopt}, {"key 1", k.one.public_key}, {"key 2 as address 1", k.two.public_key}};
  for (const auto& c : cases) {
    // The check without a memo comes first and sets the baseline that the runs with a memo must
    // match.
    ASSERT_EQ(outcome_of(verify_signature(bytes_of(c.message), c.signature, k.address_text)), c.outcome) << c.name;
    for (const auto& m : memos) {
      // A new memo for each run, because a successful check may add a key and so change what the
      // next run starts from.
      MapKeys keys;
      if (m.filed) keys.keys[k.address_one] = *m.filed;
      EXPECT_EQ(outcome_of(verify_signature(bytes_of(c.message), c.signature, k.address_text, &keys)), c.outcome)
          << c.name << " with memo " << m.name;
    }
  }
}

TEST(VerifySignature, AKeyRecoveredOnceAnswersTheSendersNextSignature) {
  TwoKeys k;
  MapKeys keys;
  // Key 2 signed, but the address is that of key 1. The count of zero that follows shows that a
  // failed check files no key.
  EXPECT_FALSE(*verify_signature(bytes_of("abc"), k.sign(k.two, "abc"), k.address_text, &keys));
  EXPECT_EQ(keys.remembered, 0);
  EXPECT_TRUE(*verify_signature(bytes_of("abc"), kAbcSig, k.address_text, &keys));
  // Fatal, because the next line uses at(), which throws if the address was not filed.
  ASSERT_EQ(keys.remembered, 1);
  EXPECT_EQ(keys.keys.at(k.address_one), k.one.public_key);
  // Answered by the known key: nothing recovered, nothing remembered again.
  EXPECT_TRUE(*verify_signature(bytes_of("abd"), k.sign(k.one, "abd"), k.address_text, &keys));
  EXPECT_EQ(keys.remembered, 1);
}

TEST(VerifySignature, EthersFixture) {
  std::ifstream in(std::string(ZANVO_SOURCE_DIR) + "/node/tests/ztypes/sign_fixture.json");
  ASSERT_TRUE(in) << "sign_fixture.json missing";
  std::stringstream text;
  text << in.rdbuf();
  auto fixture = nlohmann::json::parse(text.str());
  // Keeps an empty or cut-down fixture from passing without checking anything.
  ASSERT_GE(fixture["cases"].size(), 10u);
  // Indexed by the recovery id of the fixture, which therefore has to be 0 or 1.
  int seen_recovery[2] = {0, 0};
  for (const auto& c : fixture["cases"]) {
    const std::string signature = c["signature"];
    const std::string address = "zPub" + c["address"].get<std::string>();
    // Messages are stored as hex, so a case can hold bytes that are not text.
    auto message = hex_decode(c["message_hex"].get<std::string>()).value();
    seen_recovery[c["recovery_id"].get<int>()]++;

    auto pair = key_pair_from_secret(secret_of(c["secret"].get<std::string>()));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(hex_encode(pair->public_key), c["public_key"].get<std::string>());
    // Ties the fixture's secret to its address, so a later mismatch comes from the signature and
    // not from the key.
    EXPECT_EQ(key_text_forms(*pair).native_address, address);

    EXPECT_EQ(hex_encode(keccak_256(message)), c["keccak256"].get<std::string>());
    EXPECT_EQ(hex_encode(sha256(message)), c["sha256"].get<std::string>());
    EXPECT_EQ(sha3_hex_id(message), "zTx" + c["sha3_256"].get<std::string>());
    EXPECT_TRUE(*verify_signature(message, signature, address)) << signature;
    std::string high = signature.substr(0, 68) + negate_s(signature.substr(68));
    EXPECT_FALSE(*verify_signature(message, high, address)) << "high-S twin of " << signature;
    EXPECT_FALSE(*verify_signature(message, upper_cased(signature, 4, 128), address)) << "upper-cased " << signature;
    auto changed = message;
    // A single added byte has to spoil the signature.
    changed.push_back('!');
    EXPECT_FALSE(*verify_signature(changed, signature, address));
    EXPECT_FALSE(*verify_signature(message, signature, "zPub" + std::string(40, '1')));
    // Zeroes the 64 digits of r and keeps s, which must be a format error and not a false verdict.
    std::string r_zero = "zSig" + std::string(64, '0') + signature.substr(68);
    EXPECT_EQ(verify_signature(message, r_zero, address).error().kind, SignErrorKind::InvalidSignatureFormat);
    // Cutting the text at 131 characters leaves 127 digits, an odd number.
    EXPECT_EQ(verify_signature(message, signature.substr(0, 131), address).error().text(),
              "Invalid hex encoding: Odd number of digits");
    std::string bad_hex = signature;
    // Index 10 of the text is position 6 in the error, since the four characters of the prefix are
    // not counted.
    bad_hex[10] = 'z';
    EXPECT_EQ(verify_signature(message, bad_hex, address).error().text(),
              "Invalid hex encoding: Invalid character 'z' at position 6");
  }
  // Both recovery ids occur, so both paths of the check are exercised.
  EXPECT_GT(seen_recovery[0], 0);
  EXPECT_GT(seen_recovery[1], 0);
}

TEST(SignErrorTexts, EveryVariant) {
  // The errors are built by hand, so their texts are checked without having to provoke the
  // failures. The second field holds the detail, which is left empty for the fixed messages.
  EXPECT_EQ((SignError{SignErrorKind::InvalidSecretKeyFormat, ""}).text(), "Invalid secret key format");
  EXPECT_EQ((SignError{SignErrorKind::InvalidPublicKey, ""}).text(), "Invalid public key");
  EXPECT_EQ((SignError{SignErrorKind::VerificationFailed, ""}).text(), "Signature verification failed");
  EXPECT_EQ((SignError{SignErrorKind::Secp256k1Error, "bad"}).text(), "Secp256k1 error: bad");
  // The name leaves out the detail that text() appends after the colon.
  EXPECT_EQ((SignError{SignErrorKind::Secp256k1Error, "bad"}).name(), "Secp256k1Error");
}

}  // namespace
}  // namespace ztypes
