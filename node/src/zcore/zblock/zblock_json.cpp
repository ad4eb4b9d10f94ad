/*
 * Writes a block as a JSON object and reads that object back, handing transactions to the ztx JSON
 * functions. The writer appends to the caller's string field by field; the reader lets read_record
 * match names and fills the block through a callback that receives a field number. The names in
 * the writer and in the reader's list have to stay the same for stored blocks to load.
 */
#include "zcore/zblock/zblock_json.hpp"

#include <charconv>

#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/rfc3339.hpp"

namespace zblock {

using ztypes::JsonReader;
using ztypes::Result;
using ztypes::Status;

using ztypes::append_json_uint;

void block_to_stored_json(const ZBlock& block, std::string& out) {
  out += "{\"index\":";
  append_json_uint(out, block.index);
  out += ",\"version\":";
  append_json_uint(out, block.version);
  out += ",\"previous_hash\":";
  ztypes::append_json_string(out, block.previous_hash);
  out += ",\"timestamp\":\"";
  // Goes in unescaped, between quotes that the neighbouring literals supply.
  ztypes::append_rfc3339(out, block.timestamp);
  out += "\",\"transactions\":[";
  bool first = true;
  for (const auto& tx : block.transactions) {
    // The comma comes before every transaction but the first, so an empty list gives [] and two
    // give one comma.
    if (!first) out += ',';
    first = false;
    ztx::tx_to_json(tx, out);
  }
  out += "],\"validator_signature\":";
  ztypes::append_json_string(out, block.validator_signature);
  out += ",\"stake_proof\":";
  ztypes::append_json_string(out, block.stake_proof);
  out += ",\"state_root\":";
  ztypes::append_json_string(out, block.state_root);
  out += '}';
}

std::string block_to_stored_json(const ZBlock& block) {
  std::string out;
  // A rough guess that only saves reallocations: two transactions reserve 768 bytes, and the
  // string still grows if they need more.
  out.reserve(256 + 256 * block.transactions.size());
  block_to_stored_json(block, out);
  return out;
}

Result<ZBlock> read_stored_block_json(std::string_view text) {
  JsonReader r(text);
  ZBlock block;
  auto status = ztypes::read_record(
      r, "ZBlock",
      {"index", "version", "previous_hash", "timestamp", "transactions", "validator_signature", "stake_proof",
       "state_root"},
      0, [&](std::size_t field) -> Status {
        // The number is the name's position in the list above, from 0, so reordering that list
        // means renumbering these cases.
        switch (field) {
          case 0: {
            auto v = r.read_u64();
            if (!v) return std::move(v).take_error();
            block.index = *v;
            return {};
          }
          case 1: {
            // The UINT32_MAX bound is what lets the cast below narrow without losing bits.
            auto v = r.read_unsigned(UINT32_MAX, "u32");
            if (!v) return std::move(v).take_error();
            block.version = static_cast<std::uint32_t>(*v);
            return {};
          }
          case 3: {
            auto s = r.read_string();
            if (!s) return std::move(s).take_error();
            auto t = ztypes::parse_rfc3339(*s);
            if (!t) return r.error(t.error());
            block.timestamp = *t;
            return {};
          }
          case 4: {
            auto txs = ztx::read_tx_json(r);
            if (!txs) return std::move(txs).take_error();
            block.transactions = std::move(*txs);
            return {};
          }
          default: {
            auto s = r.read_string();
            if (!s) return std::move(s).take_error();
            // Fields 2, 5, 6 and 7 are plain text and share this branch. Any other number would
            // land in state_root, so a new field needs its own case or a place in this chain.
            std::string& target = field == 2   ? block.previous_hash
                                  : field == 5 ? block.validator_signature
                                  : field == 6 ? block.stake_proof
                                               : block.state_root;
            target = std::move(*s);
            return {};
          }
        }
      });
  if (!status) return std::move(status).take_error();
  // The text must hold one block and nothing more, unlike the binary decoder, which leaves later
  // bytes to its caller.
  if (auto s = r.expect_end(); !s) return std::move(s).take_error();
  return block;
}

}  // namespace zblock
