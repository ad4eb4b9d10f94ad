#include "zapi/http/connection_table.hpp"

#include <algorithm>

namespace zapi::http {

namespace {

// Heaviest addresses looked at for an idle connection per newcomer, so that
// a table of busy connections costs a bounded search.
constexpr std::size_t kAddressesSearched = 16;

}  // namespace

ConnectionTable::Admission ConnectionTable::admit(const std::string& address, std::function<void()> close) {
  auto slot = std::make_shared<Slot>();
  slot->address_ = address;
  slot->close_ = std::move(close);
  util::MutexLock lock(mu_);
  const auto found = holders_.find(address);
  const std::size_t holds = found == holders_.end() ? 0 : found->second.slots.size();
  if (holds >= limits_.max_per_address) return {nullptr, Refusal::AddressFull, false};
  const std::size_t room = room_for(holds);
  bool evicted = false;
  if (open_ >= room) {
    if (!evict_for(holds)) return {nullptr, Refusal::TableFull, false};
    evicted = true;
  }
  add(*slot);
  return {std::move(slot), Refusal::None, evicted};
}

std::size_t ConnectionTable::room_for(std::size_t holds) const {
  const std::size_t max = limits_.max_connections;
  const std::size_t newcomers = std::min(limits_.newcomers, max);
  const std::size_t reserve = std::min(limits_.reserve, max - newcomers);
  if (holds == 0) return max;
  if (holds < limits_.few) return max - newcomers;
  return max - newcomers - reserve;
}

void ConnectionTable::release(Slot& slot) {
  util::MutexLock lock(mu_);
  if (slot.state_.load() == Slot::kEvicted) return;
  slot.state_.store(Slot::kEvicted);
  remove(slot);
}

std::size_t ConnectionTable::open() const {
  util::MutexLock lock(mu_);
  return open_;
}

void ConnectionTable::add(Slot& slot) {
  auto& holder = holders_[slot.address_];
  const std::size_t before = holder.slots.size();
  if (before > 0) by_count_.erase({before, slot.address_});
  holder.slots.push_back(&slot);
  slot.place_ = std::prev(holder.slots.end());
  by_count_.insert({before + 1, slot.address_});
  ++open_;
}

void ConnectionTable::remove(Slot& slot) {
  const auto found = holders_.find(slot.address_);
  if (found == holders_.end()) return;
  auto& slots = found->second.slots;
  const std::size_t before = slots.size();
  by_count_.erase({before, slot.address_});
  slots.erase(slot.place_);
  if (slots.empty())
    holders_.erase(found);
  else
    by_count_.insert({before - 1, slot.address_});
  --open_;
}

// The oldest idle connection of the address holding the most, provided it
// holds more than the newcomer's address will: room is never made at the
// expense of an address holding as few.
bool ConnectionTable::evict_for(std::size_t newcomer_holds) {
  std::size_t searched = 0;
  for (auto it = by_count_.begin(); it != by_count_.end() && searched < kAddressesSearched; ++it, ++searched) {
    if (it->first <= newcomer_holds + 1) return false;
    for (Slot* slot : holders_.at(it->second).slots) {
      int idle = Slot::kIdle;
      if (!slot->state_.compare_exchange_strong(idle, Slot::kEvicted)) continue;
      slot->close_();
      remove(*slot);  // `it` is not used again
      return true;
    }
  }
  return false;
}

}  // namespace zapi::http
