/*
 * Two bounded memories, each pairing a lookup table with a queue of arrival order that change
 * together under one mutex. A lookup does not renew an entry's age, so the first one added is the
 * first to go. The signature cache also holds a key cache, which has its own lock.
 */
#include "peer_checks/signature_cache.hpp"

#include <functional>


namespace peer_checks {

std::size_t SignatureCache::Hash::operator()(const std::string& key) const {
  return f ? f(key) : std::hash<std::string>{}(key);
}

std::optional<ztypes::PublicKey64> PublicKeyCache::known_key(const ztypes::Address20& address) {
  util::MutexLock lock(mu_);
  auto it = keys_.find(address);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void PublicKeyCache::remember_key(const ztypes::Address20& address, const ztypes::PublicKey64& key) {
  if (capacity_ == 0) return;
  util::MutexLock lock(mu_);
  // An address already held keeps its first key and its place in the queue, so order_ names each
  // address once.
  if (!keys_.try_emplace(address, key).second) return;
  order_.push_back(address);
  if (order_.size() > capacity_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t PublicKeyCache::size() const {
  util::MutexLock lock(mu_);
  return keys_.size();
}

SignatureCache::SignatureCache(std::size_t capacity, BucketHash bucket_hash, std::size_t key_capacity)
    : capacity_(capacity), entries_(16, Hash{bucket_hash}), keys_(key_capacity) {}

std::string SignatureCache::key(std::string_view tx_id, std::string_view signature) {
  std::string k;
  k.reserve(tx_id.size() + 1 + signature.size());
  k.append(tx_id);
  k += '\n';  // ids have one fixed length, so the split point is unambiguous
  k.append(signature);
  return k;
}

bool SignatureCache::known_valid(std::string_view tx_id, std::string_view signature) {
  const std::string k = key(tx_id, signature);
  util::MutexLock lock(mu_);
  return entries_.contains(k);
}

void SignatureCache::remember_valid(std::string_view tx_id, std::string_view signature) {
  // With capacity 0 the eviction test below would hold on an empty queue and read a front that is
  // not there.
  if (capacity_ == 0) return;
  std::string k = key(tx_id, signature);
  util::MutexLock lock(mu_);
  if (entries_.contains(k)) return;
  if (order_.size() >= capacity_) {
    // The set entry goes first, while the front pointer can still be read; the erase frees the
    // string it points to.
    entries_.erase(entries_.find(*order_.front()));
    order_.pop_front();
  }
  order_.push_back(&*entries_.insert(std::move(k)).first);
}

std::size_t SignatureCache::size() const {
  util::MutexLock lock(mu_);
  return entries_.size();
}

std::shared_ptr<SignatureCache> new_signature_cache() {
  // About 25 MB at most, and 3 MB of keys.
  return std::make_shared<SignatureCache>(100'000, nullptr, 20'000);
}

}  // namespace peer_checks
