#include "zcore/zblock/zblock_json.hpp"

#include <charconv>

#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/rfc3339.hpp"

namespace zcore {

using nlohmann::json;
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
  ztypes::append_rfc3339(out, block.timestamp);
  out += "\",\"transactions\":[";
  bool first = true;
  for (const auto& tx : block.transactions) {
    if (!first) out += ',';
    first = false;
    tx_to_json(tx, out);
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
        switch (field) {
          case 0: {
            auto v = r.read_u64();
            if (!v) return std::move(v).take_error();
            block.index = *v;
            return {};
          }
          case 1: {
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
            auto txs = read_tx_json(r);
            if (!txs) return std::move(txs).take_error();
            block.transactions = std::move(*txs);
            return {};
          }
          default: {
            auto s = r.read_string();
            if (!s) return std::move(s).take_error();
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
  if (auto s = r.expect_end(); !s) return std::move(s).take_error();
  return block;
}

BlockView make_block_view(const ZBlock& block, bool with_full_transactions) {
  BlockView view;
  view.height = block.index;
  view.hash = hash_block(block);
  view.version = block.version;
  view.previous_hash = block.previous_hash;
  view.timestamp = ztypes::format_rfc3339(block.timestamp, false);
  view.transactions = block.transactions.size();
  view.transaction_ids.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) view.transaction_ids.push_back(hash_tx(tx));
  view.validator = block.validator_signature;
  view.stake_proof = block.stake_proof;
  view.state_root = block.state_root;
  if (with_full_transactions) view.full_transactions = block.transactions;
  return view;
}

json block_view_to_json(const BlockView& view) {
  json out = json::object();
  out["height"] = view.height;
  out["hash"] = view.hash;
  out["version"] = view.version;
  out["previous_hash"] = view.previous_hash;
  out["timestamp"] = view.timestamp;
  out["transactions"] = view.transactions;
  out["transaction_ids"] = view.transaction_ids;
  out["validator"] = view.validator;
  out["stake_proof"] = view.stake_proof;
  out["state_root"] = view.state_root;
  if (view.full_transactions) {
    json list = json::array();
    list.get_ref<json::array_t&>().reserve(view.full_transactions->size());
    for (const auto& tx : *view.full_transactions) list.push_back(tx_to_json_value(tx));
    out["full_transactions"] = std::move(list);
  }
  return out;
}

namespace {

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
                                 switch (field) {
                                   case 0: return read_u64_into(r, rec.height);
                                   case 1: return read_string_into(r, rec.hash);
                                   case 2: return read_string_into(r, rec.previous_hash);
                                   case 3: return read_string_into(r, rec.timestamp);
                                   case 4: return read_u64_into(r, rec.transactions);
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
                                   default: return read_string_into(r, rec.total_supply);
                                 }
                               });
  });
}

}  // namespace zcore
