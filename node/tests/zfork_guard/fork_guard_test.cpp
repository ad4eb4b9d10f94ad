// Fork events, the banner and quarantine records.
#include <gtest/gtest.h>

#include "storage/memory_ports.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zfork_guard/fork_guard.hpp"

namespace {

// At 67 bytes this is longer than the 48 the banner shows and the 16 a record's file name takes,
// so the tests below see it cut in both places while the event and the JSON keep it whole.
const std::string kHash = "zTx" + std::string(64, 'e');

}  // namespace

TEST(ForkGuard, BannerLinesAndEventTrim) {
  ztest::CaptureSink log;
  zfork_guard::ForkGuard guard;
  zfork_guard::ForkEvent event;
  event.kind = zfork_guard::ForkEventKind::HistoryRewrite;
  event.chain_height = 12;
  event.offending_block_hash = kHash;
  // The first 48 bytes end at "Attendu=z", so the escape byte near the end never reaches this
  // banner. Escaping has its own test below; here the raw text matters for the check that the
  // stored event keeps what the banner drops.
  event.message = "Bloc #5 : previous_hash non canonique. Attendu=zTx652990b4e20e77e7c Reçu=\x1b[31mred";
  zfork_guard::print_fork_event_banner(guard, event, log);
  const auto err = log.err_lines();
  // The count includes the empty line that sets the banner off from earlier output, so the indexes
  // below shift if a line is added or removed.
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

  // The banner above already stored one event, so i starts at 1: 999 more calls bring the list to
  // exactly 1000, which is not yet trimmed.
  for (int i = 1; i < 1000; ++i) zfork_guard::print_fork_event_banner(guard, event, log);
  EXPECT_EQ(guard.events.size(), 1000u);
  // All the events are alike, so one is marked to show which end of the list the trim takes from.
  guard.events[100].chain_height = 777;
  zfork_guard::print_fork_event_banner(guard, event, log);
  // The 1001st event sets off the trim. The oldest 100 go together, 1001 - 100 = 901, and the
  // marked event moves from index 100 to the front.
  EXPECT_EQ(guard.events.size(), 901u);
  EXPECT_EQ(guard.events[0].chain_height, 777u);
}

TEST(ForkGuard, PeerTextIsEscapedOnTheConsole) {
  ztest::CaptureSink log;
  zfork_guard::ForkGuard guard;
  zfork_guard::ForkEvent event;
  // One newline and one escape byte, both early enough to fall inside the 48 bytes shown. A raw
  // newline would let the message start a console line of its own.
  event.message = "a\nb\x1b[2J";
  zfork_guard::print_fork_event_banner(guard, event, log);
  for (const auto& line : log.err_lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
}

TEST(ForkGuard, QuarantineRecordNameAndContent) {
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{1773000000, 0}};
  auto records = std::make_shared<storage::MemoryQuarantine>();
  auto guard = zfork_guard::create_quarantine_dir(records, "zTxgenesis", log);
  EXPECT_EQ(guard.canonical_genesis.value_or(""), "zTxgenesis");
  // Creating the directory prints nothing when it succeeds; a failure gives a line, as a later
  // test shows.
  EXPECT_TRUE(log.lines().empty());
  const std::string reason = "Tentative d'ajout d'un bloc d'index 0 — réécriture du genesis refusée.";
  zfork_guard::write_quarantine_record(guard, kHash, "prev", 0, reason, clock, log);
  // The name is the clock's seconds, an underscore and the first 16 bytes of the hash: "zTx" and
  // 13 of the 64 "e".
  const std::string name = "1773000000_zTxeeeeeeeeeeeee.json";
  ASSERT_EQ(records->records.count(name), 1u);
  // The whole text is compared, so key order counts too: the keys are in alphabetical order. The
  // hash stays uncut here, unlike in the file name.
  EXPECT_EQ(records->records.at(name),
            "{\"action\":\"BLOCKED — not added to canonical chain, not executed\",\"block_hash\":\"" + kHash +
                "\",\"block_index\":0,\"canonical_genesis\":\"zTxgenesis\",\"previous_hash\":\"prev\","
                "\"quarantine_timestamp\":1773000000,\"reason\":\"" + reason + "\"}");
  // This reason is 75 bytes long, under the console's limit of 80, so it is printed whole.
  EXPECT_EQ(log.err_lines().back(), "🔒 QUARANTAINE: bloc #0 → memory/quarantine/" + name + " (raison: " + reason + ")");

  // A reason with a multi-byte character across byte 80 is cut before it on the console.
  const std::string long_reason = std::string(79, 'x') + "é and more";
  // The "é" takes bytes 80 and 81, so a plain cut at 80 would leave half of it. Clock and hash are
  // unchanged, so this record has the same name as the one before.
  zfork_guard::write_quarantine_record(guard, kHash, "prev", 3, long_reason, clock, log);
  EXPECT_EQ(log.err_lines().back(),
            "🔒 QUARANTAINE: bloc #3 → memory/quarantine/" + name + " (raison: " + std::string(79, 'x') + ")");

  // A hash cut inside a multi-byte character keeps whole characters in the name.
  zfork_guard::write_quarantine_record(guard, "zTx" + std::string(12, 'a') + "éé", "prev", 4, "r", clock, log);
  // "zTx" and 12 "a" make 15 bytes, and the first "é" takes bytes 16 and 17. The 16-byte cut falls
  // inside it, so the name stops at 15.
  EXPECT_EQ(records->records.count("1773000000_zTx" + std::string(12, 'a') + ".json"), 1u);
}

TEST(ForkGuard, QuarantineCapDropsTheOldestRecord) {
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{1773000000, 0}};
  auto records = std::make_shared<storage::MemoryQuarantine>();
  auto guard = zfork_guard::create_quarantine_dir(records, "zTxgenesis", log);
  // Starting at 1 leaves the store one record short of the cap. The prefixes all have ten digits,
  // so name order is also age order, and 1772000001 is the oldest.
  for (std::size_t i = 1; i < zfork_guard::kMaxQuarantineFiles; ++i)
    records->records[std::to_string(1772000000 + i) + "_zTxold.json"] = "";
  // One below the cap: taken, nothing goes.
  zfork_guard::write_quarantine_record(guard, kHash, "prev", 1, "r", clock, log);
  EXPECT_EQ(records->records.size(), zfork_guard::kMaxQuarantineFiles);
  EXPECT_EQ(records->records.count("1772000001_zTxold.json"), 1u);
  // At the cap: a new name takes the place of the oldest.
  clock.advance(1);
  // The clock has moved on one second; without that, the same hash would give the same name, and
  // the record would be replaced instead of needing room.
  zfork_guard::write_quarantine_record(guard, kHash, "prev", 2, "r", clock, log);
  EXPECT_EQ(records->records.size(), zfork_guard::kMaxQuarantineFiles);
  EXPECT_EQ(records->records.count("1772000001_zTxold.json"), 0u);
  EXPECT_EQ(records->records.count("1772000002_zTxold.json"), 1u);
  EXPECT_EQ(records->records.count("1773000001_zTxeeeeeeeeeeeee.json"), 1u);
  // The same name is only replaced.
  clock.advance(-1);
  // With the clock set back, the name is that of the first record written here. The store is full,
  // but a replacement adds nothing, so 1772000002, now the oldest, must stay.
  zfork_guard::write_quarantine_record(guard, kHash, "prev", 3, "again", clock, log);
  EXPECT_EQ(records->records.count("1772000002_zTxold.json"), 1u);
  EXPECT_NE(records->records.at("1773000000_zTxeeeeeeeeeeeee.json").find("\"block_index\":3"), std::string::npos);
}

TEST(ForkGuard, QuarantineFailuresAreReportedNotThrown) {
  ztest::CaptureSink log;
  ztypes::FixedClock clock{{5, 0}};
  auto records = std::make_shared<storage::MemoryQuarantine>();
  // Both steps are made to fail, each with its own text, so each console line can be matched to
  // the step that caused it.
  records->fail_prepare = "Permission denied";
  records->fail_writes = "No space left on device";
  auto guard = zfork_guard::create_quarantine_dir(records, "g", log);
  EXPECT_TRUE(guard.canonical_genesis.has_value());  // still active
  EXPECT_EQ(log.err_lines().back(),
            "⚠️  ForkGuard: impossible de créer le dossier quarantaine memory/quarantine: Permission denied");
  zfork_guard::write_quarantine_record(guard, kHash, "prev", 1, "r", clock, log);
  EXPECT_EQ(log.err_lines().back(),
            "⚠️  ForkGuard: impossible d'écrire en quarantaine memory/quarantine/5_zTxeeeeeeeeeeeee.json: "
            "No space left on device");
  // The failed write leaves no partial or empty record behind.
  EXPECT_TRUE(records->records.empty());
}

// These texts appear in the banner's type line, as HISTORY_REWRITE does in the first test, so
// changing one changes the console output.
TEST(ForkGuard, KindTexts) {
  EXPECT_EQ(zfork_guard::fork_event_kind_text(zfork_guard::ForkEventKind::GenesisOverwriteAttempt), "GENESIS_OVERWRITE_ATTEMPT");
  EXPECT_EQ(zfork_guard::fork_event_kind_text(zfork_guard::ForkEventKind::GenesisHashMismatch), "GENESIS_HASH_MISMATCH");
  EXPECT_EQ(zfork_guard::fork_event_kind_text(zfork_guard::ForkEventKind::UnauthorizedFork), "UNAUTHORIZED_FORK");
  EXPECT_EQ(zfork_guard::fork_event_kind_text(zfork_guard::ForkEventKind::HistoryRewrite), "HISTORY_REWRITE");
  EXPECT_EQ(zfork_guard::fork_event_kind_text(zfork_guard::ForkEventKind::GenesisLockTamper), "GENESIS_LOCK_TAMPER");
  EXPECT_EQ(zfork_guard::fork_event_kind_text(zfork_guard::ForkEventKind::PeerFork), "PEER_FORK");
}

// A peer on another branch is one line and one event, however often it is
// seen, until it is seen on this chain again.
TEST(ForkGuard, PeerForkReportedOncePerFork) {
  ztest::CaptureSink log;
  zfork_guard::ForkGuard guard;
  // Only the other side's hash varies. Height 7 is where the branches differ and is the one
  // printed; 8 is this chain's height and goes into the event.
  auto sighting = [](std::string their) {
    return zfork_guard::PeerForkSighting{"127.0.0.1:9\x1b", 7, std::move(their), "zTxparent", "zTxours", 8};
  };
  EXPECT_TRUE(zfork_guard::report_peer_fork(guard, sighting("zTxtheirs1"), 100, log));
  // A different hash from the same peer still counts as the same fork, since that peer has not
  // been forgotten in between. The stored event keeps the first hash.
  EXPECT_FALSE(zfork_guard::report_peer_fork(guard, sighting("zTxtheirs2"), 101, log));
  ASSERT_EQ(guard.events.size(), 1u);
  const auto& event = guard.events[0];
  EXPECT_EQ(event.kind, zfork_guard::ForkEventKind::PeerFork);
  // The event holds the peer's raw text, while the console line below shows its control byte as
  // \x1b in printable characters.
  EXPECT_EQ(event.peer, "127.0.0.1:9\x1b");
  EXPECT_EQ(event.offending_block_hash, "zTxtheirs1");
  EXPECT_EQ(event.canonical_tip, "zTxours");
  EXPECT_EQ(event.chain_height, 8u);
  EXPECT_EQ(event.timestamp, 100);
  ASSERT_EQ(log.err_lines().size(), 1u);
  EXPECT_EQ(log.err_lines()[0],
            "⚠️  ForkGuard: fourche avec 127.0.0.1:9\\x1b — hauteur 7, notre bloc zTxours, le sien zTxtheirs1");
  // The peer is looked up by the same raw text it was reported under, not by the escaped form.
  zfork_guard::forget_peer_fork(guard, "127.0.0.1:9\x1b");
  EXPECT_TRUE(zfork_guard::report_peer_fork(guard, sighting("zTxtheirs3"), 102, log));
  EXPECT_EQ(guard.events.size(), 2u);
}

TEST(ForkGuard, RefusalsOfOnePeerReportedOncePerInterval) {
  ztest::CaptureSink log;
  zfork_guard::ForkGuard guard;
  EXPECT_TRUE(zfork_guard::admit_refusal_report(guard, "a", 1000, log));
  // i % 59 keeps the times within 1000 to 1058, inside the 60 seconds opened at 1000. All 500
  // calls are refused and counted.
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(zfork_guard::admit_refusal_report(guard, "a", 1000 + i % 59, log));
  EXPECT_TRUE(zfork_guard::admit_refusal_report(guard, "b", 1001, log));  // each peer its own window
  // Refused calls print nothing themselves, and neither does the first report of another peer.
  EXPECT_TRUE(log.err_lines().empty());
  // 1060 is exactly 60 seconds after the first report, which is enough to open a new window. This
  // call also prints the count held back in the old one.
  EXPECT_TRUE(zfork_guard::admit_refusal_report(guard, "a", 1060, log));
  ASSERT_EQ(log.err_lines().size(), 1u);
  EXPECT_EQ(log.err_lines()[0], "⚠️  ForkGuard: 500 autre(s) bloc(s) refusé(s) de a en 60 s, non détaillé(s)");
  // The new window runs from 1060, so one second later the peer is held back again.
  EXPECT_FALSE(zfork_guard::admit_refusal_report(guard, "a", 1061, log));
}
