#pragma once
// The ids of the transactions of recent held blocks, computed once per block,
// so that a listing does not hash every transaction on every request.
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
  /// The ids of the transactions of held block `position`, in block order.
  /// Call with the chain lock held; the reference lasts until the next call.
  const std::vector<std::string>& ids(const zchain::Blockchain& chain, std::size_t position);
  /// Forgets the blocks before append sequence `sequence`.
  void forget_before(std::uint64_t sequence);

 private:
  struct Entry {
    std::string block_hash;  // a block replaced at the same sequence is hashed again
    std::vector<std::string> ids;
  };
  std::map<std::uint64_t, Entry> by_sequence_;
};

}  // namespace node
