#include "node/address_index.hpp"

#include "zcore/zchain/blockchain.hpp"

namespace node {

void AddressIndex::add_block(const zchain::Blockchain& chain, std::size_t position) {
  const std::uint64_t sequence = chain.figures.dropped + position;
  const auto& transactions = chain.blocks[position].transactions;
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    const TxPosition at{sequence, static_cast<std::uint32_t>(i)};
    by_address_[transactions[i].sender].push_back(at);
    ++entries_;
    if (transactions[i].receiver != transactions[i].sender) {
      by_address_[transactions[i].receiver].push_back(at);
      ++entries_;
    }
  }
}

void AddressIndex::rebuild(const zchain::Blockchain& chain) {
  by_address_.clear();
  entries_ = 0;
  for (std::size_t p = 0; p < chain.blocks.size(); ++p) add_block(chain, p);
}

void AddressIndex::catch_up(const zchain::Blockchain& chain) {
  const std::uint64_t dropped = chain.figures.dropped;
  const std::uint64_t end = dropped + chain.blocks.size();
  // Blocks are only appended at the back and trimmed at the front; anything
  // else (a record rebuilt or replaced) is taken in again from scratch.
  bool consistent = next_sequence_ <= end && dropped >= dropped_;
  if (consistent && next_sequence_ > dropped)
    consistent = zchain::held_block_hash(chain, next_sequence_ - 1 - dropped) == last_hash_;
  // Entries of trimmed blocks go when their address is next asked for; a
  // rebuild bounds those never asked for again.
  if (consistent && entries_ > 4 * (2 * zchain::held_tx_total(chain) + 1024)) consistent = false;
  if (!consistent) {
    rebuild(chain);
  } else {
    for (std::uint64_t s = std::max(next_sequence_, dropped); s < end; ++s) add_block(chain, s - dropped);
  }
  dropped_ = dropped;
  next_sequence_ = end;
  last_hash_ = chain.blocks.empty() ? std::string() : zchain::held_block_hash(chain, chain.blocks.size() - 1);
}

const std::deque<TxPosition>* AddressIndex::find(const std::string& address) {
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty() && list.front().block_sequence < dropped_) {
    list.pop_front();
    --entries_;
  }
  if (list.empty()) {
    by_address_.erase(it);
    return nullptr;
  }
  return &list;
}

}  // namespace node
