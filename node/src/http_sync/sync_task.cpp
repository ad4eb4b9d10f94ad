#include "http_sync/sync_task.hpp"

#include <fmt/format.h>

#include <thread>

#include "util/threads.hpp"
#include "http_sync/census.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace http_sync {

std::uint64_t census_period(std::uint64_t interval_seconds) {
  const std::uint64_t n = std::max<std::uint64_t>(interval_seconds, 1);
  return n <= 60 ? 60 / n : 0;
}

void http_sync_task(SyncTaskSettings settings) {
  auto& log = *settings.log;
  SharedChain& chain = *settings.chain;
  HttpSync sync = new_http_sync(settings.peers, log, *settings.clock);
  sync.signatures = settings.signatures;
  if (settings.data_dir) read_quarantine_entries(sync, *settings.data_dir);

  const std::string local_genesis =
      chain.with([](const zchain::Blockchain& c) { return zchain::canonical_genesis_hash(c); });
  log.out("🔗 Démarrage de la synchronisation HTTP...");
  log.out("   Genesis local: " + printable_peer_text(local_genesis, 20));

  check_peers(sync, local_genesis, settings.chain_id);
  const PeerCounts first = peer_state_counts(sync);
  log.out(fmt::format("🌐 {} peer(s) en ligne, {} injoignable(s) (re-essai auto toutes les 60s)", first.online,
                      first.unreachable));

  const std::uint64_t start_height = local_tip_index(chain);
  log.out(fmt::format("📊 Hauteur locale au démarrage : {} — sync immédiate...", start_height));
  std::atomic<std::uint64_t> up_to_date_rounds{0};
  catch_up(sync, chain, up_to_date_rounds);
  const std::uint64_t new_height = local_tip_index(chain);
  if (new_height > start_height)
    log.out(fmt::format("✅ Rattrapage initial : {} → {} blocs récupérés", start_height, new_height));
  else if (first.online != 0)
    log.out(fmt::format("✅ Chaîne à jour (hauteur {})", new_height));

  const std::uint64_t period = census_period(settings.interval_seconds);
  std::uint64_t cycles = 0;
  for (;;) {
    bool woken = false;
    if (settings.wake) {
      woken = settings.wake->wait_for(std::chrono::seconds(settings.interval_seconds));
      if (settings.wake->stopped()) return;
    } else if (!settings.sleep(std::chrono::seconds(settings.interval_seconds))) {
      return;
    }
    if (!woken) ++cycles;
    if (cycles >= period) {
      cycles = 0;
      const std::size_t online_before = peer_state_counts(sync).online;
      check_peers(sync, local_genesis, settings.chain_id);
      const PeerCounts now = peer_state_counts(sync);
      if (now.online != online_before)
        log.out(fmt::format("🔄 Peers : {} en ligne, {} injoignable(s)", now.online, now.unreachable));
    }
    catch_up(sync, chain, up_to_date_rounds);
  }
}

void SyncWake::notify() {
  {
    util::MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool SyncWake::wait_for(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  util::UniqueLock lock(mu_);
  while (!woken_ && !stopped_ && lock.wait_until(cv_, until)) {
  }
  const bool woken = woken_ || stopped_;
  woken_ = false;
  return woken;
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
