// Peer bytes into the block and transaction-list decoders. Whatever decodes
// must re-encode canonically and decode again to the same record.
#include <cstdlib>

#include "zcore/zblock/zblock_codec.hpp"

using namespace ztx;
using namespace zblock;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    ByteReader r(data, size);
    auto block = decode_block_binary(r);
    if (block.ok()) {
      Bytes again = encode_block_to_vec(*block);
      ByteReader r2(again);
      auto second = decode_block_binary(r2);
      if (!second.ok() || !(*second == *block) || r2.remaining() != 0) std::abort();
      (void)hash_block(*block);
    }
  }
  {
    ByteReader r(data, size);
    auto txs = decode_tx_list_binary(r);
    if (txs.ok()) {
      Bytes again;
      encode_tx_list_binary(*txs, again);
      if (again.size() != tx_list_encoded_size(*txs)) std::abort();
      ByteReader r2(again);
      auto second = decode_tx_list_binary(r2);
      if (!second.ok() || !(*second == *txs)) std::abort();
    }
  }
  return 0;
}
