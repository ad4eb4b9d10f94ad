/*
 * Runs the block production loop on a real io_context against an in-memory chain and compares the
 * lines it logs with the expected texts. ProductionRun hands the fake chain, a capture sink and
 * shortened timings to start_block_production, and the loop then moves only while a test pumps the
 * context. A test sets the chain's fields before the start, or under the chain's mutex once the
 * loop is going, and then reads the captured lines by position or by prefix.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "main/block_production.hpp"
#include "support/capture_sink.hpp"

using namespace znode;
using namespace std::chrono_literals;

namespace {

// Starts as a fresh chain: one block, nothing pending, producer accepted. Tests change these
// fields to choose the path the loop takes.
struct FakeChain final : ProductionChain {
  std::mutex mu;
  std::size_t blocks = 1;
  std::size_t pending = 0;
  bool registered = true;
  std::string hash = "zTx0123456789abcdef0123456789abcdef";
  std::vector<std::string> producers;
  int announced = 0;
  std::string chosen;  // "" = no stake choice

  std::size_t block_count() override {
    std::lock_guard l(mu);
    return blocks;
  }
  std::size_t pending_count() override {
    std::lock_guard l(mu);
    return pending;
  }
  std::string choose_producer(const std::string& fallback) override {
    std::lock_guard l(mu);
    return chosen.empty() ? fallback : chosen;
  }
  // A refusal returns before any field changes, so the loop meets the same pending count on its
  // next tick. On success the first value returned is the count after the new block: from 5 blocks
  // it returns 6, and the log line names block #5.
  ztypes::Result<ProducedBlock> produce(const std::string& producer) override {
    std::lock_guard l(mu);
    if (!registered) return ztypes::err("Validator not registered");
    producers.push_back(producer);
    ++announced;
    ++blocks;
    // Kept before the reset, since the mined line reports how many transactions the block took.
    std::size_t tx = pending;
    pending = 0;
    return ProducedBlock{blocks, tx, hash};
  }
};

// Keeps the order of the waits (tick below grace, relay wait above the normal one) while a test
// lasts milliseconds. The logged texts still say 10s, whatever grace is set here.
ProductionTimings fast() {
  ProductionTimings t;
  t.initial_wait = 30ms;
  t.relay_initial_wait = 60ms;
  t.tick = 20ms;
  t.batch_grace = 150ms;
  t.second = 10ms;
  return t;
}

// Members are destroyed in reverse order, so io goes first and drops its waiting handlers while
// the log they point to still exists.
struct ProductionRun {
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  ztest::CaptureSink log;
  boost::asio::io_context io;

  // block_time counts units of t.second, 10 ms under fast(): 10 gives a 100 ms heartbeat, 86400
  // gives 864 s, which no test reaches.
  void start(std::uint64_t block_time, bool relay = false, ProductionTimings t = fast()) {
    BlockProductionArgs a;
    a.validator_address = "0xme";
    a.chain = chain;
    a.block_time = block_time;
    a.relay = relay;
    a.timings = t;
    a.log = &log;
    start_block_production(io, std::move(a));
  }
  void run_for(std::chrono::milliseconds d) { io.run_for(d); }
  /// Runs until `done` holds or a second has passed (timers may be late on a loaded machine).
  template <class Pred>
  bool run_until(Pred done) {
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Pumps in short slices, so more lines than awaited may arrive before the next check;
      // callers therefore wait with >= or test only the first lines.
      io.run_for(10ms);
    }
    return true;
  }
  std::vector<std::string> out() const { return log.out_lines(); }
  std::vector<std::string> err() const { return log.err_lines(); }
  std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) const {
    std::size_t n = 0;
    // rfind from position 0 matches only at the start of the line; the comparison adds 1 or 0.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

}  // namespace

// Only the largest whole unit is shown and the rest is dropped: 90000 s is a day and an hour but
// reads "1j", and 3599 s reads "59min".
TEST(BlockProduction, DurationTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {86400, "1j"}, {90000, "1j"}, {172800, "2j"}, {86399, "23h"}, {7200, "2h"}, {3600, "1h"}, {3599, "59min"},
      {90, "1min"}, {60, "1min"}, {59, "59s"}, {45, "45s"}, {0, "0s"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(duration_text(t), want) << t;
  auto lines = announcement_lines(0, "0xabc");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "⛏️  Production de blocs: heartbeat toutes les 0s + batch tx (grâce 10s, max 100 tx)");
  EXPECT_EQ(lines[1], "   Validateur: 0xabc");
}

TEST(BlockProduction, FreshChainInitialBlockThenHeartbeats) {
  ProductionRun r;
  // A period of 0 makes a heartbeat due on every tick.
  r.start(0);
  ASSERT_TRUE(r.run_until([&] { return r.out().size() >= 3; }));
  auto out = r.out();
  EXPECT_EQ(out[0], "📦 Bloc initial produit au démarrage (chaîne fraîche, height=1)");
  EXPECT_EQ(out[1], "💓 Heartbeat bloc #2 (chaîne vivante)");
  EXPECT_EQ(out[2], "💓 Heartbeat bloc #3 (chaîne vivante)");
  // The initial block is made for the configured address.
  std::lock_guard l(r.chain->mu);
  EXPECT_EQ(r.chain->producers.front(), "0xme");
  EXPECT_TRUE(r.err().empty());
}

TEST(BlockProduction, HeartbeatCountsFromOwnLastBlock) {
  ProductionRun r;
  r.start(10);  // 10 x 10 ms = 100 ms period, 20 ms tick
  r.run_for(400ms);
  std::size_t beats = r.count_prefix(r.out(), "💓");
  // Initial block at ~30 ms, then at most one beat per 100 ms; a beat on
  // every 20 ms tick would give about 18.
  EXPECT_GE(beats, 1u);
  // About 370 ms remain after the initial block, room for three full periods; the bound leaves one
  // spare.
  EXPECT_LE(beats, 4u);
}

TEST(BlockProduction, ChainWithBlocksSkipsInitialBlock) {
  ProductionRun r;
  r.chain->blocks = 2;
  // The long period keeps heartbeats out, so the skip line must be the only output.
  r.start(86400);
  r.run_for(100ms);
  auto out = r.out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "⏭️  Bloc de démarrage ignoré — chaîne déjà à hauteur 2");
  EXPECT_TRUE(r.chain->producers.empty());
}

// Both reasons to produce are present, a period of 0 and five pending transactions, yet a relay
// may only log.
TEST(BlockProduction, RelayNeverProduces) {
  ProductionRun r;
  r.chain->pending = 5;
  r.start(0, /*relay=*/true);
  ASSERT_TRUE(r.run_until([&] { return r.out().size() >= 2; }));
  // Several more ticks with the same pending count: the batching line must not be repeated.
  r.run_for(100ms);
  auto out = r.out();
  EXPECT_EQ(out[0], "🔄 Mode relay — pas de bloc initial, sync depuis les seed peers (height=1)");
  EXPECT_EQ(out[1], "📋 5 tx en attente — début du batching (grâce 10s ou max 100 tx)…");
  EXPECT_EQ(r.count_prefix(out, "📋"), 1u);
  EXPECT_TRUE(r.chain->producers.empty());
  EXPECT_EQ(r.chain->announced, 0);
}

TEST(BlockProduction, FullBatchSealedInSameTick) {
  ProductionRun r;
  r.chain->blocks = 5;  // no initial block
  r.chain->chosen = "0xother";
  r.start(86400);
  // The start-up line is now out[0], so the batch lines begin at out[1].
  r.run_for(35ms);  // past the initial wait
  {
    std::lock_guard l(r.chain->mu);
    r.chain->pending = 100;
  }
  ASSERT_TRUE(r.run_until([&] { return r.out().size() >= 3; }));
  auto out = r.out();
  EXPECT_EQ(out[1], "📋 100 tx en attente — début du batching (grâce 10s ou max 100 tx)…");
  // 100 transactions reach the maximum, so no grace is waited. The hash is cut to its first 20
  // characters.
  EXPECT_EQ(out[2], "⛏️  Bloc #5 miné (batch: 100 tx, hash: zTx0123456789abcdef0)");
  std::lock_guard l(r.chain->mu);
  EXPECT_EQ(r.chain->producers, std::vector<std::string>{"0xother"});  // the stake-weighted choice
  EXPECT_EQ(r.chain->announced, 1);
}

TEST(BlockProduction, SmallBatchWaitsForGrace) {
  ProductionRun r;
  r.chain->blocks = 5;
  r.chain->hash = "zTxshort";
  r.start(86400);
  r.run_for(35ms);
  {
    std::lock_guard l(r.chain->mu);
    // One below the maximum, so only the end of the grace can seal this batch.
    r.chain->pending = 99;
  }
  // The loop cannot see the new pending count until the context is pumped again, so the time
  // measured from here covers the whole grace.
  auto started = std::chrono::steady_clock::now();
  r.run_for(100ms);  // well inside the 150 ms grace
  EXPECT_EQ(r.count_prefix(r.out(), "⛏️"), 0u);
  ASSERT_TRUE(r.run_until([&] { return r.count_prefix(r.out(), "⛏️") > 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  auto out = r.out();
  ASSERT_EQ(r.count_prefix(out, "⛏️"), 1u);
  // A hash shorter than the 20-character cut is printed whole.
  EXPECT_EQ(out.back().rfind("⛏️  Bloc #5 miné (batch: 99 tx, hash: zTxshort)", 0), 0u) << out.back();
}

TEST(BlockProduction, BatchRestartsAfterPendingEmpties) {
  ProductionRun r;
  r.chain->blocks = 5;
  r.start(86400);
  r.run_for(35ms);
  auto set_pending = [&](std::size_t p) {
    std::lock_guard l(r.chain->mu);
    r.chain->pending = p;
  };
  set_pending(3);
  ASSERT_TRUE(r.run_until([&] { return r.count_prefix(r.out(), "📋") == 1; }));
  set_pending(0);  // another producer took them
  // Five ticks' worth of time for the loop to see the empty pool; going straight from 3 to 4 would
  // look like one batch still growing.
  r.run_for(100ms);
  set_pending(4);
  ASSERT_TRUE(r.run_until([&] { return r.count_prefix(r.out(), "📋") == 2; }));
  auto out = r.out();
  EXPECT_EQ(r.count_prefix(out, "📋"), 2u);
  EXPECT_EQ(out.back(), "📋 4 tx en attente — début du batching (grâce 10s ou max 100 tx)…");
  EXPECT_EQ(r.count_prefix(out, "⛏️"), 0u);
}

TEST(BlockProduction, RefusedProducerRetriesEveryTick) {
  ProductionRun r;
  r.chain->registered = false;
  r.start(0);
  ASSERT_TRUE(r.run_until([&] { return r.err().size() >= 3; }));
  auto err = r.err();
  EXPECT_EQ(err[0], "⚠️  Bloc initial échoué: Validator not registered");
  // The failed initial block is tried once under its own text; later attempts are ordinary ones,
  // though the chain still has only its first block.
  for (std::size_t i = 1; i < err.size(); ++i) EXPECT_EQ(err[i], "⚠️  Auto-mine échoué: Validator not registered");
  EXPECT_TRUE(r.out().empty());
  EXPECT_EQ(r.chain->announced, 0);
}
