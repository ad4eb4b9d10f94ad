#include "zapi/common/unsent_answers.hpp"

#include <algorithm>

namespace zapi {

UnsentAnswers::Claim::~Claim() {
  if (const std::size_t taken = taken_.load(std::memory_order_relaxed)) account_->give(client_, taken);
}

bool UnsentAnswers::Claim::take(std::size_t bytes) {
  if (!account_->take(client_, bytes)) return false;
  taken_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

bool UnsentAnswers::take(const std::string& client, std::size_t bytes) {
  util::MutexLock lock(mu_);
  if (bytes > limits_.in_all - std::min(held_, limits_.in_all) && held_ > 0) return false;
  auto it = by_client_.find(client);
  const std::size_t holds = it == by_client_.end() ? 0 : it->second;
  if (holds > 0 && bytes > limits_.per_client - std::min(holds, limits_.per_client)) return false;
  held_ += bytes;
  if (it == by_client_.end())
    by_client_.emplace(client, bytes);
  else
    it->second += bytes;
  return true;
}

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

}  // namespace zapi
