#include "http_sync/catch_up.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "http_sync/peer_answers.hpp"
#include "peer_checks/signature_cache.hpp"
#include "peer_checks/work_pool.hpp"
#include "util/mutex.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/prepared_block.hpp"

namespace http_sync {

namespace {

struct AheadPeer {
  std::string url;
  std::uint64_t height = 0;
};

void mark_failure(HttpSync& sync, const std::string& url) {
  auto it = sync.peer_status.find(url);
  if (it == sync.peer_status.end()) return;
  SyncPeerStatus& status = it->second;
  if (status.failed_attempts < UINT32_MAX) ++status.failed_attempts;
  status.last_attempt = now_seconds(sync);
  if (status.state == SyncPeerState::Online)
    sync.log->out(fmt::format("⚠️  Peer déconnecté: {} (tentative {})", printable_url(status.url), status.failed_attempts));
  status.state = SyncPeerState::Unreachable;
}

// A peer whose block was refused (or that is on another branch) is asked for
// nothing for a while: 60 s, doubling up to 10 minutes while it goes on.
constexpr std::uint64_t kFirstSetAside = 60;
constexpr std::uint64_t kLongestSetAside = 600;

void set_aside(HttpSync& sync, const std::string& url) {
  auto it = sync.peer_status.find(url);
  if (it == sync.peer_status.end()) return;
  SyncPeerStatus& status = it->second;
  const std::uint64_t wait = std::min(kLongestSetAside, kFirstSetAside << std::min<std::uint32_t>(status.refusals, 4));
  if (status.refusals < UINT32_MAX) ++status.refusals;
  status.set_aside_until = now_seconds(sync) + wait;
  sync.log->err(fmt::format("⚠️  Peer {} mis à l'écart {} s : bloc refusé", printable_url(url), wait));
}

void took_block_from(HttpSync& sync, const std::string& url) {
  if (auto it = sync.peer_status.find(url); it != sync.peer_status.end()) it->second.refusals = 0;
}

std::vector<std::string> poll_list(const HttpSync& sync) {
  const std::uint64_t now = now_seconds(sync);
  std::vector<const SyncPeerStatus*> online;
  for (const auto& [url, status] : sync.peer_status)
    if (status.state == SyncPeerState::Online && now >= status.set_aside_until) online.push_back(&status);
  std::stable_sort(online.begin(), online.end(), [](auto* a, auto* b) { return a->height > b->height; });
  std::vector<std::string> urls;
  for (const auto* status : online) urls.push_back(status->url);
  return urls;
}

enum class Offer { Added, Refused };

// The chain's verdict on one block, under the chain lock. A block the chain
// holds already counts as added; one on another branch is a fork, reported
// once for the peer. A block the chain refused at the same tip before is not
// offered again: it would only raise the same fork event and records once more.
Offer offer_block(HttpSync& sync, SharedChain& chain, const std::string& url, zchain::PreparedBlock block,
                  std::string& reason) {
  const std::string hash = block.hash();
  if (zchain::from_the_future(block.block(), sync.clock->now())) {
    reason = std::string(zchain::kFutureBlockText);
    return Offer::Refused;
  }
  return chain.with_after_waiters([&](zchain::Blockchain& c) {
    const auto& b = block.block();
    switch (zchain::place_peer_block(c, b.index, b.previous_hash, hash)) {
      case zchain::PeerBlockPlace::Held:
        zchain::note_peer_on_chain(c, url);
        return Offer::Added;
      case zchain::PeerBlockPlace::Fork:
        zchain::note_peer_fork(c, url, b.index, hash, b.previous_hash);
        reason = fmt::format("bloc d'une autre branche (hash {})", zfork_guard::cut_utf8(hash, 20));
        return Offer::Refused;
      case zchain::PeerBlockPlace::Links:
      case zchain::PeerBlockPlace::Ahead:
      case zchain::PeerBlockPlace::Stale:
        break;
    }
    const std::string refused_key = hash + "@" + c.tip_hash;
    if (refused_key == sync.last_refused_hash) {
      reason = sync.last_refused_reason;
      return Offer::Refused;
    }
    block.set_source(url);
    auto status = zchain::add_peer_block(c, std::move(block));
    if (status) {
      zchain::note_peer_on_chain(c, url);
      return Offer::Added;
    }
    reason = status.error();
    sync.last_refused_hash = refused_key;
    sync.last_refused_reason = reason;
    return Offer::Refused;
  });
}

// One peer's answer for one height, rebuilt and checked as far as it can be
// without the chain. Signatures are checked only for a block that names the
// expected parent: any other cannot be appended as it stands.
struct Attempt {
  enum class Kind { FetchFailed, TooLarge, Malformed, Ready };
  Kind kind = Kind::FetchFailed;
  std::string error;
  std::optional<zchain::PreparedBlock> block;
};

// `links`: whether the block names the parent expected of it.
Attempt attempt_from(FullBlockAnswer answer, const std::function<bool(const zblock::ZBlock&)>& links,
                     peer_checks::SignatureCache* signatures) {
  switch (answer.kind) {
    case FullBlockAnswer::Kind::Block: {
      const bool linked = links(answer.block);
      return {Attempt::Kind::Ready, {},
              zchain::prepare_peer_block(std::move(answer.block), signatures, linked)};
    }
    case FullBlockAnswer::Kind::Malformed:
      return {Attempt::Kind::Malformed, std::move(answer.error), std::nullopt};
    case FullBlockAnswer::Kind::TooLarge:
      return {Attempt::Kind::TooLarge, std::move(answer.error), std::nullopt};
    case FullBlockAnswer::Kind::NoResult:
    case FullBlockAnswer::Kind::Unreadable:
      break;
  }
  return {Attempt::Kind::FetchFailed, std::move(answer.error), std::nullopt};
}

// A catch-up this long asks the best peer for several heights at once; a
// shorter one asks one height at a time, in order.
constexpr std::uint64_t kPrefetchFrom = 32;
constexpr std::size_t kPrefetchDepth = 32;
// Answers asked for ahead are small, as blocks are: a larger one is asked
// for again alone when its turn comes, so the answers held at once stay few.
constexpr std::size_t kPrefetchAnswerBytes = 1u << 20;

}  // namespace

// Connections are kept between fetches, one per fetch running and time limit.
struct PrefetchPool {
  std::unique_ptr<http_client::HttpClient> take(std::chrono::milliseconds timeout) {
    {
      util::MutexLock lock(mu);
      if (auto it = idle.find(timeout.count()); it != idle.end()) {
        auto client = std::move(it->second);
        idle.erase(it);
        return client;
      }
    }
    return std::make_unique<http_client::HttpClient>(timeout, kPrefetchAnswerBytes);
  }
  void give_back(std::unique_ptr<http_client::HttpClient> client) {
    util::MutexLock lock(mu);
    idle.emplace(client->timeout().count(), std::move(client));
  }

  util::Mutex mu;
  std::multimap<std::chrono::milliseconds::rep, std::unique_ptr<http_client::HttpClient>> idle GUARDED_BY(mu);
  // Last: its threads finish their jobs and stop before the connections go.
  peer_checks::WorkPool threads{4, "zn-fetch"};
};

namespace {

// The best peer's answers for the heights ahead, fetched, rebuilt and
// checked on the fetch pool while earlier blocks are applied. Each fetch
// hands its block's hash to the next one, which checks signatures only when
// it names that hash as its parent.
class Prefetch {
 public:
  Prefetch(PrefetchPool& pool, peer_checks::SignatureCache* signatures, std::string url,
           std::chrono::milliseconds timeout, std::uint64_t first, std::uint64_t last, std::string tip_hash)
      : pool_(pool), signatures_(signatures), url_(std::move(url)), timeout_(timeout), next_(first), last_(last) {
    std::promise<std::string> tip;
    tip.set_value(std::move(tip_hash));
    parent_ = tip.get_future().share();
  }
  ~Prefetch() { *cancelled_ = true; }  // heights not started are not asked for

  // The answer for `height`, the lowest not taken yet.
  Attempt take() {
    while (pending_.size() < kPrefetchDepth && next_ <= last_) {
      auto hash = std::make_shared<std::promise<std::string>>();
      auto parent = parent_;
      parent_ = hash->get_future().share();
      pending_.push_back(pool_.threads.run([pool = &pool_, signatures = signatures_, url = url_, timeout = timeout_,
                                            height = next_, cancelled = cancelled_, parent, hash] {
        // Its hash is handed on on every path (empty when there is no
        // block), so a later fetch never waits for ever.
        struct HandOn {
          std::promise<std::string>& promise;
          bool done = false;
          void operator()(std::string value) {
            if (!done) promise.set_value(std::move(value));
            done = true;
          }
          ~HandOn() { (*this)({}); }
        } hand_on{*hash};
        if (*cancelled) return Attempt{};
        auto client = pool->take(timeout);
        FullBlockAnswer answer = fetch_full_block(*client, url, height);
        pool->give_back(std::move(client));
        if (answer.kind == FullBlockAnswer::Kind::Block) hand_on(zblock::hash_block(answer.block));
        return attempt_from(std::move(answer), [&](const zblock::ZBlock& block) {
          // Fetches start in order of height, so the parent's hash comes
          // from one that started first.
          std::string parent_hash;
          try {
            parent_hash = parent.get();
          } catch (const std::future_error&) {
          }
          return !parent_hash.empty() && block.previous_hash == parent_hash;
        }, signatures);
      }));
      ++next_;
    }
    Attempt attempt = pending_.front().get();
    pending_.pop_front();
    return attempt;
  }

 private:
  PrefetchPool& pool_;
  peer_checks::SignatureCache* signatures_;
  std::string url_;
  std::chrono::milliseconds timeout_;
  std::uint64_t next_;
  std::uint64_t last_;
  std::shared_future<std::string> parent_;
  std::deque<std::future<Attempt>> pending_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

std::string chain_tip_hash(SharedChain& chain) {
  return chain.with([](const zchain::Blockchain& c) { return c.tip_hash; });
}

// A peer at or below this node's height whose block there is not this
// chain's is on another branch: reported once, until it is seen on this one.
void compare_tips(HttpSync& sync, SharedChain& chain, const std::string& url, const LatestBlock& tip,
                  std::uint64_t local_height) {
  if (tip.height == 0 || tip.height > local_height) return;
  chain.with([&](zchain::Blockchain& c) {
    auto ours = tip.height == local_height && !c.tip_hash.empty()
                    ? std::optional<std::string>(c.tip_hash)
                    : [&]() -> std::optional<std::string> {
                        auto block = zchain::block_by_index(c, tip.height);
                        if (!block) return std::nullopt;
                        return zblock::hash_block(*block);
                      }();
    if (!ours) return;
    if (*ours == tip.hash) zchain::note_peer_on_chain(c, url);
    else zchain::note_peer_fork(c, url, tip.height, tip.hash, tip.previous_hash);
  });
}

}  // namespace

std::uint64_t local_tip_index(SharedChain& chain) {
  return chain.with([](const zchain::Blockchain& c) -> std::uint64_t {
    return c.blocks.empty() ? 0 : c.blocks.back().index;
  });
}

void catch_up(HttpSync& sync, SharedChain& chain, std::atomic<std::uint64_t>& up_to_date_rounds) {
  auto& log = *sync.log;
  const std::uint64_t local_height = local_tip_index(chain);

  const std::vector<std::string> polled = poll_list(sync);
  std::vector<AheadPeer> ahead;
  for (const auto& url : polled) {
    auto tip = fetch_latest_tip(sync, url);
    auto it = sync.peer_status.find(url);
    if (tip) {
      if (it != sync.peer_status.end()) mark_peer_online(sync, it->second, tip->height);
      if (tip->height > local_height) ahead.push_back({url, tip->height});
      else compare_tips(sync, chain, url, *tip, local_height);
    } else if (it != sync.peer_status.end()) {
      if (it->second.failed_attempts <= 1)
        log.err(fmt::format("⚠️  Peer {} injoignable pendant sync, passage au suivant", printable_url(url)));
      mark_failure(sync, url);
    }
  }

  if (ahead.empty()) {
    const std::uint64_t before = up_to_date_rounds.fetch_add(1);
    if (before % 12 == 0 && !polled.empty())
      log.out(fmt::format("✓ Chaîne à jour (hauteur {}) - écoute des pairs...", local_height));
    return;
  }
  std::stable_sort(ahead.begin(), ahead.end(), [](const auto& a, const auto& b) { return a.height > b.height; });
  const std::uint64_t target = ahead.front().height;
  log.out(fmt::format("📊 Sync : hauteur locale {} → objectif {} ({} peer(s) en avance)", local_height, target,
                      ahead.size()));

  std::uint64_t last_synced = local_height;
  bool synced_any = false;
  // The first peer ahead is the best one, asked first for every height.
  std::optional<Prefetch> prefetch;
  if (target - local_height >= kPrefetchFrom) {
    if (!sync.prefetch_pool) sync.prefetch_pool = std::make_shared<PrefetchPool>();
    prefetch.emplace(*sync.prefetch_pool, sync.signatures.get(), ahead.front().url, client_for(sync, ahead.front().url).timeout(), local_height + 1, target,
                     chain_tip_hash(chain));
  }
  for (std::uint64_t h = local_height + 1; h <= target; ++h) {
    bool got_block = false;
    bool stop = false;
    for (std::size_t i = 0; i < ahead.size(); ++i) {
      const auto& peer = ahead[i];
      if (peer.height < h) continue;
      auto links = [&](const zblock::ZBlock& block) { return block.previous_hash == chain_tip_hash(chain); };
      auto alone = [&] {
        return attempt_from(fetch_full_block(client_for(sync, peer.url), peer.url, h), links, sync.signatures.get());
      };
      Attempt attempt = i == 0 && prefetch ? prefetch->take() : alone();
      // Too large to be asked for ahead: asked for again alone, with the whole cap.
      if (attempt.kind == Attempt::Kind::TooLarge && i == 0 && prefetch) attempt = alone();
      if (attempt.kind == Attempt::Kind::FetchFailed || attempt.kind == Attempt::Kind::TooLarge) {
        mark_failure(sync, peer.url);
        continue;
      }
      if (attempt.kind == Attempt::Kind::Malformed) {
        log.err(fmt::format("⚠️  Bloc #{} mal formé depuis {} : {} — relay vers un autre peer", h,
                            printable_url(peer.url), attempt.error));
        mark_failure(sync, peer.url);
        continue;
      }
      std::string reason;
      if (offer_block(sync, chain, peer.url, std::move(*attempt.block), reason) == Offer::Refused) {
        log.err(fmt::format("❌ Bloc #{} rejeté: {} — arrêt sync", h, ztypes::escape_peer_text(reason)));
        set_aside(sync, peer.url);
        stop = true;
        break;
      }
      took_block_from(sync, peer.url);
      log.out(fmt::format("📥 Bloc #{} synchronisé depuis {}", h, printable_url(peer.url)));
      last_synced = h;
      synced_any = true;
      got_block = true;
      break;
    }
    if (stop) break;
    if (!got_block) {
      log.err(fmt::format("⚠️  Bloc #{} introuvable sur aucun peer, arrêt sync", h));
      break;
    }
  }
  if (synced_any)
    log.out(fmt::format("✅ Synchronisation complétée : hauteur {} → {}", local_height, last_synced));
}

}  // namespace http_sync
