#pragma once
// The ids of the transactions of the newest held blocks, hashed once as each
// block is appended, so that a listing hashes nothing on a request.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zchain {
struct Blockchain;
}

namespace node {

class TxIdCache {
 public:
  /// Keeps the ids of the newest `blocks` held blocks.
  explicit TxIdCache(std::size_t blocks) : kept_blocks_(blocks) {}

  /// Takes in the blocks appended since the last call, hashes again blocks
  /// replaced at the same sequence, and forgets those no longer among the
  /// newest. Call with the chain lock held, after every change of the chain.
  void take_in(const zchain::Blockchain& chain);

  /// The ids of the transactions of the block at append sequence `sequence`
  /// (ChainFigures::dropped counts from the same origin), in block order;
  /// none when that block is not among those kept.
  const std::vector<std::string>* ids(std::uint64_t sequence) const;

  std::size_t kept_blocks() const { return kept_blocks_; }

 private:
  struct Entry {
    std::string block_hash;
    std::vector<std::string> ids;
  };
  std::size_t kept_blocks_;
  std::map<std::uint64_t, Entry> by_sequence_;
};

}  // namespace node
