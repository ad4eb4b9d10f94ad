/*
 * Builds the errors for stored records that cannot be read, and walks ranges of records so that a
 * failure can name where it happened. A reopened or closed store has its own error code, which the
 * helpers pass through untouched; other store errors are wrapped as damage carrying their text.
 * Range reads turn a refusal by the caller's callback into the same kind of damage, and
 * DamageReports limits how much of it reaches the log.
 */
#include "zcore/stored_records.hpp"

#include <fmt/format.h>

namespace zcore {

std::string record_name(std::string_view key) { return ztypes::escape_peer_text(key); }

std::string records_under(std::string_view prefix) {
  return "the records under " + ztypes::escape_peer_text(prefix);
}

ztypes::Error damaged_record(std::string_view record, std::string_view reason) {
  return ztypes::err(ztypes::ErrorCode::StoreDamaged,
                     fmt::format("The store is damaged: {} cannot be read ({}). {}", record, reason, kStoreRecovery));
}

ztypes::Error damaged_answer(std::string_view record) {
  return ztypes::err(ztypes::ErrorCode::StoreDamaged, fmt::format("The store is damaged: {} cannot be read", record));
}

ztypes::Error store_reopened() {
  return ztypes::err(ztypes::ErrorCode::StoreReopened,
                     "The store was reopened while this was read from it, after a failed write or sync to disk; "
                     "nothing is damaged: send the request again");
}

ztypes::Error store_closed() {
  return ztypes::err(ztypes::ErrorCode::StoreReopened,
                     "The store is closed after a failed write or sync to disk and has not opened again yet; nothing "
                     "is damaged: send the request again shortly");
}

ztypes::Error store_read_failed(std::string_view record, ztypes::Error error) {
  if (error.code == ztypes::ErrorCode::StoreReopened) return error;
  return damaged_record(record, error.message);
}

ztypes::Error damage_met(const StoredDamage& damaged, std::string_view record, std::string_view reason) {
  ztypes::Error damage = damaged_record(record, reason);
  // An empty std::function throws when called, so it is tested first; without a handler the full
  // damage error is the answer.
  return damaged ? damaged(record, std::move(damage)) : damage;
}

ztypes::Error damage_met(const StoredDamage& damaged, std::string_view record, ztypes::Error error) {
  if (error.code == ztypes::ErrorCode::StoreReopened) return error;
  return damage_met(damaged, record, error.message);
}

ztypes::Status read_records(KvStore& store, std::string_view prefix,
                            const std::function<ztypes::Status(std::string_view key, std::string_view value)>& read) {
  // No key under a prefix sorts before the prefix itself, so starting there skips nothing.
  return read_records_from(store, prefix, prefix, read);
}

ztypes::Status read_records_from(KvStore& store, std::string_view prefix, std::string_view from,
                                 const std::function<ztypes::Status(std::string_view key, std::string_view value)>& read) {
  std::optional<ztypes::Error> refused;
  std::string last_read;
  auto scanned = store.scan_prefix_from(prefix, from, [&](std::string_view key, std::string_view value) {
    if (auto s = read(key, value); !s.ok()) {
      // The callback can only tell the scan to stop, so the reason is kept outside it.
      refused = damaged_record(record_name(key), s.error());
      return false;
    }
    // Set only once the record was accepted, and copied because the key is just a view.
    last_read.assign(key);
    return true;
  });
  // Checked before the scan's own status, so a refused record is named whatever the scan returns
  // after being stopped.
  if (refused) return std::move(*refused);
  if (!scanned.ok()) {
    // The store cannot say which record it failed on: the range after the last one read.
    std::string range = records_under(prefix);
    if (!last_read.empty()) range += " after " + record_name(last_read);
    return store_read_failed(range, std::move(scanned).take_error());
  }
  return {};
}

void DamageReports::report(ztypes::LogSink& log, const std::string& record, const std::string& error) {
  if (reported_.count(record)) return;
  // Known records have returned by now, so only a new one meets the bound: with 1024 held, the
  // next logs the single closing line and later ones log nothing. None of them is inserted, which
  // keeps the set from growing.
  if (reported_.size() >= kMaxReported) {
    if (!full_noted_) log.err(fmt::format("🛑 More damaged records found; only the first {} are named", kMaxReported));
    full_noted_ = true;
    return;
  }
  reported_.insert(record);
  log.err("🛑 " + error);
}

}  // namespace zcore
