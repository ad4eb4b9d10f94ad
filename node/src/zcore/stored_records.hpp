#pragma once
// One way to treat a stored record that cannot be read, for every reader of
// the store: a store error, or a value that does not decode, is damage. It is
// never taken for an absent record: at opening it stops the node with a
// message that names the record and says how to recover; a read made later
// answers it as an error.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zcore/kv_store.hpp"
#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace zcore {

/// How a record is named in messages: the key as stored (control characters escaped).
std::string record_name(std::string_view key);
/// How a range of records is named: "the records under {prefix}".
std::string records_under(std::string_view prefix);

/// The two ways to recover a damaged store, with what each keeps and loses.
inline constexpr std::string_view kStoreRecovery =
    "To recover, either restore the data directory from a backup, which loses every change acknowledged since the "
    "backup was taken; or start on a fresh data directory and catch up from a peer that holds this node's whole "
    "chain, which keeps every block of it but not what the node keeps beside its blocks: governance proposals and "
    "votes; the changes not yet in a block (contract gas charges, validator stakes, stake changes, vesting claims "
    "and swaps wait for the node's next block) and wallet transactions queued ahead of their nonce; validators "
    "enrolled by payment; zWBTC balances and their pool, credited Bitcoin deposits, withdrawal requests and the "
    "bridge's locks and attestations; contracts deployed with deploy_contract; promotional accounts; faucet grants; "
    "and the signatures already used for stake changes, enrolments and bridge requests. A peer that stopped short "
    "of this node's last block gives a chain that forks from the one this node served as soon as the node produces "
    "on it.";

/// The failure of a record that cannot be read (code StoreDamaged): names the
/// record, gives the store's error or the decoder's as the reason, and says
/// how to recover (kStoreRecovery).
ztypes::Error damaged_record(std::string_view record, std::string_view reason);
/// The same without the reason or the way to recover: what a client is
/// answered (the reason may name files of the data directory).
ztypes::Error damaged_answer(std::string_view record);

/// A read of a store view that a reopening let go (after a failed write or
/// sync), or of a store left closed by a reopening that failed: no damage,
/// so never logged with a way to recover nor remembered as reported; the
/// same read made again on a fresh view succeeds (code StoreReopened).
ztypes::Error store_reopened();
ztypes::Error store_closed();
/// What a read of `record` that met the store's `error` fails with:
/// damaged_record with the error's text as the reason, but a StoreReopened
/// error, which is no damage, passed on as it is.
ztypes::Error store_read_failed(std::string_view record, ztypes::Error error);

/// What a read made on request does with the damage it meets: given the
/// record (as record_name or records_under names it) and the damaged_record
/// error, the error to answer. The node logs that error once per record and
/// answers damaged_answer (zchain::report_stored_damage); none passes the
/// damage on unchanged.
using StoredDamage = std::function<ztypes::Error(std::string_view record, ztypes::Error damage)>;
/// The damage met under `record` for `reason`, as `damaged` answers it.
ztypes::Error damage_met(const StoredDamage& damaged, std::string_view record, std::string_view reason);
/// The same for the store's `error`, but a StoreReopened one, which is no
/// damage: passed on as it is, `damaged` not told.
ztypes::Error damage_met(const StoredDamage& damaged, std::string_view record, ztypes::Error error);

/// Decodes a stored value; its error text is the reason given for the damage.
template <class T>
using RecordDecoder = std::function<ztypes::Result<T>(std::string_view value)>;

/// One record: none when absent, the decoded value, or the damage.
template <class T>
ztypes::Result<std::optional<T>> read_record(KvStore& store, std::string_view key, const RecordDecoder<T>& decode) {
  auto value = store.get(key);
  if (!value.ok()) return store_read_failed(record_name(key), std::move(value).take_error());
  if (!value->has_value()) return std::optional<T>{};
  auto decoded = decode(**value);
  if (!decoded.ok()) return damaged_record(record_name(key), decoded.error());
  return std::optional<T>{std::move(*decoded)};
}

/// Every record whose key begins with `prefix`, in key order, through `read`
/// (key and value; its error text is the reason). The first record refused,
/// or a store error, ends the reading with the damage.
ztypes::Status read_records(KvStore& store, std::string_view prefix,
                            const std::function<ztypes::Status(std::string_view key, std::string_view value)>& read);
/// The same from the first key >= `from` (a key under `prefix`).
ztypes::Status read_records_from(KvStore& store, std::string_view prefix, std::string_view from,
                                 const std::function<ztypes::Status(std::string_view key, std::string_view value)>& read);

/// Damaged records a node has reported, each logged once however often it
/// is asked for; bounded, with one line when the bound is reached.
class DamageReports {
 public:
  /// Logs `error` (a damaged_record) for `record` unless it was logged before.
  void report(ztypes::LogSink& log, const std::string& record, const std::string& error);
  std::size_t size() const { return reported_.size(); }

  static constexpr std::size_t kMaxReported = 1024;

 private:
  std::set<std::string> reported_;
  bool full_noted_ = false;
};

}  // namespace zcore
