#pragma once
// The signatures found valid lately, so a transfer checked once (in a block
// offered twice, or over both peer paths) is not checked again. Bounded: the
// oldest entry goes first.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/mutex.hpp"
#include "zcore/zchain/prepared_block.hpp"

namespace peer_checks {

/// The public keys of senders seen lately, by address. Bounded: the oldest
/// address goes first. Ordered by address, so chosen addresses cannot pile
/// up in one bucket.
class PublicKeyCache final : public ztypes::PublicKeyMemo {
 public:
  explicit PublicKeyCache(std::size_t capacity) : capacity_(capacity) {}
  std::optional<ztypes::PublicKey64> known_key(const ztypes::Address20& address) override;
  void remember_key(const ztypes::Address20& address, const ztypes::PublicKey64& key) override;
  std::size_t size() const;

 private:
  mutable util::Mutex mu_;
  std::size_t capacity_;
  std::map<ztypes::Address20, ztypes::PublicKey64> keys_ GUARDED_BY(mu_);
  std::deque<ztypes::Address20> order_ GUARDED_BY(mu_);
};

class SignatureCache final : public zchain::SignatureMemo {
 public:
  /// `bucket_hash` spreads the entries over the table (tests give a poor one).
  using BucketHash = std::size_t (*)(std::string_view);
  /// `key_capacity`: how many senders' public keys are kept.
  explicit SignatureCache(std::size_t capacity, BucketHash bucket_hash = nullptr, std::size_t key_capacity = 0);

  bool known_valid(std::string_view tx_id, std::string_view signature) override;
  void remember_valid(std::string_view tx_id, std::string_view signature) override;
  ztypes::PublicKeyMemo* public_keys() override { return &keys_; }
  std::size_t size() const;

 private:
  struct Hash {
    BucketHash f;
    std::size_t operator()(const std::string& key) const;
  };
  static std::string key(std::string_view tx_id, std::string_view signature);

  mutable util::Mutex mu_;
  std::size_t capacity_;
  // The whole id and signature are the key: equal buckets never pass for equal entries.
  std::unordered_set<std::string, Hash> entries_ GUARDED_BY(mu_);
  // The entries oldest first, each held once: a set's elements stay where
  // they are until erased.
  std::deque<const std::string*> order_ GUARDED_BY(mu_);
  PublicKeyCache keys_;  // locks itself
};

/// A node's cache, shared by its peer network and its catch-up.
std::shared_ptr<SignatureCache> new_signature_cache();

}  // namespace peer_checks
