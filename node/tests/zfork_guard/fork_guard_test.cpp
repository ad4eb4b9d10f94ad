// Fork events, the banner and quarantine files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "zcore/zfork_guard/fork_guard.hpp"

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("zfork-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string kHash = "zTx" + std::string(64, 'e');

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(ForkGuard, BannerLinesAndEventTrim) {
  ztypes::CaptureSink log;
  zcore::ForkGuard guard;
  zcore::ForkEvent event;
  event.kind = zcore::ForkEventKind::HistoryRewrite;
  event.chain_height = 12;
  event.offending_block_hash = kHash;
  event.message = "Bloc #5 : previous_hash non canonique. Attendu=zTx652990b4e20e77e7c Reçu=\x1b[31mred";
  zcore::print_fork_event_banner(guard, event, log);
  const auto err = log.err_lines();
  ASSERT_EQ(err.size(), 11u);
  EXPECT_EQ(err[0], "");
  EXPECT_EQ(err[2], "║  🛡️  FORK GUARD — ÉVÉNEMENT DE SÉCURITÉ                      ║");
  EXPECT_EQ(err[4], "║  Type       : HISTORY_REWRITE                                  ║");
  EXPECT_EQ(err[5], "║  Hauteur    : 12                                               ║");
  EXPECT_EQ(err[6], "║  Bloc hash  : zTxeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee ║");
  // Cut to 48 bytes, no split character, padded by characters.
  EXPECT_EQ(err[7], "║  Message    : Bloc #5 : previous_hash non canonique. Attendu=z ║");
  EXPECT_EQ(err[9], "  → Bloc refusé. Aucune exécution. Journalisé en quarantaine.");
  ASSERT_EQ(guard.events.size(), 1u);
  EXPECT_EQ(guard.events[0].message, event.message);  // kept whole

  for (int i = 1; i < 1000; ++i) zcore::print_fork_event_banner(guard, event, log);
  EXPECT_EQ(guard.events.size(), 1000u);
  guard.events[100].chain_height = 777;
  zcore::print_fork_event_banner(guard, event, log);
  EXPECT_EQ(guard.events.size(), 901u);
  EXPECT_EQ(guard.events[0].chain_height, 777u);
}

TEST(ForkGuard, PeerTextIsEscapedOnTheConsole) {
  ztypes::CaptureSink log;
  zcore::ForkGuard guard;
  zcore::ForkEvent event;
  event.message = "a\nb\x1b[2J";
  zcore::print_fork_event_banner(guard, event, log);
  for (const auto& line : log.err_lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
}

TEST(ForkGuard, QuarantineFileNameContentAndCap) {
  TempDir dir;
  ztypes::CaptureSink log;
  ztypes::FixedClock clock{{1773000000, 0}};
  auto guard = zcore::create_quarantine_dir(dir.path.string(), "zTxgenesis", log);
  EXPECT_EQ(guard.canonical_genesis.value_or(""), "zTxgenesis");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "quarantine"));
  const std::string reason = "Tentative d'ajout d'un bloc d'index 0 — réécriture du genesis refusée.";
  zcore::write_quarantine_record(guard, kHash, "prev", 0, reason, clock, log);
  const auto file = dir.path / "quarantine" / "1773000000_zTxeeeeeeeeeeeee.json";
  EXPECT_EQ(read_file(file),
            "{\"action\":\"BLOCKED — not added to canonical chain, not executed\",\"block_hash\":\"" + kHash +
                "\",\"block_index\":0,\"canonical_genesis\":\"zTxgenesis\",\"previous_hash\":\"prev\","
                "\"quarantine_timestamp\":1773000000,\"reason\":\"" + reason + "\"}");
  EXPECT_EQ(log.err_lines().back(), "🔒 QUARANTAINE: bloc #0 → " + file.string() + " (raison: " + reason + ")");

  // A reason with a multi-byte character across byte 80 is cut before it on the console.
  const std::string long_reason = std::string(79, 'x') + "é and more";
  zcore::write_quarantine_record(guard, kHash, "prev", 3, long_reason, clock, log);
  EXPECT_EQ(log.err_lines().back(), "🔒 QUARANTAINE: bloc #3 → " + file.string() + " (raison: " + std::string(79, 'x') + ")");

  // At the cap a new file is refused with the failure line.
  for (std::size_t i = 1; i < zcore::kMaxQuarantineFiles; ++i)
    std::ofstream(dir.path / "quarantine" / ("filler" + std::to_string(i)));
  clock.advance(1);
  zcore::write_quarantine_record(guard, kHash, "prev", 4, "r", clock, log);
  EXPECT_EQ(log.err_lines().back(),
            "⚠️  ForkGuard: impossible d'écrire en quarantaine " + (dir.path / "quarantine").string() +
                "/1773000001_zTxeeeeeeeeeeeee.json: quota reached");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "quarantine" / "1773000001_zTxeeeeeeeeeeeee.json"));
}

TEST(ForkGuard, UnwritableFolderIsReportedNotThrown) {
  ztypes::CaptureSink log;
  ztypes::FixedClock clock{{5, 0}};
  zcore::ForkGuard guard;
  guard.canonical_genesis = "g";
  guard.quarantine_dir = "/nonexistent-zanvo-dir/quarantine";
  zcore::write_quarantine_record(guard, kHash, "prev", 1, "r", clock, log);
  EXPECT_EQ(log.err_lines().back().rfind("⚠️  ForkGuard: impossible d'écrire en quarantaine ", 0), 0u);
}

TEST(ForkGuard, KindTexts) {
  EXPECT_EQ(zcore::fork_event_kind_text(zcore::ForkEventKind::GenesisOverwriteAttempt), "GENESIS_OVERWRITE_ATTEMPT");
  EXPECT_EQ(zcore::fork_event_kind_text(zcore::ForkEventKind::GenesisHashMismatch), "GENESIS_HASH_MISMATCH");
  EXPECT_EQ(zcore::fork_event_kind_text(zcore::ForkEventKind::UnauthorizedFork), "UNAUTHORIZED_FORK");
  EXPECT_EQ(zcore::fork_event_kind_text(zcore::ForkEventKind::HistoryRewrite), "HISTORY_REWRITE");
  EXPECT_EQ(zcore::fork_event_kind_text(zcore::ForkEventKind::GenesisLockTamper), "GENESIS_LOCK_TAMPER");
}
