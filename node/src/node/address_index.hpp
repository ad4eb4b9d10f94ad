#pragma once
// Where each address appears in the blocks held in memory, kept up to date
// as blocks are appended and trimmed, so that a history page costs the same
// whatever its number or the length of the chain.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zchain {
struct Blockchain;
}

namespace node {

/// One transaction of a held block: the block's append sequence number
/// (ChainFigures::dropped counts from the same origin) and its position.
struct TxPosition {
  std::uint64_t block_sequence = 0;
  std::uint32_t position = 0;
};

class AddressIndex {
 public:
  /// Takes in the blocks appended since the last call and forgets trimmed
  /// ones. Call with the chain lock held, before any read.
  void catch_up(const zchain::Blockchain& chain);

  /// Transactions naming `address` as sender or receiver (byte for byte) in
  /// the held blocks, oldest first; a self-transfer appears once. None when
  /// the address appears nowhere. Call right after catch_up.
  const std::deque<TxPosition>* find(const std::string& address);

 private:
  void rebuild(const zchain::Blockchain& chain);
  void add_block(const zchain::Blockchain& chain, std::size_t position);

  std::unordered_map<std::string, std::deque<TxPosition>> by_address_;
  std::uint64_t dropped_ = 0;        // sequence of the oldest held block at the last catch_up
  std::uint64_t next_sequence_ = 0;  // sequence of the next block to take in
  std::string last_hash_;            // hash of the last block taken in
  std::uint64_t entries_ = 0;        // positions held, trimmed ones included
};

}  // namespace node
