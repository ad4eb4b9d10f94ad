/*
 * Runs block making as one coroutine on the io_context: a start phase, then an endless loop that
 * wakes once per tick. Each tick reads the pending count and decides from two clocks, the time
 * since the last block and the time since transactions were first seen waiting, whether to ask the
 * chain for a block. A relay goes through the same waits and clocks but leaves each tick before
 * the producing step. The clocks are locals of the coroutine, so they need no lock; the chain is
 * reached only through ProductionChain calls.
 */
#include "main/block_production.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "util/console.hpp"
#include "main/panic.hpp"

namespace znode {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The largest unit that fits wins and the rest is dropped: 86400 gives "1j", 86399 gives "23h", 90
// gives "1min".
std::string duration_text(std::uint64_t t) {
  if (t > 86'399) return fmt::format("{}j", t / 86'400);
  if (t > 3'599) return fmt::format("{}h", t / 3'600);
  if (t > 59) return fmt::format("{}min", t / 60);
  return fmt::format("{}s", t);
}

std::vector<std::string> announcement_lines(std::uint64_t block_time, const std::string& validator) {
  return {fmt::format("⛏️  Production de blocs: heartbeat toutes les {} + batch tx (grâce {}s, max {} tx)",
                      duration_text(block_time), kBatchGraceSeconds, kBatchSize),
          fmt::format("   Validateur: {}", validator)};
}

std::string relay_mode_line(std::size_t block_count) {
  return fmt::format("🔄 Mode relay — pas de bloc initial, sync depuis les seed peers (height={})", block_count);
}

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The arguments are taken by value so that they live in the coroutine frame across every wait; a
// log sink passed by pointer must outlive the task.
asio::awaitable<void> block_production_task(BlockProductionArgs a) {
  util::ConsoleSink console;
  ztypes::LogSink& log = a.log ? *a.log : console;
  ProductionChain& chain = *a.chain;
  const auto& t = a.timings;

  // Initial phase.
  co_await pause(a.relay ? t.relay_initial_wait : t.initial_wait);
  while (a.hold_initial && a.hold_initial()) co_await pause(std::chrono::milliseconds(20));
  // The count includes genesis, so 0 or 1 means a fresh chain and 2 or more means a block already
  // follows genesis.
  std::size_t n = chain.block_count();
  if (a.relay) {
    log.out(relay_mode_line(n));
  } else if (n >= 2) {
    log.out(fmt::format("⏭️  Bloc de démarrage ignoré — chaîne déjà à hauteur {}", n));
  } else {
    // Made for the configured address, and announced like every later block.
    auto made = chain.produce(a.validator_address);
    if (made) log.out(fmt::format("📦 Bloc initial produit au démarrage (chaîne fraîche, height={})", n));
    else log.err(fmt::format("⚠️  Bloc initial échoué: {}", made.error()));
  }

  // A block time beyond about 95 years cannot be counted in nanoseconds: it never falls due.
  const auto period = a.block_time > 3'000'000'000ull
                          ? Clock::duration::max()
                          : std::chrono::duration_cast<Clock::duration>(t.second) *
                                static_cast<std::int64_t>(a.block_time);
  // Counting starts after the initial phase even if its block failed, so the first heartbeat is a
  // full period away.
  auto last_block = Clock::now();
  std::optional<Clock::time_point> batch_start;

  for (;;) {
    co_await pause(t.tick);
    std::size_t pending = chain.pending_count();
    auto now = Clock::now();
    bool due = now - last_block >= period;
    bool ready = false;
    if (pending == 0) {
      // An emptied pool forgets the batch, so the next transaction gets the whole grace time.
      batch_start.reset();
    } else {
      if (!batch_start) {
        batch_start = now;
        log.out(fmt::format("📋 {} tx en attente — début du batching (grâce {}s ou max {} tx)…", pending,
                            kBatchGraceSeconds, kBatchSize));
      }
      // Checked only on ticks: with a 3 s tick and 10 s grace, a small batch is sealed about 12 s
      // after it was first seen, while 100 waiting transactions are sealed on the same tick.
      ready = pending >= kBatchSize || now - *batch_start >= t.batch_grace;
    }
    if (a.relay) {
      if (due) last_block = now;
      continue;
    }
    if (!due && !ready) continue;

    std::string producer = chain.choose_producer(a.validator_address);
    auto made = chain.produce(producer);
    if (!made) {
      // Both clocks stay: the next tick tries again while a block is due. A
      // store that takes no writes reported why once when it stopped them.
      if (!ztypes::store_stopped(made.code())) log.err(fmt::format("⚠️  Auto-mine échoué: {}", made.error()));
      continue;
    }
    // Height counts blocks from genesis at index 0, so height 5 is block #4; the zero case avoids
    // unsigned wraparound.
    std::uint64_t index = made->height == 0 ? 0 : made->height - 1;
    if (ready) {
      log.out(fmt::format("⛏️  Bloc #{} miné (batch: {} tx, hash: {})", index, made->tx_count,
                          made->hash.substr(0, 20)));
      batch_start.reset();
    } else {
      log.out(fmt::format("💓 Heartbeat bloc #{} (chaîne vivante)", index));
    }
    // Any block, batch or heartbeat, restarts the period, and the clock is read again so that time
    // spent producing is not counted.
    last_block = Clock::now();
  }
}

}  // namespace

void start_block_production(asio::io_context& io, BlockProductionArgs args) {
  asio::co_spawn(io, block_production_task(std::move(args)), [](std::exception_ptr e) {
    if (e) report_exception(e);
  });
}

}  // namespace znode
