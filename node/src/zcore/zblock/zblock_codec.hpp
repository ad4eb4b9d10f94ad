#pragma once
// Canonical binary encoding of blocks and the block id.
#include <string>

#include "zcore/zblock/zblock.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace zblock {

/// Adds the exact encoded size of the block to counter.
void block_encoded_size(const ZBlock& block, std::size_t& counter);

/// Appends the layout of one block. Never fails.
void encode_block_binary(const ZBlock& block, ztx::Bytes& out);

/// A new buffer holding exactly the encoding of the block.
ztx::Bytes encode_block_to_vec(const ZBlock& block);

/// Reads one block and advances the reader past it; bytes after it are left
/// to the caller. Checks only the layout, not the values.
ztypes::Result<ZBlock> decode_block_binary(ztx::ByteReader& r);

/// The id of a block: sha3_hex_id over its canonical encoding.
std::string hash_block(const ZBlock& block);

}  // namespace zblock
