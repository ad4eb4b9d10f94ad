#pragma once
// The bytes of answers made and not sent yet. A client that does not read
// keeps what was made for it until its connection's idle limit, so those
// bytes are bounded per client and in all, as the answer runners' queue is:
// an answer past the bound is refused instead of kept.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "util/mutex.hpp"

namespace zapi {

/// Answers below this are not counted: they cost no more than the socket
/// buffers of their connection, whose number is bounded already.
inline constexpr std::size_t kCountedAnswerBytes = 64 * 1024;

struct UnsentLimits {
  /// Three of the largest answers (about 20 MB each) for one client.
  std::size_t per_client = std::size_t{64} << 20;
  /// About what the node held at its busiest with every big reader reading.
  std::size_t in_all = std::size_t{512} << 20;
};

class UnsentAnswers : public std::enable_shared_from_this<UnsentAnswers> {
 public:
  using Limits = UnsentLimits;

  /// What one HTTP answer holds of the bounds; given back once its last copy
  /// goes, which the transport keeps until the answer is sent or its
  /// connection closes.
  class Claim {
   public:
    Claim(std::shared_ptr<UnsentAnswers> account, std::string client)
        : account_(std::move(account)), client_(std::move(client)) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    /// Counts `bytes` more to the answer's client; false, counting nothing,
    /// past either bound. A client that holds nothing may take one answer of
    /// any size, so that no answer is too large ever to be sent.
    bool take(std::size_t bytes);
    /// Counts `bytes` whatever the bounds: an answer that may not be refused
    /// (its request was refused before it was made when the bound was reached).
    void add(std::size_t bytes);

   private:
    const std::shared_ptr<UnsentAnswers> account_;
    const std::string client_;
    std::atomic<std::size_t> taken_{0};  // the items of a batch come on several threads
  };

  explicit UnsentAnswers(Limits limits = {}) : limits_(limits) {}

  /// A claim for an answer to `client` (zapi::client_key).
  std::shared_ptr<Claim> claim(std::string client) {
    return std::make_shared<Claim>(shared_from_this(), std::move(client));
  }

  Limits limits() const;
  /// New bounds for the answers counted from now on (tests, benchmarks).
  void set_limits(const Limits& limits);
  /// Bytes counted now, in all and for one client.
  std::size_t held() const;
  std::size_t held_by(const std::string& client) const;
  /// Whether any answer counted for `client` would be refused now: the total
  /// is reached, or the client's share. Large answers are refused before
  /// they are made, then.
  bool full_for(const std::string& client) const;
  /// What a refusal says: "too many answer bytes waiting to be sent: at most
  /// 64 MiB per client and 512 MiB in all, try again".
  std::string refusal_text() const;

 private:
  bool take(const std::string& client, std::size_t bytes, bool bounded);
  void give(const std::string& client, std::size_t bytes);

  mutable util::Mutex mu_;
  Limits limits_ GUARDED_BY(mu_);
  std::size_t held_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::size_t> by_client_ GUARDED_BY(mu_);
};

}  // namespace zapi
