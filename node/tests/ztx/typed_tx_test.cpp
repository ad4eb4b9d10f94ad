// Typed wallet transactions (EIP-2930, EIP-1559) against ethers and viem: the
// same fields, signer and hash from the same bytes, and our encoding of what
// we read is their bytes again.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/prerequisite.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace {

using nlohmann::json;
using ztx::Bytes;

// decode_raw_hex takes digits with or without 0x, so bare rows such as those in MalformedEnvelopes
// work too. The result is dereferenced unchecked, so the text must be valid hex.
Bytes unhex(std::string_view text) { return *ztx::decode_raw_hex(text); }

// The vectors carry amounts as decimal strings, since a JSON number read as a double loses digits
// above 2^53. Expects digits only and a value that fits the amount type.
ztypes::Amount amount(const json& v) {
  ztypes::Amount out = 0;
  for (char c : v.get<std::string>()) out = out * 10 + static_cast<unsigned>(c - '0');
  return out;
}

TEST(TypedTx, AgreesWithEthersAndViem) {
  const std::string root = ZANVO_SOURCE_DIR;
  ZTEST_REQUIRE(std::filesystem::exists(root + "/node_modules/viem/package.json"),
                "node_modules/viem is missing: run npm install at the project root");
  std::string out;
  std::FILE* pipe = ::popen(("node '" + root + "/node/tests/ztx/typed_vectors.mjs'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[8192];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ASSERT_EQ(::pclose(pipe), 0) << out.substr(0, 500);

  std::istringstream lines(out);
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    const json c = json::parse(line);
    SCOPED_TRACE(c["raw"].get<std::string>().substr(0, 20));
    ++seen;
    // The two libraries must first agree with each other; otherwise a mismatch further down would
    // not show which side is wrong.
    ASSERT_EQ(c["raw"], c["viem"]);
    const Bytes raw = unhex(c["raw"].get<std::string>());
    const std::uint64_t chain_id = std::stoull(c["chainId"].get<std::string>());
    auto read = ztx::read_raw_eth_tx(raw, chain_id);
    ASSERT_TRUE(read.ok()) << read.error();
    const ztx::RawEthTx& f = read->fields();
    EXPECT_EQ(f.type, c["type"].get<int>());
    EXPECT_EQ(f.chain_id, chain_id);
    EXPECT_EQ(f.nonce, std::stoull(c["nonce"].get<std::string>()));
    EXPECT_EQ(f.gas_limit, std::stoull(c["gasLimit"].get<std::string>()));
    // Type 1 has a single gas price. Type 2 replaces it with a cap and a priority fee, so the
    // fields to compare depend on the type.
    if (f.type == 1) {
      EXPECT_EQ(f.gas_price, amount(c["gasPrice"]));
    } else {
      EXPECT_EQ(f.max_fee_per_gas, amount(c["maxFee"]));
      EXPECT_EQ(f.max_priority_fee_per_gas, amount(c["maxPriority"]));
    }
    EXPECT_EQ(f.value, amount(c["value"]));
    EXPECT_EQ("0x" + ztypes::hex_encode(f.data), c["data"]);
    // An empty recipient means contract creation, which the vectors write as null.
    EXPECT_EQ(f.to.empty() ? json(nullptr) : json("0x" + ztypes::hex_encode(f.to)), c["to"]);
    // In a typed transaction the chain id is a field of its own, so v is just the parity bit, 0 or
    // 1, without the EIP-155 offset.
    EXPECT_EQ(f.v, c["yParity"].get<std::uint64_t>());
    // Sizes are asserted before the loops because the indexes run over our list and are used on
    // the expected one as well.
    ASSERT_EQ(f.access_list.size(), c["accessList"].size());
    for (std::size_t i = 0; i < f.access_list.size(); ++i) {
      EXPECT_EQ("0x" + ztypes::hex_encode(f.access_list[i].address), c["accessList"][i]["address"]);
      ASSERT_EQ(f.access_list[i].storage_keys.size(), c["accessList"][i]["storageKeys"].size());
      for (std::size_t k = 0; k < f.access_list[i].storage_keys.size(); ++k)
        EXPECT_EQ("0x" + ztypes::hex_encode(f.access_list[i].storage_keys[k]), c["accessList"][i]["storageKeys"][k]);
    }
    // ethers checksums its address; ours is the lower-case digits.
    std::string from = c["from"].get<std::string>();
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
    // to unsigned char.
    for (char& ch : from) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(read->tx().sender, "zPub" + from.substr(2));
    EXPECT_EQ("0x" + ztypes::hex_encode(read->eth_hash()), c["hash"]);
    // The hash has to come out the same from the record alone as from the freshly read
    // transaction.
    EXPECT_EQ(*ztx::raw_eth_hash(read->tx()), c["hash"]);
    // Encoding the parsed fields again must give the input byte for byte, which shows that reading
    // dropped or normalised nothing.
    EXPECT_EQ(ztx::encode_raw_eth_tx(f), raw);
    auto proven = ztx::prove_raw_eth_transfer(read->tx(), {});
    ASSERT_TRUE(proven.ok());
    EXPECT_TRUE(proven->signed_for(chain_id));
    // Signed for one chain, refused on the other.
    const std::uint64_t other = chain_id == 1383295058 ? 1383295057 : 1383295058;
    // The same bytes with a good signature are refused purely for their chain id. The text names
    // the chain id itself, not v as in the legacy rows.
    auto elsewhere = ztx::read_raw_eth_tx(raw, other);
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_EQ(elsewhere.error(), "Signature recovery failed: Invalid chain id: " + std::to_string(chain_id) +
                                     " (expected " + std::to_string(other) + ")");
  }
  // Catches a script that exits cleanly with too few vectors. A vector added to the script needs
  // this number raised.
  EXPECT_EQ(seen, 5);
}

// The fee a typed transfer records is its gas limit at the price it pays under
// the chain's base fee of 1 gwei: min(max fee, base fee + priority fee).
TEST(TypedTx, EffectivePriceAndIntrinsicGas) {
  ztx::RawEthTx tx;
  tx.type = 2;
  tx.to = Bytes(20, 0x35);
  // With a base fee of 1 gwei, a cap of 3 and a priority of 1 pay 1 + 1 = 2 gwei. A cap of 1.2
  // cuts the same sum to 1.2, and a priority of 0 pays the base fee. In the last row base plus
  // priority exceeds the amount type, so the sum has to saturate; wrapped, it would come out as a
  // tiny price.
  struct Case {
    ztypes::Amount max_fee, priority, effective;
  } cases[] = {
      {3'000'000'000, 1'000'000'000, 2'000'000'000},
      {1'200'000'000, 1'000'000'000, 1'200'000'000},
      {1'000'000'000, 0, 1'000'000'000},
      {ztypes::kAmountMax, ztypes::kAmountMax, ztypes::kAmountMax},
  };
  for (const auto& c : cases) {
    tx.max_fee_per_gas = c.max_fee;
    tx.max_priority_fee_per_gas = c.priority;
    EXPECT_EQ(ztx::effective_gas_price(tx, 1'000'000'000), c.effective);
    // The cap ignores the base fee: it is the most the sender may be charged per unit of gas.
    EXPECT_EQ(ztx::fee_cap(tx), c.max_fee);
  }
  tx.data = Bytes{0, 1, 0};
  tx.access_list = {{Bytes(20, 1), {Bytes(32, 0), Bytes(32, 1)}}, {Bytes(20, 2), {}}};
  // Zero bytes of data cost 4 and others 16, so {0, 1, 0} costs 24. Two listed addresses and two
  // storage keys add 4,800 and 3,800, for a total of 29,624.
  EXPECT_EQ(ztx::intrinsic_gas(tx), 21'000u + 4 + 16 + 4 + 2 * 2'400 + 2 * 1'900);
  tx.to.clear();
  // Without a recipient the data is init code: 32,000 more for the creation and 2 for each started
  // 32-byte word, here one. The total is 61,626.
  EXPECT_EQ(ztx::intrinsic_gas(tx), 21'000u + 32'000 + 2 + 24 + 2 * 2'400 + 2 * 1'900);
}

TEST(TypedTx, MalformedEnvelopes) {
  // A valid type-2 transfer to build broken ones from.
  const std::string good =
      "02f86e845273685201843b9aca0084b2d05e008252089435353535353535353535353535353535353535350180c080a013c9b9c2032c8ce6"
      "56af47b24b1cd6ac420e9ed87d520d600ec96bcf82358b4ea056f0e13abd66a72791cdfdf4de076ec6ba0c46a4669ef47c93c41015787c546c";
  // Proves the base bytes decode, so the first row below can fail for no other reason than its
  // extra byte.
  ASSERT_TRUE(ztx::decode_raw_eth_tx(unhex(good)).ok());
  // The rows follow the order of the checks. 0280 has a known type but a string where the list
  // belongs. 01cc and twelve empty items is a sound list with one field too many for type 1, while
  // 01cb and eleven has the right count but a string in place of the access list.
  struct Row {
    std::string hex;
    std::string error;
  } rows[] = {
      {good + "00", "RLP decode error: RLP list decode: Trailing bytes after the transaction"},
      {"03c0", "RLP decode error: Transaction type 0x03 not supported"},
      {"00c0", "RLP decode error: Transaction type 0x00 not supported"},
      {"02", "RLP decode error: RLP list decode: Empty RLP data"},
      {"0280", "RLP decode error: Expected an RLP list after the transaction type"},
      {"02c0", "RLP decode error: Expected 12 RLP fields, got 0"},
      {"01cc808080808080808080808080", "RLP decode error: Expected 11 RLP fields, got 12"},
      // An access list entry whose address has 19 bytes, and one that is not a list.
      {"01e180808080808080d6d593" + std::string(38, '1') + "c0808080", "RLP decode error: Invalid access list"},
      {"01ce80808080808080c3820101808080", "RLP decode error: Invalid access list"},
      // A chain id of nine bytes cannot be a 64-bit chain id.
      {"01d489010000000000000000808080808080c0808080", "RLP decode error: Integer too large for its field"},
      {"01cb8080808080808080808080", "RLP decode error: Invalid access list"},
      {"01cbc0808080808080c0808080", "RLP decode error: Nested lists not expected in TX fields"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    // The chain id hardly matters here: these bytes fail while being decoded, before it could be
    // compared.
    auto read = ztx::read_raw_eth_tx(unhex(row.hex), 1383295058);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), row.error);
    EXPECT_EQ(read.code(), ztypes::ErrorCode::MalformedInput);
  }
}

}  // namespace
