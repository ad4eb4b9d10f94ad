// The quarantine of sync peers seen with a foreign genesis, and its file.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http_sync/sync_state.hpp"
#include "storage/chain_files.hpp"
#include "ztypes/json_reader.hpp"

namespace http_sync {

namespace {

// Indexed by the numeric value of ThreatLevel, so the order here must follow the enumerators, and
// the variant list in read_entry must keep the same order, or saved levels would come back as
// others.
constexpr std::string_view kLevelNames[] = {"Low", "Medium", "High"};
constexpr std::string_view kLevelBanners[] = {"LOW", "MEDIUM", "HIGH"};

// Reads one entry key by key: the callback gets a key's position in the name list, so the cases
// below must stay in that list's order. The first failing value ends the entry with the reader's
// error.
ztypes::Status read_entry(ztypes::JsonReader& r, QuarantineEntry& entry) {
  return ztypes::read_record(
      r, "QuarantineEntry",
      {"peer_url", "foreign_genesis_hash", "expected_genesis_hash", "detected_at", "attempt_count", "threat_level"}, 0,
      [&](std::size_t field) -> ztypes::Status {
        switch (field) {
          case 0:
          case 1:
          case 2: {
            auto text = r.read_string();
            if (!text) return std::move(text).take_error();
            (field == 0 ? entry.peer_url : field == 1 ? entry.foreign_genesis_hash : entry.expected_genesis_hash) =
                std::move(*text);
            return {};
          }
          case 3: {
            auto n = r.read_u64();
            if (!n) return std::move(n).take_error();
            entry.detected_at = *n;
            return {};
          }
          case 4: {
            // The bound makes the narrowing cast below lossless: a larger count in the file is an
            // error instead of being cut to its low 32 bits.
            auto n = r.read_unsigned(UINT32_MAX, "u32");
            if (!n) return std::move(n).take_error();
            entry.attempt_count = static_cast<std::uint32_t>(*n);
            return {};
          }
          default: {
            auto level = r.read_variant({"Low", "Medium", "High"});
            if (!level) return std::move(level).take_error();
            // The position of the matched name becomes the enum value directly, so "Medium", at
            // position 1, gives the enumerator whose value is 1.
            entry.threat_level = static_cast<ThreatLevel>(*level);
            return {};
          }
        }
      });
}

}  // namespace

std::string_view threat_level_name(ThreatLevel level) { return kLevelNames[static_cast<int>(level)]; }
std::string_view threat_level_banner(ThreatLevel level) { return kLevelBanners[static_cast<int>(level)]; }

// Writes the keys in the order they are set here, since ordered_json keeps insertion order. The
// key names must match those read_entry accepts, or the next load fails.
std::string quarantine_file_text(const std::vector<QuarantineEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["peer_url"] = e.peer_url;
    item["foreign_genesis_hash"] = e.foreign_genesis_hash;
    item["expected_genesis_hash"] = e.expected_genesis_hash;
    item["detected_at"] = e.detected_at;
    item["attempt_count"] = e.attempt_count;
    item["threat_level"] = threat_level_name(e.threat_level);
    list.push_back(std::move(item));
  }
  // The replace handler turns invalid UTF-8 in a string into the replacement character, where the
  // default handler would throw and no text would be produced.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: one bad entry, one entry too many or text after the list gives an error, and the
// entries already read are dropped.
ztypes::Result<std::vector<QuarantineEntry>> parse_quarantine_file(std::string_view text) {
  ztypes::JsonReader r(text);
  std::vector<QuarantineEntry> entries;
  auto read = ztypes::read_list(r, [&]() -> ztypes::Status {
    // Tested before an entry is read, so a list of exactly kMaxQuarantineEntries still loads and
    // the next one fails.
    if (entries.size() >= kMaxQuarantineEntries) return r.error("more than " + std::to_string(kMaxQuarantineEntries) + " entries");
    QuarantineEntry entry;
    if (auto s = read_entry(r, entry); !s) return s;
    entries.push_back(std::move(entry));
    return {};
  });
  if (!read) return std::move(read).take_error();
  if (auto end = r.expect_end(); !end) return std::move(end).take_error();
  return entries;
}

std::optional<std::vector<QuarantineEntry>> load_quarantine_file(const std::string& data_dir) {
  storage::PeerQuarantineOnDisk file(data_dir);
  auto text = file.read(kMaxQuarantineFileBytes);
  if (!text) return std::nullopt;
  auto entries = parse_quarantine_file(*text);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

// Sets up the state save_quarantine_entries works on. unloaded_file_kept turns false only when
// text was read but did not parse, which tells the next save to copy that file before replacing
// it.
void read_quarantine_entries(HttpSync& sync, std::string data_dir, std::unique_ptr<zcore::PeerQuarantineFile> file) {
  sync.data_dir = std::move(data_dir);
  sync.quarantine_file = std::move(file);
  sync.unloaded_file_kept = true;
  auto text = sync.quarantine_file->read(kMaxQuarantineFileBytes);
  if (!text) return;
  auto entries = parse_quarantine_file(*text);
  if (!entries) {
    sync.unloaded_file_kept = false;
    return;
  }
  sync.quarantine = std::move(*entries);
  if (!sync.quarantine.empty())
    sync.log->out(fmt::format("🔒 Quarantaine chargée : {} entrée(s) de sécurité", sync.quarantine.size()));
}

void read_quarantine_entries(HttpSync& sync, const std::string& data_dir) {
  read_quarantine_entries(sync, data_dir, std::make_unique<storage::PeerQuarantineOnDisk>(data_dir));
}

// Counts a sighting of a peer by exact URL. A known entry keeps its first hashes and detection
// time; a count of 2 to 4 gives Medium, and 5 or more gives High.
std::optional<ThreatLevel> quarantine_peer(HttpSync& sync, const std::string& url, const std::string& foreign_hash,
                                           const std::string& expected_hash) {
  for (auto& entry : sync.quarantine) {
    if (entry.peer_url != url) continue;
    // Stops at the maximum, because wrapping to 0 would make a long-known peer look new.
    if (entry.attempt_count < UINT32_MAX) ++entry.attempt_count;
    if (entry.attempt_count > 4) entry.threat_level = ThreatLevel::High;
    else if (entry.attempt_count > 1) entry.threat_level = ThreatLevel::Medium;
    return entry.threat_level;
  }
  // Tested after the search, so known peers are still counted when the list is full. The cap also
  // keeps the saved list within what parse_quarantine_file accepts.
  if (sync.quarantine.size() >= kMaxQuarantineEntries) {
    sync.log->err(fmt::format("⚠️  Quarantine list full ({} entries): {} not recorded", kMaxQuarantineEntries,
                              printable_url(url)));
    return std::nullopt;
  }
  // Counted before the new entry is added: with two peers already listed under this foreign
  // genesis, the third starts at High instead of Low.
  std::size_t same_genesis = 0;
  for (const auto& entry : sync.quarantine)
    if (entry.foreign_genesis_hash == foreign_hash) ++same_genesis;
  QuarantineEntry entry;
  entry.peer_url = url;
  entry.foreign_genesis_hash = foreign_hash;
  entry.expected_genesis_hash = expected_hash;
  entry.detected_at = now_seconds(sync);
  entry.attempt_count = 1;
  entry.threat_level = same_genesis >= 2 ? ThreatLevel::High : ThreatLevel::Low;
  sync.quarantine.push_back(std::move(entry));
  return sync.quarantine.back().threat_level;
}

void save_quarantine_entries(HttpSync& sync) {
  if (!sync.data_dir || !sync.quarantine_file) return;
  if (!sync.unloaded_file_kept) {
    // The file that could not be loaded is about to be replaced: keep it for inspection.
    sync.quarantine_file->keep_copy(".bad");
    // Later saves must not copy again, since by then the file holds this list and not the text
    // that failed to load.
    sync.unloaded_file_kept = true;
  }
  (void)sync.quarantine_file->write(quarantine_file_text(sync.quarantine));
}

}  // namespace http_sync
