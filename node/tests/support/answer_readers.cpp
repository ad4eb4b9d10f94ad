/*
 * Reads two kinds of JSON answer into optional records by nesting callbacks: the outer one fills a
 * record, the inner one picks a typed read for each field. Both levels advance the same
 * JsonReader, captured by reference. The small helpers turn a failed read into a Status, which
 * travels back out through the callbacks.
 */
#include "support/answer_readers.hpp"

namespace ztest {

using ztypes::JsonReader;
using ztypes::Result;
using ztypes::Status;

namespace {

// On failure the error is moved out and `out` keeps its old value; an empty Status means success.
Status read_string_into(JsonReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::move(s).take_error();
  out = std::move(*s);
  return {};
}

Status read_u64_into(JsonReader& r, std::uint64_t& out) {
  auto v = r.read_u64();
  if (!v) return std::move(v).take_error();
  out = *v;
  return {};
}

}  // namespace

Result<std::optional<LatestBlockResult>> read_latest_block_result(JsonReader& r) {
  return ztypes::read_nullable<LatestBlockResult>(r, [&](LatestBlockResult& rec) {
    return ztypes::read_record(r, "LatestBlockResult",
                               {"height", "hash", "previous_hash", "timestamp", "transactions", "validator"}, 0,
                               [&](std::size_t field) -> Status {
                                 // `field` is the position in the name list above, so names and
                                 // cases must change together: "transactions" is at 4, hence the
                                 // number read in case 4.
                                 switch (field) {
                                   case 0: return read_u64_into(r, rec.height);
                                   case 1: return read_string_into(r, rec.hash);
                                   case 2: return read_string_into(r, rec.previous_hash);
                                   case 3: return read_string_into(r, rec.timestamp);
                                   case 4: return read_u64_into(r, rec.transactions);
                                   // Takes index 5, "validator"; a name appended to the list would
                                   // also land here until given its own case.
                                   default: return read_string_into(r, rec.validator);
                                 }
                               });
  });
}

Result<std::optional<GenesisResult>> read_genesis_result(JsonReader& r) {
  return ztypes::read_nullable<GenesisResult>(r, [&](GenesisResult& rec) {
    return ztypes::read_record(r, "GenesisResult", {"genesis_hash", "chain_id", "total_supply"}, 0,
                               [&](std::size_t field) -> Status {
                                 switch (field) {
                                   case 0: return read_string_into(r, rec.genesis_hash);
                                   case 1: return read_u64_into(r, rec.chain_id);
                                   // Index 2, total_supply, is kept as text, unlike the numeric
                                   // chain_id.
                                   default: return read_string_into(r, rec.total_supply);
                                 }
                               });
  });
}

}  // namespace ztest
