/*
 * Remembers, under one lock, how far each named relay has been sent blocks, so its next answer
 * starts there.
 */
#include "zapi/sent_to_relays.hpp"

#include <algorithm>

namespace zapi {

namespace {

bool fit_name(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::uint64_t SentToRelays::first_unsent(std::string_view relay_id, std::uint64_t first, std::uint64_t height) {
  if (!fit_name(relay_id)) return first;
  util::MutexLock lock(mu_);
  auto it = sent_.find(std::string(relay_id));
  if (it == sent_.end()) {
    if (sent_.size() >= kMostRelays)
      sent_.erase(std::min_element(sent_.begin(), sent_.end(),
                                   [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; }));
    it = sent_.emplace(std::string(relay_id), Sent{}).first;
  }
  Sent& sent = it->second;
  // With `first` 5, 9 recorded and `height` 12, the answer starts at 9; a recorded height above
  // `height` counts only as `height`.
  const std::uint64_t from = std::max(first, std::min(sent.height, height));
  sent.height = std::max(sent.height, height);
  // A counter orders the relays; the smallest is dropped.
  sent.heard = ++heard_;
  return from;
}

}  // namespace zapi
