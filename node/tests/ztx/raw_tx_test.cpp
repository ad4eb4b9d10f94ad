// The RLP encoders and the raw-transaction reader against known vectors.
#include <gtest/gtest.h>

#include <string>

#include "zcore/ztx/raw_tx.hpp"
#include "zcore/ztx/rlp.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"

namespace {

using ztx::Bytes;

// EIP-155 folds the chain id into v as chain_id * 2 + 35 or + 36. This id therefore allows
// 2766590149 and 2766590150, and the next id allows 2766590151 and 2766590152. The two pairs are
// neighbours without overlap, and the refusal texts below spell them out.
constexpr std::uint64_t kMainnet = 1383295057;
constexpr std::uint64_t kTestnet = 1383295058;

// Dereferences the decoded value unchecked, so the argument has to be valid hex without a 0x
// prefix, as the constants below are.
Bytes unhex(std::string_view text) { return *ztypes::hex_decode(text); }
std::string hex(const Bytes& b) { return ztypes::hex_encode(b); }

TEST(RlpEncode, IntegersStringsAndLists) {
  const unsigned __int128 max128 = ~static_cast<unsigned __int128>(0);
  EXPECT_EQ(hex(ztx::rlp_encode_u64(0)), "80");
  EXPECT_EQ(hex(ztx::rlp_encode_u64(127)), "7f");
  // 127 is the last value that is its own encoding. 128 would read as a length prefix, so it gets
  // one: 0x80 + 1 byte, then 0x80.
  EXPECT_EQ(hex(ztx::rlp_encode_u64(128)), "8180");
  EXPECT_EQ(hex(ztx::rlp_encode_u64(1024)), "820400");
  // The widest value takes 16 bytes, so the prefix is 0x80 + 16 = 0x90, followed by 32 f digits.
  EXPECT_EQ(hex(ztx::rlp_encode_u128(max128)), "90" + std::string(32, 'f'));
  EXPECT_EQ(hex(ztx::rlp_encode_bytes({})), "80");
  // A zero byte in a string stays a byte, while the integer 0 above has no bytes at all and
  // becomes the empty string 80. Mixing up the two encoders would change the bytes that get
  // hashed.
  EXPECT_EQ(hex(ztx::rlp_encode_bytes(Bytes{0x00})), "00");
  EXPECT_EQ(hex(ztx::rlp_encode_bytes(Bytes{0x80})), "8180");
  // 55 bytes is the longest string in the short form: 0x80 + 55 = 0xb7. One byte more switches to
  // 0xb8, meaning that one length byte follows, here 0x38 = 56.
  EXPECT_EQ(hex(ztx::rlp_encode_bytes(Bytes(55, 0xaa))).substr(0, 2), "b7");
  EXPECT_EQ(hex(ztx::rlp_encode_bytes(Bytes(56, 0xaa))).substr(0, 4), "b838");
  EXPECT_EQ(hex(ztx::rlp_encode_list({})), "c0");
  // A 55-byte item (54 bytes and its prefix) and a 1-byte item: a 56-byte payload.
  EXPECT_EQ(hex(ztx::rlp_encode_list({ztx::rlp_encode_bytes(Bytes(54, 1)), Bytes{0x01}})).substr(0, 4), "f838");
}

// Before signing, EIP-155 appends the chain id and two empty integers to the six transaction
// fields, hence the tail 018080 for chain 1. The payload is 1 + 6 + 3 + 21 + 9 + 1 + 3 = 44 bytes,
// which gives the list prefix 0xc0 + 44 = 0xec.
TEST(RlpEncode, Eip155SigningPayloadOfTheKnownExample) {
  ztx::RawEthTx tx;
  tx.nonce = 9;
  tx.gas_price = 20'000'000'000;
  tx.gas_limit = 21000;
  tx.to = Bytes(20, 0x35);
  tx.value = 1'000'000'000'000'000'000ULL;
  tx.v = 37;
  auto payload = ztx::raw_signing_payload(tx, 1);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(hex(payload->first),
            "ec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080018080");
  EXPECT_EQ(ztypes::hex_encode(ztypes::keccak_256(payload->first)),
            "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  // The second value is the recovery id taken from v: 37 - 35 - 2 * 1 = 0.
  EXPECT_EQ(payload->second, 0);
}

// Nonce 0, gas price 1 gwei and v = 0xa4e6d0c6 = 2766590150, the second of the two mainnet values.
const std::string kRow1 =
    "f86f80843b9aca00825208943535353535353535353535353535353535353535880de0b6b3a76400008084a4e6d0c6a013609b5be6a612d61cd"
    "f35a198e116b6a2b071b9256c8ea35873bc2cdc073a36a00dcfb073e7234b60817c18c1fe1356d883cb3f864f17ca4df34ca8f5f18a7547";
const std::string kTestnetRow =
    "f86f80843b9aca00825208943535353535353535353535353535353535353535880de0b6b3a76400008084a4e6d0c8a0eb36130e7a60b63b80d"
    "4a5ea57e0ffc061ad46954295acb4b662938d8a7214e8a04d51ce2dd0ceb51b09b4d5de417425153a5bfe8e4304f9be793a4bbadaff1f82";
// v is 0x1c = 28, the form from before EIP-155, which names no chain. The table below therefore
// accepts these bytes on both networks.
const std::string kLegacyRow =
    "f86b01843b9aca00825208943535353535353535353535353535353535353535880de0b6b3a7640000801ca011cbfef0b6564fc932675f804d8"
    "5a360d14651710d261ad6970ae8d66405212ca06ca8a8b097975a6f9a79b1c2b1971b96f209355045de253af4185c9381d05861";
// Carries the r of kRow1 with the other s of the same signature, the curve order minus s, and v
// flipped from ...150 to ...149. The curve equation alone would accept it, so the low-s rule is
// what stops one transfer from having two raw forms and two hashes.
const std::string kHighSTwin =
    "f86f80843b9aca00825208943535353535353535353535353535353535353535880de0b6b3a76400008084a4e6d0c5a013609b5be6a612d61cd"
    "f35a198e116b6a2b071b9256c8ea35873bc2cdc073a36a0f2304f8c18dcb49f7e83e73e01eca92636e39d606030d5edcc85b596deabcbfa";
const std::string kChain1Example =
    "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc2195fe537"
    "567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";
// The accepted rows must recover this one address: zPub and the 40 lower-case hex digits of its 20
// bytes.
const std::string kSigner = "zPub9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f";

struct RawCase {
  const char* name;
  const std::string* raw;
  std::uint64_t chain_id;
  std::uint64_t nonce;
  // A non-empty text must match in full. In such rows the nonce is not compared.
  std::string error;  // empty: accepted with kSigner
};

TEST(RawTx, SignerAndRefusalsOfTheKnownRows) {
  const RawCase cases[] = {
      {"eip155 mainnet", &kRow1, kMainnet, 0, ""},
      {"eip155 mainnet on testnet", &kRow1, kTestnet, 0,
       "Signature recovery failed: Invalid v value: 2766590150 (expected 2766590151 or 2766590152 for EIP-155, or "
       "27/28 legacy)"},
      {"eip155 testnet", &kTestnetRow, kTestnet, 0, ""},
      {"legacy mainnet", &kLegacyRow, kMainnet, 1, ""},
      {"legacy testnet", &kLegacyRow, kTestnet, 1, ""},
      {"high-s twin", &kHighSTwin, kMainnet, 0, "Signature recovery failed: Invalid signature: non-canonical s"},
      {"chain id 1", &kChain1Example, kMainnet, 9,
       "Signature recovery failed: Invalid v value: 37 (expected 2766590149 or 2766590150 for EIP-155, or 27/28 "
       "legacy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw = unhex(*c.raw);
    auto read = ztx::read_raw_eth_tx(raw, c.chain_id);
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
      // A signature refusal has to stay distinguishable by code from bytes that do not decode,
      // which DecoderRows expects to be MalformedInput.
      EXPECT_NE(read.code(), ztypes::ErrorCode::MalformedInput);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->tx().sender, kSigner);
    EXPECT_EQ(read->tx().receiver, "zPub3535353535353535353535353535353535353535");
    EXPECT_EQ(read->tx().amount, ztypes::Amount{1'000'000'000'000'000'000ULL});
    // The fee is gas limit times gas price: 21,000 * 1,000,000,000 = 21,000,000,000,000.
    EXPECT_EQ(read->tx().fee, ztypes::Amount{21'000'000'000'000ULL});
    EXPECT_EQ(read->tx().nonce, c.nonce);
    // The raw bytes travel as hex inside the signature text, which lets prove_raw_eth_transfer and
    // raw_eth_hash work from the transaction record alone.
    EXPECT_EQ(read->tx().signature, "zSigRLP" + *c.raw);
    // A block holding the transfer proves it again, and only unchanged.
    auto again = ztx::prove_raw_eth_transfer(read->tx(), {});
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->signed_for(c.chain_id));
    EXPECT_EQ(again->signer(), read->signer());
    // One unit more in the amount contradicts the signed bytes, which are still in the signature
    // text, so the proof has to fail.
    ztx::ZTx altered = read->tx();
    altered.amount += 1;
    EXPECT_FALSE(ztx::prove_raw_eth_transfer(altered, {}).ok());
  }
  auto row1 = ztx::read_raw_eth_tx(unhex(kRow1), kMainnet);
  EXPECT_EQ(*ztx::raw_eth_hash(row1->tx()), "0x3f46e840dae0cdda4e5d96a6e43d0ce7b7745bca6927b66e5179b1faeb803c5b");
}

TEST(RawTx, DecoderRows) {
  struct Row {
    std::string hex;
    std::string error;
  };
  // Several rows have a correct outer frame, so that the inner rule is the one that fails.
  // c98080808080808080c0 holds nine items, passes the count and fails on the nested list. c9bf and
  // eight ff bytes claims an inner length of 2^64 - 1, which must end as a short payload and not
  // wrap around. The 0x0x row keeps three digits, an odd number, and so fails as hex.
  const Row rows[] = {
      {"0x", "RLP decode error: RLP list decode: Empty RLP data"},
      {"0xc0", "RLP decode error: Expected 9 RLP fields, got 0"},
      {"0x05", "RLP decode error: Transaction type 0x05 not supported"},
      {"0xc0c0", "RLP decode error: RLP list decode: Trailing bytes after the transaction"},
      {"0x" + kLegacyRow + "00", "RLP decode error: RLP list decode: Trailing bytes after the transaction"},
      {"0xc5", "RLP decode error: RLP list decode: Short data"},
      {"0x8501", "RLP decode error: RLP list decode: Short data"},
      {"0xf8", "RLP decode error: RLP list decode: Short length"},
      {"0xf90100", "RLP decode error: RLP list decode: Short payload"},
      {"0xc9bfffffffffffffffff", "RLP decode error: RLP list decode: Short payload"},
      {"0xffffffffffffffffffff", "RLP decode error: RLP list decode: Short payload"},
      {"0xc98080808080808080c0", "RLP decode error: RLP list decode: Nested lists not expected in TX fields"},
      {"0x02f87083", "RLP decode error: RLP list decode: Short payload"},
      {"0x0x" + kLegacyRow.substr(0, 3), "Invalid hex encoding"},
      {"0xzz", "Invalid hex encoding"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    auto bytes = ztx::decode_raw_hex(row.hex);
    std::string error;
    ztypes::ErrorCode code{};
    // A row may fail while the hex is read or while the transaction is. Both paths fill the same
    // text and code, so the table need not say which stage refuses.
    if (!bytes) {
      error = bytes.error();
      code = bytes.code();
    } else {
      auto read = ztx::read_raw_eth_tx(*bytes, kMainnet);
      ASSERT_FALSE(read.ok());
      error = read.error();
      code = read.code();
    }
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(code, ztypes::ErrorCode::MalformedInput);
  }
  // "0x0x" decodes like "0x".
  EXPECT_EQ(*ztx::decode_raw_hex("0x0x" + kLegacyRow), unhex(kLegacyRow));
}

TEST(RawTx, FieldRulesOnBuiltTransactions) {
  // Fields built around a fixed signature: the checks below come before recovery.
  auto build = [](const Bytes& to, const Bytes& gas_price, const Bytes& gas_limit, const Bytes& r) {
    // Prices and limits go in as byte strings, not integers, so that a test can exceed the width
    // of a field. The value is 1, v is 27 and s is 1.
    return ztx::rlp_encode_list({ztx::rlp_encode_u64(0), ztx::rlp_encode_bytes(gas_price),
                                 ztx::rlp_encode_bytes(gas_limit), ztx::rlp_encode_bytes(to), ztx::rlp_encode_u64(1),
                                 ztx::rlp_encode_bytes({}), ztx::rlp_encode_u64(27), ztx::rlp_encode_bytes(r),
                                 ztx::rlp_encode_bytes(Bytes{1})});
  };
  auto short_to = ztx::read_raw_eth_tx(build(Bytes(19, 0x35), {1}, {1}, {1}), kMainnet);
  EXPECT_EQ(short_to.error(), "Invalid params: 'to' must be 20 bytes");
  EXPECT_EQ(short_to.code(), ztypes::ErrorCode::MalformedInput);
  auto long_r = ztx::read_raw_eth_tx(build(Bytes(20, 0x35), {1}, {1}, Bytes(33, 1)), kMainnet);
  ASSERT_FALSE(long_r.ok());
  EXPECT_TRUE(long_r.error().starts_with("Signature recovery failed: Invalid signature: ")) << long_r.error();

  // gas price 2^127 with gas limit 2: the fee saturates at 2^128 - 1.
  Bytes price(16, 0);
  // The top bit of a 16-byte big-endian number is bit 127.
  price[0] = 0x80;
  // Decoding stops short of signature recovery, so the dummy r and s do no harm here.
  auto decoded = ztx::decode_raw_eth_tx(build(Bytes(20, 0x35), price, {2}, {1}));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->gas_price, static_cast<unsigned __int128>(1) << 127);
  // Integers wider than the field keep their low bytes.
  auto wide = ztx::decode_raw_eth_tx(build(Bytes(20, 0x35), Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
                                           Bytes{1, 0, 0, 0, 0, 0, 0, 0, 7}, {1}));
  // The 17-byte price is 2^128 + 5 and the 9-byte limit is 2^64 + 7. Dropping what lies above 128
  // and 64 bits leaves 5 and 7.
  EXPECT_EQ(wide->gas_price, 5u);
  EXPECT_EQ(wide->gas_limit, 7u);
}

}  // namespace
