// The genesis block built from the chain settings: its exact bytes and ids.
#include <gtest/gtest.h>

#include "zcore/chain_settings.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zblock/zblock_json.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/rfc3339.hpp"

namespace zblock {
namespace {

// Builds the first block by hand and pins its binary form, its ids and its stored JSON to fixed
// expectations. The function below fills in only the fields that differ from their defaults, and
// both tests start from its result, so one changed field shows up in the byte, hash and JSON
// checks alike. The hash and transaction id are compared with the constants in the chain settings,
// so the settings and the codec have to move together.
ZBlock genesis_block() {
  ztx::ZTx tx;
  tx.sender = std::string(zcore::kTreasuryAddress);
  tx.receiver = std::string(zcore::kVestingAddress);
  tx.amount = ztypes::Amount{100'000'000} * ztypes::kUnitsPerCoin;  // 10^26
  tx.fee = 0;
  tx.nonce = 1;
  ZBlock block;
  block.index = 0;
  block.version = 1;
  block.previous_hash = "genesis";
  block.timestamp = ztypes::parse_rfc3339("2026-03-02T18:00:00Z").value();
  block.transactions.push_back(tx);
  return block;
}

TEST(Genesis, EncodesToTheExpectedBytesAndIds) {
  ZBlock block = genesis_block();
  ztx::Bytes bytes = encode_block_to_vec(block);
  // 63 bytes up to the transaction count, 172 for the one transaction and three empty texts of 8
  // length bytes each: 63 + 172 + 24 = 259.
  EXPECT_EQ(bytes.size(), 259u);
  EXPECT_EQ(ztx::encode_tx_to_vec(block.transactions[0]).size(), 172u);
  std::string start = ztypes::hex_encode(std::span<const std::uint8_t>(bytes.data(), 63));
  EXPECT_EQ(start,
            "0000000000000000"
            "01000000"
            "0700000000000000"
            "67656e65736973"
            "1400000000000000"
            "323032362d30332d30325431383a30303a30305a"
            "0100000000000000");
  EXPECT_EQ(hash_block(block), zcore::kGenesisHash);
  EXPECT_EQ(ztx::hash_tx(block.transactions[0]), zcore::kGenesisTxId);
}

TEST(Genesis, StoredJsonIsExact) {
  EXPECT_EQ(block_to_stored_json(genesis_block()),
            R"({"index":0,"version":1,"previous_hash":"genesis","timestamp":"2026-03-02T18:00:00Z",)"
            R"("transactions":[{"sender":"zPub0000000000000000000000000000000000000001",)"
            R"("receiver":"zPub0000000000000000000000000000000000000002","amount":"100000000000000000000000000",)"
            R"("fee":"0","nonce":1,"signature":"","data_payload":[]}],"validator_signature":"","stake_proof":"",)"
            R"("state_root":""})");
}

}  // namespace
}  // namespace zblock
