/*
 * Turns EVM snapshots and receipts into JSON text and back. Reading goes through a JsonReader that
 * the small readers share: each one takes its own part of the text and leaves the reader at what
 * follows, so they nest from text fields up to the whole state. The first error stops the read and
 * is handed up unchanged through every level. Writing appends to one string in a fixed member
 * order. Balances, reserves, hashes and code stay text both ways, and their contents are not
 * checked as numbers or hex here.
 */
#include "zcore/zvm/records/evm_records.hpp"

#include <charconv>

namespace zvm {

using ztypes::JsonReader;
using ztypes::Result;
using ztypes::Status;

namespace {

// Joins a reader that returns a value to the callbacks, which return only a Status. The value is
// moved into `out` on success; on an error `out` keeps what it had, though fields of the same
// record read earlier stay filled.
template <class T>
Status take(Result<T>&& r, T& out) {
  if (!r) return std::move(r).take_error();
  out = std::move(*r);
  return {};
}

Status read_text(JsonReader& r, std::string& out) { return take(r.read_string(), out); }

// N comes from the target's type, so the same code reads balances as pairs and allowances in
// whatever width their vector declares. Each tuple is built apart and added only once all N texts
// are read, so a bad tuple never enters the list. Tuples are appended: a caller that wants the
// list replaced clears it first.
template <std::size_t N>
Status read_text_tuples(JsonReader& r, std::vector<std::array<std::string, N>>& out) {
  return ztypes::read_list(r, [&]() -> Status {
    std::array<std::string, N> tuple;
    if (auto s = ztypes::read_tuple(r, N, [&](std::size_t i) { return read_text(r, tuple[i]); }); !s) return s;
    out.push_back(std::move(tuple));
    return {};
  });
}

// The index passed to the callback is the member's place in the name list, and the mask counts
// bits the same way: 0b0100 is bit 2, `code`, the one member read as an optional string.
Status read_account(JsonReader& r, EvmAccountSnapshot& a) {
  return ztypes::read_record(r, "EvmAccountSnapshot", {"balance", "nonce", "code", "code_hash"}, 0b0100,
                             [&](std::size_t field) -> Status {
                               switch (field) {
                                 case 0: return read_text(r, a.balance);
                                 case 1: return take(r.read_u64(), a.nonce);
                                 case 2: return take(r.read_optional_string(), a.code);
                                 // The last member is taken by `default` here and in the other
                                 // switches. A member added to the name list needs its own case,
                                 // or its value would land in the last field.
                                 default: return read_text(r, a.code_hash);
                               }
                             });
}

Status read_storage_entry(JsonReader& r, EvmStorageSnapshot& s) {
  return ztypes::read_record(r, "EvmStorageSnapshot", {"address", "index", "value"}, 0,
                             [&](std::size_t field) -> Status {
                               // Index 0 goes to the address, 1 to the slot's index and 2 to its
                               // value.
                               return read_text(r, field == 0 ? s.address : field == 1 ? s.index : s.value);
                             });
}

Status read_log(JsonReader& r, zcore::StoredLog& log) {
  return ztypes::read_record(r, "zcore::StoredLog", {"address", "topics", "data"}, 0, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return read_text(r, log.address);
      case 1:
        // Cleared so that the topics read replace what the log held instead of being added after
        // it.
        log.topics.clear();
        return ztypes::read_list(r, [&]() -> Status {
          std::string topic;
          if (auto s = read_text(r, topic); !s) return s;
          log.topics.push_back(std::move(topic));
          return {};
        });
      default: return read_text(r, log.data);
    }
  });
}

// The case numbers follow the name list, so a member inserted in the middle moves every later case
// and the mask too. Bit 8 is `contract_address`, which may hold no value.
Status read_receipt(JsonReader& r, zcore::TxReceipt& t) {
  return ztypes::read_record(
      r, "zcore::TxReceipt",
      {"tx_hash", "block_number", "block_hash", "tx_index", "from", "to", "gas_used", "cumulative_gas_used",
       "contract_address", "logs", "status", "logs_bloom"},
      std::uint64_t{1} << 8, [&](std::size_t field) -> Status {
        switch (field) {
          case 0: return read_text(r, t.tx_hash);
          case 1: return take(r.read_u64(), t.block_number);
          case 2: return read_text(r, t.block_hash);
          case 3: return take(r.read_u64(), t.tx_index);
          case 4: return read_text(r, t.from);
          case 5: return read_text(r, t.to);
          case 6: return take(r.read_u64(), t.gas_used);
          case 7: return take(r.read_u64(), t.cumulative_gas_used);
          case 8: return take(r.read_optional_string(), t.contract_address);
          case 9:
            t.logs.clear();
            return ztypes::read_list(r, [&]() -> Status {
              zcore::StoredLog log;
              if (auto s = read_log(r, log); !s) return s;
              t.logs.push_back(std::move(log));
              return {};
            });
          case 10: {
            // The limit of 255 is applied while reading, so the cast below cannot cut a larger
            // number: 256 is refused and does not become 0.
            auto status = r.read_unsigned(255, "u8");
            if (!status) return std::move(status).take_error();
            t.status = static_cast<std::uint8_t>(*status);
            return {};
          }
          default: return read_text(r, t.logs_bloom);
        }
      });
}

// A list of [key text, record] pairs.
template <class T, class ReadRecord>
Result<std::vector<std::pair<std::string, T>>> read_pairs(JsonReader& r, ReadRecord&& read_one) {
  // A vector keeps the pairs in document order. A key that occurs twice gives two entries; nothing
  // here merges them or rejects the second.
  std::vector<std::pair<std::string, T>> out;
  auto status = ztypes::read_list(r, [&]() -> Status {
    std::pair<std::string, T> pair;
    auto s = ztypes::read_tuple(r, 2, [&](std::size_t i) -> Status {
      return i == 0 ? read_text(r, pair.first) : read_one(r, pair.second);
    });
    if (!s) return s;
    out.push_back(std::move(pair));
    return {};
  });
  // The partly filled list is dropped on an error, so the caller gets either all the pairs or
  // none.
  if (!status) return std::move(status).take_error();
  return out;
}

// Both the WZANVO and the zWBTC ledgers have this shape and are read here. The two lists are
// cleared before reading because the tuple reader only appends.
Status read_wzanvo_body(JsonReader& r, WzanvoSnapshot& w) {
  return ztypes::read_record(r, "WzanvoSnapshot", {"balances", "allowances", "total_supply"}, 0,
                             [&](std::size_t field) -> Status {
                               switch (field) {
                                 case 0: w.balances.clear(); return read_text_tuples(r, w.balances);
                                 case 1: w.allowances.clear(); return read_text_tuples(r, w.allowances);
                                 default: return read_text(r, w.total_supply);
                               }
                             });
}

Status read_lp_body(JsonReader& r, LpSnapshot& lp) {
  return ztypes::read_record(r, "LpSnapshot", {"balances", "supplies"}, 0, [&](std::size_t field) -> Status {
    if (field == 0) {
      lp.balances.clear();
      return read_text_tuples(r, lp.balances);
    }
    lp.supplies.clear();
    return read_text_tuples(r, lp.supplies);
  });
}

}  // namespace

// Reads from the reader's current place and does not check that the text ends there, so it can
// serve as one member of a larger document. The same holds for the other readers that take a
// JsonReader.
Result<std::vector<std::pair<std::string, EvmAccountSnapshot>>> read_evm_account_snapshot_json(JsonReader& r) {
  return read_pairs<EvmAccountSnapshot>(r, read_account);
}

Result<std::vector<EvmStorageSnapshot>> read_evm_storage_snapshot_json(JsonReader& r) {
  std::vector<EvmStorageSnapshot> out;
  auto status = ztypes::read_list(r, [&]() -> Status {
    EvmStorageSnapshot entry;
    if (auto s = read_storage_entry(r, entry); !s) return s;
    out.push_back(std::move(entry));
    return {};
  });
  if (!status) return std::move(status).take_error();
  return out;
}

// Here the text is one whole receipt, so anything left after it is an error, even when the receipt
// itself was read well.
Result<zcore::TxReceipt> read_receipt_document(std::string_view text) {
  JsonReader r(text);
  zcore::TxReceipt receipt;
  if (auto s = read_receipt(r, receipt); !s) return std::move(s).take_error();
  if (auto s = r.expect_end(); !s) return std::move(s).take_error();
  return receipt;
}

Result<std::vector<std::pair<std::string, zcore::TxReceipt>>> read_tx_receipts_json(JsonReader& r) {
  return read_pairs<zcore::TxReceipt>(r, read_receipt);
}

// A JSON null gives an empty optional, which differs from a ledger that is present with empty
// lists.
Result<std::optional<WzanvoSnapshot>> read_wzanvo_snapshot(JsonReader& r) {
  return ztypes::read_nullable<WzanvoSnapshot>(r, [&](WzanvoSnapshot& w) { return read_wzanvo_body(r, w); });
}

Result<std::vector<AmmPoolSnapshot>> read_amm_pool_snapshot(JsonReader& r) {
  std::vector<AmmPoolSnapshot> out;
  auto status = ztypes::read_list(r, [&]() -> Status {
    AmmPoolSnapshot pool;
    auto s = ztypes::read_record(r, "AmmPoolSnapshot", {"token_a", "token_b", "reserve_a", "reserve_b"}, 0,
                                 [&](std::size_t field) -> Status {
                                   // The order of the pointers must match the order of the names
                                   // above: index 2, for instance, is `reserve_a` in both.
                                   std::string* targets[] = {&pool.token_a, &pool.token_b, &pool.reserve_a,
                                                             &pool.reserve_b};
                                   return read_text(r, *targets[field]);
                                 });
    if (!s) return s;
    out.push_back(std::move(pool));
    return {};
  });
  if (!status) return std::move(status).take_error();
  return out;
}

Result<std::optional<LpSnapshot>> read_lp_snapshot(JsonReader& r) {
  return ztypes::read_nullable<LpSnapshot>(r, [&](LpSnapshot& lp) { return read_lp_body(r, lp); });
}

namespace {

void write_string(std::string& out, std::string_view s) { ztypes::append_json_string(out, s); }

// Writes the shape `read_text_tuples` reads: two pairs become [["a","5"],["b","7"]], and an empty
// list becomes [].
template <std::size_t N>
void write_tuples(std::string& out, const std::vector<std::array<std::string, N>>& tuples) {
  out += '[';
  for (std::size_t i = 0; i < tuples.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (std::size_t j = 0; j < N; ++j) {
      if (j) out += ',';
      write_string(out, tuples[i][j]);
    }
    out += ']';
  }
  out += ']';
}

void write_uint(std::string& out, std::uint64_t v) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so `to_chars` cannot
  // run out of room. It writes no terminating zero, hence the append by length.
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// No value is written as null and an empty string as a quoted empty string, so the two stay apart
// when read back.
void write_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    write_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

// Adds to the end of `out` without clearing it, which lets the state writer place receipts inside
// its own list. The member names must stay those `read_receipt` knows.
void append_receipt_json(std::string& out, const zcore::TxReceipt& t) {
  out += "{\"tx_hash\":";
  write_string(out, t.tx_hash);
  out += ",\"block_number\":";
  write_uint(out, t.block_number);
  out += ",\"block_hash\":";
  write_string(out, t.block_hash);
  out += ",\"tx_index\":";
  write_uint(out, t.tx_index);
  out += ",\"from\":";
  write_string(out, t.from);
  out += ",\"to\":";
  write_string(out, t.to);
  out += ",\"gas_used\":";
  write_uint(out, t.gas_used);
  out += ",\"cumulative_gas_used\":";
  write_uint(out, t.cumulative_gas_used);
  out += ",\"contract_address\":";
  write_optional_string(out, t.contract_address);
  out += ",\"logs\":[";
  for (std::size_t i = 0; i < t.logs.size(); ++i) {
    const zcore::StoredLog& log = t.logs[i];
    if (i) out += ',';
    out += "{\"address\":";
    write_string(out, log.address);
    out += ",\"topics\":[";
    for (std::size_t j = 0; j < log.topics.size(); ++j) {
      if (j) out += ',';
      write_string(out, log.topics[j]);
    }
    out += "],\"data\":";
    write_string(out, log.data);
    out += '}';
  }
  out += "],\"status\":";
  // The one-byte status goes through the number writer: added to the string directly, it would
  // become a raw character, not digits.
  write_uint(out, t.status);
  out += ",\"logs_bloom\":";
  write_string(out, t.logs_bloom);
  out += '}';
}

// `first` belongs to the caller and is shared between calls: a comma is written before each member
// except when `first` is true, and it is false afterwards. An absent ledger still gets its key,
// with null as the value.
void json_write_wzanvo_snapshot_field(std::string& out, bool& first, std::string_view key,
                                      const std::optional<WzanvoSnapshot>& snapshot) {
  if (!first) out += ',';
  first = false;
  write_string(out, key);
  out += ':';
  if (!snapshot) {
    out += "null";
    return;
  }
  out += "{\"balances\":";
  write_tuples(out, snapshot->balances);
  out += ",\"allowances\":";
  write_tuples(out, snapshot->allowances);
  out += ",\"total_supply\":";
  write_string(out, snapshot->total_supply);
  out += '}';
}

// Accepts the state as an object with named members or as an array of the members in order. Both
// forms go through `read_member`, so its case numbers, `kMembers` and the mask have to agree.
Result<EvmStateSnapshot> read_evm_state_snapshot(std::string_view document) {
  JsonReader r(document);
  EvmStateSnapshot snap;
  auto read_member = [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return take(read_evm_account_snapshot_json(r), snap.accounts);
      case 1: return take(read_evm_storage_snapshot_json(r), snap.storage);
      case 2: return take(read_tx_receipts_json(r), snap.receipts);
      case 3: return take(read_wzanvo_snapshot(r), snap.wzanvo);
      case 4: return take(read_wzanvo_snapshot(r), snap.zwbtc);
      case 5:
        // A written document never holds null here; a reader takes it as no pools.
        if (r.peek() == 'n') {
          snap.amm_pools.clear();
          return r.read_ident("null");
        }
        return take(read_amm_pool_snapshot(r), snap.amm_pools);
      default: return take(read_lp_snapshot(r), snap.lp_data);
    }
  };
  static constexpr std::string_view kMembers[] = {"accounts", "storage",   "receipts", "wzanvo",
                                                  "zwbtc",    "amm_pools", "lp_data"};
  if (r.peek() == '[') {
    // The array form may end after `wzanvo`: the last three members are optional.
    if (auto s = r.begin_array(); !s) return std::move(s).take_error();
    bool first = true;
    for (std::size_t field = 0; field < std::size(kMembers); ++field) {
      auto more = r.next_element(first);
      if (!more) return std::move(more).take_error();
      if (!*more) {
        // `field` equals the number of members already read, so an array that ends after two
        // reports an invalid length of 2.
        if (field < 4) {
          return r.error("invalid length " + std::to_string(field) + ", expected " +
                         ztypes::struct_length_text("EvmStateSnapshot", std::size(kMembers)));
        }
        // Members not reached keep their empty defaults. An array of five members ends here with
        // `field` at 5, leaving no pools and no `lp_data`.
        if (auto s = r.expect_end(); !s) return std::move(s).take_error();
        return snap;
      }
      if (auto s = read_member(field); !s) return std::move(s).take_error();
    }
    // All seven members have been read, so the array has to close here.
    if (auto s = r.end_fixed_array(); !s) return std::move(s).take_error();
  } else {
    // Bits 3 to 6 of the mask are `wzanvo`, `zwbtc`, `amm_pools` and `lp_data`, one more member
    // than the array form lets go.
    auto status = ztypes::read_record(
        r, "EvmStateSnapshot",
        {kMembers[0], kMembers[1], kMembers[2], kMembers[3], kMembers[4], kMembers[5], kMembers[6]}, 0b1111000,
        read_member);
    if (!status) return std::move(status).take_error();
  }
  if (auto s = r.expect_end(); !s) return std::move(s).take_error();
  return snap;
}

// Every member is written, absent ones as null or an empty list, in the order of `kMembers`.
// Entries keep the order of the snapshot's vectors, so equal snapshots give equal text.
std::string evm_state_snapshot_to_json(const EvmStateSnapshot& snap) {
  std::string out;
  out += "{\"accounts\":[";
  for (std::size_t i = 0; i < snap.accounts.size(); ++i) {
    const auto& [address, a] = snap.accounts[i];
    if (i) out += ',';
    out += '[';
    write_string(out, address);
    out += ",{\"balance\":";
    write_string(out, a.balance);
    out += ",\"nonce\":";
    write_uint(out, a.nonce);
    out += ",\"code\":";
    write_optional_string(out, a.code);
    out += ",\"code_hash\":";
    write_string(out, a.code_hash);
    out += "}]";
  }
  out += "],\"storage\":[";
  for (std::size_t i = 0; i < snap.storage.size(); ++i) {
    const auto& s = snap.storage[i];
    if (i) out += ',';
    out += "{\"address\":";
    write_string(out, s.address);
    out += ",\"index\":";
    write_string(out, s.index);
    out += ",\"value\":";
    write_string(out, s.value);
    out += '}';
  }
  out += "],\"receipts\":[";
  for (std::size_t i = 0; i < snap.receipts.size(); ++i) {
    if (i) out += ',';
    out += '[';
    write_string(out, snap.receipts[i].first);
    out += ',';
    append_receipt_json(out, snap.receipts[i].second);
    out += ']';
  }
  out += ']';
  // Three members are already written, so `first` starts as false and both ledgers get a leading
  // comma.
  bool first = false;
  json_write_wzanvo_snapshot_field(out, first, "wzanvo", snap.wzanvo);
  json_write_wzanvo_snapshot_field(out, first, "zwbtc", snap.zwbtc);
  out += ",\"amm_pools\":[";
  for (std::size_t i = 0; i < snap.amm_pools.size(); ++i) {
    const auto& p = snap.amm_pools[i];
    if (i) out += ',';
    out += "{\"token_a\":";
    write_string(out, p.token_a);
    out += ",\"token_b\":";
    write_string(out, p.token_b);
    out += ",\"reserve_a\":";
    write_string(out, p.reserve_a);
    out += ",\"reserve_b\":";
    write_string(out, p.reserve_b);
    out += '}';
  }
  out += "],\"lp_data\":";
  if (snap.lp_data) {
    out += "{\"balances\":";
    write_tuples(out, snap.lp_data->balances);
    out += ",\"supplies\":";
    write_tuples(out, snap.lp_data->supplies);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace zvm
