#include "http_sync/catch_up.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "http_sync/fetch_pool.hpp"
#include "http_sync/offer.hpp"
#include "http_sync/peer_answers.hpp"
#include "http_sync/standing.hpp"
#include "peer_checks/signature_cache.hpp"
#include "peer_checks/work_pool.hpp"
#include "util/mutex.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "zcore/zchain/prepared_block.hpp"

namespace http_sync {

namespace {

struct AheadPeer {
  std::string url;
  std::uint64_t height = 0;
};

// Online peers, and a relay's primaries that answered before and are due to
// be asked again (every one when `all_primaries`): a primary is never left
// for the census to bring back.
std::vector<std::string> poll_list(const HttpSync& sync, bool all_primaries) {
  const std::uint64_t now = now_seconds(sync);
  std::vector<const SyncPeerStatus*> polled;
  for (const auto& [url, status] : sync.peer_status) {
    const bool online = status.state == SyncPeerState::Online && now >= status.set_aside_until;
    const bool primary_due = status.state != SyncPeerState::Online && status.last_success != 0 &&
                             is_primary(sync, url) && (all_primaries || primary_retry_due(sync, status));
    if (online || primary_due) polled.push_back(&status);
  }
  std::stable_sort(polled.begin(), polled.end(), [](auto* a, auto* b) { return a->height > b->height; });
  std::vector<std::string> urls;
  for (const auto* status : polled) urls.push_back(status->url);
  return urls;
}

// A catch-up this long asks the best peer for several heights at once; a
// shorter one asks one height at a time, in order.
constexpr std::uint64_t kPrefetchFrom = 32;
constexpr std::size_t kPrefetchDepth = 32;
constexpr std::size_t kFirstPrefetchDepth = 2;

}  // namespace

namespace {

// The best peer's answers for the heights ahead, fetched, rebuilt and
// checked on the fetch pool while earlier blocks are applied. Each fetch
// hands its block's hash to the next one, which checks signatures only when
// it names that hash as its parent.
class Prefetch {
 public:
  // A peer that has delivered nothing yet is asked a couple of heights ahead,
  // twice as many after each block it gives: one that answers garbage costs
  // a few requests, not a whole fetch-ahead.
  Prefetch(PrefetchPool& pool, peer_checks::SignatureCache* signatures, std::string url,
           std::chrono::milliseconds timeout, std::uint64_t first, std::uint64_t last, std::string tip_hash,
           bool proven)
      : pool_(pool), signatures_(signatures), url_(std::move(url)), timeout_(timeout), next_(first), last_(last),
        depth_(proven ? kPrefetchDepth : kFirstPrefetchDepth) {
    std::promise<std::string> tip;
    tip.set_value(std::move(tip_hash));
    parent_ = tip.get_future().share();
  }
  ~Prefetch() { *cancelled_ = true; }  // heights not started are not asked for

  // The answer for `height`, the lowest not taken yet.
  Attempt take() {
    while (pending_.size() < depth_ && next_ <= last_) {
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
    if (attempt.kind == Attempt::Kind::Ready) depth_ = std::min(kPrefetchDepth, depth_ * 2);
    return attempt;
  }

 private:
  PrefetchPool& pool_;
  peer_checks::SignatureCache* signatures_;
  std::string url_;
  std::chrono::milliseconds timeout_;
  std::uint64_t next_;
  std::uint64_t last_;
  std::size_t depth_;
  std::shared_future<std::string> parent_;
  std::deque<std::future<Attempt>> pending_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// A peer at or below this node's height whose block there is not this
// chain's is on another branch: reported once, until it is seen on this one.
void compare_tips(HttpSync& sync, SharedChain& chain, const std::string& url, const LatestBlock& tip,
                  std::uint64_t local_height) {
  if (tip.height == 0 || tip.height > local_height) return;
  chain.change([&](zchain::Blockchain& c) {
    Placement found = place_block(c, tip.height, tip.hash);
    if (found.place == PrimaryPlace::Unknown) return;
    if (found.place == PrimaryPlace::OnChain) {
      zchain::note_peer_on_chain(c, url);
      return;
    }
    zchain::note_peer_fork(c, url, tip.height, tip.hash, tip.previous_hash);
    place_primary(sync, url, std::move(found));
  });
}

// A peer a relay does not follow, ahead of it: its block at this node's
// height shows whether it is on the primary's chain.
void compare_peer_ahead(HttpSync& sync, SharedChain& chain, const std::string& url, std::uint64_t local_height) {
  if (local_height == 0) return;
  FullBlockAnswer answer = fetch_full_block(sync, url, local_height);
  if (answer.kind != FullBlockAnswer::Kind::Block) return;
  const std::string their_hash = zblock::hash_block(answer.block);
  chain.change([&](zchain::Blockchain& c) {
    if (c.height == 0 || c.height - 1 != local_height) return;  // the chain moved meanwhile
    if (their_hash == c.tip_hash) {
      zchain::note_peer_on_chain(c, url);
      return;
    }
    zchain::note_peer_fork(c, url, local_height, their_hash, answer.block.previous_hash);
    place_off_branch(sync, c, url, local_height, their_hash);
  });
}

// Where a peer stands for the rest of a cycle. One that timed out or had
// nothing goes behind the others, asked only for a height no other has; one
// that answered what cannot be a block, or a block the chain refused, is
// asked nothing more.
enum class Standing { InPlay, Behind, Out };

struct Candidates {
  const std::vector<AheadPeer>& ahead;
  std::vector<Standing> standing = std::vector<Standing>(ahead.size(), Standing::InPlay);

  // The peers to ask for `height`, in order.
  std::vector<std::size_t> for_height(std::uint64_t height) const {
    std::vector<std::size_t> order;
    for (Standing wanted : {Standing::InPlay, Standing::Behind})
      for (std::size_t i = 0; i < ahead.size(); ++i)
        if (standing[i] == wanted && ahead[i].height >= height) order.push_back(i);
    return order;
  }
};

}  // namespace

std::uint64_t local_tip_index(SharedChain& chain) {
  return chain.with([](const zchain::Blockchain& c) -> std::uint64_t { return zchain::tip_block_index(c); });
}

void place_primary(HttpSync& sync, const std::string& url, Placement found) {
  const WriteGate gate = write_gate(found.place);
  if (sync.standings && is_primary(sync, url) && (gate == WriteGate::Refuse || gate == WriteGate::Skip))
    sync.standings->place(url, std::move(found));
}

void place_off_branch(HttpSync& sync, const zchain::Blockchain& chain, const std::string& url, std::uint64_t index,
                      std::string_view hash) {
  if (sync.standings && is_primary(sync, url)) place_primary(sync, url, place_block(chain, index, hash));
}

namespace {

struct FetchOutcome {
  bool synced_any = false;
  std::uint64_t last_synced = 0;
};

// Asks the peers ahead for each missing height in turn, the best first, and
// hands what they answer to the chain. Peers that deliver keep their place;
// the fetch-ahead follows the best one still in play.
FetchOutcome fetch_missing(HttpSync& sync, SharedChain& chain, const std::vector<AheadPeer>& ahead,
                           std::uint64_t local_height) {
  auto& log = *sync.log;
  std::uint64_t target = 0;
  for (const auto& peer : ahead) target = std::max(target, peer.height);
  FetchOutcome outcome{false, local_height};
  Candidates candidates{ahead};
  std::optional<Prefetch> prefetch;
  std::size_t prefetch_of = ahead.size();
  auto leave_play = [&](std::size_t i, Standing standing) {
    candidates.standing[i] = standing;
    if (prefetch_of == i) {
      prefetch.reset();
      prefetch_of = ahead.size();
    }
  };
  for (std::uint64_t h = local_height + 1; h <= target; ++h) {
    bool got_block = false;
    bool stop = false;
    const std::vector<std::size_t> order = candidates.for_height(h);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      const auto& peer = ahead[i];
      if (candidates.standing[i] == Standing::Out) continue;  // left play for this height already
      auto links = [&](const zblock::ZBlock& block) { return block.previous_hash == chain_tip_hash(chain); };
      auto alone = [&] {
        return attempt_from(fetch_full_block(client_for(sync, peer.url), peer.url, h), links, sync.signatures.get());
      };
      // The best peer still in play, with many heights to give, is asked ahead.
      const bool ahead_worthwhile = k == 0 && candidates.standing[i] == Standing::InPlay &&
                                    peer.height - h + 1 >= kPrefetchFrom;
      if (ahead_worthwhile && prefetch_of != i) {
        prefetch.reset();
        if (!sync.prefetch_pool) sync.prefetch_pool = std::make_shared<PrefetchPool>();
        const auto status = sync.peer_status.find(peer.url);
        const bool proven = status != sync.peer_status.end() && status->second.delivered > 0;
        prefetch.emplace(*sync.prefetch_pool, sync.signatures.get(), peer.url, client_for(sync, peer.url).timeout(), h,
                         peer.height, chain_tip_hash(chain), proven);
        prefetch_of = i;
      }
      const bool from_prefetch = prefetch && prefetch_of == i;
      Attempt attempt = from_prefetch ? prefetch->take() : alone();
      // Too large to be asked for ahead: asked for again alone, with the whole cap.
      if (attempt.kind == Attempt::Kind::TooLarge && from_prefetch) attempt = alone();
      if (attempt.kind == Attempt::Kind::FetchFailed) {
        mark_failure(sync, peer.url);
        leave_play(i, Standing::Behind);
        continue;
      }
      if (attempt.kind == Attempt::Kind::TooLarge) {
        mark_failure(sync, peer.url);
        leave_play(i, Standing::Out);
        continue;
      }
      if (attempt.kind == Attempt::Kind::Malformed) {
        log.err(fmt::format("⚠️  Bloc #{} mal formé depuis {} : {} — relay vers un autre peer", h,
                            printable_url(peer.url), attempt.error));
        mark_failure(sync, peer.url);
        leave_play(i, Standing::Out);
        continue;
      }
      std::string reason;
      if (const Offer offer = offer_block(sync, chain, peer.url, std::move(*attempt.block), reason);
          offer != Offer::Added) {
        // This node's store takes no writes: no peer is set aside for it.
        if (offer == Offer::StoreRefused) {
          stop = true;
          break;
        }
        leave_play(i, Standing::Out);
        const bool another = std::any_of(order.begin() + static_cast<std::ptrdiff_t>(k) + 1, order.end(),
                                         [&](std::size_t j) { return candidates.standing[j] != Standing::Out; });
        const bool report = offer == Offer::Refused;
        if (another) {
          if (report)
            log.err(fmt::format("❌ Bloc #{} rejeté depuis {} : {} — essai d'un autre peer", h, printable_url(peer.url),
                                ztypes::escape_peer_text(reason)));
        } else {
          if (report) log.err(fmt::format("❌ Bloc #{} rejeté: {} — arrêt sync", h, ztypes::escape_peer_text(reason)));
          stop = true;
        }
        set_aside(sync, peer.url);
        if (stop) break;
        continue;
      }
      took_block_from(sync, peer.url);
      log.out(fmt::format("📥 Bloc #{} synchronisé depuis {}", h, printable_url(peer.url)));
      if (sync.blocks_arrived) sync.blocks_arrived(h);
      outcome.last_synced = h;
      outcome.synced_any = true;
      got_block = true;
      break;
    }
    if (stop) break;
    if (!got_block) {
      log.err(fmt::format("⚠️  Bloc #{} introuvable sur aucun peer, arrêt sync", h));
      break;
    }
  }
  return outcome;
}

}  // namespace

void catch_up(HttpSync& sync, SharedChain& chain, std::atomic<std::uint64_t>& up_to_date_rounds, bool all_primaries,
              const FollowTip& follow) {
  auto& log = *sync.log;
  const std::uint64_t local_height = local_tip_index(chain);

  const std::vector<std::string> polled = poll_list(sync, all_primaries);
  std::vector<std::pair<std::string, LatestBlock>> tips;
  for (const auto& url : polled) {
    auto tip = fetch_latest_tip(sync, url);
    auto it = sync.peer_status.find(url);
    if (tip) {
      if (it != sync.peer_status.end()) mark_peer_online(sync, it->second, tip->height);
      tips.emplace_back(url, std::move(*tip));
    } else if (it != sync.peer_status.end()) {
      if (it->second.failed_attempts <= 1)
        log.err(fmt::format("⚠️  Peer {} injoignable pendant sync, passage au suivant", printable_url(url)));
      mark_failure(sync, url);
    }
  }

  // A relay takes blocks from the primary it follows alone; any other peer
  // is only compared with its chain.
  const std::optional<std::string> followed = followed_primary(sync);
  auto takes_blocks_from = [&](const std::string& url) { return sync.primaries.empty() || url == followed; };
  std::vector<AheadPeer> ahead;
  for (const auto& [url, tip] : tips) {
    if (tip.height <= local_height) compare_tips(sync, chain, url, tip, local_height);
    else if (takes_blocks_from(url)) ahead.push_back({url, tip.height});
    else compare_peer_ahead(sync, chain, url, local_height);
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
  // Peers that delivered blocks before are asked first; the others by the
  // height they claim.
  std::stable_sort(ahead.begin(), ahead.end(), [&](const auto& a, const auto& b) {
    auto delivered = [&](const std::string& url) {
      auto it = sync.peer_status.find(url);
      return it != sync.peer_status.end() && it->second.delivered > 0;
    };
    return delivered(a.url) && !delivered(b.url);
  });
  // A relay's primary: its blocks come through the pipeline the tips its
  // answers name go through, so waiting answers are not held behind one
  // request per block.
  std::uint64_t from = local_height;
  if (follow && followed && ahead.front().url == *followed) {
    const bool reached = follow(*followed, target);
    from = local_tip_index(chain);
    if (reached) {
      if (from > local_height) log.out(fmt::format("✅ Synchronisation complétée : hauteur {} → {}", local_height, from));
      return;
    }
    // A batch it could not serve: the rest one block at a time, so every
    // block before the one that fails is still taken.
  }
  const FetchOutcome fetched = fetch_missing(sync, chain, ahead, from);
  if (fetched.synced_any || from > local_height)
    log.out(fmt::format("✅ Synchronisation complétée : hauteur {} → {}", local_height,
                        std::max(from, fetched.last_synced)));
}

}  // namespace http_sync
