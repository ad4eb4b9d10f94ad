/*
 * Writes a block as bytes in one fixed field order, reads it back in that order, and hashes those
 * bytes for the block id. The size count, the encoder and the decoder describe the same layout, so
 * a field added or moved in one must change in all three, and doing so changes the ids of existing
 * blocks.
 */
#include "zcore/zblock/zblock_codec.hpp"

#include "ztypes/hash.hpp"
#include "ztypes/rfc3339.hpp"

namespace zblock {

using ztypes::Result;

void block_encoded_size(const ZBlock& block, std::size_t& counter) {
  // Each text takes 8 bytes for its length plus its own bytes, so a 64-character previous_hash
  // counts 72. Index, version and the five length prefixes come to 52 bytes before any content.
  counter += 8 + 4 + (8 + block.previous_hash.size()) + (8 + ztypes::rfc3339_length(block.timestamp)) +
             ztx::tx_list_encoded_size(block.transactions) + (8 + block.validator_signature.size()) +
             (8 + block.stake_proof.size()) + (8 + block.state_root.size());
}

void encode_block_binary(const ZBlock& block, ztx::Bytes& out) {
  ztx::write_u64(out, block.index);
  ztx::write_u32(out, block.version);
  ztx::write_text(out, block.previous_hash);
  std::string text;
  text.reserve(ztypes::kRfc3339MaxLength);
  ztypes::append_rfc3339(text, block.timestamp);
  ztx::write_text(out, text);
  ztx::encode_tx_list_binary(block.transactions, out);
  ztx::write_text(out, block.validator_signature);
  ztx::write_text(out, block.stake_proof);
  ztx::write_text(out, block.state_root);
}

ztx::Bytes encode_block_to_vec(const ZBlock& block) {
  std::size_t size = 0;
  block_encoded_size(block, size);
  ztx::Bytes out;
  // Only capacity depends on the computed size; the bytes come from the encoder alone.
  out.reserve(size);
  encode_block_binary(block, out);
  return out;
}

Result<ZBlock> decode_block_binary(ztx::ByteReader& r) {
  ZBlock block;
  auto index = ztx::read_u64(r);
  if (!index) return std::move(index).take_error();
  block.index = *index;
  auto version = ztx::read_u32(r);
  if (!version) return std::move(version).take_error();
  block.version = *version;
  auto previous = ztx::read_text(r);
  if (!previous) return std::move(previous).take_error();
  block.previous_hash = std::move(*previous);
  auto stamp_text = ztx::read_text(r);
  if (!stamp_text) return std::move(stamp_text).take_error();
  auto stamp = ztypes::parse_rfc3339(*stamp_text);
  if (!stamp) return std::move(stamp).take_error();
  // The parsed time is kept, not its text, so encoding again writes the form append_rfc3339 gives.
  block.timestamp = *stamp;
  auto txs = ztx::decode_tx_list_binary(r);
  if (!txs) return std::move(txs).take_error();
  block.transactions = std::move(*txs);
  auto validator = ztx::read_text(r);
  if (!validator) return std::move(validator).take_error();
  block.validator_signature = std::move(*validator);
  auto proof = ztx::read_text(r);
  if (!proof) return std::move(proof).take_error();
  block.stake_proof = std::move(*proof);
  auto root = ztx::read_text(r);
  if (!root) return std::move(root).take_error();
  block.state_root = std::move(*root);
  return block;
}

// The signature, stake proof and state root are hashed too, so filling one in later gives the
// block another id.
std::string hash_block(const ZBlock& block) { return ztypes::sha3_hex_id(encode_block_to_vec(block)); }

}  // namespace zblock
