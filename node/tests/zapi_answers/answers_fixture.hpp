/*
 * Builds a chain in memory on a fixed clock and a capturing log, so that answer tests get the same
 * hashes and texts on every run. The constructor makes the chain from env() and, unless told
 * otherwise, applies the genesis. Tests then grow it with add_block, which links each block to the
 * current tip, or change the chain's fields directly.
 */
#pragma once
// A chain record built in memory for the answer tests.
#include <memory>
#include <string>

#include "support/capture_sink.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/log.hpp"

namespace answers_test {

inline constexpr const char* kGenesis = "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";
inline constexpr const char* kGenesisTx = "zTxf802505dea4a45c4051c7a6cda3a9cb9d8c8f035e215d9469f9cd67051f523b2";
inline constexpr std::uint64_t kMainnet = 1383295057;

/// A chain with no block (creation values), or with its genesis applied.
struct ChainFixture {
  ztest::CaptureSink log;
  ztypes::FixedClock clock{ztypes::UtcTime{1780000000, 0}};
  // Declared after log and clock because members are initialised in declaration order, and env()
  // hands out the addresses of both while the chain is being built.
  zchain::Blockchain chain;

  explicit ChainFixture(bool with_genesis = true)
      : chain(zchain::new_blockchain(std::make_shared<zchain::ValidatorSet>(), env())) {
    if (with_genesis) zchain::create_genesis(chain);
  }

  zchain::ChainEnv env() {
    zchain::ChainEnv e;
    e.clock = &clock;
    e.log = &log;
    e.chain_id = kMainnet;
    return e;
  }

  /// Appends a block after the newest one with `tx_count` transfers.
  const zblock::ZBlock& add_block(std::size_t tx_count, ztypes::UtcTime time = {1780000000, 0}) {
    zblock::ZBlock block;
    block.index = chain.blocks.empty() ? 0 : chain.blocks.back().index + 1;
    block.previous_hash = chain.blocks.empty() ? "genesis" : chain.tip_hash;
    block.timestamp = time;
    block.validator_signature = "zPub00000000000000000000000000000000000000aa";
    block.stake_proof = "zTxproof";
    for (std::size_t i = 0; i < tx_count; ++i) {
      ztx::ZTx tx;
      tx.sender = "zPub00000000000000000000000000000000000000bb";
      tx.receiver = "0x00000000000000000000000000000000000000cc";
      tx.amount = 1000 + i;
      tx.fee = 1;
      // Nonces stay distinct across blocks while a block has at most 1000 transfers: block 2
      // starts at 2000.
      tx.nonce = block.index * 1000 + i;
      block.transactions.push_back(tx);
    }
    const std::string hash = zblock::hash_block(block);
    zchain::append_block(chain, block, hash);
    // The height is one past the newest index, so block 4 leaves it at 5.
    chain.height = block.index + 1;
    return chain.blocks.back();
  }
};

}  // namespace answers_test
