#include "http_sync/sync_task.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "util/threads.hpp"
#include "http_sync/census.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace http_sync {

namespace {

// The shortest pause between two cycles while a primary is being asked again.
constexpr std::chrono::milliseconds kShortestPause{100};
// The longest a relay's following waits for a fetch or a named tip before it
// looks again.
constexpr std::chrono::milliseconds kLongestFollowPause{50};

}  // namespace

std::uint64_t census_period(std::uint64_t interval_seconds) {
  const std::uint64_t n = std::max<std::uint64_t>(interval_seconds, 1);
  return n <= 60 ? 60 / n : 0;
}

void http_sync_task(SyncTaskSettings settings) {
  auto& log = *settings.log;
  SharedChain& chain = *settings.chain;
  HttpSync sync = new_http_sync(settings.peers, log, *settings.clock);
  sync.signatures = settings.signatures;
  sync.primaries = settings.primaries;
  sync.self_name = settings.self_name;
  if (!settings.primaries.empty()) sync.standings = settings.standings;
  if (settings.arrivals)
    sync.blocks_arrived = [arrivals = settings.arrivals](std::uint64_t tip) { arrivals->announce(tip); };
  if (settings.data_dir) read_quarantine_entries(sync, *settings.data_dir);

  const std::string local_genesis =
      chain.with([](const zchain::Blockchain& c) { return zchain::canonical_genesis_hash(c); });
  log.out("🔗 Démarrage de la synchronisation HTTP...");
  log.out("   Genesis local: " + printable_peer_text(local_genesis, 20));

  check_peers(sync, local_genesis, settings.chain_id);
  const PeerCounts first = peer_state_counts(sync);
  log.out(fmt::format("🌐 {} peer(s) en ligne, {} injoignable(s) (re-essai auto toutes les 60s)", first.online,
                      first.unreachable));

  // A relay's primaries placed against its chain before any block is taken.
  place_primaries(sync, chain, local_genesis, settings.chain_id, false);

  const std::uint64_t start_height = local_tip_index(chain);
  log.out(fmt::format("📊 Hauteur locale au démarrage : {} — sync immédiate...", start_height));
  std::atomic<std::uint64_t> up_to_date_rounds{0};
  catch_up(sync, chain, up_to_date_rounds);
  const std::uint64_t new_height = local_tip_index(chain);
  if (new_height > start_height)
    log.out(fmt::format("✅ Rattrapage initial : {} → {} blocs récupérés", start_height, new_height));
  else if (first.online != 0)
    log.out(fmt::format("✅ Chaîne à jour (hauteur {})", new_height));

  const std::chrono::milliseconds interval = std::chrono::seconds(settings.interval_seconds);
  const std::uint64_t period = census_period(settings.interval_seconds);
  // Wakes do not count as cycles; under a stream of them the census still
  // comes once its time has passed.
  const std::uint64_t census_every_ms = period * static_cast<std::uint64_t>(interval.count());
  std::uint64_t cycles = 0;
  std::uint64_t last_census_ms = now_millis(sync);
  std::uint64_t last_cycle_ms = now_millis(sync);
  for (;;) {
    std::chrono::milliseconds pause = interval;
    bool woken = false;
    if (settings.wake) {
      // A primary that stopped answering is asked again within moments.
      if (auto retry = next_primary_retry_in(sync))
        pause = std::min(pause, std::max(std::chrono::milliseconds(*retry), kShortestPause));
      const SyncWake::Woke woke = settings.wake->wait_for(pause);
      if (settings.wake->stopped()) return;
      // A fetch that came back after its following ended: nothing to do.
      if (woke == SyncWake::Woke::Stirred) continue;
      woken = woke == SyncWake::Woke::Asked;
    } else if (!settings.sleep(std::chrono::seconds(settings.interval_seconds))) {
      return;
    }
    if (!woken && pause == interval) ++cycles;
    const std::map<std::string, std::uint64_t> tips =
        settings.wake ? settings.wake->take_tips() : std::map<std::string, std::uint64_t>{};
    if (sync.standings) place_primaries(sync, chain, local_genesis, settings.chain_id, woken || !tips.empty());
    else check_unseen_primaries(sync, local_genesis, settings.chain_id, !tips.empty());
    const std::uint64_t now = now_millis(sync);
    const bool census_due =
        cycles >= period || (census_every_ms > 0 && now >= last_census_ms + census_every_ms);
    if (census_due) {
      cycles = 0;
      last_census_ms = now;
      const std::size_t online_before = peer_state_counts(sync).online;
      check_peers(sync, local_genesis, settings.chain_id);
      const PeerCounts counts = peer_state_counts(sync);
      if (counts.online != online_before)
        log.out(fmt::format("🔄 Peers : {} en ligne, {} injoignable(s)", counts.online, counts.unreachable));
    }
    // A primary's blocks, fetched many at a time a few requests at once,
    // beside the blocks its answers carry.
    FollowTip follow;
    if (settings.wake)
      follow = [&](const std::string& url, std::uint64_t height) {
        return follow_primary_tip(sync, chain, url, height,
                                  {[&] { return settings.wake->take_tip(url); },
                                   [&](std::chrono::milliseconds most) {
                                     settings.wake->wait_for(std::min(most, kLongestFollowPause));
                                   },
                                   [wake = settings.wake] { wake->stir(); }, settings.carried.get()});
      };
    // The tip the followed primary named: its blocks at once, no poll first.
    bool followed_tip = false;
    if (auto followed = followed_primary(sync); followed && follow)
      if (auto named = tips.find(*followed); named != tips.end()) followed_tip = follow(*followed, named->second);
    // The full cycle (polls, comparisons) still runs once an interval.
    if (!followed_tip || census_due || now >= last_cycle_ms + static_cast<std::uint64_t>(interval.count())) {
      last_cycle_ms = now;
      catch_up(sync, chain, up_to_date_rounds, woken, follow);
    }
    if (auto followed = followed_primary(sync)) learn_primary_producer(sync, chain, *followed);
  }
}

void SyncWake::notify() {
  {
    util::MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void SyncWake::notify_tip(const std::string& url, std::uint64_t index) {
  {
    util::MutexLock lock(mu_);
    auto [it, fresh] = tips_.try_emplace(url, index);
    if (!fresh) it->second = std::max(it->second, index);
    // Not `woken_`: a tip counts as a call only until a following takes it;
    // left set, every tip a following took would cost a full cycle after it.
  }
  cv_.notify_all();
}

std::map<std::string, std::uint64_t> SyncWake::take_tips() {
  util::MutexLock lock(mu_);
  return std::exchange(tips_, {});
}

std::optional<std::uint64_t> SyncWake::take_tip(const std::string& url) {
  util::MutexLock lock(mu_);
  auto it = tips_.find(url);
  if (it == tips_.end()) return std::nullopt;
  const std::uint64_t index = it->second;
  tips_.erase(it);
  return index;
}

void BlockArrivals::announce(std::uint64_t tip_index) {
  util::MutexLock lock(mu_);
  ++arrivals_;
  tip_index_ = std::max(tip_index_, tip_index);
  for (Waiter* waiter : waiters_)
    if (waiter->needed <= tip_index_) waiter->cv.notify_one();
}

std::uint64_t BlockArrivals::tip_index() {
  util::MutexLock lock(mu_);
  return tip_index_;
}

bool BlockArrivals::wait_until(std::chrono::steady_clock::time_point deadline, std::uint64_t needed,
                               const std::function<bool()>& ready) {
  for (;;) {
    std::uint64_t seen = 0;
    bool far_enough = false;
    {
      util::MutexLock lock(mu_);
      seen = arrivals_;
      far_enough = tip_index_ >= needed;
    }
    if (far_enough && ready()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return far_enough && ready();
    util::UniqueLock lock(mu_);
    Waiter waiter{needed, {}};
    waiters_.push_back(&waiter);
    while (!(arrivals_ != seen && tip_index_ >= needed) && lock.wait_until(waiter.cv, deadline)) {
    }
    std::erase(waiters_, &waiter);
  }
}

SyncWake::Woke SyncWake::wait_for(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  util::UniqueLock lock(mu_);
  // A tip named and not taken yet counts as a call, whoever took the wake-up.
  while (!woken_ && !stirred_ && tips_.empty() && !stopped_ && lock.wait_until(cv_, until)) {
  }
  const Woke woke = woken_ || stopped_ || !tips_.empty() ? Woke::Asked : stirred_ ? Woke::Stirred : Woke::TimedOut;
  woken_ = stirred_ = false;
  return woke;
}

void SyncWake::stir() {
  {
    util::MutexLock lock(mu_);
    stirred_ = true;
  }
  cv_.notify_all();
}

void SyncWake::stop() {
  {
    util::MutexLock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool SyncWake::stopped() {
  util::MutexLock lock(mu_);
  return stopped_;
}

std::jthread start_http_sync_task(SyncTaskSettings settings) {
  if (!settings.wake) settings.wake = std::make_shared<SyncWake>();
  return util::start_named_thread("zn-sync", [settings = std::move(settings)](std::stop_token stop) mutable {
    std::stop_callback on_stop(stop, [wake = settings.wake] { wake->stop(); });
    http_sync_task(std::move(settings));
  });
}

}  // namespace http_sync
