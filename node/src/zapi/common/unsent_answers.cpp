/*
 * Counts the answer bytes not yet sent, per client and in all, and refuses more once a bound is
 * reached. A Claim adds its bytes to the shared account and remembers how many, and its destructor
 * gives them back. The totals and limits are read and changed under `mu_`.
 */
#include "zapi/common/unsent_answers.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zapi {

UnsentAnswers::Claim::~Claim() {
  if (const std::size_t taken = taken_.load(std::memory_order_relaxed)) account_->give(client_, taken);
}

bool UnsentAnswers::Claim::take(std::size_t bytes) {
  if (!account_->take(client_, bytes, true)) return false;
  taken_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

// Counts the bytes even past the limits, so the totals can stand above them.
void UnsentAnswers::Claim::add(std::size_t bytes) {
  account_->take(client_, bytes, false);
  taken_.fetch_add(bytes, std::memory_order_relaxed);
}

bool UnsentAnswers::take(const std::string& client, std::size_t bytes, bool bounded) {
  util::MutexLock lock(mu_);
  // The std::min keeps the unsigned subtraction from wrapping when more is held than the limit.
  // With a limit of 100 and 80 held, 30 is refused; with nothing held, even 150 is let in, so a
  // single large answer can still go out.
  if (bounded && bytes > limits_.in_all - std::min(held_, limits_.in_all) && held_ > 0) return false;
  auto it = by_client_.find(client);
  const std::size_t holds = it == by_client_.end() ? 0 : it->second;
  if (bounded && holds > 0 && bytes > limits_.per_client - std::min(holds, limits_.per_client)) return false;
  held_ += bytes;
  if (it == by_client_.end())
    by_client_.emplace(client, bytes);
  else
    it->second += bytes;
  return true;
}

// `bytes` must have been counted to this same client before, as both subtractions are unsigned.
void UnsentAnswers::give(const std::string& client, std::size_t bytes) {
  util::MutexLock lock(mu_);
  held_ -= bytes;
  auto it = by_client_.find(client);
  if (it == by_client_.end()) return;
  it->second -= bytes;
  if (it->second == 0) by_client_.erase(it);
}

UnsentAnswers::Limits UnsentAnswers::limits() const {
  util::MutexLock lock(mu_);
  return limits_;
}

// Bytes already held stay counted under lower limits; only later calls see the change.
void UnsentAnswers::set_limits(const Limits& limits) {
  util::MutexLock lock(mu_);
  limits_ = limits;
}

std::size_t UnsentAnswers::held() const {
  util::MutexLock lock(mu_);
  return held_;
}

std::size_t UnsentAnswers::held_by(const std::string& client) const {
  util::MutexLock lock(mu_);
  auto it = by_client_.find(client);
  return it == by_client_.end() ? 0 : it->second;
}

bool UnsentAnswers::full_for(const std::string& client) const {
  util::MutexLock lock(mu_);
  if (held_ >= limits_.in_all) return true;
  auto it = by_client_.find(client);
  return it != by_client_.end() && it->second >= limits_.per_client;
}

std::string UnsentAnswers::refusal_text() const {
  // One copy taken under the lock, so both numbers in the text belong to the same setting.
  const Limits limits = this->limits();
  // "64 MiB", or the bytes when they are no whole MiB.
  auto size_text = [](std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
  };
  return fmt::format("too many answer bytes waiting to be sent: at most {} per client and {} in all, try again",
                     size_text(limits.per_client), size_text(limits.in_all));
}

}  // namespace zapi
